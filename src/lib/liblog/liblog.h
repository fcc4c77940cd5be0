/* liblog.h -- log configuration and control.
 *
 * Configures a log context from the "log" section of an ini file and gives
 * the accessors and the settings text of a context. The section is "log",
 * or "log_<name>" when a name is given; its keys, applied in this order:
 *   debug      "1" switches the library's own debug print on
 *   level      level by name ("verb" .. "crit")
 *   flags      decoration tag words, e.g. "time|tid|func"
 *   syslog     open the syslog sink on this URL and switch it on
 *   zlxlog     open the zlx UDP sink on this URL
 *   file_dir   directory for a relative log file name
 *   file       open the log file and switch the file sink on
 *   file_size  size limit of the log file (size suffixes), at least 2048
 * An empty or missing key leaves its setting unchanged.
 */
#ifndef LIBLOG_LIBLOG_H
#define LIBLOG_LIBLOG_H

#include "liblog/log2.h"

/* Configures a context from the ini file path (section by name, NULL for
 * "log"): the process-wide context when it has not been configured yet,
 * else a fresh context. A NULL path or a file that cannot be read leaves
 * the context's settings unchanged. Returns the context. */
log2_ctx *log2_init_file(const char *path, const char *name);

/* The configuration of log2_init_file by source kind ("ini_file"). */
log2_ctx *log2_init_imp(const char *kind, const char *source, const char *name);

/* The text of ctx's last-line ring (NULL: the process-wide context); NULL
 * when there is no context. */
const char *log2_get_llog(log2_ctx *ctx);

/* The settings text of ctx (NULL: the process-wide context), one
 * "name=value\n" line each: log_level, log_shell_enale_out,
 * log_file_enale_out, log_file_name, log_file_max_size,
 * log_syslog_enale_out, log_syslog_url, log_zlxlog_url; texts in single
 * quotes when they hold a blank, a tab or ';' (two quotes when empty).
 * Allocated (free with os_free); NULL when there is no context. */
char *log2_show_conf(log2_ctx *ctx);

#endif
