/* liblog.cpp -- log configuration and control: a context configured from
 * the "log" section of an ini file or text, the accessors, the settings
 * text, the "log.level" setting and the hex dumps. */
#include "liblog/liblog.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"
#include "libpal/string/conv_num.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe2.h"
#include "libpal/string/str_url.h"
#include "libpal/value/dvar.h"

#define TAG "tag"
#define LOG2_SECTION_SIZE 256
#define LOG2_HEX_PREFIX_MAX 8192

/* ---- configuration ---------------------------------------------------- */

static std::atomic<const log2_conf_ops *> g_log2_conf_ops{nullptr};

void log2_set_conf_ops(const log2_conf_ops *ops)
{
    g_log2_conf_ops.store(ops);
}

/* The context to configure: the process-wide one while it is unconfigured
 * (state 0 or 1), else a fresh one. Creating a context sets the state back
 * to 1, so the next configuration takes the process-wide context again. */
static log2_ctx *log2_conf_ctx(void)
{
    if (log2_state_get() == 2)
        return log2_create();
    log2_ctx *c = log2_get_ctx(NULL);
    if (c)
        log2_state_set(2);
    return c;
}

/* Reads key from the section, prints it in the debug print as
 * "log.<key>=%s" when shown and returns it; "" when absent. */
static const char *log2_conf_key(const log2_conf_ops *ops, void *conf, const char *section,
                                 const char *key, int shown)
{
    const char *v = ops->get(conf, section, key);
    if (!v)
        v = "";
    if (shown)
        log2_dbg("log.%s=%s\n", key, v);
    return v;
}

static void *log2_conf_open(const log2_conf_ops *ops, const char *kind, const char *source)
{
    void *conf;
    if (strcmp(kind, "ini_file") == 0) {
        conf = ops ? ops->load(source) : NULL;
        if (!conf)
            log2_dbg("conf_load [%s] failed\n", source);
    } else if (strcmp(kind, "ini_str") == 0) {
        conf = ops ? ops->load_str(source) : NULL;
        if (!conf)
            log2_dbg("conf_load_str [%s] failed\n", source);
    } else {
        log2_dbg("type [%s] error\n", kind);
        conf = NULL;
    }
    return conf;
}

/* The appliers of the section's keys, each given a value that is not
 * empty. A value that a key refuses is logged at warn as
 * "log.<key>=[<value>] is not <the rule>, kept <the value in force>". */

/* "1" switches the library's own debug print on. */
static void log2_conf_debug(log2_ctx *, const char *v)
{
    if (strcmp(v, "1") == 0)
        log2_dbg_set(1);
    else if (strcmp(v, "0") != 0)
        log_warn(TAG, "log.debug=[%s] is not 0 or 1, kept %d\n", v, log2_dbg_get() ? 1 : 0);
}

static void log2_conf_level(log2_ctx *c, const char *v)
{
    if (log2_is_level_name(v))
        log2_ioctl(c, LOG2_IOCTL_SET_LEVEL_STR, (intptr_t)v, 0);
    else
        log_warn(TAG, "log.level=[%s] is not one of %s, kept %s\n", v, log_level_names(),
                 log_level_2_str(__atomic_load_n(&c->level, __ATOMIC_RELAXED)));
}

static void log2_conf_flags(log2_ctx *c, const char *v)
{
    log2_ioctl(c, LOG2_IOCTL_SET_FLAGS_STR, (intptr_t)v, 0);
}

static void log2_conf_syslog(log2_ctx *c, const char *v)
{
    log2_ioctl(c, LOG2_IOCTL_SYSLOG_OPEN, (intptr_t)v, 0);
    log2_ioctl(c, LOG2_IOCTL_SYSLOG_ON, 1, 0);
}

static void log2_conf_zlxlog(log2_ctx *c, const char *v)
{
    log2_ioctl(c, LOG2_IOCTL_ZLX_OPEN, (intptr_t)v, 0);
}

static void log2_conf_file_dir(log2_ctx *c, const char *v)
{
    log2_ioctl(c, LOG2_IOCTL_FILE_DIR, (intptr_t)v, 0);
}

