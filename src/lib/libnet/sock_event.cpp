/* sock_event.cpp -- the event environment: the poller, the thread
 * "sock_listen" and the dispatch of ready sockets to their servers.
 *
 * The thread waits on the poller until the tick procedure is next due (at
 * most 1000 ms at a time), checks the stop flag after every wait and then
 * calls the tick procedure when its time has come; sock_env_stop sets the
 * flag (a sequentially consistent store, ordered before the kill's system
 * call) and then kills the wait in progress, so the thread ends at once
 * instead of after its current wait; a wake-up that still misses the flag
 * only costs one more wait. A server procedure that runs long looks at the
 * flag itself (sock_env_stopping). A thread that has not ended by the end
 * of the stop's wait is left running to the process's end, and with it
 * the poller and the event pool it uses.
 */
#include "libnet/sock_event.h"

#include <errno.h>
#include <stdio.h>

#include <atomic>

#include "liblog/log2.h"
#include "libnet/sock_srv.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_thread.h"

#define TAG "net"

#define SOCK_LISTEN_WAIT_MS 1000
#define SOCK_ENV_STOP_WAIT_MS 1000
#define SOCK_WORK_NAME_MAXN 128 /* "<name>_work", at most 127 characters */
#define SOCK_ACCEPT_BACKOFF_MS 100 /* pause of the event thread while accept keeps failing */

typedef struct sock_env_t {
    os_poller *poller;
    lbuf *events;               /* event objects */
    std::atomic<uint32_t> stop;
    os_thread *thread;          /* "sock_listen" while it runs */
    std::atomic<sock_tick_proc> tick; /* set by any thread, called by the event thread */
    std::atomic<sock_thread_proc> start; /* set by any thread, called by the event thread */
    int left;                   /* a stop left the thread running (controlling thread) */
} sock_env_t;

static sock_env_t g_sock_env;

os_poller *sock_env_poller(void)
{
    return g_sock_env.poller;
}

/* ---- dispatch ---------------------------------------------------------------- */

typedef struct sock_work_start {
    sock_work_proc proc;
    os_socket sock;
} sock_work_start;

static int32_t sock_work_entry(void *arg)
{
    sock_work_start start = *(sock_work_start *)arg;

    os_free(arg);
    return start.proc(start.sock);
}

/* Starts a detached "<name>_work" thread for one connection. 1, or 0 with
 * the socket closed. */
static int sock_work_start_thread(sock_srv *srv, os_socket sock)
{
    char name[SOCK_WORK_NAME_MAXN];
    sock_work_start *start = (sock_work_start *)os_malloc(sizeof(*start));
    os_thread *t = NULL;

    snprintf(name, sizeof(name), "%s_work", srv->name ? srv->name : "");
    if (start) {
        start->proc = srv->work_proc;
        start->sock = sock;
        t = os_thread_init(name, sock_work_entry, start, 0);
    }
    if (!t) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "os_thread_init error: ");
        os_free(start);
        os_socket_exit(sock);
        return 0;
    }
    os_thread_exit(t); /* runs detached */
    return 1;
}

/* Whether a failed accept leaves the connection waiting, so that the
 * listening socket stays readable and the event thread would turn without
 * end: out of descriptors or memory. The other failures (nothing waiting,
 * interrupted, a connection gone before it was taken) pass by themselves. */
static bool sock_accept_stuck(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

/* After a failed accept: a lasting failure is logged once per episode and
 * the event thread pauses SOCK_ACCEPT_BACKOFF_MS before the next turn. */
static void sock_accept_failed(sock_srv *srv, int err)
{
    if (!sock_accept_stuck(err))
        return;
    if (!srv->accept_failing) {
        srv->accept_failing = 1;
        errno = err;
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "%s accept error, backing off: ",
             srv->name ? srv->name : "");
    }
    os_msleep(SOCK_ACCEPT_BACKOFF_MS);
}

