/*
 * Checks a queue of untyped pointers, first step by step in one thread and then under contention.
 * The queue holds its items in two lists: producers append to one, and the consumer empties a
 * batch taken from it before it fetches the next. Most tests therefore leave items in both lists
 * on purpose, to check that order, size, deletion and clearing span the two. The thread tests give
 * each item a number and check that none is lost or delivered twice.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "libpal/basic/queue.h"

namespace {

// Makes an item out of a number. The queue passes items on without reading what they point to, so
// no memory is needed. Numbers start at 1 because 0 would be the null that a pop returns for an
// empty queue.
void *P(uintptr_t v)
{
    return (void *)v;
}

// Keeps released items in order, so tests can check both which items were released and when.
struct freed_log {
    std::vector<uintptr_t> items;
};

void record_free(void *ctx, void *item)
{
    ((freed_log *)ctx)->items.push_back((uintptr_t)item);
}

} // namespace

TEST(queue_basic, fifo_with_refills)
{
    // No context, no size limit and no release function.
    queue_cfg cfg = {NULL, 0, NULL};
    queue *q = queue_create(&cfg);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(queue_empty(q), 1);
    EXPECT_EQ(queue_pop_wait(q, 0), nullptr);

    EXPECT_EQ(queue_push_wait(q, P(1), 0), 0);
    EXPECT_EQ(queue_push_wait(q, P(2), 0), 0);
    EXPECT_EQ(queue_pop_wait(q, 0), P(1)); /* batch {1,2} taken, 2 left in it */
    EXPECT_EQ(queue_push_wait(q, P(3), 0), 0);
    EXPECT_EQ(queue_push_wait(q, P(4), 0), 0);
    // One item is left in the batch (2) and two are in the producer list (3 and 4); the size must
    // add both.
    EXPECT_EQ(queue_size(q), 3);
    EXPECT_EQ(queue_pop_wait(q, 0), P(2));
    EXPECT_EQ(queue_pop_wait(q, 0), P(3)); /* refilled from the producer list */
    EXPECT_EQ(queue_push_wait(q, P(5), 0), 0);
    EXPECT_EQ(queue_pop_wait(q, 0), P(4));
    EXPECT_EQ(queue_pop_wait(q, 0), P(5));
    EXPECT_EQ(queue_pop_wait(q, 0), nullptr);
    // With a limit of 0 the queue is unbounded and does not report full.
    EXPECT_EQ(queue_isfull(q), 0);
    EXPECT_EQ(queue_close(q), 0);
}

TEST(queue_basic, bounded_push_times_out)
{
    queue_cfg cfg = {NULL, 2, NULL};
    queue *q = queue_create(&cfg);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(queue_push_wait(q, P(1), 10), 0);
    EXPECT_EQ(queue_push_wait(q, P(2), 10), 0);
    EXPECT_EQ(queue_isfull(q), 1);
    // A full queue gives -2 once the wait is over, or at once with a wait of 0. The item is not
    // queued, so the caller still has it.
    EXPECT_EQ(queue_push_wait(q, P(3), 10), -2);
    EXPECT_EQ(queue_push_wait(q, P(3), 0), -2);
    EXPECT_EQ(queue_pop_wait(q, 10), P(1));
    EXPECT_EQ(queue_push_wait(q, P(3), 10), 0);
    EXPECT_EQ(queue_pop_wait(q, 10), P(2));
    EXPECT_EQ(queue_pop_wait(q, 10), P(3));
    EXPECT_EQ(queue_pop_wait(q, 10), nullptr);
    queue_close(q);
}

