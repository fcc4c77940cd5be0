/* The UDP intake in process: the record filling; every record type in both
 * header byte orders, enciphered or not, stored as the exact row; field
 * edge cases (cut texts, line numbers, versions, times); bad datagrams
 * counted on their own channel with their log line and never stored; no
 * counting while not ready; the hand-on modes; datagrams through the
 * bound sockets of both channels on the event thread; and a writer that
 * pauses or stalls under a stream of records: nothing lost to a pause,
 * however long, that the backlog holds, the newest kept and the intake
 * going on once the backlog is full, a stop that stores what was queued,
 * and records lost in a receive buffer told (a later loss without more
 * records, a loss on any socket of either channel); several senders at
 * once, a burst of many receive batches with bad datagrams among it, and a
 * stop in the middle of a burst. The database writer
 * runs on a temporary database, which the tests read back. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/emulator.h"
#include "common/log_capture.h"
#include "common/sanitizer.h"
#include "common/tmp_dir.h"
#include "common/told_counts.h"
#include "common/proc_net.h"
#include "common/wait_until.h"
#include "intake_rows.h"
#include "libnet/sock_event.h"
#include "libnet/sock_srv.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_socket.h"
#include "libzlx/zlx_net.h"
#include "common/zlx_test_pkt.h"
#include "zlxd/db.h"
#include "zlxd/db_intake_hooks.h"
#include "zlxd/udp_zlx.h"
#include "zlxd_proc.h"

namespace {

const uint64_t kRecvTime = 1700000300;

/* A packet with every field set to a value of its own. */
zlx_send_pkt base_pkt(uint16_t rec_type, uint32_t opts)
{
    return zlx_test_pkt(rec_type, opts, "hello, it's me");
}

class UdpZlx : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        cap_ = new log_capture();
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
        db_ = dir_.path("db/t.db");
        std::string db_dir = dir_.path("db");
        /* a missing rule file: a filter without rules */
        std::string filter = dir_.path("qfilt.conf");
        const db_conf conf = {db_dir.c_str(), db_.c_str(), filter.c_str()};
        udp_ = {"127.0.0.1", (uint32_t)zlxd_free_udp_port(), "127.0.0.1",
                (uint32_t)zlxd_free_udp_port()};
        ASSERT_EQ(sock_env_init(), 0);
        ASSERT_EQ(db_init(&conf), 0);
        ASSERT_EQ(udp_zlx_init(&udp_), 0);
        ASSERT_NE(g_uctx.dbglog, nullptr);
        ASSERT_NE(g_uctx.syslog, nullptr);
        base_[0] = udp_zlx_err_count(UDP_ZLX_SYSLOG);
        base_[1] = udp_zlx_err_count(UDP_ZLX_DBGLOG);
    }
    void TearDown() override
    {
        db_writer_hold(0);
        db_set_backlog_max(0);
        udp_zlx_set_lost_warn_ms(0);
        sock_env_stop();
        udp_zlx_exit();
        db_exit();
        sock_env_exit();
        delete cap_;
    }

    std::vector<row_t> rows() { return stored_rows(db_); }

    /* The last row of the table of record type rec_type. */
    row_t last_row(uint16_t rec_type)
    {
        std::vector<row_t> r =
            rec_type == 3 || rec_type == 4
                ? db_query(db_, "SELECT " ROW_COLS_HEAD "cpu_num, irql, " ROW_COLS_TAIL
                                " FROM nt_klog_table ORDER BY id DESC LIMIT 1")
                : db_query(db_, "SELECT " ROW_COLS_HEAD ROW_COLS_TAIL
                                " FROM net_log_table ORDER BY id DESC LIMIT 1");
        return r.empty() ? row_t() : r[0];
    }

    /* Hands one datagram in (stored at once by default) and returns
     * udp_zlx_data's result. */
    int feed(std::vector<uint8_t> d, int channel = UDP_ZLX_DBGLOG, int mode = UDP_ZLX_DIRECT,
             const char *wip = "10.1.2.3")
    {
        return udp_zlx_data(channel, kRecvTime, wip, d.data(), (int)d.size(), mode);
    }

    /* The row of p fed on channel must be the last one stored, exactly. */
    void expect_stored(const zlx_send_pkt &p, int channel = UDP_ZLX_DBGLOG)
    {
        size_t before = rows().size();
        uint64_t errs = udp_zlx_err_count(channel);
        ASSERT_EQ(feed(pkt_bytes(p), channel), 0);
        ASSERT_EQ(rows().size(), before + 1);
        EXPECT_EQ(last_row(p.rec_type), rec_row(expect_rec(p, "10.1.2.3", kRecvTime)));
        EXPECT_EQ(udp_zlx_err_count(channel), errs);
    }

    /* Errors counted on channel since SetUp (the counters live as long as
     * the process). */
    uint64_t errs(int channel) { return udp_zlx_err_count(channel) - base_[channel]; }

    tmp_dir dir_;
    std::string db_;
    udp_zlx_conf udp_ = {};
    log_capture *cap_ = nullptr;
    uint64_t base_[2] = {0, 0};
};

/* The filling itself, without packets: every field of both forms, the
 * numbers whole (the database keeps only their texts). */
