#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/free_port.h"
#include "common/log_capture.h"
#include "libnet/sock_event.h"
#include "libnet/sock_srv.h"
#include "net_fixture.h"

using namespace nettest;

namespace {

/* What the procedures saw, shared with the test thread. */
struct seen {
    std::mutex mu;
    std::vector<std::string> data;
    std::set<std::string> threads;
    std::vector<std::string> peers;
    std::atomic<int> calls{0};

    void add(const std::string &d, const std::string &peer = "")
    {
        std::lock_guard<std::mutex> g(mu);
        data.push_back(d);
        threads.insert(thread_name());
        if (!peer.empty())
            peers.push_back(peer);
        calls++;
    }
    bool has(const std::string &d)
    {
        std::lock_guard<std::mutex> g(mu);
        for (auto &x : data)
            if (x == d)
                return true;
        return false;
    }
};

int udp_read(os_socket sock, os_ipaddr *peer, void *arg)
{
    char buf[256];
    EXPECT_EQ(peer, nullptr);
    int64_t n;
    while ((n = os_socket_urecv(sock, NULL, buf, sizeof(buf))) > 0)
        ((seen *)arg)->add(std::string(buf, (size_t)n));
    return 0;
}

/* Reads the client's greeting, then closes the connection. */
int tcp_accept(os_socket sock, os_ipaddr *peer, void *arg)
{
    char buf[64] = "";
    char text[OS_IPADDR_CSTR_MAXN];
    int64_t n = 0;
    if (os_sock_wait(sock, OS_SOCK_WAIT_READ, 2000) > 0)
        n = os_socket_recv(sock, buf, sizeof(buf));
    ((seen *)arg)->add(std::string(buf, n > 0 ? (size_t)n : 0),
                       os_ipaddr_ip_cstr(peer, text, sizeof(text)));
    os_socket_exit(sock);
    return 0;
}

class SockSrv : public NetEnv {};

TEST_F(SockSrv, UdpAndTcpOnBothLoopbacksRunOnTheEventThread)
{
    bool v6 = ipv6_loopback_usable();
    const char *list = v6 ? "127.0.0.1;::1" : "127.0.0.1";
    seen u, t;

    sock_udp_srv_cfg ucfg = {"utest", udp_read, 0, &u};
    sock_srv *us = sock_udp_server(list, 0, &ucfg);
    ASSERT_NE(us, nullptr);
    ASSERT_NE(ucfg.bind_port, 0u);
    EXPECT_EQ(us->sockn, v6 ? 2u : 1u);

    sock_tcp_srv_cfg tcfg = {"ttest", 1, 0x40000, 0x40000, 100, tcp_accept, NULL, 0, &t};
    sock_srv *ts = sock_tcp_server(v6 ? "127.0.0.1, ::1" : "127.0.0.1", 0, &tcfg);
    ASSERT_NE(ts, nullptr);
    ASSERT_NE(tcfg.bind_port, 0u);

    /* Both sockets of a server share the port chosen for the first. */
    for (uint32_t i = 0; i < us->sockn; i++) {
        os_ipaddr local;
        ASSERT_TRUE(os_socket_local(us->socks[i], &local));
        EXPECT_EQ(os_ipaddr_port(&local), ucfg.bind_port);
    }

    ASSERT_TRUE(send_datagram("127.0.0.1", ucfg.bind_port, "v4"));
    os_socket c4 = tcp_connect("127.0.0.1", tcfg.bind_port);
    ASSERT_NE(c4, 0u);
    os_socket_send(c4, "hello4", 6);
    if (v6) {
        ASSERT_TRUE(send_datagram("::1", ucfg.bind_port, "v6"));
        os_socket c6 = tcp_connect("::1", tcfg.bind_port);
        ASSERT_NE(c6, 0u);
        os_socket_send(c6, "hello6", 6);
        EXPECT_TRUE(wait_until([&] { return u.has("v6") && t.has("hello6"); }));
        os_socket_exit(c6);
    }
    EXPECT_TRUE(wait_until([&] { return u.has("v4") && t.has("hello4"); }));
    os_socket_exit(c4);

    EXPECT_EQ(u.threads, std::set<std::string>{"sock_listen"});
    EXPECT_EQ(t.threads, std::set<std::string>{"sock_listen"});
    {
        std::lock_guard<std::mutex> g(t.mu);
        ASSERT_FALSE(t.peers.empty());
        EXPECT_NE(std::find(t.peers.begin(), t.peers.end(), "127.0.0.1"), t.peers.end());
    }
    sock_server_close(us);
    sock_server_close(ts);
}

TEST_F(SockSrv, EmptyListBindsBothWildcards)
{
    seen u;
    sock_udp_srv_cfg cfg = {"wild", udp_read, 0, &u};
    sock_srv *s = sock_udp_server(NULL, 0, &cfg);
    ASSERT_NE(s, nullptr);
    bool v6 = ipv6_loopback_usable();
    EXPECT_EQ(s->sockn, v6 ? 2u : 1u);
    ASSERT_TRUE(send_datagram("127.0.0.1", cfg.bind_port, "a"));
    if (v6) {
        ASSERT_TRUE(send_datagram("::1", cfg.bind_port, "b"));
    }
    EXPECT_TRUE(wait_until([&] { return u.has("a") && (!v6 || u.has("b")); }));
    sock_server_close(s);

    seen t;
    sock_udp_srv_cfg cfg2 = {"wild2", udp_read, 0, &t};
    s = sock_udp_server("", 0, &cfg2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sockn, v6 ? 2u : 1u);
    sock_server_close(s);
}

TEST_F(SockSrv, ServerWithNothingBoundIsAFailure)
{
    log_capture cap;
    seen u;
    sock_udp_srv_cfg ucfg = {"dbglog", udp_read, 0, &u};
    sock_tcp_srv_cfg tcfg = {"qsv", 1, 0, 0, 10, tcp_accept, NULL, 0, &u};

    /* An address of no interface here (TEST-NET-1), a text that is no
     * address, and a port beyond 16 bits. */
    EXPECT_EQ(sock_udp_server("192.0.2.1", 0, &ucfg), nullptr);
    EXPECT_EQ(sock_tcp_server("192.0.2.1", 0, &tcfg), nullptr);
    EXPECT_TRUE(cap.has("socket_bind port [192.0.2.1]:0 error: "));
    EXPECT_EQ(sock_udp_server("nonsense", 0, &ucfg), nullptr);
    EXPECT_TRUE(cap.has("addr[nonsense]:0 error\n"));
    EXPECT_EQ(sock_udp_server("127.0.0.1", 70000, &ucfg), nullptr);
    EXPECT_TRUE(cap.has("port>-1 && port<0xffff"));
    EXPECT_EQ(sock_udp_server(";,;", 0, &ucfg), nullptr);

    /* A UDP port already bound cannot be bound again. */
    sock_srv *first = sock_udp_server("127.0.0.1", 0, &ucfg);
    ASSERT_NE(first, nullptr);
    sock_udp_srv_cfg again = {"dbglog", udp_read, 0, &u};
    EXPECT_EQ(sock_udp_server("127.0.0.1", ucfg.bind_port, &again), nullptr);
    sock_server_close(first);
}

/* The probe for a UDP port another socket holds: a UDP server on
 * 127.0.0.1 is found by every list that would bind that address or its
 * wildcard, a TCP listener on the same number is not, and nothing is
 * found on a port that nobody holds, at port 0 or at an address that is
 * no address. The probe leaves nothing bound behind it: the port it found
 * free can be bound at once. (Only loopback addresses are asked to be
 * free: the wildcards of a port may be another program's on a shared
 * machine.) */
TEST_F(SockSrv, UdpPortTakenFindsTheHolder)
{
    /* Ports below the system's ephemeral range, reserved for this test: no
     * other socket takes them once the holder is gone. */
    uint32_t port = (uint32_t)free_loopback_port(SOCK_DGRAM);
    uint32_t tcp_port = (uint32_t)free_loopback_port(SOCK_STREAM);
    seen u;
    sock_udp_srv_cfg ucfg = {"held", udp_read, 0, &u};
    sock_srv *held = sock_udp_server("127.0.0.1", port, &ucfg);
    ASSERT_NE(held, nullptr);
    sock_tcp_srv_cfg tcfg = {"tcp", 1, 0, 0, 5, tcp_accept, NULL, 0, &u};
    sock_srv *tcp = sock_tcp_server("127.0.0.1", tcp_port, &tcfg);
    ASSERT_NE(tcp, nullptr);
    struct {
        const char *addrs;
        uint32_t port;
        int taken;
    } cases[] = {
        {NULL, port, 1},
        {"", port, 1},
        {"127.0.0.1", port, 1},
        {"0.0.0.0", port, 1},
        {"nonsense; 127.0.0.1", port, 1},
        {"127.0.0.2", port, 0},
        {"nonsense", port, 0},
        {"127.0.0.1", tcp_port, 0},
        {NULL, 0, 0},
    };
    log_capture cap;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.addrs ? c.addrs : "(null)") + " " + std::to_string(c.port));
        EXPECT_EQ(sock_udp_port_taken(c.addrs, c.port), c.taken);
    }
    EXPECT_EQ(cap.text(), "");
    sock_server_close(tcp);
    sock_udp_srv_cfg after = {"after", udp_read, 0, &u};
    sock_srv *again = sock_udp_server("127.0.0.1", tcp_port, &after);
    EXPECT_NE(again, nullptr);
    sock_server_close(again);
    sock_server_close(held);
}

