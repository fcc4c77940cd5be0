/* qv_cmd.cpp -- the qsvp commands: the command table and its handlers,
 * the login and session commands "init", "init2", "init3", "exit", "open"
 * and "close", and "ioctl" with its sub-command table. */
#include "libqsvd/qv_cmd.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "libblob/blobmsg.h"
#include "liblog/log2.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/qexpr/qscript.h"
#include "libpwd/libpwd.h"
#include "libqsvd/qsv.h"
#include "libqsvd/qv_srv.h"

#define TAG "qsvd"

#define QV_PARSE_FAILED 2     /* handler result of a request that cannot be parsed */
#define QSV_IOCTL_FAILED 1    /* errno of a refused or failed sub-command */
#define QSV_IOCTL_OLDER 2     /* errno of result 1 */
#define QSV_NO_MEMORY "out of memory" /* the reason of a request that found no memory */

/* The handlers: the send result (0 sent, non-zero not sent), or 2 ("open":
 * the parse result) when the request could not be parsed. */
static int qv_srv_init(qv_ctx *ctx);
static int qv_srv_init2(qv_ctx *ctx);
static int qv_srv_init3(qv_ctx *ctx);
static int qv_srv_exit(qv_ctx *ctx);
static int qv_srv_open(qv_ctx *ctx);
static int qv_srv_close(qv_ctx *ctx);

/* The "ioctl" handler: the send result; the negative parse result (no
 * reply); QV_RET_PACK_ERROR (7) when the answer cannot be packed (no codec
 * chosen yet): no reply then. A request that finds no memory (for its
 * record, its output buffer or its answer) is answered as failed, "out of
 * memory" without output; QV_RET_NO_MEMORY (5) when not even that reply
 * can be built. */
static int qv_srv_ioctl(qv_ctx *ctx);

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

enum { INIT_USER, INIT_PASSWD, INIT_MAX };
enum { INIT2_USER, INIT2_VER, INIT2_MAX };
enum { INIT3_LKEY, INIT3_MAX };
enum { OPEN_PATH, OPEN_MAX };
enum { CLOSE_FD, CLOSE_MAX };
enum { IOCTL_FD, IOCTL_CMD, IOCTL_DATA, IOCTL_OLEN, IOCTL_MAX };

static struct blobmsg_policy init_policy[INIT_MAX];
static struct blobmsg_policy init2_policy[INIT2_MAX];
static struct blobmsg_policy init3_policy[INIT3_MAX];
static struct blobmsg_policy open_policy[OPEN_MAX];
static struct blobmsg_policy close_policy[CLOSE_MAX];
static struct blobmsg_policy ioctl_policy[IOCTL_MAX];

void qv_init_init(void)
{
    init_policy[INIT_USER] = {.name = "user", .type = BLOBMSG_TYPE_STRING};
    init_policy[INIT_PASSWD] = {.name = "passwd", .type = BLOBMSG_TYPE_STRING};
}

void qv_init2_init(void)
{
    init2_policy[INIT2_USER] = {.name = "user", .type = BLOBMSG_TYPE_STRING};
    init2_policy[INIT2_VER] = {.name = "ver", .type = BLOBMSG_TYPE_INT32};
}

void qv_init3_init(void)
{
    init3_policy[INIT3_LKEY] = {.name = "lkey", .type = BLOBMSG_TYPE_STRING};
}

void qv_exit_init(void)
{
}

void qv_open_init(void)
{
    open_policy[OPEN_PATH] = {.name = "path", .type = BLOBMSG_TYPE_STRING};
}

void qv_close_init(void)
{
    close_policy[CLOSE_FD] = {.name = "fd", .type = BLOBMSG_TYPE_INT64};
}

void qv_ioctl_init(void)
{
    ioctl_policy[IOCTL_FD] = {.name = "fd", .type = BLOBMSG_TYPE_INT64};
    ioctl_policy[IOCTL_CMD] = {.name = "cmd", .type = BLOBMSG_TYPE_INT32};
    ioctl_policy[IOCTL_DATA] = {.name = "data", .type = BLOBMSG_TYPE_BINARY};
    ioctl_policy[IOCTL_OLEN] = {.name = "olen", .type = BLOBMSG_TYPE_INT32};
}

/* The string value of a parsed field ("" when it is none). */
static const char *qv_str(const struct blob_attr *attr)
{
    const char *s = attr ? blobmsg_get_string(attr) : NULL;
    return s ? s : "";
}

