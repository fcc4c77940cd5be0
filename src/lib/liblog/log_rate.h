/* log_rate.h -- refusals logged at most once an interval.
 *
 * A listener that refuses connections (its client limit is reached, a
 * session did not log in in time) may refuse hundreds a second; a line for
 * each would flood the log. Each such message of a listener gets one
 * log_rate record: the first refusal is logged as it comes, later ones
 * within the record's interval of the last line (its own, set with
 * log_rate_set_interval; LOG_RATE_INTERVAL_MS, one second, until then)
 * are only counted, and the next line that goes out carries the number
 * refused since the last line,
 * appended to the message's own text:
 *   "There are too many connected users please try later [max_clients = 16]
 *    (37 refused since the last line)"
 * (one line; the count includes the refusal the line is for). When the
 * listener stops, log_rate_flush writes the count that no line has carried
 * yet. A record is safe to use from several threads at once and may be a
 * static object; log_rate_reset starts it afresh (a new listener) and
 * keeps its interval. A caller that writes its own line asks
 * log_rate_take whether one is due.
 */
#ifndef LIBLOG_LOG_RATE_H
#define LIBLOG_LOG_RATE_H

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "libpal/env/os_log.h"

#define LOG_RATE_INTERVAL_MS 1000
/* The interval of the lines that tell lost data or a failing sink: a
 * loss goes on for long, and one line a minute tells it. */
#define LOG_RATE_LOSS_MS 60000u

typedef struct log_rate {
    std::mutex lock;
    bool logged = false;  /* a line went out since the last reset */
    uint64_t last_ms = 0; /* os_mono_ms time of that line */
    uint32_t held = 0;    /* refusals counted since, not logged */
    uint32_t interval_ms = LOG_RATE_INTERVAL_MS; /* least time between two lines */
} log_rate;

/* Counts one refusal at now_ms (os_mono_ms milliseconds). 1 when it is
 * to be logged now, with *since set to the refusals since the last line,
 * this one included (1 when there were no others); 0 when it is only
 * counted. */
int log_rate_take(log_rate *r, uint64_t now_ms, uint32_t *since);

/* The refusals counted but not logged since the last line; the count
 * starts again from 0. */
uint32_t log_rate_take_held(log_rate *r);

/* Forgets every count and line: the next refusal is logged at once. The
 * interval stays. */
void log_rate_reset(log_rate *r);

/* The least time between two lines, ms (0: LOG_RATE_INTERVAL_MS). */
void log_rate_set_interval(log_rate *r, uint32_t ms);

/* Counts one refusal and, when it is due, logs fmt as log2_printf would on
 * the process-wide context, with " (%u refused since the last line)"
 * before its newline when others were counted since the last line.
 * Returns the line's length, or 0 when no line went out. */
int log_rate_printf(log_rate *r, uint32_t level_word, const char *tag, const char *file, int line,
                    const char *func, const char *fmt, ...) OS_PRINTF_FMT(7, 8);

/* When refusals were counted but not logged: logs fmt once with
 * " (%u refused since the last line)" before its newline (for the stop of
 * a listener). Returns the line's length, or 0 when there was nothing. */
int log_rate_flush(log_rate *r, uint32_t level_word, const char *tag, const char *file, int line,
                   const char *func, const char *fmt, ...) OS_PRINTF_FMT(7, 8);

/* A loss told at most once an interval (records lost in a full receive
 * buffer, dropped by the writer's full ring): the losses are counted as
 * they come, from any thread, and a line is due once some are untold and
 * the interval since the last line is over; it tells every loss since the
 * last line. The owner looks where losses are seen and on a tick of its
 * own, so that each is told within the interval whether more come or not,
 * and once more at its stop (force). */
typedef struct log_loss {
    log_rate rate{.interval_ms = LOG_RATE_LOSS_MS};
    std::atomic<uint64_t> untold{0}; /* lost since the last line */
} log_loss;

/* Counts n more lost. */
void log_loss_add(log_loss *l, uint64_t n);

/* At now_ms (os_mono_ms milliseconds): when losses are untold and a line
 * is due (or now, with force), the number untold, which starts again from
 * 0; the caller writes the line. Else 0. */
uint64_t log_loss_due(log_loss *l, uint64_t now_ms, bool force);

/* Forgets what is untold and the last line: the next loss is told at
 * once. The interval stays. */
void log_loss_reset(log_loss *l);

#define LOG_RATE(r, level_word, tag, fmt, ...)                                           \
    log_rate_printf((r), (level_word), (tag), __FILE__, __LINE__, __func__,              \
                    fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_RATE_FLUSH(r, level_word, tag, fmt, ...)                                     \
    log_rate_flush((r), (level_word), (tag), __FILE__, __LINE__, __func__,               \
                   fmt __VA_OPT__(, ) __VA_ARGS__)

#endif
