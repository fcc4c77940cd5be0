/* Black-box tests of the qsvp server of the built zlxd, through the
 * independent test client: password and key logins, the bad-magic and
 * login-gate refusals, unknown codes, the refused empty key, the lockout,
 * a port that no second socket can share, the stop, and the loopback-only
 * listener of a server without a user or its password; and data sessions
 * on records sent over UDP: every ioctl sub-command with its exact reply,
 * filters, refusals and rows that arrive while the session follows. The
 * daemon runs on loopback ports from an ini file in a temporary directory. */
#include <arpa/inet.h>
#include <sched.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/mem_bound.h"
#include "common/qsvp_client.h"
#include "common/thread_sched.h"
#include "common/told_counts.h"
#include "common/tmp_dir.h"
#include "intake_rows.h"
#include "libpal/os/os_thread.h"
#include "libpwd/libpwd.h"
#include "libqsvd/qsv.h"
#include "common/zlx_test_pkt.h"
#include "zlxd_proc.h"

using qsvp::body;
using qsvp::client;
using qsvp::reply;

namespace {

const char *kUser = "viewer";
const char *kPwd = "Pa55word";

class QsvpDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.str().empty());
        port = zlxd_free_port();
        dbg = zlxd_free_udp_port();
        int sys = zlxd_free_udp_port();
        ASSERT_GT(port, 0);
        ASSERT_GT(dbg, 0);
        ASSERT_GT(sys, 0);
        std::string ini = "[zlxd]\nzlx_db_dir=" + dir.path("db") +
                          "\nudp_dbglog_addr=127.0.0.1\nudp_syslog_addr=127.0.0.1\n"
                          "udp_dbglog_port=" + std::to_string(dbg) +
                          "\nudp_syslog_port=" + std::to_string(sys) +
                          "\nqexpr_filter_file=" + dir.path("qfilt.conf") +
                          "\n[qsvd]\nqsvp_server_addr=127.0.0.1\nqsvp_server_port=" +
                          std::to_string(port) + "\nqsvp_server_user=" + kUser +
                          "\nqsvp_server_pwd=" + kPwd +
                          "\nlogin_fail_count=2\nlogin_fail_wait_m=5\n" + qsvd_extra +
                          "[qsv_list]\nmain=" + dir.path("db/zlx.db") + "\n";
        ASSERT_TRUE(dir.write("zlxd.ini", ini));
        if (as_nobody) {
            if (geteuid() != 0)
                GTEST_SKIP() << "runs the daemon as nobody: needs root";
            std::error_code ec;
            ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
            for (const auto &e : std::filesystem::recursive_directory_iterator(dir.str(), ec))
                ASSERT_EQ(chown(e.path().c_str(), 65534, 65534), 0);
            p.run_as(65534);
        }
        ASSERT_TRUE(p.start({"-c", dir.path("zlxd.ini"), "-l", "dbg"}, dir.str()));
    }
    void TearDown() override
    {
        if (p.pid() > 0) {
            kill(p.pid(), SIGTERM);
            EXPECT_EQ(p.wait_exit(), 0) << p.err();
        }
    }
    void connect(client &c) { ASSERT_TRUE(c.connect(port, ZLXD_READY_MS)) << p.err(); }

    tmp_dir dir;
    zlxd_proc p;
    int port = -1;
    int dbg = -1;
    std::string qsvd_extra; /* more [qsvd] lines, set before SetUp */
    bool as_nobody = false;  /* the daemon runs as nobody (the test as root) */
};

