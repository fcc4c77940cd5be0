/* libvfs.cpp - the virtual file system core: the driver registry, mounts,
 * file and directory handles with their read-ahead and write-behind
 * caches, the stream-layer tables, and the path operations that travel to
 * the drivers as numbered ioctl commands. */
#include "libvfs/libvfs.h"

#include <string.h>
#include <time.h>

#include <string>

#include "libkrcli/client.h"
#include "liblog/log2.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_lock.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/string/conv_num.h"
#include "libpal/string/str_url.h"
#include "libvfs/file.h"
#include "libvfs/physfs.h"

// Tag given to this source's log calls.
#define TAG "vfs_loc"
// Room for the text of one cache-size URL parameter, such as "2m", with its terminator.
#define CACHE_ARG_SIZE 256

// A NULL slot is free. Slots fill from index 0 up and are searched from the top down, so a later
// registration is asked first.
static const vfs_drv *g_vfs_drv[VFS_DRV_MAX];
// Set by libvfs_init and cleared by libvfs_exit, which makes repeated calls of either harmless and
// lets the library be started again after an exit.
static int g_vfs_inited;
/* The mount installed as the stream layer's default backend, or none. */
static vfs_mnt *g_vfs_default;

/* ---- handle checks ---- */

static int hdr_is(const void *h, uint32_t kind)
{
    // NULL is refused here, so the public calls can pass their argument straight to is_mnt,
    // is_file or is_dir without a test of their own.
    if (!h)
        return 0;
    // The cast works only while hdr is the first member of both vfs_mnt and vfs_fh; moving it
    // would make every handle check read the wrong bytes.
    const vfs_hdr *hdr = (const vfs_hdr *)h;
    // The magic is zeroed just before a record is freed, and the kind keeps a directory handle out
    // of the file calls and the reverse.
    return hdr->magic == VFS_MAGIC && hdr->kind == kind;
}

static int is_mnt(const vfs_mnt *m)
{
    return hdr_is(m, VFS_KIND_MNT);
}

static int is_file(const vfs_fh *fh)
{
    return hdr_is(fh, VFS_KIND_FILE);
}

static int is_dir(const vfs_fh *fh)
{
    return hdr_is(fh, VFS_KIND_DIR);
}

/* Holds a mount's list mutex for a scope. */
struct mnt_lock {
    vfs_mnt *m;
    explicit mnt_lock(vfs_mnt *mnt) : m(mnt)
    {
        // vfs_mount2 creates the mutex only after the driver's mount call has returned, so a mount
        // can exist for a while with a NULL lock.
        if (m->lock)
            mutex_lock(m->lock);
    }
    ~mnt_lock()
    {
        if (m->lock)
            mutex_unlock(m->lock);
    }
    // A copy would unlock the same mutex a second time when it left its scope.
    mnt_lock(const mnt_lock &) = delete;
    mnt_lock &operator=(const mnt_lock &) = delete;
};

/* ---- the library ---- */

int vfs_add_drv(const vfs_drv *drv)
{
    // Takes the first free slot. The table keeps the pointer itself, so drv must stay valid until
    // libvfs_exit clears the slot. A full table gives -1 and leaves the registered drivers as they
    // were.
    for (auto &slot : g_vfs_drv) {
        if (!slot) {
            slot = drv;
            return 0;
        }
    }
    log_crit(TAG, "failed\n");
    return -1;
}

int libvfs_init(void)
{
    if (g_vfs_inited)
        return 0;
    // Set before any driver is registered or initialised, so a driver's init that calls back into
    // libvfs_init returns at once instead of registering the drivers twice.
    g_vfs_inited = 1;
    log_verb(TAG, "==>");
    // Registration order matters: in an empty table the file driver gets slot 0 and the archive
    // driver slot 1, and vfs_find_drv asks the higher slot first.
    vfs_add_drv(vfs_file_drv_get());
    vfs_add_drv(vfs_phy_drv_get());
    // Drivers added by vfs_add_drv before this call are initialised here too. A failing init is
    // only logged: the driver keeps its slot and the library still reports success.
    for (const vfs_drv *drv : g_vfs_drv)
        if (drv && drv->init && drv->init() != 0)
            log_crit(TAG, "drv [%s] init failed\n", drv->name);
    return 0;
}

int libvfs_exit(void)
{
    if (!g_vfs_inited)
        return 0;
    g_vfs_inited = 0;
    // Each slot is emptied after its driver's exit, including those filled by outside vfs_add_drv
    // calls, so the next libvfs_init starts with a blank table. Open mounts are not closed here;
    // they hold their own driver pointer.
    for (auto &slot : g_vfs_drv) {
        if (slot && slot->exit)
            slot->exit();
        slot = NULL;
    }
    return 0;
}

/* ---- handles ---- */

/* Frees a file or directory handle (no driver call). */
static void fh_free(vfs_fh *fh)
{
    os_free(fh->name);
    // Wiped before the free so that the record no longer passes hdr_is.
    fh->hdr.magic = 0;
    os_free(fh);
}

/* Frees the caches (pending bytes are written out first) and closes the
 * driver's file: the driver's close result. */
static int fh_close_file(vfs_fh *fh)
{
    // Does not touch the mount's lists: vfs_close unlinks the handle first, and vfs_umount has
    // already detached the whole list.
    const vfs_drv *drv = fh->mnt->drv;
    // Must come before the driver's close, because writing out the pending bytes runs cache_flush,
    // which needs fh->ctx open and fh->mnt set.
    wbuf_free(fh->wcache);
    rabuf_free(fh->rcache);
    fh->wcache = NULL;
    fh->rcache = NULL;
    // The close result is kept for the caller, but the handle is freed whatever it is, so a failed
    // close cannot be tried again.
    int r = drv->close ? drv->close(fh->ctx) : -1;
    fh_free(fh);
    return r;
}

