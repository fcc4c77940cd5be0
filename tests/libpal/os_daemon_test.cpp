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

#include <functional>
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
        os_daemon_start_done();
        (void)!write(fds[1], r.data(), r.size());
        _exit(0);
        return 0;
    });
    close(fds[1]);
    EXPECT_EQ(child_exit_code(st), 0); /* the start was complete: status 0 */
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
        os_daemon_start_done(); /* the result's pipe outlived the closing */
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
        os_daemon_start_done();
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

/* The starting process of a daemon (started with its standard error on a
 * pipe, which it hands back): its exit status and standard error, or a
 * killed status after 30 s. The daemon runs daemon() and ends with its
 * result. */
struct start_result {
    int code;
    std::string err;
};

start_result start_daemon(const std::function<int()> &daemon, uint32_t close_all = 0)
{
    int err[2];
    if (pipe(err) != 0)
        return {-1, ""};
    int st = fork_child_within(
        [&] {
            close(err[0]);
            dup2(err[1], 2);
            close(err[1]);
            daemon_close_all_fd = close_all;
            if (os_daemonize() != 0)
                return 100;
            return daemon();
        },
        30000);
    close(err[1]);
    std::string text = read_all(err[0]);
    close(err[0]);
    return {child_exit_code(st), text};
}

/* The starting process ends with the daemon's start: status 0 once the
 * start is reported complete (whatever it passed on before), otherwise 1
 * with the last error passed on, or a line that says the daemon ended. */
TEST(os_daemon_daemonize, StartingProcessEndsWithTheStartsResult)
{
    const std::string ended =
        "daemon startup failed: the daemon ended before its start was complete\n";
    auto error = [](const char *line) { os_daemon_start_error(line, (int)strlen(line)); };
    struct {
        const char *name;
        std::function<int()> daemon;
        uint32_t close_all;
        int code;
        std::string err;
    } cases[] = {
        {"complete", [] { os_daemon_start_done(); return 0; }, 0, 0, ""},
        {"complete after closing every descriptor", [] { os_daemon_start_done(); return 0; }, 1,
         0, ""},
        {"complete, then ends with 1", [] { os_daemon_start_done(); return 1; }, 0, 0, ""},
        {"an error that did not end the start",
         [&] { error("no database configured\n"); os_daemon_start_done(); return 0; }, 0, 0, ""},
        {"an error, then the end",
         [&] { error("12:00:01 [7] udp_zlx_init(): udp_bind dbglog_[]:9514 failed\n"); return 1; },
         0, 1, "daemon startup failed: 12:00:01 [7] udp_zlx_init(): udp_bind dbglog_[]:9514 failed\n"},
        {"the last of two errors", [&] { error("first\n"); error("second"); return 1; }, 0, 1,
         "daemon startup failed: second\n"},
        {"an error of two lines", [&] { error("one\ntwo\n"); return 1; }, 0, 1,
         "daemon startup failed: one two\n"},
        {"an error after closing every descriptor", [&] { error("late\n"); return 1; }, 1, 1,
         "daemon startup failed: late\n"},
        {"the end without a word", [] { return 0; }, 0, 1, ended},
        {"killed", [] { raise(SIGKILL); return 0; }, 0, 1, ended},
        {"errors after the start are not passed on",
         [&] { os_daemon_start_done(); error("after\n"); return 1; }, 0, 0, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_result r = start_daemon(c.daemon, c.close_all);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
    }
}

/* A program that the daemon runs does not hold the starting process: the
 * daemon's end is its end even while the program goes on. */
TEST(os_daemon_daemonize, ProgramsTheDaemonRunsDoNotHoldTheStartingProcess)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    start_result r = start_daemon([&] {
        close(report[0]);
        pid_t pid = fork();
        if (pid == 0) {
            close(report[1]);
            execl("/bin/sleep", "sleep", "60", (char *)NULL);
            _exit(127);
        }
        (void)!write(report[1], &pid, sizeof(pid));
        return 1;
    });
    close(report[1]);
    pid_t sleeper = 0;
    EXPECT_EQ(read(report[0], &sleeper, sizeof(sleeper)), (ssize_t)sizeof(sleeper));
    close(report[0]);
    if (sleeper > 0)
        kill(sleeper, SIGKILL);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "daemon startup failed: the daemon ended before its start was complete\n");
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
