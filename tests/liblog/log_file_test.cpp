/* Tests of the log file sink: the line layout, modes, the file directory,
 * the cut to the newest half, a file cut, deleted or moved while in use, a
 * file another writer holds, a lost stream or failed open, and the ".pcap"
 * seam to the record writer. */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/text_lines.h"
#include "common/tmp_dir.h"
#include "liblog/log2.h"
#include "liblog/log_file.h"
#include "libpal/env/tid_name.h"

namespace {

const char *const kPrefix =
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (VERB |DEBUG|INFO |NOTI |WARN |ERROR|CRIT ) \d+ --- \[[^\]]*\] \S* )";

long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

class log_file_test : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.str().empty());
        log_file_init(&sink);
    }
    void TearDown() override { log_file_close(&sink); }
    int put(int level, const char *tag, const std::string &line)
    {
        return log_file_write(&sink, level, tag, line.c_str(), (int)line.size());
    }
    tmp_dir dir;
    log_file_t sink;
};

TEST_F(log_file_test, defaults)
{
    EXPECT_EQ(sink.max_size, 0x200000u);
    EXPECT_EQ(sink.kind, (uint32_t)LOG_FILE_KIND_TEXT);
    EXPECT_STREQ(sink.file_mode, "w");
    EXPECT_STREQ(log_file_get_name(&sink), "");
    EXPECT_EQ(log_file_fileno(&sink), -1);
    /* nothing open: a write fails without touching anything */
    EXPECT_EQ(put(LOG2_INFO, "t", "x\n"), -1);
}

TEST_F(log_file_test, line_layout_and_real_path)
{
    os_thread_name_set("main");
    ASSERT_EQ(log_file_open(&sink, dir.path("./sub/../x.log").c_str()), -1); /* no sub dir */
    ASSERT_EQ(log_file_open(&sink, (dir.str() + "//x.log").c_str()), 0);
    char real[4096];
    ASSERT_NE(realpath(dir.path("x.log").c_str(), real), nullptr);
    EXPECT_STREQ(log_file_get_name(&sink), real);
    EXPECT_GE(log_file_fileno(&sink), 0);

    struct {
        int level;
        const char *prefix;
    } cases[] = {{LOG2_INFO, "INFO "}, {LOG2_DBG, "DEBUG"}, {LOG2_ERR, "ERROR"},
                 {LOG2_CRIT, "CRIT "}, {LOG2_VERB, "VERB "}};
    for (auto &c : cases)
        EXPECT_EQ(put(c.level, "main", "app_opt_set(): hello\n"), 0);
    std::vector<std::string> got = lines_of(dir.read("x.log"));
    ASSERT_EQ(got.size(), 5u);
    std::regex re(std::string("^") + kPrefix + "app_opt_set\\(\\): hello$");
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_TRUE(std::regex_match(got[i], re)) << got[i];
        EXPECT_NE(got[i].find(std::string(" ") + cases[i].prefix + " " +
                              std::to_string(getpid()) + " --- [main"),
                  std::string::npos)
            << got[i];
    }
}

TEST_F(log_file_test, modes)
{
    ASSERT_TRUE(dir.write("m.log", "old line\n"));
    EXPECT_EQ(log_file_set_mode(&sink, "x"), -1);
    EXPECT_EQ(log_file_set_mode(&sink, NULL), -1);
    EXPECT_STREQ(sink.file_mode, "w");
    ASSERT_EQ(log_file_set_mode(&sink, "a"), 0);
    ASSERT_EQ(log_file_open(&sink, dir.path("m.log").c_str()), 0);
    EXPECT_EQ(put(LOG2_INFO, "t", "new\n"), 0);
    EXPECT_EQ(dir.read("m.log").rfind("old line\n", 0), 0u);
    EXPECT_EQ(log_file_set_mode(&sink, "aw"), -1);
    EXPECT_STREQ(sink.file_mode, "a");

    ASSERT_EQ(log_file_set_mode(&sink, "w"), 0);
    ASSERT_EQ(log_file_open(&sink, dir.path("m.log").c_str()), 0); /* truncates */
    EXPECT_EQ(dir.read("m.log"), "");
}

