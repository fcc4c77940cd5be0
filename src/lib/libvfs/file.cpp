/* file.cpp - the local-file driver of the virtual file system: a mounted
 * directory whose names are joined to the root and handed to the
 * platform's file, directory listing and path calls. */
#include "libvfs/file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_xattr.h"
#include "libpal/os/posix/os_file2.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"

// Maps the virtual file system's calls onto the platform's file, directory and path calls, all
// below one root directory. A mount call turns a URL into a mount context; opens join the given
// name to its root and return a file or directory context that points back to that mount. Later
// calls get only the context, so they reach the timeouts and the error record through that
// pointer, and each context has to be closed before its mount is unmounted. Platform results pass
// through two small filters that turn failures into -1 and record errno on the mount. Path
// operations without an open file arrive as numbered commands with a block, whose layout the
// command decides.
#define TAG "vfs_loc"

/* Mount context. */
typedef struct file_mnt {
    // Has to stay the first member here and in the two contexts below: vfs_file_ioctl and
    // file_ctx_mnt read the first four bytes of an untyped context to learn which struct it is.
    uint32_t kind;       /* 1 */
    char *root;          /* normalised root directory */
    // Borrowed from the caller of mount, which has to keep it alive as long as the mount; umount
    // does not free it.
    verr_info *err;      /* the mount's error record */
    vfs_mnt *mnt;
    // Set on each file that vfs_file_open or vfs_file_wopen opens, so it has no effect on files
    // that are open already.
    uint32_t rtimeout;   /* milliseconds */
    uint32_t wtimeout;
} file_mnt;

/* File context. */
typedef struct file_fctx {
    uint32_t kind;       /* 2 */
    os_file *f;
    // Borrowed, not counted: nothing here stops an unmount while this file is still open.
    file_mnt *m;
} file_fctx;

/* Directory context. */
typedef struct file_dctx {
    uint32_t kind;       /* 3 */
    os_dir *d;
    file_mnt *m;
} file_dctx;

/* Records errno (code and system text) with the caller's position. */
#define FILE_ERR(m) file_err((m), __FILE__, __LINE__, __func__)

static void file_err(file_mnt *m, const char *file, int line, const char *func)
{
    // errno is saved before anything else runs, because the calls below may change it, and is put
    // back at the end so that the caller of the driver can still read the cause.
    int e = errno;
    verr_set(m->err, file, line, func, os_verr_get(e), "%s", os_errno_str(e));
    errno = e;
}

/* A platform result of 1 (success) as 0, else the error recorded and -1. */
#define FILE_OK(m, r) file_ok((m), (r), __LINE__, __func__)
/* A path-call result of 0 or more kept, a negative one recorded as -1. */
#define PATH_OK(m, r) path_ok((m), (r), __LINE__, __func__)

// For platform calls that answer 1 on success: 1 becomes 0, and anything else, 0 included, becomes
// -1. errno must still be that of the failed call when this runs. The line and function come in
// through the macro, so the record names the driver call and not this helper.
static int file_ok(file_mnt *m, int r, int line, const char *func)
{
    if (r == 1)
        return 0;
    file_err(m, __FILE__, line, func);
    return -1;
}

// For calls whose result carries a value: a read of 512 bytes returns 512 and one at the end of
// the file returns 0, both unchanged; only a negative result is recorded and becomes -1. Using
// file_ok here would turn a byte count of 512 into a failure.
static int64_t path_ok(file_mnt *m, int64_t r, int line, const char *func)
{
    if (r >= 0)
        return r;
    file_err(m, __FILE__, line, func);
    return -1;
}

/* Joins name to the root into out (PATH_BUF_SIZE) and normalises it. 0, or
 * -1 with "File name too long" recorded when the result does not fit. */
#define FILE_JOIN(m, out, name) file_join((m), (out), (name), __LINE__, __func__)

