/* Black-box tests of the UDP intake of the built zlxd: packets of every
 * record type, in both header byte orders, clear and enciphered, sent to
 * both channels are stored as exact rows while malformed datagrams among
 * them are dropped; an unusable "dbglog" channel ends the start with
 * status 1, an unusable "syslog" channel only warns; a second daemon on the
 * same ports ends with status 1 while the first keeps every record; and the
 * packet sender zlx_send, with its message limit and its failure reasons. Each daemon runs with TZ=UTC on loopback ports
 * from an ini file in a temporary directory, with its database there and a
 * filter without rules. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/tmp_dir.h"
#include "intake_rows.h"
#include "common/zlx_test_pkt.h"
#include "zlxd_proc.h"

namespace {

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* A packet with fixed identity fields and the given message. */
zlx_send_pkt make_pkt(uint16_t type, uint32_t opts, const char *msg)
{
    return zlx_test_pkt(type, opts, msg);
}

std::vector<uint8_t> build(const zlx_send_pkt &p)
{
    return pkt_bytes(p);
}

/* Rows of the kernel-log table have cpu_num and irql besides. */
bool is_klog_row(const row_t &r)
{
    return r.size() == 23;
}

/* Sends one datagram to [::1]:port; false when IPv6 loopback is missing. */
bool send6(int port, const std::vector<uint8_t> &d)
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons((uint16_t)port);
    sa.sin6_addr = in6addr_loopback;
    bool ok = fd >= 0 && sendto(fd, d.data(), d.size(), 0, (struct sockaddr *)&sa, sizeof(sa)) ==
                             (ssize_t)d.size();
    if (fd >= 0)
        close(fd);
    return ok;
}

