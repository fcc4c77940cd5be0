/* os_file_stderr.cpp - the "stderr" device: writes descriptor 2. */
#include <unistd.h>

#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_vdev.h"

static uint64_t stderr_init(const char *path, uint32_t flags)
{
    return STDERR_FILENO + 1;
}

static int64_t stderr_write(uint64_t file, const void *data, size_t len)
{
    if (!OS_ASSERT("pal", file && data))
        return -1;
    return write(STDERR_FILENO, data, len);
}

static int stderr_sync(uint64_t file)
{
    if (!OS_ASSERT("pal", file))
        return 0;
    return fsync(STDERR_FILENO) == 0;
}

const os_file_ops os_vdev_stderr_ops = {
    "stderr", stderr_init, nullptr, nullptr, os_vdev_exit,
    nullptr, stderr_write, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    stderr_sync, os_vdev_truncate_ok, os_vdev_seek, os_vdev_offset, os_vdev_size, os_vdev_ioctl,
};
