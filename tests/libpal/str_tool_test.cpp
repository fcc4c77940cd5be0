// In-place string edits, tests and searches, new strings, rate and count texts.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "common/log_capture.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_tool.h"

using str_edit = char *(*)(char *);

static std::string edit(str_edit f, const char *in)
{
    char buf[256];
    strcpy(buf, in);
    char *r = f(buf);
    EXPECT_EQ(r, buf);
    return buf;
}

TEST(StrToolEdit, Trims)
{
    struct {
        str_edit f;
        const char *in, *out;
    } cases[] = {
        {str_trim, " \t x y \r\n", "x y"},
        {str_trim, "   ", ""},
        {str_trim, "", ""},
        {str_trim, "\xC3\xA9 x \xC3\xA9", "\xC3\xA9 x \xC3\xA9"}, // high bytes stop the trim
        {str_trim, " \xA0x\xA0 ", "\xA0x\xA0"},
        {str_trim_quote, "'\"a\"", "a"},
        {str_trim_quote, "\"a'", "a"},
        {str_trim_quote, " 'a' ", " 'a' "},
        {str_rtrim_blank, "a \r\n", "a \r\n"},
        {str_rtrim_blank, "a \t\v\f", "a"},
        {str_rtrim_blank, " a", " a"},
        {str_strip_ends, "ab", ""},
        {str_strip_ends, "[abc]", "abc"},
        {str_strip_ends, "", ""},
        {str_reverse, "abc", "cba"},
        {str_reverse, "abcd", "dcba"},
        {str_reverse, "", ""},
        {str_tolower, "AbC-\xC3\x89", "abc-\xC3\x89"},
        {str_toupper, "aBc-z", "ABC-Z"},
    };
    for (auto &c : cases)
        EXPECT_EQ(edit(c.f, c.in), c.out) << c.in;

    char buf[32] = "xx--yyxx";
    EXPECT_STREQ(str_trim_by(buf, nullptr, 'x'), "--yy");
    EXPECT_STREQ(str_trim_by(buf, str_is_space, '-'), "yy");
    strcpy(buf, "a///");
    EXPECT_STREQ(str_rtrim_chr(buf, '/'), "a");
    EXPECT_EQ(str_trim(nullptr), nullptr);
}

TEST(StrToolEdit, Deletes)
{
    char b[64];
    strcpy(b, "a,b;c,");
    EXPECT_STREQ(str_del_chrs(b, ",;"), "abc");
    strcpy(b, "banana");
    EXPECT_STREQ(str_del_chr(b, 'a'), "bnn");
    strcpy(b, "a.b.c");
    EXPECT_STREQ(str_rdelchar(b, '.'), "a.bc");
    EXPECT_STREQ(str_rdelchar(b, 'z'), "a.bc");
    EXPECT_EQ(str_rdelchar(nullptr, 'x'), nullptr); // asserted, no crash
    strcpy(b, "a//b///c/");
    EXPECT_STREQ(str_squeeze_chr(b, '/'), "a/b/c/");
    strcpy(b, "rules.json.json");
    EXPECT_STREQ(str_del_suffix(b, ".json"), "rules.json");
    EXPECT_STREQ(str_del_suffix(b, ".xml"), "rules.json");
    strcpy(b, "abcdef");
    EXPECT_STREQ(str_erase(b, 1, 2), "adef");
    EXPECT_STREQ(str_erase(b, 2, 99), "ad");
    EXPECT_STREQ(str_erase(b, 2, 1), "ad");
    char out[64];
    EXPECT_STREQ(str_copy_erase(out, "abcdef", 3, 2), "abcf");
    EXPECT_STREQ(str_copy_erase(out, "abc", 5, 2), "abc");
    EXPECT_STREQ(str_copy_erase(out, "abc", 0, 9), "");
    strcpy(b, "one two one");
    EXPECT_EQ(str_del_substr(b, "one "), 1);
    EXPECT_STREQ(b, "two one");
    EXPECT_EQ(str_del_substr(b, "three"), 0);
    EXPECT_EQ(str_del_substr(b, ""), 1);
    EXPECT_STREQ(b, "two one");
    strcpy(b, "secret");
    str_clear(b);
    EXPECT_EQ(memcmp(b, "\0\0\0\0\0\0", 7), 0);
    str_clear(nullptr);
}

