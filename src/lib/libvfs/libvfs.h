/* libvfs.h - the virtual file system: mounts, handles, caches and the
 * driver table.
 *
 * A mount (vfs_mnt) is a tree named by a URL: a local directory (driver
 * "file", libvfs/file.h) or an archive such as a zip or 7z file (driver
 * "physfs", libvfs/physfs.h). The mount picks its driver by asking each
 * registered driver, from the last registry slot down, whether it accepts
 * the URL, so the archive driver is asked before the local driver, which
 * accepts everything.
 *
 * Before it is handed to a driver, a URL is expanded by the client
 * configuration (url_conf_2_real, libkrcli/client.h: "///session/path"
 * becomes the session's URL) and gets the configured time-outs as query
 * parameters. The URL's own parameters "rcache_size" and "wcache_size"
 * (sizes such as "2m", "64k" or "0"; default "2m") set the read-ahead and
 * write-behind cache of the mount's file handles.
 *
 * Files and directories opened on a mount are handles (vfs_fh) that the
 * mount tracks; vfs_umount closes whatever is still open. File reads and
 * writes at an explicit offset (vfs_read, vfs_write) may go through a
 * cache, made on the first of them:
 *   - a handle opened for reading gets a read-ahead buffer (when the
 *     read-cache size is not 0 and the file's size can be had);
 *   - a handle opened only for writing gets a write-behind buffer that
 *     merges consecutive writes into one driver write;
 * Pending writes reach the driver before any read, fsync, lseek, fstat,
 * ftruncate, close and unmount; a write through a handle that reads ahead
 * drops the read-ahead bytes, so reads always see the data written.
 * vfs_raw_read and vfs_raw_write go straight to the driver at the current
 * position; they are what the stream layer uses.
 *
 * Every other path operation travels to the driver as a numbered ioctl
 * command (VFS_IOCTL_*) with an argument block (the vfs_io_* records);
 * each has a wrapper below. Paths are relative to the mount's root.
 *
 * Results: 0 or more on success, -1 (or NULL) on failure. A driver failure
 * leaves its cause in the mount's error record: read it with vfs_errno and
 * vfs_strerror. Every call checks its handle's header and refuses a null
 * handle or a handle of another kind.
 *
 * Threads: the mount's mutex guards only its handle lists. A handle, its
 * caches and its driver context are used by one thread at a time; mounts
 * and the registry are set up on one thread at a time. Log tag "vfs_loc".
 *
 * Example (read a module from an archive):
 *
 *     verr_info err;
 *     vfs_mnt *m = vfs_mount("/opt/app/lua.zip", &err);
 *     vfs_fh *f = m ? vfs_open(m, "log/log.lua", OS_FILE_RDONLY) : NULL;
 *     int64_t n = f ? vfs_read(f, buf, sizeof(buf), 0) : -1;
 *     vfs_close(f);
 *     vfs_umount(m);
 */
#ifndef LIBVFS_LIBVFS_H
#define LIBVFS_LIBVFS_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/comm/verrmsg.h"
#include "libpal/memory/mem_ptr.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/os/rabuf.h"
#include "libpal/os/wbuf.h"
#include "libpal/vfile/rfile_comm.h"

/* Handle header: the magic, then the kind; both read as one little-endian
 * 64-bit word when checked. Freed handles get magic 0. */
#define VFS_MAGIC 0x55aa55aau
#define VFS_KIND_MNT 1
#define VFS_KIND_FILE 2
#define VFS_KIND_DIR 3

#define VFS_DRV_MAX 4 /* registry slots */

/* Driver ids. */
#define VFS_DRV_ID_FILE 1
#define VFS_DRV_ID_PHYSFS 4

typedef struct vfs_hdr {
    uint32_t magic; /* VFS_MAGIC while valid */
    uint32_t kind;  /* VFS_KIND_* */
} vfs_hdr;

/* Times record of vfs_futime, vfs_utimes and vfs_lutimes. A pair whose
 * seconds are 0 means "now" and is filled with the current time before the
 * driver is called. */
