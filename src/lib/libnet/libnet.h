/* libnet.h -- net handles: a byte stream over one transport.
 *
 * A net handle is a record its user owns and fills: the transport's type,
 * the transport itself, the time one read or write may wait in all, and a
 * stop word that another thread sets to make the handle's thread give up.
 * The connection-context pools (sock_ctx.h) begin every context with one,
 * over the accepted TCP socket.
 *
 * This is the handle's record and the library's start; the reads, writes
 * and other transports build on it.
 */
#ifndef LIBNET_LIBNET_H
#define LIBNET_LIBNET_H

#include <stdint.h>

#include "libpal/os/os_socket.h"

/* Transport types. */
#define NET_TYPE_TCP 0
#define NET_TYPE_TCP1 1
#define NET_TYPE_STDIO 2
#define NET_TYPE_NPIPE 3
#define NET_TYPE_SERIAL 4
#define NET_TYPE_MEM 5

typedef struct net_t {
    uint32_t type;     /* NET_TYPE_* */
    union {
        os_socket sock; /* types 0 and 1 */
    } u;
    uint32_t timeout;  /* milliseconds one read or write may wait in all */
    uint32_t stop;     /* non-zero: reads and writes give up at their next wait;
                          written by other threads, read with __atomic_load_n */
    uint8_t disconnected; /* the peer was found closed: later socket reads
                             and writes fail until net_close */
} net_t;

/* The network library's start: nothing to do. Returns 0. */
int libnet_init(void);

/* Reads all of len bytes from a socket handle within its timeout, counted
 * from the call's start; waits are at most 300 ms long, so a stop set by
 * another thread is seen within that time. The bytes read (fewer when the
 * time ran out or the peer closed; a closed peer marks the handle), or -1
 * on an error, a stop, or a handle already marked disconnected. */
int net_sock_read(net_t *net, void *buf, int len);

/* Writes all of len bytes to a socket handle within its timeout; the bytes
 * written (fewer when the time ran out or the peer closed), or -1. */
int net_sock_write(net_t *net, const void *buf, int len);

/* Writes len bytes through the handle's transport: 0 for len 0, else as
 * net_sock_write for sockets; -1 for other transports. */
int net_write(net_t *net, const void *buf, int len);

/* Reads the first byte with the handle's timeout and, when it came and len
 * is above 1, the other len - 1 bytes with rest_timeout milliseconds for
 * that read only. The bytes read, 0 when the first byte did not come, or a
 * negative error. */
int net_read_timeout(net_t *net, void *buf, int len, uint32_t rest_timeout);

/* Clears stop and the disconnected mark and closes the socket when set.
 * 0 for sockets, -1 for other transports. */
int net_close(net_t *net);

#endif