TEST(UdpZlxFill, EveryFieldOfBothForms)
{
    setenv("TZ", "UTC", 1);
    tzset();
    for (uint16_t type : {1, 3}) {
        SCOPED_TRACE(type);
        zlx_send_pkt p = base_pkt(type, 0);
        p.sid = ~0ULL;
        p.stime = 1ULL << 62; /* beyond the calendar */
        zlx_net_header h;
        memset(&h, 0, sizeof(h));
        h.sid = p.sid;
        h.bid = p.bid;
        h.stime = p.stime;
        h.ver_id = p.ver_id;
        h.app_id = p.app_id;
        h.os_id = p.os_id;
        h.arch_id = p.arch_id;
        h.type_id = type;
        h.hostname = p.hostname;
        kept_rec want = expect_rec(p, "10.1.2.3", kRecvTime), got;
        got.type = want.type;
        if (type == 1) {
            zlx_log_rec l = {p.sec, p.usec, p.pid, p.tid, p.level, p.tag, p.tid_name,
                             p.file, p.line, p.func, p.msg};
            got.log.type = DB_REC_LOG;
            snprintf(got.log.wip, sizeof(got.log.wip), "10.1.2.3");
            got.log.recv_time = kRecvTime;
            db_rec_from_net_log(&got.log, &h, &l);
        } else {
            zlx_klog_rec k = {p.sec, p.usec, p.pid, p.tid, p.cpu_num, p.irql, p.level, p.tag,
                              p.tid_name, p.file, p.line, p.func, p.msg};
            got.klog.type = DB_REC_KLOG;
            snprintf(got.klog.wip, sizeof(got.klog.wip), "10.1.2.3");
            got.klog.recv_time = kRecvTime;
            db_rec_from_nt_klog(&got.klog, &h, &k);
        }
        EXPECT_TRUE(same_rec(got, want)) << "got  " << rec_text(got) << "\nwant " << rec_text(want);
        const db_log_rec &l = got.log;
        if (type == 1) {
            EXPECT_STREQ(l.sys_id_text, "18446744073709551615");
            EXPECT_STREQ(l.app_ver, "1.2.8.6");
            EXPECT_STREQ(l.boot_time_text, "2023-11-14 22:13:20");
            EXPECT_STREQ(l.app_stime_text, "0000-00-00 00:00:00");
            EXPECT_STREQ(l.recv_time_text, "2023-11-14 22:18:20");
            EXPECT_EQ(l.log_time_nsec, 123456u);
            EXPECT_EQ(l.line, 77u);
        } else {
            EXPECT_EQ(got.klog.cpu_num, 3);
            EXPECT_EQ(got.klog.irql, 1);
        }
    }
}

TEST_F(UdpZlx, EveryRecordTypeByteOrderAndCipherGivesTheExactRow)
{
    const uint32_t opts[] = {0, ZLX_SEND_BE, ZLX_SEND_CRYPT, ZLX_SEND_BE | ZLX_SEND_CRYPT,
                             ZLX_SEND_NO_CRC, ZLX_SEND_BE | ZLX_SEND_NO_CRC | ZLX_SEND_CRYPT};
    for (int channel : {UDP_ZLX_DBGLOG, UDP_ZLX_SYSLOG})
        for (uint16_t type : {1, 2, 3, 4})
            for (uint32_t o : opts) {
                SCOPED_TRACE("channel " + std::to_string(channel) + " type " +
                             std::to_string(type) + " opts " + std::to_string(o));
                expect_stored(base_pkt(type, o), channel);
            }
    std::vector<row_t> v = rows();
    ASSERT_EQ(v.size(), 2u * 4u * 6u);
    /* The byte orders only change the wire: the rows are the same. */
    EXPECT_EQ(v[0], v[1]);
    EXPECT_EQ(v[0][5], "1.2.8.6");
    EXPECT_EQ(v[0][3], "2023-11-14 22:13:20");
    EXPECT_EQ(errs(UDP_ZLX_DBGLOG), 0u);
    EXPECT_EQ(errs(UDP_ZLX_SYSLOG), 0u);
}

TEST_F(UdpZlx, FieldEdgeCases)
{
    const std::string m1023(1023, 'a'), m1100(1100, 'b'), host(100, 'h'), tag(40, 't');
    const std::string file(300, 'f'), func(200, 'u');
    struct row {
        const char *name;
        std::function<void(zlx_send_pkt &)> set;
        std::function<void(const row_t &)> check; /* the stored row */
    } rows_[] = {
        {"message of 1023 kept whole", [&](zlx_send_pkt &p) { p.msg = m1023.c_str(); },
         [&](const row_t &r) { EXPECT_EQ(row_msg(r), m1023); }},
        {"longer message cut to 1023", [&](zlx_send_pkt &p) { p.msg = m1100.c_str(); },
         [&](const row_t &r) { EXPECT_EQ(row_msg(r), m1100.substr(0, 1023)); }},
        {"message with quotes", [](zlx_send_pkt &p) { p.msg = "it's \"quoted\" ''"; },
         [](const row_t &r) { EXPECT_EQ(row_msg(r), "it's \"quoted\" ''"); }},
        {"long host name, tag, file and func cut",
         [&](zlx_send_pkt &p) {
             p.hostname = host.c_str();
             p.tag = tag.c_str();
             p.file = file.c_str();
             p.func = func.c_str();
         },
         [&](const row_t &r) {
             EXPECT_EQ(r[1], host.substr(0, 63));
             EXPECT_EQ(r[16], tag.substr(0, 31));
             EXPECT_EQ(r[17], file.substr(0, 255));
             EXPECT_EQ(r[19], func.substr(0, 127));
         }},
        {"line not a number", [](zlx_send_pkt &p) { p.line = "abc"; },
         [](const row_t &r) { EXPECT_EQ(r[18], "0"); }},
        {"line with a tail", [](zlx_send_pkt &p) { p.line = "42x"; },
         [](const row_t &r) { EXPECT_EQ(r[18], "42"); }},
        {"empty strings",
         [](zlx_send_pkt &p) { p.tag = p.tid_name = p.file = p.line = p.func = p.msg = ""; },
         [](const row_t &r) { EXPECT_EQ(row_msg(r), ""); }},
        {"version bytes highest first", [](zlx_send_pkt &p) { p.ver_id = 0xFFFEFD00; },
         [](const row_t &r) { EXPECT_EQ(r[5], "255.254.253.0"); }},
        {"time beyond the calendar", [](zlx_send_pkt &p) { p.sec = 1ULL << 62; },
         [](const row_t &r) { EXPECT_EQ(r[10], "0000-00-00 00:00:00"); }},
        {"largest numbers",
         [](zlx_send_pkt &p) {
             p.usec = ~0U;
             p.pid = ~0U;
             p.tid = ~0U;
             p.level = 255;
             p.app_id = 65535;
         },
         [](const row_t &r) { EXPECT_EQ(r[13], "4294967295"); }},
    };
    for (auto &r : rows_) {
        for (uint16_t type : {1, 2}) {
            SCOPED_TRACE(std::string(r.name) + " type " + std::to_string(type));
            zlx_send_pkt p = base_pkt(type, type == 2 ? ZLX_SEND_BE : 0);
            r.set(p);
            expect_stored(p);
            r.check(last_row(type));
        }
    }
}

