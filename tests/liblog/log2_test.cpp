/* Tests of the log call and the log context: decorations, levels, errno,
 * delivery to callbacks, terminal and ring, the crit exit, the record path
 * and the hook, names and control codes. */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/emulator.h"
#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "liblog/liblog.h"
#include "liblog/log2.h"
#include "libpal/env/tid_name.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

/* A private context whose lines are collected through both callbacks. */
struct cap_line {
    int level;
    std::string tag;
    std::string line;
    // The length argument as the callback received it, kept apart from line.size() because the two
    // can differ: a newline added by the log is part of the text but not of this count, and a raw
    // write passes on whatever length its caller gave.
    int len;
};
// Taken by collect, which may run on several threads. The tests read g_lines without it, so they
// must join their writer threads first.
static std::mutex g_mu;
static std::vector<cap_line> g_lines;

// Copies the tag and the text into strings, so that an entry stays valid after the callback's
// pointers are gone. Lines from several threads go into one vector, hence the lock.
static void collect(int level, const char *tag, const char *line, int len)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_lines.push_back({level, tag, line, len});
}

// Gives a test its own context, so its flags, level and sinks do not leak into the process-wide
// one. The collected lines are static and shared by the tests, which is why SetUp empties them.
class log2_ctx_test : public testing::Test {
protected:
    void SetUp() override
    {
        g_lines.clear();
        ctx = log2_create();
        ASSERT_NE(ctx, nullptr);
        // Both callbacks have to be set, since with one missing neither is called. Using the same
        // function for both puts the lines of all levels into one list, in the order of delivery.
        log2_ioctl(ctx, LOG2_IOCTL_SET_OUT_CB, (intptr_t)collect, 0);
        log2_ioctl(ctx, LOG2_IOCTL_SET_ERR_CB, (intptr_t)collect, 0);
        // With the terminal off, standard error stays free for the tests that compare what a
        // control code or a failed lookup writes there.
        log2_ioctl(ctx, LOG2_IOCTL_CONSOLE_ON, 0, 0);
    }
    void TearDown() override { log2_exit(ctx); }
    // Expects exactly one collected line and returns it. The check does not stop the test, so an
    // empty list gives an empty string instead of an access past the end; with several lines the
    // first is returned. A test that logs more than once has to clear g_lines in between.
    std::string only_line()
    {
        EXPECT_EQ(g_lines.size(), 1u);
        return g_lines.empty() ? std::string() : g_lines[0].line;
    }
    log2_ctx *ctx = nullptr;
};

TEST_F(log2_ctx_test, defaults)
{
    // 0x27 is time (0x02), thread id (0x01) and function (0x04) on top of 0x20, the bit that an
    // empty flag text also yields.
    EXPECT_EQ(ctx->flags, 0x27u);
    EXPECT_EQ(ctx->level, LOG2_DBG);
    EXPECT_EQ(ctx->file_on, 0);
    EXPECT_EQ(ctx->syslog_on, 0);
    EXPECT_EQ(ctx->zlxnet.port, 514u);
    EXPECT_EQ(ctx->file.max_size, 0x200000u);
    EXPECT_STREQ(ctx->llog_buf, "");
    uint32_t level = 0;
    EXPECT_EQ(log2_ioctl(ctx, LOG2_IOCTL_GET_LEVEL, (intptr_t)&level, 4), 0);
    EXPECT_EQ(level, 7u);
    // The last argument is the size of the caller's variable: 4 bytes are accepted for a uint32_t,
    // while 2 are refused.
    EXPECT_EQ(log2_ioctl(ctx, LOG2_IOCTL_GET_LEVEL, (intptr_t)&level, 2), -1);
    EXPECT_EQ(log2_state_get(), 1);
}

