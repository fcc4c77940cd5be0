/* The qsvp server in this process, driven by the independent test client:
 * frame checks and their results, the login gate, password and key logins
 * with the lockout, exact reply layouts, the bytes of every error reply,
 * the session commands, unparsable requests, receive-buffer growth, the
 * client limit and the stop. */
#include "libqsvd/qsvd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/hex_bytes.h"
#include "common/list_memory.h"
#include "common/log_capture.h"
#include "common/qsvp_client.h"
#include "common/refusal_lines.h"
#include "libnet/sock_event.h"
#include "libnet/sock_srv.h"
#include "libpal/env/malloc.h"
#include "libpwd/libpwd.h"
#include "libqsvd/qsv.h"
#include "libqsvd/qv_ctx.h"
#include "libvlist/vlist_fixture.h"

using qsvp::body;
using qsvp::client;
using qsvp::reply;

namespace {

/* The log line may follow the reply that the client already has. */
bool logged(const std::string &text)
{
    for (int i = 0; i < 2500 && !log_capture::has(text); i++)
        usleep(2000);
    return log_capture::has(text);
}

const char *kUser = "viewer";
const char *kPwd = "s3cret";

class QsvdServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(sock_env_init(), 0);
        qsvd_init();
        qsv_add_file("main", "/nonexistent/zlx.db");
        port = qsvp::free_port();
        ASSERT_GT(port, 0);
        qsvd_conf.qsvp_server_addr = os_strdup("127.0.0.1");
        qsvd_conf.qsvp_server_port = (uint32_t)port;
        qsvd_conf.qsvp_server_user = os_strdup(kUser);
        qsvd_conf.qsvp_server_pwd = os_strdup(kPwd);
        qsvd_conf.login_fail_count = 2;
        qsvd_conf.login_fail_wait_m = 5;
    }
    void start() { ASSERT_EQ(qsvd_start_server(qsvd_conf.list_memory_mb, qsv_region_bytes(qsvd_conf.list_memory_mb)), 0); }
    /* Runs each row on c in order: the reply's whole body must be the row's
     * bytes, or no reply may come for a row without bytes. */
    struct exchange {
        const char *what;
        uint16_t code;
        body req;
        const char *hex;  /* nullptr: no reply, the session goes on */
    };
    void expect_replies(client &c, const std::vector<exchange> &rows)
    {
        for (const exchange &x : rows) {
            SCOPED_TRACE(x.what);
            ASSERT_TRUE(c.send(x.code, x.req));
            if (!x.hex) {
                EXPECT_TRUE(c.silent());
                continue;
            }
            reply r;
            ASSERT_EQ(c.read(r), 1);
            EXPECT_EQ(std::string((const char *)r.magic, 3), "QVT");
            EXPECT_EQ(r.code, 255);
            EXPECT_EQ(r.attr, hx(x.hex));
        }
    }
    void TearDown() override
    {
        qsvd_stop_server();
        qsvd_exit();
        sock_env_exit();
    }
    void connect(client &c)
    {
        ASSERT_TRUE(c.connect(port));
    }
    void login(client &c)
    {
        connect(c);
        ASSERT_EQ(c.login(kUser, kPwd), 0);
    }

    int port = -1;
};