typedef struct vfs_times {
    uint64_t atime;
    uint32_t atime_ns;
    uint64_t mtime;
    uint32_t mtime_ns;
    uint64_t ctime;
    uint32_t ctime_ns;
} vfs_times;

typedef struct vfs_mnt vfs_mnt;

/* A driver: its id, its name and 25 operations. ctx is the driver's mount
 * context, fctx its file context, dctx its directory context. A null slot
 * is an operation the driver does not offer: the wrapper fails with -1 (or
 * NULL) without calling it. Results are 0 or more on success, negative on
 * failure, unless noted. */
typedef struct vfs_drv {
    uint32_t id;
    const char *name;
    int (*init)(void);                 /* 0, non-zero on failure */
    int (*exit)(void);
    int (*accept)(const char *url);    /* 0 when the driver takes the URL */
    /* The mount context, or NULL with err filled. err is the mount's own
     * error record, which the driver keeps and fills on later failures. */
    void *(*mount)(const char *url, void *arg, verr_info *err, vfs_mnt *mnt);
    int (*umount)(void *ctx);
    int (*statfs)(void *ctx, os_disk_info *out);
    int (*query)(void *ctx, uint32_t *out);
    void *(*open)(void *ctx, const char *name, uint32_t flags);
    void *(*wopen)(void *ctx, const char *name, uint32_t access, uint32_t share, void *security,
                   uint32_t disposition, uint32_t attributes, void *templ);
    void *(*open2)(void *ctx, const char *name, uint32_t flags, uint32_t mode);
    int (*close)(void *fctx);
    /* offset -1: at the current position; else positional. Bytes moved. */
    int64_t (*read)(void *fctx, void *buf, uint64_t len, int64_t offset);
    int64_t (*write)(void *fctx, const void *buf, uint64_t len, int64_t offset);
    int (*fsync)(void *fctx);
    int64_t (*lseek)(void *fctx, int64_t offset, int whence); /* the new position */
    int (*fstat)(void *fctx, os_file_infos *out);
    int (*ftruncate)(void *fctx, int64_t size);
    int (*futime)(void *fctx, const vfs_times *times);
    int (*flock)(void *fctx, uint32_t type, uint64_t start, uint64_t length);
    void *(*opendir)(void *ctx, const char *path, uint32_t flags);
    os_dir_entry *(*readdir)(void *dctx); /* NULL at the end */
    int (*seekdir)(void *dctx, uint64_t index);
    int64_t (*telldir)(void *dctx);
    int (*closedir)(void *dctx);
    /* A VFS_IOCTL_* command on ctx (fctx for the file commands 100-103). */
    int64_t (*ioctl)(void *ctx, uint32_t cmd, void *block, int64_t length);
} vfs_drv;

/* A mount, made by vfs_mount2 and freed by vfs_umount. */
struct vfs_mnt {
    vfs_hdr hdr;             /* kind VFS_KIND_MNT */
    void *ctx;               /* the driver's mount context */
    mem_ptr files;           /* open file handles */
    mem_ptr dirs;            /* open directory handles */
    const vfs_drv *drv;
    verr_info err;           /* cause of the driver's last failure */
    struct mutex *lock;      /* guards files and dirs */
    uint32_t wcache_size;    /* bytes; 0: no write-behind */
    uint32_t rcache_size;    /* bytes; 0: no read-ahead */
    char *mnt_dir;           /* set by vfs_set_mnt_dir, or NULL */
    uint64_t mnt_dir_len;
    uint8_t installed;       /* 1 while the stream layer's default backend */
};

/* A file (kind 2) or directory (kind 3) handle. */
typedef struct vfs_fh {
    vfs_hdr hdr;
    uint32_t flags;          /* OS_FILE_* open flags (directories: as given) */
    void *ctx;               /* the driver's file or directory context */
    vfs_mnt *mnt;            /* the owning mount */
    char *name;              /* the name it was opened with */
    wbuf *wcache;            /* write-behind buffer, or NULL */
    rabuf *rcache;           /* read-ahead buffer, or NULL */
    uint32_t cache_made;     /* 1 once the caches were set up */
} vfs_fh;

/* ---- ioctl commands and their argument blocks ---- */