/* Sends the reply built by ok (false: the answer could not be built, and
 * nothing is sent). */
static int qv_reply(qv_ctx *ctx, bool ok)
{
    if (!ok) {
        log_err(TAG, "reply cannot be built\n");
        return QV_RET_NO_MEMORY;
    }
    return qv_srv_send_request(ctx);
}

/* Data sessions opened so far by the process: the next one's handle is
 * the count after it, so handles are small numbers, never 0 and never
 * the same twice, and tell a client nothing about the server's memory. */
static std::atomic<uint64_t> g_data_count{0};

/* The data session's handle as the client sees it (0: none). */
static uint64_t qv_handle(const qv_ctx *ctx)
{
    return ctx->data ? ctx->data_id : 0;
}

/* Closes the open data session, if any, and forgets its path. 0, or the
 * negative result of the close. */
static int qv_data_close(qv_ctx *ctx)
{
    int ret = 0;

    if (ctx->data)
        ret = qsv_close(ctx->data);
    ctx->data = NULL;
    ctx->data_id = 0;
    os_free(ctx->path);
    ctx->path = NULL;
    return ret < 0 ? ret : 0;
}

static int qv_srv_init(qv_ctx *ctx)
{
    struct blob_attr *tb[INIT_MAX];
    char msg[LIBPWD_MSG_SIZE] = "";
    int ret = qv_srv_parse(ctx, init_policy, INIT_MAX, tb);

    log_verb(TAG, "blobmsg_parse ret=%d\n", ret);
    if (ret != 0)
        return QV_PARSE_FAILED;
    ret = libpwd_check_user_pwd(ctx->ip, qv_str(tb[INIT_USER]),
                                qv_str(tb[INIT_PASSWD]), msg);
    if (ret == 0)
        log_verb(TAG, "krsd init request ok\n");
    bool built = qv_reply_errno(ctx, ret, ret != 0 ? msg : "");
    if (ret == 0)
        ctx->certified = 1;
    return qv_reply(ctx, built);
}

static int qv_srv_init2(qv_ctx *ctx)
{
    struct blob_attr *tb[INIT2_MAX];
    char msg[LIBPWD_MSG_SIZE] = "";
    char cert[LIBPWD_CERT_SIZE] = "";
    char key[LIBPWD_KEY_SIZE] = "";
    int32_t ver_out = 0;
    int ret = qv_srv_parse(ctx, init2_policy, INIT2_MAX, tb);

    log_verb(TAG, "blobmsg_parse ret=%d\n", ret);
    if (ret != 0)
        return QV_PARSE_FAILED;
    ret = libpwd_user_get_cert(ctx->ip, (int32_t)blobmsg_get_u32(tb[INIT2_VER]), &ver_out,
                               qv_str(tb[INIT2_USER]), cert, sizeof(cert), key,
                               sizeof(key), msg);
    if (ret == 0)
        memcpy(ctx->lkey, key, sizeof(ctx->lkey));
    bool built = blob_buf_init(&ctx->reply, QVT_REPLY_ID) == 0 &&
                 blobmsg_add_u32(&ctx->reply, "ver", (uint32_t)ver_out) == 0 &&
                 blobmsg_add_u32(&ctx->reply, "errno", (uint32_t)ret) == 0 &&
                 blobmsg_add_string(&ctx->reply, "cert", ret == 0 ? cert : "") == 0 &&
                 blobmsg_add_string(&ctx->reply, "errno_str", ret == 0 ? "" : msg) == 0;
    return qv_reply(ctx, built);
}

static int qv_srv_init3(qv_ctx *ctx)
{
    struct blob_attr *tb[INIT3_MAX];
    char msg[LIBPWD_MSG_SIZE] = "";
    int ret = qv_srv_parse(ctx, init3_policy, INIT3_MAX, tb);

    log_verb(TAG, "blobmsg_parse ret=%d\n", ret);
    if (ret != 0)
        return QV_PARSE_FAILED;
    /* Before any "init2" the session has no key: the check refuses (and
     * counts the failure); an empty key must never certify a session. */
    ret = libpwd_check_key(ctx->ip, qv_str(tb[INIT3_LKEY]), ctx->lkey, msg);
    if (ret == 0 && !ctx->lkey[0])
        ret = LIBPWD_WRONG;
    bool built = qv_reply_errno(ctx, ret, ret != 0 ? msg : "");
    if (ret == 0)
        ctx->certified = 1;
    return qv_reply(ctx, built);
}

