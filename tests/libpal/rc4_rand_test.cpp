/*
 * Checks the RC4 cipher and the random helpers by their results. The vector and long-key tests
 * share one helper that turns a key and a text into hex, while the round-trip test drives two
 * states directly to see what one call leaves for the next. The generator tests rely on seeding
 * before drawing: rand_seed makes the rand_next and rand_u64 sequence repeat, and srand does the
 * same for the libc-based calls. Range and text tests repeat their draws to check bounds, coverage
 * and character classes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "libpal/hash/rand.h"
#include "libpal/hash/rc4.h"

namespace {

// Sets up a fresh state on each call, so no result depends on an earlier one. The key goes in with
// its length.
std::string rc4_hex(const std::string &key, const std::string &plain)
{
    rc4_state st;
    rc4_init(&st, key.data(), key.size());
    std::string out(plain.size(), '\0');
    rc4_crypt(&st, plain.data(), out.data(), plain.size());
    std::string h;
    char b[3];
    // The unsigned type matters: where char is signed, 0xBB would widen to FFFFFFBB and be cut to
    // "FF" in the three-byte buffer.
    for (unsigned char c : out) {
        snprintf(b, sizeof b, "%02X", c);
        h += b;
    }
    return h;
}

} // namespace

// RC4 XORs the text with its keystream, so enciphering sixteen zero bytes in the last case shows
// the keystream itself.
TEST(rc4, published_vectors)
{
    EXPECT_EQ(rc4_hex("Key", "Plaintext"), "BBF316E8D940AF0AD3");
    EXPECT_EQ(rc4_hex("Wiki", "pedia"), "1021BF0420");
    EXPECT_EQ(rc4_hex("Secret", "Attack at dawn"), "459448701A190F4FA514250A38D4");
    /* RFC 6229, 40-bit key 0x0102030405, keystream bytes 0-15. */
    EXPECT_EQ(rc4_hex(std::string("\x01\x02\x03\x04\x05"), std::string(16, '\0')),
              "B2396305F03DC027CCC3524A0A1118A8");
}

TEST(rc4, in_place_round_trip_and_call_restart)
{
    const char msg[] = "Attack at dawn, attack at dusk";
    // Leaves out the terminator, which gives 30 bytes; buf is therefore no C string and is
    // compared with memcmp.
    const size_t n = sizeof msg - 1;
    rc4_state a, b;
    char buf[64];
    memcpy(buf, msg, n);
    rc4_init(&a, "Secret", 6);
    rc4_crypt(&a, buf, buf, n);
    EXPECT_NE(memcmp(buf, msg, n), 0);
    // Deciphering needs a second state from the same key, because the first call has already
    // changed the permutation in a.
    rc4_init(&b, "Secret", 6);
    rc4_crypt(&b, buf, buf, n);
    EXPECT_EQ(memcmp(buf, msg, n), 0);

    /* A message enciphered in two calls differs from one call: the second
     * call starts its indices at 0 again over the carried permutation. */
    char one[64], two[64];
    rc4_init(&a, "Secret", 6);
    rc4_crypt(&a, msg, one, n);
    rc4_init(&b, "Secret", 6);
    rc4_crypt(&b, msg, two, 10);
    rc4_crypt(&b, msg + 10, two + 10, n - 10);
    EXPECT_EQ(memcmp(one, two, 10), 0);
    EXPECT_NE(memcmp(one + 10, two + 10, n - 10), 0);
    // The indices in the state still read 0 after 30 bytes, which fits the restart shown above.
    EXPECT_EQ(a.i, 0);
    EXPECT_EQ(a.j, 0);
}

TEST(rc4, long_key_uses_first_256_bytes)
{
    // The key schedule has 256 steps, so key bytes 256 to 299 have no step that would use them.
    std::string k300(300, '\0');
    for (int i = 0; i < 300; i++)
        k300[i] = (char)(i * 31 + 1);
    std::string k256 = k300.substr(0, 256);
    EXPECT_EQ(rc4_hex(k300, std::string(32, 'x')), rc4_hex(k256, std::string(32, 'x')));
}

TEST(rand_xorshift, seeds)
{
    rand_seed(1);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(rand_next(), 0u);
    rand_seed(2);
    EXPECT_EQ(rand_next(), 0x0000000040822041ull);
    // The two calls must be replayed in this order after one discarded draw, since both advance
    // the same sequence.
    uint64_t a = rand_u64(), b = rand_next();
    rand_seed(2);
    rand_next();
    EXPECT_EQ(rand_u64(), a);
    EXPECT_EQ(rand_next(), b);
}