TEST_F(QsvpDaemon, LoginsGateRefusalsAndLockout)
{
    /* Password login, also with the hashed password. */
    char sha[128];
    libpwd_sha_pwd(kPwd, sha, sizeof(sha));
    for (const char *pwd : {kPwd, (const char *)sha}) {
        client c;
        connect(c);
        reply r;
        ASSERT_EQ(c.login(kUser, pwd, &r), 0) << pwd;
        EXPECT_EQ(r.layout(), "errno:6,errno_str:4");
        EXPECT_EQ(r.str("errno_str"), "");
        EXPECT_EQ(r.ver, 1);
        EXPECT_EQ(r.code, 255);
        EXPECT_EQ(r.id, 2);
        EXPECT_FALSE(r.extended);
        /* Certified: an unknown code is answered and the session goes on. */
        reply u, v;
        ASSERT_EQ(c.call(99, body(), u), 1);
        EXPECT_EQ(u.i32("errno"), 1);
        EXPECT_EQ(u.str("errno_str"), "unsupported commands");
        ASSERT_EQ(c.call(99, body(), v), 1);
        ASSERT_TRUE(c.send(qsvp::C_EXIT, body()));
        EXPECT_TRUE(c.closed_silently());
    }

    /* Key login: certificate, then the key computed by the client. */
    {
        client c;
        connect(c);
        reply r;
        ASSERT_EQ(c.login_key(kUser, kPwd, &r), 0);
        EXPECT_EQ(r.str("errno_str"), "");
        reply u;
        ASSERT_EQ(c.call(99, body(), u), 1);
        EXPECT_EQ(u.str("errno_str"), "unsupported commands");
    }

    /* Refusals that end the session without a reply. */
    {
        client c;
        connect(c);
        ASSERT_TRUE(c.send_raw(qsvp::frame(qsvp::C_INIT,
                                           body().str("user", kUser).str("passwd", kPwd).attr(),
                                           1, "QXT")));
        EXPECT_TRUE(c.closed_silently());
    }
    for (int code : {(int)qsvp::C_IOCTL, 99}) {
        client c;
        connect(c);
        ASSERT_TRUE(c.send((uint16_t)code, body()));
        EXPECT_TRUE(c.closed_silently()) << code;
    }

    /* An empty key never logs in: before any certificate, and after one. */
    {
        client c;
        connect(c);
        reply r, r2;
        ASSERT_EQ(c.call(qsvp::C_INIT3, body().str("lkey", ""), r), 1);
        EXPECT_EQ(r.i32("errno"), 1);
        EXPECT_EQ(r.str("errno_str"), "Wrong user or password");
        ASSERT_EQ(c.call(qsvp::C_INIT2, body().str("user", kUser).i32("ver", 1), r2), 1);
        ASSERT_EQ(r2.i32("errno"), 0);
        ASSERT_EQ(c.call(qsvp::C_INIT3, body().str("lkey", ""), r), 1);
        EXPECT_EQ(r.i32("errno"), 1);
        ASSERT_TRUE(c.send(qsvp::C_OPEN, body().str("path", "main")));
        EXPECT_TRUE(c.closed_silently());
    }

    /* Lockout after two failed password logins of the address: the right
     * password is refused too, the key login is not. */
    {
        client c;
        connect(c);
        reply r;
        EXPECT_EQ(c.login(kUser, "nope"), 1);
        EXPECT_EQ(c.login("other", kPwd), 1);
        EXPECT_EQ(c.login(kUser, kPwd, &r), 2);
        EXPECT_EQ(r.str("errno_str").rfind("Login failed 2 times, Please try again in ", 0), 0u)
            << r.str("errno_str");
        reply k;
        EXPECT_EQ(c.login_key(kUser, kPwd, &k), 0);
    }
}

/* The qsvp port is never shared: a socket asking for address and port
 * reuse cannot bind it beside the daemon. */
TEST_F(QsvpDaemon, PortCannotBeSharedAndStopClosesSessions)
{
    client c;
    connect(c);
    ASSERT_EQ(c.login(kUser, kPwd), 0);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    close(fd);

    /* The daemon's stop ends the running session. */
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    EXPECT_TRUE(c.closed_silently(10000));
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

/* Without a user, or with a user but no password, the qsvp server
 * listens on 127.0.0.1 and ::1 only, a configured address notwithstanding,
 * and warns naming what is missing; there the empty password still logs
 * in. With a user and its password it listens where it is told. */
TEST(QsvpListen, LoopbackOnlyWithoutUserOrPassword)
{
    const std::string v4_loop = "0100007F";
    const std::string v6_loop = "00000000000000000000000001000000";
    const std::string v4_any = "00000000";
    const std::string v6_any = "00000000000000000000000000000000";
    const std::string no_user = "qsvp has no user: listening on [127.0.0.1;::1] only; set "
                                "qsvp_server_user and qsvp_server_pwd in [qsvd] to listen on "
                                "other addresses";
    const std::string no_pwd = "qsvp user opuser has no password: listening on [127.0.0.1;::1] "
                               "only; set qsvp_server_pwd in [qsvd] of the ini file to listen "
                               "on other addresses";
    struct row {
        std::string qsvd;
        std::vector<std::string> want;
        const std::string *warn; /* the warn line, nullptr: none */
        const char *login_user;  /* logs in with an empty password, nullptr: not tried */
    };
    const row rows[] = {
        {"", {v6_loop, v4_loop}, &no_user, ""},
        {"qsvp_server_addr=0.0.0.0,::\n", {v6_loop, v4_loop}, &no_user, ""},
        {"qsvp_server_addr=0.0.0.0,::\nqsvp_server_user=opuser\n", {v6_loop, v4_loop}, &no_pwd,
         "opuser"},
        {"qsvp_server_addr=127.0.0.1\nqsvp_server_user=u\nqsvp_server_pwd=p\n", {v4_loop}, nullptr,
         nullptr},
        {"qsvp_server_addr=0.0.0.0,::\nqsvp_server_user=u\nqsvp_server_pwd=p\n", {v4_any, v6_any},
         nullptr, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.qsvd);
        tmp_dir dir;
        int port = zlxd_free_port();
        int dbg = zlxd_free_udp_port();
        int sys = zlxd_free_udp_port();
        ASSERT_TRUE(port > 0 && dbg > 0 && sys > 0);
        std::string ini = "[zlxd]\nzlx_db_dir=" + dir.path("db") +
                          "\nudp_dbglog_addr=127.0.0.1\nudp_syslog_addr=127.0.0.1\n"
                          "udp_dbglog_port=" + std::to_string(dbg) +
                          "\nudp_syslog_port=" + std::to_string(sys) +
                          "\n[qsvd]\nqsvp_server_port=" + std::to_string(port) + "\n" + r.qsvd;
        ASSERT_TRUE(dir.write("zlxd.ini", ini));
        zlxd_proc p;
        ASSERT_TRUE(p.start({"-c", dir.path("zlxd.ini"), "-l", "dbg"}, dir.str()));
        client c;
        ASSERT_TRUE(c.connect(port, 10000)) << p.err();
        if (r.login_user) {
            EXPECT_EQ(c.login(r.login_user, ""), 0);
        }
        std::vector<std::string> got = proc_net_tcp_listen_addrs(port);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, r.want);
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.wait_exit(), 0) << p.err();
        for (const std::string *line : {&no_user, &no_pwd})
            EXPECT_EQ(p.err().find(*line) != std::string::npos, r.warn == line) << p.err();
    }
}

