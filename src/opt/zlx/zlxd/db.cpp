/* db.cpp -- the database writer (see db.h).
 *
 * Two threads meet at the ring. The event thread filters each record and
 * writes it into the ring (db_intake.cpp); the thread "db_worker" takes the
 * records out again and inserts them, one transaction per pass. The ring
 * has its own lock. Everything else the worker touches -- the connection,
 * the ring's reading side, the records taken but not yet committed, the
 * store's fault and the retry -- is guarded by db_lock, which also
 * serialises the shell's "db_cmd" and a reopen.
 *
 * A record leaves the ring for good only with the commit that stores it:
 * every record a pass takes is kept (packed, in g_db_kept) until its
 * transaction has committed, and counted only then. A pass that fails --
 * a statement, the commit, the store's file gone -- is rolled back, and
 * the next pass stores the kept records first; so a full disk, a store
 * that cannot be written or a store removed costs no record the ring and
 * the backlog can hold meanwhile. db_lock and the worker's wake-up are static
 * objects that outlive db_exit, so a worker that is still running after
 * the stop's wait finds the writer closed and ends without touching freed
 * memory.
 *
 * What a row holds is described once, in the column table db_cols: the
 * CREATE TABLE and INSERT texts (db_sql.cpp), the values bound to the
 * prepared INSERT and the filter's variables are all made from it.
 */
#include "zlxd/db.h"

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "libdbg/shell.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/memory/rbuf.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_file2.h"
#include "libpal/qexpr/qscript.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_safe2.h"
#include "libpal/string/str_table.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libvdb/libvdb.h"
#include "zlxd/db_ckpt.h"
#include "zlxd/db_int.h"

#define TAG "main"

#define DB_RBUF_SIZE 0x200000u     /* ring bytes: 512 slots */
#define DB_RBUF_SLOTS 512u
#define DB_WAKE_ITEMS (DB_RBUF_SLOTS / 4) /* a quarter-full ring wakes the worker */
#define DB_PASS_MAX (DB_RBUF_SLOTS * 4)   /* records of one transaction at most */
#define DB_HEAP_RESERVE (3u << 20) /* the worker's heap at work: page cache, statements, scratch */
#define DB_PASS_MS 20u             /* a pass whose records keep coming stays open this long */
#define DB_PASS_LINGER_MS 2u       /* ... waiting this long for the next one */
#define DB_GROUP_SIZES 5u          /* INSERTs of 1, 2, 4, 8 and 16 rows */
#define DB_GROUP_ROWS (1u << (DB_GROUP_SIZES - 1)) /* rows of one INSERT at most */
#define DB_SPEED_EVERY 256u        /* inserts added to the speed meter together */
#define DB_SLEEP_MS 500u
#define DB_WAIT_LOCKED_MS 10000u
/* A store that fails (full, read-only, gone, failing I/O) is tried again
 * after a pause that doubles from the first to the most: soon once the
 * fault ends, without hammering a disk that stays full. */
#define DB_RETRY_FIRST_MS 250u
#define DB_RETRY_MAX_MS 4000u
/* The records a pass takes, packed, until they are committed: a pass of
 * DB_PASS_MAX records of the usual size fits, one of the longest about a
 * thousand (the pass ends where the room does). */
#define DB_KEPT_BYTES (2u << 20)
#define DB_STOP_WAIT_MS 1000u
#define DB_STOP_DRAIN_MS 800u      /* the stop's drain ends within this */
#define DB_HOLD_STEP_MS 5u         /* a held worker looks again after this */
/* Lock waits: while the writer opens the store and makes its tables, a
 * reader's lock (another program looking at the new file) is waited out
 * for up to 1 s rather than failing the start; afterwards a statement
 * waits 20 ms before the store counts as locked (and the worker backs off
 * for seconds); while stopping, 100 ms. */
#define DB_BUSY_OPEN_MS 1000u      /* lock waits while the store is opened */
#define DB_BUSY_MS 20u             /* lock waits of a statement afterwards */
#define DB_BUSY_STOP_MS 100u       /* lock waits while stopping */
#define DB_PATH_SIZE 4096

/* Statements executed as written. */
static const char db_sql_sync_off[] = "PRAGMA synchronous = OFF;";
static const char db_sql_begin[] = "BEGIN TRANSACTION;";
static const char db_sql_end[] = "END TRANSACTION;";
/* The store is written through a write-ahead log while the writer runs:
 * readers (viewers following it, other programs) read the last committed
 * state from the file and the log and never hold up a commit, where a
 * rollback journal makes every commit wait until no reader holds the file.
 * At the stop the log is copied back and the store returns to a rollback
 * journal, so that a stopped store is one file, as it always was. */
static const char db_sql_wal[] = "PRAGMA journal_mode = WAL;";
static const char db_sql_rollback[] = "PRAGMA journal_mode = DELETE;";
/* While the checkpointer copies the log back, the writer's commits copy
 * only when the log has grown this long (it could not keep up), not at
 * SQLite's 1000 pages: there they copied most of what the checkpointer
 * was about to copy, inside the writer's pass. */
static const char db_sql_autockpt_handed[] = "PRAGMA wal_autocheckpoint = 8192;";
/* The log is written from its beginning again once all of it is in the
 * store and no reader reads an older state; its file is then cut back to
 * this length (48 MiB, above what a steady stream leaves it at while
 * nobody reads: that file is kept), so that a log that grew while
 * viewers read does not keep its length on the disk. */
static const char db_sql_wal_keep[] = "PRAGMA journal_size_limit = 50331648;";

/* One record of either form, aligned for its numbers. */
typedef union db_rec_buf {
    db_log_rec log;
    db_nt_klog_rec klog;
} db_rec_buf;

/* The writer's state. */
static struct {
    char db_path[DB_PATH_SIZE];     /* the database location */
    vdb_handle *h;                  /* the connection, or NULL */
    vdb_stmt *ins[DB_FORMS][DB_GROUP_SIZES]; /* prepared INSERTs by form, of 1 << i rows */
    qscript *filter;
    rbuf_stream *rbuf;
    os_thread *worker;
    int last_errno;                 /* of the last failed insert */
    int in_txn;                     /* a worker pass holds a transaction */
    uint32_t txn_rows;              /* rows the open transaction inserted, counted at its commit */
    int fail;                       /* why the last insert left the pass (DB_FAULT_*, DB_FAIL_*) */
    int64_t retry_at_ms;            /* a failed pass is tried again from then (monotonic ms); 0: now */
    uint32_t retry_ms;              /* the next pause after the store failed */
    int reopen;                     /* the connection is made again before the next pass */
    int retried;                    /* a read-only or gone store was reopened and retried at once */
    int fault;                      /* why the store takes no records (DB_FAULT_*), or 0 */
    int64_t fault_ms;               /* since when (monotonic ms) */
    int64_t stop_ms;                /* when the stop was asked for (monotonic ms) */
    uint64_t speed_owed;            /* inserts not yet added to the speed meter */
    int wal;                        /* the store is written through its write-ahead log */
    char off_cause[DB_OFF_CAUSE_SIZE]; /* why the last start left the writer off */
    void (*thread_start)(void);     /* the worker's first step (db_conf), or NULL */
} g_db;

