/* liblog.h -- log configuration and control: accessors of a log context.
 *
 * For now only the last-line ring accessor; the configuration from ini
 * files and the other accessors come with the log configuration module.
 */
#ifndef LIBLOG_LIBLOG_H
#define LIBLOG_LIBLOG_H

#include "liblog/log2.h"

/* The text of ctx's last-line ring (NULL: the process-wide context); NULL
 * when there is no context. */
const char *log2_get_llog(log2_ctx *ctx);

#endif