/* The ports of the lines "tcp <name> [<addr>]:<port> listening" in text,
 * one per line, in order. */
std::vector<int> listening_ports(const std::string &text, const std::string &name,
                                 const std::string &addr)
{
    std::vector<int> ports;
    const std::string head = "tcp " + name + " [" + addr + "]:";
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        size_t end = text.find(" listening\n", at);
        if (end != std::string::npos)
            ports.push_back(atoi(text.c_str() + at + head.size()));
    }
    return ports;
}

/* Every TCP listener is named as it was bound, with its address and its
 * port; with qsvp_server_port 0 that is the port the system picked, which
 * a viewer then reaches. The consoles' ports of 0 keep them off. */
TEST(QsvpListen, ListenersAreNamedWithTheirBoundPorts)
{
    const std::string v6_loop = "0000:0000:0000:0000:0000:0000:0000:0001";
    for (bool consoles : {true, false}) {
        SCOPED_TRACE(consoles ? "consoles on" : "consoles off");
        tmp_dir dir;
        int dbg = zlxd_free_udp_port();
        int sys = zlxd_free_udp_port();
        int sh = consoles ? zlxd_free_port() : 0;
        int http = consoles ? zlxd_free_port() : 0;
        ASSERT_TRUE(dbg > 0 && sys > 0 && sh >= 0 && http >= 0);
        std::string ini = "[zlxd]\nzlx_db_dir=" + dir.path("db") +
                          "\nudp_dbglog_addr=127.0.0.1\nudp_syslog_addr=127.0.0.1\n"
                          "udp_dbglog_port=" + std::to_string(dbg) +
                          "\nudp_syslog_port=" + std::to_string(sys) +
                          "\n[qsvd]\nqsvp_server_port=0\n[debug]\nshell_server_port=" +
                          std::to_string(sh) + "\nhttp_server_port=" + std::to_string(http) + "\n";
        ASSERT_TRUE(dir.write("zlxd.ini", ini));
        zlxd_proc p;
        ASSERT_TRUE(p.start({"-c", dir.path("zlxd.ini")}, dir.str()));
        ASSERT_TRUE(p.wait_err("tcp qsv [" + v6_loop + "]:", ZLXD_READY_MS)) << p.err();
        ASSERT_TRUE(p.wait_err(" listening\n", 10000)) << p.err();
        std::vector<int> v4 = listening_ports(p.err(), "qsv", "127.0.0.1");
        std::vector<int> v6 = listening_ports(p.err(), "qsv", v6_loop);
        ASSERT_EQ(v4.size(), 1u) << p.err();
        EXPECT_EQ(v6, v4) << p.err();
        EXPECT_GT(v4[0], 0);
        client c;
        ASSERT_TRUE(c.connect(v4[0], 10000)) << p.err();
        EXPECT_EQ(c.login("", ""), 0);
        EXPECT_EQ(proc_net_tcp_listen_addrs(v4[0]).size(), 2u);

        std::vector<int> want_sh, want_http;
        if (consoles) {
            want_sh = {sh};
            want_http = {http};
        }
        for (const char *addr : {"127.0.0.1", v6_loop.c_str()}) {
            EXPECT_EQ(listening_ports(p.err(), "netsh", addr), want_sh) << p.err();
            EXPECT_EQ(listening_ports(p.err(), "dbg_http", addr), want_http) << p.err();
        }
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.wait_exit(), 0) << p.err();
    }
}

/* A log record with message msg and tag tag. */
zlx_send_pkt rec_pkt(const char *tag, const char *msg)
{
    zlx_send_pkt pk = zlx_test_pkt(1, 0, msg);
    pk.tag = tag;
    return pk;
}

/* One ioctl answer. */
struct io_reply {
    int got = 0;          /* 1 when answered */
    int32_t err = -99999;
    std::string text;
    int32_t olen = -1;
    qsvp::bytes packed;   /* "data" as sent */
    qsvp::bytes out;      /* unpacked (LZ4) to olen bytes */
    std::string layout;
};

