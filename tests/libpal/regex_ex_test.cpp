/* Tests of the regular-expression calls: search bounds, yes/no tests and
 * replace-all, with the anchor and empty-match cases of the walk. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/mem_bound.h"
#include "common/tmp_dir.h"
#include "libpal/env/malloc.h"
#include "libpal/qexpr/qparser.h"
#include "libpal/qexpr/qscript.h"
#include "libpal/regex/regex_ex.h"

// Copies the result and frees it, so the tests can compare plain strings. A null result becomes
// "<null>", which keeps it apart from an empty one.
static std::string replace(const char *text, const char *pat, const char *rep)
{
    char *r = regex_replace_all(text, pat, rep);
    std::string s = r ? r : "<null>";
    os_free(r);
    return s;
}

TEST(regex_ex, cns_reg_bounds)
{
    // The end offset is one past the match: in "key=value" the match "=value" starts at 3 and ends
    // at 9. An empty match is still a success, with both offsets equal, while a failed search
    // gives status 1 and -1 for both.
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
    // A null text counts as no match.
    cns_reg_t n = cns_reg(nullptr, "a");
    EXPECT_EQ(n.status, 1u);
}

TEST(regex_ex, bad_pattern_is_logged)
{
    // Must exist before the calls whose messages it is to catch.
    log_capture cap;
    cns_reg_t m = cns_reg("x", "(");
    EXPECT_EQ(m.status, 1u);
    EXPECT_EQ(m.start, -1);
    EXPECT_EQ(m.end, -1);
    EXPECT_TRUE(cap.has(": regex '('")) << cap.text();

    // Drops the message of the search above, so the next check can only be met by regmatch. Its
    // return value of 0 is the same as for a plain mismatch, and the log is what tells the two
    // apart.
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
    // The escaped bar is a literal character inside the group, while the bare one separates the
    // alternatives.
    EXPECT_EQ(regmatch("a|b", "(x|\\|)"), 1);
    EXPECT_EQ(regmatch(nullptr, "a"), 0);
    EXPECT_EQ(regmatch("a", nullptr), 0);
}

// For "abc" with "x*" the pattern matches empty at each of the four positions. The replacement
// goes in, one character is copied and the walk moves on, which gives "-a-b-c-". In "aaaa" the two
// matches of "aa" do not overlap, so two characters remain.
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
    // Called directly, since the helper would hide the null behind its "<null>" text.
    EXPECT_EQ(regex_replace_all(nullptr, "a", "b"), nullptr);
}

TEST(regex_ex, replace_long_text)
{
    // Each of the 10000 matches grows by one byte, so the result is twice as long as the text.
    std::string text(10000, 'a'), want;
    for (int i = 0; i < 10000; i++)
        want += "bc";
    EXPECT_EQ(replace(text.c_str(), "a", "bc"), want);
}

/* Patterns whose compilation would take far more than a few MB. */
static const struct {
    // A std::string, because some entries are built by repeating a character.
    std::string pat;
    // The exact text regex_refusal must return, and also what the log must show in front of the
    // pattern.
    const char *why;
} hostile[] = {
    {"x" + std::string(20, '+'), "adjacent repetition operators"},
    {"x" + std::string(25, '+'), "adjacent repetition operators"},
    {"a++", "adjacent repetition operators"},
    {"a*+", "adjacent repetition operators"},
    {"(ab)?*", "adjacent repetition operators"},
    {"a{2}{3}", "adjacent repetition operators"},
    {"[a-z]+{5}", "adjacent repetition operators"},
    {"((((x+)+)+)+)+", "repetitions nested too deep"},
    {"((((((((((x*)*)*)*)*)*)*)*)*)*)*", "repetitions nested too deep"},
    {"((a{100}){100}){100}", "repetitions too large"},
    {"(a{1000}){1000}", "repetitions too large"},
    {"a{1,32767}", "repetitions too large"},
    {"(a|b|c?){1000}", "repetitions too large"},
    {".{0,5000}", "repetitions too large"},
    {"(.*){1,1000}", "repetitions too large"},
    {"((a{0,0}){100}){100}", "repetitions too large"},
    {"(a{0,0}){1000}", "repetitions too large"},
    {"(^){3000}", "repetitions too large"},
    {"(a|){1000}", "repetitions too large"},
    {"(()){1000}", "repetitions too large"},
    {std::string(100, '(') + "a" + std::string(100, ')'), "groups nested too deep"},
    {std::string(200000, 'x'), "repetitions too large"},
};