db_stat_t db_stat;

/* Records the pass has read and not yet inserted, by form in the order
 * read: one INSERT of many rows costs SQLite about a quarter less a row
 * than one a row (the statement's start, its cursor and the table's
 * sequence are paid once). Guarded by db_lock. Copies of kept records: a
 * failed pass forgets them. */
static struct {
    db_rec_buf rec[DB_FORMS][DB_GROUP_ROWS];
    uint32_t n[DB_FORMS];
} g_db_group;

/* Every record taken from the ring since the last commit, in the order
 * taken (the records of the open transaction, and after a failure those
 * to store again), and how far the pass has read them. Guarded by db_lock;
 * the region is reserved by the start and given back by the stop. */
static struct {
    db_backlog b;
    db_backlog_pos at;
} g_db_kept;

/* Why a pass failed, beside the faults of the store (DB_FAULT_*). */
#define DB_FAIL_LOCKED 100 /* another connection's lock */
#define DB_FAIL_OTHER 101  /* a statement's own fault */
static_assert(DB_FAULT_FULL == VDB_FAULT_FULL && DB_FAULT_READONLY == VDB_FAULT_READONLY &&
                  DB_FAULT_IO == VDB_FAULT_IO,
              "the store's faults as the driver tells them");

/* Why the store takes no records now (DB_FAULT_*), or 0: the worker's,
 * read by the intake's line on drops. */
std::atomic<int> g_db_fault{0};

/* Set while the writer runs; records are dropped at the door otherwise. */
std::atomic<uint32_t> g_db_ready{0};
/* The worker's stop flag and wake-up. */
static std::atomic<uint32_t> g_db_stop{0};
/* Raised by each start: a worker left over from a stop that timed out ends
 * at its next step instead of serving the new writer. */
static std::atomic<uint32_t> g_db_gen{0};
static std::atomic<uint32_t> g_db_kicked{0};
/* The tests' hold on the worker, the tests' delay of each commit and the
 * tests' idle sleep (0: DB_SLEEP_MS). */
static std::atomic<uint32_t> g_db_hold{0};
static std::atomic<uint32_t> g_db_commit_delay_ms{0};
static std::atomic<uint32_t> g_db_idle_ms{0};
static std::mutex g_db_wake_mtx;
/* Never destroyed: a process ended by exit() from another thread (the
 * shell's "call kill") runs static destructors while the worker may still
 * wait on it. */
static std::condition_variable &g_db_wake_cv = *new std::condition_variable;
/* Guards the connection and the worker's side of the writer. */
static std::mutex g_db_lock;

/* What held the worker up, for the line on ring drops: kept by the
 * worker, read by the event thread. */
db_held_t g_db_held;
/* Set while the checkpointer runs (between the start and the stop). */
static std::atomic<int> g_db_ckpt_on{0};

static uint32_t (*g_db_day_key_proc)(void) = os_date_key;



/* The size of the form of a record of the given type word; 0 for a type
 * that has no form. */
static uint32_t db_rec_size(uint32_t type)
{
    if (type == DB_REC_LOG)
        return sizeof(db_log_rec);
    if (type == DB_REC_KLOG)
        return sizeof(db_nt_klog_rec);
    return 0;
}

/* Where the message field of the form of type begins; 0 for a type that
 * has no form. */
static uint32_t db_msg_offset(uint32_t type)
{
    static const db_log_rec log{};
    static const db_nt_klog_rec klog{};

    if (type == DB_REC_LOG)
        return (uint32_t)(log.msg - (const char *)&log);
    if (type == DB_REC_KLOG)
        return (uint32_t)(klog.msg - (const char *)&klog);
    return 0;
}

/* The queued bytes that wake the worker: a quarter ring of records with
 * short messages (fewer records when their messages are long). */
static uint32_t db_wake_bytes(void)
{
    return DB_WAKE_ITEMS * (db_msg_offset(DB_REC_LOG) + 1);
}

/* The bytes of rec that go into the ring: the record up to its message's
 * NUL. The message is the last field, and the rest of it is zero; the
 * writer zeroes it again when it takes the record. 0 for a type that has
 * no form. */
uint32_t db_rec_queued_size(const db_rec_head *rec)
{
    uint32_t size = db_rec_size(rec->type), off = db_msg_offset(rec->type);
    size_t len;

    if (size == 0)
        return 0;
    len = strnlen((const char *)rec + off, size - off);
    return len < size - off ? off + (uint32_t)len + 1 : size;
}

void db_set_day_key_proc(uint32_t (*proc)(void))
{
    g_db_day_key_proc = proc ? proc : os_date_key;
}

/* The prepared INSERT of 1 << size rows of a form on the current
 * connection, made on first use. NULL when it cannot be prepared (the
 * reason stays on the handle). */
static vdb_stmt *db_insert_stmt(int form, uint32_t size)
{
    vdb_stmt **slot = &g_db.ins[form][size];
    str_buf *sql;

    if (*slot)
        return *slot;
    sql = str_buf_new();
    if (sql == NULL)
        return NULL;
    db_insert_bound_sql(form, 1u << size, sql);
    *slot = vdb_prepare(g_db.h, sql->data);
    str_buf_free(sql);
    return *slot;
}

/* Drops the prepared statements (before the connection goes). */
static void db_insert_stmts_free(void)
{
    for (auto &by_size : g_db.ins) {
        for (vdb_stmt *&s : by_size) {
            vdb_stmt_free(s);
            s = NULL;
        }
    }
}

/* ---- the connection ----------------------------------------------------------- */

/* The location without its query, for log lines (a key stays out of the
 * log). */
static const char *db_path_shown(const char *location, char *out, size_t size)
{
    const char *q = strchr(location, '?');
    size_t n = q ? (size_t)(q - location) : strlen(location);

    if (n >= size)
        n = size - 1;
    memcpy(out, location, n);
    out[n] = '\0';
    return out;
}

/* Executes sql; on failure logs "done %s failed, error: %s" at err. 1 or 0. */
static int db_exec_logged(vdb_handle *h, const char *sql)
{
    if (vdb_exec(h, sql))
        return 1;
    log_err(TAG, "done %s failed, error: %s\n", sql, vdb_errmsg(h));
    return 0;
}

/* The number of tables called name (0 or 1), or -1 when the query fails. */
static int db_table_is_exist(vdb_handle *h, const char *name)
{
    char sql[4096];
    str_table *t;
    const char *cell;
    int n;

    snprintf(sql, sizeof(sql), "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='%s'",
             name);
    t = vdb_query(h, sql);
    if (t == NULL) {
        log_err(TAG, "done %s failed, error: %s\n", sql, vdb_errmsg(h));
        return -1;
    }
    cell = str_table_get(t, "tab1", 0, 0);
    n = cell ? atoi(cell) : 0;
    str_table_free(t);
    return n;
}

