/* os_file2.h (posix) - local files and path operations.
 *
 * The local-file table "file" works on a file descriptor (handle = the
 * descriptor plus one). The path calls wrap the system's calls by path;
 * every path is first copied into 4096 bytes (a longer one becomes empty and
 * so fails) and normalised ('\' becomes '/', "file://" and repeated
 * separators removed). Unless stated otherwise they return 0, or -1 with
 * errno as the system left it. */
#ifndef LIBPAL_OS_POSIX_OS_FILE2_H
#define LIBPAL_OS_POSIX_OS_FILE2_H

#include <stdint.h>
#include <stdio.h>

#include "libpal/os/os_file2.h"

/* ---- the local-file table ---- */

extern const os_file_ops os_local_file_ops;

/* Opens with file flags: 0x1 O_RDONLY, else 0x2 O_WRONLY, else 0x4 O_RDWR,
 * else O_RDONLY; 0x8 O_CREAT (permission 0644), 0x10 O_APPEND, 0x20 O_TRUNC,
 * 0x40 O_DIRECT; always O_NONBLOCK and O_LARGEFILE. A failed create (not
 * EPERM or EACCES) makes the parent directories and tries once more.
 * Returns the descriptor plus one, or 0. */
uint64_t os_local_file_init(const char *path, uint32_t flags);

/* Opens with access and disposition; disposition 1 (create new) fails with
 * EEXIST when the path exists. */
uint64_t os_local_file_open(const char *path, uint32_t access, uint32_t share,
                            uint32_t disposition, uint32_t attributes);

/* Size in bytes of a file or block device (the position is kept), or -1. */
int64_t os_local_file_size(uint64_t handle);

/* The size of a file whose status says 0 (such as a kernel text file),
 * found by reading: the end of the last whole 4096-byte block that can be
 * read, searched by doubling and then halving. Keeps the position. */
int64_t os_local_file_probe_size(int fd);

/* Request 0: type, size, offset and probed block size; 1 or 0. */
int os_local_file_info_ex(uint64_t handle, os_file_info_ex *info);

/* ---- path calls ---- */

/* Times record of os_path_utimes (nanoseconds in the low 32 bits). */
typedef struct os_path_times {
    uint64_t atime;
    uint64_t atime_ns;
    uint64_t mtime;
    uint64_t mtime_ns;
} os_path_times;

/* 1 exists and is not a directory, 0 a directory, -1 stat failed. */
int os_path_is_file(const char *path);

/* 0 when path is a file that this process can read (not a directory);
 * else why not as an errno value (EISDIR for a directory). */
int os_path_readable(const char *path);

/* 0 when path exists as a non-directory; a directory gives EACCES and -1;
 * a missing path gets its parent directories and an empty file (0755). */
int os_path_ensure_file(const char *path);

/* Sets access and modification time to now through the file layer. */
int os_path_touch(const char *path);

int os_path_truncate(const char *path, int64_t length);

/* utimensat following links; a NULL record sets both times to now. */
int os_path_utimes(const char *path, const os_path_times *times);

/* The same without following a final symbolic link. */
int os_path_lutimes(const char *path, const os_path_times *times);

/* stat, else lstat (a dangling link gives its own status). */
int os_path_info(const char *path, os_file_infos *infos);

/* lstat. */
int os_path_info2(const char *path, os_file_infos *infos);

/* Renames old to new. Without replace an existing new (a directory too)
 * fails with EEXIST and both are left alone. After a successful rename the
 * times of new are set to now. */
int os_path_rename(const char *oldpath, const char *newpath, int replace);

/* Removes a file or an empty directory. */
int os_path_unlink(const char *path);

int os_path_mknod(const char *path, uint32_t mode, uint64_t dev);
int os_path_mkfifo(const char *path, uint32_t mode);
int os_path_symlink(const char *target, const char *linkpath); /* both normalised */
int os_path_link(const char *existing, const char *newpath);
int os_path_chmod(const char *path, uint32_t mode);
int os_path_lchmod(const char *path, uint32_t mode);   /* does not follow a final link */
int os_path_chown(const char *path, uint32_t uid, uint32_t gid);
int os_path_lchown(const char *path, uint32_t uid, uint32_t gid);

/* realpath into out (room for 4096 bytes); out is empty on failure.
 * Returns out. */
char *os_path_realpath(const char *path, char *out);

/* Does nothing; 0. */
int os_path_stub(const char *path, uint64_t value);

int os_access(const char *path, int mode);

/* The C library's fopen on the normalised path. */
FILE *os_fopen(const char *path, const char *mode);
FILE *os_fopen2(const char *path, const char *mode);

int os_chdir(const char *path);

/* Sets the process mask; returns the previous one. */
uint32_t os_umask(uint32_t mask);

#endif
