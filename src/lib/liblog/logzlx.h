/* logzlx.h -- the zlx UDP sink of a log context.
 *
 * Sends the zlx packets that the log's record path builds for every log
 * call with LOG2_F_ZLX or LOG2_F_ZLX_ONLY (libzlx/zlx_log.h, reached
 * through the log_zlx_ops table handed in at start) to a zlx
 * collector: "udp://host[:port]" (port 514 by default), or "udps://..."
 * which switches enciphering of zlx packets on for the whole process.
 *
 * Opening installs the record path's UDP hook and starts a thread
 * "zlxnet" that resolves the host and connects the socket, so that no log
 * call waits for a name lookup. The first packet logged meanwhile is kept
 * and sent once the socket is open; later ones in that time are lost, as
 * are all packets when the socket cannot be opened.
 *
 * The sink record lives inside its log context (log2_ctx.zlxnet). The log
 * configuration opens it with the "zlxlog" key, through
 * LOG2_IOCTL_ZLX_OPEN. Closing removes the hook (waiting for hook calls in
 * flight) and abandons an opener still at work, so the sink may be freed
 * right after.
 */
#ifndef LIBLOG_LOGZLX_H
#define LIBLOG_LOGZLX_H

#include <stdint.h>

#include <atomic>

#define LOG_ZLX_UDP_PORT_DEFAULT 514
#define LOG_ZLX_PENDING_MAX 8192

struct os_thread;
struct log_zlx_job;

typedef struct log_zlx_udp_t {
    char url[8192];                      /* the configured URL ("" after close) */
    char host[8192];                     /* host from the URL */
    uint32_t port;                       /* default 514 */
    std::atomic<uint64_t> sock;          /* connected UDP socket (os_udp), 0 none */
    std::atomic<uint32_t> pending_len;   /* packet kept while the socket opens */
    uint32_t pending_level;              /* level word of that packet */
    std::atomic<struct os_thread *> opener; /* the "zlxnet" thread while it runs */
    uint8_t pending[LOG_ZLX_PENDING_MAX];
    struct log_zlx_job *job;             /* the opener's work, until joined */
    uint32_t hooked;                     /* 1 while this sink is the UDP hook */
} log_zlx_udp_t;

/* The record path the sink sends through. The log library stands below
 * the zlx record library, so whoever starts the process hands its table in
 * (libzlx's g_zlx_log_sink_ops, libzlx/zlx_log.h); without one no zlx sink
 * opens.
 *   set_hook(hook, sink): installs the record path's UDP hook, or with
 *     NULLs removes it, waiting for calls of the old hook in flight.
 *   set_crypt(on): switches enciphering of zlx packets on or off for the
 *     whole process.
 *   lock_for_fork() / unlock_after_fork(child): around every fork, hold the
 *     hook's setters off so none is half way when the process is copied;
 *     in the child (child 1) the hook calls of threads that did not come
 *     over are forgotten. */
typedef void (*log_zlx_hook_fn)(uint32_t level_word, const void *packet, int len, void *sink);
typedef struct log_zlx_ops {
    void (*set_hook)(log_zlx_hook_fn hook, void *sink);
    void (*set_crypt)(int on);
    void (*lock_for_fork)(void);
    void (*unlock_after_fork)(int child);
} log_zlx_ops;

/* Installs the record path's table (NULL removes it). */
void log_zlx_udp_set_ops(const log_zlx_ops *ops);

/* port = 514. */
void log_zlx_udp_init(log_zlx_udp_t *sink);

/* Closes a previous socket, reads url, installs the hook and starts the
 * "zlxnet" opener. 0, or -1 when the URL cannot be parsed ("url_parser%s
 * failed\n" at verb), no record path's table is installed or the thread
 * cannot be started. */
int log_zlx_udp_open(log_zlx_udp_t *sink, const char *url);

/* The UDP hook (arg: the sink). */
void log_zlx_udp_hook(uint32_t level_word, const void *packet, int len, void *arg);

/* Sends packet on the sink's socket when there is one. send's result, or
 * -1. */
int log_zlx_udp_send(const void *packet, int len, log_zlx_udp_t *sink);

/* Removes the hook, abandons a running opener, closes the socket and
 * empties url. 0. */
int log_zlx_udp_close(log_zlx_udp_t *sink);

/* Waits up to timeout_ms for a running opener to finish its work, then
 * joins its thread, so that no "zlxnet" thread of this sink runs any more.
 * 0 when none does, -1 when the opener is still at work. */
int log_zlx_udp_wait_opener(log_zlx_udp_t *sink, int timeout_ms);

/* In a child process right after fork: an opener that was still at work
 * stayed behind in the parent, so the child starts its own, keeping the
 * packet held for it. Without it every later packet of the child would be
 * dropped as "still opening". A kept packet that a hook call of another
 * thread was still copying is dropped. Nothing else to do when no opener
 * ran. */
void log_zlx_udp_fork_child(log_zlx_udp_t *sink);

/* Around every fork (the log's fork handlers): takes the lock of the
 * openers' jobs, so no opener is inside it when the process is copied,
 * then the record path's fork lock (its table's lock_for_fork); the unlock
 * call releases both again, in the parent and in the child (child 1). */
void log_zlx_lock_for_fork(void);
void log_zlx_unlock_after_fork(int child);

/* The configured URL. */
const char *log_zlx_udp_get_url(log_zlx_udp_t *sink);

#endif
