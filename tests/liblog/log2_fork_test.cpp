/* Tests of the log's fork handlers: a fork taken while another thread is
 * inside the log (delivering a line under the context's mutex, or inside
 * the record path's UDP hook) gives a child that can still log and clear
 * the hook. Without the handlers the child inherits the mutex locked, or a
 * hook call that never returns there, and hangs; each child is therefore
 * given a generous bound and killed when it runs out. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/fork_child.h"
#include "liblog/log2.h"
#include "libzlx/zlx_log.h"

namespace {

/* The first call of the slow callback or hook says it has started, then
 * keeps its thread inside the log for a while; later calls return at once. */
std::atomic<int> g_entered{0};

void slow_first_call()
{
    if (g_entered.fetch_add(1) == 0)
        usleep(300 * 1000);
}

void slow_cb(int, const char *, const char *, int)
{
    slow_first_call();
}

void slow_hook(uint32_t, const void *, int, void *)
{
    slow_first_call();
}

/* Runs log_one on a second thread, forks as soon as that thread is inside
 * the log, and runs child in the child process; the child's exit code. The
 * thread lives on until the child has ended (a thread that ended
 * unjoined before the fork would be reported as leaked in the child by
 * ThreadSanitizer). */
int fork_while_logging(const std::function<void()> &log_one, const std::function<int()> &child)
{
    std::atomic<bool> forked{false};
    g_entered.store(0);
    std::thread t([&] {
        log_one();
        while (!forked.load())
            usleep(1000);
    });
    for (int i = 0; i < 10000 && g_entered.load() == 0; i++)
        usleep(1000);
    int st = -1;
    if (g_entered.load() != 0)
        st = fork_child_within(child, 30000);
    else
        ADD_FAILURE() << "the line never reached the callback or hook";
    forked.store(true);
    t.join();
    return child_exit_code(st);
}

} // namespace

TEST(log2_fork, child_logs_while_another_thread_held_the_delivery_lock)
{
    log2_ctx *c = log2_get_ctx(NULL);
    ASSERT_NE(c, nullptr);
    int console = c->console_on, level = c->level;
    log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, 0, 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_INFO, 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_OUT_CB, (intptr_t)slow_cb, 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_ERR_CB, (intptr_t)slow_cb, 0);
    int code = fork_while_logging([] { log_info("test", "delivered slowly\n"); },
                                  [] {
                                      log_info("test", "from the child\n");
                                      return 0;
                                  });
    log2_ioctl(NULL, LOG2_IOCTL_SET_OUT_CB, 0, 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_ERR_CB, 0, 0);
    log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, console, 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, level, 0);
    EXPECT_EQ(code, 0) << "the child hung on the log's mutex (killed: -1009)";
}

TEST(log2_fork, child_clears_a_hook_another_thread_was_inside)
{
    log2_ctx *c = log2_get_ctx(NULL);
    ASSERT_NE(c, nullptr);
    int console = c->console_on, level = c->level;
    log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, 0, 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_INFO, 0);
    zlx_set_udp_hook(slow_hook, nullptr);
    int code = fork_while_logging(
        [] { LOG2(LOG2_INFO | LOG2_F_ZLX_ONLY, "test", "through the hook\n"); },
        [] {
            zlx_set_udp_hook(nullptr, nullptr);
            return 0;
        });
    zlx_set_udp_hook(nullptr, nullptr);
    log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, console, 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, level, 0);
    EXPECT_EQ(code, 0) << "clearing the hook waited for a call of a thread that did not come over "
                          "(killed: -1009)";
}
