/* Tests of the address-space plan: its arithmetic for a table of limits,
 * and its start line. */
#include <gtest/gtest.h>

#include <string>

#include "libpal/env/malloc.h"
#include "zlxd/as_plan.h"
#include "zlxd/db_intake.h"

namespace {

const uint64_t MiB = 1ull << 20;

// A daemon that has 80 MiB in use and 260 KiB stacks, under each limit
// (ulimit -v 400000 is 390 MiB and a little): without one everything gets
// its most; under 2 GiB too, with eight heaps; under 1 GiB the heaps are
// cut to four; under 400 MB the heaps go down to the process's own, the
// backlog to 128 MiB, and the lists get what is left (78 MiB of region, a
// budget of 52 MiB), named in the line; a smaller list_memory_mb fits there.
TEST(as_plan, splits_what_the_limit_leaves)
{
    const uint64_t stack = 260 * 1024, stacks = AS_PLAN_THREADS * stack;
    const struct {
        uint64_t limit;
        uint32_t list_mb;
        uint32_t arenas;
        uint64_t backlog;
        uint32_t plan_mb;
        int fits;
        const char *line;
    } cases[] = {
        {0, 256, 0, 256 * MiB, 256, 1,
         "the address space is not limited; planned: lists' region 384 MiB (list_memory_mb=256), "
         "writer's backlog 256 MiB, threads 40 MiB (160 stacks, a heap of the C library each)"},
        {400000 * 1024, 256, 1, 128 * MiB, 52, 0,
         "the address space (limited to 390 MiB, 80 MiB in use) is planned as: lists' region 78 "
         "MiB (list_memory_mb=256 does not fit: the lists' budget lowered to 52 MiB; set "
         "list_memory_mb to 52 or less, or raise the limit), writer's backlog 128 MiB, threads "
         "40 MiB (160 stacks, one heap of the C library)"},
        {400000 * 1024, 16, 1, 128 * MiB, 16, 1, "lists' region 24 MiB (list_memory_mb=16)"},
        {1024 * MiB, 256, 4, 256 * MiB, 256, 1,
         "the address space (limited to 1024 MiB, 80 MiB in use) is planned as: lists' region 384 "
         "MiB (list_memory_mb=256), writer's backlog 256 MiB, threads 232 MiB (160 stacks, 4 heaps "
         "of the C library)"},
        {2048 * MiB, 256, 8, 256 * MiB, 256, 1, "threads 488 MiB (160 stacks, 8 heaps"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        as_plan_in in = {c.limit, 80 * MiB, c.list_mb, stack, 0};
        as_plan p;
        as_plan_make(&in, &p);
        EXPECT_EQ(p.arenas, c.arenas);
        EXPECT_EQ(p.backlog, c.backlog);
        EXPECT_EQ(p.list_mb, c.plan_mb);
        EXPECT_EQ(p.region, (uint64_t)c.plan_mb * MiB / 2 * 3);
        EXPECT_EQ(p.fits, c.fits);
        EXPECT_EQ(p.threads, stacks + (c.arenas ? c.arenas - 1 : 0) * (uint64_t)OS_MALLOC_ARENA_BYTES);
        if (c.limit) { // the pieces fit what the limit leaves
            EXPECT_LE(80 * MiB + AS_PLAN_MARGIN + p.threads + p.backlog + p.region, c.limit);
        }
        char line[640];
        as_plan_line(&in, &p, line, sizeof(line));
        EXPECT_NE(std::string(line).find(c.line), std::string::npos) << line;
    }
}

// The least a start runs in: what is in use, the margin, the threads with
// one heap, the least backlog and the region of a 1 MiB budget (none
// without a budget). A limit of that much still gets a plan whose pieces
// all fit; the start refuses anything less.
TEST(as_plan, the_least_holds_a_plan_of_every_piece)
{
    const uint64_t stack = 260 * 1024;
    for (uint32_t list_mb : {256u, 1u, 0u}) {
        SCOPED_TRACE(list_mb);
        as_plan_in in = {0, 80 * MiB, list_mb, stack, 0};
        uint64_t region = list_mb ? MiB / 2 * 3 : 0;
        uint64_t least = as_plan_least(&in);
        EXPECT_EQ(least, 80 * MiB + AS_PLAN_MARGIN + AS_PLAN_THREADS * stack + DB_BACKLOG_MIN + region);
        in.limit = least;
        as_plan p;
        as_plan_make(&in, &p);
        EXPECT_EQ(p.arenas, 1u);
        EXPECT_EQ(p.backlog, DB_BACKLOG_MIN);
        EXPECT_EQ(p.list_mb, list_mb ? 1u : 0u);
        EXPECT_LE(80 * MiB + AS_PLAN_MARGIN + p.threads + p.backlog + p.region, in.limit);
    }
}

// Too little for anything (a start refuses such a limit): the backlog
// keeps its least and the lists a budget of 1 MiB, never 0 (which would
// mean no budget at all); strict overcommit is said with what the start
// reserves.
TEST(as_plan, keeps_the_least_and_tells_strict_overcommit)
{
    as_plan_in in = {200 * MiB, 150 * MiB, 256, 260 * 1024, 1};
    as_plan p;
    as_plan_make(&in, &p);
    EXPECT_EQ(p.backlog, DB_BACKLOG_MIN);
    EXPECT_EQ(p.list_mb, 1u);
    EXPECT_EQ(p.fits, 0);
    char line[640];
    as_plan_line(&in, &p, line, sizeof(line));
    EXPECT_NE(std::string(line).find("set list_memory_mb to 1 or less, or raise the limit"),
              std::string::npos)
        << line;
    EXPECT_NE(std::string(line).find("; strict overcommit (vm.overcommit_memory=2) charges the 5 "
                                     "MiB reserved at the start"),
              std::string::npos)
        << line;
}

} // namespace