TEST(queue_basic, del_from_both_lists_and_tail_fixup)
{
    freed_log fl;
    queue_cfg cfg = {&fl, 0, record_free};
    queue *q = queue_create(&cfg);
    for (uintptr_t i = 1; i <= 3; i++)
        queue_push_wait(q, P(i), 0);
    EXPECT_EQ(queue_pop_wait(q, 0), P(1)); /* 2 and 3 now in the batch */
    queue_push_wait(q, P(4), 0);
    queue_push_wait(q, P(5), 0);

    EXPECT_EQ(queue_del(q, P(3)), 0); /* from the consumer batch */
    EXPECT_EQ(queue_del(q, P(5)), 0); /* newest: the tail moves back */
    EXPECT_EQ(queue_del(q, P(5)), -1);
    // Items 2 and 4 remain, one in each list.
    EXPECT_EQ(queue_size(q), 2);
    // Appends after the newest node was removed. If the tail still pointed to that node, 6 would
    // be lost and the pops below would miss it.
    queue_push_wait(q, P(6), 0);
    // Deleting releases the item through the callback. The popped 1 is not in the log, as a popped
    // item belongs to the consumer, and the failed second deletion of 5 adds nothing.
    EXPECT_EQ(fl.items, (std::vector<uintptr_t>{3, 5}));

    EXPECT_EQ(queue_pop_wait(q, 0), P(2));
    EXPECT_EQ(queue_pop_wait(q, 0), P(4));
    EXPECT_EQ(queue_pop_wait(q, 0), P(6));
    EXPECT_EQ(queue_pop_wait(q, 0), nullptr);

    /* The only producer node removed: the list is empty again. */
    queue_push_wait(q, P(7), 0);
    EXPECT_EQ(queue_del(q, P(7)), 0);
    queue_push_wait(q, P(8), 0);
    EXPECT_EQ(queue_pop_wait(q, 0), P(8));

    /* clear and close release what is left, oldest first. */
    fl.items.clear();
    queue_push_wait(q, P(9), 0);
    queue_push_wait(q, P(10), 0);
    // Takes 9 and leaves 10 in the batch, so that with 11 in the producer list the clear has to
    // empty both.
    EXPECT_EQ(queue_pop_wait(q, 0), P(9));
    queue_push_wait(q, P(11), 0);
    EXPECT_EQ(queue_clear(q), 0);
    EXPECT_EQ(queue_size(q), 0);
    EXPECT_EQ(fl.items, (std::vector<uintptr_t>{10, 11}));
    queue_push_wait(q, P(12), 0);
    EXPECT_EQ(queue_close(q), 0);
    EXPECT_EQ(fl.items.back(), 12u);
}

TEST(queue_basic, null_handle_and_null_item)
{
    log_capture cap;
    EXPECT_EQ(queue_push_wait(NULL, P(1), 0), -1);
    EXPECT_EQ(queue_pop_wait(NULL, 0), nullptr);
    EXPECT_EQ(queue_size(NULL), 0);
    EXPECT_EQ(queue_isfull(NULL), 0);
    // A null handle reads as neither empty nor full, so a loop that waits for "empty" would not
    // end on it.
    EXPECT_EQ(queue_empty(NULL), 0);
    EXPECT_EQ(queue_del(NULL, P(1)), -1);
    EXPECT_TRUE(cap.has("expr[hq!=NULL]: assert failed\n")) << cap.text();

    queue *q = queue_create(NULL);
    ASSERT_NE(q, nullptr);
    // A null item is logged but still queued, and it counts in the size.
    EXPECT_EQ(queue_push_wait(q, NULL, 0), 0);
    EXPECT_TRUE(cap.has("expr[node!=NULL]: assert failed\n"));
    EXPECT_EQ(queue_size(q), 1);
    queue_close(q);
}

/* A consumer that waits without end gets every item: a lost wake-up would
 * leave it waiting for ever (and the test would time out). */