static int file_join(file_mnt *m, char *out, const char *name, int line, const char *func)
{
    // With the root "/srv" and the name "a/b" this builds "/srv\a/b", which path_normalize then
    // works on. A NULL name counts as an empty one and so names the root itself.
    int n = snprintf(out, PATH_BUF_SIZE, "%s\\%s", m->root, name ? name : "");
    // snprintf returns the length the whole text would have had, so a result equal to
    // PATH_BUF_SIZE is already cut by one character: the closing NUL needs a place too. A cut path
    // could name another file, so it is refused.
    if (n < 0 || n >= PATH_BUF_SIZE) {
        // snprintf does not set errno for a cut text, and file_err records whatever errno holds,
        // so the code is set by hand first.
        errno = ENAMETOOLONG;
        file_err(m, __FILE__, line, func);
        out[0] = '\0';
        return -1;
    }
    path_normalize(out);
    return 0;
}

/* ---- mounts ---- */

static int vfs_file_init(void)
{
    log_verb(TAG, "==>");
    return 0;
}

static int vfs_file_exit(void)
{
    return 0;
}

static int vfs_file_accept(const char *url)
{
    (void)url;
    return 0;
}

// Builds the mount context from the URL: the path becomes the root and two optional arguments give
// the timeouts. Errors go straight to err, since there is no context yet to carry the record. The
// root directory is not opened or checked here, so a missing one shows only when a later call uses
// it.
static void *vfs_file_mount(const char *url, void *arg, verr_info *err, vfs_mnt *mnt)
{
    char root[URL_PART_SIZE];
    (void)arg;
    if (url_get_path(url, root) != 0) {
        verr_set(err, __FILE__, __LINE__, __func__, VERR_INVALID_PARAMETER, NULL);
        return NULL;
    }
    path_normalize(root);
    file_mnt *m = (file_mnt *)os_zalloc(sizeof(*m));
    // The copy of the root is made inside the condition, so that both allocations share one
    // failure branch; when that branch runs there is never a root to free.
    if (!m || !(m->root = os_strdup(root))) {
        os_free(m);
        verr_set(err, __FILE__, __LINE__, __func__, -1, "out of memory");
        return NULL;
    }
    m->kind = 1;
    m->err = err;
    m->mnt = mnt;
    // The URL gives seconds and the context keeps milliseconds: "read_timeout=3" is stored as
    // 3000, and without the argument the default of 15 gives 15000.
    m->rtimeout = (uint32_t)url_get_arg_int(url, "read_timeout", 15) * 1000;
    m->wtimeout = (uint32_t)url_get_arg_int(url, "write_timeout", 8) * 1000;
    log_dbg(TAG, "root_dir=[%s]\n", m->root);
    return m;
}

// Frees the root and the context. File and directory contexts keep a plain pointer to this mount,
// so they must all be closed first.
static int vfs_file_umount(void *ctx)
{
    file_mnt *m = (file_mnt *)ctx;
    os_free(m->root);
    os_free(m);
    return 0;
}

static int vfs_file_statfs(void *ctx, os_disk_info *out)
{
    file_mnt *m = (file_mnt *)ctx;
    if (!out)
        return -1;
    return PATH_OK(m, os_get_disk_info(m->root, out));
}

static int vfs_file_query(void *ctx, uint32_t *out)
{
    (void)ctx;
    if (out)
        *out = 0;
    return 0;
}

/* ---- files ---- */

/* Wraps an opened platform file into a context (NULL records the open's
 * error). */
static void *file_fctx_new(file_mnt *m, os_file *f, const char *func, int line)
{
    // Has to run before any other call that could change errno, since the record is taken from the
    // failed open.
    if (!f) {
        file_err(m, __FILE__, line, func);
        return NULL;
    }
    file_fctx *fc = (file_fctx *)os_zalloc(sizeof(*fc));
    if (!fc) {
        // The caller hands over f with this call, so it is closed here when no context can be made
        // to hold it.
        os_file_close(f);
        return NULL;
    }
    fc->kind = 2;
    fc->f = f;
    fc->m = m;
    return fc;
}

