/* Black-box tests of the built zlxd's log file: the log settings in the
 * configuration dump, a dump beside a daemon that leaves its log file
 * alone, "-o" after the log section, a running daemon keeping its file
 * under the size limit and creating it again once it is deleted, and the
 * secrets of settings and log URLs kept out of its lines. Every run
 * uses a temporary directory and loopback ports, and every process is
 * stopped. */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/loopback_listener.h"
#include "common/text_lines.h"
#include "common/tmp_dir.h"
#include "zlxd_proc.h"

namespace {

const char *const kFileLine =
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (VERB |DEBUG|INFO |NOTI |WARN |ERROR|CRIT ) \d+ --- \[[^\]]*\] \S* .*)";

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::vector<std::string> quiet_ports(int dbglog_port)
{
    return {"-s", "udp_syslog_port=" + std::to_string(zlxd_free_udp_port()),
            "-s", "udp_dbglog_port=" + std::to_string(dbglog_port),
            "-s", "qsvp_server_port=0",
            "-s", "debug_server_port=0",
            "-s", "http_server_port=0"};
}

/* A 16-byte datagram with a wrong magic: the daemon logs one line naming
 * the first three bytes ("magic 0xee-0x<lo>-0x<hi> error"). */
std::string send_bad_magic(int port, int n)
{
    unsigned char d[16] = {0xee, (unsigned char)(n & 0xff), (unsigned char)(n >> 8)};
    char text[64];
    snprintf(text, sizeof(text), "magic 0x%x-0x%x-0x%x error", d[0], d[1], d[2]);
    return zlxd_udp_send(port, d, sizeof(d)) ? text : "";
}

std::string real(const std::string &path)
{
    char buf[4096];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

class ZlxdLogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.str().empty());
        ini = dir.path("zlxd.ini");
    }
    void write_ini(const std::string &log_section)
    {
        ASSERT_TRUE(dir.write("zlxd.ini", "[zlxd]\nzlx_db_dir=" + dir.path("db") + "\n[log]\n" +
                                              log_section));
    }
    /* Starts a daemon that detaches (its args hold "-d") with the ini,
     * args and quiet ports, then stops it with SIGTERM: its pid into
     * *pid. Fails the test where it did not start or end cleanly. */
    void detached_run(zlxd_proc &p, const std::vector<std::string> &args, pid_t *pid)
    {
        ASSERT_TRUE(zlxd_proc::become_subreaper());
        ASSERT_TRUE(p.start(std::vector<std::string>{"-c", ini} + args +
                                quiet_ports(zlxd_free_udp_port()),
                            dir.str()));
        EXPECT_EQ(p.wait_exit(ZLXD_READY_MS), 0) << p.err();
        std::vector<pid_t> daemons = p.take_orphans();
        ASSERT_EQ(daemons.size(), 1u);
        *pid = daemons[0];
        ASSERT_EQ(kill(*pid, SIGTERM), 0);
        EXPECT_EQ(p.wait_orphan(*pid), 0);
    }
    tmp_dir dir;
    std::string ini;
};

/* "-p" shows the settings of the log section; the dump empties no log
 * file, whatever the file mode. */
TEST_F(ZlxdLogFile, DumpShowsTheLogSection)
{
    write_ini("level=warn\nfile_dir=" + dir.path("logs") + "\nfile=x.log\nfile_size=4k\n");
    ASSERT_EQ(mkdir(dir.path("logs").c_str(), 0755), 0);
    ASSERT_TRUE(dir.write("logs/x.log", "a running daemon's line\n"));
    zlxd_result r = zlxd_run({"-c", ini, "-p"}, dir.str());
    EXPECT_EQ(r.code, 0) << r.err;
    std::string tail = "log_level=warn\n"
                       "log_shell_enale_out=1\n"
                       "log_file_enale_out=1\n"
                       "log_file_name=" + real(dir.path("logs/x.log")) + "\n"
                       "log_file_max_size=4096\n"
                       "log_syslog_enale_out=0\n"
                       "log_syslog_url=''\n"
                       "log_zlxlog_url=''\n";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_EQ(dir.read("logs/x.log").rfind("a running daemon's line\n", 0), 0u);
}

