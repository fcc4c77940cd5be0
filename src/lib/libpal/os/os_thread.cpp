/* os_thread.cpp -- named threads over POSIX threads.
 *
 * The creator allocates a start block (name, function, argument) and the
 * thread record, and starts the thread on os_thread_entry, which registers
 * the name, frees the start block, runs the function and, on the way out
 * (also when the function ends with os_thread_self_exit), removes the name
 * and signals the exit event.
 *
 * The record is shared: one reference for the owner, one for the thread.
 * The exit event remembers its signal in `done`, set under the event's
 * mutex before the broadcast, so a late waiter returns at once. The last
 * reference frees the event and the record, so an owner that gives up
 * waiting and releases the record never leaves the thread writing freed
 * memory.
 */
#include "libpal/os/os_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "libpal/env/malloc.h"
#include "libpal/env/os_lock.h"
#include "libpal/env/os_log.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_safe.h"

#define TAG "pal"

struct os_thread {
    pthread_t handle;
    uint8_t joined;           /* 1 once os_thread_wait joined the thread */
    uint8_t detached;         /* 1 once the thread was detached */
    os_cond *exit_event;      /* signalled when the function has returned */
    int done;                 /* the latch, under exit_event's mutex */
    std::atomic<int> refs;    /* owner + running thread */
};

typedef struct os_thread_start {
    char name[OS_THREAD_NAME_SIZE];
    os_thread_func func;
    void *arg;
    os_thread_attr attr; /* kept, not interpreted */
    os_thread *self;
} os_thread_start;

/* Drops one reference; the last one frees the event and the record. */
static void thread_unref(os_thread *t)
{
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    os_cond_free(t->exit_event);
    t->refs.~atomic();
    os_free(t);
}

/* The thread's last steps: they run when the function returns and also
 * while os_thread_self_exit unwinds the thread. */
struct thread_end_guard {
    os_thread *t;
    ~thread_end_guard()
    {
        os_thread_name_del();
        os_cond_lock(t->exit_event);
        t->done = 1;
        os_cond_broadcast(t->exit_event);
        os_cond_unlock(t->exit_event);
        thread_unref(t);
    }
};

/* The main thread's nice value (the process's), or 0 when it cannot be
 * read. */
static int thread_base_nice(void)
{
    errno = 0;
    int base = getpriority(PRIO_PROCESS, (id_t)getpid());
    return errno == 0 ? base : 0;
}

/* The system's scheduling attributes of a thread (sched_setattr, the
 * first version of the record, which every kernel that has the call
 * takes). */
typedef struct thread_attr_sys {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime; /* under a normal policy: the thread's time slice, ns (0: the system's) */
    uint64_t deadline;
    uint64_t period;
} thread_attr_sys;

/* Thread tid's attributes: 0, or -1 where the system has no such call.
 * Under a normal policy runtime is the slice the thread runs with (its own
 * or the system's), or 0 where the system keeps no slice per thread. */
static int thread_attr_of(pid_t tid, thread_attr_sys *a)
{
    memset(a, 0, sizeof(*a));
    return syscall(SYS_sched_getattr, tid, a, sizeof(*a), 0) == 0 ? 0 : -1;
}

/* The calling thread's attributes (thread_attr_of). */
static int thread_attr_get(thread_attr_sys *a)
{
    return thread_attr_of((pid_t)syscall(SYS_gettid), a);
}

/* A time slice of slice_us microseconds (0: the system's own) for the
 * calling thread under the normal policy, its nice value kept: 1 when it
 * reads back so, else 0 (an older kernel takes the call and keeps no slice
 * per thread; it then reads back as 0). */
static int thread_take_slice(uint32_t slice_us)
{
    thread_attr_sys a;
    if (thread_attr_get(&a) != 0 || a.policy != SCHED_OTHER)
        return 0;
    a.size = sizeof(a);
    a.flags = 0;
    a.runtime = (uint64_t)slice_us * 1000u;
    if (syscall(SYS_sched_setattr, (pid_t)syscall(SYS_gettid), &a, 0) != 0)
        return 0;
    return thread_attr_get(&a) == 0 && a.runtime == (uint64_t)slice_us * 1000u;
}

/* A raised creator's priority is its own: the calling new thread leaves
 * a real-time policy it inherited (a raised thread asks the system to
 * reset it at creation already), a nice value above the process's and a
 * time slice of its own. */
static void thread_unraise(void)
{
    id_t tid = (id_t)syscall(SYS_gettid);
    int policy = sched_getscheduler((pid_t)tid);
    if (policy == SCHED_RR || policy == SCHED_FIFO) {
        struct sched_param sp = {};
        syscall(SYS_sched_setscheduler, (pid_t)tid, SCHED_OTHER, &sp);
    }
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && nice < thread_base_nice())
        setpriority(PRIO_PROCESS, tid, thread_base_nice());
    thread_attr_sys a, main;
    if (thread_attr_get(&a) == 0 && a.policy == SCHED_OTHER &&
        thread_attr_of((pid_t)getpid(), &main) == 0 && a.runtime != main.runtime)
        thread_take_slice(0);
}

