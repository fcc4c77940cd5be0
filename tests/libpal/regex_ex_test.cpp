/* Tests of the regular-expression calls: search bounds, yes/no tests and
 * replace-all, with the anchor and empty-match cases of the walk. */
#include <gtest/gtest.h>

#include <string>

#include "common/log_capture.h"
#include "libpal/env/malloc.h"
#include "libpal/regex/regex_ex.h"

static std::string replace(const char *text, const char *pat, const char *rep)
{
    char *r = regex_replace_all(text, pat, rep);
    std::string s = r ? r : "<null>";
    os_free(r);
    return s;
}

TEST(regex_ex, cns_reg_bounds)
{
    struct {
        const char *text, *pat;
        uint32_t status;
        int32_t start, end;
    } rows[] = {
        {"xabc", "abc", 0, 1, 4},
        {"xyz", "abc", 1, -1, -1},
        {"aaa", "a+", 0, 0, 3},
        {"abc", "x*", 0, 0, 0},
        {"", "^$", 0, 0, 0},
        {"key=value", "=[a-z]+$", 0, 3, 9},
    };
    for (const auto &r : rows) {
        cns_reg_t m = cns_reg(r.text, r.pat);
        EXPECT_EQ(m.status, r.status) << r.text << " / " << r.pat;
        EXPECT_EQ(m.start, r.start) << r.text << " / " << r.pat;
        EXPECT_EQ(m.end, r.end) << r.text << " / " << r.pat;
    }
    cns_reg_t n = cns_reg(nullptr, "a");
    EXPECT_EQ(n.status, 1u);
}

TEST(regex_ex, bad_pattern_is_logged)
{
    log_capture cap;
    cns_reg_t m = cns_reg("x", "(");
    EXPECT_EQ(m.status, 1u);
    EXPECT_EQ(m.start, -1);
    EXPECT_EQ(m.end, -1);
    EXPECT_TRUE(cap.has(": regex '('")) << cap.text();

    log_capture::clear();
    EXPECT_EQ(regmatch("abc", "("), 0);
    EXPECT_TRUE(cap.has("regcomp")) << cap.text();

    /* A replace with a bad pattern keeps the text. */
    EXPECT_EQ(replace("a(b", "(", "x"), "a(b");
}

TEST(regex_ex, regmatch_table)
{
    EXPECT_EQ(regmatch("abc", "b"), 1);
    EXPECT_EQ(regmatch("abc", "^b"), 0);
    EXPECT_EQ(regmatch("abc", "B"), 0);
    EXPECT_EQ(regmatch_icase("abc", "B"), 1);
    EXPECT_EQ(regmatch_icase("abc", "^B"), 0);
    EXPECT_EQ(regmatch("10.0.0.1", "^10\\.[0-9]+\\.0\\.1$"), 1);
    EXPECT_EQ(regmatch("a|b", "(x|\\|)"), 1);
    EXPECT_EQ(regmatch(nullptr, "a"), 0);
    EXPECT_EQ(regmatch("a", nullptr), 0);
}

TEST(regex_ex, replace_all_table)
{
    struct {
        const char *text, *pat, *rep, *want;
    } rows[] = {
        {"a-b-c", "-", "+", "a+b+c"},
        {"a-b-c", "x", "+", "a-b-c"},  /* no match: a copy */
        {"aaa", "^a", "b", "baa"},     /* "^" only at the real start */
        {"aaa", "a$", "b", "aab"},
        {"abab", "ab", "x", "xx"},
        {"aaaa", "aa", "a", "aa"},     /* no re-scan of the inserted text */
        {"abc", "x*", "-", "-a-b-c-"}, /* empty matches step on */
        {"", "x*", "-", "-"},
        {"", "a", "b", ""},
        {"same", "m", "m", "same"},    /* pattern equal to replacement */
        {"x1y22z333", "[0-9]+", "#", "x#y#z#"},
        {"drop", "drop", "", ""},
        {"a.b.c", "\\.", "::", "a::b::c"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(replace(r.text, r.pat, r.rep), r.want) << r.text << " / " << r.pat;

    EXPECT_EQ(replace("abc", nullptr, "x"), "abc");
    EXPECT_EQ(regex_replace_all(nullptr, "a", "b"), nullptr);
}

TEST(regex_ex, replace_long_text)
{
    std::string text(10000, 'a'), want;
    for (int i = 0; i < 10000; i++)
        want += "bc";
    EXPECT_EQ(replace(text.c_str(), "a", "bc"), want);
}