/* Frames that end the session without any reply, and what the server logs. */
TEST_F(QsvdServer, BrokenFramesEndTheSessionSilently)
{
    start();
    log_capture cap;
    struct row {
        const char *what;
        qsvp::bytes frame;
        const char *log;
    };
    qsvp::bytes init = body().str("user", kUser).str("passwd", kPwd).attr();
    std::vector<row> rows = {
        {"magic QXT", qsvp::frame(1, init, 1, "QXT"), "magic error 51 58 54"},
        {"raw length 0", qsvp::frame(1, {0, 0, 0, 0}), "recv_len=0 < 4"},
        {"short head", {'Q', 'V', 'T', 1, 0, 1, 0, 1, 0}, "recv head_data len=9 need=12"},
        {"short body", qsvp::frame(1, {0, 0, 0, 40, 1, 2, 3, 4}), "net_read len=4 need=36"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        client c;
        connect(c);
        ASSERT_TRUE(c.send_raw(r.frame));
        if (std::string(r.what) == "short head" || std::string(r.what) == "short body")
            shutdown(c.fd(), SHUT_WR);
        EXPECT_TRUE(c.closed_silently());
        EXPECT_TRUE(logged(r.log));
    }
    EXPECT_TRUE(logged("ret=2 RET_DATA_ERROR"));
}

/* Before a login only "init", "init2" and "init3" pass; after it an unknown
 * code is answered and the session goes on. */
TEST_F(QsvdServer, LoginGateAndUnknownCodes)
{
    start();
    log_capture cap;
    for (int code : {(int)qsvp::C_IOCTL, (int)qsvp::C_OPEN, (int)qsvp::C_CLOSE, (int)qsvp::C_EXIT, 99}) {
        SCOPED_TRACE(code);
        client c;
        connect(c);
        ASSERT_TRUE(c.send((uint16_t)code, body().str("path", "main").i64("fd", 0)));
        EXPECT_TRUE(c.closed_silently());
    }
    EXPECT_TRUE(logged("ip=127.0.0.1 cmd=ioctl error: need to be certified first "));
    EXPECT_TRUE(logged("ip=127.0.0.1 cmd= error: need to be certified first "));

    client c;
    login(c);
    reply a, b;
    ASSERT_EQ(c.call(99, body(), a), 1);
    EXPECT_EQ(a.i32("errno"), 1);
    EXPECT_EQ(a.str("errno_str"), "unsupported commands");
    EXPECT_TRUE(logged("error: unsupported code = 99"));
    ASSERT_EQ(c.call(1234, body(), b), 1);
    EXPECT_EQ(b.str("errno_str"), "unsupported commands");
    /* Frame head of every reply, and a counter shared by all frames sent. */
    for (const reply *r : {&a, &b}) {
        EXPECT_EQ(std::string((const char *)r->magic, 3), "QVT");
        EXPECT_EQ(r->ver, 1);
        EXPECT_EQ(r->code, 255);
        EXPECT_EQ(r->id, 2);
        EXPECT_FALSE(r->extended);
        EXPECT_EQ(r->layout(), "errno:6,errno_str:4");
    }
    EXPECT_EQ((uint16_t)(a.seq + 1), b.seq);

    /* "exit" ends the session without a reply. */
    ASSERT_TRUE(c.send(qsvp::C_EXIT, body()));
    EXPECT_TRUE(c.closed_silently());
}

TEST_F(QsvdServer, PasswordLoginAndLockout)
{
    start();
    char sha[128];
    libpwd_sha_pwd(kPwd, sha, sizeof(sha));
    struct row {
        const char *user, *pwd;
        int err;
        const char *text;
    };
    /* Each row on its own connection; successes clear the address's
     * failures, so the wrong rows never reach the limit of 2 here. */
    std::vector<row> rows = {
        {kUser, kPwd, 0, ""},
        {kUser, sha, 0, ""},
        {kUser, "wrong", 1, "Wrong user or password"},
        {kUser, kPwd, 0, ""},
        {"nobody", kPwd, 1, "Wrong user or password"},
        {kUser, kPwd, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.user) + "/" + r.pwd);
        client c;
        connect(c);
        reply rep;
        ASSERT_EQ(c.login(r.user, r.pwd, &rep), r.err);
        EXPECT_EQ(rep.str("errno_str"), r.text);
        EXPECT_EQ(rep.layout(), "errno:6,errno_str:4");
        /* Only a successful login opens the gate. */
        reply u;
        if (r.err == 0) {
            ASSERT_EQ(c.call(99, body(), u), 1);
        } else {
            ASSERT_TRUE(c.send(99, body()));
            EXPECT_TRUE(c.closed_silently());
        }
    }

    /* Two failures lock the address: then even the right password gets
     * errno 2 with the lock text, and the session stays uncertified. */
    client c;
    connect(c);
    EXPECT_EQ(c.login(kUser, "bad1"), 1);
    EXPECT_EQ(c.login(kUser, "bad2"), 1);
    reply locked;
    EXPECT_EQ(c.login(kUser, kPwd, &locked), 2);
    EXPECT_EQ(locked.str("errno_str").rfind("Login failed 2 times, Please try again in ", 0), 0u)
        << locked.str("errno_str");
    EXPECT_NE(locked.str("errno_str").find(" minutes"), std::string::npos);
    ASSERT_TRUE(c.send(qsvp::C_OPEN, body().str("path", "main")));
    EXPECT_TRUE(c.closed_silently());
}

