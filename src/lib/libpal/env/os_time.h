/*
 * os_time.h - time values, clocks and time texts.
 *
 * A time value (os_timespec) is a realtime reading; its now-plus-ms form
 * gives the absolute deadlines of the timed waits in os_lock.h. The clocks
 * read the wall clock: millisecond and microsecond counters, the local
 * date and time in a few fixed text layouts, sleeps and the boot-relative
 * uptime. Every local-time conversion goes through localtime_r, so texts
 * made by different threads never mix. Two counters read the monotonic
 * clock (os_mono_ms and os_mono_us): every time-out, interval, rate and
 * stall bound is timed on them, so that setting the system clock moves
 * none of them.
 */
#ifndef LIBPAL_ENV_OS_TIME_H
#define LIBPAL_ENV_OS_TIME_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

/* A realtime time value: seconds since the epoch and nanoseconds. */
typedef struct os_timespec {
    int64_t sec;
    uint32_t nsec;
} os_timespec;

/* Fills ts from the realtime clock. */
void os_timespec_now(os_timespec *ts);

/* Adds ms milliseconds to ts: nanoseconds first (carrying into the seconds
 * when they reach one second), then the whole seconds. The pure step of
 * os_timespec_after_ms_imp. */
void os_timespec_add_ms(os_timespec *ts, uint32_t ms);

/* ts = now + ms. The count is unsigned, so every count below 0xFFFFFFFF
 * gives a deadline that far ahead. */
void os_timespec_after_ms_imp(os_timespec *ts, uint32_t ms);

/* deadline = now + ms, written as the system timespec that the POSIX timed
 * waits take. */
void os_timespec_after_ms(struct timespec *deadline, int32_t ms);

/* Local date and time record of os_get_datetime. */
typedef struct os_datetime {
    uint16_t year;         /* four digits */
    uint16_t month;        /* 1 to 12 */
    uint16_t day_of_week;  /* 0 Sunday to 6 */
    uint16_t day;          /* 1 to 31 */
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
} os_datetime;

/*
 * The current local time into buf in one of eight layouts (fields: year,
 * month, day, hour, minute, second, then the fraction):
 *   0 "%04d-%02d-%02d %02d:%02d:%02d"          4 "%02d:%02d:%02d.%03d"
 *   1 ... ".%03d" milliseconds                  5 "%04d%02d%02d%02d%02d%02d"
 *   2 ... ".%06d" microseconds                  6 ... "%03d" milliseconds
 *   3 "%02d:%02d:%02d"                          7 ... "%06d" microseconds
 * buf is emptied first; any other mode, or a failed conversion, leaves it
 * empty. A short buf gets the cut text and an err line. Returns buf.
 */
char *os_time_cstr(int mode, char *buf, size_t size);

/* Epoch seconds t as local "%04d-%02d-%02d %02d:%02d:%02d", or
 * "0000-00-00 00:00:00" when t cannot be converted. Returns buf. */
char *os_time2str(time_t t, char *buf, size_t size);

/* Epoch seconds of the local time "%d-%d-%d %d:%d:%d" (year, month, day,
 * hour, minute, second). Fields that do not match stay 0, so a date alone
 * gives its midnight. Summer time is decided by the date itself. */
time_t os_str2time(const char *text);

/* For "today", "last_week" (7 days back), "last_mon" (30 days) or
 * "last_year" (365 days): the local date of now minus that span as
 * "%04d-%02d-%02d" ("0000-00-00" when the conversion fails). Any other name
 * leaves buf unchanged. Returns buf. */
char *os_date_range_start(const char *name, char *buf, size_t size);

/* Microseconds since start_us (an os_get_us reading) as "%d.%06u".
 * Returns buf. */
char *os_elapsed_cstr(int64_t start_us, char *buf, size_t size);

/* Wall-clock milliseconds / microseconds since the epoch; -1 when the
 * clock cannot be read. */
int64_t os_get_ms(void);
int64_t os_get_us(void);

/* Milliseconds of the monotonic clock: from an unspecified start, never
 * going back, not moved by changes of the system clock. Only differences
 * between two readings mean anything. */
uint64_t os_mono_ms(void);
/* The same clock in microseconds. */
uint64_t os_mono_us(void);

/* Sleep ms milliseconds / s seconds. Interrupted sleeps go on for the rest
 * of the time. */
void os_msleep(uint32_t ms);
void os_sleep(uint32_t s);

/* Today's local date as (years since 1900) << 16 | (month from 0) << 8 |
 * day of month. */
uint32_t os_date_key(void);

/* Fills rec from one realtime reading (local time); returns the day of the
 * week. */
int os_get_datetime(os_datetime *rec);

/* Milliseconds since boot; 0 when the system information cannot be read. */
uint64_t os_uptime_ms(void);

#endif
