// ITEM_INFO of a data session over a 60,000-row store written by the
// daemon's own writer: rows a second for requests of 1,000 and 28,000
// rows from the first row,
//   First     each request in a session whose item text was never used
//             (a new builder: the text grows from nothing)
//   Repeated  the same request again and again in one session
// Reported: rows_per_s (the request's rows over its time) and text_MB
// (size of one answer). The row count can be changed with
// ZLX_BENCH_ROWS (default 60000).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../libzlxd/bench_rec.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/string/str_vector.h"
#include "libqsvd/qsv.h"
#include "zlxd/appriv.h"
#include "zlxd/db.h"

namespace {

/* The store and one loaded data session on it, made once per process. */
struct bench_session {
    std::string dir;
    long rows = 0;
    qsv_data *data = NULL;

    bench_session()
    {
        const char *env = getenv("ZLX_BENCH_ROWS");
        rows = env ? atol(env) : 60000;
        std::string path;
        if (!bench_store("zlx_qsv_bench", rows, bench_rec, &dir, &path))
            return;
        qsv_init();
        qsv_add_file("bench", path.c_str());
        verr_info err = {};
        data = qsv_open("bench", &err);
        while (data && !qsv_get_loaded(data))
            os_msleep(5);
    }
    ~bench_session()
    {
        qsv_close(data);
        qsv_exit();
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

bench_session &the_session()
{
    static bench_session s;
    return s;
}

void item_info(benchmark::State &state, bool first)
{
    bench_session &s = the_session();
    if (!s.data || s.rows < state.range(0)) {
        state.SkipWithError("no store");
        return;
    }
    std::string arg = "0 " + std::to_string(state.range(0));
    uint64_t len = 0;
    for (auto _ : state) {
        if (first) {
            state.PauseTiming();
            str_buf_free(s.data->item_info);
            s.data->item_info = str_buf_new();
            state.ResumeTiming();
        }
        const char *t = qsv_get_item_info(s.data, arg.c_str(), &len);
        benchmark::DoNotOptimize(t);
        if (!t) {
            state.SkipWithError("answer refused");
            return;
        }
    }
    state.counters["rows_per_s"] = benchmark::Counter((double)state.range(0),
                                                      benchmark::Counter::kIsIterationInvariantRate);
    state.counters["text_MB"] = (double)len / 1e6;
}

void BM_ItemInfoFirst(benchmark::State &state)
{
    item_info(state, true);
}

void BM_ItemInfoRepeated(benchmark::State &state)
{
    item_info(state, false);
}

BENCHMARK(BM_ItemInfoFirst)->Arg(1000)->Arg(28000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemInfoRepeated)->Arg(1000)->Arg(28000)->Unit(benchmark::kMillisecond);

} // namespace
