/* Black-box tests of the built zlxd: its options with their exact output,
 * stream and exit status, the order of the start steps, the
 * single-instance check, and the stop on SIGTERM and SIGINT in the
 * foreground and as a daemon. Every run uses a temporary directory and
 * ephemeral ports, and every process is stopped. */
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/list_memory.h"
#include "common/tmp_dir.h"
#include "zlxd_proc.h"

namespace {

/* The banner names the architecture the daemon was built for. */
const char *const kBanner = "zlxd-linux-"
#if defined(ZLX_ARCH_ARM64)
                            "arm64"
#else
                            "x64"
#endif
                            " v1.2.8.6 (2024-06-12) - KOVRA ZLXD Server\n";

const char *const kUsage =
    "Usage: zlxd [opt] [arguments] ...\n"
    "\t-c [config_file]  set config file\n"
    "\t-p dump current config\n"
    "\t-s [list|key=val] Set configuration options\n"
    "\t-e [\"cmd;...\"] execute string 'cmd'\n"
    "\t-v show version\n"
    "\t-q Do not display the startup banner and copyright message\n"
    "\t-d Run as a daemon\n"
    "\t-o [log_file]     set output log file\n"
    "\t-l [log_level]    set log level: verb, dbg, info, warn, err\n"
    "\t-h display this help\n";

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

/* A start that binds nothing the host may use: free ports for the intake
 * and the query server, the consoles off. */
std::vector<std::string> quiet_ports(int syslog_port, int dbglog_port = zlxd_free_port())
{
    return {"-s", "udp_syslog_port=" + std::to_string(syslog_port),
            "-s", "udp_dbglog_port=" + std::to_string(dbglog_port),
            "-s", "qsvp_server_port=0",
            "-s", "debug_server_port=0",
            "-s", "http_server_port=0"};
}

class ZlxdCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.str().empty());
        ini = dir.path("zlxd.ini");
        /* the writer keeps its files in the test's directory */
        ASSERT_TRUE(dir.write("zlxd.ini", "[zlxd]\nzlx_db_dir=" + dir.path("db") + "\n"));
    }
    tmp_dir dir;
    std::string ini;
};

TEST_F(ZlxdCli, VersionGoesToStandardOutput)
{
    zlxd_result r = zlxd_run({"-v"}, dir.str());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "1.2.8.6\n");
    EXPECT_EQ(r.err, "");
}

/* The usage text follows the banner and the notice on standard error;
 * only "-h" asks for it. */
TEST_F(ZlxdCli, UsageAndItsExitStatus)
{
    struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"-h"}, 0}, {{"-i"}, 1}, {{"-u"}, 1}, {{"-w"}, 1}, {{"-x"}, 1}, {{"-c"}, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        zlxd_result r = zlxd_run(c.args, dir.str());
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, "");
        size_t at = r.err.find(kBanner);
        ASSERT_NE(at, std::string::npos) << r.err;
        std::string rest = r.err.substr(at + strlen(kBanner));
        size_t nl = rest.find('\n');
        ASSERT_NE(nl, std::string::npos);
        EXPECT_FALSE(rest.substr(0, nl).empty()); /* the notice line */
        EXPECT_EQ(rest.substr(nl + 1), kUsage);
    }
}

TEST_F(ZlxdCli, SettingsListNamesTheSevenKeys)
{
    zlxd_result r = zlxd_run({"-s", "list"}, dir.str());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "support the following key settings\n"
                     "check_qscript\nudp_syslog_port\nudp_dbglog_port\nqsvp_server_port\n"
                     "http_server_port\ndebug_server_port\ndaemon_close_all_fd\n");
}

/* A malformed "-s" and an unknown key are reported and ignored; the start
 * goes on (here to the dump). */
TEST_F(ZlxdCli, BadSettingsAreReportedAndIgnored)
{
    zlxd_result r = zlxd_run({"-c", ini, "-s", "foo", "-s", "nokey=1", "-s", "udp_dbglog_port=9600",
                              "-p"},
                             dir.str());
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.err, "foo syntax error Example: k=v")) << r.err;
    EXPECT_TRUE(has(r.err, "unsupported key [nokey]")) << r.err;
    EXPECT_TRUE(has(r.out, "udp_dbglog_port=9600\n")) << r.out;
}

