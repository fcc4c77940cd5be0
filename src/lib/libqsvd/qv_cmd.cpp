/* qv_cmd.cpp -- the qsvp login and session commands: "init", "init2",
 * "init3", "exit", "open" and "close". */
#include "libqsvd/qv_cmd.h"

#include <string.h>

#include <atomic>

#include "libblob/blobmsg.h"
#include "liblog/log2.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpwd/libpwd.h"
#include "libqsvd/qsv.h"
#include "libqsvd/qv_srv.h"

#define TAG "qsvd"

#define QV_PARSE_FAILED 2     /* handler result of a request that cannot be parsed */
#define QV_CLOSE_DENIED -38   /* "Access denied." */

enum { INIT_USER, INIT_PASSWD, INIT_MAX };
enum { INIT2_USER, INIT2_VER, INIT2_MAX };
enum { INIT3_LKEY, INIT3_MAX };
enum { OPEN_PATH, OPEN_MAX };
enum { CLOSE_FD, CLOSE_MAX };

static struct blobmsg_policy init_policy[INIT_MAX];
static struct blobmsg_policy init2_policy[INIT2_MAX];
static struct blobmsg_policy init3_policy[INIT3_MAX];
static struct blobmsg_policy open_policy[OPEN_MAX];
static struct blobmsg_policy close_policy[CLOSE_MAX];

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

/* Parses the received body with policy into tb: 0 when every field is
 * there with its type. */
static int qv_parse(qv_ctx *ctx, const struct blobmsg_policy *policy, int n, struct blob_attr **tb)
{
    uint32_t len;
    const void *body = qv_srv_body(ctx, &len);

    memset(tb, 0, sizeof(*tb) * (size_t)n);
    if (!body)
        return -1;
    return blobmsg_parse_all(policy, n, tb, body, len);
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

/* {"errno", "errno_str"} into the reply buffer; true when built. */
static bool qv_put_errno(qv_ctx *ctx, int32_t err, const char *text)
{
    return blobmsg_add_u32(&ctx->reply, "errno", (uint32_t)err) == 0 &&
           blobmsg_add_string(&ctx->reply, "errno_str", text) == 0;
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

int qv_srv_init(qv_ctx *ctx)
{
    struct blob_attr *tb[INIT_MAX];
    char msg[LIBPWD_MSG_SIZE] = "";
    int ret = qv_parse(ctx, init_policy, INIT_MAX, tb);

    log_verb(TAG, "blobmsg_parse ret=%d\n", ret);
    if (ret != 0)
        return QV_PARSE_FAILED;
    ret = libpwd_check_user_pwd(ctx->ip, qv_str(tb[INIT_USER]),
                                qv_str(tb[INIT_PASSWD]), msg);
    if (ret == 0)
        log_verb(TAG, "krsd init request ok\n");
    bool built = blob_buf_init(&ctx->reply, QVT_REPLY_ID) == 0 &&
                 qv_put_errno(ctx, ret, ret != 0 ? msg : "");
    if (ret == 0)
        ctx->certified = 1;
    return qv_reply(ctx, built);
}

int qv_srv_init2(qv_ctx *ctx)
{
    struct blob_attr *tb[INIT2_MAX];
    char msg[LIBPWD_MSG_SIZE] = "";
    char cert[LIBPWD_CERT_SIZE] = "";
    char key[LIBPWD_KEY_SIZE] = "";
    int32_t ver_out = 0;
    int ret = qv_parse(ctx, init2_policy, INIT2_MAX, tb);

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

int qv_srv_init3(qv_ctx *ctx)
{
    struct blob_attr *tb[INIT3_MAX];
    char msg[LIBPWD_MSG_SIZE] = "";
    int ret = qv_parse(ctx, init3_policy, INIT3_MAX, tb);

    log_verb(TAG, "blobmsg_parse ret=%d\n", ret);
    if (ret != 0)
        return QV_PARSE_FAILED;
    /* Before any "init2" the session has no key: the check refuses (and
     * counts the failure); an empty key must never certify a session. */
    ret = libpwd_check_key(ctx->ip, qv_str(tb[INIT3_LKEY]), ctx->lkey, msg);
    if (ret == 0 && !ctx->lkey[0])
        ret = LIBPWD_WRONG;
    bool built = blob_buf_init(&ctx->reply, QVT_REPLY_ID) == 0 &&
                 qv_put_errno(ctx, ret, ret != 0 ? msg : "");
    if (ret == 0)
        ctx->certified = 1;
    return qv_reply(ctx, built);
}

int qv_srv_exit(qv_ctx *ctx)
{
    log_dbg(TAG, "==>\n");
    return 0;
}

int qv_srv_open(qv_ctx *ctx)
{
    struct blob_attr *tb[OPEN_MAX];
    verr_info *err;
    const char *path, *text = "ok";
    struct qsv_data *data;
    int ret = qv_parse(ctx, open_policy, OPEN_MAX, tb);

    if (ret != 0) {
        log_err(TAG, "parse data error\n");
        return ret;
    }
    path = qv_str(tb[OPEN_PATH]);
    log_dbg(TAG, "path=%s\n", path);
    err = (verr_info *)os_zalloc(sizeof(*err));
    if (!err) {
        log_err(TAG, "reply cannot be built\n");
        return QV_RET_NO_MEMORY;
    }
    /* One data session per session: the earlier one goes first. */
    qv_data_close(ctx);
    data = qsv_open(path, err);
    if (!data) {
        text = verr_msg(err);
        log_err(TAG, "[%s] h=0x%x error: [%s]\n", path, 0, text);
    } else {
        log_info(TAG, "open [%s] ok\n", path);
    }
    ctx->data = data;
    if (data) {
        ctx->data_id = g_data_count.fetch_add(1) + 1;
        ctx->path = os_strdup(path);
    }
    bool built = blob_buf_init(&ctx->reply, QVT_REPLY_ID) == 0 &&
                 qv_put_errno(ctx, data ? 0 : 1, text) &&
                 blobmsg_add_u64(&ctx->reply, "fd", qv_handle(ctx)) == 0;
    os_free(err);
    return qv_reply(ctx, built);
}

int qv_srv_close(qv_ctx *ctx)
{
    struct blob_attr *tb[CLOSE_MAX];
    uint64_t fd;
    int ok = 0;

    if (qv_parse(ctx, close_policy, CLOSE_MAX, tb) != 0)
        return QV_PARSE_FAILED;
    fd = blobmsg_get_u64(tb[CLOSE_FD]);
    /* Handle 0 is "no data session" and never matches. */
    if (fd == 0 || fd != qv_handle(ctx))
        log_err(TAG, "Is not the correct handle\n");
    else
        ok = qv_data_close(ctx) == 0;
    log_dbg(TAG, "close fd=0x%lx errno=%d\n", (unsigned long)fd, ok ? 0 : 1);
    bool built = blob_buf_init(&ctx->reply, QVT_REPLY_ID) == 0 &&
                 qv_put_errno(ctx, ok ? 0 : QV_CLOSE_DENIED, "");
    return qv_reply(ctx, built);
}
