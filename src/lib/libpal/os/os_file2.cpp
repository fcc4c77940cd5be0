/* os_file2.cpp - file objects: opening by path through an operations table,
 * the forwarding calls and the control-request wrappers.
 *
 * The path is fixed first (strict copy into 4096 bytes, normalised, a
 * leading "file:\\" and "\?\" removed) and the table chosen from the fixed
 * path; the object keeps the caller's own spelling. */
#include "libpal/os/os_file2.h"

#include <errno.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/os/os_file_vdev.h"
#include "libpal/os/posix/os_dev_info.h"
#include "libpal/os/posix/os_file2.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

// Each file object pairs a table of operations with the handle that the table's open slot
// returned, and later calls go through that table with that handle. An open allocates the object,
// fixes the path, looks up the table and runs one of three slots; handle 0 means failure and the
// object is freed again. Reading, writing, positions and size have a slot each, whereas status,
// times, locks, timeouts, mode and owner are packed up and sent through the single ioctl slot.
// os_file_close ends the object, and its pointer must not be used afterwards.
#define OS_PATH_MAX 4096

/* Turns a "file:\\" URL spelling into a path: slashes become backslashes,
 * a leading "file:\\" and a "\?\" right behind it are removed, and the rest
 * is written out with every backslash turned back into a slash. */
static char *str_url_to_path(const char *url, char *out, size_t size)
{
    char buf[8192];
    str_safecopy_trunc(buf, sizeof(buf), url);
    for (char *p = buf; *p; p++)
        if (*p == '/')
            *p = '\\';
    const char *s = buf;
    if (strncmp(s, "file:\\\\", 7) == 0) {
        s += 7;
        if (strncmp(s, "\\?\\", 3) == 0)
            s += 3;
    }
    size_t i = 0;
    // The i + 1 < size test keeps room for the NUL, so a longer path is cut. A backslash counts as
    // a separator even where the caller meant it as part of a name.
    for (; s[i] && i + 1 < size; i++)
        out[i] = s[i] == '\\' ? '/' : s[i];
    out[i] = '\0';
    return out;
}

// fixed must hold OS_PATH_MAX bytes, since no size is passed along. Normalising comes first, so
// the prefix test sees the normalised text.
static char *os_file_fix_path(const char *path, char *fixed)
{
    char norm[OS_PATH_MAX];
    path_normalize_copy(path, norm, sizeof(norm));
    return str_url_to_path(norm, fixed, OS_PATH_MAX);
}

/* Allocates the object for path and picks its table; NULL with errno. */
static os_file *os_file_new(const char *path, char *fixed)
{
    if (!OS_ASSERT("pal", path)) {
        errno = EINVAL;
        return nullptr;
    }
    os_file *file = (os_file *)os_zalloc(sizeof(*file));
    if (!file) {
        errno = ENOMEM;
        return nullptr;
    }
    // The object needs its own copy because the path is used again at close, for the deletion, and
    // when the device model is looked up.
    file->path = os_strdup(path);
    if (!file->path) {
        os_free(file);
        errno = ENOMEM;
        return nullptr;
    }
    os_file_fix_path(path, fixed);
    file->ops = os_file_ops_find(fixed);
    return file;
}

/* Hands the object over when the table opened it, else frees it keeping
 * the open's errno. */
static os_file *os_file_opened(os_file *file, uint64_t handle)
{
    // 0 is free to mean failure because descriptors are stored plus one, as os_file_fd shows.
    if (handle) {
        file->handle = handle;
        return file;
    }
    int err = errno;
    os_free(file->path);
    os_free(file);
    errno = err;
    return nullptr;
}

/* Opens path through its table: open(ops, fixed path) gives the handle,
 * or 0 with errno set. */
template <typename Open>
static os_file *os_file_open_by(const char *path, Open open)
{
    // The fixed path lives only in this frame: an open slot may use it during the call but must
    // not keep the pointer.
    char fixed[OS_PATH_MAX];
    os_file *file = os_file_new(path, fixed);
    if (!file)
        return nullptr;
    return os_file_opened(file, open(file->ops, fixed));
}