/* The text of an output (up to its first NUL). */
std::string out_text(const io_reply &r)
{
    return std::string((const char *)r.out.data(), strnlen((const char *)r.out.data(), r.out.size()));
}

class QsvpData : public QsvpDaemon {
protected:
    std::string db() { return dir.path("db/zlx.db"); }

    /* Sends records until the first one is stored (the intake is ready),
     * then the others; waits until all are. */
    void store(const std::vector<std::pair<std::string, std::string>> &recs)
    {
        size_t before = stored_rows(db()).size();
        for (const auto &r : recs)
            ASSERT_TRUE(send(r.first, r.second));
        int64_t end = zlxd_now_ms() + ZLXD_READY_MS;
        while (stored_rows(db()).size() < before + recs.size() && zlxd_now_ms() < end)
            p.read_for(20);
        ASSERT_EQ(stored_rows(db()).size(), before + recs.size()) << p.err();
    }
    bool send(const std::string &tag, const std::string &msg)
    {
        return send_pkt(dbg, rec_pkt(tag.c_str(), msg.c_str()));
    }
    /* Probes until the writer has created the database and stored one,
     * then waits for the last probe sent: the intake hands records on in
     * the order they came, so once it is stored no probe can follow. */
    void wait_intake()
    {
        int64_t end = zlxd_now_ms() + ZLXD_READY_MS;
        int sent = 0;
        while (stored_rows(db()).empty() && zlxd_now_ms() < end) {
            send("probe", "probe " + std::to_string(++sent));
            p.read_for(50);
        }
        ASSERT_FALSE(stored_rows(db()).empty()) << p.err();
        const std::string last = "probe " + std::to_string(sent);
        auto has_last = [&] {
            for (const row_t &r : stored_rows(db()))
                if (row_msg(r) == last)
                    return true;
            return false;
        };
        while (!has_last() && zlxd_now_ms() < end + ZLXD_READY_MS)
            p.read_for(20);
        ASSERT_TRUE(has_last()) << p.err();
    }

    io_reply ioctl(client &c, int64_t fd, int cmd, const std::string &arg, int olen)
    {
        io_reply r;
        reply f;
        qsvp::bytes data(arg.begin(), arg.end());
        data.push_back(0);
        r.got = c.call(qsvp::C_IOCTL,
                       body().i64("fd", fd).i32("cmd", cmd).bin("data", data).i32("olen", olen), f);
        if (r.got != 1)
            return r;
        r.err = f.i32("errno");
        r.text = f.str("errno_str");
        r.olen = f.i32("olen");
        r.layout = f.layout();
        if (const qsvp::field *d = f.get("data"))
            r.packed = d->value;
        if (r.olen >= 0 && !qsvp::lz4_unpack(r.packed, (size_t)r.olen, r.out))
            r.out.assign(1, 0xEE); /* marks a broken packing */
        return r;
    }
    /* Polls sub-command cmd until its text is want; the last text. */
    std::string wait_text(client &c, int64_t fd, int cmd, const std::string &want)
    {
        std::string got;
        for (int i = 0; i < 500; i++) {
            io_reply r = ioctl(c, fd, cmd, "", 32);
            got = r.got == 1 ? out_text(r) : "<no reply>";
            if (got == want)
                break;
            p.read_for(20);
        }
        return got;
    }
    int64_t open(client &c, const std::string &path)
    {
        reply r;
        if (c.call(qsvp::C_OPEN, body().str("path", path), r) != 1)
            return -1;
        EXPECT_EQ(r.i32("errno"), 0) << r.str("errno_str");
        EXPECT_EQ(r.str("errno_str"), "ok");
        return r.i64("fd");
    }

    /* Connects c and logs the viewer in with LZ4 packing chosen: a client
     * ready for data sessions. */
    void viewer(client &c)
    {
        connect(c);
        ASSERT_EQ(c.login(kUser, kPwd), 0);
        ASSERT_EQ(ioctl(c, 0, 10001, "lz4", 0).err, 0);
    }
};

const char *kColumnInfo =
    "COLUMN_INFO\n\ncol_info\nindex\ttime\tlevel\tip\taddr\tuid\tname\tos\tarch\tbtime\t"
    "app_name\tapp_ver\tapp_stime\tpid\ttid\ttid_name\ttag\tfunc\tmsg\n"
    "I\tT\tS\tS\tS\tI\tS\tS\tS\tT\tS\tS\tT\tI\tI\tS\tS\tS\tM\n"
    "60\t212\t52\t132\t132\t132\t132\t68\t44\t156\t92\t68\t156\t52\t52\t132\t44\t84\t1292\n"
    "\nreport_info\ntime\tlevel\tip\taddr\tuid\tname\tos\tarch\tapp_name\tapp_ver\tpid\t"
    "tid\ttid_name\ttag\tfunc\tmsg\n\notype_info\n2\n";

/* The standard base64 of text with its NUL. */
std::string b64_nul(const std::string &text)
{
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = text + '\0', out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = (uint8_t)in[i] << 16;
        if (i + 1 < in.size())
            v |= (uint8_t)in[i + 1] << 8;
        if (i + 2 < in.size())
            v |= (uint8_t)in[i + 2];
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += i + 1 < in.size() ? a[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? a[v & 63] : '=';
    }
    return out;
}

