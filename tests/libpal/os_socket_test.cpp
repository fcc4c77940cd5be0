/*
 * Exercises the non-blocking socket layer over real loopback and Unix-domain sockets, and checks
 * many results with raw system calls on the descriptor behind a handle. Internet sockets are
 * mostly bound to port 0 and the chosen port is read back, so no fixed number can clash. Since
 * calls do not block, a typical exchange is a send, an os_sock_wait until the other side is ready,
 * then a receive. Handle 0 means no socket. IPv6 rounds are left out where ::1 cannot be bound.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libpal/os/os_socket.h"

namespace {

// A handle is the descriptor plus one, which keeps 0 free for "no socket" although 0 is a valid
// descriptor. Do not pass handle 0: there is no descriptor behind it.
int fd_of(os_socket s)
{
    return (int)(s - 1);
}

// Port 0 lets the system pick a free port at bind time. Any family other than IPv6 gets the IPv4
// address.
os_ipaddr loopback(int family, uint16_t port = 0)
{
    os_ipaddr a;
    os_ipaddr_clear(&a);
    os_ipaddr_set(&a, family == OS_AF_IPV6 ? "::1" : "127.0.0.1", port, family);
    return a;
}

/* A bound socket of the type on loopback; its address (with the port the
 * system chose) in *bound. 0 when it cannot be had. */
os_socket bound_socket(int type, int family, os_ipaddr *bound)
{
    os_socket s = os_socket_init(type, family);
    if (!s)
        return 0;
    os_ipaddr a = loopback(family);
    // The address is read back after the bind, because only then is the port known. On failure the
    // socket is closed here; on success the caller owns it.
    if (!os_socket_bind(s, &a) || !os_socket_local(s, bound)) {
        os_socket_exit(s);
        return 0;
    }
    return s;
}

// Tries a real bind to ::1, since a system may create IPv6 sockets and still have no IPv6 loopback
// address.
bool ipv6_loopback_usable()
{
    os_ipaddr a;
    os_socket s = bound_socket(OS_SOCK_UDP, OS_AF_IPV6, &a);
    if (!s)
        return false;
    os_socket_exit(s);
    return true;
}

// Asks the kernel directly, past the os_socket_ctrl calls under test. If the query fails the
// result stays -1, which no caller expects.
int opt(os_socket s, int level, int name)
{
    int v = -1;
    socklen_t n = sizeof(v);
    getsockopt(fd_of(s), level, name, &v, &n);
    return v;
}

/* A connected TCP pair over loopback: client, accepted server side. */
struct tcp_pair {
    // Zero until opened: the constructor can return early, and the destructor closes only what is
    // set.
    os_socket listener = 0, client = 0, server = 0;
    os_ipaddr listen_addr;

    // One thread can play both ends because the kernel completes the handshake from the listen
    // queue, before accept is called. Listening must come before connecting, or the connection
    // would be refused. Connect answers 1 when done at once and 0 while in progress, so the client
    // is then awaited as writable and the listener as readable. A constructor cannot use the
    // ASSERT macros, so each test checks that server is not 0.
    explicit tcp_pair(int family)
    {
        listener = bound_socket(OS_SOCK_TCP, family, &listen_addr);
        if (!listener || !os_socket_listen(listener, 5))
            return;
        client = os_socket_init(OS_SOCK_TCP, family);
        int c = os_socket_connect(client, &listen_addr);
        EXPECT_TRUE(c == 0 || c == 1) << c;
        EXPECT_EQ(os_sock_wait(client, OS_SOCK_WAIT_WRITE, 5000), OS_SOCK_WAIT_WRITE);
        EXPECT_EQ(os_sock_wait(listener, OS_SOCK_WAIT_READ, 5000), OS_SOCK_WAIT_READ);
        os_ipaddr peer;
        server = os_socket_accept(listener, &peer);
        EXPECT_NE(server, 0u);
        os_ipaddr local;
        EXPECT_EQ(os_socket_local(client, &local), 1);
        EXPECT_EQ(os_ipaddr_ip_is_equal(&peer, &local), 1);
        EXPECT_EQ(peer.port, local.port);
    }
    // A test that closes one of the handles itself must set it to 0. Otherwise its descriptor
    // number, perhaps in use again by then, would be closed a second time.
    ~tcp_pair()
    {
        for (os_socket s : {client, server, listener})
            if (s)
                os_socket_exit(s);
    }
};

} // namespace

