/* One record through a qexpr rule set with the daemon's text variables:
 * substring, wildcard and regex rules, and a regex compiled per call (the
 * borrowed text comparison) for contrast. */
#include <benchmark/benchmark.h>

#include "libpal/qexpr/qexpr.h"
#include "libpal/qexpr/qscript.h"

static void bm_qexpr_filter(benchmark::State &st, const char *rules)
{
    qscript *qs = qscript_open(QSCRIPT_QEXPR);
    char err[QSCRIPT_ERR_SIZE];

    qscript_set_vars(qs, "hostname", "web12", "tid_name", "worker-3", "msg",
                     "GET /index.html 200 0.003s upstream timeout retried", (const char *)NULL);
    if (qscript_load_str(qs, rules, err) != 0) {
        st.SkipWithError(err);
        qscript_close(qs);
        return;
    }
    for (auto _ : st)
        benchmark::DoNotOptimize(qscript_run(qs, err));
    qscript_close(qs);
}
BENCHMARK_CAPTURE(bm_qexpr_filter, find, "!msg find heartbeat\nmsg find TIMEOUT");
BENCHMARK_CAPTURE(bm_qexpr_filter, glob_and, "@rule_mode and\nhostname glob 'web*|db?'\n!tid_name == main");
BENCHMARK_CAPTURE(bm_qexpr_filter, match, "msg match ' [0-9]{3} [0-9.]+s '");

static void bm_expr_operate_str_match(benchmark::State &st)
{
    for (auto _ : st)
        benchmark::DoNotOptimize(expr_operate_str("GET /index.html 200 0.003s upstream timeout retried",
                                                  " [0-9]{3} [0-9.]+s ", QEXPR_OP_MATCH, 1, 0));
}
BENCHMARK(bm_expr_operate_str_match);