/* Executes the CREATE TABLE of a form, logged like db_exec_logged. 1 or 0. */
static int db_create_table(uint32_t type)
{
    char sql[1024];

    return db_create_sql(type, sql, sizeof(sql)) == 0 && db_exec_logged(g_db.h, sql);
}

/* Starts the checkpointer beside a store written through its log. The
 * caller holds the writer's lock. */
static void db_ckpt_begin(void)
{
    if (g_db.wal && db_ckpt_start(g_db.db_path) == 0) {
        g_db_ckpt_on = 1;
        db_exec_logged(g_db.h, db_sql_autockpt_handed);
    }
}

/* Closes the connection, at the stop and before a reopen alike: the
 * checkpointer stops first (its connection closes before the store goes
 * back to one file), then the write-ahead log is copied into the store,
 * which returns to its rollback journal. While another program still has
 * it open, the store stays as it is (the log beside it is the store's and
 * is read with it) and, with tell, a warn line says so (a reopen while the
 * store cannot be written, which a line told already, is quiet). The
 * caller holds the writer's lock. */
static void db_close_store(bool tell)
{
    char shown[DB_PATH_SIZE];

    if (g_db_ckpt_on.exchange(0))
        db_ckpt_stop();
    db_insert_stmts_free();
    vdb_set_busy(g_db.h, DB_BUSY_STOP_MS, NULL);
    str_table *mode = vdb_query(g_db.h, db_sql_rollback);
    const char *now = mode ? str_table_get(mode, "tab1", 0, 0) : NULL;
    if (tell && (now == NULL || strcmp(now, "wal") == 0))
        log_warn(TAG,
                 "the store [%s] is left in write-ahead-log mode, with its -wal and -shm files, "
                 "until the next stop: %s\n",
                 db_path_shown(g_db.db_path, shown, sizeof(shown)),
                 mode ? "another program has it open" : vdb_errmsg(g_db.h));
    if (mode)
        str_table_free(mode);
    vdb_close(g_db.h);
    g_db.h = NULL;
}

/* Closes the connection to a store file that was removed or moved: its
 * log is copied into that file as the connection closes, where no other
 * connection has it open. The log and shared-memory files left at the
 * path belong to the old file and are removed, so that the store made
 * again there starts with its own (a connection of a viewer still on the
 * old file keeps the ones it has open). The caller holds the writer's
 * lock. */
static void db_close_gone(void)
{
    char file[DB_PATH_SIZE], side[DB_PATH_SIZE + 8];

    if (g_db_ckpt_on.exchange(0))
        db_ckpt_stop();
    db_insert_stmts_free();
    str_safecopy_trunc(file, sizeof(file), vdb_file(g_db.h));
    vdb_close(g_db.h);
    g_db.h = NULL;
    for (const char *suffix : {"-wal", "-shm"}) {
        snprintf(side, sizeof(side), "%s%s", file, suffix);
        if (file[0] && unlink(side) != 0 && errno != ENOENT)
            LOG2(LOG2_WARN | LOG2_F_ERRNO, TAG, "unlink [%s] error: ", side);
    }
}

/* (Re)opens the database and creates missing tables. An open connection
 * is first closed as the stop closes it; a store reopened while the
 * writer runs gets its checkpointer again. 0, or -1. The caller holds the
 * writer's lock (or no other thread runs the writer). */
static int db_open(void)
{
    char shown[DB_PATH_SIZE], why[256];

    if (g_db.h)
        db_close_store(true);
    g_db.h = vdb_open(g_db.db_path, why, sizeof(why));
    if (g_db.h == NULL) {
        log_err(TAG, "libdb_open [%s] failed: %s\n",
                db_path_shown(g_db.db_path, shown, sizeof(shown)), why);
        return -1;
    }
    vdb_set_busy(g_db.h, DB_BUSY_OPEN_MS, &g_db_held.lock_us);
    if (!db_exec_logged(g_db.h, db_sql_sync_off))
        return -1;
    if (db_table_is_exist(g_db.h, "net_log_table") == 0) {
        log_dbg(TAG, "create net_log table\n");
        if (!db_create_table(DB_REC_LOG))
            return -1;
    }
    if (db_table_is_exist(g_db.h, "nt_klog_table") == 0) {
        log_dbg(TAG, "create nt_klog table\n");
        if (!db_create_table(DB_REC_KLOG))
            return -1;
    }
    /* A store that cannot change its journal now (another program keeps
     * it open in a transaction, a file system without shared memory) is
     * written with the one it has. */
    str_table *mode = vdb_query(g_db.h, db_sql_wal);
    const char *now = mode ? str_table_get(mode, "tab1", 0, 0) : NULL;
    g_db.wal = now != NULL && strcmp(now, "wal") == 0;
    if (g_db.wal)
        db_exec_logged(g_db.h, db_sql_wal_keep);
    if (!g_db.wal)
        log_warn(TAG, "the store keeps its %s journal: %s\n", now ? now : "rollback",
                 mode ? "the write-ahead log is not available" : vdb_errmsg(g_db.h));
    if (mode)
        str_table_free(mode);
    vdb_set_busy(g_db.h, DB_BUSY_MS, &g_db_held.lock_us);
    /* a store reopened while the writer runs has its checkpointer again */
    if (g_db_ready.load())
        db_ckpt_begin();
    return 0;
}

/* ---- inserting -------------------------------------------------------------- */

/* The day key of an insert at sec (epoch seconds). The local date
 * changes only at a minute's turn, so os_date_key is asked once a minute;
 * a key source set by a test is asked every time. */
static uint32_t db_day_key(int64_t sec)
{
    static int64_t minute = -1;
    static uint32_t key;

    if (g_db_day_key_proc != os_date_key)
        return g_db_day_key_proc();
    if (sec / 60 != minute) {
        key = os_date_key();
        minute = sec / 60;
    }
    return key;
}

/* Adds the inserts not yet counted to the speed meter (taken together:
 * its lock and clock once for many rows). The caller holds the writer's
 * lock. */
static void db_speed_flush(void)
{
    if (g_db.speed_owed && db_stat.insert_speed)
        speed_add_quiet(db_stat.insert_speed, g_db.speed_owed);
    g_db.speed_owed = 0;
}

/* The store was made anew: the insert counts, which count what it holds,
 * start again from 0. */
static void db_counts_restart(void)
{
    db_stat.day_insert_count = 0;
    db_stat.all_insert_count = 0;
}

