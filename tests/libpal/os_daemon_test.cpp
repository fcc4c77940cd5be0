/* Daemonising, privilege drop and restore, SIGPIPE. Everything that
 * changes the process runs in forked children. */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fork_child.h"
#include "common/tmp_dir.h"
#include "libpal/os/posix/os_daemon.h"

namespace {

/* Everything readable from fd until its end, waiting at most 10 s. */
std::string read_all(int fd)
{
    std::string s;
    struct pollfd pf = {fd, POLLIN, 0};
    char b[1024];
    while (poll(&pf, 1, 10000) > 0) {
        ssize_t n = read(fd, b, sizeof(b));
        if (n <= 0)
            break;
        s.append(b, (size_t)n);
    }
    return s;
}

std::string fd_target(int fd)
{
    char p[64], buf[256];
    snprintf(p, sizeof(p), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(p, buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

/* What the daemon process finds about itself, one word per check. */
std::string daemon_report(pid_t starter, int probe_fd)
{
    std::string r;
    r += getppid() != starter ? "orphan " : "child ";
    r += getsid(0) != getpid() ? "not-leader " : "leader ";
    for (int fd = 0; fd < 3; fd++)
        r += fd_target(fd) == "/dev/null" ? "null " : "other ";
    struct sigaction sa;
    sigaction(SIGHUP, NULL, &sa);
    r += sa.sa_handler == SIG_IGN ? "hup-ignored " : "hup? ";
    mode_t m = umask(0);
    r += m == 027 ? "umask027 " : "umask? ";
    r += fcntl(probe_fd, F_GETFD) >= 0 ? "probe-open" : "probe-closed";
    return r;
}

TEST(os_daemon_daemonize, KeepsHigherDescriptorsByDefault)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int st = fork_child([&] {
        close(fds[0]);
        pid_t me = getpid();
        daemon_close_all_fd = 0;
        umask(0); /* the daemon sets its own mask */
        if (os_daemonize() != 0)
            return 1;
        std::string r = daemon_report(me, fds[1]);
        (void)!write(fds[1], r.data(), r.size());
        _exit(0);
        return 0;
    });
    close(fds[1]);
    EXPECT_EQ(child_exit_code(st), 0); /* the starting process exits 0 */
    EXPECT_EQ(read_all(fds[0]), "orphan not-leader null null null hup-ignored umask027 probe-open");
    close(fds[0]);
}

TEST(os_daemon_daemonize, ClosesEveryDescriptorWhenAsked)
{
    tmp_dir t;
    std::string fifo = t.path("report");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int probe[2];
    ASSERT_EQ(pipe(probe), 0);
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    int st = fork_child([&] {
        pid_t me = getpid();
        daemon_close_all_fd = 1;
        umask(0); /* the daemon sets its own mask */
        if (os_daemonize() != 0)
            return 1;
        std::string r = daemon_report(me, probe[1]);
        int fd = open(fifo.c_str(), O_WRONLY);
        (void)!write(fd, r.data(), r.size());
        _exit(0);
        return 0;
    });
    close(probe[0]);
    close(probe[1]);
    EXPECT_EQ(child_exit_code(st), 0);
    /* wait for the writer, then read its report */
    struct pollfd pf = {rd, POLLIN, 0};
    ASSERT_GT(poll(&pf, 1, 10000), 0);
    EXPECT_EQ(read_all(rd), "orphan not-leader null null null hup-ignored umask027 probe-closed");
    close(rd);
}

/* The daemon is left with SIGTERM unblocked, so a stop reaches it, and with
 * SIGHUP ignored. It waits for SIGTERM as zlxd does, reading it in its
 * loop (no handler: ThreadSanitizer holds handlers of a daemonized
 * grandchild back, sometimes for good). */
TEST(os_daemon_daemonize, DaemonStillStopsOnSigterm)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int st = fork_child([&] {
        close(fds[0]);
        daemon_close_all_fd = 0;
        if (os_daemonize() != 0)
            return 1;
        sigset_t term, cur;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, NULL, &cur);
        std::string report = sigismember(&cur, SIGTERM) ? "blocked " : "";
        pthread_sigmask(SIG_BLOCK, &term, NULL);
        pid_t me = getpid();
        (void)!write(fds[1], &me, sizeof(me));
        struct timespec limit = {10, 0}; /* gives up after 10 s */
        int s;
        while ((s = sigtimedwait(&term, NULL, &limit)) < 0 && errno == EINTR)
            ;
        report += s == SIGTERM ? "term" : "no stop";
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
        return 0;
    });
    close(fds[1]);
    EXPECT_EQ(child_exit_code(st), 0);
    pid_t daemon_pid = 0;
    struct pollfd pf = {fds[0], POLLIN, 0};
    ASSERT_GT(poll(&pf, 1, 10000), 0);
    ASSERT_EQ(read(fds[0], &daemon_pid, sizeof(daemon_pid)), (ssize_t)sizeof(daemon_pid));
    ASSERT_GT(daemon_pid, 0);
    EXPECT_EQ(kill(daemon_pid, SIGHUP), 0); /* ignored: the daemon goes on */
    EXPECT_EQ(kill(daemon_pid, SIGTERM), 0);
    EXPECT_EQ(read_all(fds[0]), "term");
    close(fds[0]);
}

TEST(os_daemon_env, SocketInitIgnoresSigpipe)
{
    int st = fork_child([] {
        if (os_socket_init_env() != 1)
            return 1;
        int fds[2];
        if (pipe(fds) != 0)
            return 2;
        close(fds[0]);
        /* without the set-up this write would end the process */
        if (write(fds[1], "x", 1) != -1 || errno != EPIPE)
            return 3;
        return 0;
    });
    EXPECT_EQ(child_exit_code(st), 0);
}

TEST(os_daemon_priv, IsRoot)
{
    EXPECT_EQ(os_is_root(), geteuid() == 0 ? 1 : 0);
}

std::vector<gid_t> groups()
{
    gid_t g[64];
    int n = getgroups(64, g);
    return std::vector<gid_t>(g, g + (n > 0 ? n : 0));
}

const uid_t NOBODY = 65534;

/* A set-user-id (and set-group-id) root start by an ordinary user: real ids
 * nobody, effective and saved ids root. */
bool become_setuid_root()
{
    return setresgid(NOBODY, 0, 0) == 0 && setresuid(NOBODY, 0, 0) == 0;
}

class os_daemon_priv_root : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to set up the identities";
    }
};

