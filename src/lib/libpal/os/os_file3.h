/* os_file3.h - whole files.
 *
 * Reading and writing whole files through the C library's streams, for
 * configuration texts, templates, rule files and small data files. Buffers
 * handed out are blocks of the counted allocator; free them with os_free. */
#ifndef LIBPAL_OS_OS_FILE3_H
#define LIBPAL_OS_OS_FILE3_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* The file's bytes in a new block, the length through length (when given).
 * With add_nul a NUL byte is appended and counted in the length. NULL (and
 * length 0) when the file cannot be opened or read, the allocation fails,
 * or the result is empty. */
void *os_file_load(const char *path, size_t *length, int add_nul);

/* os_file_load without the NUL. */
void *os_file_load0(const char *path, size_t *length);

/* The file as a new NUL-terminated text (bytes behind a NUL inside the file
 * are dropped piecewise); NULL when it cannot be opened or read, or is empty. */
char *os_cat(const char *path);

/* Makes the parent directories and writes the data ("wb"). 0 when all of it
 * reached the file, else -1 (length 0 gives -1 and an empty file). */
int os_file_save(const char *path, const void *data, size_t length);

/* The same for a text ("w"); an empty text leaves an empty file and gives -1. */
int os_file_save_str(const char *path, const char *text);

/* Copies src to dst (making dst's parent directories). 0 when every byte
 * was read and written, -1 when a file cannot be opened, src and dst are
 * the same file (EINVAL), or a read, write or close failed. */
int os_file_copy(const char *src, const char *dst);

/* Opens (creating with 0644) and, when the file is shorter than size, sets
 * its length to size and back, to show that the length is allowed. 0, or -1
 * when the file cannot be opened, its size read or its length raised. */
int os_file_save_space_check(const char *path, uint64_t size);

/* Skips a UTF-8 byte-order mark: EF BB BF leaves the position at 3, anything
 * else rewinds to 0. The seek's result. */
int os_file_skip_bom(FILE *stream);

/* Writes EF BB BF; 1 when written, else 0. */
int os_file_write_bom(FILE *stream);

#endif