/* Makes a handle over an opened driver context and registers it in the
 * mount's file or directory list. NULL (the context left to the caller)
 * when memory runs out. */
static vfs_fh *fh_new(vfs_mnt *m, uint32_t kind, uint32_t flags, void *ctx, const char *name)
{
    vfs_fh *fh = (vfs_fh *)os_zalloc(sizeof(*fh));
    if (!fh)
        return NULL;
    fh->hdr.magic = VFS_MAGIC;
    fh->hdr.kind = kind;
    fh->flags = flags;
    fh->ctx = ctx;
    fh->mnt = m;
    // A NULL name is stored as an empty string, so code that prints fh->name needs no test.
    fh->name = os_strdup(name ? name : "");
    // Starts as a failure so that a name that could not be copied takes the same clean-up path as
    // a list that could not grow.
    int r = -1;
    if (fh->name) {
        // The lock covers only the list change; the handle is still private to this call until
        // mem_ptr_add has stored it.
        mnt_lock g(m);
        r = mem_ptr_add(kind == VFS_KIND_FILE ? &m->files : &m->dirs, fh);
    }
    if (r != 0) {
        fh_free(fh);
        return NULL;
    }
    return fh;
}

/* Registers a file context, closing it when no handle can be made. */
static vfs_fh *fh_register_file(vfs_mnt *m, uint32_t flags, void *ctx, const char *name)
{
    // Lets the open calls pass the driver's result on untested: a NULL context means the driver's
    // open failed, and there is nothing to close.
    if (!ctx)
        return NULL;
    vfs_fh *fh = fh_new(m, VFS_KIND_FILE, flags, ctx, name);
    // fh_new leaves the context to its caller on failure, so without this close the driver's open
    // file would leak.
    if (!fh && m->drv->close)
        m->drv->close(ctx);
    return fh;
}

/* Takes fh out of its mount's list. */
static void fh_unlink(vfs_fh *fh)
{
    vfs_mnt *m = fh->mnt;
    // The handle itself stays valid after this; only the list forgets it. The caller goes on to
    // close and free it.
    mnt_lock g(m);
    mem_ptr_del(fh->hdr.kind == VFS_KIND_FILE ? &m->files : &m->dirs, fh);
}

/* ---- mounts ---- */

/* The first registered driver, from the last slot down, that accepts url. */
static const vfs_drv *vfs_find_drv(const char *url)
{
    // Walks down so that the file driver in slot 0, which takes any URL, is asked after the more
    // selective ones. An accept result of 0 means yes; a driver without an accept function is
    // never chosen.
    for (int i = VFS_DRV_MAX - 1; i >= 0; i--) {
        const vfs_drv *drv = g_vfs_drv[i];
        if (drv && drv->accept && drv->accept(url) == 0)
            return drv;
    }
    return NULL;
}

/* Frees a mount record that holds no handles. */
static void mnt_free(vfs_mnt *m)
{
    // Also runs for mounts that failed half-way, when the lists are still the zeroes left by
    // os_zalloc.
    mem_ptr_exit(&m->files);
    mem_ptr_exit(&m->dirs);
    mutex_free(m->lock);
    m->hdr.magic = 0;
    os_free(m->mnt_dir);
    os_free(m);
}

// Builds a mount in stages: convert the URL, pick a driver, let it mount, then create the lock and
// the handle lists. Each failure undoes the stages before it and returns NULL with the reason in
// err. arg goes to the driver untouched.
vfs_mnt *vfs_mount2(const char *url, void *arg, verr_info *err)
{
    char turl[URL_BUF_SIZE];
    char rsize[CACHE_ARG_SIZE], wsize[CACHE_ARG_SIZE];

    if (!url) {
        verr_set(err, __FILE__, __LINE__, __func__, VERR_INVALID_PARAMETER, "url_conf_2_real [%s] failed\n", "");
        return NULL;
    }
    // Mounting starts the library on demand, so callers need no libvfs_init of their own.
    libvfs_init();
    if (url_conf_2_real(url, turl) != 0) {
        verr_set(err, __FILE__, __LINE__, __func__, VERR_INVALID_PARAMETER, "url_conf_2_real [%s] failed\n", url);
        return NULL;
    }
    // The driver is chosen by, and mounts, the converted copy turl, which this call modifies; the
    // cache sizes below are read from the caller's original url.
    kr_conf_add_timeouts(turl);
    // Each cache size falls back to "2m" when its parameter is absent from the URL.
    url_get_arg(url, "rcache_size", "2m", rsize, sizeof(rsize));
    url_get_arg(url, "wcache_size", "2m", wsize, sizeof(wsize));
    log_verb(TAG, "url=[%s] turl=[%s]\n", url, turl);

    vfs_mnt *m = (vfs_mnt *)os_zalloc(sizeof(*m));
    if (!m) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "out of memory");
        return NULL;
    }
    m->hdr.magic = VFS_MAGIC;
    m->hdr.kind = VFS_KIND_MNT;
    m->drv = vfs_find_drv(turl);
    if (!m->drv) {
        log_err(TAG, "find_drv failed");
        verr_set(err, __FILE__, __LINE__, __func__, -1, "find_drv failed");
        mnt_free(m);
        return NULL;
    }
    // The driver receives &m->err, the record later read by vfs_errno and vfs_strerror, and m
    // itself, whose lock and lists are not set up yet at this point.
    m->ctx = m->drv->mount ? m->drv->mount(turl, arg, &m->err, m) : NULL;
    if (!m->ctx) {
        // Copied out before mnt_free, since the driver's error lives inside the mount record that
        // is about to go.
        if (err)
            verr_copy(err, &m->err);
        mnt_free(m);
        return NULL;
    }
    m->lock = mutex_malloc();
    // The driver is already mounted here, so this failure path must call its umount before the
    // record is freed.
    if (mem_ptr_init(&m->files) != 0 || mem_ptr_init(&m->dirs) != 0 || !m->lock) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "out of memory");
        if (m->drv->umount)
            m->drv->umount(m->ctx);
        mnt_free(m);
        return NULL;
    }
    // A size of 0 keeps vfs_cache_init from making that cache for the mount's files.
    m->rcache_size = (uint32_t)str_parse_size(rsize);
    m->wcache_size = (uint32_t)str_parse_size(wsize);
    log_verb(TAG, "rcache_bsize=%d wcache_bsize=%d\n", (int)m->rcache_size, (int)m->wcache_size);
    return m;
}