/* Accepts every waiting connection of a TCP server's socket. */
static void sock_tcp_accept_all(sock_srv *srv, os_socket lsock)
{
    for (;;) {
        os_ipaddr peer;
        os_socket sock;

        os_ipaddr_clear(&peer);
        errno = 0;
        sock = os_socket_accept(lsock, &peer);
        if (!sock) {
            sock_accept_failed(srv, errno);
            return;
        }
        if (srv->accept_failing) {
            srv->accept_failing = 0;
            log_info(TAG, "%s accept works again\n", srv->name ? srv->name : "");
        }
        if (srv->proc) {
            srv->proc(sock, &peer, srv->arg);
            continue;
        }
        if (!OS_ASSERT(TAG, srv->work_proc != NULL)) {
            os_socket_exit(sock);
            return;
        }
        if (!sock_work_start_thread(srv, sock))
            return; /* the rest wait for the next wake-up */
    }
}

static int sock_events_callback(os_poller *poller, os_poller_object *object, uint64_t events,
                                uint64_t user)
{
    (void)poller;
    /* the rest of a wait's ready sockets wait for the stop's owners; a
     * thread the stop left running calls no closed server */
    if (g_sock_env.stop.load(std::memory_order_acquire))
        return 0;
    uint32_t type = *(const uint32_t *)(uintptr_t)user;
    switch (type) {
    case SOCKET_TYPE_UDP: {
        sock_srv *srv = (sock_srv *)(uintptr_t)user;
        srv->proc(object->handle, NULL, srv->arg);
        break;
    }
    case SOCKET_TYPE_TCP:
        sock_tcp_accept_all((sock_srv *)(uintptr_t)user, object->handle);
        break;
    case SOCKET_TYPE_EVENT: {
        sock_event *ev = (sock_event *)(uintptr_t)user;
        if (ev->proc(ev->sock, events, ev->arg) < 0)
            sock_del_event_proc(ev);
        break;
    }
    default:
        log_err(TAG, "invalid type=%d\n", (int)type);
        break;
    }
    return 0;
}

/* ---- the event thread ---------------------------------------------------------- */

/* Calls the tick procedure when its time (due, os_mono_ms) has come; the
 * time of its next call. */
static uint64_t sock_env_tick(uint64_t due)
{
    uint64_t now = os_mono_ms();

    if (now < due)
        return due;
    sock_tick_proc proc = g_sock_env.tick.load(std::memory_order_acquire);
    if (proc)
        proc();
    return now + SOCK_ENV_TICK_MS;
}

void sock_env_set_tick(sock_tick_proc proc)
{
    g_sock_env.tick.store(proc, std::memory_order_release);
}

void sock_env_set_thread_start(sock_thread_proc proc)
{
    g_sock_env.start.store(proc, std::memory_order_release);
}

static int32_t sock_listen_proc(void *arg)
{
    uint64_t due = os_mono_ms() + SOCK_ENV_TICK_MS;

    (void)arg;
    sock_thread_proc start = g_sock_env.start.load(std::memory_order_acquire);
    if (start)
        start();
    log_dbg(TAG, "==>\n");
    for (;;) {
        uint64_t now = os_mono_ms();
        uint64_t wait = due > now ? due - now : 0;
        if (wait > SOCK_LISTEN_WAIT_MS)
            wait = SOCK_LISTEN_WAIT_MS;
        int rc = os_poller_wait(g_sock_env.poller, sock_events_callback, (int32_t)wait);
        if (g_sock_env.stop.load(std::memory_order_acquire))
            break;
        if (rc < 0)
            LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "os_poller_wait error: ");
        due = sock_env_tick(due);
    }
    log_dbg(TAG, "<==\n");
    return 0;
}

int sock_env_stopping(void)
{
    return g_sock_env.stop.load(std::memory_order_acquire) ? 1 : 0;
}

int sock_env_left(void)
{
    return g_sock_env.left;
}