#define VFS_IOCTL_QUERY1     1  /* uint64_t out */
#define VFS_IOCTL_QUERY2     2  /* uint32_t out */
#define VFS_IOCTL_STATVFS    3  /* vfs_io_statvfs */
#define VFS_IOCTL_GETCWD     4  /* the caller's buffer, its size as length */
#define VFS_IOCTL_CHDIR      5  /* bare path (the process's directory, not joined) */
#define VFS_IOCTL_KIND       6  /* uint32_t out: 2 local, 1 archive */
#define VFS_IOCTL_DISK_INFO  7  /* vfs_io_disk_info */
#define VFS_IOCTL_ACCESS     30 /* vfs_io_mode */
#define VFS_IOCTL_ENSURE     31 /* bare path */
#define VFS_IOCTL_MKDIR0     32 /* bare path */
#define VFS_IOCTL_MKDIR      33 /* vfs_io_mode */
#define VFS_IOCTL_MKNOD      34 /* vfs_io_mknod */
#define VFS_IOCTL_MKFIFO     35 /* vfs_io_mode */
#define VFS_IOCTL_LINK       36 /* vfs_io_2path */
#define VFS_IOCTL_SYMLINK    37 /* vfs_io_2path {target text; link path} */
#define VFS_IOCTL_REMOVE     40 /* bare path */
#define VFS_IOCTL_UNLINK     41 /* bare path */
#define VFS_IOCTL_RENAME     42 /* vfs_io_rename */
#define VFS_IOCTL_READLINK   43 /* vfs_io_buf */
#define VFS_IOCTL_STAT       44 /* vfs_io_stat */
#define VFS_IOCTL_LSTAT      45 /* vfs_io_stat */
#define VFS_IOCTL_STUB       50 /* vfs_io_mode: accepted and ignored */
#define VFS_IOCTL_TRUNCATE   51 /* vfs_io_size */
#define VFS_IOCTL_CHMOD      52 /* vfs_io_mode */
#define VFS_IOCTL_LCHMOD     53 /* vfs_io_mode */
#define VFS_IOCTL_CHOWN      54 /* vfs_io_owner */
#define VFS_IOCTL_LCHOWN     55 /* vfs_io_owner */
#define VFS_IOCTL_UTIMES     56 /* vfs_io_times */
#define VFS_IOCTL_LUTIMES    57 /* vfs_io_times */
#define VFS_IOCTL_GETXATTR   60 /* vfs_io_xattr */
#define VFS_IOCTL_SETXATTR   61 /* vfs_io_xattr */
#define VFS_IOCTL_RMXATTR    62 /* vfs_io_xattr */
#define VFS_IOCTL_LISTXATTR  63 /* vfs_io_buf */
#define VFS_IOCTL_F_IOCTL7   100 /* file: os_file_ioctl7_rec */
#define VFS_IOCTL_F_CHMOD    101 /* file: vfs_io_fmode */
#define VFS_IOCTL_F_CHOWN    102 /* file: vfs_io_fowner */
#define VFS_IOCTL_F_DELETE   103 /* file: uint8_t flag (delete on close) */

typedef struct vfs_io_statvfs { const char *path; uint64_t *values; } vfs_io_statvfs; /* OS_STATVFS_COUNT values */
typedef struct vfs_io_disk_info { const char *path; os_disk_info *out; } vfs_io_disk_info;
typedef struct vfs_io_mode { const char *path; uint32_t mode; } vfs_io_mode;
typedef struct vfs_io_mknod { const char *path; uint32_t mode; uint64_t dev; } vfs_io_mknod;
typedef struct vfs_io_2path { const char *path1; const char *path2; } vfs_io_2path;
typedef struct vfs_io_rename { const char *oldpath; const char *newpath; uint8_t replace; } vfs_io_rename;
typedef struct vfs_io_buf { const char *path; void *buf; uint64_t size; } vfs_io_buf;
typedef struct vfs_io_stat { const char *path; os_file_infos *out; } vfs_io_stat;
typedef struct vfs_io_size { const char *path; uint64_t size; } vfs_io_size;
typedef struct vfs_io_owner { const char *path; uint32_t uid; uint32_t gid; } vfs_io_owner;
typedef struct vfs_io_times { const char *path; const vfs_times *times; } vfs_io_times;
typedef struct vfs_io_xattr {
    const char *path;
    const char *name;
    void *value;     /* get: buffer; set: the value */
    uint64_t size;
    uint32_t flags;  /* set: OS_XATTR_* */
} vfs_io_xattr;
typedef struct vfs_io_fmode { uint64_t reserved; uint32_t mode; } vfs_io_fmode;
typedef struct vfs_io_fowner { uint64_t reserved; uint32_t uid; uint32_t gid; } vfs_io_fowner;

