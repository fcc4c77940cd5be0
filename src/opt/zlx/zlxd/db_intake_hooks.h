/* db_intake_hooks.h -- the writer's intake (db_intake.h) as tests see it:
 * the settings that tests change and the counts they read. The daemon
 * itself uses none of them.
 */
#ifndef ZLXD_DB_INTAKE_HOOKS_H
#define ZLXD_DB_INTAKE_HOOKS_H

#include <stdint.h>

/* The backlog's bound in bytes (0: DB_BACKLOG_MAX, which is also the
 * most; never more than the region reserved), from now on while the
 * backlog is empty, else from the next db_init. */
void db_set_backlog_max(uint64_t bytes);

/* How long the writer may take nothing before a hand-on stops waiting for
 * room, in ms (0: the default, 200 ms; five times as long while it
 * commits). */
void db_set_stall_ms(uint32_t ms);

/* The least time between two warn lines on records dropped by the full
 * ring, in ms (0: the default, a minute). */
void db_set_drop_warn_ms(uint32_t ms);

/* The least time between two warn lines on records dropped by a writer
 * that is off, in ms (0: the default, a minute). */
void db_set_off_warn_ms(uint32_t ms);

/* Records the backlog holds, and the bytes they take there. Any thread. */
uint64_t db_intake_backlog_count(void);
uint64_t db_intake_backlog_bytes(void);

#endif
