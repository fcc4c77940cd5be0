/* Tests of serial-line I/O on a pseudo-terminal pair, the named-pipe
 * server placeholder and extended attributes. */
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libpal/os/os_xattr.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/os/posix/os_serial.h"

namespace {

/* A pseudo-terminal: master descriptor and the slave's path. */
struct os_serial_pty : ::testing::Test {
    int master = -1;
    std::string slave;
    void SetUp() override
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = ptsname(master);
    }
    void TearDown() override
    {
        if (master >= 0)
            close(master);
    }
};

} // namespace

TEST_F(os_serial_pty, open_read_write_raw)
{
    os_serial *port = os_serial_open(slave.c_str(), 9600);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->baud, 9600u);
    EXPECT_EQ(fcntl(port->fd, F_GETFL) & O_NONBLOCK, 0);
    struct termios tio;
    ASSERT_EQ(tcgetattr(port->fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), (speed_t)B9600);
    EXPECT_EQ(cfgetispeed(&tio), (speed_t)B9600);
    EXPECT_EQ(tio.c_lflag & ICANON, 0u); /* raw: bytes pass without a line end */

    /* Bytes from the line, raw (no echo, no line editing). */
    ASSERT_EQ(write(master, "ab\x7f\x03z", 5), 5);
    char buf[16] = {0};
    EXPECT_EQ(os_serial_read(port->fd, buf, 5, 1000), 5);
    EXPECT_EQ(std::string(buf, 5), "ab\x7f\x03z");

    /* Bytes to the line. */
    EXPECT_EQ(os_serial_write(port->fd, "pong\n", 5), 5);
    char got[16] = {0};
    ssize_t n = 0;
    for (int i = 0; i < 100 && n < 5; i++) {
        ssize_t r = os_serial_read(master, got + n, 5 - n, 100);
        ASSERT_GE(r, 0);
        n += r;
    }
    EXPECT_EQ(std::string(got, n), "pong\n");
    EXPECT_EQ(os_serial_write(port->fd, "", 0), 0);

    /* Nothing waiting: 0 after the timeout. */
    EXPECT_EQ(os_serial_read(port->fd, buf, 10, 30), 0);
    EXPECT_EQ(os_serial_close(port), 0);
}

TEST_F(os_serial_pty, refusals)
{
    log_capture cap;
    EXPECT_EQ(os_serial_open(slave.c_str(), 115200), nullptr);
    EXPECT_TRUE(cap.has("BaudRate=115200 invaild")) << cap.text();

    log_capture::clear();
    EXPECT_EQ(os_serial_open("/nonexistent/tty", 9600), nullptr);
    EXPECT_TRUE(cap.has("open /nonexistent/tty error: ")) << cap.text();

    tmp_dir t;
    t.write("plain", "x");
    log_capture::clear();
    EXPECT_EQ(os_serial_open(t.path("plain").c_str(), 9600), nullptr);
    EXPECT_TRUE(cap.has("tcgetattr error: ")) << cap.text();

    /* Every rate of the table is accepted. */
    for (int baud : {38400, 19200, 9600, 4800, 2400, 1200, 300}) {
        os_serial *p = os_serial_open(slave.c_str(), baud);
        EXPECT_NE(p, nullptr) << baud;
        os_serial_close(p);
    }
}

TEST_F(os_serial_pty, short_reads_and_write_errors)
{
    /* The master is made non-blocking: a read asking for more than has
     * come returns what there is. */
    os_serial *port = os_serial_open(slave.c_str(), 38400);
    ASSERT_NE(port, nullptr);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    ASSERT_EQ(os_serial_write(port->fd, "abc", 3), 3);
    char buf[16];
    EXPECT_EQ(os_serial_read(master, buf, sizeof(buf), 1000), 3);
    os_serial_close(port);

    /* A write error other than EINTR or EAGAIN fails the write. */
    int ro = open("/dev/null", O_RDONLY);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(os_serial_write(ro, "x", 1), -1); /* EBADF */
    close(ro);
}

