/* net_sock.cpp -- the socket transport of net handles: reads and writes of
 * whole buffers that wait for readiness in short slices up to the handle's
 * timeout, watch the stop words, and remember when the peer has closed. */
#include "libnet/libnet.h"

#include <errno.h>

#include "liblog/log2.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_exe.h"

#define TAG "net"

net_ssl_proc g_ssl_read_proc = NULL;
net_ssl_proc g_ssl_write_proc = NULL;

namespace {

/* The next wait: the rest of the timeout, at most slice. */
int slice_ms(uint32_t timeout, int64_t spent, int slice)
{
    int64_t rest = (int64_t)timeout - spent;

    if (rest < 0)
        rest = 0;
    return rest < slice ? (int)rest : slice;
}

bool stop_set(const net_t *h)
{
    return __atomic_load_n(&h->stop, __ATOMIC_ACQUIRE) != 0;
}

/* The stop object asks to stop: errno becomes ECANCELED, what the
 * cancelled code stands for (the library's errno table has no row for it,
 * so the code is not converted through that table). */
bool stop_obj_set(const net_t *h)
{
    net_stop_obj *so = h->stop_obj;

    if (!so)
        return false;
    if (__atomic_load_n(&so->stop, __ATOMIC_ACQUIRE) == 0 &&
        !(so->check && so->check(so->arg, h->timeout)))
        return false;
    errno = ECANCELED;
    return true;
}

} // namespace

/* One transfer loop for both directions: moves all len bytes with io,
 * waiting for ready in slices of at most slice ms. A wait that reported
 * the socket ready, followed by a transfer of nothing that left errno
 * clear, is the peer's close. */
template <typename Io>
static int64_t net_sock_xfer(net_t *h, size_t len, int events, int slice, bool use_stop_obj,
                             const char *io_name, int wait_fail, Io io)
{
    const uint64_t start = os_mono_ms();
    bool waited_ready = false;
    size_t done = 0;

    while (done < len) {
        int64_t n;

        errno = 0;
        n = io(done);
        if (n > 0) {
            done += (size_t)n;
            waited_ready = false;
            continue;
        }
        if (n < 0) {
            log_dbg(TAG, "%s error [%d] [%s]\n", io_name, errno, os_errno_str(errno));
            return -1;
        }
        if (waited_ready && errno == 0) {
            h->disconnected = 1;
            return (int64_t)done;
        }
        waited_ready = false;
        while (!waited_ready) {
            int r;

            if (stop_set(h) || (use_stop_obj && stop_obj_set(h)))
                return -1;
            r = os_sock_wait(h->u.sock, events, slice_ms(h->timeout, (int64_t)(os_mono_ms() - start), slice));
            if (r < 0) {
                log_dbg(TAG, "socket_wait error [%d] [%s]\n", errno, os_errno_str(errno));
                return wait_fail < 0 ? -1 : (int64_t)done;
            }
            if ((int64_t)(os_mono_ms() - start) >= (int64_t)h->timeout)
                return (int64_t)done;
            waited_ready = (r & events) != 0;
        }
    }
    return (int64_t)len;
}

int64_t net_sock_read(net_t *h, void *buf, size_t len)
{
    uint8_t *p = (uint8_t *)buf;

    if (h->disconnected) {
        log_verb(TAG, "_disconnect!!\n");
        return -1;
    }
    /* a failed wait returns what came so far */
    return net_sock_xfer(h, len, OS_SOCK_WAIT_READ, NET_READ_SLICE_MS, true, "socket_recv", 0,
                         [&](size_t done) { return os_socket_recv(h->u.sock, p + done, len - done); });
}

int64_t net_sock_write(net_t *h, const void *buf, size_t len)
{
    const uint8_t *p = (const uint8_t *)buf;

    if (h->disconnected) {
        log_dbg(TAG, "_disconnect!!\n");
        return -1;
    }
    /* a failed wait fails the write; the stop object is not consulted */
    return net_sock_xfer(h, len, OS_SOCK_WAIT_WRITE, NET_WRITE_SLICE_MS, false, "socket_send", -1,
                         [&](size_t done) { return os_socket_send(h->u.sock, p + done, len - done); });
}

int64_t net_ssl_read_proc(net_t *h, void *buf, size_t len)
{
    if (h->ssl_read)
        return h->ssl_read(h, buf, len);
    if (!OS_ASSERT_TXT(TAG, g_ssl_read_proc != NULL, "g_ssl_read_proc!=NULL"))
        return -1;
    return g_ssl_read_proc(h, buf, len);
}

int64_t net_ssl_write_proc(net_t *h, const void *buf, size_t len)
{
    if (h->ssl_write)
        return h->ssl_write(h, (void *)buf, len);
    if (!OS_ASSERT_TXT(TAG, g_ssl_write_proc != NULL, "g_ssl_write_proc!=NULL"))
        return -1;
    return g_ssl_write_proc(h, (void *)buf, len);
}
