/* flog.h -- event logs: small append-only text files.
 *
 * An event log records one event per write (the login library keeps its
 * login events in one). Each text may be preceded by the local date and
 * time "2024-06-12 10:00:00 " (flag FLOG_F_DATE). When the file reaches
 * max_size it is cut to the whole lines of its newest half, so it stays
 * between max_size / 2 and max_size bytes. Every write is flushed at once.
 *
 * A file that cannot be written is reopened (appending) on the next write,
 * so an event log survives its file being rotated or deleted.
 *
 * Writes are serialised by the event log's own mutex, so one flog may be
 * shared by threads. flog_open and flog_close are not locked: they belong
 * to the owner's start and end.
 *
 *   flog_opt opt = {64 * 1024, FLOG_F_DATE};
 *   flog *f = flog_open("/var/log/x/login.log", &opt);
 *   flog_printf(f, "login user=%s from %s\n", user, addr);
 *   flog_close(f);
 */
#ifndef LIBLOG_FLOG_H
#define LIBLOG_FLOG_H

#include <stdint.h>
#include <stdio.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_lock.h"

#define FLOG_F_DATE 0x01     /* the date and time and a blank before each text */
#define FLOG_PRINTF_MAX 4096 /* flog_printf formats into this many bytes */

/* Opening options, in order: size limit in bytes (0: no limit), flags. */
typedef struct flog_opt {
    uint32_t max_size;
    uint32_t flags;
} flog_opt;



typedef struct flog {
    FILE *fp;        /* the append stream; NULL after a failed reopen */
    char *path;      /* copy of the path */
    uint32_t max_size;
    int32_t result;  /* result of the last write */
    uint32_t flags;  /* FLOG_F_xxx */
    struct mutex *mutex;
} flog;

/* Opens path for appending and reading ("a+"), creating the file when it
 * is missing (its directory must exist). opt NULL: no limit, no date.
 * NULL when the file cannot be opened (logged at dbg as "fopen %s error:
 * %s") or memory runs out. */
flog *flog_open(const char *path, const flog_opt *opt);

/* Writes len bytes of text (the date first with FLOG_F_DATE); the caller
 * supplies the line end. Then cuts the file to half when it reached
 * max_size. 0, or -1 (NULL flog or text, or the file cannot be written even
 * on a fresh stream). */
int flog_write(flog *f, const char *text, int len);

/* flog_write of the text formatted into FLOG_PRINTF_MAX bytes (longer
 * texts are cut). */
int flog_printf(flog *f, const char *fmt, ...) OS_PRINTF_FMT(2, 3);

/* Closes the file and frees f. 0, or -1 for NULL. */
int flog_close(flog *f);

#endif
