/* Outgoing TCP connections: direct connects with their refusal, timeout
 * and stop, and the HTTP CONNECT, SOCKS4 and SOCKS5 handshakes against
 * fake proxies on loopback that check the exact request bytes. Also the
 * proxy of a connection from URLs, the environment and the proxy file. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libnet/libnet.h"
#include "libnet/proxy_conf.h"
#include "libnet/sock_cli.h"
#include "libkrcli/client.h"
#include "libnet/sock_proxy.h"
#include "libpal/string/str_url.h"

namespace {

using bytes = std::string;

/* A one-connection fake proxy: for each step it reads exactly the length
 * of the expected request (whatever bytes come) and answers the reply. */
class fake_proxy {
public:
    // Each step pairs the request bytes to read with the reply to send. The socket is bound with
    // port 0, so the kernel picks a free port and getsockname() reads it back; tests can therefore
    // run side by side without a fixed port.
    explicit fake_proxy(std::vector<std::pair<bytes, bytes>> steps) : steps_(std::move(steps))
    {
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(lfd_, (sockaddr *)&a, sizeof(a)), 0);
        EXPECT_EQ(listen(lfd_, 4), 0);
        getsockname(lfd_, (sockaddr *)&a, &n);
        port_ = ntohs(a.sin_port);
        // Started last, because serve() uses lfd_ and steps_ from the new thread at once and
        // neither is guarded by a lock.
        th_ = std::thread([this] { serve(); });
    }
    ~fake_proxy()
    {
        // The thread may still be polling lfd_, so it is told to stop and joined before the
        // descriptor is closed. The join has no joinable() check; it relies on received() leaving
        // a joinable thread behind.
        stop_ = true;
        th_.join();
        close(lfd_);
    }
    uint16_t port() const { return port_; }
    /* Everything received, once the client has closed. */
    bytes received()
    {
        // The stop does not lose data: wait_in() polls before it looks at the flag, so bytes
        // already queued are still read. The join then makes got_ readable here without a lock.
        stop_ = true;
        if (th_.joinable())
            th_.join();
        // An empty thread takes the place of the joined one, since the destructor joins
        // unconditionally and joining a thread that is no longer joinable throws.
        th_ = std::thread([] {});
        return got_;
    }
    // The requests of all steps in a row. Compared with received(), this catches missing bytes and
    // also bytes the client should not have sent.
    bytes expected() const
    {
        bytes all;
        for (const auto &s : steps_)
            all += s.first;
        return all;
    }

private:
    bool wait_in(int fd)
    {
        /* up to 10 s; once stopped, only what is there already */
        for (int i = 0; i < 1000; i++) {
            pollfd p{fd, POLLIN, 0};
            // A hang-up or an error also makes poll() return more than 0. The caller's read() then
            // gives 0 or less, which is how the loops in serve() notice that the client has gone.
            if (poll(&p, 1, 10) > 0)
                return true;
            if (stop_)
                return false;
        }
        return false;
    }
    void serve()
    {
        if (!wait_in(lfd_))
            return;
        int fd = accept(lfd_, NULL, NULL);
        if (fd < 0)
            return;
        for (const auto &s : steps_) {
            size_t want = s.first.size();
            while (want > 0 && wait_in(fd)) {
                char buf[4096];
                // Never reads more than is left of this step, so bytes of the next request stay in
                // the socket for the next step. TCP may deliver a request in several parts, hence
                // the loop that counts want down.
                ssize_t n = read(fd, buf, want < sizeof(buf) ? want : sizeof(buf));
                if (n <= 0)
                    goto done;
                got_.append(buf, (size_t)n);
                want -= (size_t)n;
            }
            if (!s.second.empty() && write(fd, s.second.data(), s.second.size()) < 0)
                break;
        }
        /* keep the line open until the client goes */
        while (wait_in(fd)) {
            char buf[256];
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0)
                break;
            got_.append(buf, (size_t)n);
        }
    done:
        close(fd);
    }

    std::vector<std::pair<bytes, bytes>> steps_;
    int lfd_ = -1;
    uint16_t port_ = 0;
    bytes got_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

// Builds a byte string from ints, so values above 127 such as 0xFF need no cast in the lists. Zero
// bytes are kept, because push_back() goes by length and not by a terminator.
bytes B(std::initializer_list<int> v)
{
    bytes b;
    for (int c : v)
        b.push_back((char)c);
    return b;
}

struct connect_result {
    os_socket sock;
    std::string err;
};

