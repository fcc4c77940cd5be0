/*
 * Checks the labels that threads register for themselves: a name, four hex digits and the thread
 * id, or the bare id when no entry exists. Registration belongs to the calling thread, so the
 * cases set, read and delete inside new threads and join them before returning. Closing the
 * registry cannot be undone, so that case runs in a child process and reports through its exit
 * code.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <unistd.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "libpal/env/tid_name.h"

// Reads the label of the calling thread. EXPECT_EQ is used because ASSERT_EQ cannot stand in a
// function that returns a value.
static std::string label(void)
{
    char buf[128];
    EXPECT_EQ(os_thread_name_get(buf, sizeof(buf)), buf);
    return buf;
}

static std::string tid_text(void)
{
    return std::to_string(os_gettid());
}

TEST(tid_name, register_replace_remove)
{
    std::thread([] {
        EXPECT_EQ(os_thread_name_init(), 0);
        EXPECT_EQ(label(), tid_text()); /* never registered: the bare id */

        EXPECT_EQ(os_thread_name_set("abc"), 0);
        EXPECT_TRUE(std::regex_match(label(), std::regex("abc_[0-9a-f]{4}_" + tid_text())))
            << label();

        EXPECT_EQ(os_thread_name_set("second"), 0); /* one entry, the new label */
        EXPECT_TRUE(std::regex_match(label(), std::regex("second_[0-9a-f]{4}_" + tid_text())))
            << label();

        EXPECT_EQ(os_thread_name_del(), 0);
        EXPECT_EQ(label(), tid_text());
        EXPECT_EQ(os_thread_name_del(), 0);
        EXPECT_EQ(os_thread_name_set(NULL), -1);
    }).join();
    EXPECT_EQ(os_getpid(), (int)getpid());
}

TEST(tid_name, long_name_is_cut_and_kept)
{
    std::thread([] {
        log_capture cap;
        std::string name(70, 'n');
        EXPECT_EQ(os_thread_name_set(name.c_str()), 0);
        EXPECT_TRUE(cap.has("need_size=")) << cap.text();
        std::string l = label();
        // Name and hex suffix together are cut to 63 characters, so here the suffix is lost; the
        // id is added after the cut and stays whole.
        EXPECT_EQ(l, std::string(63, 'n') + "_" + tid_text());

        /* A small buffer gets the cut label. */
        char small[8];
        os_thread_name_get(small, sizeof(small));
        EXPECT_EQ(std::string(small), std::string(7, 'n'));
        os_thread_name_del();
    }).join();
}

/* Threads register, look up and remove their own entries at once; each
 * always sees its own label. */
TEST(tid_name, threads_see_their_own_labels)
{
    // Eight threads add to this counter, so it is atomic; it is checked once all are joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([t, &bad] {
            std::string name = "worker" + std::to_string(t);
            std::string tail = "_" + tid_text();
            for (int i = 0; i < 300; i++) {
                os_thread_name_set(name.c_str());
                /* name_xxxx_tid, checked without std::regex (whose locale
                 * cache is shared between threads) */
                std::string l = label();
                // The 5 is one underscore and four hex digits: for "worker3" the tail must start
                // at 7 + 5 = 12, and the first non-hex character after the name's underscore must
                // be exactly there.
                if (l.size() != name.size() + 5 + tail.size() || l.compare(0, name.size(), name) ||
                    l[name.size()] != '_' ||
                    l.find_first_not_of("0123456789abcdef", name.size() + 1) != name.size() + 5 ||
                    l.compare(name.size() + 5, std::string::npos, tail))
                    bad++;
                os_thread_name_del();
                if (label() != tid_text())
                    bad++;
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(tid_name, suffix_follows_the_clock)
{
    std::thread([] {
        std::set<std::string> seen;
        for (int i = 0; i < 20; i++) {
            os_thread_name_set("x");
            // Six characters are "x_" and the four digits, so the constant thread id is left out.
            seen.insert(label().substr(0, 6));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        // Two registrations close together may share a suffix, so only more than one distinct
        // value is asked for.
        EXPECT_GT(seen.size(), 1u);
        os_thread_name_del();
    }).join();
}

/* After the registry is closed, lookups give bare ids and registrations
 * are refused. Run in a child process: the registry closes for good. */
TEST(tid_name, closed_registry)
{
    // Each failed check sets its own bit, so an exit code of 3 would mean that both set and label
    // went wrong.
    EXPECT_EXIT(
        {
            os_thread_name_set("main");
            os_thread_name_exit();
            int bad = 0;
            if (os_thread_name_set("again") != -1)
                bad |= 1;
            if (label() != tid_text())
                bad |= 2;
            if (os_thread_name_init() != 0 || os_thread_name_del() != 0)
                bad |= 4;
            os_thread_name_exit();
            exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}
