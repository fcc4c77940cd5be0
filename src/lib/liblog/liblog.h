/* liblog.h -- log configuration and control.
 *
 * Configures a log context from the "log" section of an ini file or ini
 * text and gives the accessors, the settings text, the "log.level" setting
 * and the hex-dump helpers. The section is "log", or "log_<name>" when a
 * name is given; its keys, applied in this order:
 *   debug      "1" switches the library's own debug print on
 *   level      level by name ("verb" .. "crit")
 *   flags      decoration tag words, e.g. "time|tid|func"
 *   syslog     open the syslog sink on this URL and switch it on
 *   zlxlog     open the zlx UDP sink on this URL
 *   file_dir   directory for a relative log file name
 *   file_mode  "a" append, "w" truncate the log file when opened
 *   file       open the log file and switch the file sink on
 *   file_size  size limit of the log file (size suffixes), at least 2048
 * An empty or missing key leaves its setting unchanged; so does a level
 * that is no level name or a file_mode other than "a" and "w", with a warn
 * line naming the key, the value and the setting kept. With the variable
 * KRDBGLOG in the environment every configuration call switches the debug
 * print on.
 */
#ifndef LIBLOG_LIBLOG_H
#define LIBLOG_LIBLOG_H

#include "liblog/log2.h"

#define LOG2_FILE_SIZE_MIN 2048

/* ---- configuration ---- */

/* The ini reading the configuration calls are made with. The log library
 * stands below the configuration library, so whoever starts the process
 * hands the reader in (the configuration library's g_conf_log_ops, see
 * libconf/libconf.h); without one no file or text can be read and the
 * configuration calls leave their context's settings unchanged.
 *   load(path): an open ini file; NULL when it cannot be read.
 *   load_str(text): the same from an ini text.
 *   get(conf, section, key): the key's text, "" (or NULL) when absent.
 *   close(conf). */
typedef struct log2_conf_ops {
    void *(*load)(const char *path);
    void *(*load_str)(const char *text);
    const char *(*get)(void *conf, const char *section, const char *key);
    void (*close)(void *conf);
} log2_conf_ops;

/* Installs the ini reader (NULL removes it). */
void log2_set_conf_ops(const log2_conf_ops *ops);

/* 1 when key is one of the section's keys listed above, else 0. */
int log2_conf_key_known(const char *key);

/* log2_init_file(path, name), the configuration from an ini file, is
 * declared in libpal/env/os_log.h. */

/* Configures a context as log2_init_file does, from an ini text. */
log2_ctx *log2_init_str(const char *text, const char *name);

/* The configuration of both by source kind ("ini_file" or "ini_str"). */
log2_ctx *log2_init_imp(const char *kind, const char *source, const char *name);

/* Configures exactly ctx (NULL: the process-wide context, which then
 * counts as configured) from source of kind; never makes a fresh context.
 * For callers that reconfigure the running process's log (scripts).
 * Returns the context. */
log2_ctx *log2_init_ctx(log2_ctx *ctx, const char *kind, const char *source, const char *name);

/* ---- accessors (ctx NULL: the process-wide context) ---- */

/* 1 when name is one of the level names (log_level_names), else 0; writes
 * nothing. */
int log2_is_level_name(const char *name);
/* Sets the level number (0 up to LOG2_VERB); returns it, or -1 (level
 * unchanged) for a number outside that range. */
int log2_set_level(log2_ctx *ctx, int level);
/* Sets the level by name: 0, or -1 (level unchanged) for a name that is
 * not a level name. */
int log2_set_level_str(log2_ctx *ctx, const char *name);
/* The level number (-1 when there is no context) or its name ("" when it
 * has none). */
int log2_get_level(log2_ctx *ctx);
const char *log2_get_level_str(log2_ctx *ctx);

/* log2_get_llog(ctx), the text of the last-line ring, is declared in
 * libpal/env/os_log.h. */

/* The log file's real path ("" when none; NULL without a context) and the
 * descriptor of the open log file (-1 when none). */
const char *log2_get_file_name(log2_ctx *ctx);
int log2_get_file_fd(log2_ctx *ctx);

/* The settings of a context, fields in order. */
typedef struct log2_conf {
    int32_t level;
    uint32_t flags;
    int8_t console_on;
    int8_t file_on;
    char file_path[LOG_FILE_PATH_SIZE];
    int32_t file_max_size;
    int8_t syslog_on;
    char syslog_url[8192];
    char zlx_url[8192];
} log2_conf;

/* Fills conf: 0, or -1 when there is no context. */
int log2_get_conf(log2_ctx *ctx, log2_conf *conf);

/* The settings text, one "name=value\n" line each: log_level,
 * log_shell_enale_out, log_file_enale_out, log_file_name,
 * log_file_max_size, log_syslog_enale_out, log_syslog_url, log_zlxlog_url;
 * texts in single quotes when they hold a blank, a tab or ';' (two quotes
 * when empty). Allocated (free with os_free); NULL when there is no context
 * or the text cannot be made. */
char *log2_show_conf(log2_ctx *ctx);

/* log2_show_conf for a reader other than the operator's terminal: a set
 * log_syslog_url or log_zlxlog_url is shown as url_hide_passwd shows it
 * (no password, "***" for the value of a secret query item such as
 * "key"), as the log shows URLs. */
char *log2_show_conf_hidden(log2_ctx *ctx);

/* ---- hex dumps (errno is unchanged afterwards) ---- */

/* One log line per dump line (16 bytes with offset and text column), each
 * through log2_trace. len -1: strlen(data). */
void log2_trace_hexdump(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *file,
                        int line, const char *func, const void *data, int len);
/* The whole dump as one log line "<prefix><dump>". len -1: strlen(data). */
void log2_hexdump(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *file, int line,
                  const char *func, const void *data, int len, const char *prefix);
/* log2_hexdump with the prefix formatted from fmt (into 8192 bytes). */
void log2_hexdump_ex(log2_ctx *ctx, uint32_t level_word, const char *tag, const char *file,
                     int line, const char *func, const void *data, int len, const char *fmt, ...)
    OS_PRINTF_FMT(9, 10);
/* The dump lines straight to standard error. len -1: strlen(data). */
void log_hexdump_stderr(const void *data, int len);

/* ---- the "log.level" setting ---- */

#define LOG2_OPT_ERR_SIZE 4096

/* Setter: the process-wide level by name. A name that is not a level name
 * is refused: err (LOG2_OPT_ERR_SIZE bytes, may be NULL) receives
 * "invalid param [<text>]\n" and -1 is returned; else 0. */
int log_opt_level_set(const char *text, char *err);
/* Getter: the current level name into buf. 0. */
int log_opt_level_get(char *buf, int size);

/* The "log.level" setting as the settings manager's descriptor wants it,
 * fields in the descriptor's order: name "log.level", type 1 (enum), range
 * log_level_names(), help "Set log output level", setter and getter above.
 * Filled once; static. */
typedef struct log2_dvar_desc {
    const char *name;
    uint32_t type;
    const char *range;
    const char *help;
    int (*set)(const char *text, char *err);
    int (*get)(char *buf, int size);
} log2_dvar_desc;
const log2_dvar_desc *log2_level_dvar(void);

struct dvar_mgr;

/* Registers "log.level" in a settings manager (the command shell's): the
 * manager's descriptor is filled from log2_level_dvar on the first call.
 * dvar_mgr_add's result (-1 when it is already registered there). */
int log2_reg_dvar(struct dvar_mgr *mgr);

#endif
