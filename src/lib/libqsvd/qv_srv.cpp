/* qv_srv.cpp -- qsvp frames: the receive path with its checks and buffer
 * growth, the one body parser and reply start of all commands, and the
 * reply writer with the process-wide sequence counter. */
#include "libqsvd/qv_srv.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include "libblob/blobmsg.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"

#define TAG "qsvd"

uint32_t qvt_max_len = QVT_MAX_LEN;

/* Frames sent so far by the whole process; the next one carries +1. */
static std::atomic<uint32_t> g_seq{0};

/* Makes room for need bytes in the receive buffer: a larger zero-filled
 * buffer replaces a smaller one. 0, or QV_RET_NO_MEMORY. */
static int recv_buf_reserve(qv_ctx *ctx, uint32_t need)
{
    uint8_t *buf;

    if (ctx->recv_buf && ctx->recv_cap >= need)
        return QV_RET_OK;
    buf = (uint8_t *)os_zalloc(need);
    if (!buf) {
        log_err(TAG, "malloc %d failed\n", (int)need);
        return QV_RET_NO_MEMORY;
    }
    os_free(ctx->recv_buf);
    ctx->recv_buf = buf;
    ctx->recv_cap = need;
    return QV_RET_OK;
}

int qv_srv_recv_request(qv_ctx *ctx, uint16_t *code)
{
    return qv_srv_recv_from(ctx, &ctx->conn, code);
}

int qv_srv_recv_from(qv_ctx *ctx, net_t *in, uint16_t *code)
{
    uint8_t head[QVT_HEAD_LEN + 4];
    uint32_t raw, padded;
    int64_t n;
    int ret;

    n = net_read(in, head, sizeof(head));
    if (n < 0)
        return QV_RET_NET_ERROR;
    if (n == 0)
        return QV_RET_TIMEOUT;
    if (n != (int64_t)sizeof(head)) {
        log_err(TAG, "recv head_data len=%d need=%d\n", (int)n, (int)sizeof(head));
        return QV_RET_LEN_ERROR;
    }
    if (head[0] != 'Q' || head[1] != 'V' || head[2] != 'T') {
        log_err(TAG, "magic error %02x %02x %02x\n", head[0], head[1], head[2]);
        return QV_RET_DATA_ERROR;
    }
    ctx->ver = head[3];
    *code = blob_be16(head + 4);
    ctx->seq = blob_be16(head + 6);
    raw = blob_be32(head + QVT_HEAD_LEN) & BLOB_ATTR_LEN_MASK;
    padded = (raw + 3) & ~3u;
    if (padded < QVT_MIN_LEN) {
        log_err(TAG, "recv_len=%d < 4\n", (int)padded);
        return QV_RET_LEN_ERROR;
    }
    if (padded > qvt_max_len) {
        log_err(TAG, "recv_len=%d >= %d\n", (int)padded, (int)qvt_max_len);
        return QV_RET_LEN_ERROR;
    }
    if (!ctx->certified && padded > QVT_LOGIN_MAX_LEN) {
        log_err(TAG, "recv_len=%d >= %d\n", (int)padded, QVT_LOGIN_MAX_LEN);
        return QV_RET_LEN_ERROR;
    }
    ret = recv_buf_reserve(ctx, padded + 4);
    if (ret != QV_RET_OK)
        return ret;
    if (padded > 4) {
        n = net_read(in, ctx->recv_buf + 4, padded - 4);
        if (n < 0) {
            log_err(TAG, "net_read len=%d error: [%s]\n", (int)(padded - 4), strerror(errno));
            return QV_RET_NET_ERROR;
        }
        if (n != (int64_t)(padded - 4)) {
            log_err(TAG, "net_read len=%d need=%d\n", (int)n, (int)(padded - 4));
            return QV_RET_LEN_ERROR;
        }
    }
    memcpy(ctx->recv_buf, head + QVT_HEAD_LEN, 4);
    ctx->recv_len = padded;
    return QV_RET_OK;
}

/* The payload of the received body (the blobmsg fields) and its length:
 * raw length - 4, or 0 for a raw length below 4. */
static const void *qv_srv_body(const qv_ctx *ctx, uint32_t *len)
{
    /* blob_len is 0 for a raw length below 4: such a body has no fields. */
    *len = ctx->recv_buf ? blob_len((const struct blob_attr *)ctx->recv_buf) : 0;
    return ctx->recv_buf ? ctx->recv_buf + 4 : NULL;
}

int qv_srv_parse(const qv_ctx *ctx, const struct blobmsg_policy *policy, int n,
                 struct blob_attr **tb)
{
    uint32_t len;
    const void *body = qv_srv_body(ctx, &len);

    memset(tb, 0, sizeof(*tb) * (size_t)n);
    if (!body)
        return -1;
    return blobmsg_parse_all(policy, n, tb, body, len);
}

/* Writes one reply frame whose body is attr of padded length len: the
 * head and the body's header word in one 12-byte write, then the rest.
 * The results of qv_srv_send_request. */
static int send_request(net_t *conn, const struct blob_attr *attr, int len)
{
    uint8_t head[QVT_HEAD_LEN + 4];
    uint16_t seq = (uint16_t)(g_seq.fetch_add(1) + 1);

    if (len < QVT_MIN_LEN) {
        log_dbg(TAG, "reqest len >= 4 [%d]\n", len);
        return QV_RET_LEN_ERROR;
    }
    head[0] = 'Q';
    head[1] = 'V';
    head[2] = 'T';
    head[3] = QVT_VERSION;
    blob_put_be16(head + 4, QVT_REPLY_CODE);
    blob_put_be16(head + 6, seq);
    memcpy(head + QVT_HEAD_LEN, attr, 4);
    if (net_write(conn, head, sizeof(head)) < 0 ||
        (len > 4 && net_write(conn, (const uint8_t *)attr + 4, (size_t)len - 4) < 0)) {
        int err = errno;
        log_err(TAG, "net_write len=%d error [%d] [%s]\n", len, err, strerror(err));
        return QV_RET_NET_ERROR;
    }
    return QV_RET_OK;
}

int qv_srv_send_request(qv_ctx *ctx)
{
    const struct blob_attr *attr = ctx->reply.head;

    if (!attr)
        return QV_RET_NO_MEMORY;
    return send_request(&ctx->conn, attr, (int)blob_pad_len(attr));
}

bool qv_reply_errno(qv_ctx *ctx, int32_t err, const char *text)
{
    return blob_buf_init(&ctx->reply, QVT_REPLY_ID) == 0 &&
           blobmsg_add_u32(&ctx->reply, "errno", (uint32_t)err) == 0 &&
           blobmsg_add_string(&ctx->reply, "errno_str", text ? text : "") == 0;
}

int qv_send_error(qv_ctx *ctx, int32_t err, const char *text)
{
    if (!qv_reply_errno(ctx, err, text))
        return QV_RET_NO_MEMORY;
    return qv_srv_send_request(ctx);
}
