/*
 * crc.cpp - table-driven cyclic redundancy checks.
 *
 * The tables are built at compile time from their polynomials, so they
 * are constant data in the library and need no start-up step.
 */
#include "libpal/hash/crc.h"

#include <array>

/* MSB-first table of polynomial 0x8005 with the two bytes of every entry
 * swapped (entry 1 is 0x0580), so the register can be shifted right. */
static constexpr std::array<uint16_t, 256> crc16_table_make()
{
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t r = (uint16_t)(i << 8);
        for (int b = 0; b < 8; b++)
            r = (r & 0x8000) ? (uint16_t)((r << 1) ^ 0x8005) : (uint16_t)(r << 1);
        t[i] = (uint16_t)((r << 8) | (r >> 8));
    }
    return t;
}

static constexpr std::array<uint16_t, 256> crc16_table = crc16_table_make();
static_assert(crc16_table[1] == 0x0580);

uint16_t hash_crc16(const void *data, size_t len, uint16_t init)
{
    const uint8_t *p = (const uint8_t *)data;
    uint16_t r = init;

    for (size_t i = 0; i < len; i++)
        r = (uint16_t)(crc16_table[(r ^ p[i]) & 0xFF] ^ (r >> 8));
    return r;
}
