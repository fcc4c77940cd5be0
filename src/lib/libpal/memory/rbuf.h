/* rbuf.h - ring of fixed-size slots, and a batch stream in front of it.
 *
 * An rbuf carries variable-length items from any number of producers to
 * one consumer. Each item takes one slot: its length as a little-endian
 * header of bs_byte bytes (2, or 4 when the block size is above 65535),
 * then its payload. A writer never waits: when every slot is taken, the
 * oldest item is dropped and counted in drop_count and drop_byte.
 *
 * The consumer reads in one of four modes (rbuf_read_imp):
 *   0  whole items in the raw batch layout, header and payload back to
 *      back, as many as fit while a largest item still fits;
 *   1  one payload without its header;
 *   2  every queued payload handed to a callback (dest is an
 *      rbuf_item_proc), nothing copied;
 *   3  payloads back to back without their headers.
 * A reader that finds the ring empty waits on not_empty up to ms, at most
 * twice, and answers 0 when still nothing came. The test for queued data
 * and the wait happen under the condition's own mutex, under which writers
 * also signal, so a write is never missed by a waiting reader.
 *
 * An rbuf_stream is one consumer's view: it copies a raw batch into its
 * local buffer and hands the items out one at a time. An item handed out
 * by rbuf_stream_next stays valid until the batch is used up, that is until
 * the next call after the batch's last item. Use either rbuf_stream_next or
 * rbuf_stream_read on a stream, not both.
 *
 * Bad arguments log "expr[...]: assert failed" (tag "zlx") and return -1 or
 * NULL, leaving the ring unchanged.
 */
#ifndef LIBPAL_MEMORY_RBUF_H
#define LIBPAL_MEMORY_RBUF_H

#include <stdint.h>

#include <atomic>

#include "libpal/env/os_lock.h"

/* The ring's counters in the order rbuf_stat fills them. read_count counts
 * read calls that got past the wait, not items. */
typedef struct rbuf_stats {
    uint64_t write_byte;
    uint64_t read_byte;
    uint64_t drop_byte;
    uint64_t write_count;
    uint64_t read_count;
    uint64_t drop_count;
} rbuf_stats;

typedef struct rbuf {
    uint64_t all_size;      /* bytes of slot memory requested */
    uint64_t BlockSize;     /* slot size: block_size + bs_byte */
    uint64_t count;         /* items in the ring */
    uint64_t MaxQueueSize;  /* slots: all_size / BlockSize, at least 2 */
    uint8_t *buf;           /* slot memory */
    uint64_t read_idx;      /* items ever read or dropped */
    uint64_t write_idx;     /* items ever written */
    uint64_t write_byte;
    uint64_t write_count;
    uint64_t read_byte;
    uint64_t read_count;
    uint64_t drop_byte;
    uint64_t drop_count;
    std::atomic<uint32_t> pending; /* payload bytes queued; read without lock */
    mutex *lock;            /* guards every field above except pending */
    os_cond *not_empty;     /* signalled after every write */
    os_cond *read_done;     /* signalled after every read */
    uint32_t wide;          /* 1 when block_size > 65535 */
    uint32_t bs_byte;       /* header width: 4 when wide, else 2 */
} rbuf;

/* Mode-2 callback: one queued payload, called under the ring's lock (it
 * must not call back into the ring). */
typedef void (*rbuf_item_proc)(const uint8_t *payload, uint32_t size);

/* A new empty ring of all_size bytes of slots of block_size + header bytes;
 * NULL when all_size is 2 or less, block_size is below 3, fewer than two
 * slots fit ("MaxQueueSize=%d <2 error" at err) or memory runs out. */
rbuf *rbuf_init(uint64_t all_size, uint64_t block_size);

/* Frees the lock, the conditions, the slot memory and the record; 0, or -1
 * for NULL. */
int rbuf_exit(rbuf *rb);

/* Takes the lock, reserves the next slot for a payload of size bytes
 * (dropping the oldest item when every slot is in use) and returns the
 * payload's address with the lock still held. The caller copies the
 * payload there and ends with rbuf_alloc_unlock. NULL (lock not held) for a
 * size of 0 or above BlockSize - bs_byte. */
uint8_t *rbuf_alloc_lock(rbuf *rb, uint32_t size);

/* Ends rbuf_alloc_lock: counts the size bytes as queued, releases the lock
 * and wakes the reader. */
