/* Tests of the assertion macros: a failed check logs at err and the
 * program goes on with the check's truth. */
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/os/os_exe.h"

TEST(os_exe_assert, logs_failed_checks_and_goes_on)
{
    log_capture cap;
    int calls = 0;
    auto count = [&](int v) {
        calls++;
        return v;
    };
    const char *p = NULL;
    EXPECT_EQ(OS_ASSERT("pal", count(1) == 1), 1);
    EXPECT_EQ(cap.size(), 0u);
    EXPECT_EQ(OS_ASSERT("pal", p != NULL), 0);
    EXPECT_EQ(OS_ASSERT_TXT("zlx", count(0), "ring && data"), 0);
    EXPECT_EQ(calls, 2); /* evaluated once each */
    EXPECT_EQ(os_assert_break(7), 7);

    auto e = cap.entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].level, LOG2_ERR);
    EXPECT_EQ(e[0].tag, "pal");
    EXPECT_NE(e[0].line.find("expr[p != NULL]: assert failed\n"), std::string::npos) << e[0].line;
    EXPECT_EQ(e[1].tag, "zlx");
    EXPECT_NE(e[1].line.find("expr[ring && data]: assert failed\n"), std::string::npos) << e[1].line;
}