/* The pieces of an address list: cut at ';' and ',', blanks (spaces and
 * tabs only) trimmed, empty pieces given as they are. */
TEST(SockAddrList, PiecesAreCutAndTrimmed)
{
    const std::pair<const char *, std::vector<std::string>> lists[] = {
        {"127.0.0.1", {"127.0.0.1"}},
        {" ::1 ;\t10.0.0.1\t,127.0.0.2", {"::1", "10.0.0.1", "127.0.0.2"}},
        {"a;;b,", {"a", "", "b"}},
        {" \t ", {""}},
        {"a\n;b\r", {"a\n", "b\r"}},
        {"", {}},
    };
    for (const auto &[text, want] : lists) {
        std::string_view rest(text);
        std::vector<std::string> got;
        while (!rest.empty())
            got.emplace_back(sock_addr_list_next(&rest));
        EXPECT_EQ(got, want) << text;
    }
}

TEST_F(SockSrv, BadPiecesAreSkippedAndTheListStopsAt32)
{
    log_capture cap;
    seen u;
    sock_udp_srv_cfg cfg = {"list", udp_read, 0, &u};
    sock_srv *s = sock_udp_server("1.2.3;127.0.0.1", 0, &cfg);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sockn, 1u);
    EXPECT_TRUE(cap.has("addr[1.2.3]:0 error\n"));
    sock_server_close(s);

    /* 40 addresses of the loopback network: only the first 32 are bound. */
    std::string list;
    for (int i = 1; i <= 40; i++)
        list += "127.0.0." + std::to_string(i) + (i % 2 ? ";" : ",");
    sock_udp_srv_cfg cfg2 = {"many", udp_read, 0, &u};
    s = sock_udp_server(list.c_str(), 0, &cfg2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sockn, (uint32_t)SOCK_SRV_MAX_SOCKS);
    ASSERT_TRUE(send_datagram("127.0.0.32", cfg2.bind_port, "last"));
    EXPECT_TRUE(wait_until([&] { return u.has("last"); }));
    sock_server_close(s);

    /* A piece of 512 characters or more ends the list there. */
    std::string longer = "127.0.0.1;" + std::string(600, 'x') + ";127.0.0.2";
    sock_udp_srv_cfg cfg3 = {"long", udp_read, 0, &u};
    s = sock_udp_server(longer.c_str(), 0, &cfg3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sockn, 1u);
    sock_server_close(s);
}

