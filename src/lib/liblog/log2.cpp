/* log2.cpp -- the log call and the log context.
 *
 * A log call runs in two halves. Building (no lock, caller's stack): level
 * test, decorations into the full line L, the function decoration into the
 * file line F, the message into M, the errno text, then the record path.
 * Delivery (log2_write_raw, under the context's mutex): callbacks, terminal,
 * file, syslog and the last-line ring; after unlocking, a crit line ends the
 * process (streams flushed, then _exit: no destructors under live threads),
 * and so does one that the level test dropped.
 *
 * The process-wide context is created on first use. Once log2_exit(NULL)
 * has closed it, calls without a context write to standard error only and
 * never touch the freed context: exit waits until calls that hold it are
 * done.
 *
 * A fork copies only the thread that calls it. Fork handlers, installed
 * with the first context, take every lock of the log (the process-wide
 * context's two mutexes, the zlx openers' jobs, the hooks' setters and
 * the thread-name registry) before the copy and release them after it in
 * both processes, so a child never starts with a log lock that another
 * thread held at the moment of the fork.
 */
#include "liblog/log2.h"

#include <atomic>
#include <errno.h>
#include <stddef.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

#define LOG2_TAG_MAX 256
#define LOG2_DBG_MAX 4096

static std::atomic<log2_ctx *> g_log2_ctx{nullptr};
static std::atomic<int> g_log2_state{0};
static std::atomic<int> g_log2_closed{0};
static std::atomic<int> g_log2_users{0};
static std::atomic<int> g_log2_dbg_on{0};
static std::atomic<const log2_record_ops *> g_log2_record{nullptr};
static thread_local int t_log2_creating;

/* ---- level tables ---------------------------------------------------- */

#define LOG2_LEVELS 7

/* Stored in the order verb .. crit. */
static const os_id_name g_level_name[LOG2_LEVELS] = {
    {LOG2_VERB, "verb"}, {LOG2_DBG, "dbg"}, {LOG2_INFO, "info"}, {LOG2_NOTI, "noti"},
    {LOG2_WARN, "warn"}, {LOG2_ERR, "err"}, {LOG2_CRIT, "crit"}};
static const os_id_name g_level_prefix[LOG2_LEVELS] = {
    {LOG2_VERB, "VERB"}, {LOG2_DBG, "DEBUG"}, {LOG2_INFO, "INFO"}, {LOG2_NOTI, "NOTI"},
    {LOG2_WARN, "WARN"}, {LOG2_ERR, "ERROR"}, {LOG2_CRIT, "CRIT"}};
static const os_id_name g_level_syslog[LOG2_LEVELS] = {
    {LOG2_VERB, "debug"}, {LOG2_DBG, "debug"}, {LOG2_INFO, "info"}, {LOG2_NOTI, "warning"},
    {LOG2_WARN, "warning"}, {LOG2_ERR, "error"}, {LOG2_CRIT, "error"}};

/* Colour code of a level (0: none). */
static int log2_level_color(int level)
{
    static const int colors[] = {0, 0, 9, 8, 7, 2, 0, 5, 3};
    return level >= LOG2_CRIT && level <= LOG2_VERB ? colors[level] : 0;
}

/* ---- the sinks ------------------------------------------------------------ */

/* A context's sinks in delivery order: each one's table, where its record
 * lies in the context, the switch that turns it on (none for the zlx sink,
 * which the record path feeds) and the log2_ioctl code that opens it. */
typedef struct log2_sink_row {
    const log2_sink_ops *ops;
    size_t record;
    ptrdiff_t on; /* -1: always on for what it gets */
    int open_cmd; /* 0: not opened by log2_ioctl */
} log2_sink_row;

static const log2_sink_row k_log2_sinks[] = {
    {.ops = &log_console_sink_ops, .record = 0, .on = offsetof(log2_ctx, console_on), .open_cmd = 0},
    {.ops = &log_file_sink_ops,
     .record = offsetof(log2_ctx, file),
     .on = offsetof(log2_ctx, file_on),
     .open_cmd = LOG2_IOCTL_FILE_OPEN},
    {.ops = &log_net_sink_ops,
     .record = offsetof(log2_ctx, syslog),
     .on = offsetof(log2_ctx, syslog_on),
     .open_cmd = LOG2_IOCTL_SYSLOG_OPEN},
    {.ops = &log_zlx_sink_ops,
     .record = offsetof(log2_ctx, zlxnet),
     .on = -1,
     .open_cmd = LOG2_IOCTL_ZLX_OPEN},
};