/* ---- the library and its drivers ---- */

/* Runs once until libvfs_exit: registers the local driver (slot 0), then
 * the archive driver (slot 1), and calls each driver's init. A driver
 * whose init fails is logged at crit ("drv [%s] init failed\n"), which
 * ends the process. 0. */
int libvfs_init(void);

/* Calls every driver's exit and empties the registry, so that libvfs_init
 * may run again. Open mounts must be unmounted first. 0. */
int libvfs_exit(void);

/* Puts drv into the first empty registry slot: 0. With every slot taken
 * the crit line "failed\n" ends the process. */
int vfs_add_drv(const vfs_drv *drv);

/* ---- mounts ---- */

/* Mounts the tree that url names (see the top of this file); arg is handed
 * to the driver. The mount, or NULL with err (when given) filled: code -2
 * and "url_conf_2_real [<url>] failed\n" when an indirect URL does not
 * resolve, else the driver's cause. Runs libvfs_init when needed. */
vfs_mnt *vfs_mount2(const char *url, void *arg, verr_info *err);
vfs_mnt *vfs_mount(const char *url, verr_info *err);

/* Writes out and closes every open file and directory of the mount (their
 * handles become invalid), gives the stream layer its own default back
 * when this mount is the installed one, and frees the mount. The driver's
 * umount result, or -1 for a bad handle. */
int vfs_umount(vfs_mnt *mnt);

/* Makes the mount the default backend of the stream layer: every stream
 * opened by path afterwards is opened on this mount. A mount installed
 * before is no longer the installed one. 0, or -1 for a bad handle. */
int vfs_set_vfile_default(vfs_mnt *mnt);

/* The stream-layer driver table over the virtual file system, for
 * rfile_set_loc_vfs (libpal/vfile/fopen.h): a stream path that runs
 * through an archive ("pack.zip/conf/a.ini") mounts the archive with
 * vfs_mount, opens the rest with vfs_open, reads with vfs_raw_read and
 * unmounts when the stream closes. */
const rfile_drv *vfs_rfile_drv(void);

/* Keeps a copy of the mount directory text. 0, or -1. */
int vfs_set_mnt_dir(vfs_mnt *mnt, const char *dir);

/* The mount of any handle (a mount gives itself), or NULL. */
vfs_mnt *vfs_get_mount(void *handle);

/* The code in the mount's error record; -1 for a bad handle. */
int vfs_errno(void *handle);
/* That code as a system errno value. */
int vfs_errno_to_sys(void *handle);
/* The record's text, or its code's message when the text is empty;
 * "invalid handle error" for a bad handle. Valid until the next failure on
 * the mount. */
const char *vfs_strerror(void *handle);
/* Copies the error record into out. 0, or -1. */
int vfs_get_error(void *handle, verr_info *out);

/* A new text (os_free) with one line "file_name=%s h=%x\n" per open file
 * and "dir_name=%s h=%x\n" per open directory; NULL when none is open or
 * the handle is bad. */
char *vfs_dump_handles(vfs_mnt *mnt);

/* ---- files ---- */

/* Opens name with OS_FILE_* flags. The handle, or NULL. */
vfs_fh *vfs_open(vfs_mnt *mnt, const char *name, uint32_t flags);
/* Opens with Windows-style access, share, disposition and attributes
 * (libpal/os/os_file_flag.h). */
vfs_fh *vfs_wopen(vfs_mnt *mnt, const char *name, uint32_t access, uint32_t share,
                  void *security, uint32_t disposition, uint32_t attributes, void *templ);
