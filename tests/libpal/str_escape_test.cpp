/* Tests of percent, JSON and backslash escapes, words, command lines and
 * name checks. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_escape.h"

namespace {

std::string escape_class(const std::string &in, int cls)
{
    // A NULL output asks for the size with the NUL included, while the writing call returns the
    // length without it, hence need - 1. The class must be a known one: a result of -1 would
    // become an enormous string size.
    ssize_t need = str_escape_by_class(NULL, in.data(), in.size(), cls);
    std::string out((size_t)need, '\0');
    EXPECT_EQ(str_escape_by_class(out.data(), in.data(), in.size(), cls), need - 1);
    // Drops the byte reserved for the NUL so that the string compares equal to the expected text.
    out.resize((size_t)need - 1);
    return out;
}

TEST(str_escape, classes)
{
    // The input mixes separators, quotes, a control byte, DEL and a high byte so that the classes
    // differ visibly. Class 1 adds "&+;=" to what class 0 escapes, and class 2 adds quotes and the
    // slash. Class 4 leaves '%' alone, so escapes already in the text are kept; class 5 passes DEL
    // and high bytes through.
    const std::string in = "a b#%?&+;=\"'~/-._\x01\x7f\xc3";
    const char *want[6] = {
        "a%20b%23%25%3F&+;=\"'~/-._%01%7F%C3",
        "a%20b%23%25%3F%26%2B%3B%3D\"'~/-._%01%7F%C3",
        "a%20b%23%25%3F%26%2B%3B%3D%22%27~%2F-._%01%7F%C3",
        "a%20b%23%25?&+;=%22%27~/-._%01%7F%C3",
        "a%20b#%?&+;=%22%27~/-._%01%7F%C3",
        "a%20b#%25?&+;=\"'~/-._%01\x7f\xc3",
    };
    for (int cls = 0; cls < 6; cls++)
        EXPECT_EQ(escape_class(in, cls), want[cls]) << cls;
    // Classes run from 0 to 5, so 6 is the first one refused.
    EXPECT_EQ(str_escape_by_class(NULL, "a", 1, 6), -1);
    /* a NUL byte inside the bytes is a control byte */
    EXPECT_EQ(escape_class(std::string("a\0b", 3), 5), "a%00b");
}