static void *log2_sink_record(log2_ctx *ctx, const log2_sink_row *row)
{
    return (char *)ctx + row->record;
}

static int log2_sink_on(const log2_ctx *ctx, const log2_sink_row *row)
{
    return row->on < 0 || *((const int8_t *)ctx + row->on);
}

/* The row opened by a log2_ioctl code, NULL for other codes. */
static const log2_sink_row *log2_sink_by_cmd(int cmd)
{
    for (const log2_sink_row &row : k_log2_sinks)
        if (row.open_cmd == cmd)
            return &row;
    return NULL;
}

/* ---- the process-wide context ------------------------------------------ */

/* Holds the process-wide context for the length of one call, so that
 * log2_exit(NULL) cannot free it underneath. ctx is NULL once closed. */
class log2_ref {
public:
    explicit log2_ref(log2_ctx *given) : held_(false)
    {
        if (given) {
            ctx = given;
            return;
        }
        g_log2_users.fetch_add(1);
        held_ = true;
        ctx = g_log2_closed.load() ? nullptr : log2_get_ctx(NULL);
    }
    ~log2_ref() { release(); }
    /* Lets go early, before the process may end in this call. */
    void release()
    {
        if (held_)
            g_log2_users.fetch_sub(1);
        held_ = false;
    }
    log2_ref(const log2_ref &) = delete;
    log2_ref &operator=(const log2_ref &) = delete;
    log2_ctx *ctx;

private:
    bool held_;
};

/* ---- fork handlers ------------------------------------------------------ */

/* The process-wide context whose mutexes the fork handlers hold, counted
 * as a user so that log2_exit(NULL) cannot free it meanwhile. */
static log2_ctx *g_log2_fork_ctx;

/* Before fork: the locks in the order the log takes them elsewhere. */
static void log2_fork_lock(void)
{
    g_log2_users.fetch_add(1);
    log2_ctx *c = g_log2_closed.load() ? nullptr : g_log2_ctx.load();
    g_log2_fork_ctx = c;
    if (c)
        mutex_lock(c->conf_mutex);
    log_zlx_lock_for_fork();
    if (c)
        mutex_lock(c->mutex);
    os_thread_name_lock_for_fork();
}

static void log2_fork_unlock(int child)
{
    log2_ctx *c = g_log2_fork_ctx;
    os_thread_name_unlock_after_fork(child);
    if (c)
        mutex_unlock(c->mutex);
    log_zlx_unlock_after_fork(child);
    if (c)
        mutex_unlock(c->conf_mutex);
    g_log2_fork_ctx = NULL;
    /* In the child no other thread holds the context any more. */
    if (child)
        g_log2_users.store(0);
    else
        g_log2_users.fetch_sub(1);
}

static void log2_fork_parent(void)
{
    log2_fork_unlock(0);
}

static void log2_fork_child_unlock(void)
{
    log2_fork_unlock(1);
}

static void log2_fork_handlers_install(void)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once,
                 [] { pthread_atfork(log2_fork_lock, log2_fork_parent, log2_fork_child_unlock); });
}

log2_ctx *log2_create(void)
{
    log2_fork_handlers_install();
    log2_ctx *c = (log2_ctx *)os_zalloc(sizeof(*c));
    if (!c)
        return NULL;
    c->mutex = mutex_malloc();
    c->conf_mutex = mutex_malloc();
    if (!c->mutex || !c->conf_mutex) {
        mutex_free(c->mutex);
        mutex_free(c->conf_mutex);
        os_free(c);
        return NULL;
    }
    c->flags = LOG2_FLAGS_DEFAULT;
    c->level = LOG2_DBG;
    c->console_on = 1;
    str_fbuf_init(&c->llog, c->llog_buf, sizeof(c->llog_buf));
    log_file_init(&c->file);
    log_net_init(&c->syslog);
    log_zlx_udp_init(&c->zlxnet);
    g_log2_state.store(1);
    return c;
}

