/*
 * Checks libpal's deadline arithmetic, mutex, semaphore and condition wrappers through their
 * return codes and through elapsed time. Blocking is provoked with helper threads, which are
 * joined before the object they share is freed, because they use it by raw pointer. Waits are
 * timed by lower bounds, so a slow machine that returns late does not fail them. A result read
 * while its worker may still run is atomic; plain variables are guarded by the lock under test or
 * read after the join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <signal.h>
#include <thread>
#include <vector>

#include "libpal/env/os_lock.h"
#include "libpal/env/os_time.h"

using namespace std::chrono;

// The cast drops the fraction, so 29.9 ms reads as 29. Callers therefore compare with one less
// than the limit they gave: 29 for 30, 59 for 60, 9 for 10.
static int64_t elapsed_ms(steady_clock::time_point t0)
{
    return duration_cast<milliseconds>(steady_clock::now() - t0).count();
}

TEST(os_lock_time, deadline_carry)
{
    // The carry must run as often as needed and leave nsec below one billion. 600000000 ns plus
    // 1500 ms is 2100000000 ns: two seconds carry and 100000000 stay. In the last row 4294967294
    // ms is 4294967 s and 294 ms, which in nanoseconds is far beyond 32 bits.
    struct {
        int64_t sec;
        uint32_t nsec, ms;
        int64_t want_sec;
        uint32_t want_nsec;
    } cases[] = {
        {100, 999000000, 1, 101, 0},
        {100, 600000000, 1500, 102, 100000000},
        {100, 0, 0, 100, 0},
        {100, 999999999, 999, 101, 998999999},
        {100, 1, 0xFFFFFFFEu, 100 + 4294967, 294000001},
    };
    for (const auto &c : cases) {
        os_timespec ts = {c.sec, c.nsec};
        os_timespec_add_ms(&ts, c.ms);
        EXPECT_EQ(ts.sec, c.want_sec) << c.nsec << "+" << c.ms;
        EXPECT_EQ(ts.nsec, c.want_nsec) << c.nsec << "+" << c.ms;
    }
    os_timespec now, later;
    struct timespec sys;
    os_timespec_now(&now);
    // The clock is read first, so the deadline is at least two seconds after it. The upper bound
    // of three allows for a second boundary crossed between the two calls.
    os_timespec_after_ms_imp(&later, 2000);
    EXPECT_GE(later.sec, now.sec + 2);
    EXPECT_LE(later.sec, now.sec + 3);
    os_timespec_after_ms(&sys, 1000);
    EXPECT_GE((int64_t)sys.tv_sec, now.sec + 1);
    EXPECT_LT(sys.tv_nsec, 1000000000L);
}

TEST(os_lock_mutex, lock_answers_one)
{
    mutex *m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(mutex_lock(m), 1);
    int other = -1;
    // The attempt comes from another thread because this one already holds the mutex. The join
    // makes the plain int readable afterwards.
    std::thread([&] { other = mutex_trylock(m); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(mutex_unlock(m), 1);
    EXPECT_EQ(mutex_trylock(m), 1);
    EXPECT_EQ(mutex_unlock(m), 1);
    mutex_free(m);
    mutex_free(NULL);
    EXPECT_EQ(mutex_lock(NULL), 0);
}

TEST(os_lock_mutex, counter_under_contention)
{
    mutex *m = mutex_malloc();
    // A plain long: overlapping increments would lose updates, so the exact total of 4 * 20000 =
    // 80000 depends on the mutex alone.
    long counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                mutex_lock(m);
                counter++;
                mutex_unlock(m);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, 80000);
    mutex_free(m);
}

TEST(os_lock_sem, timed_wait_and_post)
{
    os_sem *s = os_sem_new(0);
    ASSERT_NE(s, nullptr);
    auto t0 = steady_clock::now();
    EXPECT_EQ(os_sem_wait(s, 30), -2);
    EXPECT_GE(elapsed_ms(t0), 29);
    EXPECT_EQ(os_sem_wait(s, 0), -2);
    // A post made while nobody waits is kept in the count, so the next wait takes it at once. A
    // condition signal, tested further down, is not kept.
    EXPECT_EQ(os_sem_post(s), 0);
    EXPECT_EQ(os_sem_wait(s, 30), 0);
    EXPECT_EQ(os_sem_post(s), 0);
    EXPECT_EQ(os_sem_wait(s, OS_WAIT_FOREVER), 0);
    EXPECT_EQ(os_sem_free(s), 0);
    EXPECT_EQ(os_sem_free(NULL), 0);

    s = os_sem_new(2);
    EXPECT_EQ(os_sem_wait(s, 0), 0);
    EXPECT_EQ(os_sem_wait(s, 0), 0);
    EXPECT_EQ(os_sem_wait(s, 0), -2);
    os_sem_free(s);
}

TEST(os_lock_sem, forever_waits_for_the_post)
{
    os_sem *s = os_sem_new(0);
    // No wait here answers 99, so reading it means the worker has not returned yet.
    std::atomic<int> rc{99};
    auto t0 = steady_clock::now();
    std::thread w([&] { rc = os_sem_wait(s, OS_WAIT_FOREVER); });
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(rc.load(), 99);
    os_sem_post(s);
    w.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_GE(elapsed_ms(t0), 29);
    os_sem_free(s);
}

// The body can be empty, but a handler must be installed: by default SIGUSR1 ends the process, and
// an ignored signal would not interrupt a wait.
static void on_usr1(int) {}

/* Signals that interrupt a wait neither end it early nor report a failure:
 * untimed waits go on, timed waits keep their deadline. */
