/* os_file_stdin.cpp - the "stdin" device: reads descriptor 0. */
#include <errno.h>
#include <unistd.h>

#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_vdev.h"

static uint64_t stdin_init(const char *path, uint32_t flags)
{
    return STDIN_FILENO + 1;
}

static int64_t stdin_read(uint64_t file, void *data, size_t len)
{
    if (!OS_ASSERT("pal", file && data))
        return -1;
    return read(STDIN_FILENO, data, len);
}

const os_file_ops os_vdev_stdin_ops = {
    "stdin", stdin_init, nullptr, nullptr, os_vdev_exit,
    stdin_read, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    os_vdev_ok, os_vdev_truncate_ok, os_vdev_seek, os_vdev_offset, os_vdev_size, os_vdev_ioctl,
};
