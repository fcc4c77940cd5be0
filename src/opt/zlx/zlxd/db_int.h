/* db_int.h -- inside the database writer: the contract between the
 * writer (db.cpp, the worker's thread) and its intake (db_intake.cpp, the
 * event thread), and the pieces of the SQL texts (db_sql.cpp) that the
 * writer binds and prepares. Only the writer's own files include it; the
 * rest of the daemon uses db.h.
 *
 * Between the two threads. The ring is the one thing both write: the
 * event thread puts records in, the writer's worker takes them out, each
 * under the ring's own lock. Everything else has a single writer. The
 * event thread alone keeps the hand-on's state (db_intake.cpp: its view of
 * the writer's progress, the drop counts, the records of both warn lines,
 * the filter's variable slots while a record is filtered); the writer's
 * start resets it, and a stop is asked from any thread through one atomic
 * (db_keep_queued). The worker alone writes its hold-up totals and the
 * times of its last take and commit, g_db_held, which the event thread
 * only reads (atomics). The backlog of records that found the ring full
 * is the intake's, under a lock of its own: the worker moves its records
 * into the ring when it finds the ring empty (db_intake_refill), and the
 * event thread moves the oldest into the ring when the backlog is at its
 * bound and the writer does not keep up. The writer's start
 * and stop (db_init, db_exit) alone write g_db_ready and the off state
 * (an atomic; the cause stays under the writer's lock), own the ring and
 * the filter (which the intake borrows from db_intake_start on) and run
 * while no record is handed on. The writer promises that its worker wakes
 * for a quarter-full ring (db_worker_kick), that every take shows in the
 * ring's read count, and that once a stop is asked it drains what the
 * ring holds.
 */
#ifndef ZLXD_DB_INT_H
#define ZLXD_DB_INT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "libpal/string/str_buf.h"
#include "libzlx/zlx_cols.h"
#include "zlxd/db_backlog.h"

struct qscript;
struct rbuf_stream;

/* The longest cause of an off writer, with its NUL. */
#define DB_OFF_CAUSE_SIZE 1024

/* Payload bytes of one slot of the writer's ring: the largest record the
 * ring takes, the backlog's in front of it. */
#define DB_RBUF_BLOCK DB_BACKLOG_REC_MAX

/* What held the worker up: running totals in microseconds, and when it
 * last made progress (os_mono_us times). */
typedef struct db_held_t {
    std::atomic<uint64_t> lock_us;        /* waiting for other connections' locks */
    std::atomic<uint64_t> commit_us;      /* committing, without its lock waits */
    std::atomic<int64_t> commit_from_us;  /* when the running commit began; 0: none */
    std::atomic<uint64_t> commit_lock_us; /* lock_us when it began */
    std::atomic<int64_t> commit_end_us;   /* when the last commit ended; 0: none yet */
    std::atomic<int64_t> take_us;         /* when it last took records from the ring; 0: never */
} db_held_t;

/* Kept by the writer (db.cpp). Set while the writer runs; records are
 * dropped at the door otherwise. */
extern std::atomic<uint32_t> g_db_ready;

/* Why the writer's store takes no records (the pass fails and is tried
 * again): the first three as the database driver tells them (vdb_fault). */
#define DB_FAULT_FULL 1     /* its disk is full */
#define DB_FAULT_READONLY 2 /* the file or its file system cannot be written */
#define DB_FAULT_IO 3       /* another read or write of the file failed */
#define DB_FAULT_GONE 4     /* the file was removed or moved */
#define DB_FAULT_OPEN 5     /* it cannot be opened (or its tables made) */
/* Kept by the writer: the store's fault now, or 0. Any thread reads it. */
extern std::atomic<int> g_db_fault;

/* The text of a fault for the lines: "its disk is full", ... */
const char *db_fault_text(int fault);
/* The worker's hold-up totals. */
extern db_held_t g_db_held;

/* Offered by the writer. The bytes of rec that go into the ring (the
 * record up to its message's NUL); 0 for a type that has no form. */
uint32_t db_rec_queued_size(const db_rec_head *rec);

/* Offered by the writer: wakes the worker once the ring holds a quarter
 * ring of records, once until the worker looks again. */