/* Counts rows new rows in the statistics. */
static void db_count_inserts(uint32_t rows)
{
    os_timespec now;
    uint32_t day;

    os_timespec_now(&now);
    day = db_day_key(now.sec);
    if (day != db_stat.day_key.load()) {
        db_stat.day_key = day;
        db_stat.day_insert_count = rows;
    } else {
        db_stat.day_insert_count += rows;
    }
    db_stat.insert_last_sec = now.sec;
    db_stat.insert_last_nsec = now.nsec;
    g_db.speed_owed += rows;
    if (g_db.speed_owed >= DB_SPEED_EVERY)
        db_speed_flush();
    db_stat.all_insert_count += rows;
}

/* Inserts the 1 << size records recs[], all of form `form`, in their order
 * with one statement, and counts them: in the pass's transaction, at its
 * commit; outside one, now. 0, or -1 with the driver's error code kept
 * and none of them stored. The caller holds the writer's lock. */
static int db_insert_rows(int form, const db_rec_head *const *recs, uint32_t size)
{
    uint32_t rows = 1u << size;
    vdb_stmt *st;
    int ok;

    if (g_db.h == NULL) {
        /* A reopen failed earlier: the connection must be made again. */
        g_db.last_errno = -ECHILD;
        return -1;
    }
    st = db_insert_stmt(form, size);
    ok = st != NULL;
    for (uint32_t r = 0, idx = 1; ok && r < rows; r++) {
        db_fields fs;
        db_fields_of(recs[r], form, &fs);
        for (int i = 0; ok && i < fs.count; i++, idx++) {
            const db_field *f = &fs.f[i];
            ok = f->text ? vdb_stmt_bind_text(st, (int)idx, f->text, f->n)
                         : vdb_stmt_bind_int64(st, (int)idx, f->num);
        }
    }
    ok = ok && vdb_stmt_run(st);
    if (!ok) {
        g_db.last_errno = vdb_errno(g_db.h);
        return -1;
    }
    if (g_db.in_txn)
        g_db.txn_rows += rows;
    else
        db_count_inserts(rows);
    return 0;
}

/* Formats and executes one INSERT of rec into its table and counts it in
 * the statistics. 0, or -1 with the driver's error code kept. The caller
 * holds the writer's lock. */
static int db_insert_log_imp(const db_rec_head *rec)
{
    int form = db_form(rec->type);

    if (form < 0) {
        log_err(TAG, "type=%d error: Not yet supported\n", (int)rec->type);
        return 0;
    }
    return db_insert_rows(form, &rec, 0);
}

/* Why the last statement on the connection failed: a fault of the store
 * (DB_FAULT_*: none open counts as DB_FAULT_OPEN), DB_FAIL_LOCKED for
 * another connection's lock, else DB_FAIL_OTHER. The caller holds the
 * writer's lock. */
static int db_fail_kind(void)
{
    int fault;

    if (g_db.h == NULL)
        return DB_FAULT_OPEN;
    fault = vdb_store_fault(g_db.h);
    if (fault != VDB_FAULT_NONE)
        return fault;
    return vdb_errno(g_db.h) == -EAGAIN ? DB_FAIL_LOCKED : DB_FAIL_OTHER;
}

/* db_insert_log_imp of one record of the pass. 0 when the record is
 * done: stored, or dropped after "db error: %s" (a fault of the record
 * itself, such as a table that is not there); -1 when the store failed
 * (why in g_db.fail): the pass is given up and its records stay kept. The
 * caller holds the writer's lock. */
static int db_insert_log_mgr(const db_rec_head *rec)
{
    int kind;

    if (db_insert_log_imp(rec) == 0)
        return 0;
    kind = db_fail_kind();
    if (kind != DB_FAIL_OTHER) {
        g_db.fail = kind;
        return -1;
    }
    log_err(TAG, "db error: %s\n", vdb_errmsg(g_db.h));
    return 0;
}

/* ---- the worker ---------------------------------------------------------------- */

/* Sleeps up to ms; a stop ends the sleep, and so does a full-enough ring
 * when kick_ok is set. */
static void db_worker_sleep(uint32_t ms, bool kick_ok)
{
    std::unique_lock<std::mutex> lk(g_db_wake_mtx);
    g_db_wake_cv.wait_for(lk, std::chrono::milliseconds(ms),
                          [&] { return g_db_stop.load() || (kick_ok && g_db_kicked.load()); });
}

/* Wakes the worker (stop, or a ring that is filling). */
static void db_worker_wake(void)
{
    {
        std::lock_guard<std::mutex> lk(g_db_wake_mtx);
    }
    g_db_wake_cv.notify_one();
}

void db_worker_kick(void)
{
    if (g_db.rbuf->rb->pending.load() >= db_wake_bytes() && !g_db_kicked.exchange(1))
        db_worker_wake();
}

/* Past the stop's drain time: the worker must end now. */
static bool db_stop_due(void)
{
    return g_db_stop.load() && (int64_t)os_mono_ms() - g_db.stop_ms >= (int64_t)DB_STOP_DRAIN_MS;
}

/* The next queued record: its bytes at *p (valid until the next call) and
 * its type. Its size, or 0 when the ring and the intake's backlog are
 * empty (an empty ring takes the backlog's oldest records first). An
 * item of the wrong size is logged and skipped. */
static int db_rbuf_next(uint8_t **p, uint32_t *type)
{
    int n;

    for (;;) {
        /* a used-up batch is refilled from the ring: a take */
        bool take = g_db.rbuf->pos >= g_db.rbuf->end;
        n = rbuf_stream_next(g_db.rbuf, p);
        if (n <= 0 && db_intake_refill() > 0)
            continue;
        if (n <= 0)
            return 0;
        if (take)
            g_db_held.take_us = (int64_t)os_mono_us();
        if ((size_t)n >= sizeof(uint32_t)) {
            memcpy(type, *p, sizeof(*type));
            uint32_t size = db_rec_size(*type);
            if (size != 0 && (uint32_t)n <= size && (uint32_t)n > db_msg_offset(*type))
                return n;
        }
        log_err(TAG, "rbuf item of %d bytes error: Not a record\n", n);
    }
}

/* db_pass_take's results besides a form. */
#define DB_TAKE_NONE (-1) /* the ring and the backlog are empty */
#define DB_TAKE_FULL (-2) /* the kept records have no room for another */

/* Reads the pass's next record into the group of its form (the message's
 * tail, which the ring does not carry, zeroed): the next kept record while
 * the pass has not read them all (they go first: a failed pass left them),
 * else the next queued record, which is kept from now on. Its form, or
 * DB_TAKE_NONE or DB_TAKE_FULL. The caller makes room in the groups
 * first and holds the writer's lock. */
