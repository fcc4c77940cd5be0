/* queue.h - a bounded, blocking queue of pointers.
 *
 * Any number of producers append under the queue's lock; one consumer
 * takes the whole producer list as its own batch in one locked step and
 * then pops from that batch. Waits are in milliseconds (OS_WAIT_FOREVER
 * waits without end); each side waits at most twice and rechecks the count
 * after each wait. Items come out in arrival order.
 */
#ifndef LIBPAL_BASIC_QUEUE_H
#define LIBPAL_BASIC_QUEUE_H

#include <stdint.h>

#include <atomic>

#include "libpal/env/os_lock.h"

/* Releases an item on queue_del, queue_clear and queue_close. */
typedef void (*queue_free_proc)(void *ctx, void *item);

typedef struct queue_cfg {
    void *ctx;                  /* handed to free_proc */
    uint32_t max;               /* item limit; 0 = unbounded */
    queue_free_proc free_proc;  /* or NULL: items are not released */
} queue_cfg;

typedef struct queue_node {
    struct queue_node *next;
    void *item;
} queue_node;

typedef struct queue {
    queue_free_proc free_proc;
    queue_node *in_head;        /* producer list, guarded by lock */
    queue_node *in_tail;
    queue_node *out_head;       /* consumer batch, guarded by out_lock */
    uint32_t max;
    std::atomic<int32_t> count; /* items in both lists */
    mutex *lock;
    os_cond *not_empty;         /* signalled by every push */
    os_cond *not_full;          /* signalled by every pop */
    void *ctx;
    mutex *out_lock;            /* taken before lock when both are needed */
} queue;

/* A new empty queue, or NULL. */
queue *queue_create(const queue_cfg *cfg);

/* Appends item, waiting up to ms (twice at most) while the queue is full.
 * 0; -1 when still full after the waits or out of memory; the failed
 * wait's result otherwise (OS_WAIT_TIMEOUT, -1 error). A NULL item is
 * queued after an assertion line. */
int queue_push_wait(queue *q, void *item, uint32_t ms);

/* The oldest item, or NULL when none came within the waits (up to ms,
 * twice at most). */
void *queue_pop_wait(queue *q, uint32_t ms);

/* Items queued. */
int32_t queue_size(queue *q);

/* 1 when max is not 0 and the count has reached it, else 0. */
int queue_isfull(queue *q);

/* 1 when no item is queued, else 0. */
int queue_empty(queue *q);

/* Removes the first occurrence of item (producer list first, then the
 * consumer batch), releasing it through free_proc. 0, or -1 when not
 * found. Safe while the consumer pops. */
int queue_del(queue *q, void *item);

/* Releases every queued item through free_proc. 0. */
int queue_clear(queue *q);

/* queue_clear, then frees the queue. 0. */
int queue_close(queue *q);

#endif
