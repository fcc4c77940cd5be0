/* The fatal-signal handler and the core-dump set-up. Every crash happens in
 * a child (death tests or fork_child); the core pattern goes to a temporary
 * file, never to the system's. */
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/fork_child.h"
#include "common/log_capture.h"
#include "common/sanitizer.h"
#include "common/tmp_dir.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/posix/os_panic.h"

namespace {

/* A real processor fault: a store into a page without access (not a null
 * pointer, which the undefined-behaviour checker would report first). */
void fault(void)
{
    void *page = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *(volatile int *)page = 1;
}

TEST(os_panic_handler, SegvEndsWithStatus254AndTheSignalLine)
{
    EXPECT_EXIT(
        {
            os_panic_init();
            fault();
        },
        ::testing::ExitedWithCode(254), "signo=11 \\[Segmentation fault\\][^\n]*\n.*appver: ");
}

TEST(os_panic_handler, EveryFatalSignal)
{
    struct {
        int signo;
        const char *line;
    } cases[] = {
        {SIGILL, "signo=4 \\[Illegal instruction\\]"},
        {SIGABRT, "signo=6 \\[Aborted\\]"},
        {SIGBUS, "signo=7 \\[Bus error\\]"},
        {SIGFPE, "signo=8 \\[Floating point exception\\]"},
        {SIGSEGV, "signo=11 \\[Segmentation fault\\]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signo);
        EXPECT_EXIT(
            {
                os_panic_init();
                raise(c.signo);
            },
            ::testing::ExitedWithCode(254), c.line);
    }
    EXPECT_EXIT(
        {
            os_panic_init();
            abort();
        },
        ::testing::ExitedWithCode(254), "signo=6 ");
}

TEST(os_panic_handler, LastLinesGoOnlyAsARecord)
{
    /* the last-line ring is logged record-only: it never reaches the
     * terminal, so the signal line follows the marker line directly */
    EXPECT_EXIT(
        {
            log_noti("pal", "marker-line\n");
            os_panic_init();
            fault();
        },
        ::testing::ExitedWithCode(254), "marker-line\n[^\n]*signo=11 ");
}

/* A crash while the log context's mutex is held (here: inside a log
 * callback, which runs under it) cannot log through the log call; the lines
 * come out on standard error directly and the status is still 254. */
void crash_cb(int, const char *, const char *, int)
{
    fault();
}

TEST(os_panic_handler, CrashUnderTheLogMutexStillEnds254)
{
    if (under_tsan)
        GTEST_SKIP() << "ThreadSanitizer intercepts the fault signal and the mutexes: a fault "
                        "under the log mutex never reaches the handler's exit there";
    EXPECT_EXIT(
        {
            os_panic_init();
            log2_ioctl(NULL, LOG2_IOCTL_SET_OUT_CB, (intptr_t)crash_cb, 0);
            log2_ioctl(NULL, LOG2_IOCTL_SET_ERR_CB, (intptr_t)crash_cb, 0);
            log_info("pal", "into the callback\n");
        },
        ::testing::ExitedWithCode(254), "signo=11 \\[Segmentation fault\\]\nappver: ");
}

class os_panic_core : public ::testing::Test {
protected:
    tmp_dir t;
    std::string pattern_file;
    void SetUp() override
    {
        pattern_file = t.path("core_pattern");
        ASSERT_TRUE(t.write("core_pattern", "unchanged"));
    }
};

TEST_F(os_panic_core, DumpDirectoryEnablesCoreDumps)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "core dumps are enabled only for root";
    std::string dumps = t.path("dumps/zlxd");
    int st = fork_child([&] {
        os_panic_set_core_pattern_file(pattern_file.c_str());
        struct rlimit rl;
        getrlimit(RLIMIT_CORE, &rl);
        if (rl.rlim_max != RLIM_INFINITY)
            return 77; /* the hard limit cannot be raised without CAP_SYS_RESOURCE */
        rl.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &rl);
        if (os_painc_set_dump_dir(dumps.c_str(), "zlxd") != 0)
            return 1;
        getrlimit(RLIMIT_CORE, &rl);
        return rl.rlim_cur == RLIM_INFINITY ? 0 : 2;
    });
    if (child_exit_code(st) == 77)
        GTEST_SKIP() << "the core-file hard limit is not unlimited here";
    EXPECT_EQ(child_exit_code(st), 0);
    EXPECT_EQ(t.read("core_pattern"), dumps + "/%e-%p-%t-%c.core");
}