/* "a" or "w". */
static void log2_conf_file_mode(log2_ctx *c, const char *v)
{
    char kept[2];

    /* Read by a reopening of the file sink in another thread. */
    mutex_lock(c->conf_mutex);
    int rc = log_file_set_mode(&c->file, v);
    snprintf(kept, sizeof(kept), "%s", c->file.file_mode);
    mutex_unlock(c->conf_mutex);
    if (rc != 0)
        log_warn(TAG, "log.file_mode=[%s] is not a (append) or w (truncate), kept %s\n", v, kept);
}

static void log2_conf_file(log2_ctx *c, const char *v)
{
    log2_ioctl(c, LOG2_IOCTL_FILE_OPEN, (intptr_t)v, 0);
    log2_ioctl(c, LOG2_IOCTL_FILE_ON, 1, 0);
}

/* A size with an optional unit, at least LOG2_FILE_SIZE_MIN. */
static void log2_conf_file_size(log2_ctx *c, const char *v)
{
    uint64_t parsed = str_parse_size(v);
    int size = parsed > 0x7fffffff ? 0x7fffffff : (int)parsed;
    if (size >= LOG2_FILE_SIZE_MIN) {
        log2_dbg("log2_ioctl log.file_size=%d\n", size);
        log2_ioctl(c, LOG2_IOCTL_FILE_SIZE, size, 0);
        return;
    }
    mutex_lock(c->conf_mutex);
    uint32_t kept = log_file_get_max_size(&c->file);
    mutex_unlock(c->conf_mutex);
    log_warn(TAG,
             "log.file_size=[%s] is not a size of at least %d bytes (suffixes k, m, g), "
             "kept %u\n",
             v, LOG2_FILE_SIZE_MIN, (unsigned)kept);
}

/* One key of the section. */
typedef struct log2_conf_row {
    const char *key;
    void (*apply)(log2_ctx *c, const char *value);
    int shown; /* its value goes to the debug print */
} log2_conf_row;

/* Every key of the section, in the order they are applied, so that
 * "file_dir" and "file_mode" are in force when "file" opens the file. A
 * new key is one row here: it is then read, applied and known to the
 * program's check of its ini keys. */
static const log2_conf_row g_log2_conf_keys[] = {
    {"debug", log2_conf_debug, 1},         {"level", log2_conf_level, 1},
    {"flags", log2_conf_flags, 1},         {"syslog", log2_conf_syslog, 1},
    {"zlxlog", log2_conf_zlxlog, 1},       {"file_dir", log2_conf_file_dir, 1},
    {"file_mode", log2_conf_file_mode, 0}, {"file", log2_conf_file, 1},
    {"file_size", log2_conf_file_size, 1},
};

int log2_conf_key_known(const char *key)
{
    for (const log2_conf_row &r : g_log2_conf_keys)
        if (key && strcmp(r.key, key) == 0)
            return 1;
    return 0;
}

/* Applies the keys of section in their fixed order. */
static void log2_conf_apply(log2_ctx *c, const log2_conf_ops *ops, void *conf,
                            const char *section)
{
    for (const log2_conf_row &r : g_log2_conf_keys) {
        const char *v = log2_conf_key(ops, conf, section, r.key, r.shown);
        if (*v)
            r.apply(c, v);
    }
}

/* Configures c from source; c is returned unchanged when the source is
 * missing or cannot be opened. */
static log2_ctx *log2_conf_run(log2_ctx *c, const char *kind, const char *source,
                               const char *name)
{
    const log2_conf_ops *ops = g_log2_conf_ops.load();
    char section[LOG2_SECTION_SIZE];
    void *conf;

    log2_dbg("conf=[%s]\n", source ? source : "(null)");
    if (!c || !source || !kind)
        return c;
    conf = log2_conf_open(ops, kind, source);
    if (!conf)
        return c;
    if (name)
        snprintf(section, sizeof(section), "log_%s", name);
    else
        snprintf(section, sizeof(section), "log");
    log2_conf_apply(c, ops, conf, section);
    ops->close(conf);
    return c;
}

log2_ctx *log2_init_imp(const char *kind, const char *source, const char *name)
{
    if (getenv("KRDBGLOG"))
        log2_dbg_set(1);
    return log2_conf_run(log2_conf_ctx(), kind, source, name);
}

log2_ctx *log2_init_ctx(log2_ctx *ctx, const char *kind, const char *source, const char *name)
{
    if (getenv("KRDBGLOG"))
        log2_dbg_set(1);
    log2_ctx *c = log2_get_ctx(ctx);
    if (!ctx && c)
        log2_state_set(2);
    return log2_conf_run(c, kind, source, name);
}

