/* lognet.cpp -- the syslog sink: URL, lazy connection, one reconnection per
 * failed send, its failures told on standard error at a bounded rate.
 *
 * Everything a write touches (state, socket, host, port, the failure)
 * changes only under the log context's mutex, which the write runs under;
 * reopening parses the URL and closes the previous socket outside it.
 */
#include "liblog/lognet.h"

#include <netdb.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "liblog/log2.h"
#include "liblog/syslog_client.h"
#include "libpal/env/os_time.h"
#include "libpal/string/str_url.h"

#define TAG "log"

/* The context a sink belongs to. */
static const log2_ctx *log_net_ctx(const log_net_t *sink)
{
    return (const log2_ctx *)((const char *)sink - offsetof(log2_ctx, syslog));
}

void log_net_init(log_net_t *sink)
{
    new (sink) log_net_t{};
}

int log_net_open_locked(log_net_t *sink, const char *url, mutex *lock)
{
    char buf[URL_BUF_SIZE];
    str_url u;

    if (!sink || !url)
        return -1;
    int ret = url_parse(&u, buf, url);
    /* The new settings go in and the previous socket comes out under the
     * writers' lock; the socket is closed after it. A URL that cannot be
     * parsed leaves the sink off. */
    mutex_lock(lock);
    int old = sink->state == 2 ? sink->fd : -1;
    snprintf(sink->url, sizeof(sink->url), "%s", url);
    if (ret >= 0) {
        sink->proto = strcasecmp(u.protocol, "tcp") == 0 ? SYSLOG_PROTO_TCP : SYSLOG_PROTO_UDP;
        snprintf(sink->host, sizeof(sink->host), "%s", u.host);
        sink->port = u.port;
    }
    sink->fd = -1;
    sink->state = ret >= 0 ? 1 : 0;
    sink->failing = 0;
    log_rate_reset(&sink->fail_log);
    mutex_unlock(lock);
    if (old >= 0)
        syslog_close(old);
    char shown[URL_BUF_SIZE];
    url_hide_passwd(url, shown); /* no password or key in a log line */
    log2_dbg("log_net_open [%s]\n", shown);
    if (ret < 0) {
        log_verb(TAG, "url_parser %s failed\n", shown);
        return -1;
    }
    return ret;
}

int log_net_open(log_net_t *sink, const char *url)
{
    return log_net_open_locked(sink, url, NULL);
}

int log_net_connect(log_net_t *sink)
{
    char port[16];
    if (sink->port)
        snprintf(port, sizeof(port), "%u", (unsigned)sink->port);
    sink->fd = syslog_open(sink->host, sink->port ? port : NULL, (int)sink->proto, &sink->fail);
    return sink->fd;
}

/* The failure line of a line not sent (sent 0: the connection failed, as
 * sink->fail tells; 1: the send failed), when one is due. */
static void log_net_tell(log_net_t *sink, int sent)
{
    char host[URL_PART_SIZE];
    char shown[URL_BUF_SIZE];
    char count[64] = "";
    uint32_t since = 0;

    sink->failing = 1;
    if (!log_rate_take(&sink->fail_log, os_mono_ms(), &since))
        return;
    if (since > 1)
        snprintf(count, sizeof(count), " (%u lines not sent since the last line)", (unsigned)since);
    url_part_shown(sink->host, host, sizeof(host));
    if (sent)
        fprintf(stderr, "syslog sink: syslog_write %s err%s\n", url_hide_passwd(sink->url, shown),
                count);
    else if (sink->fail.gai)
        fprintf(stderr, "syslog sink: failed to resolve name %s port %s: %s%s\n", host,
                sink->fail.port, gai_strerror(sink->fail.gai), count);
    else
        fprintf(stderr, "syslog sink: failed to connect to %s port %s: %s%s\n", host,
                sink->fail.port, strerror(sink->fail.eno), count);
}

/* Ends a write with its result ret: a line sent after failures lets the
 * next failure be told at once; a line not sent is told (log_net_tell). */
static int log_net_done(log_net_t *sink, int ret, int sent)
{
    if (ret < 0)
        log_net_tell(sink, sent);
    else if (sink->failing) {
        sink->failing = 0;
        log_rate_reset(&sink->fail_log);
    }
    return ret;
}

int log_net_close(log_net_t *sink)
{
    if (!sink)
        return 0;
    if (sink->state == 2 && sink->fd >= 0)
        syslog_close(sink->fd);
    sink->fd = -1;
    sink->state = 0;
    return 0;
}

int log_net_write(log_net_t *sink, int level, const char *tag, const char *line, int len)
{
    char prio[32];
    (void)len;

    if (!sink || sink->state == 0 || !line)
        return 0;
    if (sink->state == 1) {
        log_net_connect(sink);
        sink->state = 2;
    }
    const char *name = syslog_prio_name(level);
    snprintf(prio, sizeof(prio), "user.%s", name ? name : "");
    const log2_ctx *ctx = log_net_ctx(sink);
    int ret = sink->fd >= 0 ? syslog_write(ctx, sink->fd, prio, tag, line) : -1;
    if (ret >= 0)
        return log_net_done(sink, ret, 1);
    if (sink->fd >= 0)
        syslog_close(sink->fd);
    ret = log_net_connect(sink);
    if (ret < 0)
        return log_net_done(sink, ret, 0);
    return log_net_done(sink, syslog_write(ctx, sink->fd, prio, tag, line), 1);
}

const char *log_net_get_url(log_net_t *sink)
{
    return sink ? sink->url : "";
}

/* ---- the sink table ------------------------------------------------------ */

static int log_net_sink_open(void *sink, const char *url, mutex *lock)
{
    return log_net_open_locked((log_net_t *)sink, url, lock);
}

static int log_net_sink_write(void *sink, const log2_line *line)
{
    return log_net_write((log_net_t *)sink, line->level, line->tag, line->text, line->len);
}

static int log_net_sink_close(void *sink)
{
    return log_net_close((log_net_t *)sink);
}

const log2_sink_ops log_net_sink_ops = {
    .name = "syslog",
    .open = log_net_sink_open,
    .write = log_net_sink_write,
    .close = log_net_sink_close,
};