TEST_F(ZlxdCli, QuietDropsTheBanner)
{
    zlxd_result loud = zlxd_run({"-c", ini, "-p"}, dir.str());
    zlxd_result quiet = zlxd_run({"-c", ini, "-q", "-p"}, dir.str());
    EXPECT_EQ(loud.code, 0);
    EXPECT_EQ(quiet.code, 0);
    EXPECT_TRUE(has(loud.err, kBanner)) << loud.err;
    EXPECT_FALSE(has(quiet.err, "KOVRA ZLXD Server")) << quiet.err;
    EXPECT_EQ(loud.out, quiet.out);
}

/* Without any configuration file the dump shows the built-in defaults, and
 * the bare file name was tried beside the executable. */
TEST_F(ZlxdCli, DumpWithoutConfigurationFile)
{
    std::string bin = zlxd_copy_to(dir.str());
    ASSERT_FALSE(bin.empty());
    ASSERT_EQ(remove(ini.c_str()), 0);
    tmp_dir elsewhere;
    zlxd_result r = zlxd_run({"-l", "verb", "-p"}, elsewhere.str(), bin);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Load default zlxd.ini")) << r.err;
    EXPECT_TRUE(has(r.err, "load [zlxd.ini] error")) << r.err;
    EXPECT_EQ(r.out, "zlx_out_dir=db\n"
                     "udp_syslog_port=514\n"
                     "udp_syslog_addr=''\n"
                     "udp_dbglog_port=9514\n"
                     "udp_dbglog_addr=''\n"
                     "qexpr_filter_file=''\n"
                     "qsvp_server_port=16690\n"
                     "qsvp_server_addr=''\n"
                     "qsvp_server_user=''\n"
                     "qsvp_server_pwd=''\n"
                     "login_fail_count=0\n"
                     "login_fail_wait_m=0\n"
                     "max_clients=64\n"
                     "list_memory_mb=" + std::to_string(default_list_memory_mb()) + "\n"
                     "http_server_port=9580\n"
                     "http_server_addr=''\n"
                     "http_server_user=''\n"
                     "http_server_pwd=''\n"
                     "debug_server_port=9581\n"
                     "debug_server_addr=''\n"
                     "panic_dump_dir=''\n"
                     "enable_debug_commands=no\n"
                     "log_level=verb\n"
                     "log_shell_enale_out=1\n"
                     "log_file_enale_out=0\n"
                     "log_file_name=''\n"
                     "log_file_max_size=2097152\n"
                     "log_syslog_enale_out=0\n"
                     "log_syslog_url=''\n"
                     "log_zlxlog_url=''\n");
}

/* The configuration file beside the executable is found from any working
 * directory. */
TEST_F(ZlxdCli, ConfigurationBesideTheExecutable)
{
    std::string bin = zlxd_copy_to(dir.str());
    ASSERT_FALSE(bin.empty());
    ASSERT_TRUE(dir.write("zlxd.ini", "[zlxd]\nudp_syslog_port=7777\n"));
    tmp_dir elsewhere;
    zlxd_result r = zlxd_run({"-p"}, elsewhere.str(), bin);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "udp_syslog_port=7777\n")) << r.out;
    EXPECT_TRUE(has(r.out, "qexpr_filter_file=qfilt.conf\n")) << r.out;
}

/* The log section is applied before "-l"; "-s" is applied after the file,
 * its keys without regard to case. */
TEST_F(ZlxdCli, WhichSettingWins)
{
    ASSERT_TRUE(dir.write("zlxd.ini", "[log]\nlevel=warn\n[zlxd]\nudp_dbglog_port=7000\n"));
    struct {
        std::vector<std::string> extra;
        const char *want[2];
    } cases[] = {
        {{}, {"log_level=warn\n", "udp_dbglog_port=7000\n"}},
        {{"-l", "err"}, {"log_level=err\n", "udp_dbglog_port=7000\n"}},
        {{"-s", "udp_dbglog_port=9600"}, {"log_level=warn\n", "udp_dbglog_port=9600\n"}},
        {{"-s", "UDP_DBGLOG_PORT=9600"}, {"log_level=warn\n", "udp_dbglog_port=9600\n"}},
        {{"-s", "udp_dbglog_port=1", "-s", "udp_dbglog_port=2"},
         {"log_level=warn\n", "udp_dbglog_port=2\n"}},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = std::vector<std::string>{"-c", ini} + c.extra;
        args.push_back("-p");
        zlxd_result r = zlxd_run(args, dir.str());
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.code, 0);
        for (const char *w : c.want)
            EXPECT_TRUE(has(r.out, w)) << w << " in\n" << r.out;
    }
}

/* The one-shot dump ends the start before the filter check and the
 * single-instance check. */
