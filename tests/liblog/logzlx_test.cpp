/* Tests of the zlx UDP sink: packets for LOG2_F_ZLX lines reach a local
 * listener, the first line logged while the socket opens is not lost,
 * "udps" enciphers, and closing leaves no hook or opener behind. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/log_wiring.h"
#include "common/loopback_listener.h"
#include "common/thread_sched.h"
#include "common/wait_until.h"
#include "liblog/log2.h"
#include "liblog/logzlx.h"
#include "libzlx/zlx_net.h"
#include "libzlx/zlx_type.h"

namespace {

/* The message of a received packet ("" when it is not a log packet). */
std::string packet_msg(std::string pkt)
{
    if (zlx_parse_net_type(pkt.data(), (int)pkt.size()) != ZLX_TYPE_NET_LOG)
        return "";
    zlx_value *net = zlx_type_open_value(ZLX_TYPE_NET_LOG);
    zlx_value *log = zlx_type_open_value(ZLX_TYPE_LOG);
    zlx_net_header nh;
    zlx_log_rec lr;
    std::string msg;
    if (zlx_parse_net_log(pkt.data(), (int)pkt.size(), net, &nh) == 0 &&
        zlx_parse_log(nh.data, (int)nh.data_len, log, &lr) == 0)
        msg = lr.msg;
    zlx_value_exit(net);
    zlx_value_exit(log);
    return msg;
}

/* The threads this process has now. */
size_t thread_count()
{
    return thread_ids(getpid()).size();
}

class logzlx_test : public ::testing::Test {
protected:
    log2_ctx *ctx = nullptr;
    void SetUp() override
    {
        ctx = log2_create();
        ASSERT_NE(ctx, nullptr);
        ctx->console_on = 0;
    }
    void TearDown() override
    {
        if (ctx)
            log2_exit(ctx);
    }
};

} // namespace

TEST_F(logzlx_test, zlx_lines_reach_the_collector)
{
    loopback_listener l;
    std::string url = "udp://127.0.0.1:" + std::to_string(l.port);
    ASSERT_EQ(log2_ioctl(ctx, LOG2_IOCTL_ZLX_OPEN, (intptr_t)url.c_str(), 0), 0);
    EXPECT_STREQ(log_zlx_udp_get_url(&ctx->zlxnet), url.c_str());
    /* Logged at once: kept while "zlxnet" opens, or sent on the open socket. */
    log2_printf(ctx, LOG2_INFO | LOG2_F_ZLX, "app", "a.c", 1, "fn", "first");
    std::string p = l.recv_within(5000);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ((unsigned char)p[3], 0x02);
    EXPECT_EQ(packet_msg(p), "first");

    /* Once open: lines with the flags go out, others do not. */
    while (ctx->zlxnet.opener.load())
        usleep(1000);
    log2_printf(ctx, LOG2_INFO, "app", "a.c", 1, "fn", "plain");
    log2_printf(ctx, LOG2_DBG | LOG2_F_ZLX_ONLY, "app", "a.c", 1, "fn", "only");
    EXPECT_EQ(packet_msg(l.recv_within(5000)), "only");

    log2_ioctl(ctx, LOG2_IOCTL_ZLX_OPEN, (intptr_t)url.c_str(), 0); /* reopening */
    log_zlx_udp_close(&ctx->zlxnet);
    EXPECT_STREQ(log_zlx_udp_get_url(&ctx->zlxnet), "");
    log2_printf(ctx, LOG2_INFO | LOG2_F_ZLX, "app", "a.c", 1, "fn", "closed");
    EXPECT_EQ(l.recv_within(200), "");
}

TEST_F(logzlx_test, udps_enciphers_every_packet)
{
    loopback_listener l;
    std::string url = "UDPS://127.0.0.1:" + std::to_string(l.port);
    ASSERT_EQ(log2_ioctl(ctx, LOG2_IOCTL_ZLX_OPEN, (intptr_t)url.c_str(), 0), 0);
    log2_printf(ctx, LOG2_INFO | LOG2_F_ZLX, "app", "a.c", 1, "fn", "secret");
    std::string p = l.recv_within(5000);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ((unsigned char)p[3], 0x06);
    EXPECT_EQ(p.find("secret"), std::string::npos);
    EXPECT_EQ(packet_msg(p), "secret");
}

TEST_F(logzlx_test, closing_while_the_opener_resolves)
{
    /* A name that does not resolve: the opener may still be at work when
     * the sink and its context go away. */
    std::thread([] {}).join(); /* a sanitizer's own threads start with the first */
    size_t threads_before = thread_count();
    ASSERT_EQ(log2_ioctl(ctx, LOG2_IOCTL_ZLX_OPEN, (intptr_t) "udp://nosuch.invalid:9", 0), 0);
    log2_printf(ctx, LOG2_INFO | LOG2_F_ZLX, "app", "a.c", 1, "fn", "kept or lost");
    log2_exit(ctx);
    ctx = nullptr;
    /* The hook is gone: this must not touch the freed context. */
    LOG2(LOG2_INFO | LOG2_F_ZLX | LOG2_F_ZLX_ONLY, "app", "after close");
    /* The abandoned opener ends by itself; the process must not end
     * before it, or its resolver's buffers count as leaked. */
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }, 60000))
        << thread_count() << " threads, " << threads_before << " before";
}