TEST_F(UdpZlx, BadDatagramsAreCountedOnTheirChannelAndNeverStored)
{
    const zlx_send_pkt log = base_pkt(1, 0), klog = base_pkt(3, 0);
    const size_t host_end = ZLX_NET_HEAD_LEN + strlen(log.hostname) + 1;
    const size_t log_len = pkt_bytes(log).size() - 1, klog_len = pkt_bytes(klog).size() - 1;
    struct row {
        const char *name;
        std::vector<uint8_t> data;
        int rc;
        const char *line;
    } rows_[] = {
        {"empty", {}, -1, "zlx_parse_net_type failed\n"},
        {"short", {'z', 'l', 'x', 2, 10, 0, 5, 0, 1, 2}, -1, "zlx_parse_net_type failed\n"},
        {"garbage", std::vector<uint8_t>(200, 0xA5), -1, "zlx_parse_net_type failed\n"},
        {"magic",
         [&] {
             auto b = pkt_bytes(log);
             b[0] = 'Z';
             return b;
         }(),
         -1, "zlx_parse_net_type failed\n"},
        {"version",
         [&] {
             auto b = pkt_bytes(log);
             b[3] |= 0x10;
             return b;
         }(),
         -1, "zlx_parse_net_type failed\n"},
        {"check byte",
         [&] {
             auto b = pkt_bytes(log);
             b.back() ^= 1;
             return b;
         }(),
         -1, "zlx_parse_net_type failed\n"},
        {"enciphered with a changed byte",
         [&] {
             auto b = pkt_bytes(base_pkt(1, ZLX_SEND_CRYPT));
             b[50] ^= 0x40;
             return b;
         }(),
         -1, "zlx_parse_net_type failed\n"},
        {"length field",
         [&] {
             auto b = pkt_bytes(base_pkt(1, ZLX_SEND_NO_CRC));
             b.push_back(0);
             return b;
         }(),
         -1, "zlx_parse_net_type failed\n"},
        {"packet type 7",
         [&] {
             zlx_send_pkt p = log;
             p.packet_type = 7;
             return pkt_bytes(p);
         }(),
         0, "type=7 error: Not yet supported\n"},
        {"host name without its NUL", pkt_cut_body(log, ZLX_NET_HEAD_LEN + 3), -1,
         "zlx_parse_net_log failed\n"},
        {"no record behind the host name", pkt_cut_body(log, host_end), -1,
         "zlx_parse_net_log failed\n"},
        {"record type 7", pkt_bytes(base_pkt(7, 0)), 0,
         "net_log type_id=7 error: Not yet supported\n"},
        {"record type 0", pkt_bytes(base_pkt(0, 0)), 0,
         "net_log type_id=0 error: Not yet supported\n"},
        {"log record shorter than its numbers", pkt_cut_body(log, host_end + 10), -1,
         "zlx_parse_log failed\n"},
        {"log record without its last NUL", pkt_cut_body(log, log_len - 1), -1,
         "zlx_parse_log failed\n"},
        {"kernel-log record shorter than its numbers", pkt_cut_body(klog, host_end + 22), -1,
         "zlx_parse_log failed\n"},
        {"kernel-log record without its last NUL", pkt_cut_body(klog, klog_len - 1), -1,
         "zlx_parse_log failed\n"},
    };
    for (int channel : {UDP_ZLX_DBGLOG, UDP_ZLX_SYSLOG}) {
        int other = channel == UDP_ZLX_DBGLOG ? UDP_ZLX_SYSLOG : UDP_ZLX_DBGLOG;
        for (auto &r : rows_) {
            SCOPED_TRACE(std::string(r.name) + " on channel " + std::to_string(channel));
            uint64_t mine = udp_zlx_err_count(channel), theirs = udp_zlx_err_count(other);
            log_capture::clear();
            EXPECT_EQ(feed(r.data, channel), r.rc);
            EXPECT_EQ(udp_zlx_err_count(channel), mine + 1);
            EXPECT_EQ(udp_zlx_err_count(other), theirs);
            EXPECT_TRUE(log_capture::has(r.line)) << log_capture::text();
        }
    }
    EXPECT_TRUE(rows().empty());
    /* The intake goes on: a good datagram after them all is stored. */
    expect_stored(log);
    EXPECT_STREQ(g_uctx.err[UDP_ZLX_SYSLOG].name, "udp_syslog");
    EXPECT_STREQ(g_uctx.err[UDP_ZLX_DBGLOG].name, "udp_dbglog");
}