/* Whether a UDP socket can be bound to [::1]. */
bool ipv6_loopback()
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    bool ok = fd >= 0 && bind(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

class UdpZlxDaemon : public ::testing::Test {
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

    /* Writes the ini file: loopback channels on the test's ports, the
     * database and a missing rule file (a filter without rules) in the
     * test's directory, plus extra lines in [zlxd]. The extra lines come
     * last, so they win. */
    std::string write_ini(const std::string &extra = "", const std::string &addrs = "127.0.0.1")
    {
        std::string text = "[zlxd]\nzlx_db_dir=" + dir.path("db") + "\nudp_dbglog_addr=" + addrs +
                           "\nudp_syslog_addr=" + addrs + "\n" +
                           "udp_dbglog_port=" + std::to_string(dbg_port) + "\n" +
                           "udp_syslog_port=" + std::to_string(sys_port) + "\n" +
                           "qexpr_filter_file=" + dir.path("qfilt.conf") + "\n" + extra +
                           "[qsv_list]\nmain=" + db_path() + "\n";
        EXPECT_TRUE(dir.write("zlxd.ini", text));
        return dir.path("zlxd.ini");
    }

    std::string db_path() { return dir.path("db/zlx.db"); }

    /* The stored rows other than the probes, by message. */
    std::map<std::string, std::vector<row_t>> rows_by_msg()
    {
        std::map<std::string, std::vector<row_t>> m;
        for (const row_t &r : stored_rows(db_path()))
            if (row_msg(r) != "probe")
                m[row_msg(r)].push_back(r);
        return m;
    }

    /* Waits until rows other than probes number n; their count. */
    size_t wait_rows(size_t n, int timeout_ms = 10000)
    {
        int64_t end = zlxd_now_ms() + timeout_ms;
        size_t got = 0;
        for (;;) {
            got = 0;
            for (auto &e : rows_by_msg())
                got += e.second.size();
            if (got >= n || zlxd_now_ms() >= end)
                return got;
            usleep(20000);
        }
    }

    /* Sends probe records to port until one is stored: the channel reads
     * and the writer writes. */
    bool wait_ready(int port, int timeout_ms = ZLXD_READY_MS)
    {
        int64_t end = zlxd_now_ms() + timeout_ms;
        zlx_send_pkt p = make_pkt(1, 0, "probe");
        while (zlxd_now_ms() < end) {
            send_pkt(port, p);
            usleep(50000);
            for (const row_t &r : stored_rows(db_path()))
                if (row_msg(r) == "probe")
                    return true;
        }
        return false;
    }

    tmp_dir dir;
    int dbg_port = -1, sys_port = -1;
};

TEST_F(UdpZlxDaemon, EveryRecordReachesTheWriterExactlyAndBadDatagramsAreDropped)
{
    bool v6 = ipv6_loopback();
    zlxd_proc p;
    ASSERT_TRUE(p.start({"-c", write_ini("", v6 ? "127.0.0.1,::1" : "127.0.0.1"), "-l", "dbg"},
                        dir.str()));
    ASSERT_TRUE(wait_ready(dbg_port)) << p.err();

    struct sent {
        zlx_send_pkt pkt;
        std::string msg;
    };
    std::vector<sent> all;
    for (int port : {dbg_port, sys_port})
        for (uint32_t opts : {0u, (uint32_t)ZLX_SEND_BE, (uint32_t)ZLX_SEND_CRYPT,
                              (uint32_t)(ZLX_SEND_BE | ZLX_SEND_CRYPT)})
            for (uint16_t type : {1, 2, 3, 4})
                all.push_back({make_pkt(type, opts, ""), "m port=" + std::to_string(port) +
                                                             " opts=" + std::to_string(opts) +
                                                             " type=" + std::to_string(type)});
    uint64_t t0 = (uint64_t)time(NULL);
    for (size_t i = 0; i < all.size(); i++) {
        sent &s = all[i];
        s.pkt.msg = s.msg.c_str();
        int port = i < all.size() / 2 ? dbg_port : sys_port;
        ASSERT_TRUE(send_pkt(port, s.pkt));
        /* a malformed datagram after every record */
        std::vector<uint8_t> bad = build(s.pkt);
        switch (i % 4) {
        case 0: bad = {'n', 'o', 't', ' ', 'z', 'l', 'x'}; break;
        case 1: bad.back() ^= 0x5A; break; /* check byte */
        case 2: bad = build(make_pkt(7, s.pkt.opts, "type 7")); break;
        case 3: bad = pkt_cut_body(s.pkt, ZLX_NET_HEAD_LEN + 4); break; /* host name cut */
        }
        ASSERT_TRUE(zlxd_udp_send(port, bad.data(), bad.size()));
    }
    ASSERT_EQ(wait_rows(all.size()), all.size()) << p.err();
    uint64_t t1 = (uint64_t)time(NULL);

    auto got = rows_by_msg();
    ASSERT_EQ(got.size(), all.size());
    for (const sent &s : all) {
        SCOPED_TRACE(s.msg);
        ASSERT_EQ(got[s.msg].size(), 1u);
        const row_t &r = got[s.msg][0];
        bool in_time = false;
        for (uint64_t t = t0; t <= t1; t++)
            in_time |= r[ROW_RECV_TIME] == utc_text(t);
        EXPECT_TRUE(in_time) << r[ROW_RECV_TIME];
        row_t want = rec_row(expect_rec(s.pkt, "127.0.0.1", 0));
        want[ROW_RECV_TIME] = r[ROW_RECV_TIME];
        EXPECT_EQ(r, want);
    }

    /* the daemon is still serving, and said why it dropped the others */
    ASSERT_EQ(kill(p.pid(), 0), 0);
    ASSERT_TRUE(send_pkt(sys_port, make_pkt(4, 0, "last")));
    ASSERT_EQ(wait_rows(all.size() + 1), all.size() + 1);
    if (v6) {
        /* an IPv6 sender's address in its full text */
        ASSERT_TRUE(send6(dbg_port, build(make_pkt(1, ZLX_SEND_BE, "from v6"))));
        ASSERT_EQ(wait_rows(all.size() + 2), all.size() + 2);
        auto v = rows_by_msg()["from v6"];
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0][2], "0000:0000:0000:0000:0000:0000:0000:0001");
    }
    for (const char *line : {"zlx_parse_net_type failed", "net_log type_id=7 error: Not yet supported",
                             "zlx_parse_net_log failed"})
        EXPECT_TRUE(has(p.err(), line) || p.wait_err(line, 2000)) << line << "\n" << p.err();
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

