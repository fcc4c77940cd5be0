/* count_gate.h -- test helper: holds a record list's load where it counts
 * the rows before the newest ones (the SQLite driver's load hook), so a
 * test can look at the list, or at other lists of the store, while a
 * slow count runs. Two ways:
 *
 * slow_count holds every load at the count step, before the count, until
 * the test opens the gate:
 *   g_counting = false; g_count_go = false;
 *   vlist_sqlite_set_load_hook(slow_count);
 *   ... start the load; wait_until([] { return g_counting.load(); });
 *   ... look at the list; g_count_go = true; ... join the load
 *   vlist_sqlite_set_load_hook(NULL);
 *
 * hold_count holds the first list that reaches the count step inside its
 * count statement, as a count of a store whose pages are not cached runs
 * for minutes: its connection's progress handler waits until the
 * connection is interrupted (vlist_sqlite_interrupt) or the gate opens.
 * The count of the store is then under way, so the other lists' loads
 * wait for it at their count.
 *   count_hold_reset();
 *   vlist_sqlite_set_load_hook(hold_count);
 *   ... start the load; wait_until([] { return g_count_held.load(); });
 *   ... g_at_count: the last list that reached its count step
 *   ... g_count_left: the held statement went on (interrupted or gate)
 *   g_count_go = true; ... vlist_sqlite_set_load_hook(NULL);
 */
#ifndef TESTS_COMMON_COUNT_GATE_H
#define TESTS_COMMON_COUNT_GATE_H

#include <unistd.h>

#include <atomic>

#include "sqlite3.h"

#include "common/wait_until.h"
#include "libvdb/libvdb.h"
#include "libvlist/vlist_sqlite.h"

/* The bound of a wait for a stop to end a load held at or waiting for its
 * count: within the test's time limit, so that a stop that does not reach
 * the load fails the test's assertion rather than its time limit. */
#define COUNT_GATE_WAIT_MS (WAIT_UNTIL_MS / 2)

/* What the driver logs (at dbg) as a load counts the whole store, and as
 * it counts rows between two row ids (the whole store's count does too, a
 * slice at a time; a list that takes another's count counts only these). */
#define COUNT_GATE_WHOLE_SQL "sql=SELECT (SELECT ifnull(min(rowid), 0)"
#define COUNT_GATE_BETWEEN_SQL \
    "sql=SELECT count(*), ifnull(max(r), 0) FROM (SELECT rowid AS r FROM net_log_table WHERE rowid >= "

/* g_counting: the load has reached its count; g_count_go: it may count */
inline std::atomic<bool> g_counting{false}, g_count_go{false};

inline void slow_count(vlist *, int step)
{
    if (step != VLIST_SQLITE_HOOK_COUNT)
        return;
    g_counting = true;
    while (!g_count_go)
        usleep(1000);
}

/* g_held: the list held inside its count; g_count_held: it is inside;
 * g_count_left: its statement went on; g_at_count: the last list at its
 * count step. */
inline std::atomic<vlist *> g_held{nullptr}, g_at_count{nullptr};
inline std::atomic<bool> g_count_held{false}, g_count_left{false};

inline void count_hold_reset()
{
    g_held = nullptr;
    g_at_count = nullptr;
    g_count_held = false;
    g_count_left = false;
    g_count_go = false;
}

/* The progress handler of the held list's connection: holds the first
 * step of its count statement, then lets every step go. */
inline int count_hold_step(void *arg)
{
    sqlite3 *db = (sqlite3 *)arg;
    if (g_count_left)
        return 0;
    g_count_held = true;
    while (!g_count_go && !sqlite3_is_interrupted(db))
        usleep(1000);
    g_count_left = true;
    return 0;
}

inline void hold_count(vlist *l, int step)
{
    if (step != VLIST_SQLITE_HOOK_COUNT)
        return;
    vlist *none = nullptr;
    if (g_held.compare_exchange_strong(none, l)) {
        /* the list's next statement is the count of the store */
        sqlite3 *db = ((vdb_handle *)l->fctx->db)->db;
        sqlite3_progress_handler(db, 1, count_hold_step, db);
    }
    g_at_count = l;
}

#endif
