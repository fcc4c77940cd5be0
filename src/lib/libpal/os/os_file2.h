/* os_file2.h - file objects.
 *
 * An os_file is an opened file or device behind a table of operations
 * (os_file_ops). The table is chosen from the path at open time: a path
 * under "/dev/" naming one of the library's devices ("stdin", "stdout",
 * "stderr", "null", "zero", "random") gets that device's table, every other
 * path the local-file table "file" (libpal/os/posix/os_file2.h). All I/O,
 * sync, truncation, seeking, sizes and the numbered control requests go
 * through the table.
 *
 * Results follow the file layer's conventions: byte, offset and size calls
 * give -1 on failure; predicates and control requests give 1 for success and
 * 0 for failure, with errno as the system left it. */
#ifndef LIBPAL_OS_OS_FILE2_H
#define LIBPAL_OS_OS_FILE2_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/uio.h>

/* File flags (os_file_open and the tables' init slot). Access: 0x1 read only;
 * else 0x2 write only; else 0x4 read and write; none of them reads only. */
#define OS_FILE_RDONLY   0x1
#define OS_FILE_WRONLY   0x2
#define OS_FILE_RDWR     0x4
#define OS_FILE_CREATE   0x8
#define OS_FILE_APPEND   0x10
#define OS_FILE_TRUNC    0x20
#define OS_FILE_DIRECT   0x40
#define OS_FILE_VSS      0x10000 /* accepted; no effect on local files */

/* Control request codes (os_file_ioctl). */
#define OS_FILE_IOCTL_INFO       0  /* os_file_info_ex */
#define OS_FILE_IOCTL_STATUS     1  /* u64: 0 none, 1 EIO, 2 ENXIO, 3 other */
#define OS_FILE_IOCTL_STAT       2  /* os_file_infos */
#define OS_FILE_IOCTL_TIMES      3  /* os_file_times */
#define OS_FILE_IOCTL_LOCK       4  /* os_file_lock_rec */
#define OS_FILE_IOCTL_RTIMEOUT   5  /* u32 milliseconds */
#define OS_FILE_IOCTL_WTIMEOUT   6  /* u32 milliseconds */
#define OS_FILE_IOCTL_7          7  /* os_file_ioctl7_rec; no table implements it */
#define OS_FILE_IOCTL_CHMOD      9  /* the mode in place of the buffer */
#define OS_FILE_IOCTL_CHOWN      10 /* os_file_owner */

/* os_file_infos.type */
#define OS_FILE_TYPE_DIR   1
#define OS_FILE_TYPE_FILE  2      /* anything that is not a directory */
#define OS_FILE_TYPE_LINK  0x100  /* added for a symbolic link */

/* os_file_info_ex.type */
#define OS_FILE_INFO_DIR   1
#define OS_FILE_INFO_FILE  2
#define OS_FILE_INFO_VDEV  3  /* one of the library's devices */
#define OS_FILE_INFO_BLOCK 5

/* Lock types (os_file_lock_rec.type). */
#define OS_FILE_LOCK_SHARED  1
#define OS_FILE_LOCK_EXCL    2
#define OS_FILE_LOCK_UNLOCK  3
#define OS_FILE_LOCK_NOWAIT  0x10

/* Information record (request 0). */
typedef struct os_file_info_ex {
    uint32_t type;        /* OS_FILE_INFO_* */
    uint64_t size;
    uint64_t offset;      /* current position */
    uint32_t block_size;
    char model[128];      /* device model text, empty when unknown */
} os_file_info_ex;

/* Status record filled from stat (request 2, the path information calls and
 * the directory listings). */
typedef struct os_file_infos {
    uint32_t type;        /* OS_FILE_TYPE_DIR or _FILE, plus _LINK */
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t size;
    uint64_t atime;
    uint32_t atime_ns;
    uint64_t mtime;
    uint32_t mtime_ns;
    uint64_t ctime;
    uint32_t ctime_ns;
    uint64_t nlink;
    uint64_t dev;
    uint64_t rdev;
    uint64_t ino;
    uint64_t blksize;
    uint64_t blocks;
} os_file_infos;

/* Times record (request 3): access time, modification time (nanoseconds in
 * the low 32 bits), a flag that asks to set the access time, and a last word
 * that is written as 0 and never read. The modification time is set when its
 * seconds are non-zero. */
typedef struct os_file_times {
    uint64_t atime;
    uint64_t atime_ns;
    uint64_t mtime;
    uint64_t mtime_ns;
    uint64_t set_atime;
    uint64_t reserved;
} os_file_times;

/* Lock record (request 4). type 3 unlocks; otherwise (type & 0xF) == 1 asks
 * for a shared lock and anything else an exclusive one; bit 0x10 asks not to
 * wait for a conflicting lock. */
typedef struct os_file_lock_rec {
    uint32_t type;
    uint64_t offset;
    uint64_t length;
} os_file_lock_rec;

/* Owner record (request 10). */
typedef struct os_file_owner {
    uint32_t uid;
    uint32_t gid;
} os_file_owner;

/* Request 7's record. */
typedef struct os_file_ioctl7_rec {
    uint64_t value;
    uint8_t flag;
} os_file_ioctl7_rec;

/* The operations table: the name and 18 operations. A missing operation is
 * a null entry. Handles are the table's own; 0 is no handle. */
