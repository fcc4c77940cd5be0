/* app_sched.cpp -- who runs ahead of whom in the daemon (see app_sched.h).
 *
 * The intake's and the writer's start procedures raise their own thread
 * and publish its id and what the raise gave; the readers' start procedure
 * lowers a reader while the intake could not be raised. The start line is
 * made from what the system reports for the two threads. The brake reads
 * the receive buffers (udp_zlx_behind), how long the intake has waited
 * runnable for a processor and, while the writer's backlog is over its
 * mark, how long the writer has, each looked at by whichever caller finds
 * the last look old enough.
 */
#include "zlxd/app_sched.h"

#include <inttypes.h>
#include <sched.h>
#include <stdio.h>

#include <atomic>

#include "liblog/log2.h"
#include "libnet/sock_event.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libqsvd/qsv.h"
#include "zlxd/db_intake.h"
#include "zlxd/udp_zlx.h"

#define TAG "main"

#define APP_SCHED_TEXT_SIZE 96 /* one thread's part of the start line */

/* A raised thread as its start procedure left it: its id (0: it has not
 * started) and what the raise gave, written by the thread, read by any;
 * and the last look at it: when (monotonic ms), the time it had run and
 * waited for a processor then (ns), and whether it wanted one. Any caller
 * of the brake takes the next look; the time is claimed before the look. */
typedef struct app_sched_thread {
    std::atomic<uint32_t> tid;
    std::atomic<int> raised;
    std::atomic<uint64_t> look_ms;
    std::atomic<uint64_t> ran_ns;
    std::atomic<uint64_t> wait_ns;
    std::atomic<int> wanting;
} app_sched_thread;

static app_sched_thread g_sched_intake;
static app_sched_thread g_sched_writer;

static const os_thread_raise g_sched_raise = {APP_SCHED_RT_PRIO, APP_SCHED_RAISE_STEPS,
                                              APP_SCHED_SLICE_US};

/* Whether the intake has started and could not be put above the readers'
 * weight (no real-time policy, no nice steps). */
static bool app_sched_intake_unraised(void)
{
    return g_sched_intake.tid.load() != 0 &&
           (g_sched_intake.raised.load() & (OS_THREAD_RAISED_RT | OS_THREAD_RAISED_NICE)) == 0;
}

/* Raises the calling thread and publishes it in t. */
static void app_sched_raise_self(app_sched_thread *t)
{
    t->look_ms.store(0);
    t->raised.store(os_thread_raise_priority(&g_sched_raise));
    t->tid.store(os_gettid());
}

/* The loaders' slots: one a processor the daemon may use; one processor
 * fewer (at least one) while the intake runs at the readers' weight, so
 * that the loaders never want every processor the intake may run on. */
static void app_sched_set_slots(void)
{
    uint32_t cpus = os_thread_cpus_usable();

    qsv_set_loader_slots(app_sched_intake_unraised() && cpus > 1 ? cpus - 1 : cpus);
}

/* The event thread's start procedure: it reads the intake's sockets. */
static void app_sched_intake_start(void)
{
    app_sched_raise_self(&g_sched_intake);
    app_sched_set_slots();
}

void app_sched_writer_start(void)
{
    app_sched_raise_self(&g_sched_writer);
}

/* The readers' start procedure: below the daemon while the intake runs at
 * its priority, else at the daemon's own weight. */
static void app_sched_reader_start(void)
{
    if (app_sched_intake_unraised())
        os_thread_lower_priority(APP_SCHED_READER_STEPS);
}

void app_sched_init(void)
{
    sock_env_set_thread_start(app_sched_intake_start);
    qsv_set_reader_start(app_sched_reader_start);
    app_sched_set_slots();
}

/* How thread t runs, read back from the system, as a text for the start
 * line ("real-time priority 1 (SCHED_RR)", "nice -10 (SCHED_OTHER)"). 0,
 * or -1 ("not known") when it has not started or cannot be read. */
