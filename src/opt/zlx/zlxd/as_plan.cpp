/* as_plan.cpp -- the daemon's plan of its address space (see as_plan.h). */
#include "zlxd/as_plan.h"

#include <inttypes.h>
#include <stdio.h>
#include <sys/resource.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_thread.h"
#include "libqsvd/qsv.h"
#include "zlxd/db_intake.h"

// Measures the process's address space, splits what a limit leaves among thread stacks and heaps,
// the writer's backlog and the lists' region, and reports the split. as_plan_start drives it:
// as_plan_read fills the input, as_plan_refuse_below_least checks it, as_plan_make computes the
// plan, and as_plan_line words it for the log. The calculation works only on the input struct and
// the plan, so it can be run on made-up figures. A limit of 0 means unlimited throughout.
#define TAG "zlxd"
#define MIB ((uint64_t)1 << 20)

/* The first number of a /proc file (0 when it cannot be read). */
static uint64_t proc_first_number(const char *path)
{
    unsigned long long v = 0;
    FILE *f = fopen(path, "r");

    if (f == NULL)
        return 0;
    if (fscanf(f, "%llu", &v) != 1)
        v = 0;
    fclose(f);
    return v;
}

void as_plan_read(as_plan_in *in, uint32_t list_mb)
{
    struct rlimit rl;

    // A failed getrlimit and an infinite soft limit both become 0, so either one gives the
    // unlimited plan.
    in->limit = getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 0;
    // statm counts pages, hence the multiplication. If it cannot be read, the address space in use
    // counts as 0.
    in->in_use = proc_first_number("/proc/self/statm") * mem_page_size();
    in->list_mb = list_mb;
    /* a stack and its guard, of the system's pages */
    in->stack = OS_THREAD_STACK_DEFAULT + mem_page_size();
    in->strict = proc_first_number("/proc/sys/vm/overcommit_memory") == 2;
}

/* The threads' part with at most arenas heaps: the heaps beyond the
 * process's own one take an arena's address space each. */
static uint64_t plan_threads(const as_plan_in *in, uint32_t arenas)
{
    // arenas must be at least 1, because 0 would wrap in the unsigned subtraction. With 8 heaps, 7
    // arenas are added to the stacks; with 1, only the stacks count.
    return AS_PLAN_THREADS * in->stack + (uint64_t)(arenas - 1) * OS_MALLOC_ARENA_BYTES;
}

void as_plan_make(const as_plan_in *in, as_plan *p)
{
    uint64_t want = qsv_region_bytes(in->list_mb);

    *p = {};
    p->backlog = DB_BACKLOG_MAX;
    p->list_mb = in->list_mb;
    p->region = want;
    p->fits = 1;
    // Without a limit, arenas stays 0 from the clearing above, so the stacks are summed here
    // rather than through plan_threads.
    if (in->limit == 0) {
        p->threads = AS_PLAN_THREADS * in->stack;
        return;
    }
    uint64_t taken = in->in_use + AS_PLAN_MARGIN;
    // The comparison keeps the unsigned subtraction from wrapping: with a limit of 100 MiB and 60
    // MiB in use, the 64 MiB margin makes 124 MiB taken, and room is 0.
    p->room = in->limit > taken ? in->limit - taken : 0;
    p->arenas = AS_PLAN_ARENAS_MAX;
    // Heaps give way first, 8 to 4 to 2 to 1, while the backlog and the lists are still counted at
    // full size.
    while (p->arenas > 1 && plan_threads(in, p->arenas) + p->backlog + want > p->room)
        p->arenas /= 2;
    p->threads = plan_threads(in, p->arenas);
    uint64_t left = p->room > p->threads ? p->room - p->threads : 0;
    if (p->backlog + want <= left)
        return;
    /* the lists get what the backlog leaves, the backlog no less than its
     * least or than what leaves the lists their least */
    uint64_t least = qsv_region_bytes(AS_PLAN_LIST_MB_MIN < in->list_mb ? AS_PLAN_LIST_MB_MIN
                                                                          : in->list_mb);
    // Halving stops once the least list region fits, even if the full one does not. A configured
    // budget under 32 MiB is its own least.
    while (p->backlog > DB_BACKLOG_MIN && p->backlog + least > left)
        p->backlog /= 2;
    uint64_t rest = left > p->backlog ? left - p->backlog : 0;
    // The smaller backlog alone may have made room for the full region, in which case fits stays
    // 1.
    if (rest >= want)
        return;
    p->fits = 0;
    p->list_mb = qsv_region_budget_mb(rest);
    if (p->list_mb == 0 && in->list_mb)
        p->list_mb = 1; /* a budget of 0 would mean none at all */
    // Computed again from the final budget, so that region and list_mb agree after the rounding
    // and the raise to 1.
    p->region = qsv_region_bytes(p->list_mb);
}

