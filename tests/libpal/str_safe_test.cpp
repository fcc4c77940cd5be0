#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include "common/log_capture.h"
#include "libpal/string/str_safe.h"

TEST(str_safe, copy_strict_refuses_and_logs)
{
    log_capture cap;
    char buf[4] = "xy";
    errno = 0;
    EXPECT_EQ(str_safecopy(buf, sizeof(buf), "abcdef"), 34);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(cap.has("need_size=7 buf_size=4 head=[abcdef]\n")) << cap.text();
}

TEST(str_safe, copy_trunc_cuts)
{
    log_capture cap;
    char buf[4];
    EXPECT_EQ(str_safecopy_trunc(buf, sizeof(buf), "abcdef"), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(cap.size(), 0u);
}
