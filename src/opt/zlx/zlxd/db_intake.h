/* db_intake.h -- the writer's intake: how the event thread hands records
 * to the database writer (db.h).
 *
 * On the event thread the intake points the filter's variables at the
 * record, runs the filter (nonzero drops the record and counts it) and
 * queues the record in the writer's ring of 512 slots. The hand-on waits
 * for room in a full ring, in 1 ms steps, as long as the writer keeps
 * taking records (its socket's receive buffer holds what arrives
 * meanwhile); a writer that has taken nothing for 200 ms counts as
 * stalled, and until it takes again a full ring drops its oldest record,
 * so the newest are kept. Once the writer takes again after a hold-up in
 * which records were dropped, a warn line (at most once a minute) gives
 * their number, how long the writer had taken nothing and what held it
 * up: waiting for a reader's lock, a slow commit, or no records taken
 * (sleeping, not run). A stop ends any wait at once, and from then on a
 * full ring keeps what it holds and drops the newcomer. What the intake
 * and the writer share between them is in db_int.h, the writer's own.
 */
#ifndef ZLXD_DB_INTAKE_H
#define ZLXD_DB_INTAKE_H

#include <stdint.h>

#include "libzlx/zlx_cols.h"

/* The intake's entry (event thread). While the writer is not running: 0,
 * the record dropped (counted as an off drop when a start left the writer
 * off). Runs the filter on the record (a nonzero result counts a filter
 * drop and gives 0), then queues it. When wait is set, a full ring is
 * first waited on in 1 ms steps for as long as the writer has taken
 * records within the last 200 ms (counted from when it began to owe one);
 * a stalled writer or wait 0 make a full ring drop its oldest record
 * instead, counted as a ring drop. Once a stop has been asked
 * (db_stop_waiting) nothing waits and the ring keeps what it holds: a
 * record that finds it full is dropped itself, counted as a ring drop.
 * 0; -1 for a type without a form (after "type=%d error: Not yet
 * supported\n" at err) or when no slot was had. */
int db_insert_log_rbuf(const db_rec_head *rec, int wait);

/* From the stop sequence, before the event thread is stopped: a hand-on
 * waiting for room ends its wait at once and later ones do not wait (until
 * the next db_init). Any thread. */
void db_stop_waiting(void);

/* For tests: the stall bound of the waiting hand-on in ms (0: the
 * default 200). A writer in the middle of a pass (storing what it took,
 * committing) has five times the bound. */
void db_set_stall_ms(uint32_t ms);

/* For tests: the least time between two warn lines on records dropped by
 * the full ring, in ms (0: the default, a minute). */
void db_set_drop_warn_ms(uint32_t ms);

/* For tests: the least time between two warn lines on records dropped by
 * a writer that is off, in ms (0: the default, a minute). */
void db_set_off_warn_ms(uint32_t ms);

#endif