TEST_F(log_file_test, keep_switch_never_truncates)
{
    ASSERT_TRUE(dir.write("k.log", "daemon line\n"));
    log_file_set_keep(1);
    int rc = log_file_open(&sink, dir.path("k.log").c_str());
    log_file_set_keep(0);
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(sink.file_mode, "w"); /* the setting itself is unchanged */
    EXPECT_EQ(dir.read("k.log"), "daemon line\n");
}

TEST_F(log_file_test, file_dir_for_relative_names)
{
    std::string logs = dir.path("a/b/logs");
    EXPECT_EQ(log_file_set_dir(&sink, logs.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(logs.c_str(), &st), 0); /* created with its parents */
    ASSERT_EQ(log_file_open(&sink, "x.log"), 0);
    EXPECT_NE(std::string(log_file_get_name(&sink)).find("/a/b/logs/x.log"), std::string::npos);
    std::string abs = dir.path("abs.log");
    ASSERT_EQ(log_file_open(&sink, abs.c_str()), 0);
    EXPECT_EQ(file_size(abs), 0);
    EXPECT_EQ(file_size(dir.path("a/b/logs/") + abs), -1);

    /* a directory that cannot be made is kept anyway; opening then fails */
    ASSERT_TRUE(dir.write("plain", ""));
    EXPECT_EQ(log_file_set_dir(&sink, dir.path("plain/sub").c_str()), 0);
    EXPECT_EQ(log_file_open(&sink, "y.log"), -1);
}

/* Lines of 100 bytes under a 1024-byte limit: the file never reaches the
 * limit, and after a cut holds only whole lines, the newest ones. */
TEST_F(log_file_test, cut_to_newest_half)
{
    log_file_set_size(&sink, 10);
    EXPECT_EQ(log_file_get_max_size(&sink), 1024u);
    std::string path = dir.path("c.log");
    ASSERT_EQ(log_file_open(&sink, path.c_str()), 0);
    std::regex re(std::string("^") + kPrefix + "n=\\d+ x+$");
    int cuts = 0;
    long last = 0;
    for (int i = 0; i < 60; i++) {
        char body[128];
        int n = snprintf(body, sizeof(body), "n=%d ", i);
        std::string line = std::string(body, n);
        line += std::string(100 - 64 - line.size(), 'x') + "\n";
        ASSERT_EQ(put(LOG2_INFO, "t", line), 0);
        long sz = file_size(path);
        ASSERT_LT(sz, 1024);
        if (sz < last)
            cuts++;
        last = sz;
        for (const std::string &l : lines_of(dir.read("c.log")))
            ASSERT_TRUE(std::regex_match(l, re)) << "after line " << i << ": " << l;
    }
    EXPECT_GT(cuts, 2);
    std::vector<std::string> got = lines_of(dir.read("c.log"));
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got.back().find("n=59 "), std::string::npos);
    /* the writes go on at the end of the rewritten file */
    ASSERT_EQ(put(LOG2_INFO, "t", "tail\n"), 0);
    EXPECT_NE(lines_of(dir.read("c.log")).back().find("t tail"), std::string::npos);
}

TEST(log_file_cut, without_newline_drops_the_first_byte)
{
    tmp_dir dir;
    std::string path = dir.path("n.log");
    ASSERT_TRUE(dir.write("n.log", std::string(1000, 'a') + "0123456789"));
    FILE *fp = fopen(path.c_str(), "a");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(log_file_cut_half(fp, path.c_str(), 20), 0);
    fclose(fp);
    EXPECT_EQ(dir.read("n.log"), "123456789");
    /* under the limit nothing changes; no limit means none */
    fp = fopen(path.c_str(), "a");
    EXPECT_EQ(log_file_cut_half(fp, path.c_str(), 0), 0);
    EXPECT_EQ(log_file_cut_half(fp, path.c_str(), 4096), 0);
    fclose(fp);
    EXPECT_EQ(dir.read("n.log"), "123456789");
    EXPECT_EQ(log_file_cut_half(NULL, path.c_str(), 20), -1);
}

