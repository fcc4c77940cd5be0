/* wbuf.h - write-behind cache over a positional flush callback.
 *
 * A wbuf gathers consecutive positional writes into one buffer and hands
 * them to its flush callback in one piece, at the file offset of the first
 * held byte. Writes of the buffer's size or more go straight to the
 * callback. The cache works on explicit offsets only and does not lock:
 * one user at a time. */
#ifndef LIBPAL_OS_WBUF_H
#define LIBPAL_OS_WBUF_H

#include <stddef.h>
#include <stdint.h>

/* Writes length bytes of data at offset; the bytes written (may be fewer
 * than asked) or a negative value on failure. */
typedef int64_t (*wbuf_flush_fn)(void *ctx, const void *data, uint64_t length, uint64_t offset);

/* What a writer is made from. */
typedef struct wbuf_desc {
    uint64_t size;       /* bytes the cache holds at most (0 is refused) */
    void *ctx;           /* passed to flush */
    wbuf_flush_fn flush; /* required */
} wbuf_desc;

typedef struct wbuf {
    uint8_t *buf;    /* size bytes, owned */
    uint64_t size;
    uint64_t len;    /* bytes held */
    uint64_t offset; /* file offset of the first held byte */
    void *ctx;
    wbuf_flush_fn flush;
} wbuf;

/* A new writer, or NULL when memory runs out or the descriptor is unusable
 * (no callback, size 0). */
wbuf *wbuf_new(const wbuf_desc *desc);

/* Caches length bytes to be written at offset. A write that does not
 * continue the held bytes, or does not fit behind them, flushes them first.
 * Data of the buffer's size or more is written straight through the
 * callback (after a flush). Returns length for cached data, the bytes
 * written for a direct write, or -1 when a flush fails (nothing of data is
 * taken then). */
int64_t wbuf_write(wbuf *wb, const void *data, uint64_t length, uint64_t offset);

/* Writes out the held bytes, calling the callback again for whatever a
 * short write left. 0 when nothing is held, else the bytes written; -1 when
 * the callback fails or stops making progress: the unwritten bytes are
 * kept (at their own offset) for a later flush. */
int64_t wbuf_flush(wbuf *wb);

/* Flushes (a failure is ignored) and frees; 0. NULL is ignored. */
int wbuf_free(wbuf *wb);

#endif