log2_ctx *log2_get_ctx(log2_ctx *ctx)
{
    if (ctx)
        return ctx;
    log2_ctx *c = g_log2_ctx.load();
    if (c || g_log2_closed.load() || t_log2_creating)
        return c;
    /* A log line from inside the creation (memory failure) finds no context
     * and goes to standard error. */
    t_log2_creating = 1;
    log2_ctx *n = log2_create();
    t_log2_creating = 0;
    if (!n)
        return NULL;
    log2_ctx *expected = nullptr;
    if (!g_log2_ctx.compare_exchange_strong(expected, n)) {
        log2_exit(n);
        return expected;
    }
    return n;
}

int log2_exit(log2_ctx *ctx)
{
    if (!ctx) {
        if (g_log2_closed.exchange(1))
            return 0;
        ctx = g_log2_ctx.exchange(nullptr);
        /* Let calls that still hold the context finish with it. One that
         * does not finish within a second (a callback that blocks, or this
         * thread's own call) keeps it: the context is then left allocated. */
        for (int i = 0; g_log2_users.load() > 0; i++) {
            if (i >= 1000)
                return 0;
            usleep(1000);
        }
        const log2_record_ops *ops = g_log2_record.load();
        if (ops && ops->exit)
            ops->exit();
        os_thread_name_exit();
        if (!ctx)
            return 0;
    }
    /* The sinks close in the reverse of their delivery order. */
    for (size_t i = sizeof(k_log2_sinks) / sizeof(k_log2_sinks[0]); i-- > 0;)
        if (k_log2_sinks[i].ops->close)
            k_log2_sinks[i].ops->close(log2_sink_record(ctx, &k_log2_sinks[i]));
    mutex_free(ctx->mutex);
    mutex_free(ctx->conf_mutex);
    os_free(ctx);
    return 0;
}

void log2_fork_prepare(log2_ctx *ctx, int timeout_ms)
{
    log2_ref ref(ctx);
    if (ref.ctx)
        log_zlx_udp_wait_opener(&ref.ctx->zlxnet, timeout_ms);
}

void log2_fork_child(log2_ctx *ctx)
{
    log2_ref ref(ctx);
    if (ref.ctx)
        log_zlx_udp_fork_child(&ref.ctx->zlxnet);
}

int log2_fork_fds(log2_ctx *ctx, int *fds, int max)
{
    log2_ref ref(ctx);
    log2_ctx *c = ref.ctx;
    int n = 0;
    if (!c || !fds)
        return 0;
    /* Delivery may replace the file's stream or connect the syslog socket. */
    mutex_lock(c->mutex);
    int held[] = {log_file_fileno(&c->file), c->syslog.state == 2 ? c->syslog.fd : -1,
                  (int)c->zlxnet.sock.load() - 1};
    mutex_unlock(c->mutex);
    for (int fd : held)
        if (fd >= 0 && n < max)
            fds[n++] = fd;
    return n;
}

int log2_set_hook(log2_ctx *ctx, log2_hook hook)
{
    log2_ref ref(ctx);
    if (ref.ctx)
        ref.ctx->hook = hook;
    return 0;
}

void log2_set_record_ops(const log2_record_ops *ops)
{
    g_log2_record.store(ops);
}

int log2_state_get(void)
{
    return g_log2_state.load();
}

void log2_state_set(int state)
{
    g_log2_state.store(state);
}

/* ---- delivery ---------------------------------------------------------- */

int log_console_write(log2_ctx *ctx, int level, const char *tag, const char *line, int len)
{
    (void)tag;
    (void)len;
    uint32_t flags = ctx ? __atomic_load_n(&ctx->flags, __ATOMIC_RELAXED) : LOG2_FLAGS_DEFAULT;
    int code = (flags & LOG2_FLAG_COLOR) ? log2_level_color(level) : 0;
    os_color_print(stderr, code, line);
    fflush(stderr);
    return 0;
}

static int log_console_sink_write(void *sink, const log2_line *line)
{
    return log_console_write((log2_ctx *)sink, line->level, line->tag, line->text, line->len);
}

const log2_sink_ops log_console_sink_ops = {
    .name = "console",
    .open = NULL,
    .write = log_console_sink_write,
    .close = NULL,
};