log2_ctx *log2_init_file(const char *path, const char *name)
{
    return log2_init_imp("ini_file", path, name);
}

log2_ctx *log2_init_str(const char *text, const char *name)
{
    return log2_init_imp("ini_str", text, name);
}

/* ---- accessors ---------------------------------------------------------- */

int log2_is_level_name(const char *name)
{
    const char *p = log_level_names();
    size_t n = strlen(name);
    while (*p) {
        size_t w = strcspn(p, "|");
        if (w == n && n > 0 && strncmp(p, name, n) == 0)
            return 1;
        p += w;
        if (*p == '|')
            p++;
    }
    return 0;
}

int log2_set_level(log2_ctx *ctx, int level)
{
    return log2_ioctl(ctx, LOG2_IOCTL_SET_LEVEL, level, 0) == 0 ? level : -1;
}

int log2_set_level_str(log2_ctx *ctx, const char *name)
{
    if (!name || !log2_is_level_name(name))
        return -1;
    return log2_ioctl(ctx, LOG2_IOCTL_SET_LEVEL_STR, (intptr_t)name, 0) == 0 ? 0 : -1;
}

int log2_get_level(log2_ctx *ctx)
{
    log2_ctx *c = log2_get_ctx(ctx);
    return c ? __atomic_load_n(&c->level, __ATOMIC_RELAXED) : -1;
}

const char *log2_get_level_str(log2_ctx *ctx)
{
    const char *s = log_level_2_str(log2_get_level(ctx));
    return s ? s : "";
}

const char *log2_get_file_name(log2_ctx *ctx)
{
    log2_ctx *c = log2_get_ctx(ctx);
    return c ? log_file_get_name(&c->file) : NULL;
}

int log2_get_file_fd(log2_ctx *ctx)
{
    log2_ctx *c = log2_get_ctx(ctx);
    if (!c)
        return -1;
    /* Delivery may replace the stream (a file that disappeared). */
    mutex_lock(c->mutex);
    int fd = log_file_fileno(&c->file);
    mutex_unlock(c->mutex);
    return fd;
}

int log2_get_conf(log2_ctx *ctx, log2_conf *conf)
{
    log2_ctx *c = log2_get_ctx(ctx);
    if (!c || !conf)
        return -1;
    /* The names and URLs change only under conf_mutex. */
    mutex_lock(c->conf_mutex);
    conf->level = __atomic_load_n(&c->level, __ATOMIC_RELAXED);
    conf->flags = __atomic_load_n(&c->flags, __ATOMIC_RELAXED);
    conf->console_on = c->console_on;
    conf->file_on = c->file_on;
    snprintf(conf->file_path, sizeof(conf->file_path), "%s", log_file_get_name(&c->file));
    conf->file_max_size = (int32_t)log_file_get_max_size(&c->file);
    conf->syslog_on = c->syslog_on;
    snprintf(conf->syslog_url, sizeof(conf->syslog_url), "%s", c->syslog.url);
    snprintf(conf->zlx_url, sizeof(conf->zlx_url), "%s", c->zlxnet.url);
    mutex_unlock(c->conf_mutex);
    return 0;
}

const char *log2_get_llog(log2_ctx *ctx)
{
    log2_ctx *c = log2_get_ctx(ctx);
    return c ? c->llog.buf : NULL;
}

/* The URL as the settings text shows it: unchanged, or when hide is set
 * and it is not empty, as url_hide_passwd shows it (into shown,
 * URL_BUF_SIZE bytes). */
static const char *log2_conf_url(const char *url, int hide, char *shown)
{
    return hide && url[0] ? url_hide_passwd(url, shown) : url;
}