TEST(StrToolEdit, HeadAndTail)
{
    char b[16] = "world";
    EXPECT_EQ(str_add_head(b, sizeof b, "hello "), 0);
    EXPECT_STREQ(b, "hello world");
    EXPECT_EQ(str_add_head(b, sizeof b, "oh, "), 0); // 15 characters + NUL fit
    EXPECT_STREQ(b, "oh, hello world");
    EXPECT_EQ(str_add_head(b, sizeof b, "!"), 0); // does not fit: emptied
    EXPECT_STREQ(b, "");

    struct {
        const char *in;
        size_t size;
        int c, rc;
        const char *out;
    } cases[] = {
        {"abc", 4, '\n', 0, "ab\n"}, {"ab\n", 4, '\n', 0, "ab\n"}, {"ab", 4, '\n', 0, "ab\n"},
        {"", 4, '/', 0, "/"},        {"a", 2, '/', 0, "/"},         {"", 1, '/', -1, ""},
    };
    for (auto &c : cases) {
        char buf[8] = {0};
        strcpy(buf, c.in);
        EXPECT_EQ(str_add_chr_not_exist_tail(buf, c.size, c.c), c.rc) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    char nul[1] = {'x'}; // no room for anything, not even its terminator
    EXPECT_EQ(str_add_chr_not_exist_tail(nul, 0, '/'), -1);
    EXPECT_EQ(nul[0], 'x');
}

TEST(StrToolEdit, CollapseSep)
{
    char b[32];
    strcpy(b, "a,,b");
    EXPECT_EQ(str_collapse_sep(b, ","), 0);
    EXPECT_STREQ(b, "a,,b");
    strcpy(b, "a;b,c,");
    EXPECT_EQ(str_collapse_sep(b, ",;"), 0);
    EXPECT_STREQ(b, "a,;b,;"); // stops once the text fills its old size
    strcpy(b, "a,bcd");
    EXPECT_EQ(str_collapse_sep(b, ",;"), 0);
    EXPECT_STREQ(b, ""); // "a,;bcd" does not fit: the strict append empties it
    strcpy(b, "");
    EXPECT_EQ(str_collapse_sep(b, ","), 0);
    EXPECT_STREQ(b, "");
    EXPECT_EQ(str_collapse_sep(nullptr, ","), -1);
}

TEST(StrToolSearch, PrefixSuffixEnclosed)
{
    EXPECT_EQ(str_start_with("Hello", ""), 1);
    EXPECT_EQ(str_start_with("Hello", "He"), 1);
    EXPECT_EQ(str_start_with("Hello", "he"), 0);
    EXPECT_EQ(str_start_with("He", "Hello"), 0);
    EXPECT_EQ(str_istart_with("Hello World", "hello w"), 1);
    EXPECT_EQ(str_istart_with("Hello", "hello world"), 0);
    EXPECT_EQ(str_istart_with("\xC3\x89t\xC3\xA9", "\xC3\xA9"), 0); // only ASCII letters fold
    EXPECT_EQ(str_end_with("rules.json", ".json"), 1);
    EXPECT_EQ(str_end_with("json", ".json"), 0);
    EXPECT_EQ(str_iend_with("Rules.JSON", ".json"), 1);
    EXPECT_EQ(str_iend_with("Rules.JSON", ".jsonx"), 0);
    EXPECT_EQ(str_is_enclosed("[x]", '[', ']'), 1);
    EXPECT_EQ(str_is_enclosed("\"", '"', '"'), 0);
    EXPECT_EQ(str_is_enclosed("\"\"", '"', '"'), 1);
}

TEST(StrToolSearch, SubstringsAndWords)
{
    const char *t = "abab ab";
    EXPECT_EQ(str_find_word(t, "ab"), t + 5);
    EXPECT_EQ(str_find_word("xab", "ab"), nullptr);
    const char *w = "ab_x";
    EXPECT_EQ(str_find_word(w, "ab"), w);
    const char *u = "x=ab_y";
    EXPECT_EQ(str_find_word(u, "ab"), u + 2); // '=' and '_' are boundaries
    const char *v = "FOO bar";
    EXPECT_EQ(str_ifind_word(v, "foo"), v);
    EXPECT_EQ(str_find_word(v, "foo"), nullptr);
    EXPECT_EQ(str_find_word(v, ""), nullptr);

    const char *s = "Hello World";
    EXPECT_EQ(str_istr(s, "WORLD"), s + 6);
    EXPECT_EQ(str_istr(s, "worlds"), nullptr);
    EXPECT_EQ(str_istr("ab", "abc"), nullptr);
    EXPECT_EQ(str_istr(nullptr, "x"), nullptr);
    EXPECT_EQ(str_istr(s, nullptr), nullptr);
    const char *r = "a/b/c";
    EXPECT_EQ(str_rstr(r, "/"), r + 3);
    EXPECT_EQ(str_rstr(r, ""), r + 4);
    EXPECT_EQ(str_rstr(r, "x"), nullptr);
    EXPECT_EQ(str_rstr("ab", "abc"), nullptr);

    const char *p = "a,b;c";
    EXPECT_EQ(str_pbrk(p, ";,"), p + 3); // the set's order decides
    EXPECT_EQ(str_pbrk(p, ",;"), p + 1);
    EXPECT_EQ(str_pbrk(p, "x"), nullptr);
    EXPECT_EQ(str_rpbrk(p, ",;"), p + 3);
    EXPECT_EQ(str_rpbrk(p, "x"), nullptr);
    EXPECT_EQ(str_count_chr("a,b,,c", ','), 3);
    EXPECT_EQ(str_count_chrs("a,b;c", ",;"), 2);
}

TEST(StrToolSearch, ListsTokensAndHeads)
{
    EXPECT_EQ(str_in_list("b", "a|b|c", '|'), 0);
    EXPECT_EQ(str_in_list("", "a||c", '|'), 0);
    EXPECT_EQ(str_in_list("c", "a|b|c", '|'), 0);
    EXPECT_EQ(str_in_list("a|b", "a|b|c", '|'), -1);
    EXPECT_EQ(str_in_list("", "a|b", '|'), -1);
    EXPECT_EQ(str_in_list("B", "a|b", '|'), -1);
    static const char list[] = "tcp\0udp\0unix\0";
    EXPECT_EQ(str_multi_index(list, "udp"), 1);
    EXPECT_EQ(str_multi_index(list, "unix"), 2);
    EXPECT_EQ(str_multi_index(list, "ud"), -1);

    char out[4];
    const char *t = "abc def";
    EXPECT_EQ(str_token(t, " ", out, sizeof out), t + 3);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(str_token("abcd", " ", out, sizeof out), nullptr);
    const char *e = "ab";
    EXPECT_EQ(str_token(e, ",", out, sizeof out), e + 2);
    EXPECT_STREQ(out, "ab");

    char head[16];
    EXPECT_STREQ(str_get_head("line one\r\nline two is long", head, sizeof head), "line oneline ");
    EXPECT_STREQ(str_get_head("short", head, sizeof head), "short");
    EXPECT_STREQ(str_get_head(nullptr, head, sizeof head), "");
    EXPECT_EQ(str_get_head("x", nullptr, 4), nullptr);

    EXPECT_EQ(str_is_alnum_class("abc", 1), 1);
    EXPECT_EQ(str_is_alnum_class("abc1", 1), 0);
    EXPECT_EQ(str_is_alnum_class("abc1", 3), 1);
    EXPECT_EQ(str_is_alnum_class("123", 2), 1);
    EXPECT_EQ(str_is_alnum_class("a_1", 3), 0);
    EXPECT_EQ(str_is_alnum_class("", 0), 1);
    str_cmp_show_dbg("abcd", "abXd");
    str_cmp_show_dbg("abcd", "ab"); // the second text is not read past its end
}

TEST(StrToolNew, ConcatAndAddChr)
{
    char *s = str_concat_dup("ab", "cd");
    EXPECT_STREQ(s, "abcd");
    os_free(s);
    s = str_concat_dup("ab", nullptr);
    EXPECT_STREQ(s, "ab");
    os_free(s);
    EXPECT_EQ(str_concat_dup(nullptr, "x"), nullptr);
    s = str_dup_add_chr("ENV", '=');
    EXPECT_STREQ(s, "ENV=");
    os_free(s);
    EXPECT_EQ(str_dup_add_chr(nullptr, '='), nullptr);
    EXPECT_EQ(str_dup_add_chr("x", 0), nullptr);
}

TEST(StrToolText, SpeedAndSize)
{
    struct {
        double rate;
        const char *text;
    } speeds[] = {
        {0.0, "0B/S"},          {1024.0, "1024B/S"},        {1536.0, "1.5KB/S"},
        {1048576.0, "1024.0KB/S"}, {1572864.0, "1.50MB/S"}, {1073741824.0, "1024.00MB/S"},
        {1610612736.0, "1.500GB/S"},
    };
    char out[32];
    for (auto &c : speeds)
        EXPECT_STREQ(str_speed_text(out, sizeof out, c.rate), c.text) << c.rate;
    struct {
        uint64_t count;
        const char *text;
    } sizes[] = {
        {0, "0 B"},          {1000, "1000 B"},        {1001, "1.00 Q"},         {10000, "10.00 Q"},
        {123456, "12.35 W"}, {100000000, "10000.00 W"}, {250000000, "2.50 Y"},
        {5000000000ull, "50.00 Y"},
    };
    for (auto &c : sizes)
        EXPECT_STREQ(str_size_text(c.count, out, sizeof out), c.text) << c.count;
}

TEST(StrToolLog, AssertionsAndDiffLines)
{
    log_capture cap;
    EXPECT_EQ(str_istr(nullptr, nullptr), nullptr);
    EXPECT_TRUE(cap.has("expr[pstr!=NULL]: assert failed\n")) << cap.text();
    EXPECT_TRUE(cap.has("expr[psubstr!=NULL]: assert failed\n")) << cap.text();
    str_rdelchar(nullptr, 'x');
    EXPECT_TRUE(cap.has("expr[str!=NULL]: assert failed\n")) << cap.text();
    char head[4];
    str_get_head(nullptr, head, 0);
    EXPECT_TRUE(cap.has("expr[info!=NULL]: assert failed\n")) << cap.text();
    EXPECT_TRUE(cap.has("expr[blen>0]: assert failed\n")) << cap.text();
    char one[1] = {'x'};
    str_add_chr_not_exist_tail(one, 0, '/');
    EXPECT_TRUE(cap.has("expr[len+1 <= slen || slen >= 2]: assert failed\n")) << cap.text();

    log_capture::clear();
    str_cmp_show_dbg("abcd", "abXd");
    ASSERT_EQ(cap.size(), 1u) << cap.text();
    EXPECT_TRUE(cap.has("off=2 c=X\n")) << cap.text();
    EXPECT_EQ(log_capture::entries()[0].level, LOG2_ERR);

    log_capture::clear();
    char b[8] = "abc";
    str_add_head(b, sizeof b, "12345");
    EXPECT_STREQ(b, "");
    EXPECT_TRUE(cap.has("need_size=9 buf_size=8 head=[abc]\n")) << cap.text();
}
