/* rfile_comm.h - stream drivers.
 *
 * A stream (rfile, libpal/vfile/rfile.h) reaches its data through a driver:
 * a table of nine entries that mounts an archive, opens, closes, reads,
 * writes, seeks and syncs one kind of data. Four kinds are built in:
 *
 *   0  local files through the file layer (os_file); the default driver,
 *      whose entries the virtual file system may replace (rfile_drv_set);
 *   1  a memory string (not copied: it must outlive the stream);
 *   2  a temporary file (the C library's tmpfile());
 *   3  the captured standard output of a shell command (read whole at
 *      open; its standard error is drained and dropped).
 *
 * A fifth driver, the archive driver, is installed from outside
 * (rfile_set_loc_vfs, libpal/vfile/fopen.h) and opens paths that run
 * through ".zip" and ".7z" files.
 *
 * Handles are the driver's own pointers; a null handle is no handle.
 */
#ifndef LIBPAL_VFILE_RFILE_COMM_H
#define LIBPAL_VFILE_RFILE_COMM_H

#include <stddef.h>
#include <stdint.h>

/* Open flags handed to a driver's open: the file flags of the file layer
 * (OS_FILE_RDONLY 0x1, OS_FILE_WRONLY 0x2, OS_FILE_RDWR 0x4, OS_FILE_CREATE
 * 0x8, OS_FILE_APPEND 0x10, OS_FILE_TRUNC 0x20) plus share bits, which the
 * local file layer ignores. */
#define RFILE_SHARE_READ   0x100 /* others may read */
#define RFILE_SHARE_WRITE  0x200 /* others may write */
#define RFILE_SHARE_DELETE 0x400 /* others may delete */

/* Driver kinds. */
#define RFILE_KIND_FILE 0
#define RFILE_KIND_STR  1
#define RFILE_KIND_TMP  2
#define RFILE_KIND_CMD  3

/* A stream driver; every entry but open may be null. */
typedef struct rfile_drv {
    /* Archive driver only: mounts the archive at path; exts is the stream
     * layer's NULL-terminated list of archive extensions. The mount handle,
     * or null. */
    void *(*mount)(const char *path, const char *const *exts);
    /* Releases a mount handle; the result is not used. */
    int (*umount)(void *mnt);
    /* Opens path (or the text, or the command) with open flags; ctx is the
     * table's ctx entry, or the mount handle for the archive driver. The
     * handle, or null. */
    void *(*open)(void *ctx, const char *path, uint32_t flags);
    /* 0 when closed, non-zero on failure; the handle is gone either way. */
    int (*close)(void *handle);
    /* Bytes read, 0 at the end, negative on error. */
    int64_t (*read)(void *handle, void *buf, size_t len);
    /* Bytes written, negative on error. Null: the driver cannot write. */
    int64_t (*write)(void *handle, const void *data, size_t len);
    /* whence 0 set, 1 current, 2 end. The new position, negative on error. */
    int64_t (*seek)(void *handle, int64_t offset, int whence);
    /* 0, or -1. The stream layer never calls it. */
    int (*sync)(void *handle);
    /* Handed to open. */
    void *ctx;
} rfile_drv;

/* The default driver table (local files unless rfile_drv_set replaced its
 * entries). Streams opened by path use it. */
rfile_drv *rfile_drv_get(void);

/* Copies the entries open, close, read, write, seek, sync and ctx of drv
 * into the default table; NULL restores the local-file entries. Streams
 * opened afterwards use the new entries; a stream already open keeps the
 * entries it was opened with. Not for use while other threads open
 * streams. */
void rfile_drv_set(const rfile_drv *drv);

/* The driver table of a kind (RFILE_KIND_*), or NULL for an unknown id.
 * Kind 0 is the default table. */
const rfile_drv *rfile_drv_get_kind(int id);

#endif
