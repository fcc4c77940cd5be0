/* The thread decorations of log lines come from the thread name registry:
 * a registered thread shows name_suffix_tid, any other its bare id. */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "common/log_capture.h"
#include "liblog/log2.h"
#include "libpal/env/tid_name.h"

TEST(log2_tid_name, lines_carry_the_thread_label)
{
    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_FLAGS, LOG2_FLAG_TID | LOG2_FLAG_TID_NAME, 0);
    std::string named, bare, tid_named, tid_bare;
    std::thread([&] {
        tid_bare = std::to_string(os_gettid());
        log_info("t", "before\n");
        os_thread_name_set("db_worker");
        log_info("t", "during\n");
        os_thread_name_del();
        log_info("t", "after\n");
    }).join();
    log2_ioctl(NULL, LOG2_IOCTL_SET_FLAGS, LOG2_FLAGS_DEFAULT, 0);

    auto lines = log_capture::entries();
    ASSERT_EQ(lines.size(), 3u);
    const std::string &t = tid_bare;
    EXPECT_EQ(lines[0].line, "[" + t + "] [" + t + "] before\n");
    EXPECT_TRUE(std::regex_match(lines[1].line,
                                 std::regex("\\[" + t + "\\] \\[db_worker_[0-9a-f]{4}_" + t +
                                            "\\] during\n")))
        << lines[1].line;
    EXPECT_EQ(lines[2].line, "[" + t + "] [" + t + "] after\n");
}