std::atomic<int> g_work_calls;
std::mutex g_work_mu;
std::string g_work_thread;

int32_t tcp_work(os_socket sock)
{
    {
        std::lock_guard<std::mutex> g(g_work_mu);
        g_work_thread = thread_name();
    }
    os_sock_send_all(sock, "bye", 3);
    os_socket_exit(sock);
    g_work_calls++;
    return 0;
}

TEST_F(SockSrv, TcpWithoutAcceptProcRunsAWorkThreadPerConnection)
{
    g_work_calls = 0;
    sock_tcp_srv_cfg cfg = {"wk", 1, 0, 0, 5, NULL, tcp_work, 0, NULL};
    sock_srv *s = sock_tcp_server("127.0.0.1", 0, &cfg);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 3; i++) {
        os_socket c = tcp_connect("127.0.0.1", cfg.bind_port);
        ASSERT_NE(c, 0u);
        char buf[4] = "";
        EXPECT_EQ(os_sock_recv_all(c, buf, 3), 1);
        EXPECT_EQ(std::string(buf, 3), "bye");
        os_socket_exit(c);
    }
    EXPECT_TRUE(wait_until([] { return g_work_calls == 3; }));
    std::lock_guard<std::mutex> g(g_work_mu);
    EXPECT_EQ(g_work_thread, "wk_work");
    sock_server_close(s);
}

