/* libnet.h -- net handles: a byte stream over one transport.
 *
 * A net handle is a record its user owns and fills (or net_open fills from
 * a URL): the transport's type, the transport itself, the time one read or
 * write may wait in all, and the ways another thread makes the handle's
 * thread give up. One read and one write operation serve every transport:
 * a TCP socket, the process's standard input and output, a named pipe, a
 * serial line or a memory buffer. The connection-context pools (sock_ctx.h)
 * begin every context with one, over the accepted TCP socket.
 *
 * Socket timing (the rules servers build their framing on):
 * - net_read asks for all len bytes and waits for them in slices of at
 *   most 300 ms (writes: 500 ms), until `timeout` milliseconds have passed
 *   since the call began. A timeout is not an error: the call returns the
 *   bytes moved so far, so the caller compares the count with what it
 *   asked for. A timeout of 0 means "do not wait": only what is already
 *   there is read. Set the timeout before the first read.
 * - End of stream: when the peer has closed, net_read returns the bytes
 *   received so far (possibly 0) and marks the handle disconnected; every
 *   later read or write gives -1 until net_close.
 * - Stop: another thread sets `stop` (with __atomic_store_n) or the stop
 *   object's `stop`; the handle's thread gives up with -1 at its next wait,
 *   so within one slice (300 ms reading, 500 ms writing). The stop object
 *   (reads only) also leaves errno at the value of error code
 *   VERR_CANCELLED (-70, "the operation was cancelled").
 *
 * A handle is used by one thread at a time; only the stop words are
 * touched by others.
 */
#ifndef LIBNET_LIBNET_H
#define LIBNET_LIBNET_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/memory/mem_str.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/posix/name_pipe_srv.h"

/* Transport types. */
#define NET_TYPE_TCP 0
#define NET_TYPE_TCP1 1
#define NET_TYPE_STDIO 2
#define NET_TYPE_NPIPE 3
#define NET_TYPE_SERIAL 4
#define NET_TYPE_MEM 5

/* Longest wait of one slice, milliseconds. */
#define NET_READ_SLICE_MS 300
#define NET_WRITE_SLICE_MS 500

/* Initial capacity of a memory buffer; largest net_printf text + 1. */
#define NET_MEM_CAP 4096
#define NET_PRINTF_SIZE 8192

/* A stop object: a flag and a check shared with other threads. The check
 * (may be NULL) is asked at every wait; non-zero stops. */
typedef struct net_stop_obj {
    uint32_t stop;                                 /* non-zero stops */
    int (*check)(void *arg, uint32_t timeout_ms);  /* non-zero stops */
    void *arg;
} net_stop_obj;

/* A memory transport: one message at a time, written whole, then read. */
typedef struct net_mem_t {
    mem_buf buf;   /* the bytes written since the last reset */
    uint64_t pos;  /* read position */
} net_mem_t;

struct net_t;

/* An SSL read or write hook: the bytes moved, or -1. */
typedef int64_t (*net_ssl_proc)(struct net_t *h, void *buf, size_t len);

typedef struct net_t {
    uint32_t type;              /* NET_TYPE_* */
    union {
        os_socket sock;         /* types 0 and 1 */
        os_name_pipe_srv *npipe;/* type 3 */
        int32_t serial_fd;      /* type 4: the port's descriptor */
        net_mem_t *mem;         /* type 5 */
    } u;
    void *ssl;                  /* SSL context; NULL in this system */
    uint32_t timeout;           /* milliseconds one read or write may wait in all */
    uint32_t stop;              /* non-zero: socket reads and writes give up with -1
                                   at their next wait; written by other threads,
                                   read with __atomic_load_n */
    net_stop_obj *stop_obj;     /* may be NULL */
    net_ssl_proc ssl_read;      /* the handle's SSL hooks, NULL in this system */
    net_ssl_proc ssl_write;
    uint8_t disconnected;       /* the peer was found closed */
} net_t;

/* Process-wide SSL hooks; nothing in this system sets them. */
extern net_ssl_proc g_ssl_read_proc;
extern net_ssl_proc g_ssl_write_proc;

/* The network library's start: nothing to do. Returns 0. */
int libnet_init(void);

/* ---- the handle ---- */

/* Fills h (zeroed first) from a URL: "net://mem" gives a memory handle;
 * "tcp://host:port" (also http, https, tcps; http and https default to
 * ports 80 and 443) connects within timeout_ms, through the proxy named by
 * the query values "proxy" (a proxy-file name) or "proxy_url", else the
 * one in the environment variable http_proxy. The secure schemes fail
 * ("ssl support is not enabled"). http and https give a plain byte stream.
 * 0, or -1 with a logged message. */
