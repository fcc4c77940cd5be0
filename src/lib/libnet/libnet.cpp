/* libnet.cpp -- the network library's start and the socket transport of net
 * handles: reads and writes that wait in short slices up to the handle's
 * timeout, watch the stop word and remember a closed peer. */
#include "libnet/libnet.h"

#include <errno.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/os_time.h"

#define TAG "net"

#define NET_READ_SLICE_MS 300
#define NET_WRITE_SLICE_MS 500

int libnet_init(void)
{
    return 0;
}

static int net_stopped(net_t *net)
{
    return __atomic_load_n(&net->stop, __ATOMIC_ACQUIRE) != 0;
}

/* Milliseconds left of timeout since start, or 0. */
static int net_left_ms(int64_t start, uint32_t timeout)
{
    int64_t left = (int64_t)timeout - (os_get_ms() - start);
    return left > 0 ? (int)left : 0;
}

int net_sock_read(net_t *net, void *buf, int len)
{
    int64_t start = os_get_ms();
    int got = 0;
    int ready = 0;

    if (net->disconnected) {
        log_verb(TAG, "_disconnect!!\n");
        return -1;
    }
    while (got < len) {
        errno = 0;
        int64_t n = os_socket_recv(net->u.sock, (char *)buf + got, (size_t)(len - got));
        if (n > 0) {
            got += (int)n;
            ready = 0;
            continue;
        }
        if (n < 0) {
            log_dbg(TAG, "socket_recv error [%d] [%s]\n", errno, strerror(errno));
            return -1;
        }
        if (ready && errno == 0) {
            net->disconnected = 1;
            return got;
        }
        if (net_stopped(net))
            return -1;
        int left = net_left_ms(start, net->timeout);
        if (left == 0)
            return got;
        int w = os_sock_wait(net->u.sock, OS_SOCK_WAIT_READ,
                             left < NET_READ_SLICE_MS ? left : NET_READ_SLICE_MS);
        if (w < 0) {
            log_dbg(TAG, "socket_wait error [%d] [%s]\n", errno, strerror(errno));
            return got;
        }
        ready = (w & OS_SOCK_WAIT_READ) != 0;
    }
    return len;
}

int net_sock_write(net_t *net, const void *buf, int len)
{
    int64_t start = os_get_ms();
    int sent = 0;
    int ready = 0;

    if (net->disconnected) {
        log_dbg(TAG, "_disconnect!!\n");
        return -1;
    }
    while (sent < len) {
        errno = 0;
        int64_t n = os_socket_send(net->u.sock, (const char *)buf + sent, (size_t)(len - sent));
        if (n > 0) {
            sent += (int)n;
            ready = 0;
            continue;
        }
        if (n < 0) {
            log_dbg(TAG, "socket_send error [%d] [%s]\n", errno, strerror(errno));
            return -1;
        }
        if (ready && errno == 0) {
            net->disconnected = 1;
            return sent;
        }
        if (net_stopped(net))
            return -1;
        int left = net_left_ms(start, net->timeout);
        if (left == 0)
            return sent;
        int w = os_sock_wait(net->u.sock, OS_SOCK_WAIT_WRITE,
                             left < NET_WRITE_SLICE_MS ? left : NET_WRITE_SLICE_MS);
        if (w < 0) {
            log_dbg(TAG, "socket_wait error [%d] [%s]\n", errno, strerror(errno));
            return -1;
        }
        ready = (w & OS_SOCK_WAIT_WRITE) != 0;
    }
    return len;
}

int net_write(net_t *net, const void *buf, int len)
{
    if (len == 0)
        return 0;
    if (net->type == NET_TYPE_TCP || net->type == NET_TYPE_TCP1)
        return net_sock_write(net, buf, len);
    return -1;
}

static int net_read(net_t *net, void *buf, int len)
{
    if (net->type == NET_TYPE_TCP || net->type == NET_TYPE_TCP1)
        return net_sock_read(net, buf, len);
    return -1;
}

int net_read_timeout(net_t *net, void *buf, int len, uint32_t rest_timeout)
{
    if (len <= 0)
        return 0;
    int n = net_read(net, buf, 1);
    if (n <= 0 || len == 1)
        return n;
    uint32_t saved = net->timeout;
    net->timeout = rest_timeout;
    int rest = net_read(net, (char *)buf + 1, len - 1);
    net->timeout = saved;
    if (rest < 0)
        return 1;
    return 1 + rest;
}

int net_close(net_t *net)
{
    __atomic_store_n(&net->stop, 0, __ATOMIC_RELEASE);
    net->disconnected = 0;
    if (net->type != NET_TYPE_TCP && net->type != NET_TYPE_TCP1)
        return -1;
    if (net->u.sock) {
        os_socket_exit(net->u.sock);
        net->u.sock = 0;
    }
    return 0;
}
