/* Command server: timer runs, messages, posted and cancelled functions,
 * waited calls and what shutdown does with requests still queued. */
#include "libpal/tframe/cmder.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "libpal/env/os_time.h"

namespace {

/* Everything the procedures saw. */
struct seen {
    // Atomic because the server's worker changes them while the test thread polls them.
    std::atomic<int> inits{0}, timers{0}, exits{0}, frees{0};
    // Plain vectors without a lock: tests read them only after cmder_wait_idle or cmder_exit, when
    // the worker is no longer adding to them.
    std::vector<std::string> msgs;
    std::vector<void *> freed;
    // Nonzero makes init_proc ask for a stop, as a server whose initialisation fails would.
    std::atomic<int> refuse{0};
};

// The record of the running test. exit_proc takes no arguments, so the procedures reach it through
// a global instead of the context.
seen *g_seen;

void init_proc(cmder_ctx *ctx)
{
    g_seen->inits++;
    if (g_seen->refuse)
        ctx->stop = 1;
}
void exit_proc(void) { g_seen->exits++; }
void timer_proc(cmder_ctx *ctx) { g_seen->timers++; }
// Stores each message as "id:text", with "(none)" for a null text. The text "reinit" also asks the
// server to run its init again.
void msg_proc(cmder_ctx *ctx, uint32_t id, const char *text)
{
    g_seen->msgs.push_back(std::to_string(id) + ":" + (text ? text : "(none)"));
    if (text && strcmp(text, "reinit") == 0)
        ctx->reinit = 1;
}
// Only records the argument and frees nothing, because tests pass addresses of local variables.
void free_proc(void *context, void *arg)
{
    g_seen->frees++;
    g_seen->freed.push_back(arg);
}
// Mixes the command length and both arguments into one number, so a lost or altered input changes
// the result.
int cmd_proc(cmder_ctx *ctx, const char *cmd, void *arg2)
{
    return (int)strlen(cmd) * 10 + (int)(intptr_t)arg2 + (int)(intptr_t)ctx->arg;
}

/* A posted function that holds the worker until released or until the
 * server is closing. */
struct gate {
    cmder *srv = nullptr;
    std::atomic<int> entered{0}, open{0};
};
// Occupies the worker so that later posts stay queued. Leaving on closing matters as well: a test
// that never opens the gate could not get through cmder_exit otherwise.
void hold(void *arg)
{
    gate *g = (gate *)arg;
    g->entered = 1;
    while (!g->open && !g->srv->closing.load())
        os_msleep(1);
}
// Once this returns the worker is inside hold, so anything posted next is sure to wait behind it.
void wait_entered(gate &g)
{
    while (!g.entered)
        os_msleep(1);
}

void bump(void *arg) { ((std::atomic<int> *)arg)->fetch_add(1); }

class CmderTest : public ::testing::Test {
protected:
    // googletest builds a new fixture for each test, so the counters start at zero and the global
    // has to be pointed at the new record.
    void SetUp() override { g_seen = &s; }
    // Starts a server with every procedure set, except that init_proc can be left out. A failure
    // is reported with EXPECT because ASSERT cannot be used in a function that returns a value.
    cmder *start(uint32_t interval, bool with_init = true)
    {
        cmder_desc d = {};
        d.queue_max = 16;
        d.timer_interval_ms = interval;
        d.name = "cmder_t";
        d.init_proc = with_init ? init_proc : nullptr;
        d.exit_proc = exit_proc;
        d.timer_proc = timer_proc;
        d.cmd_proc = cmd_proc;
        d.msg_proc = msg_proc;
        d.free_proc = free_proc;
        cmder *srv = cmder_init(&d);
        EXPECT_NE(srv, nullptr);
        return srv;
    }
    seen s;
};

TEST_F(CmderTest, TimerRunsAtStartAndAfterEachIdleInterval)
{
    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    // An interval of 0 is replaced by 1000 ms, as the log line shows.
    cmder *srv = start(0);
    EXPECT_TRUE(cap.has("timer_interval_ms=1000\n"));
    ASSERT_EQ(cmder_wait_ready(srv, 5000), 0);
    EXPECT_GE(s.timers.load(), 1);  // the run at start comes before ready
    EXPECT_EQ(s.inits.load(), 1);
    cmder_exit(srv);
    EXPECT_EQ(s.exits.load(), 1);

    // Reset only after cmder_exit, when the first server can no longer add to the count.
    s.timers = 0;
    srv = start(5);
    ASSERT_EQ(cmder_wait_ready(srv, 5000), 0);
    // Polls instead of sleeping a fixed time, giving a slow machine up to 20000 looks about 1 ms
    // apart. Four runs are the one at start plus three after idle intervals.
    for (int i = 0; i < 20000 && s.timers < 4; i++)
        os_msleep(1);
    EXPECT_GE(s.timers.load(), 4);
    cmder_exit(srv);
}

TEST_F(CmderTest, RefusedStartFailsPosts)
{
    log_capture cap;
    // Has to be set before start, since init_proc reads it as the server comes up.
    s.refuse = 1;
    cmder *srv = start(1000);
    EXPECT_EQ(cmder_wait_ready(srv, 50), -1);
    EXPECT_EQ(cmder_post_msg_imp(srv, 1, "x", nullptr, 0), -3);
    EXPECT_TRUE(cap.has("status=2 status!=CMDER_READY_STATUS error!\n"));
    EXPECT_EQ(srv->status.load(), (uint32_t)CMDER_STOP_STATUS);
    // The error codes differ by call: a message or a waited call gives -3 on a stopped server, a
    // posted function -1.
    EXPECT_EQ(cmder_exec_wait2(srv, "c", nullptr, 100, nullptr), -3);
    EXPECT_EQ(cmder_post_func(srv, "f", bump, nullptr), -1);
    cmder_exit(srv);
    // An init that refused has nothing to undo, so exit_proc is not called, and the timer never
    // runs.
    EXPECT_EQ(s.exits.load(), 0);
    EXPECT_EQ(s.timers.load(), 0);
}

TEST_F(CmderTest, MessagesCarryCopiedTextsAndReleaseArguments)
{
    cmder *srv = start(1000);
    ASSERT_EQ(cmder_wait_ready(srv, 5000), 0);
    char *text = strdup("hello");
    int a, b;
    ASSERT_EQ(cmder_post_msg_imp(srv, 7, text, &a, 100), 0);
    // Overwritten and then freed right after posting. A server that kept the pointer could deliver
    // "xxxxx" or freed memory; "7:hello" shows that it copied the text.
    memset(text, 'x', 5);
    free(text);
    ASSERT_EQ(cmder_post_msg_imp(srv, 8, nullptr, &b, 100), 0);
    ASSERT_EQ(cmder_wait_idle(srv, 5000), 0);
    EXPECT_EQ(s.msgs, (std::vector<std::string>{"7:hello", "8:(none)"}));
    // Each argument goes to free_proc once, in posting order, including that of the message
    // without text.
    EXPECT_EQ(s.freed, (std::vector<void *>{&a, &b}));
    EXPECT_EQ(srv->pending.load(), 0u);
    cmder_exit(srv);
}

TEST_F(CmderTest, ReinitRunsInitAgainOrStopsWithoutOne)
{
    log_capture cap;
    cmder *srv = start(1000);
    ASSERT_EQ(cmder_wait_ready(srv, 5000), 0);
    ASSERT_EQ(cmder_post_msg_imp(srv, 1, "reinit", nullptr, 100), 0);
    ASSERT_EQ(cmder_wait_idle(srv, 5000), 0);
    /* The message counts as done before the init it asked for runs. */
    for (int i = 0; i < 5000 && s.inits.load() < 2; i++)
        os_msleep(1);
    ASSERT_EQ(cmder_wait_ready(srv, 5000), 0);
    EXPECT_EQ(s.inits.load(), 2);
    cmder_exit(srv);

    // Without an init procedure a reinit request cannot be met and the server stops, so the loop
    // below polls for the stop status.
    srv = start(1000, false);
    ASSERT_EQ(cmder_wait_ready(srv, 5000), 0);
    ASSERT_EQ(cmder_post_msg_imp(srv, 1, "reinit", nullptr, 100), 0);
    for (int i = 0; i < 5000 && srv->status.load() != CMDER_STOP_STATUS; i++)
        os_msleep(1);
    EXPECT_EQ(srv->status.load(), (uint32_t)CMDER_STOP_STATUS);
    EXPECT_TRUE(cap.has("need_reinit but ctx->init_proc=NULL\n"));
    cmder_exit(srv);
}

TEST_F(CmderTest, PostedFunctionsRunOrAreCancelled)
{
    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
    cmder *srv = start(1000);
    ASSERT_EQ(cmder_wait_ready(srv, 5000), 0);
    std::atomic<int> runs{0};
    ASSERT_EQ(cmder_post_func(srv, "bump", bump, &runs), 0);

    gate g;
    g.srv = srv;
    ASSERT_EQ(cmder_post_func(srv, "hold", hold, &g), 0);
    wait_entered(g);
    // cmder_post_func_imp returns a record that the caller has to release with
    // cmder_wait_close_func, whether the function has run or not.
    cmder_func_rec *kept = cmder_post_func_imp(srv, "kept", 0, bump, &runs);
    cmder_func_rec *cancelled = cmder_post_func_imp(srv, "never", 0, bump, &runs);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(cancelled, nullptr);
    // Closed while still queued behind hold, so the function is removed and never runs.
    EXPECT_EQ(cmder_wait_close_func(cancelled, 10), 0);
    g.open = 1;
    ASSERT_EQ(cmder_wait_idle(srv, 5000), 0);
    EXPECT_EQ(runs.load(), 2);  // "bump" and "kept", never "never"
    EXPECT_TRUE(cap.has("del [never] func\n"));
    EXPECT_EQ(cmder_wait_close_func(kept, 10), 0);  // finished: released
    cmder_exit(srv);
}

TEST_F(CmderTest, WaitedCallsReturnTheirResult)
{
    log_capture cap;
    cmder *srv = start(1000);
    ASSERT_EQ(cmder_wait_ready(srv, 5000), 0);
    // strlen("four") * 10 + arg + arg2
    EXPECT_EQ(cmder_exec_wait2(srv, "four", (void *)3, OS_WAIT_FOREVER, (void *)2), 45);
    // An empty command adds 0, which leaves 0 + 0 - 7. A negative result comes back unchanged, so
    // the sign alone does not tell an error from a result.
    EXPECT_EQ(cmder_exec_wait2(srv, "", nullptr, 1000, (void *)-7), -7);
    cmder_exit(srv);

    // Only a name is given. The server still becomes ready, but a waited call has no procedure to
    // go to and returns -4.
    cmder_desc d = {};
    d.name = "cmder_t";
    srv = cmder_init(&d);
    ASSERT_EQ(cmder_wait_ready(srv, 5000), 0);
    EXPECT_EQ(cmder_exec_wait2(srv, "nothing", nullptr, 1000, nullptr), -4);
    EXPECT_TRUE(cap.has("get cmd=[nothing] cmd_proc=NULL\n"));
    cmder_exit(srv);
}

TEST_F(CmderTest, WaitedCallNotYetStartedIsTakenBack)
{
    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
    cmder *srv = start(1000);
    ASSERT_EQ(cmder_wait_ready(srv, 5000), 0);
    gate g;
    g.srv = srv;
    ASSERT_EQ(cmder_post_func(srv, "hold", hold, &g), 0);
    wait_entered(g);
    // The worker is held, so the 5 ms run out with the call still queued. It is withdrawn and -1
    // returned, and the pending count below falls to 0 without it ever running.
    EXPECT_EQ(cmder_exec_wait2(srv, "late", nullptr, 5, nullptr), -1);
    EXPECT_TRUE(cap.has("wait init del ok\n"));
    g.open = 1;
    ASSERT_EQ(cmder_wait_idle(srv, 5000), 0);
    EXPECT_EQ(srv->pending.load(), 0u);
    cmder_exit(srv);
}

TEST_F(CmderTest, ExitReleasesEverythingStillQueued)
{
    cmder *srv = start(1000);
    ASSERT_EQ(cmder_wait_ready(srv, 5000), 0);
    gate g;
    g.srv = srv;
    ASSERT_EQ(cmder_post_func(srv, "hold", hold, &g), 0);
    wait_entered(g);
    int args[3];
    for (int &a : args)
        ASSERT_EQ(cmder_post_msg_imp(srv, 1, "queued", &a, 100), 0);
    std::atomic<int> runs{0};
    ASSERT_EQ(cmder_post_func(srv, "owned", bump, &runs), 0);
    cmder_func_rec *kept = cmder_post_func_imp(srv, "kept", 0, bump, &runs);
    ASSERT_NE(kept, nullptr);
    // A caller blocked on a call that will never run is woken with -3.
    std::atomic<int> call_ret{1};
    // Needs its own thread because it waits without limit and only the shutdown can wake it.
    std::thread caller([&] { call_ret = cmder_exec_wait2(srv, "c", nullptr, OS_WAIT_FOREVER, nullptr); });
    // Seven are pending: hold, which is still running, three messages, "owned", "kept" and the
    // waited call. Exiting earlier could leave the call out of the queue.
    while (srv->pending.load() < 7)
        os_msleep(1);
    cmder_exit(srv);
    caller.join();
    EXPECT_EQ(call_ret.load(), -3);
    // Messages that never reached msg_proc still have their arguments released, in queue order.
    EXPECT_EQ(s.freed, (std::vector<void *>{&args[0], &args[1], &args[2]}));
    EXPECT_TRUE(s.msgs.empty());
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(cmder_wait_close_func(kept, 10), 0);  // still the caller's to release
}

std::atomic<int> g_slow_release{0};
// Runs until the test releases it. The 5 reaches nobody, because the caller has given up by then.
int slow_cmd(cmder_ctx *ctx, const char *cmd, void *arg2)
{
    while (!g_slow_release)
        os_msleep(1);
    return 5;
}

TEST(CmderSlow, CallerGivingUpOnARunningCallLeavesTheRecordToTheWorker)
{
    log_capture cap;
    cmder_desc d = {};
    d.name = "cmder_t";
    d.cmd_proc = slow_cmd;
    cmder *srv = cmder_init(&d);
    ASSERT_EQ(cmder_wait_ready(srv, 5000), 0);
    // 500 ms of waiting (the worker has taken the call by then, even on a
    // busy machine), then 30 looks 100 ms apart while the call runs.
    EXPECT_EQ(cmder_exec_wait2(srv, "slow", nullptr, 500, nullptr), -1);
    // The 500 ms plus 30 looks of 100 ms make about 3.5 s before the caller gives up and this is
    // logged.
    EXPECT_TRUE(cap.has("expr[i != MAX_WAIT_TIME]: assert failed"));
    g_slow_release = 1;  // the worker finishes with the record and frees it
    ASSERT_EQ(cmder_wait_idle(srv, 5000), 0);
    cmder_exit(srv);
}

int row_a(void *arg) { return 1 + *(int *)arg; }

TEST(CmderTable, CallsByIdAndName)
{
    log_capture cap;
    // Row 2 has a name but no function. It returns -1 like an unknown id, and only the log text
    // tells the two apart.
    const cmder_func_row rows[] = {{1, "a", row_a}, {2, "b", nullptr}};
    int v = 4;
    EXPECT_EQ(cmder_call_id_func(1, rows, 2, &v), 5);
    EXPECT_EQ(cmder_call_msg_func("a", rows, 2, &v), 5);
    EXPECT_EQ(cmder_call_id_func(2, rows, 2, &v), -1);
    EXPECT_TRUE(cap.has("id=(2) name=[b] func=NULL\n"));
    EXPECT_EQ(cmder_call_msg_func("b", rows, 2, &v), -1);
    EXPECT_TRUE(cap.has("msg=[b] id=2 func=NULL\n"));
    EXPECT_EQ(cmder_call_id_func(9, rows, 2, &v), -1);
    EXPECT_TRUE(cap.has("unsupported id=9\n"));
    EXPECT_EQ(cmder_call_msg_func("z", rows, 2, &v), -1);
    EXPECT_TRUE(cap.has("unsupported msg=[z]\n"));
}

}  // namespace