// Options for a connect through a fake proxy on loopback. Everything not set here is zero, so
// there is no stop object and no buffer size. The strings are copied without a bound: user and pwd
// must fit the fields of the options.
std::unique_ptr<sock_connect_opts> proxy_opts(uint32_t proto, uint16_t port, const char *user = "",
                                              const char *pwd = "")
{
    auto o = std::make_unique<sock_connect_opts>();
    memset(o.get(), 0, sizeof(*o));
    o->timeout = 3000;
    o->proxy.proto = proto;
    strcpy(o->proxy.ip, "127.0.0.1");
    o->proxy.port = port;
    strcpy(o->proxy.user, user);
    strcpy(o->proxy.pwd, pwd);
    return o;
}

connect_result do_connect(const char *host, uint32_t port, sock_connect_opts *opts)
{
    auto err = std::make_unique<verr_info>();
    memset(err.get(), 0, sizeof(*err));
    os_socket s = sock_tcp_connect(host, port, opts, err.get());
    // The message is copied into a std::string here, before err is freed at the return. A socket
    // of 0 means failure, and err stays empty on success.
    return {s, s ? "" : verr_msg(err.get())};
}

/* A free loopback port with nothing listening. */
uint16_t closed_port()
{
    // The port is bound but never listened on, then released, so a connect to it is refused.
    // Nothing reserves it afterwards; use it right away.
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof(a));
    getsockname(fd, (sockaddr *)&a, &n);
    close(fd);
    return ntohs(a.sin_port);
}

/* A listener whose accept queue is full, so a further connect stays under
 * way; the port, or 0 when the system completes connects anyway. */
struct stuck_listener {
    int lfd = -1;
    std::vector<int> clients;
    uint16_t port = 0;
    stuck_listener()
    {
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd, (sockaddr *)&a, sizeof(a));
        listen(lfd, 0);
        getsockname(lfd, (sockaddr *)&a, &n);
        // Fills the queue with connects that do not block. The first one still not writable after
        // 300 ms is under way, which proves the queue full, and only then is port set. If all 16
        // complete, port stays 0 and the test has to be skipped.
        for (int i = 0; i < 16; i++) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, (sockaddr *)&a, sizeof(a));
            clients.push_back(c);
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0) {
                port = ntohs(a.sin_port);
                return;
            }
        }
    }
    ~stuck_listener()
    {
        for (int c : clients)
            close(c);
        close(lfd);
    }
};

} // namespace

/* ---- direct connects ---- */

TEST(SockCli, ConnectToAClosedPortIsRefusedAtOnce)
{
    sock_connect_opts opts;
    memset(&opts, 0, sizeof(opts));
    opts.timeout = 5000;
    uint16_t port = closed_port();
    auto r = do_connect("127.0.0.1", port, &opts);

    EXPECT_EQ(r.sock, 0u);
    // The errno text shows that the refusal itself ended the connect; running out of time gives a
    // message ending in "timeout" instead.
    EXPECT_EQ(r.err, "connect 127.0.0.1:" + std::to_string(port) + " " + strerror(ECONNREFUSED));
}

TEST(SockCli, UnknownHostAndBufferSizes)
{
    sock_connect_opts opts;
    memset(&opts, 0, sizeof(opts));
    opts.timeout = 2000;
    auto r = do_connect("no such host.invalid", 80, &opts);
    EXPECT_EQ(r.sock, 0u);
    EXPECT_EQ(r.err, "addrinfo_addr no such host.invalid failed");

    // With no steps the fake is just a listener that accepts one connection and drains it.
    fake_proxy peer({});
    opts.buf_size = 10240;
    r = do_connect("127.0.0.1", peer.port(), &opts);
    ASSERT_NE(r.sock, 0u);
    int64_t v = 0;
    EXPECT_EQ(os_socket_ctrl(r.sock, OS_SOCK_CTRL_GET_RCVBUF, (intptr_t)&v), 1);
    // At least, not exactly: the kernel may grant more than was asked for, as Linux does by
    // doubling the value.
    EXPECT_GE(v, 10240);
    // The result is written through a pointer passed as an integer, so the compiler cannot check
    // its width. The buffer size above is read into an int64_t, this flag into a uint8_t.
    uint8_t nodelay = 0;
    EXPECT_EQ(os_socket_ctrl(r.sock, OS_SOCK_CTRL_GET_NODELAY, (intptr_t)&nodelay), 1);
    EXPECT_EQ(nodelay, 1);
    sock_close(r.sock);

    opts.single = 1;
    // The fake accepts only once, but its listen backlog lets the kernel complete this second
    // connect without another accept().
    r = do_connect("127.0.0.1", peer.port(), &opts);
    EXPECT_NE(r.sock, 0u);
    sock_close(r.sock);
}

