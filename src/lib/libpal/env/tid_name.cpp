/*
 * tid_name.cpp - thread name registry.
 *
 * One process-wide map (thread id -> label text copied into the map's
 * pool) under one mutex. The state word moves 0 (not created) -> 1 (being
 * created) -> 2 (ready), and to 3 (closed) at exit; a failed creation
 * leaves it at 1 for good. Callers count themselves in while they use the
 * objects, so the exit frees them only once nobody is inside.
 *
 * The log call asks for the label of every line, and the map and the
 * allocator may log while the registry's mutex is held. A lookup made by
 * the thread that holds the mutex therefore gives the bare id instead of
 * waiting for itself, and labels are copied out under the mutex and
 * formatted (which may log) after it is released.
 */
#include "libpal/env/tid_name.h"

#include <atomic>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "libpal/basic/avl.h"
#include "libpal/env/os_lock.h"
#include "libpal/env/os_log.h"
#include "libpal/env/os_time.h"
#include "libpal/hash/crc.h"
#include "libpal/string/str_safe.h"

enum { TN_NONE = 0, TN_CREATING = 1, TN_READY = 2, TN_CLOSED = 3 };

static std::atomic<int> g_state{TN_NONE};
static std::atomic<bool> g_failed{false};
static std::atomic<uint32_t> g_creator{0};
static std::atomic<int> g_users{0};
static std::atomic<uint32_t> g_holder{0};
static mutex *g_lock;
static avl *g_map;

uint32_t os_gettid(void)
{
    return (uint32_t)syscall(SYS_gettid);
}

int os_getpid(void)
{
    return (int)getpid();
}

int os_thread_name_init(void)
{
    int expect = TN_NONE;
    avl_cfg cfg = {};

    if (!g_state.compare_exchange_strong(expect, TN_CREATING))
        return 0;
    g_creator = os_gettid();
    g_lock = mutex_malloc();
    if (!g_lock) {
        g_failed = true;
        log_err("pal", "mutex_malloc filed\n");
        return -1;
    }
    cfg.mode = AVL_VAL_STR_DUP;
    g_map = avl_new(&cfg);
    if (!g_map) {
        g_failed = true;
        log_err("pal", "avl_new filed\n");
        return -1;
    }
    expect = TN_CREATING;
    if (!g_state.compare_exchange_strong(expect, TN_READY)) {
        /* Closed while being created: nobody will use the objects. */
        avl_free(g_map);
        mutex_free(g_lock);
        g_map = NULL;
        g_lock = NULL;
        return -1;
    }
    return 0;
}

/* Creates the registry when nobody has, and waits for a creation that
 * another thread is running. true when it is ready. */
static bool reg_ready(uint32_t tid)
{
    if (g_state.load() == TN_NONE)
        os_thread_name_init();
    while (g_state.load() == TN_CREATING && !g_failed.load() && g_creator.load() != tid)
        sched_yield();
    return g_state.load() == TN_READY;
}

/* Counts the caller in; false (and not counted) unless the registry is
 * ready. */
static bool reg_enter(void)
{
    g_users++;
    if (g_state.load() == TN_READY)
        return true;
    g_users--;
    return false;
}

static void reg_leave(void)
{
    g_users--;
}

static void reg_lock(uint32_t tid)
{
    mutex_lock(g_lock);
    g_holder = tid;
}

static void reg_unlock(void)
{
    g_holder = 0;
    mutex_unlock(g_lock);
}

/* Low 16 bits of the CRC-16 over the time value: seconds as 8 bytes and
 * nanoseconds as 4 bytes, little-endian, then 4 zero bytes. */
static unsigned label_suffix(void)
{
    uint8_t b[16] = {0};
    os_timespec ts;
    uint64_t sec;

    os_timespec_now(&ts);
    sec = (uint64_t)ts.sec;
    for (int i = 0; i < 8; i++)
        b[i] = (uint8_t)(sec >> (8 * i));
    for (int i = 0; i < 4; i++)
        b[8 + i] = (uint8_t)(ts.nsec >> (8 * i));
    return hash_crc16(b, sizeof(b), 0) & 0xFFFF;
}

int os_thread_name_set(const char *name)
{
    uint32_t tid = os_gettid();
    char label[64];

    if (!name || !reg_ready(tid))
        return -1;
    str_sprintf_s(label, sizeof(label), "%s_%04x", name, label_suffix());
    if (!reg_enter())
        return -1;
    reg_lock(tid);
    avl_insert(g_map, (void *)(uintptr_t)tid, label);
    reg_unlock();
    reg_leave();
    return 0;
}

char *os_thread_name_get(char *buf, size_t size)
{
    uint32_t tid = os_gettid();
    char label[64];
    bool found = false;

    if (g_state.load() == TN_NONE)
        os_thread_name_init();
    if (g_holder.load() != tid && reg_enter()) {
        reg_lock(tid);
        const char *v = (const char *)avl_get(g_map, (void *)(uintptr_t)tid);
        if (v) {
            size_t n = strnlen(v, sizeof(label) - 1);
            memcpy(label, v, n);
            label[n] = '\0';
            found = true;
        }
        reg_unlock();
        reg_leave();
    }
    if (found)
        str_sprintf_s(buf, size, "%s_%lu", label, (unsigned long)tid);
    else
        str_sprintf_s(buf, size, "%lu", (unsigned long)tid);
    return buf;
}

int os_thread_name_del(void)
{
    uint32_t tid = os_gettid();

    if (!reg_enter())
        return 0;
    reg_lock(tid);
    avl_del(g_map, (void *)(uintptr_t)tid);
    reg_unlock();
    reg_leave();
    return 0;
}

/* Set while the fork handlers hold the lock. */
static bool g_fork_locked;

void os_thread_name_lock_for_fork(void)
{
    g_fork_locked = reg_enter();
    if (g_fork_locked)
        mutex_lock(g_lock);
}

void os_thread_name_unlock_after_fork(int child)
{
    if (child)
        g_users.store(g_fork_locked ? 1 : 0);
    if (!g_fork_locked)
        return;
    g_fork_locked = false;
    mutex_unlock(g_lock);
    reg_leave();
}

void os_thread_name_exit(void)
{
    int prev = g_state.exchange(TN_CLOSED);

    if (prev == TN_CREATING && !g_failed.load()) {
        /* A creation still running owns the objects; leave them. */
        return;
    }
    while (g_users.load() > 0)
        sched_yield();
    avl_free(g_map);
    mutex_free(g_lock);
    g_map = NULL;
    g_lock = NULL;
}
