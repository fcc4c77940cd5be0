// Byte pattern search.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "libpal/string/mem_find.h"

TEST(MemFind, Pattern)
{
    struct {
        std::string mem, pat;
        long at; // -1: not found
    } cases[] = {
        {"hello world", "world", 6}, {"hello world", "hello", 0}, {"hello world", "worlds", -1},
        {"aaab", "ab", 2},           {"abc", "abc", 0},           {"abc", "abcd", -1},
        {"abc", "", -1},             {"", "a", -1},               {"xxxxxxxxab", "ab", 8},
        {"abcabd", "abd", 3},        {std::string("a\0b\0c", 5), std::string("\0c", 2), 3},
    };
    for (auto &c : cases) {
        auto *hit = (const char *)mem_find_pattern(c.mem.data(), c.mem.size(), c.pat.data(), c.pat.size());
        EXPECT_EQ(hit == nullptr ? -1 : hit - c.mem.data(), c.at) << c.mem << " / " << c.pat;
    }
    const char *m = "needle in a haystack";
    EXPECT_EQ(mem_find_str(m, strlen(m), "hay"), m + 12);
    EXPECT_EQ(mem_find_str(m, 13, "hay"), nullptr); // the match would run past the length
}

TEST(MemFind, PatternNeverReadsPastTheMemory)
{
    // A match whose window ends at the last byte, and a miss whose next
    // window would start past it; the buffer is exactly the searched size.
    for (size_t len = 1; len <= 12; len++) {
        std::string mem(len, 'x');
        mem[len - 1] = 'y';
        char *exact = new char[len];
        memcpy(exact, mem.data(), len);
        EXPECT_EQ(mem_find_pattern(exact, len, "y", 1), exact + len - 1);
        EXPECT_EQ(mem_find_pattern(exact, len, "z", 1), nullptr);
        delete[] exact;
    }
}

TEST(MemFind, MaskAndHex)
{
    const unsigned char mem[] = {0x41, 0x41, 0x00, 0x42};
    EXPECT_EQ(mem_find_hexpattern(mem, sizeof mem, "41?42"), mem + 1);
    const unsigned char mem2[] = {0x41, 0x41, 0x42};
    EXPECT_EQ(mem_find_hexpattern(mem2, sizeof mem2, "4142"), mem2 + 1);
    EXPECT_EQ(mem_find_hexpattern(mem2, sizeof mem2, "41 42"), nullptr); // plain hex has no blanks
    EXPECT_EQ(mem_find_hexpattern(mem2, sizeof mem2, "4 1?"), mem2);     // skipped after a first digit
    EXPECT_EQ(mem_find_hexpattern(mem2, sizeof mem2, "41 ?"), nullptr);  // but not where a pair starts
    EXPECT_EQ(mem_find_hexpattern(mem2, sizeof mem2, "4"), nullptr);
    EXPECT_EQ(mem_find_hexpattern(mem2, sizeof mem2, ""), nullptr);
    EXPECT_EQ(mem_find_hexpattern(mem2, sizeof mem2, "4?"), nullptr);
    EXPECT_EQ(mem_find_hexpattern(mem2, sizeof mem2, "zz"), nullptr);
    EXPECT_EQ(mem_find_hexpattern(mem2, sizeof mem2, "??"), mem2);
    EXPECT_EQ(mem_find_hexpattern(mem2, sizeof mem2, "????"), nullptr);

    const char *m = "abcXef";
    EXPECT_EQ(mem_find_mask(m, 6, "cZe", 3, "_?_"), m + 2);
    EXPECT_EQ(mem_find_mask(m, 6, "cZe", 3, "___"), nullptr);
    EXPECT_EQ(mem_find_mask(m, 6, "cX", 2, nullptr), m + 2);
    EXPECT_EQ(mem_find_mask(m, 6, "", 0, ""), nullptr);
}
