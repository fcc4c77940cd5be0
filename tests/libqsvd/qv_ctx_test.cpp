/* qsvp session contexts: the idle-stop window under an injected clock, the
 * "check_timer" thread, and the shutdown sweep freeing every context
 * exactly once while sessions end on their own. */
#include "libqsvd/qv_ctx.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libqsvd/qsv.h"
#include "libqsvd/qsvd.h"

namespace {

std::atomic<uint64_t> g_now{50000000};
uint64_t fake_clock(void) { return g_now.load(); }

uint32_t stop_of(qv_ctx *ctx) { return __atomic_load_n(&ctx->conn.stop, __ATOMIC_ACQUIRE); }

class QvCtxTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        qv_ctx_exit();
        qv_ctx_set_clock(nullptr);
        qv_ctx_check_ms = QV_CTX_CHECK_MS;
        qv_ctx_set_idle_timeout(0);
    }
};

TEST_F(QvCtxTest, IdleStopWindow)
{
    qv_ctx_set_clock(fake_clock);
    qv_ctx_set_idle_timeout(0);  // no timer thread: the test runs the checks
    ASSERT_EQ(qv_ctx_init(), 0);
    qv_ctx_set_idle_timeout(600000);

    qv_ctx *busy = qv_ctx_alloc();
    qv_ctx *silent = qv_ctx_alloc();
    qv_ctx *late = qv_ctx_alloc();
    ASSERT_TRUE(busy && silent && late);
    EXPECT_EQ(qv_ctx_count(), 3u);
    uint64_t start = g_now;
    uint64_t silent_at = 0, late_at = 0;
    // Checks every 5 s for an hour; "busy" sends a request every 9 minutes;
    // "late" sends its first one 3 s after the accept, then nothing.
    for (uint64_t t = 0; t <= 3600000; t += 1000) {
        g_now = start + t;
        if (t % 540000 == 0 && t)
            qv_ctx_touch(busy);
        if (t == 3000) {
            EXPECT_EQ(stop_of(late), 0u);  // served: its accept time counts
            qv_ctx_touch(late);
        }
        if (t % 5000 == 0)
            os_timer_task_func(nullptr);
        if (!silent_at && stop_of(silent))
            silent_at = t;
        if (!late_at && stop_of(late))
            late_at = t;
    }
    EXPECT_EQ(stop_of(busy), 0u);
    EXPECT_EQ(stop_of(silent), (uint32_t)QV_STOP_IDLE);
    EXPECT_GT(silent_at, 600000u);
    EXPECT_LE(silent_at, 605000u);
    EXPECT_GT(late_at, 603000u);
    EXPECT_LE(late_at, 608000u);

    // A context stopped for the shutdown keeps that reason.
    qv_ctx *sd = qv_ctx_alloc();
    __atomic_store_n(&sd->conn.stop, QV_STOP_SHUTDOWN, __ATOMIC_RELEASE);
    g_now += 700000;
    os_timer_task_func(nullptr);
    EXPECT_EQ(stop_of(sd), (uint32_t)QV_STOP_SHUTDOWN);

    // The last checks left every context to its own thread: none is freed.
    EXPECT_EQ(qv_ctx_count(), 4u);
    qv_ctx_free(silent);
    EXPECT_EQ(qv_ctx_count(), 3u);
}

// The idle check hands the heaps' free room back only once no session has
// been open for a whole check: a trim while sessions come and go holds every
// heap's lock, the intake's among them, and the next sessions reuse the room.
TEST_F(QvCtxTest, HeapsAreTrimmedOnceNoSessionIsLeft)
{
    ASSERT_EQ(qsv_give_back_start(), 0);
    qv_ctx_set_clock(fake_clock);
    qv_ctx_set_idle_timeout(0);  // no timer thread: the test runs the checks
    ASSERT_EQ(qv_ctx_init(), 0);
    qv_ctx_set_idle_timeout(600000);
    auto check = [] { os_timer_task_func(nullptr); };
    check();  // settles what earlier tests' sessions left to the checks
    check();
    uint64_t base = qsv_heap_trims();
    auto trims = [&] { return qsv_heap_trims() - base; };

    check();  // nothing has ended since
    EXPECT_EQ(trims(), 0u);
    qv_ctx *a = qv_ctx_alloc(), *b = qv_ctx_alloc();
    ASSERT_TRUE(a && b);
    qv_ctx_free(a);
    check();
    check();  // one still open: nothing
    EXPECT_EQ(trims(), 0u);
    qv_ctx_free(b);
    check();  // the last one ended since the last look
    EXPECT_EQ(trims(), 0u);
    check();  // a whole check with none open
    EXPECT_EQ(trims(), 1u);
    check();  // nothing new ended
    EXPECT_EQ(trims(), 1u);

    qv_ctx_free(qv_ctx_alloc());  // a session came and went between checks
    check();
    EXPECT_EQ(trims(), 1u);
    qv_ctx *c = qv_ctx_alloc();  // the next opens before the check after
    check();
    EXPECT_EQ(trims(), 1u);
    qv_ctx_free(c);
    check();
    check();
    EXPECT_EQ(trims(), 2u);
    qsv_exit();  // ends the worker
}

// A check running while contexts are taken never finds a new one idle
// (the pool shows a context before its taker could mark the time).
TEST_F(QvCtxTest, NewContextsAreNeverIdle)
{
    qv_ctx_set_clock(fake_clock);
    qv_ctx_set_idle_timeout(0);  // no timer thread: the test runs the checks
    ASSERT_EQ(qv_ctx_init(), 0);
    qv_ctx_set_idle_timeout(600000);
    std::atomic<bool> done{false};
    std::thread checker([&] {
        while (!done.load())
            os_timer_task_func(nullptr);
    });
    std::vector<qv_ctx *> all;
    for (int i = 0; i < 3000; i++)
        all.push_back(qv_ctx_alloc());
    done = true;
    checker.join();
    int stopped = 0;
    for (qv_ctx *c : all) {
        ASSERT_NE(c, nullptr);
        stopped += stop_of(c) != 0;
    }
    EXPECT_EQ(stopped, 0);
    for (qv_ctx *c : all)
        qv_ctx_free(c);
}

