/* list_memory.h -- test helper: the list memory budget (MiB) that the
 * daemon takes by default on this machine, by the rule written out here
 * (not by the daemon's code): a quarter of the physical memory, at most
 * 1024 MiB and at least 1.
 *
 *   EXPECT_EQ(dump_value("list_memory_mb"), std::to_string(default_list_memory_mb()));
 */
#ifndef TESTS_COMMON_LIST_MEMORY_H
#define TESTS_COMMON_LIST_MEMORY_H

#include <stdint.h>
#include <unistd.h>

#include <algorithm>

inline uint32_t default_list_memory_mb()
{
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    uint64_t bytes = pages > 0 && page > 0 ? (uint64_t)pages * (uint64_t)page : 0;
    return (uint32_t)std::clamp<uint64_t>(bytes / 4 / (1024 * 1024), 1, 1024);
}

#endif