static int db_pass_take(void)
{
    static uint8_t kept[DB_BACKLOG_REC_MAX];
    uint8_t *p = kept;
    uint32_t type = 0;
    size_t n;

    if (g_db_kept.at.index < g_db_kept.b.count) {
        n = db_backlog_read(&g_db_kept.b, &g_db_kept.at, kept);
        if (n >= sizeof(type))
            memcpy(&type, kept, sizeof(type));
        if (db_form(type) < 0 || n > db_rec_size(type)) {
            log_err(TAG, "kept record of %zu bytes error: Not a record\n", n);
            return db_pass_take();
        }
    } else {
        if (!db_backlog_fits(&g_db_kept.b, DB_BACKLOG_REC_MAX))
            return DB_TAKE_FULL;
        n = (size_t)db_rbuf_next(&p, &type);
        if (n == 0)
            return DB_TAKE_NONE;
        if (db_backlog_push(&g_db_kept.b, p, n) <= 0)
            log_err(TAG, "a record of %zu bytes cannot be kept\n", n); /* room was looked at */
        g_db_kept.at.index = g_db_kept.b.count;
    }
    int form = db_form(type);
    db_rec_buf *rec = &g_db_group.rec[form][g_db_group.n[form]++];
    memcpy(rec, p, n);
    memset((uint8_t *)rec + n, 0, db_rec_size(type) - (uint32_t)n);
    return form;
}

/* Stores the group of form `form` in its order, many rows a statement (16,
 * then 8, 4, 2 and 1 for the rest). A statement that fails is tried again
 * a record at a time (db_insert_log_mgr), so that a record that fails on
 * its own is told and dropped alone. 0 when the group is empty again, -1
 * when the store failed (the pass is given up). */
static int db_group_flush(int form)
{
    db_rec_buf *recs = g_db_group.rec[form];
    uint32_t n = g_db_group.n[form], done = 0;
    int rc = 0;

    while (done < n && rc == 0) {
        uint32_t size = DB_GROUP_SIZES - 1;
        while ((1u << size) > n - done)
            size--;
        if (size > 0) {
            const db_rec_head *heads[DB_GROUP_ROWS];
            for (uint32_t r = 0; r < (1u << size); r++)
                heads[r] = &recs[done + r].log;
            if (db_insert_rows(form, heads, size) == 0) {
                done += 1u << size;
                continue;
            }
        }
        rc = db_insert_log_mgr(&recs[done].log);
        done++;
    }
    if (done < n)
        memmove(recs, recs + done, (n - done) * sizeof(*recs));
    g_db_group.n[form] = n - done;
    return rc;
}

/* db_group_flush of every form; stops at the first whose store failed
 * (-1). */
static int db_groups_flush(void)
{
    for (int form = 0; form < DB_FORMS; form++) {
        if (g_db_group.n[form] && db_group_flush(form) < 0)
            return -1;
    }
    return 0;
}

/* Forgets what the groups hold; the count of records forgotten. */
static uint32_t db_groups_clear(void)
{
    uint32_t n = 0;

    for (uint32_t &k : g_db_group.n) {
        n += k;
        k = 0;
    }
    return n;
}

/* The location of the store for log lines, without its key. */
static const char *db_shown(char *out, size_t size)
{
    return db_path_shown(g_db.db_path, out, size);
}

/* Begins the pass's transaction. One that the shell's SQL left open is
 * joined, as it always was, and ends with the pass. 1, or 0 when BEGIN
 * failed (why in *kind). The caller holds the writer's lock. */
static int db_txn_begin(int *kind)
{
    if (vdb_in_txn(g_db.h) || vdb_exec(g_db.h, db_sql_begin))
        return 1;
    *kind = db_fail_kind();
    if (*kind == DB_FAIL_OTHER) {
        log_err(TAG, "done %s failed, error: %s\n", db_sql_begin, vdb_errmsg(g_db.h));
        *kind = DB_FAULT_IO;
    }
    return 0;
}

/* Rolls back what the failed pass inserted. A connection that still holds
 * a transaction after that is made again before the next pass. The
 * caller holds the writer's lock. */
static void db_txn_rollback(void)
{
    if (g_db.h == NULL || !vdb_in_txn(g_db.h))
        return;
    if (!vdb_exec(g_db.h, "ROLLBACK;") && vdb_in_txn(g_db.h)) {
        log_err(TAG, "done ROLLBACK; failed, error: %s\n", vdb_errmsg(g_db.h));
        g_db.reopen = 1;
    }
}

/* Ends the pass's transaction, its time counted in the hold-up totals.
 * First the store's file is looked at (one stat of its path): a file
 * removed or moved since the open fails the commit (DB_FAULT_GONE), so
 * that the pass's records go to the store made again at its path. 1 when
 * committed, 0 when not (why in *kind). */
static int db_commit(int *kind)
{
    uint64_t lock0 = g_db_held.lock_us.load();
    int64_t t0 = (int64_t)os_mono_us();
    int ok = 1;

    g_db_held.commit_lock_us = lock0;
    g_db_held.commit_from_us = t0;
    if (g_db_commit_delay_ms.load())
        db_worker_sleep(g_db_commit_delay_ms.load(), false);
    if (vdb_store_moved(g_db.h)) {
        *kind = DB_FAULT_GONE;
        ok = 0;
    } else if (!vdb_exec(g_db.h, db_sql_end)) {
        /* with synchronous OFF, a full disk or a file that cannot be
         * written shows here */
        *kind = db_fail_kind();
        if (*kind == DB_FAIL_OTHER) {
            log_err(TAG, "done %s failed, error: %s\n", db_sql_end, vdb_errmsg(g_db.h));
            *kind = DB_FAULT_IO;
        }
        ok = 0;
    }
    int64_t end = (int64_t)os_mono_us();
    g_db_held.commit_end_us = end;
    g_db_held.commit_from_us = 0;
    int64_t took = end - t0;
    uint64_t locked = g_db_held.lock_us.load() - lock0;
    g_db_held.commit_us += (uint64_t)took > locked ? (uint64_t)took - locked : 0;
    return ok;
}

const char *db_fault_text(int fault)
{
    switch (fault) {
    case DB_FAULT_FULL:
        return "its disk is full";
    case DB_FAULT_READONLY:
        return "it cannot be written (read-only)";
    case DB_FAULT_IO:
        return "its file fails to read or write";
    case DB_FAULT_GONE:
        return "its file was removed or moved";
    case DB_FAULT_OPEN:
        return "it cannot be opened";
    default:
        return "no fault";
    }
}

/* Gives up a pass that failed (kind: DB_FAULT_*, DB_FAIL_LOCKED): its
 * transaction is rolled back and its records stay kept, for the next pass
 * to store first. A store read-only or gone is opened again and tried at
 * once, the first time; a lock is waited out 10 s; any other fault, or
 * the same one again, is tried again after a pause that doubles up to
 * DB_RETRY_MAX_MS. A fault of the store is told at warn when it begins or
 * changes. The caller holds the writer's lock. */
