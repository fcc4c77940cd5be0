/* The executable's path, environment lookups, colours, key waits, start-up
 * limits, the assertion hook and the process exit. */
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/emulator.h"
#include "common/fork_child.h"
#include "common/log_capture.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/posix/os_daemon.h"

namespace {

std::string real_exe()
{
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the returned length. A
    // failure gives an empty string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

std::string dir_of(const std::string &p)
{
    // Cuts at the last slash, so "/b/t/prog" becomes "/b/t". Without a slash rfind gives npos and
    // the text comes back whole.
    return p.substr(0, p.rfind('/'));
}

TEST(os_exe_path, PathAndDirectory)
{
    char buf[4096];
    ASSERT_EQ(os_exe_get_path(buf, sizeof(buf)), 0);
    EXPECT_EQ(buf, real_exe());
    ASSERT_EQ(os_exe_get_dir(buf, sizeof(buf)), 0);
    EXPECT_EQ(buf, dir_of(real_exe()));

    // Four bytes cannot hold the path and its NUL. The call has to fail and leave an empty string,
    // not a cut path. The array starts uninitialised, so the NUL must come from the call.
    char small[4];
    EXPECT_EQ(os_exe_get_path(small, sizeof(small)), -1);
    EXPECT_EQ(small[0], '\0');
}

TEST(os_exe_path, NameFromTheCommandLine)
{
    /* the test program is started with its absolute path */
    char buf[4096];
    ASSERT_EQ(os_exe_get_name(buf, sizeof(buf)), 0);
    EXPECT_EQ(buf, real_exe());
}

/* Started again with a relative program name, the test prints what
 * os_exe_get_name makes of it (see the next test). */
TEST(os_exe_path, NameHelper)
{
    // In an ordinary run the variable is unset and the test is skipped. RelativeNameIsResolved
    // sets it in the child it starts.
    if (!getenv("OS_EXE_NAME_HELPER"))
        GTEST_SKIP() << "runs only as the child of RelativeNameIsResolved";
    char buf[4096];
    int r = os_exe_get_name(buf, sizeof(buf));
    // The marks << and >> frame the answer so that the parent can find it among the test
    // framework's own output. On failure the buffer is not printed.
    printf("<<%d:%s>>\n", r, r == 0 ? buf : "");
}

TEST(os_exe_path, RelativeNameIsResolved)
{
    // For an executable /b/t/prog these are dir "/b/t", base "prog", parent "/b" and last "t". The
    // third case then starts in /b as "./t/../t/prog".
    std::string exe = real_exe();
    std::string dir = dir_of(exe);
    std::string base = exe.substr(exe.rfind('/') + 1);
    std::string parent = dir_of(dir);
    std::string last = dir.substr(dir.rfind('/') + 1);

    // Each case has the directory to start in, the program name as given, and one more argument
    // that only adds length to the command line. All of them must resolve to the same absolute
    // path.
    struct {
        std::string cwd, argv0, extra;
    } cases[] = {
        {dir, "./" + base, "x"},
        {dir, base, "x"},
        {parent, "./" + last + "/../" + last + "/" + base, "x"},
        /* a command line longer than one 4096-byte piece */
        {dir, "./" + base, std::string(6000, 'a')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv0);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Standard output is redirected before the program is replaced, and the new program
            // inherits it, so what NameHelper prints arrives in the pipe.
            dup2(fds[1], 1);
            if (chdir(c.cwd.c_str()) != 0)
                _exit(1);
            setenv("OS_EXE_NAME_HELPER", "1", 1);
            std::string a0 = c.argv0, filter = "--gtest_filter=os_exe_path.NameHelper",
                        extra = c.extra;
            char *argv[] = {a0.data(), filter.data(), extra.data(), nullptr};
            exec_build_program(exe.c_str(), argv);
            // Reached only if the program could not be started. _exit skips the exit handlers and
            // buffered output that the child copied from the parent.
            _exit(127);
        }
        // The parent has to drop its own write end, or the reading loop below would never see the
        // end of the output.
        close(fds[1]);
        std::string out;
        char b[4096];
        ssize_t n;
        // The pipe is emptied before the wait. In the other order a child with more output than
        // the pipe holds would block, and both sides would wait for ever.
        while ((n = read(fds[0], b, sizeof(b))) > 0)
            out.append(b, (size_t)n);
        close(fds[0]);
        int st;
        waitpid(pid, &st, 0);
        // The leading 0 is part of the search, so the call must have succeeded as well as given
        // the right path.
        EXPECT_NE(out.find("<<0:" + exe + ">>"), std::string::npos) << out;
    }
}

TEST(os_exe_path, ConfDirBesideTheExecutable)
{
    /* the build directory of the tests has no "conf" directory */
    char buf[4096];
    EXPECT_EQ(std::string(os_conf_dir(buf, "zlxd.ini")), dir_of(real_exe()) + "/zlxd.ini");
}

TEST(os_exe_cmdline, FmtToBuf)
{
    const char *args[] = {"zlxd", "-c", "my file.ini", "-d"};
    char buf[4096];
    // A space follows each argument, the last one too, and an argument that contains a space is
    // put in quotes.
    EXPECT_STREQ(os_fmt_to_buf(4, (char **)args, buf, sizeof(buf)),
                 "zlxd -c \"my file.ini\" -d ");
    char small[8];
    // "zlxd -c" is 7 characters, which with the NUL fills the 8 bytes exactly. The text is cut
    // there and still terminated.
    EXPECT_STREQ(os_fmt_to_buf(4, (char **)args, small, sizeof(small)), "zlxd -c");
    EXPECT_STREQ(os_fmt_to_buf(0, NULL, buf, sizeof(buf)), "");
}

TEST(os_exe_env, Lookups)
{
    // as_int applies a size suffix and as_u64 stops at it: "512k" is 512 * 1024 = 524288 in one
    // and 512 in the other. 5000000000 does not fit in 32 bits and must come through both
    // unharmed.
    struct {
        const char *value; /* NULL: unset */
        uint64_t as_int, as_u64;
    } cases[] = {
        {"512k", 524288, 512},
        {"2M", 2097152, 2},
        {"10", 10, 10},
        {"5000000000", 5000000000ull, 5000000000ull},
        {"abc", 0, 0},
        {NULL, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ASSERT_EQ(os_setenv("OS_EXE_TEST_VAR", c.value, 1), 0);
        else
            unsetenv("OS_EXE_TEST_VAR");
        EXPECT_EQ(os_getenv_int("OS_EXE_TEST_VAR"), c.as_int);
        EXPECT_EQ(os_getenv_u64("OS_EXE_TEST_VAR"), c.as_u64);
    }
    // The last case left the variable unset, so this call sets it even though overwriting is off.
    // The next one finds a value and leaves it, and still returns 0.
    EXPECT_EQ(os_setenv("OS_EXE_TEST_VAR", "kept", 0), 0);
    EXPECT_STREQ(os_getenv("OS_EXE_TEST_VAR"), "kept");
    EXPECT_EQ(os_setenv("OS_EXE_TEST_VAR", "other", 0), 0);
    EXPECT_STREQ(os_getenv("OS_EXE_TEST_VAR"), "kept");
    unsetenv("OS_EXE_TEST_VAR");
    EXPECT_EQ(os_getenv("OS_EXE_TEST_VAR"), nullptr);
}

std::string color_text(int code, const char *text)
{
    char *buf = NULL;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    os_color_print(f, code, text);
    // open_memstream brings buf and len up to date on a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to the caller, who frees it.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

TEST(os_exe_color, Sequences)
{
    // Code 0 writes the text bare, with no reset behind it. -1 gives the same sequence as 4. The
    // reset comes after the newline, because the text is wrapped as it stands.
    struct {
        int code;
        std::string want;
    } cases[] = {
        {0, "line\n"},
        {2, "\033[07;37mline\n\033[0m"},
        {3, "\033[32mline\n\033[0m"},
        {5, "\033[36mline\n\033[0m"},
        {7, "\033[01;33mline\n\033[0m"},
        {8, "\033[01;31mline\n\033[0m"},
        {9, "\033[01;07;31mline\n\033[0m"},
        {4, "\033[37mline\n\033[0m"},
        {-1, "\033[37mline\n\033[0m"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(color_text(c.code, "line\n"), c.want);
    }

    char *buf = NULL;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    // The result is 0 for success, not the number of characters as with fprintf.
    EXPECT_EQ(os_color_printf(f, 3, "%s=%d", "n", 42), 0);
    std::string big(9000, 'x');
    os_color_printf(f, 0, "%s", big.c_str()); /* cut to 8191 characters */
    fclose(f);
    // The first text keeps its sequences and the second, with code 0, follows bare. Of its 9000
    // characters 8191 remain.
    EXPECT_EQ(std::string(buf, len), "\033[32mn=42\033[0m" + big.substr(0, 8191));
    free(buf);
}

/* With standard input on a pseudo-terminal, os_wait_key waits for a key,
 * leaves it unread and restores the terminal. */
TEST(os_exe_terminal, WaitKeyOnATerminal)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, NULL, NULL, NULL), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child takes the slave side as its standard input, so the parent can play the
        // keyboard by writing to the master. Each way of failing has an exit code of its own.
        dup2(slave, 0);
        struct termios before, after;
        tcgetattr(0, &before);
        if (os_wait_key() != 0)
            _exit(1);
        tcgetattr(0, &after);
        // The local flags must equal those from before the wait, and ICANON must be on, as waiting
        // for a single key usually means turning line mode off.
        if (after.c_lflag != before.c_lflag || !(after.c_lflag & ICANON))
            _exit(2);
        char line[16];
        if (!os_stdin_gets(line, sizeof(line)) || strcmp(line, "k\n") != 0)
            _exit(3); /* the key is still there to read */
        _exit(0);
    }
    close(slave);
    /* it keeps waiting while no key comes */
    usleep(100 * 1000);
    int st;
    // With WNOHANG, 0 means that the child is still running, so it has not returned from the wait
    // without a key.
    EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0);
    // The newline matters: once the terminal is back in line mode, the child's read gets nothing
    // until a whole line is there.
    ASSERT_EQ(write(master, "k\n", 2), 2);
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(child_exit_code(st), 0);
    close(master);
}

