/* rabuf.h - read-ahead cache over a positional fill callback.
 *
 * A rabuf reads ahead through its fill callback and serves consecutive
 * positional reads from its buffer. The file's size is given at creation
 * and read-ahead never asks for bytes beyond it; reset the cache after the
 * file changed. Explicit offsets only, no locking: one user at a time. */
#ifndef LIBPAL_OS_RABUF_H
#define LIBPAL_OS_RABUF_H

#include <stddef.h>
#include <stdint.h>

/* Reads up to length bytes at offset into buffer; the bytes read or a
 * negative value on failure. */
typedef int64_t (*rabuf_fill_fn)(void *ctx, void *buffer, uint64_t length, uint64_t offset);

/* What a reader is made from. */
typedef struct rabuf_desc {
    uint64_t size;      /* read-ahead size (0 is refused) */
    uint64_t total;     /* size of the file */
    void *ctx;          /* passed to fill */
    rabuf_fill_fn fill; /* required */
} rabuf_desc;

typedef struct rabuf {
    uint64_t size;
    uint8_t *buf;    /* size bytes, owned */
    uint64_t pos;    /* next unread byte in buf */
    uint64_t avail;  /* bytes valid in buf; 0: empty */
    uint64_t total;  /* size of the file */
    uint64_t offset; /* file offset of buf[0] */
    void *ctx;
    rabuf_fill_fn fill;
} rabuf;

/* A new reader, or NULL when memory runs out or the descriptor is unusable
 * (no callback, size 0). */
rabuf *rabuf_new(const rabuf_desc *desc);

/* Stores up to length bytes from offset into dest: the bytes stored (fewer
 * near the end of the file, 0 at or beyond it, 0 for length 0), or -1 when
 * the callback fails. A request of the cache's size or more goes straight
 * to the callback; a request continuing the previous one is served from
 * the buffer, refilled as needed. */
int64_t rabuf_read(rabuf *rb, void *dest, uint64_t length, uint64_t offset);

/* Drops the buffered bytes; 0. */
int rabuf_reset(rabuf *rb);

/* Frees; 0. NULL is ignored. */
int rabuf_free(rabuf *rb);

#endif
