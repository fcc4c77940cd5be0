/* logzlx.cpp -- the zlx UDP sink (not opened yet: open fails). */
#include "liblog/logzlx.h"

void log_zlx_udp_init(log_zlx_udp_t *sink)
{
    sink->port = LOG_ZLX_UDP_PORT_DEFAULT;
}

int log_zlx_udp_open(log_zlx_udp_t *sink, const char *url)
{
    (void)sink;
    (void)url;
    return -1;
}

int log_zlx_udp_close(log_zlx_udp_t *sink)
{
    sink->url[0] = '\0';
    return 0;
}
