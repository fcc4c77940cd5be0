/* Tests of hex text, byte patterns, wildcards and base64. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "common/log_capture.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_wildcard.h"

namespace {

TEST(str_hex, digits)
{
    EXPECT_EQ(str_hex_digit('0'), 0);
    EXPECT_EQ(str_hex_digit('9'), 9);
    EXPECT_EQ(str_hex_digit('a'), 10);
    EXPECT_EQ(str_hex_digit('F'), 15);
    // The two functions signal a non-digit differently: 255 here, the largest uint32_t from
    // str_hex_value.
    EXPECT_EQ(str_hex_digit('g'), 255);
    EXPECT_EQ(str_hex_value('c'), 12u);
    EXPECT_EQ(str_hex_value('C'), 12u);
    EXPECT_EQ(str_hex_value('z'), (uint32_t)-1);
    EXPECT_EQ(str_hex_value(0xFF), (uint32_t)-1);
}

TEST(str_hex, bin2hex)
{
    const uint8_t b[] = {0x0A, 0xFF};
    char out[8];

    // The size query counts the NUL, giving 5, while the writing call returns the 4 characters.
    EXPECT_EQ(str_bin2hex(b, 2, NULL, 0), 5);
    EXPECT_EQ(str_bin2hex(b, 2, out, sizeof(out)), 4);
    EXPECT_STREQ(out, "0AFF");
    EXPECT_EQ(str_bin2hex(b, 2, out, 4), -1); /* no room for the NUL */
    // A length of -1 means the input is a C string to be measured; its NUL is not converted.
    EXPECT_EQ(str_bin2hex("AB", (size_t)-1, out, sizeof(out)), 4);
    EXPECT_STREQ(out, "4142");

    // The lowercase form returns 1 or 0 instead of a length, and on failure it empties the output.
    EXPECT_EQ(str_bin2hex_lower(b, 2, out, sizeof(out)), 1);
    EXPECT_STREQ(out, "0aff");
    EXPECT_EQ(str_bin2hex_lower(b, 2, out, 4), 0);
    EXPECT_STREQ(out, "");

    char *d = str_bin2hex_dup(b, 2);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "0AFF");
    os_free(d);
}