TEST_F(UdpZlx, NothingIsReadOrCountedWhileNotReady)
{
    udp_zlx_exit();
    log_capture::clear();
    EXPECT_EQ(feed(pkt_bytes(base_pkt(1, 0))), -1);
    EXPECT_EQ(feed({1, 2, 3}), -1);
    EXPECT_EQ(errs(UDP_ZLX_DBGLOG), 0u);
    EXPECT_TRUE(rows().empty());
    /* refused before any check: not even the packet reader logged */
    EXPECT_FALSE(log_capture::has("len=3")) << log_capture::text();
    EXPECT_FALSE(log_capture::has("zlx_parse_net_type failed")) << log_capture::text();
}

TEST_F(UdpZlx, EveryModeHandsTheRecordOn)
{
    for (int mode : {UDP_ZLX_DIRECT, UDP_ZLX_RBUF_KEEP, UDP_ZLX_RBUF})
        EXPECT_EQ(feed(pkt_bytes(base_pkt(3, 0)), UDP_ZLX_DBGLOG, mode), 0);
    wait_until([&] { return rows().size() >= 3; });
    EXPECT_EQ(rows().size(), 3u);
}

/* A datagram to 127.0.0.1:port. */
void send_to(int port, const std::vector<uint8_t> &d)
{
    ASSERT_TRUE(zlxd_udp_send(port, d.data(), d.size()));
}

TEST_F(UdpZlx, BothChannelsReadTheirSocketsAndCountTheirOwnErrors)
{
    const int ports[2] = {(int)udp_.syslog_port, (int)udp_.dbglog_port};
    uint64_t t0 = (uint64_t)time(NULL);
    for (int channel : {UDP_ZLX_DBGLOG, UDP_ZLX_SYSLOG}) {
        /* two bad datagrams to dbglog, one to syslog */
        send_to(ports[channel], {'b', 'a', 'd'});
        if (channel == UDP_ZLX_DBGLOG)
            send_to(ports[channel], {'z', 'l', 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        for (uint16_t type : {1, 2, 3, 4})
            send_to(ports[channel], pkt_bytes(base_pkt(type, type == 2 ? ZLX_SEND_BE : 0)));
    }
    wait_until([&] { return rows().size() >= 8; });
    uint64_t t1 = (uint64_t)time(NULL);
    std::vector<row_t> v = rows();
    ASSERT_EQ(v.size(), 8u);
    for (size_t i = 0; i < v.size(); i++) {
        /* types 1 and 2 give the same row, and so do 3 and 4; log rows
         * come first */
        row_t want = rec_row(expect_rec(base_pkt(i < 4 ? 1 : 3, 0), "127.0.0.1", 0));
        want[ROW_RECV_TIME] = v[i][ROW_RECV_TIME];
        EXPECT_EQ(v[i], want);
        bool in_time = false;
        for (uint64_t t = t0; t <= t1; t++)
            in_time |= v[i][ROW_RECV_TIME] == utc_text(t);
        EXPECT_TRUE(in_time) << v[i][ROW_RECV_TIME];
    }
    EXPECT_EQ(errs(UDP_ZLX_DBGLOG), 2u);
    EXPECT_EQ(errs(UDP_ZLX_SYSLOG), 1u);
}

} // namespace

/* Datagrams that arrive after the event thread has stopped are still read
 * when the intake closes, and the writer stores them on its stop. */
TEST_F(UdpZlx, ClosingReadsWhatIsStillWaiting)
{
    const int ports[2] = {(int)udp_.syslog_port, (int)udp_.dbglog_port};
    ASSERT_EQ(sock_env_stop(), 0);
    for (int channel : {UDP_ZLX_DBGLOG, UDP_ZLX_SYSLOG})
        for (uint16_t type : {1, 2, 3, 4})
            send_to(ports[channel], pkt_bytes(base_pkt(type, type == 2 ? ZLX_SEND_BE : 0)));
    usleep(20000);
    EXPECT_TRUE(rows().empty());
    udp_zlx_exit();
    db_exit();
    EXPECT_EQ(rows().size(), 8u);
}

namespace {

/* The bytes waiting in the receive queue of the UDP socket bound to
 * 127.0.0.1:port, or -1 when there is none. */
long udp_rx_queue(int port)
{
    proc_net_sock s;
    return proc_net_udp_find(port, &s) ? s.rx_queue : -1;
}

/* Sends the records "seq <i>" for i in [from, to) to port in a steady
 * stream of about 20,000 a second. */
void send_stream(int port, int from, int to)
{
    zlx_send_pkt p = base_pkt(1, 0);
    for (int i = from; i < to; i++) {
        std::string msg = "seq " + std::to_string(i);
        p.msg = msg.c_str();
        std::vector<uint8_t> d = pkt_bytes(p);
        zlxd_udp_send(port, d.data(), d.size());
        if (i % 40 == 39)
            usleep(2000);
    }
}

/* The sequence numbers of the stored "seq <i>" rows. */
std::set<int> stored_seqs(const std::string &db)
{
    std::set<int> seqs;
    for (const row_t &r : db_query(db, "SELECT msg FROM net_log_table"))
        if (r.size() == 1 && r[0].rfind("seq ", 0) == 0)
            seqs.insert(atoi(r[0].c_str() + 4));
    return seqs;
}


/* Waits until n records are stored and readable: the writer counts a
 * record as it inserts it, and a reader sees it once the writer's pass
 * commits, which may come a while later while records keep arriving. */
bool wait_stored(const std::string &db, uint64_t n)
{
    return wait_until([&] { return db_stat.all_insert_count.load() >= n; }) &&
           wait_until([&] {
               std::vector<row_t> r = db_query(db, "SELECT count(*) FROM net_log_table");
               return r.size() == 1 && r[0].size() == 1 && strtoull(r[0][0].c_str(), NULL, 10) >= n;
           });
}

} // namespace

/* A writer that stands still for 50 ms (a long commit, a pause of the
 * machine) under a steady stream: the ring fills far sooner than that,
 * the records that find it full wait in the backlog, and every record is
 * stored. */
TEST_F(UdpZlx, AWriterPausedBrieflyUnderAStreamLosesNothing)
{
    const int port = (int)udp_.dbglog_port;
    const int n = 8000;
    std::thread sender(send_stream, port, 0, n);
    ASSERT_TRUE(wait_until([&] { return db_stat.all_insert_count.load() >= 1000; }));
    for (int pause = 0; pause < 2; pause++) {
        db_writer_hold(1);
        usleep(50000);
        db_writer_hold(0);
        usleep(20000);
    }
    sender.join();
    ASSERT_TRUE(wait_stored(db_, (uint64_t)n))
        << db_stat.all_insert_count.load() << " stored, " << db_rbuf_drop_count() << " dropped";
    EXPECT_EQ(db_rbuf_drop_count(), 0u);
    std::set<int> seqs = stored_seqs(db_);
    EXPECT_EQ(seqs.size(), (size_t)n);
    EXPECT_EQ(*seqs.begin(), 0);
    EXPECT_EQ(*seqs.rbegin(), n - 1);
}

namespace {

/* A sender with a socket of its own (one source address and port, as a
 * host's logging library has). */
class udp_sender {
public:
    explicit udp_sender(int port, uint32_t addr = INADDR_LOOPBACK)
        : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        to_.sin_family = AF_INET;
        to_.sin_port = htons((uint16_t)port);
        to_.sin_addr.s_addr = htonl(addr);
    }
    ~udp_sender()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool send(const std::vector<uint8_t> &d)
    {
        return sendto(fd_, d.data(), d.size(), 0, (const struct sockaddr *)&to_, sizeof(to_)) ==
               (ssize_t)d.size();
    }

private:
    int fd_;
    struct sockaddr_in to_ = {};
};

/* The datagram of record "<tag> seq <i>" (a log record). */
std::vector<uint8_t> seq_pkt(const std::string &tag, int i)
{
    zlx_send_pkt p = base_pkt(1, 0);
    std::string msg = tag + " seq " + std::to_string(i);
    p.msg = msg.c_str();
    return pkt_bytes(p);
}

/* The "<tag> seq <i>" numbers (without a tag: "seq <i>") of the stored
 * log rows, in the order of their row ids. */
std::vector<int> seqs_in_order(const std::string &db, const std::string &tag)
{
    std::vector<int> v;
    std::string head = tag.empty() ? "seq " : tag + " seq ";
    for (const row_t &r : db_query(db, "SELECT msg FROM net_log_table ORDER BY id"))
        if (r.size() == 1 && r[0].rfind(head, 0) == 0)
            v.push_back(atoi(r[0].c_str() + head.size()));
    return v;
}

std::vector<int> count_up(int n)
{
    std::vector<int> v((size_t)n);
    for (int i = 0; i < n; i++)
        v[(size_t)i] = i;
    return v;
}

} // namespace

