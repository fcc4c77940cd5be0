/* qv_cmd.h -- the qsvp login and session commands.
 *
 * Handlers of "init" (password login), "init2" (certificate request),
 * "init3" (key login), "exit", "open" and "close", called by the request
 * loop with the session's context after the frame is in its receive
 * buffer. Each parses its fields with its policy (every field present with
 * its type; extra fields ignored) and answers with exactly one reply frame;
 * "exit" and requests that cannot be parsed get none.
 *
 * Replies (fields in this order):
 *   init   "errno" int32 (0 ok, 1 wrong, 2 locked), "errno_str" string
 *   init2  "ver" int32, "errno" int32, "cert" string, "errno_str" string
 *   init3  "errno" int32, "errno_str" string
 *   open   "errno" int32 (0/1), "errno_str" string, "fd" int64 (0 on failure)
 *   close  "errno" int32 (0, or -38 when it fails), "errno_str" string ("")
 *
 * Login: "init" or "init3" with result 0 certifies the session for its
 * life. "init2" only issues a certificate and keeps its login key in the
 * session; "init3" is refused while no key has been issued. One data
 * session per session: a second "open" closes the first before it opens;
 * "close" takes only the open session's handle (never 0). A handle is the
 * number of the data session among all the process has opened (1, 2, ...).
 * Log tag "qsvd".
 */
#ifndef LIBQSVD_QV_CMD_H
#define LIBQSVD_QV_CMD_H

#include "libqsvd/qv_ctx.h"

/* The handlers: the send result (0 sent, non-zero not sent), or 2 ("open":
 * the parse result) when the request could not be parsed. */
int qv_srv_init(qv_ctx *ctx);
int qv_srv_init2(qv_ctx *ctx);
int qv_srv_init3(qv_ctx *ctx);
int qv_srv_exit(qv_ctx *ctx);
int qv_srv_open(qv_ctx *ctx);
int qv_srv_close(qv_ctx *ctx);

/* The policy set-ups, run once by qsvd_init. */
void qv_init_init(void);
void qv_init2_init(void);
void qv_init3_init(void);
void qv_exit_init(void);
void qv_open_init(void);
void qv_close_init(void);

#endif