os_file *os_file_open(const char *path, uint32_t flags)
{
    return os_file_open_by(path, [&](const os_file_ops *ops, const char *fixed) -> uint64_t {
        // A table without an init slot counts as a failed open, and the new object is freed.
        return ops->init ? ops->init(fixed, flags) : 0;
    });
}

os_file *os_file_open_ex(const char *path, uint32_t access, uint32_t share, void *security,
                         uint32_t disposition, uint32_t attributes)
{
    return os_file_open_by(path, [&](const os_file_ops *ops, const char *fixed) -> uint64_t {
        // A table with its own open_ex gets the request in detail. Otherwise access and
        // disposition are translated into init's flags, and share and attributes have no effect.
        if (ops->open_ex)
            return ops->open_ex(fixed, access, share, disposition, attributes);
        return ops->init ? ops->init(fixed, os_file_flag_from_disp(access, disposition)) : 0;
    });
}

os_file *os_file_open_mode(const char *path, uint32_t open_flags, int mode)
{
    return os_file_open_by(path, [&](const os_file_ops *ops, const char *fixed) -> uint64_t {
        // The same choice as in os_file_open_ex: open_os receives translated flags and the mode,
        // while the init fallback has no place for the mode.
        if (ops->open_os)
            return ops->open_os(fixed, os_pflag2oflag(open_flags), mode);
        return ops->init ? ops->init(fixed, os_file_flag_to_mode(open_flags)) : 0;
    });
}

int os_file_close(os_file *ctx)
{
    if (!ctx)
        return 0;
    if (!OS_ASSERT("pal", ctx->ops->exit))
        return 0;
    // The result is narrowed to a signed byte, so a slot that answers 255 gives -1 to the caller.
    int ret = (int8_t)ctx->ops->exit(ctx->handle);
    // The deletion follows the slot's close, whatever that returned, and has to come before the
    // path is freed.
    if (ctx->delete_on_close)
        os_path_unlink(ctx->path);
    os_free(ctx->path);
    os_free(ctx);
    return ret;
}

int os_file_set_delete(os_file *file, int flag)
{
    // A NULL file is ignored and still answers 1, so the result does not tell whether the mark was
    // set.
    if (file)
        file->delete_on_close = flag ? 1 : 0;
    return 1;
}

int os_file_fd(const os_file *file)
{
    if (!file || !file->handle)
        return -1;
    // Handles are the descriptor plus one, which keeps descriptor 0 apart from "no handle": handle
    // 1 is descriptor 0, handle 4 is descriptor 3.
    return (int)(file->handle - 1);
}

/* ---- forwarding ---- */

#define FILE_SLOT(ctx, slot, fail)                 \
    do {                                           \
        if (!OS_ASSERT("pal", ctx))                \
            return fail;                           \
        if (!OS_ASSERT("pal", ctx->ops->slot))     \
            return fail;                           \
    } while (0)

int64_t os_file_read(os_file *ctx, void *buf, size_t len)
{
    // FILE_SLOT returns from the calling function itself, with its last argument, when ctx is NULL
    // or the table lacks the slot; both are logged as failed assertions. After it, the slot can be
    // called without another test.
    FILE_SLOT(ctx, read, -1);
    return ctx->ops->read(ctx->handle, buf, len);
}

int64_t os_file_write(os_file *ctx, const void *data, size_t len)
{
    FILE_SLOT(ctx, writ, -1);
    return ctx->ops->writ(ctx->handle, data, len);
}

int64_t os_file_pread(os_file *ctx, void *buf, size_t len, int64_t offset)
{
    FILE_SLOT(ctx, pread, -1);
    return ctx->ops->pread(ctx->handle, buf, len, offset);
}

int64_t os_file_pwrit(os_file *ctx, const void *data, size_t len, int64_t offset)
{
    FILE_SLOT(ctx, pwrit, -1);
    return ctx->ops->pwrit(ctx->handle, data, len, offset);
}