/* The receive buffer of the dbglog socket set to bytes (the system
 * doubles it), so that a test can fill it with a few hundred records. */
static void shrink_rcvbuf(int bytes)
{
    for (uint32_t i = 0; i < g_uctx.dbglog->sockn; i++)
        ASSERT_TRUE(os_socket_ctrl(g_uctx.dbglog->socks[i], OS_SOCK_CTRL_SET_RCVBUF, bytes));
}

/* A writer held far longer than its socket's receive buffer lasts (here
 * 2 MiB, about 75 ms of the stream): the intake does not wait for room, it
 * reads on and keeps what the full ring cannot take in the backlog; once
 * the writer is back every record is stored, in the order sent, and
 * nothing was lost in the socket. The sanitizer builds and the emulator
 * run the intake several times slower than the stream: there the socket
 * keeps its own large buffer, and the held writer still costs no record. */
TEST_F(UdpZlx, AHeldWriterCostsNoRecordTheIntakeReadsOn)
{
    const int port = (int)udp_.dbglog_port;
    const int n = 20000;
    if (!under_tsan && !under_asan && !under_emulator())
        shrink_rcvbuf(1 << 20);
    db_writer_hold(1);
    send_stream(port, 0, n);
    ASSERT_TRUE(wait_until([&] { return udp_rx_queue(port) == 0 && db_intake_backlog_count() > 0; }))
        << udp_rx_queue(port) << " bytes waiting, " << db_intake_backlog_count() << " in the backlog";
    EXPECT_EQ(db_stat.all_insert_count.load(), 0u);
    EXPECT_EQ(udp_zlx_lost_count(UDP_ZLX_DBGLOG), 0u);
    /* packed: a record of this size takes a third of its bytes there */
    uint64_t held = db_intake_backlog_count();
    EXPECT_LT(db_intake_backlog_bytes(), held * sizeof(db_log_rec) / 3) << db_intake_backlog_bytes() / held;
    db_writer_hold(0);
    ASSERT_TRUE(wait_stored(db_, (uint64_t)n))
        << db_stat.all_insert_count.load() << " stored, " << db_rbuf_drop_count() << " dropped";
    EXPECT_EQ(db_rbuf_drop_count(), 0u);
    EXPECT_EQ(udp_zlx_lost_count(UDP_ZLX_DBGLOG), 0u);
    EXPECT_EQ(db_intake_backlog_count(), 0u);
    EXPECT_EQ(seqs_in_order(db_, ""), count_up(n));
    EXPECT_FALSE(cap_->has("records lost")) << cap_->text();
}