TEST_F(log2_ctx_test, decorations)
{
    // The rows fix the order of the parts: time, thread id, thread name, file and line, function.
    // With 0x42 both time bits are set and the form without milliseconds wins. 0x08 alone prints
    // the whole path, and adding 0x10 cuts it to the file name. A null function name leaves its
    // part out even though 0x04 is set. In a thread with no registered name, 0x80 prints just a
    // number.
    struct {
        uint32_t flags;
        const char *func;
        const char *re;
    } cases[] = {
        {0x00, "fn", "msg 1\n"},
        {0x02, "fn", "\\d\\d:\\d\\d:\\d\\d msg 1\n"},
        {0x40, "fn", "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d msg 1\n"},
        {0x42, "fn", "\\d\\d:\\d\\d:\\d\\d msg 1\n"},
        {0x01, "fn", "\\[\\d+\\] msg 1\n"},
        {0x80, "fn", "\\[\\d+\\] msg 1\n"},
        {0x08, "fn", "\\[/src/dir/mod\\.cpp:12\\] msg 1\n"},
        {0x18, "fn", "\\[mod\\.cpp:12\\] msg 1\n"},
        {0x04, "fn", "fn\\(\\): msg 1\n"},
        {0x04, NULL, "msg 1\n"},
        {0x27, "fn", "\\d\\d:\\d\\d:\\d\\d \\[\\d+\\] fn\\(\\): msg 1\n"},
        {0xff, "fn", "\\d\\d:\\d\\d:\\d\\d \\[\\d+\\] \\[\\d+\\] \\[mod\\.cpp:12\\] fn\\(\\): msg 1\n"},
    };
    for (const auto &c : cases) {
        g_lines.clear();
        log2_ioctl(ctx, LOG2_IOCTL_SET_FLAGS, c.flags, 0);
        int n = log2_printf(ctx, LOG2_INFO, "t", "/src/dir/mod.cpp", 12, c.func, "msg %d\n", 1);
        std::string l = only_line();
        // The pattern has to match the whole line, so an extra decoration fails a row just as a
        // missing one does.
        EXPECT_TRUE(std::regex_match(l, std::regex(c.re))) << std::hex << c.flags << ": " << l;
        // The call returns the length of the decorated line, not of the bare message: with flags
        // 0x04 the message \"msg 1\\n\" has 6 characters, and \"fn(): \" in front makes the result
        // 12.
        EXPECT_EQ(n, (int)l.size());
    }
    /* A registered thread is named by its label and id. */
    g_lines.clear();
    log2_ioctl(ctx, LOG2_IOCTL_SET_FLAGS, LOG2_FLAG_TID_NAME, 0);
    // The name is registered on a thread of its own and removed before that thread ends, so the
    // test's main thread stays unnamed. The join also makes it valid to read g_lines afterwards.
    std::thread([this] {
        os_thread_name_set("worker");
        log2_printf(ctx, LOG2_INFO, "t", __FILE__, __LINE__, NULL, "named\n");
        os_thread_name_del();
    }).join();
    std::string named = only_line();
    EXPECT_TRUE(std::regex_match(named, std::regex("\\[worker_[0-9a-f]{4}_\\d+\\] named\n"))) << named;

    /* A backslash path is cut too. */
    g_lines.clear();
    log2_ioctl(ctx, LOG2_IOCTL_SET_FLAGS, 0x18, 0);
    log2_printf(ctx, LOG2_INFO, "t", "c:\\src\\mod.cpp", 3, NULL, "x\n");
    EXPECT_EQ(only_line(), "[mod.cpp:3] x\n");
}