TEST(rand_libc, composition)
{
    srand(7);
    uint32_t r[4];
    for (auto &x : r)
        x = (uint32_t)rand();
    srand(7);
    // The first draw fills the upper half and the low 16 bits of the second the lower: 0x12345 and
    // 0x6789A would give 0x2345789A.
    EXPECT_EQ(rand_u32_libc(), (r[0] << 16) | (r[1] & 0xFFFF));
    EXPECT_EQ(rand_u32_libc(), (r[2] << 16) | (r[3] & 0xFFFF));
    srand(7);
    uint64_t want = ((uint64_t)((r[0] << 16) | (r[1] & 0xFFFF)) << 32) | ((r[2] << 16) | (r[3] & 0xFFFF));
    EXPECT_EQ(rand_u64_libc(), want);
}

TEST(rand_range, stays_in_range_and_covers_it)
{
    srand(11);
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; i++) {
        uint32_t v = rand_range(10, 20);
        ASSERT_GE(v, 10u);
        ASSERT_LT(v, 20u);
        seen.insert(v);
    }
    // The upper bound is excluded, so 10 to 19 are ten values; 2000 draws make a missing one
    // practically impossible.
    EXPECT_EQ(seen.size(), 10u);

    /* A narrow range above 65536 ends and covers its values. */
    seen.clear();
    for (int i = 0; i < 2000; i++) {
        uint32_t v = rand_range(100000, 100010);
        ASSERT_GE(v, 100000u);
        ASSERT_LT(v, 100010u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 10u);

    EXPECT_EQ(rand_range(5, 6), 5u);
    EXPECT_LT(rand_range(0, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

/* Uniform over the whole range: values above 65535 occur, and a span of
 * three quarters of 2^32 fills its thirds evenly (plain modulo would put
 * half of all draws into the first third). */
TEST(rand_range, uniform_over_wide_ranges)
{
    srand(12345);
    int high = 0;
    for (int i = 0; i < 1000; i++)
        high += rand_range(0, 100000) >= 65536;
    // 34464 of the 100000 values are 65536 or more, so about 345 hits are expected.
    EXPECT_GT(high, 250);
    EXPECT_LT(high, 450);

    const uint32_t span = 0xC0000000u;
    int thirds[3] = {0, 0, 0};
    const int draws = 30000;
    // The divisor is 0x40000000 and the largest draw 0xBFFFFFFF, so the index stays within 0 to 2.
    for (int i = 0; i < draws; i++)
        thirds[rand_range(0, span) / (span / 3)]++;
    for (int t : thirds) {
        // About 10000 draws are expected per third with a standard deviation near 82, so 600
        // leaves ample room for chance.
        EXPECT_GT(t, draws / 3 - 600);
        EXPECT_LT(t, draws / 3 + 600);
    }
}

TEST(rand_text, str_random)
{
    char buf[16];
    memset(buf, '#', sizeof buf);
    str_random(buf, 1);
    EXPECT_EQ(buf[0], '#');
    rand_seed(99);
    // The size counts the terminator: 9 yields 8 characters, and 1 above leaves the buffer
    // untouched.
    str_random(buf, 9);
    EXPECT_EQ(strlen(buf), 8u);
    for (int i = 0; i < 8; i++)
        EXPECT_TRUE(isalnum((unsigned char)buf[i])) << buf;
}

TEST(rand_text, str_random_class_has_every_class)
{
    rand_seed(1234);
    char buf[8];
    for (int i = 0; i < 300; i++) {
        str_random_class(buf, 3, NULL, RAND_CLASS_DIGIT | RAND_CLASS_LOWER);
        ASSERT_EQ(strlen(buf), 2u);
        EXPECT_TRUE((isdigit(buf[0]) && islower(buf[1])) || (islower(buf[0]) && isdigit(buf[1]))) << buf;
    }
    for (int i = 0; i < 300; i++) {
        // The extra characters count as a class of their own, so three characters leave exactly
        // one place for each of the three classes.
        str_random_class(buf, 4, "!@", RAND_CLASS_UPPER | RAND_CLASS_DIGIT);
        ASSERT_EQ(strlen(buf), 3u);
        EXPECT_TRUE(strpbrk(buf, "!@") && strpbrk(buf, "ABCDEFGHIJKLMNOPQRSTUVWXYZ") &&
                    strpbrk(buf, "0123456789"))
            << buf;
    }
    memset(buf, '#', sizeof buf);
    str_random_class(buf, 1, NULL, RAND_CLASS_DIGIT);
    EXPECT_EQ(buf[0], '#');
    /* Requests that can never be met end instead of spinning. */
    str_random_class(buf, 2, NULL, RAND_CLASS_DIGIT | RAND_CLASS_LOWER | RAND_CLASS_UPPER);
    EXPECT_EQ(strlen(buf), 1u);
    str_random_class(buf, 5, "", 0);
    EXPECT_STREQ(buf, "");
}
