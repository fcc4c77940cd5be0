/* Black-box tests of the database writer in the built zlxd: records of the
 * four record types become exactly the expected rows, column by column,
 * while a filter drops those whose message asks for it; a lock held by
 * another connection delays storage without losing what the ring holds;
 * while it holds the lock for 15 s under a stream of 50,000 records a
 * second the network shell and qsvp logins are still served, and storing
 * resumes by itself once the lock is gone; SIGTERM right after a burst
 * stores the burst; a filter file that fails to load stores nothing but
 * counts and reports what it drops; a json_script filter keeps
 * and drops records by their fields; and the shipped default
 * configuration stores records in a fresh directory. Each daemon runs with
 * TZ=UTC on loopback ports with its database in a temporary directory. */
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "common/emulator.h"
#include "common/qsvp_client.h"
#include "common/sanitizer.h"
#include "common/tmp_dir.h"
#include "common/told_counts.h"
#include "intake_rows.h"
#include "libvdb/libvdb.h"
#include "common/zlx_test_pkt.h"
#include "zlxd_proc.h"

namespace {

/* A packet of record type `type` (types 2 and 4 with a big-endian head)
 * whose numbers differ from type to type, from the host and function the
 * filters look for, with message msg. */
zlx_send_pkt e2e_pkt(uint16_t type, const char *msg)
{
    zlx_send_pkt p = zlx_test_pkt(type, (type == 2 || type == 4) ? ZLX_SEND_BE : 0, msg);
    p.bid += type;
    p.stime += type;
    p.app_id = (uint16_t)(p.app_id + type);
    p.sec += type;
    p.usec += type;
    p.pid += type;
    p.tid += type;
    p.cpu_num = (uint16_t)(p.cpu_num + type);
    p.irql = (uint8_t)(p.irql + type);
    p.level = (uint8_t)(p.level + type);
    p.hostname = "e2e-host";
    p.func = "e2e_pkt";
    return p;
}

class DbE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.str().empty());
        setenv("TZ", "UTC", 1);
        dbg_port = zlxd_free_udp_port();
        sys_port = zlxd_free_udp_port();
        ASSERT_GT(dbg_port, 0);
        ASSERT_GT(sys_port, 0);
        ASSERT_NE(dbg_port, sys_port);
    }

    /* The ini file: loopback channels on the test's ports, the database
     * and the filter file (rules) in the test's directory. */
    std::string write_ini(const std::string &rules, const std::string &filter = "qfilt.conf",
                          const std::string &sections = "")
    {
        EXPECT_TRUE(dir.write(filter, rules));
        std::string text = "[zlxd]\nzlx_db_dir=" + dir.path("db") +
                           "\nudp_dbglog_addr=127.0.0.1\nudp_syslog_addr=127.0.0.1\n" +
                           "udp_dbglog_port=" + std::to_string(dbg_port) + "\n" +
                           "udp_syslog_port=" + std::to_string(sys_port) + "\n" +
                           "qexpr_filter_file=" + dir.path(filter) + "\n" + sections +
                           "[qsv_list]\ne2e=" + db_path() + "\n";
        EXPECT_TRUE(dir.write("zlxd.ini", text));
        return dir.path("zlxd.ini");
    }

    std::string db_path() { return dir.path("db/e2e.db"); }

    /* Sends probes until one is stored: the intake reads and the writer
     * writes. */
    bool wait_ready(const std::string &db, int timeout_ms = 30000)
    {
        int64_t end = zlxd_now_ms() + timeout_ms;
        zlx_send_pkt p = e2e_pkt(1, "probe");
        while (zlxd_now_ms() < end) {
            send_pkt(dbg_port, p);
            usleep(50000);
            for (const row_t &r : stored_rows(db))
                if (row_msg(r) == "probe")
                    return true;
        }
        return false;
    }

    /* The stored rows other than the probes. */
    static std::vector<row_t> rows(const std::string &db)
    {
        std::vector<row_t> all = stored_rows(db), out;
        for (const row_t &r : all)
            if (row_msg(r) != "probe")
                out.push_back(r);
        return out;
    }

    /* Waits until the database holds n rows besides the probes; their
     * count. */
    size_t wait_rows(const std::string &db, size_t n, int timeout_ms = 10000)
    {
        int64_t end = zlxd_now_ms() + timeout_ms;
        size_t got;
        while ((got = rows(db).size()) < n && zlxd_now_ms() < end)
            usleep(20000);
        return got;
    }

    tmp_dir dir;
    int dbg_port = -1, sys_port = -1;
};