TEST_F(ZlxdCli, DumpComesBeforeTheStartChecks)
{
    int port = zlxd_free_udp_port();
    udp_holder other(port);
    ASSERT_TRUE(other.ok());
    zlxd_result r = zlxd_run({"-c", ini, "-s", "udp_dbglog_port=" + std::to_string(port),
                              "-s", "check_qscript=1", "-p"},
                             dir.str());
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.out, "udp_dbglog_port=" + std::to_string(port) + "\n")) << r.out;
    EXPECT_FALSE(has(r.err, "Can only run one instance")) << r.err;
}

/* The single-instance check looks for what a running zlxd holds, its
 * dbglog UDP port: another program's TCP listener, on the syslog port or
 * on the dbglog port's number, does not stop the start. */
TEST_F(ZlxdCli, TcpListenerIsNoSecondInstance)
{
    /* a reserved port, whose UDP twin no other socket takes meanwhile */
    tcp_listener other(zlxd_free_port());
    ASSERT_GT(other.port(), 0);
    struct {
        const char *where;
        std::vector<std::string> ports;
    } cases[] = {
        {"syslog", quiet_ports(other.port())},
        {"dbglog", quiet_ports(zlxd_free_udp_port(), other.port())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        zlxd_proc p;
        ASSERT_TRUE(p.start(std::vector<std::string>{"-c", ini, "-l", "verb"} + c.ports,
                            dir.str()));
        ASSERT_TRUE(p.wait_err("udp dbglog [", ZLXD_READY_MS)) << p.err();
        ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
        EXPECT_EQ(p.wait_exit(), 0) << p.err();
        EXPECT_FALSE(has(p.err(), "Can only run one instance")) << p.err();
    }
}

/* A second zlxd on the ports of a running one ends with status 1 and says
 * why, in the foreground and with "-d" (daemonising comes after the
 * check), before it starts anything; the first runs on. */
TEST_F(ZlxdCli, OnlyOneInstance)
{
    int dbglog = zlxd_free_udp_port();
    std::vector<std::string> ports = quiet_ports(zlxd_free_udp_port(), dbglog);
    zlxd_proc first;
    ASSERT_TRUE(first.start(std::vector<std::string>{"-c", ini, "-l", "verb"} + ports, dir.str()));
    ASSERT_TRUE(first.wait_err("udp dbglog [", ZLXD_READY_MS)) << first.err();
    for (bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "daemon" : "foreground");
        std::vector<std::string> args = {"-c", ini, "-l", "verb"};
        if (daemon)
            args.push_back("-d");
        zlxd_result r = zlxd_run(args + ports, dir.str());
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(has(r.err, "udp dbglog []:" + std::to_string(dbglog) +
                                   " is held by another process\n"))
            << r.err;
        EXPECT_TRUE(has(r.err, "Can only run one instance\n")) << r.err;
        EXPECT_FALSE(has(r.err, "app_start_server(): ==>")) << r.err;
    }
    ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.wait_exit(), 0) << first.err();
}

/* check_qscript=1 checks the filter file and ends the start: status 0 for
 * a good file, 1 with the checker's "[...]" line for a file with an error,
 * in the foreground and before "-d" leaves; the start goes no further. */
TEST_F(ZlxdCli, FilterCheckStatusTellsWhatItFound)
{
    struct {
        const char *name;
        const char *text;
        int code;
        const char *line; /* part of the err line, or NULL */
    } cases[] = {
        {"qfilt.conf", "!msg find heartbeat\n", 0, NULL},
        {"qfilt.conf", "# no rules\n", 0, NULL},
        {"qfilt.conf", "@rule_mode and\n!msg find x\n", 0, NULL},
        {"qfilt.conf", "tag == x\n", 1, "[var [tag] does not exist]"},
        {"qfilt.conf", "!msg find\n", 1, "db_filter_check(): [1:10 "},
        {"qfilt.conf", "msg fnd 7\n", 1, "[1:0 opcode=[fnd] Unsupported]"},
        {"qfilt.conf", "@foo\n", 1, "db_filter_check(): [1:5 "},
        {"rules.json", "[[\"if\", [\"find\", \"msg\", \"x\"], [[\"return\", \"1\"]]]]\n", 0, NULL},
        {"rules.json", "{\"msg\": \"x\"}\n", 1, "[Unexpected element type]"},
        {"rules.json", "[[\"if\", \n", 1, "db_filter_check(): ["},
        {"filter.lua", "return 0\n", 0, NULL},
        {"filter.lua", "return (\n", 1, "db_filter_check(): ["},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.text);
        ASSERT_TRUE(dir.write(c.name, c.text));
        ASSERT_TRUE(dir.write("zlxd.ini", "[zlxd]\nzlx_db_dir=" + dir.path("db") +
                                              "\nqexpr_filter_file=" + dir.path(c.name) + "\n"));
        for (bool daemon : {false, true}) {
            SCOPED_TRACE(daemon ? "daemon" : "foreground");
            std::vector<std::string> args = {"-c", ini, "-s", "check_qscript=1", "-l", "verb"};
            if (daemon)
                args.push_back("-d");
            zlxd_result r = zlxd_run(args + quiet_ports(zlxd_free_port()), dir.str());
            EXPECT_EQ(r.code, c.code) << r.err;
            EXPECT_EQ(has(r.err, "db_filter_check(): ["), c.line != NULL) << r.err;
            if (c.line) {
                EXPECT_TRUE(has(r.err, c.line)) << r.err;
            }
            EXPECT_FALSE(has(r.err, "app_check_instance(): ==>")) << r.err;
            EXPECT_FALSE(has(r.err, "app_start_server(): ==>")) << r.err;
        }
    }
}

