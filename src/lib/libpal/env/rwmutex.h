/*
 * rwmutex.h - reader/writer lock that prefers readers.
 *
 * Built from a guard mutex and a one-count semaphore. Readers share the
 * semaphore as a group: the first reader in takes it (still holding the
 * guard, so later readers queue behind it while a writer is inside) and the
 * last reader out posts it. A writer takes the semaphore alone. New readers
 * keep entering while any reader is inside, so a writer waits until the
 * reader count falls back to 0.
 *
 * Results are 0 (or positive) for success and -1 for failure; a NULL lock
 * logs the assertion "mutex" and returns -1.
 */
#ifndef LIBPAL_ENV_RWMUTEX_H
#define LIBPAL_ENV_RWMUTEX_H

#include <stdint.h>

#include "libpal/env/os_lock.h"

typedef struct rwmutex {
    struct mutex *mutex;  /* guards reader_count */
    os_sem *sem;          /* held by the readers as a group or by one writer */
    int32_t reader_count; /* readers inside, plus a first reader waiting */
} rwmutex;

/* A new lock, or NULL when any of its parts cannot be had. */
rwmutex *rwmutex_new(void);
/* Frees the mutex, the semaphore and the record; 0. */
int rwmutex_free(rwmutex *l);
int rwmutex_lock_read(rwmutex *l);
int rwmutex_unlock_read(rwmutex *l);
/* Waits without limit for the semaphore; the wait's result. */
int rwmutex_lock_write(rwmutex *l);
/* Posts the semaphore; the post's result. */
int rwmutex_unlock_write(rwmutex *l);

#endif
