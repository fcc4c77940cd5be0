/*
 * Checks time formatting and parsing, date helpers, clock readings and sleeps. The calendar tests
 * run in a fixture that sets TZ to UTC0, so that gmtime_r can supply the expected local dates, and
 * that puts the old zone back afterwards. One of them switches to a Central European rule to cover
 * summer time. The clock test does not depend on a zone and stands outside the fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>

#include "common/log_capture.h"
#include "libpal/env/os_time.h"

/* Runs each test under a fixed time zone and restores the old one. */
class os_time_tz : public ::testing::Test {
protected:
    void use_tz(const char *tz)
    {
        // setenv changes only the environment; tzset then makes the C library take up the new
        // zone.
        setenv("TZ", tz, 1);
        tzset();
    }
    void SetUp() override
    {
        // The text is copied before use_tz runs, as setenv may invalidate what getenv returned.
        // had_ remembers whether TZ was set at all, so that TearDown can unset it again.
        const char *old = getenv("TZ");
        had_ = old != NULL;
        if (had_)
            saved_ = old;
        use_tz("UTC0");
    }
    void TearDown() override
    {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string saved_;
};

TEST_F(os_time_tz, time_cstr_layouts)
{
    // Modes 5 to 7 are bare digits: 14 for date and time, 17 with milliseconds, 20 with
    // microseconds. For 8 and -1 the pattern matches only empty text, so the call must overwrite
    // "junk".
    struct {
        int mode;
        const char *re;
    } cases[] = {
        {0, "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}"},
        {1, "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}"},
        {2, "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6}"},
        {3, "\\d{2}:\\d{2}:\\d{2}"},
        {4, "\\d{2}:\\d{2}:\\d{2}\\.\\d{3}"},
        {5, "\\d{14}"},
        {6, "\\d{17}"},
        {7, "\\d{20}"},
        {8, ""},
        {-1, ""},
    };
    for (const auto &c : cases) {
        char buf[64] = "junk";
        EXPECT_EQ(os_time_cstr(c.mode, buf, sizeof(buf)), buf);
        EXPECT_TRUE(std::regex_match(buf, std::regex(c.re))) << c.mode << ": " << buf;
    }
    /* The date part agrees with the clock. */
    char buf[32];
    time_t now = time(NULL);
    struct tm tm;
    gmtime_r(&now, &tm);
    os_time_cstr(0, buf, sizeof(buf));
    EXPECT_EQ(std::stoi(std::string(buf, 4)), tm.tm_year + 1900);
}

TEST_F(os_time_tz, time_cstr_cut_to_buffer)
{
    log_capture cap;
    // Mode 2 needs 10 + 1 + 8 + 7 = 26 characters plus the NUL, hence need_size=27. This buffer
    // keeps the first 19, up to the seconds.
    char buf[20];
    os_time_cstr(2, buf, sizeof(buf));
    EXPECT_EQ(strlen(buf), 19u);
    EXPECT_TRUE(cap.has("need_size=27")) << cap.text();
}

TEST_F(os_time_tz, time2str_and_back)
{
    char buf[32];
    EXPECT_STREQ(os_time2str(1718150400, buf, sizeof(buf)), "2024-06-12 00:00:00");
    // The year of this time does not fit the int in struct tm, so the all-zero text stands for a
    // failed conversion.
    EXPECT_STREQ(os_time2str((time_t)0x7FFFFFFFFFFFFFFFLL, buf, sizeof(buf)),
                 "0000-00-00 00:00:00");
    EXPECT_EQ(os_str2time("2024-06-12 00:00:00"), 1718150400);
    EXPECT_EQ(os_str2time("2024-06-12"), 1718150400);

    /* Summer time follows the date: midnight of 1 July in Central Europe
     * is 22:00 UTC the day before; in January the offset is one hour. */
    use_tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(os_str2time("2024-07-01"), 1719784800);
    EXPECT_EQ(os_str2time("2024-01-15 10:20:30"), 1705310430);
    // One time in summer, one in winter and one half an hour before the clocks go forward at
    // 02:00; each must survive the trip both ways.
    const char *texts[] = {"2024-07-01 12:34:56", "2024-12-31 23:59:59", "2024-03-31 01:30:00"};
    for (const char *t : texts)
        EXPECT_STREQ(os_time2str(os_str2time(t), buf, sizeof(buf)), t);
}

TEST_F(os_time_tz, date_range_start)
{
    const char *names[] = {"today", "last_week", "last_mon", "last_year"};
    // The ranges are fixed numbers of days, not calendar units: last_mon goes back 30 days and
    // last_year 365, even across a leap day.
    const time_t back[] = {0, 7 * 86400, 30 * 86400, 365 * 86400};
    for (int i = 0; i < 4; i++) {
        char buf[16], want[16];
        time_t t = time(NULL) - back[i];
        struct tm tm;
        gmtime_r(&t, &tm);
        strftime(want, sizeof(want), "%Y-%m-%d", &tm);
        EXPECT_STREQ(os_date_range_start(names[i], buf, sizeof(buf)), want) << names[i];
    }
    char buf[16] = "keep";
    EXPECT_STREQ(os_date_range_start("yesterday", buf, sizeof(buf)), "keep");
}

TEST_F(os_time_tz, date_key_and_datetime)
{
    time_t now = time(NULL);
    struct tm tm;
    gmtime_r(&now, &tm);
    // The key packs the raw struct tm fields, with years from 1900 and months from 0: 12 June 2024
    // is 124, 5, 12, or 0x7C050C. os_datetime below holds the full year and months from 1.
    uint32_t key = os_date_key();
    EXPECT_EQ(key >> 16, (uint32_t)tm.tm_year);
    EXPECT_EQ((key >> 8) & 0xFF, (uint32_t)tm.tm_mon);
    EXPECT_EQ(key & 0xFF, (uint32_t)tm.tm_mday);

    os_datetime d;
    int wday = os_get_datetime(&d);
    EXPECT_EQ(wday, d.day_of_week);
    EXPECT_EQ(d.year, tm.tm_year + 1900);
    EXPECT_GE(d.month, 1);
    EXPECT_LE(d.month, 12);
    EXPECT_LE(d.day_of_week, 6);
    EXPECT_LT(d.milliseconds, 1000);
    EXPECT_LT(d.second, 61);
}

TEST(os_time_clock, counters_and_sleeps)
{
    // ms is read before us, so us / 1000 cannot be the smaller one unless the clock is set back.
    int64_t ms = os_get_ms(), us = os_get_us();
    EXPECT_GT(ms, 1700000000000LL);
    EXPECT_GE(us / 1000, ms);
    EXPECT_LT(us / 1000 - ms, 1000);

    char buf[32];
    // A start 1.5 s in the past must print as 1.50 and four more digits, which leaves nearly 10 ms
    // between the two readings.
    os_elapsed_cstr(os_get_us() - 1500000, buf, sizeof(buf));
    EXPECT_TRUE(std::regex_match(buf, std::regex("1\\.50\\d{4}"))) << buf;

    auto t0 = std::chrono::steady_clock::now();
    os_msleep(0);
    os_msleep(5);
    auto d = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 5000);

    EXPECT_GT(os_uptime_ms(), 0u);
}