int64_t os_file_readv(os_file *ctx, const struct iovec *list, int count)
{
    FILE_SLOT(ctx, readv, -1);
    return ctx->ops->readv(ctx->handle, list, count);
}

int64_t os_file_writv(os_file *ctx, const struct iovec *list, int count)
{
    FILE_SLOT(ctx, writv, -1);
    return ctx->ops->writv(ctx->handle, list, count);
}

int64_t os_file_preadv(os_file *ctx, const struct iovec *list, int count, int64_t offset)
{
    FILE_SLOT(ctx, preadv, -1);
    return ctx->ops->preadv(ctx->handle, list, count, offset);
}

int64_t os_file_pwritv(os_file *ctx, const struct iovec *list, int count, int64_t offset)
{
    FILE_SLOT(ctx, pwritv, -1);
    return ctx->ops->pwritv(ctx->handle, list, count, offset);
}

int os_file_fsync(os_file *ctx)
{
    // A missing object or slot gives 0 here and in os_file_ftruncate, as in os_file_ioctl, not the
    // -1 of the transfer calls.
    FILE_SLOT(ctx, sync, 0);
    return ctx->ops->sync(ctx->handle);
}

int os_file_ftruncate(os_file *ctx, int64_t length)
{
    FILE_SLOT(ctx, truncate, 0);
    return ctx->ops->truncate(ctx->handle, length);
}

int64_t os_file_seek(os_file *ctx, int64_t offset, int whence)
{
    FILE_SLOT(ctx, seek, -1);
    return ctx->ops->seek(ctx->handle, offset, whence);
}

int64_t os_file_offset(os_file *ctx)
{
    FILE_SLOT(ctx, offset, -1);
    return ctx->ops->offset(ctx->handle);
}

int64_t os_file_size(os_file *ctx)
{
    FILE_SLOT(ctx, size, -1);
    return ctx->ops->size(ctx->handle);
}

/* ---- control requests ---- */

int os_file_ioctl(os_file *ctx, uint32_t code, void *buf, size_t size)
{
    // Unlike the forwarding calls, a NULL object is turned away here without a log line.
    if (!ctx)
        return 0;
    if (!OS_ASSERT("pal", ctx->ops->ioctl))
        return 0;
    int ret = (int8_t)ctx->ops->ioctl(ctx->handle, code, buf, size);
    // The model is added after the table has run, so the table cannot overwrite it, and it is
    // added whatever the table answered. For this code buf must be a whole os_file_info_ex, as
    // size plays no part here.
    if (code == OS_FILE_IOCTL_INFO && buf) {
        /* The library's devices hold no descriptor of their own: their
         * handles 1..3 would send device queries to the standard streams. */
        int fd = os_file_ops_is_vdev(ctx->ops) ? -1 : os_file_fd(ctx);
        os_file_info_ex *info = (os_file_info_ex *)buf;
        os_dev_get_model(fd, info->model, sizeof(info->model), ctx->path);
    }
    return ret;
}

int os_file_info(const char *path, os_file_info_ex *info)
{
    os_file *file = os_file_open(path, OS_FILE_RDONLY);
    if (!file)
        return 0;
    int ret = os_file_ioctl(file, OS_FILE_IOCTL_INFO, info, sizeof(*info));
    // Closing may change errno, so the value left by the request is put back for the caller.
    int err = errno;
    os_file_close(file);
    errno = err;
    return ret;
}

int os_file_stat(os_file *file, os_file_infos *infos)
{
    return os_file_ioctl(file, OS_FILE_IOCTL_STAT, infos, sizeof(*infos));
}

int os_file_set_times(os_file *file, const os_file_times *times)
{
    // The cast drops const because one buffer parameter serves requests that read and requests
    // that fill it.
    return os_file_ioctl(file, OS_FILE_IOCTL_TIMES, (void *)times, sizeof(*times));
}

