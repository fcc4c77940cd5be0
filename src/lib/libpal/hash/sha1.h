/* sha1.h - SHA-1 message digest (FIPS 180-4).
 *
 * The context is a plain record owned by the caller. Finishing a digest
 * wipes the whole context to zeros. The state of an unfinished digest can
 * be saved as text and loaded into another context, which then continues
 * to the same digest.
 */
#ifndef LIBPAL_HASH_SHA1_H
#define LIBPAL_HASH_SHA1_H

#include <stddef.h>
#include <stdint.h>

#define HASH_SHA1_SIZE 20

typedef struct hash_sha1_ctx {
    uint32_t state[5];
    uint32_t count[2];   /* message length in bits, low word first */
    uint8_t buffer[64];  /* the block being filled */
} hash_sha1_ctx;

/* Initial state, counts 0 (and an empty block buffer). */
void hash_sha1_init(hash_sha1_ctx *ctx);

/* Feeds len bytes of data. */
void hash_sha1_update(hash_sha1_ctx *ctx, const void *data, uint32_t len);

/* Pads the message, writes the 20-byte big-endian digest into out and
 * wipes the context. */
void hash_sha1_final(hash_sha1_ctx *ctx, uint8_t out[HASH_SHA1_SIZE]);

/* One-shot digest of len bytes. */
void hash_sha1(const void *data, uint32_t len, uint8_t out[HASH_SHA1_SIZE]);

/* Writes the state as 71 comma-separated lower-case hex items: the five
 * state words, the low and the high count word, the 64 buffer bytes. The
 * text is cut (with an assertion line) when out is too small. Returns 0. */
int hash_sha1_state_str(const hash_sha1_ctx *ctx, char *out, size_t size);

/* Loads a state written by hash_sha1_state_str. Returns 0, or -1 (context
 * unchanged) when the text does not hold exactly 71 items. Items are read
 * as base-16 numbers ("0x" accepted, anything else gives 0). */
int hash_sha1_state_load(hash_sha1_ctx *ctx, const char *text);

#endif