static void db_pass_fail(int kind)
{
    char shown[DB_PATH_SIZE], why[256];
    int64_t now = (int64_t)os_mono_ms();

    str_safecopy_trunc(why, sizeof(why), g_db.h ? vdb_errmsg(g_db.h) : "no connection");
    db_txn_rollback();
    g_db.in_txn = 0;
    g_db.txn_rows = 0;
    db_groups_clear();
    if (kind == DB_FAIL_LOCKED) {
        log_dbg(TAG, "db locked\n");
        g_db.retry_at_ms = now + DB_WAIT_LOCKED_MS;
        return;
    }
    if (kind == DB_FAULT_READONLY || kind == DB_FAULT_GONE || kind == DB_FAULT_OPEN)
        g_db.reopen = kind;
    if ((kind == DB_FAULT_READONLY || kind == DB_FAULT_GONE) && !g_db.fault && !g_db.retried) {
        g_db.retried = 1;
        g_db.retry_at_ms = 0;
        return;
    }
    if (kind != g_db.fault) {
        if (!g_db.fault) {
            g_db.fault_ms = now;
            g_db.retry_ms = DB_RETRY_FIRST_MS;
        }
        g_db.fault = kind;
        g_db_fault = kind;
        log_warn(TAG, "the store [%s] takes no records, %s (%s): they are kept and tried again\n",
                 db_shown(shown, sizeof(shown)), db_fault_text(kind), why);
    }
    g_db.retry_at_ms = now + g_db.retry_ms;
    g_db.retry_ms = std::min(g_db.retry_ms * 2, DB_RETRY_MAX_MS);
}

/* A pass that committed: its rows are counted, its kept records
 * forgotten, the checkpointer told, and a fault of the store has ended
 * (told at warn). The caller holds the writer's lock. */
static void db_pass_done(void)
{
    char shown[DB_PATH_SIZE];

    db_count_inserts(g_db.txn_rows);
    g_db.txn_rows = 0;
    db_backlog_clear(&g_db_kept.b);
    db_speed_flush();
    if (g_db_ckpt_on)
        db_ckpt_kick();
    if (g_db.fault) {
        log_warn(TAG, "the store [%s] takes records again after %" PRId64 " ms\n",
                 db_shown(shown, sizeof(shown)), (int64_t)os_mono_ms() - g_db.fault_ms);
        g_db.fault = 0;
        g_db_fault = 0;
    }
    g_db.retried = 0;
    g_db.retry_at_ms = 0;
}

/* Makes the connection again when a pass asked for it (the store read-only
 * or gone, a failed open) or there is none. A store that was removed or
 * moved is made again at its path, said at warn; the connection it had is
 * closed as at the stop (what it holds stays with the moved file). 1 when
 * the writer has a connection; 0 when the open failed (the pass failed
 * with it). The caller holds the writer's lock. */
static int db_store_ready(void)
{
    char shown[DB_PATH_SIZE];
    int why = g_db.reopen;

    if (g_db.h && !why)
        return 1;
    log_dbg(TAG, "db need create \n");
    if (why == DB_FAULT_GONE)
        log_warn(TAG,
                 "the store [%s] was removed or moved while the writer ran: it is made again at "
                 "its path, where the records not stored yet go; the %" PRIu64
                 " stored before went with the old file, and the insert counts start again\n",
                 db_shown(shown, sizeof(shown)), db_stat.all_insert_count.load());
    g_db.reopen = 0;
    if (why == DB_FAULT_GONE && g_db.h) {
        db_close_gone();
        db_counts_restart();
    } else if (why && g_db.h) {
        db_close_store(false);
    }
    if (db_open() == 0)
        return 1;
    /* half made (a table that could not be made): never written to */
    int kind = g_db.h ? db_fail_kind() : DB_FAULT_OPEN;
    db_pass_fail(kind == DB_FAIL_OTHER || kind == DB_FAIL_LOCKED ? DB_FAULT_OPEN : kind);
    g_db.reopen = DB_FAULT_OPEN;
    return 0;
}

/* Waits up to DB_PASS_LINGER_MS for records, and tells whether some
 * came. The wait ends early once the ring is a quarter full (the intake's
 * kick), not at every record, so that a fast stream wakes the writer no
 * more often than a quarter ring and never fills the ring meanwhile. */
static bool db_linger(void)
{
    g_db_kicked = 0;
    if (g_db.rbuf->rb->pending.load() < db_wake_bytes())
        db_worker_sleep(DB_PASS_LINGER_MS, true);
    return g_db.rbuf->rb->pending.load() != 0;
}

/* One pass: the kept records a failed pass left, then the queued
 * records, in one transaction; the pass's records are counted once it has
 * committed, and kept for the next pass when it has not. 1 when the ring
 * was emptied, 0 when the pass failed or was cut short. */
static int db_worker_pass(void)
{
    uint32_t n = 0;
    int emptied = 0, kind = 0;
    int64_t t0 = (int64_t)os_mono_ms();

    g_db_kicked = 0;
    if (g_db_hold.load() && !g_db_stop.load())
        return 0;
    if (!db_store_ready())
        return 0;
    if (!db_txn_begin(&kind)) {
        db_pass_fail(kind);
        return 0;
    }
    g_db.in_txn = 1;
    g_db.txn_rows = 0;
    db_backlog_rewind(&g_db_kept.b, &g_db_kept.at);
    while (!kind) {
        if (n >= DB_PASS_MAX || db_stop_due() || (g_db_hold.load() && !g_db_stop.load()))
            break;
        int form = db_pass_take();
        if (form == DB_TAKE_FULL)
            break;
        if (form == DB_TAKE_NONE) {
            /* While records keep coming, the pass stays open a little for
             * them: one commit then carries many rows, where a commit per
             * handful costs the writer more than the rows themselves. */
            if (n > 0 && !g_db_stop.load() && (int64_t)os_mono_ms() - t0 < (int64_t)DB_PASS_MS &&
                db_linger())
                continue;
            emptied = 1;
            break;
        }
        n++;
        if (g_db_group.n[form] == DB_GROUP_ROWS && db_group_flush(form) < 0)
            kind = g_db.fail;
    }
    if (!kind && db_groups_flush() < 0)
        kind = g_db.fail;
    if (!kind)
        db_commit(&kind);
    g_db.in_txn = 0;
    if (kind) {
        db_pass_fail(kind);
        return 0;
    }
    db_pass_done();
    return emptied;
}

/* At stop: passes store what is queued until the ring is empty, the
 * drain's time is up or the store fails (a store read-only or gone is
 * made again and tried once more); then a count of what could not be
 * stored, with the store's fault when it has one. */
static void db_worker_final(void)
{
    uint8_t *p;
    uint32_t type;
    uint64_t lost;

    if (g_db.h)
        vdb_set_busy(g_db.h, DB_BUSY_STOP_MS, &g_db_held.lock_us);
    g_db.retry_at_ms = 0;
    while (!db_stop_due() && !db_worker_pass() && g_db.retry_at_ms == 0)
        ;
    lost = g_db_kept.b.count;
    db_backlog_clear(&g_db_kept.b);
    db_groups_clear();
    while (db_rbuf_next(&p, &type))
        lost++;
    lost += db_intake_backlog_clear();
    if (lost && g_db.fault)
        log_warn(TAG, "%" PRIu64 " records not stored at stop: the store takes no records, %s\n",
                 lost, db_fault_text(g_db.fault));
    else if (lost)
        log_warn(TAG, "%" PRIu64 " records not stored at stop\n", lost);
}

