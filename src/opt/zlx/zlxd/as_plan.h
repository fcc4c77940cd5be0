/* as_plan.h -- the daemon's plan of its address space, made once at the
 * start.
 *
 * Three users take address space in large pieces: the writer's backlog
 * (up to DB_BACKLOG_MAX), the region of the viewers' lists (one and a
 * half times list_memory_mb, qsv_region_bytes) and the threads (a stack
 * each, and a heap of the C library, an arena of OS_MALLOC_ARENA_BYTES,
 * for each thread up to the arenas' cap). Without a limit on the address
 * space (RLIMIT_AS) each takes its most and the arenas are not capped.
 * Under one, the plan splits what the limit leaves beside the address
 * space in use and a margin: first the threads (the arenas capped at
 * AS_PLAN_ARENAS_MAX, halved down to one, the process's own heap, while
 * the rest does not fit), then the backlog (halved down to
 * DB_BACKLOG_MIN while the lists would get less than AS_PLAN_LIST_MB_MIN),
 * then the lists: a budget smaller than list_memory_mb where that does not
 * fit, so that the lists at their budget fit their region. One start line
 * gives the sizes and, when list_memory_mb did not fit, names it. A limit
 * that leaves less than the least of each (as_plan_least) refuses the
 * start: the daemon would fail record after record.
 */
#ifndef ZLXD_AS_PLAN_H
#define ZLXD_AS_PLAN_H

#include <stddef.h>
#include <stdint.h>

/* Room kept beside the plan's pieces for what the daemon maps later of
 * its own: SQLite's shared-memory index of each connection, socket and
 * session buffers in the process's own heap, libraries. */
#define AS_PLAN_MARGIN (64ull << 20)
/* Threads planned for: the daemon's own and two a viewer's session (its
 * thread and its list's opener) for as many sessions as share a budget. */
#define AS_PLAN_THREADS 160u
/* Most heaps of the C library under a limit (without one: not capped). */
#define AS_PLAN_ARENAS_MAX 8u
/* Smallest list budget the backlog is halved for, MiB. */
#define AS_PLAN_LIST_MB_MIN 32u

/* What the plan is made from. */
typedef struct as_plan_in {
    uint64_t limit;   /* RLIMIT_AS in bytes; 0: none */
    uint64_t in_use;  /* the address space in use now */
    uint32_t list_mb; /* list_memory_mb (0: no budget, no region) */
    uint64_t stack;   /* a thread's stack with its guard */
    int strict;       /* the system charges reservations (vm.overcommit_memory=2) */
} as_plan_in;

/* The plan. */
typedef struct as_plan {
    uint64_t room;    /* what the limit leaves for the plan's pieces; 0 without a limit */
    uint32_t arenas;  /* the C library's heaps at most; 0: not capped */
    uint64_t threads; /* the threads' stacks and heaps */
    uint64_t backlog; /* the writer's backlog */
    uint32_t list_mb; /* the lists' budget, MiB */
    uint64_t region;  /* the lists' region */
    int fits;         /* list_memory_mb fits as set */
} as_plan;

/* Reads the limit, the address space in use (/proc/self/statm) and the
 * system's overcommit rule into *in, with list_mb. */
void as_plan_read(as_plan_in *in, uint32_t list_mb);

/* Makes the plan for *in. */
void as_plan_make(const as_plan_in *in, as_plan *p);

/* The start line of plan p for *in into out (size bytes), without level
 * or newline: "the address space (limited to L MiB, U MiB in use) is
 * planned as: lists' region R MiB (list_memory_mb=M), writer's backlog B
 * MiB, threads T MiB (N stacks, A heaps of the C library)", "the address
 * space is not limited: ..." without a limit; where list_memory_mb did
 * not fit, the region's part says "the lists' budget lowered to M MiB:
 * set list_memory_mb to M or less, or raise the limit"; under strict
 * overcommit it ends "; strict overcommit (vm.overcommit_memory=2)
 * charges the S MiB reserved at the start". */
void as_plan_line(const as_plan_in *in, const as_plan *p, char *out, size_t size);

/* The least address space the daemon can run in under *in: what is in
 * use and the margin, the threads with one heap of the C library, the
 * writer's least backlog (DB_BACKLOG_MIN) and the region of the least
 * lists' budget (1 MiB; nothing without a budget). A plan for a limit of
 * at least this much holds every piece. */
uint64_t as_plan_least(const as_plan_in *in);

/* Reads, makes and says the plan (info, or warn where list_memory_mb did
 * not fit) and caps the C library's heaps by it; the caller hands the
 * backlog and the lists their parts. Under a limit below as_plan_least
 * it refuses the start instead: a crit line naming the limit and the
 * least, which ends the process with status 1. */
void as_plan_start(uint32_t list_mb, as_plan *p);

#endif