TEST(name_pipe_srv, placeholder_transport)
{
    tmp_dir t;
    std::string fifo = t.path("ctl");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    /* No writer: the open must not wait for one. */
    os_name_pipe_srv *srv = os_name_pipe_srv_open(fifo.c_str());
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(os_name_pipe_srv_state(srv), 0u);
    EXPECT_EQ(os_name_pipe_srv_wait(srv, 10), 0);
    char buf[8];
    EXPECT_EQ(os_name_pipe_srv_read(srv, buf, sizeof(buf), 10), -1);
    EXPECT_EQ(os_name_pipe_srv_kill(srv), -1);
    EXPECT_EQ(os_name_pipe_srv_close(srv), 0);

    log_capture cap;
    std::string missing = t.path("none");
    EXPECT_EQ(os_name_pipe_srv_open(missing.c_str()), nullptr);
    EXPECT_TRUE(cap.has("name_pipe=" + missing + " error:")) << cap.text();
}

TEST(os_xattr, set_get_list_remove)
{
    tmp_dir t;
    t.write("f", "data");
    std::string f = t.path("f");
    if (os_setxattr(f.c_str(), "user.k", "v", 1, OS_XATTR_SET) != 0 && errno == ENOTSUP)
        GTEST_SKIP() << "no user attributes on this file system";

    char val[16];
    EXPECT_EQ(os_getxattr(f.c_str(), "user.k", val, sizeof(val)), 1);
    EXPECT_EQ(val[0], 'v');
    EXPECT_EQ(os_getxattr(f.c_str(), "user.k", NULL, 0), 1);

    /* Unknown flags are logged and act as create-or-replace. */
    {
        log_capture cap;
        EXPECT_EQ(os_setxattr(f.c_str(), "user.k", "w2", 2, 3), 0);
        EXPECT_TRUE(cap.has("flag=3 error: unspport")) << cap.text();
    }
    EXPECT_EQ(os_getxattr(f.c_str(), "user.k", val, sizeof(val)), 2);
    EXPECT_EQ(std::string(val, 2), "w2");

    errno = 0;
    EXPECT_EQ(os_setxattr(f.c_str(), "user.k", "x", 1, OS_XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_EQ(os_setxattr(f.c_str(), "user.new", "x", 1, OS_XATTR_REPLACE), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(os_setxattr(f.c_str(), "user.new", "x", 1, OS_XATTR_CREATE), 0);

    char list[256];
    ssize_t n = os_listxattr(f.c_str(), list, sizeof(list));
    ASSERT_GT(n, 0);
    std::string names(list, n);
    EXPECT_NE(names.find(std::string("user.k\0", 7)), std::string::npos);
    EXPECT_NE(names.find(std::string("user.new\0", 9)), std::string::npos);

    EXPECT_EQ(os_removexattr(f.c_str(), "user.k"), 0);
    EXPECT_EQ(os_getxattr(f.c_str(), "user.k", val, sizeof(val)), -1);
    EXPECT_EQ(os_removexattr(f.c_str(), "user.k"), -1);

    /* Paths are normalised. */
    std::string messy = " " + t.str() + "//f ";
    EXPECT_EQ(os_getxattr(messy.c_str(), "user.new", val, sizeof(val)), 1);
}

TEST(os_xattr, symlink_is_not_followed)
{
    tmp_dir t;
    t.write("f", "data");
    std::string f = t.path("f"), l = t.path("l");
    ASSERT_EQ(symlink(f.c_str(), l.c_str()), 0);
    if (os_setxattr(f.c_str(), "user.k", "v", 1, OS_XATTR_SET) != 0 && errno == ENOTSUP)
        GTEST_SKIP() << "no user attributes on this file system";
    char val[16];
    /* Through the link the target's attribute is not seen (Linux allows no
     * user attributes on links themselves). */
    EXPECT_EQ(os_getxattr(l.c_str(), "user.k", val, sizeof(val)), -1);
    EXPECT_EQ(getxattr(l.c_str(), "user.k", val, sizeof(val)), 1);
}