/* Four records of each record type, half of them with a message the
 * filter drops, to both channels: the kept ones are stored exactly, each
 * column as sent, and nothing else is. */
TEST_F(DbE2e, FourRecordTypesStoredExactlyAndTheFilterDropsByMsg)
{
    zlxd_proc p;
    ASSERT_TRUE(p.start({"-c", write_ini("!msg find please-drop\n"), "-l", "dbg"}, dir.str()));
    ASSERT_TRUE(wait_ready(db_path())) << p.err();

    std::vector<std::string> msgs;
    std::vector<zlx_send_pkt> kept;
    uint64_t t0 = (uint64_t)time(NULL);
    for (uint16_t type : {1, 2, 3, 4})
        for (int i = 0; i < 4; i++) {
            msgs.push_back("type " + std::to_string(type) + " no " + std::to_string(i) +
                           (i % 2 ? " please-drop" : " it's kept"));
        }
    for (size_t i = 0; i < msgs.size(); i++) {
        uint16_t type = (uint16_t)(1 + i / 4);
        zlx_send_pkt pk = e2e_pkt(type, msgs[i].c_str());
        ASSERT_TRUE(send_pkt(i / 2 % 2 ? sys_port : dbg_port, pk));
        if (i % 4 % 2 == 0)
            kept.push_back(pk);
    }
    ASSERT_EQ(wait_rows(db_path(), kept.size()), kept.size()) << p.err();
    uint64_t t1 = (uint64_t)time(NULL);
    usleep(600000);  // a dropped record would have been stored by now

    std::vector<row_t> got_rows = rows(db_path());
    ASSERT_EQ(got_rows.size(), kept.size());
    for (const zlx_send_pkt &pk : kept) {
        /* the receive time is the only field not known before */
        const row_t *got = nullptr;
        for (const row_t &r : got_rows)
            if (row_msg(r) == pk.msg)
                got = &r;
        ASSERT_NE(got, nullptr) << pk.msg;
        std::string recv = (*got)[ROW_RECV_TIME];
        uint64_t recv_time = 0;
        for (uint64_t t = t0; t <= t1; t++)
            if (utc_text(t) == recv)
                recv_time = t;
        ASSERT_NE(recv_time, 0u) << recv;
        EXPECT_EQ(*got, rec_row(expect_rec(pk, "127.0.0.1", recv_time))) << pk.msg;
    }
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

/* A json_script filter (a ".json" filter file) sees every record's fields,
 * of all four record types: it drops by message and by host name and keeps
 * the rest. */
TEST_F(DbE2e, JsonScriptFilterKeepsAndDropsRecords)
{
    const char *script = R"([
        ["if", ["find", "msg", "please-drop"], [["return", "1"]]],
        ["if", ["not", ["==", "hostname", "E2E-HOST"]], [["return", "2"]]],
        ["case", "func", {"e2e_pkt": [["return", "0"]]}],
        ["return", "3"]
    ])";
    zlxd_proc p;
    ASSERT_TRUE(p.start({"-c", write_ini(script, "filter.json"), "-l", "dbg"}, dir.str()));
    ASSERT_TRUE(wait_ready(db_path())) << p.err();

    std::set<std::string> kept;
    for (uint16_t type : {1, 2, 3, 4})
        for (int i = 0; i < 3; i++) {
            std::string msg = "json type " + std::to_string(type) + " no " + std::to_string(i) +
                              (i == 1 ? " please-drop" : "");
            zlx_send_pkt pk = e2e_pkt(type, msg.c_str());
            if (i == 2)
                pk.hostname = "other-host";
            ASSERT_TRUE(send_pkt(type % 2 ? dbg_port : sys_port, pk));
            if (i == 0)
                kept.insert(msg);
        }
    ASSERT_EQ(wait_rows(db_path(), kept.size()), kept.size()) << p.err();
    usleep(600000);  // a dropped record would have been stored by now
    std::set<std::string> got;
    for (const row_t &r : rows(db_path()))
        got.insert(row_msg(r));
    EXPECT_EQ(got, kept);
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

/* While another connection holds the database's lock the records wait in
 * the ring; once the lock is gone they are all stored at the next try. */
