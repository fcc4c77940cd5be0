/* qv_cmd.h -- the qsvp commands: the command table and its handlers.
 *
 * Handlers of "init" (password login), "init2" (certificate request),
 * "init3" (key login), "exit", "open", "close" and "ioctl", called by the
 * request loop (qsvd.h) through the table with the session's context after
 * the frame is in its receive buffer. Each parses its fields with its
 * policy (qv_srv_parse: every field present with its type; extra fields
 * ignored) and answers with exactly one reply frame; "exit" and requests
 * that cannot be parsed get none.
 *
 * Replies (fields in this order):
 *   init   "errno" int32 (0 ok, 1 wrong, 2 locked), "errno_str" string
 *   init2  "ver" int32, "errno" int32, "cert" string, "errno_str" string
 *   init3  "errno" int32, "errno_str" string
 *   open   "errno" int32 (0/1), "errno_str" string, "fd" int64 (0 on failure)
 *   close  "errno" int32 (0, or VERR_ACCESS_DENIED -38 when it fails),
 *          "errno_str" string ("")
 *   ioctl  "errno" int32, "errno_str" string, "olen" int32 (output length
 *          before packing), "data" binary (the packed output)
 *
 * Login: "init" or "init3" with result 0 certifies the session for its
 * life. "init2" only issues a certificate and keeps its login key in the
 * session; "init3" is refused while no key has been issued. One data
 * session per session: a second "open" closes the first before it opens;
 * "close" takes only the open session's handle (never 0). A handle is the
 * number of the data session among all the process has opened (1, 2, ...).
 *
 * "ioctl" carries one sub-command (QSV_IOCTL_xxx, qsv.h) for the data
 * session named by "fd"; the bodies are qsv.h's. IOCTL_PACK chooses the
 * session's codec and must come first: every ioctl answer is packed with
 * it, and without one nothing is answered. A refused or failed sub-command
 * answers errno 1 with its reason, "olen" 0 and empty data (GET_READY and
 * ITEM_COUNT so while the list is not whole: "load failed: ..." or "tail
 * failed: ..."; a request that finds no memory for its output buffer or
 * its answer: "out of memory", as does an "open" that finds none for its
 * error record); a sub-command this side does not support (result 1)
 * errno 2 and "unsupported commands, Please update".
 * Log tag "qsvd".
 */
#ifndef LIBQSVD_QV_CMD_H
#define LIBQSVD_QV_CMD_H

#include <stdint.h>

#include "libqsvd/qv_ctx.h"

/* A row of the command table. */
typedef struct qsv_cmd_row {
    const char *name;
    uint32_t code;
    int (*handler)(qv_ctx *ctx);  /* 0: handled ("exit": end the session) */
} qsv_cmd_row;

#define QSV_CMD_INIT 1
#define QSV_CMD_EXIT 2
#define QSV_CMD_OPEN 3
#define QSV_CMD_CLOSE 4
#define QSV_CMD_IOCTL 5
#define QSV_CMD_INIT2 6
#define QSV_CMD_INIT3 7

/* "open", "close", "ioctl", "init", "init2", "init3", "exit", ended by a
 * row without name and code 0xffffffff. */
extern const qsv_cmd_row qsv_cmd[];

/* The policy set-ups, run once by qsvd_init. */
void qv_init_init(void);
void qv_init2_init(void);
void qv_init3_init(void);
void qv_exit_init(void);
void qv_open_init(void);
void qv_close_init(void);
void qv_ioctl_init(void);

#endif
