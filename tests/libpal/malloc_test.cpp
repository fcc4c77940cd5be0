/* Tests of the counted allocator: counters, realloc rules, refused sizes,
 * aligned blocks, formatting into new blocks and the leak check. */
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <malloc.h>

#include <string>
#include <thread>
#include <vector>

#include "common/emulator.h"
#include "common/fork_child.h"
#include "common/sanitizer.h"
#include "common/log_capture.h"
#include "libpal/env/malloc.h"

static os_malloc_stat stat_now()
{
    os_malloc_stat st;
    os_malloc_stat_get(&st);
    return st;
}

TEST(malloc_counters, follow_malloc_realloc_free)
{
    os_malloc_stat s0 = stat_now();

    char *p = (char *)os_malloc(100);
    ASSERT_NE(p, nullptr);
    os_malloc_stat s1 = stat_now();
    EXPECT_EQ(s1.malloc_count, s0.malloc_count + 1);
    EXPECT_EQ(s1.malloc_bytes, s0.malloc_bytes + 100);
    EXPECT_GE(s1.malloc_max_size, 100u);
    EXPECT_GE(s1.malloc_max_count, s1.malloc_count);
    EXPECT_GE(s1.malloc_max_bytes, s1.malloc_bytes);

    /* Smaller: the same block, header and counters untouched. */
    memset(p, 'x', 100);
    EXPECT_EQ(os_realloc(p, 10), p);
    os_malloc_stat s2 = stat_now();
    EXPECT_EQ(s2.malloc_count, s1.malloc_count);
    EXPECT_EQ(s2.malloc_bytes, s1.malloc_bytes);

    /* Larger: a new block with the old bytes; the old size leaves the sum. */
    char *q = (char *)os_realloc(p, 300);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::string(q, 100), std::string(100, 'x'));
    os_malloc_stat s3 = stat_now();
    EXPECT_EQ(s3.malloc_count, s0.malloc_count + 1);
    EXPECT_EQ(s3.malloc_bytes, s0.malloc_bytes + 300);
    EXPECT_GE(s3.malloc_max_size, 300u);

    /* Size 0 frees. */
    EXPECT_EQ(os_realloc(q, 0), nullptr);
    os_malloc_stat s4 = stat_now();
    EXPECT_EQ(s4.malloc_count, s0.malloc_count);
    EXPECT_EQ(s4.malloc_bytes, s0.malloc_bytes);
    EXPECT_GE(s4.malloc_max_size, 300u);
    EXPECT_GE(s4.malloc_max_bytes, s0.malloc_bytes + 300);

    /* NULL: a fresh block. */
    void *r = os_realloc(NULL, 7);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(stat_now().malloc_count, s0.malloc_count + 1);
    os_free(r);
    os_free(NULL);
    EXPECT_EQ(stat_now().malloc_count, s0.malloc_count);
}

TEST(malloc_counters, smaller_realloc_then_free_subtracts_first_size)
{
    os_malloc_stat s0 = stat_now();
    void *p = os_malloc(64);
    ASSERT_EQ(os_realloc(p, 8), p);
    os_free(p);
    os_malloc_stat s1 = stat_now();
    EXPECT_EQ(s1.malloc_count, s0.malloc_count);
    EXPECT_EQ(s1.malloc_bytes, s0.malloc_bytes);
}

TEST(malloc_counters, zero_size_block_is_counted)
{
    os_malloc_stat s0 = stat_now();
    void *p = os_malloc(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(stat_now().malloc_count, s0.malloc_count + 1);
    EXPECT_EQ(stat_now().malloc_bytes, s0.malloc_bytes);
    os_free(p);
    EXPECT_EQ(stat_now().malloc_count, s0.malloc_count);
}

TEST(malloc_blocks, are_16_aligned_and_zeroed_where_asked)
{
    /* Twice per size: the second block may reuse the first, written all
     * over before it was freed. */
    const std::string zeros(1 << 20, '\0');
    for (size_t n : {1, 3, 16, 17, 1000, 300000, 1 << 20}) {
        for (int round = 0; round < 2; round++) {
            unsigned char *p = (unsigned char *)os_zalloc(n);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ((uintptr_t)p % 16, 0u) << n;
            ASSERT_EQ(memcmp(p, zeros.data(), n), 0) << n << " round " << round;
            memset(p, 0xa5, n);
            os_free(p);
        }
    }
    unsigned char *c = (unsigned char *)os_calloc(10, 12);
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 120; i++)
        ASSERT_EQ(c[i], 0);
    os_free(c);
}

/* Sizes the 32-bit header cannot hold, and calloc products that overflow
 * it, are refused with NULL and the malloc failure line; counters stay. */
