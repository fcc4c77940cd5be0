/* db_intake.h -- the writer's intake: how the event thread hands records
 * to the database writer (db.h).
 *
 * On the event thread the intake points the filter's variables at the
 * record, runs the filter (nonzero drops the record and counts it) and
 * queues the record in the writer's ring of 512 slots. The hand-on never
 * waits: records that find the ring full queue in the backlog
 * (db_backlog.h), up to DB_BACKLOG_MAX bytes, and move into the ring in
 * their order as the writer takes records, so the event thread goes on
 * reading its sockets however long a commit lasts. A backlog at its bound
 * makes the ring drop the oldest record of all for each new one, so the
 * newest are kept. Once the writer takes again after a hold-up in which
 * records were dropped, a warn line (at most once a minute) gives their
 * number, how long the writer had taken nothing and what held it up:
 * waiting for a reader's lock, a slow commit, or no records taken
 * (sleeping, not run). Once a stop is asked the ring and the backlog keep
 * what they hold for the stop's drain, and a newcomer that finds no room
 * is dropped. What the intake and the writer share between them is in
 * db_int.h, the writer's own.
 */
#ifndef ZLXD_DB_INTAKE_H
#define ZLXD_DB_INTAKE_H

#include <stdint.h>

#include "libzlx/zlx_cols.h"

/* The backlog's bound: 256 MiB of packed records, nearly 900,000 log
 * records of the usual size (nine seconds of 100,000 records a second). The space is reserved at the first start; memory is taken as
 * records come and given back once the backlog has drained. */
#define DB_BACKLOG_MAX (256ull << 20)

/* The intake's entry (event thread). While the writer is not running: 0,
 * the record dropped (counted as an off drop when a start left the writer
 * off). Runs the filter on the record (a nonzero result counts a filter
 * drop and gives 0), then queues it without waiting. When wait is set, or
 * while the backlog holds records, a record that finds the ring full
 * joins the backlog; a backlog at its bound makes the ring drop its
 * oldest record, counted as a ring drop. Without wait a full ring drops
 * its oldest record for the new one. Once a stop has been asked
 * (db_stop_waiting) the ring and the backlog keep what they hold: a
 * record that finds no room is dropped itself, counted as a ring drop.
 * 0; -1 for a type without a form (after "type=%d error: Not yet
 * supported\n" at err) or when no slot was had. */
int db_insert_log_rbuf(const db_rec_head *rec, int wait);

/* From the stop sequence, before the event thread is stopped: from now
 * on nothing joins the backlog (until the next db_init). Any thread. */
void db_stop_waiting(void);

/* For tests: the backlog's bound in bytes (0: the default
 * DB_BACKLOG_MAX, which is also the most), from now on while the backlog
 * is empty, else from the next db_init. */
void db_set_backlog_max(uint64_t bytes);

/* Records the backlog holds, and the bytes they take there. Any thread. */
uint64_t db_backlog_count(void);
uint64_t db_backlog_bytes(void);

/* For tests: the least time between two warn lines on records dropped by
 * the full ring, in ms (0: the default, a minute). */
void db_set_drop_warn_ms(uint32_t ms);

/* For tests: the least time between two warn lines on records dropped by
 * a writer that is off, in ms (0: the default, a minute). */
void db_set_off_warn_ms(uint32_t ms);

#endif