int net_open(net_t *h, const char *url, uint32_t timeout_ms);

/* Reads up to len bytes. Socket: waits for all len bytes within the
 * timeout (see above); standard input: one blocking fread; named pipe:
 * npipe_read; serial line: bytes arriving within the timeout; memory:
 * net_mem_read. The bytes read (fewer than len when the time ran out or
 * the peer closed), or -1 (error, stop, disconnected, unknown type). */
int64_t net_read(net_t *h, void *buf, size_t len);

/* Writes len bytes (0 for len 0). Socket: all len bytes within the timeout,
 * returning the count sent (fewer when the time ran out); standard output:
 * fwrite and fflush, len; named pipe: -1; serial: the serial write; memory:
 * net_mem_write. -1 on error, stop, disconnected or unknown type. */
int64_t net_write(net_t *h, const void *buf, size_t len);

/* Clears stop and the disconnected mark, then closes the transport: a
 * socket is closed (when set) and cleared, a memory buffer freed: 0;
 * standard streams and named pipe: 0; serial line (not closed) and other
 * types: -1. The record can be reused afterwards. */
int net_close(net_t *h);

/* Reads one byte: returns it with *got = 1; 0 with *got = 0 when nothing
 * came in time; -1 on error. */
int net_getc(net_t *h, int *got);

/* Writes one NUL byte; what net_write returns. */
int64_t net_write_nul(net_t *h);

/* Formats into NET_PRINTF_SIZE bytes (a longer text is cut) and writes the
 * text; what net_write returns, -1 when formatting fails. */
int64_t net_printf(net_t *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Reads the first byte within the handle's timeout; when it came and len
 * is above 1, reads the other len - 1 bytes with rest_timeout (ms) as the
 * timeout of that read only. The bytes read (the first included), 0 when
 * the first byte did not come, -1 on error. */
int64_t net_read_timeout(net_t *h, void *buf, size_t len, uint32_t rest_timeout);

/* Reads one line, byte by byte: up to a line feed or a NUL byte, neither
 * stored. The text is NUL-ended and has every carriage return removed.
 * Returns its length; 1 for an empty line (buf then holds ""); 0 when
 * nothing came at all (time ran out, or the peer closed first); -1 when the
 * read failed or the line did not fit size - 1 bytes (it is then read up to
 * its end and dropped). A line cut short by the timeout or the peer's close
 * is returned as it came. A named pipe is first waited on with the handle's
 * timeout, and nothing to read gives 0. */
int net_readline(net_t *h, char *buf, size_t size);

/* As net_readline, but the text ends only at a NUL byte; line feeds are
 * kept. */
int net_read_str(net_t *h, char *buf, size_t size);

/* ---- socket transport (net_sock.cpp) ---- */

/* All of len bytes within the handle's timeout, in waits of at most 300 ms
 * (write: 500 ms). The count moved (short when the time ran out or, for
 * reads, the peer closed: the handle is then marked disconnected), or -1:
 * an error, stop, the stop object (reads), or a handle already marked
 * disconnected ("_disconnect!!"). */
int64_t net_sock_read(net_t *h, void *buf, size_t len);
int64_t net_sock_write(net_t *h, const void *buf, size_t len);

/* The handle's SSL hook, else the process-wide one; -1 (after a failed
 * assertion) when neither is set. */
int64_t net_ssl_read_proc(net_t *h, void *buf, size_t len);
int64_t net_ssl_write_proc(net_t *h, const void *buf, size_t len);

/* ---- other transports (net_inter.cpp) ---- */

/* Named pipe: -1 when the pipe's state word is set; otherwise the pipe's
 * read with the handle's timeout, and 0 (after a verb-level message) when
 * it fails. Writing is not supported: -1. */
int64_t npipe_read(net_t *h, void *buf, size_t len);
int64_t npipe_write(net_t *h, const void *buf, size_t len);

/* A new memory buffer (capacity NET_MEM_CAP), or NULL. */
net_mem_t *net_mem_open(void);

/* Copies up to len bytes from the read position on and moves it; the
 * count (0 when everything has been read). */
int64_t net_mem_read(net_mem_t *mem, void *buf, size_t len);

/* When anything has been read since the last reset, empties the buffer
 * first; then appends the bytes. len, or -1 when memory runs out. */
int64_t net_mem_write(net_mem_t *mem, const void *buf, size_t len);

/* Frees the buffer (NULL ignored). */
void net_mem_close(net_mem_t *mem);

/* Standard streams: fread from standard input (blocking); fwrite to
 * standard output and fflush, returning len. */
int64_t net_stdio_read(net_t *h, void *buf, size_t len);
int64_t net_stdio_write(net_t *h, const void *buf, size_t len);

#endif
