// '$NAME' and '%NAME%' expansion.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/string/str_expand.h"

/* A lookup over a fixed table that records every name asked for. */
struct fake_env {
    // Names missing from this table count as unset.
    std::map<std::string, std::string> vars;
    // Names are appended in brackets in the order asked, so "[A][B]" shows two lookups and cannot
    // be confused with one for "AB".
    std::string asked;
};

static char *fake_lookup(const char *name, void *ctx)
{
    auto *env = (fake_env *)ctx;
    // Recorded before the search, so that lookups of unset names show up too.
    env->asked += std::string("[") + name + "]";
    auto it = env->vars.find(name);
    // Hands out a separate heap copy, so the table stays intact whatever the expander does with
    // the result.
    return it != env->vars.end() ? os_strdup(it->second.c_str()) : nullptr;
}

// Takes over a returned string: copies it, frees it and reports a null, which then reads as empty.
static std::string take(char *s)
{
    EXPECT_NE(s, nullptr);
    std::string r = s != nullptr ? s : "";
    os_free(s);
    return r;
}

TEST(StrExpand, DollarForms)
{
    // A space or a dot does not end a plain name, so "$A B" asks for "A B"; '/', '-', ':', '=', a
    // backslash and another '$' do. Unset names expand to nothing.
    fake_env env{{{"HOME", "/home/u"}, {"A", "1"}, {"B", "2"}, {"A B", "sp"}, {"X.Y", "dot"}}, ""};
    struct {
        const char *in, *out, *asked;
    } cases[] = {
        {"x=$HOME/bin", "x=/home/u/bin", "[HOME]"},
        {"${A}.${B}", "1.2", "[A][B]"},
        {"$A B", "sp", "[A B]"},
        {"$X.Y", "dot", "[X.Y]"},
        {"cost $", "cost ", ""},
        {"$A$B", "12", "[A][B]"},
        {"$A-$B:$A=$B\\", "1-2:1=2\\", "[A][B][A][B]"},
        {"$NOPE/x", "/x", "[NOPE]"},
        {"a${}b", "ab", ""},
        {"${A", "A", ""},          // unclosed: plain text without "${"
        {"$A{B}", "", "[AB]"},     // characters taken before '{' stay in the name
        {"plain", "plain", ""},
        {"", "", ""},
    };
    for (auto &c : cases) {
        // The table is shared by the cases, so the record must start empty for each one.
        env.asked.clear();
        EXPECT_EQ(take(str_env_expand_imp(c.in, fake_lookup, &env)), c.out) << c.in;
        EXPECT_EQ(env.asked, c.asked) << c.in;
    }
    EXPECT_EQ(take(str_env_expand_imp(nullptr, fake_lookup, &env)), "");
}

TEST(StrExpand, PercentForms)
{
    // Here an unset name stays as written, percent signs included, as does a '%' without a
    // partner. An empty pair vanishes: "a%%b" gives "ab".
    fake_env env{{{"PATH", "/bin"}, {"A", "1"}}, ""};
    struct {
        const char *in, *out;
    } cases[] = {
        {"%PATH%;x", "/bin;x"}, {"100%", "100%"}, {"%UNSET_NAME%", "%UNSET_NAME%"},
        {"a%%b", "ab"},         {"%A%%A%", "11"}, {"x%A", "x%A"},
        {"%", "%"},             {"", ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(take(str_pct_expand_imp(c.in, fake_lookup, &env)), c.out) << c.in;
}

TEST(StrExpand, Environment)
{
    setenv("ZLX_EXPAND_TEST", "v1", 1);
    unsetenv("ZLX_EXPAND_UNSET");
    EXPECT_EQ(take(str_env_expand("<$ZLX_EXPAND_TEST/${ZLX_EXPAND_UNSET}>")), "<v1/>");
    EXPECT_EQ(take(str_pct_expand("%ZLX_EXPAND_TEST%%ZLX_EXPAND_UNSET%")), "v1%ZLX_EXPAND_UNSET%");
    EXPECT_EQ(take(env_get_dup("ZLX_EXPAND_TEST")), "v1");
    EXPECT_EQ(env_get_dup("ZLX_EXPAND_UNSET"), nullptr);
    char out[8];
    // The 8 bytes limit the result, not the input: the longer pattern shrinks to "[v1]" and fits.
    // A result that does not fit leaves an empty string, not a cut one.
    EXPECT_STREQ(str_pct_expand_buf("[%ZLX_EXPAND_TEST%]", out, sizeof out), "[v1]");
    EXPECT_STREQ(str_pct_expand_buf("too long for it", out, sizeof out), "");
}

TEST(StrExpand, LongRunsAndNames)
{
    fake_env env{{{"A", "1"}}, ""};
    std::string lit(10000, 'l');
    // Comparing inside EXPECT_TRUE keeps a failure from printing strings of 20000 characters.
    EXPECT_TRUE(take(str_env_expand_imp((lit + "${A}" + lit).c_str(), fake_lookup, &env)) == lit + "1" + lit);
    EXPECT_TRUE(take(str_env_expand_imp((lit + "$A/" + lit).c_str(), fake_lookup, &env)) == lit + "1/" + lit);
    EXPECT_TRUE(take(str_pct_expand_imp((lit + "%A%" + lit).c_str(), fake_lookup, &env)) == lit + "1" + lit);
    // A name longer than the buffer is written back, not looked up.
    std::string name(5000, 'N');
    env.asked.clear();
    EXPECT_TRUE(take(str_env_expand_imp(("$" + name + "/x").c_str(), fake_lookup, &env)) == "$" + name + "/x");
    // The braced form gets its braces back, so the output equals the input; the empty record
    // confirms that no lookup took place.
    EXPECT_TRUE(take(str_env_expand_imp(("${" + name + "}").c_str(), fake_lookup, &env)) == "${" + name + "}");
    EXPECT_EQ(env.asked, "");
    std::string out = take(str_pct_expand_imp(("%" + name + "%").c_str(), fake_lookup, &env));
    EXPECT_TRUE(out == "%" + name + "%");
    EXPECT_EQ(env.asked, "");
}
