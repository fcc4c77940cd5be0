/* logzlx.cpp -- the zlx UDP sink: the record path's UDP hook, the "zlxnet"
 * opener thread and the one packet kept while it works.
 *
 * The hook runs on every logging thread without a lock; it shares sock,
 * opener and pending with the opener through atomics. The opener's work
 * (host, port, the sink it reports to) is a job of its own, so that a sink
 * closed while the opener still resolves is simply forgotten by it: under
 * g_zlx_job_lock the closer unhooks the job from the sink, and the opener
 * then closes the socket it made instead of storing it.
 *
 * An opener that finishes for a sink still open leaves its job marked done
 * and its thread joinable; the sink joins it (the fork's prepare call, the
 * next opening or the close), so a process about to fork can make sure
 * the thread has ended entirely, not merely cleared `opener` while it
 * still runs its last steps (unlocking, removing its thread name), which a
 * fork would copy half done into the child. An abandoned opener releases
 * its own thread record.
 */
#include "liblog/logzlx.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_lock.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_url.h"

#define TAG "log"
#define LOG_ZLX_PENDING_BUSY 0xffffffffu

struct log_zlx_job {
    char host[8192];
    uint16_t port;
    log_zlx_udp_t *sink; /* NULL once the sink has been closed */
    os_thread *thread;
    int done; /* the work is over: the sink joins the thread and frees this */
};

static std::mutex g_zlx_job_lock;
static std::atomic<const log_zlx_ops *> g_zlx_ops{nullptr};

void log_zlx_udp_set_ops(const log_zlx_ops *ops)
{
    g_zlx_ops.store(ops);
}

void log_zlx_udp_init(log_zlx_udp_t *sink)
{
    sink->port = LOG_ZLX_UDP_PORT_DEFAULT;
}

int log_zlx_udp_send(const void *packet, int len, log_zlx_udp_t *sink)
{
    os_udp s = sink ? (os_udp)sink->sock.load() : 0;
    if (!s || !packet || len <= 0)
        return -1;
    return (int)os_udp_send(s, packet, (size_t)len);
}

/* Takes the kept packet back and sends it, unless another thread took it
 * first. A packet still being kept is waited for (a memcpy). */
static void log_zlx_udp_send_kept(log_zlx_udp_t *sink)
{
    uint32_t n = sink->pending_len.load();
    for (;;) {
        if (n == LOG_ZLX_PENDING_BUSY) {
            n = sink->pending_len.load();
            continue;
        }
        if (sink->pending_len.compare_exchange_weak(n, 0))
            break;
    }
    if (n > 0 && n <= LOG_ZLX_PENDING_MAX)
        log_zlx_udp_send(sink->pending, (int)n, sink);
}

void log_zlx_udp_hook(uint32_t level_word, const void *packet, int len, void *arg)
{
    log_zlx_udp_t *sink = (log_zlx_udp_t *)arg;
    if (!sink || !packet || len <= 0)
        return;
    if (sink->opener.load()) {
        /* The first packet while the socket opens is kept for the opener. */
        uint32_t expected = 0;
        if (sink->pending_len.compare_exchange_strong(expected, LOG_ZLX_PENDING_BUSY)) {
            uint32_t n = (uint32_t)len < LOG_ZLX_PENDING_MAX ? (uint32_t)len : LOG_ZLX_PENDING_MAX;
            memcpy(sink->pending, packet, n);
            sink->pending_level = level_word;
            sink->pending_len.store(n);
            /* An opener that finished meanwhile may have looked before the
             * packet was kept: whoever takes it back first sends it. */
            if (!sink->opener.load())
                log_zlx_udp_send_kept(sink);
        }
        return;
    }
    log_zlx_udp_send(packet, len, sink);
}

/* The "zlxnet" thread: connects the socket and hands it to the sink (when
 * the sink is still there) with the kept packet. A sink still open then
 * owns the job and the thread; an abandoned job is released here. */
static int32_t net_open_thread(void *arg)
{
    log_zlx_job *job = (log_zlx_job *)arg;
    os_udp s = os_udp_open(job->host, job->port);
    if (!s) {
        char shown[256];
        log_verb(TAG, "os_udp_open %s:%d failed\n", url_part_shown(job->host, shown, sizeof(shown)),
                 (int)job->port);
    }
    os_thread *self = NULL;
    {
        std::lock_guard<std::mutex> g(g_zlx_job_lock);
        log_zlx_udp_t *sink = job->sink;
        if (sink) {
            /* The socket first, then the end of the opening (packets go
             * straight out from here on), then the kept packet. */
            sink->sock.store(s);
            sink->opener.store(nullptr);
            log_zlx_udp_send_kept(sink);
            /* From here on the job is the sink's: not touched again. */
            job->done = 1;
            return 0;
        }
        self = job->thread;
    }
    if (s)
        os_udp_close(s);
    os_thread_exit(self);
    os_free(job);
    return 0;
}

/* Joins the thread of a finished job and frees the job. The thread has
 * only its last steps left, none of which waits for the caller. */
static void log_zlx_job_join(log_zlx_job *job)
{
    os_thread_wait(job->thread, OS_WAIT_FOREVER, NULL);
    os_thread_exit(job->thread);
    os_free(job);
}

/* Abandons a running opener (it will close its socket itself) or joins
 * one that has finished. */
static void log_zlx_udp_forget_opener(log_zlx_udp_t *sink)
{
    log_zlx_job *ended = NULL;
    {
        std::lock_guard<std::mutex> g(g_zlx_job_lock);
        if (sink->job && sink->job->done)
            ended = sink->job;
        else if (sink->job)
            sink->job->sink = NULL;
        sink->job = NULL;
        sink->opener.store(nullptr);
        sink->pending_len.store(0);
    }
    if (ended)
        log_zlx_job_join(ended);
}