TEST_F(SockSrv, StopEndsDispatchAndInitStartsItAgain)
{
    seen u;
    sock_udp_srv_cfg cfg = {"stop", udp_read, 0, &u};
    sock_srv *s = sock_udp_server("127.0.0.1", 0, &cfg);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(send_datagram("127.0.0.1", cfg.bind_port, "before"));
    ASSERT_TRUE(wait_until([&] { return u.has("before"); }));

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sock_env_stop(), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    RecordProperty("sock_env_stop_ms", (int)ms);
    EXPECT_EQ(sock_env_stop(), 0); /* a second stop does nothing */

    int calls = u.calls;
    ASSERT_TRUE(send_datagram("127.0.0.1", cfg.bind_port, "while stopped"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(u.calls, calls);

    /* The server stayed registered: a new thread picks the datagram up. */
    ASSERT_EQ(sock_env_init(), 0);
    EXPECT_TRUE(wait_until([&] { return u.has("while stopped"); }));
    sock_server_close(s);
}

std::atomic<int> g_ticks;
std::mutex g_tick_mu;
std::string g_tick_thread;

void count_tick()
{
    std::lock_guard<std::mutex> g(g_tick_mu);
    g_tick_thread = thread_name();
    g_ticks++;
}

/* The tick procedure is called again and again on the event thread while
 * no socket is ready. */
TEST_F(SockSrv, TheTickRunsOnTheEventThreadWithNothingReady)
{
    g_ticks = 0;
    sock_env_set_tick(count_tick);
    EXPECT_TRUE(wait_until([] { return g_ticks >= 2; }));
    sock_env_stop();
    sock_env_set_tick(NULL);
    {
        std::lock_guard<std::mutex> g(g_tick_mu);
        EXPECT_EQ(g_tick_thread, "sock_listen");
    }
}

std::atomic<int> g_in_read, g_read_done;

int slow_read(os_socket sock, os_ipaddr *, void *)
{
    char buf[64];
    g_in_read = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    while (os_socket_urecv(sock, NULL, buf, sizeof(buf)) > 0) {
    }
    g_read_done = 1;
    return 0;
}

TEST_F(SockSrv, CloseWaitsForTheProcedureInProgress)
{
    g_in_read = 0;
    g_read_done = 0;
    sock_udp_srv_cfg cfg = {"slow", slow_read, 0, NULL};
    sock_srv *s = sock_udp_server("127.0.0.1", 0, &cfg);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(send_datagram("127.0.0.1", cfg.bind_port, "x"));
    ASSERT_TRUE(wait_until([] { return g_in_read == 1; }));
    sock_server_close(s);
    /* The record is freed only after the call has returned. */
    EXPECT_EQ(g_read_done, 1);
}

std::atomic<int> g_stopping_seen;

/* Holds the event thread until a stop is asked (a filter that would run
 * long and looks at the stop), then leaves the datagram in the socket. */
int held_read(os_socket, os_ipaddr *, void *)
{
    g_in_read = 1;
    wait_until([] { return sock_env_stopping() == 1; }, 60000);
    g_stopping_seen = sock_env_stopping();
    return 0;
}

/* A stop behind a procedure that returns once it sees the stop asked: the
 * thread ends within the stop, which is then over (the flag down again,
 * so the procedures may be called on another thread), and nothing is
 * left running. */
TEST_F(SockSrv, AProcedureThatLooksAtTheStopEndsTheThreadWithinIt)
{
    g_in_read = 0;
    g_stopping_seen = 0;
    EXPECT_EQ(sock_env_stopping(), 0);
    sock_udp_srv_cfg cfg = {"held", held_read, 0, NULL};
    sock_srv *s = sock_udp_server("127.0.0.1", 0, &cfg);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(send_datagram("127.0.0.1", cfg.bind_port, "x"));
    ASSERT_TRUE(wait_until([] { return g_in_read == 1; }));
    EXPECT_EQ(sock_env_stop(), 0);
    EXPECT_EQ(g_stopping_seen, 1);
    EXPECT_EQ(sock_env_stopping(), 0);
    EXPECT_EQ(sock_env_left(), 0);
    sock_server_close(s);
}

struct ev_seen {
    std::atomic<int> calls{0};
    std::atomic<uint64_t> events{0};
};

int ev_proc(os_socket sock, uint64_t events, void *arg)
{
    ev_seen *e = (ev_seen *)arg;
    char buf[16];
    e->events = events;
    e->calls++;
    os_socket_recv(sock, buf, sizeof(buf));
    return -1; /* done: close it */
}

TEST_F(SockSrv, EventObjectIsCalledAndClosedOnNegativeResult)
{
    os_socket pair[2];
    ASSERT_TRUE(os_socket_pair(OS_SOCK_STREAM, pair));
    ev_seen e;
    sock_event *ev = sock_add_event(pair[1], OS_POLLER_READ, ev_proc, &e);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->type, (uint32_t)SOCKET_TYPE_EVENT);
    os_socket_send(pair[0], "ping", 4);
    EXPECT_TRUE(wait_until([&] { return e.calls == 1; }));
    EXPECT_EQ(e.events.load(), (uint64_t)OS_POLLER_READ);
    /* Its end was closed: this end reads the end of the stream. */
    EXPECT_EQ(os_sock_wait(pair[0], OS_SOCK_WAIT_READ, 2000), OS_SOCK_WAIT_READ);
    char b;
    EXPECT_EQ(os_socket_recv(pair[0], &b, 1), 0);
    os_socket_exit(pair[0]);

    log_capture cap;
    sock_event bogus = {SOCKET_TYPE_UDP, ev_proc, NULL, 0};
    EXPECT_EQ(sock_del_event_proc(&bogus), -1);
    EXPECT_TRUE(cap.has("ectx->type == SOCKET_TYPE_EVENT"));
}

TEST_F(SockSrv, ListenSocketOfServer2)
{
    uint32_t port = 0;
    os_socket l = sock_server2("127.0.0.1", 0, &port, 1, 0x10000, 5);
    ASSERT_NE(l, 0u);
    ASSERT_NE(port, 0u);
    os_socket c = tcp_connect("127.0.0.1", port);
    EXPECT_NE(c, 0u);
    os_socket_exit(c);
    os_socket_exit(l);

    log_capture cap;
    EXPECT_EQ(sock_server2("192.0.2.1", 0, &port, 1, 0, 5), 0u);
    EXPECT_TRUE(cap.has("os_socket_bind port 0 error: "));
}

} // namespace

