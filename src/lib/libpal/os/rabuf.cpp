/* rabuf.cpp - read-ahead cache over a positional fill callback.
 *
 * The buffer holds the file's bytes [offset, offset + avail), of which
 * those before pos are used. A read that starts at offset + pos takes what
 * the buffer still has and refills from just behind it; a read anywhere
 * else starts over. A refill asks for the cache's size, cut at the file's
 * end, so nothing past the end is ever requested. */
#include "libpal/os/rabuf.h"

#include <string.h>

#include "libpal/env/malloc.h"

rabuf *rabuf_new(const rabuf_desc *desc)
{
    rabuf *rb;

    if (!desc || !desc->fill || desc->size == 0)
        return NULL;
    rb = (rabuf *)os_zalloc(sizeof(*rb));
    if (!rb)
        return NULL;
    rb->buf = (uint8_t *)os_malloc(desc->size);
    if (!rb->buf) {
        os_free(rb);
        return NULL;
    }
    rb->size = desc->size;
    rb->total = desc->total;
    rb->ctx = desc->ctx;
    rb->fill = desc->fill;
    return rb;
}

static void rabuf_empty(rabuf *rb)
{
    rb->pos = 0;
    rb->avail = 0;
}

int64_t rabuf_read(rabuf *rb, void *dest, uint64_t length, uint64_t offset)
{
    uint8_t *out = (uint8_t *)dest;
    uint64_t copied = 0, at, want, ask, n;
    int64_t r;

    if (!rb || (!dest && length > 0))
        return -1;
    if (length == 0)
        return 0;

    if (length >= rb->size) {
        rabuf_empty(rb);
        r = rb->fill(rb->ctx, dest, length, offset);
        return r < 0 ? -1 : r;
    }

    if (rb->avail > 0) {
        if (rb->offset + rb->pos == offset) {
            n = rb->avail - rb->pos;
            if (n > length)
                n = length;
            memcpy(out, rb->buf + rb->pos, n);
            rb->pos += n;
            copied = n;
            if (rb->pos >= rb->avail)
                rabuf_empty(rb);
            if (copied == length)
                return (int64_t)copied;
        } else {
            rabuf_empty(rb);
        }
    }

    /* Refill from just behind what was served. */
    at = offset + copied;
    want = length - copied;
    ask = at < rb->total ? rb->total - at : 0;
    if (ask > rb->size)
        ask = rb->size;
    if (ask == 0) {
        rabuf_empty(rb);
        rb->offset = offset;
        return (int64_t)copied;
    }
    r = rb->fill(rb->ctx, rb->buf, ask, at);
    if (r < 0)
        return -1;
    if ((uint64_t)r > ask)
        r = (int64_t)ask;
    n = (uint64_t)r < want ? (uint64_t)r : want;
    memcpy(out + copied, rb->buf, n);
    rb->offset = at;
    rb->pos = n;
    rb->avail = (uint64_t)r;
    if (rb->pos >= rb->avail)
        rabuf_empty(rb);
    return (int64_t)(copied + n);
}

int rabuf_reset(rabuf *rb)
{
    if (rb)
        rabuf_empty(rb);
    return 0;
}

int rabuf_free(rabuf *rb)
{
    if (!rb)
        return 0;
    os_free(rb->buf);
    os_free(rb);
    return 0;
}