TEST(malloc_refused, sizes_beyond_32_bits)
{
    log_capture cap;
    os_malloc_stat s0 = stat_now();
    EXPECT_EQ(os_malloc((size_t)1 << 32), nullptr);
    EXPECT_EQ(os_malloc(SIZE_MAX), nullptr);
    EXPECT_EQ(os_zalloc((size_t)UINT32_MAX + 16), nullptr);
    EXPECT_EQ(os_calloc(0x10000, 0x10000), nullptr); /* 2^32: wraps to 0 in 32 bits */
    EXPECT_EQ(os_calloc(0x10001, 0x10001), nullptr);
    EXPECT_EQ(os_calloc(SIZE_MAX, 2), nullptr);
    void *p = os_malloc(16);
    EXPECT_EQ(os_realloc(p, (size_t)1 << 33), nullptr); /* p stays valid */
    os_free(p);
    os_malloc_stat s1 = stat_now();
    EXPECT_EQ(s1.malloc_count, s0.malloc_count);
    EXPECT_EQ(s1.malloc_bytes, s0.malloc_bytes);
    EXPECT_TRUE(cap.has("size=4294967295 malloc failed\n")) << cap.text();
    EXPECT_EQ(cap.entries()[0].level, LOG2_ERR);
    EXPECT_EQ(cap.entries()[0].tag, "pal");
}

TEST(malloc_align, result_is_aligned_with_room_for_the_block_address)
{
    os_malloc_stat s0 = stat_now();
    for (size_t align : {1, 2, 4, 8, 16, 64, 4096}) {
        unsigned char *p = (unsigned char *)os_malloc_align(100, align);
        ASSERT_NE(p, nullptr) << align;
        EXPECT_EQ((uintptr_t)p % align, 0u) << align;
        memset(p, 0xab, 100);
        EXPECT_EQ(stat_now().malloc_count, s0.malloc_count + 1);
        EXPECT_EQ(stat_now().malloc_bytes, s0.malloc_bytes + 100 + align + 7);
        os_free_align(p);
        EXPECT_EQ(stat_now().malloc_count, s0.malloc_count) << align;
    }
    os_free_align(NULL);
    log_capture cap;
    EXPECT_EQ(os_malloc_align(10, 0), nullptr);
    EXPECT_EQ(os_malloc_align(10, 24), nullptr);
}

TEST(malloc_copies, memdup_strdup_strndup)
{
    char *s = os_strdup("hello");
    EXPECT_STREQ(s, "hello");
    os_free(s);
    EXPECT_EQ(os_strdup(NULL), nullptr);

    const char raw[] = {'a', 'b', 'c'};
    EXPECT_EQ(os_strnlen(raw, 3), 3u);
    EXPECT_EQ(os_strnlen("ab", 10), 2u);
    char *n = os_strndup(raw, 3); /* no terminator in the source */
    EXPECT_STREQ(n, "abc");
    os_free(n);
    n = os_strndup("abcdef", 2);
    EXPECT_STREQ(n, "ab");
    os_free(n);
    n = os_strndup("ab", 10);
    EXPECT_STREQ(n, "ab");
    os_free(n);

    char *m = (char *)os_memdup("xyz", 3);
    EXPECT_EQ(memcmp(m, "xyz", 3), 0);
    os_free(m);
}

/* A text slot takes a copy, may be set from its own text, and is cleared
 * by NULL; nothing is left allocated. */
TEST(malloc_copies, strset_replaces_and_clears_a_text_slot)
{
    os_malloc_stat before, after;
    os_malloc_stat_get(&before);
    char *slot = NULL;
    os_strset(&slot, "first");
    EXPECT_STREQ(slot, "first");
    os_strset(&slot, slot + 2); /* from inside the text it replaces */
    EXPECT_STREQ(slot, "rst");
    os_strset(&slot, NULL);
    EXPECT_EQ(slot, nullptr);
    os_malloc_stat_get(&after);
    EXPECT_EQ(after.malloc_count, before.malloc_count);
    EXPECT_EQ(after.malloc_bytes, before.malloc_bytes);
}

static int vasprintf_via(char **out, int raw, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = raw ? os_vasprintf_raw(out, fmt, ap) : os_vasprintf(out, fmt, ap);
    va_end(ap);
    return n;
}

TEST(malloc_format, asprintf_and_vasprintf)
{
    os_malloc_stat s0 = stat_now();
    char *s = os_asprintf("%s-%d", "a", 42);
    EXPECT_STREQ(s, "a-42");
    EXPECT_EQ(stat_now().malloc_bytes, s0.malloc_bytes + 5);
    os_free(s);

    char *out = (char *)1;
    EXPECT_EQ(vasprintf_via(&out, 0, "%05d", 7), 5);
    EXPECT_STREQ(out, "00007");
    os_free(out);

    EXPECT_EQ(vasprintf_via(&out, 1, "%s", ""), 0);
    EXPECT_STREQ(out, "");
    free(out); /* a C library block */
    EXPECT_EQ(stat_now().malloc_count, s0.malloc_count);
}