TEST(str_escape, url_args)
{
    char out[64];

    // '&' and '=' are escaped so that they cannot split an argument, '/' is kept, and a UTF-8
    // character becomes one escape per byte.
    EXPECT_EQ(str_escape_url_args("a b&c=d/\xc3\xa9", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a%20b%26c%3Dd/%C3%A9");

    log_capture cap;
    EXPECT_EQ(str_escape_url_args("a b", out, 5), -1); /* needs 6 */
    // A refused call leaves an empty string, not the part that would have fitted.
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.has("rlen<=bsize"));
    EXPECT_EQ(str_escape_url_args("a b", out, 6), 0);
    EXPECT_STREQ(out, "a%20b");
}

TEST(str_escape, unescape_table)
{
    const struct {
        const char *in;
        int uri;
        const char *want;
    } cases[] = {
        {"a+b%2x%41", 0, "a+bA"}, /* '+' stays, a bad escape drops '%', '2' and 'x' */
        {"100%", 0, "100"},       /* a cut escape is dropped */
        {"100%4", 0, "100"},
        {"%zz", 0, "zz"},         /* '%' before a non-digit is dropped */
        {"/a%3fb?c", 1, "/a?"},   /* a decoded '?' ends the URI */
        {"/a?b%41", 1, "/a?"},
        {"/a%3fb?c", 0, "/a?b?c"},
        {"%e4%BD%a0", 0, "\xe4\xbd\xa0"},
        {"", 0, ""},
    };
    for (const auto &c : cases) {
        char out[64];
        // Both decoders treat escapes alike, but the URI form stops after the first '?', written
        // plainly or decoded, and keeps it. That is why "/a%3fb?c" gives "/a?" in one and "/a?b?c"
        // in the other.
        int r = c.uri ? str_unescape_uri(c.in, out, sizeof(out)) : str_unescape_url_args(c.in, out, sizeof(out));
        EXPECT_EQ(r, 0) << c.in;
        EXPECT_STREQ(out, c.want) << c.in;
    }

    log_capture cap;
    char out[4];
    // Four characters and the NUL exceed the 4 bytes; three characters just fit.
    EXPECT_EQ(str_unescape_url_args("abcd", out, sizeof(out)), -1);
    EXPECT_TRUE(cap.has("len<=bsize"));
    EXPECT_EQ(str_unescape_url_args("abc", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "abc");
}

/* The form decoder: '+' is a space, a decoded "%2B" stays '+', and a '%'
 * without two hex digits after it is kept as written; it decodes in place. */
TEST(str_escape, unescape_form_table)
{
    // After a kept '%' decoding resumes at the very next character: in "%4%41" the first '%' and
    // the '4' stay, then "%41" becomes 'A', giving "%4A".
    const std::pair<const char *, const char *> cases[] = {
        {"a+b%41", "a bA"},
        {"%2B+%2b", "+ +"},
        {"100%", "100%"},
        {"100%4", "100%4"},
        {"%4%41", "%4A"},
        {"%%41", "%A"},
        {"%zz+", "%zz "},
        {"/a%3fb?c", "/a?b?c"},
        {"", ""},
    };
    for (const auto &[in, want] : cases) {
        char text[64];
        snprintf(text, sizeof(text), "%s", in);
        // Source and destination are the same array. This works because decoding never lengthens
        // the text, so writing cannot overtake reading; the size given is exactly the text and its
        // NUL.
        EXPECT_EQ(str_unescape_form(text, text, strlen(text) + 1), 0) << in;
        EXPECT_STREQ(text, want) << in;
    }
}

/* Escaping all but the letters, the digits and a chosen set. */
TEST(str_escape, escape_except)
{
    char out[64];
    const char text[] = "aZ9 -_.~!&";

    // Ten characters, of which the space, '!' and '&' take three bytes each: 7 + 9 = 16, and 17
    // with the NUL. The writing call returns 16.
    EXPECT_EQ(str_escape_except(NULL, text, strlen(text), "-_.~"), 17);
    EXPECT_EQ(str_escape_except(out, text, strlen(text), "-_.~"), 16);
    EXPECT_STREQ(out, "aZ9%20-_.~%21%26");
    // A NULL set keeps nothing beyond letters and digits: 3 plain characters and 7 escapes make 3
    // + 21 = 24.
    EXPECT_EQ(str_escape_except(out, text, strlen(text), NULL), 24);
    EXPECT_STREQ(out, "aZ9%20%2D%5F%2E%7E%21%26");
    EXPECT_EQ(str_escape_except(out, NULL, 1, ""), -1);
}

TEST(str_escape, json)
{
    char out[64];

    EXPECT_EQ(str_escape_json(out, sizeof(out), "\t\"\x01"), 0);
    EXPECT_STREQ(out, "\\t\\\"\\u0001");
    EXPECT_EQ(str_escape_json(out, sizeof(out), "\b\f\n\r\\/\x1f\x7f\xc3\xa9"), 0);
    EXPECT_STREQ(out, "\\b\\f\\n\\r\\\\/\\u001F\x7f\xc3\xa9");
    // The escaped newline is two characters, so 3 bytes are the least that hold it with its NUL.
    EXPECT_EQ(str_escape_json(out, 3, "\n"), 0);
    EXPECT_STREQ(out, "\\n");
    EXPECT_EQ(str_escape_json(out, 2, "\n"), -1);
    EXPECT_STREQ(out, "");

    /* the imp form counts and writes without a NUL; a NUL byte is \u0000 */
    const char raw[] = {'o', 'k', '\0'};
    EXPECT_EQ(str_escape_json_imp(NULL, raw, 3), 8u);
    // The filler shows where writing stops: the ninth byte must still be 'x'.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(str_escape_json_imp(out, raw, 3), 8u);
    EXPECT_EQ(std::string(out, 9), "ok\\u0000x");

    // The comma is what brings the quotes; "ab" below is copied without them. Quoted, "a,b" is 5
    // characters and needs 6 bytes.
    EXPECT_EQ(str_escape_json_quote(out, sizeof(out), "a,b"), 0);
    EXPECT_STREQ(out, "\"a,b\"");
    EXPECT_EQ(str_escape_json_quote(out, sizeof(out), "ab"), 0);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(str_escape_json_quote(out, 6, "a,b"), 0);
    EXPECT_STREQ(out, "\"a,b\"");
    EXPECT_EQ(str_escape_json_quote(out, 5, "a,b"), -1);
    EXPECT_STREQ(out, "");
}

TEST(str_escape, unescape_char)
{
    const struct {
        const char *in;
        int want;
        size_t advance;
    } cases[] = {
        {"n", 10, 1}, {"t", 9, 1},    {"a", 7, 1},    {"b", 8, 1},     {"f", 12, 1},  {"r", 13, 1},
        {"v", 11, 1}, {"\\", 92, 1},  {"101x", 65, 3}, {"7", 7, 1},    {"0", 0, 1},   {"1234", 83, 3},
        {"777", '7', 3}, /* above 255: its last digit */
        {"q", '\\', 0},  /* unknown: a backslash, not advanced */
        {"e", '\\', 0},
    };
    for (const auto &c : cases) {
        const char *p = c.in;
        // The pointer starts after the backslash and moves past what was consumed. At most three
        // octal digits are taken: "1234" reads 123, which is 64 + 16 + 3 = 83, and leaves the '4'.
        // For an unknown letter it stays put, so that letter is still there to be read.
        EXPECT_EQ(str_unescape_char(&p), c.want) << c.in;
        EXPECT_EQ((size_t)(p - c.in), c.advance) << c.in;
    }
}

TEST(str_escape, unescape_cstr)
{
    // The expected text is a std::string because one case holds a NUL in the middle. Octal escapes
    // end after three digits, so "\0101" is byte 8 followed by the character '1'.
    const struct {
        const char *in;
        std::string want;
    } cases[] = {
        {"x\\x41\\101\\e", std::string("xAA\x1b")},
        {"\\a\\b\\f\\n\\r\\t\\v", "\a\b\f\n\r\t\v"},
        {"\\\"\\'\\?\\\\", "\"'?\\"},
        {"\\x414243", "C"},   /* any number of hex digits, low 8 bits */
        {"\\u00e9", "\xe9"},
        {"\\U41z", "Az"},
        {"\\777", "\xff"},    /* octal keeps the low 8 bits */
        {"\\0101", std::string("\x08" "1")},
        {"a\\xz", std::string("a\0z", 3)}, /* no digit: a NUL byte */
        {"plain", "plain"},
    };
    for (const auto &c : cases) {
        char *s = str_unescape_cstr(c.in);
        ASSERT_NE(s, nullptr) << c.in;
        // Compares by length, since reading the result as a C string would stop at an embedded
        // NUL; the terminator is checked separately.
        EXPECT_EQ(std::string(s, c.want.size()), c.want) << c.in;
        EXPECT_EQ(s[c.want.size()], '\0') << c.in;
        os_free(s);
    }
    // Input that yields no characters gives null instead of an empty string, as does the lone
    // backslash at the end of this test.
    EXPECT_EQ(str_unescape_cstr(""), nullptr);

    log_capture cap;
    // An unknown escape loses its backslash, keeps its character and is logged.
    char *s = str_unescape_cstr("\\q");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "q");
    EXPECT_TRUE(cap.has("unknown escape sequence: '\\q'")) << cap.text();
    os_free(s);

    // Earlier messages are dropped so that the next check can only be met by the coming call.
    cap.clear();
    s = str_unescape_cstr("ab\\");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "ab"); /* a backslash at the end is dropped */
    EXPECT_TRUE(cap.has("unknown escape sequence: '\\x0'")) << cap.text();
    os_free(s);

    cap.clear();
    // The unprintable byte is kept in the result but appears as hex in the log.
    s = str_unescape_cstr("\\\x01");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "\x01");
    EXPECT_TRUE(cap.has("unknown escape sequence: '\\x1'")) << cap.text();
    os_free(s);

    EXPECT_EQ(str_unescape_cstr("\\"), nullptr);
}