TEST_F(log2_ctx_test, levels_filter)
{
    log2_ioctl(ctx, LOG2_IOCTL_SET_FLAGS, 0, 0);
    // Logs one line per level, with the level's number as its text, and joins what was delivered.
    // The result therefore lists the levels that passed. The no-exit flag is needed because the
    // loop begins with crit, which would otherwise end the test process.
    auto all_levels = [&] {
        g_lines.clear();
        for (int l = LOG2_CRIT; l <= LOG2_VERB; l++)
            log2_printf(ctx, (uint32_t)l | LOG2_F_NOEXIT, "t", __FILE__, __LINE__, NULL, "%d\n", l);
        std::string s;
        for (auto &x : g_lines)
            s += x.line;
        return s;
    };
    // The default level is 7, so 8 is missing from the list. A line passes when its number is not
    // above the level in force.
    EXPECT_EQ(all_levels(), "2\n3\n4\n5\n6\n7\n");
    log2_ioctl(ctx, LOG2_IOCTL_SET_LEVEL, LOG2_INFO, 0);
    EXPECT_EQ(all_levels(), "2\n3\n4\n5\n6\n");
    // A filtered call returns 0, which tells it from a delivered one.
    EXPECT_EQ(log2_printf(ctx, LOG2_DBG, "t", __FILE__, __LINE__, NULL, "x\n"), 0);
    log2_ioctl(ctx, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    EXPECT_EQ(all_levels(), "2\n3\n4\n5\n6\n7\n8\n");
    // Both values are accepted as levels and lie below crit (2), so not one line passes. The level
    // before was 8, which would have let all seven through.
    for (int lv : {0, 1}) {
        log2_ioctl(ctx, LOG2_IOCTL_SET_LEVEL, lv, 0);
        EXPECT_EQ(all_levels(), "");
    }
    log2_ioctl(ctx, LOG2_IOCTL_SET_LEVEL_STR, (intptr_t) "warn", 0);
    EXPECT_EQ(all_levels(), "2\n3\n4\n");
}

/* A level that is none, by name or by number, is refused and the level in
 * force stays: no setting turns the filter into one that drops crit. */
TEST_F(log2_ctx_test, level_that_is_none_is_refused)
{
    // Starts from a level other than the default, so that a refused setting which fell back to the
    // default would show up as well.
    log2_ioctl(ctx, LOG2_IOCTL_SET_LEVEL, LOG2_WARN, 0);
    struct {
        int cmd;
        // A number for SET_LEVEL and a string pointer for SET_LEVEL_STR. The null pointer is a
        // case of its own and is reported like the empty name.
        intptr_t arg;
        const char *err; /* written to standard error */
    } cases[] = {
        {LOG2_IOCTL_SET_LEVEL_STR, (intptr_t) "bogus", "error: invalid level [bogus]\n"},
        {LOG2_IOCTL_SET_LEVEL_STR, (intptr_t) "debug", "error: invalid level [debug]\n"},
        {LOG2_IOCTL_SET_LEVEL_STR, (intptr_t) "", "error: invalid level []\n"},
        {LOG2_IOCTL_SET_LEVEL_STR, 0, "error: invalid level []\n"},
        {LOG2_IOCTL_SET_LEVEL, -1, ""},
        {LOG2_IOCTL_SET_LEVEL, LOG2_VERB + 1, ""},
        {LOG2_IOCTL_SET_LEVEL, 1000, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd == LOG2_IOCTL_SET_LEVEL ? std::to_string(c.arg)
                                                   : std::string(c.arg ? (const char *)c.arg : "NULL"));
        CaptureStderr();
        EXPECT_EQ(log2_ioctl(ctx, c.cmd, c.arg, 0), -1);
        // A bad name is reported on standard error, while a bad number is refused silently; both
        // return -1.
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(ctx->level, LOG2_WARN);
    }
    EXPECT_EQ(log2_set_level(ctx, -1), -1);
    EXPECT_EQ(log2_set_level(ctx, 9), -1);
    EXPECT_EQ(ctx->level, LOG2_WARN);
    // On success the function returns the level now in force, not the previous one, which was
    // LOG2_WARN here.
    EXPECT_EQ(log2_set_level(ctx, LOG2_ERR), LOG2_ERR);
    EXPECT_EQ(ctx->level, LOG2_ERR);
}

TEST_F(log2_ctx_test, errno_text_and_errno_kept)
{
    log2_ioctl(ctx, LOG2_IOCTL_SET_FLAGS, 0, 0);
    errno = ENOENT;
    // The error text follows the formatted message directly, so the caller's format supplies the
    // \": \" separator, and the log adds the newline.
    log2_printf(ctx, LOG2_ERR | LOG2_F_ERRNO, "t", __FILE__, __LINE__, NULL, "open %s: ", "x");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(only_line(), "open x: No such file or directory\n");

    g_lines.clear();
    errno = 0;
    // 0x107 is level 7 with 0x100, the bit that asks for the error text. An errno of 0 gives
    // \"ok\".
    log2_printf(ctx, 0x107, "t", __FILE__, __LINE__, NULL, "r: ");
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(only_line(), "r: ok\n");

    /* Kept across a plain call, a filtered one and a cut one. */
    for (uint32_t lw : {(uint32_t)LOG2_INFO, (uint32_t)LOG2_VERB, (uint32_t)LOG2_ERR | 0x100}) {
        // Set again in each round, because the checks between two log calls may change errno
        // themselves.
        errno = EAGAIN;
        log2_printf(ctx, lw, "t", __FILE__, __LINE__, "f", "%s", std::string(9000, 'a').c_str());
        EXPECT_EQ(errno, EAGAIN) << lw;
    }
}

TEST_F(log2_ctx_test, long_message_is_cut_and_ends_with_newline)
{
    // With the function name as the only decoration the arithmetic is simple: 6 characters of
    // \"fn(): \", 8184 of the message and the newline make 8191. The cut shortens the message and
    // keeps both the prefix and the closing newline.
    log2_ioctl(ctx, LOG2_IOCTL_SET_FLAGS, 0x04, 0);
    std::string big(10000, 'z');
    int n = log2_printf(ctx, LOG2_INFO, "t", __FILE__, __LINE__, "fn", "%s", big.c_str());
    std::string l = only_line();
    EXPECT_EQ(l.size(), 8191u);
    EXPECT_EQ(n, 8191);
    EXPECT_EQ(l.substr(0, 6), "fn(): ");
    EXPECT_EQ(l.back(), '\n');
    /* The callbacks get the length before the newline was put in place. */
    EXPECT_EQ(g_lines[0].len, 8191);

    g_lines.clear();
    log2_printf(ctx, LOG2_INFO, "t", __FILE__, __LINE__, "fn", "short");
    EXPECT_EQ(only_line(), "fn(): short\n");
    // \"fn(): short\" has 11 characters, whereas the text handed over has 12. A callback that
    // writes just len bytes would lose the line's end.
    EXPECT_EQ(g_lines[0].len, 11); /* without the added newline */
}

TEST_F(log2_ctx_test, callbacks_need_both_and_split_by_level)
{
    log2_ioctl(ctx, LOG2_IOCTL_SET_FLAGS, 0, 0);
    // Static, because lambdas passed as plain function pointers cannot capture locals. They
    // outlive the test body, so they are cleared in case the test is run again in the same
    // process.
    static std::vector<int> errs, outs;
    errs.clear();
    outs.clear();
    // The unary plus turns the lambda into a function pointer, which can then be cast to intptr_t.
    // This replaces the collect callback set in SetUp.
    log2_ioctl(ctx, LOG2_IOCTL_SET_ERR_CB, (intptr_t)+[](int l, const char *, const char *, int) { errs.push_back(l); }, 0);
    log2_ioctl(ctx, LOG2_IOCTL_SET_OUT_CB, (intptr_t)+[](int l, const char *, const char *, int) { outs.push_back(l); }, 0);
    log2_ioctl(ctx, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    for (int l = LOG2_CRIT; l <= LOG2_VERB; l++)
        log2_printf(ctx, (uint32_t)l | LOG2_F_NOEXIT, "t", __FILE__, __LINE__, NULL, "x\n");
    // Warn and the more severe levels go to the error callback, noti and the rest to the output
    // callback, so the border lies between 4 and 5.
    EXPECT_EQ(errs, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(outs, (std::vector<int>{5, 6, 7, 8}));

    /* Only one set: neither is called. */
    log2_ioctl(ctx, LOG2_IOCTL_SET_OUT_CB, 0, 0);
    errs.clear();
    log2_printf(ctx, LOG2_ERR, "t", __FILE__, __LINE__, NULL, "x\n");
    EXPECT_TRUE(errs.empty());
}

TEST_F(log2_ctx_test, empty_tag_becomes_tag)
{
    // An empty tag is replaced by the literal text \"tag\" before the callbacks see it.
    log2_printf(ctx, LOG2_INFO, "", __FILE__, __LINE__, NULL, "x\n");
    log2_printf(ctx, LOG2_INFO, "mod", __FILE__, __LINE__, NULL, "x\n");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].tag, "tag");
    EXPECT_EQ(g_lines[1].tag, "mod");
}

TEST_F(log2_ctx_test, last_line_ring)
{
    // Without decorations each line of the loop is exactly 9 bytes, so the expected text can be
    // built by hand.
    log2_ioctl(ctx, LOG2_IOCTL_SET_FLAGS, 0, 0);
    std::string expect;
    for (int i = 0; i < 200; i++) {
        log2_printf(ctx, LOG2_INFO, "t", __FILE__, __LINE__, NULL, "line %03d\n", i);
        expect += "line " + std::string(3 - std::to_string(i).size(), '0') + std::to_string(i) + "\n";
    }
    std::string ring = ctx->llog_buf;
    EXPECT_LE(ring.size(), 1023u);
    EXPECT_GT(ring.size(), 900u);
    // The ring has to equal the tail of all that was logged. The loop writes 1800 bytes and at
    // most 1023 are held, which is room for 113 whole lines (1017 bytes).
    EXPECT_EQ(ring, expect.substr(expect.size() - ring.size()));
    // The oldest text is dropped by whole lines, so the ring begins at the start of a line and not
    // in the middle of one.
    EXPECT_EQ(ring.substr(0, 5), "line ");
    /* A single line longer than the ring is not kept. */
    log2_printf(ctx, LOG2_INFO, "t", __FILE__, __LINE__, NULL, "%s\n", std::string(1100, 'q').c_str());
    // The 1101-byte line leaves the earlier contents untouched instead of emptying the ring or
    // storing a part of itself.
    EXPECT_EQ(std::string(ctx->llog_buf), ring);
}

TEST_F(log2_ctx_test, terminal_colours_by_level)
{
    log2_ioctl(ctx, LOG2_IOCTL_SET_FLAGS, LOG2_FLAG_COLOR, 0);
    log2_ioctl(ctx, LOG2_IOCTL_CONSOLE_ON, 1, 0);
    log2_ioctl(ctx, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    struct {
        int level;
        const char *seq;
    } cases[] = {{2, "\033[01;07;31m"}, {3, "\033[01;31m"}, {4, "\033[01;33m"}, {5, "\033[07;37m"},
                 {6, ""},               {7, "\033[36m"},    {8, "\033[32m"}};
    for (const auto &c : cases) {
        CaptureStderr();
        log2_printf(ctx, (uint32_t)c.level | LOG2_F_NOEXIT, "secret_tag", __FILE__, __LINE__, NULL,
                    "m\n");
        // The colour begins before the text and is reset after the newline. Level 6 has no
        // sequence, and then no reset is written either. The comparison is exact, so it also shows
        // that the tag is not printed on the terminal.
        std::string want = *c.seq ? std::string(c.seq) + "m\n\033[0m" : std::string("m\n");
        EXPECT_EQ(GetCapturedStderr(), want) << c.level;
    }
    // Without the colour flag even an error line, which has a sequence above, is written plain.
    log2_ioctl(ctx, LOG2_IOCTL_SET_FLAGS, 0, 0);
    CaptureStderr();
    log2_printf(ctx, LOG2_ERR, "secret_tag", __FILE__, __LINE__, NULL, "plain\n");
    EXPECT_EQ(GetCapturedStderr(), "plain\n");
    CaptureStderr();
    log2_ioctl(ctx, LOG2_IOCTL_CONSOLE_ON, 0, 0);
    log2_printf(ctx, LOG2_ERR, "t", __FILE__, __LINE__, NULL, "quiet\n");
    EXPECT_EQ(GetCapturedStderr(), "");
}

/* The record path: installed ops receive the bare message. */
static std::vector<std::string> g_records;
// Parallel to g_records: entry i holds the level word that came with message i.
static std::vector<uint32_t> g_record_words;
// Receives a message that is already formatted, so it can store the text without handling
// arguments. It takes no lock, so the test logs from a single thread while it is installed.
static void record_write(uint32_t lw, const char *tag, const char *file, int line, const char *func,
                         const char *msg)
{
    (void)file;
    (void)line;
    (void)func;
    (void)tag;
    g_records.push_back(msg);
    g_record_words.push_back(lw);
}
// Static, so the table outlives the time during which the log holds a pointer to it.
static const log2_record_ops k_record_ops = {record_write, NULL};

TEST_F(log2_ctx_test, record_path_gets_the_message)
{
    g_records.clear();
    g_record_words.clear();
    // The ops are installed without naming a context, so they have to be taken out again below or
    // later tests would go on recording.
    log2_set_record_ops(&k_record_ops);
    // Set once for both calls that ask for the error text: the second relies on the first leaving
    // errno as it was.
    errno = EACCES;
    log2_printf(ctx, 0x407 | LOG2_F_ERRNO, "t", __FILE__, __LINE__, "fn", "m %d: ", 1);
    log2_trace(ctx, LOG2_INFO | LOG2_F_ERRNO, "t", __FILE__, __LINE__, "fn", "traced: ");
    log2_printf(ctx, LOG2_VERB, "t", __FILE__, __LINE__, "fn", "filtered");
    /* Record only: no delivery, no exit. */
    int n = log2_printf(ctx, 0xa02, "t", __FILE__, __LINE__, "fn", "rec only");
    log2_set_record_ops(NULL);

    // Of the four calls, the filtered one is not recorded. The first two are both recorded and
    // delivered, and the last is recorded only, hence three records but two lines.
    ASSERT_EQ(g_records.size(), 3u);
    // The record has no time, thread id or function name although the context's default flags ask
    // for them; decorations belong to the delivered line.
    EXPECT_EQ(g_records[0], "m 1: Permission denied\n");
    EXPECT_EQ(g_records[1], "traced: "); /* without the error text */
    EXPECT_EQ(g_records[2], "rec only");
    // The word arrives with its flag bits, not reduced to the level.
    EXPECT_EQ(g_record_words[2], 0xa02u);
    EXPECT_GT(n, 0);
    ASSERT_EQ(g_lines.size(), 2u);
    // For log2_trace the error text is added to the delivered line alone, so record and line
    // differ for the same call.
    EXPECT_NE(g_lines[1].line.find("fn(): traced: Permission denied\n"), std::string::npos) << g_lines[1].line;
}

static std::string g_hook_seen;
// Gets the format and its arguments unformatted, so it has to format them itself. The buffer is
// bounded and longer messages are cut. The function name may be null and is replaced by an empty
// string, since appending a null pointer to a std::string is undefined.
static void hook(uint32_t lw, const char *tag, const char *file, int line, const char *func, int eno,
                 const char *fmt, va_list ap)
{
    (void)file;
    (void)line;
    char msg[64];
    vsnprintf(msg, sizeof(msg), fmt, ap);
    g_hook_seen = std::to_string(lw) + "|" + tag + "|" + (func ? func : "") + "|" +
                  std::to_string(eno) + "|" + msg;
}

TEST_F(log2_ctx_test, hook_takes_the_call)
{
    log2_set_hook(ctx, hook);
    errno = EINTR;
    // The hook comes before the level filter, so verb reaches it although the level is dbg. The
    // call returns 0 because nothing was delivered, which is also what a filtered call returns.
    EXPECT_EQ(log2_printf(ctx, LOG2_VERB, "", __FILE__, __LINE__, "fn", "v=%d", 5), 0);
    EXPECT_EQ(errno, EINTR);
    // Reads as level word 8, the substituted tag, the function, errno 4 (EINTR) and the message.
    // The empty tag is replaced before the hook is called.
    EXPECT_EQ(g_hook_seen, "8|tag|fn|4|v=5"); /* even above the level */
    EXPECT_TRUE(g_lines.empty());
    /* log2_trace does not consult the hook. */
    log2_trace(ctx, LOG2_INFO, "t", __FILE__, __LINE__, NULL, "direct\n");
    EXPECT_NE(only_line().find("direct\n"), std::string::npos);
    log2_set_hook(ctx, NULL);
}

TEST_F(log2_ctx_test, write_raw)
{
    // A length of -1 has the log measure the text itself, which gives 9 here. Raw text gets no
    // decorations, but the level filter still applies, as the next call shows.
    log2_write_raw(ctx, LOG2_INFO, "t", "raw line\n", -1, NULL);
    log2_write_raw(ctx, LOG2_VERB, "t", "filtered\n", -1, NULL);
    log2_write_raw(ctx, LOG2_INFO, "t", "abcdef\n", 3, NULL);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].line, "raw line\n");
    EXPECT_EQ(g_lines[0].len, 9);
    // A given length is passed on to the callbacks unchanged, but it does not shorten the text for
    // the ring, which holds the whole \"abcdef\\n\".
    EXPECT_EQ(g_lines[1].len, 3);
    EXPECT_EQ(std::string(ctx->llog_buf), "raw line\nabcdef\n");
}

