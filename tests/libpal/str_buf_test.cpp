// Growable strings.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/string/str_buf.h"

/* Every byte past the text is zero. */
static bool tail_is_zero(const str_buf *b)
{
    // Starting at len covers the byte that terminates the text as well as the unused room.
    for (uint64_t i = b->len; i < b->cap; i++)
        if (b->data[i] != 0)
            return false;
    return true;
}

TEST(StrBuf, GrowsInFixedStepsAndStaysZeroed)
{
    str_buf *b = str_buf_new();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->cap, 4096u);
    EXPECT_EQ(b->len, 0u);
    // Until something is added the text pointer is null, not an empty string.
    EXPECT_EQ(str_buf_cstr(b), nullptr);
    std::string s(4095, 'x');
    str_buf_add(b, s.c_str());
    EXPECT_EQ(b->cap, 4096u); // 4095 characters and the NUL fit
    // 4096 characters plus the NUL need 4097 bytes, one more than the capacity, so a second step
    // of 4096 is added.
    str_buf_add_chr(b, 'y');
    EXPECT_EQ(b->cap, 8192u);
    EXPECT_EQ(b->len, 4096u);
    EXPECT_TRUE(tail_is_zero(b));
    // Resetting keeps the capacity but has to clear the old text, or the tail check below would
    // find it.
    str_buf_reset(b);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(b->cap, 8192u);
    EXPECT_TRUE(tail_is_zero(b));

    std::string big(5000, 'a');
    str_buf_addn(b, big.data(), big.size());
    EXPECT_EQ(b->cap, 8192u);
    EXPECT_EQ(b->len, 5000u);
    // 10000 characters and the NUL exceed 8192; one step gives 12288, where doubling would give
    // 16384.
    str_buf_addn(b, big.data(), big.size());
    EXPECT_EQ(b->cap, 12288u); // never doubled
    str_buf_addn(b, "zz", 0);
    EXPECT_EQ(b->len, 10000u);
    // Cutting takes characters off the end: 10000 - 3 = 9997. A cut longer than the text, as
    // below, empties it.
    str_buf_cut(b, 3);
    EXPECT_EQ(b->len, 9997u);
    EXPECT_TRUE(tail_is_zero(b));
    str_buf_cut(b, 99999);
    EXPECT_EQ(b->len, 0u);
    EXPECT_TRUE(tail_is_zero(b));
    str_buf_free(b);
}

/* Room made ahead doubles the capacity up to the limit (further only as
 * far as the request needs), in whole steps, zeroed; the appends that
 * follow it do not grow the buffer. */
TEST(StrBuf, ReserveGrowsGeometricallyUpToItsLimit)
{
    str_buf *b = str_buf_new();
    ASSERT_NE(b, nullptr);
    struct {
        size_t n, limit;
        uint64_t cap;
    } steps[] = {
        {10, 1 << 20, 4096},        /* fits: unchanged */
        {4096, 1 << 20, 8192},      /* doubles */
        {8192, 1 << 20, 16384},
        {100000, 1 << 20, 102400},  /* more than double: what it needs, in steps */
        {102400, 150000, 151552},   /* the limit, rounded to a step */
        {400000, 150000, 401408},   /* past the limit only as far as needed */
    };
    // The rows share one buffer, so each expected capacity builds on the row before and their
    // order matters.
    for (const auto &st : steps) {
        SCOPED_TRACE(st.n);
        std::string s(st.n, 'r');
        str_buf_reset(b);
        // The NUL counts too: 100001 bytes round up to 25 * 4096 = 102400. For 102401 bytes
        // doubling would give 204800, so the limit of 150000 applies, rounded up to 37 * 4096 =
        // 151552.
        str_buf_reserve(b, st.n, st.limit);
        EXPECT_EQ(b->cap, st.cap);
        EXPECT_TRUE(tail_is_zero(b));
        str_buf_addn(b, s.data(), s.size());
        EXPECT_EQ(b->cap, st.cap);
        EXPECT_EQ(b->len, st.n);
    }
    str_buf_reserve(NULL, 10, 10);
    str_buf_free(b);
}

TEST(StrBuf, PrintfAndDetach)
{
    str_buf *b = str_buf_new();
    std::string big(10000, 'q');
    // The result is the number of characters this call appended, not the new length; the next call
    // returns 6 although the buffer then holds 10006.
    EXPECT_EQ(str_buf_printf(b, "%s", big.c_str()), 10000);
    EXPECT_EQ(str_buf_printf(b, "<%d:%s>", 42, "x"), 6);
    EXPECT_EQ(str_buf_printf(b, "%s", ""), 0);
    EXPECT_EQ(std::string(str_buf_cstr(b)), big + "<42:x>");
    EXPECT_EQ(b->len, 10006u);
    EXPECT_EQ(b->cap, 12288u);
    // Detaching takes the place of str_buf_free: what remains to release is the text, through
    // os_free.
    char *text = str_buf_detach(b);
    EXPECT_EQ(strlen(text), 10006u);
    os_free(text);

    EXPECT_EQ(str_buf_detach(str_buf_new()), nullptr);
    // Where str_buf_detach gives null for an unused buffer, this form gives an allocated empty
    // string that must be freed.
    char *empty = str_buf_detach0(str_buf_new());
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    os_free(empty);
    b = str_buf_new();
    str_buf_add(b, "kept");
    char *kept = str_buf_detach0(b);
    EXPECT_STREQ(kept, "kept");
    os_free(kept);
}

TEST(StrBuf, BinaryBytesKeepTheirLength)
{
    str_buf *b = str_buf_new();
    str_buf_addn(b, "a\0b", 3);
    EXPECT_EQ(b->len, 3u);
    // Comparing four bytes includes the terminator after the three stored ones.
    EXPECT_EQ(memcmp(b->data, "a\0b\0", 4), 0);
    str_buf_free(b);
    str_buf_free(nullptr);
}

TEST(StrBuf, MallocShowIsADetachedBuffer)
{
    char *text = os_malloc_show();
    ASSERT_NE(text, nullptr);
    std::string s = text;
    const char *names[] = {"malloc_count=", "\nmalloc_bytes=", "\nmalloc_max_size=", "\nmalloc_max_count=",
                           "\nmalloc_max_bytes="};
    size_t pos = 0;
    for (const char *n : names) {
        size_t at = s.find(n, pos);
        ASSERT_NE(at, std::string::npos) << n << " in " << s;
        // Searching on from just past the last hit makes the labels' order part of the check.
        pos = at + 1;
    }
    EXPECT_EQ(s.back(), '\n');
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 5);
    os_free(text);
}
