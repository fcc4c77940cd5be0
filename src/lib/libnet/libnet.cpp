/* libnet.cpp -- net handles: opening one from a URL, the read and write
 * operations that pick the transport by type, and the line readers built
 * on them. */
#include "libnet/libnet.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "liblog/log2.h"
#include "libnet/proxy_conf.h"
#include "libnet/sock_cli.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/posix/os_serial.h"
#include "libpal/string/str_url.h"

#define TAG "net"

/* Longest proxy name or proxy URL taken from a URL's query, + 1. */
#define NET_PROXY_ARG_SIZE 256

int libnet_init(void)
{
    return 0;
}

/* ---- opening from a URL ---- */

/* The schemes a URL may name. */
static bool net_scheme_known(const char *scheme)
{
    static const char *const known[] = {"tcp", "tcps", "http", "https"};

    for (const char *k : known)
        if (strcmp(scheme, k) == 0)
            return true;
    return false;
}

/* Connects h to the URL's host and port (with the proxy its query or the
 * environment names). 0 or -1. */
static int net_open_tcp(net_t *h, const char *url, uint32_t timeout_ms)
{
    char ubuf[URL_BUF_SIZE];
    char proxy_name[NET_PROXY_ARG_SIZE];
    char proxy_url[NET_PROXY_ARG_SIZE];
    str_url u;
    verr_info err;
    int port, rc;
    os_socket sock;
    auto *opts = (sock_connect_opts *)os_zalloc(sizeof(sock_connect_opts));

    if (!opts)
        return -1;
    rc = -1;
    /* a proxy value too long to take is refused, never dropped: the
     * connection must not go direct when a proxy was asked for */
    if (url_parse(&u, ubuf, url) != 0 ||
        url_get_arg(url, "proxy", "", proxy_name, sizeof(proxy_name)) != 0 ||
        url_get_arg(url, "proxy_url", "", proxy_url, sizeof(proxy_url)) != 0) {
        log_err(TAG, "url %s syntax error\n", url);
        goto out;
    }
    if (!net_scheme_known(u.protocol)) {
        log_err(TAG, "unkouwn protocol [%s]\n", u.protocol);
        goto out;
    }
    memset(&err, 0, sizeof(err));
    rc = conf_proxy_get(proxy_url, proxy_name, &opts->proxy, &err);
    if (rc < 0) {
        log_dbg(TAG, "conf_proxy_get [%s] error: %s", proxy_name, verr_msg(&err));
        goto out;
    }
    rc = -1;
    port = url_port(&u);
    if (port == 0) {
        log_err(TAG, "needs to specify the port");
        goto out;
    }
    h->type = NET_TYPE_TCP;
    h->timeout = timeout_ms;
    opts->timeout = timeout_ms;
    sock = sock_tcp_connect(u.host, (uint32_t)port, opts, &err);
    if (!sock) {
        log_dbg(TAG, "tcp_connect %s error: %s\n", url, verr_msg(&err));
        goto out;
    }
    if (url_is_tls(&u)) {
        log_err(TAG, "ssl support is not enabled");
        sock_close(sock);
        goto out;
    }
    h->u.sock = sock;
    rc = 0;
out:
    os_free(opts);
    return rc;
}

int net_open(net_t *h, const char *url, uint32_t timeout_ms)
{
    memset(h, 0, sizeof(*h));
    if (strcmp(url, "net://mem") == 0) {
        h->type = NET_TYPE_MEM;
        h->timeout = timeout_ms;
        h->u.mem = net_mem_open();
        return h->u.mem ? 0 : -1;
    }
    return net_open_tcp(h, url, timeout_ms);
}

/* ---- read, write, close ---- */

int64_t net_read(net_t *h, void *buf, size_t len)
{
    switch (h->type) {
    case NET_TYPE_TCP:
    case NET_TYPE_TCP1:
        return h->ssl ? net_ssl_read_proc(h, buf, len) : net_sock_read(h, buf, len);
    case NET_TYPE_STDIO:
        return net_stdio_read(h, buf, len);
    case NET_TYPE_NPIPE:
        return npipe_read(h, buf, len);
    case NET_TYPE_SERIAL:
        return os_serial_read(h->u.serial_fd, buf, len, h->timeout);
    case NET_TYPE_MEM:
        return net_mem_read(h->u.mem, buf, len);
    default:
        return -1;
    }
}