TEST_F(log2_ctx_test, threads_deliver_whole_lines)
{
    log2_ioctl(ctx, LOG2_IOCTL_SET_FLAGS, 0x01, 0);
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([this, t] {
            for (int i = 0; i < 200; i++)
                log2_printf(ctx, LOG2_INFO, "t", __FILE__, __LINE__, NULL, "thread %d line %d\n", t, i);
        });
    // All writers have to end before g_lines and the ring are read, as neither read takes a lock.
    for (auto &x : th)
        x.join();
    // Four threads with 200 lines each; a lost or doubled delivery changes the count.
    ASSERT_EQ(g_lines.size(), 800u);
    std::regex re("\\[\\d+\\] thread \\d line \\d+\n");
    for (auto &l : g_lines)
        ASSERT_TRUE(std::regex_match(l.line, re)) << l.line;
    /* The ring holds only whole lines. */
    std::string ring = ctx->llog_buf;
    // Stops here on an empty ring, because back() on an empty string is undefined.
    ASSERT_FALSE(ring.empty());
    // With the thread id as the first decoration, a ring that starts with '[' starts at the
    // beginning of a line.
    EXPECT_EQ(ring[0], '[');
    EXPECT_EQ(ring.back(), '\n');
}

TEST_F(log2_ctx_test, ioctl_codes)
{
    EXPECT_EQ(log2_ioctl(ctx, LOG2_IOCTL_SET_FLAGS_STR, (intptr_t) "tid|file", 0), 0);
    // tid gives 0x01 and file gives 0x18 (place plus cut path); with the initial 0x20 that makes
    // 0x39.
    EXPECT_EQ(ctx->flags, 0x39u);
    EXPECT_EQ(log2_ioctl(ctx, LOG2_IOCTL_FILE_SIZE, 10, 0), 0);
    // Sizes below 1024 are raised to 1024 and the call still succeeds; 5000 is taken as it is.
    EXPECT_EQ(ctx->file.max_size, 1024u);
    EXPECT_EQ(log2_ioctl(ctx, LOG2_IOCTL_FILE_SIZE, 5000, 0), 0);
    EXPECT_EQ(ctx->file.max_size, 5000u);
    // Both sinks are switched on without having been opened. The switches are independent of that,
    // and the line logged below must still reach the callbacks.
    EXPECT_EQ(log2_ioctl(ctx, LOG2_IOCTL_FILE_ON, 1, 0), 0);
    EXPECT_EQ(log2_ioctl(ctx, LOG2_IOCTL_SYSLOG_ON, 1, 0), 0);
    EXPECT_EQ(ctx->file_on, 1);
    EXPECT_EQ(ctx->syslog_on, 1);
    /* Delivery goes on with every switch on. */
    log2_printf(ctx, LOG2_INFO, "t", __FILE__, __LINE__, NULL, "x\n");
    EXPECT_EQ(g_lines.size(), 1u);
    CaptureStderr();
    EXPECT_EQ(log2_ioctl(ctx, 99, 0, 0), -1);
    EXPECT_EQ(GetCapturedStderr(), "Invalid command code\n");
}