int os_file_lock(os_file *file, uint32_t type, uint64_t offset, uint64_t length)
{
    // The record lives in this frame, so the ioctl slot has to take what it needs before it
    // returns; the owner and timeout requests work the same way.
    os_file_lock_rec rec = {type, offset, length};
    return os_file_ioctl(file, OS_FILE_IOCTL_LOCK, &rec, sizeof(rec));
}

int os_file_read_write_timeout(os_file *file, int is_read, uint32_t ms)
{
    // The timeout is forced into 1000 to 600000 ms and a warning tells of the change: 250 logs 0s
    // and becomes 1000, 700000 logs 700s and becomes 600000. A value of 0 therefore means one
    // second, not "no timeout".
    if (ms < 1000) {
        log_warn("pal", "timeout=%ds fix=%ds error: too short\n", (int)(ms / 1000), 1);
        ms = 1000;
    } else if (ms > 600000) {
        log_warn("pal", "timeout=%ds fix=%ds error: too long\n", (int)(ms / 1000), 600);
        ms = 600000;
    }
    uint32_t code = is_read ? OS_FILE_IOCTL_RTIMEOUT : OS_FILE_IOCTL_WTIMEOUT;
    return os_file_ioctl(file, code, &ms, sizeof(ms));
}

int os_file_read_timeout(os_file *file, uint32_t ms)
{
    return os_file_read_write_timeout(file, 1, ms);
}

int os_file_write_timeout(os_file *file, uint32_t ms)
{
    return os_file_read_write_timeout(file, 0, ms);
}

int os_file_ioctl7(os_file *file, uint64_t value, uint8_t flag)
{
    os_file_ioctl7_rec rec = {value, flag};
    return os_file_ioctl(file, OS_FILE_IOCTL_7, &rec, sizeof(rec));
}

int os_file_chmod(os_file *file, uint32_t mode)
{
    // The mode travels as the pointer value itself, with size 0, so the receiver must convert it
    // back and not follow it; mode 0 arrives as a null pointer.
    return os_file_ioctl(file, OS_FILE_IOCTL_CHMOD, (void *)(uintptr_t)mode, 0);
}

int os_file_chown(os_file *file, uint32_t uid, uint32_t gid)
{
    os_file_owner rec = {uid, gid};
    return os_file_ioctl(file, OS_FILE_IOCTL_CHOWN, &rec, sizeof(rec));
}

void os_file_infos_from_stat(const struct stat *st, os_file_infos *infos)
{
    // The whole record is overwritten, type included, which is why the directory listing saves its
    // own type before this call and restores it after.
    memset(infos, 0, sizeof(*infos));
    // Whatever is not a directory counts as a file, devices and sockets too. The link bit can
    // appear only when st describes the link itself, as lstat gives it, since stat follows links.
    infos->type = S_ISDIR(st->st_mode) ? OS_FILE_TYPE_DIR : OS_FILE_TYPE_FILE;
    if (S_ISLNK(st->st_mode))
        infos->type |= OS_FILE_TYPE_LINK;
    infos->mode = st->st_mode;
    infos->uid = st->st_uid;
    infos->gid = st->st_gid;
    infos->size = (uint64_t)st->st_size;
    infos->atime = (uint64_t)st->st_atim.tv_sec;
    infos->atime_ns = (uint32_t)st->st_atim.tv_nsec;
    infos->mtime = (uint64_t)st->st_mtim.tv_sec;
    infos->mtime_ns = (uint32_t)st->st_mtim.tv_nsec;
    infos->ctime = (uint64_t)st->st_ctim.tv_sec;
    infos->ctime_ns = (uint32_t)st->st_ctim.tv_nsec;
    infos->nlink = st->st_nlink;
    infos->dev = st->st_dev;
    infos->rdev = st->st_rdev;
    infos->ino = st->st_ino;
    infos->blksize = (uint64_t)st->st_blksize;
    infos->blocks = (uint64_t)st->st_blocks;
}