/* A writer stalled until the backlog is at its bound: the intake goes on
 * reading both channels, the oldest record of all is dropped for each new
 * one and counted, and once the writer is back it stores the newest
 * records without a gap, and the line on the drops follows. */
TEST_F(UdpZlx, AStalledWriterKeepsTheNewestAndTheIntakeGoesOn)
{
    const int port = (int)udp_.dbglog_port;
    const int n = 3000;
    db_set_drop_warn_ms(1);
    db_set_backlog_max(64 << 10);
    db_writer_hold(1);
    send_stream(port, 0, n);
    /* every record is read and either queued or dropped while the writer
     * is still held: the event thread was not kept waiting */
    ASSERT_TRUE(wait_until([&] { return db_rbuf_drop_count() > 0 && udp_rx_queue(port) == 0; }))
        << db_rbuf_drop_count() << " dropped";
    send_to((int)udp_.syslog_port, {'b', 'a', 'd'});
    ASSERT_TRUE(wait_until([&] { return errs(UDP_ZLX_SYSLOG) == 1; }));
    EXPECT_EQ(db_stat.all_insert_count.load(), 0u);

    db_writer_hold(0);
    ASSERT_TRUE(wait_until([&] {
        return db_stat.all_insert_count.load() + db_rbuf_drop_count() == (uint64_t)n;
    })) << db_stat.all_insert_count.load() << " stored, " << db_rbuf_drop_count() << " dropped";
    ASSERT_TRUE(wait_stored(db_, db_stat.all_insert_count.load()));
    std::vector<int> seqs = seqs_in_order(db_, "");
    ASSERT_EQ(seqs.size(), (size_t)db_stat.all_insert_count.load());
    EXPECT_GT(seqs.size(), 512u);  /* the ring and the backlog */
    std::vector<int> newest = count_up(n);
    newest.erase(newest.begin(), newest.end() - (long)seqs.size());
    EXPECT_EQ(seqs, newest);  /* the newest, in order, without a gap */
    EXPECT_EQ(udp_zlx_lost_count(UDP_ZLX_DBGLOG), 0u);
    send_stream(port, n, n + 1);  /* a hand-on sees the writer take again */
    EXPECT_TRUE(wait_until([&] { return cap_->has("records dropped by the full ring: the writer was held up "); }))
        << cap_->text();
    db_set_drop_warn_ms(0);
}

/* A stop asked while the writer is held: the writer's stop stores what
 * the ring and the backlog hold, the oldest first. Records still in the
 * socket are read at the stop and find no room: they are the ones
 * dropped, counted and told, so stored and dropped make what was sent. */
TEST_F(UdpZlx, AStopStoresWhatWasQueuedAndDropsTheLateOnes)
{
    const int port = (int)udp_.dbglog_port;
    const int n = 1000, late = 100;
    db_writer_hold(1);
    send_stream(port, 0, n);
    /* every record read and handed on: the socket empty and the backlog
     * no longer growing (the event thread may still hold a batch it read) */
    uint64_t held = 0;
    ASSERT_TRUE(wait_until([&] {
        uint64_t now = db_intake_backlog_count();
        bool still = udp_rx_queue(port) == 0 && now > 0 && now == held;
        held = now;
        usleep(100000);
        return still;
    })) << udp_rx_queue(port);
    EXPECT_EQ(db_rbuf_drop_count(), 0u);

    cap_->clear();
    db_keep_queued();
    ASSERT_EQ(sock_env_stop(), 0);
    EXPECT_FALSE(cap_->has("os_thread_wait_kill_exit")) << cap_->text();
    send_stream(port, n, n + late);  /* read by the stop's drain */
    udp_zlx_exit();
    uint64_t dropped = db_rbuf_drop_count();
    db_exit();
    EXPECT_EQ(db_stat.all_insert_count.load(), (uint64_t)n);
    EXPECT_EQ(dropped, (uint64_t)late);
    EXPECT_EQ(seqs_in_order(db_, ""), count_up(n));
    EXPECT_TRUE(cap_->has(std::to_string(late) + " records dropped at the stop: they came after "
                                                 "it was asked and found no room"))
        << cap_->text();
}

/* The warn line on n records lost on channel, total since the start. */
static std::string lost_line(uint64_t n, const char *channel, uint64_t total)
{
    return std::to_string(n) + " records lost in the full receive buffer of udp " + channel +
           ": the intake did not read them in time (" + std::to_string(total) +
           " since the start)";
}

/* Datagrams the system drops because the intake did not read them in
 * time (here: the event thread stopped, a receive buffer of a few hundred
 * records) are counted from the socket's own count and told in a warn
 * line with their number; stored and lost make what was sent. */