/* Opens with the library's open flags (OS_O_*) and a permission mode. */
vfs_fh *vfs_open2(vfs_mnt *mnt, const char *name, uint32_t open_flags, uint32_t mode);
/* Writes out pending bytes and closes: the driver's close result. -1 when
 * writing out failed: the handle then stays open. NULL gives -1. */
int vfs_close(vfs_fh *fh);

/* At the current position, straight to the driver (no cache, no flush).
 * Bytes moved, or -1. */
int64_t vfs_raw_read(vfs_fh *fh, void *buf, uint64_t len);
int64_t vfs_raw_write(vfs_fh *fh, const void *buf, uint64_t len);

/* At offset, through the handle's caches. Bytes moved (fewer at the end of
 * the file), or -1. Offset -1 reads or writes at the current position,
 * past the caches. */
int64_t vfs_read(vfs_fh *fh, void *buf, uint64_t len, int64_t offset);
int64_t vfs_write(vfs_fh *fh, const void *buf, uint64_t len, int64_t offset);

/* Each writes out pending bytes first (failure: -1), then calls the
 * driver. */
int vfs_fsync(vfs_fh *fh);
int64_t vfs_lseek(vfs_fh *fh, int64_t offset, int whence);
int vfs_fstat(vfs_fh *fh, os_file_infos *out);
int vfs_ftruncate(vfs_fh *fh, int64_t size);
/* Fills "now" into the unset times (a copy), then the driver's futime. */
int vfs_futime(vfs_fh *fh, const vfs_times *times);
/* The size from vfs_fstat, or -1. */
int64_t vfs_fsize(vfs_fh *fh);

/* Locks (type OS_FILE_LOCK_*) the whole file, a range, or unlocks. */
int vfs_flock(vfs_fh *fh, uint32_t type);
int vfs_flock_range(vfs_fh *fh, uint32_t type, uint64_t start, uint64_t length);
int vfs_funlock(vfs_fh *fh, uint64_t start, uint64_t length);

/* Any driver ioctl on the file's context. */
int64_t vfs_fioctl(vfs_fh *fh, uint32_t cmd, void *block, int64_t length);
int vfs_fioctl7(vfs_fh *fh, uint64_t value, uint8_t flag);       /* 100 */
int vfs_fchmod(vfs_fh *fh, uint32_t mode);                       /* 101 */
int vfs_fchown(vfs_fh *fh, uint32_t uid, uint32_t gid);          /* 102 */
int vfs_set_delete_on_close(vfs_fh *fh, uint8_t flag);           /* 103 */

/* ---- directories ---- */

vfs_fh *vfs_opendir2(vfs_mnt *mnt, const char *path, uint32_t flags);
vfs_fh *vfs_opendir(vfs_mnt *mnt, const char *path);
/* The next entry (owned by the listing, overwritten by the next call), or
 * NULL at the end. */
os_dir_entry *vfs_readdir(vfs_fh *dir);
int vfs_seekdir(vfs_fh *dir, uint64_t index);
int64_t vfs_telldir(vfs_fh *dir);
/* The driver's closedir result; the handle is freed in every case. */
int vfs_closedir(vfs_fh *dir);
/* 1 when path holds nothing but "." and "..", 0 when it holds another
 * entry, -1 when it cannot be opened. */
int vfs_dir_is_empty(vfs_mnt *mnt, const char *path);

/* ---- mount-level operations (paths relative to the mount) ---- */

int vfs_statfs(vfs_mnt *mnt, os_disk_info *out);
int vfs_query(vfs_mnt *mnt, uint32_t *out);
/* Any driver ioctl on the mount's context. */
int64_t vfs_ioctl(vfs_mnt *mnt, uint32_t cmd, void *block, int64_t length);
/* The 8-byte value of command 1 (0 when the driver stores nothing). */
uint64_t vfs_ioctl_query1(vfs_mnt *mnt);
/* The 4-byte value of command 2. */
uint32_t vfs_ioctl_query2(vfs_mnt *mnt);
/* Command 6: *out 2 for a local mount, 1 for an archive. */
int vfs_get_kind(vfs_mnt *mnt, uint32_t *out);
/* Zeroes out, stats path (following links) and stores the record's type
 * (OS_FILE_TYPE_*) in *type; the stat result (a failure is logged at
 * dbg). */
