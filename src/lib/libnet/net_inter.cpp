/* net_inter.cpp -- the net handle's transports other than sockets: named
 * pipes, memory buffers and the standard streams. */
#include "libnet/libnet.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"

// Serves pipe, memory and standard-stream handles for the type switches in net_read, net_write and
// net_close. Only the memory buffer keeps state here: net_mem_write appends at its end,
// net_mem_read moves pos forward, and the first write after a read begins a new message. Since pos
// never passes buf.len, their unsigned difference is the count still unread.
#define TAG "net"

/* ---- named pipe ---- */

int64_t npipe_read(net_t *h, void *buf, size_t len)
{
    int n;

    if (os_name_pipe_srv_state(h->u.npipe) != 0)
        return -1;
    n = os_name_pipe_srv_read(h->u.npipe, buf, len, h->timeout);
    // Callers see a failed pipe read as 0, just like a timeout, so net_readline ends with the text
    // so far instead of -1.
    if (n < 0) {
        log_verb(TAG, "os_name_pipe_srv_read error: %s\n", os_errno_str(errno));
        return 0;
    }
    return n;
}

int64_t npipe_write(net_t *h, const void *buf, size_t len)
{
    (void)h;
    (void)buf;
    (void)len;
    return -1;
}

/* ---- memory buffer ---- */

net_mem_t *net_mem_open(void)
{
    net_mem_t *mem = (net_mem_t *)os_zalloc(sizeof(*mem));

    if (!mem)
        return NULL;
    if (mem_buf_init(&mem->buf, NET_MEM_CAP) != 0) {
        os_free(mem);
        return NULL;
    }
    return mem;
}

int64_t net_mem_read(net_mem_t *mem, void *buf, size_t len)
{
    uint64_t rest;

    if (!mem)
        return -1;
    rest = mem->buf.len - mem->pos;
    if (len > rest)
        len = (size_t)rest;
    if (len)
        memcpy(buf, mem->buf.p + mem->pos, len);
    mem->pos += len;
    return (int64_t)len;
}

int64_t net_mem_write(net_mem_t *mem, const void *buf, size_t len)
{
    if (!mem)
        return -1;
    // One byte read is enough: after 10 bytes written and 4 read, a write of 3 leaves len 3 and
    // pos 0, discarding the other 6.
    if (mem->pos > 0) {
        /* the last message has been read: start the next one */
        mem->buf.len = 0;
        mem->pos = 0;
    }
    if (mem_buf_append(&mem->buf, buf, len) != 0)
        return -1;
    return (int64_t)len;
}

void net_mem_close(net_mem_t *mem)
{
    if (!mem)
        return;
    mem_buf_exit(&mem->buf);
    os_free(mem);
}

/* ---- standard streams ---- */

int64_t net_stdio_read(net_t *h, void *buf, size_t len)
{
    (void)h;
    return (int64_t)fread(buf, 1, len, stdin);
}

int64_t net_stdio_write(net_t *h, const void *buf, size_t len)
{
    (void)h;
    fwrite(buf, 1, len, stdout);
    fflush(stdout);
    return (int64_t)len;
}
