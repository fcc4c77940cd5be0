/*
 * os_lock.cpp - mutexes, counting semaphores and conditions over POSIX.
 *
 * Each object lives in its own 8-aligned block from the counted allocator.
 * Waits with a limit use absolute realtime deadlines, computed once, so a
 * wait interrupted by a signal handler resumes with the same deadline.
 */
#include "libpal/env/os_lock.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>

#include "libpal/env/malloc.h"

// Wraps pthread and semaphore objects in heap handles that callers see only as opaque pointers. A
// condition owns a mutex built by the same constructor callers use, and both of its waits end in
// one helper that expects that mutex held: one locks and unlocks around it, the other leaves
// locking to the caller. Timed waits first turn milliseconds into a deadline and map the outcome
// to 0, timeout or -1. Freeing an object requires that every other thread is done with it.
struct mutex {
    pthread_mutex_t m;
};

struct os_sem {
    sem_t *sem;
};

struct os_cond {
    pthread_cond_t cond;
    mutex *lock;
};

mutex *mutex_malloc(void)
{
    mutex *m = (mutex *)os_malloc_align(sizeof(mutex), 8);

    if (!m)
        return NULL;
    if (pthread_mutex_init(&m->m, NULL) != 0) {
        os_free_align(m);
        return NULL;
    }
    return m;
}

void mutex_free(mutex *m)
{
    if (!m)
        return;
    pthread_mutex_destroy(&m->m);
    os_free_align(m);
}

int mutex_lock(mutex *m)
{
    return m && pthread_mutex_lock(&m->m) == 0;
}

int mutex_trylock(mutex *m)
{
    // A mutex held elsewhere and a real error both give 0, so the caller cannot tell them apart.
    return m && pthread_mutex_trylock(&m->m) == 0;
}

int mutex_unlock(mutex *m)
{
    return m && pthread_mutex_unlock(&m->m) == 0;
}

os_sem *os_sem_new(uint32_t value)
{
    os_sem *s = (os_sem *)os_zalloc(sizeof(os_sem));

    if (!s)
        return NULL;
    s->sem = (sem_t *)os_malloc_align(sizeof(sem_t), 8);
    // One path undoes either failure: when the block is missing, os_free_align gets NULL and does
    // nothing.
    if (!s->sem || sem_init(s->sem, 0, value) != 0) {
        os_free_align(s->sem);
        os_free(s);
        return NULL;
    }
    return s;
}

int os_sem_free(os_sem *s)
{
    if (!s)
        return 0;
    sem_destroy(s->sem);
    os_free_align(s->sem);
    os_free(s);
    return 0;
}

int os_sem_post(os_sem *s)
{
    if (!s)
        return -1;
    return sem_post(s->sem);
}

int os_sem_wait(os_sem *s, uint32_t ms)
{
    struct timespec deadline;
    os_timespec ts;
    int rc;

    if (!s)
        return -1;
    if (ms == OS_WAIT_FOREVER) {
        while ((rc = sem_wait(s->sem)) != 0 && errno == EINTR)
            ;
        return rc;
    }
    os_timespec_after_ms_imp(&ts, ms);
    deadline.tv_sec = (time_t)ts.sec;
    deadline.tv_nsec = (long)ts.nsec;
    while ((rc = sem_timedwait(s->sem, &deadline)) != 0 && errno == EINTR)
        ;
    if (rc == 0)
        return 0;
    // errno still comes from sem_timedwait here, since nothing runs between the loop and this
    // test.
    return errno == ETIMEDOUT ? OS_WAIT_TIMEOUT : -1;
}

os_cond *os_cond_new(void)
{
    os_cond *c = (os_cond *)os_malloc_align(sizeof(os_cond), 8);

    if (!c)
        return NULL;
    c->lock = mutex_malloc();
    if (!c->lock) {
        os_free_align(c);
        return NULL;
    }
    if (pthread_cond_init(&c->cond, NULL) != 0) {
        mutex_free(c->lock);
        os_free_align(c);
        return NULL;
    }
    return c;
}

void os_cond_free(os_cond *c)
{
    if (!c)
        return;
    mutex_free(c->lock);
    pthread_cond_destroy(&c->cond);
    os_free_align(c);
}

int os_cond_reset(os_cond *c)
{
    if (!c)
        return -1;
    pthread_cond_destroy(&c->cond);
    pthread_cond_init(&c->cond, NULL);
    return 0;
}

int os_cond_signal(os_cond *c)
{
    if (!c)
        return -1;
    pthread_cond_signal(&c->cond);
    return 0;
}

int os_cond_broadcast(os_cond *c)
{
    if (!c)
        return -1;
    pthread_cond_broadcast(&c->cond);
    return 0;
}

int os_cond_lock(os_cond *c)
{
    return c && mutex_lock(c->lock);
}

int os_cond_unlock(os_cond *c)
{
    return c && mutex_unlock(c->lock);
}

/* The wait itself, with the condition's mutex held; deadline NULL waits
 * without end. */
static int cond_wait_held(os_cond *c, const struct timespec *deadline)
{
    int rc;

    // Both calls release the mutex while asleep and hold it again on return, after a timeout too,
    // so the unlock in os_cond_wait fits both outcomes.
    if (!deadline)
        rc = pthread_cond_wait(&c->cond, &c->lock->m);
    else
        rc = pthread_cond_timedwait(&c->cond, &c->lock->m, deadline);
    // The pthread waits return the error code itself, not through errno, and never EINTR, hence no
    // retry loop as in os_sem_wait.
    if (rc == 0)
        return 0;
    return rc == ETIMEDOUT ? OS_WAIT_TIMEOUT : -1;
}

// The result points into the caller's ts, which has to outlive the wait; NULL stands for no limit.
static const struct timespec *cond_deadline(uint32_t ms, struct timespec *ts)
{
    os_timespec t;

    if (ms == OS_WAIT_FOREVER)
        return NULL;
    os_timespec_after_ms_imp(&t, ms);
    ts->tv_sec = (time_t)t.sec;
    ts->tv_nsec = (long)t.nsec;
    return ts;
}

int os_cond_wait(os_cond *c, uint32_t ms)
{
    struct timespec ts;
    const struct timespec *deadline;
    int rc;

    if (!c)
        return -1;
    // Fixed before the lock, so time spent getting the mutex counts: with ms 100 and 30 ms spent
    // there, 70 remain for the wait. The lock itself has no limit.
    deadline = cond_deadline(ms, &ts);
    if (!mutex_lock(c->lock))
        return -1;
    rc = cond_wait_held(c, deadline);
    mutex_unlock(c->lock);
    return rc;
}

int os_cond_wait_locked(os_cond *c, uint32_t ms)
{
    struct timespec ts;

    if (!c)
        return -1;
    return cond_wait_held(c, cond_deadline(ms, &ts));
}
