/* liblog.cpp -- log configuration and control: a context configured from
 * the "log" section of an ini file, the accessors and the settings text. */
#include "liblog/liblog.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libconf/libconf.h"
#include "libpal/env/malloc.h"
#include "libpal/string/conv_num.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe2.h"

#define TAG "tag"
#define LOG2_FILE_SIZE_MIN 2048
#define LOG2_SECTION_SIZE 256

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
 * "log.<key>=%s" and returns it; "" when absent. */
static const char *log2_conf_key(conf_t *conf, const char *section, const char *key)
{
    const char *v = conf_get_string(conf, section, key, "");
    if (!v)
        v = "";
    log2_dbg("log.%s=%s\n", key, v);
    return v;
}

log2_ctx *log2_init_imp(const char *kind, const char *source, const char *name)
{
    char section[LOG2_SECTION_SIZE];
    conf_t *conf;
    log2_ctx *c;
    const char *v;

    if (getenv("KRDBGLOG"))
        log2_dbg_set(1);
    c = log2_conf_ctx();
    log2_dbg("conf=[%s]\n", source ? source : "(null)");
    if (!c || !source)
        return c;
    if (strcmp(kind, "ini_file") != 0) {
        log2_dbg("type [%s] error\n", kind);
        return c;
    }
    conf = conf_load(source);
    if (!conf) {
        log2_dbg("conf_load [%s] failed\n", source);
        return c;
    }
    if (name)
        snprintf(section, sizeof(section), "log_%s", name);
    else
        snprintf(section, sizeof(section), "log");

    v = log2_conf_key(conf, section, "debug");
    if (strcmp(v, "1") == 0)
        log2_dbg_set(1);
    v = log2_conf_key(conf, section, "level");
    if (*v)
        log2_ioctl(c, LOG2_IOCTL_SET_LEVEL_STR, (intptr_t)v, 0);
    v = log2_conf_key(conf, section, "flags");
    if (*v)
        log2_ioctl(c, LOG2_IOCTL_SET_FLAGS_STR, (intptr_t)v, 0);
    v = log2_conf_key(conf, section, "syslog");
    if (*v) {
        log2_ioctl(c, LOG2_IOCTL_SYSLOG_OPEN, (intptr_t)v, 0);
        log2_ioctl(c, LOG2_IOCTL_SYSLOG_ON, 1, 0);
    }
    v = log2_conf_key(conf, section, "zlxlog");
    if (*v)
        log2_ioctl(c, LOG2_IOCTL_ZLX_OPEN, (intptr_t)v, 0);
    v = log2_conf_key(conf, section, "file_dir");
    if (*v)
        log2_ioctl(c, LOG2_IOCTL_FILE_DIR, (intptr_t)v, 0);
    /* "file_mode" is applied once the file sink can switch modes. */
    v = log2_conf_key(conf, section, "file");
    if (*v) {
        log2_ioctl(c, LOG2_IOCTL_FILE_OPEN, (intptr_t)v, 0);
        log2_ioctl(c, LOG2_IOCTL_FILE_ON, 1, 0);
    }
    v = log2_conf_key(conf, section, "file_size");
    if (*v) {
        int size = (int)str_parse_size(v);
        if (size >= LOG2_FILE_SIZE_MIN) {
            log2_dbg("log2_ioctl log.file_size=%d\n", size);
            log2_ioctl(c, LOG2_IOCTL_FILE_SIZE, size, 0);
        } else {
            log_warn(TAG, "log2_ioctl log.file_size=%d (must>=%d error)\n", size,
                     LOG2_FILE_SIZE_MIN);
        }
    }
    conf_close(conf);
    return c;
}

log2_ctx *log2_init_file(const char *path, const char *name)
{
    return log2_init_imp("ini_file", path, name);
}

const char *log2_get_llog(log2_ctx *ctx)
{
    log2_ctx *c = log2_get_ctx(ctx);
    return c ? c->llog.buf : NULL;
}

char *log2_show_conf(log2_ctx *ctx)
{
    log2_ctx *c = log2_get_ctx(ctx);
    char q[8192 + 3];
    str_buf *b;

    if (!c)
        return NULL;
    b = str_buf_new();
    if (!b)
        return NULL;
    str_buf_printf(b, "log_level=%s\n", str_squote_if(log_level_2_str(c->level), q, sizeof(q)));
    str_buf_printf(b, "log_shell_enale_out=%d\n", c->console_on);
    str_buf_printf(b, "log_file_enale_out=%d\n", c->file_on);
    str_buf_printf(b, "log_file_name=%s\n", str_squote_if(c->file.path, q, sizeof(q)));
    str_buf_printf(b, "log_file_max_size=%d\n", (int)c->file.max_size);
    str_buf_printf(b, "log_syslog_enale_out=%d\n", c->syslog_on);
    str_buf_printf(b, "log_syslog_url=%s\n", str_squote_if(c->syslog.url, q, sizeof(q)));
    str_buf_printf(b, "log_zlxlog_url=%s\n", str_squote_if(c->zlxnet.url, q, sizeof(q)));
    return str_buf_detach0(b);
}