int sock_env_init(void)
{
    int started = 0;

    if (g_sock_env.left) {
        log_err(TAG, "the event thread of the last stop still runs: no new one\n");
        return -1;
    }

    if (!g_sock_env.poller) {
        os_poller *p = os_poller_init(0);
        if (!p) {
            log_crit(TAG, "os_poller_init failed\n");
            return -1;
        }
        g_sock_env.poller = os_poller_attach(p);
    }
    if (!g_sock_env.thread) {
        g_sock_env.stop.store(0, std::memory_order_release);
        g_sock_env.thread = os_thread_init("sock_listen", sock_listen_proc, NULL, 0);
        if (!g_sock_env.thread) {
            log_crit(TAG, "os_thread_init failed");
            return -1;
        }
        started = 1;
    }
    if (!g_sock_env.events) {
        lbuf_cfg cfg = {.name = "events"};
        g_sock_env.events = lbuf_new(&cfg);
        if (!g_sock_env.events) {
            log_crit(TAG, "lbuf_init failed");
            return -1;
        }
    }
    if (started)
        os_sleep(1);
    return 0;
}

int sock_env_stop(void)
{
    int rc;

    if (!g_sock_env.thread)
        return 0;
    g_sock_env.stop.store(1, std::memory_order_seq_cst);
    os_poller_kill(g_sock_env.poller);
    rc = os_thread_wait_kill_exit(g_sock_env.thread, SOCK_ENV_STOP_WAIT_MS, NULL);
    g_sock_env.thread = NULL;
    if (rc == 0) {
        /* the procedures may be called on other threads now (a drain) */
        g_sock_env.stop.store(0, std::memory_order_release);
        return 0;
    }
    log_err(TAG, "os_thread_wait_kill_exit ret=%d error=%d\n", rc, errno);
    /* it may still be inside a server procedure, and it would go on to the
     * poller: what it uses stays */
    g_sock_env.left = 1;
    return -1;
}

int sock_env_exit(void)
{
    if (sock_env_stop() != 0 || g_sock_env.left)
        return 0;
    if (g_sock_env.events) {
        lbuf_iter it;
        sock_event *ev;
        lbuf_iter_init(g_sock_env.events, &it);
        while ((ev = (sock_event *)lbuf_iter_next(&it)) != NULL)
            if (ev->sock)
                os_socket_exit(ev->sock);
        lbuf_destroy(g_sock_env.events);
        g_sock_env.events = NULL;
    }
    if (g_sock_env.poller) {
        os_poller_exit(g_sock_env.poller);
        g_sock_env.poller = NULL;
    }
    return 0;
}

/* ---- event objects --------------------------------------------------------------- */

sock_event *sock_add_event(os_socket sock, uint64_t events, sock_event_proc proc, void *arg)
{
    os_poller *poller = g_sock_env.poller;
    sock_event *ev = NULL;
    os_poller_object obj = {OS_POLLER_OBJECT_SOCK, sock};

    if (!OS_ASSERT(TAG, sock && proc))
        return NULL;
    if (poller && g_sock_env.events)
        ev = (sock_event *)lbuf_zalloc(g_sock_env.events, sizeof(*ev));
    if (!ev) {
        os_socket_exit(sock);
        return NULL;
    }
    ev->type = SOCKET_TYPE_EVENT;
    ev->proc = proc;
    ev->arg = arg;
    ev->sock = sock;
    if (os_poller_support(poller, OS_POLLER_EDGE))
        events |= OS_POLLER_EDGE;
    if (!os_poller_insert(poller, &obj, events, (uint64_t)(uintptr_t)ev)) {
        os_socket_exit(sock);
        lbuf_free(g_sock_env.events, ev);
        return NULL;
    }
    os_poller_spak(poller);
    return ev;
}

int sock_del_event_proc(sock_event *ectx)
{
    if (!OS_ASSERT_TXT(TAG, ectx && ectx->type == SOCKET_TYPE_EVENT,
                       "ectx->type == SOCKET_TYPE_EVENT"))
        return -1;
    if (g_sock_env.poller) {
        os_poller_object obj = {OS_POLLER_OBJECT_SOCK, ectx->sock};
        os_poller_remove(g_sock_env.poller, &obj);
    }
    os_socket_exit(ectx->sock);
    ectx->sock = 0;
    if (g_sock_env.events)
        lbuf_free(g_sock_env.events, ectx);
    return 0;
}