vfs_mnt *vfs_mount(const char *url, verr_info *err)
{
    return vfs_mount2(url, NULL, err);
}

static int vfs_flush(vfs_fh *fh);

// Closes whatever is still open, then unmounts and frees m. File and directory handles of this
// mount are freed too, so callers must not use them afterwards. Returns the driver's umount
// result, or 0 if it has no umount; m is gone in either case.
int vfs_umount(vfs_mnt *m)
{
    if (!is_mnt(m))
        return -1;
    mem_ptr files = {}, dirs = {};
    {
        // The lists are moved to local copies under the lock and walked without it, so driver
        // calls and cache write-outs do not run with the mutex held.
        mnt_lock g(m);
        files = m->files;
        dirs = m->dirs;
        // Left empty so that mnt_free does not release the arrays that the local copies now own.
        m->files = mem_ptr{};
        m->dirs = mem_ptr{};
    }
    for (uint64_t i = 0; i < files.n; i++) {
        vfs_fh *fh = (vfs_fh *)files.p[i];
        // Unlike vfs_close, which keeps the handle when the write-out fails, unmounting logs the
        // error and closes the file anyway.
        if (vfs_flush(fh) < 0)
            log_err(TAG, "name=%s flush error: %s\n", fh->name, verr_msg(&m->err));
        fh_close_file(fh);
    }
    for (uint64_t i = 0; i < dirs.n; i++) {
        vfs_fh *dh = (vfs_fh *)dirs.p[i];
        if (m->drv->closedir)
            m->drv->closedir(dh->ctx);
        fh_free(dh);
    }
    mem_ptr_exit(&files);
    mem_ptr_exit(&dirs);
    // Withdraws the stream layer's default before the driver context is torn down, so that the
    // layer is not left pointing at this mount. A mount replaced by a later default had its
    // installed flag cleared and skips this.
    if (m->installed && g_vfs_default == m) {
        rfile_drv_set(NULL);
        g_vfs_default = NULL;
    }
    // Runs after all handles are closed, because their contexts were opened on m->ctx and their
    // close calls belong to the same driver.
    int r = m->drv->umount ? m->drv->umount(m->ctx) : 0;
    mnt_free(m);
    return r;
}

/* ---- the stream layer's tables ---- */

static void *rf_mount(const char *path, const char *const *exts)
{
    (void)exts;
    // The extension list is ignored, and a failed mount is reported only as NULL, since this
    // interface has no place for an error record.
    return vfs_mount(path, NULL);
}

static int rf_umount(void *m)
{
    return vfs_umount((vfs_mnt *)m);
}

static void *rf_open(void *ctx, const char *path, uint32_t flags)
{
    return vfs_open((vfs_mnt *)ctx, path, flags);
}

static int rf_close(void *h)
{
    // Folds any driver result into the two values used here: -1 for a failure, 0 for everything
    // else.
    return vfs_close((vfs_fh *)h) < 0 ? -1 : 0;
}

static int64_t rf_read(void *h, void *buf, size_t len)
{
    // Streams use the raw calls, which never run vfs_cache_init, so a handle used only through
    // this table gets no libvfs cache.
    return vfs_raw_read((vfs_fh *)h, buf, len);
}

static int64_t rf_write(void *h, const void *data, size_t len)
{
    return vfs_raw_write((vfs_fh *)h, data, len);
}

static int64_t rf_seek(void *h, int64_t offset, int whence)
{
    return vfs_lseek((vfs_fh *)h, offset, whence);
}

static int rf_sync(void *h)
{
    return vfs_fsync((vfs_fh *)h) < 0 ? -1 : 0;
}

// Shared and constant, with no ctx; vfs_set_vfile_default fills ctx in on a copy.
static const rfile_drv vfs_rfile_table = {
    .mount = rf_mount,
    .umount = rf_umount,
    .open = rf_open,
    .close = rf_close,
    .read = rf_read,
    .write = rf_write,
    .seek = rf_seek,
    .sync = rf_sync,
};

const rfile_drv *vfs_rfile_drv(void)
{
    return &vfs_rfile_table;
}

int vfs_set_vfile_default(vfs_mnt *m)
{
    if (!is_mnt(m))
        return -1;
    // At most one mount carries the installed flag. Clearing it on the previous default stops that
    // mount's vfs_umount from removing the new one. Installing the same mount twice is harmless.
    if (g_vfs_default && g_vfs_default != m)
        g_vfs_default->installed = 0;
    rfile_drv drv = vfs_rfile_table;
    drv.ctx = m;
    m->installed = 1;
    g_vfs_default = m;
    rfile_drv_set(&drv);
    return 0;
}

int vfs_set_mnt_dir(vfs_mnt *m, const char *dir)
{
    if (!is_mnt(m) || !dir)
        return -1;
    // Copied before the old text is freed: when memory runs out the old directory stays in force,
    // and dir may even be the mount's current mnt_dir.
    char *copy = os_strdup(dir);
    if (!copy)
        return -1;
    os_free(m->mnt_dir);
    m->mnt_dir = copy;
    m->mnt_dir_len = strlen(copy);
    return 0;
}

/* ---- errors and the handle dump ---- */