TEST(log2_names, levels_and_prefixes)
{
    // The three tables begin with level 2, so level l is found at index l - 2.
    const char *names[] = {"crit", "err", "warn", "noti", "info", "dbg", "verb"};
    const char *prefixes[] = {"CRIT", "ERROR", "WARN", "NOTI", "INFO", "DEBUG", "VERB"};
    const char *syslog[] = {"error", "error", "warning", "warning", "info", "debug", "debug"};
    for (int l = 2; l <= 8; l++) {
        EXPECT_STREQ(log_level_2_str(l), names[l - 2]);
        EXPECT_STREQ(log_level_2_prefix(l), prefixes[l - 2]);
        // The syslog names cover several levels each (crit and err are both \"error\"), so they
        // cannot be turned back into a level, unlike the names and prefixes.
        EXPECT_STREQ(log_level_2_syslog(l), syslog[l - 2]);
        EXPECT_EQ(log_level_2_int(names[l - 2]), l);
        EXPECT_EQ(log_prefix_2_int(prefixes[l - 2]), l);
    }
    // A number outside the range gives a text with the number in it, not a null pointer, so the
    // result can be printed directly.
    EXPECT_STREQ(log_level_2_str(9), "unkown(9)");
    EXPECT_STREQ(log_level_2_prefix(-1), "unkown(-1)");
    CaptureStderr();
    EXPECT_EQ(log_level_2_int("Info"), -1); /* case matters */
    EXPECT_EQ(log_prefix_2_int("info"), -1);
    EXPECT_EQ(GetCapturedStderr(), "error: invalid level [Info]\nerror: invalid prefix [info]\n");
    EXPECT_STREQ(log_level_names(), "verb|dbg|info|noti|warn|err|crit");
    EXPECT_STREQ(log_levels_info(),
                 "log.verb=8\nlog.dbg=7\nlog.info=6\nlog.noti=5\nlog.warn=4\nlog.err=3\nlog.crit=2");
}