/* A UDP socket is refused for the same addresses as a connect (code -2);
 * one that opens is connected: what it sends reaches the bound peer. */
TEST(SockCli, UdpOpenRefusalsAndAConnectedSocket)
{
    // Port 0x10000 is 65536, one past the largest port. A null host is printed as an empty text,
    // hence the two blanks in the last message.
    const struct {
        const char *host;
        uint32_t port;
        const char *text;
    } refused[] = {
        {"no such host.invalid", 53, "addrinfo_addr no such host.invalid failed"},
        {"127.0.0.1", 0x10000, "addrinfo_addr 127.0.0.1 failed"},
        {nullptr, 53, "addrinfo_addr  failed"},
    };
    auto err = std::make_unique<verr_info>();
    for (const auto &c : refused) {
        // Cleared for each row, so that the code and text of the previous refusal cannot satisfy
        // the checks of this one.
        memset(err.get(), 0, sizeof(*err));
        EXPECT_EQ(sock_udp_open(c.host, c.port, err.get()), 0u) << c.text;
        EXPECT_EQ(err->code, -2) << c.text;
        EXPECT_STREQ(verr_msg(err.get()), c.text);
    }

    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer, (sockaddr *)&a, sizeof(a)), 0);
    ASSERT_EQ(getsockname(peer, (sockaddr *)&a, &n), 0);
    memset(err.get(), 0, sizeof(*err));
    os_socket s = sock_udp_open("127.0.0.1", ntohs(a.sin_port), err.get());
    ASSERT_NE(s, 0u) << verr_msg(err.get());
    // No destination is given, so the datagram can only arrive if sock_udp_open() has connected
    // the socket to the peer.
    EXPECT_EQ(sock_send(s, "ping", 4), 4);
    pollfd p = {peer, POLLIN, 0};
    char buf[8] = "";
    // The bounded wait keeps a lost datagram from blocking the test for good in recv().
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(recv(peer, buf, sizeof(buf), 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    sock_close(s);
    close(peer);
}

TEST(SockCli, ConnectUnderWayEndsAtTheTimeoutOrOnStop)
{
    stuck_listener l;
    if (!l.port)
        GTEST_SKIP() << "connects complete even with a full accept queue";
    sock_connect_opts opts;
    memset(&opts, 0, sizeof(opts));
    opts.timeout = 300;
    auto r = do_connect("127.0.0.1", l.port, &opts);
    EXPECT_EQ(r.sock, 0u);
    EXPECT_EQ(r.err, "connect 127.0.0.1:" + std::to_string(l.port) + " timeout");

    net_stop_obj so;
    memset(&so, 0, sizeof(so));
    // The stop is already set when the connect begins. With a timeout of ten minutes only the stop
    // can end it soon, so a connect that ignores it would show as a hanging test.
    so.stop = 1;
    opts.timeout = 600000;
    opts.stop_obj = &so;
    r = do_connect("127.0.0.1", l.port, &opts);
    EXPECT_EQ(r.sock, 0u);
    EXPECT_EQ(r.err, "User request stop");

    so.stop = 0;
    // Now stop is down and the callback alone can end the connect. It returns 1 only when it is
    // given 600000, so this also checks that the timeout of the options reaches it.
    so.check = [](void *, uint32_t t) { return t == 600000u ? 1 : 0; };
    r = do_connect("127.0.0.1", l.port, &opts);
    EXPECT_EQ(r.err, "User request stop");
}

/* ---- HTTP CONNECT ---- */

TEST(SockProxyHttp, ExactRequestsAndAccepted)
{
    struct row {
        const char *name;
        const char *host;
        const char *user;
        const char *pwd;
        bytes request;
    };
    // The IPv6 address stands in brackets in both lines, because its own colons could not be told
    // from the one before the port. Without a user there is no Proxy-Authorization line at all;
    // with one it carries user and password, joined by a colon, in base64.
    const row rows[] = {
        {"plain", "example.org", "", "", "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n"},
        {"basic", "example.org", "u", "p",
         "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n"
         "Proxy-Authorization: Basic dTpw\r\n\r\n"},
        {"ipv6", "2001:db8::1", "", "", "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
    };

    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        /* the bytes after the header block belong to the tunnel */
        fake_proxy px({{r.request, "HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\nDATA"}});
        auto opts = proxy_opts(PROXY_HTTP, px.port(), r.user, r.pwd);
        auto c = do_connect(r.host, 443, opts.get());
        ASSERT_NE(c.sock, 0u) << c.err;
        EXPECT_EQ(opts->proxy.proto, (uint32_t)PROXY_HTTP); /* restored */
        char buf[4];
        // The fake sends DATA in the same write as the header. Finding all four bytes here shows
        // that the handshake reads no further than the blank line; a client that read ahead would
        // have swallowed part of the tunnel.
        ASSERT_EQ(os_sock_wait(c.sock, OS_SOCK_WAIT_READ, 3000), OS_SOCK_WAIT_READ);
        EXPECT_EQ(os_socket_recv(c.sock, buf, 4), 4);
        EXPECT_EQ(bytes(buf, 4), "DATA");
        sock_close(c.sock);
        EXPECT_EQ(px.received(), r.request);
    }
}

TEST(SockProxyHttp, Refusals)
{
    const bytes req = "CONNECT h.test:80 HTTP/1.1\r\nHost: h.test:80\r\n\r\n";
    struct row {
        bytes reply;
        const char *err;
    };
    const row rows[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "proxy user or pwd error"},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "proxy read return error"},
        {"HTTP/1.1", "proxy recv len error"},
        {"HTTP/1.1 200 OK\r\nX: y\r\n", "proxy read return error"},           /* closed inside the header */
        {"HTTP/1.1 200 OK\r\n" + bytes(PROXY_HTTP_HEADER_MAX, 'h'), "proxy read return error"}, /* endless header */
    };

    for (const row &r : rows) {
        SCOPED_TRACE(r.err);
        auto px = std::make_unique<fake_proxy>(std::vector<std::pair<bytes, bytes>>{{req, r.reply}});
        auto opts = proxy_opts(PROXY_HTTP, px->port());
        // The fake holds the line open after its reply, for up to 10 s, so a reply that stops
        // short is not followed by a close. The client's own timeout has to end the wait, and one
        // second keeps the rows short.
        opts->timeout = 1000;
        log_capture cap;
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
        auto c = do_connect("h.test", 80, opts.get());
        EXPECT_EQ(c.sock, 0u);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(px->received(), req);
        /* the endless header is cut by the bound, not by the timeout */
        EXPECT_EQ(cap.has("proxy header longer than 8192"), r.reply.size() > PROXY_HTTP_HEADER_MAX);
    }
}