int log_zlx_udp_close(log_zlx_udp_t *sink)
{
    if (!sink)
        return 0;
    const log_zlx_ops *ops = g_zlx_ops.load();
    if (sink->hooked && ops) {
        ops->set_hook(NULL, NULL);
        sink->hooked = 0;
    }
    log_zlx_udp_forget_opener(sink);
    os_udp s = (os_udp)sink->sock.exchange(0);
    if (s)
        os_udp_close(s);
    sink->url[0] = '\0';
    return 0;
}

/* Starts the "zlxnet" opener for the sink's host and port; a packet
 * already kept stays kept for it. 0, or -1 when no thread could be had. */
static int log_zlx_udp_start_opener(log_zlx_udp_t *sink)
{
    log_zlx_job *job = (log_zlx_job *)os_zalloc(sizeof(*job));
    if (!job)
        return -1;
    snprintf(job->host, sizeof(job->host), "%s", sink->host);
    job->port = (uint16_t)sink->port;
    job->sink = sink;
    /* Held until the record is stored: the opener reads it at its end. */
    std::lock_guard<std::mutex> g(g_zlx_job_lock);
    sink->job = job;
    job->thread = os_thread_init("zlxnet", net_open_thread, job, 0);
    if (!job->thread) {
        sink->job = NULL;
        os_free(job);
        return -1;
    }
    sink->opener.store(job->thread);
    return 0;
}

int log_zlx_udp_wait_opener(log_zlx_udp_t *sink, int timeout_ms)
{
    if (!sink)
        return 0;
    int64_t end = (int64_t)os_mono_ms() + timeout_ms;
    while (sink->opener.load() && (int64_t)os_mono_ms() < end)
        os_msleep(5);
    log_zlx_job *ended = NULL;
    {
        std::lock_guard<std::mutex> g(g_zlx_job_lock);
        if (sink->job && sink->job->done) {
            ended = sink->job;
            sink->job = NULL;
        }
    }
    if (ended)
        log_zlx_job_join(ended);
    return sink->opener.load() ? -1 : 0;
}

void log_zlx_udp_fork_child(log_zlx_udp_t *sink)
{
    if (!sink)
        return;
    /* Only the calling thread came over: an opener's thread stayed behind
     * in the parent, and its job is only memory here (the copy of its
     * thread record is not joined; a finished job is simply dropped). */
    int was_opening = sink->opener.load() != nullptr;
    os_free(sink->job);
    sink->job = NULL;
    sink->opener.store(nullptr);
    /* A hook call that was keeping a packet did not come over either. */
    if (sink->pending_len.load() == LOG_ZLX_PENDING_BUSY)
        sink->pending_len.store(0);
    if (was_opening && log_zlx_udp_start_opener(sink) < 0)
        sink->pending_len.store(0);
}

/* The table whose fork lock is held, from lock to unlock. */
static const log_zlx_ops *g_zlx_fork_ops;

void log_zlx_lock_for_fork(void)
{
    g_zlx_job_lock.lock();
    g_zlx_fork_ops = g_zlx_ops.load();
    if (g_zlx_fork_ops && g_zlx_fork_ops->lock_for_fork)
        g_zlx_fork_ops->lock_for_fork();
}

void log_zlx_unlock_after_fork(int child)
{
    if (g_zlx_fork_ops && g_zlx_fork_ops->unlock_after_fork)
        g_zlx_fork_ops->unlock_after_fork(child);
    g_zlx_fork_ops = NULL;
    g_zlx_job_lock.unlock();
}

int log_zlx_udp_open(log_zlx_udp_t *sink, const char *url)
{
    const log_zlx_ops *ops = g_zlx_ops.load();
    char buf[URL_BUF_SIZE];
    str_url u;

    if (!sink || !url)
        return -1;
    char shown[URL_BUF_SIZE];
    url_hide_passwd(url, shown); /* no password or key in a log line */
    if (url_parse(&u, buf, url) < 0) {
        log_verb(TAG, "url_parser%s failed\n", shown);
        return -1;
    }
    if (!ops) {
        log2_dbg("log_zlx_udp_open [%s]: no record path\n", shown);
        return -1;
    }
    /* A previous opening goes first. */
    log_zlx_udp_close(sink);
    sink->port = u.port ? u.port : LOG_ZLX_UDP_PORT_DEFAULT;
    snprintf(sink->host, sizeof(sink->host), "%s", u.host);
    if (strcasecmp(u.protocol, "udps") == 0)
        ops->set_crypt(1);
    snprintf(sink->url, sizeof(sink->url), "%s", url);
    sink->pending_len.store(0);
    if (log_zlx_udp_start_opener(sink) < 0)
        return -1;
    ops->set_hook(log_zlx_udp_hook, sink);
    sink->hooked = 1;
    return 0;
}

const char *log_zlx_udp_get_url(log_zlx_udp_t *sink)
{
    return sink ? sink->url : "";
}

/* ---- the sink table ------------------------------------------------------ */

/* The zlx sink is fed by the record path's hook, never under the delivery
 * mutex (so it has no write here); it removes and installs that hook
 * itself. */
static int log_zlx_sink_open(void *sink, const char *url, mutex *lock)
{
    (void)lock;
    return log_zlx_udp_open((log_zlx_udp_t *)sink, url);
}

static int log_zlx_sink_close(void *sink)
{
    return log_zlx_udp_close((log_zlx_udp_t *)sink);
}

const log2_sink_ops log_zlx_sink_ops = {
    .name = "zlx",
    .open = log_zlx_sink_open,
    .write = NULL,
    .close = log_zlx_sink_close,
};
