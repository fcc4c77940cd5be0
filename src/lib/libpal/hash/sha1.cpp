/* sha1.cpp - SHA-1 over a caller-owned context.
 *
 * Blocks of 64 bytes are collected in the context's buffer and compressed
 * into the five state words; the bit count is kept in two 32-bit words so
 * that a saved state has a fixed shape.
 */
#include "libpal/hash/sha1.h"

#include <string.h>

#include "libpal/hash/digest_text.h"

// Computes SHA-1 by supplying its compression step, five start words and big-endian order to the
// shared digest routines. hash_sha1_update passes data through digest_update, which calls
// sha1_transform for each full block and keeps the remainder in the context. Initialise or load a
// context before feeding it; hash_sha1_final wipes it, so reuse needs a new start.
static inline uint32_t rol32(uint32_t v, int n)
{
    return (v << n) | (v >> (32 - n));
}

static inline uint32_t load_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* Compresses one 64-byte block into the state. */
static void sha1_transform(uint32_t state[5], const uint8_t block[64])
{
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = load_be32(block + 4 * i);
    // Stretches 16 message words to 80, each built from earlier ones: w[16] comes from w[13],
    // w[8], w[2] and w[0].
    for (int i = 16; i < 80; i++)
        w[i] = rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            // Majority function: a result bit is set when at least two of b, c and d have it set.
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // Must be computed before the shifts below, as it needs the old a and e.
        uint32_t t = rol32(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = t;
    }
    // Adds the block's result to the incoming state, so every earlier block affects the digest.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    // The schedule is derived from the message, so it is cleared in a way the optimiser keeps.
    explicit_bzero(w, sizeof w);
}

void hash_sha1_init(hash_sha1_ctx *ctx)
{
    static const uint32_t iv[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    digest_init(ctx->state, iv, 5, ctx->count, ctx->buffer);
}

void hash_sha1_update(hash_sha1_ctx *ctx, const void *data, uint32_t len)
{
    digest_update(ctx->state, ctx->count, ctx->buffer, data, len, sha1_transform);
}

void hash_sha1_final(hash_sha1_ctx *ctx, uint8_t out[HASH_SHA1_SIZE])
{
    // The 1 selects big-endian for both the length field and the digest words.
    digest_final(ctx->state, 5, ctx->count, ctx->buffer, 1, sha1_transform, out);
    explicit_bzero(ctx, sizeof *ctx);
}

void hash_sha1(const void *data, uint32_t len, uint8_t out[HASH_SHA1_SIZE])
{
    hash_sha1_ctx ctx;
    hash_sha1_init(&ctx);
    hash_sha1_update(&ctx, data, len);
    hash_sha1_final(&ctx, out);
}

int hash_sha1_state_str(const hash_sha1_ctx *ctx, char *out, size_t size)
{
    return digest_state_str(ctx->state, 5, ctx->count, ctx->buffer, out, size);
}

int hash_sha1_state_load(hash_sha1_ctx *ctx, const char *text)
{
    // The 5 makes the expected count 71 items, so a 70-item MD5 state is refused.
    return digest_state_load(ctx->state, 5, ctx->count, ctx->buffer, text);
}
