/* mem_str.h - growable byte buffers and bounded packers.
 *
 * mem_buf is a byte buffer whose capacity is a whole multiple of 4096
 * bytes and grows by doubling. The packers copy NULL-ended lists of texts,
 * or I/O vectors, back to back into a bounded buffer: the strict forms
 * refuse what does not fit, the _trunc forms cut it.
 */
#ifndef LIBPAL_MEMORY_MEM_STR_H
#define LIBPAL_MEMORY_MEM_STR_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

typedef struct mem_buf {
    uint8_t *p;
    uint64_t len;
    uint64_t cap;   /* a multiple of 4096 */
} mem_buf;

/* Zeroes the record and reserves cap bytes. 0 or -1. */
int mem_buf_init(mem_buf *mb, uint64_t cap);

/* When cap < need, grows the storage to need rounded up to a multiple of
 * 4096. 0, or -1 (buffer unchanged) when that fails. */
int mem_buf_reserve(mem_buf *mb, uint64_t need);

/* Appends n bytes (no terminator is written); when len + n + 1 exceeds cap
 * it first reserves twice that. 0 or -1. */
int mem_buf_append(mem_buf *mb, const void *data, uint64_t n);

/* Reserves n bytes and sets len to n. 0 or -1. */
int mem_buf_resize(mem_buf *mb, uint64_t n);

/* Frees the storage and zeroes the record. */
void mem_buf_exit(mem_buf *mb);

/* Copies the texts of the NULL-ended list back to back, each with its
 * terminator. The bytes used, or -1 (with the assertion "slen <= blen")
 * when a text does not fit in what is left. */
int64_t mem_add_strs(char *buf, size_t size, ...);

/* As mem_add_strs, but the text that reaches the end is cut and the
 * buffer's last byte set to NUL; stops when the buffer is full. The bytes
 * used. */
int64_t mem_add_strs_trunc(char *buf, size_t size, ...);

/* Copies count pieces back to back. The bytes used, or -1 (with the
 * assertion "slen <= blen") when a piece does not fit. */
int64_t mem_iov_gather(void *buf, size_t size, const struct iovec *iov, size_t count);

/* As mem_iov_gather, cutting the piece that reaches the end and setting
 * the buffer's last byte to NUL. The bytes used. */
int64_t mem_iov_gather_trunc(void *buf, size_t size, const struct iovec *iov, size_t count);

#endif
