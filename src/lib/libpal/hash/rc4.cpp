/* rc4.cpp - RC4 key schedule and output loop. */
#include "libpal/hash/rc4.h"

// Turns a key into a permutation of the 256 byte values, then XORs data with bytes picked from it.
// rc4_crypt keeps swapping entries as it runs, so decrypting needs a state freshly keyed with the
// same key.
void rc4_init(rc4_state *st, const void *key, size_t keylen)
{
    const uint8_t *k = (const uint8_t *)key;
    for (int n = 0; n < 256; n++)
        st->S[n] = (uint8_t)n;
    st->i = st->j = 0;
    if (keylen == 0)
        return;
    if (keylen > 256)
        keylen = 256;
    uint8_t j = 0;
    for (int n = 0; n < 256; n++) {
        // Short keys repeat through the modulo, which the early return protects from a zero
        // keylen.
        j = (uint8_t)(j + st->S[n] + k[n % keylen]);
        uint8_t t = st->S[n];
        st->S[n] = st->S[j];
        st->S[j] = t;
    }
}

void rc4_crypt(rc4_state *st, const void *in, void *out, size_t len)
{
    const uint8_t *src = (const uint8_t *)in;
    uint8_t *dst = (uint8_t *)out;
    uint8_t i = 0, j = 0;
    for (size_t n = 0; n < len; n++) {
        i = (uint8_t)(i + 1);
        j = (uint8_t)(j + st->S[i]);
        uint8_t t = st->S[i];
        st->S[i] = st->S[j];
        st->S[j] = t;
        dst[n] = src[n] ^ st->S[(uint8_t)(st->S[i] + st->S[j])];
    }
}
