#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/fork_child.h"
#include "common/log_capture.h"
#include "libpal/utils/speed.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

int64_t g_ms;
int64_t test_clock(void)
{
    return g_ms;
}

/* A meter on the hand-stepped clock, starting at 1,000,000 ms. */
struct speed_fixture : testing::Test {
    speed_meter *sp = nullptr;
    speed_meter *make(uint32_t mode, uint64_t total = 0, const char *text = NULL)
    {
        g_ms = 1000000;
        speed_cfg cfg = {mode, total, text};
        sp = speed_new(&cfg);
        speed_set_clock(sp, test_clock);
        return sp;
    }
    /* What one speed_add prints to standard error. */
    std::string add(uint64_t amount)
    {
        CaptureStderr();
        speed_add(sp, amount);
        return GetCapturedStderr();
    }
    /* Frees the meter, swallowing the last line it prints. */
    void release()
    {
        CaptureStderr();
        speed_free(sp);
        GetCapturedStderr();
        sp = nullptr;
    }
    void TearDown() override { release(); }
};

} // namespace

using speed_lines = speed_fixture;

TEST_F(speed_lines, mode_lines)
{
    make(2);
    EXPECT_EQ(add(5000), "\rall=5000 (5.00 Q) speed=5000 B/S (5.00 Q)");
    release();

    make(1);
    EXPECT_EQ(add(2048), "\rall=2048bytes (2.0K) avg=2.0KB/S now=2.0KB/S");
    g_ms += 1000;
    EXPECT_EQ(add(1024), "\rall=3072bytes (3.0K) avg=3.0KB/S now=1024B/S");
    release();

    /* mode 4: total, rate, a bar of one '=' per 2 percent, percentage */
    make(4, 200);
    EXPECT_EQ(add(100), "\r200 100B/S [" + std::string(25, '=') + std::string(25, ' ') + "] 50.00% ");
    g_ms += 1000;
    EXPECT_EQ(add(100), "\r200 100B/S [" + std::string(50, '=') + "] 100%   "); /* blanks over "50.00% " */
    release();

    /* the configured text ends every line */
    make(2, 0, " recs");
    EXPECT_EQ(add(7), "\rall=7 (7 B) speed=7 B/S (7 B) recs");
}

TEST_F(speed_lines, percentage_texts)
{
    struct {
        uint64_t total, all;
        const char *head;
    } cases[] = {
        {200, 50, "\r25.00% all=50 "},
        {200, 199, "\r99.50% all=199 "},
        {200, 200, "\r100% all=200 "},
        {200, 300, "\r100% all=300 "},
        {0, 50, "\rall=50 "},
    };
    for (auto &c : cases) {
        make(2, c.total);
        std::string line = add(c.all);
        EXPECT_EQ(line.rfind(c.head, 0), 0u) << line;
        release();
    }
}

/* A shorter line is padded with blanks over the previous one, and the
 * meter's last line ends with a newline when it is freed. */
TEST_F(speed_lines, padding_and_free)
{
    make(2);
    std::string first = add(123456);
    EXPECT_EQ(first, "\rall=123456 (12.35 W) speed=123456 B/S (12.35 W)");
    g_ms += 1000;
    std::string second = add(0);
    std::string text = "\rall=123456 (12.35 W) speed=0 B/S (0 B)";
    EXPECT_EQ(second, text + std::string(first.size() - text.size(), ' '));
    EXPECT_EQ(sp->printed, (int32_t)text.size());

    CaptureStderr();
    speed_free(sp);
    sp = nullptr;
    std::string last = GetCapturedStderr();
    EXPECT_EQ(last.back(), '\n');
    EXPECT_EQ(last.rfind("\rall=123456 ", 0), 0u) << last;

    /* a meter that never printed frees silently */
    make(2);
    speed_add_quiet(sp, 5);
    CaptureStderr();
    speed_free(sp);
    sp = nullptr;
    EXPECT_EQ(GetCapturedStderr(), "");
}

using speed_rates = speed_fixture;

/* Rates are refreshed once a second at most; speed_end refreshes at once;
 * the quiet form never prints. */
TEST_F(speed_rates, refresh_once_a_second)
{
    make(2);
    CaptureStderr();
    speed_add_quiet(sp, 100);
    EXPECT_EQ(sp->last_ms, 1000000u);
    EXPECT_DOUBLE_EQ(sp->now, 100);
    g_ms += 500;
    speed_add_quiet(sp, 300);
    EXPECT_EQ(sp->last_ms, 1000000u); /* no refresh within 1000 ms */
    EXPECT_DOUBLE_EQ(sp->now, 100);
    EXPECT_EQ(sp->all, 400u);
    g_ms += 499;
    speed_add_quiet(sp, 0);
    EXPECT_EQ(sp->last_ms, 1000000u);
    EXPECT_EQ(GetCapturedStderr(), "");

    CaptureStderr();
    speed_end(sp); /* 999 ms later: 300 / 0.999 s */
    EXPECT_EQ(GetCapturedStderr(), "\rall=400 (400 B) speed=300 B/S (300 B)");
    EXPECT_EQ(sp->last_ms, 1000999u);
    EXPECT_NEAR(sp->now, 300.3, 0.1);
    EXPECT_NEAR(sp->avg, 400 / 0.999, 0.1);

    g_ms += 1000;
    speed_add_quiet(sp, 50);
    EXPECT_DOUBLE_EQ(sp->now, 50);
    EXPECT_NEAR(sp->peak, 300.3, 0.1);

    /* the wall clock stepping back does not freeze the rates */
    g_ms -= 3600 * 1000;
    speed_add_quiet(sp, 70);
    EXPECT_EQ(sp->last_ms, (uint64_t)g_ms);
    EXPECT_DOUBLE_EQ(sp->now, 70); /* a step back counts as one second */
}

