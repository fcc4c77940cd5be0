/* log2.h -- the log call and the log context.
 *
 * Every module logs through log2_printf (usually through the LOG2 and
 * log_xxx macros below). The call filters by level, builds one line with the
 * context's decorations (time, thread id, thread label, source position,
 * function), hands the bare message to the record writer, and delivers the
 * line under the context's mutex to its sinks: the terminal (standard error,
 * coloured by level), the log file, syslog, two caller callbacks and a small
 * ring of the last lines. A crit line ends the process with status 1 unless
 * the level word carries LOG2_F_NOEXIT: the stdio streams are flushed and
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
 */
#ifndef LIBLOG_LOG2_H
#define LIBLOG_LOG2_H

#include <stdarg.h>
#include <stdint.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_lock.h"
#include "libpal/string/str_safe2.h"
#include "liblog/log_file.h"
#include "liblog/lognet.h"
#include "liblog/logzlx.h"

/* Levels: a line is emitted when its level is not above the context's. */
#define LOG2_CRIT 2
#define LOG2_ERR 3
#define LOG2_WARN 4
#define LOG2_NOTI 5
#define LOG2_INFO 6
#define LOG2_DBG 7
#define LOG2_VERB 8

/* Call flags, above the level in the level word. */
#define LOG2_F_ERRNO 0x100    /* append the text of the current errno */
#define LOG2_F_NOEXIT 0x200   /* a crit line does not end the process */
#define LOG2_F_ZLX 0x400      /* also send the line as a zlx record */
#define LOG2_F_ZLX_ONLY 0x800 /* only as a zlx record: no sinks, no exit */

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

/* log2_ioctl command codes. */
#define LOG2_IOCTL_SET_LEVEL 1
#define LOG2_IOCTL_SET_FLAGS 2
#define LOG2_IOCTL_SET_LEVEL_STR 3
#define LOG2_IOCTL_SET_FLAGS_STR 4
#define LOG2_IOCTL_SET_OUT_CB 5
#define LOG2_IOCTL_SET_ERR_CB 6
#define LOG2_IOCTL_GET_LEVEL 7
#define LOG2_IOCTL_FILE_OPEN 20
#define LOG2_IOCTL_FILE_DIR 21
#define LOG2_IOCTL_FILE_SIZE 22
#define LOG2_IOCTL_ZLX_OPEN 23
#define LOG2_IOCTL_SYSLOG_OPEN 24
#define LOG2_IOCTL_CONSOLE_ON 40
#define LOG2_IOCTL_FILE_ON 42
#define LOG2_IOCTL_SYSLOG_ON 43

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

typedef struct log2_ctx {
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
} log2_ctx;

/* The log call. tag must not be NULL ("" becomes "tag"); func may be NULL.
 * Returns the length of the finished line, or 0 when the level filter or
 * the hook took the call. errno is preserved. */
int log2_printf(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *file, int line,
                const char *func, const char *fmt, ...) OS_PRINTF_FMT(7, 8);
int log2_vprintf(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *file, int line,
                 const char *func, const char *fmt, va_list ap) OS_PRINTF_FMT(7, 0);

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

/* Closes the sinks and frees ctx. For NULL (the process-wide context) it
 * runs once, and also closes the record path and the thread-name registry;
 * later log calls without a context write to standard error only. */
int log2_exit(log2_ctx *ctx);

int log2_set_hook(log2_ctx *ctx, log2_hook hook);

/* Log through the process-wide context in the hook's argument order. The
 * va_list form first sets errno to eno when the level word has 0x100. */
int log2_hook_vprintf(uint32_t level_word, const char *tag, const char *file, int line,
                      const char *func, int eno, const char *fmt, va_list ap) OS_PRINTF_FMT(7, 0);
int log2_hook_printf(uint32_t level_word, const char *tag, const char *file, int line,
                     const char *func, int eno, const char *fmt, ...) OS_PRINTF_FMT(7, 8);

/* Control by command code (LOG2_IOCTL_xxx); arg carries a number, a text, a
 * function or a result pointer. 0, or -1 for a failure or unknown code. */
int log2_ioctl(log2_ctx *ctx, int cmd, intptr_t arg, int arglen);

/* Around a fork that the process lives on in (becoming a daemon): the
 * prepare call waits up to timeout_ms for the zlx sink's opener and joins
 * its thread, so the socket and the packet kept for it are in place and no
 * "zlxnet" thread is left half way through its end when the process is
 * copied; the child call, in the new process, starts a new opener when the
 * wait ran out (the old one stayed behind in the parent). The log's locks
 * are taken care of at every fork by its fork handlers. */
void log2_fork_prepare(log2_ctx *ctx, int timeout_ms);
void log2_fork_child(log2_ctx *ctx);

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

/* Convenience macros on the process-wide context. */
#define LOG2(level_word, tag, fmt, ...)                                                  \
    log2_printf(NULL, (level_word), (tag), __FILE__, __LINE__, __func__,               \
                fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_crit(tag, fmt, ...) LOG2(LOG2_CRIT, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_err(tag, fmt, ...) LOG2(LOG2_ERR, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_warn(tag, fmt, ...) LOG2(LOG2_WARN, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_noti(tag, fmt, ...) LOG2(LOG2_NOTI, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_info(tag, fmt, ...) LOG2(LOG2_INFO, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_dbg(tag, fmt, ...) LOG2(LOG2_DBG, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_verb(tag, fmt, ...) LOG2(LOG2_VERB, tag, fmt __VA_OPT__(, ) __VA_ARGS__)

#endif