TEST(os_lock_sem, signals_do_not_cut_waits)
{
    struct sigaction sa = {}, old;
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no SA_RESTART: the waits see EINTR */
    sigaction(SIGUSR1, &sa, &old);

    os_sem *s = os_sem_new(0);
    std::atomic<int> timed_rc{99}, forever_rc{99};
    std::atomic<int64_t> timed_ms{0};
    pthread_t th_timed, th_forever;
    std::atomic<int> started{0};

    std::thread a([&] {
        th_timed = pthread_self();
        // Raised only after the thread handle is stored. The main thread spins until both have
        // counted, so pthread_kill gets handles that are set.
        started++;
        auto t0 = steady_clock::now();
        timed_rc = os_sem_wait(s, 60);
        timed_ms = elapsed_ms(t0);
    });
    std::thread b([&] {
        th_forever = pthread_self();
        started++;
        forever_rc = os_sem_wait(s, OS_WAIT_FOREVER);
    });
    while (started.load() < 2)
        std::this_thread::yield();
    // Eight rounds of 5 ms put the signals at about 5 to 40 ms, inside the 60 ms limit. A wait cut
    // short by one of them would miss the 59 ms bound.
    for (int i = 0; i < 8; i++) {
        std::this_thread::sleep_for(milliseconds(5));
        pthread_kill(th_timed, SIGUSR1);
        pthread_kill(th_forever, SIGUSR1);
    }
    // The timed waiter must be gone before the post. Otherwise it could take the only count, and
    // the untimed waiter would block for good.
    a.join();
    EXPECT_EQ(timed_rc.load(), -2);
    EXPECT_GE(timed_ms.load(), 59);
    EXPECT_EQ(forever_rc.load(), 99);
    os_sem_post(s);
    b.join();
    EXPECT_EQ(forever_rc.load(), 0);
    os_sem_free(s);
    sigaction(SIGUSR1, &old, NULL);
}

TEST(os_lock_cond, timeouts_and_lost_signal)
{
    os_cond *c = os_cond_new();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(os_cond_wait(c, 0), -2);
    EXPECT_EQ(os_cond_signal(c), 0); /* nobody waits: lost */
    auto t0 = steady_clock::now();
    EXPECT_EQ(os_cond_wait(c, 10), -2);
    EXPECT_GE(elapsed_ms(t0), 9);
    EXPECT_EQ(os_cond_reset(c), 0);
    EXPECT_EQ(os_cond_broadcast(c), 0);
    os_cond_free(c);
    os_cond_free(NULL);
    EXPECT_EQ(os_cond_wait(NULL, 0), -1);
}

TEST(os_lock_cond, broadcast_wakes_every_waiter)
{
    os_cond *c = os_cond_new();
    int ready = 0;
    std::atomic<int> woken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            int rc = 0;
            os_cond_lock(c);
            // The flag is tested under the lock before each wait, so a thread that arrives after
            // the broadcast does not wait at all. The count of four thus does not depend on the
            // sleep below.
            while (!ready && rc == 0)
                rc = os_cond_wait_locked(c, OS_WAIT_FOREVER);
            os_cond_unlock(c);
            if (rc == 0)
                woken++;
        });
    std::this_thread::sleep_for(milliseconds(10));
    os_cond_lock(c);
    // Changed under the lock: a waiter cannot test the old value and then miss the broadcast
    // before it blocks.
    ready = 1;
    os_cond_broadcast(c);
    os_cond_unlock(c);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(woken.load(), 4);
    os_cond_free(c);
}

/* The locked pattern never loses a wake-up: a ping-pong of many rounds
 * between two threads, each waiting with a long limit, finishes with every
 * wait answered by a signal. */
TEST(os_lock_cond, locked_pattern_loses_no_wakeup)
{
    os_cond *c = os_cond_new();
    // Its parity says who may move: even for player 0, odd for player 1.
    int turn = 0;
    const int rounds = 2000;
    std::atomic<int> timeouts{0};
    auto player = [&](int me) {
        for (int r = 0; r < rounds; r++) {
            os_cond_lock(c);
            while (turn % 2 != me) {
                if (os_cond_wait_locked(c, 5000) == -2) {
                    // A timed-out player still takes its turn, so a lost wake-up is counted and
                    // the test ends instead of hanging.
                    timeouts++;
                    break;
                }
            }
            turn++;
            os_cond_signal(c);
            os_cond_unlock(c);
        }
    };
    std::thread a(player, 0), b(player, 1);
    a.join();
    b.join();
    EXPECT_EQ(timeouts.load(), 0);
    EXPECT_EQ(turn, 2 * rounds);
    os_cond_free(c);
}

TEST(os_lock_cond, timed_wait_is_woken)
{
    os_cond *c = os_cond_new();
    std::atomic<int> rc{99};
    int flag = 0;
    std::thread w([&] {
        int r = 0;
        os_cond_lock(c);
        // The limit of 5000 ms is far above the 5 ms sleep, so 0 means the signal came or the flag
        // was already set.
        while (!flag && r == 0)
            r = os_cond_wait_locked(c, 5000);
        os_cond_unlock(c);
        rc = r;
    });
    std::this_thread::sleep_for(milliseconds(5));
    os_cond_lock(c);
    flag = 1;
    os_cond_signal(c);
    os_cond_unlock(c);
    w.join();
    EXPECT_EQ(rc.load(), 0);
    os_cond_free(c);
}
