/* vlist_sqlite.h -- the record-list driver for the collector's databases.
 *
 * Driver id 2 (VLIST_KIND_SQLITE), for locations ending in ".sqlite3" or
 * ".db": reads the table net_log_table that zlxd writes, first all of it
 * (load), then the rows added since, VLIST_SQLITE_TAIL_ROWS at a time
 * (tail). Each row becomes an item of VLIST_SQLITE_COLS columns:
 *
 *   index time level ip addr uid name os arch btime app_name app_ver
 *   app_stime pid tid tid_name tag func msg        (types ITSSSISSSTSSTIISSSM)
 *
 * The columns are read by the names of the writer's column table
 * (libzlx/zlx_cols.h).
 * "time" is log_time "." log_time_nsec ("%06u"), "level" the level's prefix
 * ("INFO"...), "addr" the region of "ip", "name" the host name ("none" when
 * empty), "os", "arch" and "app_name" the names of their ids.
 * VLIST_SQLITE_REPORTS of them are report columns ("time" reported by its
 * date). Filters see the columns as variables: "index" a number (0 while
 * a row is being read, the item's index during a filter pass), the others
 * texts.
 *
 * The database opens for reading only; a missing file is an error and is
 * never created. A non-empty "key" parameter of the location keys it; a
 * key that is too long or that the store does not take fails the open.
 */
#ifndef LIBVLIST_VLIST_SQLITE_H
#define LIBVLIST_VLIST_SQLITE_H

#include <stdint.h>

#include "libvlist/vlist.h"

#define VLIST_SQLITE_COLS      19
#define VLIST_SQLITE_REPORTS   16
#define VLIST_SQLITE_TAIL_ROWS 200
/* Rows a load reads in one statement at most... */
#define VLIST_SQLITE_LOAD_ROWS 8192
/* ... and the longest a statement of a load reads, in ms: each statement
 * is a read transaction of its own, which keeps the store's write-ahead
 * log from being copied back past the state it reads. */
#define VLIST_SQLITE_SLICE_MS 4
/* A store whose write-ahead log file is longer than this (bytes) has its
 * readers step aside between statements (see vlist_sqlite_load_sqlite_file)
 * for at most VLIST_SQLITE_WAL_WAIT_MS, so that its writer can start the
 * log again from its beginning; a wait that did not see the log shrink is
 * not tried again for VLIST_SQLITE_WAL_RETRY_MS. */
#define VLIST_SQLITE_WAL_BOUND (64ull << 20)
#define VLIST_SQLITE_WAL_WAIT_MS 100
#define VLIST_SQLITE_WAL_RETRY_MS 1000

struct vlist_sqlite_ctx;

/* The item record: 28 bytes. The row's own values (its index, time and
 * message) are kept in it; the other columns, which rows from one
 * sender, thread and call site share, are kept once in a shared part
 * (vlist_sqlite_ctx: their pooled texts, counted by the items holding it).
 * Texts are 32-bit refs into the list's string pool. */
typedef struct __attribute__((packed, aligned(4))) vlist_sqlite_rec {
    uint64_t index;
    struct vlist_sqlite_ctx *ctx;
    uint32_t time;   /* "log_time" text */
    uint32_t nsec;   /* "log_time_nsec", shown as "%06u" behind the time */
    uint32_t msg;
} vlist_sqlite_rec;

/* The driver table (filled on first use). */
const vlist_drv *vlist_sqlite_drv(void);

/* Opens the database of the list's file context and describes the columns.
 * 0, or -1 with err filled. */