static int qv_srv_exit(qv_ctx *ctx)
{
    log_dbg(TAG, "==>\n");
    return 0;
}

static int qv_srv_open(qv_ctx *ctx)
{
    struct blob_attr *tb[OPEN_MAX];
    verr_info *err;
    const char *path, *text = "ok";
    struct qsv_data *data;
    int ret = qv_srv_parse(ctx, open_policy, OPEN_MAX, tb);

    if (ret != 0) {
        log_err(TAG, "parse data error\n");
        return ret;
    }
    path = qv_str(tb[OPEN_PATH]);
    log_dbg(TAG, "path=%s\n", path);
    err = (verr_info *)os_zalloc(sizeof(*err));
    /* One data session per session: the earlier one goes first. */
    qv_data_close(ctx);
    data = err ? qsv_open(path, err) : NULL;
    if (!data) {
        text = err ? verr_msg(err) : QSV_NO_MEMORY;
        log_err(TAG, "[%s] h=0x%x error: [%s]\n", path, 0, text);
    } else {
        log_info(TAG, "open [%s] ok\n", path);
    }
    ctx->data = data;
    if (data) {
        ctx->data_id = g_data_count.fetch_add(1) + 1;
        ctx->path = os_strdup(path);
    }
    /* a full budget is told apart from a failed open */
    int eno = data ? 0 : err && err->code == QSV_ERR_BUDGET ? QSV_ERR_BUDGET : 1;
    bool built = qv_reply_errno(ctx, eno, text) &&
                 blobmsg_add_u64(&ctx->reply, "fd", qv_handle(ctx)) == 0;
    os_free(err);
    return qv_reply(ctx, built);
}

static int qv_srv_close(qv_ctx *ctx)
{
    struct blob_attr *tb[CLOSE_MAX];
    uint64_t fd;
    int ok = 0;

    if (qv_srv_parse(ctx, close_policy, CLOSE_MAX, tb) != 0)
        return QV_PARSE_FAILED;
    fd = blobmsg_get_u64(tb[CLOSE_FD]);
    /* Handle 0 is "no data session" and never matches. */
    if (fd == 0 || fd != qv_handle(ctx))
        log_err(TAG, "Is not the correct handle\n");
    else
        ok = qv_data_close(ctx) == 0;
    log_dbg(TAG, "close fd=0x%lx errno=%d\n", (unsigned long)fd, ok ? 0 : 1);
    bool built = qv_reply_errno(ctx, ok ? 0 : VERR_ACCESS_DENIED, "");
    return qv_reply(ctx, built);
}

/* ---- "ioctl" ---- */

/* One ioctl request on its way through a sub-command. */
typedef struct qsv_ioctl_req {
    qv_ctx *ctx;
    qsv_data *data;      /* the session's data session (checked) */
    const char *arg;     /* the argument text, NUL-terminated */
    int32_t cmd;
    char *obuf;          /* the zero-filled output buffer, or NULL */
    int olen;            /* its size */
    const char *out;     /* the output */
    uint64_t out_len;
    char msg[QSCRIPT_ERR_SIZE]; /* the reason of a failure */
} qsv_ioctl_req;

/* A sub-command: 0 done, 1 not supported by this side, negative failed
 * (reason in r->msg). */
typedef int (*qsv_ioctl_fn)(qsv_ioctl_req *r);

static int ioctl_pack(qsv_ioctl_req *r)
{
    sdcomp *comp = &r->ctx->comp;
    size_t n = strlen(r->arg);

    log_dbg(TAG, "IOCTL_PACK pack_name=[%s]\n", r->arg);
    /* A name that does not fit leaves it empty: the id chosen before. */
    memset(comp->name, 0, sizeof(comp->name));
    if (n < sizeof(comp->name))
        memcpy(comp->name, r->arg, n);
    /* Reopening drops the output buffer: nothing may use it from here. */
    r->obuf = NULL;
    int ret = sdcomp_open(comp);
    if (ret != 0) {
        log_dbg(TAG, "sdcomp_open [%s] failed ret=%d\n", comp->name, ret);
        snprintf(r->msg, sizeof(r->msg), "sdcomp_open failed");
        return -1;
    }
    return 0;
}

