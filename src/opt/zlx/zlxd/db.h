/* db.h -- the database writer: every record the UDP intake receives
 * becomes one row of an SQLite database.
 *
 * A record travels by value, whole, from the intake (event thread) to the
 * writer, in either of its two forms (zlx_cols.h), passed as a pointer to
 * its head; the writer tells them apart by the type word.
 *
 * On the event thread the intake filters each record and queues it in a
 * ring of 512 slots, and while it is full in the writer's backlog
 * (db_intake.h, which comes with this header). The thread "db_worker"
 * drains the ring into the database, one transaction per pass, every
 * 500 ms, and at once when the ring is a quarter full; while records keep
 * coming a pass stays open for up to 20 ms (at most 2048 records), so that
 * one commit carries many. A record is counted as stored once the
 * commit that stores it has succeeded. A pass that fails is rolled back
 * and its records are kept, to be stored first by the next: a locked or
 * busy database is tried again after 10 s; a store whose disk is full,
 * that cannot be written, or whose file was removed or moved (looked at
 * before each commit) after a pause that doubles from 250 ms to 4 s, a
 * read-only or gone one first reopened at once, a gone one made again at
 * its path (warn lines tell when the store fails, when it is made again
 * and when it takes records again). Meanwhile the ring and the backlog
 * keep what comes; what they cannot hold is dropped, counted and told with
 * the store's fault (db_intake.h). A record that fails on its own (a
 * table not there) is logged and dropped. On stop the worker stores what
 * is queued before it ends; what it cannot store is counted in a line.
 *
 * The writer's database is the first entry of the configured database
 * list; with an empty list the writer stays off. It is written through a
 * write-ahead log while the writer runs, so that readers never hold up a
 * commit, and the thread "db_ckpt" copies the log back into the store
 * beside the writer (db_ckpt.h); the stop, and a reopen alike, copy the
 * rest back and return the store to a rollback journal before the
 * connection closes. Every use of the connection (the worker, reopening,
 * the shell's "db_cmd") holds the writer's lock.
 */
#ifndef ZLXD_DB_H
#define ZLXD_DB_H

#include <stdint.h>

#include <atomic>

#include "libpal/string/str_buf.h"
#include "libpal/utils/speed.h"
#include "libzlx/zlx_cols.h"
#include "zlxd/db_intake.h"
#include "zlxd/db_sql.h"

/* The writer's statistics, for "show status". Written by the writer
 * alone (its worker counts inserts, its intake drops); read by the shell
 * and by tests. */
typedef struct db_stat_t {
    std::atomic<int64_t> insert_last_sec;   /* last successful insert, or 0 */
    std::atomic<uint32_t> insert_last_nsec;
    std::atomic<uint32_t> day_key;          /* os_date_key of that insert */
    std::atomic<uint64_t> day_insert_count; /* inserts of that day */
    std::atomic<uint64_t> all_insert_count; /* inserts since start */
    std::atomic<uint64_t> filter_drop_count;
    std::atomic<uint64_t> off_drop_count;   /* records that came while a start had left the
                                             * writer off */
    speed_meter *insert_speed;              /* inserts per second (mode 2) */
} db_stat_t;

extern db_stat_t db_stat;

/* The writer's settings, handed down by the daemon's start (the daemon
 * takes them from its own: the database directory, the first entry of the
 * database list, the filter file). The texts are read during db_init
 * only. */
typedef struct db_conf {
    const char *dir;         /* made at the start; NULL or empty: none */
    const char *location;    /* the writer's database; NULL or empty: none */
    const char *filter_file; /* the record filter file; NULL or empty: none */
    uint64_t backlog;        /* the most address space the writer's backlog
                              * reserves, as the start's plan of the address
                              * space gave it (db_intake_start); 0:
                              * DB_BACKLOG_MAX */
    void (*thread_start)(void); /* run first by the worker, on itself, when
                                 * it starts (where the daemon sets its
                                 * priority); NULL: none */
} db_conf;

/* Starts the writer: makes the database directory conf->dir, opens the
 * database conf->location, loads the filter file conf->filter_file with
 * the engine of its extension (a qexpr file that cannot be read loads as a
 * filter without rules: warn line "the filter file %s cannot be read: %s;
 * every record is stored"), and starts the ring, the worker and the speed
 * meter. 0; -1 (writer off) when no database is configured, it cannot be
 * opened, no filter file is configured or the filter cannot be loaded.
 * The writer's backlog is reserved by the start that runs it, up to
 * conf->backlog bytes (db_intake.h).
 * While a start has left it off until the stop, every record is dropped
 * and counted (off_drop_count), a warn line gives the count and the cause
 * at most once a minute, and "show rule" gives the cause. Other failures
 * end the process with status 1: a database directory that cannot be made
 * (at err), and at crit a filter engine, ring, worker thread or speed
 * meter that cannot be had. */
int db_init(const db_conf *conf);

/* Stops the writer: the worker stores what is queued and ends (waited for
 * at most 1000 ms), then the database, the filter, the ring and the speed
 * meter are closed; each only when present. Returns 0. */
int db_exit(void);

/* For tests: while on, the worker takes nothing from the ring (a writer
 * stopped by a long commit or a stuck disk); a stop overrides it. */
void db_writer_hold(int on);

/* For tests: every commit of the worker takes at least ms longer (a busy
 * disk); 0 ends it. */
void db_set_commit_delay_ms(uint32_t ms);

/* For tests: the worker sleeps up to ms between passes unless a filling
 * ring or the stop wakes it, from its next sleep on; 0: the default,
 * 500 ms. */
void db_set_idle_ms(uint32_t ms);

/* Stores rec at once (db_insert_log_imp) when the writer is running, else
 * drops it as db_insert_log_rbuf does; 0 or -1. */
int db_insert_log_direct(const db_rec_head *rec);

/* Checks the filter file without loading it for use (the eight filter
 * variables declared as empty texts); a failure logs the checker's message
 * as "[%s]" at err. The checker's result; -1 without a check for a file
 * that cannot be read ("[the filter file %s cannot be read: %s]"). */
int db_filter_check(const char *filter_file);

/* Records dropped by the full ring (the oldest overwritten, and those
 * that found it full after a stop was asked); 0 while the writer is off. */
uint64_t db_rbuf_drop_count(void);

/* The loaded filter's source text (free with os_free), or NULL. While a
 * start has left the writer off: "error: %s, every record is dropped\n"
 * with the cause (for a filter that failed to load, "filter %s failed to
 * load: %s" with the file and the loader's message). */
char *db_rule_get(void);

/* The shell's "call db_cmd" (argv[0] "db_cmd", argv[1] the SQL): executes
 * the SQL on the writer's connection and writes "error: need sql\n",
 * "error: open db failed\n" or "done %s failed, error: %s\n" to the
 * calling shell session ctx (a dbgsh_ctx) when it cannot. Returns 0. */
int db_sql_cmd_log(void *ctx, int argc, char **argv);

/* Appends the writer's lines of "show status" to b: the last insert time,
 * the day and total insert counts, the peak and current insert rates and
 * the ring, filter and off drop counts ("db_off_drop_count=%lu": records
 * dropped because a start left the writer off). 0. */
int db_status_dump(str_buf *b);

/* Replaces the day key source (NULL: os_date_key); for tests that cross
 * midnight by hand. */
void db_set_day_key_proc(uint32_t (*proc)(void));

#endif
