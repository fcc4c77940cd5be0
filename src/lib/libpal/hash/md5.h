/* md5.h - MD5 message digest (RFC 1321).
 *
 * The context is a plain record owned by the caller; finishing a digest
 * wipes it to zeros. Like SHA-1, an unfinished state can be saved as text
 * and loaded again.
 */
#ifndef LIBPAL_HASH_MD5_H
#define LIBPAL_HASH_MD5_H

#include <stddef.h>
#include <stdint.h>

#define HASH_MD5_SIZE 16

typedef struct hash_md5_ctx {
    uint32_t state[4];
    uint32_t count[2];   /* message length in bits, low word first */
    uint8_t buffer[64];  /* the block being filled */
} hash_md5_ctx;

/* Initial state, counts and buffer 0. */
void hash_md5_init(hash_md5_ctx *ctx);

/* Feeds len bytes of data. */
void hash_md5_update(hash_md5_ctx *ctx, const void *data, uint32_t len);

/* Pads the message, writes the 16-byte digest and wipes the context. */
void hash_md5_final(hash_md5_ctx *ctx, uint8_t out[HASH_MD5_SIZE]);

/* One-shot digest of len bytes. */
void hash_md5(const void *data, uint32_t len, uint8_t out[HASH_MD5_SIZE]);

/* The digest of the characters of text (terminator excluded) as 32
 * lower-case hex digits in out (at least 33 bytes). An empty or NULL text
 * gives an empty out. Returns out. */
char *hash_md5_str(const char *text, char *out);

/* Digest of a whole file. Returns 0, or -1 when the file cannot be read or
 * is empty. */
int hash_md5_file(const char *path, uint8_t out[HASH_MD5_SIZE]);

/* hash_md5_file as 32 lower-case hex digits in out (at least 33 bytes).
 * out is emptied first; returns 0, or hash_md5_file's negative result. */
int hash_md5_file_str(const char *path, char *out);

/* The state as 70 comma-separated hex items: four state words, the low and
 * the high count word, the 64 buffer bytes. Returns 0. */
int hash_md5_state_str(const hash_md5_ctx *ctx, char *out, size_t size);

/* Loads a state written by hash_md5_state_str. Returns 0, or -1 (context
 * unchanged) when the text does not hold exactly 70 items. */
int hash_md5_state_load(hash_md5_ctx *ctx, const char *text);

#endif
