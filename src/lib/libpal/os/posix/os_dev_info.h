/* os_dev_info.h - storage device information.
 *
 * A storage device's model text (from the ATA identity, a SCSI inquiry,
 * sysfs, the MTD table or the kernel's mtdparts list), single sysfs
 * attributes of a block device and a device's mount point or type.
 *
 * The system files read here ("/sys/block/...", "/proc/mtd",
 * "/proc/cmdline", "/etc/mtab", "/proc/mounts") are read below a root
 * prefix that is empty in normal use; tests point it at a fixture tree. */
#ifndef LIBPAL_OS_POSIX_OS_DEV_INFO_H
#define LIBPAL_OS_POSIX_OS_DEV_INFO_H

#include <stddef.h>

/* Sets the prefix put before every system file this module reads (NULL or
 * "" for none). Meant for tests; not for use while other threads query. */
void os_dev_info_set_root(const char *root);

/* The first line (at most 254 characters) of
 * "/sys/block/<last component of path>/device/<attribute>", trimmed of
 * white space, as a new text (os_free it); NULL when the file cannot be
 * opened or the line is empty. */
char *os_sysblock_read(const char *path, const char *attribute);

/* The model text of the device behind fd (or path) into buf: "PhysicalMemory"
 * for "/dev/mem", "/dev/pmem" and "/dev/ram"; otherwise the first source
 * that gives a text: the ATA identity ("model|serial" or "model"), a SCSI
 * inquiry ("vendor-product"), the sysfs "model" attribute, the name of an
 * "mtdblock<n>" device in "/proc/mtd", or the name of partition n-1 of the
 * kernel's "mtdparts=" list for ".../mmcblk1p<n>" or ".../bml<n>". Empty
 * when no source gives one. fd -1 skips the two device queries.
 * Returns 0. */
int os_dev_get_model(int fd, char *buf, size_t size, const char *path);

/* From the mount table ("/etc/mtab", else "/proc/mounts"), the first entry
 * whose device is device: its mount point for field "mnt_dir" or its type
 * for "mnt_type", copied into out. 0, or -1 when the table cannot be read,
 * no entry matches, the field is another or out is too small. */
int os_dev_get_mount(const char *device, const char *field, char *out, size_t size);

#endif