TEST_F(DbE2e, LockHeldByAnotherConnectionDelaysWithoutLoss)
{
    zlxd_proc p;
    ASSERT_TRUE(p.start({"-c", write_ini(""), "-l", "dbg"}, dir.str()));
    ASSERT_TRUE(wait_ready(db_path())) << p.err();

    vdb_handle *other = vdb_open(db_path().c_str());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(vdb_exec(other, "BEGIN EXCLUSIVE;"), 1);
    const int n = 400;  // fewer than the ring holds
    std::vector<std::string> msgs;
    for (int i = 0; i < n; i++)
        msgs.push_back("locked " + std::to_string(i));
    for (int i = 0; i < n; i++) {
        ASSERT_TRUE(send_pkt(dbg_port, e2e_pkt((uint16_t)(1 + i % 4), msgs[i].c_str())));
        if (i % 20 == 19)
            usleep(2000);
    }
    ASSERT_TRUE(p.wait_err("db locked", 10000)) << p.err();
    ASSERT_EQ(vdb_exec(other, "COMMIT;"), 1);
    vdb_close(other);
    EXPECT_TRUE(rows(db_path()).empty());

    // The writer tries again 10 s after the failure.
    ASSERT_EQ(wait_rows(db_path(), n, 20000), (size_t)n) << p.err();
    std::set<std::string> got;
    for (const row_t &r : rows(db_path()))
        got.insert(row_msg(r));
    EXPECT_EQ(got, std::set<std::string>(msgs.begin(), msgs.end()));
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

/* The writer stalled by another connection's exclusive lock, held for at
 * least 15 s and until the other servers have answered five times, while
 * zlx_send streams 50,000 records a second: the event thread does not
 * wait on the stalled writer, so the network shell answers "show status"
 * and a qsvp login succeeds all along, while the lock still holds; the
 * records wait in the writer's backlog, and after the lock is gone the
 * writer stores them and what comes after them by itself, nothing
 * dropped. Every record sent is stored or told lost (a machine too busy
 * to run the intake in time loses records in its receive buffer, and the
 * daemon says how many). Each channel socket logged the receive buffer it
 * got. */
TEST_F(DbE2e, StalledWriterLeavesTheOtherServersServing)
{
    const char *user = "viewer", *pwd = "Pa55word";
    int shell_port = zlxd_free_port(), qsvp_port = zlxd_free_port();
    ASSERT_GT(shell_port, 0);
    ASSERT_GT(qsvp_port, 0);
    std::string qsvd = "[qsvd]\nqsvp_server_addr=127.0.0.1\nqsvp_server_port=" +
                       std::to_string(qsvp_port) + "\nqsvp_server_user=" + user +
                       "\nqsvp_server_pwd=" + pwd + "\n";
    zlxd_proc p;
    ASSERT_TRUE(p.start({"-c", write_ini("", "qfilt.conf", qsvd), "-l", "info", "-s",
                         "debug_server_port=" + std::to_string(shell_port), "-s",
                         "http_server_port=0"},
                        dir.str()));
    ASSERT_TRUE(wait_ready(db_path())) << p.err();
    for (int port : {dbg_port, sys_port}) {
        std::string line = "[127.0.0.1]:" + std::to_string(port) + " receive buffer ";
        ASSERT_TRUE(p.wait_err(line + "", 5000)) << line << "\n" << p.err();
        size_t at = p.err().find(line);
        long long size = atoll(p.err().c_str() + at + line.size());
        EXPECT_GT(size, 0);
        if (geteuid() == 0) {
            EXPECT_GE(size, 32LL << 20) << "forced past net.core.rmem_max\n" << p.err();
        }
    }

    vdb_handle *other = vdb_open(db_path().c_str());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(vdb_exec(other, "BEGIN EXCLUSIVE;"), 1);
    int64_t locked_at = zlxd_now_ms();
    /* The sanitizer builds and the emulator run the daemon several times
     * slower: there the stream is a tenth as fast (it still fills the ring
     * within a second). A server held by the writer would not answer
     * before the lock ends, and the lock is held until every answer came:
     * an answer may take as long as a busy machine needs. */
    const bool slow = under_tsan || under_asan || under_emulator();
    const int rate = slow ? 5000 : 50000;
    const int answer_ms = 60000;
    zlxd_proc sender;
    ASSERT_TRUE(sender.start({"-p", std::to_string(dbg_port), "-n", std::to_string(rate * 15), "-r",
                              std::to_string(rate), "-d", "15", "-H", "stream"},
                             "", std::string(ZLX_BIN_DIR) + "/tools/zlx_send/zlx_send"));
    int rounds = 0;
    std::string status;
    while (rounds < 5 || zlxd_now_ms() - locked_at < 14000) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        int fd = shell_connect(shell_port, answer_ms);
        ASSERT_GE(fd, 0) << p.err();
        status = shell_ask(fd, "show status", 1, answer_ms);
        close(fd);
        EXPECT_NE(status.find("db_rbuf_drop_count="), std::string::npos) << status;
        qsvp::client c;
        ASSERT_TRUE(c.connect(qsvp_port, answer_ms));
        EXPECT_EQ(c.login(user, pwd, nullptr, answer_ms), 0);
        rounds++;
        usleep(1500000);
    }
    while (zlxd_now_ms() - locked_at < 15000)
        usleep(20000);
    ASSERT_EQ(vdb_exec(other, "COMMIT;"), 1);
    vdb_close(other);
    EXPECT_EQ(sender.wait_exit(30000), 0) << sender.err();

    /* the writer tries again within 10 s and stores the kept records and
     * what comes after them, in their order */
    ASSERT_TRUE(send_pkt(dbg_port, e2e_pkt(1, "after the lock")));
    int64_t end = zlxd_now_ms() + 60000;
    std::vector<row_t> last;
    while (zlxd_now_ms() < end) {
        usleep(200000);
        last = db_query(db_path(), "SELECT count(*), max(id) FROM net_log_table WHERE msg = "
                                   "'after the lock'");
        if (last.size() == 1 && last[0].size() == 2 && last[0][0] == "1")
            break;
    }
    ASSERT_TRUE(last.size() == 1 && last[0].size() == 2 && last[0][0] == "1") << p.err();
    std::vector<row_t> all = db_query(db_path(), "SELECT max(id) FROM net_log_table");
    ASSERT_TRUE(all.size() == 1 && all[0].size() == 1);
    EXPECT_EQ(all[0][0], last[0][1]) << "the last stored";
    size_t at = sender.out().find("sent=");
    ASSERT_NE(at, std::string::npos) << sender.out();
    long sent = atol(sender.out().c_str() + at + 5);
    /* the records of 15 s fit the backlog: nothing was dropped (should
     * they not, the oldest were, and counted) */
    int fd = shell_connect(shell_port, answer_ms);
    ASSERT_GE(fd, 0) << p.err();
    status = shell_ask(fd, "show status", 1, answer_ms);
    close(fd);
    const char *key = "db_rbuf_drop_count=";
    ASSERT_NE(status.find(key), std::string::npos) << status;
    long dropped = atol(status.c_str() + status.find(key) + strlen(key));
    EXPECT_EQ(dropped, 0) << status;
    /* the stop tells the losses that no line has told yet */
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    std::vector<uint64_t> lost =
        told_counts(p.err(), " records lost in the full receive buffer of udp dbglog");
    std::vector<row_t> stored = db_query(
        db_path(), "SELECT (SELECT sum(msg != 'probe') FROM net_log_table) + "
                   "(SELECT count(*) FROM nt_klog_table)");
    ASSERT_TRUE(stored.size() == 1 && stored[0].size() == 1);
    long lost_all = (long)std::accumulate(lost.begin(), lost.end(), (uint64_t)0);
    RecordProperty("lost_in_receive_buffer", (int)lost_all);
    EXPECT_EQ(atol(stored[0][0].c_str()) + dropped + lost_all, sent + 1)
        << "stored + dropped + lost in the receive buffer vs sent\n"
        << p.err();
}