vfs_mnt *vfs_get_mount(void *handle)
{
    // Accepts a mount, a file or a directory handle and finds the mount by the header kind, so the
    // error calls below work on any of them. Errors are kept per mount, not per handle: a later
    // failure on another handle of the same mount can replace the text.
    if (is_mnt((vfs_mnt *)handle))
        return (vfs_mnt *)handle;
    if (is_file((vfs_fh *)handle) || is_dir((vfs_fh *)handle))
        return ((vfs_fh *)handle)->mnt;
    return NULL;
}

int vfs_errno(void *handle)
{
    vfs_mnt *m = vfs_get_mount(handle);
    // A bad handle yields -1, which is also a code that vfs_mount2 uses for its own errors.
    return m ? m->err.code : -1;
}

int vfs_errno_to_sys(void *handle)
{
    return verr_2_posix(vfs_errno(handle));
}

const char *vfs_strerror(void *handle)
{
    vfs_mnt *m = vfs_get_mount(handle);
    // The text of a valid handle comes from the mount's live record, so it should be read before
    // the mount is unmounted.
    return m ? verr_msg(&m->err) : "invalid handle error";
}

int vfs_get_error(void *handle, verr_info *out)
{
    vfs_mnt *m = vfs_get_mount(handle);
    if (!m || !out)
        return -1;
    verr_copy(out, &m->err);
    return 0;
}

// Lists the open handles, files first, one per line, in a string the caller has to free. NULL
// means a bad mount, no open handles, or no memory for the copy.
char *vfs_dump_handles(vfs_mnt *m)
{
    if (!is_mnt(m))
        return NULL;
    std::string text;
    char line[64];
    {
        // Held during the whole walk, so no handle can be unlinked and freed while its name is
        // being read.
        mnt_lock g(m);
        for (uint64_t i = 0; i < m->files.n; i++) {
            vfs_fh *fh = (vfs_fh *)m->files.p[i];
            // Only the low 32 bits of the address are printed: a handle at 0x7f1234567890 shows as
            // "h=34567890".
            snprintf(line, sizeof(line), " h=%x\n", (unsigned)(uintptr_t)fh);
            text += std::string("file_name=") + fh->name + line;
        }
        for (uint64_t i = 0; i < m->dirs.n; i++) {
            vfs_fh *dh = (vfs_fh *)m->dirs.p[i];
            snprintf(line, sizeof(line), " h=%x\n", (unsigned)(uintptr_t)dh);
            text += std::string("dir_name=") + dh->name + line;
        }
    }
    return text.empty() ? NULL : os_strdup(text.c_str());
}

/* ---- opening files ---- */

vfs_fh *vfs_open(vfs_mnt *m, const char *name, uint32_t flags)
{
    if (!is_mnt(m) || !name || !m->drv->open)
        return NULL;
    // The driver opens first and the handle is made around its context. The flags are kept in the
    // handle because fh_reads and fh_writes later choose the cache from them.
    return fh_register_file(m, flags, m->drv->open(m->ctx, name, flags), name);
}

vfs_fh *vfs_wopen(vfs_mnt *m, const char *name, uint32_t access, uint32_t share, void *security,
                  uint32_t disposition, uint32_t attributes, void *templ)
{
    if (!is_mnt(m) || !name || !m->drv->wopen)
        return NULL;
    void *ctx = m->drv->wopen(m->ctx, name, access, share, security, disposition, attributes, templ);
    // The handle needs file flags, so the access and disposition values are translated; the driver
    // itself gets the originals.
    return fh_register_file(m, os_file_flag_from_disp(access, disposition), ctx, name);
}

vfs_fh *vfs_open2(vfs_mnt *m, const char *name, uint32_t open_flags, uint32_t mode)
{
    if (!is_mnt(m) || !name || !m->drv->open2)
        return NULL;
    void *ctx = m->drv->open2(m->ctx, name, open_flags, mode);
    // As in vfs_wopen, the driver sees the caller's open_flags and the handle keeps the translated
    // form.
    return fh_register_file(m, os_file_flag_to_mode(open_flags), ctx, name);
}

/* ---- caches ---- */

static int64_t cache_fill(void *ctx, void *buf, uint64_t len, uint64_t offset)
{
    // Runs inside rabuf_read with the handle as its context. It calls the driver directly, since
    // going through vfs_read would enter the cache again.
    vfs_fh *fh = (vfs_fh *)ctx;
    return fh->mnt->drv->read(fh->ctx, buf, len, (int64_t)offset);
}

static int64_t cache_flush(void *ctx, const void *data, uint64_t len, uint64_t offset)
{
    // The write-side twin of cache_fill. It can run from wbuf_flush and from wbuf_free, so the
    // driver's file must be open until the write cache is gone.
    vfs_fh *fh = (vfs_fh *)ctx;
    return fh->mnt->drv->write(fh->ctx, data, len, (int64_t)offset);
}

/* Access bits of a handle's file flags: read-only (or none), write-only,
 * read-write. */
static int fh_reads(const vfs_fh *fh)
{
    // A handle with none of the three access bits counts as reading, so flags of 0 get a
    // read-ahead cache.
    return (fh->flags & (OS_FILE_RDONLY | OS_FILE_RDWR)) ||
           !(fh->flags & (OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR));
}

