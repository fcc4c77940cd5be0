/*
 * crc.cpp - table-driven cyclic redundancy checks.
 *
 * The tables are built at compile time from their polynomials, so they
 * are constant data in the library and need no start-up step. Their
 * second entries (0x07, 0x0580, 0x77073096, 0x7AD870C830358979) are
 * checked at compile time.
 */
#include "libpal/hash/crc.h"

#include <stdio.h>

#include <array>

#include "libpal/os/os_exe.h"

namespace {

/* MSB-first table of an 8-bit polynomial. */
constexpr std::array<uint8_t, 256> crc8_table(uint8_t poly)
{
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint8_t r = (uint8_t)i;
        for (int k = 0; k < 8; k++)
            r = (r & 0x80) ? (uint8_t)((r << 1) ^ poly) : (uint8_t)(r << 1);
        t[i] = r;
    }
    return t;
}

/* MSB-first table of a 16-bit polynomial with the bytes of each entry
 * swapped, for a register kept in swapped form. */
constexpr std::array<uint16_t, 256> crc16_swapped_table(uint16_t poly)
{
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t r = (uint16_t)(i << 8);
        for (int k = 0; k < 8; k++)
            r = (r & 0x8000) ? (uint16_t)((r << 1) ^ poly) : (uint16_t)(r << 1);
        t[i] = (uint16_t)((r << 8) | (r >> 8));
    }
    return t;
}

/* Reflected table of a polynomial given in reversed form. */
template <typename T>
constexpr std::array<T, 256> crc_reflected_table(T rpoly)
{
    std::array<T, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        T r = (T)i;
        for (int k = 0; k < 8; k++)
            r = (r & 1) ? (T)((r >> 1) ^ rpoly) : (T)(r >> 1);
        t[i] = r;
    }
    return t;
}

constexpr auto table8 = crc8_table(0x07);

/* Slicing tables of CRC-8: slice8[k][x] is the register after byte x
 * followed by k zero bytes, so eight bytes are taken with eight
 * independent look-ups instead of a chain of eight. */
constexpr std::array<std::array<uint8_t, 256>, 8> crc8_slices(void)
{
    std::array<std::array<uint8_t, 256>, 8> t{};
    t[0] = table8;
    for (int k = 1; k < 8; k++)
        for (unsigned i = 0; i < 256; i++)
            t[k][i] = table8[t[k - 1][i]];
    return t;
}
constexpr auto slice8 = crc8_slices();
constexpr auto table16 = crc16_swapped_table(0x8005);
constexpr auto table32 = crc_reflected_table<uint32_t>(0xEDB88320u);
constexpr auto table64 = crc_reflected_table<uint64_t>(0x95AC9329AC4BC9B5ull);

static_assert(table8[1] == 0x07);
static_assert(table16[1] == 0x0580);
static_assert(table32[1] == 0x77073096u);
static_assert(table64[1] == 0x7AD870C830358979ull);

} // namespace

uint8_t hash_crc8(const void *data, size_t len, uint8_t init)
{
    if (!OS_ASSERT("pal", data))
        return 0;
    const uint8_t *p = (const uint8_t *)data;
    uint8_t r = init;
    size_t i = 0;
    for (; i + 8 <= len; i += 8)
        r = slice8[7][p[i] ^ r] ^ slice8[6][p[i + 1]] ^ slice8[5][p[i + 2]] ^
            slice8[4][p[i + 3]] ^ slice8[3][p[i + 4]] ^ slice8[2][p[i + 5]] ^
            slice8[1][p[i + 6]] ^ slice8[0][p[i + 7]];
    for (; i < len; i++)
        r = table8[p[i] ^ r];
    return r;
}

uint16_t hash_crc16(const void *data, size_t len, uint16_t init)
{
    const uint8_t *p = (const uint8_t *)data;
    uint16_t r = init;
    for (size_t i = 0; i < len; i++)
        r = (uint16_t)(table16[(r ^ p[i]) & 0xFF] ^ (r >> 8));
    return r;
}

uint32_t hash_crc32(const void *data, size_t len, uint32_t init)
{
    const uint8_t *p = (const uint8_t *)data;
    uint32_t r = ~init;
    for (size_t i = 0; i < len; i++)
        r = table32[(p[i] ^ r) & 0xFF] ^ (r >> 8);
    return ~r;
}

uint64_t hash_crc64(const void *data, size_t len, uint64_t init)
{
    const uint8_t *p = (const uint8_t *)data;
    uint64_t r = init;
    for (size_t i = 0; i < len; i++)
        r = table64[(p[i] ^ r) & 0xFF] ^ (r >> 8);
    return r;
}

const char *hash_crc32_str(const void *data, size_t len)
{
    static thread_local char buf[9];
    snprintf(buf, sizeof buf, "%x", (unsigned)hash_crc32(data, len, 0));
    return buf;
}
