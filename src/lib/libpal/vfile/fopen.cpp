/* fopen.cpp - opening streams by path, kind, text or command; closing;
 * the open-mode parser; paths into archives; the stream lock.
 *
 * A path such as "data/pack.zip/conf/a.ini" runs through an archive when an
 * archive driver is installed: the archive "data/pack.zip" is mounted and
 * "conf/a.ini" opened inside it; the stream keeps the mount and releases it
 * when it is closed. */
#include "libpal/vfile/fopen.h"

#include <string.h>

#include "libpal/env/os_lock.h"
#include "libpal/env/os_log.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file2.h"
#include "libpal/string/str_tool.h"

#define RFILE_PATH_MAX 4096
#define RFILE_ACCESS (OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR)

static const char *const arc_exts[] = {".zip", ".7z", NULL};

/* The archive driver, or none. */
static const rfile_drv *arc_drv;

/* ---- the stream lock ---- */

static int rfile_check(const rfile *f)
{
    if (!OS_ASSERT_TXT("pal", f != NULL, "f!=NULL"))
        return 0;
    return OS_ASSERT_TXT("pal", f->magic == VFILE_MAGIC, "f->magic==VFILE_MAGIC");
}

int rfile_lock(rfile *f)
{
    if (!rfile_check(f))
        return 0;
    if (f->lock)
        mutex_lock(f->lock);
    return 1;
}

void rfile_unlock(rfile *f)
{
    if (f && f->lock)
        mutex_unlock(f->lock);
}

/* ---- modes ---- */

int rfile_fmodeflags(const char *mode, int share, uint32_t *open_flags, uint32_t *stream_flags)
{
    uint32_t of, sf;
    int seen_b = 0, seen_plus = 0;

    if (!mode)
        return -1;
    switch (mode[0]) {
    case 'r':
        of = OS_FILE_RDONLY;
        sf = RFILE_F_NOWR;
        break;
    case 'w':
        of = OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC;
        sf = RFILE_F_NORD;
        break;
    case 'a':
        of = OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_APPEND;
        sf = RFILE_F_NORD | RFILE_F_APP;
        break;
    default:
        return -1;
    }
    switch (share) {
    case RFILE_SH_DENYRW:
        break;
    case RFILE_SH_DENYWR:
        of |= RFILE_SHARE_READ | RFILE_SHARE_DELETE;
        break;
    case RFILE_SH_DENYRD:
        of |= RFILE_SHARE_WRITE | RFILE_SHARE_DELETE;
        break;
    case RFILE_SH_DENYNO:
        of |= RFILE_SHARE_READ | RFILE_SHARE_WRITE | RFILE_SHARE_DELETE;
        break;
    case RFILE_SH_SECURE:
        if ((of & RFILE_ACCESS) == OS_FILE_RDONLY)
            of |= RFILE_SHARE_READ;
        break;
    default:
        return -1;
    }
    for (const char *p = mode + 1; *p; p++) {
        if (*p == 'b') {
            if (seen_b)
                break;
            seen_b = 1;
            sf |= RFILE_F_BIN;
        } else if (*p == 't') {
            if (seen_b)
                break;
        } else if (*p == '+') {
            if (seen_plus)
                break;
            seen_plus = 1;
            of = (of & ~(uint32_t)RFILE_ACCESS) | OS_FILE_RDWR;
            sf &= ~(uint32_t)(RFILE_F_NORD | RFILE_F_NOWR);
        } else {
            break;
        }
    }
    *open_flags = of;
    *stream_flags = sf;
    return 0;
}

/* ---- archives ---- */

void rfile_set_loc_vfs(const rfile_drv *drv)
{
    if (!OS_ASSERT_TXT("pal", drv != NULL, "drv != NULL"))
        return;
    if (!OS_ASSERT_TXT("pal", drv->mount != NULL, "drv->mount != NULL"))
        return;
    if (!OS_ASSERT_TXT("pal", drv->umount != NULL, "drv->umount != NULL"))
        return;
    arc_drv = drv;
}

/* Opens path inside an archive. 1 opened (*mnt and *handle set), 0 not an
 * archive path, -1 failed. */