TEST(os_socket, init_kinds_and_refusals)
{
    os_socket s = os_socket_init(OS_SOCK_TCP, OS_AF_IPV4);
    ASSERT_NE(s, 0u);
    EXPECT_TRUE(fcntl(fd_of(s), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd_of(s), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(opt(s, SOL_SOCKET, SO_DOMAIN), AF_INET);
    EXPECT_EQ(opt(s, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    /* The handle is the descriptor + 1: the next descriptor is the same. */
    int probe = dup(fd_of(s));
    EXPECT_EQ(os_socket_exit(s), 1);
    close(probe);

    s = os_socket_init(OS_SOCK_TCP, OS_AF_UNIX);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(opt(s, SOL_SOCKET, SO_DOMAIN), AF_UNIX);
    os_socket_exit(s);

    s = os_socket_init(OS_SOCK_UDP, OS_AF_IPV6);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(opt(s, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    os_socket_exit(s);

    log_capture cap;
    // The expected line shows where each pair is stopped: the first two rows at the test of t and
    // p, the third at the os_socket_proto check, the last two only when no descriptor results.
    struct {
        int type, family;
        const char *line;
    } bad[] = {
        {0x401, OS_AF_IPV4, "expr[t >= 0 && p >= 0]: assert failed"},
        {0x109, OS_AF_IPV4, "expr[t >= 0 && p >= 0]: assert failed"},
        {0x305, OS_AF_IPV4, "expr[os_socket_proto]: assert failed"},
        {OS_SOCK_TCP, 9, "expr[fd >= 0]: assert failed"},
        {0x102, OS_AF_IPV4, "expr[fd >= 0]: assert failed"}, /* stream over UDP */
    };
    for (const auto &b : bad) {
        // Emptied for each case, so a line logged by the one before cannot satisfy this check.
        cap.clear();
        EXPECT_EQ(os_socket_init(b.type, b.family), 0u) << std::hex << b.type;
        EXPECT_TRUE(cap.has(b.line)) << cap.text();
    }
    cap.clear();
    EXPECT_EQ(os_socket_recv(0, NULL, 1), -1);
    EXPECT_TRUE(cap.has("expr[sock && data]: assert failed"));
}

TEST(os_socket, tcp_round_trip_ipv4_and_ipv6)
{
    for (int family : {OS_AF_IPV4, OS_AF_IPV6}) {
        if (family == OS_AF_IPV6 && !ipv6_loopback_usable())
            continue;
        SCOPED_TRACE(family);
        tcp_pair p(family);
        ASSERT_NE(p.server, 0u);

        /* Nothing waiting: accept answers 0 at once; no data: recv 0. */
        EXPECT_EQ(os_socket_accept(p.listener, NULL), 0u);
        char buf[64];
        EXPECT_EQ(os_socket_recv(p.server, buf, sizeof(buf)), 0);
        EXPECT_EQ(os_sock_wait(p.server, OS_SOCK_WAIT_READ, 0), 0);

        // The accepted socket already has the option on, although the test never set it.
        uint8_t nodelay = 0;
        EXPECT_EQ(os_socket_ctrl(p.server, OS_SOCK_CTRL_GET_NODELAY, (intptr_t)&nodelay), 1);
        EXPECT_EQ(nodelay, 1);

        EXPECT_EQ(os_sock_send_all(p.client, "hello", 5), 1);
        EXPECT_EQ(os_sock_recv_all(p.server, buf, 5), 1);
        EXPECT_EQ(std::string(buf, 5), "hello");
        EXPECT_EQ(os_socket_send(p.server, "pong", 4), 4);
        // The answer is a bit mask: 3 is read and write together, as "pong" is waiting and the
        // send buffer has room.
        EXPECT_EQ(os_sock_wait(p.client, OS_SOCK_WAIT_READ | OS_SOCK_WAIT_WRITE, 5000), 3);
        EXPECT_EQ(os_socket_recv(p.client, buf, sizeof(buf)), 4);
        EXPECT_EQ(os_socket_send(p.client, buf, 0), 0);

        os_ipaddr peer;
        EXPECT_EQ(os_socket_peer(p.client, &peer), 1);
        EXPECT_EQ(os_ipaddr_ip_is_equal(&peer, &p.listen_addr), 1);
        EXPECT_EQ(peer.port, p.listen_addr.port);

        /* After the peer closes: readable, and recv gives 0. */
        EXPECT_EQ(os_socket_exit(p.client), 1);
        p.client = 0;
        // A receive of 0 alone is ambiguous, since an idle connection gave the same answer above.
        // Being readable first and then giving 0 is what marks the end of the stream.
        EXPECT_EQ(os_sock_wait(p.server, OS_SOCK_WAIT_READ, 5000), OS_SOCK_WAIT_READ);
        EXPECT_EQ(os_socket_recv(p.server, buf, sizeof(buf)), 0);
        /* Writing to the closed peer fails without SIGPIPE, sooner or later. */
        int64_t r = 0;
        // The first send may still succeed: the kernel learns that the peer is gone from the reset
        // which answers it. Hence up to 100 tries, 1 ms apart, until one fails. A SIGPIPE would
        // end the test program here.
        for (int i = 0; i < 100 && r >= 0; i++)
            r = os_socket_send(p.server, "x", 1), std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(r, -1);
    }
}

TEST(os_socket, recv_all_stops_when_the_peer_closes_early)
{
    tcp_pair p(OS_AF_IPV4);
    ASSERT_NE(p.server, 0u);
    char buf[12];
    memset(buf, 0, sizeof(buf));
    // Sends 5 of the 12 bytes awaited and then closes, so the other 7 can never come.
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        os_socket_send(p.client, "12345", 5);
        os_socket_exit(p.client);
    });
    // The answer is 0 and not a byte count, yet the five bytes that did arrive are in the buffer,
    // as checked below.
    EXPECT_EQ(os_sock_recv_all(p.server, buf, 12), 0);
    peer.join();
    // The thread has closed this handle; clearing it keeps the destructor from closing it again.
    p.client = 0;
    EXPECT_EQ(std::string(buf, 5), "12345");
}

TEST(os_socket, send_all_and_recv_all_move_a_large_block)
{
    tcp_pair p(OS_AF_IPV4);
    ASSERT_NE(p.server, 0u);
    os_socket_ctrl(p.client, OS_SOCK_CTRL_SET_SNDBUF, 32768); /* force partial sends */
    std::vector<uint8_t> out(1 << 20), in(out.size());
    // Neighbouring bytes differ: the values start 7, 138, 13 (269 - 256). As 131 is odd, the
    // pattern repeats only after 256 bytes, so a piece that is lost or shifted by another distance
    // shows up in the comparison.
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (uint8_t)(i * 131 + 7);
    int recv_ok = 0;
    // The reader needs its own thread: with 1 MiB to move, the sender fills the socket buffers and
    // can go on only while the other side drains them.
    std::thread reader([&] { recv_ok = os_sock_recv_all(p.server, in.data(), in.size()); });
    EXPECT_EQ(os_sock_send_all(p.client, out.data(), out.size()), 1);
    reader.join();
    EXPECT_EQ(recv_ok, 1);
    EXPECT_TRUE(in == out);
}

TEST(os_socket, waits)
{
    /* An idle socket times out with 0. */
    tcp_pair p(OS_AF_IPV4);
    ASSERT_NE(p.server, 0u);
    EXPECT_EQ(os_sock_wait(p.server, OS_SOCK_WAIT_READ, 30), 0);
    EXPECT_EQ(os_socket_wait_impl(0, 0, 1), 0); /* events 0: a sleep */

    /* A refused connection: the wait reports the pending error once. */
    os_ipaddr gone;
    // Binding and closing at once yields a port number that was just free and has no listener.
    os_socket tmp = bound_socket(OS_SOCK_TCP, OS_AF_IPV4, &gone);
    ASSERT_NE(tmp, 0u);
    os_socket_exit(tmp); /* the port is now closed */
    os_socket c = os_socket_init(OS_SOCK_TCP, OS_AF_IPV4);
    int r = os_socket_connect(c, &gone);
    // Loopback may refuse at once or after the call returned. An attempt still in progress (0)
    // gives its error through the wait, an immediate refusal through connect itself.
    if (r == 0) {
        EXPECT_EQ(os_sock_wait(c, OS_SOCK_WAIT_WRITE, 5000), -1);
    } else {
        EXPECT_EQ(r, -1);
    }
    os_socket_exit(c);

    /* An empty address is refused. */
    log_capture cap;
    os_ipaddr empty;
    os_ipaddr_clear(&empty);
    c = os_socket_init(OS_SOCK_TCP, OS_AF_IPV4);
    EXPECT_EQ(os_socket_connect(c, &empty), -1);
    EXPECT_TRUE(cap.has("expr[!os_ipaddr_is_empty(addr)]: assert failed"));
    os_socket_exit(c);
}

TEST(os_socket, wait_takes_descriptors_above_fd_setsize)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // An fd_set has no room for descriptors from FD_SETSIZE up, so a wait built on select could
    // not take this one.
    const int high = FD_SETSIZE + 500;
    // Descriptors must lie below the soft limit, so it has to be at least high + 1. Raising it up
    // to the hard limit needs no privilege; beyond that the test is skipped.
    if (rl.rlim_cur <= (rlim_t)high) {
        if (rl.rlim_max <= (rlim_t)high)
            GTEST_SKIP() << "open-file limit too low";
        rl.rlim_cur = high + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    os_socket pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCK_STREAM, pair), 1);
    // Makes a second descriptor for the same socket end, at the chosen number. Its handle is again
    // the number plus one.
    ASSERT_EQ(dup2(fd_of(pair[1]), high), high);
    os_socket far = (os_socket)high + 1;
    EXPECT_EQ(os_sock_wait(far, OS_SOCK_WAIT_READ, 0), 0);
    EXPECT_EQ(os_socket_send(pair[0], "x", 1), 1);
    EXPECT_EQ(os_sock_wait(far, OS_SOCK_WAIT_READ | OS_SOCK_WAIT_WRITE, 1000), 3);
    // Closes only the duplicate; pair[1] still has its own descriptor, which is closed below.
    close(high);
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);
}

TEST(os_socket, udp_round_trip_ipv4_and_ipv6)
{
    for (int family : {OS_AF_IPV4, OS_AF_IPV6}) {
        if (family == OS_AF_IPV6 && !ipv6_loopback_usable())
            continue;
        SCOPED_TRACE(family);
        os_ipaddr ra, sa;
        os_socket rx = bound_socket(OS_SOCK_UDP, family, &ra);
        // The sender is bound too, so that its address is known and can be compared with the one
        // each receive reports.
        os_socket tx = bound_socket(OS_SOCK_UDP, family, &sa);
        ASSERT_TRUE(rx && tx);

        char buf[64];
        EXPECT_EQ(os_socket_urecv(rx, NULL, buf, sizeof(buf)), 0); /* nothing yet */
        EXPECT_EQ(os_socket_usend(tx, &ra, "datagram", 8), 8);
        ASSERT_EQ(os_sock_wait(rx, OS_SOCK_WAIT_READ, 5000), OS_SOCK_WAIT_READ);
        os_ipaddr from;
        EXPECT_EQ(os_socket_urecv(rx, &from, buf, sizeof(buf)), 8);
        EXPECT_EQ(std::string(buf, 8), "datagram");
        EXPECT_EQ(os_ipaddr_ip_is_equal(&from, &sa), 1);
        EXPECT_EQ(from.port, sa.port);

        /* Scatter/gather. */
        char h[] = "head:", b[] = "body";
        // The two pieces leave as one datagram of 5 + 4 = 9 bytes; the terminators of the arrays
        // are not counted.
        struct iovec out[2] = {{h, 5}, {b, 4}};
        EXPECT_EQ(os_socket_usendv(tx, &ra, out, 2), 9);
        ASSERT_EQ(os_sock_wait(rx, OS_SOCK_WAIT_READ, 5000), OS_SOCK_WAIT_READ);
        char p1[3], p2[16];
        // Cut differently from the sending side: 3 bytes land in the first buffer ("hea") and 6 in
        // the second ("d:body"). Only the datagram's total length is kept, not the sender's
        // pieces.
        struct iovec in[2] = {{p1, 3}, {p2, sizeof(p2)}};
        EXPECT_EQ(os_socket_urecvv(rx, &from, in, 2), 9);
        EXPECT_EQ(std::string(p1, 3) + std::string(p2, 6), "head:body");
        EXPECT_EQ(from.port, sa.port);

        log_capture cap;
        EXPECT_EQ(os_socket_usendv(tx, &ra, NULL, 0), -1);
        EXPECT_TRUE(cap.has("expr[sock && addr && list && size]: assert failed"));
        // The missing address is not what fails here, as the logged condition does not name it: a
        // receiver may leave out the sender's address. The null list is refused.
        EXPECT_EQ(os_socket_urecvv(rx, NULL, NULL, 1), -1);
        EXPECT_TRUE(cap.has("expr[sock && list && size]: assert failed"));
        os_ipaddr empty;
        os_ipaddr_clear(&empty);
        EXPECT_EQ(os_socket_usend(tx, &empty, "x", 1), -1);
        EXPECT_TRUE(cap.has("expr[!os_ipaddr_is_empty(addr)]: assert failed"));

        os_socket_exit(rx);
        os_socket_exit(tx);
    }
}

TEST(os_socket, udp_port_is_never_shared)
{
    for (int family : {OS_AF_IPV4, OS_AF_IPV6}) {
        if (family == OS_AF_IPV6 && !ipv6_loopback_usable())
            continue;
        SCOPED_TRACE(family);
        os_ipaddr a;
        os_socket first = bound_socket(OS_SOCK_UDP, family, &a);
        ASSERT_NE(first, 0u);
        // With either option set on both sockets, Linux could let a second socket bind the port
        // and take datagrams meant for the first.
        EXPECT_EQ(opt(first, SOL_SOCKET, SO_REUSEADDR), 0);
        EXPECT_EQ(opt(first, SOL_SOCKET, SO_REUSEPORT), 0);

        /* A second bind of the same port fails, on the same address and on
         * the wildcard address. */
        os_socket second = os_socket_init(OS_SOCK_UDP, family);
        // Bind answers 1 for success and 0 for failure, unlike connect, whose 0 means in progress.
        // The socket stays unbound after a refusal, so the same one is used for the wildcard
        // attempt.
        EXPECT_EQ(os_socket_bind(second, &a), 0);
        os_ipaddr any;
        os_ipaddr_clear(&any);
        os_ipaddr_family_set(&any, family);
        os_ipaddr_port_set(&any, a.port);
        EXPECT_EQ(os_socket_bind(second, &any), 0);
        os_socket_exit(second);
        os_socket_exit(first);
    }

    /* The wildcard IPv4 and IPv6 sockets of one port live side by side. */
    if (ipv6_loopback_usable()) {
        os_ipaddr any4, any6, got;
        os_ipaddr_clear(&any4);
        os_ipaddr_family_set(&any4, OS_AF_IPV4);
        os_socket s4 = os_socket_init(OS_SOCK_UDP, OS_AF_IPV4);
        ASSERT_EQ(os_socket_bind(s4, &any4), 1);
        ASSERT_EQ(os_socket_local(s4, &got), 1);
        os_ipaddr_clear(&any6);
        os_ipaddr_family_set(&any6, OS_AF_IPV6);
        // The IPv4 socket got its port from the system; the IPv6 one must ask for exactly that
        // number for the two to meet.
        os_ipaddr_port_set(&any6, got.port);
        os_socket s6 = os_socket_init(OS_SOCK_UDP, OS_AF_IPV6);
        EXPECT_EQ(os_socket_bind(s6, &any6), 1);
        // This option lets both exist: without it an IPv6 wildcard socket also claims the IPv4
        // side of its port.
        EXPECT_EQ(opt(s6, IPPROTO_IPV6, IPV6_V6ONLY), 1);
        os_socket_exit(s6);
        os_socket_exit(s4);
    }
}

TEST(os_socket, tcp_listener_reuses_its_address)
{
    os_ipaddr a;
    os_socket l = bound_socket(OS_SOCK_TCP, OS_AF_IPV4, &a);
    ASSERT_NE(l, 0u);
    // Address reuse lets a server bind again while old connections of its port linger in
    // TIME_WAIT. Port reuse stays off, as it could let two live listeners share the port.
    EXPECT_EQ(opt(l, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(opt(l, SOL_SOCKET, SO_REUSEPORT), 0); /* bound to port 0 */
    os_socket_exit(l);

    l = os_socket_init(OS_SOCK_TCP, OS_AF_IPV4);
    EXPECT_EQ(os_socket_bind(l, &a), 1); /* the same port again at once */
    EXPECT_EQ(opt(l, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(opt(l, SOL_SOCKET, SO_REUSEPORT), 0);
    os_socket_exit(l);
}

TEST(os_socket, tcp_port_in_use_is_never_shared)
{
    os_ipaddr a;
    os_socket first = bound_socket(OS_SOCK_TCP, OS_AF_IPV4, &a);
    ASSERT_NE(first, 0u);
    // Listening matters: on Linux two sockets that both ask for address reuse may bind the same
    // port as long as neither listens.
    ASSERT_EQ(os_socket_listen(first, 4), 1);

    /* A listener holds the port: a second bind fails on the same address
     * and on the wildcard address, although both sockets ask for address
     * reuse. */
    os_socket second = os_socket_init(OS_SOCK_TCP, OS_AF_IPV4);
    EXPECT_EQ(os_socket_bind(second, &a), 0);
    os_ipaddr any;
    os_ipaddr_clear(&any);
    os_ipaddr_family_set(&any, OS_AF_IPV4);
    os_ipaddr_port_set(&any, a.port);
    EXPECT_EQ(os_socket_bind(second, &any), 0);
    os_socket_exit(second);
    os_socket_exit(first);
}

TEST(os_socket, abstract_unix_round_trip)
{
    // Abstract names have no file and are shared by the whole network namespace, so the process id
    // keeps parallel runs apart.
    std::string name = "zlx_test_" + std::to_string(getpid());
    os_ipaddr a;
    os_ipaddr_clear(&a);
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&a, name.c_str(), OS_UNIXADDR_ABSTRACT), 1);

    os_socket l = os_socket_init(OS_SOCK_STREAM, OS_AF_UNIX);
    ASSERT_EQ(os_socket_bind(l, &a), 1);
    ASSERT_EQ(os_socket_listen(l, 5), 1);
    os_ipaddr local;
    ASSERT_EQ(os_socket_local(l, &local), 1);
    EXPECT_EQ(local.u.unixaddr.kind, OS_UNIXADDR_ABSTRACT);
    EXPECT_EQ(std::string(local.u.unixaddr.path), name);

    os_socket c = os_socket_init(OS_SOCK_STREAM, OS_AF_UNIX);
    int r = os_socket_connect(c, &a);
    EXPECT_TRUE(r == 0 || r == 1);
    ASSERT_EQ(os_sock_wait(l, OS_SOCK_WAIT_READ, 5000), OS_SOCK_WAIT_READ);
    os_socket s = os_socket_accept(l, NULL);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(os_sock_send_all(c, "unix", 4), 1);
    char buf[8];
    EXPECT_EQ(os_sock_recv_all(s, buf, 4), 1);
    EXPECT_EQ(std::string(buf, 4), "unix");
    EXPECT_EQ(os_socket_kill(s, 1), 1); /* stop writing: the client reads the end */
    EXPECT_EQ(os_sock_wait(c, OS_SOCK_WAIT_READ, 5000), OS_SOCK_WAIT_READ);
    EXPECT_EQ(os_socket_recv(c, buf, sizeof(buf)), 0);

    /* A second bind of the same name fails. */
    os_socket l2 = os_socket_init(OS_SOCK_STREAM, OS_AF_UNIX);
    EXPECT_EQ(os_socket_bind(l2, &a), 0);
    // The second listener is closed as well: its bind failed, but it still owns a descriptor.
    for (os_socket x : {l, l2, c, s})
        os_socket_exit(x);

    /* Datagram pair. */
    os_socket pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCK_DGRAM, pair), 1);
    EXPECT_EQ(os_socket_send(pair[0], "dg", 2), 2);
    // No wait is needed: a Unix datagram is in the receiver's queue by the time the send returns.
    EXPECT_EQ(os_socket_recv(pair[1], buf, sizeof(buf)), 2);
    EXPECT_TRUE(fcntl(fd_of(pair[1]), F_GETFL) & O_NONBLOCK);
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);
}

