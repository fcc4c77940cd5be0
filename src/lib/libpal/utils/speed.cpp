/* speed.cpp - speed meter.
 *
 * Counting adds to all and step under the meter's lock and reads the
 * clock; once a second (or when forced) a refresh turns step into the
 * current rate, all into the average since start_ms, and keeps the peak.
 * Time differences are taken in seconds from the millisecond clock, and
 * a difference of 0 (or one that went backwards with the wall clock)
 * counts as one second.
 *
 * Mode 3 counts absolute amounts: all is the last amount given and base
 * the amount at the last refresh, so step is always all - base and an
 * amount below all is ignored.
 */
#include "libpal/utils/speed.h"

#include <stdio.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/env/os_time.h"
#include "libpal/string/conv_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

#define SPEED_TAG "pal"
#define SPEED_LINE 128
#define SPEED_BAR 50

static int64_t speed_clock(speed_meter *sp)
{
    return sp->clock ? sp->clock() : os_get_ms();
}

/* Seconds between two clock readings; 1 when the difference is 0 or
 * negative. */
static double speed_seconds(int64_t from, int64_t to)
{
    int64_t d = to - from;
    return d > 0 ? (double)d / 1000.0 : 1.0;
}

speed_meter *speed_new(const speed_cfg *cfg)
{
    speed_meter *sp = (speed_meter *)os_zalloc(sizeof *sp);
    if (!sp)
        return NULL;
    sp->mode = cfg && cfg->mode ? cfg->mode : 1;
    sp->total = cfg ? cfg->total : 0;
    if (cfg && cfg->text) {
        sp->text = os_strdup(cfg->text);
        if (!sp->text)
            goto fail;
    }
    sp->lock = mutex_malloc();
    if (!sp->lock)
        goto fail;
    speed_reset(sp);
    return sp;

fail:
    os_free(sp->text);
    os_free(sp);
    return NULL;
}

void speed_reset(speed_meter *sp)
{
    if (!sp)
        return;
    mutex_lock(sp->lock);
    sp->all = sp->step = sp->base = 0;
    sp->peak = sp->now = sp->avg = 0;
    sp->printed = 0;
    sp->last_ms = 0;
    sp->start_ms = (uint64_t)speed_clock(sp);
    mutex_unlock(sp->lock);
}

void speed_set_clock(speed_meter *sp, speed_clock_proc clock)
{
    if (!sp)
        return;
    sp->clock = clock;
    speed_reset(sp);
}

/* "%.2f%% " of all / total, "100% " from total on, "" without a total. */
static void speed_percent(const speed_meter *sp, char *out, size_t size)
{
    if (sp->total == 0)
        out[0] = '\0';
    else if (sp->all < sp->total)
        snprintf(out, size, "%.2f%% ", (double)sp->all / (double)sp->total * 100.0);
    else
        snprintf(out, size, "100%% ");
}

/* Builds the mode's line into line (SPEED_LINE bytes); 0, or -1 for an
 * unknown mode. */
static int speed_format(const speed_meter *sp, char *line)
{
    char pct[32], a[32], b[32], c[32];
    speed_percent(sp, pct, sizeof pct);
    switch (sp->mode) {
    case 1:
        snprintf(line, SPEED_LINE, "\r%sall=%llubytes (%s) avg=%s now=%s", pct,
                 (unsigned long long)sp->all, str_num_unit_text(sp->all, 0, a, sizeof a),
                 str_speed_text(b, sizeof b, sp->avg), str_speed_text(c, sizeof c, sp->now));
        return 0;
    case 2:
    case 3:
        snprintf(line, SPEED_LINE, "\r%sall=%llu (%s) speed=%llu B/S (%s)", pct,
                 (unsigned long long)sp->all, str_size_text(sp->all, a, sizeof a),
                 (unsigned long long)sp->now, str_size_text((uint64_t)sp->now, b, sizeof b));
        return 0;
    case 4: {
        int n = snprintf(line, SPEED_LINE, "\r%s %s [",
                         str_num_unit_text(sp->total, 0, a, sizeof a),
                         str_speed_text(b, sizeof b, sp->now));
        uint64_t fill = 0;
        if (sp->total)
            fill = sp->all >= sp->total ? SPEED_BAR
                                        : (uint64_t)((double)sp->all * 100.0 / (double)sp->total) / 2;
        char bar[SPEED_BAR + 1];
        for (int i = 0; i < SPEED_BAR; i++)
            bar[i] = (uint64_t)i < fill ? '=' : ' ';
        bar[SPEED_BAR] = '\0';
        if (n > 0 && n < SPEED_LINE)
            snprintf(line + n, SPEED_LINE - n, "%s] %s", bar, pct);
        return 0;
    }
    default:
        return -1;
    }
}

