/* db_intake.h -- the writer's intake: how the event thread hands records
 * to the database writer (db.h).
 *
 * On the event thread the intake points the filter's variables at the
 * record, runs the filter (nonzero drops the record and counts it) and
 * queues the record in the writer's ring of 512 slots. Records that find
 * the ring full queue in the backlog (db_backlog.h), up to its bound in
 * bytes, and move into the ring in their order as the writer takes
 * records, so the event thread goes on reading its sockets however long a
 * commit lasts. A record that finds no room in the backlog either (none
 * could be reserved, or it is at its bound) waits for the writer in short
 * steps while the writer keeps up: it has taken records within the stall
 * bound (200 ms; five times that while it commits), so a busy writer
 * costs no record even without a backlog. Once it does not keep up, the
 * ring drops the oldest record of all for each new one, so the newest are
 * kept, and the hand-on waits no more until the writer takes again. The
 * records dropped are told in a warn line at most once a minute, once the
 * writer takes again or on the event thread's tick, whichever comes first
 * (so within about a minute): their number, how long the writer had taken
 * nothing (from its last take) and what held it up: waiting for a reader's
 * lock, a slow commit, or no records taken (sleeping, not run); or, while
 * the writer's store takes no records, its fault (full, read-only, gone). Once a stop is asked the ring and the backlog keep
 * what they hold for the stop's drain, and a newcomer that finds no room
 * is dropped. What the intake and the writer share between them is in
 * db_int.h, the writer's own; the settings and counts that only tests use
 * are in db_intake_hooks.h.
 */
#ifndef ZLXD_DB_INTAKE_H
#define ZLXD_DB_INTAKE_H

#include <stdint.h>

#include "libzlx/zlx_cols.h"

/* The backlog's most: 256 MiB of packed records, nearly 900,000 log
 * records of the usual size (nine seconds of 100,000 records a second).
 * The address space is reserved at the start, as much of it as the
 * daemon's plan of its address space gives (as_plan.h) and the system
 * lets it have (db_intake_start), halving down to DB_BACKLOG_MIN; memory
 * is taken as records come and given back once the backlog has drained. */
#define DB_BACKLOG_MAX (256ull << 20)
#define DB_BACKLOG_MIN (4ull << 20)

/* The intake's entry (event thread). While the writer is not running: 0,
 * the record dropped (counted as an off drop when a start left the writer
 * off). Runs the filter on the record (a nonzero result counts a filter
 * drop and gives 0), then queues it: into the ring while the backlog is
 * empty and the ring has room, else behind the backlog when keep is set
 * or the backlog holds records (its records go first). A record that
 * finds no room waits, with keep set, in short steps while the writer
 * keeps up; after that, and without keep, the oldest record of all is
 * dropped for it (the ring's oldest, which the backlog's oldest replaces),
 * counted as a ring drop. Once a stop has been asked (db_keep_queued) the
 * ring and the backlog keep what they hold: a record that finds no room,
 * or the backlog holding records, is dropped itself, counted as a ring
 * drop. 0; -1 for a type without a form (after "type=%d error: Not yet
 * supported\n" at err) or when no slot was had. */
int db_insert_log_rbuf(const db_rec_head *rec, int keep);

/* From the stop sequence, before the event thread is stopped: from now
 * on the ring and the backlog keep what they hold for the stop's drain,
 * nothing joins the backlog or waits for room, and a record that finds no
 * room is dropped itself (until the next db_init). Any thread. */
void db_keep_queued(void);

/* The stop's bound on the filter (qscript_interrupt_after): from ms
 * milliseconds on, its run in progress ends at its engine's next step and
 * no later record is filtered: each is dropped unstored and counted, and
 * db_exit tells their number at warn: "<n> records dropped unstored at the
 * stop: the filter was interrupted before it had run on them". So a slow
 * filter holds neither the event thread's end nor the stop's drain. Any
 * thread, while the writer runs. */
void db_filter_interrupt_after(uint32_t ms);

/* From the stop sequence, when the event thread has not ended (a filter
 * inside a call that does not return): it may still be in the hand-on, so
 * db_exit leaves the filter and the ring to the process's end rather than
 * free them under it (until the next db_init). Any thread. */
void db_intake_leave(void);

/* The event thread's tick, about once a second: records the full ring
 * dropped that no line has told yet are told once a line is due (at most
 * once a minute), whether the writer takes again or not. */
void db_intake_tick(void);

/* Whether the writer is behind the intake: its backlog holds more than
 * DB_BEHIND_RECS records. 1 or 0. Any thread. */
int db_behind(void);
#define DB_BEHIND_RECS 50000u

#endif