static void *os_thread_entry(void *p)
{
    os_thread_start *sb = (os_thread_start *)p;
    os_thread_func func = sb->func;
    void *arg = sb->arg;
    int32_t r;

    /* Stops are cooperative; see os_thread.h. */
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
    thread_unraise();
    os_thread_name_set(sb->name);
    thread_end_guard guard{sb->self};
    os_free(sb);
    r = func(arg);
    return (void *)(intptr_t)(int64_t)r;
}

/* The stack size for a request of 0: KR_THREAD_STACK_SIZE, else 256 KiB. */
static uint32_t thread_stack_size(uint32_t stack_size)
{
    if (stack_size != 0)
        return stack_size;
    stack_size = (uint32_t)os_getenv_int("KR_THREAD_STACK_SIZE");
    if (stack_size == 0)
        return OS_THREAD_STACK_DEFAULT;
    log_verb(TAG, "KR_ENV_STACK_SIZE=%d", (int)stack_size);
    return stack_size;
}

/* pthread_create of the entry with SIGINT and SIGTERM blocked in the new
 * thread: the stop signals go to the main thread, which owns the stop and
 * keeps them unblocked (under ThreadSanitizer a stop signal taken by a
 * worker thread was seen held back and never handled). */
static int os_thread_spawn(pthread_t *handle, const pthread_attr_t *pa, os_thread_start *sb)
{
    sigset_t stop, old;
    int rc;

    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    rc = pthread_create(handle, pa, os_thread_entry, sb);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    return rc;
}

os_thread *os_thread_init2(const char *name, os_thread_func func, void *arg, uint32_t stack_size,
                           const os_thread_attr *attr)
{
    os_thread_start *sb = NULL;
    os_thread *t = NULL;
    pthread_attr_t pa;
    int rc;

    if (!OS_ASSERT(TAG, func))
        return NULL;
    sb = (os_thread_start *)os_zalloc(sizeof(*sb));
    if (!sb)
        return NULL;
    str_safecopy(sb->name, sizeof(sb->name), name ? name : "");
    sb->func = func;
    sb->arg = arg;
    if (attr)
        sb->attr = *attr;

    t = (os_thread *)os_zalloc(sizeof(*t));
    if (!t)
        goto fail;
    new (&t->refs) std::atomic<int>(2);
    t->exit_event = os_cond_new();
    if (!t->exit_event)
        goto fail;
    sb->self = t;

    if (pthread_attr_init(&pa) != 0)
        goto fail;
    /* A size the library refuses leaves its default in force. */
    pthread_attr_setstacksize(&pa, thread_stack_size(stack_size));
    rc = os_thread_spawn(&t->handle, &pa, sb);
    pthread_attr_destroy(&pa);
    if (rc != 0) {
        errno = rc;
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "pthread_create name:%s error: ", sb->name);
        goto fail;
    }
    return t;

fail:
    if (t) {
        os_cond_free(t->exit_event);
        t->refs.~atomic();
        os_free(t);
    }
    os_free(sb);
    return NULL;
}

/* Real-time round robin at prio for the calling thread, reset to the
 * normal policy in the threads it starts: 1, or 0 when the system refused.
 * The system call itself: a C library may apply its wrapper to the whole
 * process, and Linux keeps a policy per thread. */
static int thread_take_rt(int prio)
{
    struct sched_param sp = {};
    sp.sched_priority = prio;
    return prio > 0 && syscall(SYS_sched_setscheduler, (pid_t)syscall(SYS_gettid),
                               SCHED_RR | SCHED_RESET_ON_FORK, &sp) == 0;
}

/* The calling thread at the main thread's nice value plus steps (negative:
 * above it), within -20..19: 1, or 0 when the system refused. */
static int thread_take_nice(int steps)
{
    int want = std::clamp(thread_base_nice() + steps, -20, 19);
    return setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), want) == 0;
}

int os_thread_raise_priority(const os_thread_raise *level)
{
    if (thread_take_rt(level->rt_prio))
        return OS_THREAD_RAISED_RT;
    int got = OS_THREAD_RAISED_NONE;
    if (level->nice_steps > 0 && thread_take_nice(-level->nice_steps))
        got |= OS_THREAD_RAISED_NICE;
    if (level->slice_us > 0 && thread_take_slice(level->slice_us))
        got |= OS_THREAD_RAISED_SLICE;
    return got;
}

int os_thread_lower_priority(int steps)
{
    return thread_take_nice(steps) ? 0 : -1;
}

uint32_t os_thread_cpus_usable(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? (uint32_t)n : 1;
}

