/* os_log.h -- the log call as the platform library sees it.
 *
 * Every module of the platform logs, and the application framework sets
 * the log up and closes it; the log itself (its context, sinks and
 * configuration) is the log library's (liblog/log2.h, liblog/liblog.h),
 * which stands on this library. This header is the whole of what the
 * platform needs from it: the levels and call flags, the log call with its
 * macros, and the few control calls of the framework. The log library
 * implements every function declared here and includes this header, so
 * each name has one declaration.
 */
#ifndef LIBPAL_ENV_OS_LOG_H
#define LIBPAL_ENV_OS_LOG_H

#include <stdarg.h>
#include <stdint.h>

#include "libpal/env/malloc.h"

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

/* A log context (liblog/log2.h); NULL names the process-wide one. */
typedef struct log2_ctx log2_ctx;

/* The log call. tag must not be NULL ("" becomes "tag"); func may be NULL.
 * Returns the length of the finished line, or 0 when the level filter or
 * the hook took the call. errno is preserved. */
int log2_printf(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *file, int line,
                const char *func, const char *fmt, ...) OS_PRINTF_FMT(7, 8);
int log2_vprintf(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *file, int line,
                 const char *func, const char *fmt, va_list ap) OS_PRINTF_FMT(7, 0);

/* Control by command code (LOG2_IOCTL_xxx); arg carries a number, a text, a
 * function or a result pointer. 0, or -1 for a failure or unknown code. A
 * level that is none (a number outside 0..LOG2_VERB, a name that is no
 * level name) is refused with -1 and the level in force stays. */
int log2_ioctl(log2_ctx *ctx, int cmd, intptr_t arg, int arglen);

/* Closes the sinks and frees ctx. For NULL (the process-wide context) it
 * runs once, and also closes the record path and the thread-name registry;
 * later log calls without a context write to standard error only. */
int log2_exit(log2_ctx *ctx);

/* Configures a context from the ini file path (section by name, NULL for
 * "log"): the process-wide context when it has not been configured yet,
 * else a fresh context (not process-wide, owned by the caller, freed with
 * log2_exit); creating that one lets the next call take the process-wide
 * context again. A NULL path, or a file that cannot be read, leaves the
 * context's settings unchanged. Returns the context. */
log2_ctx *log2_init_file(const char *path, const char *name);

/* The text of ctx's last-line ring; NULL when there is no context. */
const char *log2_get_llog(log2_ctx *ctx);

/* With on set, every log file opened afterwards in mode "w" is opened in
 * mode "a" instead, process-wide: a run that only prints or queries (a
 * configuration dump beside a running daemon) never empties the log file
 * that the daemon is writing. */
void log_file_set_keep(int on);

/* Around a fork that the process lives on in (becoming a daemon): the
 * prepare call waits up to timeout_ms for the zlx sink's opener and joins
 * its thread, so the socket and the packet kept for it are in place and no
 * "zlxnet" thread is left half way through its end when the process is
 * copied; the child call, in the new process, starts a new opener when the
 * wait ran out (the old one stayed behind in the parent). The log's locks
 * are taken care of at every fork by its fork handlers. */
void log2_fork_prepare(log2_ctx *ctx, int timeout_ms);
void log2_fork_child(log2_ctx *ctx);

/* The descriptors that the log's sinks hold open (the log file, the syslog
 * socket, the zlx sink's socket), at most max of them into fds; their
 * count. A process that closes descriptors wholesale (a daemon's start
 * with every descriptor closed) keeps these: the log goes on writing
 * through them, and into whatever took their numbers if they were
 * closed. */
int log2_fork_fds(log2_ctx *ctx, int *fds, int max);

/* Convenience macros on the process-wide context.
 *
 * log_crit ends the process, also when the context's level keeps its line
 * from going out (a numeric level under 2), yet it is no noreturn call: it
 * returns when a hook took the call. The failure path written after a
 * log_crit runs in that case only; it stays, and leaves things as any
 * other failure would. */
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
