/* dbgsrv.cpp -- the network debug shell server: the listener "netsh" on
 * the event thread with its session bound, and one pooled "netsh_srv"
 * thread per connection whose reads give up when the session has waited
 * too long for a command. */
#include "libdbg/dbgsrv.h"

#include <stddef.h>

#include "libdbg/shell.h"
#include "liblog/log2.h"
#include "liblog/log_rate.h"
#include "libnet/sock_ctx.h"
#include "libnet/sock_srv.h"
#include "libpal/env/os_time.h"

#define TAG "dbg"

static dbgsrv_limits g_limits = {DBGSRV_MAX_CLIENTS, DBGSRV_FIRST_MS, DBGSRV_IDLE_MS};

/* One connection: the pool's head (its net handle first), then the session
 * and what its time limits need; all of it used by the connection's thread
 * alone. */
typedef struct netsh_ctx {
    sock_tcp_ctx head;
    dbgsh_ctx sh;
    net_stop_obj stop;  /* the handle's stop object: the time limits */
    uint64_t last_ms;   /* accept, then the end of the last command */
    uint32_t commands;  /* commands run so far */
} netsh_ctx;

static sock_tcp_ctx_pool *g_pool;
/* The pool that connection threads give their context back to: unlike
 * g_pool it is not cleared when the server ends, since a thread that the
 * end did not wait for still closes into it (the pool lives on until then). */
static sock_tcp_ctx_pool *g_conn_pool;
static sock_srv *g_server;

/* The listener's refusals: connections beyond the session bound, sessions
 * ended for waiting too long (each logged at most once a second). */
static sock_srv_gate g_gate = {
    TAG, "There are too many connected users please try later [max_clients = %d]\n"};

void debug_shell_set_limits(const dbgsrv_limits *limits)
{
    if (!limits)
        return;
    __atomic_store_n(&g_limits.max_clients, limits->max_clients, __ATOMIC_RELAXED);
    __atomic_store_n(&g_limits.first_ms, limits->first_ms, __ATOMIC_RELAXED);
    __atomic_store_n(&g_limits.idle_ms, limits->idle_ms, __ATOMIC_RELAXED);
}

dbgsrv_limits debug_shell_get_limits(void)
{
    dbgsrv_limits l;

    l.max_clients = __atomic_load_n(&g_limits.max_clients, __ATOMIC_RELAXED);
    l.first_ms = __atomic_load_n(&g_limits.first_ms, __ATOMIC_RELAXED);
    l.idle_ms = __atomic_load_n(&g_limits.idle_ms, __ATOMIC_RELAXED);
    return l;
}

/* The session's end slot: the reply's NUL, and the time of the command. */
static int netsh_end(void *out)
{
    /* out is the handle, the first member of the context. */
    netsh_ctx *c = (netsh_ctx *)out;

    c->commands++;
    c->last_ms = os_mono_ms();
    return dbgsh_net_end(out);
}

/* The stop check of every read wait: non-zero once the session has waited
 * longer than it may for its first or next command. */
static int netsh_too_long(void *arg, uint32_t timeout_ms)
{
    (void)timeout_ms;
    netsh_ctx *c = (netsh_ctx *)arg;
    dbgsrv_limits l = debug_shell_get_limits();
    uint32_t limit = c->commands ? l.idle_ms : l.first_ms;

    if (!limit || os_mono_ms() - c->last_ms < limit)
        return 0;
    LOG_RATE(&g_gate.late, LOG2_WARN, TAG, "no command within %u ms, session ended\n", (unsigned)limit);
    return 1;
}

/* The thread of one connection. */
static int32_t netsh_conn_proc(void *arg)
{
    netsh_ctx *c = (netsh_ctx *)arg;
    net_t *net = &c->head.net;
    sock_tcp_ctx_pool *pool = __atomic_load_n(&g_conn_pool, __ATOMIC_ACQUIRE);

    log_verb(TAG, "==>\n");
    c->last_ms = os_mono_ms();
    /* The session keeps the pool's handle: its socket and the stop word that
     * the pool's end sets. */
    os_socket sock = net->u.sock;
    if (dbgsh_srv_ctx_init(&c->sh, net, NET_MODE, (void *)(uintptr_t)sock) == 0) {
        c->sh.end = netsh_end;
        c->stop.check = netsh_too_long;
        c->stop.arg = c;
        net->stop_obj = &c->stop;
        dbgsh_srv_imp(&c->sh);
    }
    sock_tcp_ctx_close(pool, &c->head);
    log_verb(TAG, "<==\n");
    return 0;
}

/* Accepts one connection on the event thread. */
static int netsh_accept_proc(os_socket sock, os_ipaddr *peer, void *arg)
{
    (void)peer;
    sock_tcp_ctx_pool *pool = (sock_tcp_ctx_pool *)arg;

    if (pool && sock_srv_gate_full(&g_gate, sock, sock_tcp_ctx_count(pool),
                                   debug_shell_get_limits().max_clients))
        return -1;
    if (!pool || !sock_tcp_ctx_open(pool, sock)) {
        log_err(TAG, " malloc_ctx error\n");
        os_socket_exit(sock);
        return -1;
    }
    return 0;
}

int debug_shell_server_init(const char *addrs, uint32_t *port)
{
    sock_tcp_ctx_cfg pcfg = {
        .name = "netsh_srv", .ctx_size = (uint32_t)sizeof(netsh_ctx), .proc = netsh_conn_proc};
    sock_tcp_srv_cfg scfg = {};

    if (!port)
        return -1;
    if (!g_pool)
        g_pool = sock_tcp_ctx_init(&pcfg);
    if (!g_pool)
        return -1;
    __atomic_store_n(&g_conn_pool, g_pool, __ATOMIC_RELEASE);
    if (!addrs || !addrs[0])
        addrs = DBGSRV_DEFAULT_ADDRS;
    scfg.name = "netsh";
    scfg.reuse = 1;
    scfg.backlog = DBGSRV_BACKLOG;
    scfg.accept_proc = netsh_accept_proc;
    scfg.arg = g_pool;
    scfg.gate = &g_gate;
    g_server = sock_tcp_server(addrs, *port, &scfg);
    if (!g_server)
        return -1;
    if (*port == 0)
        *port = scfg.bind_port;
    log_dbg(TAG, "netsh listens on [%s] port %u\n", addrs, (unsigned)*port);
    return 0;
}

int debug_shell_server_exit(void)
{
    log_verb(TAG, "==>\n");
    if (g_server) {
        sock_server_close(g_server);
        g_server = NULL;
        sock_srv_gate_flush(&g_gate, debug_shell_get_limits().max_clients);
    }
    if (g_pool) {
        sock_tcp_ctx_exit(g_pool);
        g_pool = NULL;
    }
    return 0;
}
