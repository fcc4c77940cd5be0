/* wait_until.h -- test helper: waits until a condition holds, looking again
 * every 5 ms on the monotonic clock, for at most a deadline; the
 * condition's last answer. The deadline is generous (sanitizer and
 * emulator builds are many times slower): a condition that needs longer
 * is a fault, which the caller's assertion reports. A test that needs a
 * bound of its own hands it in.
 *
 *   ASSERT_TRUE(wait_until([&] { return count_rows(db, "t") == 3; }));
 *   if (!wait_until([&] { return done || stop; }, 500)) ...
 */
#ifndef TESTS_COMMON_WAIT_UNTIL_H
#define TESTS_COMMON_WAIT_UNTIL_H

#include <stdint.h>

#include <chrono>
#include <thread>

#define WAIT_UNTIL_MS 120000

template <class P>
bool wait_until(P &&pred, int64_t ms = WAIT_UNTIL_MS)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

#endif
