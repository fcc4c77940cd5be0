/* count_gate.h -- test helper: holds a record list's load at the point
 * where it counts the rows before the newest ones (the SQLite driver's
 * load hook) until the test opens the gate, so a test can look at the
 * list while a slow count runs.
 *
 *   g_counting = false; g_count_go = false;
 *   vlist_sqlite_set_load_hook(slow_count);
 *   ... start the load; wait_until([] { return g_counting.load(); });
 *   ... look at the list; g_count_go = true; ... join the load
 *   vlist_sqlite_set_load_hook(NULL);
 */
#ifndef TESTS_COMMON_COUNT_GATE_H
#define TESTS_COMMON_COUNT_GATE_H

#include <unistd.h>

#include <atomic>

#include "libvlist/vlist_sqlite.h"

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

#endif