TEST(SockProxyHttp, RequestThatWouldNotFitIsRefusedBeforeSending)
{
    // The credentials grow when encoded: 4000 characters, the colon and "p" are 4002 bytes, which
    // base64 turns into 5336. The length check has to count the encoded form.
    std::string user(4000, 'u');
    fake_proxy px({});
    auto opts = proxy_opts(PROXY_HTTP, px.port(), user.c_str(), "p");
    auto c = do_connect("example.org", 443, opts.get());
    EXPECT_EQ(c.sock, 0u);
    EXPECT_EQ(c.err, "proxy request too long");
    // An empty record is the real check: the request was given up as a whole, and no first part of
    // it reached the proxy.
    EXPECT_EQ(px.received(), "");
}

TEST(SockProxy, ProxyThatIsNotThereAndUnknownType)
{
    auto opts = proxy_opts(PROXY_HTTP, closed_port());
    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
    auto c = do_connect("h.test", 80, opts.get());
    EXPECT_EQ(c.sock, 0u);
    EXPECT_TRUE(cap.has("connect proxy server 127.0.0.1:"));
    // The type must be back in the caller's options after a failed connect as well, or a second
    // try with the same options would take another path.
    EXPECT_EQ(opts->proxy.proto, (uint32_t)PROXY_HTTP);

    fake_proxy px({});
    // The fake is listening here, so the unknown type is what makes the connect fail and not an
    // absent proxy.
    opts = proxy_opts(7, px.port());
    c = do_connect("h.test", 80, opts.get());
    EXPECT_EQ(c.sock, 0u);
    EXPECT_EQ(c.err, "Unsupported proxy type=7");
}

/* ---- SOCKS4 ---- */

