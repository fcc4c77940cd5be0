/*
 * os_time.cpp - time values, clocks and time texts.
 *
 * All readings come from the realtime (wall) clock, so timers and rates
 * follow changes of the system clock. A text that shows a fraction takes
 * its date, clock and fraction from one reading, so it never goes back a
 * second across a second boundary.
 */
#include "libpal/env/os_time.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <sys/time.h>

#include "libpal/string/str_safe.h"

// Reads the system clocks and turns the readings into deadlines, counters, local-time texts, date
// keys and sleeps. Deadlines start from one realtime reading, to which the millisecond count is
// added before the result is copied into the system timespec. The local-time functions convert
// epoch seconds with localtime_r into a struct tm on the caller's stack, then format or pack its
// fields. Nothing here keeps state between calls; the only shared data is a constant table of date
// spans.
void os_timespec_now(os_timespec *ts)
{
    struct timespec t;

    clock_gettime(CLOCK_REALTIME, &t);
    ts->sec = (int64_t)t.tv_sec;
    ts->nsec = (uint32_t)t.tv_nsec;
}

void os_timespec_add_ms(os_timespec *ts, uint32_t ms)
{
    // Only the part below one second is added here, so with nsec under one second the sum stays
    // under two and a single carry is enough: 999999999 + 999000000 = 1998999999 becomes 998999999
    // and one second.
    uint64_t nsec = (uint64_t)ts->nsec + (uint64_t)(ms % 1000) * 1000000u;

    if (nsec >= 1000000000u) {
        nsec -= 1000000000u;
        ts->sec += 1;
    }
    ts->nsec = (uint32_t)nsec;
    ts->sec += ms / 1000;
}

void os_timespec_after_ms_imp(os_timespec *ts, uint32_t ms)
{
    os_timespec_now(ts);
    os_timespec_add_ms(ts, ms);
}

void os_timespec_after_ms(struct timespec *deadline, int32_t ms)
{
    os_timespec ts;

    // The cast makes a negative count a very large one: -1 turns into 4294967295 ms, a deadline
    // about 49 days ahead.
    os_timespec_after_ms_imp(&ts, (uint32_t)ms);
    deadline->tv_sec = (time_t)ts.sec;
    deadline->tv_nsec = (long)ts.nsec;
}

/* Local broken-down time of one realtime reading; 0, or -1 when the
 * conversion fails. */
static int local_now(struct tm *tm, uint32_t *nsec)
{
    struct timespec t;

    clock_gettime(CLOCK_REALTIME, &t);
    *nsec = (uint32_t)t.tv_nsec;
    return localtime_r(&t.tv_sec, tm) ? 0 : -1;
}

char *os_time_cstr(int mode, char *buf, size_t size)
{
    struct tm tm;
    uint32_t nsec;
    int Y, M, D, h, m, s, ms, us;

    if (!buf || size == 0)
        return buf;
    buf[0] = '\0';
    if (mode < 0 || mode > 7 || local_now(&tm, &nsec) != 0)
        return buf;
    Y = tm.tm_year + 1900; M = tm.tm_mon + 1; D = tm.tm_mday;
    h = tm.tm_hour; m = tm.tm_min; s = tm.tm_sec;
    // Both fractions are cut, not rounded, so they keep their three and six digits: 999999999 ns
    // gives 999 and 999999, never 1000.
    ms = (int)(nsec / 1000000u);
    us = (int)(nsec / 1000u);
    switch (mode) {
    case 0: str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", Y, M, D, h, m, s); break;
    case 1: str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", Y, M, D, h, m, s, ms); break;
    case 2: str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%06d", Y, M, D, h, m, s, us); break;
    case 3: str_sprintf_s(buf, size, "%02d:%02d:%02d", h, m, s); break;
    case 4: str_sprintf_s(buf, size, "%02d:%02d:%02d.%03d", h, m, s, ms); break;
    case 5: str_sprintf_s(buf, size, "%04d%02d%02d%02d%02d%02d", Y, M, D, h, m, s); break;
    case 6: str_sprintf_s(buf, size, "%04d%02d%02d%02d%02d%02d%03d", Y, M, D, h, m, s, ms); break;
    case 7: str_sprintf_s(buf, size, "%04d%02d%02d%02d%02d%02d%06d", Y, M, D, h, m, s, us); break;
    }
    return buf;
}

char *os_time2str(time_t t, char *buf, size_t size)
{
    struct tm tm;

    if (localtime_r(&t, &tm))
        str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    else
        str_sprintf_s(buf, size, "%s", "0000-00-00 00:00:00");
    return buf;
}