static int32_t db_worker_thread(void *arg)
{
    uint32_t gen = (uint32_t)(uintptr_t)arg;

    if (g_db.thread_start)
        g_db.thread_start();
    log_dbg(TAG, "==>\n");
    /* Its heap is grown once now: growing it while sessions load lists
     * waited for their changes of the mappings, up to a second. */
    os_malloc_reserve(DB_HEAP_RESERVE);
    while (!g_db_stop.load() && g_db_gen.load() == gen) {
        int64_t wait = g_db.retry_at_ms - (int64_t)os_mono_ms();
        int emptied;

        if (g_db_hold.load()) {
            db_worker_sleep(DB_HOLD_STEP_MS, false);
            continue;
        }
        if (g_db.retry_at_ms && wait > 0) {
            /* Backing off after a failure; a filling ring cannot help. */
            db_worker_sleep((uint32_t)std::min<int64_t>(wait, DB_SLEEP_MS), false);
            continue;
        }
        {
            std::lock_guard<std::mutex> lk(g_db_lock);
            if (g_db.rbuf == NULL || g_db_gen.load() != gen)
                break;
            emptied = db_worker_pass();
        }
        if (emptied)
            db_worker_sleep(g_db_idle_ms.load() ? g_db_idle_ms.load() : DB_SLEEP_MS, true);
    }
    {
        std::lock_guard<std::mutex> lk(g_db_lock);
        if (g_db.rbuf && g_db_gen.load() == gen)
            db_worker_final();
    }
    log_dbg(TAG, "<==\n");
    return 0;
}

/* ---- start and stop ------------------------------------------------------------ */

static void db_stat_reset(void)
{
    db_stat.insert_last_sec = 0;
    db_stat.insert_last_nsec = 0;
    db_stat.day_key = 0;
    db_stat.day_insert_count = 0;
    db_stat.all_insert_count = 0;
    db_stat.filter_drop_count = 0;
    db_stat.off_drop_count = 0;
}

void db_count_filter_drop(void)
{
    db_stat.filter_drop_count++;
}

uint64_t db_count_off_drop(void)
{
    return ++db_stat.off_drop_count;
}

/* A start that leaves the writer off: keeps the cause (a printf format)
 * for "show rule" and the warnings, and from now on the records dropped at
 * the door are counted. Returns -1. */
static int db_off(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static int db_off(const char *fmt, ...)
{
    va_list ap;
    std::lock_guard<std::mutex> lk(g_db_lock);

    va_start(ap, fmt);
    vsnprintf(g_db.off_cause, sizeof(g_db.off_cause), fmt, ap);
    va_end(ap);
    db_intake_set_off(1);
    return -1;
}

/* Forgets the last start's off state (a new start, or the stop). The
 * caller holds the writer's lock. */
static void db_off_clear(void)
{
    db_intake_set_off(0);
    g_db.off_cause[0] = '\0';
}

void db_off_cause_get(char *out, size_t size)
{
    std::lock_guard<std::mutex> lk(g_db_lock);
    str_safecopy_trunc(out, size, g_db.off_cause);
}

/* 1 when the filter file cannot be read, with "the filter file %s cannot
 * be read: %s" (the file, the system's reason) in out; else 0. */
static int db_filter_unreadable(const char *filter_file, char *out, size_t size)
{
    char text[128];
    int eno = os_path_readable(filter_file);

    if (eno == 0)
        return 0;
    os_errno_cstr(eno, text, sizeof(text));
    snprintf(out, size, "the filter file %s cannot be read: %s", filter_file, text);
    return 1;
}

int db_init(const db_conf *conf)
{
    char err[QSCRIPT_ERR_SIZE];
    const char *dir = conf->dir;
    const char *location = conf->location;
    const char *filter_file = conf->filter_file;
    speed_cfg cfg = {2, 0, NULL};
    int rc;

    log_dbg(TAG, "==>\n");
    db_stat_reset();
    {
        std::lock_guard<std::mutex> lk(g_db_lock);
        db_off_clear();
    }
    g_db.db_path[0] = '\0';
    if (dir && dir[0] && os_mkdirs(dir) != 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "os_mkdir [%s] error: ", dir);
        exit(1);
    }
    if (location == NULL || location[0] == '\0') {
        /* Without a database there is nowhere to keep records. */
        log_err(TAG, "no database configured\n");
        return db_off("no database configured");
    }
    str_safecopy_trunc(g_db.db_path, sizeof(g_db.db_path), location);
    {
        std::lock_guard<std::mutex> lk(g_db_lock);
        rc = db_open();
    }
    if (rc < 0) {
        char shown[DB_PATH_SIZE];
        return db_off("database [%s] cannot be opened",
                      db_path_shown(g_db.db_path, shown, sizeof(shown)));
    }
    if (filter_file == NULL || filter_file[0] == '\0')
        return db_off("no filter file configured");
    g_db.filter = qscript_open(qscript_type_by_ext(filter_file));
    if (g_db.filter == NULL)
        log_crit(TAG, "qscript_open failed\n"); /* ends the process */
    db_filter_declare(g_db.filter);
    err[0] = '\0';
    if (qscript_load(g_db.filter, filter_file, err) != 0) {
        log_err(TAG, "qscript_load %s error: %s\n", filter_file, err);
        return db_off("filter %s failed to load: %s", filter_file, err);
    }
    /* A rule file that is not there loads as a filter without rules: the
     * operator's drop rules are not applied, which is said once here. */
    if (db_filter_unreadable(filter_file, err, sizeof(err)))
        log_warn(TAG, "%s; every record is stored\n", err);
    {
        /* the shell's "show status" may already be reading it */
        std::lock_guard<std::mutex> lk(g_db_lock);
        g_db.rbuf = rbuf_stream_new(DB_RBUF_SIZE, DB_RBUF_BLOCK);
    }
    if (g_db.rbuf == NULL)
        log_crit(TAG, "rbuf_init failed\n"); /* ends the process */
    {
        std::lock_guard<std::mutex> lk(g_db_lock);
        rc = db_backlog_init(&g_db_kept.b, DB_KEPT_BYTES);
    }
    if (rc != 0)
        log_crit(TAG, "the writer cannot reserve %u KiB for the records of a pass\n",
                 DB_KEPT_BYTES >> 10); /* ends the process */
    db_groups_clear();
    g_db.in_txn = 0;
    g_db.txn_rows = 0;
    g_db.speed_owed = 0;
    g_db.retry_at_ms = 0;
    g_db.reopen = 0;
    g_db.retried = 0;
    g_db.fault = 0;
    g_db_fault = 0;
    g_db_stop = 0;
    g_db_kicked = 0;
    db_intake_start(g_db.rbuf, g_db.filter, conf->backlog);
    /* The log is copied back mostly by the checkpointer (db_ckpt.h);
     * without it, by the writer's commits alone. */
    {
        std::lock_guard<std::mutex> lk(g_db_lock);
        db_ckpt_begin();
    }
    g_db.thread_start = conf->thread_start;
    g_db.worker = os_thread_init("db_worker", db_worker_thread, (void *)(uintptr_t)++g_db_gen, 0);
    if (g_db.worker == NULL)
        log_crit(TAG, "os_thread_init failed\n"); /* ends the process */
    {
        std::lock_guard<std::mutex> lk(g_db_lock);
        db_stat.insert_speed = speed_new(&cfg);
    }
    if (db_stat.insert_speed == NULL)
        log_crit(TAG, "speed_open failed\n"); /* ends the process */
    {
        os_timespec now;
        os_timespec_now(&now);
        db_stat.insert_last_sec = now.sec;
        db_stat.insert_last_nsec = now.nsec;
    }
    g_db_ready = 1;
    return 0;
}

