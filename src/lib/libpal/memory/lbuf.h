/* lbuf.h - lists of tracked blocks.
 *
 * An lbuf keeps every block allocated through it on a ring (oldest first),
 * so its owner can walk the blocks under a lock and free them all at once.
 * Callers see only the payload address. An init procedure runs on every
 * new block and a destructor on every block before it is freed.
 *
 * Threads of the owner share an lbuf: allocation, lbuf_free and
 * lbuf_contains take its mutex. A walker takes the mutex with lbuf_lock and
 * may then free blocks with lbuf_free; only the thread holding the lock
 * skips the mutex, every other thread waits for it. lbuf_free_all and
 * lbuf_destroy run when no other thread uses the list.
 */
#ifndef LIBPAL_MEMORY_LBUF_H
#define LIBPAL_MEMORY_LBUF_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "libpal/basic/list.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_lock.h"

/* Run on a block's payload with the list's argument. */
typedef void (*lbuf_proc)(void *payload, void *arg);

typedef struct lbuf_cfg {
    const char *name;      /* copied; may be NULL */
    lbuf_proc init;        /* run on every new block, or NULL */
    lbuf_proc destructor;  /* run before a block is freed, or NULL */
    void *arg;             /* handed to both */
    uint64_t item_size;    /* size of slab items; 0 when unused */
} lbuf_cfg;

typedef struct lbuf {
    list_head head;        /* tracked blocks, oldest first */
    char *name;
    void *arg;
    uint64_t item_size;
    lbuf_proc init;
    lbuf_proc destructor;
    std::atomic<uint64_t> count;
    mutex *lock;
    std::atomic<uint32_t> held;      /* 1 while a thread holds lock via lbuf_lock */
    std::atomic<pthread_t> holder;   /* that thread */
} lbuf;

/* Iterator over the payloads, from the oldest block on. The iterator moves
 * past a block before handing it out, so the walker may free it. */
typedef struct lbuf_iter {
    list_head *next;
    list_head *end;
} lbuf_iter;

/* An empty list, or NULL. */
lbuf *lbuf_new(const lbuf_cfg *cfg);

/* A new tracked block of size bytes (not zeroed / zeroed): init runs on it
 * first, then it is appended. The payload, or NULL. */
void *lbuf_malloc(lbuf *lb, size_t size);
void *lbuf_zalloc(lbuf *lb, size_t size);

/* lbuf_malloc of item_size bytes; with item_size 0 an assertion line and
 * NULL. */
void *lbuf_slab_malloc(lbuf *lb);

/* Text copies in tracked blocks (at most n characters, terminated). */
char *lbuf_strdup(lbuf *lb, const char *s);
char *lbuf_strndup(lbuf *lb, const char *s, size_t n);

/* printf into a new tracked block; the text or NULL. */
char *lbuf_printf(lbuf *lb, const char *fmt, ...) OS_PRINTF_FMT(2, 3);

/* Unlinks the block, then runs the destructor and frees it. NULL is
 * ignored. */
void lbuf_free(lbuf *lb, void *payload);

/* Runs the destructor on every block and frees them all; takes no lock. */
void lbuf_free_all(lbuf *lb);

/* lbuf_free_all, then frees the list itself. NULL is ignored. */
void lbuf_destroy(lbuf *lb);

/* Blocks in the list. */
uint64_t lbuf_count(lbuf *lb);

/* 1 when p is the payload of a block of the list, else 0. */
int lbuf_contains(lbuf *lb, const void *p);

/* Takes / releases the list's lock for a walk. */
void lbuf_lock(lbuf *lb);
void lbuf_unlock(lbuf *lb);

/* Starts a walk; lbuf_iter_next gives the payloads, then NULL. Used under
 * lbuf_lock or by the only thread using the list. */
void lbuf_iter_init(lbuf *lb, lbuf_iter *it);
void *lbuf_iter_next(lbuf_iter *it);

#endif
