#include <gtest/gtest.h>
#include <signal.h>

#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "common/emulator.h"
#include "common/fork_child.h"
#include "common/log_capture.h"
#include "common/sanitizer.h"
#include "libpal/env/os_lock.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_thread.h"

namespace {

void wait_for(const std::atomic<int> &flag)
{
    while (!flag.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

/* A thread that runs until its stop flag is set, as every owner's threads
 * do; it reports that it started and that it returned. */
struct worker {
    std::atomic<int> started{0};
    std::atomic<int> stop{0};
    std::atomic<int> returned{0};

    static int32_t run(void *p)
    {
        worker *w = (worker *)p;
        w->started = 1;
        while (!w->stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        w->returned = 1;
        return 11;
    }
    /* After the function returned, give the thread time for its last steps
     * (name removal, exit signal, release) so the sanitizer sees them. */
    void finish()
    {
        stop = 1;
        wait_for(returned);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
};

} // namespace

TEST(os_thread, result_of_a_thread_that_ended_before_the_wait)
{
    static std::atomic<int> ran;
    for (int32_t want : {7, -5, 0}) {
        ran = 0;
        os_thread *t = os_thread_init(
            "quick", [](void *a) -> int32_t { ran = 1; return (int32_t)(intptr_t)a; },
            (void *)(intptr_t)want, 0);
        ASSERT_NE(t, nullptr);
        wait_for(ran);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); /* signalled before we wait */
        int32_t r = 1234;
        EXPECT_EQ(os_thread_wait(t, OS_WAIT_FOREVER, &r), 0);
        EXPECT_EQ(r, want);
        EXPECT_EQ(os_thread_wait(t, 10, &r), -1); /* already joined */
        EXPECT_EQ(os_thread_kill(t), -1);
        EXPECT_EQ(os_thread_exit(t), 0); /* joined: only frees */
    }
}

/* The stop signals are left to the thread that created the workers: a
 * new thread has SIGINT and SIGTERM blocked, its creator's mask is kept. */
TEST(os_thread, stop_signals_blocked_in_new_threads_only)
{
    static std::atomic<int> blocked;
    blocked = -1;
    os_thread *t = os_thread_init(
        "mask",
        [](void *) -> int32_t {
            sigset_t cur;
            pthread_sigmask(SIG_SETMASK, NULL, &cur);
            blocked = sigismember(&cur, SIGINT) + sigismember(&cur, SIGTERM);
            return 0;
        },
        NULL, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_thread_wait(t, OS_WAIT_FOREVER, NULL), 0);
    EXPECT_EQ(os_thread_exit(t), 0);
    EXPECT_EQ(blocked.load(), 2);
    sigset_t cur;
    pthread_sigmask(SIG_SETMASK, NULL, &cur);
    EXPECT_EQ(sigismember(&cur, SIGINT) + sigismember(&cur, SIGTERM), 0);
}

TEST(os_thread, timed_wait_then_cooperative_stop)
{
    worker w;
    os_thread *t = os_thread_init("slow", worker::run, &w, 0);
    ASSERT_NE(t, nullptr);
    wait_for(w.started);

    int32_t r = 99;
    EXPECT_EQ(os_thread_wait(t, 50, &r), -2);
    EXPECT_EQ(r, 99);
    EXPECT_EQ(os_thread_wait(t, 0, &r), -2); /* not joined, not detached */

    /* The owner's stop flag ends it; the latch holds the end for the wait. */
    w.stop = 1;
    EXPECT_EQ(os_thread_wait_kill_exit(t, OS_WAIT_FOREVER, &r), 0);
    EXPECT_EQ(r, 11);
}

TEST(os_thread, record_outlives_a_timed_out_stop)
{
    /* The owner gives up: wait times out, the cancel request stays pending
     * (cancellation is disabled in the thread) and the record is released
     * while the thread still runs. Its last steps must not touch freed
     * memory (the sanitizer build checks this). */
    worker w;
    os_thread *t = os_thread_init("stuck", worker::run, &w, 0);
    ASSERT_NE(t, nullptr);
    wait_for(w.started);
    int32_t r = 99;
    EXPECT_EQ(os_thread_wait_kill_exit(t, 30, &r), -2);
    EXPECT_EQ(r, 99);
    EXPECT_EQ(w.returned.load(), 0); /* not cancelled behind its back */
    w.finish();
    EXPECT_EQ(w.returned.load(), 1);
}

TEST(os_thread, kill_is_pending_until_the_thread_allows_it)
{
    worker w;
    os_thread *t = os_thread_init("nocancel", worker::run, &w, 0);
    ASSERT_NE(t, nullptr);
    wait_for(w.started);
    EXPECT_EQ(os_thread_kill(t), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(w.returned.load(), 0);
    w.stop = 1;
    int32_t r = 0;
    EXPECT_EQ(os_thread_wait(t, OS_WAIT_FOREVER, &r), 0);
    EXPECT_EQ(r, 11); /* it returned normally */
    EXPECT_EQ(os_thread_exit(t), 0);
}

TEST(os_thread, kill_cancels_where_the_thread_enables_it)
{
    static std::atomic<int> started, unwound;
    started = 0;
    unwound = 0;
    os_thread *t = os_thread_init(
        "cancellable",
        [](void *) -> int32_t {
            struct on_unwind {
                ~on_unwind() { unwound = 1; }
            } u;
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
            started = 1;
            for (;;) { /* a cancellation point holding no lock */
                pthread_testcancel();
                sched_yield();
            }
            return 0;
        },
        NULL, 0);
    ASSERT_NE(t, nullptr);
    wait_for(started);
    EXPECT_EQ(os_thread_wait_kill_exit(t, 20, NULL), -2);
    wait_for(unwound); /* the cancel unwound the function */
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

TEST(os_thread, self_exit_still_signals_the_owner)
{
    static std::atomic<int> after;
    after = 0;
    os_thread *t = os_thread_init(
        "self_exit",
        [](void *) -> int32_t {
            os_thread_self_exit(9);
            after = 1;
            return 1;
        },
        NULL, 0);
    ASSERT_NE(t, nullptr);
    int32_t r = 0;
    /* Without the exit signal this wait would never end. */
    EXPECT_EQ(os_thread_wait(t, 5000, &r), 0);
    EXPECT_EQ(r, 9);
    EXPECT_EQ(after.load(), 0);
    os_thread_exit(t);
}

TEST(os_thread, exit_detaches_a_thread_never_waited_for)
{
    worker w;
    os_thread *t = os_thread_init("detach", worker::run, &w, 0);
    ASSERT_NE(t, nullptr);
    wait_for(w.started);
    EXPECT_EQ(os_thread_exit(t), 0);
    w.finish();
    EXPECT_EQ(os_thread_exit(NULL), -1);
}

namespace {

struct label_probe {
    std::string label;
    std::string tid;
    size_t stack = 0;
    static int32_t run(void *p)
    {
        label_probe *lp = (label_probe *)p;
        char buf[256];
        lp->label = os_thread_name_get(buf, sizeof(buf));
        lp->tid = std::to_string(os_gettid());
        pthread_attr_t a;
        if (pthread_getattr_np(pthread_self(), &a) == 0) {
            pthread_attr_getstacksize(&a, &lp->stack);
            pthread_attr_destroy(&a);
        }
        return 0;
    }
};

label_probe probe(const std::string &name, uint32_t stack_size)
{
    label_probe lp;
    os_thread *t = os_thread_init(name.c_str(), label_probe::run, &lp, stack_size);
    EXPECT_NE(t, nullptr);
    if (t) {
        EXPECT_EQ(os_thread_wait_kill_exit(t, OS_WAIT_FOREVER, NULL), 0);
    }
    return lp;
}

} // namespace

TEST(os_thread, registered_label)
{
    log_capture cap;
    struct {
        std::string name;
        std::string want_prefix; /* label before "_xxxx_<tid>" */
    } cases[] = {
        {"db_worker", "db_worker"},
        {std::string(255, 'a'), std::string(63, 'a')}, /* kept whole, cut to the label size */
        {std::string(256, 'b'), ""},                    /* too long for the start block */
    };
    for (const auto &c : cases) {
        label_probe lp = probe(c.name, 0);
        if (c.name.size() < 60) {
            EXPECT_TRUE(std::regex_match(lp.label,
                                         std::regex(c.want_prefix + "_[0-9a-f]{4}_" + lp.tid)))
                << lp.label;
        } else if (c.want_prefix.empty()) {
            EXPECT_TRUE(std::regex_match(lp.label, std::regex("_[0-9a-f]{4}_" + lp.tid)))
                << lp.label;
        } else {
            EXPECT_EQ(lp.label, c.want_prefix + "_" + lp.tid);
        }
    }
}

TEST(os_thread, stack_size_from_caller_variable_or_default)
{
    if (under_tsan)
        GTEST_SKIP() << "ThreadSanitizer changes the stack sizes of the threads it creates";
    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    struct {
        const char *env; /* NULL: unset */
        uint32_t asked;
        size_t want;
        const char *line; /* NULL: no stack line */
    } cases[] = {
        /* Ascending sizes: the C library reuses the stacks of ended
         * threads for requests up to four times smaller. */
        {NULL, 0, 0x40000, NULL},
        {"0", 0, 0x40000, NULL},
        {"512k", 0, 524288, "KR_ENV_STACK_SIZE=524288"},
        {"1M", 512 * 1024, 524288, NULL}, /* the caller's size wins */
        {"1M", 0, 1048576, "KR_ENV_STACK_SIZE=1048576"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        if (c.env)
            setenv("KR_THREAD_STACK_SIZE", c.env, 1);
        else
            unsetenv("KR_THREAD_STACK_SIZE");
        cap.clear();
        label_probe lp = probe("stack", c.asked);
        EXPECT_EQ(lp.stack, c.want);
        if (c.line)
            EXPECT_TRUE(cap.has(c.line)) << cap.text();
        else
            EXPECT_FALSE(cap.has("KR_ENV_STACK_SIZE")) << cap.text();
    }
    unsetenv("KR_THREAD_STACK_SIZE");
}

TEST(os_thread, failed_creation_logs_and_returns_null)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not mix with the sanitizer's shadow memory";
#else
    if (under_emulator())
        GTEST_SKIP() << "qemu-user does not apply an address-space limit to the program it runs";
    int st = fork_child([] {
        log_capture cap;
        struct rlimit rl = {1u << 30, 1u << 30};
        if (setrlimit(RLIMIT_AS, &rl) != 0)
            return 10;
        os_thread *t = os_thread_init("too_big", worker::run, NULL, 0xF0000000u);
        if (t)
            return 11;
        if (!cap.has("pthread_create name:too_big error: "))
            return 12;
        return 0;
    });
    EXPECT_EQ(child_exit_code(st), 0);
#endif
}

namespace {

/* The calling thread's nice value and policy, read back from the system. */
struct own_sched {
    int nice, policy;
};
own_sched own_sched_now()
{
    pid_t tid = (pid_t)syscall(SYS_gettid);
    return {getpriority(PRIO_PROCESS, (id_t)tid), sched_getscheduler(tid)};
}

own_sched g_child_sched;
os_thread_sched g_child_read;
int32_t note_sched(void *)
{
    g_child_sched = own_sched_now();
    os_thread_sched_read((uint32_t)syscall(SYS_gettid), &g_child_read);
    return 0;
}

} // namespace

/* A raised thread runs at the level it asked for as far as the process
 * may, as the system reports it (os_thread_sched_read agreeing with
 * getpriority and sched_getscheduler): real-time round robin at the
 * level's priority (as root), or its nice steps up and its short slice
 * (the slice where the system keeps one per thread), or as before; a
 * level without a real-time priority takes the nice steps even as root; a
 * lowered thread runs its steps below the process. The threads a raised
 * thread starts run at the process's policy, nice value and slice. Each case in a child: priorities cannot be lowered back
 * in the test process; as root a second child runs as nobody. */
TEST(os_thread_priority, raised_read_back_from_the_system)
{
    auto check = [] {
        const int base = getpriority(PRIO_PROCESS, 0);
        os_thread_sched main = {};
        if (os_thread_sched_read((uint32_t)getpid(), &main) != 0)
            return 9;
        const struct {
            os_thread_raise level;
            int lowered; /* nice steps down instead of a raise */
        } cases[] = {{{3, 7, 100}, 0}, {{0, 4, 0}, 0}, {{0, 0, 100}, 0}, {{0, 0, 0}, 0},
                     {{0, 0, 0}, 5}};
        int i = 0;
        for (const auto &c : cases) {
            i++;
            own_sched got{}, child{};
            os_thread_sched read{}, child_read{};
            int level = -1, read_rc = -1;
            std::thread([&] {
                if (c.lowered)
                    level = os_thread_lower_priority(c.lowered) == 0 ? OS_THREAD_RAISED_NONE : -1;
                else
                    level = os_thread_raise_priority(&c.level);
                got = own_sched_now();
                read_rc = os_thread_sched_read((uint32_t)syscall(SYS_gettid), &read);
                os_thread *t = os_thread_init("child", note_sched, nullptr, 0);
                os_thread_wait_kill_exit(t, 5000, nullptr);
                child = g_child_sched;
                child_read = g_child_read;
            }).join();
            const int rc = 10 * i;
            if (read_rc != 0 || read.nice != got.nice ||
                read.policy != (got.policy & ~SCHED_RESET_ON_FORK))
                return rc + 1;
            if (geteuid() == 0 && !c.lowered && (c.level.rt_prio || c.level.nice_steps) &&
                level == OS_THREAD_RAISED_NONE)
                return rc + 2;
            if (level == OS_THREAD_RAISED_RT &&
                (got.policy != (SCHED_RR | SCHED_RESET_ON_FORK) || read.rt_prio != c.level.rt_prio))
                return rc + 3;
            const int want_nice = level & OS_THREAD_RAISED_NICE
                                      ? std::max(base - c.level.nice_steps, -20)
                                      : std::min(base + c.lowered, 19);
            if (level != OS_THREAD_RAISED_RT && (got.policy != SCHED_OTHER || got.nice != want_nice))
                return rc + 4;
            if (level != OS_THREAD_RAISED_RT &&
                read.slice_us != (level & OS_THREAD_RAISED_SLICE ? c.level.slice_us : main.slice_us))
                return rc + 5;
            if (child.policy != SCHED_OTHER || child.nice != std::max(base, got.nice) ||
                child_read.slice_us != main.slice_us)
                return rc + 6;
        }
        return 0;
    };
    EXPECT_EQ(fork_child(check), 0);
    if (geteuid() != 0)
        return;
    /* an ordinary user: no real-time policy, no nice value above the
     * process's unless its limit allows (nobody's does not, usually) */
    int st = fork_child([&] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            return 99;
        struct rlimit rt = {};
        if (getrlimit(RLIMIT_RTPRIO, &rt) == 0 && rt.rlim_cur > 0)
            return 98;
        return check();
    });
    if (st == 99)
        GTEST_SKIP() << "cannot become nobody";
    EXPECT_EQ(st, 0);
}