TEST_F(QsvpData, RecordsSentOverUdpAreReadBackAndFollowed)
{
    wait_intake();
    store({{"even", "rec 0"}, {"odd", "rec 1"}, {"even", "rec 2"}, {"odd", "rec 3"}});
    size_t stored = stored_rows(db()).size();

    client c;
    connect(c);
    ASSERT_EQ(c.login(kUser, kPwd), 0);

    /* Nothing is answered before a codec is chosen. */
    ASSERT_TRUE(c.send(qsvp::C_IOCTL, body().i64("fd", 0).i32("cmd", 10005)
                                          .bin("data", {0}).i32("olen", 16)));
    EXPECT_TRUE(c.silent());

    io_reply pk = ioctl(c, 0, 10001, "lz4", 0);
    ASSERT_EQ(pk.got, 1);
    EXPECT_EQ(pk.layout, "errno:6,errno_str:4,olen:6,data:3");
    EXPECT_EQ(pk.err, 0);
    EXPECT_EQ(pk.text, "");
    EXPECT_EQ(pk.olen, 0);
    EXPECT_EQ(pk.packed.size(), 1u);

    /* Without a data session every session sub-command is refused, fd 0
     * included. */
    for (int cmd : {10002, 10003, 10005, 10007, 10008}) {
        io_reply r = ioctl(c, 0, cmd, "", 16);
        EXPECT_EQ(r.err, 1) << cmd;
        EXPECT_EQ(r.text, "Is not the correct handle") << cmd;
        EXPECT_EQ(r.olen, 0) << cmd;
    }

    /* Handles number the daemon's data sessions: 1 is its first. */
    int64_t fd = open(c, "main");
    ASSERT_EQ(fd, 1);
    EXPECT_EQ(wait_text(c, fd, 10005, "1"), "1");
    EXPECT_EQ(wait_text(c, fd, 10007, std::to_string(stored)), std::to_string(stored));

    /* GET_READY: olen bytes, the text and zeros after it. */
    io_reply ready = ioctl(c, fd, 10005, "", 16);
    EXPECT_EQ(ready.err, 0);
    EXPECT_EQ(ready.olen, 16);
    EXPECT_EQ(ready.out, qsvp::bytes({'1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    io_reply ready0 = ioctl(c, fd, 10005, "", 0);
    EXPECT_EQ(ready0.olen, 0);
    EXPECT_EQ(ready0.out.size(), 0u);
    io_reply count = ioctl(c, fd, 10007, "", 65536);
    ASSERT_EQ(count.out.size(), 65536u);
    EXPECT_EQ(out_text(count), std::to_string(stored));
    size_t nonzero = 0;
    for (size_t i = out_text(count).size(); i < count.out.size(); i++)
        nonzero += count.out[i] != 0;
    EXPECT_EQ(nonzero, 0u);

    io_reply cols = ioctl(c, fd, 10002, "", 0);
    EXPECT_EQ(cols.err, 0);
    EXPECT_EQ(cols.olen, (int32_t)strlen(kColumnInfo) + 1);
    EXPECT_EQ(std::string((const char *)cols.out.data(), cols.out.size()),
              std::string(kColumnInfo) + '\0');

    /* Rows: 19 fields, the message as base64 with its NUL. */
    io_reply items = ioctl(c, fd, 10008, std::to_string(stored - 4) + " 4", 0);
    EXPECT_EQ(items.err, 0);
    std::string text = out_text(items);
    EXPECT_EQ(items.olen, (int32_t)text.size() + 1);
    ASSERT_EQ(text.rfind("ITEM_INFO\n\nitem_data\n", 0), 0u);
    std::string rest = text.substr(21);
    for (int i = 0; i < 4; i++) {
        size_t nl = rest.find('\n');
        ASSERT_NE(nl, std::string::npos) << text;
        std::string line = rest.substr(0, nl);
        rest = rest.substr(nl + 1);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 18) << line;
        std::string msg = "rec " + std::to_string(i);
        EXPECT_EQ(line.substr(line.rfind('\t') + 1), b64_nul(msg)) << line;
        EXPECT_NE(line.find(i % 2 ? "\todd\t" : "\teven\t"), std::string::npos) << line;
    }
    EXPECT_EQ(rest, "");
    const std::string head = "ITEM_INFO\n\nitem_data\n";
    for (std::string arg : {std::string("5 0"), std::to_string(stored) + " 3", std::string("-2 3")}) {
        io_reply r = ioctl(c, fd, 10008, arg, 0);
        EXPECT_EQ(r.err, 0) << arg;
        EXPECT_EQ(r.olen, (int32_t)head.size() + 1) << arg;
        EXPECT_EQ(out_text(r), head) << arg;
    }

    /* Refusals: a wrong handle, unknown sub-commands, an olen beyond a
     * frame. */
    struct {
        int64_t fd;
        int cmd;
        int olen;
        const char *text;
    } refused[] = {
        {fd + 1, 10002, 0, "Is not the correct handle"},
        {fd, 10006, 0, "cmd=10006 unsupported command"},
        {fd, 12345, 16, "cmd=12345 unsupported command"},
        {fd, 10005, 0x7fffffff, "olen=2147483647 out of range"},
        {fd, 10005, -1, "olen=-1 out of range"},
    };
    for (const auto &x : refused) {
        io_reply r = ioctl(c, x.fd, x.cmd, "", x.olen);
        EXPECT_EQ(r.err, 1) << x.text;
        EXPECT_EQ(r.text, x.text);
        EXPECT_EQ(r.olen, 0) << x.text;
        EXPECT_EQ(r.out.size(), 0u) << x.text;
    }

    /* Records sent after the open appear while the session follows. */
    store({{"odd", "rec 4"}, {"even", "rec 5"}});
    EXPECT_EQ(wait_text(c, fd, 10007, std::to_string(stored + 2)), std::to_string(stored + 2));

    /* A new filter: answered at once, applied by its pass. */
    io_reply sf = ioctl(c, fd, 10003, "tag == odd\n", 8);
    EXPECT_EQ(sf.err, 0) << sf.text;
    EXPECT_EQ(sf.olen, 8);
    EXPECT_EQ(sf.out, qsvp::bytes(8, 0));
    EXPECT_EQ(wait_text(c, fd, 10005, "1"), "1");
    EXPECT_EQ(wait_text(c, fd, 10007, "3"), "3");

    /* Rule texts that are refused keep the filter in force. */
    for (const char *rules : {"@include /dev/zero\n", "tag ?? odd\n"}) {
        io_reply r = ioctl(c, fd, 10003, rules, 0);
        EXPECT_EQ(r.err, 1) << rules;
        EXPECT_FALSE(r.text.empty()) << rules;
        EXPECT_EQ(r.olen, 0);
    }
    EXPECT_EQ(ioctl(c, fd, 10003, "@include /dev/zero\n", 0).text,
              "include [/dev/zero] is not allowed");
    EXPECT_EQ(wait_text(c, fd, 10007, "3"), "3");
    store({{"odd", "rec 6"}, {"even", "rec 7"}});
    EXPECT_EQ(wait_text(c, fd, 10007, "4"), "4");

    /* GET_FILTER answers zeros of olen bytes; the "none" codec. */
    io_reply none = ioctl(c, fd, 10001, "none", 0);
    EXPECT_EQ(none.err, 0);
    EXPECT_EQ(none.packed.size(), 0u);
    reply gf;
    ASSERT_EQ(c.call(qsvp::C_IOCTL, body().i64("fd", fd).i32("cmd", 10004).bin("data", {0})
                                        .i32("olen", 4), gf), 1);
    EXPECT_EQ(gf.i32("errno"), 0);
    EXPECT_EQ(gf.i32("olen"), 4);
    EXPECT_EQ(gf.get("data")->value, qsvp::bytes(4, 0));

    /* The argument is read within its value: a name without its NUL. An
     * unknown codec is answered with empty data and leaves none chosen. */
    reply raw;
    ASSERT_EQ(c.call(qsvp::C_IOCTL, body().i64("fd", 0).i32("cmd", 10001)
                                        .bin("data", {'l', 'z', '4'}).i32("olen", 0), raw), 1);
    EXPECT_EQ(raw.i32("errno"), 0);
    EXPECT_EQ(raw.get("data")->value.size(), 1u);
    io_reply bogus = ioctl(c, 0, 10001, "bogus", 0);
    EXPECT_EQ(bogus.err, 1);
    EXPECT_EQ(bogus.text, "sdcomp_open failed");
    EXPECT_EQ(bogus.packed.size(), 0u);
    ASSERT_TRUE(c.send(qsvp::C_IOCTL, body().i64("fd", fd).i32("cmd", 10005)
                                          .bin("data", {0}).i32("olen", 16)));
    EXPECT_TRUE(c.silent());

    /* A second open replaces the first; close, then the handle is gone. */
    int64_t fd2 = open(c, "main?filt=tag%20%3D%3D%20even");
    ASSERT_EQ(fd2, 2);
    /* The earlier data session is closed, not left behind: its opener has
     * ended (the first opener to end in this daemon). */
    EXPECT_TRUE(p.wait_err("open_thread(): <==")) << p.err().size();
    ASSERT_EQ(ioctl(c, 0, 10001, "lz4", 0).err, 0);
    EXPECT_EQ(ioctl(c, fd, 10007, "", 16).text, "Is not the correct handle");
    EXPECT_EQ(wait_text(c, fd2, 10005, "1"), "1");
    EXPECT_EQ(wait_text(c, fd2, 10007, "4"), "4");
    reply cl;
    ASSERT_EQ(c.call(qsvp::C_CLOSE, body().i64("fd", fd2), cl), 1);
    EXPECT_EQ(cl.i32("errno"), 0);
    io_reply gone = ioctl(c, fd2, 10007, "", 16);
    EXPECT_EQ(gone.text, "Is not the correct handle");

    ASSERT_TRUE(c.send(qsvp::C_EXIT, body()));
    EXPECT_TRUE(c.closed_silently());
}

/* A filter pattern that would take gigabytes to compile, in an open's
 * filter and in a new filter, is refused and logged with the pattern: the
 * filter passes nothing and the daemon stays well within 64 MB. */
TEST_F(QsvpData, CostlyFilterPatternsAreRefusedAndTheDaemonStaysSmall)
{
    wait_intake();
    store({{"x", "xxxx"}});
    client c;
    ASSERT_NO_FATAL_FAILURE(viewer(c));

    std::string in_open = "main?filt=msg%20match%20x";
    for (int i = 0; i < 20; i++)
        in_open += "%2B";
    int64_t fd = open(c, in_open);
    ASSERT_NE(fd, 0);
    EXPECT_EQ(wait_text(c, fd, 10005, "1"), "1");
    EXPECT_EQ(wait_text(c, fd, 10007, "0"), "0");
    EXPECT_TRUE(p.wait_err("adjacent repetition operators: regex 'x" + std::string(20, '+') + "'"));

    const std::string costly = "x" + std::string(21, '+');
    io_reply sf = ioctl(c, fd, 10003, "msg match '" + costly + "'\n", 8);
    EXPECT_EQ(sf.err, 0) << sf.text;
    EXPECT_EQ(wait_text(c, fd, 10005, "1"), "1");
    EXPECT_EQ(wait_text(c, fd, 10007, "0"), "0");
    EXPECT_TRUE(p.wait_err("adjacent repetition operators: regex '" + costly + "'"));

    long peak = proc_status_kb("VmHWM", p.pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 64 * 1024 * MEM_BOUND_FACTOR) << "peak resident kB";
}

/* The thread that logged the last line holding what (its function and
 * text): the daemon's log names the thread's id in brackets before the
 * function. -1 when there is no such line. */
long logged_tid(const std::string &log, const std::string &what)
{
    size_t at = log.rfind("] " + what);
    size_t open = at == std::string::npos ? std::string::npos : log.rfind('[', at);
    return open == std::string::npos ? -1 : atol(log.c_str() + open + 1);
}

/* How thread tid of process pid runs, as the start line says it: "real-
 * time priority N (SCHED_RR)", "nice N (SCHED_OTHER)" or "nice N
 * (SCHED_OTHER, a time slice of S us)": the policy and nice value from
 * /proc, the priority and slice from the scheduler's attributes. */
std::string sched_text(long pid, long tid)
{
    os_thread_sched a = {};
    thread_sched s = thread_sched_of(pid, tid);
    if (!s.read || os_thread_sched_read((uint32_t)tid, &a) != 0)
        return "unreadable";
    if (s.policy == SCHED_RR)
        return "real-time priority " + std::to_string(a.rt_prio) + " (SCHED_RR)";
    std::string text = "nice " + std::to_string(s.nice) +
                       (s.policy == SCHED_OTHER ? " (SCHED_OTHER" : " (?");
    if (a.slice_us)
        text += ", a time slice of " + std::to_string(a.slice_us) + " us";
    return text + ")";
}

/* The daemon's threads as the system runs them, and its start line
 * naming what the intake and the writer got: as root they run real-time
 * at priority 1 and the readers (the session's own thread and its list's
 * loader) at the daemon's weight; where the daemon could not raise them
 * (nobody) they run at its weight and the readers 5 nice steps below it.
 * The checkpointer keeps the daemon's priority in both. */
class QsvpWeights : public QsvpData {
protected:
    void check_thread_weights();
};

void QsvpWeights::check_thread_weights()
{
    wait_intake();
    store({{"even", "rec 0"}, {"odd", "rec 1"}});
    client c;
    ASSERT_NO_FATAL_FAILURE(viewer(c));
    int64_t fd = open(c, "main");
    ASSERT_EQ(wait_text(c, fd, 10005, "1"), "1");
    ASSERT_TRUE(p.wait_err("open_thread(): ==>")) << p.err();
    ASSERT_TRUE(p.wait_err("threads: the intake runs at")) << p.err();
    const thread_sched daemon = thread_sched_of(p.pid(), p.pid());
    ASSERT_TRUE(daemon.read);
    const long intake = logged_tid(p.err(), "sock_listen_proc(): ==>");
    const long writer = logged_tid(p.err(), "db_worker_thread(): ==>");
    ASSERT_GT(intake, 0) << p.err();
    ASSERT_GT(writer, 0) << p.err();
    const std::string line = "threads: the intake runs at " + sched_text(p.pid(), intake) +
                             ", the writer at " + sched_text(p.pid(), writer) + "; ";
    EXPECT_NE(p.err().find(line), std::string::npos) << line << "\n" << p.err();

    const bool raised = sched_text(p.pid(), intake).rfind(
                            "nice " + std::to_string(daemon.nice) + " (SCHED_OTHER", 0) != 0;
    /* a root daemon may raise them; nobody, without a nice limit, may not */
    if (geteuid() == 0 && !as_nobody) {
        EXPECT_TRUE(raised) << p.err();
    }
    struct rlimit rt = {}, ni = {};
    if (as_nobody && getrlimit(RLIMIT_RTPRIO, &rt) == 0 && getrlimit(RLIMIT_NICE, &ni) == 0 &&
        rt.rlim_cur == 0 && ni.rlim_cur == 0) {
        EXPECT_FALSE(raised) << p.err();
    }
    const int reader_nice = raised ? daemon.nice : std::min(daemon.nice + 5, 19);
    EXPECT_TRUE(p.wait_err(raised ? "readers run at the daemon's own weight"
                                  : "readers run 5 nice steps below the daemon"))
        << p.err();
    const struct {
        const char *logged; /* the thread's line */
        int nice, policy;
    } threads[] = {
        {"db_ckpt_thread(): ==>", daemon.nice, SCHED_OTHER},
        {"cli_thread(): ip=", reader_nice, SCHED_OTHER},
        {"open_thread(): ==>", reader_nice, SCHED_OTHER},
    };
    for (const auto &t : threads) {
        long tid = logged_tid(p.err(), t.logged);
        ASSERT_GT(tid, 0) << t.logged << "\n" << p.err();
        thread_sched s = thread_sched_of(p.pid(), tid);
        ASSERT_TRUE(s.read) << t.logged;
        EXPECT_EQ(s.nice, t.nice) << t.logged;
        EXPECT_EQ(s.policy, t.policy) << t.logged;
    }
}

TEST_F(QsvpWeights, ReadBackAndNamedInTheStartLine)
{
    check_thread_weights();
}

/* The same daemon run by an ordinary user (nobody, its folder its own). */
class QsvpWeightsNobody : public QsvpWeights {
protected:
    QsvpWeightsNobody() { as_nobody = true; }
};

TEST_F(QsvpWeightsNobody, ReadBackAndNamedInTheStartLine)
{
    check_thread_weights();
}

/* A stop ends the viewers' readers first, while the intake and the
 * writer still run, and then those two: records sent before the stop are
 * all stored, or each one is told in a line (none is lost unseen). The
 * daemon's own lines tell the order: the opener's end comes before the
 * event thread's and the writer's. */
TEST_F(QsvpData, StopEndsTheReadersFirstAndKeepsWhatWasSent)
{
    wait_intake();
    client c;
    ASSERT_NO_FATAL_FAILURE(viewer(c));
    int64_t fd = open(c, "main");
    ASSERT_EQ(wait_text(c, fd, 10005, "1"), "1");
    const size_t before = stored_rows(db()).size();
    const int sent = 300;
    for (int i = 0; i < sent; i++)
        ASSERT_TRUE(send("late", "sent before the stop " + std::to_string(i)));
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    ASSERT_EQ(p.wait_exit(), 0) << p.err();
    const std::string log = p.err();
    const size_t opener = log.find("open_thread(): <==");
    const size_t intake = log.find("sock_listen_proc(): <==");
    const size_t writer = log.find("db_worker_thread(): <==");
    ASSERT_NE(opener, std::string::npos) << log;
    ASSERT_NE(intake, std::string::npos) << log;
    ASSERT_NE(writer, std::string::npos) << log;
    EXPECT_LT(opener, intake) << log;
    EXPECT_LT(opener, writer) << log;
    EXPECT_EQ(log.find("had not ended"), std::string::npos) << log;
    uint64_t told = 0;
    for (const char *line : {" records not stored at stop", " records dropped at the stop",
                             " records dropped by the full ring",
                             " records lost in the full receive buffer"})
        for (uint64_t n : told_counts(log, line))
            told += n;
    EXPECT_EQ(stored_rows(db()).size() - before + told, (uint64_t)sent) << log;
}

/* With a list memory budget of 1 MiB only one data session fits: the
 * second "open" is refused with the budget's result and text, and the
 * setting shows in "-p". */
class QsvpBudget : public QsvpData {
protected:
    QsvpBudget() { qsvd_extra = "list_memory_mb=1\n"; }
};

TEST_F(QsvpBudget, OpenBeyondTheListMemoryBudgetIsRefused)
{
    wait_intake();
    client a, b;
    connect(a);
    connect(b);
    ASSERT_EQ(a.login(kUser, kPwd), 0);
    ASSERT_EQ(b.login(kUser, kPwd), 0);
    EXPECT_EQ(open(a, "main"), 1);
    reply r;
    ASSERT_EQ(b.call(qsvp::C_OPEN, body().str("path", "main"), r), 1);
    EXPECT_EQ(r.i32("errno"), 28);
    EXPECT_EQ(r.str("errno_str"), "no room for another list: 1 lists share list_memory_mb=1");
    EXPECT_EQ(r.i64("fd"), 0);
    EXPECT_TRUE(p.wait_err("open refused: 1 lists share list_memory_mb=1")) << p.err();
}

}  // namespace
