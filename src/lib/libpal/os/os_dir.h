/* os_dir.h -- directory listings and directory operations.
 *
 * An os_dir is an open directory listing with an optional name pattern:
 * '|'-separated wildcard alternatives ("*.ini|*.conf"). os_dir_read hands
 * out one entry record at a time (the status record, the name and, for a
 * symbolic link, its target); the record belongs to the listing and is
 * overwritten by the next read.
 *
 * Every path given to these calls is first copied into a 4096-byte buffer
 * and normalised (libpal/string/str_path.h), so a path of 4096 characters or
 * more is treated as the empty path and fails. Failures come back as -1 or
 * NULL with errno from the system.
 */
#ifndef LIBPAL_OS_OS_DIR_H
#define LIBPAL_OS_OS_DIR_H

#include <dirent.h>
#include <stdint.h>
#include <sys/types.h>

#include "libpal/os/os_file2.h"

/* One entry of a listing: its status, its name and, for a symbolic link,
 * the link's target (empty otherwise). */
typedef struct os_dir_entry {
    os_file_infos infos;
    char name[512];
    char link[4096];
} os_dir_entry;

typedef struct os_dir {
    DIR *dir;            /* the directory stream */
    int fd;              /* the directory opened read-only */
    char *pattern;       /* copy of the name pattern, NULL for every entry */
    os_dir_entry entry;  /* the current entry */
    char *path;          /* copy of the normalised path */
    uint64_t index;      /* entries read so far, matched or not */
} os_dir;

/* Opens a listing of path; pattern NULL lists every entry ("." and ".."
 * included). NULL when the directory cannot be opened (nothing stays open). */
os_dir *os_dir_open(const char *path, const char *pattern);
os_dir *os_dir_open0(const char *path);

/* The next entry whose name matches the pattern, or NULL at the end. errno
 * is cleared first, so a NULL with errno 0 is the end and any other errno a
 * read error. The record's type is OS_FILE_TYPE_DIR or OS_FILE_TYPE_FILE;
 * for a symbolic link it is the type of the link's target plus
 * OS_FILE_TYPE_LINK, and link holds the target. The other fields come from
 * lstat of the entry; when that fails only name, type and link are set. */
os_dir_entry *os_dir_read(os_dir *dir);

/* The number of entries read so far (the index of the next one). */
uint64_t os_dir_tell(os_dir *dir);

/* Moves to entry index n: forward by reading (stopping early at the end),
 * backward by reopening the stream and reading n entries from its start.
 * 0, or -1 when the stream cannot be reopened (the listing stays where it
 * was). */
int os_dir_seek(os_dir *dir, uint64_t n);

/* Closes the listing and frees it; NULL is ignored. Returns 0. */
int os_dir_close(os_dir *dir);

/* 1 directory, 0 exists but is not a directory, -1 missing (stat fails). */
int os_path_is_dir(const char *path);

/* 0 when path already is a directory; an existing non-directory gives -1
 * with errno EACCES; otherwise mkdir(path, mode). */
int os_mkdir(const char *path, mode_t mode);
int os_mkdir0(const char *path); /* mode 0755 */

/* Creates every missing directory along path (mode 0755), then path itself.
 * A part of the path that exists but is not a directory fails with errno
 * EACCES. 0 or -1. */
int os_mkdirs(const char *path);

/* os_mkdirs of the part before the last '/' or '\\' ("/" for a path whose
 * only separator is the first character); -1 when there is none. */
int os_mkdir_parent(const char *path);

/* Removes an empty directory, or, when path is not a directory, the file.
 * 0 or -1 with errno. */
int os_remove(const char *path);

#endif