int vlist_sqlite_open(vlist *l, const char *url, verr_info *err);
/* Frees the variables and closes the database. */
void vlist_sqlite_exit(vlist *l);
/* Registers the columns' variables with both filters. 0. */
int vlist_sqlite_reg_vars(vlist *l);
/* Full load (under a maximum item count m only the newest m - 1 rows): 0;
 * -1 for a list of another kind, or when the load stopped on an error (no
 * memory for a row, an SQL error: w->failed and w->error set). The load
 * reads the rows up to the highest row id the table had when it began, in
 * statements of at most VLIST_SQLITE_LOAD_ROWS rows and
 * VLIST_SQLITE_SLICE_MS, each from the row after the last one read (no row
 * is read twice or left out); rows stored after its start are the tails'.
 * Before each statement of rows or of the count, with none open, it calls
 * w->pace, and w->pace_end after it; and while the
 * store's write-ahead log is longer than VLIST_SQLITE_WAL_BOUND it waits
 * for the log to shrink (at most VLIST_SQLITE_WAL_WAIT_MS, a stop request
 * ends the wait), as a tail does before its statement. A stop
 * request (w->req_stop) ends it with 0 at the next row, at once while it
 * waits for another list's count of the store, and inside a statement
 * when vlist_sqlite_interrupt interrupts that. Nothing is
 * counted before the first rows: a load that leaves older rows out gives
 * its rows indexes from the rows before them as the row ids tell, and once
 * its rows are read it counts those rows and corrects the indexes (of a
 * table rows were deleted from) before it returns. */
int vlist_sqlite_load_sqlite_file(vlist *l, vlist_work *w);
/* For tests: hook(list, step) runs on the loading thread before each batch
 * of a load (VLIST_SQLITE_HOOK_BATCH), before the load counts the rows
 * before the first row it keeps (VLIST_SQLITE_HOOK_COUNT), and just before
 * each statement of rows of a load or a tail, after its pace
 * (VLIST_SQLITE_HOOK_ROWS); NULL: none. */
#define VLIST_SQLITE_HOOK_BATCH 1
#define VLIST_SQLITE_HOOK_COUNT 2
#define VLIST_SQLITE_HOOK_ROWS 3
void vlist_sqlite_set_load_hook(void (*hook)(vlist *l, int step));
/* For tests: the log length at which readers step aside, in place of
 * VLIST_SQLITE_WAL_BOUND (0: back to it). */
void vlist_sqlite_set_wal_bound(uint64_t bytes);
/* Interrupts the statement that the list's reading runs on its
 * connection now (a load's count of the table, its walk to the newest
 * rows, a batch), which a stop request alone reaches only at its next
 * row: a count gives no row until it has read the whole table. In a load
 * or tail whose work record has req_stop set, the interrupted statement
 * ends the pass as a stopped one (nothing logged, w->failed not set);
 * without a stop request it fails the pass ("sqlite3_exec error:
 * interrupted"). SQLite forgets an interrupt that comes while the
 * connection runs no statement, so a statement begun after the call is
 * not interrupted: to stop a loader, set req_stop first, then call this
 * again and again until the loader has ended. Any thread, while the list
 * is open (the connection closes in vlist_close); nothing for NULL, a
 * list of another kind or one without a database. */
void vlist_sqlite_interrupt(vlist *l);
/* At most VLIST_SQLITE_TAIL_ROWS rows after the ones read so far: 0, or
 * -1 on an error (as the load), after a marked row, without a database or
 * for a list of another kind. */
int vlist_sqlite_tail(vlist *l, vlist_work *w);
/* Column col of item into out: 0, or -1 for a column outside the
 * VLIST_SQLITE_COLS. A text that does not fit leaves out empty. */
int vlist_sqlite_get_item(void *item, int col, char *out, int size);
/* Fills the variables from rec and runs the filter: 1 hidden, 0 visible. */
int vlist_sqlite_item_match(vlist *l, void *rec, int is_new);
/* Releases the item's texts and its hold of its shared part. */
void vlist_sqlite_free_item(vlist *l, void *item);
/* The report of column col over the visible items (read lock held). */
vlist_report_item *vlist_sqlite_report(vlist *l, int col);
/* The row callback of the SQL execution (arg: the list). 4 stops it. */
int vlist_sqlite_row_cb(void *arg, int ncol, char **vals, char **names);

/* Opens the database for f (path and "key" from f->url); on success the
 * handle and the span of its row ids (the row count of a table no row was
 * deleted from; nothing is counted) are in f. 0 or -1. */
int vlist_sqlite_load_sqlite_init(vlist_fctx *f, verr_info *err);
/* The tail's SQL run; 0 or -1. */
int vlist_sqlite_load_sqlite_tail(vlist *l, vlist_work *w);

#endif