TEST_F(QvCtxTest, CheckTimerThreadOnlyWithAnIdleTimeout)
{
    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    qv_ctx_set_idle_timeout(0);
    ASSERT_EQ(qv_ctx_init(), 0);
    EXPECT_FALSE(cap.has("timer_interval_ms="));
    qv_ctx_exit();

    qv_ctx_set_idle_timeout(20);
    qv_ctx_check_ms = 10;
    ASSERT_EQ(qv_ctx_init(), 0);
    EXPECT_TRUE(cap.has("timer_interval_ms=10\n"));
    qv_ctx *ctx = qv_ctx_alloc();
    ASSERT_NE(ctx, nullptr);
    for (int i = 0; i < 20000 && !stop_of(ctx); i++)
        os_msleep(1);
    EXPECT_EQ(stop_of(ctx), (uint32_t)QV_STOP_IDLE);
}

TEST_F(QvCtxTest, DumpListsAddressAndPath)
{
    ASSERT_EQ(qv_ctx_init(), 0);
    qv_ctx *a = qv_ctx_alloc();
    qv_ctx *b = qv_ctx_alloc();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->recv_cap, (uint32_t)QV_CTX_RECV_SIZE);
    EXPECT_EQ(a->recv_buf[QV_CTX_RECV_SIZE - 1], 0);
    ASSERT_EQ(os_ipaddr_set(&a->peer, "127.0.0.1", 4321, 0), 1);
    b->path = os_strdup("syslog?filt=x");
    char *text = qv_ctx_dump();
    ASSERT_NE(text, nullptr);
    std::string s(text);
    os_free(text);
    EXPECT_NE(s.find("ctx[0].ip=[127.0.0.1:4321]\nctx[0].file=[]\n"), std::string::npos) << s;
    EXPECT_NE(s.find("ctx[1].file=[syslog?filt=x]\n"), std::string::npos) << s;
}

/* ---- the shutdown sweep ---- */

enum { ENDS_ON_STOP, ENDS_ITSELF, STUCK };

struct session {
    qv_ctx *ctx;
    int kind;
    std::atomic<int> go{0};
    std::atomic<int> leave{0};
};

int32_t session_thread(void *arg)
{
    session *s = (session *)arg;
    while (!s->go)
        os_msleep(1);
    qv_ctx *ctx = s->ctx;
    for (;;) {
        if (s->kind == ENDS_ITSELF && s->leave)
            break;
        if (s->kind != STUCK && stop_of(ctx))
            break;
        if (s->kind == STUCK && s->leave)
            break;
        os_msleep(1);
    }
    qv_ctx_release(ctx);
    return 0;
}

/* Counts the exit callback's "ctx=%p" lines per context. */
std::map<std::string, int> exit_lines()
{
    std::map<std::string, int> m;
    for (const auto &e : log_capture::entries())
        if (e.line.find("ctx=0x") != std::string::npos && e.line.find("idle") == std::string::npos)
            m[e.line.substr(e.line.find("ctx=0x"))]++;
    return m;
}

TEST_F(QvCtxTest, ShutdownFreesEveryContextOnce)
{
    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    ASSERT_EQ(qv_ctx_init(), 0);
    const int n = 24;
    std::vector<session> ss(n);
    for (int i = 0; i < n; i++) {
        session &s = ss[i];
        s.kind = i % 3 == 0 ? ENDS_ITSELF : ENDS_ON_STOP;
        s.ctx = qv_ctx_alloc();
        ASSERT_NE(s.ctx, nullptr);
        s.ctx->path = os_strdup("p");  // freed by the exit callback: twice would show
        s.ctx->thread = os_thread_init("qsv_cli", session_thread, &s, 0);
        ASSERT_NE(s.ctx->thread, nullptr);
        s.go = 1;
    }
    qv_ctx *idle = qv_ctx_alloc();  // a context that never got a thread
    ASSERT_NE(idle, nullptr);
    // Some sessions end on their own while the shutdown runs.
    for (int i = 0; i < n; i += 3)
        ss[i].leave = 1;
    qv_ctx_exit();
    EXPECT_EQ(qv_ctx_count(), 0u);
    auto lines = exit_lines();
    EXPECT_EQ(lines.size(), (size_t)n + 1);
    for (const auto &l : lines)
        EXPECT_EQ(l.second, 1) << l.first;
}

TEST_F(QvCtxTest, ShutdownLeavesAStuckSessionToFreeItself)
{
    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    ASSERT_EQ(qv_ctx_init(), 0);
    session s;
    s.kind = STUCK;
    s.ctx = qv_ctx_alloc();
    s.ctx->thread = os_thread_init("qsv_cli", session_thread, &s, 0);
    ASSERT_NE(s.ctx->thread, nullptr);
    s.go = 1;
    // The sweep waits 1000 ms for the thread, then leaves the context to it;
    // the library's end waits for the thread's own free.
    std::thread releaser([&] {
        while (!log_capture::has("os_thread_wait_kill_exit ret="))
            os_msleep(1);
        s.leave = 1;
    });
    qv_ctx_exit();
    releaser.join();
    EXPECT_EQ(qv_ctx_count(), 0u);
    auto lines = exit_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.begin()->second, 1);
}

}  // namespace