static int app_sched_text(const app_sched_thread *t, char *text, size_t size)
{
    os_thread_sched s;
    uint32_t tid = t->tid.load();

    if (tid == 0 || os_thread_sched_read(tid, &s) != 0) {
        snprintf(text, size, "not known");
        return -1;
    }
    if (s.policy == SCHED_RR || s.policy == SCHED_FIFO) {
        snprintf(text, size, "real-time priority %d (%s)", s.rt_prio,
                 s.policy == SCHED_RR ? "SCHED_RR" : "SCHED_FIFO");
        return 0;
    }
    const char *policy = s.policy == SCHED_OTHER   ? "SCHED_OTHER"
                         : s.policy == SCHED_BATCH ? "SCHED_BATCH"
                                                   : "SCHED_IDLE";
    if (s.slice_us)
        snprintf(text, size, "nice %d (%s, a time slice of %" PRIu32 " us)", s.nice, policy,
                 s.slice_us);
    else
        snprintf(text, size, "nice %d (%s)", s.nice, policy);
    return 0;
}

/* Waits up to wait_ms for thread t to have started: 1 when it has. */
static int app_sched_wait(const app_sched_thread *t, uint32_t wait_ms)
{
    uint64_t end = os_mono_ms() + wait_ms;

    while (t->tid.load() == 0 && os_mono_ms() < end)
        os_msleep(2);
    return t->tid.load() != 0;
}

int app_sched_say(int writer, uint32_t wait_ms)
{
    char intake[APP_SCHED_TEXT_SIZE], written[APP_SCHED_TEXT_SIZE];
    int rc = 0;

    app_sched_wait(&g_sched_intake, wait_ms);
    if (writer)
        app_sched_wait(&g_sched_writer, wait_ms);
    rc |= app_sched_text(&g_sched_intake, intake, sizeof(intake));
    if (writer)
        rc |= app_sched_text(&g_sched_writer, written, sizeof(written));
    else
        snprintf(written, sizeof(written), "not running");
    if (app_sched_intake_unraised())
        log_info(TAG,
                 "threads: the intake runs at %s, the writer at %s; the viewers' readers run %d "
                 "nice steps below the daemon (raising the intake needs root, CAP_SYS_NICE, "
                 "RLIMIT_RTPRIO or RLIMIT_NICE) and pause while the intake or the writer waits "
                 "for a processor\n",
                 intake, written, APP_SCHED_READER_STEPS);
    else
        log_info(TAG,
                 "threads: the intake runs at %s, the writer at %s; the viewers' readers run at "
                 "the daemon's own weight and pause while the intake or the writer waits for a "
                 "processor\n",
                 intake, written);
    return rc ? -1 : 0;
}

/* Whether thread t wants a processor: since the last look it waited,
 * ready to run, for at least APP_SCHED_WANT_PCT of the time, or it is
 * ready to run now and has not run since (a wait the system counts only
 * once it ends). The last answer while that look is younger than
 * APP_SCHED_LOOK_MS, or taken by another caller. 0 when the thread has not
 * started or the system does not tell. */
static int app_sched_wants(app_sched_thread *t)
{
    uint64_t now = os_mono_ms();
    uint64_t last = t->look_ms.load();
    uint32_t tid = t->tid.load();
    os_thread_run run;

    if (tid == 0)
        return 0;
    if (now < last + APP_SCHED_LOOK_MS || !t->look_ms.compare_exchange_strong(last, now))
        return t->wanting.load();
    if (os_thread_run_read(tid, &run) != 0) {
        t->wanting.store(0);
        return 0;
    }
    uint64_t waited = t->wait_ns.exchange(run.waited_ns);
    uint64_t ran = t->ran_ns.exchange(run.ran_ns);
    /* the first look, or one after a long quiet time, only sets the marks */
    int wants = last != 0 && now - last <= 20 * APP_SCHED_LOOK_MS &&
                ((run.waited_ns > waited &&
                  (run.waited_ns - waited) * 100 >= (now - last) * 1000000ull * APP_SCHED_WANT_PCT) ||
                 (run.runnable && run.ran_ns == ran));
    t->wanting.store(wants);
    return wants;
}

int app_sched_behind(void)
{
    if (udp_zlx_behind() || app_sched_wants(&g_sched_intake))
        return 1;
    return db_behind() && app_sched_wants(&g_sched_writer);
}