uint64_t as_plan_least(const as_plan_in *in)
{
    // Uses the smallest piece sizes as_plan_make can fall back to; a change to its floors must be
    // made here too.
    return in->in_use + AS_PLAN_MARGIN + plan_threads(in, 1) + DB_BACKLOG_MIN +
           qsv_region_bytes(in->list_mb ? 1 : 0);
}

/* bytes in MiB, for a line */
static double plan_mib(uint64_t bytes)
{
    return (double)bytes / (double)MIB;
}

/* Refuses the start under a limit below the least (a crit line, which
 * ends the process with status 1); returns otherwise. */
static void as_plan_refuse_below_least(const as_plan_in *in)
{
    uint64_t least = as_plan_least(in);
    // Rounded up so that the advised limit is not itself below the least: 100.5 MiB is reported as
    // 101.
    uint64_t least_mb = (least + MIB - 1) / MIB;

    // The test for 0 is needed because an unlimited process would otherwise compare as below the
    // least.
    if (in->limit == 0 || in->limit >= least)
        return;
    log_crit(TAG,
             "the address space is limited to %.1f MiB (RLIMIT_AS), less than the least the "
             "daemon runs in, %" PRIu64 " MiB (%.1f MiB in use, a margin of %.1f MiB, threads "
             "%.1f MiB, writer's backlog %.1f MiB, lists' region %.1f MiB): raise the limit to "
             "%" PRIu64 " MiB or more\n",
             plan_mib(in->limit), least_mb, plan_mib(in->in_use), plan_mib(AS_PLAN_MARGIN),
             plan_mib(plan_threads(in, 1)), plan_mib(DB_BACKLOG_MIN),
             plan_mib(qsv_region_bytes(in->list_mb ? 1 : 0)), least_mb);
}

void as_plan_line(const as_plan_in *in, const as_plan *p, char *out, size_t size)
{
    char head[128], lists[192], heaps[64], strict[128];

    if (in->limit)
        snprintf(head, sizeof(head), "the address space (limited to %" PRIu64 " MiB, %" PRIu64
                 " MiB in use) is planned as", in->limit / MIB, in->in_use / MIB);
    else
        snprintf(head, sizeof(head), "the address space is not limited; planned");
    if (p->fits)
        snprintf(lists, sizeof(lists), "lists' region %" PRIu64 " MiB (list_memory_mb=%u)",
                 p->region / MIB, in->list_mb);
    else
        snprintf(lists, sizeof(lists),
                 "lists' region %" PRIu64 " MiB (list_memory_mb=%u does not fit: the lists' budget "
                 "lowered to %u MiB; set list_memory_mb to %u or less, or raise the limit)",
                 p->region / MIB, in->list_mb, p->list_mb, p->list_mb);
    if (p->arenas == 1)
        snprintf(heaps, sizeof(heaps), "one heap of the C library");
    else if (p->arenas)
        snprintf(heaps, sizeof(heaps), "%u heaps of the C library", p->arenas);
    else
        snprintf(heaps, sizeof(heaps), "a heap of the C library each");
    strict[0] = '\0';
    // The amount charged covers the region and the backlog, not the threads' share.
    if (in->strict)
        snprintf(strict, sizeof(strict),
                 "; strict overcommit (vm.overcommit_memory=2) charges the %" PRIu64
                 " MiB reserved at the start",
                 (p->region + p->backlog) / MIB);
    snprintf(out, size, "%s: %s, writer's backlog %" PRIu64 " MiB, threads %" PRIu64
             " MiB (%u stacks, %s)%s", head, lists, p->backlog / MIB, p->threads / MIB,
             AS_PLAN_THREADS, heaps, strict);
}

void as_plan_start(uint32_t list_mb, as_plan *p)
{
    as_plan_in in;
    char line[640];

    as_plan_read(&in, list_mb);
    // Must precede as_plan_make, which does not reject a limit that is too small.
    as_plan_refuse_below_least(&in);
    as_plan_make(&in, p);
    as_plan_line(&in, p, line, sizeof(line));
    if (p->fits)
        log_info(TAG, "%s\n", line);
    else
        log_warn(TAG, "%s\n", line);
    // 0 means uncapped, so the C library's own setting is then left alone.
    if (p->arenas)
        os_malloc_arenas_max(p->arenas);
}
