/* os_dev_info.h - storage device information. */
#ifndef LIBPAL_OS_POSIX_OS_DEV_INFO_H
#define LIBPAL_OS_POSIX_OS_DEV_INFO_H

#include <stddef.h>

/* The model text of the device behind fd (or path) into buf: "PhysicalMemory"
 * for "/dev/mem", "/dev/pmem" and "/dev/ram"; empty when nothing was found.
 * fd -1 asks no descriptor. Returns 0. */
int os_dev_get_model(int fd, char *buf, size_t size, const char *path);

#endif
