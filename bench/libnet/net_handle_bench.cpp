/* Net handle benchmarks: how long a blocked read takes to notice a stop
 * set by another thread (bounded by the 300 ms read slice), how long a
 * read that times out really waits, and the throughput of whole-buffer
 * reads over a socket pair. Latencies are reported as manual times. */
#include <benchmark/benchmark.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "libnet/libnet.h"

namespace {

using clock_type = std::chrono::steady_clock;

net_t sock_handle(os_socket sock, uint32_t timeout)
{
    net_t h;
    memset(&h, 0, sizeof(h));
    h.type = NET_TYPE_TCP;
    h.u.sock = sock;
    h.timeout = timeout;
    return h;
}

/* Time from setting stop to net_read's return, the read blocked on a
 * silent peer; the stop comes after a varying delay into the slice. */
void BM_StopLatency(benchmark::State &state)
{
    os_socket s[2];
    if (os_socket_pair(OS_SOCK_TCP, s) != 1) {
        state.SkipWithError("socket pair");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        net_t h = sock_handle(s[0], 600000);
        clock_type::time_point stopped;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + (round++ * 37) % 280));
            stopped = clock_type::now();
            __atomic_store_n(&h.stop, 1, __ATOMIC_RELEASE);
        });
        char c;
        int64_t rc = net_read(&h, &c, 1);
        auto returned = clock_type::now();
        stopper.join();
        if (rc != -1)
            state.SkipWithError("read did not stop");
        state.SetIterationTime(std::chrono::duration<double>(returned - stopped).count());
    }
    os_socket_exit(s[0]);
    os_socket_exit(s[1]);
}
BENCHMARK(BM_StopLatency)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

/* How long a read of a silent peer with the given timeout takes. */
void BM_ReadTimeout(benchmark::State &state)
{
    os_socket s[2];
    if (os_socket_pair(OS_SOCK_TCP, s) != 1) {
        state.SkipWithError("socket pair");
        return;
    }
    for (auto _ : state) {
        net_t h = sock_handle(s[0], (uint32_t)state.range(0));
        char c;
        benchmark::DoNotOptimize(net_read(&h, &c, 1));
    }
    os_socket_exit(s[0]);
    os_socket_exit(s[1]);
}
BENCHMARK(BM_ReadTimeout)->Arg(0)->Arg(100)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

/* Whole-buffer reads of 64 KiB from a writer thread. */
void BM_ReadThroughput(benchmark::State &state)
{
    const size_t chunk = 64 * 1024;
    os_socket s[2];
    if (os_socket_pair(OS_SOCK_TCP, s) != 1) {
        state.SkipWithError("socket pair");
        return;
    }
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<char> buf(chunk, 'x');
        net_t w = sock_handle(s[1], 200);
        while (!done.load())
            net_write(&w, buf.data(), buf.size());
    });
    std::vector<char> buf(chunk);
    net_t h = sock_handle(s[0], 5000);
    for (auto _ : state)
        benchmark::DoNotOptimize(net_read(&h, buf.data(), buf.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)chunk);
    done = true;
    writer.join();
    os_socket_exit(s[0]);
    os_socket_exit(s[1]);
}
BENCHMARK(BM_ReadThroughput);

} // namespace
