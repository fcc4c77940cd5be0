/* os_info.h - system and file-system information.
 *
 * The kernel's identification text, the sizes, type and volume label of
 * the file system that holds a path, and that file system's statvfs
 * values. Paths are normalised (path_normalize) before use. */
#ifndef LIBPAL_OS_POSIX_OS_INFO_H
#define LIBPAL_OS_POSIX_OS_INFO_H

#include <stddef.h>
#include <stdint.h>

/* Flag bits set in a filled os_disk_info. */
#define OS_DISK_INFO_FILLED 0x8E

/* What os_get_disk_info reports about the file system holding a path. */
typedef struct os_disk_info {
    uint32_t flag;       /* OS_DISK_INFO_FILLED once filled */
    uint32_t name_max;   /* longest file name (255 when the system says 0) */
    uint64_t avail;      /* bytes available to unprivileged users */
    uint64_t free;       /* free bytes */
    uint64_t total;      /* all bytes */
    char fs_type[16];    /* os_fs_type of the file system's magic */
    char label[256];     /* volume label; empty when none was found */
} os_disk_info;

/* The statvfs values, in this order. */
enum {
    OS_STATVFS_BSIZE,
    OS_STATVFS_FRSIZE,
    OS_STATVFS_BLOCKS,
    OS_STATVFS_BFREE,
    OS_STATVFS_BAVAIL,
    OS_STATVFS_FILES,
    OS_STATVFS_FFREE,
    OS_STATVFS_FAVAIL,
    OS_STATVFS_FSID,
    OS_STATVFS_FLAG,
    OS_STATVFS_NAMEMAX,
    OS_STATVFS_COUNT
};

/* The identification text "sysname nodename release version machine "
 * (uname's five fields and an empty sixth, so it ends with a space), cut
 * to fit size. 0, or -1 when uname fails (logged at dbg). */
int os_get_info(char *buf, size_t size);

/* Fills info for the file system holding path: sizes, name length and type
 * from statfs; the label from the output of "blkid -s LABEL", whose line
 * starting with the normalised path and ':' gives it (LABEL="x" gives x).
 * 0, or -1 when statfs fails (info untouched). A missing blkid or a
 * missing line leaves the label empty and still gives 0. */
int os_get_disk_info(const char *path, os_disk_info *info);

/* The OS_STATVFS_COUNT statvfs values of the file system holding path.
 * 0, or the failing statvfs result (values untouched). */
int os_statvfs(const char *path, uint64_t values[OS_STATVFS_COUNT]);

#endif
