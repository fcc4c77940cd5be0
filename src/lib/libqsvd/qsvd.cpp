/* qsvd.cpp -- the qsvp query server: settings, start and stop, the accept
 * callback, the request loop of every session with its login gate, and the
 * command table. */
#include "libqsvd/qsvd.h"

#include <errno.h>
#include <string.h>

#include "liblog/log2.h"
#include "libnet/sock_srv.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_safe.h"
#include "libpwd/libpwd.h"
#include "libqsvd/qsv.h"
#include "libqsvd/qv_cmd.h"
#include "libqsvd/qv_srv.h"

#define TAG "qsvd"

#define QSVD_SOCK_BUF_SIZE 0x40000
#define QSVD_BACKLOG 100

qsvd_conf_t qsvd_conf;

const qsv_cmd_row qsv_cmd[] = {
    {"open", QSV_CMD_OPEN, qv_srv_open},
    {"close", QSV_CMD_CLOSE, qv_srv_close},
    {"ioctl", QSV_CMD_IOCTL, qv_srv_ioctl},
    {"init", QSV_CMD_INIT, qv_srv_init},
    {"init2", QSV_CMD_INIT2, qv_srv_init2},
    {"init3", QSV_CMD_INIT3, qv_srv_init3},
    {"exit", QSV_CMD_EXIT, qv_srv_exit},
    {NULL, 0xffffffffu, NULL},
};

/* The running server. */
typedef struct qsvd_holder {
    sock_srv *server;
} qsvd_holder;

static qsvd_holder *g_holder;

/* Frees *text and clears it. */
static void qsvd_free_text(char **text)
{
    os_free(*text);
    *text = NULL;
}

int qsvd_init(void)
{
    qsvd_free_text(&qsvd_conf.qsvp_server_addr);
    qsvd_free_text(&qsvd_conf.qsvp_server_user);
    qsvd_free_text(&qsvd_conf.qsvp_server_pwd);
    qsvd_conf.qsvp_server_port = QSVD_PORT;
    qsvd_conf.login_fail_count = 0;
    qsvd_conf.login_fail_wait_m = 0;
    qsvd_conf.io_timeout = 4000;
    qsvd_conf.max_clients = 0;
    qsvd_conf.idle_timeout = 600000;
    qsv_init();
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
    qsvd_free_text(&qsvd_conf.qsvp_server_addr);
    qsvd_free_text(&qsvd_conf.qsvp_server_user);
    qsvd_free_text(&qsvd_conf.qsvp_server_pwd);
    qv_ctx_exit();
    qsv_exit();
    return 0;
}

int qsvd_start_server(void)
{
    libpwd_conf pc = {};
    sock_tcp_srv_cfg cfg = {};
    qsvd_holder *holder;

    pc.user = qsvd_conf.qsvp_server_user;
    pc.pwd = qsvd_conf.qsvp_server_pwd;
    pc.login_fail_count = qsvd_conf.login_fail_count > 0 ? (uint32_t)qsvd_conf.login_fail_count : 0;
    pc.login_fail_wait_m = qsvd_conf.login_fail_wait_m > 0 ? (uint32_t)qsvd_conf.login_fail_wait_m : 0;
    libpwd_init(&pc);
    qv_ctx_init();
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
    holder = (qsvd_holder *)os_zalloc(sizeof(*holder));
    if (holder)
        holder->server = sock_tcp_server(qsvd_conf.qsvp_server_addr, qsvd_conf.qsvp_server_port, &cfg);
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
    }
    libpwd_exit();
    return 0;
}

/* ---- sessions -------------------------------------------------------------- */

int qsv_accept_proc(os_socket sock, os_ipaddr *peer, void *arg)
{
    qv_ctx *ctx;
    os_thread *thread;

    if (qsvd_conf.max_clients != 0 && qv_ctx_count() >= qsvd_conf.max_clients) {
        log_err(TAG, "There are too many connected users please try later [max_clients = %d]\n",
                (int)qsvd_conf.max_clients);
        os_socket_exit(sock);
        return -1;
    }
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

int32_t cli_thread(void *arg)
{
    qv_ctx *ctx = (qv_ctx *)arg;

    ctx->thread_set.wait(0);
    log_dbg(TAG, "ip=[%s]==>\n", ctx->ip);
    for (;;) {
        uint16_t code = 0;
        int ret = qv_srv_recv_request(ctx, &code);
        if (ret != QV_RET_OK) {
            if (qsv_stop_value(ctx)) {
                log_dbg(TAG, "ctx->conn.stop exit\n");
                break;
            }
            if (ret == QV_RET_TIMEOUT)
                continue;
            if (ret == QV_RET_DATA_ERROR)
                log_err(TAG, "ret=%d RET_DATA_ERROR\n", ret);
            else
                log_dbg(TAG, "ret=%d !!!\n", ret);
            break;
        }
        if (!qsv_dispatch(ctx, code))
            break;
    }
    log_dbg(TAG, "cli_thread ctx=%p <==\n", arg);
    /* The shutdown sweep frees a context it has claimed; otherwise the
     * context goes back to the pool here. */
    qv_ctx_release(ctx);
    return 0;
}