/* Delivery on an explicit, live context. */
static int log2_deliver(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *line,
                        int len, const char *fline)
{
    int level = (int)(level_word & 0xff);
    if (level > __atomic_load_n(&ctx->level, __ATOMIC_RELAXED))
        return 0;
    if (len < 0)
        len = (int)strlen(line);
    char tagbuf[LOG2_TAG_MAX];
    snprintf(tagbuf, sizeof(tagbuf), "%s", tag ? tag : "");

    mutex *m = ctx->mutex;
    if (m)
        mutex_lock(m);
    if (ctx->out_cb && ctx->err_cb) {
        if (level >= LOG2_CRIT && level <= LOG2_WARN)
            ctx->err_cb(level, tagbuf, line, len);
        else
            ctx->out_cb(level, tagbuf, line, len);
    }
    const log2_line ln = {
        .level = level, .tag = tagbuf, .text = line, .len = len, .file_text = fline ? fline : line};
    for (const log2_sink_row &row : k_log2_sinks)
        if (row.ops->write && log2_sink_on(ctx, &row))
            row.ops->write(log2_sink_record(ctx, &row), &ln);
    str_fbuf_add(&ctx->llog, line);
    if (m)
        mutex_unlock(m);
    return 0;
}

/* Ends the process after a crit line, delivered or dropped by the level
 * filter (code after a crit line counts on the end). Other threads may
 * still run, so no exit handler or destructor may run under them (exit()
 * would destroy objects they are using): every stdio stream is flushed,
 * which carries the line out of any sink that writes through one, and the
 * process ends at once with status 1. */
static void log2_crit_exit(uint32_t level_word)
{
    if ((level_word & 0xff) != LOG2_CRIT || (level_word & LOG2_F_NOEXIT))
        return;
    fflush(NULL);
    _exit(1);
}

int log2_write_raw(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *line, int len,
                   const char *fline)
{
    log2_ref ref(ctx);
    if (!line)
        return 0;
    if (ref.ctx) {
        log2_deliver(ref.ctx, level_word, tag, line, len, fline);
        ref.release();
    } else {
        /* No context any more: the terminal only. */
        if ((int)(level_word & 0xff) > LOG2_DBG)
            return 0;
        log_console_write(NULL, (int)(level_word & 0xff), tag, line, len);
    }
    log2_crit_exit(level_word);
    return 0;
}

/* ---- the log call ------------------------------------------------------ */

/* Appends text to buf (bounded by LOG2_LINE_MAX) and keeps len current. */
static void log2_add(char *buf, size_t *len, const char *fmt_text)
{
    str_safecat_trunc(buf, LOG2_LINE_MAX, fmt_text);
    *len = strlen(buf);
}

/* Makes buf end with a newline: appended, or in place of the last
 * character when the buffer is full. */
static void log2_end_line(char *buf)
{
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n')
        return;
    if (n + 1 < LOG2_LINE_MAX) {
        buf[n] = '\n';
        buf[n + 1] = '\0';
    } else {
        buf[LOG2_LINE_MAX - 2] = '\n';
    }
}

/* The body of log2_vprintf and log2_trace: msg set means a finished
 * message (fmt/ap unused, no hook). */
