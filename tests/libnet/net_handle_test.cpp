/* Net handles: memory buffers, the line readers, socket reads and writes
 * with their timeout, end-of-stream and stop rules, and net_open. */
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/loopback_listener.h"
#include "libnet/libnet.h"
#include "libpal/comm/verrmsg.h"

namespace {

/* A connected socket pair; [0] goes into the handle, [1] is the peer. */
struct sock_pair {
    os_socket s[2] = {0, 0};
    // A constructor cannot use ASSERT, which returns from the function, so a failed pair is only
    // recorded here and the test goes on.
    sock_pair() { EXPECT_EQ(os_socket_pair(OS_SOCK_TCP, s), 1); }
    ~sock_pair()
    {
        close_peer();
        if (s[0])
            os_socket_exit(s[0]);
    }
    // Lets a test end the stream early. The slot is zeroed afterwards, so the destructor's own
    // call to this finds nothing left to close.
    void close_peer()
    {
        if (s[1])
            os_socket_exit(s[1]);
        s[1] = 0;
    }
    // ASSERT returns from this helper alone; the calling test carries on after a failed send.
    void send(const std::string &data) { ASSERT_EQ(os_sock_send_all(s[1], data.data(), data.size()), 1); }
};

// Builds a handle around an existing socket without net_open. The memset leaves stop, stop_obj,
// ssl and disconnected clear. The socket still belongs to the sock_pair, whose destructor closes
// it, so a test that calls net_close on the handle must zero the pair's slot as well.
net_t sock_handle(os_socket sock, uint32_t timeout)
{
    net_t h;
    memset(&h, 0, sizeof(h));
    h.type = NET_TYPE_TCP;
    h.u.sock = sock;
    h.timeout = timeout;
    return h;
}

/* A memory handle holding data. */
struct mem_handle {
    net_t h;
    explicit mem_handle(const std::string &data)
    {
        EXPECT_EQ(net_open(&h, "net://mem", 0), 0);
        // Empty data skips the write, leaving the buffer as net_open made it.
        if (!data.empty()) {
            EXPECT_EQ(net_write(&h, data.data(), data.size()), (int64_t)data.size());
        }
    }
    ~mem_handle() { net_close(&h); }
};

} // namespace