int db_exit(void)
{
    g_db_ready = 0;
    if (g_db.worker) {
        g_db.stop_ms = (int64_t)os_mono_ms();
        g_db_stop = 1;
        db_worker_wake();
        os_thread_wait_kill_exit(g_db.worker, DB_STOP_WAIT_MS, NULL);
        g_db.worker = NULL;
    }
    std::lock_guard<std::mutex> lk(g_db_lock);
    if (g_db.rbuf)
        db_intake_stop_tell();
    db_off_clear();
    if (g_db.h)
        db_close_store(true);
    /* an event thread the stop left running may still filter and queue */
    if (g_db.filter && !db_intake_is_left()) {
        qscript_close(g_db.filter);
        g_db.filter = NULL;
    }
    if (g_db.rbuf && !db_intake_is_left()) {
        rbuf_stream_free(g_db.rbuf);
        g_db.rbuf = NULL;
    }
    if (db_stat.insert_speed) {
        speed_free(db_stat.insert_speed);
        db_stat.insert_speed = NULL;
    }
    db_backlog_exit(&g_db_kept.b);
    db_groups_clear();
    g_db.fault = 0;
    g_db_fault = 0;
    return 0;
}

/* ---- the tests' settings and the direct hand-on ------------------------------------ */

void db_writer_hold(int on)
{
    g_db_hold = on ? 1 : 0;
    if (!on)
        db_worker_wake();
}

void db_set_commit_delay_ms(uint32_t ms)
{
    g_db_commit_delay_ms = ms;
}

void db_set_idle_ms(uint32_t ms)
{
    g_db_idle_ms = ms;
}

int db_insert_log_direct(const db_rec_head *rec)
{
    if (rec == NULL)
        return 0;
    if (!g_db_ready.load()) {
        db_off_drop();
        return 0;
    }
    std::lock_guard<std::mutex> lk(g_db_lock);
    int rc = db_insert_log_imp(rec);
    db_speed_flush();
    if (g_db_ckpt_on)
        db_ckpt_kick();
    return rc;
}

/* ---- shell and status ------------------------------------------------------------ */

int db_filter_check(const char *filter_file)
{
    char err[QSCRIPT_ERR_SIZE];
    int rc = -1;

    err[0] = '\0';
    /* The check of a file that is not there must not pass. */
    if (!db_filter_unreadable(filter_file, err, sizeof(err)))
        rc = qscript_check_file(filter_file, db_filter_var_names(), err);
    if (rc < 0)
        log_err(TAG, "[%s]\n", err);
    return rc;
}

/* Ring drops: the oldest records overwritten, and the records that found
 * the ring full after a stop was asked. The caller holds the writer's
 * lock. */
static uint64_t db_rbuf_drops(void)
{
    return g_db.rbuf ? rbuf_get_drop_count(g_db.rbuf->rb) + db_intake_stop_drops() : 0;
}

uint64_t db_rbuf_drop_count(void)
{
    std::lock_guard<std::mutex> lk(g_db_lock);
    return db_rbuf_drops();
}

char *db_rule_get(void)
{
    std::lock_guard<std::mutex> lk(g_db_lock);
    if (db_intake_is_off())
        return os_asprintf("error: %s, every record is dropped\n", g_db.off_cause);
    return g_db.filter ? qscript_get_source(g_db.filter) : NULL;
}

int db_sql_cmd_log(void *ctx, int argc, char **argv)
{
    dbgsh_ctx *sh = (dbgsh_ctx *)ctx;
    const char *sql;

    if (argc < 2 || argv == NULL || argv[1] == NULL) {
        sh->printf(sh->out, "error: need sql\n");
        return 0;
    }
    sql = argv[1];
    log_dbg(TAG, "sql=[%s]\n", sql);
    std::lock_guard<std::mutex> lk(g_db_lock);
    if (g_db.h == NULL) {
        sh->printf(sh->out, "error: open db failed\n");
        return 0;
    }
    /* The shell's SQL stays inside the store: no other file is attached,
     * read or written through it. */
    if (!vdb_exec_store(g_db.h, sql))
        sh->printf(sh->out, "done %s failed, error: %s\n", sql, vdb_errmsg(g_db.h));
    if (g_db_ckpt_on)
        db_ckpt_kick();
    return 0;
}

int db_status_dump(str_buf *b)
{
    char q[64], t[32];
    int64_t sec = db_stat.insert_last_sec.load();
    char peak[32] = "0";
    const char *now = "0";

    if (sec != 0)
        os_time2str((time_t)sec, t, sizeof(t));
    else
        t[0] = '\0';
    str_buf_printf(b, "db_insert_last_time=%s\n", str_squote_if(t, q, sizeof(q)));
    str_buf_printf(b, "db_day_insert_count=%lu\n", (unsigned long)db_stat.day_insert_count.load());
    str_buf_printf(b, "db_all_insert_count=%lu\n", (unsigned long)db_stat.all_insert_count.load());
    std::lock_guard<std::mutex> lk(g_db_lock);
    if (db_stat.insert_speed) {
        str_safecopy_trunc(peak, sizeof(peak), speed_peak_text(db_stat.insert_speed));
        now = speed_now_text(db_stat.insert_speed);
    } else {
        str_size_text(0, peak, sizeof(peak));
    }
    str_buf_printf(b, "db_insert_max_speed=%s\n", str_squote_if(peak, q, sizeof(q)));
    str_buf_printf(b, "db_insert_now_speed=%s\n", str_squote_if(now, q, sizeof(q)));
    str_buf_printf(b, "db_rbuf_drop_count=%lu\n", (unsigned long)db_rbuf_drops());
    str_buf_printf(b, "db_filter_drop_count=%lu\n", (unsigned long)db_stat.filter_drop_count.load());
    str_buf_printf(b, "db_off_drop_count=%lu\n", (unsigned long)db_stat.off_drop_count.load());
    return 0;
}