TEST(str_hex, hex2bin)
{
    uint8_t out[8];

    EXPECT_EQ(str_hex2bin("abc", 0, out, sizeof(out)), -1); /* odd length */
    // The second argument asks for a closing NUL. It raises the size query from 2 to 3 and the
    // room needed, but not the count of a writing call, which stays 2.
    EXPECT_EQ(str_hex2bin("0aff", 0, NULL, 0), 2);
    EXPECT_EQ(str_hex2bin("0aff", 1, NULL, 0), 3);
    EXPECT_EQ(str_hex2bin("0aFF", 1, out, 3), 2);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(str_hex2bin("0aff", 1, out, 2), -1); /* no room for the NUL */
    EXPECT_EQ(str_hex2bin("0g", 0, out, sizeof(out)), -1);

    size_t n = 0;
    uint8_t *d = str_hex2bin_dup("414243", &n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(n, 3u);
    // Compares a fourth byte: the copy ends in a NUL that n does not count.
    EXPECT_EQ(memcmp(d, "ABC", 4), 0);
    os_free(d);
    EXPECT_EQ(str_hex2bin_dup("4", &n), nullptr);

    char spaced[] = "41 42\r\n\t43";
    // Blanks and line ends are removed from the caller's own text before decoding, so it must be a
    // writable array.
    d = str_hex2bin_trim(spaced, &n);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(spaced, "414243");
    EXPECT_EQ(n, 3u);
    os_free(d);

    char *s = str_hex2bin_str("6869");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hi");
    os_free(s);
}

TEST(str_hex, bcd2str)
{
    // The hex text decodes to characters first. With raw 0 each pair is then swapped and must be
    // decimal digits; with raw 1 the characters are returned as decoded, so "3241" gives "2A".
    const struct {
        const char *hex;
        int raw;
        const char *want; /* NULL: refused */
    } cases[] = {
        {"32313433", 0, "1234"}, /* "2143" swapped in pairs */
        {"32313433", 1, "2143"},
        {"323134", 0, nullptr},  /* odd length */
        {"", 0, nullptr},        /* empty */
        {"3241", 0, nullptr},    /* 'A' is no decimal digit */
        {"3241", 1, "2A"},
    };
    for (const auto &c : cases) {
        char *s = str_bcd2str(c.hex, c.raw);
        if (c.want == nullptr) {
            EXPECT_EQ(s, nullptr) << c.hex;
        } else {
            ASSERT_NE(s, nullptr) << c.hex;
            EXPECT_STREQ(s, c.want);
        }
        // Also runs for the refused cases, where s is null.
        os_free(s);
    }
}

TEST(str_hex, hex2bin_sep)
{
    uint8_t out[16];
    const char *t = "0a:ff-10";

    EXPECT_EQ(str_hex2bin_sep(t, strlen(t), out, sizeof(out)), 3);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0x10);
    // Space, dot and underscore separate bytes as well as colon and dash, and the separators may
    // be absent, as in the next case.
    EXPECT_EQ(str_hex2bin_sep("0a ff.10_20", 11, out, sizeof(out)), 4);
    EXPECT_EQ(str_hex2bin_sep("0aff10", 6, out, sizeof(out)), 3);
    // The unpaired 'f' is dropped without an error, so the result is the one complete byte.
    EXPECT_EQ(str_hex2bin_sep("0a:f", 4, out, sizeof(out)), 1); /* a lone last character */
    EXPECT_EQ(str_hex2bin_sep("0", 1, out, sizeof(out)), -1);   /* too short */
    EXPECT_EQ(str_hex2bin_sep(t, strlen(t), out, 2), -1);       /* size not above length / 3 */
    // The first size check passes, since 8 / 3 is 2 and 3 is above it; the fourth byte then finds
    // no room.
    EXPECT_EQ(str_hex2bin_sep("0aff1020", 8, out, 3), -1);      /* output full */
    EXPECT_EQ(str_hex2bin_sep("0x:ff", 5, out, sizeof(out)), -1);
    EXPECT_EQ(str_hex2bin_sep(t, strlen(t), NULL, 16), -1);
}

TEST(str_hex, pcthex)
{
    uint8_t pat[8];
    char mask[8];

    // With NULL outputs the bytes are only counted.
    EXPECT_EQ(str_pcthex_decode("41?42", NULL, NULL), 3);
    EXPECT_EQ(str_pcthex_decode("41?42", pat, mask), 3);
    // The mask has one character per byte, '_' for a fixed value and '?' for a wildcard, whose
    // pattern byte is 0. It is compared by length, not as a C string.
    EXPECT_EQ(memcmp(mask, "_?_", 3), 0);
    EXPECT_EQ(pat[0], 0x41);
    EXPECT_EQ(pat[1], 0);
    EXPECT_EQ(pat[2], 0x42);
    EXPECT_EQ(str_pcthex_decode("4 1", pat, mask), 1); /* non-digits inside a pair skipped */
    EXPECT_EQ(pat[0], 0x41);
    EXPECT_EQ(str_pcthex_decode("41 42", pat, mask), -1); /* not where a pair starts */
    EXPECT_EQ(str_pcthex_decode("414", pat, mask), -1);   /* a lone digit at the end */
    EXPECT_EQ(str_pcthex_decode("", pat, mask), 0);

    uint8_t *p = NULL;
    char *m = NULL;
    int n = 0;
    EXPECT_EQ(str_pcthex_decode_dup("??ff", &p, &n, &m), 3);
    EXPECT_EQ(n, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(m, "??_", 3), 0);
    EXPECT_EQ(p[2], 0xFF);
    // Both results belong to the caller and must be released before the next call, which
    // overwrites the pointers.
    os_free(p);
    os_free(m);
    EXPECT_LT(str_pcthex_decode_dup("4", &p, &n, &m), 1);
    // A failed call sets the pointer to null, so the address freed above does not linger in it.
    EXPECT_EQ(p, nullptr);
    EXPECT_LT(str_pcthex_decode_dup("", &p, &n, &m), 1);
}