// Opens with the platform's flags and then applies both timeouts of the mount. A failed open skips
// them, which leaves errno as the open set it for file_fctx_new.
static void *vfs_file_open(void *ctx, const char *name, uint32_t flags)
{
    file_mnt *m = (file_mnt *)ctx;
    char path[PATH_BUF_SIZE];
    if (FILE_JOIN(m, path, name) != 0)
        return NULL;
    os_file *f = os_file_open(path, flags);
    if (f) {
        os_file_read_timeout(f, m->rtimeout);
        os_file_write_timeout(f, m->wtimeout);
    }
    return file_fctx_new(m, f, __func__, __LINE__);
}

// The variant with separate access, share and disposition values, passed on as they are. Only the
// read timeout of the mount is applied to the file.
static void *vfs_file_wopen(void *ctx, const char *name, uint32_t access, uint32_t share,
                            void *security, uint32_t disposition, uint32_t attributes, void *templ)
{
    file_mnt *m = (file_mnt *)ctx;
    char path[PATH_BUF_SIZE];
    (void)templ;
    if (FILE_JOIN(m, path, name) != 0)
        return NULL;
    os_file *f = os_file_open_ex(path, access, share, security, disposition, attributes);
    if (f)
        os_file_read_timeout(f, m->rtimeout);
    return file_fctx_new(m, f, __func__, __LINE__);
}

// The variant with a creation mode; the mount's timeouts are not applied to files opened this way.
static void *vfs_file_open2(void *ctx, const char *name, uint32_t flags, uint32_t mode)
{
    file_mnt *m = (file_mnt *)ctx;
    char path[PATH_BUF_SIZE];
    if (FILE_JOIN(m, path, name) != 0)
        return NULL;
    os_file *f = os_file_open_mode(path, flags, (int)mode);
    return file_fctx_new(m, f, __func__, __LINE__);
}

static int vfs_file_close(void *fctx)
{
    file_fctx *fc = (file_fctx *)fctx;
    // Taken out first, because the context is already freed when the result is checked and a
    // failure still needs the mount's error record.
    file_mnt *m = fc->m;
    int r = os_file_close(fc->f);
    // Freed even when the close failed, so the context must not be used or closed again after a
    // -1.
    os_free(fc);
    return FILE_OK(m, r);
}

static int64_t vfs_file_read(void *fctx, void *buf, uint64_t len, int64_t offset)
{
    file_fctx *fc = (file_fctx *)fctx;
    // Offset -1 means the file's current position; any other value goes to the positioned call.
    // Offset 0 therefore reads from the start of the file and does not mean "go on".
    int64_t r = offset == -1 ? os_file_read(fc->f, buf, len) : os_file_pread(fc->f, buf, len, offset);
    return PATH_OK(fc->m, r);
}

static int64_t vfs_file_write(void *fctx, const void *buf, uint64_t len, int64_t offset)
{
    file_fctx *fc = (file_fctx *)fctx;
    // The same rule as for reading. The count returned can be smaller than len, and it is handed
    // on without a retry.
    int64_t r = offset == -1 ? os_file_write(fc->f, buf, len)
                             : os_file_pwrit(fc->f, buf, len, offset);
    return PATH_OK(fc->m, r);
}

static int vfs_file_fsync(void *fctx)
{
    file_fctx *fc = (file_fctx *)fctx;
    return FILE_OK(fc->m, os_file_fsync(fc->f));
}

static int64_t vfs_file_lseek(void *fctx, int64_t offset, int whence)
{
    file_fctx *fc = (file_fctx *)fctx;
    return PATH_OK(fc->m, os_file_seek(fc->f, offset, whence));
}

static int vfs_file_fstat(void *fctx, os_file_infos *out)
{
    file_fctx *fc = (file_fctx *)fctx;
    return FILE_OK(fc->m, os_file_stat(fc->f, out));
}

static int vfs_file_ftruncate(void *fctx, int64_t size)
{
    file_fctx *fc = (file_fctx *)fctx;
    return FILE_OK(fc->m, os_file_ftruncate(fc->f, size));
}