TEST_F(UdpZlxDaemon, UnusableDbglogChannelEndsTheStart)
{
    udp_holder taken(dbg_port);
    ASSERT_TRUE(taken.ok());
    struct {
        const char *name;
        std::string extra;
        std::string line;
    } rows[] = {
        /* the single-instance check finds the port held, before any start */
        {"port taken", "",
         "udp dbglog [127.0.0.1]:" + std::to_string(dbg_port) + " is held by another process\n"},
        {"no usable address", "udp_dbglog_addr=1.2.3\n",
         "udp_bind dbglog_[1.2.3]:" + std::to_string(dbg_port) + " failed"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::string ini = write_ini(r.extra);
        zlxd_result res = zlxd_run({"-c", ini}, dir.str());
        EXPECT_EQ(res.code, 1) << res.err;
        EXPECT_TRUE(has(res.err, r.line)) << res.err;
    }
}

TEST_F(UdpZlxDaemon, UnusableSyslogChannelOnlyWarns)
{
    udp_holder taken(sys_port);
    ASSERT_TRUE(taken.ok());
    struct {
        const char *name;
        std::string extra;
        std::string line;
    } rows[] = {
        {"port taken", "", "udp_bind syslog [127.0.0.1]:" + std::to_string(sys_port) + " failed"},
        {"no usable address", "udp_syslog_addr=1.2.3\n",
         "udp_bind syslog [1.2.3]:" + std::to_string(sys_port) + " failed"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        zlxd_proc p;
        ASSERT_TRUE(p.start({"-c", write_ini(r.extra)}, dir.str()));
        EXPECT_TRUE(p.wait_err(r.line)) << p.err();
        ASSERT_TRUE(wait_ready(dbg_port)) << p.err();
        ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
        EXPECT_EQ(p.wait_exit(), 0) << p.err();
    }
}

TEST_F(UdpZlxDaemon, SecondDaemonOnTheSamePortsEndsAndTheFirstKeepsEveryRecord)
{
    std::string ini = write_ini();
    zlxd_proc first;
    ASSERT_TRUE(first.start({"-c", ini}, dir.str()));
    ASSERT_TRUE(wait_ready(dbg_port)) << first.err();

    /* records flow to both ports before, while and after the second starts */
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        char msg[32];
        for (int i = 0; !stop.load() || i < 20; i++) {
            snprintf(msg, sizeof(msg), "seq %d", i);
            if (send_pkt(i % 2 ? sys_port : dbg_port, make_pkt((uint16_t)(i % 4 + 1), 0, msg)))
                sent++;
            usleep(2000);
        }
    });
    zlxd_result second = zlxd_run({"-c", ini}, dir.str());
    stop = true;
    sender.join();
    EXPECT_EQ(second.code, 1) << second.err;
    EXPECT_TRUE(has(second.err, "udp dbglog [127.0.0.1]:" + std::to_string(dbg_port) +
                                    " is held by another process\n"))
        << second.err;
    EXPECT_TRUE(has(second.err, "Can only run one instance\n")) << second.err;

    int n = sent.load();
    ASSERT_GE(n, 20);
    EXPECT_EQ(wait_rows((size_t)n), (size_t)n);
    auto got = rows_by_msg();
    for (int i = 0; i < n; i++)
        EXPECT_EQ(got["seq " + std::to_string(i)].size(), 1u) << i;
    ASSERT_EQ(kill(first.pid(), 0), 0);
    ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.wait_exit(), 0) << first.err();
}

