/* Ring stream throughput with the daemon's geometry (2 MiB in 512 slots of
 * 4096 bytes) and its record size (1904 bytes): one thread writing and
 * reading in turn, in batches, and a writer thread against a reader. */
#include <benchmark/benchmark.h>
#include <string.h>

#include <thread>
#include <vector>

#include "libpal/memory/rbuf.h"

static const uint64_t ALL = 0x200000;
static const uint64_t BLOCK = 4094;
static const uint32_t ITEM = 1904;

/* One write and one rbuf_stream_next per iteration. */
static void bm_rbuf_write_next(benchmark::State &st)
{
    rbuf_stream *s = rbuf_stream_new(ALL, BLOCK);
    std::vector<uint8_t> rec(ITEM, 0x5a);
    uint8_t *p;
    for (auto _ : st) {
        rbuf_stream_write(s, rec.data(), ITEM);
        benchmark::DoNotOptimize(rbuf_stream_next(s, &p));
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(st.iterations() * ITEM);
    rbuf_stream_free(s);
}
BENCHMARK(bm_rbuf_write_next);

/* range(0) writes, then the stream drains them in batches. */
static void bm_rbuf_batch(benchmark::State &st)
{
    rbuf_stream *s = rbuf_stream_new(ALL, BLOCK);
    std::vector<uint8_t> rec(ITEM, 0x5a);
    const int n = (int)st.range(0);
    uint8_t *p;
    for (auto _ : st) {
        for (int i = 0; i < n; i++)
            rbuf_stream_write(s, rec.data(), ITEM);
        while (rbuf_stream_next(s, &p) > 0)
            benchmark::DoNotOptimize(p);
    }
    st.SetItemsProcessed(st.iterations() * n);
    st.SetBytesProcessed(st.iterations() * n * ITEM);
    rbuf_stream_free(s);
}
BENCHMARK(bm_rbuf_batch)->Arg(64)->Arg(511);

/* A writer thread writes range(0) records while this thread reads them in
 * raw batches with waits of 100 ms. With range(1) 0 the writer never waits
 * (the intake's way: a reader that falls behind costs drops, reported as a
 * counter); with 1 it waits for room with rbuf_wait_notfull, so the figure
 * is the end-to-end rate. */
static void bm_rbuf_two_threads(benchmark::State &st)
{
    const int n = (int)st.range(0);
    const bool wait = st.range(1) != 0;
    std::vector<uint8_t> rec(ITEM, 0x5a), out(ALL);
    uint64_t got = 0, dropped = 0;
    for (auto _ : st) {
        rbuf *rb = rbuf_init(ALL, BLOCK);
        std::thread w([&] {
            for (int i = 0; i < n; i++) {
                if (!wait)
                    rbuf_write(rb, rec.data(), ITEM);
                else
                    while (rbuf_wait_notfull(rb, rec.data(), ITEM, 100) != 0) {
                    }
            }
        });
        /* every record is either read or dropped */
        uint64_t mine = 0;
        while (mine + rbuf_get_drop_count(rb) < (uint64_t)n) {
            int r = rbuf_read_imp(rb, out.data(), (uint32_t)out.size(), 0, 100);
            if (r > 0)
                mine += (uint64_t)r / (ITEM + 2);
        }
        w.join();
        got += mine;
        dropped += rbuf_get_drop_count(rb);
        rbuf_exit(rb);
    }
    st.SetItemsProcessed((int64_t)got);
    st.SetBytesProcessed((int64_t)(got * ITEM));
    st.counters["dropped"] = benchmark::Counter((double)dropped, benchmark::Counter::kAvgIterations);
}
BENCHMARK(bm_rbuf_two_threads)->Args({100000, 0})->Args({100000, 1})->UseRealTime()->Unit(benchmark::kMillisecond);
