/* Tests of the number parser, size suffixes, grouped and scaled numbers and
 * durations in words. */
#include <gtest/gtest.h>

#include <string>

#include "common/log_capture.h"
#include "libpal/string/conv_num.h"

namespace {

// One row of a text-to-number table. A want of 0 stands both for a real zero and for a refused
// text, because the parsers answer 0 in either case.
struct u64_case {
    const char *text;
    uint64_t want;
};

TEST(conv_num, parse_number_integers)
{
    // Several rows differ in one detail to fix a boundary. One U with up to two L in any order is
    // a valid suffix, so "42LUL" is 42, but "42LLL" and "42UU" make the whole text fail. Other
    // trailing letters just end the number, so "12abc" is 12.
    const u64_case cases[] = {
        {"0xff", 255},
        {"0XFF", 255},
        {"0b101", 5},
        {"0B11", 3},
        {"010", 8}, /* a leading 0 is octal */
        {"0", 0},
        {"09", 0},  /* 9 is no octal digit */
        {"12abc", 12},
        {"42ULL", 42},
        {"42LUL", 42},
        {"42ul", 42},
        {"42LLL", 0},
        {"42UU", 0},
        {"1.9", 1},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 0},
        {"99999999999999999999", 0},
        {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
        {"0x1FFFFFFFFFFFFFFFF", 0}, /* wraps to a larger value: still overflow */
        {"0x10000000000000000", 0},
        {"0b12", 1},  /* the binary run stops at '2' */
        {"1e3", 1000},
        {"-5", 0},
        {"+5", 0},
        {" 5", 0},
        {"abc", 0},
        {"", 0},
        {"1.5e", 0}, /* an exponent without digits */
        {"-1.5", 0},
        {"1e30", 0}, /* a double beyond 64 bits */
    };
    for (const auto &c : cases)
        EXPECT_EQ(str_parse_number(c.text), c.want) << c.text;
    EXPECT_EQ(str_parse_number(nullptr), 0u);
}

TEST(conv_num, parse_all_number_types)
{
    // The type field tells which member of v holds the result: an integer text comes back as U64,
    // a text with a fraction as a double.
    val_typed r = str_parse_all_number("12", 0);
    EXPECT_EQ(r.type, (uint32_t)VAL_TYPE_U64);
    EXPECT_EQ(r.v.u64, 12u);

    r = str_parse_all_number("1.25", 10);
    EXPECT_EQ(r.type, (uint32_t)VAL_TYPE_DOUBLE);
    EXPECT_DOUBLE_EQ(r.v.dbl, 1.25);

    /* failures are U64 0, whatever the kind of number */
    for (const char *bad : {"0x1.8", "1e", "09", "zz", "0b1.2p1"}) {
        // Base 10 does not override a leading 0: "09" is still read as octal, otherwise it would
        // give 9 here.
        r = str_parse_all_number(bad, 10);
        EXPECT_EQ(r.type, (uint32_t)VAL_TYPE_U64) << bad;
        EXPECT_EQ(r.v.u64, 0u) << bad;
    }
    /* a base outside 2..16 is refused */
    EXPECT_EQ(str_parse_all_number("10", 37).v.u64, 0u);
    // Without a prefix the base argument decides: "10" in base 8 is 8, and "101" in base 2 is 4 +
    // 1 = 5.
    EXPECT_EQ(str_parse_all_number("10", 8).v.u64, 8u);
    EXPECT_EQ(str_parse_all_number("101", 2).v.u64, 5u);
}

TEST(conv_num, to_double)
{
    // In hex and binary texts the digits after the point count in the number's own base and the
    // exponent is a power of two. "0x1.8p1" is (1 + 8/16) * 2 = 3, and "0x10p-4" is 16 / 16 = 1.
    // Such a fraction without 'p', or a 'p' without digits, gives 0.
    const struct {
        const char *text;
        double want;
    } cases[] = {
        {"1.5e3", 1500.0}, {".5", 0.5},     {"0x1.8p1", 3.0}, {"0b11p1", 6.0},   {"0x10p-4", 1.0},
        {"0x.8p0", 0.5},   {"0b1.1p+1", 3.0}, {"42", 42.0},   {"010", 8.0},      {"0.25", 0.25},
        {"2E-1", 0.2},     {"0x1.8", 0.0},  {"0x1p", 0.0},    {"1.5xyz", 1.5},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(str_to_double(c.text), c.want) << c.text;
}

TEST(conv_num, verb_messages)
{
    log_capture cap;
    // The return value 0 cannot tell one refusal from another, so the level is raised to LOG2_VERB
    // and the logged reason is checked instead.
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);

    EXPECT_EQ(str_to_double("0x1.8"), 0.0);
    EXPECT_TRUE(cap.has("exponent")) << cap.text();

    cap.clear();
    EXPECT_EQ(str_to_double("0b1.2p1"), 0.0);
    EXPECT_TRUE(cap.has("invalid digit")) << cap.text();

    cap.clear();
    // One character more than the parser takes; the longest text it reads has STR_NUM_TOKEN_SIZE -
    // 1 characters.
    std::string longnum(STR_NUM_TOKEN_SIZE, '1');
    EXPECT_EQ(str_parse_number(longnum.c_str()), 0u);
    EXPECT_TRUE(cap.has("number too long")) << cap.text();

    // Without this clear the "number too long" message of the call above would still be captured
    // and the EXPECT_FALSE below would fail.
    cap.clear();
    std::string fits(STR_NUM_TOKEN_SIZE - 1, '0');
    fits[0] = '7'; /* 1023 characters: read, though it overflows */
    EXPECT_EQ(str_parse_number(fits.c_str()), 0u);
    EXPECT_FALSE(cap.has("number too long"));
    // 1003 characters, still within the limit. The leading zeros make it octal, so the final 17 is
    // 8 + 7 = 15.
    EXPECT_EQ(str_parse_number(("0" + std::string(1000, '0') + "17").c_str()), 15u);
}

TEST(conv_num, hex_wrappers)
{
    // These wrappers read unprefixed digits as hex, so "10" is 16.
    EXPECT_EQ(str_to_u64("10"), 16u);
    EXPECT_EQ(str_to_u64("0x10"), 16u);
    EXPECT_EQ(str_to_u64("ff"), 255u);
    EXPECT_EQ(str_to_u64("0b11"), 3u); /* the prefix wins over the base */
    EXPECT_EQ(str_to_u64("0x1.8p4"), 24u);
    EXPECT_EQ(str_to_u64("1.5"), 0u); /* a hex float needs 'p' */
    // Nine hex digits do not fit 32 bits; the low 32 bits are kept and the leading 1 is lost, with
    // no failure reported.
    EXPECT_EQ(str_to_u32("123456789"), 0x23456789u);
    EXPECT_EQ(str_to_u32("ffffffff"), 0xffffffffu);
}

TEST(conv_num, parse_size)
{
    // A lone letter scales by 1024 and the same letter followed by b by 1000, so "10k" is 10240
    // and "10kB" is 10000. A lone b counts blocks of 512: "10b" is 5120. A fraction is applied
    // before the result becomes an integer: "1.5M" is 1.5 * 1048576 = 1572864.
    const u64_case cases[] = {
        {"10k", 10240},
        {"10kB", 10000},
        {"10KB", 10000},
        {"10Kb", 10000}, /* case is ignored: "Kb" is the "kB" row */
        {"10b", 5120},
        {"1B", 512},
        {"1.5M", 1572864},
        {"2K", 2048},
        {"512k", 524288},
        {"3c", 3},
        {"3w", 6},
        {"1MB", 1000000},
        {"1md", 1000000},
        {"1G", 1073741824ULL},
        {"1gb", 1000000000ULL},
        {"1T", 1099511627776ULL},
        {"1P", 1125899906842624ULL},
        {"2PB", 2000000000000000ULL},
        {"4096", 4096},
        {"1bk", 524288}, /* two units: 512 x 1024 */
        {"-1k", 0},
        {" 1k", 0},
        {"+1k", 0},
        {"abc", 0},
        {"k", 0},
        {"kb", 0},
        {"10X", 0},
        {"1kbc", 0}, /* three letters at the end */
        {"", 0},
        {"20000000P", 0}, /* beyond 64 bits */
    };
    for (const auto &c : cases)
        EXPECT_EQ(str_parse_size(c.text), c.want) << c.text;
    EXPECT_EQ(str_parse_size(nullptr), 0u);
    std::string big(256, '1');
    EXPECT_EQ(str_parse_size(big.c_str()), 0u); /* 1e255 does not fit */
    // The limit is 256 characters: 254 zeros plus "1k" still reads as 1024, and one more zero
    // turns the answer into 0.
    EXPECT_EQ(str_parse_size((std::string(254, '0') + "1k").c_str()), 1024u);
    EXPECT_EQ(str_parse_size((std::string(255, '0') + "1k").c_str()), 0u); /* 257 characters */
}

TEST(conv_num, num_group)
{
    char out[32];
    EXPECT_EQ(str_num_group(1234567, out, sizeof(out), 1), 9);
    EXPECT_STREQ(out, "1,234,567");
    // A short buffer keeps the low-order end of the number. Five bytes hold four characters and
    // the terminator, so ",567" remains and 4 is returned.
    EXPECT_EQ(str_num_group(1234567, out, 5, 1), 4);
    EXPECT_STREQ(out, ",567");
    EXPECT_EQ(str_num_group(1234567, out, sizeof(out), 0), 7);
    EXPECT_STREQ(out, "1234567");
    EXPECT_EQ(str_num_group(0, out, sizeof(out), 1), 1);
    EXPECT_STREQ(out, "0");
    EXPECT_EQ(str_num_group(123, out, sizeof(out), 1), 3);
    EXPECT_STREQ(out, "123");
    // The longest result: 20 digits and 6 commas, so a caller needs 27 bytes with the terminator.
    EXPECT_EQ(str_num_group(UINT64_MAX, out, sizeof(out), 1), 26);
    EXPECT_STREQ(out, "18,446,744,073,709,551,615");
    strcpy(out, "x");
    // A size of 1 leaves no room for a digit: the call returns 0 and writes nothing, not even a
    // terminator.
    EXPECT_EQ(str_num_group(5, out, 1, 1), 0);
    EXPECT_STREQ(out, "x");
}

TEST(conv_num, num_unit_text)
{
    // Divisor 0 picks the unit in steps of 1024 and prints one decimal; another divisor gives a
    // whole quotient rounded to nearest, so 7 / 2 is "4". Rounding can move a value up a unit:
    // 1048575 / 1024 is 1023.999, which would print as 1024.0K and becomes "1.0M".
    const struct {
        uint64_t value;
        uint32_t divisor;
        const char *want;
    } cases[] = {
        {1536, 0, "1.5K"},      {1048064, 0, "1023.5K"}, {2047, 0, "2.0K"},  {1000, 0, "1000"},
        {1023, 0, "1023"},      {1024, 0, "1.0K"},       {1048575, 0, "1.0M"}, {1048576, 0, "1.0M"},
        {1500, 1000, "2"},      {1499, 1000, "1"},       {7, 2, "4"},        {1073741824ULL * 3, 0, "3.0G"},
        {UINT64_MAX, 0, "16.0E"}, {UINT64_MAX, 1, "18446744073709551615"},
    };
    for (const auto &c : cases) {
        char out[32];
        EXPECT_STREQ(str_num_unit_text(c.value, c.divisor, out, sizeof(out)), c.want) << c.value;
        EXPECT_STREQ(str_num_unit_text_static(c.value, c.divisor), c.want) << c.value;
    }
    char out[8] = "keep";
    // For value 0 the returned pointer is not the caller's buffer, so callers must use the return
    // value and not read out.
    EXPECT_STREQ(str_num_unit_text(0, 0, out, sizeof(out)), "0");
    EXPECT_STREQ(out, "keep"); /* value 0: the output is not touched */
}

TEST(conv_num, time_span)
{
    // Seconds are shown only while the minutes part is zero. 90061.5 is 86400 + 3600 + 60 + 1.5
    // and loses its 1.5, while 3605.25 has no minutes and keeps 5.250. A negative span gives an
    // empty text.
    const struct {
        double seconds;
        const char *want;
    } cases[] = {
        {90061.5, "1 day 1 hour 1 minute"},
        {3605.25, "1 hour 5.250 seconds"},
        {1.0, "1.000 second"},
        {59.999, "59.999 seconds"},
        {0.5, "0.500 second"},
        {60, "1 minute"},
        {7260, "2 hours 1 minute"},
        {2 * 86400 + 125, "2 days 2 minutes"},
        {-1, ""},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_STREQ(str_time_span(out, sizeof(out), c.seconds), c.want) << c.seconds;
    }
    log_capture cap;
    char small[8];
    // Eight bytes hold seven characters and the terminator, so the text is cut in the middle of "1
    // hour".
    EXPECT_STREQ(str_time_span(small, sizeof(small), 90061.5), "1 day 1"); /* bounded */
}

TEST(conv_num, hour_span)
{
    char out[64];
    // A year counts as 8760 hours, a month as 720 and a day as 24: 8785 is 8760 + 24 + 1. Each
    // part ends in a space, the last one too, and zero hours still print a part.
    EXPECT_STREQ(str_hour_span(8785, out, sizeof(out)), "1 year 1 day 1 hour ");
    EXPECT_STREQ(str_hour_span(0, out, sizeof(out)), "0 hour ");
    EXPECT_STREQ(str_hour_span(2 * 8760 + 2 * 720 + 2 * 24 + 2, out, sizeof(out)),
                 "2 years 2 months 2 days 2 hours ");
    EXPECT_STREQ(str_hour_span(745, out, sizeof(out)), "1 month 1 day 1 hour ");
}

} // namespace
