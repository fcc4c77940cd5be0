/* Tests of the bounded copies, concatenation and formatting: results,
 * errno, the destination afterwards and the exact err lines. */
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "common/log_capture.h"
#include "libpal/string/str_safe.h"

// Checks the bounded string calls by what they return and by what they leave in errno, the
// destination and the log. Each copy_case is one call of str_safecopy_imp, and a single loop runs
// the whole table; the other tests spell their calls out. Copies and concatenations give 0, 34
// with ERANGE when a strict call lacks room, or 22 with EINVAL for a bad argument, while the
// formatting calls give a length on success. errno is preset to 0 where it is checked, because
// success does not clear it.
struct copy_case {
    const char *name;
    int strict;        /* 1 strict, 0 truncating */
    // The size passed to the call, not the real one. The loop's buffer has 16 bytes, so a larger
    // value here would permit writes past it.
    size_t size;
    const char *src;
    int result;
    int eno;           /* errno afterwards (preset to 0) */
    const char *dest;  /* text afterwards */
    // Only the end of the logged line is compared with this.
    const char *line;  /* expected err line, or NULL for none */
};

// need_size counts the terminator, so "abcd" needs 5. In the CR LF case 2 + 2 + 24 = 28 characters
// need 29 bytes; the head takes the first 15, which are ab, CR, LF and c to m, and then drops CR
// and LF, leaving 13.
static const copy_case k_copy_cases[] = {
    {"strict fits", 1, 8, "abc", 0, 0, "abc", NULL},
    {"strict size-1 fits", 1, 4, "abc", 0, 0, "abc", NULL},
    {"strict size chars refused", 1, 4, "abcd", 34, ERANGE, "", "need_size=5 buf_size=4 head=[abcd]\n"},
    {"strict 6 into 4", 1, 4, "abcdef", 34, ERANGE, "", "need_size=7 buf_size=4 head=[abcdef]\n"},
    {"strict head cut to 15, CR LF out", 1, 4, "ab\r\ncdefghijklmnopqrstuvwxyz", 34, ERANGE, "",
     "need_size=29 buf_size=4 head=[abcdefghijklm]\n"},
    {"strict empty", 1, 1, "", 0, 0, "", NULL},
    {"trunc cut", 0, 4, "abcdef", 0, 0, "abc", NULL},
    {"trunc fits", 0, 8, "abcdef", 0, 0, "abcdef", NULL},
    {"strict NULL src", 1, 4, NULL, 22, EINVAL, "", "expr[_Expr_val]: (src) != NULL\n"},
    {"trunc NULL src", 0, 4, NULL, 22, EINVAL, "", "expr[_Expr_val]: (src) != NULL\n"},
};

TEST(str_safe_copy, strict_and_truncating)
{
    for (const auto &c : k_copy_cases) {
        log_capture cap;
        char buf[16];
        // Old text in the buffer lets an expected "" prove that the call cleared it.
        strcpy(buf, "old");
        errno = 0;
        int r = str_safecopy_imp(buf, c.size, c.src, c.strict);
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(errno, c.eno) << c.name;
        EXPECT_STREQ(buf, c.dest) << c.name;
        if (c.line) {
            ASSERT_EQ(cap.size(), 1u) << c.name;
            EXPECT_EQ(cap.entries()[0].level, LOG2_ERR) << c.name;
            EXPECT_EQ(cap.entries()[0].tag, "pal") << c.name;
            std::string l = cap.entries()[0].line;
            // The length is tested first, since a shorter line would make the unsigned subtraction
            // wrap.
            EXPECT_TRUE(l.size() >= strlen(c.line) &&
                        l.compare(l.size() - strlen(c.line), std::string::npos, c.line) == 0)
                << c.name << ": " << l;
        } else {
            EXPECT_EQ(cap.size(), 0u) << c.name << ": " << cap.text();
        }
    }
    /* The wrappers choose the mode. */
    char b[4];
    EXPECT_EQ(str_safecopy_trunc(b, sizeof(b), "abcdef"), 0);
    EXPECT_STREQ(b, "abc");
    log_capture cap;
    EXPECT_EQ(str_safecopy(b, sizeof(b), "abcdef"), 34);
    EXPECT_STREQ(b, "");
}

TEST(str_safe_copy, bad_destination_is_left_alone)
{
    log_capture cap;
    char buf[4] = "xyz";
    errno = 0;
    // With size 0 not even a terminator may be written, so the old text has to survive, unlike
    // after a bad source.
    EXPECT_EQ(str_safecopy(buf, 0, "a"), 22);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(buf, "xyz");
    EXPECT_EQ(str_safecopy(NULL, 4, "a"), 22);
    EXPECT_EQ(str_safecat(NULL, 4, "a"), 22);
    EXPECT_EQ(str_sprintf_s(NULL, 4, "a"), 22);
    EXPECT_EQ(strcat_printf(buf, 0, "a"), 22);
    EXPECT_STREQ(buf, "xyz");
    auto e = cap.entries();
    // Each of the five refused calls logs exactly one line.
    ASSERT_EQ(e.size(), 5u);
    for (const auto &x : e)
        EXPECT_NE(x.line.find("expr[_Expr_val]: (dest) != NULL && (size) > 0\n"), std::string::npos)
            << x.line;
}