TEST_F(QsvdServer, KeyLoginWithCertificate)
{
    start();
    client c;
    connect(c);
    for (int32_t ver : {0, -3, 1, 7}) {
        reply r;
        ASSERT_EQ(c.call(qsvp::C_INIT2, body().str("user", kUser).i32("ver", ver), r), 1);
        EXPECT_EQ(r.layout(), "ver:6,errno:6,cert:4,errno_str:4");
        EXPECT_EQ(r.i32("ver"), ver < 1 ? ver : 1);
        EXPECT_EQ(r.i32("errno"), 0);
        EXPECT_EQ(r.str("errno_str"), "");
        std::string cert = r.str("cert");
        ASSERT_EQ(cert.size(), 256u);
        EXPECT_EQ(cert.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    /* The key of the last certificate issued: an older one or a wrong one
     * is refused without ending the session. */
    reply r3;
    ASSERT_EQ(c.call(qsvp::C_INIT3, body().str("lkey", std::string(40, 'a')), r3), 1);
    EXPECT_EQ(r3.i32("errno"), 1);
    EXPECT_EQ(r3.str("errno_str"), "Wrong user or password");
    EXPECT_EQ(c.login_key(kUser, kPwd, &r3), 0);
    EXPECT_EQ(r3.layout(), "errno:6,errno_str:4");
    EXPECT_EQ(r3.str("errno_str"), "");
    reply u;
    ASSERT_EQ(c.call(99, body(), u), 1);

    /* A wrong user gets no certificate and stays outside. */
    client w;
    connect(w);
    reply r;
    ASSERT_EQ(w.call(qsvp::C_INIT2, body().str("user", "nobody").i32("ver", 7), r), 1);
    EXPECT_EQ(r.i32("ver"), 1);
    EXPECT_EQ(r.i32("errno"), 1);
    EXPECT_EQ(r.str("cert"), "");
    EXPECT_EQ(r.str("errno_str"), "Wrong user or password");
    ASSERT_TRUE(w.send(qsvp::C_OPEN, body().str("path", "main")));
    EXPECT_TRUE(w.closed_silently());
}

/* "init3" never certifies a session to which no key was issued, and an
 * empty key is refused after "init2" too. */
TEST_F(QsvdServer, EmptyOrUnissuedKeyIsRefused)
{
    start();
    for (const char *key : {"", "x"}) {
        SCOPED_TRACE(key);
        client c;
        connect(c);
        reply r;
        ASSERT_EQ(c.call(qsvp::C_INIT3, body().str("lkey", key), r), 1);
        EXPECT_EQ(r.i32("errno"), 1);
        EXPECT_EQ(r.str("errno_str"), "Wrong user or password");
        ASSERT_TRUE(c.send(99, body()));
        EXPECT_TRUE(c.closed_silently());
    }
    client c;
    connect(c);
    reply r2, r3;
    ASSERT_EQ(c.call(qsvp::C_INIT2, body().str("user", kUser).i32("ver", 1), r2), 1);
    ASSERT_EQ(r2.i32("errno"), 0);
    ASSERT_EQ(c.call(qsvp::C_INIT3, body().str("lkey", ""), r3), 1);
    EXPECT_EQ(r3.i32("errno"), 1);
    ASSERT_TRUE(c.send(99, body()));
    EXPECT_TRUE(c.closed_silently());
}

/* Requests that lack a field or carry it with another type get no reply;
 * the session goes on. Raw lengths 1 to 3 are bodies without fields. */
TEST_F(QsvdServer, UnparsableRequestsGetNoReply)
{
    start();
    log_capture cap;
    client c;
    connect(c);
    std::vector<std::pair<uint16_t, body>> bad = {
        {qsvp::C_INIT, body().str("user", kUser)},
        {qsvp::C_INIT, body().str("user", kUser).i32("passwd", 5)},
        {qsvp::C_INIT2, body().str("user", kUser).i64("ver", 1)},
        {qsvp::C_INIT3, body().bin("lkey", {'a', 'b'})},
        {qsvp::C_INIT3, body()},
    };
    for (auto &b : bad) {
        ASSERT_TRUE(c.send(b.first, b.second));
        EXPECT_TRUE(c.silent());
    }
    for (uint8_t raw : {1, 2, 3}) {
        ASSERT_TRUE(c.send_raw(qsvp::frame(qsvp::C_INIT, {0, 0, 0, raw})));
        EXPECT_TRUE(c.silent());
    }
    /* A raw length of 5 makes a frame of 8 + 8 bytes. */
    ASSERT_TRUE(c.send_raw(qsvp::frame(qsvp::C_INIT, {0, 0, 0, 5, 0xAA, 0, 0, 0})));
    EXPECT_TRUE(c.silent());
    EXPECT_EQ(c.login(kUser, kPwd), 0);

    /* The same after the login for "open" and "close". */
    ASSERT_TRUE(c.send(qsvp::C_OPEN, body().i32("path", 1)));
    EXPECT_TRUE(c.silent());
    ASSERT_TRUE(c.send(qsvp::C_CLOSE, body().i32("fd", 1)));
    EXPECT_TRUE(c.silent());
    EXPECT_TRUE(logged("parse data error"));
    reply r;
    ASSERT_EQ(c.call(99, body(), r), 1);
}

TEST_F(QsvdServer, OpenAndCloseReplies)
{
    start();
    client c;
    login(c);
    struct row {
        const char *path, *text;
    };
    std::vector<row> rows = {
        {"nosuch", "[nosuch] does not exist"},
        {"nosuch?filt=level>1", "[nosuch] does not exist"},
        {"main", "No such file or directory"},
    };
    for (const row &o : rows) {
        SCOPED_TRACE(o.path);
        reply r;
        ASSERT_EQ(c.call(qsvp::C_OPEN, body().str("path", o.path), r), 1);
        EXPECT_EQ(r.layout(), "errno:6,errno_str:4,fd:5");
        EXPECT_EQ(r.i32("errno"), 1);
        EXPECT_EQ(r.str("errno_str"), o.text);
        EXPECT_EQ(r.i64("fd"), 0);
    }
    /* No data session is open: no handle matches, 0 included. */
    for (int64_t fd : {(int64_t)0, (int64_t)1, (int64_t)0x7fff12345678}) {
        SCOPED_TRACE(fd);
        reply r;
        ASSERT_EQ(c.call(qsvp::C_CLOSE, body().i64("fd", fd), r), 1);
        EXPECT_EQ(r.layout(), "errno:6,errno_str:4");
        EXPECT_EQ(r.i32("errno"), -38);
        EXPECT_EQ(r.str("errno_str"), "");
    }
}

/* The bytes of every refusal and error reply, and the requests that get
 * none, on one session from before its login to its ioctls. */
TEST_F(QsvdServer, ErrorRepliesByteForByte)
{
    vlist_db db;
    ASSERT_TRUE(db.ok());
    db.add_rows(0, 6);
    qsv_add_file("db", db.path().c_str());
    qsvd_conf.login_fail_count = 0;  /* refusals must not lock the address */
    start();
    client c;
    connect(c);
    auto io = [](int64_t fd, int32_t cmd, const std::string &arg, int32_t olen) {
        qsvp::bytes data(arg.begin(), arg.end());
        data.push_back(0);
        return body().i64("fd", fd).i32("cmd", cmd).bin("data", data).i32("olen", olen);
    };
    const char *wrong =
        "02 00 00 3c | 86 00 00 10 0005 'errno' 00 00000001"
        " | 84 00 00 27 0009 'errno_str' 00 'Wrong user or password' 00 00";
    expect_replies(c, {
        {"init, wrong password", qsvp::C_INIT, body().str("user", kUser).str("passwd", "x"), wrong},
        {"init2, wrong user", qsvp::C_INIT2, body().str("user", "nobody").i32("ver", 7),
         "02 00 00 5c | 86 00 00 10 0003 'ver' 00 0000 00000001"
         " | 86 00 00 10 0005 'errno' 00 00000001 | 84 00 00 0d 0004 'cert' 00 00 00 000000"
         " | 84 00 00 27 0009 'errno_str' 00 'Wrong user or password' 00 00"},
        {"init3, no key issued", qsvp::C_INIT3, body().str("lkey", ""), wrong},
        {"init without passwd", qsvp::C_INIT, body().str("user", kUser), nullptr},
        {"init2 with an int64 ver", qsvp::C_INIT2, body().str("user", kUser).i64("ver", 1), nullptr},
        {"init3 without lkey", qsvp::C_INIT3, body(), nullptr},
    });
    ASSERT_EQ(c.login(kUser, kPwd), 0);

    const char *unsupported =
        "02 00 00 3c | 86 00 00 10 0005 'errno' 00 00000001"
        " | 84 00 00 25 0009 'errno_str' 00 'unsupported commands' 00 000000";
    const char *denied =
        "02 00 00 28 | 86 00 00 10 0005 'errno' 00 ffffffda | 84 00 00 11 0009 'errno_str' 00 00 000000";
    const char *olen_data = " | 86 00 00 10 0004 'olen' 00 00 00000000 | 83 00 00 0c 0004 'data' 00 00";
    std::string pack_failed = std::string("02 00 00 54 | 86 00 00 10 0005 'errno' 00 00000001"
        " | 84 00 00 23 0009 'errno_str' 00 'sdcomp_open failed' 00 00") + olen_data;
    std::string pack_ok = std::string("02 00 00 44 | 86 00 00 10 0005 'errno' 00 00000000"
        " | 84 00 00 11 0009 'errno_str' 00 00 000000") + olen_data;
    std::string refused = std::string("02 00 00 60 | 86 00 00 10 0005 'errno' 00 00000001"
        " | 84 00 00 2e 0009 'errno_str' 00 'cmd=10006 unsupported command' 00 0000") + olen_data;
    std::string handle = std::string("02 00 00 5c | 86 00 00 10 0005 'errno' 00 00000001"
        " | 84 00 00 2a 0009 'errno_str' 00 'Is not the correct handle' 00 0000") + olen_data;
    std::string olen = std::string("02 00 00 58 | 86 00 00 10 0005 'errno' 00 00000001"
        " | 84 00 00 25 0009 'errno_str' 00 'olen=-1 out of range' 00 000000") + olen_data;
    expect_replies(c, {
        {"unknown code", 99, body(), unsupported},
        {"open of an unknown alias", qsvp::C_OPEN, body().str("path", "nosuch"),
         "02 00 00 50 | 86 00 00 10 0005 'errno' 00 00000001"
         " | 84 00 00 28 0009 'errno_str' 00 '[nosuch] does not exist' 00"
         " | 85 00 00 14 0002 'fd' 00 000000 00000000 00000000"},
        {"open with an int32 path", qsvp::C_OPEN, body().i32("path", 1), nullptr},
        {"close of no data session", qsvp::C_CLOSE, body().i64("fd", 5), denied},
        {"close with an int32 fd", qsvp::C_CLOSE, body().i32("fd", 5), nullptr},
        {"ioctl before a codec", qsvp::C_IOCTL, io(0, 10004, "", 0), nullptr},
        {"unknown codec", qsvp::C_IOCTL, io(0, 10001, "nosuch", 0), pack_failed.c_str()},
        {"codec none", qsvp::C_IOCTL, io(0, 10001, "none", 0), pack_ok.c_str()},
        {"refused sub-command", qsvp::C_IOCTL, io(0, 10006, "", 0), refused.c_str()},
        {"no data session", qsvp::C_IOCTL, io(77, 10002, "", 0), handle.c_str()},
        {"olen below 0", qsvp::C_IOCTL, io(0, 10005, "", -1), olen.c_str()},
        {"ioctl without olen", qsvp::C_IOCTL, body().i64("fd", 0).i32("cmd", 10005).bin("data", {0}),
         nullptr},
    });

    /* The refusals that need a data session. */
    reply o;
    ASSERT_EQ(c.call(qsvp::C_OPEN, body().str("path", "db"), o), 1);
    ASSERT_EQ(o.i32("errno"), 0) << o.str("errno_str");
    int64_t fd = o.i64("fd");
    std::string include = std::string("02 00 00 64 | 86 00 00 10 0005 'errno' 00 00000001"
        " | 84 00 00 33 0009 'errno_str' 00 'include [/dev/zero] is not allowed' 00 00") + olen_data;
    /* A new filter waits for the first load. */
    reply f;
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(c.call(qsvp::C_IOCTL, io(fd, 10003, "@include /dev/zero\n", 0), f), 1);
        if (f.str("errno_str") != "Please wait for the job to finish")
            break;
        usleep(10000);
    }
    EXPECT_EQ(f.attr, hx(include));
    std::string too_long = std::string("02 00 00 5c | 86 00 00 10 0005 'errno' 00 00000001"
        " | 84 00 00 2c 0009 'errno_str' 00 'answer longer than 64 bytes' 00") + olen_data;
    struct out_max_back {
        ~out_max_back() { qsv_out_max = QSV_OUT_MAX; }
    } back;
    qsv_out_max = 64;
    expect_replies(c, {
        {"rows past the answer bound", qsvp::C_IOCTL, io(fd, 10008, "0 6", 0), too_long.c_str()},
        {"wrong handle", qsvp::C_IOCTL, io(fd + 1, 10002, "", 0), handle.c_str()},
        {"close of another handle", qsvp::C_CLOSE, body().i64("fd", fd + 1), denied},
    });
}

/* After its login a session takes a 2 MiB request (its receive buffer
 * grows) and smaller ones after it; before the login a body over 64 KiB
 * ends the session unanswered, one of 64 KiB is still read. */
TEST_F(QsvdServer, LargeRequestIsReadAndLaterSmallOnesToo)
{
    start();
    log_capture cap;
    {
        client c;
        connect(c);
        qsvp::bytes pad(65536 - 64, 'x');
        reply r;
        ASSERT_EQ(c.call(qsvp::C_INIT, body().bin("pad", pad).str("user", kUser).str("passwd", kPwd), r),
                  1);
        EXPECT_EQ(r.i32("errno"), 0);
    }
    {
        client c;
        connect(c);
        qsvp::bytes pad(65536, 'x');
        ASSERT_TRUE(c.send_raw(qsvp::frame(qsvp::C_INIT, body().bin("pad", pad).str("user", kUser).attr())));
        EXPECT_TRUE(c.closed_silently());
        EXPECT_TRUE(logged(">= 65536"));
    }
    client c;
    login(c);
    qsvp::bytes big(2 << 20, 'x');
    reply r;
    ASSERT_EQ(c.call(99, body().bin("pad", big), r), 1);
    EXPECT_EQ(r.i32("errno"), 1);
    for (int i = 0; i < 3; i++) {
        reply u;
        ASSERT_EQ(c.call(99, body(), u), 1);
        EXPECT_EQ(u.i32("errno"), 1);
    }
}

TEST_F(QsvdServer, ClientLimitRefusesTheNextConnection)
{
    qsvd_conf.max_clients = 1;
    start();
    log_capture cap;
    client a;
    login(a);
    client b;
    connect(b);
    EXPECT_TRUE(b.closed_silently());
    EXPECT_TRUE(logged("There are too many connected users please try later [max_clients = 1]"));
    reply r;
    ASSERT_EQ(a.call(99, body(), r), 1);
}

/* Waits until the server has n sessions. */
bool sessions_reach(uint32_t n)
{
    for (int i = 0; i < 5000 && qv_ctx_count() != n; i++)
        usleep(2000);
    return qv_ctx_count() == n;
}

/* By default 64 sessions run at once; a connection beyond them is closed
 * at once. Sessions that have not logged in hold small buffers only. */
TEST_F(QsvdServer, DefaultLimitAndWhatSilentSessionsHold)
{
    start();
    log_capture cap;
    os_malloc_stat before, after;
    os_malloc_stat_get(&before);
    client held[64];
    for (client &c : held)
        connect(c);
    ASSERT_TRUE(sessions_reach(64));
    os_malloc_stat_get(&after);
    EXPECT_LT((after.malloc_bytes - before.malloc_bytes) / 64, 16384u);

    client over;
    connect(over);
    EXPECT_TRUE(over.closed_silently());
    EXPECT_TRUE(logged("There are too many connected users please try later [max_clients = 64]"));

    /* A place that frees up is taken again. */
    held[0].disconnect();
    ASSERT_TRUE(sessions_reach(63));
    client next;
    login(next);
}

/* A session that has not logged in within the login time-out is ended,
 * whether it stays silent or keeps failing; one that logged in stays. */
TEST_F(QsvdServer, LoginTimeOutEndsSessionsWithoutLogin)
{
    qsvd_conf.login_timeout = 3000;
    qsvd_conf.login_fail_count = 0;
    start();
    log_capture cap;
    client silent, failing, in;
    connect(silent);
    connect(failing);
    login(in);
    int answered = 0;
    for (int i = 0; i < 250 && failing.login(kUser, "wrong") == 1; i++) {
        answered++;
        usleep(20000);
    }
    EXPECT_GT(answered, 0);
    EXPECT_TRUE(failing.closed_silently());
    EXPECT_TRUE(silent.closed_silently());
    EXPECT_TRUE(logged("ip=127.0.0.1 not logged in within 3000 ms, session ended"));
    /* Past the time-out the logged-in session still answers. */
    reply r;
    ASSERT_EQ(in.call(99, body(), r), 1);
    EXPECT_EQ(r.str("errno_str"), "unsupported commands");
}

/* Milliseconds since start. */
uint64_t ms_since(std::chrono::steady_clock::time_point start)
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
}

