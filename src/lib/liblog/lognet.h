/* lognet.h -- the syslog sink of a log context.
 *
 * Sends every delivered line as one BSD syslog message (syslog_client.h)
 * to the server of a URL: "udp://host[:port]" (any scheme but "tcp" means
 * UDP) or "tcp://host[:port]"; without a port the syslog services are used.
 * The socket is connected on the first line after opening; a failed send
 * closes it, connects again and sends once more.
 *
 * The sink record lives inside its log context (log2_ctx.syslog); write
 * runs under the context's mutex and never logs. The log configuration
 * opens it with the "syslog" key or the "-n" option, through
 * LOG2_IOCTL_SYSLOG_OPEN.
 *
 * A sink that cannot send says so on standard error, naming itself, with
 * the host as url_part_shown shows it (no query or user information of a
 * URL that ran into the host, nothing of a password with an '@' before
 * the host) and the URL as url_hide_passwd shows it:
 *   "syslog sink: failed to resolve name %s port %s: <resolver's text>"
 *   "syslog sink: failed to connect to %s port %s: <system's text>"
 *   "syslog sink: syslog_write %s err"
 * once, then again only after the sink has sent a line or LOG_RATE_LOSS_MS
 * have passed (log_rate.h); a line after others went untold ends with
 * " (%u lines not sent since the last line)".
 */
#ifndef LIBLOG_LOGNET_H
#define LIBLOG_LOGNET_H

#include <stdint.h>

#include "liblog/log_rate.h"
#include "liblog/syslog_client.h"

struct mutex;

typedef struct log_net_t {
    char url[8192];  /* the configured URL */
    char host[8192]; /* host from the URL */
    uint32_t port;   /* 0: the service name is used */
    uint32_t proto;  /* 2 UDP, 4 TCP */
    int32_t fd;      /* connected socket; only while state is 2 and fd >= 0 */
    uint32_t state;  /* 0 off, 1 opened, 2 connected or tried */
    syslog_fail fail;   /* why the last connection failed */
    uint32_t failing;   /* the last line was not sent */
    log_rate fail_log{.interval_ms = LOG_RATE_LOSS_MS}; /* the failure lines */
} log_net_t;

/* Makes the record of a sink in memory that holds none yet (a zeroed log
 * context): off, no URL. */
void log_net_init(log_net_t *sink);

/* Keeps url and arms the sink (connects at the next line), closing a
 * previous socket; a failure of the new URL is told at once. 0, or -1
 * when the URL cannot be parsed ("url_parser %s failed\n" at verb). */
int log_net_open(log_net_t *sink, const char *url);

/* log_net_open for a sink that writers use under lock (the log context's
 * delivery mutex): the URL is parsed, and the previous socket closed and
 * the parse failure logged, outside lock; lock is held only while the
 * settings change. Callers that reconfigure one sink must not run at the
 * same time (the log context serialises them). lock NULL: as
 * log_net_open. */
int log_net_open_locked(log_net_t *sink, const char *url, struct mutex *lock);

/* Connects to the sink's server; stores and returns the socket, or -1. */
int log_net_connect(log_net_t *sink);

/* Closes the socket when there is one; the sink is off. 0. */
int log_net_close(log_net_t *sink);

/* Sends one line (under the log context's mutex; sink must be the syslog
 * member of a log2_ctx, whose flags tell the line's time decoration). 0
 * when the sink is off, else the send's result (negative on failure, told
 * as the failure lines above are). */
int log_net_write(log_net_t *sink, int level, const char *tag, const char *line, int len);

/* The configured URL. */
const char *log_net_get_url(log_net_t *sink);

#endif
