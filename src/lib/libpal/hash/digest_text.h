/* digest_text.h - the saved-state text, the start, the block feeding and
 * the final padding shared by the SHA-1 and MD5 contexts.
 *
 * A state is written as comma-separated lower-case hex items without
 * padding: the state words, the low and the high bit-count word, then the
 * 64 bytes of the block buffer one by one.
 */
#ifndef LIBPAL_HASH_DIGEST_TEXT_H
#define LIBPAL_HASH_DIGEST_TEXT_H

#include <stddef.h>
#include <stdint.h>

/* Writes nstate state words, the two count words and the 64 buffer bytes
 * into out (cut, with an assertion line, when out is too small). 0. */
int digest_state_str(const uint32_t *state, unsigned nstate, const uint32_t count[2],
                     const uint8_t buffer[64], char *out, size_t size);

/* Reads a text of exactly nstate + 2 + 64 items into the three parts; the
 * buffer bytes keep the low 8 bits of their items. -1, with nothing
 * changed, when the number of items differs. */
int digest_state_load(uint32_t *state, unsigned nstate, uint32_t count[2],
                      uint8_t buffer[64], const char *text);


/* One 64-byte block of a Merkle-Damgard digest (MD5, SHA-1). */
typedef void (*digest_block_proc)(uint32_t *state, const uint8_t *block);

/* Feeds len bytes to a digest whose bit count is count[0..1] (low, high) and
 * whose partial block waits in buffer: full blocks go through transform. */
void digest_update(uint32_t *state, uint32_t count[2], uint8_t buffer[64],
                   const void *data, uint32_t len, digest_block_proc transform);

/* Starts such a digest: the first nstate words of iv into state, the bit
 * count and the block buffer cleared. */
void digest_init(uint32_t *state, const uint32_t *iv, unsigned nstate, uint32_t count[2],
                 uint8_t buffer[64]);

/* Ends the message of such a digest: the byte 0x80, zeros up to 56 bytes
 * into a block, then the 64-bit bit count taken before this call, all fed
 * through digest_update; then the nstate state words into out (4 * nstate
 * bytes). Count and words are written big-endian when big_endian is set
 * (SHA-1), else little-endian (MD5). */
void digest_final(uint32_t *state, unsigned nstate, uint32_t count[2], uint8_t buffer[64],
                  int big_endian, digest_block_proc transform, uint8_t *out);

#endif