static int rfile_vfs_open(const rfile_drv *drv, const char *path, uint32_t flags, void **mnt,
                          void **handle)
{
    char arc[RFILE_PATH_MAX];
    char *cut = NULL;

    size_t len = strlen(path);
    if (len >= sizeof(arc))
        return 0; /* too long for any archive path; the default driver decides */
    memcpy(arc, path, len + 1);
    for (int i = 0; arc_exts[i] && !cut; i++) {
        char *p = str_istr(arc, arc_exts[i]);
        if (!p)
            continue;
        p += strlen(arc_exts[i]);
        if (*p == '/' || *p == '\\')
            cut = p;
    }
    if (!cut)
        return 0;
    *cut = '\0';
    *mnt = drv->mount(arc, arc_exts);
    if (!*mnt)
        return -1;
    *handle = drv->open ? drv->open(*mnt, cut + 1, flags) : NULL;
    if (!*handle) {
        drv->umount(*mnt);
        *mnt = NULL;
        return -1;
    }
    return 1;
}

/* ---- opening ---- */

/* Makes the stream over an opened handle; closes the handle (and releases
 * the mount) when the stream cannot be made. */
static rfile *rfile_make(const rfile_drv *drv, void *handle, void *mnt, uint32_t sflags,
                         size_t buf_size = RFILE_BUF_SIZE)
{
    rfile *f = rfile_new_sized(drv, handle, mnt, sflags, buf_size);
    if (!f) {
        if (drv->close)
            drv->close(handle);
        if (mnt && drv->umount)
            drv->umount(mnt);
    }
    return f;
}

rfile *rfile_fopen(const char *path, const char *mode)
{
    return rfile_fopen2(path, mode, RFILE_SH_DENYRD);
}

rfile *rfile_fopen2(const char *path, const char *mode, int share)
{
    const rfile_drv *drv = rfile_drv_get();
    const rfile_drv *arc = arc_drv;
    uint32_t of, sf;
    void *handle = NULL, *mnt = NULL;

    if (!path || rfile_fmodeflags(mode, share, &of, &sf) < 0)
        return NULL;
    if (arc) {
        int r = rfile_vfs_open(arc, path, of, &mnt, &handle);
        if (r < 0)
            return NULL;
        if (r > 0)
            return rfile_make(arc, handle, mnt, sf);
    }
    handle = drv->open ? drv->open(drv->ctx, path, of) : NULL;
    if (!handle)
        return NULL;
    return rfile_make(drv, handle, NULL, sf);
}

/* rfile_open_kind with a stream buffer of buf_size bytes. */
static rfile *open_kind_sized(int id, const char *arg, const char *mode, int share, size_t buf_size)
{
    const rfile_drv *drv = rfile_drv_get_kind(id);
    uint32_t of, sf;
    void *handle;

    if (!drv || rfile_fmodeflags(mode, share, &of, &sf) < 0)
        return NULL;
    handle = drv->open(drv->ctx, arg, of);
    if (!handle)
        return NULL;
    return rfile_make(drv, handle, NULL, sf, buf_size);
}

rfile *rfile_open_kind(int id, const char *arg, const char *mode, int share)
{
    return open_kind_sized(id, arg, mode, share, RFILE_BUF_SIZE);
}

rfile *rfile_open_str(const char *text)
{
    /* The buffer never needs to be larger than the text. */
    size_t len = text ? strnlen(text, RFILE_BUF_SIZE) : 0;
    return open_kind_sized(RFILE_KIND_STR, text, "r", RFILE_SH_DENYWR, len + 1);
}

rfile *rfile_tmpfile(void)
{
    return rfile_open_kind(RFILE_KIND_TMP, NULL, "w+", RFILE_SH_DENYWR);
}

rfile *rfile_popen(const char *command, const char *mode)
{
    return rfile_open_kind(RFILE_KIND_CMD, command, mode, RFILE_SH_DENYWR);
}

/* ---- closing ---- */

int rfile_fclose(rfile *f)
{
    int r1, r2 = 0;

    if (!rfile_check(f))
        return -1;
    /* Leave the registry first: a concurrent rfile_fflush(NULL) must never
     * reach the stream once its mutex is about to go. */
    rfile_unregister(f);
    rfile_lock(f);
    r1 = rfile_fflush_imp(f);
    if (f->ops->close)
        r2 = f->ops->close(f->handle);
    if (f->mount && f->ops->umount)
        f->ops->umount(f->mount);
    f->handle = f->mount = NULL;
    rfile_unlock(f);
    rfile_free(f);
    return (r1 || r2) ? -1 : 0;
}

int rfile_pclose(rfile *f)
{
    return rfile_fclose(f);
}

int rfile_skip_bom(rfile *f)
{
    uint8_t b[3];
    size_t n = rfile_fread(b, 1, 3, f);

    if (n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        return rfile_seek(f, 3, 0);
    return rfile_seek(f, 0, 0);
}