TEST(str_escape, words)
{
    char out[256];

    EXPECT_STREQ(str_first_word("ls -l", out, sizeof(out)), "ls");
    EXPECT_STREQ(str_first_word("ls", out, sizeof(out)), "ls");
    // When a space follows the word, a small buffer gets a cut word, 4 characters and the NUL.
    // When the word is the whole line, as in the next case, the result is empty instead.
    EXPECT_STREQ(str_first_word("longword x", out, 5), "long");
    {
        log_capture cap;
        EXPECT_STREQ(str_first_word("longword", out, 5), ""); /* strict copy refuses */
    }
    // Only the first word is replaced; the rest follows with its leading space.
    EXPECT_STREQ(str_after_first_word("ls -l -a", "dir", out, sizeof(out)), "dir -l -a");
    EXPECT_STREQ(str_after_first_word("ls", "dir", out, sizeof(out)), "dir");
}

TEST(str_escape, argv_join)
{
    char out[64];
    char a0[] = "prog", a1[] = "a b", a2[] = "c";
    char *argv[] = {a0, a1, a2, NULL};

    EXPECT_EQ(str_argv_join(3, argv, out, sizeof(out)), 0);
    // Arguments containing a space are quoted, and a space follows every argument, the last
    // included. The line is 13 characters long, so 14 bytes are the exact fit used below.
    EXPECT_STREQ(out, "prog \"a b\" c ");
    EXPECT_EQ(str_argv_join(0, argv, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");

    log_capture cap;
    EXPECT_EQ(str_argv_join(3, argv, out, 12), -1); /* never a cut line */
    EXPECT_STREQ(out, "");
    EXPECT_EQ(str_argv_join(3, argv, out, 14), 0);
    EXPECT_STREQ(out, "prog \"a b\" c ");
}

// Splits in two passes: the first, with NULL outputs, counts the slots and characters, the second
// fills storage of exactly that size. Both must report the same counts.
std::vector<std::string> split_cmdline(const char *line, int *argc_out = nullptr)
{
    int argc = 0;
    size_t nchars = 0;
    EXPECT_EQ(str_cmdline_split(line, NULL, NULL, &argc, &nchars), 0);
    std::vector<char *> argv((size_t)argc);
    std::string buf(nchars, '\0');
    int argc2 = 0;
    size_t nchars2 = 0;
    EXPECT_EQ(str_cmdline_split(line, argv.data(), buf.data(), &argc2, &nchars2), 0);
    EXPECT_EQ(argc2, argc);
    EXPECT_EQ(nchars2, nchars);
    // argc includes the closing null slot, so it is at least 1 even for an empty line, and the
    // loop below stops one short of it.
    EXPECT_EQ(argv[(size_t)argc - 1], nullptr);
    if (argc_out)
        *argc_out = argc;
    std::vector<std::string> words;
    for (int i = 0; i + 1 < argc; i++)
        words.push_back(argv[(size_t)i]);
    // The words are copies, because argv and buf end with this function.
    return words;
}

TEST(str_escape, cmdline_split)
{
    using W = std::vector<std::string>;
    int argc = 0;

    // Four words and the null slot make 5.
    EXPECT_EQ(split_cmdline("prog a \"b c\" d\\\"e", &argc), (W{"prog", "a", "b c", "d\"e"}));
    EXPECT_EQ(argc, 5);

    // Backslashes are special only in a run that ends at a quote. In the fifth row two of them
    // become one and the quote opens, so the space in "b c" does not split the word; in the sixth,
    // three become one and the quote is literal.
    const struct {
        const char *line;
        W want;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"  prog\t x", {"prog", "x"}},
        {"\"c:\\my dir\\prog\" a", {"c:\\my dir\\prog", "a"}}, /* first word: backslashes ordinary */
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},                   /* 2N backslashes: N, quote toggles */
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},                     /* 2N+1: N and a literal quote */
        {"p a\\\\b", {"p", "a\\\\b"}},                         /* not before a quote: literal */
        {"p \"a\"\"b\"", {"p", "a\"b"}},                       /* "" inside quotes */
        {"p \"\"", {"p", ""}},
        {"p \"a\tb\"  c", {"p", "a\tb", "c"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split_cmdline(c.line), c.want) << c.line;

    size_t n = 0;
    EXPECT_EQ(str_cmdline_split(NULL, NULL, NULL, &argc, &n), -1);
    // Counting alone: two words and the null slot make 3, and each word takes 2 characters and a
    // NUL, 6 in total.
    EXPECT_EQ(str_cmdline_split("ab cd", NULL, NULL, &argc, &n), 0);
    EXPECT_EQ(argc, 3);
    EXPECT_EQ(n, 6u);
}

TEST(str_escape, checks)
{
    EXPECT_EQ(str_is_digits("0123"), 1);
    // Empty text passes as digits, so a caller that needs a number has to test for emptiness
    // itself.
    EXPECT_EQ(str_is_digits(""), 1);
    EXPECT_EQ(str_is_digits("12a"), 0);
    EXPECT_EQ(str_is_ipv6_text("::1"), 1);
    EXPECT_EQ(str_is_ipv6_text("1.2.3.4:80"), 0);
    // A missing name is accepted here; in str_check_name below it is STR_CHECK_NOT_EMPTY that
    // refuses one.
    EXPECT_EQ(str_name_is_valid(NULL), 1);
    EXPECT_EQ(str_name_is_valid("db_1.x"), 1);
    for (const char *bad : {"a;b", "a/b", "a\\b", "a\"b", "a'b", "a?b", "a:b", "a@b", "a#b", "a b"})
        EXPECT_EQ(str_name_is_valid(bad), 0) << bad;
    // A value may hold neither '&' nor '='; the text check below allows '=' and refuses '&'.
    EXPECT_EQ(str_value_is_valid("a&b"), 0);
    EXPECT_EQ(str_value_is_valid("a=b"), 0);
    EXPECT_EQ(str_value_is_valid("a-b"), 1);
    EXPECT_EQ(str_text_is_valid("a=b"), 1);
    EXPECT_EQ(str_text_is_valid("a&b"), 0);

    char msg[STR_CHECK_MSG_SIZE];
    // Flags select the checks, so "a[0]" passes as name and value and fails only under
    // STR_CHECK_BRACKET. The outer brackets in the messages are a frame around the refused
    // characters.
    const struct {
        const char *text;
        uint32_t flags;
        int want;
        const char *msg;
    } cases[] = {
        {"a=b", STR_CHECK_VALUE, 0, "Can't Contain [&=]"},
        {"", STR_CHECK_NOT_EMPTY, 0, "Can't be empty"},
        {NULL, STR_CHECK_NOT_EMPTY | STR_CHECK_NAME, 0, "Can't be empty"},
        {"a b", STR_CHECK_NAME, 0, "Can't Contain [;/\\\"'?:@# ]"},
        {"a&b", STR_CHECK_TEXT, 0, "Can't Contain [&]"},
        {"a[0]", STR_CHECK_BRACKET, 0, "Can't Contain [[]]"},
        {"a[0]", STR_CHECK_NAME | STR_CHECK_VALUE, 1, ""},
        {"", STR_CHECK_NAME, 1, ""},
    };
    for (const auto &c : cases) {
        // Cleared before each call so that a message from the previous row cannot be mistaken for
        // this one's.
        msg[0] = '\0';
        EXPECT_EQ(str_check_name(c.text, c.flags, msg), c.want) << (c.text ? c.text : "NULL");
        EXPECT_STREQ(msg, c.msg);
    }
}

} // namespace