TEST_F(UdpZlx, RecordsLostInTheReceiveBufferAreTold)
{
    const int port = (int)udp_.dbglog_port;
    const int n = 3000;
    uint32_t drops;
    if (!os_socket_drops(g_uctx.dbglog->socks[0], &drops))
        GTEST_SKIP() << "the system does not tell a socket's drops here (qemu-user)";
    shrink_rcvbuf(32 << 10);
    ASSERT_EQ(sock_env_stop(), 0);
    send_stream(port, 0, n);
    udp_zlx_exit();
    uint64_t lost = udp_zlx_lost_count(UDP_ZLX_DBGLOG);
    EXPECT_GT(lost, 0u);
    /* what the stop read from the socket is stored by the writer, which
     * is left all the time it needs: its own stop would give up on
     * records still queued after a second */
    EXPECT_TRUE(wait_until([&] { return db_stat.all_insert_count.load() + lost == (uint64_t)n; }))
        << db_stat.all_insert_count.load() << " stored, " << lost << " lost";
    db_exit();
    EXPECT_EQ(db_stat.all_insert_count.load() + lost, (uint64_t)n);
    EXPECT_TRUE(cap_->has(lost_line(lost, "dbglog", lost))) << cap_->text();
}

/* The captured lines on records lost in a receive buffer. */
static size_t lost_lines()
{
    return told_counts(log_capture::text(), " records lost in the full receive buffer of udp ")
        .size();
}

/* Reads what the receive buffer of sock (of channel, bound at port) kept,
 * as the event thread would, while that thread is stopped. */
static void read_socket(os_socket sock, int channel, int port)
{
    while (udp_rx_queue(port) > 0)
        ASSERT_EQ(udp_zlx_recv_proc(sock, NULL, (void *)(uintptr_t)channel), 0);
}

/* Two floods, each far larger than the receive buffer: the first loss is
 * told at once; the second, within the same minute, is held back by the
 * line's rate, and once its minute is over (here made short) the event
 * thread tells it though no datagram comes any more. The two lines make
 * every drop, and stored and lost make what was sent. */
TEST_F(UdpZlx, ALossAfterALineIsToldWithoutMoreRecords)
{
    const int port = (int)udp_.dbglog_port;
    const int n = 3000;
    const os_socket sock = g_uctx.dbglog->socks[0];
    uint32_t drops;
    if (!os_socket_drops(sock, &drops))
        GTEST_SKIP() << "the system does not tell a socket's drops here (qemu-user)";
    shrink_rcvbuf(32 << 10);
    ASSERT_EQ(sock_env_stop(), 0);
    uint64_t lost[2];
    for (int flood = 0; flood < 2; flood++) {
        send_stream(port, flood * n, (flood + 1) * n);
        read_socket(sock, UDP_ZLX_DBGLOG, port);
        lost[flood] = udp_zlx_lost_count(UDP_ZLX_DBGLOG);
    }
    ASSERT_GT(lost[0], 0u);
    ASSERT_GT(lost[1], lost[0]);
    EXPECT_TRUE(cap_->has(lost_line(lost[0], "dbglog", lost[0]))) << cap_->text();
    EXPECT_EQ(lost_lines(), 1u) << cap_->text();

    udp_zlx_set_lost_warn_ms(1);
    ASSERT_EQ(sock_env_init(), 0);
    uint64_t all = 0;
    EXPECT_TRUE(wait_until([&] {
        all = udp_zlx_lost_count(UDP_ZLX_DBGLOG);
        return cap_->has(lost_line(all - lost[0], "dbglog", all));
    })) << all << " lost\n" << cap_->text();
    ASSERT_EQ(sock_env_stop(), 0);
    udp_zlx_exit();
    db_exit();
    EXPECT_EQ(lost_lines(), 2u) << cap_->text();
    EXPECT_EQ(db_stat.all_insert_count.load() + all, (uint64_t)(2 * n));
}

/* Every socket of both channels is followed, however many addresses they
 * have: a loss on the ninth dbglog socket is told, and so is one on the
 * syslog channel beside eight dbglog sockets, while the intake runs. */
TEST_F(UdpZlx, ALossOnAnySocketOfEitherChannelIsTold)
{
    const struct {
        int dbglog_addrs;
        int channel;
        const char *name;
    } cases[] = {{9, UDP_ZLX_DBGLOG, "dbglog"}, {8, UDP_ZLX_SYSLOG, "syslog"}};
    const int n = 3000;
    uint32_t drops;
    if (!os_socket_drops(g_uctx.dbglog->socks[0], &drops))
        GTEST_SKIP() << "the system does not tell a socket's drops here (qemu-user)";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sock_env_stop(), 0);
        udp_zlx_exit();
        cap_->clear();
        std::string addrs = "127.0.0.1";
        for (int i = 2; i <= c.dbglog_addrs; i++)
            addrs += ",127.0.0." + std::to_string(i);
        const udp_zlx_conf conf = {addrs.c_str(), udp_.dbglog_port, "127.0.0.1", udp_.syslog_port};
        ASSERT_EQ(udp_zlx_init(&conf), 0);
        ASSERT_EQ(g_uctx.dbglog->sockn, (uint32_t)c.dbglog_addrs) << cap_->text();
        ASSERT_NE(g_uctx.syslog, nullptr);
        /* the channel's last socket, at 127.0.0.<its number> */
        sock_srv *srv = c.channel == UDP_ZLX_DBGLOG ? g_uctx.dbglog : g_uctx.syslog;
        uint32_t last = srv->sockn;
        ASSERT_TRUE(os_socket_ctrl(srv->socks[last - 1], OS_SOCK_CTRL_SET_RCVBUF, 32 << 10));
        udp_sender s(c.channel == UDP_ZLX_DBGLOG ? (int)udp_.dbglog_port : (int)udp_.syslog_port,
                     INADDR_LOOPBACK - 1 + last);
        for (int i = 0; i < n; i++)
            ASSERT_TRUE(s.send(seq_pkt(c.name, i)));
        ASSERT_EQ(sock_env_init(), 0);
        EXPECT_TRUE(wait_until([&] {
            uint64_t lost = udp_zlx_lost_count(c.channel);
            return lost > 0 && cap_->has(lost_line(lost, c.name, lost));
        })) << udp_zlx_lost_count(c.channel) << "\n" << cap_->text();
        EXPECT_EQ(udp_zlx_lost_count(c.channel == UDP_ZLX_DBGLOG ? UDP_ZLX_SYSLOG : UDP_ZLX_DBGLOG),
                  0u);
    }
}