time_t os_str2time(const char *text)
{
    struct tm tm;

    memset(&tm, 0, sizeof(tm));
    if (text)
        sscanf(text, "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
    // struct tm counts years from 1900 and months from 0, so 2024-03-05 becomes 124, 2 and 5.
    // mktime then normalizes days past the month's end, such as 31 April to 1 May.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    /* Let the zone's rules decide summer time for the date read; a fixed
     * flag of 0 would put every summer date one hour off. */
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Spans in seconds, made of 86400-second days. They are not calendar steps: "last_mon" at midday
// on 31 March gives 1 March.
static const struct {
    const char *name;
    time_t back;
} date_ranges[] = {
    {"today", 0},
    {"last_week", 604800},
    {"last_mon", 2592000},
    {"last_year", 31536000},
};

char *os_date_range_start(const char *name, char *buf, size_t size)
{
    struct tm tm;
    time_t t;

    if (!name)
        return buf;
    for (const auto &r : date_ranges) {
        if (strcmp(name, r.name) != 0)
            continue;
        t = time(NULL) - r.back;
        if (localtime_r(&t, &tm))
            str_sprintf_s(buf, size, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday);
        else
            str_sprintf_s(buf, size, "%s", "0000-00-00");
        break;
    }
    return buf;
}

char *os_elapsed_cstr(int64_t start_us, char *buf, size_t size)
{
    int64_t d = os_get_us() - start_us;

    // The zero padding keeps the fraction's place value: 3000042 microseconds print as 3.000042.
    str_sprintf_s(buf, size, "%d.%06u", (int)(d / 1000000), (unsigned)(d % 1000000));
    return buf;
}

int64_t os_get_ms(void)
{
    struct timeval tv;

    if (gettimeofday(&tv, NULL) != 0)
        return -1;
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

int64_t os_get_us(void)
{
    struct timeval tv;

    if (gettimeofday(&tv, NULL) != 0)
        return -1;
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

uint64_t os_mono_ms(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

uint64_t os_mono_us(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

void os_msleep(uint32_t ms)
{
    struct timespec req, rem;

    if (ms == 0)
        return;
    req.tv_sec = ms / 1000;
    // nanosleep rejects a tv_nsec of one second or more, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    req.tv_nsec = (long)(ms % 1000) * 1000000L;
    // On EINTR nanosleep has stored the unslept time in rem, which becomes the next request; any
    // other error ends the wait.
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

void os_sleep(uint32_t s)
{
    /* Whole seconds never overflow: sleep them one second-count at a time
     * when the millisecond product would not fit. */
    while (s > 4000000u) {
        // 4000000 s is 4000000000 ms, which still fits in 32 bits. A sleep of 5000000 s takes one
        // such step, then 1000000 s below.
        os_msleep(4000000u * 1000u);
        s -= 4000000u;
    }
    os_msleep(s * 1000u);
}

uint32_t os_date_key(void)
{
    struct tm tm;
    time_t t = time(NULL);

    if (!localtime_r(&t, &tm))
        return 0;
    // 5 March 2024 packs as 124, 2, 5, giving 0x7C0205, so from 1900 on later dates have larger
    // keys. The day is at least 1, so the 0 returned on failure matches no date.
    return (uint32_t)tm.tm_year << 16 | (uint32_t)tm.tm_mon << 8 | (uint32_t)tm.tm_mday;
}

int os_get_datetime(os_datetime *rec)
{
    struct tm tm;
    uint32_t nsec;

    // Cleared first, so a failed conversion leaves a record of zeros. The 0 returned then is also
    // Sunday's number; a month of 0 tells the two apart.
    memset(rec, 0, sizeof(*rec));
    if (local_now(&tm, &nsec) != 0)
        return 0;
    rec->year = (uint16_t)(tm.tm_year + 1900);
    rec->month = (uint16_t)(tm.tm_mon + 1);
    rec->day_of_week = (uint16_t)tm.tm_wday;
    rec->day = (uint16_t)tm.tm_mday;
    rec->hour = (uint16_t)tm.tm_hour;
    rec->minute = (uint16_t)tm.tm_min;
    rec->second = (uint16_t)tm.tm_sec;
    rec->milliseconds = (uint16_t)(nsec / 1000000u);
    return rec->day_of_week;
}

uint64_t os_uptime_ms(void)
{
    struct sysinfo si;

    if (sysinfo(&si) != 0)
        return 0;
    // sysinfo counts whole seconds, so the result moves in steps of 1000.
    return (uint64_t)si.uptime * 1000u;
}
