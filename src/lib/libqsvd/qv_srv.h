/* qv_srv.h -- qsvp frames: reading a request into a session's receive
 * buffer, parsing its body, starting a reply and writing reply frames.
 *
 * A frame is the 8-byte head qvt_head followed by one blob attribute (the
 * body), all numbers big-endian:
 *
 *   0  3  magic 'Q' 'V' 'T'
 *   3  1  version (1 in every frame sent; kept from requests, not checked)
 *   4  2  code: the request's command; 255 in every reply
 *   6  2  sequence: kept from requests; in replies the low 16 bits of one
 *         process-wide counter that starts at 1 and grows by one for every
 *         frame sent on any connection
 *   8  4  the body's blob header word (extended flag, id, raw length)
 *  12  .. the rest of the body up to its padded length
 *
 * A received body's padded length must lie in QVT_MIN_LEN..QVT_MAX_LEN;
 * before its login a session takes bodies of at most QVT_LOGIN_MAX_LEN (a
 * login is a few short fields), so a peer without credentials cannot make
 * the server hold large buffers.
 * Request bodies are blobmsg tables (the top-level id is not looked at),
 * read by every command through qv_srv_parse; reply bodies are built with
 * blob_buf_init(reply, 2), and every reply but "init2"'s opens with the
 * two fields of qv_reply_errno.
 * Log tag "qsvd".
 */
#ifndef LIBQSVD_QV_SRV_H
#define LIBQSVD_QV_SRV_H

#include <stdint.h>

#include "libblob/blob.h"
#include "libqsvd/qv_ctx.h"

#define QVT_HEAD_LEN 8
#define QVT_VERSION 1
#define QVT_REPLY_CODE 255
#define QVT_MIN_LEN 4           /* smallest padded body length */
#define QVT_MAX_LEN 104857600   /* largest padded body length accepted */
#define QVT_LOGIN_MAX_LEN 65536 /* largest padded body length before a login */
#define QVT_REPLY_ID 2          /* top-level id of every reply body */

/* The largest padded body length in use (QVT_MAX_LEN; a fuzz target lowers
 * it so that a frame head alone cannot make every input clear 100 MB). */
extern uint32_t qvt_max_len;

/* The frame head. */
typedef struct qvt_head {
    uint8_t magic[3];
    uint8_t ver;
    uint8_t code[2];   /* big-endian */
    uint8_t seq[2];    /* big-endian */
} qvt_head;

/* Results of qv_srv_recv_request and qv_srv_send_request. */
#define QV_RET_OK 0
#define QV_RET_NET_ERROR 1      /* error, closed connection or stop */
#define QV_RET_DATA_ERROR 2     /* bad magic */
#define QV_RET_TIMEOUT 3        /* nothing arrived within the io timeout */
#define QV_RET_NO_MEMORY 5      /* no larger receive buffer */
#define QV_RET_PACK_ERROR 7     /* an answer could not be packed */
#define QV_RET_LEN_ERROR 8      /* short head, bad length or short body */

/* Reads one frame into ctx->recv_buf (body attribute at its start; the
 * buffer grows, zero-filled, to padded length + 4 bytes and never
 * shrinks). Stores the version, sequence and padded length (recv_len) in
 * ctx and the code in *code. One of the QV_RET_* results above. */
int qv_srv_recv_request(qv_ctx *ctx, uint16_t *code);

/* qv_srv_recv_request reading the frame from in instead of the session's
 * own connection (any byte stream, such as a memory handle; the replies
 * still go to ctx->conn). */
int qv_srv_recv_from(qv_ctx *ctx, net_t *in, uint16_t *code);

struct blobmsg_policy;

/* Parses the received body with policy (n rows) into tb, cleared first:
 * 0 when every field is there with its type, -1 when nothing has been
 * received, else the non-zero result of blobmsg_parse_all. Extra fields
 * are ignored. */
int qv_srv_parse(const qv_ctx *ctx, const struct blobmsg_policy *policy, int n,
                 struct blob_attr **tb);

/* Writes the session's reply buffer as one reply frame: the head and the
 * body's header word in one 12-byte write, then the rest. QV_RET_OK (a
 * write cut short by the time-out counts as sent), QV_RET_NET_ERROR after
 * "net_write len=%d error [%d] [%s]\n", QV_RET_LEN_ERROR for a body
 * below 4 bytes, or QV_RET_NO_MEMORY when no reply has been built. */
int qv_srv_send_request(qv_ctx *ctx);

/* Starts a reply in the session's reply buffer with {"errno" int32,
 * "errno_str" string} (NULL text: ""); the command's own fields may follow.
 * true when built, false when the buffer could not take them. */
bool qv_reply_errno(qv_ctx *ctx, int32_t err, const char *text);

/* The reply of qv_reply_errno alone, sent; the send result, or
 * QV_RET_NO_MEMORY when the reply cannot be built (nothing is sent then). */
int qv_send_error(qv_ctx *ctx, int32_t err, const char *text);

#endif
