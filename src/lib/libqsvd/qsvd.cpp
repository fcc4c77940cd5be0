/* qsvd.cpp -- the qsvp query server: settings, start and stop, the accept
 * callback, and the request loop of every session with its login gate and
 * its dispatch through the command table. */
#include "libqsvd/qsvd.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <string_view>

#include "liblog/log2.h"
#include "liblog/log_rate.h"
#include "libnet/sock_srv.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_safe.h"
#include "libpwd/libpwd.h"
#include "libqsvd/qsv.h"
#include "libqsvd/qv_srv.h"

#define TAG "qsvd"

#define QSVD_SOCK_BUF_SIZE 0x40000
#define QSVD_BACKLOG 100

qsvd_conf_t qsvd_conf;

/* The running server. */
typedef struct qsvd_holder {
    sock_srv *server;
} qsvd_holder;

static qsvd_holder *g_holder;

/* The listener's refusals: connections beyond the client limit, sessions
 * ended for not logging in in time (each logged at most once a second). */
static sock_srv_gate g_gate = {
    TAG, "There are too many connected users please try later [max_clients = %d]\n"};

int qsvd_init(void)
{
    os_strset(&qsvd_conf.qsvp_server_addr, NULL);
    os_strset(&qsvd_conf.qsvp_server_user, NULL);
    os_strset(&qsvd_conf.qsvp_server_pwd, NULL);
    qsvd_conf.qsvp_server_port = QSVD_PORT;
    qsvd_conf.login_fail_count = 0;
    qsvd_conf.login_fail_wait_m = 0;
    qsvd_conf.io_timeout = 4000;
    qsvd_conf.max_clients = QSVD_MAX_CLIENTS;
    qsvd_conf.idle_timeout = 600000;
    qsvd_conf.login_timeout = QSVD_LOGIN_TIMEOUT;
    qsvd_conf.list_memory_mb = qsv_list_memory_default();
    qsv_init();
    qsv_set_list_memory_mb(qsvd_conf.list_memory_mb);
    qv_open_init();
    qv_close_init();
    qv_init_init();
    qv_init2_init();
    qv_init3_init();
    qv_exit_init();
    qv_ioctl_init();
    return 0;
}

int qsvd_exit(void)
{
    os_strset(&qsvd_conf.qsvp_server_addr, NULL);
    os_strset(&qsvd_conf.qsvp_server_user, NULL);
    os_strset(&qsvd_conf.qsvp_server_pwd, NULL);
    qv_ctx_exit();
    qsv_exit();
    return 0;
}

/* 1 when the configured setting text is there and not empty. */
static int qsvd_conf_set(const char *text)
{
    return text && text[0];
}

/* The warn line of a server that listens on loopback only (on addrs):
 * what is missing, and how to open the server up. */
static void qsvd_warn_loopback_only(const char *addrs)
{
    if (!qsvd_conf_set(qsvd_conf.qsvp_server_user))
        log_warn(TAG,
                 "qsvp has no user: listening on [%s] only; set qsvp_server_user and "
                 "qsvp_server_pwd in [qsvd] to listen on other addresses\n",
                 addrs);
    else
        log_warn(TAG,
                 "qsvp user %s has no password: listening on [%s] only; set qsvp_server_pwd "
                 "in [qsvd] of the ini file to listen on other addresses\n",
                 qsvd_conf.qsvp_server_user, addrs);
}

const char *qsvd_listen_addrs(char *out, size_t size)
{
    const char *conf = qsvd_conf.qsvp_server_addr ? qsvd_conf.qsvp_server_addr : "";
    std::string_view rest(conf);
    size_t len = 0;

    if (qsvd_conf_set(qsvd_conf.qsvp_server_user) && qsvd_conf_set(qsvd_conf.qsvp_server_pwd))
        return conf;
    if (!out || size == 0)
        return "";
    out[0] = 0;
    /* Without a user or its password: the loopback pieces of the list, in
     * its order. */
    while (!rest.empty()) {
        std::string_view piece = sock_addr_list_next(&rest);
        if (!os_ipaddr_ip_cstr_is_loopback(std::string(piece).c_str()) ||
            len + piece.size() + 2 > size)
            continue;
        if (len)
            out[len++] = ';';
        memcpy(out + len, piece.data(), piece.size());
        len += piece.size();
        out[len] = 0;
    }
    if (!len)
        str_safecopy_trunc(out, size, QSVD_LOOPBACK_ADDRS);
    qsvd_warn_loopback_only(out);
    return out;
}

