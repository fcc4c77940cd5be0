/* os_file_vdev.h - the library's devices and the choice of a file table.
 *
 * Paths "/dev/stdin", "/dev/stdout", "/dev/stderr", "/dev/null", "/dev/zero"
 * and "/dev/random" open one of the library's devices; every other path
 * (including other "/dev/" names such as disks) opens a local file.
 * Devices hold a fixed handle, close nothing, and answer the seek, offset,
 * size and control requests with the defaults below. */
#ifndef LIBPAL_OS_OS_FILE_VDEV_H
#define LIBPAL_OS_OS_FILE_VDEV_H

#include "libpal/os/os_file2.h"

extern const os_file_ops os_vdev_stdin_ops;
extern const os_file_ops os_vdev_stdout_ops;
extern const os_file_ops os_vdev_stderr_ops;
extern const os_file_ops os_vdev_null_ops;
extern const os_file_ops os_vdev_zero_ops;
extern const os_file_ops os_vdev_random_ops;

/* A provider maps a fixed path to a table, or NULL to pass. */
typedef const os_file_ops *(*os_file_ops_provider)(const char *path);

/* Puts a provider into the first of four free slots: 0, or -1 when full. */
int os_file_ops_register(os_file_ops_provider provider);

/* The table for a fixed path: the providers first, then a device named
 * after "/dev/" (or "\dev\"), else the local-file table. Never NULL. */
const os_file_ops *os_file_ops_find(const char *path);

/* 1 when the table is one of the library's devices (their handles are not
 * descriptors that device queries may be sent to). */
int os_file_ops_is_vdev(const os_file_ops *ops);

/* Defaults shared by the devices: exit (os_vdev_ok), sync and truncate 1;
 * seek, offset and size 0; request 0 gives {type 3, size 0, offset 0,
 * block size 512} and request 1 status 0, both answering 1; every other
 * request 0. */
int os_vdev_ok(uint64_t handle);
int os_vdev_truncate_ok(uint64_t handle, int64_t length);
int64_t os_vdev_seek(uint64_t handle, int64_t offset, int whence);
int64_t os_vdev_offset(uint64_t handle);
int64_t os_vdev_size(uint64_t handle);
int os_vdev_ioctl(uint64_t handle, uint32_t code, void *buf, size_t size);

/* A device's table: t with the slots every device shares (exit, seek,
 * offset, size, ioctl) set to the defaults above. */
constexpr os_file_ops os_vdev_table(os_file_ops t)
{
    t.exit = os_vdev_ok;
    t.seek = os_vdev_seek;
    t.offset = os_vdev_offset;
    t.size = os_vdev_size;
    t.ioctl = os_vdev_ioctl;
    return t;
}

/* The output devices ("stdout", "stderr"): their handle is the descriptor
 * plus one. write writes len bytes of data to it (write's result, -1 for a
 * zero handle or NULL data); sync is 1 when fsync succeeds, else 0. */
int64_t os_vdev_fd_write(uint64_t handle, const void *data, size_t len);
int os_vdev_fd_sync(uint64_t handle);

#endif