/* A filter file that fails to load leaves the writer off: the daemon
 * stores nothing, but "show status" counts every record it drops, a warn
 * line gives the count and the cause (at most one a minute), and "show
 * rule" says that the filter failed to load. */
TEST_F(DbE2e, FilterThatFailsToLoadCountsEveryRecordDropped)
{
    int shell_port = zlxd_free_port();
    ASSERT_GT(shell_port, 0);
    std::string filter = dir.path("qfilt.conf");
    zlxd_proc p;
    int64_t started = zlxd_now_ms();
    ASSERT_TRUE(p.start({"-c", write_ini("!msg fnd 7\n"), "-l", "info", "-s",
                         "debug_server_port=" + std::to_string(shell_port), "-s",
                         "http_server_port=0", "-s", "qsvp_server_port=0"},
                        dir.str()));
    ASSERT_TRUE(p.wait_err("qscript_load " + filter + " error: ")) << p.err();
    /* both channels are bound once they have logged their buffers */
    for (int port : {dbg_port, sys_port})
        ASSERT_TRUE(p.wait_err("[127.0.0.1]:" + std::to_string(port) + " receive buffer "))
            << p.err();
    int fd = shell_connect(shell_port);
    ASSERT_GE(fd, 0) << p.err();
    /* records are counted once the start has marked the writer off, which
     * may come after the lines above on a busy machine */
    std::string rule;
    int64_t off_by = zlxd_now_ms() + 20000;
    while ((rule = shell_ask(fd, "show rule", 1)).find("every record is dropped") ==
               std::string::npos &&
           zlxd_now_ms() < off_by)
        usleep(20000);
    ASSERT_NE(rule.find("every record is dropped"), std::string::npos) << rule;

    const int n = 300;
    for (int i = 0; i < n; i++) {
        ASSERT_TRUE(send_pkt(i % 2 ? sys_port : dbg_port,
                             e2e_pkt((uint16_t)(1 + i % 4), ("off " + std::to_string(i)).c_str())));
        if (i % 20 == 19)
            usleep(2000);
    }
    std::string status;
    int64_t end = zlxd_now_ms() + 20000;
    do {
        status = shell_ask(fd, "show status", 1);
        if (status.find("db_off_drop_count=" + std::to_string(n) + "\r\n") != std::string::npos)
            break;
        usleep(50000);
    } while (zlxd_now_ms() < end);
    EXPECT_NE(status.find("db_off_drop_count=" + std::to_string(n) + "\r\n"), std::string::npos)
        << status;
    for (const char *zero : {"db_all_insert_count=0\r\n", "db_rbuf_drop_count=0\r\n",
                             "db_filter_drop_count=0\r\n"})
        EXPECT_NE(status.find(zero), std::string::npos) << zero << "\n" << status;

    rule = shell_ask(fd, "show rule", 1);
    EXPECT_NE(rule.find("error: filter " + filter + " failed to load: "), std::string::npos)
        << rule;
    close(fd);

    /* the first record dropped gave the first line; another may follow
     * only a minute later */
    const std::string line =
        " records dropped unstored, the writer is off: filter " + filter + " failed to load: ";
    EXPECT_TRUE(p.wait_err("1" + line)) << p.err();
    size_t lines = 0;
    for (size_t at = p.err().find(line); at != std::string::npos; at = p.err().find(line, at + 1))
        lines++;
    EXPECT_LE(lines, (size_t)(1 + (zlxd_now_ms() - started) / 60000)) << p.err();
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_TRUE(rows(db_path()).empty());
}

