/* os_thread.h -- named threads.
 *
 * Every thread of the system other than "main" is made here. A thread has a
 * name, a function, an argument and a stack size. While it runs, its name is
 * registered for the log (libpal/env/tid_name.h); when its function returns
 * it signals an exit event, which its owner waits on with a timeout before
 * joining it.
 *
 * Owners stop their threads cooperatively: they set a stop flag of their
 * own, then call os_thread_wait_kill_exit with a timeout.
 *
 * The exit event is latched: a wait that starts after the function has
 * returned returns at once. The record is shared by the owner and the
 * thread: os_thread_exit releases the owner's part, and a thread that still
 * runs after a timed-out wait keeps its own part alive until its last step,
 * so it never touches freed memory.
 *
 * Cancellation: threads run with cancellation disabled, because a thread
 * cancelled inside the log call, an allocator or a database call would
 * leave their locks held and stop the process at its next log line. A
 * cancellation request (os_thread_kill) therefore stays pending and takes
 * effect only where the thread function itself enables cancellation
 * (pthread_setcancelstate) around code that holds no lock.
 */
#ifndef LIBPAL_OS_OS_THREAD_H
#define LIBPAL_OS_OS_THREAD_H

#include <stdint.h>

/* The default stack size when neither the caller nor KR_THREAD_STACK_SIZE
 * gives one: 256 KiB. */
#define OS_THREAD_STACK_DEFAULT 0x40000u

/* Size of the name field of the start block: names of 256 characters or
 * more leave the name empty. */
#define OS_THREAD_NAME_SIZE 256

typedef struct os_thread os_thread;

/* A thread function: takes the argument, returns the thread's result. */
typedef int32_t (*os_thread_func)(void *arg);

/* The caller's attribute record: kept with the start block, it changes
 * nothing in how the thread is made. */
typedef struct os_thread_attr {
    uint64_t w[2];
} os_thread_attr;

/* Creates and starts a named thread running func(arg). stack_size 0 takes
 * KR_THREAD_STACK_SIZE (bytes, with size suffixes such as "1M") when it is
 * set and non-zero, logging "KR_ENV_STACK_SIZE=%d" at verb, else 256 KiB. A
 * stack size the system refuses leaves its own default. attr may be NULL.
 * The thread starts with SIGINT and SIGTERM blocked (the stop signals are
 * the main thread's); the caller's mask stays as it was. Returns the thread record, or NULL (a failed creation logs
 * "pthread_create name:%s error: " with the system error text). */
os_thread *os_thread_init2(const char *name, os_thread_func func, void *arg, uint32_t stack_size,
                           const os_thread_attr *attr);

/* os_thread_init2 without an attribute record. */
os_thread *os_thread_init(const char *name, os_thread_func func, void *arg, uint32_t stack_size);

/* How a thread stands after os_thread_raise_priority: RT alone, or NICE
 * and SLICE each or both, or NONE. */
#define OS_THREAD_RAISED_NONE  0 /* at the process's own priority */
#define OS_THREAD_RAISED_NICE  1 /* the level's nice steps above it */
#define OS_THREAD_RAISED_RT    2 /* real-time round robin at the level's priority */
#define OS_THREAD_RAISED_SLICE 4 /* the level's short time slice */

/* A raise the caller asks for: real-time round robin at rt_prio (1 to 99;
 * 0: not tried), else nice_steps nice steps above the process's main
 * thread (0: not tried) and a time slice of slice_us microseconds (0: not
 * tried). */
typedef struct os_thread_raise {
    int rt_prio;
    int nice_steps;
    uint32_t slice_us;
} os_thread_raise;

/* Gives the calling thread first call on the processor as far as the
 * process may: real-time round robin at level->rt_prio where the process
 * may (root, CAP_SYS_NICE or an RLIMIT_RTPRIO that high, and a scheduler
 * that grants it); else level->nice_steps nice steps above the process's
 * main thread where it may (root, or a nice limit that allows it), and a
 * time slice of level->slice_us under the normal policy, which any
 * process may take where the system keeps slices per thread (Linux 6.12
 * on): a thread with a shorter slice than the one running takes the
 * processor from it when it wakes, rather than waiting for the other's
 * slice to end. Such a thread must block when it has nothing to do: the
 * system holds a real-time thread that never blocks to most of a
 * processor. The threads a raised thread starts run at the process's
 * priority and the system's slice, not at its raised ones. The
 * OS_THREAD_RAISED_* bits the thread now runs with. */
int os_thread_raise_priority(const os_thread_raise *level);

/* Puts the calling thread steps nice steps below the process's main
 * thread (at most nice 19), which any process may. 0, or -1 when the
 * system refused. */
int os_thread_lower_priority(int steps);

/* The processors the calling thread may run on (its affinity, as taskset
 * or a service manager set it), at least 1. */
uint32_t os_thread_cpus_usable(void);

/* A thread's scheduling as the system reports it. */
typedef struct os_thread_sched {
    int policy;  /* SCHED_OTHER, SCHED_RR, ... (SCHED_RESET_ON_FORK cleared) */
    int rt_prio; /* its real-time priority; 0 under a normal policy */
    int nice;    /* its nice value */
    uint32_t slice_us; /* its time slice under a normal policy (its own or the
                        * system's); 0: the system keeps none per thread */
} os_thread_sched;

/* Reads the scheduling of thread tid of this process from the system. 0,
 * or -1 when the thread is gone or cannot be read. */
int os_thread_sched_read(uint32_t tid, os_thread_sched *out);

/* What the system counts of thread tid of this process: the time it has
 * run and the time it has waited, ready to run, for a processor since it
 * started (ns; the wait of a thread that waits now is counted once it
 * runs), and whether it is running or ready to run now. */
typedef struct os_thread_run {
    uint64_t ran_ns;
    uint64_t waited_ns;
    int runnable;
} os_thread_run;

/* Reads thread tid's counts (os_thread_run). 0, or -1 when the system
 * does not tell them. */
int os_thread_run_read(uint32_t tid, os_thread_run *out);

/* Waits until the thread's function has returned, for at most timeout_ms
 * (0xFFFFFFFF: without limit), then joins the thread. 0 when joined (the
 * function's result stored through result when not NULL), OS_WAIT_TIMEOUT
 * (-2) when the time ran out first (the thread is then left running, neither joined nor
 * detached), -1 on any other failure (a failed join logs
 * "pthread_join ret=%d failed" and detaches the thread). */
int os_thread_wait(os_thread *thread, uint32_t timeout_ms, int32_t *result);

/* Asks for cancellation of the thread (pthread_cancel). The request takes
 * effect only where the thread has enabled cancellation (see above).
 * 0, or -1 when the request fails or the thread was already joined or
 * detached. */
int os_thread_kill(os_thread *thread);

/* Releases the owner's record: detaches the thread unless it was joined,
 * and frees the record (at once, or at the thread's end when it still
 * runs). It does not stop the thread. The record must not be used
 * afterwards. 0, or -1 for NULL. */
int os_thread_exit(os_thread *thread);

/* The stop call of every owner: os_thread_wait; when that returns a
 * negative value, os_thread_kill; then, in every case, os_thread_exit.
 * Returns the result of the wait. */
int os_thread_wait_kill_exit(os_thread *thread, uint32_t timeout_ms, int32_t *result);

/* Ends the calling thread at once with value as its result (pthread_exit).
 * The rest of the function is skipped; a thread made here still removes its
 * name and signals its exit event, so its owner's wait returns value. */
void os_thread_self_exit(int32_t value) __attribute__((noreturn));

#endif