static int log2_call(log2_ctx *given, uint32_t level_word, const char *tag, const char *file,
                     int line, const char *func, const char *msg, const char *fmt, va_list ap)
{
    int saved = errno;
    log2_ref ref(given);
    log2_ctx *ctx = ref.ctx;
    int level = (int)(level_word & 0xff);

    if (!tag || !*tag)
        tag = "tag";
    if (ctx && ctx->hook && !msg) {
        va_list cp;
        va_copy(cp, ap);
        ctx->hook(level_word, tag, file, line, func, saved, fmt, cp);
        va_end(cp);
        errno = saved;
        return 0;
    }
    if (level > (ctx ? __atomic_load_n(&ctx->level, __ATOMIC_RELAXED) : LOG2_DBG)) {
        /* The filter drops the line, never the end a crit line promises. */
        if (!(level_word & LOG2_F_ZLX_ONLY)) {
            ref.release();
            log2_crit_exit(level_word);
        }
        errno = saved;
        return 0;
    }

    char L[LOG2_LINE_MAX], F[LOG2_LINE_MAX], M[LOG2_LINE_MAX];
    L[0] = F[0] = M[0] = '\0';
    uint32_t flags = ctx ? __atomic_load_n(&ctx->flags, __ATOMIC_RELAXED) : LOG2_FLAGS_DEFAULT;
    size_t ll = 0;

    if (flags & (LOG2_FLAG_TIME | LOG2_FLAG_TIME_MS)) {
        char t[32];
        os_time_cstr((flags & LOG2_FLAG_TIME) ? 3 : 4, t, sizeof(t));
        str_sprintf_s(L + ll, LOG2_LINE_MAX - ll, "%s ", t);
        ll = strlen(L);
    }
    if ((flags & LOG2_FLAG_TID) && ll < LOG2_LINE_MAX - 1) {
        str_sprintf_s(L + ll, LOG2_LINE_MAX - ll, "[%u] ", (unsigned)os_gettid());
        ll = strlen(L);
    }
    if ((flags & LOG2_FLAG_TID_NAME) && ll < LOG2_LINE_MAX - 1) {
        char label[128];
        str_sprintf_s(L + ll, LOG2_LINE_MAX - ll, "[%s] ", os_thread_name_get(label, sizeof(label)));
        ll = strlen(L);
    }
    if ((flags & LOG2_FLAG_FILE) && ll < LOG2_LINE_MAX - 1) {
        const char *f = file ? file : "";
        if (flags & LOG2_FLAG_BASENAME)
            f = path_basename_ptr(f);
        str_sprintf_s(L + ll, LOG2_LINE_MAX - ll, "[%s:%d] ", f, line);
        ll = strlen(L);
    }
    if ((flags & LOG2_FLAG_FUNC) && func && ll < LOG2_LINE_MAX - 1) {
        str_sprintf_s(L + ll, LOG2_LINE_MAX - ll, "%s(): ", func);
        str_sprintf_s(F, LOG2_LINE_MAX, "%s(): ", func);
        ll = strlen(L);
    }

    if (msg) {
        snprintf(M, sizeof(M), "%s", msg);
    } else {
        va_list cp;
        va_copy(cp, ap);
        vsnprintf(M, sizeof(M), fmt, cp);
        va_end(cp);
    }
    log2_add(L, &ll, M);
    str_safecat_trunc(F, LOG2_LINE_MAX, M);

    if ((level_word & LOG2_F_ERRNO) && ll < LOG2_LINE_MAX) {
        char et[256], tail[260];
        snprintf(tail, sizeof(tail), "%s\n", os_errno_cstr(saved, et, sizeof(et)));
        log2_add(L, &ll, tail);
        str_safecat_trunc(F, LOG2_LINE_MAX, tail);
        str_safecat_trunc(M, LOG2_LINE_MAX, tail);
    }

    const log2_record_ops *rec = g_log2_record.load();
    if (rec && rec->write)
        rec->write(level_word, tag, file, line, func, msg ? msg : M);

    if (!(level_word & LOG2_F_ZLX_ONLY)) {
        int len = (int)strlen(L);
        log2_end_line(L);
        log2_end_line(F);
        if (ctx)
            log2_deliver(ctx, level_word, tag, L, len, F);
        else
            log_console_write(NULL, level, tag, L, len);
        ref.release();
        log2_crit_exit(level_word);
    }
    int n = (int)strlen(L);
    errno = saved;
    return n;
}

int log2_vprintf(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *file, int line,
                 const char *func, const char *fmt, va_list ap)
{
    return log2_call(ctx, level_word, tag, file, line, func, NULL, fmt ? fmt : "", ap);
}

int log2_printf(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *file, int line,
                const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = log2_vprintf(ctx, level_word, tag, file, line, func, fmt, ap);
    va_end(ap);
    return n;
}

static int log2_trace_imp(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *file,
                          int line, const char *func, const char *msg, ...)
{
    va_list ap;
    va_start(ap, msg);
    int n = log2_call(ctx, level_word, tag, file, line, func, msg, NULL, ap);
    va_end(ap);
    return n;
}

int log2_trace(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *file, int line,
               const char *func, const char *msg)
{
    return log2_trace_imp(ctx, level_word, tag, file, line, func, msg ? msg : "");
}