/* SIGTERM right after a burst: the daemon reads what is waiting, stores
 * what is queued, and ends with status 0. */
TEST_F(DbE2e, SigtermRightAfterABurstStoresTheBurst)
{
    zlxd_proc p;
    ASSERT_TRUE(p.start({"-c", write_ini(""), "-l", "dbg"}, dir.str()));
    ASSERT_TRUE(wait_ready(db_path())) << p.err();

    const int n = 300;
    std::vector<std::string> msgs;
    for (int i = 0; i < n; i++)
        msgs.push_back("burst " + std::to_string(i));
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(send_pkt(i % 2 ? sys_port : dbg_port,
                             e2e_pkt((uint16_t)(1 + i % 4), msgs[i].c_str())));
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();

    std::set<std::string> got;
    for (const row_t &r : rows(db_path()))
        got.insert(row_msg(r));
    EXPECT_EQ(got, std::set<std::string>(msgs.begin(), msgs.end()));
}

/* The shipped configuration, as "scripts/dev run" uses it: a copy of zlxd
 * beside conf/zlxd.ini and conf/qfilt.conf in a fresh directory stores the
 * records it receives in db/zlxd.db there. Only the ports are moved to
 * free ones. */
TEST_F(DbE2e, ShippedConfigurationStoresRecords)
{
    std::string conf = std::string(ZLX_TEST_SRC_DIR) + "/../../conf";
    std::error_code ec;
    for (const char *f : {"zlxd.ini", "qfilt.conf"}) {
        std::filesystem::copy_file(conf + "/" + f, dir.path(f), ec);
        ASSERT_FALSE(ec) << f;
    }
    std::string bin = zlxd_copy_to(dir.str());
    ASSERT_FALSE(bin.empty());
    zlxd_proc p;
    ASSERT_TRUE(p.start({"-l", "dbg", "-s", "udp_dbglog_port=" + std::to_string(dbg_port), "-s",
                         "udp_syslog_port=" + std::to_string(sys_port), "-s", "qsvp_server_port=0",
                         "-s", "debug_server_port=0", "-s", "http_server_port=0"},
                        dir.str(), bin));
    std::string db = dir.path("db/zlxd.db");
    ASSERT_TRUE(wait_ready(db)) << p.err();
    ASSERT_TRUE(send_pkt(dbg_port, e2e_pkt(3, "stored with the shipped configuration")));
    ASSERT_EQ(wait_rows(db, 1), 1u) << p.err();
    EXPECT_EQ(row_msg(rows(db)[0]), "stored with the shipped configuration");
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

} // namespace