TEST_F(os_daemon_priv_root, PermanentDropFromSetuidRoot)
{
    int st = fork_child([] {
        if (!become_setuid_root())
            return 10;
        os_drop_privileges(1);
        if (geteuid() != NOBODY || getuid() != NOBODY)
            return 11;
        if (getegid() != NOBODY || getgid() != NOBODY)
            return 12;
        if (groups() != std::vector<gid_t>{NOBODY})
            return 13;
        if (seteuid(0) != -1 || setegid(0) != -1)
            return 14; /* root cannot be had back */
        uid_t r, e, s;
        getresuid(&r, &e, &s);
        if (s != NOBODY)
            return 15;
        return 0;
    });
    EXPECT_EQ(child_exit_code(st), 0);
}

TEST_F(os_daemon_priv_root, TemporaryDropAndRestore)
{
    int st = fork_child([] {
        const gid_t g[] = {0, 4};
        if (setgroups(2, g) != 0 || !become_setuid_root())
            return 10;
        std::vector<gid_t> before = groups();
        os_drop_privileges(0);
        if (geteuid() != NOBODY || getegid() != NOBODY)
            return 11;
        if (groups() != std::vector<gid_t>{NOBODY})
            return 12;
        if (os_restore_privileges() != 0)
            return 13; /* root: the result of setting the groups again */
        if (geteuid() != 0 || getegid() != 0)
            return 14;
        if (groups() != before)
            return 15;
        return 0;
    });
    EXPECT_EQ(child_exit_code(st), 0);
}

TEST_F(os_daemon_priv_root, RootStartKeepsRootWithItsOwnGroupOnly)
{
    int st = fork_child([] {
        const gid_t g[] = {0, 4};
        if (setgroups(2, g) != 0)
            return 10;
        os_drop_privileges(1);
        if (geteuid() != 0 || getuid() != 0 || getegid() != 0)
            return 11;
        if (groups() != std::vector<gid_t>{0})
            return 12;
        return 0;
    });
    EXPECT_EQ(child_exit_code(st), 0);
}

TEST_F(os_daemon_priv_root, RootWithAnotherEffectiveGroupDoesNotAbort)
{
    /* real user root with a set-group-id start: the drop gives the real
     * group back, and, being root, it could always change groups again, so
     * that is no reason to abort */
    int st = fork_child([] {
        if (setresgid(0, NOBODY, NOBODY) != 0)
            return 10;
        os_drop_privileges(1);
        if (geteuid() != 0 || getegid() != 0 || getgid() != 0)
            return 11;
        return 0;
    });
    EXPECT_EQ(child_exit_code(st), 0);
}

TEST_F(os_daemon_priv_root, RootRunningAsAnotherUserGetsRootBack)
{
    int st = fork_child([] {
        if (setresuid(0, NOBODY, NOBODY) != 0)
            return 10;
        os_drop_privileges(1);
        if (geteuid() != 0 || getuid() != 0)
            return 11;
        return 0;
    });
    EXPECT_EQ(child_exit_code(st), 0);
}

TEST(os_daemon_priv, RestoreWithoutADropDoesNothing)
{
    int st = fork_child([] {
        uid_t e = geteuid();
        if (os_restore_privileges() != -1)
            return 1;
        return geteuid() == e ? 0 : 2;
    });
    EXPECT_EQ(child_exit_code(st), 0);
}

} // namespace
