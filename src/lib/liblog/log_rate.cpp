/* log_rate.cpp -- refusals logged at most once a second (or once an
 * interval of the record's own), with the number refused since the last
 * line; losses told at most once an interval (log_loss). */
#include "liblog/log_rate.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/os_time.h"

// Spaces out repeated messages by keeping, under the record's lock, the time of the last line and
// a count of what was held back. log_rate_printf formats only when log_rate_take grants a line,
// while log_rate_flush empties the held count and writes it whatever the interval. Both log after
// the lock is released. The loss functions reuse this timing but keep their own atomic total.
#define LOG_RATE_SUFFIX " (%u refused since the last line)"

int log_rate_take(log_rate *r, uint64_t now_ms, uint32_t *since)
{
    std::lock_guard<std::mutex> lk(r->lock);

    // With interval_ms 1000 and last_ms 5000, a call at 5999 is held and one at 6000 goes out. The
    // first call after a reset skips the time test.
    if (r->logged && now_ms - r->last_ms < r->interval_ms) {
        r->held++;
        return 0;
    }
    *since = r->held + 1;
    r->held = 0;
    r->logged = true;
    r->last_ms = now_ms;
    return 1;
}

uint32_t log_rate_take_held(log_rate *r)
{
    std::lock_guard<std::mutex> lk(r->lock);
    uint32_t held = r->held;

    r->held = 0;
    return held;
}

void log_rate_reset(log_rate *r)
{
    std::lock_guard<std::mutex> lk(r->lock);

    r->logged = false;
    r->last_ms = 0;
    r->held = 0;
}

void log_rate_set_interval(log_rate *r, uint32_t ms)
{
    std::lock_guard<std::mutex> lk(r->lock);

    r->interval_ms = ms ? ms : LOG_RATE_INTERVAL_MS;
}

/* Logs fmt with ap, the count suffix before its newline when count > 1
 * (or always, with always set). */
static int log_rate_line(uint32_t level_word, const char *tag, const char *file, int line,
                         const char *func, uint32_t count, bool always, const char *fmt, va_list ap)
{
    char msg[LOG2_LINE_MAX];
    int n = vsnprintf(msg, sizeof(msg), fmt, ap);
    // vsnprintf returns the untruncated length, so strlen finds the real end of a cut message; a
    // failed format counts as empty.
    size_t len = n < 0 ? 0 : strlen(msg);
    bool nl = len > 0 && msg[len - 1] == '\n';

    if (nl)
        msg[--len] = '\0';
    if (count > 1 || always)
        snprintf(msg + len, sizeof(msg) - len, LOG_RATE_SUFFIX, (unsigned)count);
    // The text goes in as an argument, so a percent sign in it is not read as a format again.
    return log2_printf(NULL, level_word, tag, file, line, func, nl ? "%s\n" : "%s", msg);
}

int log_rate_printf(log_rate *r, uint32_t level_word, const char *tag, const char *file, int line,
                    const char *func, const char *fmt, ...)
{
    uint32_t since = 0;
    va_list ap;
    int rc;

    if (!log_rate_take(r, os_mono_ms(), &since))
        return 0;
    va_start(ap, fmt);
    rc = log_rate_line(level_word, tag, file, line, func, since, false, fmt, ap);
    va_end(ap);
    return rc;
}

int log_rate_flush(log_rate *r, uint32_t level_word, const char *tag, const char *file, int line,
                   const char *func, const char *fmt, ...)
{
    uint32_t held = log_rate_take_held(r);
    va_list ap;
    int rc;

    if (held == 0)
        return 0;
    va_start(ap, fmt);
    rc = log_rate_line(level_word, tag, file, line, func, held, true, fmt, ap);
    va_end(ap);
    return rc;
}

void log_loss_add(log_loss *l, uint64_t n)
{
    l->untold.fetch_add(n);
}

uint64_t log_loss_due(log_loss *l, uint64_t now_ms, bool force)
{
    uint32_t since;

    // Tested first, so a tick with nothing lost does not use up the interval.
    if (l->untold.load() == 0)
        return 0;
    // The take runs even with force, so a forced line that was due also restarts the interval.
    if (!log_rate_take(&l->rate, now_ms, &since) && !force)
        return 0;
    return l->untold.exchange(0);
}

void log_loss_reset(log_loss *l)
{
    l->untold = 0;
    log_rate_reset(&l->rate);
}