typedef struct os_file_ops {
    const char *name;
    uint64_t (*init)(const char *path, uint32_t flags);
    uint64_t (*open_ex)(const char *path, uint32_t access, uint32_t share,
                        uint32_t disposition, uint32_t attributes);
    uint64_t (*open_os)(const char *path, int oflag, int mode);
    int (*exit)(uint64_t handle);
    int64_t (*read)(uint64_t handle, void *buf, size_t len);
    int64_t (*writ)(uint64_t handle, const void *data, size_t len);
    int64_t (*pread)(uint64_t handle, void *buf, size_t len, int64_t offset);
    int64_t (*pwrit)(uint64_t handle, const void *data, size_t len, int64_t offset);
    int64_t (*readv)(uint64_t handle, const struct iovec *list, int count);
    int64_t (*writv)(uint64_t handle, const struct iovec *list, int count);
    int64_t (*preadv)(uint64_t handle, const struct iovec *list, int count, int64_t offset);
    int64_t (*pwritv)(uint64_t handle, const struct iovec *list, int count, int64_t offset);
    int (*sync)(uint64_t handle);
    int (*truncate)(uint64_t handle, int64_t length);
    int64_t (*seek)(uint64_t handle, int64_t offset, int whence);
    int64_t (*offset)(uint64_t handle);
    int64_t (*size)(uint64_t handle);
    int (*ioctl)(uint64_t handle, uint32_t code, void *buf, size_t size);
} os_file_ops;

/* An opened file; owned by the caller from open to os_file_close. */
typedef struct os_file {
    uint64_t handle;          /* never 0 in an object handed to a caller */
    const os_file_ops *ops;   /* static table */
    char *path;               /* the path as the caller gave it */
    uint8_t delete_on_close;  /* remove the path after closing */
} os_file;

/* Opens path with file flags (OS_FILE_*). Returns the new object, or NULL
 * with errno as the table's open left it. */
os_file *os_file_open(const char *path, uint32_t flags);

/* Opens with the Windows-style access (0x80000000 read, 0x40000000 write,
 * 0x20000000 execute), share, disposition (1 create new, 2 create always,
 * 3 open existing, 4 open always, 5 truncate existing) and attributes.
 * security is accepted and not used. Tables without open_ex get the flags
 * of os_file_flag_from_disp. */
os_file *os_file_open_ex(const char *path, uint32_t access, uint32_t share, void *security,
                         uint32_t disposition, uint32_t attributes);

/* Opens with the library's open flags (os_file_flag.h) and a permission
 * mode. Tables without open_os get the flags of os_file_flag_to_mode. */
os_file *os_file_open_mode(const char *path, uint32_t open_flags, int mode);

/* Closes the object, removes its path when asked, frees it. Returns the
 * table's exit result as a signed 8-bit value (1 closed); a table without
 * exit leaves the object open and returns 0. NULL returns 0. */
int os_file_close(os_file *file);

/* Sets delete-on-close; returns 1. */
int os_file_set_delete(os_file *file, int flag);

/* The handle minus one (a local file's descriptor), or -1. */
int os_file_fd(const os_file *file);

/* Forwarding calls: each calls the slot of the same name. A missing slot
 * logs "expr[ctx->ops-><slot>]: assert failed" and fails. */
int64_t os_file_read(os_file *file, void *buf, size_t len);
int64_t os_file_write(os_file *file, const void *data, size_t len);
int64_t os_file_pread(os_file *file, void *buf, size_t len, int64_t offset);
int64_t os_file_pwrit(os_file *file, const void *data, size_t len, int64_t offset);
int64_t os_file_readv(os_file *file, const struct iovec *list, int count);
int64_t os_file_writv(os_file *file, const struct iovec *list, int count);
int64_t os_file_preadv(os_file *file, const struct iovec *list, int count, int64_t offset);
int64_t os_file_pwritv(os_file *file, const struct iovec *list, int count, int64_t offset);
int os_file_fsync(os_file *file);
int os_file_ftruncate(os_file *file, int64_t length);
int64_t os_file_seek(os_file *file, int64_t offset, int whence);
int64_t os_file_offset(os_file *file);
int64_t os_file_size(os_file *file);

/* Control request: the table's answer as a signed 8-bit value (1 ok, 0
 * failed); NULL returns 0. Request 0 also fills the record's model. */
int os_file_ioctl(os_file *file, uint32_t code, void *buf, size_t size);

/* Request wrappers. */
int os_file_info(const char *path, os_file_info_ex *info);  /* open read-only, ask, close */
int os_file_stat(os_file *file, os_file_infos *infos);
int os_file_set_times(os_file *file, const os_file_times *times);
int os_file_lock(os_file *file, uint32_t type, uint64_t offset, uint64_t length);
int os_file_read_write_timeout(os_file *file, int is_read, uint32_t ms); /* 1000..600000 */
int os_file_read_timeout(os_file *file, uint32_t ms);
int os_file_write_timeout(os_file *file, uint32_t ms);
int os_file_ioctl7(os_file *file, uint64_t value, uint8_t flag);
int os_file_chmod(os_file *file, uint32_t mode);
int os_file_chown(os_file *file, uint32_t uid, uint32_t gid);

/* Fills an os_file_infos record from a stat record (the one conversion that
 * every status call and directory listing uses). */
void os_file_infos_from_stat(const struct stat *st, os_file_infos *infos);

#endif
