// Opening a large record database as a list: a database of 1,000,000 rows
// written by the daemon's own writer is opened and loaded while the main
// thread watches for the first items. Reported per run:
//   open_ms    time vlist_open takes (it counts the rows)
//   first_ms   time from vlist_open until the first items are readable
//   first_after_close_ms, load_after_close_ms  the same in the second
//              run, right after the first list was closed (the C library
//              then merges the freed blocks of the closed list as it goes)
// The other figures are those of the first run (a fresh process).
//   load_ms    time until the full load has ended
//   sqlite_ms  time SQLite itself takes to step through the same rows
//              (every column read as text), in the same run
//   ratio      load_ms / sqlite_ms
//   load_cpu_ms, sqlite_cpu_ms, cpu_ratio: the same in CPU time of the
//              reading thread, steadier on a shared machine (aim: at most
//              1.5; a loaded machine's cache misses raise the load's share)
//   list_MB    bytes the list holds through the allocator after the load
//   B_per_row  the same per row (aim: at most 150)
//   counted_B_per_row  what the list itself counts (vlist_get_mem_bytes)
//              per row: equal to B_per_row but for the list's fixed parts
//   rss_MB     largest growth of the resident set during a load
// The row count can be changed with ZLX_BENCH_ROWS (default 1000000).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "sqlite3.h"

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libvlist/vlist.h"
#include "zlxd/appriv.h"
#include "zlxd/db.h"

#include "../libzlxd/bench_rec.h"

namespace {

using clock_t_ = std::chrono::steady_clock;

double ms_since(clock_t_::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clock_t_::now() - t0).count();
}

/* CPU time of the calling thread, ms (the machine may be shared). */
double thread_cpu_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

long rss_kb()
{
    long kb = 0;
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    while (f && fgets(line, sizeof(line), f))
        if (strncmp(line, "VmRSS:", 6) == 0)
            kb = atol(line + 6);
    if (f)
        fclose(f);
    return kb;
}

/* The database, written once per process through the daemon's writer. */
struct bench_db {
    std::string dir, path;
    long rows = 0;
    bool ok = false;

    bench_db()
    {
        const char *env = getenv("ZLX_BENCH_ROWS");
        rows = env ? atol(env) : 1000000;
        ok = bench_store("zlx_vlist_bench", rows, bench_row, &dir, &path);
    }
    ~bench_db()
    {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

bench_db &the_db()
{
    static bench_db db;
    return db;
}

/* SQLite on its own: every row stepped, every column read as text. */
double sqlite_read_ms(const std::string &path, long *rows, double *cpu_ms)
{
    auto t0 = clock_t_::now();
    double c0 = thread_cpu_ms();
    sqlite3 *db = NULL;
    sqlite3_stmt *st = NULL;
    *rows = 0;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT * from net_log_table", -1, &st, NULL) == SQLITE_OK) {
        int n = sqlite3_column_count(st);
        size_t sum = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < n; c++) {
                const unsigned char *t = sqlite3_column_text(st, c);
                sum += t ? t[0] : 0;
            }
            (*rows)++;
        }
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    *cpu_ms = thread_cpu_ms() - c0;
    return ms_since(t0);
}

void BM_vlist_open_large_db(benchmark::State &state)
{
    bench_db &db = the_db();
    if (!db.ok) {
        state.SkipWithError("the writer did not store every row");
        return;
    }
    add_drv(NULL);
    double open = 0, first = 0, first_fresh = 0, load_fresh = 0, load_cpu_fresh = 0,
           sqlite_fresh = 0, sqlite_cpu_fresh = 0, load = 0, sqlite = 0, list_mb = 0, rss_mb = 0, sqlite_cpu = 0, load_cpu = 0;
    long sqlite_rows = 0;
    int64_t items = 0;
    uint64_t list_bytes = 0, counted_bytes = 0;
    int round = 0;
    for (auto _ : state) {
        sqlite = sqlite_read_ms(db.path, &sqlite_rows, &sqlite_cpu);

        os_malloc_stat s0, s1;
        os_malloc_stat_get(&s0);
        long rss0 = rss_kb();
        auto t0 = clock_t_::now();
        verr_info err = {};
        vlist *l = vlist_open(db.path.c_str(), &err);
        if (!l) {
            state.SkipWithError(err.text);
            return;
        }
        open = ms_since(t0);
        std::atomic<bool> loaded{false};
        std::thread loader([&] {
            pthread_setname_np(pthread_self(), "vlist_loader"); /* for profilers */
            double c0 = thread_cpu_ms();
            vlist_work w = {};
            vlist_load(l, &w);
            load_cpu = thread_cpu_ms() - c0;
            loaded = true;
        });
        while (vlist_get_item_count(l) == 0 && !loaded)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        first = ms_since(t0);
        loader.join();
        load = ms_since(t0);
        if (round++ == 0) {
            first_fresh = first;
            load_fresh = load;
            load_cpu_fresh = load_cpu;
            sqlite_fresh = sqlite;
            sqlite_cpu_fresh = sqlite_cpu;
        }
        items = vlist_get_item_count(l);
        os_malloc_stat_get(&s1);
        list_bytes = s1.malloc_bytes - s0.malloc_bytes;
        counted_bytes = vlist_get_mem_bytes(l);
        list_mb = (double)list_bytes / 1048576.0;
        rss_mb = std::max(rss_mb, (double)(rss_kb() - rss0) / 1024.0);
        vlist_close(l);
    }
    state.counters["rows"] = (double)items;
    state.counters["open_ms"] = open;
    state.counters["first_ms"] = first_fresh;
    state.counters["load_ms"] = load_fresh;
    state.counters["sqlite_ms"] = sqlite_fresh;
    state.counters["ratio"] = sqlite_fresh > 0 ? load_fresh / sqlite_fresh : 0;
    state.counters["load_cpu_ms"] = load_cpu_fresh;
    state.counters["sqlite_cpu_ms"] = sqlite_cpu_fresh;
    state.counters["cpu_ratio"] = sqlite_cpu_fresh > 0 ? load_cpu_fresh / sqlite_cpu_fresh : 0;
    state.counters["first_after_close_ms"] = first;
    state.counters["load_after_close_ms"] = load;
    state.counters["list_MB"] = list_mb;
    state.counters["B_per_row"] = items > 0 ? (double)list_bytes / (double)items : 0;
    state.counters["counted_B_per_row"] = items > 0 ? (double)counted_bytes / (double)items : 0;
    state.counters["rss_MB"] = rss_mb;
    if (sqlite_rows != items)
        state.SkipWithError("the list and SQLite read different row counts");
}
BENCHMARK(BM_vlist_open_large_db)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
