/*
 * Checks the 8, 16, 32 and 64 bit CRC functions against known answers, against themselves with the
 * input split in two, and against slow bitwise versions defined here. The third argument of each
 * function is both the initial value and the running CRC, so the result for one piece is handed to
 * the call for the next. The bitwise versions must keep the same register conventions, or the
 * comparisons with nonzero initial values would fail.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "libpal/hash/crc.h"

/* Check values of the published algorithm, the swapped initial value and
 * piecewise continuation. */
TEST(crc_crc16, check_values)
{
    const char *s = "123456789";
    EXPECT_EQ(hash_crc16(s, 9, 0), 0xE8FE);
    EXPECT_EQ(hash_crc16(s, 9, 0x1234), 0x026D);
    EXPECT_EQ(hash_crc16(s, 0, 0), 0);
    EXPECT_EQ(hash_crc16(s, 0, 0xBEEF), 0xBEEF);
    // Cuts 0 and 9 make one piece empty, which works because an empty input returns its initial
    // value unchanged.
    for (size_t cut = 0; cut <= 9; cut++) {
        uint16_t a = hash_crc16(s, cut, 0);
        EXPECT_EQ(hash_crc16(s + cut, 9 - cut, a), 0xE8FE) << cut;
    }
}

#include <vector>

#include "common/log_capture.h"

namespace {

/* Bit-at-a-time references of the four published algorithms, in the
 * register forms the library uses. */
uint8_t ref_crc8(const uint8_t *p, size_t n, uint8_t r)
{
    for (size_t i = 0; i < n; i++) {
        r ^= p[i];
        // Bits leave at the top, and the polynomial is folded in when a 1 leaves. From register 0,
        // byte 0x01 shifts seven times to 0x80, and the eighth step gives 0x07.
        for (int k = 0; k < 8; k++)
            r = (r & 0x80) ? (uint8_t)((r << 1) ^ 0x07) : (uint8_t)(r << 1);
    }
    return r;
}

uint16_t ref_crc16_swapped(const uint8_t *p, size_t n, uint16_t init)
{
    // The register holds the value with its two bytes exchanged: 0x1234 starts as 0x3412. The same
    // exchange on return undoes this, so a returned CRC can be passed back in.
    uint16_t r = (uint16_t)((init << 8) | (init >> 8));
    for (size_t i = 0; i < n; i++) {
        r ^= (uint16_t)(p[i] << 8);
        for (int k = 0; k < 8; k++)
            r = (r & 0x8000) ? (uint16_t)((r << 1) ^ 0x8005) : (uint16_t)(r << 1);
    }
    return (uint16_t)((r << 8) | (r >> 8));
}

uint32_t ref_crc32(const uint8_t *p, size_t n, uint32_t init)
{
    // Inverted on entry and again on return. Initial value 0 therefore starts from all ones, and
    // the two inversions cancel between pieces.
    uint32_t r = ~init;
    for (size_t i = 0; i < n; i++) {
        r ^= p[i];
        for (int k = 0; k < 8; k++)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    return ~r;
}

uint64_t ref_crc64(const uint8_t *p, size_t n, uint64_t r)
{
    for (size_t i = 0; i < n; i++) {
        // This register is not inverted at either end, and bits leave at the low end, so the byte
        // enters there.
        r ^= p[i];
        for (int k = 0; k < 8; k++)
            r = (r & 1) ? (r >> 1) ^ 0x95AC9329AC4BC9B5ull : r >> 1;
    }
    return r;
}

std::vector<uint8_t> pseudo_bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        // The low byte of this generator repeats after 256 steps, so higher bits are taken. The
        // fixed seed gives the same data on each run.
        b = (uint8_t)(x >> 16);
    }
    return v;
}

} // namespace

TEST(crc_all, check_values_and_empty_input)
{
    const char *s = "123456789";
    EXPECT_EQ(hash_crc8(s, 9, 0), 0xF4);
    EXPECT_EQ(hash_crc32(s, 9, 0), 0xCBF43926u);
    EXPECT_EQ(hash_crc64(s, 9, 0), 0xE9C6D914C4B8D9CAull);
    EXPECT_EQ(hash_crc32("The quick brown fox jumps over the lazy dog", 43, 0), 0x414FA339u);

    EXPECT_EQ(hash_crc8(s, 0, 0x5A), 0x5A);
    EXPECT_EQ(hash_crc32(s, 0, 0xDEADBEEF), 0xDEADBEEFu);
    EXPECT_EQ(hash_crc64(s, 0, 0x1122334455667788ull), 0x1122334455667788ull);
}

TEST(crc_all, piecewise_equals_whole)
{
    const char *s = "123456789";
    for (size_t cut = 0; cut <= 9; cut++) {
        EXPECT_EQ(hash_crc8(s + cut, 9 - cut, hash_crc8(s, cut, 0)), 0xF4) << cut;
        EXPECT_EQ(hash_crc32(s + cut, 9 - cut, hash_crc32(s, cut, 0)), 0xCBF43926u) << cut;
        EXPECT_EQ(hash_crc64(s + cut, 9 - cut, hash_crc64(s, cut, 0)), 0xE9C6D914C4B8D9CAull) << cut;
    }
}

/* The tables against bit-at-a-time references over every byte value, many
 * lengths and nonzero initial values. */
TEST(crc_all, tables_match_bitwise_reference)
{
    std::vector<uint8_t> d = pseudo_bytes(1024);
    for (size_t n : {1u, 2u, 7u, 64u, 255u, 256u, 1000u}) {
        // The casts below narrow these values: for CRC-8, 0x1234 becomes 0x34 and the last one
        // 0xFF.
        for (uint64_t init : {0ull, 0x1234ull, 0xFFFFFFFFFFFFFFFFull}) {
            EXPECT_EQ(hash_crc8(d.data(), n, (uint8_t)init), ref_crc8(d.data(), n, (uint8_t)init));
            EXPECT_EQ(hash_crc16(d.data(), n, (uint16_t)init),
                      ref_crc16_swapped(d.data(), n, (uint16_t)init));
            EXPECT_EQ(hash_crc32(d.data(), n, (uint32_t)init), ref_crc32(d.data(), n, (uint32_t)init));
            EXPECT_EQ(hash_crc64(d.data(), n, init), ref_crc64(d.data(), n, init));
        }
    }
    uint8_t all[256];
    for (int i = 0; i < 256; i++)
        all[i] = (uint8_t)i;
    EXPECT_EQ(hash_crc32(all, 256, 0), ref_crc32(all, 256, 0));
    EXPECT_EQ(hash_crc64(all, 256, 0), ref_crc64(all, 256, 0));
}

TEST(crc_all, crc8_null_data_asserts)
{
    log_capture cap;
    // Null data with a nonzero length logs the assertion and returns 0, not the initial value
    // 0x33; the process goes on.
    EXPECT_EQ(hash_crc8(NULL, 4, 0x33), 0);
    EXPECT_TRUE(cap.has("expr[data]: assert failed\n")) << cap.text();
}

TEST(crc_all, crc32_text_form)
{
    EXPECT_STREQ(hash_crc32_str("123456789", 9), "cbf43926");
    /* A CRC below 0x10000000 has no leading zeros. */
    for (uint32_t i = 0;; i++) {
        uint32_t c = hash_crc32(&i, sizeof i, 0);
        if (c >= 0x10000000u)
            continue;
        char want[9];
        snprintf(want, sizeof want, "%x", c);
        EXPECT_STREQ(hash_crc32_str(&i, sizeof i), want);
        EXPECT_LT(strlen(want), 8u);
        break;
    }
}