TEST(SockProxySocks4, RequestAndReplies)
{
    // Version 4, command 1 (connect), then the port with its high byte first: 0x1f90 is 8080. The
    // four address bytes follow, then the user name, ended by a zero byte.
    const bytes req = B({4, 1, 0x1f, 0x90, 127, 0, 0, 1}) + "bob" + B({0});
    struct row {
        bytes reply;
        const char *err; /* NULL: accepted */
    };
    // The second byte decides: 0x5A grants the request, 0x5B rejects it. A full reply has 8 bytes,
    // so the last row, although it says granted, is cut after 3 and must still fail.
    const row rows[] = {
        {B({0, 0x5A, 0, 0, 0, 0, 0, 0}), NULL},
        {B({0, 0x5B, 0, 0, 0, 0, 0, 0}), "proxy read return error"},
        {B({0, 0x5A, 0}), "proxy read return error"},
    };

    for (const row &r : rows) {
        SCOPED_TRACE(r.err ? r.err : "ok");
        fake_proxy px({{req, r.reply}});
        auto opts = proxy_opts(PROXY_SOCKS4, px.port(), "bob");
        opts->timeout = 1000;
        auto c = do_connect("127.0.0.1", 8080, opts.get());
        if (r.err) {
            EXPECT_EQ(c.sock, 0u);
            EXPECT_EQ(c.err, r.err);
        } else {
            EXPECT_NE(c.sock, 0u) << c.err;
            sock_close(c.sock);
        }
        EXPECT_EQ(px.received(), req);
    }
}

TEST(SockProxySocks4, Ipv6IsRefusedBeforeSending)
{
    fake_proxy px({});
    auto opts = proxy_opts(PROXY_SOCKS4, px.port());
    // A SOCKS4 request has room for a four-byte address only, so "::1" cannot be expressed and the
    // client has to refuse it itself.
    auto c = do_connect("::1", 80, opts.get());
    EXPECT_EQ(c.sock, 0u);
    EXPECT_EQ(c.err, "SOCK4 does not support IPv6");
    EXPECT_EQ(px.received(), "");
}

/* The longest user name that fits the request goes out whole; one more
 * character is refused before anything is sent, never cut. */
TEST(SockProxySocks4, OverlongUserIsRefusedBeforeSending)
{
    // The whole request is 8 + 4086 + 1 = 4095 bytes. One more character would make it 4096, which
    // is where the refusal begins.
    const std::string longest(4086, 'u');
    const bytes req = B({4, 1, 0, 80, 127, 0, 0, 1}) + longest + B({0});
    fake_proxy px({{req, B({0, 0x5A, 0, 0, 0, 0, 0, 0})}});
    auto opts = proxy_opts(PROXY_SOCKS4, px.port(), longest.c_str());
    auto c = do_connect("127.0.0.1", 80, opts.get());
    EXPECT_NE(c.sock, 0u) << c.err;
    sock_close(c.sock);
    EXPECT_EQ(px.received(), req);

    const std::string over = longest + "u";
    fake_proxy px2({});
    opts = proxy_opts(PROXY_SOCKS4, px2.port(), over.c_str());
    c = do_connect("127.0.0.1", 80, opts.get());
    EXPECT_EQ(c.sock, 0u);
    EXPECT_EQ(c.err, "proxy user too long");
    EXPECT_EQ(px2.received(), "");
}

/* ---- SOCKS5 ---- */

