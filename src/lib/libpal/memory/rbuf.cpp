/* rbuf.cpp - ring of fixed-size slots with drop-oldest writes, and the
 * batch stream of its consumer.
 *
 * Slot i lies at buf + i * BlockSize. read_idx and write_idx only grow; an
 * index modulo MaxQueueSize names the slot, and write_idx - read_idx is
 * count. Every slot and counter change happens under lock. pending (the
 * payload bytes queued) is also kept atomically so that a reader can test
 * it without the ring's lock before deciding to wait.
 *
 * Waking: a reader tests pending and waits under not_empty's own mutex; a
 * writer raises pending under the ring's lock and then signals under
 * not_empty's mutex. A reader therefore either sees the new bytes or is
 * already waiting when the signal comes. read_done works the same way for
 * rbuf_wait_notfull, whose test takes the ring's lock inside read_done's
 * mutex; no thread takes them in the other order.
 */
#include "libpal/memory/rbuf.h"

#include <limits.h>
#include <string.h>

#include <new>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/os/os_exe.h"

// Queues variable-length items in slots carved from one allocation, and unpacks them again for a
// consumer. Writes go through rbuf_alloc_lock and rbuf_alloc_unlock, with the payload copied
// between the two calls while the lock is held; rbuf_write_unless_full does the first half itself
// so that it can refuse instead of dropping. Reads meet in rbuf_read_imp, which takes slots from
// read_idx onward and wakes writers waiting for room. The stream functions refill a private buffer
// through those reads and then serve callers from it without the lock.
#define RB_TAG "zlx"

/* ---- slot headers ---- */

static void rbuf_put_len(uint8_t *p, uint32_t bs_byte, uint32_t len)
{
    // The low byte goes first whatever the host's byte order: 300 is stored as 44, 1. Two bytes
    // are enough for a narrow ring because its payloads are at most 65535 bytes.
    p[0] = (uint8_t)len;
    p[1] = (uint8_t)(len >> 8);
    if (bs_byte == 4) {
        p[2] = (uint8_t)(len >> 16);
        p[3] = (uint8_t)(len >> 24);
    }
}

