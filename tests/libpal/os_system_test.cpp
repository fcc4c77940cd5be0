/* Command runners: system(), child processes with separate output and
 * error pipes, waiting with its one-second limit. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/tmp_dir.h"
#include "libpal/env/malloc.h"
#include "libpal/os/posix/os_system.h"

namespace {

// Turns a returned C string into a std::string and releases it with os_free, so one expression
// both checks and frees an output. NULL becomes "(null)", which lets the tables tell no output
// from real text. The pointer is dead afterwards.
std::string take(char *s)
{
    std::string r = s ? s : "(null)";
    os_free(s);
    return r;
}

TEST(os_system_run, ExitStatus)
{
    struct {
        const char *cmd;
        int want;
    } cases[] = {
        {"true", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"/no/such/program 2>/dev/null", 127},
        /* a command ended by a signal is not a success */
        {"kill -9 $$", 128 + 9},
        {"kill -TERM $$", 128 + 15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(os_system(c.cmd), c.want);
    }
    // Cleared first because a call that sets nothing leaves the old value, and a left-over EINVAL
    // would pass the check.
    errno = 0;
    EXPECT_EQ(os_system(NULL), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(os_system_popen, ModeMustBeReadOrWrite)
{
    const char *modes[] = {"rw", "", "R", "rb", "w+", NULL};
    for (const char *m : modes) {
        SCOPED_TRACE(m ? m : "(null)");
        errno = 0;
        EXPECT_EQ(os_popen("true", m), nullptr);
        EXPECT_EQ(errno, EINVAL);
        // os_popen has just set EINVAL, so without this reset the os_popen2 check could pass on
        // the old value.
        errno = 0;
        EXPECT_EQ(os_popen2("true", m), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(os_popen(NULL, "r"), nullptr);
    EXPECT_EQ(os_popen2("   ", "r"), nullptr); /* no word to run */
    EXPECT_EQ(errno, EINVAL);
}

TEST(os_system_output, ShellCommands)
{
    // "(null)" means the stream stayed empty, "*" means some text whose wording depends on the
    // shell. A killed command gives 9 here, while os_system gives 128 + 9 = 137 for the same one.
    struct {
        const char *cmd;
        int want;
        const char *out, *err;
    } cases[] = {
        {"printf x; exit 3", 3, "x", "(null)"},
        {"echo e >&2", 0, "(null)", "e\n"},
        {"echo o; echo e >&2; exit 1", 1, "o\n", "e\n"},
        {"true", 0, "(null)", "(null)"},
        {"kill -9 $$", 9, "(null)", "(null)"}, /* the signal number */
        {"/no/such/program", 127, "(null)", "*"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        // Both start as a non-null junk address, so a row that expects "(null)" passes only if the
        // call itself stores NULL for an empty stream.
        char *out = (char *)1, *err = (char *)1;
        EXPECT_EQ(os_system_output(c.cmd, &out, &err), c.want);
        EXPECT_EQ(take(out), c.out);
        std::string e = take(err);
        if (std::string(c.err) != "*")
            EXPECT_EQ(e, c.err);
        else
            EXPECT_NE(e, "(null)");
    }
}

TEST(os_system_output, DirectExecution)
{
    // No outer shell reads these, so quotes are handled by os_system_output2. The double-quoted
    // part after sh -c arrives as one argument with its single quotes intact, and the two spaces
    // in "one  two" survive. A missing program gives ENOENT, not the shell's 127.
    struct {
        const char *cmd;
        int want;
        const char *out;
    } cases[] = {
        {"printf x", 0, "x"},
        {"sh -c \"printf '%s' 'a b'; exit 4\"", 4, "a b"},
        {"echo \"one  two\" three", 0, "one  two three\n"},
        /* not executable: the child ends with the error number */
        {"/no/such/program", ENOENT, "(null)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        char *out = NULL, *err = NULL;
        EXPECT_EQ(os_system_output2(c.cmd, &out, &err), c.want);
        EXPECT_EQ(take(out), c.out);
        os_free(err);
    }
}

TEST(os_system_output, BothPipesFullAtOnce)
{
    /* 200 KB on standard error before anything on standard output: reading
     * one pipe to its end first would never finish */
    char *out = NULL, *err = NULL;
    // A Linux pipe holds 64 KB by default, so each stream is several times larger than what fits.
    // tr turns the zero bytes into letters because a NUL would end the C string early.
    EXPECT_EQ(os_system_output("head -c 200000 /dev/zero | tr '\\0' e >&2;"
                               " head -c 300000 /dev/zero | tr '\\0' o",
                               &out, &err),
              0);
    EXPECT_EQ(take(out), std::string(300000, 'o'));
    EXPECT_EQ(take(err), std::string(200000, 'e'));
}

TEST(os_system_output, OutputsMayBeDropped)
{
    EXPECT_EQ(os_system_output("echo o; echo e >&2; exit 2", NULL, NULL), 2);
    char *err = NULL;
    EXPECT_EQ(os_system_output("echo o; echo e >&2", NULL, &err), 0);
    EXPECT_EQ(take(err), "e\n");
}

TEST(os_system_popen, ReadBothStreams)
{
    os_popen_t *h = os_popen("echo out; echo err >&2; exit 6", "r");
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h->pid, 0u);
    EXPECT_EQ(take(os_popen_read_stdout(h)), "out\n");
    EXPECT_EQ(take(os_popen_read_stderr(h)), "err\n");
    EXPECT_EQ(os_popen_wait(h), 6);
    EXPECT_EQ(h->pid, 0u);
    // The first wait consumed the status 6 and set pid to 0, so this wait and the close have no
    // child left to report on.
    EXPECT_EQ(os_popen_wait(h), 0); /* already waited for */
    EXPECT_EQ(os_pclose(h), 0);
}

TEST(os_system_popen, WriteToTheCommand)
{
    tmp_dir t;
    std::string cmd = "cat > '" + t.path("got") + "'";
    os_popen_t *h = os_popen(cmd.c_str(), "w");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(os_popen_read_stdout(h), nullptr); /* nothing to read in "w" */
    ASSERT_EQ(write(h->fd, "line 1\nline 2\n", 14), 14);
    // cat ends only when the writing end of its input is closed, so the file can be read back only
    // after this call.
    EXPECT_EQ(os_pclose(h), 0);
    EXPECT_EQ(t.read("got"), "line 1\nline 2\n");
}

TEST(os_system_popen, WaitGivesUpAfterOneSecond)
{
    /* the command closes its output and goes on for longer than the wait */
    os_popen_t *h = os_popen("exec >&- 2>&-; sleep 5", "r");
    ASSERT_NE(h, nullptr);
    // Saved now because the timed-out wait sets h->pid to 0, and the clean-up below still needs
    // the pid.
    pid_t pid = (pid_t)h->pid;
    // Returns at once: the shell closed both outputs before starting sleep, so no process holds
    // the pipe open.
    EXPECT_EQ(os_popen_read_stdout(h), nullptr);
    EXPECT_EQ(os_popen_wait(h), -1);
    EXPECT_EQ(h->pid, 0u); /* forgotten */
    EXPECT_EQ(os_pclose(h), 0);
    // Giving up does not end the child, so the test kills it and reaps it itself.
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
}

TEST(os_system_popen, ChildKeepsOnlyTheStandardDescriptors)
{
    /* a descriptor of the caller without close-on-exec, far above 255 */
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 leaves close-on-exec off on the copy, so 700 and 100 would both reach the command
    // unless the child closes them.
    ASSERT_EQ(dup2(fd, 700), 700);
    ASSERT_EQ(dup2(fd, 100), 100);
    char *out = NULL;
    EXPECT_EQ(os_system_output("ls /proc/$$/fd", &out, NULL), 0);
    close(700);
    close(100);
    close(fd);
    EXPECT_EQ(take(out), "0\n1\n2\n");
}

TEST(os_system_popen, ChildStartsWithNoSignalBlocked)
{
    /* as on every thread of a program started through the framework */
    sigset_t stop, old;
    // A signal mask survives fork and exec. If the child did not reset it, grep would print
    // 0000000000004002: bit 1 for SIGINT (2) and bit 14 for SIGTERM (15).
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
    char *out = NULL;
    // Run without a shell, so /proc/self is grep's own entry, showing the mask it was started
    // with.
    int rc = os_system_output2("grep SigBlk /proc/self/status", &out, NULL);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(take(out), "SigBlk:\t0000000000000000\n");
}

} // namespace