static int vfs_file_futime(void *fctx, const vfs_times *t)
{
    file_fctx *fc = (file_fctx *)fctx;
    os_file_times ft = {t->atime, t->atime_ns, t->mtime, t->mtime_ns, 1, 0};
    return FILE_OK(fc->m, os_file_set_times(fc->f, &ft));
}

static int vfs_file_flock(void *fctx, uint32_t type, uint64_t start, uint64_t length)
{
    file_fctx *fc = (file_fctx *)fctx;
    /* length -1 is "to the end of the file", which the system spells 0 */
    if (length == (uint64_t)-1)
        length = 0;
    return FILE_OK(fc->m, os_file_lock(fc->f, type, start, length));
}

/* ---- directories ---- */

static void *vfs_file_opendir(void *ctx, const char *path, uint32_t flags)
{
    file_mnt *m = (file_mnt *)ctx;
    char full[PATH_BUF_SIZE];
    (void)flags;
    if (FILE_JOIN(m, full, path) != 0)
        return NULL;
    os_dir *d = os_dir_open0(full);
    if (!d) {
        FILE_ERR(m);
        return NULL;
    }
    file_dctx *dc = (file_dctx *)os_zalloc(sizeof(*dc));
    if (!dc) {
        // Nothing else refers to the open directory yet, so it would leak if it were not closed
        // here.
        os_dir_close(d);
        return NULL;
    }
    dc->kind = 3;
    dc->d = d;
    dc->m = m;
    return dc;
}

static os_dir_entry *vfs_file_readdir(void *dctx)
{
    return os_dir_read(((file_dctx *)dctx)->d);
}

static int vfs_file_seekdir(void *dctx, uint64_t index)
{
    file_dctx *dc = (file_dctx *)dctx;
    return PATH_OK(dc->m, os_dir_seek(dc->d, index));
}

static int64_t vfs_file_telldir(void *dctx)
{
    return (int64_t)os_dir_tell(((file_dctx *)dctx)->d);
}

static int vfs_file_closedir(void *dctx)
{
    file_dctx *dc = (file_dctx *)dctx;
    int r = os_dir_close(dc->d);
    os_free(dc);
    return r;
}

/* ---- ioctl ---- */

/* The file commands 100-103 on a file context. */
static int64_t file_fioctl(file_fctx *fc, uint32_t cmd, void *block)
{
    // The caller has checked that the context is a file, that block is not NULL and that cmd lies
    // in the range of the file commands. The default branch below relies on that last check.
    file_mnt *m = fc->m;
    switch (cmd) {
    case VFS_IOCTL_F_IOCTL7: {
        const os_file_ioctl7_rec *r = (const os_file_ioctl7_rec *)block;
        // A failure is recorded as "not supported" whatever errno says, unlike the other commands
        // here.
        if (os_file_ioctl7(fc->f, r->value, r->flag) == 1)
            return 0;
        verr_set(m->err, __FILE__, __LINE__, __func__, VERR_NOT_SUPPORTED, NULL);
        return -1;
    }
    case VFS_IOCTL_F_CHMOD:
        return FILE_OK(m, os_file_chmod(fc->f, ((const vfs_io_fmode *)block)->mode));
    case VFS_IOCTL_F_CHOWN: {
        const vfs_io_fowner *r = (const vfs_io_fowner *)block;
        return FILE_OK(m, os_file_chown(fc->f, r->uid, r->gid));
    }
    default: /* VFS_IOCTL_F_DELETE */
        os_file_set_delete(fc->f, *(const uint8_t *)block);
        return 0;
    }
}