TEST_F(SockSrv, SecondTcpServerOnAPortInUseFails)
{
    seen t;
    sock_tcp_srv_cfg a = {"first", 1, 0, 0, 5, tcp_accept, NULL, 0, &t};
    sock_srv *s1 = sock_tcp_server("127.0.0.1", 0, &a);
    ASSERT_NE(s1, nullptr);
    log_capture cap;
    sock_tcp_srv_cfg b = {"second", 1, 0, 0, 5, tcp_accept, NULL, 0, &t};
    EXPECT_EQ(sock_tcp_server("127.0.0.1", a.bind_port, &b), nullptr);
    EXPECT_EQ(sock_tcp_server("0.0.0.0", a.bind_port, &b), nullptr);

    /* The first server still takes every connection. */
    os_socket c = tcp_connect("127.0.0.1", a.bind_port);
    ASSERT_NE(c, 0u);
    os_socket_send(c, "one", 3);
    EXPECT_TRUE(wait_until([&] { return t.has("one"); }));
    os_socket_exit(c);
    sock_server_close(s1);
}

/* A listener's client bound: below it, or without one, a connection may
 * be taken; at it the socket is closed and the refusal logged at err under
 * the caller's function, with the bound, at most once a second; the flush
 * logs what no line has carried; a server started with the gate counts
 * afresh. */