int qsvd_start_server(uint32_t list_mb, uint64_t region_bytes)
{
    libpwd_conf pc = {};
    sock_tcp_srv_cfg cfg = {};
    qsvd_holder *holder;
    char addrs[1024];

    pc.user = qsvd_conf.qsvp_server_user;
    pc.pwd = qsvd_conf.qsvp_server_pwd;
    pc.login_fail_count = qsvd_conf.login_fail_count > 0 ? (uint32_t)qsvd_conf.login_fail_count : 0;
    pc.login_fail_wait_m = qsvd_conf.login_fail_wait_m > 0 ? (uint32_t)qsvd_conf.login_fail_wait_m : 0;
    libpwd_init(&pc);
    qv_ctx_set_idle_timeout(qsvd_conf.idle_timeout);
    qv_ctx_init();
    qsv_give_back_start();
    qsv_set_list_memory_mb(list_mb);
    qsv_region_reserve(region_bytes);
    if (g_holder) {
        log_err(TAG, "qsv server is running\n");
        return 0;
    }
    cfg.name = "qsv";
    cfg.reuse = 1;
    cfg.recv_buf_size = QSVD_SOCK_BUF_SIZE;
    cfg.send_buf_size = QSVD_SOCK_BUF_SIZE;
    cfg.backlog = QSVD_BACKLOG;
    cfg.accept_proc = qsv_accept_proc;
    cfg.gate = &g_gate;
    holder = (qsvd_holder *)os_zalloc(sizeof(*holder));
    if (holder)
        holder->server = sock_tcp_server(qsvd_listen_addrs(addrs, sizeof(addrs)),
                                         qsvd_conf.qsvp_server_port, &cfg);
    if (!holder || !holder->server) {
        log_err(TAG, "qsv_server_start failed\n");
        os_free(holder);
        return -1;
    }
    g_holder = holder;
    return 0;
}

int qsvd_stop_server(void)
{
    if (g_holder) {
        sock_server_close(g_holder->server);
        os_free(g_holder);
        g_holder = NULL;
        sock_srv_gate_flush(&g_gate, qsvd_conf.max_clients);
    }
    libpwd_exit();
    return 0;
}

int qsvd_end_sessions(void)
{
    qsv_stop_readers(QSVD_READERS_WAIT_MS);
    qv_ctx_end_all();
    return 0;
}

/* ---- sessions -------------------------------------------------------------- */

int qsv_accept_proc(os_socket sock, os_ipaddr *peer, void *arg)
{
    qv_ctx *ctx;
    os_thread *thread;

    if (sock_srv_gate_full(&g_gate, sock, qv_ctx_count(), qsvd_conf.max_clients))
        return -1;
    ctx = qv_ctx_alloc();
    if (!ctx) {
        log_err(TAG, " malloc_ctx error\n");
        os_socket_exit(sock);
        return -1;
    }
    if (peer) {
        ctx->peer = *peer;
        os_ipaddr_ip_cstr(peer, ctx->ip, sizeof(ctx->ip));
    }
    ctx->conn.type = NET_TYPE_TCP;
    ctx->conn.u.sock = sock;
    ctx->conn.timeout = qsvd_conf.io_timeout;
    /* the login time-out is real time, whatever clock the idle check is given */
    if (qsvd_conf.login_timeout)
        ctx->login_by_ms = os_mono_ms() + qsvd_conf.login_timeout;
    qv_ctx_touch(ctx);
    thread = os_thread_init("qsv_cli", cli_thread, ctx, 0);
    if (!thread) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "os_thread_init error: ");
        qv_ctx_free(ctx); /* closes the socket with the connection */
        return -1;
    }
    ctx->thread = thread;
    ctx->thread_set.store(1);
    ctx->thread_set.notify_all();
    return 0;
}

