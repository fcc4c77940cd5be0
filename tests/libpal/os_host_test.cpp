/*
 * Checks that absent or placeholder host names turn into "none", and that the machine's boot time
 * and id are plausible.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include "libpal/env/os_host.h"
#include "libpal/os/os_opt.h"

TEST(os_host, hostname_placeholders_become_none)
{
    struct {
        const char *raw, *want;
    } cases[] = {{"", "none"}, {"(none)", "none"}, {NULL, "none"}, {"(none)x", "(none)x"},
                 {"box1", "box1"}};
    for (const auto &c : cases) {
        char buf[32];
        EXPECT_STREQ(os_hostname_from(c.raw, buf, sizeof(buf)), c.want);
    }
    char buf[256];
    // The caller's own buffer is returned.
    EXPECT_EQ(os_hostname_get(buf, sizeof(buf)), buf);
    EXPECT_GT(strlen(buf), 0u);
}

TEST(os_host, boot_time_and_id)
{
    time_t boot = os_uptime();
    EXPECT_GT(boot, 0);
    // The value is compared as a point in time, not as elapsed seconds.
    EXPECT_LE(boot, time(NULL));
    EXPECT_EQ(os_host_id(), os_mac_id());
}