int os_thread_sched_read(uint32_t tid, os_thread_sched *out)
{
    thread_attr_sys a;
    if (thread_attr_of((pid_t)tid, &a) != 0) {
        /* a system without the call (an emulator's) tells the rest */
        struct sched_param sp = {};
        int policy = sched_getscheduler((pid_t)tid);
        if (policy < 0 || sched_getparam((pid_t)tid, &sp) != 0)
            return -1;
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, (id_t)tid);
        if (errno != 0)
            return -1;
        *out = {policy & ~SCHED_RESET_ON_FORK, sp.sched_priority, nice, 0};
        return 0;
    }
    out->policy = (int)a.policy;
    out->rt_prio = (int)a.priority;
    out->nice = a.nice;
    out->slice_us = a.policy == SCHED_OTHER || a.policy == SCHED_BATCH ? (uint32_t)(a.runtime / 1000u) : 0;
    return 0;
}

/* The text of /proc/self/task/<tid>/<file> into buf (NUL-ended): its
 * length, or -1. */
static ssize_t thread_proc_read(uint32_t tid, const char *file, char *buf, size_t size)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%u/%s", tid, file);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    return n;
}

int os_thread_run_read(uint32_t tid, os_thread_run *out)
{
    char text[512];
    unsigned long long ran, waited;

    if (thread_proc_read(tid, "schedstat", text, sizeof(text)) < 0 ||
        sscanf(text, "%llu %llu", &ran, &waited) != 2)
        return -1;
    /* the state follows the name, which may hold spaces: ") R ..." */
    const char *close_paren =
        thread_proc_read(tid, "stat", text, sizeof(text)) < 0 ? NULL : strrchr(text, ')');
    if (close_paren == NULL || close_paren[1] != ' ')
        return -1;
    out->ran_ns = ran;
    out->waited_ns = waited;
    out->runnable = close_paren[2] == 'R';
    return 0;
}

os_thread *os_thread_init(const char *name, os_thread_func func, void *arg, uint32_t stack_size)
{
    return os_thread_init2(name, func, arg, stack_size, NULL);
}

/* Waits for the latch with the condition's mutex held: 0 when set, -2 when
 * the time ran out, -1 when the wait failed. */
static int thread_wait_done(os_thread *t, uint32_t timeout_ms)
{
    const uint64_t end = os_mono_ms() + timeout_ms;
    int rc = 0;

    if (!os_cond_lock(t->exit_event))
        return -1;
    while (!t->done && rc == 0) {
        uint32_t ms = OS_WAIT_FOREVER;
        if (timeout_ms != OS_WAIT_FOREVER) {
            int64_t left = (int64_t)(end - os_mono_ms());
            if (left <= 0) {
                rc = OS_WAIT_TIMEOUT;
                break;
            }
            ms = (uint32_t)left;
        }
        rc = os_cond_wait_locked(t->exit_event, ms);
        if (rc == OS_WAIT_TIMEOUT && timeout_ms != OS_WAIT_FOREVER && os_mono_ms() < end)
            rc = 0; /* the realtime clock moved: wait for the rest */
    }
    if (t->done)
        rc = 0;
    os_cond_unlock(t->exit_event);
    return rc;
}

int os_thread_wait(os_thread *thread, uint32_t timeout_ms, int32_t *result)
{
    void *value = NULL;
    int rc;

    if (!OS_ASSERT(TAG, thread))
        return -1;
    if (thread->joined || thread->detached)
        return -1;
    rc = thread_wait_done(thread, timeout_ms);
    if (rc != 0)
        return rc;
    rc = pthread_join(thread->handle, &value);
    if (rc != 0) {
        log_warn(TAG, "pthread_join ret=%d failed", rc);
        pthread_detach(thread->handle);
        thread->detached = 1;
        return -1;
    }
    thread->joined = 1;
    if (result)
        *result = (int32_t)(intptr_t)value;
    return 0;
}

int os_thread_kill(os_thread *thread)
{
    if (!OS_ASSERT(TAG, thread))
        return -1;
    if (thread->joined || thread->detached)
        return -1;
    return pthread_cancel(thread->handle) == 0 ? 0 : -1;
}

int os_thread_exit(os_thread *thread)
{
    if (!thread)
        return -1;
    if (!thread->joined && !thread->detached) {
        pthread_detach(thread->handle);
        thread->detached = 1;
    }
    thread_unref(thread);
    return 0;
}

int os_thread_wait_kill_exit(os_thread *thread, uint32_t timeout_ms, int32_t *result)
{
    int rc;

    if (!OS_ASSERT(TAG, thread))
        return -1;
    rc = os_thread_wait(thread, timeout_ms, result);
    if (rc < 0)
        os_thread_kill(thread);
    os_thread_exit(thread);
    return rc;
}

void os_thread_self_exit(int32_t value)
{
    pthread_exit((void *)(intptr_t)(int64_t)value);
}
