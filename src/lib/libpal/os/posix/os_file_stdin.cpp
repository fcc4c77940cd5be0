/* os_file_stdin.cpp - the "stdin" device: reads descriptor 0. */
#include <errno.h>
#include <unistd.h>

#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_vdev.h"

// Supplies the "stdin" device's operation table: init presents descriptor 0 as handle 1, since the
// read asserts a nonzero handle and then reads descriptor 0 itself, whatever the handle's value.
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

const os_file_ops os_vdev_stdin_ops = os_vdev_table({
    .name = "stdin",
    .init = stdin_init,
    .read = stdin_read,
    .sync = os_vdev_ok,
    .truncate = os_vdev_truncate_ok,
});