/* Commands whose block starts with one path joined to the root. */
static int64_t file_ioctl_path(file_mnt *m, uint32_t cmd, void *block, const char *path)
{
    // The path is already joined, so cases take only their remaining arguments from block, each
    // through the struct that belongs to its command. Results of 0 or more, such as the length of
    // a link or an attribute, reach the caller unchanged.
    switch (cmd) {
    case VFS_IOCTL_STATVFS:
        return PATH_OK(m, os_statvfs(path, ((vfs_io_statvfs *)block)->values));
    case VFS_IOCTL_DISK_INFO:
        return PATH_OK(m, os_get_disk_info(path, ((vfs_io_disk_info *)block)->out));
    case VFS_IOCTL_ACCESS:
        return PATH_OK(m, os_access(path, (int)((vfs_io_mode *)block)->mode));
    case VFS_IOCTL_ENSURE:
        return PATH_OK(m, os_path_ensure_file(path));
    case VFS_IOCTL_MKDIR0:
        return PATH_OK(m, os_mkdir(path, 0755));
    case VFS_IOCTL_MKDIR:
        return PATH_OK(m, os_mkdir(path, ((vfs_io_mode *)block)->mode));
    case VFS_IOCTL_MKNOD: {
        const vfs_io_mknod *r = (const vfs_io_mknod *)block;
        return PATH_OK(m, os_path_mknod(path, r->mode, r->dev));
    }
    case VFS_IOCTL_MKFIFO:
        return PATH_OK(m, os_path_mkfifo(path, ((vfs_io_mode *)block)->mode));
    case VFS_IOCTL_REMOVE:
        return PATH_OK(m, os_remove(path));
    case VFS_IOCTL_UNLINK:
        return PATH_OK(m, os_path_unlink(path));
    case VFS_IOCTL_READLINK: {
        const vfs_io_buf *r = (const vfs_io_buf *)block;
        return PATH_OK(m, os_readlink(path, (char *)r->buf, r->size));
    }
    case VFS_IOCTL_STAT:
        return PATH_OK(m, os_path_info(path, ((vfs_io_stat *)block)->out));
    case VFS_IOCTL_LSTAT:
        return PATH_OK(m, os_path_info2(path, ((vfs_io_stat *)block)->out));
    // Succeeds without touching the file, but only after the path was joined, so a name that is
    // too long still fails.
    case VFS_IOCTL_STUB:
        return 0;
    case VFS_IOCTL_TRUNCATE:
        return PATH_OK(m, os_path_truncate(path, (int64_t)((vfs_io_size *)block)->size));
    case VFS_IOCTL_CHMOD:
        return PATH_OK(m, os_path_chmod(path, ((vfs_io_mode *)block)->mode));
    case VFS_IOCTL_LCHMOD:
        return PATH_OK(m, os_path_lchmod(path, ((vfs_io_mode *)block)->mode));
    case VFS_IOCTL_CHOWN:
    case VFS_IOCTL_LCHOWN: {
        const vfs_io_owner *r = (const vfs_io_owner *)block;
        return PATH_OK(m, cmd == VFS_IOCTL_CHOWN ? os_path_chown(path, r->uid, r->gid)
                                                 : os_path_lchown(path, r->uid, r->gid));
    }
    case VFS_IOCTL_UTIMES:
    case VFS_IOCTL_LUTIMES: {
        const vfs_times *t = ((vfs_io_times *)block)->times;
        // Copied field by field because the virtual file system and the platform layer each have
        // their own struct for times.
        os_path_times pt = {t->atime, t->atime_ns, t->mtime, t->mtime_ns};
        return PATH_OK(m, cmd == VFS_IOCTL_UTIMES ? os_path_utimes(path, &pt)
                                                  : os_path_lutimes(path, &pt));
    }
    case VFS_IOCTL_GETXATTR: {
        const vfs_io_xattr *r = (const vfs_io_xattr *)block;
        return PATH_OK(m, os_getxattr(path, r->name, r->value, r->size));
    }
    case VFS_IOCTL_SETXATTR: {
        const vfs_io_xattr *r = (const vfs_io_xattr *)block;
        return PATH_OK(m, os_setxattr(path, r->name, r->value, r->size, (int)r->flags));
    }
    case VFS_IOCTL_RMXATTR:
        return PATH_OK(m, os_removexattr(path, ((vfs_io_xattr *)block)->name));
    // Reached by whatever file_is_path_cmd lets through without a case above, so a new path
    // command needs its own case or it will be run as an attribute listing.
    default: /* VFS_IOCTL_LISTXATTR */ {
        const vfs_io_buf *r = (const vfs_io_buf *)block;
        return PATH_OK(m, os_listxattr(path, (char *)r->buf, r->size));
    }
    }
}

