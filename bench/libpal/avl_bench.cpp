/* AVL map: inserts, lookups and deletes of number keys, and inserts of
 * copied text keys, against std::map as a yardstick. */
#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <random>
#include <stdio.h>
#include <vector>

#include "libpal/basic/avl.h"

// Gives the AVL map and std::map the same pseudo-random keys so that their figures can be
// compared. The keys are made before the timed loop; each iteration then builds a map, fills it
// and, for number keys, looks up and deletes every key. Creating and freeing the map fall inside
// the timing. The text run only inserts and frees.
static std::vector<uintptr_t> random_keys(size_t n)
{
    // The fixed seed gives both maps the same keys in the same order on every run.
    std::mt19937_64 rng(42);
    std::vector<uintptr_t> k(n);
    for (auto &x : k)
        x = (uintptr_t)rng();
    return k;
}

static void BM_avl_insert_get_del(benchmark::State &st)
{
    auto keys = random_keys((size_t)st.range(0));
    for (auto _ : st) {
        avl *m = avl_new(NULL);
        for (uintptr_t k : keys)
            avl_insert(m, (void *)k, (void *)k);
        for (uintptr_t k : keys)
            benchmark::DoNotOptimize(avl_get(m, (void *)k));
        for (uintptr_t k : keys)
            avl_del(m, (void *)k);
        avl_free(m);
    }
    // Each key is inserted, looked up and deleted, so 1000 keys count as 3000 items an iteration.
    st.SetItemsProcessed(st.iterations() * (int64_t)keys.size() * 3);
}
BENCHMARK(BM_avl_insert_get_del)->Arg(1000)->Arg(100000);

static void BM_std_map_insert_get_del(benchmark::State &st)
{
    auto keys = random_keys((size_t)st.range(0));
    for (auto _ : st) {
        std::map<uintptr_t, uintptr_t> m;
        for (uintptr_t k : keys)
            m[k] = k;
        for (uintptr_t k : keys)
            benchmark::DoNotOptimize(m.find(k));
        for (uintptr_t k : keys)
            m.erase(k);
    }
    st.SetItemsProcessed(st.iterations() * (int64_t)keys.size() * 3);
}
BENCHMARK(BM_std_map_insert_get_del)->Arg(1000)->Arg(100000);

static void BM_avl_text_keys(benchmark::State &st)
{
    auto keys = random_keys((size_t)st.range(0));
    // A 64-bit key prints as at most 16 hex digits plus the terminator, so 24 bytes never cut one
    // short.
    std::vector<std::array<char, 24>> texts(keys.size());
    for (size_t i = 0; i < keys.size(); i++)
        snprintf(texts[i].data(), texts[i].size(), "%llx", (unsigned long long)keys[i]);
    avl_cfg cfg = {};
    cfg.mode = AVL_KEY_STR_DUP | AVL_VAL_STR_DUP;
    for (auto _ : st) {
        avl *m = avl_new(&cfg);
        for (auto &t : texts)
            avl_insert(m, t.data(), t.data());
        avl_free(m);
    }
    st.SetItemsProcessed(st.iterations() * (int64_t)keys.size());
}
BENCHMARK(BM_avl_text_keys)->Arg(10000);