TEST_F(UdpZlxDaemon, PacketSenderToolSendsEveryKind)
{
    zlxd_proc p;
    ASSERT_TRUE(p.start({"-c", write_ini()}, dir.str()));
    ASSERT_TRUE(wait_ready(dbg_port)) << p.err();
    std::string tool = std::string(ZLX_BIN_DIR) + "/tools/zlx_send/zlx_send";

    zlxd_result r = zlxd_run({"-p", std::to_string(dbg_port), "-n", "16", "-t", "1,2,3,4", "-e",
                              "both", "-x", "-r", "2000"},
                             "", tool);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "sent=16 failed=0")) << r.out;
    r = zlxd_run({"-p", std::to_string(sys_port), "-n", "2", "-t", "3", "-l", "1100"}, "", tool);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(zlxd_run({"-t", "1,x"}, "", tool).code, 1);

    ASSERT_EQ(wait_rows(18), 18u);
    std::set<std::string> msgs;
    size_t klogs = 0, long_msgs = 0;
    for (auto &e : rows_by_msg())
        for (const row_t &r : e.second) {
            msgs.insert(row_msg(r));
            klogs += is_klog_row(r);
            long_msgs += row_msg(r) == std::string(1023, 'm');
            EXPECT_EQ(r[r.size() - 5], "zlx_send"); /* tag */
        }
    EXPECT_EQ(klogs, 8u + 2u);
    EXPECT_EQ(long_msgs, 2u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(msgs.count("zlx_send packet " + std::to_string(i)), 1u) << i;
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

/* A UDP socket bound to an ephemeral loopback port, for zlx_send to send
 * to; *port is its number as text. The socket, or -1. */
static int udp_sink(std::string *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    socklen_t salen = sizeof(sa);

    if (fd < 0)
        return -1;
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 ||
        getsockname(fd, (struct sockaddr *)&sa, &salen) != 0) {
        close(fd);
        return -1;
    }
    *port = std::to_string(ntohs(sa.sin_port));
    return fd;
}

/* zlx_send names the message limit of its packets and refuses a longer
 * -l with it; a message of exactly that length fills one 1472-byte packet;
 * a send that fails says why. */
TEST(ZlxSendTool, MessageLimitAndSendFailuresAreExplained)
{
    std::string tool = std::string(ZLX_BIN_DIR) + "/tools/zlx_send/zlx_send";
    std::string port;
    int fd = udp_sink(&port);
    ASSERT_GE(fd, 0);

    for (const char *len : {"1400", "3000"}) {
        zlxd_result r = zlxd_run({"-p", port, "-l", len, "-t", "1,3"}, "", tool);
        EXPECT_EQ(r.code, 1) << len;
        EXPECT_TRUE(has(r.err, std::string("-l ") + len + " is too long")) << r.err;
        EXPECT_TRUE(has(r.err, "a zlx packet is at most 1472 bytes")) << r.err;
    }
    zlxd_result r = zlxd_run({"-p", port, "-l", "3000", "-t", "1,3"}, "", tool);
    size_t at = r.err.find("carry at most ");
    ASSERT_NE(at, std::string::npos) << r.err;
    long most = atol(r.err.c_str() + at + 14);
    ASSERT_GT(most, 1000);
    EXPECT_EQ(zlxd_run({"-p", port, "-l", std::to_string(most + 1), "-t", "1,3"}, "", tool).code, 1);
    r = zlxd_run({"-p", port, "-l", std::to_string(most), "-t", "1,3", "-n", "2"}, "", tool);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "sent=2 failed=0")) << r.out;
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[2048];
    ssize_t first = recv(fd, buf, sizeof(buf), 0), second = recv(fd, buf, sizeof(buf), 0);
    EXPECT_EQ(std::max(first, second), 1472); /* the kernel-log record, the longer one */
    EXPECT_LE(std::min(first, second), 1472);
    close(fd);

    r = zlxd_run({"-a", "255.255.255.255", "-p", port}, "", tool); /* broadcast is not allowed */
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(has(r.out, "sent=0 failed=1")) << r.out;
    EXPECT_TRUE(has(r.err, "sending to [255.255.255.255]:" + port + " failed: ")) << r.err;
}

/* zlx_send refuses what it cannot send as asked with a line naming the
 * value and status 1, and takes a host name for -a. */