TEST(os_exe_terminal, WaitKeyWithoutATerminalReturnsAtOnce)
{
    // Standard input is replaced in a child, so the test program keeps its own. The child turns
    // the expected -1 into exit code 0.
    int st = fork_child([] {
        int fd = open("/dev/null", O_RDONLY);
        dup2(fd, 0);
        return os_wait_key() == -1 ? 0 : 1;
    });
    EXPECT_EQ(child_exit_code(st), 0);
}

TEST(os_exe_limits, LimitsInitRaisesLimitsAndSetsTheProcessUmask)
{
    // Limits and umask belong to the process, and a lowered hard limit cannot be raised again
    // without privilege, so all of this happens in a child. The codes 10 to 14 tell which step
    // failed.
    int st = fork_child([] {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rlim_t hard = rl.rlim_max;
        // The soft limit is lowered first, so that there is something for os_limits_init to raise.
        rl.rlim_cur = 64;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 10;
        getrlimit(RLIMIT_FSIZE, &rl);
        if (rl.rlim_max == RLIM_INFINITY) {
            rl.rlim_cur = 1 << 20;
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        umask(022);
        if (os_limits_init() != 0)
            return 11;
        getrlimit(RLIMIT_NOFILE, &rl);
        // RLIM_INFINITY is the largest value of its type, so the comparison with the old hard
        // limit holds for unlimited as well.
        if (rl.rlim_cur != rl.rlim_max || rl.rlim_max < hard)
            return 12; /* unlimited, or at least up to the old hard limit */
        getrlimit(RLIMIT_FSIZE, &rl);
        if (rl.rlim_cur != rl.rlim_max)
            return 13;
        // umask returns the mask it replaces, and setting a new one is the way to read the old.
        // The child ends right after, so the 0 does no harm.
        if (umask(0) != OS_PROCESS_UMASK)
            return 14;
        return 0;
    });
    EXPECT_EQ(child_exit_code(st), 0);
}

TEST(os_exe_limits, UlimitFallsBackToTheHardLimit)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (an unprivileged process cannot raise hard limits)";
    int st = fork_child([] {
        // The capture is created inside the child because the messages to be checked are logged
        // there.
        log_capture cap;
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
        // The soft limit is 64 and the hard limit 4096. After the fallback both must be 4096: the
        // soft one has risen to the hard one, which is unchanged.
        struct rlimit rl = {64, 4096};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 10;
        /* unlimited open files exceed the kernel's ceiling: the hard limit
         * (raised by root to unlimited first, which fails) is kept */
        if (os_ulimit(RLIMIT_NOFILE) != 0)
            return 11;
        getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur != 4096 || rl.rlim_max != 4096)
            return 12;
        if (!cap.has("rlim.rlim_max=4096\n"))
            return 13;
        return 0;
    });
    EXPECT_EQ(child_exit_code(st), 0);
}

