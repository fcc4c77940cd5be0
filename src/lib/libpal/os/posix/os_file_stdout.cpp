/* os_file_stdout.cpp - the "stdout" device: writes descriptor 1. */
#include <unistd.h>

#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_vdev.h"

static uint64_t stdout_init(const char *path, uint32_t flags)
{
    return STDOUT_FILENO + 1;
}

static int64_t stdout_write(uint64_t file, const void *data, size_t len)
{
    if (!OS_ASSERT("pal", file && data))
        return -1;
    return write(STDOUT_FILENO, data, len);
}

static int stdout_sync(uint64_t file)
{
    if (!OS_ASSERT("pal", file))
        return 0;
    return fsync(STDOUT_FILENO) == 0;
}

const os_file_ops os_vdev_stdout_ops = {
    "stdout", stdout_init, nullptr, nullptr, os_vdev_exit,
    nullptr, stdout_write, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    stdout_sync, os_vdev_truncate_ok, os_vdev_seek, os_vdev_offset, os_vdev_size, os_vdev_ioctl,
};
