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
} net_t;

/* The network library's start: nothing to do. Returns 0. */
int libnet_init(void);

#endif