/* Connections beyond the limit are logged at most once a second, each line
 * with the number refused since the last one; the stop logs what no line
 * has counted yet, so the lines account for every refusal. */
TEST_F(QsvdServer, RefusalsAreLoggedOnceASecondWithTheirCount)
{
    const char *text = "There are too many connected users please try later [max_clients = 1]";
    qsvd_conf.max_clients = 1;
    start();
    log_capture cap;
    client a;
    login(a);
    const int refused = 40;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < refused; i++) {
        client over;
        connect(over);
        ASSERT_TRUE(over.closed_silently(30000)) << i;
    }
    uint64_t ms = ms_since(t0);
    refusal_lines during = refusal_lines::of(cap.entries(), text);
    EXPECT_GE(during.lines, 1u);
    EXPECT_LE(during.lines, 1 + ms / 1000) << cap.text();
    a.disconnect();
    qsvd_stop_server();
    refusal_lines all = refusal_lines::of(cap.entries(), text);
    EXPECT_TRUE(all.intact) << cap.text();
    EXPECT_EQ(all.refused, (uint64_t)refused) << cap.text();
    EXPECT_LE(all.lines, during.lines + 1);
}

/* Sessions ended for not logging in in time are logged the same way. */
TEST_F(QsvdServer, LoginTimeOutsAreLoggedOnceASecond)
{
    qsvd_conf.login_timeout = 300;
    start();
    log_capture cap;
    auto t0 = std::chrono::steady_clock::now();
    client silent[20];
    for (client &c : silent)
        connect(c);
    for (client &c : silent)
        EXPECT_TRUE(c.closed_silently(30000));
    uint64_t ms = ms_since(t0);
    refusal_lines r = refusal_lines::of(cap.entries(), "not logged in within 300 ms, session ended");
    EXPECT_GE(r.lines, 1u);
    EXPECT_LE(r.lines, 1 + ms / 1000) << cap.text();
    EXPECT_TRUE(r.intact) << cap.text();
}

