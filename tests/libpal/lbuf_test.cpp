/*
 * Checks lbuf, a list that owns its heap blocks, and the slab and pool managers that keep such a
 * list in ctx. The single-threaded cases count blocks and callback events, and two of them compare
 * the allocator's live count before and after to show that nothing stays allocated. The threaded
 * cases set a walker that holds the list lock against threads freeing blocks. Every walk runs
 * between lbuf_lock and lbuf_unlock, and the holder may free the block it has just been given.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem_alloc_mgr.h"

namespace {

// Reaches both callbacks through the config's arg, so it must outlive the list: lbuf_destroy still
// runs on_destroy.
struct trace {
    std::vector<std::string> events;
    lbuf *lb = nullptr;
};

void on_init(void *p, void *arg)
{
    ((trace *)arg)->events.push_back("init");
    // Writes four bytes, so no block on this list may be smaller; the copy "abc" with its
    // terminator is exactly four.
    memset(p, 'i', 4);
}

void on_destroy(void *p, void *arg)
{
    trace *t = (trace *)arg;
    /* The block is already off the list when its destructor runs. */
    t->events.push_back(std::string("destroy ") + (lbuf_contains(t->lb, p) ? "listed" : "unlisted"));
}

uint64_t live_blocks()
{
    os_malloc_stat st;
    os_malloc_stat_get(&st);
    return st.malloc_count;
}

} // namespace

TEST(lbuf_list, alloc_walk_free)
{
    trace t;
    lbuf_cfg cfg = {"blocks", on_init, on_destroy, &t, 0};
    uint64_t before = live_blocks();
    lbuf *lb = lbuf_new(&cfg);
    ASSERT_NE(lb, nullptr);
    // The list exists only after the config is passed in, so this is filled in late, but before
    // any free can run on_destroy.
    t.lb = lb;
    EXPECT_STREQ(lb->name, "blocks");

    char *a = (char *)lbuf_malloc(lb, 10);
    char *z = (char *)lbuf_zalloc(lb, 8);
    char *s = lbuf_strdup(lb, "hello");
    char *n = lbuf_strndup(lb, "abcdef", 3);
    char *f = lbuf_printf(lb, "%s-%d", "x", 42);
    ASSERT_TRUE(a && z && s && n && f);
    EXPECT_EQ(memcmp(a, "iiii", 4), 0);
    EXPECT_EQ(memcmp(z, "iiii\0\0\0\0", 8), 0); /* zeroed, then init */
    EXPECT_EQ((uintptr_t)a % 16, 0u);
    EXPECT_STREQ(n, "abc");
    EXPECT_STREQ(f, "x-42");
    EXPECT_EQ(lbuf_count(lb), 5u);
    EXPECT_EQ(lbuf_contains(lb, s), 1);
    EXPECT_EQ(lbuf_contains(lb, s + 1), 0);

    /* Walk oldest first under the lock, freeing as we go: no blocking. */
    std::vector<void *> order;
    lbuf_iter it;
    lbuf_lock(lb);
    lbuf_iter_init(lb, &it);
    // Freeing p inside the loop works because the iterator does not depend on p once it has
    // returned it: the walk still reaches s after z is freed, and f after n.
    for (void *p; (p = lbuf_iter_next(&it));) {
        order.push_back(p);
        if (p == z || p == n)
            lbuf_free(lb, p);
    }
    lbuf_unlock(lb);
    EXPECT_EQ(order, (std::vector<void *>{a, z, s, n, f}));
    EXPECT_EQ(lbuf_count(lb), 3u);
    EXPECT_EQ(list_check(&lb->head, NULL), &lb->head);

    lbuf_free(lb, NULL);
    lbuf_destroy(lb);
    EXPECT_EQ(live_blocks(), before);
    // Two destructors ran during the walk and three in lbuf_destroy, giving 5; freeing NULL adds
    // none.
    int destroyed = 0;
    for (auto &e : t.events) {
        EXPECT_NE(e, "destroy listed");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that adds 1 or 0.
        destroyed += e.rfind("destroy", 0) == 0;
    }
    EXPECT_EQ(destroyed, 5);
}

TEST(lbuf_list, slab_needs_item_size)
{
    log_capture cap;
    // Without a config the item size is 0, so the slab call logs the failed assertion and returns
    // NULL instead of ending the process.
    lbuf *lb = lbuf_new(NULL);
    ASSERT_NE(lb, nullptr);
    EXPECT_EQ(lbuf_slab_malloc(lb), nullptr);
    EXPECT_TRUE(cap.has("expr[B->item_size != 0]: assert failed\n")) << cap.text();
    lbuf_destroy(lb);
}

/* The lock holder is a thread: while one thread walks, another thread's
 * lbuf_free waits for the lock instead of unlinking under the walker. */
TEST(lbuf_threads, free_from_other_thread_waits_for_walker)
{
    lbuf *lb = lbuf_new(NULL);
    void *p = lbuf_malloc(lb, 16);
    lbuf_lock(lb);
    std::atomic<bool> freed{false};
    std::thread other([&] {
        lbuf_free(lb, p);
        freed.store(true);
    });
    // Gives the other thread time to block in lbuf_free. A late start leaves freed false as well,
    // so slow scheduling cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(freed.load());
    EXPECT_EQ(lbuf_count(lb), 1u);
    // Must come before the join, since the other thread cannot finish while this one holds the
    // lock.
    lbuf_unlock(lb);
    other.join();
    EXPECT_TRUE(freed.load());
    EXPECT_EQ(lbuf_count(lb), 0u);
    lbuf_destroy(lb);
}

