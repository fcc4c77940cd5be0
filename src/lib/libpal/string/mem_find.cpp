/* mem_find.cpp - byte pattern search: Sunday's Quick Search, wildcard masks
 * and hex pattern texts. */
#include "libpal/string/mem_find.h"

#include <stdint.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/string/str_hex.h"

// Finds the first place where a byte pattern occurs in a memory block and returns a pointer into
// that block. Exact patterns skip ahead with a shift table, while masked ones are tried at each
// offset in turn. The hex and text searches turn their argument into bytes and a length, then hand
// over to one of these two.
void *mem_find_pattern(const void *mem, size_t len, const void *pat, size_t plen)
{
    const uint8_t *m = (const uint8_t *)mem, *p = (const uint8_t *)pat;
    if (m == NULL || p == NULL || plen == 0 || plen > len)
        return NULL;
    size_t shift[256];
    for (size_t i = 0; i < 256; i++)
        shift[i] = plen + 1;
    // Later positions overwrite earlier ones, so a repeated byte keeps its smallest shift. For
    // "abca" that gives a 1, c 2, b 3 and 5 for other bytes; keeping 4 for a could jump over a
    // match.
    for (size_t i = 0; i < plen; i++)
        shift[p[i]] = plen - i;
    size_t s = 0;
    for (;;) {
        if (memcmp(m + s, p, plen) == 0)
            return (void *)(m + s);
        /* The byte after the window decides the move; past the last
         * window there is none to read. */
        if (s + plen >= len)
            return NULL;
        s += shift[m[s + plen]];
        if (s + plen > len)
            return NULL;
    }
}

void *mem_find_mask(const void *mem, size_t len, const void *pat, size_t plen, const char *mask)
{
    const uint8_t *m = (const uint8_t *)mem, *p = (const uint8_t *)pat;
    if (mask == NULL)
        return mem_find_pattern(mem, len, pat, plen);
    if (m == NULL || p == NULL || plen == 0 || plen > len)
        return NULL;
    // The shift table knows nothing of wildcards and could skip a match, so the window moves one
    // byte at a time.
    for (size_t s = 0; s + plen <= len; s++) {
        size_t i = 0;
        while (i < plen && (mask[i] == '?' || m[s + i] == p[i]))
            i++;
        if (i == plen)
            return (void *)(m + s);
    }
    return NULL;
}

void *mem_find_hexpattern(const void *mem, size_t len, const char *hex)
{
    if (hex == NULL)
        return NULL;
    void *hit = NULL;
    if (strchr(hex, '?') != NULL) {
        // Both start as NULL so that the frees below get a defined pointer even if the decoder
        // sets neither.
        uint8_t *pattern = NULL;
        char *mask = NULL;
        int n = 0;
        if (str_pcthex_decode_dup(hex, &pattern, &n, &mask) >= 1)
            hit = mem_find_mask(mem, len, pattern, (size_t)n, mask);
        os_free(pattern);
        os_free(mask);
        return hit;
    }
    size_t n = 0;
    uint8_t *pattern = str_hex2bin_dup(hex, &n);
    if (pattern != NULL && n >= 1)
        hit = mem_find_pattern(mem, len, pattern, n);
    os_free(pattern);
    return hit;
}

void *mem_find_str(const void *mem, size_t len, const char *text)
{
    if (text == NULL)
        return NULL;
    return mem_find_pattern(mem, len, text, strlen(text));
}
