/* Black-box test of the zlx log sink: one zlxd ([log] zlxlog) sends the
 * log lines it marks as zlx records (in the foreground: its crash report)
 * to a second zlxd, which stores them as rows with the sender's pid, level,
 * tag and message. Both run on loopback ports from ini files in a
 * temporary directory. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "liblog/log2.h"
#include "intake_rows.h"
#include "zlx_send_pkt.h"
#include "zlxd_proc.h"

namespace {

/* An ini file for a daemon with its own intake ports and database in sub,
 * plus extra sections. */
std::string zlxd_ini(const tmp_dir &dir, const std::string &sub, int dbg_port, int sys_port,
                     const std::string &extra)
{
    std::string text = "[zlxd]\nzlx_db_dir=" + dir.path(sub + "/db") +
                       "\nudp_dbglog_addr=127.0.0.1\nudp_syslog_addr=127.0.0.1\n" +
                       "udp_dbglog_port=" + std::to_string(dbg_port) + "\n" +
                       "udp_syslog_port=" + std::to_string(sys_port) + "\n" +
                       "qexpr_filter_file=" + dir.path(sub + "/qfilt.conf") + "\n" +
                       "[qsv_list]\nmain=" + dir.path(sub + "/db/zlx.db") + "\n" + extra;
    mkdir(dir.path(sub).c_str(), 0700);
    EXPECT_TRUE(dir.write(sub + "/zlxd.ini", text));
    return dir.path(sub + "/zlxd.ini");
}

/* Rows of db whose message starts with prefix, waiting up to timeout_ms. */
std::vector<row_t> wait_rows(const std::string &db, const std::string &prefix, int timeout_ms)
{
    int64_t end = zlxd_now_ms() + timeout_ms;
    std::vector<row_t> got;
    do {
        got.clear();
        for (const row_t &r : stored_rows(db))
            if (row_msg(r).rfind(prefix, 0) == 0)
                got.push_back(r);
        if (!got.empty())
            break;
        usleep(50000);
    } while (zlxd_now_ms() < end);
    return got;
}

/* Sends probe records to a daemon's dbglog port until one is stored in
 * db (its intake and writer are up); false after 10 s. */
bool intake_stores_probe(int port, const std::string &db)
{
    zlx_send_pkt probe;
    memset(&probe, 0, sizeof(probe));
    probe.rec_type = 1;
    probe.hostname = "probe-host";
    probe.tag = probe.tid_name = probe.file = probe.line = probe.func = "p";
    probe.msg = "probe";
    std::vector<uint8_t> pb = pkt_bytes(probe);
    for (int64_t end = zlxd_now_ms() + 10000; zlxd_now_ms() < end;) {
        zlxd_udp_send(port, pb.data(), pb.size());
        if (!wait_rows(db, "probe", 100).empty())
            return true;
    }
    return false;
}

} // namespace

/* Two daemons: b the collector, a the sender, each with its own ports. */
class ZlxSinkPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.str().empty());
        setenv("TZ", "UTC", 1);
        b_dbg = zlxd_free_udp_port(), b_sys = zlxd_free_udp_port();
        a_dbg = zlxd_free_udp_port(), a_sys = zlxd_free_udp_port();
        ASSERT_GT(b_dbg, 0);
        ASSERT_GT(a_sys, 0);
        b_db = dir.path("b/db/zlx.db");
    }
    /* The collector, ready once a probe record is stored. */
    void start_collector()
    {
        ASSERT_TRUE(b.start({"-c", zlxd_ini(dir, "b", b_dbg, b_sys, ""), "-l", "dbg"}, dir.str()));
        ASSERT_TRUE(intake_stores_probe(b_dbg, b_db)) << b.err();
    }
    tmp_dir dir;
    int b_dbg = -1, b_sys = -1, a_dbg = -1, a_sys = -1;
    std::string b_db;
    zlxd_proc b;
};

