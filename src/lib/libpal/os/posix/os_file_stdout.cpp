/* os_file_stdout.cpp - the "stdout" device: writes descriptor 1; the
 * output devices' write and sync (the "stderr" device uses them too). */
#include <unistd.h>

#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_vdev.h"

static uint64_t stdout_init(const char *path, uint32_t flags)
{
    return STDOUT_FILENO + 1;
}

int64_t os_vdev_fd_write(uint64_t file, const void *data, size_t len)
{
    if (!OS_ASSERT("pal", file && data))
        return -1;
    return write((int)(file - 1), data, len);
}

int os_vdev_fd_sync(uint64_t file)
{
    if (!OS_ASSERT("pal", file))
        return 0;
    return fsync((int)(file - 1)) == 0;
}

const os_file_ops os_vdev_stdout_ops = os_vdev_table({
    .name = "stdout",
    .init = stdout_init,
    .writ = os_vdev_fd_write,
    .sync = os_vdev_fd_sync,
    .truncate = os_vdev_truncate_ok,
});