/* Patterns as filters and scripts write them, which must still compile. */
static const char *const ordinary[] = {
    "^err[0-9]+$", "^Hel+o W", "o (W|X)", "^a+$", "^e[0-9]+$", "=[a-z]+$", "x*", "^$",
    "^10\\.[0-9]+\\.0\\.1$", "^[0-9]{1,3}(\\.[0-9]{1,3}){3}$", "(GET|POST|HEAD) /[^ ]*",
    "[[:alpha:]_][[:alnum:]_]*", "[]+*?]+", "\\+\\+x", "[+]+", "a{1000}", ".{0,200}",
    "((a|b)+c?)*", "^(([0-9a-f]{2}:){5}[0-9a-f]{2})$", "timeout|refused|reset by peer",
    "^(|-)[0-9]+$", "^$|^none$", "(^| )err( |$)",
};

TEST(regex_ex, costly_patterns_are_refused_ordinary_ones_kept)
{
    for (const auto &h : hostile) {
        const char *why = regex_refusal(h.pat.c_str());
        EXPECT_STREQ(why ? why : "<accepted>", h.why) << h.pat.substr(0, 60);
    }
    for (const char *p : ordinary) {
        EXPECT_EQ(regex_refusal(p), nullptr) << p;
        regex_t re;
        // An assertion that ends the test, because regfree may only be given a pattern that
        // compiled.
        ASSERT_EQ(regex_compile(&re, p, REG_NOSUB), 0) << p;
        regfree(&re);
    }
    // Compiling is not enough: a few of these patterns must also still match what they describe.
    EXPECT_EQ(regmatch("err12", "^err[0-9]+$"), 1);
    EXPECT_EQ(regmatch("12.0.0.255", "^[0-9]{1,3}(\\.[0-9]{1,3}){3}$"), 1);
    EXPECT_EQ(regmatch("a+b", "[+]+"), 1);
}

/* Every way a pattern reaches the library refuses the hostile ones without
 * compiling them, names the pattern in the log, and keeps the process well
 * within 64 MB: the searches, the tests, the replace and a filter file's
 * "match" rule. */
TEST(regex_ex, hostile_patterns_stay_small_everywhere)
{
    tmp_dir dir;
    // The body reports a failure as a number, which is checked once at the end. The ranges are 50
    // apart, so the table must stay below 50 entries or the codes run into each other; 103, for
    // instance, is the replace with the third entry, "a++".
    int rc = run_within_memory(64, [&] {
        log_capture cap;
        int i = 0;
        for (const auto &h : hostile) {
            const char *p = h.pat.c_str();
            char err[QSCRIPT_ERR_SIZE] = "";
            // Counted up before its first use, because a returned 0 means success.
            i++;
            // Many entries share a reason, so messages from the previous entry must not remain.
            log_capture::clear();
            if (cns_reg("xxxxxxxx", p).status != 1 || regmatch("xxxxxxxx", p) != 0 ||
                regmatch_icase("xxxxxxxx", p) != 0)
                return i;
            // A refused pattern must give back an unchanged copy, which is compared before it is
            // freed.
            char *r = regex_replace_all("xxxx", p, "y");
            bool kept = r && strcmp(r, "xxxx") == 0;
            os_free(r);
            if (!kept)
                return 100 + i;
            // Looks for the first 60 characters without a closing quote, so a log line that
            // shortens a long pattern still passes.
            if (!cap.has(std::string(h.why) + ": regex '" + h.pat.substr(0, 60)))
                return 50 + i;
            if (h.pat.size() > QEXPR_VALUE_MAX)
                continue; /* longer than a rule's value */
            // The pattern stands between single quotes in the rule; no table entry contains one,
            // so no escaping is needed.
            if (!dir.write("qfilt.conf", "msg match '" + h.pat + "'"))
                return 200;
            // Without this the messages of the direct calls above could satisfy the check on the
            // filter rule.
            log_capture::clear();
            qscript *qs = qscript_open(QSCRIPT_QEXPR);
            // The cast makes the end marker a real pointer, as a bare NULL may be passed as an
            // integer in a variable argument list.
            qscript_set_vars(qs, "msg", "xxxxxxxx", (const char *)NULL);
            // The script runs only if it loaded; a failed load gives -1 and is reported in the
            // same range as a wrong run result.
            int ran = qscript_load(qs, dir.path("qfilt.conf").c_str(), err) == 0 ? qscript_run(qs, err) : -1;
            qscript_close(qs);
            if (ran != 1 || !cap.has(std::string(h.why) + ": regex '" + h.pat + "'"))
                return 150 + i;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0) << "1-49: a search or test, 50-99: no log naming the pattern, 100-149: the replace, "
                        "150-199: the filter rule (entry number added); "
                     << MEM_BOUND_EXCEEDED << ": over 64 MB";
}