TEST(log2_names, flag_words)
{
    // Parsing starts from 0x20 and goes word by word, so order counts: time_ms takes 0x02 away
    // when it comes after time (0x60), but time leaves 0x40 in place when it comes second (0x62).
    // no_colour removes 0x20. An unknown word is reported and skipped while the others still
    // count: \"time|bogus\" gives 0x20 | 0x02 = 0x22.
    struct {
        const char *text;
        uint32_t flags;
        const char *err;
    } cases[] = {
        {"", 0x20, ""},
        {"time|tid|func", 0x27, ""},
        {"time_ms|time", 0x62, ""}, /* 0x02 wins when lines are built */
        {"time|time_ms", 0x60, ""},
        {"file", 0x38, ""},
        {"no_colour|tid_name", 0x80, ""},
        {"time|bogus", 0x22, "Invalid tags: [bogus]\n"},
        {"Time", 0x20, "Invalid tags: [Time]\n"},
    };
    for (const auto &c : cases) {
        CaptureStderr();
        EXPECT_EQ(log_flags_2_int(c.text), c.flags) << c.text;
        EXPECT_EQ(GetCapturedStderr(), c.err) << c.text;
    }
}

TEST(log2_dbg, only_while_switched_on)
{
    CaptureStderr();
    log2_dbg("hidden %d\n", 1);
    log2_dbg_set(1);
    log2_dbg("shown %d\n", 2);
    // The parser itself writes a debug line while the switch is on, which accounts for the second
    // line expected below.
    log_flags_2_int("time|tid");
    // The switch is not tied to a context. Left on, it would add debug lines to the standard error
    // that other tests compare exactly.
    log2_dbg_set(0);
    EXPECT_EQ(GetCapturedStderr(), "shown 2\nlog_flags_2_int=time|tid 0x23\n");
}

