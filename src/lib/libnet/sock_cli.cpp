/* sock_cli.cpp -- the client side of the network library: outgoing TCP
 * connections with a connect timeout and a stop object, connected UDP
 * sockets, and thin forms over the platform's socket calls. */
#include "libnet/sock_cli.h"

#include <errno.h>
#include <string.h>

#include "liblog/log2.h"
#include "libnet/sock_proxy.h"
#include "libpal/env/os_time.h"
#include "libpal/os/posix/addrinfo.h"

#define TAG "net"

#define ERR_SET(err, code, ...) verr_set((err), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)

/* The library code of the current errno, -1 when it has none. */
static int sock_errno_code(void)
{
    int code = errno ? os_verr_get(errno) : -1;

    return code ? code : -1;
}

/* "connect <address> <system error text>" into err. */
static void sock_connect_err(verr_info *err, const os_ipaddr *addr)
{
    char text[OS_IPADDR_CSTR_MAXN];
    int eno = errno;

    ERR_SET(err, sock_errno_code(), "connect %s %s", os_ipaddr_cstr(addr, text, sizeof(text)),
            os_errno_str(eno));
}

/* The stop object asks to stop. */
static bool sock_stop_requested(const sock_connect_opts *opts)
{
    net_stop_obj *so = opts->stop_obj;

    if (!so)
        return false;
    return __atomic_load_n(&so->stop, __ATOMIC_ACQUIRE) != 0 ||
           (so->check && so->check(so->arg, opts->timeout));
}

/* Waits for a connect under way; 1 connected, else 0 with err filled. */
static int sock_connect_wait(os_socket sock, const os_ipaddr *addr, const sock_connect_opts *opts,
                             verr_info *err)
{
    const uint64_t start = os_mono_ms();
    char text[OS_IPADDR_CSTR_MAXN];

    for (;;) {
        int rc = os_socket_connect(sock, addr);
        int64_t spent;

        if (rc == 1)
            return 1;
        if (rc < 0) {
            sock_connect_err(err, addr);
            return 0;
        }
        spent = (int64_t)(os_mono_ms() - start);
        if (spent >= (int64_t)opts->timeout) {
            ERR_SET(err, -1, "connect %s timeout", os_ipaddr_cstr(addr, text, sizeof(text)));
            return 0;
        }
        if (sock_stop_requested(opts)) {
            ERR_SET(err, -1, "User request stop");
            return 0;
        }
        if (os_sock_wait(sock, OS_SOCK_WAIT_WRITE, SOCK_CONNECT_SLICE_MS) < 0) {
            sock_connect_err(err, addr);
            return 0;
        }
    }
}

/* Sets the buffer sizes and TCP_NODELAY; failures are only logged. */
static void sock_tune(os_socket sock, uint32_t buf_size)
{
    if (buf_size) {
        if (!os_socket_ctrl(sock, OS_SOCK_CTRL_SET_RCVBUF, buf_size))
            log_warn(TAG, "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", (int)buf_size);
        if (!os_socket_ctrl(sock, OS_SOCK_CTRL_SET_SNDBUF, buf_size))
            log_warn(TAG, "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", (int)buf_size);
    }
    if (!os_socket_ctrl(sock, OS_SOCK_CTRL_SET_NODELAY, 1))
        log_warn(TAG, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
}

/* A new socket of type (OS_SOCK_TCP, OS_SOCK_UDP) in the family of host's
 * address, with that address and port in *addr; 0 with err filled when the
 * host does not resolve, the port is out of range or no socket can be had. */
static os_socket sock_open_for(const char *host, uint32_t port, int type, os_ipaddr *addr,
                               verr_info *err)
{
    os_socket sock;

    os_ipaddr_clear(addr);
    if (!host || port > 0xffff || !os_addrinfo_addr(host, addr)) {
        ERR_SET(err, -2, "addrinfo_addr %s failed", host ? host : "");
        return 0;
    }
    os_ipaddr_port_set(addr, (uint16_t)port);
    sock = os_socket_init(type, os_ipaddr_family(addr));
    if (!sock) {
        int eno = errno;
        ERR_SET(err, sock_errno_code(), "os_socket_init error: %s", os_errno_str(eno));
        return 0;
    }
    return sock;
}

static os_socket sock_tcp_connect_direct(const char *host, uint32_t port,
                                         const sock_connect_opts *opts, verr_info *err)
{
    os_ipaddr addr;
    os_socket sock;
    int rc;

    sock = sock_open_for(host, port, OS_SOCK_TCP, &addr, err);
    if (!sock)
        return 0;
    sock_tune(sock, opts->buf_size);
    if (opts->single) {
        rc = os_socket_connect(sock, &addr);
        if (rc >= 0)
            return sock;
        sock_connect_err(err, &addr);
    } else if (sock_connect_wait(sock, &addr, opts, err)) {
        return sock;
    }
    os_socket_exit(sock);
    return 0;
}

os_socket sock_tcp_connect(const char *host, uint32_t port, sock_connect_opts *opts,
                           verr_info *err)
{
    if (!opts) {
        sock_connect_opts direct;
        memset(&direct, 0, sizeof(direct));
        return sock_tcp_connect_direct(host, port, &direct, err);
    }
    if (opts->proxy.proto != PROXY_NONE)
        return proxy_tcp_connect(host, port, opts, err);
    return sock_tcp_connect_direct(host, port, opts, err);
}

os_socket sock_udp_open(const char *host, uint32_t port, verr_info *err)
{
    os_ipaddr addr;
    os_socket sock;

    sock = sock_open_for(host, port, OS_SOCK_UDP, &addr, err);
    if (!sock)
        return 0;
    if (os_socket_connect(sock, &addr) != 1) {
        sock_connect_err(err, &addr);
        os_socket_exit(sock);
        return 0;
    }
    return sock;
}

/* ---- thin forms ---- */

int sock_close(os_socket sock)
{
    os_socket_exit(sock);
    return 0;
}

int sock_kill(os_socket sock, int how)
{
    return os_socket_kill(sock, how) ? 0 : -1;
}

int64_t sock_send(os_socket sock, const void *buf, size_t len)
{
    return os_socket_send(sock, buf, len);
}

int64_t sock_recv(os_socket sock, void *buf, size_t len)
{
    return os_socket_recv(sock, buf, len);
}

int64_t sock_urecv(os_socket sock, os_ipaddr *from, void *buf, size_t len)
{
    return os_socket_urecv(sock, from, buf, len);
}

int64_t sock_usend(os_socket sock, const os_ipaddr *to, const void *buf, size_t len)
{
    return os_socket_usend(sock, to, buf, len);
}

char *sock_addr_host_cstr(const os_ipaddr *addr, char *buf, size_t size)
{
    return os_ipaddr_host_cstr(addr, buf, size);
}
