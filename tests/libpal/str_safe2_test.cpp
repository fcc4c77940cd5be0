/* Tests of the safe_malloc family, str_fbuf and the text operations. */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "common/log_capture.h"
#include "libpal/string/str_safe2.h"

/* A size the allocator refuses: the safe forms must end the process. */
static const size_t k_too_big = (size_t)1 << 33;

TEST(str_safe2_alloc, success_paths)
{
    // The loop below expects zeroed memory, which plain malloc does not promise.
    unsigned char *p = (unsigned char *)safe_malloc(32);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(p[i], 0);
    p = (unsigned char *)safe_realloc(p, 64);
    ASSERT_NE(p, nullptr);
    // The block is already freed by this call, so p must not be freed again.
    EXPECT_EQ(safe_realloc(p, 0), nullptr); /* frees, and is no failure */
    os_free(safe_calloc(4, 4));
    char *s = safe_strdup("x");
    EXPECT_STREQ(s, "x");
    os_free(s);
    char *out = NULL;
    EXPECT_EQ(safe_asprintf(&out, "%d-%s", 5, "y"), 3);
    EXPECT_STREQ(out, "5-y");
    os_free(out);
}

TEST(str_safe2_alloc, failure_ends_the_process_with_status_1)
{
    // EXPECT_EXIT runs the call in a child process, so the test itself survives the exit. The
    // message says 0 bytes because 1 << 33 has only zeros in its low 32 bits.
    EXPECT_EXIT(safe_malloc(k_too_big), testing::ExitedWithCode(1),
                "Failed to malloc 0 bytes of memory: Cannot allocate memory\\. Bailing out");
    // The product is 65536 * 65536 = 2^32 bytes. The message names both factors, not the product.
    EXPECT_EXIT(safe_calloc(0x10000, 0x10000), testing::ExitedWithCode(1),
                "Failed to calloc 65536-65536 bytes of memory: .*\\. Bailing out");
    // The first block is allocated inside the statement, so it belongs to the child that ends.
    EXPECT_EXIT(
        {
            void *p = os_malloc(4);
            safe_realloc(p, k_too_big);
        },
        testing::ExitedWithCode(1), "Failed to realloc buffer to 0 bytes of memory: .*\\. Bailing out");
    EXPECT_EXIT(safe_strdup(NULL), testing::ExitedWithCode(1),
                "safe_strdup called with NULL which would have crashed strdup\\. Bailing out");
}

/* With the level below crit the line is dropped, not the end: the safe
 * forms end the process all the same, without a line. */
