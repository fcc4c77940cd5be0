/* speed.h - speed meter: rates of an amount counted over time.
 *
 * A meter counts bytes or items handed to it and works out the current,
 * peak and average rate at most once a second. speed_add can also print a
 * one-line progress display on standard error that overwrites itself
 * ("\r" first, blanks over the rest of a longer previous line).
 *
 * Modes (the printed line in brackets):
 *   1  increments    ["\r%sall=%lubytes (%s) avg=%s now=%s": percentage,
 *                     amount, amount with a unit letter, average and current
 *                     rate as rate texts]
 *   2  increments    ["\r%sall=%lu (%s) speed=%lu B/S (%s)": percentage,
 *                     amount, amount as a count text, current rate as an
 *                     integer and as a count text]
 *   3  absolute totals: each call gives the amount reached so far; amounts
 *                     below the last one are ignored [as mode 2]
 *   4  increments    ["\r%s %s [" total with a unit letter and current rate
 *                     text, a 50-column bar of one '=' per 2 percent, then
 *                     "] %s" with the percentage]
 * The percentage text is empty without a total, "%.2f%% " below it and
 * "100% " from it on.
 *
 * Counting calls and speed_free take the meter's mutex, so several threads
 * may count into one meter. The text operations return the meter's own
 * buffers: one caller at a time.
 */
#ifndef LIBPAL_UTILS_SPEED_H
#define LIBPAL_UTILS_SPEED_H

#include <stdint.h>

#include "libpal/env/os_lock.h"

typedef struct speed_cfg {
    uint32_t mode;          /* 1 to 4; 0 means 1 */
    uint64_t total;         /* expected amount for the percentage; 0 none */
    const char *text;       /* appended to every printed line, or NULL */
} speed_cfg;

/* Millisecond clock of a meter (os_get_ms unless a test sets another). */
typedef int64_t (*speed_clock_proc)(void);

typedef struct speed_meter {
    uint32_t mode;
    char *text;
    uint64_t total;
    uint64_t all;           /* amount so far (mode 3: last absolute amount) */
    uint64_t step;          /* amount since the last refresh */
    uint64_t start_ms;      /* clock at creation or reset */
    uint64_t last_ms;       /* clock at the last refresh; 0 before the first */
    double peak;            /* highest current rate seen */
    double now;             /* current rate, per second */
    double avg;             /* all / seconds since start_ms */
    char peak_text[16];
    char now_text[16];
    char avg_text[16];
    int32_t printed;        /* length of the last printed line */
    mutex *lock;
    uint64_t base;          /* mode 3: the absolute amount at the last refresh */
    speed_clock_proc clock;
} speed_meter;

/* A new meter from cfg (NULL: mode 1, no total, no text), reset; NULL when
 * memory runs out. */
speed_meter *speed_new(const speed_cfg *cfg);

/* Amounts, rates and the printed length to 0, last_ms to 0, start_ms to
 * now. */
void speed_reset(speed_meter *sp);

/* Counts amount (mode 3: the absolute amount reached); when a second has
 * passed since the last refresh, refreshes the rates and prints the line. */
void speed_add(speed_meter *sp, uint64_t amount);

/* As speed_add, without printing anything. */
void speed_add_quiet(speed_meter *sp, uint64_t amount);

/* Refreshes the rates at once and prints the line. */
void speed_end(speed_meter *sp);

/* When a line was printed: speed_end and a newline on standard error. Then
 * frees the meter. NULL is ignored. */
void speed_free(speed_meter *sp);

/* The current rate as text in now_text: mode 1 a rate text, modes 2 and 3
 * a count text; "0" when the last refresh is more than 2000 ms old. Other
 * modes leave the buffer as it was. */
const char *speed_now_text(speed_meter *sp);

/* The peak rate as text in peak_text (mode 1 rate text, modes 2 and 3 count
 * text; other modes leave the buffer). */
const char *speed_peak_text(speed_meter *sp);

/* The average rate as text in avg_text (mode 1 rate text, modes 2 and 3
 * count text; other modes leave the buffer). */
const char *speed_mean_text(speed_meter *sp);

/* The counting and refresh core: counts amount and refreshes when a second
 * has passed or force is set; prints the line when print is set and a
 * refresh happened. */
void speed_show_imp2(speed_meter *sp, uint64_t amount, int force, int print);

/* Replaces the meter's clock (NULL: os_get_ms) and resets the meter; for
 * tests that step time by hand. */
void speed_set_clock(speed_meter *sp, speed_clock_proc clock);

#endif