static int ioctl_column_info(qsv_ioctl_req *r)
{
    r->out = qsv_get_column_info(r->data);
    r->out_len = strlen(r->out) + 1;
    return 0;
}

static int ioctl_set_filter(qsv_ioctl_req *r)
{
    int ret = qsv_set_filter(r->data, r->arg, r->msg);
    r->out = r->obuf;
    r->out_len = (uint64_t)r->olen;
    return ret;
}

static int ioctl_get_filter(qsv_ioctl_req *r)
{
    r->out = r->obuf;
    r->out_len = (uint64_t)r->olen;
    return qsv_get_filter(r->data);
}

static int ioctl_get_ready(qsv_ioctl_req *r)
{
    r->out = r->obuf;
    r->out_len = (uint64_t)r->olen;
    return qsv_get_ready(r->data, r->obuf, r->olen, r->msg);
}

static int ioctl_item_count(qsv_ioctl_req *r)
{
    r->out = r->obuf;
    r->out_len = (uint64_t)r->olen;
    return qsv_get_item_count(r->data, r->obuf, r->olen, r->msg);
}

static int ioctl_item_info(qsv_ioctl_req *r)
{
    r->out = qsv_get_item_info(r->data, r->arg, &r->out_len);
    if (!r->out) {
        snprintf(r->msg, sizeof(r->msg), "answer longer than %u bytes", qsv_out_max);
        return -1;
    }
    return 0;
}

static int ioctl_refused(qsv_ioctl_req *r)
{
    snprintf(r->msg, sizeof(r->msg), "cmd=%d unsupported command", (int)r->cmd);
    return -1;
}

/* The sub-commands; need_data: works on the session's data session. */
typedef struct qsv_ioctl_row {
    int32_t cmd;
    uint8_t need_data;
    qsv_ioctl_fn fn;
} qsv_ioctl_row;

static const qsv_ioctl_row qsv_ioctl_table[] = {
    {QSV_IOCTL_PACK, 0, ioctl_pack},
    {QSV_IOCTL_COLUMN_INFO, 1, ioctl_column_info},
    {QSV_IOCTL_SET_FILTER, 1, ioctl_set_filter},
    {QSV_IOCTL_GET_FILTER, 0, ioctl_get_filter},
    {QSV_IOCTL_GET_READY, 1, ioctl_get_ready},
    {QSV_IOCTL_ITEM_COUNT, 1, ioctl_item_count},
    {QSV_IOCTL_ITEM_INFO, 1, ioctl_item_info},
};

static const qsv_ioctl_row *qsv_ioctl_find(int32_t cmd)
{
    for (const qsv_ioctl_row &row : qsv_ioctl_table)
        if (row.cmd == cmd)
            return &row;
    return NULL;
}

/* Runs the sub-command of r: its result. */
static int qsv_ioctl_run(qsv_ioctl_req *r, uint64_t fd)
{
    const qsv_ioctl_row *row = qsv_ioctl_find(r->cmd);

    if (!row)
        return ioctl_refused(r);
    if (row->need_data) {
        /* No data session is never the correct one, whatever fd says. */
        if (!r->ctx->data || fd != r->ctx->data_id) {
            log_err(TAG, "Is not the correct handle\n");
            snprintf(r->msg, sizeof(r->msg), "Is not the correct handle");
            return -1;
        }
        r->data = r->ctx->data;
    }
    return row->fn(r);
}

/* Builds the reply of sub-command cmd with result ret (1: not supported
 * here, negative: failed for the reason text) and, for 0, the output out
 * of len bytes, and sends it. The send result; QV_RET_NO_MEMORY when the
 * reply cannot be built, QV_RET_PACK_ERROR when the output cannot be
 * packed (no reply either way). */