TEST(os_socket, unix_path_socket)
{
    tmp_dir t;
    // The bind creates a file at this path, so it is placed in the test's own temporary directory.
    std::string path = t.path("s.sock");
    os_ipaddr a;
    os_ipaddr_clear(&a);
    ASSERT_EQ(os_ipaddr_set(&a, path.c_str(), 0, OS_AF_UNIX), 1);
    os_socket rx = os_socket_init(OS_SOCK_DGRAM, OS_AF_UNIX);
    ASSERT_EQ(os_socket_bind(rx, &a), 1);
    os_socket tx = os_socket_init(OS_SOCK_DGRAM, OS_AF_UNIX);
    EXPECT_EQ(os_socket_usend(tx, &a, "path", 4), 4);
    char buf[8];
    EXPECT_EQ(os_socket_urecv(rx, NULL, buf, sizeof(buf)), 4);
    os_ipaddr local;
    EXPECT_EQ(os_socket_local(rx, &local), 1);
    EXPECT_EQ(std::string(local.u.unixaddr.path), path);
    os_socket_exit(rx);
    os_socket_exit(tx);
}

TEST(os_socket, ctrl_codes)
{
    os_socket s = os_socket_init(OS_SOCK_TCP, OS_AF_IPV4);
    ASSERT_NE(s, 0u);
    // Neither 0 nor 1, so the check below holds only if the getter has really written.
    uint8_t u8 = 9;
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCK_CTRL_GET_BLOCK, (intptr_t)&u8), 1);
    EXPECT_EQ(u8, 0);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCK_CTRL_SET_BLOCK, 1), 1);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCK_CTRL_GET_BLOCK, (intptr_t)&u8), 1);
    EXPECT_EQ(u8, 1);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCK_CTRL_SET_BLOCK, 0), 1);

    // Getters write through the address passed as an integer, so the variable must have the width
    // the code expects: uint8_t for the switches, int64_t for buffer sizes. Setters take the value
    // itself.
    int64_t size = 0;
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCK_CTRL_GET_RCVBUF, (intptr_t)&size), 1);
    EXPECT_EQ(size, opt(s, SOL_SOCKET, SO_RCVBUF));
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCK_CTRL_SET_SNDBUF, 65536), 1);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCK_CTRL_GET_SNDBUF, (intptr_t)&size), 1);
    EXPECT_GE(size, 65536); /* the kernel doubles it */

    EXPECT_EQ(os_socket_ctrl(s, OS_SOCK_CTRL_SET_NODELAY, 1), 1);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCK_CTRL_GET_NODELAY, (intptr_t)&u8), 1);
    EXPECT_EQ(u8, 1);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCK_CTRL_SET_KEEPALIVE, 1), 1);
    EXPECT_EQ(opt(s, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCK_CTRL_SET_KEEPIDLE, 30), 1);
    EXPECT_EQ(opt(s, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCK_CTRL_SET_KEEPINTVL, 5), 1);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCK_CTRL_SET_KEEPCNT, 3), 1);
    EXPECT_EQ(opt(s, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCK_CTRL_RESERVED, 0), 0);

    log_capture cap;
    EXPECT_EQ(os_socket_ctrl(s, 14, 0), 0);
    EXPECT_TRUE(cap.has("unknown socket ctrl: 14\n")) << cap.text();
    os_socket_exit(s);

    os_socket u = os_socket_init(OS_SOCK_UDP, OS_AF_IPV4);
    EXPECT_EQ(os_socket_ctrl(u, OS_SOCK_CTRL_ADD_MEMBERSHIP, (intptr_t) "not an address"), 0);
    os_socket_exit(u);
}