TEST(malloc_show, five_counter_lines)
{
    char *s = os_malloc_show();
    ASSERT_NE(s, nullptr);
    unsigned long c, b, mc, mb;
    unsigned ms;
    EXPECT_EQ(sscanf(s,
                     "malloc_count=%lu\nmalloc_bytes=%lu\nmalloc_max_size=%u\n"
                     "malloc_max_count=%lu\nmalloc_max_bytes=%lu\n",
                     &c, &b, &ms, &mc, &mb),
              5)
        << s;
    EXPECT_EQ(s[strlen(s) - 1], '\n');
    EXPECT_GE(mc, c);
    EXPECT_GE(mb, b);
    os_free(s);
}

/* The leak check closes the process-wide log (freeing its blocks) and
 * reports blocks still in use. Each case runs in a freshly started child,
 * so only the log context is allocated there. */
TEST(malloc_check, reports_blocks_in_use)
{
    GTEST_FLAG_SET(death_test_style, fresh_child_death_test_style());
    EXPECT_EXIT(
        {
            log_info("test", "open the log\n");
            exit(os_malloc_check() == 0 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            log_info("test", "open the log\n");
            void *p = os_malloc(1);
            (void)p;
            exit(os_malloc_check() == 1 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

// A thread that reserves room grows its heap once: what it then takes up to
// that much (and gives back) needs no more memory from the system. The
// heap settings are process-wide, so the check runs in a child.
TEST(malloc_heaps, reserved_room_is_taken_without_growing_the_heap)
{
    if (under_asan || under_tsan)
        GTEST_SKIP() << "the sanitizers bring their own allocator";
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the heap settings are glibc's";
#else
    int st = fork_child([] {
        os_malloc_steady_heaps();
        int rc = 1;
        std::thread t([&] {
            const size_t block = 48 * 1024, reserve = 3u << 20;
            size_t before = mallinfo2().arena;
            os_malloc_reserve(reserve);
            size_t reserved = mallinfo2().arena;
            std::vector<void *> v;
            for (size_t n = 0; n + block <= reserve / 2; n += block)
                v.push_back(malloc(block));
            size_t used = mallinfo2().arena;
            for (void *p : v)
                free(p);
            size_t after = mallinfo2().arena;
            rc = reserved >= before + reserve / 2 && used == reserved && after == reserved ? 0 : 2;
        });
        t.join();
        return rc;
    });
    EXPECT_EQ(st, 0);
#endif
}

/* The large-block region: only the large blocks of a thread that uses it
 * come from it; any thread frees them there; a freed block's pages are
 * reused and read as zeros where zeros were asked for; what does not fit
 * comes from the C library; the freed pages go back on request; and the
 * region goes only once no block is held. Each case in a child of its own,
 * as the region is the process's. */
TEST(malloc_region, serves_the_large_blocks_of_threads_that_use_it)
{
    int st = fork_child([] {
        const size_t page = OS_MALLOC_REGION_PAGE, large = 3 * page;
        os_malloc_region_stats rs;
        auto used = [&] {
            os_malloc_region_stat(&rs);
            return rs.used;
        };
        if (os_malloc_region_init(16 * page) != 0)
            return 1;
        void *outside = os_malloc(large); /* this thread does not use it */
        if (used() != 0)
            return 2;
        void *big = nullptr, *small = nullptr, *zeroed = nullptr, *beyond = nullptr;
        std::thread([&] {
            os_malloc_region_use(1);
            big = os_malloc(large);
            small = os_malloc(100);
        }).join();
        if (big == nullptr || used() != 4 * page) /* the header makes it four pages */
            return 3;
        memset(big, 0xA5, large);
        os_free(big); /* by another thread than the one that took it */
        os_malloc_region_stat(&rs);
        if (rs.used != 0 || rs.kept != 4 * page)
            return 4;
        std::thread([&] {
            os_malloc_region_use(1);
            zeroed = os_zalloc(large);  /* the same pages again */
            beyond = os_malloc(32 * page); /* more than the region holds */
        }).join();
        if (zeroed != big || beyond == nullptr || used() != 4 * page)
            return 5;
        for (size_t i = 0; i < large; i++)
            if (((uint8_t *)zeroed)[i] != 0)
                return 6;
        if (os_malloc_region_exit() != -1) /* a block is held */
            return 7;
        os_free(zeroed);
        if (os_malloc_region_give_back() != 4 * page)
            return 8;
        os_malloc_region_stat(&rs);
        if (rs.kept != 0 || rs.reserved != 16 * page || os_malloc_region_exit() != 0)
            return 9;
        os_free(outside);
        os_free(small);
        os_free(beyond);
        return 0;
    });
    EXPECT_EQ(st, 0);
}

/* What a block takes, the way a budget counts it: a small block its size
 * and header, a large one the whole region pages of both, the header's
 * page included. */
TEST(malloc_region, footprint_counts_what_a_block_takes)
{
    const size_t page = OS_MALLOC_REGION_PAGE;
    const struct {
        size_t size, bytes;
    } cases[] = {
        {100, 116},
        {OS_MALLOC_MAP_MIN - 17, OS_MALLOC_MAP_MIN - 1},
        {OS_MALLOC_MAP_MIN - 16, 2 * page},
        {3 * page - 16, 3 * page},
        {3 * page, 4 * page},
        {8u << 20, (8u << 20) + page},
    };
    for (const auto &c : cases)
        EXPECT_EQ(os_malloc_footprint(c.size), c.bytes) << c.size;
}

/* The region stays one mapping of the process whatever its blocks do:
 * taken, written, freed and given back, they change no mapping. */
TEST(malloc_region, stays_one_mapping)
{
    int st = fork_child([] {
        const size_t page = OS_MALLOC_REGION_PAGE;
        if (os_malloc_region_init(64 * page) != 0)
            return 1;
        std::vector<void *> blocks;
        std::thread([&] {
            os_malloc_region_use(1);
            for (size_t n : {3u, 40u, 5u, 2u})
                blocks.push_back(os_malloc(n * page));
        }).join();
        uintptr_t base = (uintptr_t)blocks[0] - 16, end = base + 64 * page;
        for (void *b : blocks) {
            memset(b, 1, 2 * page);
            os_free(b);
        }
        os_malloc_region_give_back();
        FILE *f = fopen("/proc/self/maps", "r");
        if (f == nullptr)
            return 2;
        unsigned long lo, hi;
        int pieces = 0;
        char line[512];
        while (fgets(line, sizeof(line), f))
            if (sscanf(line, "%lx-%lx", &lo, &hi) == 2 && lo < end && hi > base)
                pieces++;
        fclose(f);
        return pieces == 1 && os_malloc_region_exit() == 0 ? 0 : 10 + pieces;
    });
    EXPECT_EQ(st, 0);
}

/* A give-back holds the pages it hands back: the region is not given up
 * under it (the exit refuses until it is done) and its pages are counted
 * once, whatever comes between. */
static int g_exit_in_give_back = 99;
TEST(malloc_region, is_not_given_up_during_a_give_back)
{
    int st = fork_child([] {
        const size_t page = OS_MALLOC_REGION_PAGE;
        os_malloc_region_stats rs;
        if (os_malloc_region_init(16 * page) != 0)
            return 1;
        void *big = nullptr;
        std::thread([&] {
            os_malloc_region_use(1);
            big = os_malloc(3 * page);
        }).join();
        memset(big, 1, 3 * page);
        os_free(big);
        os_malloc_region_give_hook([] { g_exit_in_give_back = os_malloc_region_exit(); });
        if (os_malloc_region_give_back() != 4 * page || g_exit_in_give_back != -1)
            return 2;
        os_malloc_region_give_hook(nullptr);
        os_malloc_region_stat(&rs);
        if (rs.kept != 0 || rs.used != 0 || rs.reserved != 16 * page)
            return 3;
        return os_malloc_region_exit() == 0 ? 0 : 4;
    });
    EXPECT_EQ(st, 0);
}

#ifdef ZLX_TEST_ASAN
/* AddressSanitizer sees region blocks as it sees the C library's: a byte
 * written past a block, or read after its free, is reported. */
TEST(malloc_region_death, asan_reports_bytes_outside_a_held_block)
{
    GTEST_FLAG_SET(death_test_style, fresh_child_death_test_style());
    auto region_block = [](size_t size) {
        if (os_malloc_region_init(16 * OS_MALLOC_REGION_PAGE) != 0)
            abort();
        void *p = nullptr;
        std::thread([&] {
            os_malloc_region_use(1);
            p = os_malloc(size);
        }).join();
        os_malloc_region_stats rs;
        os_malloc_region_stat(&rs);
        if (rs.used == 0)
            abort(); /* not the region's: the test would prove nothing */
        return (volatile uint8_t *)p;
    };
    EXPECT_DEATH(
        {
            volatile uint8_t *p = region_block(200000);
            p[200000] = 1;
        },
        "AddressSanitizer: use-after-poison");
    EXPECT_DEATH(
        {
            volatile uint8_t *p = region_block(200000);
            os_free((void *)p);
            if (p[10] == 0x5A)
                abort();
        },
        "AddressSanitizer: use-after-poison");
}
#endif
