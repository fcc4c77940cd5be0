/*
 * verrmsg.h - the platform library's error codes, error records and
 * id/name tables.
 *
 * Error codes (verr): 0 is success, negative values are errors, and each
 * code has a fixed English message. Layers that report failures in detail
 * fill an error record (verr_info) with the source position, the code and
 * a formatted message; callers print it with verr_msg. The mappings
 * between codes and POSIX errno values are in comm/posix/verror.h and
 * verror2.h, included here.
 *
 * Id/name tables are arrays of {id, pointer} rows (a name text, or a
 * function for comparator tables), usually laid out so that row k holds
 * id k.
 *
 * Result conventions. Every function answers in one of the forms below;
 * its comment says which, and a number that means more than success or
 * plain failure has a name, here or beside the function.
 *
 *   0 / -1         set-up and tear-down (_init, _exit), set, load and
 *                  control calls (log2_ioctl), text and table operations.
 *   1 / 0          predicates and boolean operations of the socket, poller,
 *                  file and mutex layers: 1 for success or true.
 *   count / -1     byte, offset and size operations; socket data calls give
 *                  0 when interrupted or when they would block.
 *   object / NULL  constructors (_new, _open, _malloc).
 *   timed wait     0; OS_WAIT_TIMEOUT (os_lock.h) when the time ran out; -1
 *                  for any other failure (locks, conditions, threads,
 *                  queues).
 *   verr code      VERR_SUCCESS or a negative code of the table (the
 *                  VERR_xxx names below), with the details in a verr_info
 *                  where the layer keeps one: the virtual file system, the
 *                  record lists, the data sessions, the socket calls
 *                  (through errno, verr_set_errno).
 *   shell result   0; -1 for a usage error; VERR_NOT_IMPLEMENTED for an
 *                  unknown command, "show" or "set" variable or "call"
 *                  function; LIBSH_REFUSED for a debug command the session
 *                  may not run; else the command's own result.
 *   filter         0 keeps a record, any other value drops it (all three
 *                  filter engines).
 *   qsvp "errno"   0 for success, else per command: "init" 1 wrong
 *                  password, 2 locked; "open" 1; "close" VERR_ACCESS_DENIED;
 *                  "ioctl" 1 failed, 2 older data (libqsvd/qv_cmd.h).
 *                  The request loop's own results are QV_RET_xxx
 *                  (qv_srv.h) and never leave the daemon.
 *   database       0; -1, or minus an errno value that tells the caller to
 *                  retry or to give up (libvdb.h).
 *   log call       the line's length; 0 when the level filter or a hook
 *                  took the call. A crit line ends the process (log2.h).
 *   start          APP_START_RUN, or APP_START_END / APP_START_FAILED: the
 *                  caller ends the process with status 0 / 1 (app.h).
 *
 * Library code never ends the process itself: it hands the decision to its
 * caller, up to the program's main. The exceptions are the calls whose
 * purpose it is (a crit log line, the fatal-signal handler, the parent's
 * side of daemonising, a command child whose exec failed, os_exit, the
 * shell's "call kill") and the aborts of a state that must not go on (a
 * privilege change that did not take, a linked list found corrupt).
 */
#ifndef LIBPAL_COMM_VERRMSG_H
#define LIBPAL_COMM_VERRMSG_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/comm/posix/verror.h"
#include "libpal/comm/posix/verror2.h"

/* The codes that code names, from the table below. -1 is also the plain
 * failure of the 0 / -1 form. */
#define VERR_SUCCESS 0
#define VERR_GENERAL_FAILURE (-1)
#define VERR_INVALID_PARAMETER (-2)
#define VERR_NOT_IMPLEMENTED (-12)
#define VERR_INVALID_FLAGS (-13)
#define VERR_NOT_SUPPORTED (-37)
#define VERR_ACCESS_DENIED (-38)
#define VERR_CANCELLED (-70)

/* One row of the code table. */
typedef struct verr_row {
    const char *msg;
    int32_t code;
} verr_row;

/* The code table: 258 rows, ended by a row with a NULL message. */
extern const verr_row verr_table[];

/* The message of code; a code without a row logs "Invalid errno=%d (0x%x)"
 * at dbg and gives "Invalid error code". */
const char *verr2str(int code);

#define VERR_TEXT_SIZE 4096

/* An error record, usually inside a larger handle. */
typedef struct verr_info {
    const char *file; /* not copied */
    const char *func; /* not copied */
    uint32_t line;
    int32_t code;
    char text[VERR_TEXT_SIZE]; /* formatted message, empty when none */
} verr_info;

/* Fills info: the position, the code, and fmt formatted into at most 4094
 * characters (fmt NULL: empty). info NULL does nothing. */
void verr_set(verr_info *info, const char *file, int line, const char *func, int code,
              const char *fmt, ...) __attribute__((format(printf, 6, 7)));

/* As verr_set (the text may take the full 4095 characters), then ": " and
 * os_text appended; when the whole does not fit the text becomes empty and
 * the overflow is logged. */
void verr_set_os(verr_info *info, const char *file, int line, const char *func, int code,
                 const char *os_text, const char *fmt, ...)
    __attribute__((format(printf, 7, 8)));

/* The record's text when not empty, else the message of its code. */
const char *verr_msg(const verr_info *info);

/* Copies the position, the code and the text; nothing when dst is src. */
void verr_copy(verr_info *dst, const verr_info *src);

/* One row of an id/name table. */
typedef struct os_id_name {
    int32_t id;
    const void *ptr;
} os_id_name;

/*
 * The row pointer of id: row id itself when 0 <= id < bound (and id < n)
 * and it holds id, else the first of the n rows holding id. When no row
 * holds id, the text "unkown(%d)" with id from a buffer of the calling
 * thread, overwritten by its next miss; never NULL. Never logs, so the log
 * call may use it while it holds its own lock.
 */
const char *os_id2name(int id, int bound, const os_id_name *table, int n);

/* Replaces the pointer of id's row (found as above): 0, or -1 when no row
 * holds id. */
int os_id2name_set(int id, int bound, os_id_name *table, int n, const void *ptr);

/* The id of the first row whose pointer is not NULL and whose text equals
 * name exactly; -1 when none. */
int os_name2id(const char *name, const os_id_name *table, int n);

#endif
