/* wbuf.cpp - write-behind cache over a positional flush callback.
 *
 * The held bytes always form one run [offset, offset + len). A callback
 * that writes fewer bytes than asked is called again for the rest; only a
 * failure or a call that writes nothing stops the loop, and then the
 * unwritten tail stays held at its own offset, so nothing is dropped and
 * a later flush picks up where this one stopped. */
#include "libpal/os/wbuf.h"

#include <string.h>

#include "libpal/env/malloc.h"

wbuf *wbuf_new(const wbuf_desc *desc)
{
    wbuf *wb;

    if (!desc || !desc->flush || desc->size == 0)
        return NULL;
    wb = (wbuf *)os_zalloc(sizeof(*wb));
    if (!wb)
        return NULL;
    wb->buf = (uint8_t *)os_malloc(desc->size);
    if (!wb->buf) {
        os_free(wb);
        return NULL;
    }
    wb->size = desc->size;
    wb->ctx = desc->ctx;
    wb->flush = desc->flush;
    return wb;
}

/* Calls the callback until all length bytes are written. *done receives
 * the bytes written; 0 when all went out, -1 when the callback failed or
 * wrote nothing. */
static int wbuf_put(wbuf *wb, const uint8_t *data, uint64_t length, uint64_t offset, uint64_t *done)
{
    *done = 0;
    while (*done < length) {
        int64_t r = wb->flush(wb->ctx, data + *done, length - *done, offset + *done);
        if (r <= 0)
            return -1;
        if ((uint64_t)r > length - *done)
            r = (int64_t)(length - *done);
        *done += (uint64_t)r;
    }
    return 0;
}

int64_t wbuf_flush(wbuf *wb)
{
    uint64_t done;

    if (!wb || wb->len == 0)
        return 0;
    if (wbuf_put(wb, wb->buf, wb->len, wb->offset, &done) != 0) {
        /* Keep the tail that did not reach the file. */
        if (done > 0) {
            memmove(wb->buf, wb->buf + done, wb->len - done);
            wb->len -= done;
            wb->offset += done;
        }
        return -1;
    }
    wb->len = 0;
    return (int64_t)done;
}

int64_t wbuf_write(wbuf *wb, const void *data, uint64_t length, uint64_t offset)
{
    uint64_t done;

    if (!wb || (!data && length > 0))
        return -1;
    if (length == 0)
        return 0;

    if (length >= wb->size) {
        if (wbuf_flush(wb) < 0)
            return -1;
        if (wbuf_put(wb, (const uint8_t *)data, length, offset, &done) != 0 && done == 0)
            return -1;
        return (int64_t)done;
    }

    if (wb->len > 0) {
        if (wb->offset + wb->len == offset && length <= wb->size - wb->len) {
            memcpy(wb->buf + wb->len, data, length);
            wb->len += length;
            return (int64_t)length;
        }
        if (wbuf_flush(wb) < 0)
            return -1;
    }
    memcpy(wb->buf, data, length);
    wb->len = length;
    wb->offset = offset;
    return (int64_t)length;
}

int wbuf_free(wbuf *wb)
{
    if (!wb)
        return 0;
    wbuf_flush(wb);
    os_free(wb->buf);
    os_free(wb);
    return 0;
}