TEST(log2_global, macros_use_the_process_context)
{
    log_capture cap;
    log2_ctx *c = log2_get_ctx(NULL);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(log2_get_ctx(NULL), c);
    log_warn("mod", "w %s\n", "x");
    LOG2(LOG2_NOTI, "mod", "n\n");
    log_verb("mod", "filtered\n");
    auto e = cap.entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].level, LOG2_WARN);
    EXPECT_EQ(e[0].tag, "mod");
    // TestBody is the name googletest gives the function behind a test, so this shows that the
    // macro passes on the name of its calling function.
    EXPECT_NE(e[0].line.find("TestBody(): w x\n"),
              std::string::npos)
        << e[0].line;
    EXPECT_EQ(e[1].level, LOG2_NOTI);
}

TEST(log2_global, hook_entries_log_through_the_process_context)
{
    log_capture cap;
    // Cleared first, so both the error text and the final value can come only from the ENOENT
    // argument.
    errno = 0;
    log2_hook_printf(LOG2_ERR | LOG2_F_ERRNO, "mod", __FILE__, __LINE__, NULL, ENOENT, "p: ");
    EXPECT_EQ(errno, ENOENT); /* set by the entry before the call */
    EXPECT_TRUE(cap.has("p: No such file or directory\n")) << cap.text();
}

TEST(log2_crit, ends_the_process_after_delivery)
{
    // The statement runs in a child process, so the exit ends that child while the test and its
    // context go on.
    EXPECT_EXIT(log_crit("test", "fatal %d\n", 7), testing::ExitedWithCode(1), "fatal 7\n");
    EXPECT_EXIT(
        {
            log2_printf(NULL, LOG2_CRIT | LOG2_F_NOEXIT, "t", __FILE__, __LINE__, NULL, "survived\n");
            log2_printf(NULL, 0xa02, "t", __FILE__, __LINE__, NULL, "record only\n");
            exit(5);
        },
        testing::ExitedWithCode(5), "survived\n");
    /* Delivered to the ring and the callbacks before the exit. */
    EXPECT_EXIT(
        {
            log2_ctx *c = log2_create();
            log2_ioctl(c, LOG2_IOCTL_SET_OUT_CB, (intptr_t)collect, 0);
            log2_ioctl(c, LOG2_IOCTL_SET_ERR_CB, (intptr_t)+[](int, const char *, const char *line, int) {
                // The prefix marks text that came through the callback. The terminal is off in
                // this context, so the line can reach standard error by no other way.
                fprintf(stderr, "cb:%s", line);
            }, 0);
            log2_ioctl(c, LOG2_IOCTL_CONSOLE_ON, 0, 0);
            log2_printf(c, LOG2_CRIT, "t", __FILE__, __LINE__, NULL, "bye\n");
            exit(0);
        },
        testing::ExitedWithCode(1), "cb:.*bye\n");
}

