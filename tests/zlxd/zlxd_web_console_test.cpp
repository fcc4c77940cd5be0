/* Black-box tests of the daemon's web console: every route's exact body
 * with the credentials of the ini file (401 and the realm without them),
 * the loopback-only default listener, passwords and database keys kept
 * from the consoles and the log, and "exit" through "/cmd" ending a
 * detached daemon with status 0. */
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
#include "zlxd_proc.h"

namespace {

using web_reply = http_reply;

/* One GET on 127.0.0.1:port, read until the server closes. */
web_reply web_get(int port, const std::string &target, const std::string &basic = "")
{
    return loopback_http_get(port, target, basic, "1.1", "127.0.0.1");
}

/* Waits until port accepts connections. */
bool web_wait(int port, zlxd_proc &p)
{
    for (int i = 0; i < 150; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
        close(fd);
        if (ok)
            return true;
        usleep(100 * 1000);
    }
    return false;
}

class ZlxdWebConsole : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.str().empty());
        port = zlxd_free_port();
        ASSERT_GT(port, 0);
    }
    std::vector<std::string> args(const std::string &ini_extra)
    {
        std::string ini = dir.path("zlxd.ini");
        EXPECT_TRUE(dir.write("zlxd.ini", "[zlxd]\nzlx_db_dir=" + dir.path("db") + "\n" + ini_extra));
        return {"-q", "-c", ini,
                "-s", "udp_syslog_port=" + std::to_string(zlxd_free_udp_port()),
                "-s", "udp_dbglog_port=" + std::to_string(zlxd_free_udp_port()),
                "-s", "qsvp_server_port=0",
                "-s", "debug_server_port=0",
                "-s", "http_server_port=" + std::to_string(port)};
    }
    tmp_dir dir;
    int port = -1;
};

bool has(const std::string &s, const std::string &part)
{
    return s.find(part) != std::string::npos;
}