TEST(ZlxSendTool, BadInputIsNamedAndHostNamesAreTaken)
{
    std::string tool = std::string(ZLX_BIN_DIR) + "/tools/zlx_send/zlx_send";
    std::string port;
    int fd = udp_sink(&port);
    ASSERT_GE(fd, 0);

    struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-t", "5"}, "zlx_send: record type [5] is not one of 1, 2, 3, 4\n"},
        {{"-t", "0"}, "zlx_send: record type [0] is not one of 1, 2, 3, 4\n"},
        {{"-t", "1,2,99999999999999999999"},
         "zlx_send: record type [99999999999999999999] is not one of 1, 2, 3, 4\n"},
        {{"-t", "1,x"}, "zlx_send: bad record type list [1,x]: numbers joined by ','\n"},
        {{"-t", "1,"}, "zlx_send: bad record type list [1,]: numbers joined by ','\n"},
        {{"-t", ""}, "zlx_send: bad record type list []: numbers joined by ','\n"},
        {{"-p", "99999"}, "zlx_send: -p port [99999] is not a whole number from 1 to 65535\n"},
        {{"-p", "0"}, "zlx_send: -p port [0] is not a whole number from 1 to 65535\n"},
        {{"-p", "95x"}, "zlx_send: -p port [95x] is not a whole number from 1 to 65535\n"},
        {{"-a", ""}, "zlx_send: cannot resolve address []"},
        /* every other number the same way, none sent */
        {{"-n", "abc"}, "zlx_send: -n count [abc] is not a whole number from 0 to 100000000000\n"},
        {{"-n", "-1"}, "zlx_send: -n count [-1] is not a whole number from 0 to 100000000000\n"},
        {{"-n", "2.5"}, "zlx_send: -n count [2.5] is not a whole number from 0 to 100000000000\n"},
        {{"-n", "99999999999999999999"},
         "zlx_send: -n count [99999999999999999999] is not a whole number from 0 to 100000000000\n"},
        {{"-n", "0"}, "zlx_send: -n 0 sends until the time is up: it needs -d seconds\n"},
        {{"-d", "abc"}, "zlx_send: -d seconds [abc] is not a number from 0 to 86400\n"},
        {{"-d", "-2"}, "zlx_send: -d seconds [-2] is not a number from 0 to 86400\n"},
        {{"-d", "nan"}, "zlx_send: -d seconds [nan] is not a number from 0 to 86400\n"},
        {{"-r", "abc"}, "zlx_send: -r rate [abc] is not a number from 0 to 100000000\n"},
        {{"-r", "-3"}, "zlx_send: -r rate [-3] is not a number from 0 to 100000000\n"},
        {{"-r", "inf"}, "zlx_send: -r rate [inf] is not a number from 0 to 100000000\n"},
        {{"-r", "5x"}, "zlx_send: -r rate [5x] is not a number from 0 to 100000000\n"},
        {{"-l", "-1"}, "zlx_send: -l length [-1] is not a whole number from 0 to 65535\n"},
        {{"-l", "abc"}, "zlx_send: -l length [abc] is not a whole number from 0 to 65535\n"},
        {{"-l", ""}, "zlx_send: -l length [] is not a whole number from 0 to 65535\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-p", port};
        args.insert(args.end(), c.args.begin(), c.args.end());
        zlxd_result r = zlxd_run(args, "", tool);
        EXPECT_EQ(r.code, 1) << c.args[1];
        EXPECT_EQ(r.out, "") << c.args[1]; /* nothing sent, no summary */
        EXPECT_FALSE(has(r.err, "Usage:")) << c.args[1] << ": " << r.err;
        EXPECT_TRUE(has(r.err, c.line)) << c.args[1] << ": " << r.err;
    }

    zlxd_result r = zlxd_run({"-a", "localhost", "-p", port, "-t", "3"}, "", tool);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "sent=1 failed=0")) << r.out;
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[2048];
    EXPECT_GT(recv(fd, buf, sizeof(buf), 0), 0);
    close(fd);
}

} // namespace