TEST_F(ZlxSinkPair, OneDaemonStoresTheLogLinesOfAnother)
{
    ASSERT_NO_FATAL_FAILURE(start_collector());

    /* The sender logs to the collector through its zlx sink. */
    zlxd_proc a;
    std::string url = "udp://127.0.0.1:" + std::to_string(b_dbg);
    ASSERT_TRUE(a.start({"-c", zlxd_ini(dir, "a", a_dbg, a_sys, "[log]\nzlxlog=" + url + "\n"),
                         "-l", "dbg"},
                        dir.str()));
    pid_t a_pid = a.pid();
    ASSERT_TRUE(a.wait_err("db_worker_thread(): ==>")) << a.err();
    /* A crash: the panic handler logs its report as zlx records. */
    kill(a_pid, SIGABRT);
    EXPECT_EQ(a.wait_exit(), 254) << a.err();
    std::vector<row_t> rows = wait_rows(b_db, "signo=6 ", 10000);
    /* Before it, the record of the last lines (a record-only line). */
    std::vector<row_t> last = wait_rows(b_db, "[", 1000);
    kill(b.pid(), SIGTERM);
    EXPECT_EQ(b.wait_exit(), 0) << b.err();

    ASSERT_EQ(rows.size(), 1u) << a.err();
    const row_t &r = rows[0];
    EXPECT_EQ(r[13], std::to_string(a_pid));     /* pid */
    EXPECT_EQ(r[12], std::to_string(LOG2_CRIT)); /* level */
    EXPECT_EQ(r[r.size() - 5], "pal");           /* tag */
    EXPECT_EQ(row_msg(r), "signo=6 [Aborted]\n");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0][13], std::to_string(a_pid));
}

/* A daemon (-d) keeps sending: the record of its command line, logged
 * while the sink's socket opens just before the fork, and its crash report
 * from the daemon process reach the collector. */
TEST_F(ZlxSinkPair, DaemonizedSenderKeepsItsSink)
{
    ASSERT_TRUE(zlxd_proc::become_subreaper());
    ASSERT_NO_FATAL_FAILURE(start_collector());

    zlxd_proc a;
    std::string url = "udp://localhost:" + std::to_string(b_dbg);
    ASSERT_TRUE(a.start({"-c", zlxd_ini(dir, "a", a_dbg, a_sys, "[log]\nzlxlog=" + url + "\n"),
                         "-d", "-l", "dbg"},
                        dir.str()));
    EXPECT_EQ(a.wait_exit(ZLXD_READY_MS), 0) << a.err();
    std::vector<pid_t> daemons = a.take_orphans(10000, {b.pid()});
    ASSERT_EQ(daemons.size(), 1u) << a.err();
    std::vector<row_t> cmd = wait_rows(b_db, "cmdline=[", 10000);
    /* Started and serving: its intake answers a stored probe. */
    EXPECT_TRUE(intake_stores_probe(a_dbg, dir.path("a/db/zlx.db")));
    ASSERT_EQ(kill(daemons[0], SIGABRT), 0);
    EXPECT_EQ(a.wait_orphan(daemons[0]), 254);
    std::vector<row_t> crash = wait_rows(b_db, "signo=6 ", 10000);
    kill(b.pid(), SIGTERM);
    EXPECT_EQ(b.wait_exit(), 0) << b.err();

    EXPECT_EQ(cmd.size(), 1u);
    ASSERT_EQ(crash.size(), 1u);
    EXPECT_EQ(crash[0][13], std::to_string(daemons[0]));
}

/* "-n udp://..." sends every delivered line to a syslog listener as
 * "<prio>Mmm dd hh:mm:ss host tag[pid]: line" with its NUL. */
TEST(ZlxSinkE2E, SyslogOptionSendsEveryLine)
{
    tmp_dir dir;
    ASSERT_FALSE(dir.str().empty());
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(sa);
    ASSERT_EQ(bind(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    getsockname(fd, (sockaddr *)&sa, &n);
    std::string url = "udp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

    zlxd_proc a;
    ASSERT_TRUE(a.start({"-c", zlxd_ini(dir, "a", zlxd_free_udp_port(), zlxd_free_udp_port(), ""),
                         "-l", "dbg", "-n", url},
                        dir.str()));
    pid_t a_pid = a.pid();
    std::string found;
    for (int64_t end = zlxd_now_ms() + 10000; found.empty() && zlxd_now_ms() < end;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 500) != 1)
            continue;
        char buf[2048];
        ssize_t got = recv(fd, buf, sizeof(buf), 0);
        std::string m(buf, got > 0 ? got : 0);
        if (m.find("db_worker_thread(): ==>") != std::string::npos)
            found = m;
    }
    kill(a_pid, SIGTERM);
    EXPECT_EQ(a.wait_exit(), 0) << a.err();
    close(fd);
    ASSERT_FALSE(found.empty()) << a.err();
    EXPECT_EQ(found.back(), '\0');
    std::regex re("<15>[A-Z][a-z]{2} [ 1-3][0-9] \\d\\d:\\d\\d:\\d\\d \\S+ \\w+\\[" +
                  std::to_string(a_pid) + "\\]: \\[\\d+\\] db_worker_thread\\(\\): ==>\n");
    EXPECT_TRUE(std::regex_match(found.substr(0, found.size() - 1), re)) << found;
}
