#include <errno.h>
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "liblog/log2.h"

TEST(log2_basic, delivers_and_keeps_errno)
{
    log_capture cap;
    errno = ENOENT;
    log_err("test", "hello %d\n", 42);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_NE(cap.entries()[0].line.find("hello 42\n"), std::string::npos);
    EXPECT_EQ(cap.entries()[0].level, LOG2_ERR);
}

TEST(log2_basic, crit_ends_process)
{
    EXPECT_EXIT(log_crit("test", "fatal\n"), testing::ExitedWithCode(1), "fatal");
}