TEST(os_exe_limits, UlimitOfAnUnknownResource)
{
    log_capture cap;
    // The kernel knows no resource of this number, so getrlimit fails with EINVAL, whose text ends
    // the expected message.
    EXPECT_EQ(os_ulimit(9999), -1);
    EXPECT_TRUE(cap.has("getrlimit [9999] error:Invalid argument\n")) << cap.text();
}

TEST(os_exe_assert, LogsAndGoesOn)
{
    log_capture cap;
    int x = 1;
    // The macro gives back the truth of the check as 0 or 1. The log shows the expression as
    // written in the source, or the text handed to OS_ASSERT_TXT in its place.
    EXPECT_EQ(OS_ASSERT("pal", x == 2), 0);
    EXPECT_EQ(OS_ASSERT("pal", x == 1), 1);
    EXPECT_EQ(OS_ASSERT_TXT("pal", x > 5, "x big"), 0);
    EXPECT_TRUE(cap.has("expr[x == 2]: assert failed\n"));
    EXPECT_TRUE(cap.has("expr[x big]: assert failed\n"));
    EXPECT_FALSE(cap.has("expr[x == 1]"));
    EXPECT_EQ(os_assert_break(7), 7);
}

// A global, because atexit takes a plain function without arguments, and a lambda can become one
// only if it captures nothing.
int exit_marker_fd = -1;

TEST(os_exe_exit, EndsWithTheCodeThroughTheCLibraryExit)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int st = fork_child([&] {
        close(fds[0]);
        exit_marker_fd = fds[1];
        /* exit handlers run: os_exit is the C library's exit */
        atexit([] { (void)!write(exit_marker_fd, "x", 1); });
        os_exit(7);
        // Not reached when os_exit works. If it did return, the child would end with 0 and the
        // check for 7 would fail.
        return 0;
    });
    // With the parent's write end closed, a handler that never ran shows as a read of 0 bytes and
    // not as a read that waits for ever.
    close(fds[1]);
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    EXPECT_EQ(child_exit_code(st), 7);
}

} // namespace
