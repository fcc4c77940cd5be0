/*
 * Checks a reader-writer lock for admission order, misuse and exclusion under load. One test steps
 * a writer past two read holds, with an atomic stage number showing how far it got. Another
 * compares return codes with the captured log, and the last has six threads mix both lock kinds
 * while counters watch for overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "libpal/env/rwmutex.h"

using namespace std::chrono;

TEST(rwmutex, readers_share_writer_waits)
{
    rwmutex *l = rwmutex_new();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(rwmutex_lock_read(l), 0);
    EXPECT_EQ(rwmutex_lock_read(l), 0); /* a second reader enters at once */
    EXPECT_EQ(l->reader_count, 2);

    std::atomic<int> writer_in{0};
    std::thread w([&] {
        EXPECT_EQ(rwmutex_lock_write(l), 0);
        writer_in = 1;
        std::this_thread::sleep_for(milliseconds(20));
        writer_in = 2;
        EXPECT_EQ(rwmutex_unlock_write(l), 0);
    });
    // A writer thread that starts late also leaves 0 here, so slow scheduling cannot fail the
    // check.
    std::this_thread::sleep_for(milliseconds(15));
    EXPECT_EQ(writer_in.load(), 0);
    EXPECT_EQ(rwmutex_unlock_read(l), 0);
    std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(writer_in.load(), 0); /* one reader is still inside */
    EXPECT_EQ(rwmutex_unlock_read(l), 0);
    while (writer_in.load() == 0)
        std::this_thread::yield();

    /* A reader arriving while the writer is inside waits for its post. */
    EXPECT_EQ(rwmutex_lock_read(l), 0);
    // The stage becomes 2 before the write unlock, so a reader let in too early could find 1.
    EXPECT_EQ(writer_in.load(), 2);
    EXPECT_EQ(rwmutex_unlock_read(l), 0);
    w.join();
    EXPECT_EQ(rwmutex_free(l), 0);
}

TEST(rwmutex, misuse_is_logged)
{
    log_capture cap;
    rwmutex *l = rwmutex_new();
    EXPECT_EQ(rwmutex_unlock_read(l), 0);
    EXPECT_TRUE(cap.has("expr[mutex->reader_count >= 1]: assert failed")) << cap.text();
    // The failed assertion is only logged: the count still drops from 0 to -1.
    EXPECT_EQ(l->reader_count, -1);
    rwmutex_free(l);

    log_capture::clear();
    EXPECT_EQ(rwmutex_lock_read(NULL), -1);
    EXPECT_EQ(rwmutex_unlock_read(NULL), -1);
    EXPECT_EQ(rwmutex_lock_write(NULL), -1);
    EXPECT_EQ(rwmutex_unlock_write(NULL), -1);
    EXPECT_EQ(rwmutex_free(NULL), -1);
    EXPECT_EQ(log_capture::size(), 5u);
    EXPECT_TRUE(cap.has("expr[mutex]: assert failed"));
}

/* Readers and writers together: a writer is always alone inside. */
TEST(rwmutex, writers_exclude_everyone)
{
    rwmutex *l = rwmutex_new();
    std::atomic<int> readers{0}, writers{0}, bad{0};
    long value = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 3000; i++) {
                // Any 3000 consecutive values hold 750 multiples of 4, so each thread writes 750
                // times whatever its t.
                if ((i + t) % 4 == 0) {
                    rwmutex_lock_write(l);
                    if (writers.fetch_add(1) != 0 || readers.load() != 0)
                        bad++;
                    value++;
                    writers.fetch_sub(1);
                    rwmutex_unlock_write(l);
                } else {
                    rwmutex_lock_read(l);
                    // Both sides raise their own counter before reading the other's, so an overlap
                    // is seen by at least one.
                    readers.fetch_add(1);
                    if (writers.load() != 0)
                        bad++;
                    readers.fetch_sub(1);
                    rwmutex_unlock_read(l);
                }
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // value is a plain long guarded only by the write lock; a lost increment would leave it below
    // 4500.
    EXPECT_EQ(value, 6 * 750);
    EXPECT_EQ(l->reader_count, 0);
    rwmutex_free(l);
}
