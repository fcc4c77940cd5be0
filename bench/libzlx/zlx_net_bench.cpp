/* zlx packets: building a log line into a packet, and the intake's reading
 * path (check, net header, record), clear and enciphered. */
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>

#include "libzlx/zlx_net.h"
#include "libzlx/zlx_type.h"

// Times both directions with the cipher setting as first argument: one run builds record and
// packet anew in each iteration, the other parses a single packet built beforehand. The setting
// outlives the call to zlx_net_set_crypt, so each run puts it back to 0 for what follows.
static void bm_zlx_build(benchmark::State &st)
{
    zlx_net_set_crypt((int)st.range(0));
    uint8_t rec[ZLX_LOG_REC_MAX];
    uint8_t pkt[ZLX_NET_BUF_SIZE];
    for (auto _ : st) {
        int n = zlx_build_log(rec, 6, "zlx", "src/lib/libzlx/zlx_net.cpp", 123, "bm_zlx_build",
                              "a log line of a usual length, with a number 12345 in it");
        benchmark::DoNotOptimize(zlx_build_net_log(pkt, 1, rec, n));
    }
    zlx_net_set_crypt(0);
}
BENCHMARK(bm_zlx_build)->Arg(0)->Arg(1);

static void bm_zlx_parse(benchmark::State &st)
{
    zlx_net_set_crypt((int)st.range(0));
    uint8_t rec[ZLX_LOG_REC_MAX];
    uint8_t pkt[ZLX_NET_BUF_SIZE], work[ZLX_NET_BUF_SIZE];
    std::string msg((size_t)st.range(1), 'm');
    int n = zlx_build_log(rec, 6, "zlx", "src/lib/libzlx/zlx_net.cpp", 123, "bm", msg.c_str());
    int len = zlx_build_net_log(pkt, 1, rec, n);
    zlx_net_set_crypt(0);
    zlx_value *net = zlx_type_open_value(5), *log = zlx_type_open_value(1);
    for (auto _ : st) {
        // A fresh copy each time, so that every pass parses the same bytes even if the last one
        // changed work.
        memcpy(work, pkt, (size_t)len);
        zlx_net_header h;
        zlx_log_rec r;
        // The order matters: zlx_parse_net_log fills h, whose data and length zlx_parse_log then
        // reads, and the chain stops at the first refusal.
        if (zlx_parse_net_type(work, len) != 5 || zlx_parse_net_log(work, len, net, &h) != 0 ||
            zlx_parse_log(h.data, (int)h.data_len, log, &r) != 0)
            st.SkipWithError("refused");
        benchmark::DoNotOptimize(r.msg);
    }
    st.SetBytesProcessed(st.iterations() * len);
    zlx_value_exit(net);
    zlx_value_exit(log);
}
BENCHMARK(bm_zlx_parse)->Args({0, 60})->Args({1, 60})->Args({0, 1300})->Args({1, 1300});