TEST(str_safe_copy, copy_len)
{
    log_capture cap;
    char buf[8];
    EXPECT_EQ(str_safecopy_len(buf, "abcdef", 4), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(str_safecopy_len(buf, "ab", 8), 2u);
    // On failure the given size comes back. Success returns at most size - 1, so the two cannot be
    // confused.
    EXPECT_EQ(str_safecopy_len(buf, NULL, 4), 4u);
    EXPECT_EQ(str_safecopy_len(NULL, "ab", 4), 4u);
}

TEST(str_safe_cat, strict_and_truncating)
{
    log_capture cap;
    char buf[5];

    strcpy(buf, "abc");
    errno = 0;
    // 3 + 2 characters and the terminator need 6 bytes, one more than there is.
    EXPECT_EQ(str_safecat(buf, sizeof(buf), "de"), 34);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_STREQ(buf, ""); /* the old text is gone too */
    EXPECT_TRUE(cap.has("need_size=6 buf_size=5 head=[de]\n")) << cap.text();

    strcpy(buf, "abc");
    EXPECT_EQ(str_safecat_trunc(buf, sizeof(buf), "de"), 0);
    EXPECT_STREQ(buf, "abcd");

    strcpy(buf, "ab");
    EXPECT_EQ(str_safecat(buf, sizeof(buf), "cd"), 0);
    EXPECT_STREQ(buf, "abcd");

    strcpy(buf, "ab");
    EXPECT_EQ(str_safecat_chr(buf, sizeof(buf), 'x'), 0);
    EXPECT_STREQ(buf, "abx");
    EXPECT_EQ(str_safecat_chr(buf, sizeof(buf), 'y'), 0);
    // The buffer holds "abxy" by now, which with its terminator fills all 5 bytes.
    EXPECT_EQ(str_safecat_chr(buf, sizeof(buf), 'z'), 34);
    EXPECT_STREQ(buf, "");

    strcpy(buf, "abc");
    errno = 0;
    // A NULL source clears the destination in truncating mode too.
    EXPECT_EQ(str_safecat_trunc(buf, sizeof(buf), NULL), 22);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(buf, "");
}

TEST(str_safe_cat, unterminated_destination)
{
    log_capture cap;
    char buf[5];
    // No terminator within the size means the old text has no known end. The call must stop at the
    // size and report 22 rather than search on.
    memset(buf, 'x', sizeof(buf));
    errno = 0;
    EXPECT_EQ(str_safecat(buf, sizeof(buf), "a"), 22);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_TRUE(cap.has("expr[_Expr_val]: (\"String is not null terminated\" && 0)\n"))
        << cap.text();
}

TEST(str_safe_format, sprintf_s_keeps_the_cut_text)
{
    log_capture cap;
    char buf[4];
    errno = 0;
    // The result is the full length, 6, as with snprintf, so a value of size or more means the
    // text was cut. The cut is logged but does not set errno.
    EXPECT_EQ(str_sprintf_s(buf, sizeof(buf), "%s", "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(cap.has("need_size=7 buf_size=4 fmt=[%s]\n")) << cap.text();

    log_capture::clear();
    EXPECT_EQ(str_sprintf_s(buf, sizeof(buf), "%d", 123), 3);
    EXPECT_STREQ(buf, "123");
    EXPECT_EQ(cap.size(), 0u);
}

TEST(str_safe_format, strcat_printf)
{
    log_capture cap;
    char buf[8] = "ab";
    // The result is the total length, old text included: 2 + 2 = 4.
    EXPECT_EQ(strcat_printf(buf, sizeof(buf), "%d", 12), 4);
    EXPECT_STREQ(buf, "ab12");
    EXPECT_EQ(cap.size(), 0u);

    /* Cut: the length that was needed, the cut text, an assertion line. */
    EXPECT_EQ(strcat_printf(buf, sizeof(buf), "%s", "cdefgh"), 10);
    // 4 + 6 = 10 characters were wanted and 7 fit, so three of the six new ones are kept.
    EXPECT_STREQ(buf, "ab12cde");
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_NE(cap.entries()[0].line.find("strcat_vprintf(): expr[ret<clen]: assert failed\n"),
              std::string::npos)
        << cap.text();

    /* Already full: -1 and nothing written or logged. */
    log_capture::clear();
    char full[4] = {'a', 'b', 'c', 'd'}; /* no terminator within size */
    EXPECT_EQ(strcat_printf(full, sizeof(full), "x"), -1);
    // full has no terminator, so it is compared as bytes and not as a string.
    EXPECT_EQ(memcmp(full, "abcd", 4), 0);
    EXPECT_EQ(cap.size(), 0u);
}
