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

#include "common/http_get.h"
#include "common/tmp_dir.h"
#include "common/wait_until.h"
#include "zlxd_proc.h"

namespace {

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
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
        std::vector<std::string> got = proc_net_tcp_listen_addrs(port);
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

/* "exit" over the network shell stops a detached daemon when debug
 * commands are allowed for loopback peers: status 0. */
TEST_F(ZlxdNetShell, ExitOverNetworkEndsDaemon)
{
    ASSERT_TRUE(dir.write("zlxd.ini", "[zlxd]\nzlx_db_dir=" + dir.path("db") +
                                          "\n[debug]\nenable_debug_commands=local\n"));
    ASSERT_TRUE(zlxd_proc::become_subreaper());
    zlxd_proc p;
    ASSERT_TRUE(p.start(args() + std::vector<std::string>{"-q", "-d"}, dir.str()));
    EXPECT_EQ(p.wait_exit(ZLXD_READY_MS), 0);
    std::vector<pid_t> live = p.take_orphans();
    ASSERT_EQ(live.size(), 1u);

    int fd = shell_connect(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(shell_ask(fd, "exit", 2), std::string("\0\0", 2));
    close(fd);
    EXPECT_EQ(p.wait_orphan(live[0]), 0);
}

/* The refusal of a debug command on the network shell: one reply. */
std::string net_refused(const std::string &what)
{
    return "error: [" + what + "] is a debug command, off on this session"
           " (see enable_debug_commands in [debug])\r\n" + std::string(1, '\0');
}

/* Without enable_debug_commands the network shell refuses every debug
 * command with one error line and runs nothing: no file is read or made,
 * the daemon stays up and the session goes on; "quit" still ends it. The
 * "-e" client is a network session too. An unknown value keeps them off. */
TEST_F(ZlxdNetShell, DebugCommandsOffUnlessConfigured)
{
    ASSERT_TRUE(dir.write("secret.txt", "root:*:20228:0:99999:7:::\n"));
    const std::string attached = dir.path("x.db");
    struct {
        std::string line, what;
    } cases[] = {
        {"source " + dir.path("secret.txt"), "source"},
        {"exit", "exit"},
        {"e", "exit"},
        {"call kill", "call kill"},
        {"call null", "call null"},
        {"call thread_except", "call thread_except"},
        {"call stack_over", "call stack_over"},
        {"call db_cmd \"ATTACH DATABASE '" + attached + "' AS x\"", "call db_cmd"},
        {"call db_cmd \"CREATE TABLE t(x)\"", "call db_cmd"},
    };
    for (const char *debug : {"", "[debug]\nenable_debug_commands=no\n",
                              "[debug]\nenable_debug_commands=true\n"}) {
        ASSERT_TRUE(dir.write("zlxd.ini", "[zlxd]\nzlx_db_dir=" + dir.path("db") +
                                              "\n[qsv_list]\nzlxd=" + dir.path("db/zlxd.db") +
                                              "\n" + debug));
        zlxd_proc p;
        ASSERT_TRUE(p.start(args() + std::vector<std::string>{"-q"}, dir.str()));
        int fd = shell_connect(port);
        ASSERT_GE(fd, 0) << p.err();
        for (const auto &c : cases)
            EXPECT_EQ(shell_ask(fd, c.line, 1), net_refused(c.what)) << c.line << " with " << debug;
        EXPECT_TRUE(has(shell_ask(fd, "show status", 1), "db_all_insert_count=0\r\n"));
        EXPECT_EQ(shell_ask(fd, "echo up;call tlog", 3), std::string("up\r\n\0\0\0", 7));
        EXPECT_NE(access(attached.c_str(), F_OK), 0);

        zlxd_result e = zlxd_run(args() + std::vector<std::string>{"-q", "-e", "exit"}, dir.str());
        EXPECT_EQ(e.code, 0) << e.err;
        EXPECT_TRUE(has(e.out, "error: [exit] is a debug command")) << e.out;

        EXPECT_EQ(shell_ask(fd, "quit", 2), std::string("\0\0", 2));
        EXPECT_TRUE(peer_closed(fd));
        close(fd);
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.wait_exit(), 0) << p.err();
        EXPECT_EQ(has(p.err(), "debug:enable_debug_commands=[true] is not one of no, local, yes, kept no\n"),
                  std::string(debug).find("true") != std::string::npos)
            << p.err();
        port = zlxd_free_port();
    }
}

/* With "local" (a loopback peer) and "yes" the debug commands run: "source"
 * names the lines of a file that is no command list by number only, SQL
 * reaches the store but never attaches another file, the "-e" client runs
 * them, and "call kill" or "exit" end the daemon with status 0. */
TEST_F(ZlxdNetShell, DebugCommandsRunWhenConfigured)
{
    ASSERT_TRUE(dir.write("secret.txt", "root:*:20228:0:99999:7:::\nsecret words\n"));
    const std::string secret = dir.path("secret.txt");
    const std::string attached = dir.path("x.db");
    for (const char *policy : {"local", "yes"}) {
        ASSERT_TRUE(dir.write("zlxd.ini", "[zlxd]\nzlx_db_dir=" + dir.path("db") +
                                              "\n[qsv_list]\nzlxd=" + dir.path("db/") + policy + ".db" +
                                              "\n[debug]\nenable_debug_commands=" + policy + "\n"));
        zlxd_proc p;
        ASSERT_TRUE(p.start(args() + std::vector<std::string>{"-q"}, dir.str()));
        int fd = shell_connect(port);
        ASSERT_GE(fd, 0) << p.err();
        std::string got = shell_ask(fd, "source " + secret, 3);
        EXPECT_EQ(got, "source: [" + secret + "] line 1: command not found\r\n" + std::string(1, '\0') +
                           "source: [" + secret + "] line 2: command not found\r\n" +
                           std::string(2, '\0'))
            << policy;
        for (const char *text : {"root", "20228", "secret words"})
            EXPECT_FALSE(has(got, text)) << text;

        /* the shell answers from the start on; the writer opens the
         * store a moment later (much later under an emulator) */
        const std::string not_open = "error: open db failed\r\n" + std::string(1, '\0');
        std::string created;
        EXPECT_TRUE(wait_until([&] {
            created = shell_ask(fd, "call db_cmd \"CREATE TABLE t(x)\"", 1);
            return created != not_open;
        })) << p.err();
        EXPECT_EQ(created, std::string(1, '\0'));
        struct {
            std::string sql, error;
        } refused[] = {
            {"ATTACH DATABASE '" + attached + "' AS x", "not authorized"},
            {"attach /**/ '" + attached + "' as x", "not authorized"},
            {"DETACH main", "not authorized"},
            {"VACUUM INTO '" + attached + "'", "authorization denied"},
        };
        for (const auto &r : refused) {
            EXPECT_EQ(shell_ask(fd, "call db_cmd \"" + r.sql + "\"", 1),
                      "done " + r.sql + " failed, error: " + r.error + "\r\n" + std::string(1, '\0'))
                << r.sql;
            EXPECT_NE(access(attached.c_str(), F_OK), 0) << r.sql;
        }
        EXPECT_EQ(shell_ask(fd, "call db_cmd \"CREATE TABLE t(x)\"", 1),
                  "done CREATE TABLE t(x) failed, error: table t already exists\r\n" +
                      std::string(1, '\0'))
            << "the first CREATE reached the store";

        zlxd_result e =
            zlxd_run(args() + std::vector<std::string>{"-q", "-e", "source " + secret}, dir.str());
        EXPECT_EQ(e.code, 0) << e.err;
        EXPECT_TRUE(has(e.out, "line 1: command not found")) << e.out;
        EXPECT_FALSE(has(e.out, "root")) << e.out;

        std::string end = std::string(policy) == "local" ? "call kill" : "exit";
        std::string r = shell_ask(fd, end, 2);
        EXPECT_EQ(r.substr(0, 1), std::string(1, '\0')) << end;
        close(fd);
        EXPECT_EQ(p.wait_exit(), 0) << end << " " << p.err();
        port = zlxd_free_port();
    }
}

/* An empty line repeats only its own session's last line: a second
 * network session and the web console run nothing for it, while the first
 * session gets its own line again. */
TEST_F(ZlxdNetShell, EmptyLineRepeatsOnlyItsOwnSessionsLine)
{
    int web = zlxd_free_port();
    std::vector<std::string> a = args();
    for (auto &arg : a)
        if (arg == "http_server_port=0")
            arg = "http_server_port=" + std::to_string(web);
    zlxd_proc p;
    ASSERT_TRUE(p.start(a + std::vector<std::string>{"-q"}, dir.str()));
    int one = shell_connect(port), two = shell_connect(port);
    ASSERT_GE(one, 0) << p.err();
    ASSERT_GE(two, 0);
    EXPECT_EQ(shell_ask(one, "echo from_one", 1), std::string("from_one\r\n\0", 11));
    EXPECT_EQ(shell_ask(two, "", 1), std::string("\0", 1));
    int probe = shell_connect(web); /* waits until the web console listens */
    ASSERT_GE(probe, 0);
    close(probe);
    EXPECT_EQ(loopback_http_get(web, "/cmd?command=", "", "1.1", "127.0.0.1").body, "[{\"resp\":\"\"}]");
    EXPECT_EQ(shell_ask(one, "", 1), std::string("from_one\r\n\0", 11));
    EXPECT_EQ(shell_ask(two, "", 1), std::string("\0", 1));
    close(one);
    close(two);
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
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
 * SIGTERM; "exit" from the network shell also ends it with status 0 (debug
 * commands allowed for loopback peers). */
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
    ASSERT_TRUE(dir.write("zlxd.ini", "[zlxd]\nzlx_db_dir=" + dir.path("db") +
                                          "\n[debug]\nenable_debug_commands=local\n"));
    zlxd_proc q;
    ASSERT_TRUE(q.start(args() + std::vector<std::string>{"-q"}, dir.str()));
    fd = shell_connect(port);
    ASSERT_GE(fd, 0) << q.err();
    EXPECT_EQ(shell_ask(fd, "exit", 2), std::string("\0\0", 2));
    close(fd);
    EXPECT_EQ(q.wait_exit(), 0) << q.err();
}

} // namespace
