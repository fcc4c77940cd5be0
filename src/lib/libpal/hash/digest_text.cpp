/* digest_text.cpp - block feeding shared by MD5 and SHA-1, and saving and loading an unfinished digest as text. */
#include "libpal/hash/digest_text.h"

#include <stdlib.h>
#include <string.h>

#include "libpal/string/str_safe.h"

// Runs the parts of a block digest that do not depend on its compression step, which arrives as a
// callback. The caller owns the state words, the two-word bit count and the partial block;
// digest_init or digest_state_load must fill them before digest_update runs. digest_final pads by
// calling digest_update itself, then stores the state words. The text functions carry the same
// three parts out as hex and back, so a digest can stop and resume.
int digest_state_str(const uint32_t *state, unsigned nstate, const uint32_t count[2],
                     const uint8_t buffer[64], char *out, size_t size)
{
    if (!out || size == 0)
        return 0;
    out[0] = '\0';
    for (unsigned i = 0; i < nstate; i++)
        strcat_printf(out, size, "%x,", (unsigned)state[i]);
    strcat_printf(out, size, "%x,", (unsigned)count[0]);
    strcat_printf(out, size, "%x,", (unsigned)count[1]);
    for (unsigned i = 0; i < 64; i++)
        strcat_printf(out, size, "%x,", (unsigned)buffer[i]);
    size_t len = strlen(out);
    if (len > 0)
        out[len - 1] = '\0';
    return 0;
}

int digest_state_load(uint32_t *state, unsigned nstate, uint32_t count[2],
                      uint8_t buffer[64], const char *text)
{
    enum { MAX_ITEMS = 5 + 2 + 64 };
    unsigned want = nstate + 2 + 64;
    if (!text || want > MAX_ITEMS)
        return -1;

    /* Items are the pieces between commas, empty ones included. */
    unsigned items = 1;
    for (const char *p = text; *p; p++)
        if (*p == ',')
            items++;
    // Checked before any output is written, so a wrong item count leaves the caller's digest
    // untouched.
    if (items != want)
        return -1;

    uint32_t v[MAX_ITEMS];
    const char *p = text;
    for (unsigned i = 0; i < want; i++) {
        v[i] = (uint32_t)strtoul(p, NULL, 16);
        const char *comma = strchr(p, ',');
        p = comma ? comma + 1 : p + strlen(p);
    }
    for (unsigned i = 0; i < nstate; i++)
        state[i] = v[i];
    count[0] = v[nstate];
    count[1] = v[nstate + 1];
    for (unsigned i = 0; i < 64; i++)
        buffer[i] = (uint8_t)v[nstate + 2 + i];
    return 0;
}

void digest_update(uint32_t *state, uint32_t count[2], uint8_t buffer[64],
                   const void *data, uint32_t len, digest_block_proc transform)
{
    if (len == 0)
        return;
    const uint8_t *p = (const uint8_t *)data;
    // The count is in bits: 520 bits are 65 bytes, so 1 byte waits in buffer.
    uint32_t used = (count[0] >> 3) & 63;

    uint32_t bits = len << 3;
    count[0] += bits;
    // An unsigned sum smaller than its addend has wrapped, so carry into the high word.
    if (count[0] < bits)
        count[1]++;
    // These are the top three bits of len that the shift by 3 pushed out.
    count[1] += len >> 29;

    uint32_t i = 0;
    if (used + len >= 64) {
        i = 64 - used;
        memcpy(buffer + used, p, i);
        transform(state, buffer);
        // Whole blocks are read straight from the input. With used 10 and len 150, 54 bytes
        // complete the buffer, one block starts at 54, and 32 bytes are left to store.
        for (; i + 63 < len; i += 64)
            transform(state, p + i);
        used = 0;
    }
    memcpy(buffer + used, p + i, len - i);
}

void digest_init(uint32_t *state, const uint32_t *iv, unsigned nstate, uint32_t count[2],
                 uint8_t buffer[64])
{
    memcpy(state, iv, nstate * sizeof(*state));
    count[0] = count[1] = 0;
    memset(buffer, 0, 64);
}

/* v into the four bytes at p in the given byte order. */
static void digest_store32(uint8_t *p, uint32_t v, int big_endian)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (big_endian ? 24 - 8 * i : 8 * i));
}

void digest_final(uint32_t *state, unsigned nstate, uint32_t count[2], uint8_t buffer[64],
                  int big_endian, digest_block_proc transform, uint8_t *out)
{
    static const uint8_t pad[64] = {0x80};
    uint32_t used = (count[0] >> 3) & 63;
    // Leaves exactly 8 bytes for the length: used 55 gives 1 byte of padding, used 56 gives 64 and
    // spills into another block.
    uint32_t padlen = (used < 56) ? 56 - used : 120 - used;
    uint8_t length[8];

    /* the low count word comes first in little-endian order */
    digest_store32(length, count[big_endian ? 1 : 0], big_endian);
    digest_store32(length + 4, count[big_endian ? 0 : 1], big_endian);
    // length had to be filled before this call, because feeding the padding advances count.
    digest_update(state, count, buffer, pad, padlen, transform);
    digest_update(state, count, buffer, length, 8, transform);
    for (unsigned i = 0; i < nstate; i++)
        digest_store32(out + 4 * i, state[i], big_endian);
}
