/* Refusals logged at most once a second: which refusals make a line and
 * the count each line carries (on a given clock), the text of the lines,
 * and the count written at a listener's stop; losses told at most once an
 * interval. */
#include "liblog/log_rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/refusal_lines.h"

namespace {

TEST(LogRate, OneLineASecondWithTheCountSinceTheLastLine)
{
    struct step {
        uint64_t now_ms;
        int logged;
        uint32_t since; /* when logged */
    };
    /* The clock may start anywhere, 0 included. */
    const std::vector<std::vector<step>> runs = {
        {{0, 1, 1}, {1, 0, 0}, {999, 0, 0}, {1000, 1, 3}, {1000, 0, 0}, {5000, 1, 2}, {5001, 0, 0}},
        {{7000, 1, 1}, {9000, 1, 1}, {9999, 0, 0}, {10999, 1, 2}},
        {{123456, 1, 1}, {123457, 0, 0}, {123458, 0, 0}, {123459, 0, 0}, {124456, 1, 4}},
    };
    for (size_t i = 0; i < runs.size(); i++) {
        log_rate r;
        for (const step &s : runs[i]) {
            uint32_t since = 0;
            EXPECT_EQ(log_rate_take(&r, s.now_ms, &since), s.logged) << "run " << i << " at " << s.now_ms;
            if (s.logged) {
                EXPECT_EQ(since, s.since) << "run " << i << " at " << s.now_ms;
            }
        }
    }

    /* What no line carried is taken once; a reset starts afresh. */
    log_rate r;
    uint32_t since = 0;
    ASSERT_EQ(log_rate_take(&r, 100, &since), 1);
    ASSERT_EQ(log_rate_take(&r, 200, &since), 0);
    ASSERT_EQ(log_rate_take(&r, 300, &since), 0);
    EXPECT_EQ(log_rate_take_held(&r), 2u);
    EXPECT_EQ(log_rate_take_held(&r), 0u);
    ASSERT_EQ(log_rate_take(&r, 400, &since), 0);
    log_rate_reset(&r);
    EXPECT_EQ(log_rate_take_held(&r), 0u);
    EXPECT_EQ(log_rate_take(&r, 401, &since), 1);
    EXPECT_EQ(since, 1u);

    /* A record with an interval of its own keeps it through a reset; 0
     * gives the second back. */
    log_rate m;
    log_rate_set_interval(&m, 60000);
    EXPECT_EQ(log_rate_take(&m, 0, &since), 1);
    EXPECT_EQ(log_rate_take(&m, 59999, &since), 0);
    EXPECT_EQ(log_rate_take(&m, 60000, &since), 1);
    EXPECT_EQ(since, 2u);
    log_rate_reset(&m);
    EXPECT_EQ(log_rate_take(&m, 60001, &since), 1);
    EXPECT_EQ(log_rate_take(&m, 61001, &since), 0);
    log_rate_set_interval(&m, 0);
    EXPECT_EQ(log_rate_take(&m, 61001, &since), 1);
}

/* The lines keep the message's text whole at their start, and together
 * with the stop's line they account for every refusal, also when many
 * threads refuse at once. */
TEST(LogRate, LinesKeepTheTextAndCountEveryRefusal)
{
    log_capture cap;
    static log_rate r;
    log_rate_reset(&r);
    const int threads = 4, each = 250;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([] {
            for (int i = 0; i < each; i++)
                LOG_RATE(&r, LOG2_ERR, "rate", "too many users [max_clients = %d]\n", 16);
        });
    for (auto &t : ts)
        t.join();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    refusal_lines during = refusal_lines::of(cap.entries(), "too many users [max_clients = 16]");
    EXPECT_GE(during.lines, 1u);
    EXPECT_LE(during.lines, 1u + (uint64_t)ms / LOG_RATE_INTERVAL_MS);

    EXPECT_EQ(LOG_RATE_FLUSH(&r, LOG2_ERR, "rate", "too many users [max_clients = %d]\n", 16) > 0,
              during.refused < (uint64_t)threads * each);
    EXPECT_EQ(LOG_RATE_FLUSH(&r, LOG2_ERR, "rate", "too many users [max_clients = %d]\n", 16), 0);
    refusal_lines all = refusal_lines::of(cap.entries(), "too many users [max_clients = 16]");
    EXPECT_TRUE(all.intact) << cap.text();
    EXPECT_EQ(all.refused, (uint64_t)threads * each) << cap.text();
    EXPECT_LE(all.lines, during.lines + 1);
    for (const auto &e : cap.entries())
        EXPECT_EQ(e.level, LOG2_ERR);

    /* A text without a newline gets the count at its end. */
    log_capture cap2;
    log_rate q;
    uint32_t since = 0;
    ASSERT_EQ(log_rate_take(&q, 0, &since), 1);
    ASSERT_EQ(log_rate_take(&q, 1, &since), 0);
    EXPECT_GT(LOG_RATE_FLUSH(&q, LOG2_WARN, "rate", "ended %s", "x"), 0);
    EXPECT_TRUE(cap2.has("ended x (1 refused since the last line)")) << cap2.text();
}

} // namespace

// A loss is told at most once an interval with everything lost since the
// last line, at once with force, and never when nothing is untold.
TEST(LogLoss, ToldOnceAnIntervalWithEverythingSinceTheLastLine)
{
    log_loss l;
    log_rate_set_interval(&l.rate, 1000);
    EXPECT_EQ(log_loss_due(&l, 10, false), 0u);  // nothing lost
    log_loss_add(&l, 3);
    EXPECT_EQ(log_loss_due(&l, 10, false), 3u);  // the first line at once
    log_loss_add(&l, 2);
    log_loss_add(&l, 5);
    EXPECT_EQ(log_loss_due(&l, 500, false), 0u);  // within the interval: held
    EXPECT_EQ(log_loss_due(&l, 1010, false), 7u);
    EXPECT_EQ(log_loss_due(&l, 5000, false), 0u);  // told: nothing more
    log_loss_add(&l, 4);
    EXPECT_EQ(log_loss_due(&l, 5100, false), 4u);
    log_loss_add(&l, 1);
    EXPECT_EQ(log_loss_due(&l, 5200, true), 1u);  // the stop tells at once
    log_loss_add(&l, 6);
    log_loss_reset(&l);
    EXPECT_EQ(log_loss_due(&l, 5300, false), 0u);  // forgotten
    log_loss_add(&l, 2);
    EXPECT_EQ(log_loss_due(&l, 5300, false), 2u);  // and the next told at once
}
