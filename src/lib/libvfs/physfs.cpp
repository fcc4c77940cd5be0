/* physfs.cpp - the archive driver of the virtual file system over
 * PhysicsFS: every mount is a PhysicsFS mount point "/<n>" of its own,
 * files are read through it. */
#include "libvfs/physfs.h"

#include <physfs.h>
#include <stdio.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"

// Serves files out of archives by keeping each mounted archive in PhysicsFS's process-wide search
// path under a numbered mount point and putting that number in front of the names to open. The
// mount context carries the number and the mount's error record; a file context points back to it,
// so a failed read or seek can leave its cause there. PhysicsFS must be initialised before a URL
// is accepted or mounted, and files must be closed before their mount goes away.
#define TAG "vfs_loc"
// The extra 32 bytes hold the "/n/" prefix, which takes at most 12 characters for a 32-bit number,
// so a path of full length still fits.
#define PHY_NAME_SIZE (URL_PART_SIZE + 32)

/* Mount context. */
typedef struct phy_mnt {
    // Borrowed from the mount, so it must outlive this context; it is not freed here.
    verr_info *err;  /* the mount's error record */
    uint32_t n;      /* mount point "/n" */
} phy_mnt;

/* File context. */
typedef struct phy_fctx {
    // Borrowed for its error record; the mount context must stay allocated until the file is
    // closed.
    phy_mnt *m;
    PHYSFS_File *f;
} phy_fctx;

/* Mount points handed out so far; never reused. */
static uint32_t g_phy_count;

/* PhysicsFS's text of its last error on this thread. */
static const char *phy_errtext(void)
{
    // Fetching the code also clears it in PhysicsFS, so call this once per failure and keep the
    // text; a second call would no longer see the cause.
    const char *t = PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode());
    return t ? t : "";
}

/* Records PhysicsFS's last error (code -1) with the caller's position. */
#define PHY_ERR(m) verr_set((m)->err, __FILE__, __LINE__, __func__, -1, "%s", phy_errtext())
/* Records an operation the driver lacks. */
#define PHY_NOTSUP(m) verr_set((m)->err, __FILE__, __LINE__, __func__, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED))

/* Removes the archive whose mount point is exactly mp ("n/", PhysicsFS's
 * form): 1 when removed, else 0 with PhysicsFS's error set. PhysicsFS
 * refuses while files of the archive are open. */
static int phy_unmount2(const char *mp)
{
    if (!mp) {
        PHYSFS_setErrorCode(PHYSFS_ERR_INVALID_ARGUMENT);
        return 0;
    }
    // The list is PhysicsFS's copy of the search path, so unmounting inside the loop does not
    // disturb it. It holds archive paths, not mount points, which is why each one is looked up.
    char **list = PHYSFS_getSearchPath();
    if (!list)
        return 0;
    int found = 0, ok = 0;
    for (char **i = list; *i && !found; i++) {
        const char *p = PHYSFS_getMountPoint(*i);
        if (p && strcmp(p, mp) == 0) {
            found = 1;
            ok = PHYSFS_unmount(*i) != 0;
        }
    }
    PHYSFS_freeList(list);
    if (!found)
        PHYSFS_setErrorCode(PHYSFS_ERR_NOT_MOUNTED);
    return ok;
}

static int vfs_phy_init(void)
{
    // PhysicsFS fails a second initialisation, so one already done counts as success.
    if (PHYSFS_isInit())
        return 0;
    if (!PHYSFS_init(NULL)) {
        log_err(TAG, "error: %s", phy_errtext());
        return -1;
    }
    return 0;
}

static int vfs_phy_exit(void)
{
    PHYSFS_deinit();
    return 0;
}

// Compares the end of the URL's path with each supported extension, ignoring case: "pack.zip"
// matches the type "ZIP" through ".ZIP". An extension too long for the buffer is skipped, since a
// cut one could match wrongly.
static int vfs_phy_accept(const char *url)
{
    char path[URL_PART_SIZE];
    if (url_get_path(url, path) != 0)
        return -1;
    const PHYSFS_ArchiveInfo **types = PHYSFS_supportedArchiveTypes();
    for (; types && *types; types++) {
        char ext[64];
        int n = snprintf(ext, sizeof(ext), ".%s", (*types)->extension);
        if (n > 0 && n < (int)sizeof(ext) && str_iend_with(path, ext))
            return 0;
    }
    return -1;
}