static uint32_t rbuf_get_len(const uint8_t *p, uint32_t bs_byte)
{
    uint32_t len = (uint32_t)p[0] | (uint32_t)p[1] << 8;
    if (bs_byte == 4)
        len |= (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    return len;
}

static uint8_t *rbuf_slot(rbuf *rb, uint64_t idx)
{
    // The modulo makes the ever-growing index wrap: with 10 slots of 100 bytes, index 23 is slot
    // 3, at offset 300.
    return rb->buf + (idx % rb->MaxQueueSize) * rb->BlockSize;
}

/* Signals c under its own mutex, so that a waiter between its test and its
 * wait cannot miss it. */
static void rbuf_wake(os_cond *c)
{
    os_cond_lock(c);
    os_cond_signal(c);
    os_cond_unlock(c);
}

/* ---- creation and end ---- */

rbuf *rbuf_init(uint64_t all_size, uint64_t block_size)
{
    if (!OS_ASSERT_TXT(RB_TAG, all_size > 2, "all_size>2"))
        return NULL;
    // A larger block needs the 4-byte header. This width is fixed for the ring's life, since each
    // stored header is decoded with it.
    uint32_t wide = block_size > 65535;
    if (!wide && !OS_ASSERT_TXT(RB_TAG, block_size > 2, "block_size>2 && block_size<=UINT16_MAX"))
        return NULL;

    uint8_t *buf = (uint8_t *)os_malloc(all_size);
    rbuf *rb = (rbuf *)os_zalloc(sizeof *rb);
    if (!buf || !rb)
        goto fail;
    // The memory is raw and the record holds a std::atomic, so it is constructed in place; the
    // matching destructor call comes before os_free.
    new (rb) rbuf();
    rb->all_size = all_size;
    rb->buf = buf;
    rb->wide = wide;
    rb->bs_byte = wide ? 4 : 2;
    rb->BlockSize = block_size + rb->bs_byte;
    // The division rounds down and the remainder stays unused: all_size 1050 with block_size 98
    // gives slots of 100 bytes, 10 of them, and 50 spare bytes.
    rb->MaxQueueSize = all_size / rb->BlockSize;
    if (rb->MaxQueueSize < 2) {
        log_err(RB_TAG, "MaxQueueSize=%d <2 error\n", (int)rb->MaxQueueSize);
        goto fail;
    }
    rb->lock = mutex_malloc();
    rb->not_empty = os_cond_new();
    rb->read_done = os_cond_new();
    if (!rb->lock || !rb->not_empty || !rb->read_done)
        goto fail;
    return rb;

fail:
    if (rb) {
        mutex_free(rb->lock);
        os_cond_free(rb->not_empty);
        os_cond_free(rb->read_done);
        rb->~rbuf();
        os_free(rb);
    }
    os_free(buf);
    return NULL;
}

// The caller must make sure that no thread still uses the ring or waits on it, because the lock
// and both conditions go first. The record goes last, since it holds the pointers to the rest.
int rbuf_exit(rbuf *rb)
{
    if (!OS_ASSERT_TXT(RB_TAG, rb != NULL, "h!=NULL"))
        return -1;
    mutex_free(rb->lock);
    os_cond_free(rb->not_empty);
    os_cond_free(rb->read_done);
    os_free(rb->buf);
    rb->~rbuf();
    os_free(rb);
    return 0;
}

/* ---- writing ---- */

uint8_t *rbuf_alloc_lock(rbuf *rb, uint32_t size)
{
    if (!OS_ASSERT_TXT(RB_TAG, rb != NULL, "h!=NULL"))
        return NULL;
    // BlockSize - bs_byte is the block_size given to rbuf_init, so a payload that passes cannot
    // run into the next slot.
    if (!OS_ASSERT_TXT(RB_TAG, size > 0 && size <= rb->BlockSize - rb->bs_byte,
                       "size>0 && size<=ctx->BlockSize-ctx->bs_byte"))
        return NULL;

    mutex_lock(rb->lock);
    // The test uses the count before the increment. With 10 slots and count 10 the branch runs and
    // puts count back to 10; with count 9 it becomes 10 and nothing is dropped.
    if (rb->count++ == rb->MaxQueueSize) {
        /* Every slot is in use: the oldest item makes room. */
        uint32_t old = rbuf_get_len(rbuf_slot(rb, rb->read_idx), rb->bs_byte);
        // When the ring is full, write_idx and read_idx name the same slot, so the new header will
        // overwrite the dropped item's. Its length therefore has to be read before this point.
        rb->read_idx++;
        rb->drop_count++;
        rb->drop_byte += old;
        rb->count = rb->MaxQueueSize;
        rb->pending.fetch_sub(old);
    }
    uint8_t *slot = rbuf_slot(rb, rb->write_idx);
    rb->write_idx++;
    rbuf_put_len(slot, rb->bs_byte, size);
    rb->write_byte += size;
    rb->write_count++;
    return slot + rb->bs_byte;
}

void rbuf_alloc_unlock(rbuf *rb, uint32_t size)
{
    // The size must be the one given to rbuf_alloc_lock, because a read or a drop later subtracts
    // the length in the header. Adding before the unlock keeps that subtraction from coming first
    // and wrapping the unsigned counter.
    rb->pending.fetch_add(size);
    mutex_unlock(rb->lock);
    rbuf_wake(rb->not_empty);
}

int rbuf_write(rbuf *rb, const void *data, uint32_t size)
{
    if (!OS_ASSERT_TXT(RB_TAG, data != NULL, "block!=NULL"))
        return -1;
    // The ring pointer and the size are checked in there; a NULL result means the lock is not
    // held, so returning at once is right.
    uint8_t *p = rbuf_alloc_lock(rb, size);
    if (!p)
        return -1;
    memcpy(p, data, size);
    rbuf_alloc_unlock(rb, size);
    return 0;
}

int rbuf_write_unless_full(rbuf *rb, const void *data, uint32_t size)
{
    if (!OS_ASSERT_TXT(RB_TAG, rb != NULL && data != NULL, "h!=NULL && block!=NULL"))
        return -1;
    if (!OS_ASSERT_TXT(RB_TAG, size > 0 && size <= rb->BlockSize - rb->bs_byte,
                       "size>0 && size<=ctx->BlockSize-ctx->bs_byte"))
        return -1;
    mutex_lock(rb->lock);
    // One slot is kept spare: a ring of 10 refuses from 9 items on. Past this test a free slot is
    // certain, so no drop handling is needed below.
    if (rb->count + 1 >= rb->MaxQueueSize) {
        mutex_unlock(rb->lock);
        return 0;
    }
    rb->count++;
    uint8_t *slot = rbuf_slot(rb, rb->write_idx);
    rb->write_idx++;
    rbuf_put_len(slot, rb->bs_byte, size);
    rb->write_byte += size;
    rb->write_count++;
    memcpy(slot + rb->bs_byte, data, size);
    // Shares the second half of the ordinary write: raise pending, release the lock, wake the
    // reader.
    rbuf_alloc_unlock(rb, size);
    return 1;
}

int rbuf_isfull(rbuf *rb)
{
    if (!OS_ASSERT_TXT(RB_TAG, rb != NULL, "h!=NULL"))
        return 0;
    mutex_lock(rb->lock);
    int full = rb->count + 1 >= rb->MaxQueueSize;
    mutex_unlock(rb->lock);
    return full;
}

int rbuf_isempty(rbuf *rb)
{
    if (!OS_ASSERT_TXT(RB_TAG, rb != NULL, "h!=NULL"))
        return 1;
    mutex_lock(rb->lock);
    int empty = rb->read_idx >= rb->write_idx;
    mutex_unlock(rb->lock);
    return empty;
}

int rbuf_wait_notfull(rbuf *rb, const void *data, uint32_t size, uint32_t ms)
{
    if (!OS_ASSERT_TXT(RB_TAG, rb != NULL, "h!=NULL"))
        return -1;
    // This first test spares the common case read_done's mutex. The loop repeats it under that
    // mutex, where a reader's signal cannot slip in between test and wait.
    if (rbuf_isfull(rb)) {
        int rc = 0;
        os_cond_lock(rb->read_done);
        // The second round covers a wake-up after which the ring is full again, for instance
        // because another writer used the room.
        for (int waits = 0; waits < 2 && rbuf_isfull(rb); waits++) {
            rc = os_cond_wait_locked(rb->read_done, ms);
            if (rc < 0)
                break;
        }
        os_cond_unlock(rb->read_done);
        if (rc < 0)
            return rc;
        if (rbuf_isfull(rb))
            return -1;
    }
    return rbuf_write(rb, data, size);
}

/* ---- reading ---- */

/* Waits up to ms, at most twice, for queued bytes. 1 when some are queued,
 * else 0. */
static int rbuf_wait_data(rbuf *rb, uint32_t ms)
{
    if (rb->pending.load() != 0)
        return 1;
    if (ms == 0)
        return 0;
    os_cond_lock(rb->not_empty);
    for (int waits = 0; waits < 2 && rb->pending.load() == 0; waits++) {
        if (os_cond_wait_locked(rb->not_empty, ms) < 0)
            break;
    }
    os_cond_unlock(rb->not_empty);
    // The counter decides, not the wait's result, so bytes that arrive just as the wait times out
    // are still reported.
    return rb->pending.load() != 0;
}

int rbuf_read_imp(rbuf *rb, void *dest, uint32_t len, int mode, uint32_t ms)
{
    if (!OS_ASSERT_TXT(RB_TAG, rb != NULL, "h!=NULL"))
        return -1;
    if (!OS_ASSERT_TXT(RB_TAG, dest != NULL, "buf!=NULL"))
        return -1;
    // Mode 0 copies headers too, so its buffer must hold a whole slot. With block_size 98 that is
    // 100 bytes, while modes 1 and 3 need only 98.
    if (mode == 0 && !OS_ASSERT_TXT(RB_TAG, len >= rb->BlockSize, "len>=ctx->BlockSize"))
        return -1;
    if ((mode == 1 || mode == 3) &&
        !OS_ASSERT_TXT(RB_TAG, (uint64_t)len + rb->bs_byte >= rb->BlockSize,
                       "len+ctx->bs_byte>=ctx->BlockSize"))
        return -1;
    if (len > INT_MAX)
        len = INT_MAX; /* the result is an int */

    // Mode 2 does not wait: it hands over what is queued now, and ms has no effect.
    if (mode != 2 && !rbuf_wait_data(rb, ms))
        return 0;

    uint8_t *out = (uint8_t *)dest;
    uint64_t room = len;
    int done = 0;
    mutex_lock(rb->lock);
    rb->read_count++;
    for (;;) {
        // Stopping while a largest item would no longer fit means no item's own length has to be
        // tested. With 250 bytes of room, BlockSize 100 and 10-byte payloads, each item takes 12
        // bytes; the 13th leaves 94, so the loop ends with 156 bytes copied.
        if (mode == 0 && room < rb->BlockSize)
            break;
        if ((mode == 1 || mode == 3) && room + rb->bs_byte < rb->BlockSize)
            break;
        // Tested again under the lock, since pending was read without it; this also ends the loop
        // once the queue is drained.
        if (rb->read_idx >= rb->write_idx)
            break;
        uint8_t *slot = rbuf_slot(rb, rb->read_idx);
        uint32_t n = rbuf_get_len(slot, rb->bs_byte);
        rb->read_idx++;
        rb->read_byte += n;
        uint32_t copied = 0;
        if (mode == 0) {
            // Only the used part of the slot is copied, so items lie packed in the batch and each
            // header leads to the next.
            copied = rb->bs_byte + n;
            memcpy(out, slot, copied);
        } else if (mode == 2) {
            ((rbuf_item_proc)dest)(slot + rb->bs_byte, n);
        } else {
            copied = n;
            memcpy(out, slot + rb->bs_byte, n);
        }
        // In mode 2 copied stays 0, so room never shrinks and the result is 0 however many
        // payloads the callback received.
        out += copied;
        room -= copied;
        done += (int)copied;
        rb->count--;
        rb->pending.fetch_sub(n);
        if (mode == 1)
            break;
    }
    mutex_unlock(rb->lock);
    rbuf_wake(rb->read_done);
    return done;
}

int rbuf_read(rbuf *rb, void *buf, uint32_t len)
{
    return rbuf_read_imp(rb, buf, len, 0, 0);
}

int rbuf_read_cb(rbuf *rb, void *buf, uint32_t len, uint32_t ms)
{
    return rbuf_read_imp(rb, buf, len, 1, ms);
}

/* ---- statistics and clearing ---- */

int rbuf_stat(rbuf *rb, rbuf_stats *stats)
{
    if (!OS_ASSERT_TXT(RB_TAG, rb != NULL, "h!=NULL") ||
        !OS_ASSERT_TXT(RB_TAG, stats != NULL, "stat!=NULL"))
        return -1;
    // One hold of the lock for all six makes them a consistent snapshot.
    mutex_lock(rb->lock);
    stats->write_byte = rb->write_byte;
    stats->read_byte = rb->read_byte;
    stats->drop_byte = rb->drop_byte;
    stats->write_count = rb->write_count;
    stats->read_count = rb->read_count;
    stats->drop_count = rb->drop_count;
    mutex_unlock(rb->lock);
    return 0;
}

uint64_t rbuf_get_drop_count(rbuf *rb)
{
    if (!OS_ASSERT_TXT(RB_TAG, rb != NULL, "h!=NULL"))
        return 0;
    mutex_lock(rb->lock);
    uint64_t n = rb->drop_count;
    mutex_unlock(rb->lock);
    return n;
}

int rbuf_clear(rbuf *rb)
{
    if (!OS_ASSERT_TXT(RB_TAG, rb != NULL, "h!=NULL"))
        return -1;
    // The slot bytes are left as they are; with both indexes at 0 no read reaches them before they
    // are written again.
    rb->count = 0;
    rb->read_idx = 0;
    rb->write_idx = 0;
    rb->pending.store(0);
    rb->write_byte = rb->write_count = 0;
    rb->read_byte = rb->read_count = 0;
    rb->drop_byte = rb->drop_count = 0;
    os_cond_reset(rb->not_empty);
    os_cond_reset(rb->read_done);
    return 0;
}

/* ---- the stream ---- */

rbuf_stream *rbuf_stream_new2(uint64_t all_size, uint64_t block_size, uint32_t local_size)
{
    rbuf_stream *st = (rbuf_stream *)os_zalloc(sizeof *st);
    if (!st)
        return NULL;
    st->rb = rbuf_init(all_size, block_size);
    if (!st->rb)
        goto fail;
    // A ring above INT_MAX bytes with no explicit local_size yields 0 here, which the next check
    // rejects, so such a ring needs an explicit size. The upper limit exists because pos and end
    // are int32_t.
    st->local_size = local_size ? local_size : (uint32_t)(all_size > INT_MAX ? 0 : all_size);
    if (!OS_ASSERT_TXT(RB_TAG, st->local_size >= st->rb->BlockSize && st->local_size <= INT_MAX,
                       "local_size>=BlockSize && local_size<=INT32_MAX"))
        goto fail;
    st->local = (uint8_t *)os_malloc(st->local_size);
    if (!st->local)
        goto fail;
    st->wide = st->rb->wide;
    st->header = st->rb->bs_byte;
    return st;

fail:
    // Works on a half-built stream because the record starts zeroed: a ring that was never made is
    // skipped.
    rbuf_stream_free(st);
    return NULL;
}

rbuf_stream *rbuf_stream_new(uint64_t all_size, uint64_t block_size)
{
    return rbuf_stream_new2(all_size, block_size, 0);
}

int rbuf_stream_next(rbuf_stream *st, uint8_t **payload)
{
    if (!OS_ASSERT_TXT(RB_TAG, st != NULL && payload != NULL, "st!=NULL && payload!=NULL"))
        return -1;
    // Two payloads of 5 and 7 bytes with 2-byte headers make a batch with end 16. The first call
    // returns offset 2 and sets pos to 7, the second returns offset 9 and sets pos to 16, and the
    // third refills.
    if (st->pos >= st->end) {
        int r = rbuf_read(st->rb, st->local, st->local_size);
        if (r < 1)
            return r;
        st->pos = 0;
        st->end = r;
    }
    if ((uint32_t)(st->end - st->pos) < st->header) {
        st->pos = st->end; /* a batch always ends on an item */
        return -1;
    }
    uint8_t *p = st->local + st->pos;
    uint32_t n = rbuf_get_len(p, st->header);
    // Subtracting from the remaining bytes, rather than adding header and n, avoids an unsigned
    // wrap with a large 4-byte length. The previous test guarantees that the subtraction itself
    // cannot go below 0.
    if (n > (uint32_t)(st->end - st->pos) - st->header) {
        st->pos = st->end;
        return -1;
    }
    *payload = p + st->header;
    st->pos += (int32_t)(st->header + n);
    return (int)n;
}

int rbuf_stream_read(rbuf_stream *st, void *dest, uint32_t len, uint32_t ms)
{
    if (!OS_ASSERT_TXT(RB_TAG, st != NULL && dest != NULL, "st!=NULL && buf!=NULL"))
        return -1;
    if (len > INT_MAX)
        len = INT_MAX;
    uint8_t *out = (uint8_t *)dest;
    uint32_t copied = 0;
    while (copied < len) {
        if (st->pos >= st->end) {
            // This refill holds one payload without a header, unlike the batch of
            // rbuf_stream_next. Each refill may wait anew, so a call can last for several waits.
            int r = rbuf_read_cb(st->rb, st->local, st->local_size, ms);
            if (r < 1)
                break;
            st->pos = 0;
            st->end = r;
        }
        uint32_t take = (uint32_t)(st->end - st->pos);
        // What does not fit stays in local for the next call: a 7-byte payload read with len 5
        // gives 5 bytes now and leaves pos at 5, with 2 still to come.
        if (take > len - copied)
            take = len - copied;
        memcpy(out + copied, st->local + st->pos, take);
        st->pos += (int32_t)take;
        copied += take;
    }
    return (int)copied;
}

int rbuf_stream_write(rbuf_stream *st, const void *data, uint32_t size)
{
    if (!OS_ASSERT_TXT(RB_TAG, st != NULL, "st!=NULL"))
        return -1;
    return rbuf_write(st->rb, data, size);
}

int rbuf_stream_isfull(rbuf_stream *st)
{
    if (!OS_ASSERT_TXT(RB_TAG, st != NULL, "st!=NULL"))
        return 0;
    return rbuf_isfull(st->rb);
}

int rbuf_stream_stat(rbuf_stream *st, rbuf_stats *stats)
{
    if (!OS_ASSERT_TXT(RB_TAG, st != NULL, "st!=NULL"))
        return -1;
    return rbuf_stat(st->rb, stats);
}

void rbuf_stream_free(rbuf_stream *st)
{
    if (!st)
        return;
    os_free(st->local);
    if (st->rb)
        rbuf_exit(st->rb);
    os_free(st);
}