TEST_F(os_panic_core, FaultWithCoreDumpsEndsThroughTheSignal)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "core dumps are enabled only for root";
    if (under_tsan)
        GTEST_SKIP() << "ThreadSanitizer holds the signals back and slows the handler's log "
                        "calls: on a busy machine they outlast its 2 s bound, whose alarm "
                        "then ends the child";
    std::string dumps = t.path("dumps");
    int st = fork_child([&] {
        os_panic_set_core_pattern_file(pattern_file.c_str());
        os_painc_set_dump_dir(dumps.c_str(), "zlxd");
        /* no core file from the test: the process is made non-dumpable */
        prctl(PR_SET_DUMPABLE, 0);
        os_panic_init();
        fault();
        return 0;
    });
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(child_exit_code(st), -1000 - SIGSEGV);
    EXPECT_EQ(os_path_is_dir(dumps.c_str()), 1); /* made by the handler */
}

TEST_F(os_panic_core, SentSignalWithCoreDumpsIsIgnored)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "core dumps are enabled only for root";
    if (under_tsan)
        GTEST_SKIP() << "ThreadSanitizer holds the signals back and slows the handler's log "
                        "calls: on a busy machine they outlast its 2 s bound, whose alarm "
                        "then ends the child";
    std::string dumps = t.path("dumps");
    int st = fork_child([&] {
        os_panic_set_core_pattern_file(pattern_file.c_str());
        os_painc_set_dump_dir(dumps.c_str(), "zlxd");
        os_panic_init();
        raise(SIGSEGV);
        raise(SIGSEGV); /* now ignored */
        return 5;
    });
    EXPECT_EQ(child_exit_code(st), 5);
}

TEST_F(os_panic_core, EmptyDirectoryDoesNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to pass the root test first";
    int st = fork_child([&] {
        os_panic_set_core_pattern_file(pattern_file.c_str());
        if (os_painc_set_dump_dir("", "zlxd") != 0 || os_painc_set_dump_dir(NULL, "zlxd") != 0)
            return 1;
        os_panic_init();
        fault();
        return 0;
    });
    EXPECT_EQ(child_exit_code(st), 254); /* core dumps stayed off */
    EXPECT_EQ(t.read("core_pattern"), "unchanged");
}

TEST_F(os_panic_core, NotRootRefusesAndCoreDumpsStayOff)
{
    std::string dumps = t.path("dumps");
    int st = fork_child([&] {
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0)
            return 1;
        os_panic_set_core_pattern_file(pattern_file.c_str());
        log_capture cap;
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
        if (os_painc_set_dump_dir(dumps.c_str(), "zlxd") != -1)
            return 2;
        if (!cap.has("[" + dumps + "][zlxd]==>\n"))
            return 3;
        os_painc_set_dump_dir(NULL, NULL);
        if (!cap.has("[(null)][(null)]==>\n"))
            return 4;
        os_panic_init();
        fault();
        return 0;
    });
    EXPECT_EQ(child_exit_code(st), 254);
    EXPECT_EQ(t.read("core_pattern"), "unchanged");
}

TEST_F(os_panic_core, UnwritablePatternFileIsOnlyLogged)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "core dumps are enabled only for root";
    /* below a regular file: neither the file nor its directory can be made */
    std::string missing = t.path("core_pattern/x");
    int st = fork_child([&] {
        os_panic_set_core_pattern_file(missing.c_str());
        log_capture cap;
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
        if (os_panic_init_core_dump(t.c_str(), "zlxd") != 0)
            return 1;
        if (!cap.has("buf=" + t.str() + "/%e-%p-%t-%c.core\n"))
            return 2;
        if (!cap.has("write /proc/sys/kernel/core_pattern error:"))
            return 3;
        return 0;
    });
    EXPECT_EQ(child_exit_code(st), 0);
}

} // namespace
