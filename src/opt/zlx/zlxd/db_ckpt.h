/* db_ckpt.h -- the writer's checkpointer: copies the store's write-ahead
 * log back into the store on a thread of its own.
 *
 * While the writer runs, its store is written through a write-ahead log
 * (see db.h). Left to the writer's connection, the log is copied back into
 * the store by whichever commit finds it long, inside the writer's pass:
 * reading the log and writing the store then cost the writer about a
 * fifth of its time. Instead the writer tells the checkpointer after each
 * commit, and the thread "db_ckpt", with a connection of its own, copies
 * what has been committed (a passive checkpoint, which never waits for
 * the writer or for readers and is not waited for) at most every 20 ms.
 * The writer's own commits still copy once the log is 8192 pages long
 * (32 MiB of 4 KiB pages; SQLite's default of 1000 had them copy most of
 * what the checkpointer was about to), but only what the checkpointer
 * has not copied yet. Once all of the log is in the store, the writer's
 * next transaction starts the log from its beginning again; under a
 * steady stream that is mostly after such a copy of the writer's. That
 * needs a moment when no reader reads an older state: while viewers read
 * without a pause the log grows. The writer cuts its file back to 48 MiB
 * as the log starts again; the checkpointer cuts a longer file to nothing
 * once the store has been quiet for a second, a copy finds all of the log
 * in the store and no reader is in the way (a store that gets no more
 * rows starts no log again).
 */
#ifndef ZLXD_DB_CKPT_H
#define ZLXD_DB_CKPT_H

#include <stdint.h>

/* Starts the checkpointer for the store at location (a database URL as the
 * writer opens it, with its key); one already running is stopped first.
 * The writer stops it before it closes or reopens its store and starts it
 * again with the store. 0, or -1 when the thread cannot be started (the
 * caller then leaves checkpoints to the writer's connection). */
int db_ckpt_start(const char *location);

/* After a commit of the writer: the checkpointer copies it back soon.
 * Any thread; cheap when the checkpointer is already due. */
void db_ckpt_kick(void);

/* Stops the checkpointer and closes its connection (a copy under way is
 * let end: waited for at most 10 s). What it has not copied stays in the
 * log, which the writer's stop copies back. Returns 0. */
int db_ckpt_stop(void);

/* For tests: the log file length past which the checkpointer cuts the
 * file, in place of the writer's 48 MiB (0: back to it). */
void db_ckpt_set_wal_keep(uint64_t bytes);

#endif