static int qsv_ioctl_send(qv_ctx *ctx, int32_t cmd, int ret, const char *text, const char *out,
                          uint64_t len)
{
    int32_t err = 0;
    void *dst = NULL;

    if (ret != 0) {
        err = ret == 1 ? QSV_IOCTL_OLDER : QSV_IOCTL_FAILED;
        text = ret == 1 ? "unsupported commands, Please update" : text;
        out = NULL;
        len = 0;
    } else {
        text = "";
    }
    uint32_t bound = sdcomp_bound((uint32_t)len);
    struct blob_attr *attr = NULL;
    if (qv_reply_errno(ctx, err, text) && blobmsg_add_u32(&ctx->reply, "olen", (uint32_t)len) == 0)
        attr = blobmsg_new_binary(&ctx->reply, "data", (int)bound, &dst);
    if (!attr) {
        log_dbg(TAG, "blobmsg_alloc_binary_buffer failed\n");
        return QV_RET_NO_MEMORY;
    }
    int n;
    /* A failed codec choice is still answered: its empty output needs no
     * codec. */
    if (!ctx->comp.inst && cmd == QSV_IOCTL_PACK && ret != 0)
        n = 0;
    else
        n = sdcomp_pack(&ctx->comp, out, (int)len, dst, (int)bound);
    if (n < 0) {
        log_dbg(TAG, "sdcomp_pack failed\n");
        return QV_RET_PACK_ERROR;
    }
    blobmsg_set_binary_len(&ctx->reply, attr, n);
    return qv_srv_send_request(ctx);
}

/* Sends the reply of result ret (qsv_ioctl_send); an answer that finds no
 * memory is answered as failed, "out of memory" without output, so that
 * a session short of memory still hears why. */
static int qsv_ioctl_reply(qv_ctx *ctx, int32_t cmd, int ret, const char *text, const char *out,
                           uint64_t len)
{
    int rc = qsv_ioctl_send(ctx, cmd, ret, text, out, len);

    if (rc != QV_RET_NO_MEMORY)
        return rc;
    log_err(TAG, "ioctl cmd=%d error: %s\n", (int)cmd, QSV_NO_MEMORY);
    return qsv_ioctl_send(ctx, cmd, -1, QSV_NO_MEMORY, NULL, 0);
}

static int qv_srv_ioctl(qv_ctx *ctx)
{
    struct blob_attr *tb[IOCTL_MAX];
    qsv_ioctl_req *r = NULL;
    char *arg = NULL;
    int32_t cmd;
    int ret;

    log_verb(TAG, "==>\n");
    ret = qv_srv_parse(ctx, ioctl_policy, IOCTL_MAX, tb);
    if (ret != 0) {
        log_err(TAG, "blobmsg_parse ret=%d\n", ret);
        return ret < 0 ? ret : -1;
    }
    cmd = (int32_t)blobmsg_get_u32(tb[IOCTL_CMD]);
    r = (qsv_ioctl_req *)os_zalloc(sizeof(*r));
    /* The argument is read as text, but only within its value. */
    uint32_t dlen = blobmsg_data_len(tb[IOCTL_DATA]);
    const char *dval = (const char *)blobmsg_data(tb[IOCTL_DATA]);
    arg = (char *)os_malloc((size_t)dlen + 1);
    if (!r || !arg) {
        ret = qsv_ioctl_reply(ctx, cmd, -1, QSV_NO_MEMORY, NULL, 0);
        goto out;
    }
    memcpy(arg, dval, dlen);
    arg[dlen] = 0;
    r->ctx = ctx;
    r->arg = arg;
    r->cmd = cmd;
    r->olen = (int32_t)blobmsg_get_u32(tb[IOCTL_OLEN]);
    if (r->olen < 0 || (uint32_t)r->olen > qsv_out_max) {
        snprintf(r->msg, sizeof(r->msg), "olen=%d out of range", r->olen);
        ret = qsv_ioctl_reply(ctx, cmd, -1, r->msg, NULL, 0);
        goto out;
    }
    if (r->olen != 0) {
        r->obuf = (char *)zcomp_alloc_align_pagesize(&ctx->comp, (uint32_t)r->olen);
        if (!r->obuf) {
            log_dbg(TAG, "sdcomp_alloc_align_pagesize failed\n");
            ret = qsv_ioctl_reply(ctx, cmd, -1, QSV_NO_MEMORY, NULL, 0);
            goto out;
        }
        /* The buffer is reused: nothing of an earlier answer may leak. */
        memset(r->obuf, 0, (size_t)r->olen);
    }
    ret = qsv_ioctl_run(r, blobmsg_get_u64(tb[IOCTL_FD]));
    if (ret == 0 && r->out_len > qsv_out_max) {
        snprintf(r->msg, sizeof(r->msg), "answer longer than %u bytes", qsv_out_max);
        ret = -1;
    }
    ret = qsv_ioctl_reply(ctx, cmd, ret, r->msg, r->out, r->out_len);
out:
    os_free(arg);
    os_free(r);
    return ret;
}
