/* Tests of the syslog sink against local UDP and TCP listeners: the exact
 * message layout, priorities by level, the time decoration cut, lazy
 * connecting and reconnecting, and the name tables. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "common/log_capture.h"
#include "common/loopback_listener.h"
#include "liblog/log2.h"
#include "liblog/log_rate.h"
#include "liblog/lognet.h"
#include "liblog/syslog_client.h"

namespace {

/* Bytes from a stream up to and including the next NUL. */
std::string recv_msg(int fd)
{
    std::string s;
    char c;
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 5000) == 1 && recv(fd, &c, 1, 0) == 1) {
        s += c;
        if (c == '\0')
            break;
    }
    return s;
}

std::string host_name()
{
    char h[128] = "";
    gethostname(h, sizeof(h) - 1);
    return (!h[0] || strcmp(h, "(none)") == 0) ? "unknown" : h;
}

class lognet_test : public ::testing::Test {
protected:
    log2_ctx *ctx = nullptr;
    void SetUp() override
    {
        ctx = log2_create();
        ASSERT_NE(ctx, nullptr);
        ctx->console_on = 0;
    }
    void TearDown() override { log2_exit(ctx); }
    void open(const std::string &url)
    {
        ASSERT_GE(log2_ioctl(ctx, LOG2_IOCTL_SYSLOG_OPEN, (intptr_t)url.c_str(), 0), 0);
        log2_ioctl(ctx, LOG2_IOCTL_SYSLOG_ON, 1, 0);
    }
};

} // namespace

TEST_F(lognet_test, udp_messages_have_the_exact_layout)
{
    loopback_listener l(SOCK_DGRAM);
    open("udp://127.0.0.1:" + std::to_string(l.port));
    ctx->level = LOG2_VERB;
    struct {
        int level;
        const char *prio;
    } cases[] = {{LOG2_VERB, "<15>"}, {LOG2_DBG, "<15>"}, {LOG2_INFO, "<14>"},
                 {LOG2_NOTI, "<13>"}, {LOG2_WARN, "<12>"}, {LOG2_ERR, "<11>"},
                 {LOG2_CRIT, "<10>"}};
    std::string head = " " + host_name() + " mytag\\[" + std::to_string(getpid()) + "\\]: ";
    for (auto &c : cases) {
        log2_printf(ctx, (uint32_t)c.level | LOG2_F_NOEXIT, "mytag", "a.c", 1, "fn", "hello %d",
                    c.level);
        std::string m = l.recv_within(5000);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.back(), '\0');
        m.pop_back();
        /* Flags 0x27: the line's "hh:mm:ss " is cut; "[tid] fn(): " stays. */
        std::regex re(std::string(c.prio) + "[A-Z][a-z]{2} [ 1-3][0-9] \\d\\d:\\d\\d:\\d\\d" + head +
                      "\\[\\d+\\] fn\\(\\): hello " + std::to_string(c.level) + "\n");
        EXPECT_TRUE(std::regex_match(m, re)) << m;
    }
    /* Milliseconds take 13 characters off; no time decoration takes none. */
    ctx->flags = LOG2_FLAG_TIME_MS | LOG2_FLAG_FUNC;
    log2_printf(ctx, LOG2_INFO, "t", "a.c", 1, "fn", "ms");
    std::string m = l.recv_within(5000);
    EXPECT_NE(m.find("]: fn(): ms\n"), std::string::npos) << m;
    ctx->flags = 0;
    log2_printf(ctx, LOG2_INFO, "t", "a.c", 1, "fn", "bare");
    m = l.recv_within(5000);
    EXPECT_NE(m.find("]: bare\n"), std::string::npos) << m;
}

TEST_F(lognet_test, long_lines_are_cut_and_short_raw_lines_are_safe)
{
    loopback_listener l(SOCK_DGRAM);
    open("udp://127.0.0.1:" + std::to_string(l.port));
    ctx->flags = 0;
    log2_printf(ctx, LOG2_INFO, "t", "a.c", 1, "fn", "%s", std::string(3000, 'y').c_str());
    std::string m = l.recv_within(5000);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.size(), m.find(": ") + 2 + 800 + 1);
    /* A raw line shorter than the time decoration. */
    ctx->flags = LOG2_FLAG_TIME_MS;
    log2_write_raw(ctx, LOG2_INFO, "t", "abc", 3, NULL);
    m = l.recv_within(5000);
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(m.substr(m.size() - 4), std::string("]: \0", 4));
}