int log2_hook_vprintf(uint32_t level_word, const char *tag, const char *file, int line,
                      const char *func, int eno, const char *fmt, va_list ap)
{
    if (level_word & LOG2_F_ERRNO)
        errno = eno;
    return log2_vprintf(NULL, level_word, tag, file, line, func, fmt, ap);
}

int log2_hook_printf(uint32_t level_word, const char *tag, const char *file, int line,
                     const char *func, int eno, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = log2_hook_vprintf(level_word, tag, file, line, func, eno, fmt, ap);
    va_end(ap);
    return n;
}

/* ---- control ------------------------------------------------------------ */

/* The settings that delivery reads, changed under the delivery lock: once
 * this returns, no line is still being handed to a callback or sink that
 * was just replaced or switched off. */
static int log2_ioctl_delivery(log2_ctx *c, int cmd, intptr_t arg)
{
    uint32_t flags = cmd == LOG2_IOCTL_SET_FLAGS_STR ? (uint32_t)log_flags_2_int((const char *)arg) : 0;

    if (c->mutex)
        mutex_lock(c->mutex);
    switch (cmd) {
    case LOG2_IOCTL_SET_OUT_CB: c->out_cb = (log2_cb)arg; break;
    case LOG2_IOCTL_SET_ERR_CB: c->err_cb = (log2_cb)arg; break;
    case LOG2_IOCTL_SET_FLAGS: __atomic_store_n(&c->flags, (uint32_t)arg, __ATOMIC_RELAXED); break;
    case LOG2_IOCTL_SET_FLAGS_STR: __atomic_store_n(&c->flags, flags, __ATOMIC_RELAXED); break;
    case LOG2_IOCTL_CONSOLE_ON: c->console_on = (int8_t)arg; break;
    case LOG2_IOCTL_FILE_ON: c->file_on = (int8_t)arg; break;
    case LOG2_IOCTL_SYSLOG_ON: c->syslog_on = (int8_t)arg; break;
    }
    if (c->mutex)
        mutex_unlock(c->mutex);
    return 0;
}

/* Reopens or resizes a sink while other threads may log through it. Calls
 * of this are serialised by conf_mutex; the delivery mutex is taken only
 * for the swaps inside the sinks' open functions, never while they log. */
static int log2_ioctl_sink(log2_ctx *c, int cmd, intptr_t arg)
{
    const log2_sink_row *row = log2_sink_by_cmd(cmd);
    int ret = -1;
    mutex_lock(c->conf_mutex);
    if (row)
        ret = row->ops->open(log2_sink_record(c, row), (const char *)arg, c->mutex);
    else if (cmd == LOG2_IOCTL_FILE_DIR)
        ret = log_file_set_dir(&c->file, (const char *)arg);
    else if (cmd == LOG2_IOCTL_FILE_SIZE)
        ret = log_file_set_size(&c->file, (uint32_t)arg);
    mutex_unlock(c->conf_mutex);
    return ret;
}

/* Stores level when it is one the filter knows: 0 and 1 (no line goes
 * out) up to verb. Anything else (the -1 of a name that is no level) is
 * refused with -1 and the level in force stays. */
static int log2_store_level(log2_ctx *c, intptr_t level)
{
    if (level < 0 || level > LOG2_VERB)
        return -1;
    __atomic_store_n(&c->level, (int32_t)level, __ATOMIC_RELAXED);
    return 0;
}

int log2_ioctl(log2_ctx *ctx, int cmd, intptr_t arg, int arglen)
{
    log2_ref ref(ctx);
    log2_ctx *c = ref.ctx;
    if (!c)
        return -1;
    switch (cmd) {
    case LOG2_IOCTL_SET_LEVEL: return log2_store_level(c, arg);
    case LOG2_IOCTL_SET_LEVEL_STR: return log2_store_level(c, log_level_2_int((const char *)arg));
    case LOG2_IOCTL_SET_OUT_CB:
    case LOG2_IOCTL_SET_ERR_CB:
    case LOG2_IOCTL_SET_FLAGS:
    case LOG2_IOCTL_SET_FLAGS_STR:
    case LOG2_IOCTL_CONSOLE_ON:
    case LOG2_IOCTL_FILE_ON:
    case LOG2_IOCTL_SYSLOG_ON:
        return log2_ioctl_delivery(c, cmd, arg);
    case LOG2_IOCTL_GET_LEVEL:
        if (arglen < 4 || !arg)
            return -1;
        *(uint32_t *)arg = (uint32_t)__atomic_load_n(&c->level, __ATOMIC_RELAXED);
        return 0;
    case LOG2_IOCTL_FILE_OPEN:
    case LOG2_IOCTL_FILE_DIR:
    case LOG2_IOCTL_FILE_SIZE:
    case LOG2_IOCTL_ZLX_OPEN:
    case LOG2_IOCTL_SYSLOG_OPEN:
        return log2_ioctl_sink(c, cmd, arg);
    default:
        fprintf(stderr, "Invalid command code\n");
        return -1;
    }
}

