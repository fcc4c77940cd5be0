// Throughput of the database writer: records queued on the event thread's
// side (filter and ring) and stored by the worker, per second, with and
// without a filter rule. Each iteration queues a run of records, waiting
// while the ring is full (so nothing is dropped), then waits until the
// worker has stored them all: the figure is the rate the writer sustains,
// the last pass's wait of up to 500 ms included.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "zlxd/db.h"

#include "bench_rec.h"

namespace {


/* Runs the writer on a temporary database with the filter text rule. */
void run_writer(benchmark::State &state, const char *rule)
{
    char tpl[] = "/tmp/zlx_bench_XXXXXX";
    if (!mkdtemp(tpl)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string dir = tpl;
    FILE *f = fopen((dir + "/qfilt.conf").c_str(), "w");
    if (f) {
        fputs(rule, f);
        fclose(f);
    }
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_WARN, 0);
    std::string db_dir = dir + "/db", filter = dir + "/qfilt.conf", db = dir + "/db/bench.db";
    const db_conf conf = {db_dir.c_str(), db.c_str(), filter.c_str()};
    if (db_init(&conf) != 0) {
        state.SkipWithError("db_init failed");
        return;
    }
    const int batch = (int)state.range(0);
    db_log_rec rec = bench_rec(0);
    uint64_t done = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; i++) {
            rec.tid = (uint32_t)i;
            db_insert_log_rbuf(&rec, 1);
        }
        done += (uint64_t)batch;
        while (db_stat.all_insert_count.load() + db_stat.filter_drop_count.load() +
                   db_rbuf_drop_count() <
               done)
            os_msleep(1);
    }
    state.SetItemsProcessed((int64_t)done);
    state.counters["ring_drops"] = (double)db_rbuf_drop_count();
    db_exit();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void BM_db_writer_store(benchmark::State &state)
{
    run_writer(state, "");
}
BENCHMARK(BM_db_writer_store)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_db_writer_store_filtered(benchmark::State &state)
{
    run_writer(state, "!msg find never-there\n@rule_mode and\nhostname == bench-host\n");
}
BENCHMARK(BM_db_writer_store_filtered)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