/* Prints the line of the current rates over the previous one. */
static void speed_print(speed_meter *sp)
{
    char line[SPEED_LINE];
    if (speed_format(sp, line) < 0) {
        log_crit(SPEED_TAG, "mode error\n");
        return;
    }
    if (sp->text)
        str_safecat(line, sizeof line, sp->text);
    int len = (int)strlen(line);
    int shown = len;
    if (shown < sp->printed) {
        memset(line + shown, ' ', (size_t)(sp->printed - shown));
        shown = sp->printed;
        line[shown] = '\0';
    }
    fwrite(line, 1, (size_t)shown, stderr);
    fflush(stderr);
    sp->printed = len;
}

void speed_show_imp2(speed_meter *sp, uint64_t amount, int force, int print)
{
    if (!sp)
        return;
    mutex_lock(sp->lock);
    if (sp->mode == 3) {
        if (amount >= sp->all) {
            sp->all = amount;
            sp->step = amount - sp->base;
        } else if (!force) {
            goto out; /* a smaller absolute amount is stale */
        }
    } else {
        sp->all += amount;
        sp->step += amount;
    }

    {
        int64_t t = speed_clock(sp);
        int64_t prev = (int64_t)sp->last_ms;
        if (sp->last_ms == 0)
            prev = t; /* first refresh */
        else if (!force && t - prev < 1000 && t >= prev)
            goto out;
        sp->last_ms = (uint64_t)t;
        double interval = speed_seconds(prev, t);
        double elapsed = speed_seconds((int64_t)sp->start_ms, t);
        sp->avg = (double)sp->all / elapsed;
        sp->now = (double)sp->step / interval;
        if (sp->now > sp->peak)
            sp->peak = sp->now;
        sp->step = 0;
        sp->base = sp->all;
        if (print)
            speed_print(sp);
    }
out:
    mutex_unlock(sp->lock);
}

void speed_add(speed_meter *sp, uint64_t amount)
{
    speed_show_imp2(sp, amount, 0, 1);
}

void speed_add_quiet(speed_meter *sp, uint64_t amount)
{
    speed_show_imp2(sp, amount, 0, 0);
}

void speed_end(speed_meter *sp)
{
    speed_show_imp2(sp, 0, 1, 1);
}

void speed_free(speed_meter *sp)
{
    if (!sp)
        return;
    if (sp->printed > 0) {
        speed_end(sp);
        fputc('\n', stderr);
        fflush(stderr);
    }
    mutex_free(sp->lock);
    os_free(sp->text);
    os_free(sp);
}

/* Writes the rate r into buf as the mode's text: a rate text in mode 1, a
 * count text in modes 2 and 3; other modes leave buf. */
static void speed_rate_text(const speed_meter *sp, double r, char *buf, size_t size)
{
    if (sp->mode == 1)
        str_speed_text(buf, size, r);
    else if (sp->mode == 2 || sp->mode == 3)
        str_size_text((uint64_t)r, buf, size);
}

const char *speed_now_text(speed_meter *sp)
{
    mutex_lock(sp->lock);
    int64_t t = speed_clock(sp);
    if (t - (int64_t)sp->last_ms > 2000)
        str_safecopy(sp->now_text, sizeof sp->now_text, "0");
    else
        speed_rate_text(sp, sp->now, sp->now_text, sizeof sp->now_text);
    mutex_unlock(sp->lock);
    return sp->now_text;
}

const char *speed_peak_text(speed_meter *sp)
{
    mutex_lock(sp->lock);
    speed_rate_text(sp, sp->peak, sp->peak_text, sizeof sp->peak_text);
    mutex_unlock(sp->lock);
    return sp->peak_text;
}

const char *speed_mean_text(speed_meter *sp)
{
    mutex_lock(sp->lock);
    speed_rate_text(sp, sp->avg, sp->avg_text, sizeof sp->avg_text);
    mutex_unlock(sp->lock);
    return sp->avg_text;
}