TEST_F(ZlxdWebConsole, EveryRouteWithTheConfiguredCredentials)
{
    zlxd_proc p;
    ASSERT_TRUE(p.start(args("[debug]\nhttp_server_user=admin\nhttp_server_pwd=s3cret\n"), dir.str()));
    ASSERT_TRUE(web_wait(port, p)) << p.err();
    const std::string ok = "YWRtaW46czNjcmV0"; /* admin:s3cret */

    for (const char *route : {"/", "/cmd?command=show%20info", "/log", "/config", "/metrics",
                              "/update?name=log.level&value=info"}) {
        web_reply r = web_get(port, route);
        EXPECT_EQ(r.head.substr(0, r.head.find('\r')), "HTTP/1.1 401 Please Authenticate") << route;
        EXPECT_TRUE(has(r.head, "\r\nWWW-Authenticate: Basic realm=\"kovra\"")) << route;
    }
    web_reply r = web_get(port, "/", ok);
    EXPECT_EQ(r.head.substr(0, r.head.find('\r')), "HTTP/1.1 200 Output Follows");
    EXPECT_TRUE(has(r.body, "<title>ZLXD Web Debug Tool</title>"));
    EXPECT_TRUE(has(r.body, "zlxd>"));

    r = web_get(port, "/cmd?token=19480527&command=nosuch&v=1", ok);
    EXPECT_TRUE(has(r.head, "Content-Type: application/json"));
    EXPECT_EQ(r.body, "[{\"resp\":\"command not found: [nosuch]\\nType `help` to learn how to use "
                      "prompt\\n\\u0000\"}]");
    r = web_get(port, "/cmd?command=show%20status", ok);
    EXPECT_TRUE(has(r.body, "udp_syslog_recv_error_count=0\\n")) << r.body;
    EXPECT_EQ(r.body.substr(r.body.size() - 9), "\\u0000\"}]") << r.body;

    EXPECT_EQ(web_get(port, "/config", ok).body,
              "[{\"desc\":\"log.level\",\"name\":\"log.level\",\"value\":\"info\",\"type\":\"enum\","
              "\"range\":\"verb/dbg/info/noti/warn/err/crit\"} ]");
    EXPECT_EQ(web_get(port, "/update?name=log.level&value=dbg", ok).body,
              "{ \"success\" : true, \"msg\" : \"ok\" }");
    EXPECT_TRUE(has(web_get(port, "/config", ok).body, "\"value\":\"dbg\""));
    EXPECT_EQ(web_get(port, "/update?name=nosuch&value=1", ok).body,
              "{ \"success\" : false, \"msg\" : \"The set variable 'nosuch' does not exist\" }");
    EXPECT_EQ(web_get(port, "/update?name=log.level&value=bad", ok).body,
              "{ \"success\" : false, \"msg\" : \"invalid param [bad]\\n\" }");
    EXPECT_EQ(web_get(port, "/metrics", ok).body, "#HELP xxxx \r\nTYPE xxx\r\ng_type=0");
    r = web_get(port, "/log?token=19480527", ok);
    EXPECT_EQ(r.body.front(), '[');
    EXPECT_EQ(r.body.back(), ']');
    r = web_get(port, "/favicon.ico");
    EXPECT_EQ(r.head.substr(0, r.head.find('\r')), "HTTP/1.1 200 Output Follows");
    EXPECT_EQ(r.body.size(), 15534u);
    EXPECT_EQ(r.body.substr(1, 3), "PNG");

    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

TEST_F(ZlxdWebConsole, ListensOnLoopbackOnlyByDefault)
{
    zlxd_proc p;
    ASSERT_TRUE(p.start(args(""), dir.str()));
    ASSERT_TRUE(web_wait(port, p)) << p.err();
    std::vector<std::string> got = proc_net_tcp_listen_addrs(port);
    ASSERT_FALSE(got.empty());
    for (auto &a : got)
        EXPECT_TRUE(a == "0100007F" || a == "00000000000000000000000001000000") << a;
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

/* Without enable_debug_commands "/cmd" refuses every debug command with
 * the one error line as its reply and runs nothing: no file is made, the
 * daemon stays up; the other routes and commands keep working. */
TEST_F(ZlxdWebConsole, DebugCommandsOffUnlessConfigured)
{
    const std::string attached = dir.path("x.db");
    ASSERT_TRUE(dir.write("secret.txt", "root:*:20228:0:99999:7:::\n"));
    struct {
        std::string command, what;
    } cases[] = {
        {"source%20" + dir.path("secret.txt"), "source"},
        {"exit", "exit"},
        {"call%20kill", "call kill"},
        {"call%20null", "call null"},
        {"call%20thread_except", "call thread_except"},
        {"call%20stack_over", "call stack_over"},
        {"call%20db_cmd%20%22ATTACH%20DATABASE%20'" + attached + "'%20AS%20x%22", "call db_cmd"},
    };
    zlxd_proc p;
    ASSERT_TRUE(p.start(args("[qsv_list]\nzlxd=" + dir.path("db/zlxd.db") + "\n"), dir.str()));
    ASSERT_TRUE(web_wait(port, p)) << p.err();
    for (const auto &c : cases)
        EXPECT_EQ(web_get(port, "/cmd?command=" + c.command).body,
                  "[{\"resp\":\"error: [" + c.what +
                      "] is a debug command, off on this session (see enable_debug_commands in "
                      "[debug])\\n\\u0000\"}]")
            << c.command;
    EXPECT_NE(access(attached.c_str(), F_OK), 0);
    EXPECT_EQ(web_get(port, "/cmd?command=echo%20up").body, "[{\"resp\":\"up\\n\\u0000\"}]");
    EXPECT_TRUE(has(web_get(port, "/cmd?command=show%20status").body, "db_all_insert_count=0"));
    EXPECT_TRUE(has(web_get(port, "/config").body, "log.level"));
    EXPECT_EQ(web_get(port, "/update?name=log.level&value=info").body,
              "{ \"success\" : true, \"msg\" : \"ok\" }");
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

/* "exit" through the console stops a detached daemon cleanly when debug
 * commands are allowed for loopback peers ("local") or for all ("yes"). */
TEST_F(ZlxdWebConsole, ExitThroughTheConsoleEndsTheDaemon)
{
    for (const char *policy : {"local", "yes"}) {
        ASSERT_TRUE(zlxd_proc::become_subreaper());
        zlxd_proc p;
        std::vector<std::string> a = args(std::string("[debug]\nenable_debug_commands=") + policy + "\n");
        a.push_back("-d");
        ASSERT_TRUE(p.start(a, dir.str()));
        EXPECT_EQ(p.wait_exit(ZLXD_READY_MS), 0);
        std::vector<pid_t> live = p.take_orphans();
        ASSERT_EQ(live.size(), 1u);
        ASSERT_TRUE(web_wait(port, p));
        EXPECT_EQ(web_get(port, "/cmd?command=exit").body, "[{\"resp\":\"\\u0000\\u0000\"}]");
        EXPECT_EQ(p.wait_orphan(live[0]), 0) << policy;
        port = zlxd_free_port();
    }
}

/* The qsvp password and the web console's own stay with the operator:
 * "show config" over the web console, the network shell and its "-e"
 * client shows each as '***', and the log's URLs without their password
 * and key, "-p" all in clear; the database key of a [qsv_list] location
 * reaches no log line, even at the verb level. */
TEST_F(ZlxdWebConsole, SecretsStayWithTheOperator)
{
    int shell_port = zlxd_free_port();
    ASSERT_GT(shell_port, 0);
    int log_port = zlxd_free_udp_port();
    udp_holder log_sink(log_port); /* takes the log's datagrams, never read */
    ASSERT_TRUE(log_sink.ok());
    const std::string log_at = "@127.0.0.1:" + std::to_string(log_port);
    const std::string ini = "[qsvd]\nqsvp_server_user=admin\nqsvp_server_pwd=S3cretPass\n"
                            "[debug]\nhttp_server_user=web\nhttp_server_pwd=W3bPass\n"
                            "[qsv_list]\nmain=" + dir.path("db") + "/main.db?key=St0reKey\n"
                            "[log]\nsyslog=udp://logger:L0gPass" + log_at + "\n";
    std::vector<std::string> a = args(ini + "zlxlog=udp://logger:L0gPass" + log_at + "?key=Z1xKey\n");
    for (std::string &arg : a)
        if (arg == "debug_server_port=0")
            arg = "debug_server_port=" + std::to_string(shell_port);
    a.insert(a.end(), {"-l", "verb"});
    const std::string web_auth = "d2ViOlczYlBhc3M="; /* web:W3bPass */

    zlxd_proc p;
    ASSERT_TRUE(p.start(a, dir.str()));
    ASSERT_TRUE(web_wait(port, p)) << p.err();
    std::string web = web_get(port, "/cmd?command=show%20config", web_auth).body;
    int fd = shell_connect(shell_port);
    ASSERT_GE(fd, 0) << p.err();
    std::string net = shell_ask(fd, "show config", 1);
    close(fd);
    /* The one-shot runs below read the file without the zlx sink: their
     * end leaves the sink's finished opener thread unjoined, which the
     * thread sanitizer reports. */
    args(ini);
    std::vector<std::string> client = a;
    client.insert(client.end(), {"-e", "show config"});
    zlxd_result e = zlxd_run(client, dir.str());
    EXPECT_EQ(e.code, 0) << e.err;
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();

    struct {
        const char *where;
        std::string text, qsvp, http;
    } cases[] = {
        {"web console", web, "qsvp_server_pwd='***'\\n", "http_server_pwd='***'\\n"},
        {"network shell", net, "qsvp_server_pwd='***'\r\n", "http_server_pwd='***'\r\n"},
        {"-e", e.out, "qsvp_server_pwd='***'\n", "http_server_pwd='***'\n"},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(has(c.text, c.qsvp)) << c.where << ": " << c.text;
        EXPECT_TRUE(has(c.text, c.http)) << c.where << ": " << c.text;
        EXPECT_TRUE(has(c.text, "log_syslog_url=udp://logger" + log_at + "/")) << c.where << ": " << c.text;
        EXPECT_TRUE(has(c.text, "log_zlxlog_url=udp://logger" + log_at + "/?key=***"))
            << c.where << ": " << c.text;
        for (const char *secret : {"S3cretPass", "W3bPass", "L0gPass", "Z1xKey"})
            EXPECT_FALSE(has(c.text, secret)) << c.where << ": " << secret;
    }
    zlxd_result dump = zlxd_run({"-c", dir.path("zlxd.ini"), "-p"}, dir.str());
    EXPECT_TRUE(has(dump.out, "\nqsvp_server_pwd=S3cretPass\n")) << dump.out;
    EXPECT_TRUE(has(dump.out, "\nhttp_server_pwd=W3bPass\n")) << dump.out;
    EXPECT_TRUE(has(dump.out, "\nlog_syslog_url=udp://logger:L0gPass" + log_at + "\n")) << dump.out;

    EXPECT_TRUE(has(p.err(), "key=main val=" + dir.path("db") + "/main.db?key=***\n")) << p.err();
    EXPECT_FALSE(has(p.err() + e.err, "St0reKey")) << p.err();
}

/* A console port that the file refuses keeps what the missing key gives
 * with a loaded file, 0: that console stays off, and the line says so. */
TEST(ZlxdConsolePort, RefusedPortKeepsTheConsoleOff)
{
    struct {
        const char *key;
        const char *listening; /* the console's line when it listens */
        const char *failed;    /* its line when it cannot */
    } cases[] = {
        {"http_server_port", "tcp dbg_http [", "debug_http_server_init failed"},
        {"shell_server_port", "tcp netsh [", "debug_shell_server_init failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        tmp_dir dir;
        ASSERT_FALSE(dir.str().empty());
        std::string ini = dir.path("zlxd.ini");
        ASSERT_TRUE(dir.write("zlxd.ini", "[zlxd]\nzlx_db_dir=" + dir.path("db") + "\n[debug]\n" +
                                              c.key + " = 1e3\n"));
        zlxd_proc p;
        ASSERT_TRUE(p.start({"-c", ini, "-l", "info",
                             "-s", "udp_syslog_port=" + std::to_string(zlxd_free_udp_port()),
                             "-s", "udp_dbglog_port=" + std::to_string(zlxd_free_udp_port()),
                             "-s", "qsvp_server_port=0"},
                            dir.str()));
        ASSERT_TRUE(p.wait_err("udp dbglog [", ZLXD_READY_MS)) << p.err();
        ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
        EXPECT_EQ(p.wait_exit(), 0) << p.err();
        EXPECT_TRUE(has(p.err(), std::string("debug:") + c.key +
                                     "=[1e3] is not a whole number from 0 to 65535, kept 0\n"))
            << p.err();
        EXPECT_FALSE(has(p.err(), c.listening)) << p.err();
        EXPECT_FALSE(has(p.err(), c.failed)) << p.err();
    }
}

} // namespace