/* The forced receive buffer goes past net.core.rmem_max, which caps the
 * plain option; only a process allowed to administer the network may
 * force it. */
TEST(os_socket, rcvbuf_force_passes_the_system_cap)
{
    FILE *f = fopen("/proc/sys/net/core/rmem_max", "r");
    long cap = 0;
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fscanf(f, "%ld", &cap), 1);
    fclose(f);
    // Linux stores twice the size asked for, so the plain option ends at 2 * cap at most. A limit
    // of 212992 gives 425984 there and 491520 here, a size that only the forced call can reach.
    int64_t want = (int64_t)cap * 2 + 65536;
    os_socket u = os_socket_init(OS_SOCK_UDP, OS_AF_IPV4);
    ASSERT_NE(u, 0u);

    int64_t size = 0;
    // The setter reports success although the kernel quietly lowers the size, so the size must be
    // read back to know what was granted.
    EXPECT_EQ(os_socket_ctrl(u, OS_SOCK_CTRL_SET_RCVBUF, want), 1);
    EXPECT_EQ(os_socket_ctrl(u, OS_SOCK_CTRL_GET_RCVBUF, (intptr_t)&size), 1);
    EXPECT_LE(size, (int64_t)cap * 2) << "the plain option is capped (and doubled)";

    errno = 0;
    int forced = os_socket_rcvbuf_force(u, want);
    // Saved at once, because the calls that follow may change errno.
    int err = errno;
    EXPECT_EQ(os_socket_ctrl(u, OS_SOCK_CTRL_GET_RCVBUF, (intptr_t)&size), 1);
    if (forced) {
        EXPECT_GE(size, want);
    } else {
        EXPECT_EQ(err, EPERM);
        EXPECT_LE(size, (int64_t)cap * 2);
    }
    EXPECT_EQ(os_socket_rcvbuf_force(u, -1), 0);
    os_socket_exit(u);
    {
        log_capture cap_log;
        EXPECT_EQ(os_socket_rcvbuf_force(0, want), 0);
    }
    // The skip comes last, so the checks of the refusal above have run and still count.
    if (!forced)
        GTEST_SKIP() << "no CAP_NET_ADMIN: only the refusal was checked";
}

