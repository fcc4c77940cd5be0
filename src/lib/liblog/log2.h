/* log2.h -- the log call and the log context.
 *
 * Every module logs through log2_printf (usually through the LOG2 and
 * log_xxx macros below). The call filters by level, builds one line with the
 * context's decorations (time, thread id, thread label, source position,
 * function), hands the bare message to the record writer, and delivers the
 * line under the context's mutex to its sinks: the terminal (standard error,
 * coloured by level), the log file, syslog, two caller callbacks and a small
 * ring of the last lines. A crit line ends the process with status 1 unless
 * the level word carries LOG2_F_NOEXIT, even when the level filter drops
 * it (the level never hides that end): the stdio streams are flushed and
 * the process ends with _exit, so exit handlers and destructors do not run
 * (other threads may still be using those objects).
 *
 * One process-wide context is created on first use (any call given a NULL
 * context). errno is the same after a log call as before it.
 *
 * Nothing that runs under the context's mutex (sinks, callbacks) may log
 * through the same context: the mutex is not recursive. Sinks report through
 * log2_dbg or straight to standard error.
 *
 * Reopening a sink (log2_ioctl's FILE_xxx, ZLX_OPEN, SYSLOG_OPEN) may run
 * while other threads log: the new file or socket is made outside the
 * delivery mutex and swapped in under it, the old one closed after it, so
 * delivery never meets a closed or freed stream. Reopenings are serialised
 * by the context's conf_mutex, which delivery never takes; they may log.
 *
 * The levels, call flags, ioctl codes, the log call itself and its macros
 * are declared in libpal/env/os_log.h, the part of this library that the
 * platform library calls; this header adds the context and the rest.
 */
#ifndef LIBLOG_LOG2_H
#define LIBLOG_LOG2_H

#include <stdarg.h>
#include <stdint.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/env/os_lock.h"
#include "libpal/string/str_safe2.h"
#include "liblog/log_file.h"
#include "liblog/lognet.h"
#include "liblog/logzlx.h"

/* Decoration flags of a context. */
#define LOG2_FLAG_TID 0x01      /* "[%u] " kernel thread id */
#define LOG2_FLAG_TIME 0x02     /* "hh:mm:ss " */
#define LOG2_FLAG_FUNC 0x04     /* "func(): " */
#define LOG2_FLAG_FILE 0x08     /* "[file:line] " */
#define LOG2_FLAG_BASENAME 0x10 /* the file cut to its base name */
#define LOG2_FLAG_COLOR 0x20    /* colour terminal lines by level */
#define LOG2_FLAG_TIME_MS 0x40  /* "hh:mm:ss.mmm " (0x02 wins) */
#define LOG2_FLAG_TID_NAME 0x80 /* "[%s] " thread label */
#define LOG2_FLAGS_DEFAULT 0x27

#define LOG2_LINE_MAX 8192 /* size of each line buffer of a log call */
#define LOG2_LLOG_SIZE 1024

/* Callback for delivered lines: out_cb gets noti..verb, err_cb crit..warn.
 * len is the line's length without the newline the log call may have added. */
typedef void (*log2_cb)(int level, const char *tag, const char *line, int len);

/* A hook takes over every log2_printf/log2_vprintf call of its context. */
typedef void (*log2_hook)(uint32_t level_word, const char *tag, const char *file, int line,
                          const char *func, int eno, const char *fmt, va_list ap);

/* The record path: the log call hands each message that passed the level
 * test to write; exit runs when the process-wide context closes. The zlx
 * record library installs its table with log2_set_record_ops. */
typedef struct log2_record_ops {
    void (*write)(uint32_t level_word, const char *tag, const char *file, int line,
                  const char *func, const char *msg);
    void (*exit)(void);
} log2_record_ops;

/* One delivered line as the sinks see it: the full line (len bytes, a
 * newline after them) and the file line, which the file sink writes behind
 * its own prefix (the line without the time and thread decorations). */
typedef struct log2_line {
    int level;
    const char *tag;
    const char *text;
    int len;
    const char *file_text;
} log2_line;