static void *vfs_phy_mount(const char *url, void *arg, verr_info *err, vfs_mnt *mnt)
{
    char path[URL_PART_SIZE];
    char mp[32];
    (void)arg;
    (void)mnt;
    if (url_get_path(url, path) != 0) {
        verr_set(err, __FILE__, __LINE__, __func__, VERR_INVALID_PARAMETER, NULL);
        return NULL;
    }
    snprintf(mp, sizeof(mp), "/%u", (unsigned)g_phy_count);
    if (!PHYSFS_mount(path, mp, 1)) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "%s", phy_errtext());
        return NULL;
    }
    /* PhysicsFS keeps an archive once: a second mount of the same path
     * succeeds without a new mount point. Refuse it instead of handing out
     * a mount point that does not exist. */
    const char *got = PHYSFS_getMountPoint(path);
    // PhysicsFS reports mount points without the leading slash and with a trailing one: mounted at
    // "/3", the archive reads back as "3/". From here mp has the form phy_unmount2 compares.
    snprintf(mp, sizeof(mp), "%u/", (unsigned)g_phy_count);
    if (!got || strcmp(got, mp) != 0) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "archive [%s] already mounted at /%s",
                 path, got ? got : "");
        return NULL;
    }
    phy_mnt *m = (phy_mnt *)os_zalloc(sizeof(*m));
    if (!m) {
        phy_unmount2(mp);
        verr_set(err, __FILE__, __LINE__, __func__, -1, "out of memory");
        return NULL;
    }
    m->err = err;
    // The number advances only on success, so a failed mount leaves it for the next attempt.
    m->n = g_phy_count++;
    return m;
}

static int vfs_phy_umount(void *ctx)
{
    phy_mnt *m = (phy_mnt *)ctx;
    char mp[32];
    snprintf(mp, sizeof(mp), "%u/", (unsigned)m->n);
    // A refused removal is only logged: the context is freed and 0 returned all the same.
    if (!phy_unmount2(mp))
        log_err(TAG, "unmount2 [%s] error: %s", mp, phy_errtext());
    os_free(m);
    return 0;
}

static int vfs_phy_query(void *ctx, uint32_t *out)
{
    (void)ctx;
    if (out)
        *out = 0;
    return 0;
}

static void *vfs_phy_open(void *ctx, const char *name, uint32_t flags)
{
    phy_mnt *m = (phy_mnt *)ctx;
    char path[URL_PART_SIZE];
    char full[PHY_NAME_SIZE];
    (void)flags;
    if (url_get_path(name, path) != 0) {
        verr_set(m->err, __FILE__, __LINE__, __func__, VERR_INVALID_PARAMETER, NULL);
        return NULL;
    }
    // With mount number 3, "conf/a.ini" becomes "/3/conf/a.ini", which keeps the lookup inside
    // this mount's archive.
    snprintf(full, sizeof(full), "/%d/%s", (int)m->n, path);
    PHYSFS_File *f = PHYSFS_openRead(full);
    if (!f) {
        PHY_ERR(m);
        return NULL;
    }
    phy_fctx *fc = (phy_fctx *)os_zalloc(sizeof(*fc));
    if (!fc) {
        PHYSFS_close(f);
        return NULL;
    }
    fc->m = m;
    fc->f = f;
    return fc;
}

static int vfs_phy_close(void *fctx)
{
    phy_fctx *fc = (phy_fctx *)fctx;
    PHYSFS_close(fc->f);
    os_free(fc);
    return 0;
}

// A positional read is a seek followed by a read, so it also moves the current position that a
// later read at -1 continues from. Fewer bytes than asked, or 0, come back at the end of the file.
static int64_t vfs_phy_read(void *fctx, void *buf, uint64_t len, int64_t offset)
{
    phy_fctx *fc = (phy_fctx *)fctx;
    if (offset != -1 && !PHYSFS_seek(fc->f, (PHYSFS_uint64)offset)) {
        PHY_ERR(fc->m);
        return -1;
    }
    PHYSFS_sint64 r = PHYSFS_readBytes(fc->f, buf, len);
    if (r < 0) {
        PHY_ERR(fc->m);
        return -1;
    }
    return r;
}