namespace {

enum : uint32_t { ALIVE = 0xA11FE, DEAD = 0xDEAD };

// The walker reads magic and owner under the list lock; path belongs to the allocating thread
// until it hands the block over.
struct session {
    uint32_t magic;
    uint32_t owner;  /* 0: the walker frees it; 1: the allocating thread */
    char path[32];
};

void session_init(void *p, void *)
{
    ((session *)p)->magic = ALIVE;
    ((session *)p)->owner = 1;
}

void session_destroy(void *p, void *)
{
    session *s = (session *)p;
    // A walk that still reached this block would find the wrong magic and raise the bad count.
    s->magic = DEAD;
    memset(s->path, 0, sizeof s->path);
}

} // namespace

/* Threads allocate and free their own blocks while a walker repeatedly
 * reads every block under the lock and frees the ones handed to it. The
 * walker must never meet a torn-down block or a broken ring. */
TEST(lbuf_threads, walker_and_freeing_threads_stress)
{
    // A nonzero item size is what allows lbuf_slab_malloc on this list.
    lbuf_cfg cfg = {"sessions", session_init, session_destroy, NULL, sizeof(session)};
    lbuf *lb = lbuf_new(&cfg);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> walks{0};

    std::thread walker([&] {
        while (!stop.load()) {
            lbuf_lock(lb);
            if (!list_check(&lb->head, NULL))
                bad.fetch_add(1);
            lbuf_iter it;
            lbuf_iter_init(lb, &it);
            for (void *p; (p = lbuf_iter_next(&it));) {
                session *s = (session *)p;
                if (s->magic != ALIVE)
                    bad.fetch_add(1);
                if (s->owner == 0)
                    lbuf_free(lb, p);
            }
            lbuf_unlock(lb);
            walks.fetch_add(1);
        }
    });
    std::vector<std::thread> ts;
    for (uint32_t t = 1; t <= 4; t++)
        ts.emplace_back([&, t] {
            std::vector<void *> mine;
            for (int i = 0; i < 20000; i++) {
                session *s = (session *)lbuf_slab_malloc(lb);
                ASSERT_NE(s, nullptr);
                // Written without the lock, which is fine because the walker does not read path
                // and owner is still 1, so it will not free the block.
                snprintf(s->path, sizeof s->path, "/t%u/%d", t, i);
                if (i % 3 == 0) {
                    /* Handed over to the walker under the list's lock. */
                    lbuf_lock(lb);
                    // Once the lock is released the walker may free s at any moment, so this
                    // thread must not touch it again or keep it in mine.
                    s->owner = 0;
                    lbuf_unlock(lb);
                } else {
                    mine.push_back(s);
                }
                // Holds back up to eight blocks and frees the oldest when a ninth arrives, so
                // unlinking happens amid newer blocks and other threads' blocks.
                if (mine.size() > 8) {
                    lbuf_free(lb, mine.front());
                    mine.erase(mine.begin());
                }
            }
            for (void *p : mine)
                lbuf_free(lb, p);
        });
    for (auto &t : ts)
        t.join();
    // The workers may finish before the walker has got going; this makes sure at least two full
    // walks took place.
    while (walks.load() < 2)
        std::this_thread::yield();
    stop.store(true);
    // With all threads joined, the blocks left are those handed over but not yet collected, so the
    // last walk frees without looking at owner.
    walker.join();
    /* One last walk frees the walker's leftovers. */
    lbuf_lock(lb);
    lbuf_iter it;
    lbuf_iter_init(lb, &it);
    for (void *p; (p = lbuf_iter_next(&it));)
        lbuf_free(lb, p);
    lbuf_unlock(lb);

    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(lbuf_count(lb), 0u);
    lbuf_destroy(lb);
}

TEST(mem_alloc_mgr, slab_and_pool)
{
    log_capture cap;
    uint64_t before = live_blocks();
    // A nonzero first argument is refused by both init functions with NULL and a logged assertion;
    // 0 is accepted below.
    EXPECT_EQ(mem_slab_mgr_init(1, NULL, 8), nullptr);
    EXPECT_EQ(mem_pool_mgr_init(2, NULL), nullptr);
    EXPECT_TRUE(cap.has("expr[0]: assert failed\n")) << cap.text();

    mem_alloc_mgr *slab = mem_slab_mgr_init(0, NULL, 24);
    mem_alloc_mgr *pool = mem_pool_mgr_init(0, NULL);
    ASSERT_TRUE(slab && pool);
    EXPECT_EQ(slab->type, 0u);
    void *items[10];
    for (auto &p : items) {
        p = mem_slab_mgr_malloc(slab);
        ASSERT_NE(p, nullptr);
        memset(p, 0x77, 24);
    }
    mem_slab_mgr_free(slab, items[3]);
    mem_slab_mgr_free(slab, NULL);
    // Ten items less the one freed leaves 9; the NULL free changes nothing.
    EXPECT_EQ(lbuf_count((lbuf *)slab->ctx), 9u);

    char *s = mem_pool_mgr_strdup(pool, "copied text");
    EXPECT_STREQ(s, "copied text");
    void *big = mem_pool_mgr_malloc(pool, 5000);
    ASSERT_NE(big, nullptr);
    mem_pool_mgr_free(pool, big);
    // Empties the pool but keeps the manager usable, as the next copy shows.
    pool->free_all(pool->ctx);
    EXPECT_EQ(lbuf_count((lbuf *)pool->ctx), 0u);
    mem_pool_mgr_strdup(pool, "left for exit");

    /* Exiting releases every item and copied text at once. */
    mem_slab_mgr_exit(slab);
    mem_pool_mgr_exit(pool);
    EXPECT_EQ(live_blocks(), before);
}
