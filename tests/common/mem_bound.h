/* mem_bound.h -- test helper: runs a function in a forked child and tells
 * whether the child's resident memory grew by more than a bound while it
 * ran. The child's address space is also capped a little above the bound
 * (not under a sanitizer, whose shadow memory needs the room), so code that
 * would ask for gigabytes fails there instead of taking the machine.
 *
 *   EXPECT_EQ(run_within_memory(64, [] { return work() ? 0 : 1; }), 0);
 */
#ifndef TESTS_COMMON_MEM_BOUND_H
#define TESTS_COMMON_MEM_BOUND_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <functional>

#include "common/fork_child.h"

/* Exit code of run_within_memory's child that outgrew the bound. */
constexpr int MEM_BOUND_EXCEEDED = 99;

/* What a memory bound on a whole sanitized process (a daemon of the same
 * build) is multiplied by: shadow memory and quarantines take far more
 * than the program itself. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long MEM_BOUND_FACTOR = 8;
#else
constexpr long MEM_BOUND_FACTOR = 1;
#endif

/* A "Vm...:" figure of /proc/<pid>/status (pid 0: this process) in kB, or
 * -1. */
inline long proc_status_kb(const char *key, int pid = 0)
{
    char line[256], path[64];
    long kb = -1;
    size_t n = strlen(key);
    if (pid > 0)
        snprintf(path, sizeof(path), "/proc/%d/status", pid);
    else
        snprintf(path, sizeof(path), "/proc/self/status");
    FILE *f = fopen(path, "r");

    if (f == NULL)
        return -1;
    while (fgets(line, sizeof(line), f))
        if (strncmp(line, key, n) == 0 && line[n] == ':') {
            kb = atol(line + n + 1);
            break;
        }
    fclose(f);
    return kb;
}

/* A limit on this process's address space (the soft RLIMIT_AS) of what
 * it has in use now (VmSize) and room bytes more, for as long as the
 * object lives; the limit it found comes back when it goes, so that what
 * follows the limited part is not refused memory. room 0 limits nothing.
 *
 *   { address_space_room lim(8 << 20); if (!lim.set) return 3; work(); }
 */
class address_space_room {
public:
    explicit address_space_room(uint64_t room)
    {
        if (room == 0) {
            set = true;
            return;
        }
        long used_kb = proc_status_kb("VmSize");
        if (used_kb < 0 || getrlimit(RLIMIT_AS, &old_) != 0)
            return;
        struct rlimit rl = old_;
        rl.rlim_cur = (rlim_t)used_kb * 1024 + room;
        beyond_hard = rl.rlim_cur > old_.rlim_max;
        if (beyond_hard || setrlimit(RLIMIT_AS, &rl) != 0)
            return;
        set = changed_ = true;
    }
    ~address_space_room()
    {
        if (changed_)
            setrlimit(RLIMIT_AS, &old_);
    }
    address_space_room(const address_space_room &) = delete;
    address_space_room &operator=(const address_space_room &) = delete;

    bool set = false;         /* the limit is in force (or room is 0) */
    bool beyond_hard = false; /* the hard limit is lower: nothing was set */

private:
    struct rlimit old_ = {};
    bool changed_ = false;
};

/* Runs fn in a child. The result is fn's own nonzero result,
 * MEM_BOUND_EXCEEDED when the child's peak resident memory grew by more
 * than limit_mb while fn ran, 0 otherwise, or child_exit_code's code for a
 * child ended by a signal. */
inline int run_within_memory(long limit_mb, const std::function<int()> &fn)
{
    int st = fork_child([&] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        /* a cap the hard limit does not allow leaves fn without one */
        address_space_room cap((uint64_t)limit_mb * 2 << 20);
#endif
        /* Writing 5 resets the peak to the present figure. */
        FILE *f = fopen("/proc/self/clear_refs", "w");
        if (f) {
            fputs("5", f);
            fclose(f);
        }
        long base = proc_status_kb("VmRSS");
        int r = fn();
        if (r != 0)
            return r;
        return proc_status_kb("VmHWM") - base > limit_mb * 1024 ? MEM_BOUND_EXCEEDED : 0;
    });
    return child_exit_code(st);
}

#endif
