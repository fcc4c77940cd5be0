/* logzlx.h -- the zlx UDP sink of a log context.
 *
 * The sink record lives inside the log context. Opening is not built yet
 * (it fails), so no record is ever sent; init and close are real.
 */
#ifndef LIBLOG_LOGZLX_H
#define LIBLOG_LOGZLX_H

#include <stdint.h>

#define LOG_ZLX_UDP_PORT_DEFAULT 514
#define LOG_ZLX_PENDING_MAX 8192

typedef struct log_zlx_udp_t {
    char url[8192];         /* the configured URL ("" after close) */
    char host[8192];        /* host from the URL */
    uint32_t port;          /* default 514 */
    void *sock;             /* the connected UDP socket, NULL when none */
    uint32_t pending_len;   /* packet kept while the socket opens */
    uint32_t pending_level; /* level word of that packet */
    void *opener;           /* the "zlxnet" thread while it runs */
    uint8_t pending[LOG_ZLX_PENDING_MAX];
} log_zlx_udp_t;

/* port = 514. */
void log_zlx_udp_init(log_zlx_udp_t *sink);
int log_zlx_udp_open(log_zlx_udp_t *sink, const char *url);
int log_zlx_udp_close(log_zlx_udp_t *sink);

#endif
