/* Black-box tests of the built zlxd's shells: the network shell's framing
 * (CR LF text and one NUL per reply), the "-e" client and its exit status,
 * "exit" over the network ending a detached daemon with status 0, the
 * loopback-only default of the shell's listener, and the foreground
 * terminal shell: commands on standard input, and an idle process once
 * standard input has ended that still stops on SIGTERM. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "zlxd_proc.h"

namespace {

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* A TCP connection to 127.0.0.1:port, or -1; retried until timeout_ms. */
int shell_connect(int port, int timeout_ms = 10000)
{
    int64_t end = zlxd_now_ms() + timeout_ms;
    do {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        usleep(20000);
    } while (zlxd_now_ms() < end);
    return -1;
}

/* Reads from fd until nuls NUL bytes have come, the peer closes or
 * timeout_ms passes; everything read. */
std::string read_replies(int fd, int nuls, int timeout_ms = 10000)
{
    std::string got;
    int64_t end = zlxd_now_ms() + timeout_ms;
    int seen = 0;
    while (seen < nuls) {
        int64_t left = end - zlxd_now_ms();
        struct pollfd pf = {fd, POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, (int)left) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++)
            seen += buf[i] == '\0';
        got.append(buf, (size_t)n);
    }
    return got;
}

/* Sends text (with its NUL when add_nul) and reads nuls replies. */
std::string shell_ask(int fd, const std::string &text, int nuls)
{
    std::string req = text + std::string(1, '\0');
    if (write(fd, req.data(), req.size()) != (ssize_t)req.size())
        return "<write failed>";
    return read_replies(fd, nuls);
}

/* True once the peer has closed fd (within timeout_ms). */
bool peer_closed(int fd, int timeout_ms = 10000)
{
    int64_t end = zlxd_now_ms() + timeout_ms;
    for (;;) {
        int64_t left = end - zlxd_now_ms();
        struct pollfd pf = {fd, POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, (int)left) <= 0)
            return false;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n == 0)
            return true;
        if (n < 0)
            return errno == ECONNRESET;
    }
}

/* utime + stime of pid in clock ticks, or -1. */
long cpu_ticks(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t rp = all.rfind(')');
    if (rp == std::string::npos)
        return -1;
    std::istringstream in(all.substr(rp + 2));
    std::string field;
    long utime = -1, stime = -1;
    /* fields from 3 (state) on; utime is field 14, stime 15 */
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = atol(field.c_str());
        if (i == 15)
            stime = atol(field.c_str());
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

class ZlxdNetShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.str().empty());
        ini = dir.path("zlxd.ini");
        ASSERT_TRUE(dir.write("zlxd.ini", "[zlxd]\nzlx_db_dir=" + dir.path("db") + "\n"));
        port = zlxd_free_port();
        ASSERT_GT(port, 0);
    }

    /* A start on free ports with the network shell on port and the other
     * consoles off. */
    std::vector<std::string> args()
    {
        return {"-c", ini,
                "-s", "udp_syslog_port=" + std::to_string(zlxd_free_port()),
                "-s", "udp_dbglog_port=" + std::to_string(zlxd_free_port()),
                "-s", "qsvp_server_port=0",
                "-s", "http_server_port=0",
                "-s", "debug_server_port=" + std::to_string(port)};
    }

    tmp_dir dir;
    std::string ini;
    int port = -1;
};

/* Replies are the command's text with CR LF line ends and exactly one NUL;
 * several commands get one reply each; "quit" ends the connection with two
 * NULs and the daemon serves the next one; an over-long line ends its
 * connection. The "-e" client prints the status and exits 0. */
TEST_F(ZlxdNetShell, NetworkShellFramingAndClient)
{
    zlxd_proc p;
    ASSERT_TRUE(p.start(args() + std::vector<std::string>{"-q"}, dir.str()));
    int fd = shell_connect(port);
    ASSERT_GE(fd, 0) << p.err();

    std::string info = shell_ask(fd, "show info", 1);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.find('\0'), info.size() - 1) << "exactly one NUL, at the end";
    EXPECT_TRUE(has(info, "ver=1.2.8.6\r\n")) << info;
    EXPECT_TRUE(has(info, "zlx_pipe_name=''\r\n")) << info;
    for (size_t at = info.find('\n'); at != std::string::npos; at = info.find('\n', at + 1))
        ASSERT_TRUE(at > 0 && info[at - 1] == '\r') << "bare line feed at " << at;

    EXPECT_EQ(shell_ask(fd, "echo a;echo b", 2), std::string("a\r\n\0b\r\n\0", 8));
    EXPECT_EQ(shell_ask(fd, "quit", 2), std::string("\0\0", 2));
    EXPECT_TRUE(peer_closed(fd));
    close(fd);

    fd = shell_connect(port);
    ASSERT_GE(fd, 0);
    std::string longline(5000, 'x');
    ASSERT_EQ(write(fd, longline.data(), longline.size()), (ssize_t)longline.size());
    EXPECT_TRUE(peer_closed(fd));
    close(fd);

    zlxd_result e = zlxd_run(args() + std::vector<std::string>{"-q", "-e", "show status"},
                             dir.str());
    EXPECT_EQ(e.code, 0) << e.err;
    EXPECT_TRUE(has(e.out, "db_all_insert_count=0\n")) << e.out;
    EXPECT_FALSE(has(e.out, "\r")) << e.out;

    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