TEST_F(ZlxdLogFile, SmallFileSizeIsRefused)
{
    write_ini("file_size=1k\n");
    zlxd_result r = zlxd_run({"-c", ini, "-p"}, dir.str());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "log.file_size=[1k] is not a size of at least 2048 bytes (suffixes k, m, g), kept 2097152\n")) << r.err;
    EXPECT_TRUE(has(r.out, "log_file_max_size=2097152\n")) << r.out;
}

/* "-o" comes after the log section: its file wins, in the section's mode. */
TEST_F(ZlxdLogFile, OutputOptionAfterTheSection)
{
    write_ini("file=" + dir.path("ini.log") + "\nfile_mode=a\n");
    zlxd_result r = zlxd_run({"-c", ini, "-o", dir.path("opt.log"), "-p"}, dir.str());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "log_file_name=" + real(dir.path("opt.log")) + "\n")) << r.out;
}

/* A daemon logging many lines keeps its file under the limit and starting
 * at a line start; deleting the file makes the next line create it. */
TEST_F(ZlxdLogFile, DaemonKeepsItsFileUnderTheLimit)
{
    std::string log = dir.path("d.log");
    write_ini("file=" + log + "\nfile_size=2048\n");
    int port = zlxd_free_udp_port();
    zlxd_proc p;
    ASSERT_TRUE(
        p.start(std::vector<std::string>{"-c", ini, "-l", "dbg"} + quiet_ports(port), dir.str()));
    ASSERT_TRUE(p.wait_err("KOVRA ZLXD Server")) << p.err();
    /* the intake binds after the banner: probe until it answers */
    bool ready = false;
    for (int i = 0; i < 100 && !ready; i++)
        ready = p.wait_err(send_bad_magic(port, 0), 100);
    ASSERT_TRUE(ready) << p.err();
    std::regex re(kFileLine);
    int cuts = 0;
    long last = 0;
    std::string text;
    for (int i = 0; i < 200; i++) {
        text = send_bad_magic(port, i + 1);
        ASSERT_FALSE(text.empty());
        ASSERT_TRUE(p.wait_err(text, 5000)) << p.err();
        struct stat st;
        if (stat(log.c_str(), &st) == 0) {
            /* seen from outside, a line may be written but not yet cut */
            ASSERT_LT(st.st_size, 2048 + 256);
            cuts += st.st_size < last;
            last = st.st_size;
        }
    }
    EXPECT_GT(cuts, 0);
    /* each datagram gives two lines, the refusal and "... failed": wait
     * until the last datagram's pair is in the file, so the intake is idle.
     * Other threads may log around it (the terminal's end of input, say),
     * so the pair is looked for, not taken as the file's last lines. */
    std::vector<std::string> got;
    auto pair_done = [&] {
        got = lines_of(dir.read("d.log"));
        for (size_t i = got.size(); i-- > 0;)
            if (has(got[i], text))
                for (size_t j = i + 1; j < got.size(); j++)
                    if (has(got[j], "zlx_parse_net_type failed"))
                        return true;
        return false;
    };
    for (int i = 0; i < 500 && !pair_done(); i++)
        usleep(10000);
    ASSERT_TRUE(pair_done()) << dir.read("d.log");
    for (const std::string &l : got)
        EXPECT_TRUE(std::regex_match(l, re)) << l;

    ASSERT_EQ(unlink(log.c_str()), 0);
    text = send_bad_magic(port, 999);
    ASSERT_TRUE(p.wait_err(text, 5000)) << p.err();
    for (int i = 0; i < 500 && !has(dir.read("d.log"), text); i++)
        usleep(10000);
    /* a new file, whole lines only; another thread's line may come first */
    got = lines_of(dir.read("d.log"));
    ASSERT_FALSE(got.empty());
    for (const std::string &l : got)
        EXPECT_TRUE(std::regex_match(l, re)) << l;
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const std::string &l) { return has(l, text); }))
        << dir.read("d.log");

    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    /* the daemon's last lines went through the same cut */
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 2048);
}

/* A daemon ("-d") keeps writing its lines into the "-o" file after it has
 * left the terminal; the command-line line there shows a secret given
 * with "-s" as "***", in both forms of the option. */