void rbuf_alloc_unlock(rbuf *rb, uint32_t size);

/* Queues a copy of size bytes of data. 0, or -1 (data NULL, size 0 or
 * above BlockSize - bs_byte). Never waits for room. */
int rbuf_write(rbuf *rb, const void *data, uint32_t size);

/* rbuf_write unless the ring is full (rbuf_isfull), tested and written
 * under one hold of the lock: 1 written, 0 full (nothing dropped), -1 as
 * rbuf_write. */
int rbuf_write_unless_full(rbuf *rb, const void *data, uint32_t size);

/* 1 when count + 1 >= MaxQueueSize (so full while one slot is still free),
 * else 0. */
int rbuf_isfull(rbuf *rb);

/* 1 when no item is queued, else 0. */
int rbuf_isempty(rbuf *rb);

/* While the ring is full, waits up to ms for a read, at most twice, then
 * writes. The result of a failed wait (-2 timeout, -1 error); -1 when still
 * full after two waits; otherwise rbuf_write's. */
int rbuf_wait_notfull(rbuf *rb, const void *data, uint32_t size, uint32_t ms);

/* Mode-0 read without waiting: as many whole items as fit in len bytes, in
 * the raw batch layout. Bytes written, 0 when the ring is empty, -1 when
 * len is below BlockSize. */
int rbuf_read(rbuf *rb, void *buf, uint32_t len);

/* Mode-1 read: one payload (no header), waiting up to ms. Its length, 0
 * when none came, -1 when len + bs_byte is below BlockSize. */
int rbuf_read_cb(rbuf *rb, void *buf, uint32_t len, uint32_t ms);

/* The read core (modes above). Bytes copied to dest (0 in mode 2), 0 when
 * nothing came within the waits, -1 for a NULL ring or dest or a len too
 * small for a largest item. */
int rbuf_read_imp(rbuf *rb, void *dest, uint32_t len, int mode, uint32_t ms);

/* Copies the six counters under the lock; 0, or -1 for NULL arguments. */
int rbuf_stat(rbuf *rb, rbuf_stats *stats);

/* Items dropped to make room; 0 for NULL. */
uint64_t rbuf_get_drop_count(rbuf *rb);

/* Empties the ring and zeroes every counter. For a ring that no other
 * thread uses at that moment: it takes no lock. 0, or -1 for NULL. */
int rbuf_clear(rbuf *rb);

/* ---- the stream ---- */

typedef struct rbuf_stream {
    rbuf *rb;
    uint8_t *local;         /* batch buffer */
    uint32_t local_size;
    int32_t pos;            /* next unread byte in local */
    int32_t end;            /* bytes of the current batch */
    uint32_t wide;
    uint32_t header;        /* header width, 4 or 2 */
} rbuf_stream;

/* A ring as rbuf_init makes it, with a batch buffer of local_size bytes
 * (all_size when 0). NULL when any part fails, or when local_size is below
 * the ring's BlockSize (no batch would fit) or above 2^31 - 1. */
rbuf_stream *rbuf_stream_new2(uint64_t all_size, uint64_t block_size, uint32_t local_size);

/* rbuf_stream_new2 with a batch buffer as large as the ring. */
rbuf_stream *rbuf_stream_new(uint64_t all_size, uint64_t block_size);

/* The next item: when the batch is used up, refills it from the ring
 * without waiting. Sets *payload to the item's bytes (in the batch buffer)
 * and returns its length; returns the refill's result when it is below 1
 * (0: nothing queued). */
int rbuf_stream_next(rbuf_stream *st, uint8_t **payload);

/* Fills dest with up to len bytes of payload data, taking one payload at a
 * time from the ring with a wait of ms; stops early when a refill brings
 * nothing. The bytes copied. */
int rbuf_stream_read(rbuf_stream *st, void *dest, uint32_t len, uint32_t ms);

/* The ring's rbuf_write, rbuf_isfull and rbuf_stat. */
int rbuf_stream_write(rbuf_stream *st, const void *data, uint32_t size);
int rbuf_stream_isfull(rbuf_stream *st);
int rbuf_stream_stat(rbuf_stream *st, rbuf_stats *stats);

/* Frees the batch buffer, the ring and the record; NULL is ignored. */
void rbuf_stream_free(rbuf_stream *st);

#endif