int64_t net_write(net_t *h, const void *buf, size_t len)
{
    if (len == 0)
        return 0;
    switch (h->type) {
    case NET_TYPE_TCP:
    case NET_TYPE_TCP1:
        return h->ssl ? net_ssl_write_proc(h, buf, len) : net_sock_write(h, buf, len);
    case NET_TYPE_STDIO:
        return net_stdio_write(h, buf, len);
    case NET_TYPE_NPIPE:
        return npipe_write(h, buf, len);
    case NET_TYPE_SERIAL:
        return os_serial_write(h->u.serial_fd, buf, len);
    case NET_TYPE_MEM:
        return net_mem_write(h->u.mem, buf, len);
    default:
        return -1;
    }
}

int net_close(net_t *h)
{
    __atomic_store_n(&h->stop, 0, __ATOMIC_RELEASE);
    h->disconnected = 0;
    switch (h->type) {
    case NET_TYPE_TCP:
    case NET_TYPE_TCP1:
        if (h->u.sock)
            sock_close(h->u.sock);
        h->u.sock = 0;
        return 0;
    case NET_TYPE_STDIO:
    case NET_TYPE_NPIPE:
        return 0;
    case NET_TYPE_MEM:
        net_mem_close(h->u.mem);
        h->u.mem = NULL;
        return 0;
    default: /* a serial port stays open: its opener closes it */
        return -1;
    }
}

/* ---- small forms ---- */

int net_getc(net_t *h, int *got)
{
    uint8_t c = 0;
    int64_t n = net_read(h, &c, 1);

    *got = n == 1;
    if (n < 0)
        return -1;
    return n == 1 ? c : 0;
}

int64_t net_write_nul(net_t *h)
{
    return net_write(h, "", 1);
}

int64_t net_printf(net_t *h, const char *fmt, ...)
{
    char buf[NET_PRINTF_SIZE];
    va_list ap;
    int n;

    va_start(ap, fmt);
    n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    if ((size_t)n >= sizeof(buf))
        n = (int)sizeof(buf) - 1;
    return net_write(h, buf, (size_t)n);
}

int64_t net_read_timeout(net_t *h, void *buf, size_t len, uint32_t rest_timeout)
{
    uint32_t saved;
    int64_t n;

    if (len == 0)
        return 0;
    n = net_read(h, buf, 1);
    if (n <= 0 || len == 1)
        return n;
    saved = h->timeout;
    h->timeout = rest_timeout;
    n = net_read(h, (uint8_t *)buf + 1, len - 1);
    h->timeout = saved;
    return n < 0 ? n : n + 1;
}

/* ---- line readers ---- */

/* Reads a text up to a NUL byte, or also up to a line feed when lf_ends.
 * Carriage returns are dropped; see net_readline for the results. */
static int net_read_text(net_t *h, char *buf, size_t size, bool lf_ends)
{
    size_t len = 0, nbytes = 0;
    bool overflow = false;

    if (!buf || size == 0)
        return -1;
    buf[0] = 0;
    if (h->type == NET_TYPE_NPIPE && os_name_pipe_srv_wait(h->u.npipe, h->timeout) <= 0)
        return 0;
    for (;;) {
        uint8_t c;
        int64_t n = net_read(h, &c, 1);

        if (n < 0)
            return -1;
        if (n == 0) {
            if (nbytes == 0)
                return 0;
            break; /* the time ran out or the peer closed: the text so far */
        }
        nbytes++;
        if (c == 0 || (lf_ends && c == '\n'))
            break;
        if (c == '\r' || overflow)
            continue;
        if (len + 1 >= size) {
            overflow = true; /* read on to the end and drop the line */
            continue;
        }
        buf[len++] = (char)c;
    }
    buf[len] = 0;
    if (overflow) {
        buf[0] = 0;
        return -1;
    }
    return len ? (int)len : 1;
}

int net_readline(net_t *h, char *buf, size_t size)
{
    return net_read_text(h, buf, size, true);
}

int net_read_str(net_t *h, char *buf, size_t size)
{
    return net_read_text(h, buf, size, false);
}
