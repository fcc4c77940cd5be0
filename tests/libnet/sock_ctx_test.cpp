#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libnet/sock_ctx.h"
#include "libnet/sock_srv.h"
#include "net_fixture.h"

using namespace nettest;

namespace {

/* A connection served like the network shell serves one: the thread reads
 * until the peer closes or its handle is told to stop, then closes its own
 * context. */
struct conn_ctx {
    sock_tcp_ctx head;
    char caller_part[32];
};

std::atomic<int> g_running, g_closed, g_on_close, g_release, g_names_ok;
/* The next connection's thread ignores its stop until g_release. */
std::atomic<int> g_stuck_next;
sock_tcp_ctx_pool *g_pool;

void on_close(sock_tcp_ctx *)
{
    g_on_close++;
}

int32_t conn_thread(void *arg)
{
    conn_ctx *ctx = (conn_ctx *)arg;
    os_socket sock = ctx->head.net.u.sock;

    bool stuck = g_stuck_next.exchange(0) != 0;

    if (thread_name() == "conn_srv")
        g_names_ok++;
    g_running++;
    if (stuck) {
        while (!g_release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
        while (!__atomic_load_n(&ctx->head.net.stop, __ATOMIC_ACQUIRE)) {
            int r = os_sock_wait(sock, OS_SOCK_WAIT_READ, 20);
            if (r < 0)
                break;
            if (r > 0) {
                char buf[64];
                if (os_socket_recv(sock, buf, sizeof(buf)) <= 0)
                    break; /* the peer closed */
                os_sock_send_all(sock, buf, 1);
            }
        }
    }
    sock_tcp_ctx_close(g_pool, &ctx->head);
    g_closed++;
    return 0;
}

/* Like the network shell's accept procedure: a context per connection, the
 * socket closed when none can be had. */
int pool_accept(os_socket sock, os_ipaddr *, void *arg)
{
    sock_tcp_ctx_pool *pool = (sock_tcp_ctx_pool *)arg;
    sock_tcp_ctx *ctx = sock_tcp_ctx_open(pool, sock);
    if (!ctx)
        os_socket_exit(sock);
    return 0;
}

class SockCtx : public NetEnv {
protected:
    void SetUp() override
    {
        NetEnv::SetUp();
        g_running = g_closed = g_on_close = g_release = g_names_ok = g_stuck_next = 0;
        sock_tcp_ctx_cfg pc = {"conn_srv", sizeof(conn_ctx), on_close, conn_thread};
        g_pool = sock_tcp_ctx_init(&pc);
        ASSERT_NE(g_pool, nullptr);
        sock_tcp_srv_cfg sc = {"conn", 1, 0, 0, 64, pool_accept, NULL, 0, g_pool};
        srv = sock_tcp_server("127.0.0.1", 0, &sc);
        ASSERT_NE(srv, nullptr);
        port = sc.bind_port;
    }
    void TearDown() override
    {
        sock_server_close(srv);
        for (os_socket c : clients)
            if (c)
                os_socket_exit(c);
        NetEnv::TearDown();
    }
    void connect(int n)
    {
        for (int i = 0; i < n; i++) {
            os_socket c = tcp_connect("127.0.0.1", port);
            ASSERT_NE(c, 0u);
            clients.push_back(c);
        }
    }
    sock_srv *srv = nullptr;
    uint32_t port = 0;
    std::vector<os_socket> clients;
};

TEST_F(SockCtx, ConnectionServedOnPoolThreadAndGivenBackWhenPeerCloses)
{
    connect(3);
    ASSERT_TRUE(wait_until([] { return g_running == 3; }));
    EXPECT_EQ(g_names_ok, 3);
    EXPECT_EQ(sock_tcp_ctx_count(g_pool), 3u);
    char b = 0;
    os_socket_send(clients[0], "q", 1);
    EXPECT_EQ(os_sock_recv_all(clients[0], &b, 1), 1);
    EXPECT_EQ(b, 'q');

    for (auto &c : clients) {
        os_socket_exit(c);
        c = 0;
    }
    EXPECT_TRUE(wait_until([] { return g_closed == 3; }));
    EXPECT_EQ(g_on_close, 3);
    EXPECT_EQ(sock_tcp_ctx_count(g_pool), 0u);
    EXPECT_EQ(sock_tcp_ctx_exit(g_pool), 0);
}

TEST_F(SockCtx, PoolWith20LiveConnectionsShutsDownClean)
{
    connect(20);
    ASSERT_TRUE(wait_until([] { return g_running == 20; }));
    /* Some connections end by themselves while the pool ends. */
    for (int i = 0; i < 6; i++) {
        os_socket_exit(clients[i]);
        clients[i] = 0;
    }
    EXPECT_EQ(sock_tcp_ctx_exit(g_pool), 0);
    EXPECT_TRUE(wait_until([] { return g_closed == 20; }));
    EXPECT_EQ(g_on_close, 20);
    /* Every connection was closed on the pool's side. */
    for (size_t i = 6; i < clients.size(); i++) {
        char b;
        EXPECT_GT(os_sock_wait(clients[i], OS_SOCK_WAIT_READ, 2000), 0);
        EXPECT_EQ(os_socket_recv(clients[i], &b, 1), 0);
    }
}

TEST_F(SockCtx, ThreadThatOutlivesThePoolEndFreesItsContextItself)
{
    connect(2);
    ASSERT_TRUE(wait_until([] { return g_running == 2; }));
    g_stuck_next = 1;
    connect(1);
    ASSERT_TRUE(wait_until([] { return g_running == 3; }));

    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
    EXPECT_EQ(sock_tcp_ctx_exit(g_pool), 0);
    /* The two others ended; the stuck one was waited for, not cancelled. */
    EXPECT_EQ(g_closed, 2);
    EXPECT_TRUE(cap.has("os_thread_wait_kill_exit ret=-2\n"));
    /* It ends later and gives its context and the pool's remains back
     * itself; the sanitizer build checks that nothing is used after being
     * freed and nothing is left behind. */
    g_release = 1;
    EXPECT_TRUE(wait_until([] { return g_closed == 3; }));
    EXPECT_EQ(g_on_close, 3);
}

} // namespace