TEST_F(SockSrv, GateRefusesAtTheBoundAndAccountsForEveryRefusal)
{
    static sock_srv_gate gate = {"gtest", "full [max = %d]\n"};
    struct {
        uint32_t clients, max;
        int full;
    } rows[] = {{0, 0, 0}, {9, 0, 0}, {1, 2, 0}, {2, 2, 1}, {3, 2, 1}, {2, 2, 1}};
    log_capture cap;
    for (const auto &r : rows) {
        os_socket sock = os_socket_init(OS_SOCK_TCP, OS_AF_IPV4);
        ASSERT_NE(sock, 0u);
        EXPECT_EQ(sock_srv_gate_full(&gate, sock, r.clients, r.max), r.full)
            << r.clients << "/" << r.max;
        if (!r.full)
            os_socket_exit(sock);
    }
    auto lines = [] {
        std::vector<log_capture::entry> out;
        for (const auto &e : log_capture::entries())
            if (e.line.find("full [max = 2]") != std::string::npos)
                out.push_back(e);
        return out;
    };
    /* three refusals within a second: the first is logged */
    ASSERT_EQ(lines().size(), 1u) << cap.text();
    log_capture::entry first = lines()[0];
    EXPECT_NE(first.line.find("TestBody(): full [max = 2]"), std::string::npos) << first.line;
    EXPECT_EQ(first.level, LOG2_ERR);
    EXPECT_EQ(first.tag, "gtest");
    sock_srv_gate_flush(&gate, 2);
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_NE(lines()[1].line.find("full [max = 2] (2 refused since the last line)"),
              std::string::npos)
        << lines()[1].line;
    sock_srv_gate_flush(&gate, 2); /* nothing left */
    EXPECT_EQ(lines().size(), 2u);

    /* within the second still, but a new server: logged at once */
    seen t;
    sock_tcp_srv_cfg cfg = {"gated", 1, 0, 0, 5, tcp_accept, NULL, 0, &t, &gate};
    sock_srv *srv = sock_tcp_server("127.0.0.1", 0, &cfg);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(sock_srv_gate_full(&gate, os_socket_init(OS_SOCK_TCP, OS_AF_IPV4), 2, 2), 1);
    EXPECT_EQ(lines().size(), 3u);
    sock_server_close(srv);
}

TEST_F(SockSrv, AcceptOutOfDescriptorsLogsOnceAndRecovers)
{
    seen t;
    sock_tcp_srv_cfg cfg = {"nofd", 1, 0, 0, 5, tcp_accept, NULL, 0, &t};
    sock_srv *s = sock_tcp_server("127.0.0.1", 0, &cfg);
    ASSERT_NE(s, nullptr);
    os_ipaddr to = addr("127.0.0.1", cfg.bind_port);
    os_socket c = os_socket_init(OS_SOCK_TCP, OS_AF_IPV4);
    ASSERT_NE(c, 0u);

    /* No descriptor above the lowest free one may be taken: the waiting
     * connection cannot be accepted and stays waiting. */
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    log_capture cap;
    struct rlimit low = saved;
    low.rlim_cur = (rlim_t)lowest;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int rc = os_socket_connect(c, &to);
    auto stuck_lines = [&] {
        int n = 0;
        for (auto &e : log_capture::entries())
            n += e.line.find("nofd accept error, backing off") != std::string::npos;
        return n;
    };
    bool logged = wait_until([&] { return stuck_lines() > 0; });
    /* Several turns of the event thread later there is still one line. */
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int lines = stuck_lines();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(rc == 1 || rc == 0);
    EXPECT_TRUE(logged);
    EXPECT_EQ(lines, 1);

    /* With descriptors again the connection is accepted. */
    os_socket_send(c, "late", 4);
    EXPECT_TRUE(wait_until([&] { return t.has("late"); }));
    EXPECT_TRUE(wait_until([&] { return cap.has("nofd accept works again"); }));
    os_socket_exit(c);
    sock_server_close(s);
}