TEST(os_socket, connected_udp_sender)
{
    os_ipaddr ra;
    os_socket rx = bound_socket(OS_SOCK_UDP, OS_AF_IPV4, &ra);
    ASSERT_NE(rx, 0u);
    // The destination is fixed when the sender is opened, so the sends below carry no address.
    os_udp u = os_udp_open("127.0.0.1", ra.port);
    ASSERT_NE(u, 0u);
    EXPECT_EQ(os_udp_send(u, "log line", 8), 8);
    ASSERT_EQ(os_sock_wait(rx, OS_SOCK_WAIT_READ, 5000), OS_SOCK_WAIT_READ);
    char buf[16];
    EXPECT_EQ(os_socket_urecv(rx, NULL, buf, sizeof(buf)), 8);
    os_udp_close(u);
    os_socket_exit(rx);

    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
    EXPECT_EQ(os_udp_open("", 514), 0u);
    EXPECT_TRUE(cap.has("failed to resolve name  port 514 error: ")) << cap.text();
}

/* A receive queue's fill is read from any socket without reading it:
 * datagrams waiting count, and once they are read the queue is empty. */
TEST(os_socket, receive_queue_fill)
{
    os_ipaddr ra;
    os_socket rx = bound_socket(OS_SOCK_UDP, OS_AF_IPV4, &ra);
    ASSERT_NE(rx, 0u);
    // Started at values the checks below would reject, so both must have been written by the call.
    uint32_t queued = 1, size = 0;
    if (!os_socket_queued(rx, &queued, &size)) {
        // The skip leaves the test at once, so the socket has to be closed before it.
        os_socket_exit(rx);
        GTEST_SKIP() << "the system does not tell a socket's queue here (qemu-user)";
    }
    EXPECT_EQ(queued, 0u);
    EXPECT_GT(size, 0u);
    os_udp u = os_udp_open("127.0.0.1", ra.port);
    ASSERT_NE(u, 0u);
    const int sent = 8;
    for (int i = 0; i < sent; i++)
        ASSERT_EQ(os_udp_send(u, "log line", 8), 8);
    ASSERT_EQ(os_sock_wait(rx, OS_SOCK_WAIT_READ, 5000), OS_SOCK_WAIT_READ);
    ASSERT_EQ(os_socket_queued(rx, &queued, &size), 1);
    // The kernel also charges its own overhead for each datagram, so only bounds can be given: at
    // least 8 * 8 = 64 bytes, at most the buffer size.
    EXPECT_GE(queued, 8u * sent) << "each datagram is charged at least its bytes";
    EXPECT_LE(queued, size);
    char buf[16];
    // One read takes one datagram, even though the 16-byte buffer could hold two; emptying the
    // queue takes as many reads as there were sends.
    for (int i = 0; i < sent; i++)
        ASSERT_EQ(os_socket_urecv(rx, NULL, buf, sizeof(buf)), 8);
    ASSERT_EQ(os_socket_queued(rx, &queued, &size), 1);
    EXPECT_EQ(queued, 0u);
    os_udp_close(u);
    os_socket_exit(rx);
}

TEST(os_socket, readlink_and_memory_size)
{
    tmp_dir t;
    std::string link = t.path("l");
    // The target need not exist: reading a link gives the stored text and does not follow it.
    ASSERT_EQ(symlink("target/file", link.c_str()), 0);
    char buf[64];
    /* The path is normalised first: doubled separators are fine. */
    std::string doubled = t.path("") + "//l";
    int64_t n = os_readlink(doubled.c_str(), buf, sizeof(buf));
    // The result is the text's length, 11 for "target/file"; the string below is built from that
    // count and does not rely on a terminator.
    ASSERT_EQ(n, 11);
    EXPECT_EQ(std::string(buf, (size_t)n), "target/file");
    EXPECT_EQ(os_readlink(t.path("missing").c_str(), buf, sizeof(buf)), -1);
}