/* check_qscript=1 without a filter file says so instead of checking
 * nothing, and ends with status 1. */
TEST_F(ZlxdCli, FilterCheckWithoutFilterFile)
{
    std::string bin = zlxd_copy_to(dir.str());
    ASSERT_FALSE(bin.empty());
    ASSERT_EQ(remove(ini.c_str()), 0);
    for (bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "daemon" : "foreground");
        std::vector<std::string> args = {"-s", "check_qscript=1"};
        if (daemon)
            args.push_back("-d");
        zlxd_result r = zlxd_run(args + quiet_ports(zlxd_free_port()), dir.str(), bin);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(has(r.err, "[no filter file configured]")) << r.err;
    }
}

/* SIGTERM and SIGINT stop a foreground process with status 0; the stop
 * sequence runs once, on the main thread, and ends the event thread. */
TEST_F(ZlxdCli, SignalStopsForeground)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        zlxd_proc p;
        ASSERT_TRUE(p.start(std::vector<std::string>{"-c", ini, "-l", "dbg"} +
                                quiet_ports(zlxd_free_port()),
                            dir.str()));
        ASSERT_TRUE(p.wait_err(kBanner)) << p.err();
        ASSERT_EQ(kill(p.pid(), sig), 0);
        EXPECT_EQ(p.wait_exit(), 0) << p.err();
        EXPECT_TRUE(has(p.err(), "signal=" + std::to_string(sig))) << p.err();
        EXPECT_TRUE(has(p.err(), "stop_server ==>")) << p.err();
        EXPECT_EQ(count(p.err(), "app_stop_server(): ==>"), 1u) << p.err();
        EXPECT_TRUE(has(p.err(), "app_lib_exit(): <==")) << p.err();
        /* The event thread ran and ended before the libraries did. */
        std::string err = p.err();
        size_t up = err.find("sock_listen_proc(): ==>"), down = err.find("sock_listen_proc(): <==");
        EXPECT_NE(up, std::string::npos) << err;
        EXPECT_NE(down, std::string::npos) << err;
        EXPECT_LT(down, err.find("app_lib_exit(): <==")) << err;
    }
}

/* A daemon ("-d") leaves the starting process, which ends with status 0
 * after the banner and the daemon line once the daemon's start is
 * complete; SIGTERM and SIGINT stop the daemon with status 0. */
TEST_F(ZlxdCli, SignalStopsDaemon)
{
    ASSERT_TRUE(zlxd_proc::become_subreaper());
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        zlxd_proc p;
        ASSERT_TRUE(p.start(std::vector<std::string>{"-c", ini, "-d", "-l", "dbg"} +
                                quiet_ports(zlxd_free_port()),
                            dir.str()));
        EXPECT_EQ(p.wait_exit(ZLXD_READY_MS), 0) << p.err();
        EXPECT_TRUE(has(p.err(), kBanner)) << p.err();
        EXPECT_TRUE(has(p.err(), "daemon startup is complete, press any key to continue\n"))
            << p.err();
        std::vector<pid_t> daemons = p.take_orphans();
        ASSERT_EQ(daemons.size(), 1u);
        ASSERT_EQ(kill(daemons[0], sig), 0);
        EXPECT_EQ(p.wait_orphan(daemons[0]), 0);
    }
}

} // namespace
