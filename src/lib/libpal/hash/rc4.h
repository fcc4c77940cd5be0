/* rc4.h - the RC4 stream cipher.
 *
 * rc4_crypt starts its indices i and j at 0 on every call while the
 * permutation carries over, so one call after rc4_init is plain RC4; every
 * user keys a state afresh for each message. Not for new cryptographic use:
 * it serves the zlx packet format and the login library's enciphered texts.
 */
#ifndef LIBPAL_HASH_RC4_H
#define LIBPAL_HASH_RC4_H

#include <stddef.h>
#include <stdint.h>

typedef struct rc4_state {
    uint8_t S[256];
    uint8_t i, j;   /* set to 0 by rc4_init; rc4_crypt keeps its own */
} rc4_state;

/* The RC4 key schedule over key. Only the first 256 bytes of a longer key
 * are used; a key of length 0 leaves the identity permutation. */
void rc4_init(rc4_state *st, const void *key, size_t keylen);

/* XORs the keystream with len bytes of in into out (which may be in). */
void rc4_crypt(rc4_state *st, const void *in, void *out, size_t len);

#endif