/* Commands with two paths: hard link, symbolic link, rename. */
static int64_t file_ioctl_2path(file_mnt *m, uint32_t cmd, void *block)
{
    char p1[PATH_BUF_SIZE], p2[PATH_BUF_SIZE];
    if (cmd == VFS_IOCTL_RENAME) {
        const vfs_io_rename *r = (const vfs_io_rename *)block;
        if (FILE_JOIN(m, p1, r->oldpath) != 0 || FILE_JOIN(m, p2, r->newpath) != 0)
            return -1;
        return PATH_OK(m, os_path_rename(p1, p2, r->replace));
    }
    const vfs_io_2path *r = (const vfs_io_2path *)block;
    if (cmd == VFS_IOCTL_SYMLINK) {
        // The link's target is stored as the caller gave it, without the root in front; only the
        // place of the link itself is joined. That is why path1 is checked for NULL here, while
        // file_join would take NULL as an empty name.
        if (!r->path1 || FILE_JOIN(m, p2, r->path2) != 0)
            return -1;
        return PATH_OK(m, os_path_symlink(r->path1, p2));
    }
    if (FILE_JOIN(m, p1, r->path1) != 0 || FILE_JOIN(m, p2, r->path2) != 0)
        return -1;
    return PATH_OK(m, os_path_link(p1, p2));
}

/* The path at the start of a path command's block (the block itself for
 * the bare-path commands). */
static const char *file_block_path(uint32_t cmd, void *block)
{
    // Two block layouts exist: for these four commands the block is the text of the path, for the
    // others it is a struct whose first member points to the path. A command in the wrong group
    // would have its text read as a pointer, or a pointer read as text.
    switch (cmd) {
    case VFS_IOCTL_ENSURE:
    case VFS_IOCTL_MKDIR0:
    case VFS_IOCTL_REMOVE:
    case VFS_IOCTL_UNLINK:
        return (const char *)block;
    default:
        return *(const char *const *)block;
    }
}

/* 1 for the commands that file_ioctl_path serves. */
static int file_is_path_cmd(uint32_t cmd)
{
    // The ranges depend on the numeric order of the command constants. A new constant placed
    // inside a range is accepted here at once, so file_ioctl_path and file_block_path must learn
    // it at the same time.
    return cmd == VFS_IOCTL_STATVFS || cmd == VFS_IOCTL_DISK_INFO ||
           (cmd >= VFS_IOCTL_ACCESS && cmd <= VFS_IOCTL_MKFIFO) || cmd == VFS_IOCTL_REMOVE ||
           cmd == VFS_IOCTL_UNLINK || (cmd >= VFS_IOCTL_READLINK && cmd <= VFS_IOCTL_LSTAT) ||
           (cmd >= VFS_IOCTL_STUB && cmd <= VFS_IOCTL_LUTIMES) ||
           (cmd >= VFS_IOCTL_GETXATTR && cmd <= VFS_IOCTL_LISTXATTR);
}

/* The mount context behind a mount, file or directory context (each
 * starts with its kind). */
static file_mnt *file_ctx_mnt(void *ctx)
{
    // Needed for the error path of vfs_file_ioctl, where the context is known to be of the wrong
    // kind and the error record must still be found.
    switch (*(const uint32_t *)ctx) {
    case 2:
        return ((file_fctx *)ctx)->m;
    case 3:
        return ((file_dctx *)ctx)->m;
    default:
        return (file_mnt *)ctx;
    }
}