/* The list memory budget by default: a quarter of the machine's memory,
 * at most 1024 MiB, at least 1 MiB; the default is that of this
 * machine's memory. */
TEST(QsvdListMemory, AQuarterOfTheMemoryWithinOneTo1024MiB)
{
    const uint64_t MiB = 1024 * 1024;
    struct row {
        uint64_t bytes;
        uint32_t mb;
    } rows[] = {
        {0, 1},                         /* memory unknown */
        {3 * MiB, 1},                   /* a quarter below 1 MiB */
        {8 * MiB - 1, 1},               /* whole MiB only */
        {8 * MiB, 2},
        {2048 * MiB, 512},
        {4096 * MiB - 4, 1023},
        {4096 * MiB, 1024},
        {4100 * MiB, 1024},             /* the cap */
        {UINT64_MAX, 1024},
    };
    for (const row &r : rows)
        EXPECT_EQ(qsv_list_memory_for(r.bytes), r.mb) << r.bytes;
    EXPECT_EQ(qsv_list_memory_default(), default_list_memory_mb());
}

/* Without a user, or with a user but no password, the server listens on
 * loopback addresses only: those of the configured list, else 127.0.0.1
 * and ::1, and says what is missing; with a user and its password it
 * listens where it is told. */
TEST(QsvdListenAddrs, LoopbackOnlyWithoutUserOrPassword)
{
    const std::string no_user = "qsvp has no user: listening on [";
    const std::string no_pwd = "qsvp user viewer has no password: listening on [";
    struct row {
        const char *user, *pwd, *addrs, *want;
        const std::string *warn; /* the start of the warn line, nullptr: none */
    };
    const row rows[] = {
        {"viewer", "pw", "0.0.0.0;::", "0.0.0.0;::", nullptr},
        {"viewer", "pw", "", "", nullptr},
        {"viewer", NULL, "0.0.0.0;::", "127.0.0.1;::1", &no_pwd},
        {"viewer", "", "192.168.1.5, 127.0.0.1", "127.0.0.1", &no_pwd},
        {NULL, "pw", "0.0.0.0", "127.0.0.1;::1", &no_user},
        {NULL, NULL, NULL, "127.0.0.1;::1", &no_user},
        {"", "", "", "127.0.0.1;::1", &no_user},
        {NULL, NULL, "0.0.0.0;::", "127.0.0.1;::1", &no_user},
        {NULL, NULL, "192.168.1.5, 127.0.0.1", "127.0.0.1", &no_user},
        {NULL, NULL, " ::1 ;10.0.0.1;127.1.2.3", "::1;127.1.2.3", &no_user},
        {NULL, NULL, "::ffff:10.0.0.1,localhost", "127.0.0.1;::1", &no_user},
    };
    qsvd_init();
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.user ? r.user : "(null)") + " / " + (r.pwd ? r.pwd : "(null)") +
                     " / " + (r.addrs ? r.addrs : "(null)"));
        log_capture cap;
        os_strset(&qsvd_conf.qsvp_server_user, r.user);
        os_strset(&qsvd_conf.qsvp_server_pwd, r.pwd);
        os_strset(&qsvd_conf.qsvp_server_addr, r.addrs);
        char out[256];
        EXPECT_STREQ(qsvd_listen_addrs(out, sizeof(out)), r.want);
        std::string tail = std::string(r.want) + "] only; set ";
        EXPECT_EQ(cap.has(no_user + tail + "qsvp_server_user and qsvp_server_pwd in [qsvd] to "
                                           "listen on other addresses"),
                  r.warn == &no_user)
            << cap.text();
        EXPECT_EQ(cap.has(no_pwd + tail + "qsvp_server_pwd in [qsvd] of the ini file to listen "
                                          "on other addresses"),
                  r.warn == &no_pwd)
            << cap.text();
    }
    qsvd_exit();
}

