/* Tests of event logs: the date prefix, the size limit that keeps the
 * newest whole lines, a file deleted or a stream lost between writes, and
 * writers on several threads. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text_lines.h"
#include "common/tmp_dir.h"
#include "liblog/flog.h"

namespace {

TEST(flog, plain_and_dated_texts)
{
    tmp_dir dir;
    ASSERT_TRUE(dir.write("e.log", "before\n"));
    flog *f = flog_open(dir.path("e.log").c_str(), NULL);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(flog_write(f, "plain\n", -1), 0);
    EXPECT_EQ(flog_printf(f, "user=%s n=%d\n", "bob", 3), 0);
    EXPECT_EQ(flog_close(f), 0);
    EXPECT_EQ(dir.read("e.log"), "before\nplain\nuser=bob n=3\n");

    flog_opt opt = {0, FLOG_F_DATE};
    f = flog_open(dir.path("e.log").c_str(), &opt);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(flog_write(f, "login ok\n", 9), 0);
    flog_close(f);
    std::vector<std::string> got = lines_of(dir.read("e.log"));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(std::regex_match(got[3], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d login ok)")))
        << got[3];
}

TEST(flog, refusals)
{
    tmp_dir dir;
    EXPECT_EQ(flog_open(dir.path("no/such/e.log").c_str(), NULL), nullptr);
    EXPECT_EQ(flog_open(NULL, NULL), nullptr);
    EXPECT_EQ(flog_write(NULL, "x", 1), -1);
    EXPECT_EQ(flog_printf(NULL, "x"), -1);
    EXPECT_EQ(flog_close(NULL), -1);
}

TEST(flog, size_limit_keeps_newest_whole_lines)
{
    tmp_dir dir;
    std::string path = dir.path("s.log");
    flog_opt opt = {1000, FLOG_F_DATE};
    flog *f = flog_open(path.c_str(), &opt);
    ASSERT_NE(f, nullptr);
    std::regex re(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d event \d+ y+)");
    for (int i = 0; i < 80; i++) {
        ASSERT_EQ(flog_printf(f, "event %d %s\n", i, std::string(30, 'y').c_str()), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        ASSERT_LT(st.st_size, 1000);
        for (const std::string &l : lines_of(dir.read("s.log")))
            ASSERT_TRUE(std::regex_match(l, re)) << l;
    }
    EXPECT_NE(lines_of(dir.read("s.log")).back().find("event 79 "), std::string::npos);
    flog_close(f);
}

TEST(flog, deleted_file_and_lost_stream)
{
    tmp_dir dir;
    std::string path = dir.path("d.log");
    flog *f = flog_open(path.c_str(), NULL);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(flog_write(f, "one\n", 4), 0);
    /* the stream lost to a failed reopen, then the file deleted: the next
     * write opens the path again and creates the file */
    fclose(f->fp);
    f->fp = NULL;
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(flog_write(f, "two\n", 4), 0);
    EXPECT_EQ(dir.read("d.log"), "two\n");
    EXPECT_EQ(f->result, 0);
    flog_close(f);
}

TEST(flog, threads_write_whole_texts)
{
    tmp_dir dir;
    flog_opt opt = {4096, 0};
    flog *f = flog_open(dir.path("t.log").c_str(), &opt);
    ASSERT_NE(f, nullptr);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([f, t] {
            for (int i = 0; i < 200; i++)
                flog_printf(f, "thread %d line %03d end\n", t, i);
        });
    for (auto &t : ts)
        t.join();
    flog_close(f);
    std::regex re(R"(thread \d line \d{3} end)");
    std::vector<std::string> got = lines_of(dir.read("t.log"));
    ASSERT_FALSE(got.empty());
    for (const std::string &l : got)
        EXPECT_TRUE(std::regex_match(l, re)) << l;
}

} // namespace