/* log2_show_conf, with the URLs through log2_conf_url. */
static char *log2_conf_text(log2_ctx *ctx, int hide)
{
    log2_ctx *c = log2_get_ctx(ctx);
    char q[8192 + 3], shown[URL_BUF_SIZE];
    str_buf *b;

    if (!c)
        return NULL;
    b = str_buf_new();
    if (!b)
        return NULL;
    mutex_lock(c->conf_mutex);
    str_buf_printf(b, "log_level=%s\n", str_squote_if(log_level_2_str(__atomic_load_n(&c->level, __ATOMIC_RELAXED)), q, sizeof(q)));
    str_buf_printf(b, "log_shell_enale_out=%d\n", c->console_on);
    str_buf_printf(b, "log_file_enale_out=%d\n", c->file_on);
    str_buf_printf(b, "log_file_name=%s\n", str_squote_if(c->file.path, q, sizeof(q)));
    str_buf_printf(b, "log_file_max_size=%d\n", (int)log_file_get_max_size(&c->file));
    str_buf_printf(b, "log_syslog_enale_out=%d\n", c->syslog_on);
    str_buf_printf(b, "log_syslog_url=%s\n",
                   str_squote_if(log2_conf_url(c->syslog.url, hide, shown), q, sizeof(q)));
    str_buf_printf(b, "log_zlxlog_url=%s\n",
                   str_squote_if(log2_conf_url(c->zlxnet.url, hide, shown), q, sizeof(q)));
    mutex_unlock(c->conf_mutex);
    return str_buf_detach0(b);
}

char *log2_show_conf(log2_ctx *ctx)
{
    return log2_conf_text(ctx, 0);
}

char *log2_show_conf_hidden(log2_ctx *ctx)
{
    return log2_conf_text(ctx, 1);
}

/* ---- hex dumps ---------------------------------------------------------- */

static size_t log2_hex_len(const void *data, int len)
{
    if (!data)
        return 0;
    return len < 0 ? strlen((const char *)data) : (size_t)len;
}

void log2_trace_hexdump(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *file,
                        int line, const char *func, const void *data, int len)
{
    int saved = errno;
    size_t n = log2_hex_len(data, len);
    char text[256];
    for (size_t off = 0; (off = mem_hexdump_line(data, n, off, text, sizeof(text))) != 0;)
        log2_trace(ctx, level_word, tag, file, line, func, text);
    errno = saved;
}

void log2_hexdump(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *file, int line,
                  const char *func, const void *data, int len, const char *prefix)
{
    int saved = errno;
    char *dump = mem_hexdump(data, log2_hex_len(data, len));
    log2_printf(ctx, level_word, tag, file, line, func, "%s%s", prefix ? prefix : "",
                dump ? dump : "");
    os_free(dump);
    errno = saved;
}

void log2_hexdump_ex(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *file,
                     int line, const char *func, const void *data, int len, const char *fmt, ...)
{
    int saved = errno;
    char prefix[LOG2_HEX_PREFIX_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(prefix, sizeof(prefix), fmt ? fmt : "", ap);
    va_end(ap);
    log2_hexdump(ctx, level_word, tag, file, line, func, data, len, prefix);
    errno = saved;
}

void log_hexdump_stderr(const void *data, int len)
{
    int saved = errno;
    size_t n = log2_hex_len(data, len);
    char text[256];
    for (size_t off = 0; (off = mem_hexdump_line(data, n, off, text, sizeof(text))) != 0;)
        fputs(text, stderr);
    fflush(stderr);
    errno = saved;
}

/* ---- the "log.level" setting -------------------------------------------- */

int log_opt_level_set(const char *text, char *err)
{
    if (log2_set_level_str(NULL, text) == 0)
        return 0;
    if (err)
        snprintf(err, LOG2_OPT_ERR_SIZE, "invalid param [%s]\n", text ? text : "");
    return -1;
}

int log_opt_level_get(char *buf, int size)
{
    if (buf && size > 0)
        snprintf(buf, (size_t)size, "%s", log2_get_level_str(NULL));
    return 0;
}

const log2_dvar_desc *log2_level_dvar(void)
{
    static const log2_dvar_desc desc = {
        .name = "log.level",
        .type = 1,
        .range = log_level_names(),
        .help = "Set log output level",
        .set = log_opt_level_set,
        .get = log_opt_level_get,
    };
    return &desc;
}

/* The shell's descriptor made from log2_level_dvar. */
static dvar log2_level_dvar_make(void)
{
    const log2_dvar_desc *l = log2_level_dvar();
    return dvar{.name = l->name,
                .type = l->type,
                .range = l->range,
                .help = l->help,
                .set = l->set,
                .get = l->get,
                .value2 = {}};
}

int log2_reg_dvar(struct dvar_mgr *mgr)
{
    static dvar d = log2_level_dvar_make(); /* made once, on the first call */
    return dvar_mgr_add(mgr, &d);
}
