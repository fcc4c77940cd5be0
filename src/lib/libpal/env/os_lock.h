/*
 * os_lock.h - mutexes, counting semaphores and conditions.
 *
 * Small heap objects over the POSIX thread primitives, each in its own
 * 8-aligned block. Timed waits take a 32-bit millisecond count against an
 * absolute realtime deadline; OS_WAIT_FOREVER (0xFFFFFFFF) waits without
 * end. A wait that runs out returns OS_WAIT_TIMEOUT (-2), any other
 * failure -1. A signal that interrupts a wait never ends it early: the wait
 * resumes with the same deadline.
 *
 * Mutex operations answer 1 for success and 0 for failure.
 */
#ifndef LIBPAL_ENV_OS_LOCK_H
#define LIBPAL_ENV_OS_LOCK_H

#include <stdint.h>

#include "libpal/env/os_time.h"

#define OS_WAIT_FOREVER 0xFFFFFFFFu
#define OS_WAIT_TIMEOUT (-2) /* result of a wait that ran out */

typedef struct mutex mutex;
typedef struct os_sem os_sem;
typedef struct os_cond os_cond;

/* A new mutex with default attributes, or NULL. */
mutex *mutex_malloc(void);
/* Destroys and frees m; NULL is ignored. */
void mutex_free(mutex *m);
/* 1 when locked (waiting as long as needed), else 0. */
int mutex_lock(mutex *m);
/* 1 when locked without waiting, else 0. */
int mutex_trylock(mutex *m);
/* 1 when unlocked, else 0. */
int mutex_unlock(mutex *m);

/* A process-private semaphore with the given count, or NULL. */
os_sem *os_sem_new(uint32_t value);
/* Destroys and frees s; NULL is ignored. 0. */
int os_sem_free(os_sem *s);
/* Raises the count: 0, or -1. */
int os_sem_post(os_sem *s);
/* Takes one count, waiting up to ms (OS_WAIT_FOREVER: without end).
 * 0 when taken, OS_WAIT_TIMEOUT when the deadline passed, -1 on any other
 * error. */
int os_sem_wait(os_sem *s, uint32_t ms);

/*
 * A condition carries its own mutex. os_cond_wait takes that mutex only
 * around its own wait, so a signal sent while nobody waits is lost: callers
 * that test a predicate before waiting must not rely on it alone.
 *
 * To wait without losing a wake-up, hold the condition's mutex from the
 * test of the predicate to the wait, and change the predicate and signal
 * under the same mutex:
 *
 *     os_cond_lock(c);                   os_cond_lock(c);
 *     while (!ready && rc == 0)          ready = 1;
 *         rc = os_cond_wait_locked(c, ms);   os_cond_signal(c);
 *     os_cond_unlock(c);                 os_cond_unlock(c);
 */
/* A condition with its mutex, or NULL. */
os_cond *os_cond_new(void);
/* Frees the mutex, destroys the condition, frees the block; NULL ignored. */
void os_cond_free(os_cond *c);
/* Initialises the condition variable again (only while nobody waits); 0. */
int os_cond_reset(os_cond *c);
/* Wakes one waiter / all waiters; 0. Does not take the condition's mutex. */
int os_cond_signal(os_cond *c);
int os_cond_broadcast(os_cond *c);
/* Locks the condition's mutex, waits up to ms (OS_WAIT_FOREVER: without
 * end), unlocks. 0 when woken, OS_WAIT_TIMEOUT when the deadline passed, -1
 * on any other error. A wake-up may also come without a signal; callers
 * recheck. */
int os_cond_wait(os_cond *c, uint32_t ms);
/* Take / release the condition's own mutex; 1 on success, else 0. */
int os_cond_lock(os_cond *c);
int os_cond_unlock(os_cond *c);
/* As os_cond_wait, with the condition's mutex already held by the caller
 * (os_cond_lock); it is held again on return. */
int os_cond_wait_locked(os_cond *c, uint32_t ms);

#endif