int vfs_get_ftype(vfs_mnt *mnt, const char *path, uint32_t *type);

int vfs_statvfs(vfs_mnt *mnt, const char *path, uint64_t values[OS_STATVFS_COUNT]); /* 3 */
int vfs_getcwd(vfs_mnt *mnt, char *buf, uint64_t size);                            /* 4 */
int vfs_chdir(vfs_mnt *mnt, const char *path);                                      /* 5 */
int vfs_get_disk_info(vfs_mnt *mnt, const char *path, os_disk_info *out);           /* 7 */
int vfs_access(vfs_mnt *mnt, const char *path, uint32_t mode);                      /* 30 */
/* 0 when path is a file; a missing one is created with its parents. */
int vfs_ensure_file(vfs_mnt *mnt, const char *path);                                /* 31 */
int vfs_mkdir0(vfs_mnt *mnt, const char *path);                                     /* 32: 0755 */
int vfs_mkdir(vfs_mnt *mnt, const char *path, uint32_t mode);                       /* 33 */
int vfs_mknod(vfs_mnt *mnt, const char *path, uint32_t mode, uint64_t dev);         /* 34 */
int vfs_mkfifo(vfs_mnt *mnt, const char *path, uint32_t mode);                      /* 35 */
int vfs_link(vfs_mnt *mnt, const char *existing, const char *newpath);              /* 36 */
/* A symbolic link at linkpath to the target text; refused ("error:mnt_dir
 * not set\n" at err) while the mount has no mount directory. */
int vfs_symlink(vfs_mnt *mnt, const char *target, const char *linkpath);            /* 37 */
/* Removes a directory, or a file when path is not one. */
int vfs_remove(vfs_mnt *mnt, const char *path);                                     /* 40 */
int vfs_unlink(vfs_mnt *mnt, const char *path);                                     /* 41 */
/* Without replace an existing newpath fails and both stay. */
int vfs_rename(vfs_mnt *mnt, const char *oldpath, const char *newpath, uint8_t replace); /* 42 */
/* The link's target into buf: its length, or -1. */
int64_t vfs_readlink(vfs_mnt *mnt, const char *path, char *buf, uint64_t size);     /* 43 */
/* Status following links (a dangling link gives its own). */
int vfs_stat(vfs_mnt *mnt, const char *path, os_file_infos *out);                   /* 44 */
int vfs_lstat(vfs_mnt *mnt, const char *path, os_file_infos *out);                  /* 45 */
int vfs_path_stub(vfs_mnt *mnt, const char *path, uint32_t value);                  /* 50 */
int vfs_truncate(vfs_mnt *mnt, const char *path, uint64_t size);                    /* 51 */
int vfs_chmod(vfs_mnt *mnt, const char *path, uint32_t mode);                       /* 52 */
int vfs_lchmod(vfs_mnt *mnt, const char *path, uint32_t mode);                      /* 53 */
int vfs_chown(vfs_mnt *mnt, const char *path, uint32_t uid, uint32_t gid);          /* 54 */
int vfs_lchown(vfs_mnt *mnt, const char *path, uint32_t uid, uint32_t gid);         /* 55 */
/* Access and modification times ("now" filled into unset pairs). */
int vfs_utimes(vfs_mnt *mnt, const char *path, const vfs_times *times);             /* 56 */
int vfs_lutimes(vfs_mnt *mnt, const char *path, const vfs_times *times);            /* 57 */
/* Extended attributes of path itself (links not followed). get and list
 * give the length (size 0 asks for it only), or -1. */
int64_t vfs_getxattr(vfs_mnt *mnt, const char *path, const char *name, void *buf, uint64_t size);
int vfs_setxattr(vfs_mnt *mnt, const char *path, const char *name, const void *value,
                 uint64_t size, uint32_t flags);
int vfs_removexattr(vfs_mnt *mnt, const char *path, const char *name);
int64_t vfs_listxattr(vfs_mnt *mnt, const char *path, char *buf, uint64_t size);

#endif