/* ---- names -------------------------------------------------------------- */

int log_level_2_int(const char *name)
{
    int id = name ? os_name2id(name, g_level_name, LOG2_LEVELS) : -1;
    if (id < 0)
        fprintf(stderr, "error: invalid level [%s]\n", name ? name : "");
    return id;
}

const char *log_level_2_str(int level)
{
    return os_id2name(level, 0, g_level_name, LOG2_LEVELS);
}

const char *log_level_2_prefix(int level)
{
    return os_id2name(level, 0, g_level_prefix, LOG2_LEVELS);
}

const char *log_level_2_syslog(int level)
{
    return os_id2name(level, 0, g_level_syslog, LOG2_LEVELS);
}

int log_prefix_2_int(const char *prefix)
{
    int id = prefix ? os_name2id(prefix, g_level_prefix, LOG2_LEVELS) : -1;
    if (id < 0)
        fprintf(stderr, "error: invalid prefix [%s]\n", prefix ? prefix : "");
    return id;
}

const char *log_level_names(void)
{
    return "verb|dbg|info|noti|warn|err|crit";
}

const char *log_levels_info(void)
{
    static char info[128];
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        snprintf(info, sizeof(info),
                 "log.verb=%d\nlog.dbg=%d\nlog.info=%d\nlog.noti=%d\nlog.warn=%d\nlog.err=%d\n"
                 "log.crit=%d",
                 8, 7, 6, 5, 4, 3, 2);
    });
    return info;
}

uint32_t log_flags_2_int(const char *text)
{
    uint32_t flags = LOG2_FLAG_COLOR;
    const char *p = text ? text : "";
    while (*p) {
        size_t n = strcspn(p, "|");
        char word[256];
        snprintf(word, sizeof(word), "%.*s", (int)(n < sizeof(word) ? n : sizeof(word) - 1), p);
        if (n == 0) {
            /* empty word between separators: nothing to do */
        } else if (strcmp(word, "no_colour") == 0) {
            flags &= ~LOG2_FLAG_COLOR;
        } else if (strcmp(word, "time") == 0) {
            flags |= LOG2_FLAG_TIME;
        } else if (strcmp(word, "time_ms") == 0) {
            flags &= ~LOG2_FLAG_TIME;
            flags |= LOG2_FLAG_TIME_MS;
        } else if (strcmp(word, "func") == 0) {
            flags |= LOG2_FLAG_FUNC;
        } else if (strcmp(word, "tid") == 0) {
            flags |= LOG2_FLAG_TID;
        } else if (strcmp(word, "tid_name") == 0) {
            flags |= LOG2_FLAG_TID_NAME;
        } else if (strcmp(word, "file") == 0) {
            flags |= LOG2_FLAG_FILE | LOG2_FLAG_BASENAME;
        } else {
            fprintf(stderr, "Invalid tags: [%s]\n", word);
        }
        p += n;
        if (*p == '|')
            p++;
    }
    log2_dbg("log_flags_2_int=%s 0x%x\n", text ? text : "", flags);
    return flags;
}

/* ---- the library's own debug print -------------------------------------- */

void log2_dbg_set(int on)
{
    g_log2_dbg_on.store(on ? 1 : 0);
}

int log2_dbg_get(void)
{
    return g_log2_dbg_on.load();
}

void log2_dbg(const char *fmt, ...)
{
    if (!g_log2_dbg_on.load())
        return;
    int saved = errno;
    char buf[LOG2_DBG_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    fputs(buf, stderr);
    fflush(stderr);
    errno = saved;
}