TEST_F(lognet_test, tcp_connects_on_the_first_line_and_reconnects)
{
    loopback_listener l(SOCK_STREAM);
    open("tcp://127.0.0.1:" + std::to_string(l.port));
    EXPECT_EQ(l.accept_within(100), -1); /* nothing before the first line */
    log2_printf(ctx, LOG2_INFO, "t", "a.c", 1, "fn", "one");
    int c1 = l.accept_within(5000);
    ASSERT_GE(c1, 0);
    std::string m = recv_msg(c1);
    EXPECT_NE(m.find("]: [" ), std::string::npos);
    EXPECT_NE(m.find("fn(): one\n"), std::string::npos) << m;
    EXPECT_EQ(m.back(), '\0');
    close(c1);
    /* The server went away: a later line finds the send failing and
     * connects again once. */
    int c2 = -1;
    for (int i = 0; i < 50 && c2 < 0; i++) {
        log2_printf(ctx, LOG2_INFO, "t", "a.c", 1, "fn", "again %d", i);
        c2 = l.accept_within(100);
    }
    ASSERT_GE(c2, 0);
    EXPECT_NE(recv_msg(c2).find("again"), std::string::npos);
    close(c2);
}

TEST_F(lognet_test, udp_without_port_uses_the_syslog_port)
{
    open("udp://127.0.0.1");
    log2_printf(ctx, LOG2_DBG, "t", "a.c", 1, "fn", "to 514");
    ASSERT_GE(ctx->syslog.fd, 0);
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    ASSERT_EQ(getpeername(ctx->syslog.fd, (sockaddr *)&a, &n), 0);
    EXPECT_EQ(ntohs(a.sin_port), 514);
    EXPECT_STREQ(log_net_get_url(&ctx->syslog), "udp://127.0.0.1");
}

/* A stream URL without a port goes to the service "syslog-conn", which is
 * 601 also where the services list does not name it. */
TEST_F(lognet_test, tcp_without_port_goes_to_601)
{
    open("tcp://127.0.0.1");
    testing::internal::CaptureStderr();
    log2_printf(ctx, LOG2_INFO, "t", "a.c", 1, "fn", "to 601");
    std::string err = testing::internal::GetCapturedStderr();
    int fd = ctx->syslog.fd;
    if (fd >= 0) { /* something listens there */
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        ASSERT_EQ(getpeername(fd, (sockaddr *)&a, &n), 0);
        EXPECT_EQ(ntohs(a.sin_port), 601);
    } else {
        EXPECT_NE(err.find("failed to connect to 127.0.0.1 port 601"), std::string::npos) << err;
    }
}