TEST(str_safe2_alloc, failure_ends_the_process_when_the_crit_line_is_filtered)
{
    // The lambdas capture nothing, which lets them convert to the plain function pointer. In the
    // calloc case SIZE_MAX * 2 does not fit size_t, so the call has to fail on the overflow and
    // not allocate a wrapped size.
    struct {
        const char *name;
        void (*fail)(void);
    } cases[] = {
        {"malloc", [] { safe_malloc(k_too_big); }},
        {"strdup", [] { safe_strdup(NULL); }},
        {"calloc", [] { safe_calloc(SIZE_MAX, 2); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The level is changed inside the child, so later tests keep theirs. If the safe form came
        // back, both the text "returned" and status 5 would fail the check.
        EXPECT_EXIT(
            {
                log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, 1, 0);
                c.fail();
                fprintf(stderr, "returned\n");
                exit(5);
            },
            testing::ExitedWithCode(1), testing::Not(testing::HasSubstr("returned")));
    }
}

TEST(str_safe2_fbuf, keeps_the_newest_whole_lines)
{
    char buf[16];
    str_fbuf fb;
    // Of the 16 bytes one is kept for the terminator, so at most 15 characters of text fit.
    str_fbuf_init(&fb, buf, sizeof(buf));
    EXPECT_STREQ(buf, "");

    str_fbuf_add(&fb, "one\n");
    str_fbuf_add(&fb, "two\n");
    str_fbuf_add(&fb, "three\n");
    EXPECT_STREQ(buf, "one\ntwo\nthree\n"); /* 14 of 15 */
    EXPECT_EQ(fb.len, 14u);

    /* "four\n" (5) needs the first cut of at least 5 bytes: "one\ntwo\n". */
    str_fbuf_add(&fb, "four\n");
    // Dropping "one\n" alone would leave 10 + 5 = 15 characters, which would fit. Two lines go all
    // the same, because the cut is measured against the 5 new bytes and the free byte is not
    // counted.
    EXPECT_STREQ(buf, "three\nfour\n");
    EXPECT_EQ(fb.len, strlen(buf));

    /* Longer than the whole buffer: not added, the old text stays. */
    str_fbuf_add(&fb, "0123456789abcdefghij\n");
    // 21 characters can never fit 15, so no old line is given up for them.
    EXPECT_STREQ(buf, "three\nfour\n");

    /* Exactly filling. */
    str_fbuf_add(&fb, "abc\n");
    EXPECT_STREQ(buf, "three\nfour\nabc\n");
    EXPECT_EQ(fb.len, 15u);

    /* Everything has to go. */
    str_fbuf_add(&fb, "0123456789abcd\n");
    // The new line has 15 characters and so does the old text, so the cut falls after the last
    // newline and nothing old remains.
    EXPECT_STREQ(buf, "0123456789abcd\n");
}

TEST(str_safe2_fbuf, text_without_newline_cannot_make_room)
{
    char buf[8];
    str_fbuf fb;
    str_fbuf_init(&fb, buf, sizeof(buf));
    str_fbuf_add(&fb, "abcdef");
    // 6 + 2 = 8 characters exceed the 7 that fit, and without a newline there is no place to cut.
    // The new text is dropped; the single "g" below still fits.
    str_fbuf_add(&fb, "gh");
    EXPECT_STREQ(buf, "abcdef");
    str_fbuf_add(&fb, "g");
    EXPECT_STREQ(buf, "abcdefg");
}

TEST(str_safe2_replace, dup_to_and_counted)
{
    char *s = str_replace_dup("a.b.c", ".", "::");
    EXPECT_STREQ(s, "a::b::c");
    os_free(s);
    s = str_replace_dup("aaaa", "aa", "b"); /* non-overlapping */
    EXPECT_STREQ(s, "bb");
    os_free(s);
    s = str_replace_dup("abc", "", "x"); /* empty pattern: a copy */
    EXPECT_STREQ(s, "abc");
    os_free(s);
    // The 2 limits the number of replacements, so the third x stays. With NULL and 0 as output the
    // result is allocated, and the caller frees it.
    s = str_replace_imp("x-x-x", "x", "yy", 2, NULL, 0);
    EXPECT_STREQ(s, "yy-yy-x");
    os_free(s);

    char out[8];
    EXPECT_EQ(str_replace_to("abab", "b", "cd", out, sizeof(out)), out);
    EXPECT_STREQ(out, "acdacd"); /* 6 + 1 fits 8 */
    EXPECT_EQ(str_replace_to("abab", "b", "cde", out, sizeof(out)), nullptr); /* 8 + 1 */
    // Size 3 holds "ac" and its terminator exactly.
    EXPECT_EQ(str_replace_to("ab", "b", "c", out, 3), out);
    EXPECT_STREQ(out, "ac");
}

TEST(str_safe2_replace, characters)
{
    char s[] = "a/b/c";
    EXPECT_STREQ(str_replace_chr(s, '/', '\\'), "a\\b\\c");
    uint32_t w[] = {1, 2, 1, 0};
    // The array ends at its 0 element, as a string does.
    str_replace_wchr(w, 1, 9);
    EXPECT_EQ(w[0], 9u);
    EXPECT_EQ(w[1], 2u);
    EXPECT_EQ(w[2], 9u);
    char t[] = "abc";
    EXPECT_STREQ(str_set_last_chr(t, '/'), "ab/");
    char e[] = "";
    // An empty string has no last character, so nothing may be written; index -1 would lie before
    // the array.
    EXPECT_STREQ(str_set_last_chr(e, '/'), "");
}

TEST(str_safe2_quote, quote_if)
{
    // Text counts as quoted only if it carries the same kind of quote that would be added. So "a
    // b" in double quotes passes str_dquote_if unchanged but gets single quotes around it from
    // str_squote_if. NULL is treated like empty text and gives a bare pair.
    struct {
        const char *in;
        const char *dq;
        const char *sq;
    } cases[] = {
        {"a b", "\"a b\"", "'a b'"},
        {"a;b", "\"a;b\"", "'a;b'"},
        {"a\tb", "\"a\tb\"", "'a\tb'"},
        {"ab", "ab", "ab"},
        {"", "\"\"", "''"},
        {NULL, "\"\"", "''"},
        {"\"a b\"", "\"a b\"", "'\"a b\"'"},
        {"'a b'", "\"'a b'\"", "'a b'"},
    };
    for (const auto &c : cases) {
        char out[32];
        EXPECT_STREQ(str_dquote_if(c.in, out, sizeof(out)), c.dq) << (c.in ? c.in : "NULL");
        EXPECT_STREQ(str_squote_if(c.in, out, sizeof(out)), c.sq) << (c.in ? c.in : "NULL");
    }
    log_capture cap;
    char small[4];
    // The text needs no quotes, so it is copied as it is: 7 bytes into 4 are refused, and the
    // output is emptied.
    EXPECT_STREQ(str_squote_if("abcdef", small, sizeof(small)), ""); /* strict copy refused */
}

TEST(str_safe2_quote, escape_squote)
{
    // A lone quote becomes \' and a run of them goes into double quotes, while the text between is
    // put in single quotes. For it's that gives 'it', \' and 's' side by side, which a shell joins
    // into one word. Empty input gives empty output, not a pair of quotes.
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"it's", "'it'\\''s'"},
        {"''", "\"''\""},
        {"", ""},
        {"abc", "'abc'"},
        {"'", "\\'"},
        {"a'''b", "'a'\"'''\"'b'"},
    };
    for (const auto &c : cases) {
        char out[64];
        const char *end = str_escape_squote(c.in, out, sizeof(out));
        ASSERT_NE(end, nullptr) << c.in;
        // On success the result points at the terminator of the input, not into the output.
        EXPECT_EQ(end, c.in + strlen(c.in));
        EXPECT_STREQ(out, c.out) << c.in;
        /* Exactly the room it needs, and one byte less. */
        size_t need = strlen(c.out) + 1;
        // For it's the output has 4 + 2 + 3 = 9 characters, so 10 bytes must do and 9 must give
        // NULL.
        EXPECT_NE(str_escape_squote(c.in, out, need), nullptr) << c.in;
        EXPECT_EQ(str_escape_squote(c.in, out, need - 1), nullptr) << c.in;
    }
}

TEST(str_safe2_trim, trim_all)
{
    // Blanks inside the quotes go as well, and nested quotes of different kinds are both removed.
    // The last case guards bytes above 0x7f, which must not be taken for blanks where char is
    // signed.
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"  \"a b\"  ", "a b"}, {"' x '", "x"}, {"\t'\"y\"'\r\n", "y"}, {"plain", "plain"},
        {"", ""},               {"   ", ""},    {"\"\"", ""},            {"\xc3\xa9 ", "\xc3\xa9"},
    };
    for (const auto &c : cases) {
        char buf[32];
        strcpy(buf, c.in);
        EXPECT_STREQ(str_trim_all(buf), c.out) << c.in;
    }
}