/* A sink of a log context, one table per kind; the sink's record is a
 * member of the context (the terminal's record is the context itself).
 *   name: "console", "file", "syslog" or "zlx".
 *   open(sink, target, lock): (re)opens the sink on a file name or URL;
 *     lock is the context's delivery mutex, which the sink takes only to
 *     swap its new file or socket in. 0 or -1. NULL: nothing to open.
 *   write(sink, line): delivers one line, under the delivery mutex; never
 *     logs. NULL: the sink is fed another way (the zlx sink, through the
 *     record path).
 *   close(sink): closes what is open. NULL: nothing to close.
 * The context keeps its sinks in one table, in delivery order, with the
 * switch that turns each on. */
typedef struct log2_sink_ops {
    const char *name;
    int (*open)(void *sink, const char *target, struct mutex *lock);
    int (*write)(void *sink, const log2_line *line);
    int (*close)(void *sink);
} log2_sink_ops;

extern const log2_sink_ops log_console_sink_ops; /* log2.cpp */
extern const log2_sink_ops log_file_sink_ops;    /* log_file.cpp */
extern const log2_sink_ops log_net_sink_ops;     /* lognet.cpp */
extern const log2_sink_ops log_zlx_sink_ops;     /* logzlx.cpp */

struct log2_ctx {
    uint32_t flags;    /* decoration flags */
    int32_t level;     /* highest level emitted (read and set atomically) */
    int8_t console_on; /* deliver to the terminal */
    int8_t file_on;    /* deliver to the file sink */
    int8_t syslog_on;  /* deliver to the syslog sink */
    struct mutex *mutex; /* held during delivery */
    struct mutex *conf_mutex; /* held while a sink is reopened or its
                               * settings are read as a whole; never
                               * during delivery */
    log2_cb out_cb;
    log2_cb err_cb;
    log2_hook hook;
    char llog_buf[LOG2_LLOG_SIZE]; /* the last lines */
    str_fbuf llog;
    log_file_t file;      /* file sink */
    log_net_t syslog;     /* syslog sink */
    log_zlx_udp_t zlxnet; /* zlx UDP sink */
};

/* The log call with a finished message; the hook is not consulted and the
 * record writer gets msg unchanged. */
int log2_trace(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *file, int line,
               const char *func, const char *msg);

/* Delivers a finished line to the sinks, the callbacks and the last-line
 * ring; len -1 means strlen(line); fline is what the file sink writes (NULL:
 * line). Ends the process after a crit line without LOG2_F_NOEXIT. */
int log2_write_raw(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *line, int len,
                   const char *fline);

/* ctx, or the process-wide context, created on first use. NULL only once the
 * process-wide context has been closed (or cannot be had). */
log2_ctx *log2_get_ctx(log2_ctx *ctx);

/* A new context with the defaults: flags 0x27, level dbg, terminal on, file
 * and syslog off. NULL when memory cannot be had. */
log2_ctx *log2_create(void);

int log2_set_hook(log2_ctx *ctx, log2_hook hook);

/* Log through the process-wide context in the hook's argument order. The
 * va_list form first sets errno to eno when the level word has 0x100. */
int log2_hook_vprintf(uint32_t level_word, const char *tag, const char *file, int line,
                      const char *func, int eno, const char *fmt, va_list ap) OS_PRINTF_FMT(7, 0);
int log2_hook_printf(uint32_t level_word, const char *tag, const char *file, int line,
                     const char *func, int eno, const char *fmt, ...) OS_PRINTF_FMT(7, 8);

/* Installs the record path (NULL removes it). */
void log2_set_record_ops(const log2_record_ops *ops);

/* Level names: "crit".."verb", prefixes "CRIT".."VERB", syslog names. */
int log_level_2_int(const char *name);
const char *log_level_2_str(int level);
const char *log_level_2_prefix(int level);
const char *log_level_2_syslog(int level);
int log_prefix_2_int(const char *prefix);
const char *log_level_names(void);
const char *log_levels_info(void);

/* Decoration flags from a '|'-separated list of tag words. */
uint32_t log_flags_2_int(const char *text);

/* The terminal sink. */
int log_console_write(log2_ctx *ctx, int level, const char *tag, const char *line, int len);

/* The library's own debug print, to standard error, only while switched on
 * (environment KRDBGLOG or the log configuration). */
void log2_dbg(const char *fmt, ...) OS_PRINTF_FMT(1, 2);
void log2_dbg_set(int on);
int log2_dbg_get(void);

/* State of the process-wide context: 0 none, 1 created, 2 taken over by the
 * log configuration. */
int log2_state_get(void);
void log2_state_set(int state);

#endif