TEST(SockProxySocks5, Exchanges)
{
    struct row {
        const char *name;
        const char *host;
        const char *user;
        const char *pwd;
        std::vector<std::pair<bytes, bytes>> steps;
        const char *err; /* NULL: accepted */
    };
    const bytes ok4 = B({5, 0, 0, 1, 1, 2, 3, 4, 0, 80});
    // Type 3 carries a host name with its length in front, 10 for "example.io". The name goes to
    // the proxy as text, so the test needs no name lookup.
    const bytes name_req = B({5, 1, 0, 3, 10}) + "example.io" + B({0, 80});
    // The greeting {5, 1, 0} offers no authentication only; {5, 2, 0, 2} adds user and password,
    // and a method that was not offered is an error. The bound address in the reply has 4, 16 or a
    // counted number of bytes, so the client must read it by its type. The refusals send just four
    // reply bytes: the code in the second one has to be reported without waiting for an address.
    const row rows[] = {
        {"host name, no user", "example.io", "", "", {{B({5, 1, 0}), B({5, 0})}, {name_req, ok4}}, NULL},
        {"user, ipv4, bound name", "127.0.0.1", "u", "p",
         {{B({5, 2, 0, 2}), B({5, 2})},
          {B({1, 1, 'u', 1, 'p'}), B({1, 0})},
          {B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), B({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80})}},
         NULL},
        {"user offered, none needed", "127.0.0.1", "u", "p",
         {{B({5, 2, 0, 2}), B({5, 0})}, {B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), ok4}}, NULL},
        {"ipv6", "2001:db8::2", "", "",
         {{B({5, 1, 0}), B({5, 0})},
          {B({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 80}),
           B({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})}},
         NULL},
        {"method 2 without user", "example.io", "", "", {{B({5, 1, 0}), B({5, 2})}}, "Proxy read return error"},
        {"no acceptable method", "example.io", "u", "p", {{B({5, 2, 0, 2}), B({5, 0xFF})}},
         "Proxy read return error"},
        {"method not offered", "example.io", "u", "p", {{B({5, 2, 0, 2}), B({5, 1})}}, "Proxy read return error"},
        {"bad password", "example.io", "u", "p",
         {{B({5, 2, 0, 2}), B({5, 2})}, {B({1, 1, 'u', 1, 'p'}), B({1, 1})}},
         "Proxy password or user name error"},
        {"refused", "example.io", "", "", {{B({5, 1, 0}), B({5, 0})}, {name_req, B({5, 5, 0, 1})}},
         "Connection refused!"},
        {"general failure", "example.io", "", "", {{B({5, 1, 0}), B({5, 0})}, {name_req, B({5, 1, 0, 1})}},
         "General SOCKS server failure!"},
        {"unknown code", "example.io", "", "", {{B({5, 1, 0}), B({5, 0})}, {name_req, B({5, 9, 0, 1})}},
         "proxy unkown error: 9"},
        {"unknown bound type", "example.io", "", "", {{B({5, 1, 0}), B({5, 0})}, {name_req, B({5, 0, 0, 7, 1, 2})}},
         "proxy read return error"},
        {"short bound address", "example.io", "", "", {{B({5, 1, 0}), B({5, 0})}, {name_req, B({5, 0, 0, 1, 1})}},
         "proxy read return error"},
    };

    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_proxy px(r.steps);
        auto opts = proxy_opts(PROXY_SOCKS5, px.port(), r.user, r.pwd);
        opts->timeout = 1000;
        auto c = do_connect(r.host, 80, opts.get());
        if (r.err) {
            EXPECT_EQ(c.sock, 0u);
            EXPECT_EQ(c.err, r.err);
        } else {
            EXPECT_NE(c.sock, 0u) << c.err;
            sock_close(c.sock);
        }
        // For the failing rows this shows that the client stops at the refusal and sends nothing
        // more. For "user offered, none needed" it shows that the password is not sent when the
        // proxy picks method 0.
        EXPECT_EQ(px.received(), px.expected());
    }
}

TEST(SockProxySocks5, OverlongCredentialsAndNamesAreRefusedBeforeSending)
{
    // The lengths of user and password are single bytes on the wire, so 255 is the most they can
    // state; 300 would wrap to 44.
    std::string u300(300, 'u');
    fake_proxy px({});
    auto opts = proxy_opts(PROXY_SOCKS5, px.port(), u300.c_str(), "p");
    auto c = do_connect("example.io", 80, opts.get());
    EXPECT_EQ(c.sock, 0u);
    EXPECT_EQ(c.err, "proxy user or pwd too long");
    EXPECT_EQ(px.received(), "");

    std::string h300 = std::string(300, 'h') + ".test";
    // Unlike the credentials, the name is turned down only after the greeting, so the fake needs
    // that one step. The name has 305 characters, again too many for its length byte.
    fake_proxy px2({{B({5, 1, 0}), B({5, 0})}});
    opts = proxy_opts(PROXY_SOCKS5, px2.port());
    c = do_connect(h300.c_str(), 80, opts.get());
    EXPECT_EQ(c.sock, 0u);
    EXPECT_EQ(c.err, "proxy host name too long");
    EXPECT_EQ(px2.received(), B({5, 1, 0}));
}

/* ---- the proxy of a connection ---- */

class ProxyConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both variables steer conf_proxy_get(), and tests here set them without restoring them.
        // Clearing them first shields each test from the machine's settings and from the test
        // before it.
        unsetenv("http_proxy");
        unsetenv("KR_PROXY_FILE");
        memset(&err, 0, sizeof(err));
        memset(&e, 0, sizeof(e));
    }
    verr_info err;
    conf_proxy_entry e;
    tmp_dir dir;
};