TEST(queue_threads, no_lost_wakeup)
{
    queue *q = queue_create(NULL);
    // Keeps both threads in step. The producer pushes item i only after the consumer has announced
    // i - 1, just before its wait. Each push therefore meets an empty queue with a consumer about
    // to sleep, the moment at which a wake-up could get lost.
    std::atomic<int> turn{0};
    const int rounds = 2000;
    std::thread prod([&] {
        for (int i = 1; i <= rounds; i++) {
            while (turn.load() != i - 1)
                std::this_thread::yield();
            queue_push_wait(q, P(i), 0);
        }
    });
    for (int i = 1; i <= rounds; i++) {
        turn.store(i - 1);
        void *v = queue_pop_wait(q, OS_WAIT_FOREVER);
        while (!v)  /* two spurious wake-ups may end a wait empty-handed */
            v = queue_pop_wait(q, OS_WAIT_FOREVER);
        ASSERT_EQ(v, P(i));
    }
    prod.join();
    queue_close(q);
}

/* Producers into a bounded queue, one consumer, and a thread taking its
 * own items back with queue_del while the consumer pops: every item comes
 * out exactly once, either popped or deleted. */
TEST(queue_threads, stress_with_takeback)
{
    std::atomic<int> freed{0};
    // The limit of 64 is far below the number of items, so producers often have to block. The
    // callback only counts releases.
    queue_cfg cfg = {&freed, 64, [](void *ctx, void *) { ((std::atomic<int> *)ctx)->fetch_add(1); }};
    queue *q = queue_create(&cfg);
    const int producers = 4, per = 10000, takeback = 20000;
    // Far above the highest producer item, 4 * 10000 = 40000, so one comparison tells the two
    // groups apart.
    const uintptr_t tb_base = 1u << 30;

    // Sized up front because atomics can't be moved, so the vector could not grow. The extra slot
    // lets item numbers starting at 1 serve as indexes.
    std::vector<std::atomic<int>> seen(producers * per + 1);
    std::vector<std::atomic<int>> tb_seen(takeback + 1);
    std::atomic<int> deleted{0};
    std::atomic<bool> done{false};

    // Tries again until the item is accepted, since a push may return without having queued it.
    auto push = [q](void *item) {
        while (queue_push_wait(q, item, OS_WAIT_FOREVER) != 0) {
        }
    };
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; p++)
        ts.emplace_back([&, p] {
            for (int i = 1; i <= per; i++)
                push(P((uintptr_t)p * per + i));
        });
    ts.emplace_back([&] {
        for (int i = 1; i <= takeback; i++) {
            push(P(tb_base + i));
            // Races with the consumer. If the item was already popped, the deletion fails and the
            // consumer counts it instead, so exactly one side does.
            if (queue_del(q, P(tb_base + i)) == 0) {
                tb_seen[i].fetch_add(1);
                deleted.fetch_add(1);
            }
        }
    });
    std::thread consumer([&] {
        for (;;) {
            // The wait has an end so that the consumer gets to look at the done flag when nothing
            // arrives.
            void *v = queue_pop_wait(q, 20);
            if (!v) {
                // The flag is read before the size. Once it is set no thread pushes any more, so
                // an empty queue stays empty and the consumer can leave.
                if (done.load() && queue_size(q) == 0)
                    return;
                continue;
            }
            uintptr_t x = (uintptr_t)v;
            if (x > tb_base)
                tb_seen[x - tb_base].fetch_add(1);
            else
                seen[x].fetch_add(1);
        }
    });
    for (auto &t : ts)
        t.join();
    // Must come after the joins; set earlier, it could let the consumer leave while items were
    // still being pushed.
    done.store(true);
    consumer.join();

    for (int i = 1; i <= producers * per; i++)
        ASSERT_EQ(seen[i].load(), 1) << i;
    for (int i = 1; i <= takeback; i++)
        ASSERT_EQ(tb_seen[i].load(), 1) << i;
    // The callback must have run once for each deleted item and not for popped ones.
    EXPECT_EQ(freed.load(), deleted.load());
    EXPECT_EQ(queue_size(q), 0);
    queue_close(q);
}
