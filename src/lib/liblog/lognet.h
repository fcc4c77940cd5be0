/* lognet.h -- the syslog sink of a log context.
 *
 * The sink record lives inside the log context. Opening is not built yet
 * (it fails), so the sink never holds a socket; write and close are safe to
 * call at any time.
 */
#ifndef LIBLOG_LOGNET_H
#define LIBLOG_LOGNET_H

#include <stdint.h>

typedef struct log_net_t {
    char url[8192];  /* the configured URL */
    char host[8192]; /* host from the URL */
    uint32_t port;   /* 0: the service name is used */
    uint32_t proto;  /* 2 UDP, 4 TCP */
    int32_t fd;      /* connected socket, 0 when none */
    uint32_t state;  /* 0 off, 1 opened, 2 connected or tried */
} log_net_t;

int log_net_open(log_net_t *sink, const char *url);
int log_net_close(log_net_t *sink);
/* Sends one line (under the log context's mutex). */
int log_net_write(log_net_t *sink, int level, const char *tag, const char *line, int len);

#endif