/* With nothing listening the client fails: an error line and status 1. */
TEST_F(ZlxdNetShell, ClientWithoutServerFails)
{
    zlxd_result e = zlxd_run(args() + std::vector<std::string>{"-q", "-e", "show status"},
                             dir.str());
    EXPECT_EQ(e.code, 1);
    EXPECT_TRUE(has(e.err, "sock_connect 127.0.0.1:" + std::to_string(port) + " error: "))
        << e.err;
    EXPECT_EQ(e.out, "");
}

/* Without a configured address the shell listens on loopback only; a
 * configured address is used as given. */
TEST_F(ZlxdNetShell, ListensOnLoopbackUnlessConfigured)
{
    const std::string v4_loop = "0100007F";
    const std::string v6_loop = "00000000000000000000000001000000";
    struct {
        std::string ini_extra;
        std::vector<std::string> expect_any_of;
    } cases[] = {
        {"", {v4_loop, v6_loop}},
        {"[debug]\nshell_server_addr=127.0.0.1\n", {v4_loop}},
    };
    for (auto &c : cases) {
        ASSERT_TRUE(dir.write("zlxd.ini",
                              "[zlxd]\nzlx_db_dir=" + dir.path("db") + "\n" + c.ini_extra));
        zlxd_proc p;
        ASSERT_TRUE(p.start(args() + std::vector<std::string>{"-q"}, dir.str()));
        int fd = shell_connect(port);
        ASSERT_GE(fd, 0) << p.err();
        close(fd);
        std::vector<std::string> got = zlxd_listen_addrs(port);
        ASSERT_FALSE(got.empty());
        for (auto &a : got) {
            bool ok = false;
            for (auto &e : c.expect_any_of)
                ok = ok || a == e;
            EXPECT_TRUE(ok) << "listening on " << a << " with [" << c.ini_extra << "]";
        }
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.wait_exit(), 0) << p.err();
        port = zlxd_free_port();
    }
}

/* "exit" over the network shell stops a detached daemon: status 0. */
TEST_F(ZlxdNetShell, ExitOverNetworkEndsDaemon)
{
    ASSERT_TRUE(zlxd_proc::become_subreaper());
    zlxd_proc p;
    ASSERT_TRUE(p.start(args() + std::vector<std::string>{"-q", "-d"}, dir.str()));
    EXPECT_EQ(p.wait_exit(), 0);
    std::vector<pid_t> live = p.take_orphans();
    ASSERT_EQ(live.size(), 1u);

    int fd = shell_connect(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(shell_ask(fd, "exit", 2), std::string("\0\0", 2));
    close(fd);
    EXPECT_EQ(p.wait_orphan(live[0]), 0);
}

/* A foreground daemon runs the commands it reads on standard input, each
 * reply ended by a NUL, and ends with status 0 on "exit". */
TEST_F(ZlxdNetShell, TerminalShellReadsStandardInput)
{
    std::string cmd = "printf 'echo one\\n\\necho two\\nexit\\n' | exec " + build_program_shell(zlxd_bin());
    for (auto &a : args() + std::vector<std::string>{"-q"})
        cmd += " '" + a + "'";
    zlxd_proc p;
    ASSERT_TRUE(p.start_shell(cmd, dir.str()));
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    std::string want = "\nType `help` to learn how to use prompt\n";
    want += std::string("one\r\n\0", 6) + std::string("two\r\n\0", 6) + std::string("\0\0", 2);
    EXPECT_EQ(p.out(), want) << p.out();
}

/* With standard input at its end the foreground daemon idles (little CPU
 * time over two seconds), still answers the network shell and stops on
 * SIGTERM; "exit" from the network shell also ends it with status 0. */
TEST_F(ZlxdNetShell, ForegroundIdlesAtEndOfInput)
{
    zlxd_proc p;
    ASSERT_TRUE(p.start(args() + std::vector<std::string>{"-q"}, dir.str()));
    int fd = shell_connect(port);
    ASSERT_GE(fd, 0) << p.err();
    long before = cpu_ticks(p.pid());
    sleep(2);
    long after = cpu_ticks(p.pid());
    ASSERT_GE(before, 0);
    long hz = sysconf(_SC_CLK_TCK);
    EXPECT_LT(after - before, hz / 4) << "CPU ticks used while idle";
    EXPECT_TRUE(has(shell_ask(fd, "show status", 1), "db_all_insert_count=0\r\n"));
    close(fd);
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();

    port = zlxd_free_port();
    zlxd_proc q;
    ASSERT_TRUE(q.start(args() + std::vector<std::string>{"-q"}, dir.str()));
    fd = shell_connect(port);
    ASSERT_GE(fd, 0) << q.err();
    EXPECT_EQ(shell_ask(fd, "exit", 2), std::string("\0\0", 2));
    close(fd);
    EXPECT_EQ(q.wait_exit(), 0) << q.err();
}

} // namespace
