/* The counted allocator against the C library's, and the cost of a log
 * call that the level filter drops. */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"

// Times one allocation and its release per iteration for each allocator at the same sizes, then
// two log calls: one below the level set on the NULL context, one at LOG2_INFO into a context
// created for the run. Results pass through DoNotOptimize so that the compiler cannot drop the
// work.
static void bm_libc_malloc_free(benchmark::State &st)
{
    for (auto _ : st) {
        void *p = malloc((size_t)st.range(0));
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(bm_libc_malloc_free)->Arg(16)->Arg(256)->Arg(4096);

static void bm_os_malloc_free(benchmark::State &st)
{
    for (auto _ : st) {
        void *p = os_malloc((size_t)st.range(0));
        benchmark::DoNotOptimize(p);
        os_free(p);
    }
}
BENCHMARK(bm_os_malloc_free)->Arg(16)->Arg(256)->Arg(4096);
// Four threads run the loop at once, which shows what sharing the allocator costs at 256 bytes.
BENCHMARK(bm_os_malloc_free)->Arg(256)->Threads(4);

static void bm_log_filtered(benchmark::State &st)
{
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_INFO, 0);
    for (auto _ : st)
        benchmark::DoNotOptimize(log_dbg("bench", "value=%d\n", 1));
}
BENCHMARK(bm_log_filtered);

static void bm_log_delivered_to_ring(benchmark::State &st)
{
    log2_ctx *ctx = log2_create();
    log2_ioctl(ctx, LOG2_IOCTL_CONSOLE_ON, 0, 0);
    for (auto _ : st)
        benchmark::DoNotOptimize(
            log2_printf(ctx, LOG2_INFO, "bench", __FILE__, __LINE__, __func__, "value=%d\n", 1));
    log2_exit(ctx);
}
BENCHMARK(bm_log_delivered_to_ring);