/* A fork that catches the opener at work leaves it behind in the parent:
 * the child would drop every packet as "still opening". The child call
 * starts a new opener that sends the kept packet, then later ones go out.
 * The state the fork leaves is set up by hand so the case is certain. */
TEST_F(logzlx_test, child_of_a_fork_during_the_opening_opens_again)
{
    loopback_listener l;
    std::string url = "udp://127.0.0.1:" + std::to_string(l.port);
    ASSERT_EQ(log2_ioctl(ctx, LOG2_IOCTL_ZLX_OPEN, (intptr_t)url.c_str(), 0), 0);
    log2_fork_prepare(ctx, 5000);
    ASSERT_EQ(ctx->zlxnet.opener.load(), nullptr);
    ASSERT_NE(ctx->zlxnet.sock.load(), 0u);

    /* As after the fork: no socket yet, an opener that will never finish. */
    int fd = (int)ctx->zlxnet.sock.exchange(0);
    ctx->zlxnet.opener.store((os_thread *)&fd);
    log2_printf(ctx, LOG2_INFO | LOG2_F_ZLX, "app", "a.c", 1, "fn", "kept");
    log2_printf(ctx, LOG2_INFO | LOG2_F_ZLX, "app", "a.c", 1, "fn", "dropped while opening");
    log2_fork_child(ctx);
    EXPECT_EQ(packet_msg(l.recv_within(5000)), "kept");
    log2_fork_prepare(ctx, 5000);
    log2_printf(ctx, LOG2_INFO | LOG2_F_ZLX, "app", "a.c", 1, "fn", "after");
    EXPECT_EQ(packet_msg(l.recv_within(5000)), "after");
    close(fd);
}

/* What a daemon's start does: the prepare call lets the opener finish
 * before the fork (a fork may not catch another thread inside a lock), so
 * the child's lines go out on the socket it inherits. */
TEST_F(logzlx_test, child_of_a_prepared_fork_logs)
{
    loopback_listener l;
    std::string url = "udp://127.0.0.1:" + std::to_string(l.port);
    ASSERT_EQ(log2_ioctl(ctx, LOG2_IOCTL_ZLX_OPEN, (intptr_t)url.c_str(), 0), 0);
    log2_printf(ctx, LOG2_INFO | LOG2_F_ZLX, "app", "a.c", 1, "fn", "before the fork");
    log2_fork_prepare(ctx, 5000);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        log2_fork_child(ctx);
        log2_printf(ctx, LOG2_INFO | LOG2_F_ZLX, "app", "a.c", 1, "fn", "from the child");
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(packet_msg(l.recv_within(5000)), "before the fork");
    EXPECT_EQ(packet_msg(l.recv_within(5000)), "from the child");
}

namespace {

/* A record path that only notes what the sink asks of it. */
struct fake_path {
    log_zlx_hook_fn hook = nullptr;
    void *sink = nullptr;
    int hook_calls = 0;
    int crypt = -1;
};
fake_path g_path;
void fake_set_hook(log_zlx_hook_fn hook, void *sink)
{
    g_path.hook = hook;
    g_path.sink = sink;
    g_path.hook_calls++;
}
void fake_set_crypt(int on) { g_path.crypt = on; }
const log_zlx_ops kFakePath = {.set_hook = fake_set_hook, .set_crypt = fake_set_crypt};

} // namespace

TEST_F(logzlx_test, the_sink_reaches_the_record_path_only_through_the_table_handed_in)
{
    loopback_listener l;
    std::string url = "udps://127.0.0.1:" + std::to_string(l.port);

    /* No table: the sink does not open. */
    log_zlx_udp_set_ops(NULL);
    EXPECT_EQ(log2_ioctl(ctx, LOG2_IOCTL_ZLX_OPEN, (intptr_t)url.c_str(), 0), -1);
    EXPECT_STREQ(log_zlx_udp_get_url(&ctx->zlxnet), "");

    /* A table: the hook goes in with this sink, "udps" enciphers, and
     * closing takes the hook out again. */
    g_path = fake_path();
    log_zlx_udp_set_ops(&kFakePath);
    ASSERT_EQ(log2_ioctl(ctx, LOG2_IOCTL_ZLX_OPEN, (intptr_t)url.c_str(), 0), 0);
    EXPECT_EQ(g_path.hook, &log_zlx_udp_hook);
    EXPECT_EQ(g_path.sink, &ctx->zlxnet);
    EXPECT_EQ(g_path.crypt, 1);
    log_zlx_udp_close(&ctx->zlxnet);
    EXPECT_EQ(g_path.hook, nullptr);
    EXPECT_EQ(g_path.sink, nullptr);
    EXPECT_EQ(g_path.hook_calls, 2);

    log_wiring_install();
}