TEST(NetHandleMem, CarriesOneMessageAtATime)
{
    mem_handle m("abc");
    char buf[16] = "";

    EXPECT_EQ(m.h.type, (uint32_t)NET_TYPE_MEM);
    EXPECT_EQ(net_read(&m.h, buf, 10), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // A drained buffer reads as 0, not as an error, and the handle takes new data afterwards.
    EXPECT_EQ(net_read(&m.h, buf, 10), 0);
    EXPECT_EQ(net_write(&m.h, "de", 2), 2);
    EXPECT_EQ(net_read(&m.h, buf, 10), 2);
    EXPECT_EQ(std::string(buf, 2), "de");

    /* unread bytes stay: a second write appends */
    EXPECT_EQ(net_write(&m.h, "fg", 2), 2);
    EXPECT_EQ(net_write(&m.h, "hi", 2), 2);
    // The buffer holds "fg" and "hi" joined as "fghi"; three bytes are taken and "i" stays unread.
    EXPECT_EQ(net_read(&m.h, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "fgh");
    EXPECT_EQ(net_write(&m.h, "", 0), 0);
}

TEST(NetHandleMem, GrowsPastItsFirstCapacity)
{
    std::string big(3 * NET_MEM_CAP + 17, 'x');
    mem_handle m(big);
    // Ten bytes of spare room, so the result shows that the read stops at the stored data and not
    // at the caller's size.
    std::vector<char> out(big.size() + 10);

    EXPECT_EQ(net_read(&m.h, out.data(), out.size()), (int64_t)big.size());
    EXPECT_EQ(std::string(out.data(), big.size()), big);
}

TEST(NetHandleLines, ReadlineAndReadStrResults)
{
    struct row {
        const char *name;
        std::string data;
        // True runs the row through net_readline, false through net_read_str, which keeps line
        // feeds and ends at a NUL.
        bool lf_ends;
        // Buffer size including the terminator: with 10, "123456789" fits and one more character
        // gives -1.
        size_t size;
        // Expected result and text of each call. An empty line returns 1, as does a line of one
        // character, so that 0 can mean no more data; "\nx\n" gives 1 with "", 1 with "x", then 0.
        // Callers have to look at the text to tell the first two apart.
        std::vector<std::pair<int, std::string>> want; /* successive calls */
    };
    const row rows[] = {
        {"crlf", std::string("ab\r\ncd"), true, 64, {{2, "ab"}, {2, "cd"}, {0, ""}}},
        {"empty line", std::string("\nx\n"), true, 64, {{1, ""}, {1, "x"}, {0, ""}}},
        {"nul ends a line", std::string("a\0b\n", 4), true, 64, {{1, "a"}, {1, "b"}}},
        {"only cr", std::string("\r\r\n"), true, 64, {{1, ""}}},
        {"too long, then next line", std::string(20, 'z') + "\nok\n", true, 10, {{-1, ""}, {2, "ok"}}},
        {"fits exactly", std::string("123456789\n"), true, 10, {{9, "123456789"}}},
        {"one too many", std::string("1234567890\n"), true, 10, {{-1, ""}}},
        {"nothing", std::string(), true, 64, {{0, ""}}},
        {"str keeps lf", std::string("one\ntwo\0rest", 12), false, 64, {{7, "one\ntwo"}, {4, "rest"}}},
        {"str drops cr", std::string("a\r\nb\0", 5), false, 64, {{3, "a\nb"}}},
    };

    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mem_handle m(r.data);
        for (const auto &w : r.want) {
            // Filled with a visible character, so a result without its terminator would show up as
            // trailing # signs.
            std::vector<char> buf(r.size, '#');
            int n = r.lf_ends ? net_readline(&m.h, buf.data(), buf.size())
                              : net_read_str(&m.h, buf.data(), buf.size());
            EXPECT_EQ(n, w.first);
            // For 0 and -1 the buffer is not looked at; the empty text in those rows is only a
            // filler.
            if (n > 0) {
                EXPECT_EQ(std::string(buf.data()), w.second);
            }
        }
    }
}

TEST(NetHandleSock, PartialReadAtTheTimeoutAndTheConnectionStaysUsable)
{
    sock_pair p;
    net_t h = sock_handle(p.s[0], 200);
    char buf[16];

    p.send("hello");
    // Twelve bytes are asked for and five arrive: the read waits out the 200 ms, then returns what
    // it has instead of failing.
    EXPECT_EQ(net_read(&h, buf, 12), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(h.disconnected, 0);
    p.send("0123456789ab");
    EXPECT_EQ(net_read(&h, buf, 12), 12);

    /* timeout 0: what is there is read, nothing is waited for */
    h.timeout = 0;
    EXPECT_EQ(net_read(&h, buf, 4), 0);
    p.send("xy");
    EXPECT_EQ(net_read(&h, buf, 4), 2);
}

TEST(NetHandleSock, DataSentInPiecesIsGatheredWithinTheTimeout)
{
    sock_pair p;
    net_t h = sock_handle(p.s[0], 10000);
    char buf[8];
    // Eight single bytes, 5 ms apart, take some 40 ms, far below the 10 s timeout, so one net_read
    // has to keep collecting across many arrivals.
    std::thread peer([&] {
        for (char c : std::string("abcdefgh")) {
            os_sock_send_all(p.s[1], &c, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    EXPECT_EQ(net_read(&h, buf, 8), 8);
    peer.join();
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
}

TEST(NetHandleSock, EndOfStreamGivesTheBytesThenMarksTheHandle)
{
    log_capture cap;
    sock_pair p;
    net_t h = sock_handle(p.s[0], 30000);
    char buf[16];

    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    p.send("hello");
    p.close_peer();
    EXPECT_EQ(net_read(&h, buf, 12), 5); /* at once, not after 30 s */
    EXPECT_EQ(h.disconnected, 1);
    // Once the handle is marked, a read gives -1, which sets a lost connection apart from the 0 of
    // a timeout.
    EXPECT_EQ(net_read(&h, buf, 12), -1);
    EXPECT_TRUE(cap.has("_disconnect!!"));
    EXPECT_EQ(net_write(&h, "x", 1), -1);

    /* closing clears the marks for reuse */
    h.stop = 1;
    EXPECT_EQ(net_close(&h), 0);
    EXPECT_EQ(h.disconnected, 0);
    EXPECT_EQ(h.stop, 0u);
    EXPECT_EQ(h.u.sock, 0u);
    // net_close has already closed this socket; without the reset the sock_pair destructor would
    // close it a second time.
    p.s[0] = 0;
}

TEST(NetHandleSock, ReadlineOverASocketEndsAtThePeersClose)
{
    sock_pair p;
    net_t h = sock_handle(p.s[0], 30000);
    char buf[32];

    p.send("cmd one\r\nlast");
    p.close_peer();
    EXPECT_EQ(net_readline(&h, buf, sizeof(buf)), 7);
    EXPECT_STREQ(buf, "cmd one");
    // The last line has no line feed; the peer's close ends it and its four characters are still
    // delivered.
    EXPECT_EQ(net_readline(&h, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(net_readline(&h, buf, sizeof(buf)), -1); /* disconnected */
}

TEST(NetHandleSock, StopFromAnotherThreadEndsABlockedRead)
{
    sock_pair p;
    // Ten minutes, so that only the stop flag can end the read within a sensible test run.
    net_t h = sock_handle(p.s[0], 600000);
    char buf[4];
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        __atomic_store_n(&h.stop, 1, __ATOMIC_RELEASE);
    });

    // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, which
    // terminates the program.
    EXPECT_EQ(net_read(&h, buf, 4), -1);
    stopper.join();
}

TEST(NetHandleSock, StopObjectEndsAReadAsCancelled)
{
    sock_pair p;
    net_t h = sock_handle(p.s[0], 600000);
    std::atomic<int> calls{0};
    net_stop_obj so;
    char buf[4];

    memset(&so, 0, sizeof(so));
    so.arg = &calls;
    // The lambda captures nothing so that it converts to a plain function pointer; the counter
    // travels through so.arg. Calls one and two return 0 and the third returns 1, so the read must
    // end after exactly three checks.
    so.check = [](void *arg, uint32_t timeout) -> int {
        EXPECT_EQ(timeout, 600000u);
        return ++*(std::atomic<int> *)arg >= 3;
    };
    h.stop_obj = &so;
    // Cleared first, so the ECANCELED below can only have been set during this read.
    errno = 0;
    log_capture cap;
    EXPECT_EQ(net_read(&h, buf, 4), -1);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(cap.text(), ""); /* a cancelled read is no error of its own */

    // With no check function, the object's own stop field is enough to end the read.
    so.check = NULL;
    so.stop = 1;
    EXPECT_EQ(net_read(&h, buf, 4), -1);
}

TEST(NetHandleSock, WriteToAPeerThatDoesNotReadStopsAtTheTimeoutOrOnStop)
{
    sock_pair p;
    net_t h = sock_handle(p.s[0], 100);
    // 8 MiB is meant to exceed what the socket buffers take while the peer reads nothing, so the
    // write gets stuck part way.
    std::vector<char> big(8 << 20, 'w');

    // A timeout reports the bytes already written, whereas the stop further down gives -1.
    int64_t n = net_write(&h, big.data(), big.size());
    EXPECT_GT(n, 0);
    EXPECT_LT(n, (int64_t)big.size());

    h.timeout = 600000;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        __atomic_store_n(&h.stop, 1, __ATOMIC_RELEASE);
    });
    EXPECT_EQ(net_write(&h, big.data(), big.size()), -1);
    stopper.join();
}

TEST(NetHandleSock, SmallFormsAndReadTimeout)
{
    sock_pair p;
    net_t h = sock_handle(p.s[0], 100);
    char buf[64];
    int got = -1;

    EXPECT_EQ(net_printf(&h, "n=%d %s", 42, "ok"), 7);
    // Adds the eighth byte after the seven of "n=42 ok"; net_printf does not send a terminator
    // itself.
    EXPECT_EQ(net_write_nul(&h), 1);
    ASSERT_EQ(os_sock_recv_all(p.s[1], buf, 8), 1);
    EXPECT_EQ(std::string(buf, 8), std::string("n=42 ok\0", 8));

    // The second argument tells a timeout from a received NUL character: the return value is 0 for
    // both, but got is 0 only when nothing came.
    EXPECT_EQ(net_getc(&h, &got), 0);
    EXPECT_EQ(got, 0);
    p.send("Z");
    EXPECT_EQ(net_getc(&h, &got), 'Z');
    EXPECT_EQ(got, 1);

    // The 50 ms apply to this call only; the handle's own 100 ms must be back in place afterwards.
    EXPECT_EQ(net_read_timeout(&h, buf, 10, 50), 0);
    p.send("GET /");
    EXPECT_EQ(net_read_timeout(&h, buf, 10, 50), 5);
    EXPECT_EQ(std::string(buf, 5), "GET /");
    EXPECT_EQ(h.timeout, 100u);

    // Longer than net_printf's buffer: the text is cut to NET_PRINTF_SIZE - 1 characters, and the
    // reader thread takes exactly that many, so it finishes.
    std::string long_text(NET_PRINTF_SIZE + 100, 'q');
    h.timeout = 5000;
    std::thread reader([&] {
        std::vector<char> sink(NET_PRINTF_SIZE);
        os_sock_recv_all(p.s[1], sink.data(), NET_PRINTF_SIZE - 1);
    });
    EXPECT_EQ(net_printf(&h, "%s", long_text.c_str()), NET_PRINTF_SIZE - 1);
    reader.join();
}

TEST(NetHandleTypes, OtherTransports)
{
    net_t h;
    char buf[4];

    memset(&h, 0, sizeof(h));
    h.type = 9;
    EXPECT_EQ(net_read(&h, buf, 1), -1);
    EXPECT_EQ(net_write(&h, "x", 1), -1);
    EXPECT_EQ(net_close(&h), -1);

    h.type = NET_TYPE_NPIPE;
    // For this type a write fails, yet closing succeeds.
    EXPECT_EQ(net_write(&h, "x", 1), -1);
    EXPECT_EQ(net_close(&h), 0);

    /* a serial line over a pipe's descriptors is closed by its opener */
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    h.type = NET_TYPE_SERIAL;
    h.timeout = 50;
    h.u.serial_fd = fds[0];
    EXPECT_EQ(write(fds[1], "ab", 2), 2);
    EXPECT_EQ(net_read(&h, buf, 2), 2);
    // The write end is still open, so this is the 50 ms timeout and not an end of stream.
    EXPECT_EQ(net_read(&h, buf, 2), 0);
    EXPECT_EQ(net_close(&h), -1);
    close(fds[0]);
    close(fds[1]);

    /* an SSL context without hooks fails with the assertion */
    log_capture cap;
    sock_pair p;
    h = sock_handle(p.s[0], 10);
    // Any non-null pointer selects the SSL path, so the handle's own address serves.
    h.ssl = &h;
    EXPECT_EQ(net_read(&h, buf, 1), -1);
    EXPECT_EQ(net_write(&h, "x", 1), -1);
    EXPECT_TRUE(cap.has("g_ssl_read_proc!=NULL"));
    EXPECT_TRUE(cap.has("g_ssl_write_proc!=NULL"));
}

TEST(NetHandleOpen, RefusedUrls)
{
    struct row {
        const char *url;
        const char *text;
    };
    const row rows[] = {
        {"udp://127.0.0.1:9", "unkouwn protocol [udp]"},
        {"tcp://127.0.0.1", "needs to specify the port"},
        {"tcp://127.0.0.1:1?proxy_url=ftp%3A%2F%2Fh%3A1", "conf_proxy_get [] error: proxy protocol [ftp] Unsupported"},
    };

    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    // A proxy set in the environment could otherwise change how these URLs are opened.
    unsetenv("http_proxy");
    /* a proxy value over 255 characters is refused, not ignored */
    const std::string long_proxy = "tcp://127.0.0.1:1?proxy=" + std::string(256, 'p');
    log_capture cap;
    net_t h;
    EXPECT_EQ(net_open(&h, long_proxy.c_str(), 100), -1);
    EXPECT_TRUE(cap.has("url " + long_proxy + " syntax error"));

    for (const row &r : rows) {
        SCOPED_TRACE(r.url);
        // A new capture for each row, so a message from an earlier row cannot satisfy this one.
        log_capture cap;
        net_t h;
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
        EXPECT_EQ(net_open(&h, r.url, 100), -1);
        EXPECT_TRUE(cap.has(r.text));
    }
}

TEST(NetHandleOpen, TcpConnectsAndHttpsIsRefusedAfterConnecting)
{
    loopback_listener l(SOCK_STREAM);
    net_t h;
    char buf[8];
    std::string url = "tcp://127.0.0.1:" + std::to_string(l.port);

    unsetenv("http_proxy");
    ASSERT_EQ(net_open(&h, url.c_str(), 2000), 0);
    EXPECT_EQ(h.type, (uint32_t)NET_TYPE_TCP);
    EXPECT_EQ(h.timeout, 2000u);
    // The connection was completed by the kernel and waits in the listen queue, so accepting after
    // net_open in the same thread does not deadlock.
    int peer = accept(l.fd, NULL, NULL);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(net_write(&h, "ping", 4), 4);
    EXPECT_EQ(read(peer, buf, 4), 4);
    EXPECT_EQ(write(peer, "pong", 4), 4);
    EXPECT_EQ(net_read(&h, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    EXPECT_EQ(net_close(&h), 0);
    close(peer);

    log_capture cap;
    url = "https://127.0.0.1:" + std::to_string(l.port);
    EXPECT_EQ(net_open(&h, url.c_str(), 2000), -1);
    EXPECT_TRUE(cap.has("ssl support is not enabled"));
    // The refused connection is still in the queue although the client has closed it; accepting it
    // shows that TCP was connected before the refusal.
    peer = accept(l.fd, NULL, NULL);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(read(peer, buf, 1), 0); /* the connection was closed */
    close(peer);
}
