/* qsvp_parse -- fuzz target: a qsvp frame sequence served from memory by
 * the session's own request turns (qsvd_serve_one), without a socket, a
 * thread or a database.
 *
 * The first input byte chooses whether the session starts logged in (bit
 * 0); the rest is what the peer sent. Each turn reads one frame (head
 * checks, length limits, receive-buffer growth), passes the login gate and
 * runs the command's handler: the body parser of every command, the
 * password and key logins ("init" with user "u" and password "p" logs in),
 * "open" and "close" refused (no alias is known), and "ioctl" with its
 * argument, output size and codec checks (sub-commands that need a data
 * session are refused). The session ends at the end of the input, at a
 * frame that is cut short or bad, or at a frame that ends it.
 *
 * Every reply must be a whole frame: "QVT", version 1, code 255, a body
 * whose padded length is what follows, with the fields "errno" (int32) and
 * "errno_str" (string) that open every reply.
 *
 * The largest body a frame may announce is lowered to 256 KiB, the largest
 * output an "ioctl" may ask for to 64 KiB, so that a few bytes of input
 * cannot make every run clear megabytes; the checks are the same (a body
 * that large never fits an input anyway). Seeds: the frames the server tests send (fuzz/corpus/qsvp_parse/,
 * recorded with QSVP_RECORD_DIR, see tests/common/qsvp_client.h).
 */
// fuzz-deps: libqsvd libpwd libnet
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "libblob/blobmsg.h"
#include "liblog/log2.h"
#include "libnet/libnet.h"
#include "libpwd/libpwd.h"
#include "libqsvd/qsv.h"
#include "libqsvd/qsvd.h"
#include "libqsvd/qv_ctx.h"
#include "libqsvd/qv_srv.h"

#define FUZZ_OUT_MAX 0x10000
#define FUZZ_BODY_MAX 0x40000

/* The input stream, reused. */
static net_t g_in;

/* Checks the replies written to out since the last check and drops them. */
static void check_replies(net_mem_t *out)
{
    static const struct blobmsg_policy errno_policy[2] = {
        {.name = "errno", .type = BLOBMSG_TYPE_INT32},
        {.name = "errno_str", .type = BLOBMSG_TYPE_STRING},
    };
    const uint8_t *p = out->buf.p + out->pos;
    uint64_t left = out->buf.len - out->pos;

    while (left > 0) {
        if (left < QVT_HEAD_LEN + 4 || memcmp(p, "QVT", 3) != 0 || p[3] != QVT_VERSION ||
            blob_be16(p + 4) != QVT_REPLY_CODE)
            abort(); /* not a reply head */
        const struct blob_attr *attr = (const struct blob_attr *)(p + QVT_HEAD_LEN);
        uint32_t padded = blob_pad_len(attr);
        if (padded < QVT_MIN_LEN || padded > left - QVT_HEAD_LEN)
            abort(); /* the body is not what follows */
        struct blob_attr *tb[2];
        if (blobmsg_parse_all(errno_policy, 2, tb, blob_data(attr), blob_len(attr)) != 0)
            abort(); /* a reply without its errno fields */
        p += QVT_HEAD_LEN + padded;
        left -= QVT_HEAD_LEN + padded;
    }
    out->pos = out->buf.len; /* read: the next reply starts a new message */
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, 0, 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_CRIT, 0);
    qsvd_init();
    qsvd_conf.idle_timeout = 0;
    qsv_out_max = FUZZ_OUT_MAX;
    qvt_max_len = FUZZ_BODY_MAX;
    libpwd_conf pc = {};
    pc.user = "u";
    pc.pwd = "p";
    libpwd_init(&pc);
    qv_ctx_init();
    g_in.type = NET_TYPE_MEM;
    g_in.u.mem = net_mem_open();
    if (!g_in.u.mem)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    net_mem_t *in = g_in.u.mem;

    if (size < 1)
        return 0;
    in->buf.len = 0;
    in->pos = 0;
    if (net_mem_write(in, data + 1, size - 1) != (int64_t)(size - 1))
        abort();
    qv_ctx *ctx = qv_ctx_alloc();
    if (!ctx)
        abort();
    strcpy(ctx->ip, "127.0.0.1");
    ctx->certified = data[0] & 1;
    ctx->conn.type = NET_TYPE_MEM;
    ctx->conn.u.mem = net_mem_open(); /* the replies; closed with the context */
    if (!ctx->conn.u.mem)
        abort();
    while (qsvd_serve_one(ctx, &g_in) == QSVD_TURN_GO_ON)
        check_replies(ctx->conn.u.mem);
    check_replies(ctx->conn.u.mem);
    qv_ctx_free(ctx);
    return 0;
}
