/* The blocking queue: uncontended push/pop pairs, and items handed from
 * one producer thread to the consumer; plus CRC-8 and RC4 over a packet. */
#include <benchmark/benchmark.h>

#include <thread>

#include "libpal/basic/queue.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/rc4.h"

// Runs three separate timings. The first pushes and pops on one thread, so at most one item is
// queued at a time. The second starts a producer in each iteration, pops its whole batch on the
// benchmark thread and then joins it. The third enciphers and checksums one buffer without a
// queue.
static void bm_queue_push_pop(benchmark::State &st)
{
    queue_cfg cfg = {NULL, (uint32_t)st.range(0), NULL};
    queue *q = queue_create(&cfg);
    for (auto _ : st) {
        queue_push_wait(q, (void *)1, 0);
        benchmark::DoNotOptimize(queue_pop_wait(q, 0));
    }
    queue_close(q);
}
BENCHMARK(bm_queue_push_pop)->Arg(0)->Arg(1024);

static void bm_queue_handoff(benchmark::State &st)
{
    const int batch = 10000;
    queue_cfg cfg = {NULL, (uint32_t)st.range(0), NULL};
    queue *q = queue_create(&cfg);
    for (auto _ : st) {
        std::thread prod([q] {
            // Counting starts at 1 because item 0 would be a NULL pointer, which the consumer
            // takes for an empty pop.
            for (int i = 1; i <= batch; i++)
                while (queue_push_wait(q, (void *)(uintptr_t)i, OS_WAIT_FOREVER) != 0) {
                }
        });
        for (int got = 0; got < batch;)
            got += queue_pop_wait(q, OS_WAIT_FOREVER) != NULL;
        prod.join();
    }
    st.SetItemsProcessed(st.iterations() * batch);
    queue_close(q);
}
BENCHMARK(bm_queue_handoff)->Arg(0)->Arg(64)->UseRealTime();

static void bm_crc8_rc4_packet(benchmark::State &st)
{
    uint8_t pkt[1400] = {0};
    for (auto _ : st) {
        rc4_state s;
        // Key setup is timed with each packet. It also restarts the key stream, so enciphering in
        // place twice gives the first bytes back.
        rc4_init(&s, "packet-key-16byt", 16);
        rc4_crypt(&s, pkt, pkt, sizeof pkt);
        benchmark::DoNotOptimize(hash_crc8(pkt, sizeof pkt, 0));
    }
    st.SetBytesProcessed(st.iterations() * sizeof pkt);
}
BENCHMARK(bm_crc8_rc4_packet);
