/* lognet.cpp -- the syslog sink (not connected yet: open fails, write does
 * nothing, close resets the record). */
#include "liblog/lognet.h"

int log_net_open(log_net_t *sink, const char *url)
{
    (void)url;
    sink->state = 0;
    return -1;
}

int log_net_close(log_net_t *sink)
{
    sink->fd = 0;
    sink->state = 0;
    return 0;
}

int log_net_write(log_net_t *sink, int level, const char *tag, const char *line, int len)
{
    (void)sink;
    (void)level;
    (void)tag;
    (void)line;
    (void)len;
    return 0;
}
