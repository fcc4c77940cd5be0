/* mem_find.cpp - byte pattern search: Sunday's Quick Search, wildcard masks
 * and hex pattern texts. */
#include "libpal/string/mem_find.h"

#include <stdint.h>
#include <string.h>

#include "libpal/env/malloc.h"

void *mem_find_pattern(const void *mem, size_t len, const void *pat, size_t plen)
{
    const uint8_t *m = (const uint8_t *)mem, *p = (const uint8_t *)pat;
    if (m == NULL || p == NULL || plen == 0 || plen > len)
        return NULL;
    size_t shift[256];
    for (size_t i = 0; i < 256; i++)
        shift[i] = plen + 1;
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
    for (size_t s = 0; s + plen <= len; s++) {
        size_t i = 0;
        while (i < plen && (mask[i] == '?' || m[s + i] == p[i]))
            i++;
        if (i == plen)
            return (void *)(m + s);
    }
    return NULL;
}

static int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* stand-in until str_pcthex_decode lands: pairs of hex digits are exact
 * bytes (mask '_'), a '?' where a pair would start is a wildcard byte
 * (pattern 0, mask '?'); after a first digit non-digits are skipped; any
 * other character where a pair would start, or a lone digit at the end,
 * gives -1. The outputs may be NULL to count. */
static int pcthex_decode(const char *text, uint8_t *pattern, char *mask)
{
    int n = 0;
    for (const char *p = text; *p;) {
        if (*p == '?') {
            if (pattern) pattern[n] = 0;
            if (mask) mask[n] = '?';
            n++;
            p++;
            continue;
        }
        int hi = hex_digit((unsigned char)*p);
        if (hi < 0)
            return -1;
        p++;
        while (*p && hex_digit((unsigned char)*p) < 0)
            p++;
        if (*p == '\0')
            return -1;
        if (pattern) pattern[n] = (uint8_t)(hi * 16 + hex_digit((unsigned char)*p));
        if (mask) mask[n] = '_';
        n++;
        p++;
    }
    return n;
}

/* stand-in until str_hex2bin_dup lands: pairs of hex digits into a new
 * buffer; NULL for an odd length or a bad digit. */
static uint8_t *hex2bin_dup(const char *hex, size_t *n)
{
    size_t len = strlen(hex);
    *n = 0;
    if (len % 2 != 0)
        return NULL;
    uint8_t *out = (uint8_t *)os_malloc(len / 2 + 1);
    if (out == NULL)
        return NULL;
    for (size_t i = 0; i < len / 2; i++) {
        int hi = hex_digit((unsigned char)hex[2 * i]), lo = hex_digit((unsigned char)hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            os_free(out);
            return NULL;
        }
        out[i] = (uint8_t)(hi * 16 + lo);
    }
    *n = len / 2;
    return out;
}

void *mem_find_hexpattern(const void *mem, size_t len, const char *hex)
{
    if (hex == NULL)
        return NULL;
    void *hit = NULL;
    if (strchr(hex, '?') != NULL) {
        int n = pcthex_decode(hex, NULL, NULL);
        if (n < 1)
            return NULL;
        uint8_t *pattern = (uint8_t *)os_malloc((size_t)n);
        char *mask = (char *)os_malloc((size_t)n);
        if (pattern != NULL && mask != NULL && pcthex_decode(hex, pattern, mask) == n)
            hit = mem_find_mask(mem, len, pattern, (size_t)n, mask);
        os_free(pattern);
        os_free(mask);
        return hit;
    }
    size_t n = 0;
    uint8_t *pattern = hex2bin_dup(hex, &n);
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