TEST(syslog_names, decode_and_priority_names)
{
    struct {
        const char *name;
        const syslog_code *table;
        int code;
    } cases[] = {
        {"user", g_syslog_facilities, 8},   {"LOCAL7", g_syslog_facilities, 184},
        {"security", g_syslog_facilities, 32}, {"24", g_syslog_facilities, 24},
        {"25", g_syslog_facilities, -1},    {"8x", g_syslog_facilities, -1},
        {"", g_syslog_facilities, -1},      {NULL, g_syslog_facilities, -1},
        {"warning", g_syslog_priorities, 4}, {"Error", g_syslog_priorities, 3},
        {"none", g_syslog_priorities, 16},  {"nosuch", g_syslog_priorities, -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(syslog_decode(c.name, c.table), c.code) << (c.name ? c.name : "(null)");
    const char *names[] = {"panic", "alert", "crit", "error", "warn",
                           "notice", "info", "debug", "debug"};
    for (int i = 0; i <= 8; i++)
        EXPECT_STREQ(syslog_prio_name(i), names[i]);
    EXPECT_EQ(syslog_prio_name(9), nullptr);
    EXPECT_EQ(syslog_prio_name(-1), nullptr);
}

/* The static executable resolves no names: a syslog server named by a host
 * name fails on the process-wide log's first line. The failure goes to
 * standard error, never through the log call whose lock the sink holds, and
 * logging goes on. (Dynamic builds would ask the system resolver here.) */
TEST(lognet_process_log, static_build_refuses_host_names_without_logging)
{
#if !defined(ZLX_STATIC)
    GTEST_SKIP() << "only the static build refuses names without a lookup";
#endif
    ASSERT_GE(log2_ioctl(NULL, LOG2_IOCTL_SYSLOG_OPEN, (intptr_t) "udp://zlx-test.invalid:9514", 0),
              0);
    log2_ioctl(NULL, LOG2_IOCTL_SYSLOG_ON, 1, 0);
    log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, 0, 0);
    testing::internal::CaptureStderr();
    int n = log2_printf(NULL, LOG2_INFO, "t", "a.c", 1, "fn", "nowhere");
    int m = log2_printf(NULL, LOG2_INFO, "t", "a.c", 1, "fn", "again");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GT(n, 0);
    EXPECT_GT(m, 0);
    EXPECT_LT(log2_get_ctx(NULL)->syslog.fd, 0);
    EXPECT_NE(err.find("failed to resolve name zlx-test.invalid port 9514"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("cannot resolve name"), std::string::npos) << err;
    log2_ioctl(NULL, LOG2_IOCTL_SYSLOG_ON, 0, 0);
    log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, 1, 0);
}


/* The line on a sink URL that does not parse never carries its password
 * or key (nor does the library's debug print of every opening, which
 * shows the same text). */
TEST(lognet_open, a_url_that_does_not_parse_is_told_without_its_password_and_key)
{
    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    static log_net_t sink;
    /* only a URL longer than its buffer does not parse */
    std::string url = "udp://logger:S3cretPw@127.0.0.1/" + std::string(9000, 'a') + "?key=K3yText";
    EXPECT_LT(log_net_open(&sink, url.c_str()), 0);
    log_net_close(&sink);
    EXPECT_TRUE(cap.has("url_parser ")) << cap.text();
    EXPECT_EQ(cap.text().find("S3cretPw"), std::string::npos) << cap.text();
    EXPECT_EQ(cap.text().find("K3yText"), std::string::npos) << cap.text();
}

namespace {

/* How often part stands in text. */
size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

/* A port of 127.0.0.1 where nothing listens a moment later. */
int refused_tcp_port()
{
    loopback_listener l(SOCK_STREAM);
    return l.port;
}

/* A socket listening on 127.0.0.1:port, or -1. */
int listen_on(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && (bind(fd, (sockaddr *)&a, sizeof(a)) != 0 || listen(fd, 8) != 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

} // namespace

/* A URL whose host cannot be resolved (an unclosed '[' makes the rest of
 * the URL the host): its failure is told once for many lines, naming the
 * sink, with the host cut where the query begins: neither the password
 * nor the key reaches standard error. */
TEST_F(lognet_test, an_unresolvable_host_is_told_once_without_its_secrets)
{
    // The second and third: a password with an '@' leaves its rest in
    // the host, which is read after the first '@'.
    const struct {
        const char *url, *line;
    } cases[] = {
        {"udp://u:Pw0rdX9q@[::1/?key=K3yZ7qv", "syslog sink: failed to resolve name ::1*** port "},
        {"udp://u:Pw0rd@X9q@127.0.0.1:9?key=K3yZ7qv",
         "syslog sink: failed to resolve name ***@127.0.0.1 port 9: "},
        {"tcp://u:P@w0rd@X9q@127.0.0.1:9", "syslog sink: failed to resolve name ***@127.0.0.1 port 9: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        open(c.url);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 20; i++)
            EXPECT_GT(log2_printf(ctx, LOG2_INFO, "t", "a.c", 1, "fn", "line %d", i), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_LT(ctx->syslog.fd, 0);
        EXPECT_EQ(count_of(err, "\n"), 1u) << err;
        EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
        for (const char *secret : {"Pw0rd", "w0rd", "X9q", "K3yZ7qv"})
            EXPECT_EQ(err.find(secret), std::string::npos) << err;
    }
}

/* A sink that cannot connect tells it once; once it has sent a line again,
 * its next failure is told at once; once the interval has passed, the
 * failure is told again with the lines not sent since the last line. */
TEST_F(lognet_test, failures_are_told_again_after_a_sent_line_or_the_interval)
{
    int port = refused_tcp_port();
    ASSERT_GT(port, 0);
    std::string refused = "syslog sink: failed to connect to 127.0.0.1 port " +
                          std::to_string(port) + ": Connection refused";
    open("tcp://127.0.0.1:" + std::to_string(port));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++)
        log2_printf(ctx, LOG2_INFO, "t", "a.c", 1, "fn", "refused %d", i);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, refused + "\n");

    /* A server comes: the next line is sent. */
    int srv = listen_on(port);
    ASSERT_GE(srv, 0);
    log2_printf(ctx, LOG2_INFO, "t", "a.c", 1, "fn", "sent");
    pollfd pf = {srv, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 5000), 1);
    int c = accept(srv, NULL, NULL);
    ASSERT_GE(c, 0);
    EXPECT_NE(recv_msg(c).find("fn(): sent\n"), std::string::npos);
    /* The server goes away: the lines fail again, and that is told once. */
    close(c);
    close(srv);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; i++)
        log2_printf(ctx, LOG2_INFO, "t", "a.c", 1, "fn", "gone %d", i);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "syslog sink: "), 1u) << err;
    EXPECT_EQ(err.find("lines not sent"), std::string::npos) << err;

    /* After the interval the next failure is told with the lines held. */
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++)
        log2_printf(ctx, LOG2_INFO, "t", "a.c", 1, "fn", "held %d", i);
    log_rate_set_interval(&ctx->syslog.fail_log, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log2_printf(ctx, LOG2_INFO, "t", "a.c", 1, "fn", "told");
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "\n"), 1u) << err;
    EXPECT_NE(err.find(refused), std::string::npos) << err;
    EXPECT_EQ(count_of(err, " lines not sent since the last line)\n"), 1u) << err;
}
