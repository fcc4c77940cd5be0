/* The test "call" functions that end or endanger the process (run in child
 * processes), the log-level test, and several sessions running lines on
 * their own threads at once. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/fork_child.h"
#include "common/log_capture.h"
#include "common/sanitizer.h"
#include "common/sh_capture.h"
#include "libpal/env/os_time.h"
#include "libsh/libsh.h"

namespace {

int pipe_printf(void *out, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return (int)write(*(int *)out, buf, strlen(buf));
}

/* A session whose replies go to a pipe, so that the parent sees what a
 * child sent before it ended. */
struct pipe_session {
    int fd[2] = {-1, -1};
    dbgsh_ctx ctx{};

    pipe_session()
    {
        if (pipe(fd) != 0)
            fd[0] = fd[1] = -1;
        ctx.out = &fd[1];
        ctx.printf = pipe_printf;
        ctx.write = [](void *out, const char *t, int len) {
            return (int)write(*(int *)out, t, len < 0 ? strlen(t) : (size_t)len);
        };
        ctx.end = [](void *out) { return (int)write(*(int *)out, "<END>", 5); };
    }
    ~pipe_session()
    {
        if (fd[0] >= 0)
            close(fd[0]);
        if (fd[1] >= 0)
            close(fd[1]);
    }
    /* Everything the child wrote (call after the child ended). */
    std::string drain()
    {
        std::string s;
        char buf[512];
        close(fd[1]);
        fd[1] = -1;
        ssize_t n;
        while ((n = read(fd[0], buf, sizeof(buf))) > 0)
            s.append(buf, (size_t)n);
        return s;
    }
};

} // namespace

TEST(ShellCall, KillExitsZeroAfterTheReplyEnds)
{
    pipe_session p;
    int st = fork_child([&] {
        libsh_init();
        exec_commands(&p.ctx, "call kill");
        return 7; /* not reached */
    });
    EXPECT_EQ(child_exit_code(st), 0);
    EXPECT_EQ(p.drain(), "<END>");
}

TEST(ShellCall, NullAndThreadExceptEndTheProcessBySignal)
{
    for (const char *line : {"call null", "call thread_except"}) {
        pipe_session p;
        int st = fork_child([&] {
            libsh_init();
            exec_commands(&p.ctx, line);
            for (int i = 0; i < 100; i++)
                os_msleep(100);
            return 0; /* the signal never came */
        });
        /* Without a fatal-signal handler the signal ends the child (a
         * sanitizer build reports it and exits non-zero instead). */
        EXPECT_TRUE(WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) != 0)) << line;
        EXPECT_EQ(p.drain().substr(0, 5), "<END>") << line;
    }
}

/* The functions that end or endanger the process are debug ones: a
 * network or web session that the policy does not allow gets the error
 * line and the process lives on (the child ends with 42 on its own);
 * where the policy allows them they run ("kill": status 0). */
TEST(ShellCall, ProcessEndingFunctionsFollowTheDebugPolicy)
{
    struct {
        const char *line;
        const char *policy;
        uint32_t mode;
        uint32_t peer_local;
        int want; /* child exit code; 42: refused and still alive */
    } cases[] = {
        {"call kill", "no", NET_MODE, 1, 42},
        {"call kill", "local", NET_MODE, 0, 42},
        {"call kill", "local", HTTP_MODE, 0, 42},
        {"call null", "no", HTTP_MODE, 1, 42},
        {"call thread_except", "no", NET_MODE, 1, 42},
        {"call stack_over", "local", HTTP_MODE, 0, 42},
        {"call kill", "local", NET_MODE, 1, 0},
        {"call kill", "yes", HTTP_MODE, 0, 0},
        {"call kill", "no", STDIO_MODE, 0, 0},
    };
    for (const auto &c : cases) {
        int st = fork_child([&] {
            libsh_init();
            libsh_set_debug_cmds(c.policy);
            sh_capture s(c.mode, c.peer_local);
            int rc = s.run(c.line);
            std::string want = std::string("error: [") + c.line +
                               "] is a debug command, off on this session"
                               " (see enable_debug_commands in [debug])\n<END>";
            os_msleep(300); /* a started fault thread would have ended us */
            return rc == LIBSH_REFUSED && s.text == want ? 42 : 2;
        });
        EXPECT_EQ(child_exit_code(st), c.want) << c.line << " " << c.policy << " mode " << c.mode;
    }
}

TEST(ShellCall, StackOverUsesMostOfTheDefaultStack)
{
    if (under_tsan)
        GTEST_SKIP() << "ThreadSanitizer changes thread stack sizes and needs more of the stack per frame";
    int st = fork_child([] {
        unsetenv("KR_THREAD_STACK_SIZE");
        libsh_init();
        log_capture cap;
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
        sh_capture s;
        if (s.run("call stack_over") != 0 || s.text != "<END><END>")
            return 2;
        for (int i = 0; i < 100 && !cap.has("<==\n"); i++)
            os_msleep(50);
        if (!cap.has("stack_over pass!\n"))
            return 3;
        return cap.has("stack_size=262144 n_size=221184\n") && cap.has("<==\n") ? 0 : 4;
    });
    EXPECT_EQ(child_exit_code(st), 0);
}

TEST(ShellCall, TlogLogsEveryLevelAndKeepsRunning)
{
    libsh_init();
    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    sh_capture s;
    EXPECT_EQ(s.run("call tlog"), 0);
    EXPECT_EQ(s.text, "<END><END>");
    std::vector<std::string> want = {"log_verb\n", "log_debug\n", "log_info\n", "log_notice\n",
                                     "log_warn\n", "log_error\n", "log_crit2\n"};
    std::vector<std::string> got;
    for (const auto &e : cap.entries())
        for (const auto &w : want)
            if (e.line.find(w) != std::string::npos)
                got.push_back(w);
    EXPECT_EQ(got, want);
    libsh_exit();
}

/* Sessions on several threads share the aliases and the variable list,
 * each keeping its own last line; each sees its own replies intact (run it
 * under the sanitizer build for the races). */
TEST(ShellConcurrency, SessionsOnManyThreads)
{
    libsh_init();
    char err[DVAR_ERR_SIZE];
    ASSERT_EQ(libsh_dvar_set("log.level", "info", err), 0);
    std::vector<std::thread> th;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; t++) {
        th.emplace_back([t, &bad] {
            sh_capture s;
            std::string a = "t" + std::to_string(t), v = "v" + std::to_string(t);
            for (int i = 0; i < 200; i++) {
                s.run("alias \"" + a + "=show dvar\";" + a + ";unalias " + a);
                /* No other session repeats this line, so the alias stays
                 * until this line removes it. */
                if (s.text != "<END>log.level=info\n<END><END>")
                    bad[t]++;
                s.run(v + "=" + std::to_string(i) + ";unset " + v + " nothing;echo -n " + v);
                if (s.text != "<END>" + v + "<END>")
                    bad[t]++;
                s.run("");
                s.run("env;alias;show memory;help");
                s.run("set log.level info;nosuch");
                if (s.text.find("command not found: [nosuch]") == std::string::npos)
                    bad[t]++;
            }
        });
    }
    for (auto &x : th)
        x.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
    libsh_exit();
}