/* The command row of code, or NULL. */
static const qsv_cmd_row *qsv_cmd_find(uint32_t code)
{
    for (const qsv_cmd_row *row = qsv_cmd; row->name; row++)
        if (row->code == code)
            return row;
    return NULL;
}

static bool qsv_is_login(uint32_t code)
{
    return code == QSV_CMD_INIT || code == QSV_CMD_INIT2 || code == QSV_CMD_INIT3;
}

/* Passes one received request through the gate and the table. true while
 * the session goes on. */
static bool qsv_dispatch(qv_ctx *ctx, uint16_t code)
{
    const qsv_cmd_row *row = qsv_cmd_find(code);

    if (!ctx->certified && !qsv_is_login(code)) {
        log_err(TAG, "ip=%s cmd=%s error: need to be certified first \n", ctx->ip,
                row ? row->name : "");
        return false;
    }
    if (!row) {
        qv_send_error(ctx, 1, "unsupported commands");
        log_err(TAG, "error: unsupported code = %d\n", (int)code);
        return true;
    }
    log_verb(TAG, "cmd=%s\n", row->name);
    qv_ctx_touch(ctx);
    return !(row->handler(ctx) == 0 && code == QSV_CMD_EXIT);
}

/* True when the session was asked to stop. */
static uint32_t qsv_stop_value(qv_ctx *ctx)
{
    return __atomic_load_n(&ctx->conn.stop, __ATOMIC_ACQUIRE);
}

/* Sets the wait of the next read: before the login at most the time left
 * to log in. false when that time is over (the session ends). */
static bool qsv_login_wait(qv_ctx *ctx)
{
    uint64_t now;

    ctx->conn.timeout = qsvd_conf.io_timeout;
    if (ctx->certified || !ctx->login_by_ms)
        return true;
    now = os_mono_ms();
    if (now >= ctx->login_by_ms) {
        LOG_RATE(&g_gate.late, LOG2_WARN, TAG, "ip=%s not logged in within %u ms, session ended\n",
                 ctx->ip, (unsigned)qsvd_conf.login_timeout);
        return false;
    }
    if (ctx->login_by_ms - now < ctx->conn.timeout)
        ctx->conn.timeout = (uint32_t)(ctx->login_by_ms - now);
    return true;
}

int qsvd_serve_one(qv_ctx *ctx, net_t *in)
{
    uint16_t code = 0;

    if (!qsv_login_wait(ctx))
        return QSVD_TURN_END;
    int ret = qv_srv_recv_from(ctx, in, &code);
    if (ret != QV_RET_OK) {
        if (qsv_stop_value(ctx)) {
            log_dbg(TAG, "ctx->conn.stop exit\n");
            return QSVD_TURN_END;
        }
        if (ret == QV_RET_TIMEOUT)
            return QSVD_TURN_IDLE;
        if (ret == QV_RET_DATA_ERROR)
            log_err(TAG, "ret=%d RET_DATA_ERROR\n", ret);
        else
            log_dbg(TAG, "ret=%d !!!\n", ret);
        return QSVD_TURN_END;
    }
    if (!qsv_dispatch(ctx, code))
        return QSVD_TURN_END;
    qv_ctx_trim(ctx);
    return QSVD_TURN_GO_ON;
}

int32_t cli_thread(void *arg)
{
    qv_ctx *ctx = (qv_ctx *)arg;

    ctx->thread_set.wait(0);
    /* A session reads records for its viewer: the intake and the writer
     * come first. Threads it starts inherit this. */
    qsv_reader_thread();
    log_dbg(TAG, "ip=[%s]==>\n", ctx->ip);
    while (qsvd_serve_one(ctx, &ctx->conn) != QSVD_TURN_END)
        ;
    log_dbg(TAG, "cli_thread ctx=%p <==\n", arg);
    /* The shutdown sweep frees a context it has claimed; otherwise the
     * context goes back to the pool here. */
    qv_ctx_release(ctx);
    return 0;
}
