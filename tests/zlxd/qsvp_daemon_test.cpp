/* Black-box tests of the qsvp server of the built zlxd, through the
 * independent test client: password and key logins, the bad-magic and
 * login-gate refusals, unknown codes, the refused empty key, the lockout,
 * a port that no second socket can share, and the stop. The daemon runs on
 * loopback ports from an ini file in a temporary directory. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/qsvp_client.h"
#include "common/tmp_dir.h"
#include "libpwd/libpwd.h"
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
        int dbg = zlxd_free_udp_port(), sys = zlxd_free_udp_port();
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
                          "\nlogin_fail_count=2\nlogin_fail_wait_m=5\n"
                          "[qsv_list]\nmain=" + dir.path("db/zlx.db") + "\n";
        ASSERT_TRUE(dir.write("zlxd.ini", ini));
        ASSERT_TRUE(p.start({"-c", dir.path("zlxd.ini"), "-l", "dbg"}, dir.str()));
    }
    void TearDown() override
    {
        if (p.pid() > 0) {
            kill(p.pid(), SIGTERM);
            EXPECT_EQ(p.wait_exit(), 0) << p.err();
        }
    }
    void connect(client &c) { ASSERT_TRUE(c.connect(port, 10000)) << p.err(); }

    tmp_dir dir;
    zlxd_proc p;
    int port = -1;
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

}  // namespace