void db_worker_kick(void);

/* Offered by the writer: the cause of the off state into out (size
 * bytes), read under the writer's lock. */
void db_off_cause_get(char *out, size_t size);

/* Offered by the writer, which keeps the statistics (db_stat): counts a
 * record the filter dropped; counts a record dropped at the door of a
 * writer that a start left off and gives the new count. */
void db_count_filter_drop(void);
uint64_t db_count_off_drop(void);

/* A start that runs the writer: the intake borrows ring and filter (both
 * stay the writer's) and starts afresh: no stop asked, no drops, the
 * writer owing nothing, the next drop line due at once. The backlog's
 * region is reserved anew, up to most bytes (0: DB_BACKLOG_MAX, also its
 * bound), the size the daemon's address-space plan gave it and said; a
 * refused reservation is tried again at half the size, down to
 * DB_BACKLOG_MIN, below which there is none. Less than most is told at
 * warn: "the writer's backlog holds up to %llu MiB, not %llu MiB: the
 * system refused more"; none, "no room for the writer's backlog (%s): a
 * full ring waits for a writer that keeps up". */
void db_intake_start(struct rbuf_stream *ring, struct qscript *filter, uint64_t most);

/* A start left the writer off (on 1: the records at the door are counted
 * and told), or that is forgotten (on 0, at a new start and at the stop:
 * the next line on them is due at once). The caller holds the writer's
 * lock. */
void db_intake_set_off(int on);

/* 1 while a start has left the writer off. */
int db_intake_is_off(void);

/* A record at the door of a writer that is not running: counted while a
 * start has left it off, and the count and the cause are then logged at
 * warn at most once a minute. */
void db_off_drop(void);

/* Offered by the intake to the worker: moves the backlog's oldest
 * records into the ring as far as it has room; the number moved. */
uint64_t db_intake_refill(void);

/* Offered by the intake: forgets what the backlog holds and gives back
 * its memory and its address space (the next start reserves anew); the
 * number of records forgotten (the stop's count of what was not
 * stored). */
uint64_t db_intake_backlog_clear(void);

/* At the stop, once nothing is handed on any more (the filter is
 * forgotten for interrupts, as the writer closes it next): the ring drops that
 * no line has told yet (the writer did not take again after them), the
 * records dropped because they came after the stop was asked, and those
 * dropped unfiltered because the filter was interrupted, each told at
 * warn now. */
void db_intake_stop_tell(void);

/* Records that found the full ring after a stop was asked (dropped). */
uint64_t db_intake_stop_drops(void);

/* 1 once the stop has left the event thread running (db_intake_leave):
 * the filter and the ring it may still use are not freed. */
int db_intake_is_left(void);

/* Declares the eight filter variables on filter, typed slots pointing at
 * empty texts until a record comes (before the filter is loaded). */
void db_filter_declare(struct qscript *filter);

/* The names of the eight filter variables, NULL-terminated. */
const char *const *db_filter_var_names(void);

/* ---- the writer's files among them: the SQL texts (db_sql.cpp) ---- */

/* The form of a type word (DB_FORM_LOG, DB_FORM_KLOG), or -1. */
int db_form(uint32_t type);

/* Texts go to SQLite as text and numbers as integers: in their integer
 * columns both store what the quoted decimal text of the SQL form would
 * (the column's affinity turns "42" into the integer 42, and a sys_id text
 * beyond 2^63 into a real). The prepared statement and the SQL form take
 * the same fields, so both store the same rows. */
typedef struct db_field {
    const char *comment;            /* names the column in the SQL form */
    const char *text;               /* NULL for a number */
    size_t n;
    int64_t num;
} db_field;

typedef struct db_fields {
    db_field f[DB_COLS];
    int count;
} db_fields;

/* The column values of rec (of form `form`), in column order. */
void db_fields_of(const db_rec_head *rec, int form, db_fields *fs);

/* Appends to b the INSERT of rows rows of a form with a parameter ("?")
 * for each value, in column order and row by row: the text of the
 * writer's prepared statement. */
void db_insert_bound_sql(int form, uint32_t rows, str_buf *b);

#endif