TEST_F(ProxyConf, UrlsAndEnvironment)
{
    // The results are 1 for no proxy, 0 for a proxy found and -1 for an error. Empty strings count
    // the same as NULL.
    EXPECT_EQ(conf_proxy_get(NULL, NULL, &e, &err), 1);
    EXPECT_EQ(e.proto, 0u);
    EXPECT_EQ(conf_proxy_get("", "", &e, &err), 1);

    setenv("http_proxy", "http://127.0.0.1", 1);
    EXPECT_EQ(conf_proxy_get(NULL, NULL, &e, &err), 0);
    EXPECT_EQ(e.proto, (uint32_t)PROXY_HTTP);
    EXPECT_STREQ(e.ip, "127.0.0.1");
    EXPECT_EQ(e.port, 80u);

    // http_proxy is still set from above, so this also shows that a URL given by the caller comes
    // before the environment.
    EXPECT_EQ(conf_proxy_get("socks5://al:se@proxy.test:1080", NULL, &e, &err), 0);
    EXPECT_EQ(e.proto, (uint32_t)PROXY_SOCKS5);
    EXPECT_STREQ(e.name, "socks5");
    EXPECT_STREQ(e.ip, "proxy.test");
    EXPECT_EQ(e.port, 1080u);
    EXPECT_STREQ(e.user, "al");
    EXPECT_STREQ(e.pwd, "se");

    struct row {
        const char *url;
        const char *text;
    };
    const row bad[] = {
        {"ftp://h:1", "proxy protocol [ftp] Unsupported\n"},
        {"socks5://proxy.test", "proxy port is empty"},
        {"socks4://:1080", "proxy ip is empty"},
    };
    for (const row &r : bad) {
        SCOPED_TRACE(r.url);
        // A bad URL is an error and does not fall back to http_proxy, which is still set. The
        // SOCKS rows need a port of their own, whereas http above was given 80.
        EXPECT_EQ(conf_proxy_get(r.url, NULL, &e, &err), -1);
        EXPECT_STREQ(verr_msg(&err), r.text);
        EXPECT_EQ(err.code, -2);
    }
    EXPECT_EQ(conf_proxy_get(NULL, "office", &e, &err), -1);
    EXPECT_STREQ(verr_msg(&err), "%KR_ENV_PROXY_FILE% Is NULL");
}