static int fh_writes(const vfs_fh *fh)
{
    return (fh->flags & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0;
}

/* Sets up the caches on the first cached read or write: read-ahead for a
 * handle that reads (when the file's size can be had), else write-behind
 * for one that writes. */
static void vfs_cache_init(vfs_fh *fh)
{
    vfs_mnt *m = fh->mnt;
    if (fh->cache_made)
        return;
    // Set before the attempt, so it is made once per handle: if the size is unknown or the cache
    // cannot be created, the handle stays uncached for good.
    fh->cache_made = 1;
    // A handle gets one cache at most. A read-write handle gets read-ahead and writes straight
    // through, but with an rcache_size of 0 it falls to the write-behind branch below.
    if (fh_reads(fh) && m->rcache_size && m->drv->read) {
        int64_t size = vfs_fsize(fh);
        if (size < 0)
            return; /* size unknown: reads go straight to the driver */
        // total tells the cache where the file ends, so rcache_written and vfs_ftruncate have to
        // keep it in step with the file's size.
        rabuf_desc d = {.size = m->rcache_size, .total = (uint64_t)size, .ctx = fh, .fill = cache_fill};
        fh->rcache = rabuf_new(&d);
        log_dbg(TAG, "name=%s h_rcache=%p", fh->name, (void *)fh->rcache);
    } else if (fh_writes(fh) && m->wcache_size && m->drv->write) {
        wbuf_desc d = {.size = m->wcache_size, .ctx = fh, .flush = cache_flush};
        fh->wcache = wbuf_new(&d);
        log_dbg(TAG, "name=%s h_wcache=%p", fh->name, (void *)fh->wcache);
    }
}

/* After bytes reached the driver: the read-ahead bytes are stale and the
 * file may have grown past the size the cache knew (end: the last byte
 * written + 1, or -1 when unknown). */
static void rcache_written(vfs_fh *fh, int64_t end)
{
    if (!fh->rcache)
        return;
    // Drops the whole buffer rather than just the written range.
    rabuf_reset(fh->rcache);
    // Writes at the driver's own position give no end offset, so the file's size is asked for
    // instead. If that fails too, end stays -1 and total is left alone.
    if (end < 0 && fh->mnt->drv->fstat) {
        os_file_infos inf = {};
        if (fh->mnt->drv->fstat(fh->ctx, &inf) == 0)
            end = (int64_t)inf.size;
    }
    // Only ever grows. With total 100, writing 20 bytes at 90 gives end 110 and total 110; writing
    // 20 at 50 gives end 70 and total stays 100.
    if (end > 0 && (uint64_t)end > fh->rcache->total)
        fh->rcache->total = (uint64_t)end;
}

/* Writes out the write-behind bytes. 0, or -1. */
static int vfs_flush(vfs_fh *fh)
{
    if (!fh->wcache || fh->wcache->len == 0)
        return 0;
    // Taken before the flush, while the cache still describes the bytes about to be written; start
    // + r is then the end of what reached the driver.
    int64_t start = (int64_t)fh->wcache->offset;
    int64_t r = wbuf_flush(fh->wcache);
    if (r < 0)
        return -1;
    if (r > 0)
        rcache_written(fh, start + r);
    return 0;
}

/* ---- file I/O ---- */

int vfs_close(vfs_fh *fh)
{
    if (!is_file(fh))
        return -1;
    // A failed write-out returns with the handle still open and listed, so the caller can try the
    // close again without losing the handle.
    if (vfs_flush(fh) < 0)
        return -1;
    // Unlinked before it is closed, so that vfs_dump_handles and vfs_umount cannot find a handle
    // that is being freed.
    fh_unlink(fh);
    return fh_close_file(fh);
}

int64_t vfs_raw_read(vfs_fh *fh, void *buf, uint64_t len)
{
    if (!is_file(fh) || !fh->mnt->drv->read)
        return -1;
    // The offset of -1 stands for no explicit position, and the read-ahead cache is bypassed.
    return fh->mnt->drv->read(fh->ctx, buf, len, -1);
}

int64_t vfs_raw_write(vfs_fh *fh, const void *buf, uint64_t len)
{
    if (!is_file(fh) || !fh->mnt->drv->write)
        return -1;
    int64_t r = fh->mnt->drv->write(fh->ctx, buf, len, -1);
    // A handle may mix raw and cached calls, so a raw write has to drop the read-ahead bytes as
    // well. With no offset known, -1 makes rcache_written ask for the size.
    if (r > 0)
        rcache_written(fh, -1);
    return r;
}

int64_t vfs_read(vfs_fh *fh, void *buf, uint64_t len, int64_t offset)
{
    // A NULL buffer is allowed only with a length of 0.
    if (!is_file(fh) || !fh->mnt->drv->read || (!buf && len))
        return -1;
    vfs_cache_init(fh);
    // Pending writes go out first, so a read on a write-behind handle sees the bytes written just
    // before it.
    if (vfs_flush(fh) < 0)
        return -1;
    // The cache works with absolute offsets; a negative offset is handed to the driver unchanged.
    if (fh->rcache && offset >= 0)
        return rabuf_read(fh->rcache, buf, len, (uint64_t)offset);
    return fh->mnt->drv->read(fh->ctx, buf, len, offset);
}

int64_t vfs_write(vfs_fh *fh, const void *buf, uint64_t len, int64_t offset)
{
    if (!is_file(fh) || !fh->mnt->drv->write || (!buf && len))
        return -1;
    vfs_cache_init(fh);
    // The bytes may only be held in memory when this returns, so a driver error can surface later,
    // in a read, sync, seek, stat or close that flushes.
    if (fh->wcache && offset >= 0)
        return wbuf_write(fh->wcache, buf, len, (uint64_t)offset);
    // Reached with a write cache only for a negative offset. The earlier buffered bytes must land
    // first to keep the order of the writes.
    if (vfs_flush(fh) < 0)
        return -1;
    int64_t r = fh->mnt->drv->write(fh->ctx, buf, len, offset);
    // Uses the count really written: offset 4096 with r = 100 gives end 4196. A negative offset
    // has no known end and passes -1.
    if (r > 0)
        rcache_written(fh, offset >= 0 ? offset + r : -1);
    return r;
}

/* The file's driver, after writing out pending bytes; NULL when the handle
 * is bad or the write-out failed. */
static const vfs_drv *fh_drv_flushed(vfs_fh *fh)
{
    // Used by the calls whose result depends on the file's real contents, such as its size or
    // position, so buffered bytes are counted in.
    if (!is_file(fh) || vfs_flush(fh) < 0)
        return NULL;
    return fh->mnt->drv;
}

int vfs_fsync(vfs_fh *fh)
{
    const vfs_drv *drv = fh_drv_flushed(fh);
    return drv && drv->fsync ? drv->fsync(fh->ctx) : -1;
}

int64_t vfs_lseek(vfs_fh *fh, int64_t offset, int whence)
{
    const vfs_drv *drv = fh_drv_flushed(fh);
    return drv && drv->lseek ? drv->lseek(fh->ctx, offset, whence) : -1;
}

int vfs_fstat(vfs_fh *fh, os_file_infos *out)
{
    const vfs_drv *drv = fh_drv_flushed(fh);
    // Because of the flush, the reported size includes bytes that were still in the write cache.
    return drv && drv->fstat && out ? drv->fstat(fh->ctx, out) : -1;
}

int vfs_ftruncate(vfs_fh *fh, int64_t size)
{
    const vfs_drv *drv = fh_drv_flushed(fh);
    if (!drv || !drv->ftruncate)
        return -1;
    int r = drv->ftruncate(fh->ctx, size);
    // Here total is set outright, since a truncation can shrink the file, which rcache_written
    // never records.
    if (r >= 0 && fh->rcache) {
        rabuf_reset(fh->rcache);
        fh->rcache->total = (uint64_t)size;
    }
    return r;
}

/* A copy of times with "now" in every pair whose seconds are 0. */
static vfs_times times_now(const vfs_times *times)
{
    // NULL leaves all pairs at 0, so all three become "now". Seconds of 0 mark a pair as unset:
    // its nanoseconds are overwritten, and the epoch second itself cannot be asked for.
    vfs_times t = {};
    struct timespec now;
    if (times)
        t = *times;
    // Read once, so that pairs filled in by the same call carry the identical time.
    clock_gettime(CLOCK_REALTIME, &now);
    if (!t.atime) {
        t.atime = (uint64_t)now.tv_sec;
        t.atime_ns = (uint32_t)now.tv_nsec;
    }
    if (!t.mtime) {
        t.mtime = (uint64_t)now.tv_sec;
        t.mtime_ns = (uint32_t)now.tv_nsec;
    }
    if (!t.ctime) {
        t.ctime = (uint64_t)now.tv_sec;
        t.ctime_ns = (uint32_t)now.tv_nsec;
    }
    return t;
}

int vfs_futime(vfs_fh *fh, const vfs_times *times)
{
    if (!is_file(fh) || !fh->mnt->drv->futime)
        return -1;
    vfs_times t = times_now(times);
    return fh->mnt->drv->futime(fh->ctx, &t);
}

int64_t vfs_fsize(vfs_fh *fh)
{
    // Zeroed so that no stack garbage is read as a size if the driver fills in only part of the
    // record.
    os_file_infos inf = {};
    if (vfs_fstat(fh, &inf) < 0)
        return -1;
    return (int64_t)inf.size;
}

int vfs_flock_range(vfs_fh *fh, uint32_t type, uint64_t start, uint64_t length)
{
    if (!is_file(fh) || !fh->mnt->drv->flock)
        return -1;
    return fh->mnt->drv->flock(fh->ctx, type, start, length);
}

int vfs_flock(vfs_fh *fh, uint32_t type)
{
    // Start 0 with the largest 64-bit length covers the whole file, including what is appended
    // later.
    return vfs_flock_range(fh, type, 0, (uint64_t)-1);
}

int vfs_funlock(vfs_fh *fh, uint64_t start, uint64_t length)
{
    // Unlocking is the same driver call with the unlock type, not a separate entry in the table.
    return vfs_flock_range(fh, OS_FILE_LOCK_UNLOCK, start, length);
}

int64_t vfs_fioctl(vfs_fh *fh, uint32_t cmd, void *block, int64_t length)
{
    if (!is_file(fh) || !fh->mnt->drv->ioctl)
        return -1;
    // The same driver function serves vfs_ioctl, but here it gets the file's context instead of
    // the mount's, so a command must be sent through the matching call.
    return fh->mnt->drv->ioctl(fh->ctx, cmd, block, length);
}

int vfs_fioctl7(vfs_fh *fh, uint64_t value, uint8_t flag)
{
    // The driver gets the address of a local record, valid only until the call returns.
    os_file_ioctl7_rec rec = {value, flag};
    return (int)vfs_fioctl(fh, VFS_IOCTL_F_IOCTL7, &rec, sizeof(rec));
}

int vfs_fchmod(vfs_fh *fh, uint32_t mode)
{
    vfs_io_fmode rec = {0, mode};
    return (int)vfs_fioctl(fh, VFS_IOCTL_F_CHMOD, &rec, sizeof(rec));
}

int vfs_fchown(vfs_fh *fh, uint32_t uid, uint32_t gid)
{
    vfs_io_fowner rec = {0, uid, gid};
    return (int)vfs_fioctl(fh, VFS_IOCTL_F_CHOWN, &rec, sizeof(rec));
}

int vfs_set_delete_on_close(vfs_fh *fh, uint8_t flag)
{
    // The block is the flag byte itself, hence the length of 1.
    return (int)vfs_fioctl(fh, VFS_IOCTL_F_DELETE, &flag, 1);
}

/* ---- directories ---- */

vfs_fh *vfs_opendir2(vfs_mnt *m, const char *path, uint32_t flags)
{
    if (!is_mnt(m) || !path || !m->drv->opendir)
        return NULL;
    void *ctx = m->drv->opendir(m->ctx, path, flags);
    if (!ctx)
        return NULL;
    vfs_fh *dh = fh_new(m, VFS_KIND_DIR, flags, ctx, path);
    // As with files, a context that found no handle is closed here to avoid a leak.
    if (!dh && m->drv->closedir)
        m->drv->closedir(ctx);
    return dh;
}

vfs_fh *vfs_opendir(vfs_mnt *m, const char *path)
{
    return vfs_opendir2(m, path, 0);
}

os_dir_entry *vfs_readdir(vfs_fh *dh)
{
    if (!is_dir(dh) || !dh->mnt->drv->readdir)
        return NULL;
    return dh->mnt->drv->readdir(dh->ctx);
}

int vfs_seekdir(vfs_fh *dh, uint64_t index)
{
    if (!is_dir(dh) || !dh->mnt->drv->seekdir)
        return -1;
    return dh->mnt->drv->seekdir(dh->ctx, index);
}

int64_t vfs_telldir(vfs_fh *dh)
{
    if (!is_dir(dh) || !dh->mnt->drv->telldir)
        return -1;
    return dh->mnt->drv->telldir(dh->ctx);
}

int vfs_closedir(vfs_fh *dh)
{
    if (!is_dir(dh))
        return -1;
    // Leaves the list while dh is still intact, since fh_unlink needs its mount and kind.
    fh_unlink(dh);
    // Without a closedir in the driver the result is -1, yet the handle is freed all the same.
    int r = dh->mnt->drv->closedir ? dh->mnt->drv->closedir(dh->ctx) : -1;
    fh_free(dh);
    return r;
}

int vfs_dir_is_empty(vfs_mnt *m, const char *path)
{
    // Returns 1 for empty, 0 for not empty and -1 when the directory cannot be opened, so the
    // result must not be used as a plain truth value.
    vfs_fh *dh = vfs_opendir(m, path);
    if (!dh)
        return -1;
    int empty = 1;
    // Stops at the first name other than "." and "..", so a large directory is not read to its
    // end.
    for (os_dir_entry *e; empty && (e = vfs_readdir(dh)) != NULL;)
        if (strcmp(e->name, ".") != 0 && strcmp(e->name, "..") != 0)
            empty = 0;
    vfs_closedir(dh);
    return empty;
}

/* ---- mount-level operations ---- */

int vfs_statfs(vfs_mnt *m, os_disk_info *out)
{
    if (!is_mnt(m) || !m->drv->statfs)
        return -1;
    return m->drv->statfs(m->ctx, out);
}

int vfs_query(vfs_mnt *m, uint32_t *out)
{
    if (!is_mnt(m) || !m->drv->query)
        return -1;
    return m->drv->query(m->ctx, out);
}

int64_t vfs_ioctl(vfs_mnt *m, uint32_t cmd, void *block, int64_t length)
{
    if (!is_mnt(m) || !m->drv->ioctl)
        return -1;
    // Path operations below all end here, which is why most of them do not check the mount
    // themselves.
    return m->drv->ioctl(m->ctx, cmd, block, length);
}

/* An ioctl with a fixed argument record. */
template <typename T> static int io_rec(vfs_mnt *m, uint32_t cmd, T rec)
{
    // rec is taken by value so that callers can pass a temporary and still give the driver an
    // address. Pointers inside it, such as path or out, are not tested here.
    return (int)vfs_ioctl(m, cmd, &rec, (int64_t)sizeof(rec));
}

/* An ioctl whose block is the path text itself. */
static int io_path(vfs_mnt *m, uint32_t cmd, const char *path)
{
    // The length of -1 marks the block as terminated text instead of a record of known size. The
    // cast drops const only because the ioctl block is shared with commands that write to it.
    return path ? (int)vfs_ioctl(m, cmd, (void *)path, -1) : -1;
}

uint64_t vfs_ioctl_query1(vfs_mnt *m)
{
    // Starts at 0, which is what a bad mount or a driver without ioctl returns; the ioctl result
    // itself is not passed on.
    uint64_t v = 0;
    vfs_ioctl(m, VFS_IOCTL_QUERY1, &v, sizeof(v));
    return v;
}

uint32_t vfs_ioctl_query2(vfs_mnt *m)
{
    uint32_t v = 0;
    vfs_ioctl(m, VFS_IOCTL_QUERY2, &v, sizeof(v));
    return v;
}

int vfs_get_kind(vfs_mnt *m, uint32_t *out)
{
    return out ? (int)vfs_ioctl(m, VFS_IOCTL_KIND, out, sizeof(*out)) : -1;
}

int vfs_stat(vfs_mnt *m, const char *path, os_file_infos *out)
{
    return io_rec(m, VFS_IOCTL_STAT, vfs_io_stat{path, out});
}

int vfs_lstat(vfs_mnt *m, const char *path, os_file_infos *out)
{
    return io_rec(m, VFS_IOCTL_LSTAT, vfs_io_stat{path, out});
}

int vfs_get_ftype(vfs_mnt *m, const char *path, uint32_t *type)
{
    os_file_infos inf = {};
    int r = vfs_stat(m, path, &inf);
    // Written even when the stat failed, in which case it is 0 unless the driver filled the
    // record; callers should look at the return value first.
    if (type)
        *type = inf.type;
    if (r < 0)
        log_dbg(TAG, "stat(%s) error: %s\n", path ? path : "", vfs_strerror(m));
    return r;
}

int vfs_statvfs(vfs_mnt *m, const char *path, uint64_t values[OS_STATVFS_COUNT])
{
    return io_rec(m, VFS_IOCTL_STATVFS, vfs_io_statvfs{path, values});
}

int vfs_getcwd(vfs_mnt *m, char *buf, uint64_t size)
{
    // The block is the output buffer itself, and its capacity travels as the ioctl length.
    return buf ? (int)vfs_ioctl(m, VFS_IOCTL_GETCWD, buf, (int64_t)size) : -1;
}

int vfs_chdir(vfs_mnt *m, const char *path)
{
    return io_path(m, VFS_IOCTL_CHDIR, path);
}

int vfs_get_disk_info(vfs_mnt *m, const char *path, os_disk_info *out)
{
    return io_rec(m, VFS_IOCTL_DISK_INFO, vfs_io_disk_info{path, out});
}

int vfs_access(vfs_mnt *m, const char *path, uint32_t mode)
{
    return io_rec(m, VFS_IOCTL_ACCESS, vfs_io_mode{path, mode});
}

int vfs_ensure_file(vfs_mnt *m, const char *path)
{
    return io_path(m, VFS_IOCTL_ENSURE, path);
}

int vfs_mkdir0(vfs_mnt *m, const char *path)
{
    return io_path(m, VFS_IOCTL_MKDIR0, path);
}

int vfs_mkdir(vfs_mnt *m, const char *path, uint32_t mode)
{
    return io_rec(m, VFS_IOCTL_MKDIR, vfs_io_mode{path, mode});
}

int vfs_mknod(vfs_mnt *m, const char *path, uint32_t mode, uint64_t dev)
{
    return io_rec(m, VFS_IOCTL_MKNOD, vfs_io_mknod{path, mode, dev});
}

int vfs_mkfifo(vfs_mnt *m, const char *path, uint32_t mode)
{
    return io_rec(m, VFS_IOCTL_MKFIFO, vfs_io_mode{path, mode});
}

int vfs_link(vfs_mnt *m, const char *existing, const char *newpath)
{
    return io_rec(m, VFS_IOCTL_LINK, vfs_io_2path{existing, newpath});
}

int vfs_symlink(vfs_mnt *m, const char *target, const char *linkpath)
{
    // Checked here because mnt_dir is read before vfs_ioctl gets to test the mount.
    if (!is_mnt(m))
        return -1;
    // Links need vfs_set_mnt_dir to have been called first; without it no command is sent to the
    // driver.
    if (!m->mnt_dir) {
        log_err(TAG, "error:mnt_dir not set\n");
        return -1;
    }
    return io_rec(m, VFS_IOCTL_SYMLINK, vfs_io_2path{target, linkpath});
}

int vfs_remove(vfs_mnt *m, const char *path)
{
    return io_path(m, VFS_IOCTL_REMOVE, path);
}

int vfs_unlink(vfs_mnt *m, const char *path)
{
    return io_path(m, VFS_IOCTL_UNLINK, path);
}

int vfs_rename(vfs_mnt *m, const char *oldpath, const char *newpath, uint8_t replace)
{
    return io_rec(m, VFS_IOCTL_RENAME, vfs_io_rename{oldpath, newpath, replace});
}

int64_t vfs_readlink(vfs_mnt *m, const char *path, char *buf, uint64_t size)
{
    // The path and the output buffer share one record, since an ioctl takes a single block. The
    // result is returned in full 64 bits instead of being cut to int.
    vfs_io_buf rec = {path, buf, size};
    return vfs_ioctl(m, VFS_IOCTL_READLINK, &rec, sizeof(rec));
}

int vfs_path_stub(vfs_mnt *m, const char *path, uint32_t value)
{
    return io_rec(m, VFS_IOCTL_STUB, vfs_io_mode{path, value});
}

int vfs_truncate(vfs_mnt *m, const char *path, uint64_t size)
{
    return io_rec(m, VFS_IOCTL_TRUNCATE, vfs_io_size{path, size});
}

int vfs_chmod(vfs_mnt *m, const char *path, uint32_t mode)
{
    return io_rec(m, VFS_IOCTL_CHMOD, vfs_io_mode{path, mode});
}

int vfs_lchmod(vfs_mnt *m, const char *path, uint32_t mode)
{
    return io_rec(m, VFS_IOCTL_LCHMOD, vfs_io_mode{path, mode});
}

int vfs_chown(vfs_mnt *m, const char *path, uint32_t uid, uint32_t gid)
{
    return io_rec(m, VFS_IOCTL_CHOWN, vfs_io_owner{path, uid, gid});
}

int vfs_lchown(vfs_mnt *m, const char *path, uint32_t uid, uint32_t gid)
{
    return io_rec(m, VFS_IOCTL_LCHOWN, vfs_io_owner{path, uid, gid});
}

int vfs_utimes(vfs_mnt *m, const char *path, const vfs_times *times)
{
    // The record holds a pointer to this local copy, so t has to outlive the ioctl; the caller's
    // times are not changed.
    vfs_times t = times_now(times);
    return io_rec(m, VFS_IOCTL_UTIMES, vfs_io_times{path, &t});
}

int vfs_lutimes(vfs_mnt *m, const char *path, const vfs_times *times)
{
    vfs_times t = times_now(times);
    return io_rec(m, VFS_IOCTL_LUTIMES, vfs_io_times{path, &t});
}

int64_t vfs_getxattr(vfs_mnt *m, const char *path, const char *name, void *buf, uint64_t size)
{
    // The four attribute calls that name an attribute or list them follow one pattern, but only
    // this one and the list return a 64-bit result, and the trailing flags field is 0 here.
    vfs_io_xattr rec = {path, name, buf, size, 0};
    return vfs_ioctl(m, VFS_IOCTL_GETXATTR, &rec, sizeof(rec));
}

int vfs_setxattr(vfs_mnt *m, const char *path, const char *name, const void *value,
                 uint64_t size, uint32_t flags)
{
    // The record is shared with vfs_getxattr, where the buffer is written to, so const has to be
    // cast away for a value that is input.
    return io_rec(m, VFS_IOCTL_SETXATTR, vfs_io_xattr{path, name, (void *)value, size, flags});
}

int vfs_removexattr(vfs_mnt *m, const char *path, const char *name)
{
    // Only the path and the name matter for a removal, so the value fields are left empty.
    return io_rec(m, VFS_IOCTL_RMXATTR, vfs_io_xattr{path, name, NULL, 0, 0});
}

int64_t vfs_listxattr(vfs_mnt *m, const char *path, char *buf, uint64_t size)
{
    vfs_io_buf rec = {path, buf, size};
    return vfs_ioctl(m, VFS_IOCTL_LISTXATTR, &rec, sizeof(rec));
}