TEST_F(log_file_test, deleted_or_moved_file_is_created_again)
{
    std::string path = dir.path("d.log");
    ASSERT_EQ(log_file_open(&sink, path.c_str()), 0);
    ASSERT_EQ(put(LOG2_INFO, "t", "one\n"), 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(put(LOG2_INFO, "t", "two\n"), 0);
    std::vector<std::string> got = lines_of(dir.read("d.log"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(" t two"), std::string::npos);

    ASSERT_EQ(rename(path.c_str(), dir.path("d.log.1").c_str()), 0);
    ASSERT_EQ(put(LOG2_INFO, "t", "three\n"), 0);
    EXPECT_EQ(lines_of(dir.read("d.log")).size(), 1u);
    EXPECT_EQ(lines_of(dir.read("d.log.1")).size(), 1u);
}

/* The file is written in append mode: once another program cut it to
 * nothing (a copy-and-truncate rotation), the next line starts at offset 0,
 * not at the old offset behind a run of NUL bytes. Mode "w" empties the
 * file once, when it is opened. */
TEST_F(log_file_test, file_cut_from_outside_gets_the_next_line_at_its_start)
{
    for (const char *mode : {"w", "a"}) {
        SCOPED_TRACE(mode);
        std::string path = dir.path(std::string("cut_") + mode + ".log");
        ASSERT_TRUE(dir.write(std::string("cut_") + mode + ".log", "before the start\n"));
        ASSERT_EQ(log_file_set_mode(&sink, mode), 0);
        ASSERT_EQ(log_file_open(&sink, path.c_str()), 0);
        EXPECT_EQ(dir.read(std::string("cut_") + mode + ".log").rfind("before the start\n", 0) == 0,
                  mode[0] == 'a');
        ASSERT_EQ(put(LOG2_INFO, "t", "one\n"), 0);
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        ASSERT_EQ(put(LOG2_INFO, "t", "two\n"), 0);
        std::string text = dir.read(std::string("cut_") + mode + ".log");
        EXPECT_EQ(text.find('\0'), std::string::npos);
        EXPECT_TRUE(std::regex_match(text, std::regex(std::string("^") + kPrefix + "two\n$")))
            << text;
        log_file_close(&sink);
    }
}

/* An opening in mode "w" empties no file that another writer holds open
 * (a running daemon's log): it appends, after a warn line. The hold lasts
 * through the writer's cuts at its size limit and ends with its close. */
TEST_F(log_file_test, held_file_is_not_emptied)
{
    std::string path = dir.path("held.log");
    ASSERT_EQ(log_file_open(&sink, path.c_str()), 0);
    ASSERT_EQ(put(LOG2_INFO, "t", "running\n"), 0);
    std::string held_line = "warn: the log file " + path + " is held by another writer; appending to it\n";

    /* the second opener, as a second start of the daemon */
    auto open_second = [&](log_file_t *second, std::string *err) {
        log_file_init(second);
        testing::internal::CaptureStderr();
        int rc = log_file_open(second, path.c_str());
        *err = testing::internal::GetCapturedStderr();
        return rc;
    };
    log_file_t second;
    std::string err;
    ASSERT_EQ(open_second(&second, &err), 0);
    EXPECT_EQ(err, held_line);
    ASSERT_EQ(log_file_write(&second, LOG2_INFO, "t", "second\n", 7), 0);
    log_file_close(&second);
    std::vector<std::string> got = lines_of(dir.read("held.log"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(" t running"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(" t second"), std::string::npos) << got[1];

    /* cut at the size limit: still held */
    log_file_set_size(&sink, 1024);
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(put(LOG2_INFO, "t", std::string(60, 'x') + "\n"), 0);
    ASSERT_LT(file_size(path), 1024);
    ASSERT_EQ(open_second(&second, &err), 0);
    EXPECT_EQ(err, held_line);
    log_file_close(&second);
    EXPECT_GT(file_size(path), 0);

    /* closed by its writer: the next "w" opening empties it */
    log_file_close(&sink);
    ASSERT_EQ(open_second(&second, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(file_size(path), 0);
    log_file_close(&second);
}

/* A failed open leaves nothing open and no stale path behind; a stream
 * lost to a write error is reopened by the next line. */
TEST_F(log_file_test, never_writes_to_a_closed_stream)
{
    std::string path = dir.path("f.log");
    ASSERT_EQ(log_file_open(&sink, path.c_str()), 0);
    EXPECT_EQ(log_file_open(&sink, dir.path("missing/dir/x.log").c_str()), -1);
    EXPECT_STREQ(log_file_get_name(&sink), "");
    EXPECT_EQ(log_file_fileno(&sink), -1);
    EXPECT_EQ(put(LOG2_INFO, "t", "lost\n"), -1);

    ASSERT_EQ(log_file_open(&sink, path.c_str()), 0);
    fclose(sink.fp); /* as after a second write error */
    sink.fp = NULL;
    EXPECT_EQ(put(LOG2_INFO, "t", "back\n"), 0);
    EXPECT_NE(dir.read("f.log").find(" t back"), std::string::npos);

    EXPECT_EQ(log_file_close(&sink), 0);
    EXPECT_EQ(log_file_close(&sink), 0);
    EXPECT_EQ(put(LOG2_INFO, "t", "closed\n"), -1);
}

/* Through a log context: the file gets the function decoration and the
 * message, not the terminal decorations; "-o" to a bad place after a good
 * file keeps the process logging. */
TEST(log_file_ctx, context_delivers_the_file_line)
{
    tmp_dir dir;
    log2_ctx *ctx = log2_create();
    ASSERT_NE(ctx, nullptr);
    log2_ioctl(ctx, LOG2_IOCTL_CONSOLE_ON, 0, 0);
    log2_ioctl(ctx, LOG2_IOCTL_SET_FLAGS_STR, (intptr_t) "time|tid|func", 0);
    std::string path = dir.path("ctx.log");
    ASSERT_EQ(log2_ioctl(ctx, LOG2_IOCTL_FILE_OPEN, (intptr_t)path.c_str(), 0), 0);
    log2_ioctl(ctx, LOG2_IOCTL_FILE_ON, 1, 0);
    log2_printf(ctx, LOG2_INFO, "main", __FILE__, __LINE__, "app_opt_set", "started %d", 7);
    std::vector<std::string> got = lines_of(dir.read("ctx.log"));
    ASSERT_EQ(got.size(), 1u);
    std::regex re(std::string("^") + kPrefix + "app_opt_set\\(\\): started 7$");
    EXPECT_TRUE(std::regex_match(got[0], re)) << got[0];

    EXPECT_EQ(log2_ioctl(ctx, LOG2_IOCTL_FILE_OPEN, (intptr_t)dir.path("no/such/x.log").c_str(), 0),
              -1);
    log2_ioctl(ctx, LOG2_IOCTL_FILE_ON, 1, 0);
    log2_printf(ctx, LOG2_INFO, "main", __FILE__, __LINE__, "f", "after");
    EXPECT_EQ(lines_of(dir.read("ctx.log")).size(), 1u);
    log2_exit(ctx);
}

/* ---- the ".pcap" seam ---- */

struct fake_pcap {
    std::string path;
    int append = -1;
    std::vector<std::string> records;
    uint32_t max_size = 0;
    bool closed = false;
};
fake_pcap g_fake;
log_file_pcap_hook_fn g_hook;
void *g_hook_sink;

void *fake_open(const char *path, int append)
{
    g_fake = fake_pcap();
    g_fake.path = path;
    g_fake.append = append;
    return &g_fake;
}
int fake_write(void *p, const void *rec, int len, uint32_t max_size)
{
    fake_pcap *f = (fake_pcap *)p;
    f->records.emplace_back((const char *)rec, (size_t)len);
    f->max_size = max_size;
    return 0;
}
void fake_close(void *p) { ((fake_pcap *)p)->closed = true; }
void fake_set_hook(log_file_pcap_hook_fn hook, void *sink)
{
    g_hook = hook;
    g_hook_sink = sink;
}
/* The descriptor a pcap file is written through: one no file has. */
const int kFakeFd = 4242;
int fake_fileno(void *) { return kFakeFd; }
const log_file_pcap_ops kFakeOps = {fake_open, fake_write, fake_close, fake_set_hook, fake_fileno};

TEST_F(log_file_test, pcap_names_need_the_record_writer)
{
    log_file_set_pcap_ops(NULL);
    EXPECT_EQ(log_file_open(&sink, dir.path("r.pcap").c_str()), -1);
    EXPECT_STREQ(log_file_get_name(&sink), "");
}

/* A file that cannot be opened is named on standard error with the
 * system's reason (the sink cannot log); one that opens says nothing. */
TEST_F(log_file_test, a_file_that_cannot_be_opened_is_named)
{
    log_file_set_pcap_ops(NULL);
    struct {
        std::string file_dir, name, err;
    } cases[] = {
        {"", dir.path("missing/x.log"),
         "warn: cannot open the log file " + dir.path("missing/x.log") +
             ": No such file or directory\n"},
        {"", dir.str(), "warn: cannot open the log file " + dir.str() + ": Is a directory\n"},
        {dir.path("missing"), "y.log",
         "warn: cannot open the log file " + dir.path("missing/y.log") +
             ": No such file or directory\n"},
        {"", dir.path("r.pcap"),
         "warn: cannot open the log file " + dir.path("r.pcap") + ": Operation not supported\n"},
        {"", dir.path("fine.log"), ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        snprintf(sink.file_dir, sizeof(sink.file_dir), "%s", c.file_dir.c_str());
        testing::internal::CaptureStderr();
        int rc = log_file_open(&sink, c.name.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(rc, c.err.empty() ? 0 : -1);
    }
}

TEST_F(log_file_test, pcap_file_gets_records_and_its_hook_goes_with_it)
{
    log_file_set_pcap_ops(&kFakeOps);
    log_file_set_mode(&sink, "a");
    log_file_set_size(&sink, 4096);
    ASSERT_EQ(log_file_open(&sink, dir.path("r.pcap").c_str()), 0);
    EXPECT_EQ(sink.kind, (uint32_t)LOG_FILE_KIND_PCAP);
    EXPECT_EQ(g_fake.append, 1);
    EXPECT_EQ(g_fake.path, dir.path("r.pcap"));
    ASSERT_EQ(g_hook, &log_file_pcap_hook);
    EXPECT_EQ(g_hook_sink, &sink);
    EXPECT_EQ(log_file_fileno(&sink), kFakeFd); /* what a daemon's start keeps */

    EXPECT_EQ(put(LOG2_INFO, "t", "text\n"), 0); /* no text into a pcap file */
    g_hook(LOG2_INFO, "rec1", 4, g_hook_sink);
    ASSERT_EQ(g_fake.records.size(), 1u);
    EXPECT_EQ(g_fake.records[0], "rec1");
    EXPECT_EQ(g_fake.max_size, 4096u);

    /* reopening as a text file closes the pcap file and removes the hook */
    ASSERT_EQ(log_file_open(&sink, dir.path("t.log").c_str()), 0);
    EXPECT_TRUE(g_fake.closed);
    EXPECT_EQ(g_hook, nullptr);
    EXPECT_EQ(g_hook_sink, nullptr);
    EXPECT_EQ(sink.kind, (uint32_t)LOG_FILE_KIND_TEXT);
    EXPECT_NE(log_file_fileno(&sink), kFakeFd);
    EXPECT_GE(log_file_fileno(&sink), 0);
    /* a stale call finds no pcap file */
    log_file_pcap_hook(LOG2_INFO, "x", 1, &sink);
    EXPECT_EQ(g_fake.records.size(), 1u);
    log_file_set_pcap_ops(NULL);
}

} // namespace