// Sorts a command in steps: the kind of context first, then the file commands, then those that
// need no joined path or two of them, and last the commands with one path. Each step relies on the
// checks before it.
static int64_t vfs_file_ioctl(void *ctx, uint32_t cmd, void *block, int64_t length)
{
    (void)length;
    if (!ctx)
        return -1;
    /* The file commands act on an open file, every other command on the
     * mount: a context of the other kind is refused, never read as the
     * one the command needs. */
    int file_cmd = cmd >= VFS_IOCTL_F_IOCTL7 && cmd <= VFS_IOCTL_F_DELETE;
    // Kind 2 is an open file and kind 1 a mount. A VFS_IOCTL_MKDIR on a file context compares 2
    // with 1 and is refused; so is any command on a directory context, whose kind 3 matches
    // neither.
    if (*(const uint32_t *)ctx != (file_cmd ? 2u : 1u)) {
        verr_set(file_ctx_mnt(ctx)->err, __FILE__, __LINE__, __func__, VERR_INVALID_PARAMETER, NULL);
        return -1;
    }
    if (file_cmd)
        return block ? file_fioctl((file_fctx *)ctx, cmd, block) : -1;
    file_mnt *m = (file_mnt *)ctx;
    if (!block) {
        verr_set(m->err, __FILE__, __LINE__, __func__, VERR_INVALID_PARAMETER, NULL);
        return -1;
    }
    switch (cmd) {
    case VFS_IOCTL_QUERY2:
        *(uint32_t *)block = 0;
        return -1;
    case VFS_IOCTL_KIND:
        *(uint32_t *)block = 2;
        return 0;
    case VFS_IOCTL_GETCWD:
        // getcwd returns a pointer, so it is turned into 0 or -1 to suit the filter; length is the
        // size of the caller's buffer. The answer is the working directory of the process, not a
        // path below the root.
        return PATH_OK(m, getcwd((char *)block, (size_t)length) ? 0 : -1);
    case VFS_IOCTL_CHDIR:
        // Takes the path as given, without the root, and changes the working directory for the
        // whole process, every thread included.
        return PATH_OK(m, os_chdir((const char *)block));
    case VFS_IOCTL_LINK:
    case VFS_IOCTL_SYMLINK:
    case VFS_IOCTL_RENAME:
        return file_ioctl_2path(m, cmd, block);
    default:
        break;
    }
    // Has to come before file_block_path, which would otherwise read a pointer from the block of
    // an unknown command.
    if (!file_is_path_cmd(cmd)) {
        verr_set(m->err, __FILE__, __LINE__, __func__, VERR_INVALID_PARAMETER, NULL);
        return -1;
    }
    char path[PATH_BUF_SIZE];
    const char *rel = file_block_path(cmd, block);
    if (!rel || FILE_JOIN(m, path, rel) != 0)
        return -1;
    return file_ioctl_path(m, cmd, block, path);
}

// The one table through which the functions above are reached; they are static, so a new operation
// has to be entered here to be callable from outside.
static const vfs_drv vfs_file_drv = {
    .id = VFS_DRV_ID_FILE,
    .name = "file",
    .init = vfs_file_init,
    .exit = vfs_file_exit,
    .accept = vfs_file_accept,
    .mount = vfs_file_mount,
    .umount = vfs_file_umount,
    .statfs = vfs_file_statfs,
    .query = vfs_file_query,
    .open = vfs_file_open,
    .wopen = vfs_file_wopen,
    .open2 = vfs_file_open2,
    .close = vfs_file_close,
    .read = vfs_file_read,
    .write = vfs_file_write,
    .fsync = vfs_file_fsync,
    .lseek = vfs_file_lseek,
    .fstat = vfs_file_fstat,
    .ftruncate = vfs_file_ftruncate,
    .futime = vfs_file_futime,
    .flock = vfs_file_flock,
    .opendir = vfs_file_opendir,
    .readdir = vfs_file_readdir,
    .seekdir = vfs_file_seekdir,
    .telldir = vfs_file_telldir,
    .closedir = vfs_file_closedir,
    .ioctl = vfs_file_ioctl,
};

const vfs_drv *vfs_file_drv_get(void)
{
    // The table is constant and lives as long as the program, so callers share it and must not
    // free it.
    return &vfs_file_drv;
}
