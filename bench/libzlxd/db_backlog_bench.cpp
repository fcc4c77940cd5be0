// What the writer's backlog costs a record: packing it in (on the event
// thread, while the ring is full) and unpacking it out (on the writer),
// for a log record of ordinary sizes; the bytes a record takes there are
// reported as "packed".
#include <benchmark/benchmark.h>

#include <vector>

#include "zlxd/db.h"
#include "zlxd/db_backlog.h"
#include "zlxd/db_int.h"

#include "bench_rec.h"

namespace {

void BM_backlog_push_pop(benchmark::State &state)
{
    db_backlog b;
    if (db_backlog_init(&b, 64u << 20) != 0) {
        state.SkipWithError("no region");
        return;
    }
    db_log_rec r = bench_rec(123456);
    uint32_t size = db_rec_queued_size(&r);
    std::vector<uint8_t> out(DB_BACKLOG_REC_MAX);
    const int run = (int)state.range(0);
    for (auto _ : state) {
        for (int i = 0; i < run; i++)
            db_backlog_push(&b, &r, size);
        for (int i = 0; i < run; i++) {
            benchmark::DoNotOptimize(db_backlog_front(&b, out.data()));
            db_backlog_pop(&b);
        }
    }
    state.SetItemsProcessed(state.iterations() * run);
    db_backlog_push(&b, &r, size);
    state.counters["size"] = size;
    state.counters["packed"] = (double)b.bytes;
    db_backlog_exit(&b);
}
BENCHMARK(BM_backlog_push_pop)->Arg(1000)->Arg(100000);

} // namespace
