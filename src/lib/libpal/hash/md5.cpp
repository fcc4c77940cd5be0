/* md5.cpp - MD5 over a caller-owned context, with hex and file forms.
 *
 * Same shape as the SHA-1 code: 64-byte blocks collected in the context,
 * a bit count in two 32-bit words, the context wiped when finished.
 */
#include "libpal/hash/md5.h"

#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/hash/digest_text.h"
#include "libpal/os/os_file3.h"
#include "libpal/string/str_hex.h"

// Computes MD5 by supplying its compression step, start values and little-endian order to the
// shared digest routines. Data passes from hash_md5_update through digest_update into
// md5_transform, one 64-byte block at a time, and the context holds everything between calls. A
// context must be initialised or loaded before it is fed, and again after hash_md5_final, which
// wipes it. The one-shot, text and file forms all go through hash_md5, which uses a context on its
// own stack.
static inline uint32_t rol32(uint32_t v, int n)
{
    // n must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; the shift
    // table holds 4 to 23.
    return (v << n) | (v >> (32 - n));
}

static inline uint32_t load_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* Per-round shift amounts and the sine-derived constants of RFC 1321. */
static const int md5_shift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

static const uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

/* Compresses one 64-byte block into the state. */
static void md5_transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t m[16];
    // Assembling words byte by byte gives the same result on any host byte order and needs no
    // alignment of block.
    for (int i = 0; i < 16; i++)
        m[i] = load_le32(block + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        // Each group of 16 steps has its own mixing function and its own order of message words.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // The odd multiplier makes g visit each of the 16 words once per group: i = 16, 17, 18
            // give 1, 6, 11.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        uint32_t t = d;
        d = c;
        c = b;
        // Reads the old a and b, so a may only be overwritten afterwards, with the d saved in t.
        b = b + rol32(a + f + md5_k[i] + m[g], md5_shift[i]);
        a = t;
    }
    // Adding to the previous state, not replacing it, chains each block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    // m holds message words; explicit_bzero is used because a plain memset of a dying local may be
    // optimised away.
    explicit_bzero(m, sizeof m);
}

void hash_md5_init(hash_md5_ctx *ctx)
{
    static const uint32_t iv[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    digest_init(ctx->state, iv, 4, ctx->count, ctx->buffer);
}

void hash_md5_update(hash_md5_ctx *ctx, const void *data, uint32_t len)
{
    digest_update(ctx->state, ctx->count, ctx->buffer, data, len, md5_transform);
}

void hash_md5_final(hash_md5_ctx *ctx, uint8_t out[HASH_MD5_SIZE])
{
    // The 0 selects little-endian output. The digest must reach out before the wipe below clears
    // the state.
    digest_final(ctx->state, 4, ctx->count, ctx->buffer, 0, md5_transform, out);
    explicit_bzero(ctx, sizeof *ctx);
}

void hash_md5(const void *data, uint32_t len, uint8_t out[HASH_MD5_SIZE])
{
    hash_md5_ctx ctx;
    hash_md5_init(&ctx);
    hash_md5_update(&ctx, data, len);
    hash_md5_final(&ctx, out);
}

char *hash_md5_str(const char *text, char *out)
{
    // Empty text returns before hashing, so the result is an empty string and not the MD5 of zero
    // bytes.
    if (!text || !*text) {
        out[0] = '\0';
        return out;
    }
    uint8_t digest[HASH_MD5_SIZE];
    hash_md5(text, (uint32_t)strlen(text), digest);
    // The size covers 32 digits and the terminator.
    str_bin2hex_lower(digest, HASH_MD5_SIZE, out, 2 * HASH_MD5_SIZE + 1);
    return out;
}

int hash_md5_file(const char *path, uint8_t out[HASH_MD5_SIZE])
{
    size_t len = 0;
    // A NULL path takes the same failure exit as a load that returns NULL, and out is then left
    // unwritten.
    uint8_t *data = path ? (uint8_t *)os_file_load0(path, &len) : NULL;
    if (!data)
        return -1;
    hash_md5(data, (uint32_t)len, out);
    // The loaded buffer belongs to this function and is no longer needed once the digest is taken.
    os_free(data);
    return 0;
}

int hash_md5_file_str(const char *path, char *out)
{
    out[0] = '\0';
    uint8_t digest[HASH_MD5_SIZE];
    int rc = hash_md5_file(path, digest);
    // On failure digest was never filled, so it must not be formatted; out stays empty.
    if (rc < 0)
        return rc;
    str_bin2hex_lower(digest, HASH_MD5_SIZE, out, 2 * HASH_MD5_SIZE + 1);
    return 0;
}

int hash_md5_state_str(const hash_md5_ctx *ctx, char *out, size_t size)
{
    return digest_state_str(ctx->state, 4, ctx->count, ctx->buffer, out, size);
}

int hash_md5_state_load(hash_md5_ctx *ctx, const char *text)
{
    // A successful load sets state, count and buffer, so no hash_md5_init is needed before further
    // updates.
    return digest_state_load(ctx->state, 4, ctx->count, ctx->buffer, text);
}