static int64_t vfs_phy_write(void *fctx, const void *buf, uint64_t len, int64_t offset)
{
    phy_fctx *fc = (phy_fctx *)fctx;
    if (offset != -1 && !PHYSFS_seek(fc->f, (PHYSFS_uint64)offset)) {
        PHY_ERR(fc->m);
        return -1;
    }
    // Files here are opened with PHYSFS_openRead, so PhysicsFS refuses the write and its reason
    // lands in the error record.
    PHYSFS_sint64 r = PHYSFS_writeBytes(fc->f, buf, len);
    if (r < 0) {
        PHY_ERR(fc->m);
        return -1;
    }
    return r;
}

static int64_t vfs_phy_lseek(void *fctx, int64_t offset, int whence)
{
    phy_fctx *fc = (phy_fctx *)fctx;
    if (whence != 0) {
        verr_set(fc->m->err, __FILE__, __LINE__, __func__, -1, "ony support whence==0");
        return -1;
    }
    if (offset < 0 || !PHYSFS_seek(fc->f, (PHYSFS_uint64)offset)) {
        PHY_ERR(fc->m);
        return -1;
    }
    // With whence limited to 0, the requested offset is itself the new position.
    return offset;
}

// vfs_fsize takes its value from fstat, so it gives -1 for files in an archive.
static int vfs_phy_fstat(void *fctx, os_file_infos *out)
{
    (void)out;
    PHY_NOTSUP(((phy_fctx *)fctx)->m);
    return -1;
}

static void *vfs_phy_opendir(void *ctx, const char *path, uint32_t flags)
{
    (void)path;
    (void)flags;
    PHY_NOTSUP((phy_mnt *)ctx);
    return NULL;
}

// No directory context ever exists, because opendir always fails; this and closedir only fill
// their slots.
static os_dir_entry *vfs_phy_readdir(void *dctx)
{
    (void)dctx;
    return NULL;
}

static int vfs_phy_closedir(void *dctx)
{
    (void)dctx;
    return -1;
}

// Answers just the kind query, with 1 for an archive. Other commands, or a null block, give -1
// without touching the error record, which may still hold an older cause.
static int64_t vfs_phy_ioctl(void *ctx, uint32_t cmd, void *block, int64_t length)
{
    (void)ctx;
    (void)length;
    if (cmd == VFS_IOCTL_KIND && block) {
        *(uint32_t *)block = 1;
        return 0;
    }
    return -1;
}

// C++ requires these designators in the order the fields are declared in vfs_drv, so a new
// operation must go in the same place in both.
static const vfs_drv vfs_phy_drv = {
    .id = VFS_DRV_ID_PHYSFS,
    .name = "physfs",
    .init = vfs_phy_init,
    .exit = vfs_phy_exit,
    .accept = vfs_phy_accept,
    .mount = vfs_phy_mount,
    .umount = vfs_phy_umount,
    .statfs = NULL /* statfs */,
    .query = vfs_phy_query,
    .open = vfs_phy_open,
    .wopen = NULL /* wopen */,
    .open2 = NULL /* open2 */,
    .close = vfs_phy_close,
    .read = vfs_phy_read,
    .write = vfs_phy_write,
    .fsync = NULL /* fsync */,
    .lseek = vfs_phy_lseek,
    .fstat = vfs_phy_fstat,
    .ftruncate = NULL /* ftruncate */,
    .futime = NULL /* futime */,
    .flock = NULL /* flock */,
    .opendir = vfs_phy_opendir,
    .readdir = vfs_phy_readdir,
    .seekdir = NULL /* seekdir */,
    .telldir = NULL /* telldir */,
    .closedir = vfs_phy_closedir,
    .ioctl = vfs_phy_ioctl,
};

const vfs_drv *vfs_phy_drv_get(void)
{
    return &vfs_phy_drv;
}