/* Four senders at once, each from a socket of its own as fast as it can,
 * into the one intake: every record is stored, and each sender's records
 * are stored in the order it sent them, whatever the interleaving. */
TEST_F(UdpZlx, SeveralSendersAtOnceAreStoredWholeEachInItsOrder)
{
    const int port = (int)udp_.dbglog_port;
    const int senders = 4, n = 3000;
    std::vector<std::thread> ts;
    for (int k = 0; k < senders; k++)
        ts.emplace_back([&, k] {
            udp_sender s(port);
            for (int i = 0; i < n; i++) {
                ASSERT_TRUE(s.send(seq_pkt("s" + std::to_string(k), i)));
                if (i % 200 == 199)
                    usleep(1000); /* about the pace of the socket's own buffer */
            }
        });
    for (auto &t : ts)
        t.join();
    ASSERT_TRUE(wait_stored(db_, (uint64_t)(senders * n)))
        << db_stat.all_insert_count.load() << " stored, " << db_rbuf_drop_count() << " dropped";
    EXPECT_EQ(db_rbuf_drop_count(), 0u);
    EXPECT_EQ(errs(UDP_ZLX_DBGLOG), 0u);
    for (int k = 0; k < senders; k++)
        EXPECT_EQ(seqs_in_order(db_, "s" + std::to_string(k)), count_up(n)) << "sender " << k;
}

/* A burst far larger than one receive batch waits in the socket (the
 * event thread stopped), with bad datagrams among it: a garbage one, a
 * packet cut inside its record and one with a wrong check byte, one of
 * them on each side of a batch's end. A read of the intake takes the
 * burst batch after batch: every bad datagram is counted once on its
 * channel with its line, and every good one is stored, in order. */
TEST_F(UdpZlx, ABurstOfManyBatchesWithBadDatagramsAmongThem)
{
    const int port = (int)udp_.dbglog_port;
    const int n = UDP_ZLX_BATCH * 5 + 7;
    const zlx_send_pkt log = base_pkt(1, 0);
    std::vector<uint8_t> cut = pkt_cut_body(log, pkt_bytes(log).size() - 1 - 1);
    std::vector<uint8_t> crc = pkt_bytes(log);
    crc.back() ^= 1;
    const std::vector<std::pair<int, std::vector<uint8_t>>> bad = {
        {UDP_ZLX_BATCH - 1, std::vector<uint8_t>(100, 0xA5)},
        {UDP_ZLX_BATCH, cut},
        {UDP_ZLX_BATCH * 3 + 5, crc},
    };
    ASSERT_EQ(sock_env_stop(), 0);
    udp_sender s(port);
    for (int i = 0, b = 0; i < n; i++) {
        while (b < (int)bad.size() && bad[(size_t)b].first == i)
            ASSERT_TRUE(s.send(bad[(size_t)b++].second));
        ASSERT_TRUE(s.send(seq_pkt("b", i)));
    }
    log_capture::clear();
    /* one call reads for one turn of the event thread: a slow build may
     * need more than one */
    while (udp_rx_queue(port) > 0)
        ASSERT_EQ(udp_zlx_recv_proc(g_uctx.dbglog->socks[0], NULL, g_uctx.dbglog->arg), 0);
    EXPECT_EQ(errs(UDP_ZLX_DBGLOG), bad.size());
    EXPECT_EQ(errs(UDP_ZLX_SYSLOG), 0u);
    EXPECT_TRUE(log_capture::has("zlx_parse_log failed")) << log_capture::text();
    EXPECT_TRUE(log_capture::has("zlx_parse_net_type failed")) << log_capture::text();
    ASSERT_TRUE(wait_stored(db_, (uint64_t)n));
    EXPECT_EQ(seqs_in_order(db_, "b"), count_up(n));
}

/* A stop in the middle of a burst: a sender has sent a burst larger than
 * the ring, and the daemon is stopped while the intake is still taking it
 * in. What the system held is accounted for: every record sent is either
 * stored or counted as dropped by the full ring at the stop (nothing is
 * lost unseen), and the stored ones are in the order they were sent. */
TEST_F(UdpZlx, AStopInTheMiddleOfABurstKeepsWhatTheSystemHeld)
{
    const int port = (int)udp_.dbglog_port;
    const int n = 2000;
    udp_sender s(port);
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(s.send(seq_pkt("m", i)));
    db_keep_queued();
    ASSERT_EQ(sock_env_stop(), 0);
    udp_zlx_exit();
    uint64_t dropped = db_rbuf_drop_count();
    db_exit();
    uint64_t stored = db_stat.all_insert_count.load();
    EXPECT_EQ(stored + dropped, (uint64_t)n);
    EXPECT_GE(stored, 500u);
    std::vector<int> seqs = seqs_in_order(db_, "m");
    EXPECT_EQ(seqs.size(), (size_t)stored);
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end());
}
