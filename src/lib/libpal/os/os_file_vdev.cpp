/* os_file_vdev.cpp - the "null", "zero" and "random" devices, the defaults
 * every device shares, and the choice of a table for a path.
 *
 * "random" fills from the kernel's random source: callers may use the bytes
 * as key material, so a predictable generator is no stand-in here. */
#include "libpal/os/os_file_vdev.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include "libpal/os/os_exe.h"
#include "libpal/os/posix/os_file2.h"

// Implements devices that need no open file behind them, and picks the operations table for a
// path. Their init returns one constant handle whatever the path and flags, because reads and
// writes keep no state per open; it must be non-zero, since the operations reject 0. The lookup
// asks registered providers first, then the built-in device names, and falls back to the
// local-file table. The provider list is the only changing state and is filled without a lock, so
// registration belongs before concurrent opens.
#define VDEV_HANDLE 1

/* ---- shared defaults ---- */

int os_vdev_ok(uint64_t file)
{
    if (!OS_ASSERT("pal", file))
        return 0;
    return 1;
}

int os_vdev_truncate_ok(uint64_t file, int64_t length)
{
    if (!OS_ASSERT("pal", file))
        return 0;
    return 1;
}

int64_t os_vdev_seek(uint64_t file, int64_t offset, int whence)
{
    if (!OS_ASSERT("pal", file))
        return -1;
    // There is no position to move: whatever offset and whence say, the result is 0.
    return 0;
}

int64_t os_vdev_offset(uint64_t file)
{
    if (!OS_ASSERT("pal", file))
        return -1;
    return 0;
}

int64_t os_vdev_size(uint64_t file)
{
    if (!OS_ASSERT("pal", file))
        return 0;
    return 0;
}

int os_vdev_ioctl(uint64_t file, uint32_t code, void *data, size_t size)
{
    // Request 9 carries a mode in place of a buffer; a non-zero one passes this test but reaches
    // the default case, so it is not used as a pointer.
    if (!OS_ASSERT("pal", file && data))
        return 0;
    switch (code) {
    case OS_FILE_IOCTL_INFO: {
        // size is not checked, so the caller must supply a whole record. model is not written
        // here; os_file_ioctl fills it.
        os_file_info_ex *info = (os_file_info_ex *)data;
        info->type = OS_FILE_INFO_VDEV;
        info->size = 0;
        info->offset = 0;
        info->block_size = 512;
        return 1;
    }
    case OS_FILE_IOCTL_STATUS:
        *(uint64_t *)data = 0;
        return 1;
    default:
        return 0;
    }
}

static uint64_t vdev_init(const char *path, uint32_t flags)
{
    return VDEV_HANDLE;
}

/* ---- null: swallows every byte ---- */

static int64_t null_write(uint64_t file, const void *data, size_t len)
{
    // A null buffer is refused even when len is 0.
    if (!OS_ASSERT("pal", file && data))
        return -1;
    return (int64_t)len;
}

static int64_t null_pwrite(uint64_t file, const void *data, size_t len, int64_t offset)
{
    return null_write(file, data, len);
}

/* ---- zero: reads zero bytes ---- */

static int64_t zero_read(uint64_t file, void *data, size_t len)
{
    if (!OS_ASSERT("pal", file && data))
        return -1;
    memset(data, 0, len);
    return (int64_t)len;
}

static int64_t zero_pread(uint64_t file, void *data, size_t len, int64_t offset)
{
    return zero_read(file, data, len);
}

/* ---- random: reads from the kernel's random source ---- */

static int64_t random_read(uint64_t file, void *data, size_t len)
{
    if (!OS_ASSERT("pal", file && data))
        return -1;
    size_t done = 0;
    while (done < len) {
        // getrandom may return fewer bytes than asked, so the loop continues behind those already
        // stored: if 1000 are wanted and 300 arrive, the next call asks for 700 at position 300.
        ssize_t n = getrandom((char *)data + done, len - done, 0);
        if (n < 0) {
            // A signal that arrives before any byte was delivered is no failure, so the call is
            // repeated. After any other error the buffer may be partly filled and must not be
            // used.
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += (size_t)n;
    }
    return (int64_t)len;
}

static int64_t random_pread(uint64_t file, void *data, size_t len, int64_t offset)
{
    return random_read(file, data, len);
}

const os_file_ops os_vdev_null_ops = os_vdev_table({
    .name = "null",
    .init = vdev_init,
    .writ = null_write,
    .pwrit = null_pwrite,
    .sync = os_vdev_ok,
    .truncate = os_vdev_truncate_ok,
});

// Slots not named in the initializer, such as the writes here, are null in the record given to
// os_vdev_table.
const os_file_ops os_vdev_zero_ops = os_vdev_table({
    .name = "zero",
    .init = vdev_init,
    .read = zero_read,
    .pread = zero_pread,
});

const os_file_ops os_vdev_random_ops = os_vdev_table({
    .name = "random",
    .init = vdev_init,
    .read = random_read,
    .pread = random_pread,
});

/* ---- choosing a table ---- */

#define OS_FILE_PROVIDERS 4
// Static storage starts as null, and a null entry marks a free slot.
static os_file_ops_provider g_providers[OS_FILE_PROVIDERS];

// Takes the first free slot, so registration order is lookup order. Returns 0 when stored and -1
// once all four slots are taken; registering the same provider twice uses two slots.
int os_file_ops_register(os_file_ops_provider provider)
{
    for (auto &slot : g_providers) {
        if (!slot) {
            slot = provider;
            return 0;
        }
    }
    return -1;
}

/* The device list, in lookup order; "file" names the local table. */
static const os_file_ops *const g_devices[] = {
    &os_local_file_ops, &os_vdev_stdin_ops, &os_vdev_stdout_ops, &os_vdev_stderr_ops,
    &os_vdev_null_ops,  &os_vdev_zero_ops,  &os_vdev_random_ops,
};

const os_file_ops *os_file_ops_find(const char *path)
{
    for (auto provider : g_providers) {
        if (!provider)
            continue;
        // The first provider that returns a table wins, even over a built-in device name. It
        // receives the path before the null test below, so it must cope with a null path.
        const os_file_ops *ops = provider(path);
        if (ops)
            return ops;
    }
    // Both prefixes are five characters long, which is why path + 5 below fits either form.
    if (!path || (strncmp(path, "/dev/", 5) != 0 && strncmp(path, "\\dev\\", 5) != 0))
        return &os_local_file_ops;
    // The rest must match a name exactly, case included: "/dev/null" finds the null table, while
    // "/dev/sda" matches nothing and is opened as a local file.
    for (auto ops : g_devices)
        if (strcmp(path + 5, ops->name) == 0)
            return ops;
    return &os_local_file_ops;
}

int os_file_ops_is_vdev(const os_file_ops *ops)
{
    // Tables are compared by address, so one supplied by a provider gives 0 even if its name
    // equals a device's. The local table shares the list and is excluded explicitly.
    for (auto dev : g_devices)
        if (dev == ops && dev != &os_local_file_ops)
            return 1;
    return 0;
}