/* An IPv4 loopback address written in its mapped IPv6 form is a loopback
 * address of the list too. */
TEST(QsvdListenAddrs, MappedLoopbackCounts)
{
    qsvd_init();
    os_free(qsvd_conf.qsvp_server_user);
    os_free(qsvd_conf.qsvp_server_addr);
    qsvd_conf.qsvp_server_user = NULL;
    qsvd_conf.qsvp_server_addr = os_strdup("::ffff:127.0.0.1; ::ffff:10.0.0.1");
    char out[256];
    EXPECT_STREQ(qsvd_listen_addrs(out, sizeof(out)), "::ffff:127.0.0.1");
    qsvd_exit();
}

/* The server's port is never shared: a second server on it fails. */
TEST_F(QsvdServer, SecondServerOnThePortFails)
{
    start();
    log_capture cap;
    sock_tcp_srv_cfg cfg = {"other", 1, 0, 0, 5, qsv_accept_proc, NULL, 0, NULL};
    EXPECT_EQ(sock_tcp_server("127.0.0.1", (uint32_t)port, &cfg), nullptr);
    client c;
    login(c);
}

/* Sessions still running when the library ends are stopped and freed. */
TEST_F(QsvdServer, StopAndExitEndRunningSessions)
{
    start();
    client a, b;
    login(a);
    connect(b);
    reply r;
    ASSERT_EQ(a.call(99, body(), r), 1);
    qsvd_stop_server();
    /* A login after the stop is refused: the login library has ended. */
    EXPECT_NE(b.login(kUser, kPwd), 0);
    qsvd_exit();
    EXPECT_TRUE(a.closed_silently());
    EXPECT_TRUE(b.closed_silently());
    EXPECT_EQ(qv_ctx_count(), 0u);
    qsvd_init(); /* for TearDown */
}

}  // namespace
