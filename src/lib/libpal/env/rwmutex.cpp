/*
 * rwmutex.cpp - reader/writer lock over a guard mutex and a semaphore.
 *
 * Lock order: guard mutex, then semaphore (first reader only); writers take
 * only the semaphore. Waits for the semaphore are never cut short by a
 * signal handler (os_sem_wait resumes them), so an interrupted reader never
 * goes on as if it held the lock.
 */
#include "libpal/env/rwmutex.h"

#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"

/* The count changes under the guard mutex; it is stored atomically because
 * a writer's check reads it without the guard. */
static void count_add(rwmutex *l, int32_t d)
{
    __atomic_store_n(&l->reader_count, l->reader_count + d, __ATOMIC_RELAXED);
}

rwmutex *rwmutex_new(void)
{
    rwmutex *l = (rwmutex *)os_zalloc(sizeof(rwmutex));

    if (!l)
        return NULL;
    l->mutex = mutex_malloc();
    l->sem = os_sem_new(1);
    if (!l->mutex || !l->sem) {
        mutex_free(l->mutex);
        os_sem_free(l->sem);
        os_free(l);
        return NULL;
    }
    return l;
}

int rwmutex_free(rwmutex *l)
{
    if (!OS_ASSERT_TXT("pal", l != NULL, "mutex"))
        return -1;
    mutex_free(l->mutex);
    os_sem_free(l->sem);
    os_free(l);
    return 0;
}

int rwmutex_lock_read(rwmutex *l)
{
    int rc = 0;

    if (!OS_ASSERT_TXT("pal", l != NULL, "mutex"))
        return -1;
    if (!mutex_lock(l->mutex))
        return -1;
    OS_ASSERT_TXT("pal", l->reader_count < 0x7FFFFFF0L, "mutex->reader_count < 0x7FFFFFF0L");
    count_add(l, 1);
    if (l->reader_count == 1 && os_sem_wait(l->sem, OS_WAIT_FOREVER) != 0) {
        count_add(l, -1);
        rc = -1;
    }
    mutex_unlock(l->mutex);
    return rc;
}

int rwmutex_unlock_read(rwmutex *l)
{
    if (!OS_ASSERT_TXT("pal", l != NULL, "mutex"))
        return -1;
    if (!mutex_lock(l->mutex))
        return -1;
    OS_ASSERT_TXT("pal", l->reader_count >= 1, "mutex->reader_count >= 1");
    count_add(l, -1);
    if (l->reader_count == 0)
        os_sem_post(l->sem);
    mutex_unlock(l->mutex);
    return 0;
}

int rwmutex_lock_write(rwmutex *l)
{
    if (!OS_ASSERT_TXT("pal", l != NULL, "mutex"))
        return -1;
    return os_sem_wait(l->sem, OS_WAIT_FOREVER);
}

int rwmutex_unlock_write(rwmutex *l)
{
    if (!OS_ASSERT_TXT("pal", l != NULL, "mutex"))
        return -1;
    /* Read without the guard, as a hint only. */
    OS_ASSERT_TXT("pal", __atomic_load_n(&l->reader_count, __ATOMIC_RELAXED) <= 1,
                  "mutex->reader_count <= 1");
    return os_sem_post(l->sem);
}