TEST_F(ZlxdLogFile, DetachedDaemonLogsIntoTheFile)
{
    const std::string secret = "pa55word";
    write_ini("");
    std::string log = dir.path("daemon.log");
    zlxd_proc p;
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(detached_run(p,
                                         {"-d", "-o", log, "-l", "dbg", "-s",
                                          "http_server_pwd=" + secret,
                                          "-sqsvp_server_pwd=" + secret},
                                         &pid));
    std::string text = dir.read("daemon.log");
    EXPECT_TRUE(has(text, " " + std::to_string(pid) + " --- [")) << text;
    EXPECT_TRUE(has(text, "app_lib_exit(): <==\n")) << text;
    EXPECT_TRUE(has(text, " -s http_server_pwd=*** -sqsvp_server_pwd=*** -s udp_syslog_port="))
        << text;
    EXPECT_FALSE(has(text + p.out() + p.err(), secret)) << text << p.err();
}

/* A syslog URL given with "-n" reaches neither the log file nor the syslog
 * server with its password or key: the command-line line of a daemon at
 * dbg shows it as the log shows URLs in each form getopt takes ("-dn URL",
 * "-n URL", "-nURL"). */
TEST_F(ZlxdLogFile, LogUrlOptionsShowNoPasswordOrKey)
{
    const std::string pwd = "Pw0rdX9q", key = "K3yZ7qv";
    loopback_listener syslog_server;
    ASSERT_GT(syslog_server.port, 0);
    std::string host = "127.0.0.1:" + std::to_string(syslog_server.port);
    std::string url = "udp://admin:" + pwd + "@" + host + "?key=" + key;
    std::string shown = "udp://admin@" + host + "/?key=***";
    write_ini("");
    std::string log = dir.path("daemon.log");
    zlxd_proc p;
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(
        detached_run(p, {"-dn", url, "-o", log, "-l", "dbg", "-n", url, "-n" + url}, &pid));
    std::string text = dir.read("daemon.log");
    EXPECT_TRUE(has(text, " -dn " + shown + " -o " + log + " -l dbg -n " + shown + " -n" + shown +
                              " -s udp_syslog_port="))
        << text;
    std::string received;
    for (std::string d = syslog_server.recv_within(5000); !d.empty();
         d = syslog_server.recv_within(100))
        received += d;
    EXPECT_TRUE(has(received, "cmdline=[")) << received;
    for (const std::string &secret : {pwd, key}) {
        EXPECT_FALSE(has(text, secret)) << text;
        EXPECT_FALSE(has(p.out() + p.err(), secret)) << p.out() << p.err();
        EXPECT_FALSE(has(received, secret)) << received;
    }
}

/* No line carries a password, on the terminal or in the log file: a
 * refused qsvp password ends the start with a line naming the key and the
 * rule, and a line without '=' that begins with a password's or a key's
 * name is shown with that name only, the debug reader's line too. */
TEST_F(ZlxdLogFile, PasswordsStayOutOfTheLog)
{
    const std::string secret = "pa55@word";
    const std::string dropped = ": line 3 is neither a key nor a section, ignored: ";
    struct {
        std::string ini; /* after the [zlxd] section's two lines */
        int code;
        std::string line;
    } cases[] = {
        {"[qsvd]\nqsvp_server_pwd = " + secret + "\n", 1,
         "qsvd:qsvp_server_pwd=[***] is invalid, Cannot use [;/\\\"'?:@# ]\n"},
        {"http_server_pwd " + secret + "\n[debug]\n", 0, dropped + "http_server_pwd ***\n"},
        {"qsvp_server_pwd\t" + secret + "\n", 0, dropped + "qsvp_server_pwd ***\n"},
        {"key " + secret + "\n", 0, dropped + "key ***\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ini);
        std::string log = dir.path("secret.log");
        remove(log.c_str());
        ASSERT_TRUE(dir.write("zlxd.ini", "[zlxd]\nzlx_db_dir=" + dir.path("db") + "\n" + c.ini));
        zlxd_proc p;
        ASSERT_TRUE(p.start(std::vector<std::string>{"-c", ini, "-l", "verb", "-o", log} +
                                quiet_ports(zlxd_free_udp_port()),
                            dir.str()));
        if (c.code == 0) {
            ASSERT_TRUE(p.wait_err("udp dbglog [", ZLXD_READY_MS)) << p.err();
            ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
        }
        EXPECT_EQ(p.wait_exit(), c.code) << p.err();
        std::string file = dir.read("secret.log");
        EXPECT_TRUE(has(p.err(), c.line)) << p.err();
        EXPECT_TRUE(has(file, c.line)) << file;
        EXPECT_FALSE(has(p.out() + p.err(), secret)) << p.out() << p.err();
        EXPECT_FALSE(has(file, secret)) << file;
    }
}

} // namespace
