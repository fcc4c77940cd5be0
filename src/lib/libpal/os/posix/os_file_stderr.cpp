/* os_file_stderr.cpp - the "stderr" device: writes descriptor 2. */
#include <unistd.h>

#include "libpal/os/os_file_vdev.h"

// Supplies the "stderr" device's operation table; init gives descriptor plus one, keeping handles
// nonzero, and the shared write and sync subtract it again.
static uint64_t stderr_init(const char *path, uint32_t flags)
{
    return STDERR_FILENO + 1;
}

const os_file_ops os_vdev_stderr_ops = os_vdev_table({
    .name = "stderr",
    .init = stderr_init,
    .writ = os_vdev_fd_write,
    .sync = os_vdev_fd_sync,
    .truncate = os_vdev_truncate_ok,
});