TEST_F(speed_rates, texts_and_stale_now)
{
    make(2);
    EXPECT_STREQ(speed_now_text(sp), "0"); /* never refreshed */
    EXPECT_STREQ(speed_peak_text(sp), "0 B");
    speed_add_quiet(sp, 20000);
    EXPECT_STREQ(speed_now_text(sp), "2.00 W");
    EXPECT_STREQ(speed_peak_text(sp), "2.00 W");
    EXPECT_STREQ(speed_mean_text(sp), "2.00 W");
    g_ms += 2000;
    EXPECT_STREQ(speed_now_text(sp), "2.00 W");
    g_ms += 1;
    EXPECT_STREQ(speed_now_text(sp), "0"); /* more than 2000 ms old */
    EXPECT_STREQ(speed_peak_text(sp), "2.00 W");
    release();

    make(1);
    speed_add_quiet(sp, 3 * 1048576);
    EXPECT_STREQ(speed_now_text(sp), "3.00MB/S");
    EXPECT_STREQ(speed_peak_text(sp), "3.00MB/S");
    EXPECT_STREQ(speed_mean_text(sp), "3.00MB/S");
    release();

    /* mode 4 has no rate texts: the buffers stay as they were */
    make(4, 100);
    speed_add_quiet(sp, 10);
    EXPECT_STREQ(speed_peak_text(sp), "");
    EXPECT_STREQ(speed_mean_text(sp), "");
}

/* Mode 3 takes absolute amounts: one below the last is stale and ignored,
 * and the rate is the growth since the last refresh. */
TEST_F(speed_rates, mode3_absolute_amounts)
{
    make(3);
    speed_add_quiet(sp, 100);
    EXPECT_DOUBLE_EQ(sp->now, 100);
    g_ms += 100;
    speed_add_quiet(sp, 150);
    speed_add_quiet(sp, 120); /* stale */
    EXPECT_EQ(sp->all, 150u);
    EXPECT_EQ(sp->step, 50u);
    g_ms += 900;
    speed_add_quiet(sp, 160);
    EXPECT_EQ(sp->all, 160u);
    EXPECT_DOUBLE_EQ(sp->now, 60); /* 160 - 100 over one second */
    g_ms += 1000;
    speed_add_quiet(sp, 90); /* stale, no refresh */
    EXPECT_EQ(sp->last_ms, 1001000u);
    EXPECT_EQ(sp->all, 160u);

    /* speed_end still refreshes: nothing grew */
    CaptureStderr();
    speed_end(sp);
    EXPECT_EQ(GetCapturedStderr(), "\rall=160 (160 B) speed=0 B/S (0 B)");
    EXPECT_EQ(sp->last_ms, 1002000u);
    EXPECT_STREQ(speed_peak_text(sp), "100 B");
    EXPECT_STREQ(speed_mean_text(sp), "80 B"); /* 160 over 2 s */
    EXPECT_STREQ(speed_now_text(sp), "0 B");
}

TEST_F(speed_rates, reset_and_threads)
{
    make(2);
    speed_add_quiet(sp, 10);
    g_ms += 5000;
    speed_reset(sp);
    EXPECT_EQ(sp->all, 0u);
    EXPECT_EQ(sp->last_ms, 0u);
    EXPECT_EQ(sp->start_ms, 1005000u);
    EXPECT_DOUBLE_EQ(sp->peak, 0);

    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([this] {
            for (int i = 0; i < 10000; i++)
                speed_add_quiet(sp, 3);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(sp->all, 120000u);
}

TEST(speed_new, defaults_and_bad_mode)
{
    speed_meter *sp = speed_new(NULL);
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->mode, 1u);
    EXPECT_EQ(sp->text, nullptr);
    speed_free(sp);
    speed_free(NULL);

    /* a mode outside 1 to 4 is a crit line when printing, which ends the
     * process */
    int st = fork_child([] {
        speed_cfg cfg = {9, 0, NULL};
        speed_meter *m = speed_new(&cfg);
        speed_add_quiet(m, 1); /* no printing, no complaint */
        speed_end(m);
        return 0;
    });
    EXPECT_EQ(child_exit_code(st), 1);
}