TEST_F(ProxyConf, ProxyFileSaveLoadAndRefusals)
{
    std::string file = dir.path("kr_proxy.ini");
    conf_proxy_entry in;
    char url[URL_BUF_SIZE];

    memset(&in, 0, sizeof(in));
    in.proto = PROXY_SOCKS5;
    strcpy(in.ip, "10.1.2.3");
    in.port = 1080;
    strcpy(in.user, "bob");
    strcpy(in.pwd, "p@ss");
    ASSERT_EQ(conf_proxy_save(file.c_str(), "office", &in), 0);
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    // The file holds the password as two hex digits for each byte, so "p@ss" is stored as
    // 70407373.
    EXPECT_NE(text.str().find("pwd=70407373"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("proto=socks5"), std::string::npos);

    ASSERT_EQ(conf_proxy_load(file.c_str(), "office", &e, url, &err), 0);
    EXPECT_EQ(e.proto, (uint32_t)PROXY_SOCKS5);
    EXPECT_STREQ(e.ip, "10.1.2.3");
    EXPECT_EQ(e.port, 1080u);
    EXPECT_STREQ(e.user, "bob");
    EXPECT_STREQ(e.pwd, "p@ss");
    EXPECT_STREQ(url, "socks5://bob:p@ss@10.1.2.3:1080");

    setenv("KR_PROXY_FILE", file.c_str(), 1);
    EXPECT_EQ(conf_proxy_get(NULL, "office", &e, &err), 0);
    EXPECT_STREQ(e.pwd, "p@ss");
    EXPECT_EQ(conf_proxy_get(NULL, "home", &e, &err), -1);
    EXPECT_STREQ(verr_msg(&err), "proxy name [home] does not exist");

    ASSERT_TRUE(dir.write("bad.ini", "[odd]\nproto=http\nip=h\nport=1\nuser=\npwd=ABC\n"
                                     "[proto]\nproto=gopher\nip=h\nport=1\n"));
    std::string bad = dir.path("bad.ini");
    // The URL buffer may be NULL when only the entry is wanted. The password "ABC" has three
    // digits, which do not make up whole bytes, and the message quotes it.
    EXPECT_EQ(conf_proxy_load(bad.c_str(), "odd", &e, NULL, &err), -1);
    EXPECT_STREQ(verr_msg(&err), "proxy pwd [ABC] invalid");
    EXPECT_EQ(conf_proxy_load(bad.c_str(), "proto", &e, NULL, &err), -1);
    EXPECT_STREQ(verr_msg(&err), "proxy protocol [gopher] Unsupported\n");
    EXPECT_EQ(conf_proxy_load(dir.path("none.ini").c_str(), "x", &e, NULL, &err), -1);
    // Only the start of the message is compared; rfind() with position 0 returns 0 just when the
    // text begins with it.
    EXPECT_EQ(std::string(verr_msg(&err)).rfind("conf_load [", 0), 0u);

    log_capture cap;
    // One character more than the limit. The save must fail instead of storing a shortened
    // password, and as it takes no error object, the reason is looked for in the log.
    memset(in.pwd, 'x', PROXY_PWD_MAX + 1);
    EXPECT_EQ(conf_proxy_save(file.c_str(), "long", &in), -1);
    EXPECT_TRUE(cap.has("encode data failed"));
}

TEST_F(ProxyConf, ListHelpersOverTheClientProxyFile)
{
    std::string file = dir.path("kr_proxy.ini");
    conf_proxy_entry in;
    char name[256];
    char url[URL_BUF_SIZE];

    memset(&in, 0, sizeof(in));
    in.proto = PROXY_HTTP;
    strcpy(in.ip, "h");
    in.port = 8080;
    ASSERT_EQ(conf_proxy_save(file.c_str(), "a", &in), 0);
    ASSERT_EQ(conf_proxy_save(file.c_str(), "b", &in), 0);
    // The list helpers take no path and read the file named by this global. It is emptied at the
    // end, so that later tests do not look for a file in this test's directory.
    strcpy(g_kr_proxy_path, file.c_str());

    str_vector *names = conf_proxy_list();
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->count, 2u);
    str_vector_free(names);
    // Positions count from 1: 1 is "a", 2 is "b", while 0 and 3 are out of range. A failed call
    // empties the name, so the "b" of this call must not survive the next one.
    EXPECT_EQ(conf_proxy_name_at(2, name), 0);
    EXPECT_STREQ(name, "b");
    EXPECT_EQ(conf_proxy_name_at(0, name), -1);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(conf_proxy_name_at(3, name), -1);
    EXPECT_EQ(conf_proxy_url("a", url), 0);
    EXPECT_STREQ(url, "http://h:8080");
    EXPECT_EQ(conf_proxy_load_at(1, name, &e), 0);
    EXPECT_STREQ(name, "a");
    EXPECT_EQ(e.port, 8080u);

    in.port = 9090;
    // The entry moves to the new name with its new contents: "a" can no longer be found, and "c"
    // has port 9090.
    EXPECT_EQ(conf_proxy_rename_save("a", "c", &in), 0);
    EXPECT_EQ(conf_proxy_url("a", url), -1);
    EXPECT_EQ(conf_proxy_url("c", url), 0);
    EXPECT_STREQ(url, "http://h:9090");
    g_kr_proxy_path[0] = 0;
}

/* ---- net_open through proxies ---- */

TEST_F(ProxyConf, NetOpenGoesThroughTheNamedProxy)
{
    const bytes req = "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n";
    fake_proxy px({{req, "HTTP/1.0 200 OK\r\n\r\n"}});
    // The proxy's own URL is percent-encoded, which keeps its colons and slashes apart from those
    // of the outer URL. The environment is clear at this point, so the proxy can only come from
    // this parameter.
    std::string url = "tcp://example.org:443?proxy_url=http%3A%2F%2F127.0.0.1%3A" + std::to_string(px.port());
    net_t h;

    ASSERT_EQ(net_open(&h, url.c_str(), 2000), 0);
    net_close(&h);
    EXPECT_EQ(px.received(), req);

    /* http without a port goes to 80, through http_proxy */
    const bytes req80 = "CONNECT example.org:80 HTTP/1.1\r\nHost: example.org:80\r\n\r\n";
    fake_proxy px2({{req80, "HTTP/1.1 200 OK\r\n\r\n"}});
    std::string env = "http://127.0.0.1:" + std::to_string(px2.port());
    setenv("http_proxy", env.c_str(), 1);
    ASSERT_EQ(net_open(&h, "http://example.org/", 2000), 0);
    net_close(&h);
    EXPECT_EQ(px2.received(), req80);
}