TEST(str_wildcard, match_table)
{
    // '|' separates alternatives, and one of them has to cover the whole text. A star may have to
    // give up an early match: in "abxbc" against "a*b?" the first 'b' leaves "bxb" short of the
    // end, so the later "bc" is used.
    const struct {
        const char *text;
        const char *pattern;
        int want;
    } cases[] = {
        {"file.txt", "*.log|*.txt", 1},
        {"file.txt", "*.log|*.cfg", 0},
        {"a.txt", "?.txt", 1},
        {"ab.txt", "?.txt", 0},
        {"abc", "a*b*c", 1},
        {"ac", "a*b*c", 0},
        {"a.txt.txt", "*.txt", 1}, /* the last part is anchored at the end */
        {"abcbc", "*bc", 1},
        {"abxbc", "a*b?", 1},
        {"abcabd", "a*b*d", 1},
        {"x", "*", 1},
        {"", "*", 1},
        {"", "", 1},
        {"a", "", 0},
        {"", "a|", 1},       /* an empty alternative matches the empty text */
        {"abc", "abc", 1},
        {"abcd", "abc", 0},
        {"ab", "abc", 0},
        {"a*c", "a\\*c", 1}, /* before a star a backslash escapes */
        {"abc", "a\\*c", 0},
        {"a?", "a\\?", 1},
        {"ab", "a\\?", 0},
        {"x\\y", "*\\y", 1}, /* after a star a backslash is ordinary */
        {"xy", "*\\y", 0},
        {"abc", "a**c", 1},
        {"abc", "*b*", 1},
        {"ac", "*b*", 0},
        {"aaa", "a*a*a", 1},
        {"aa", "a*a*a", 0},
        {"README", "read*", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str_wildcard_match(c.text, c.pattern), c.want) << c.text << " ~ " << c.pattern;
    // This pair fails in the table above; only the imatch form ignores case.
    EXPECT_EQ(str_wildcard_imatch("README", "read*"), 1);
    EXPECT_EQ(str_wildcard_imatch("Log.TXT", "*.txt|*.log"), 1);
    EXPECT_EQ(str_wildcard_imatch("abc", "A?C"), 1);
    // A null text matches nothing, not even "*", while an empty text does match it.
    EXPECT_EQ(str_wildcard_match(NULL, "*"), 0);
    EXPECT_EQ(str_wildcard_match("a", NULL), 0);
}

TEST(str_base64, encode)
{
    char out[32];
    const uint8_t fbff[] = {0xFB, 0xFF};

    EXPECT_EQ(str_base64_encode("abc", 3, out, sizeof(out)), 4);
    EXPECT_STREQ(out, "YWJj");
    // The _str form encodes the terminating NUL too: four bytes give 8 characters, where "abc"
    // alone gives 4.
    EXPECT_EQ(str_base64_encode_str("abc", out, sizeof(out)), 8);
    EXPECT_STREQ(out, "YWJjAA==");
    // These bytes split into the 6-bit values 62, 63 and 60. The first two are where the alphabets
    // differ, '-' and '_' here against '+' and '/' below; both forms keep the padding.
    EXPECT_EQ(str_base64url_encode(fbff, 2, out, sizeof(out)), 4);
    EXPECT_STREQ(out, "-_8=");
    EXPECT_EQ(str_base64_encode(fbff, 2, out, sizeof(out)), 4);
    EXPECT_STREQ(out, "+/8=");
    EXPECT_EQ(str_base64url_encode_str("a", out, sizeof(out)), 4);
    EXPECT_STREQ(out, "YQA=");
    EXPECT_EQ(str_base64_encode("", 0, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");

    const struct {
        const char *in, *want;
    } rfc[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
    // Lengths 1 to 6 go through two, one and no padding characters twice.
    for (const auto &c : rfc) {
        EXPECT_EQ(str_base64_encode(c.in, strlen(c.in), out, sizeof(out)), (ssize_t)strlen(c.want));
        EXPECT_STREQ(out, c.want);
    }

    char *d = str_base64_encode_dup("foobar", 6);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "Zm9vYmFy");
    os_free(d);
}

TEST(str_base64, encode_refuses_small_output)
{
    log_capture cap;
    char out[8];

    // The filler makes it visible that a refused call leaves the output untouched.
    memset(out, 'x', sizeof(out));
    // The macro includes the NUL: 4 characters and 1.
    EXPECT_EQ(PL_BASE64_ENCODE_LEN(3), 5u);
    EXPECT_EQ(str_base64_encode("abc", 3, out, 4), -1);
    EXPECT_EQ(out[0], 'x'); /* nothing written */
    EXPECT_TRUE(cap.has("ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))"));
    EXPECT_EQ(str_base64_encode("abc", 3, out, 5), 4);
    EXPECT_EQ(str_base64_encode(NULL, 3, out, sizeof(out)), -1);
    // 0x3FFFFFFF equals UINT32_MAX / 4, the first length refused. The refusal must come before the
    // input is read, since "abc" is far shorter.
    EXPECT_EQ(str_base64_encode("abc", 0x3FFFFFFF, out, sizeof(out)), -1);
}

TEST(str_base64, decode)
{
    uint8_t out[16];

    EXPECT_EQ(str_base64_decode("YWJj", out, sizeof(out)), 3);
    EXPECT_EQ(memcmp(out, "abc", 3), 0);
    EXPECT_EQ(str_base64_decode("YW Jj", out, sizeof(out)), -1);
    // The first '=' ends the decoding, so the characters after it are not checked.
    EXPECT_EQ(str_base64_decode("YQ==junk", out, sizeof(out)), 1);
    EXPECT_EQ(out[0], 'a');
    // The decoder takes both alphabets, and the next case shows that the padding may be missing.
    EXPECT_EQ(str_base64_decode("-_8=", out, sizeof(out)), 2);
    EXPECT_EQ(out[0], 0xFB);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(str_base64_decode("+/8", out, sizeof(out)), 2);
    EXPECT_EQ(out[0], 0xFB);
    EXPECT_EQ(str_base64_decode("Zm9vYmFy", out, sizeof(out)), 6);
    EXPECT_EQ(memcmp(out, "foobar", 6), 0);
    EXPECT_EQ(str_base64_decode("", out, sizeof(out)), 0);
    EXPECT_EQ(str_base64_decode("YWJj", out, 2), -1); /* output full */
    // Three bytes of room are enough, because the decoder asks for no space for a NUL.
    EXPECT_EQ(str_base64_decode("YWJj", out, 3), 3);
    EXPECT_EQ(str_base64_decode("YW*j", out, sizeof(out)), -1);

    log_capture cap;
    EXPECT_EQ(str_base64_decode("YWJj", NULL, 3), -1);
    EXPECT_TRUE(cap.has("ib && ob"));

    /* round trip of every byte value */
    uint8_t all[256], back[256];
    char enc[PL_BASE64_ENCODE_LEN(256)];
    for (int i = 0; i < 256; i++)
        all[i] = (uint8_t)i;
    ASSERT_GT(str_base64url_encode(all, 256, enc, sizeof(enc)), 0);
    // The output has exactly 256 bytes, so the round trip also covers a buffer without spare room.
    EXPECT_EQ(str_base64_decode(enc, back, sizeof(back)), 256);
    EXPECT_EQ(memcmp(all, back, 256), 0);
}

TEST(str_base64, cstr_never_cut)
{
    char out[16];

    // Encodes the text without its NUL, unlike str_base64_encode_str, and returns 0 for success
    // instead of a length.
    EXPECT_EQ(str_base64_cstr("foobar", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "Zm9vYmFy");
    EXPECT_EQ(str_base64_cstr("fooba", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "Zm9vYmE=");
    EXPECT_EQ(str_base64_cstr("", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");

    /* 9 bytes need 12 characters: with 9 bytes of room the result is
     * refused and empty, never the tail of the encoding */
    log_capture cap;
    char small[9];
    EXPECT_EQ(str_base64_cstr("foobarbaz", small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    // The 12 characters and the NUL fit 13 bytes exactly.
    EXPECT_EQ(str_base64_cstr("foobarbaz", out, 13), 0);
    EXPECT_STREQ(out, "Zm9vYmFyYmF6");
}

} // namespace