/* log_crit ends the process whatever the level (a level below crit drops
 * the line, not the end; an unknown level name is refused), so the code
 * written after it runs only when a hook took the call or the no-exit flag
 * is set. */
TEST(log2_crit, returns_only_for_a_hook_or_the_no_exit_flag)
{
    struct {
        const char *name;
        // Called inside the child process, so a changed level or hook does not carry over to the
        // next case.
        void (*setup)(void);
        uint32_t extra;
        int code; /* 1: the crit line ended the process; 5: it returned */
    } cases[] = {
        {"level 1", [] { log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, 1, 0); }, 0, 1},
        {"level 0", [] { log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, 0, 0); }, 0, 1},
        {"unknown level name", [] { log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL_STR, (intptr_t) "nosuch", 0); },
         0, 1},
        {"level -1 by number", [] { log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, -1, 0); }, 0, 1},
        {"hook", [] { log2_set_hook(NULL, hook); }, 0, 5},
        {"no-exit flag", [] {}, LOG2_F_NOEXIT, 5},
    };
    using text_matcher = testing::Matcher<const std::string &>;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // If the call returned, the child prints 0 when the hook took the line and 1 when it was
        // delivered. If it ended the process, that text must be absent, and exit code 1 alone
        // would not show this.
        text_matcher err = c.code == 5 ? text_matcher(testing::ContainsRegex("returned [01]\n"))
                                       : text_matcher(testing::Not(testing::HasSubstr("returned")));
        EXPECT_EXIT(
            {
                c.setup();
                int n = LOG2(LOG2_CRIT | c.extra, "t", "crit line\n");
                fprintf(stderr, "returned %d\n", n > 0);
                exit(5);
            },
            testing::ExitedWithCode(c.code), err);
    }
}

/* The crit exit runs no exit handler and no destructor (threads may still
 * use those objects), yet what a sink wrote into a buffered stream reaches
 * its file, even with another thread running. */
TEST(log2_crit, ends_without_exit_handlers_and_flushes_streams)
{
    tmp_dir dir;
    std::string path = dir.path("sink.log");
    // Static, so that the captureless callback below can reach it.
    static FILE *sink;
    EXPECT_EXIT(
        {
            sink = fopen(path.c_str(), "w");
            setvbuf(sink, NULL, _IOFBF, 1 << 16);
            log2_ioctl(NULL, LOG2_IOCTL_SET_OUT_CB, (intptr_t)collect, 0);
            log2_ioctl(NULL, LOG2_IOCTL_SET_ERR_CB, (intptr_t)+[](int, const char *, const char *line, int) {
                // The short line stays in the stream's 64 KiB buffer. It gets into the file only
                // if the crit exit flushes open streams.
                fputs(line, sink);
            }, 0);
            atexit([] {
                log2_exit(NULL);
                fprintf(stderr, "exit handler ran\n");
            });
            std::thread([] {
                // This thread does not end by itself, so a crit exit that waited for other threads
                // would hang here.
                for (;;)
                    pause();
            }).detach();
            log_crit("t", "going\n");
        },
        testing::ExitedWithCode(1), testing::Not(testing::HasSubstr("exit handler ran")));
    // Read by the parent after the child has ended. The file holds the decorated line, hence the
    // search for a part of it.
    EXPECT_THAT(dir.read("sink.log"), testing::HasSubstr("going\n"));
}

/* Once the process-wide context is closed, calls still reach standard
 * error, a second close does nothing, and crit still ends the process. */
TEST(log2_exit, closed_process_context)
{
    // Has to be set before the death test starts. Googletest restores its flags after a test, so
    // the style does not carry over.
    GTEST_FLAG_SET(death_test_style, fresh_child_death_test_style());
    // The exit codes tell the outcomes apart: 3 if the closed context is still handed out or the
    // second close fails, 0 if crit returned, and 1 for the expected end. Level 1 is set after the
    // close and would filter an info line in an open context, yet \"after close\" must still
    // appear.
    EXPECT_EXIT(
        {
            log_info("t", "before\n");
            log2_exit(NULL);
            if (log2_get_ctx(NULL) != NULL || log2_exit(NULL) != 0)
                exit(3);
            log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, 1, 0);
            log_info("t", "after close\n");
            log_crit("t", "crit after close\n");
            exit(0);
        },
        testing::ExitedWithCode(1), "before\n.*after close\n.*crit after close\n");
}
