/* str_hex.cpp -- hex text in both directions and wildcard byte patterns. */
#include "libpal/string/str_hex.h"

#include <limits.h>
#include <string.h>

#include "libpal/env/malloc.h"

namespace {
// Converts bytes to hex text and back and reads wildcard byte patterns, all decoding through one
// constant lookup table in which a non-digit maps to a value above 15. The allocating functions
// run the matching converter twice: once with no output to learn the size, then again to fill the
// new buffer. The trimming, string and digit-swapping decoders are built on str_hex2bin_dup, so
// its buffer is what their callers receive and free.
struct hex_table {
    uint32_t v[256];
    constexpr hex_table() : v()
    {
        for (int i = 0; i < 256; i++)
            v[i] = (uint32_t)-1;
        for (int i = 0; i < 10; i++)
            v['0' + i] = (uint32_t)i;
        for (int i = 0; i < 6; i++) {
            v['A' + i] = (uint32_t)(10 + i);
            v['a' + i] = (uint32_t)(10 + i);
        }
    }
};
constexpr hex_table hex_values;
} // namespace

uint32_t str_hex_value(int c)
{
    // The cast keeps the index within 0 to 255 even when a plain char arrives negative: -23
    // becomes 233.
    return hex_values.v[(uint8_t)c];
}

uint8_t str_hex_digit(int c)
{
    uint32_t v = str_hex_value(c);
    return v > 15 ? 255 : (uint8_t)v;
}

// The output needs 2n + 1 characters, which both callers check first, and must not overlap b,
// since the two characters of one byte would overwrite the next byte before it is read.
static void hex_encode(const uint8_t *b, size_t n, char *out, const char *digits)
{
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[b[i] >> 4];
        out[2 * i + 1] = digits[b[i] & 15];
    }
    out[2 * n] = '\0';
}

ssize_t str_bin2hex(const void *bytes, size_t n, char *output, size_t size)
{
    if (bytes == NULL)
        return -1;
    if (n == (size_t)-1)
        n = strlen((const char *)bytes);
    // Keeps 2n + 1 within ssize_t, so neither the returned size nor the comparison with size can
    // overflow.
    if (n > ((size_t)SSIZE_MAX - 1) / 2)
        return -1;
    if (output == NULL)
        return (ssize_t)(2 * n + 1);
    if (size < 2 * n + 1)
        return -1;
    hex_encode((const uint8_t *)bytes, n, output, "0123456789ABCDEF");
    return (ssize_t)(2 * n);
}

char *str_bin2hex_dup(const void *bytes, size_t n)
{
    ssize_t need = str_bin2hex(bytes, n, NULL, 0);
    char *s;

    if (need < 0 || (s = (char *)os_malloc((size_t)need)) == NULL)
        return NULL;
    str_bin2hex(bytes, n, s, (size_t)need);
    return s;
}

int str_bin2hex_lower(const void *bytes, size_t n, char *output, size_t size)
{
    if (output == NULL || size == 0)
        return 0;
    // Dividing the room avoids overflow in 2n + 1: a size of 5 holds (5 - 1) / 2 = 2 bytes. A
    // count of (size_t)-1 has no special meaning here and simply fails this test.
    if (bytes == NULL || n > (size - 1) / 2) {
        output[0] = '\0';
        return 0;
    }
    hex_encode((const uint8_t *)bytes, n, output, "0123456789abcdef");
    return 1;
}

ssize_t str_hex2bin(const char *hex, int add_nul, void *output, size_t size)
{
    size_t len, n;
    uint8_t *o = (uint8_t *)output;

    if (hex == NULL)
        return -1;
    len = strlen(hex);
    if (len % 2 != 0)
        return -1;
    n = len / 2;
    if (output == NULL)
        return (ssize_t)(n + (add_nul ? 1 : 0));
    if (n + (add_nul ? 1 : 0) > size)
        return -1;
    for (size_t i = 0; i < n; i++) {
        uint8_t hi = str_hex_digit(hex[2 * i]), lo = str_hex_digit(hex[2 * i + 1]);
        // Bytes before a bad digit have already been written when this returns.
        if (hi > 15 || lo > 15)
            return -1;
        o[i] = (uint8_t)(hi << 4 | lo);
    }
    if (add_nul)
        o[n] = 0;
    return (ssize_t)n;
}

uint8_t *str_hex2bin_dup(const char *hex, size_t *n)
{
    ssize_t need = str_hex2bin(hex, 1, NULL, 0), got;
    uint8_t *b;

    if (need < 0 || (b = (uint8_t *)os_malloc((size_t)need)) == NULL)
        return NULL;
    got = str_hex2bin(hex, 1, b, (size_t)need);
    // The sizing call checks only for NULL and an odd length, so a bad digit first shows up here
    // and the buffer has to be released.
    if (got < 0) {
        os_free(b);
        return NULL;
    }
    if (n)
        *n = (size_t)got;
    return b;
}

uint8_t *str_hex2bin_trim(char *hex, size_t *n)
{
    char *w = hex;

    if (hex == NULL)
        return NULL;
    for (const char *r = hex; *r; r++) {
        // w never gets ahead of r, so the text can be packed in place; it stays packed even when
        // decoding then fails.
        if (*r != ' ' && *r != '\t' && *r != '\r' && *r != '\n')
            *w++ = *r;
    }
    *w = '\0';
    return str_hex2bin_dup(hex, n);
}

char *str_hex2bin_str(const char *hex)
{
    // A decoded 00 byte ends the string early for the caller: "410042" reads as "A".
    return (char *)str_hex2bin_dup(hex, NULL);
}

char *str_bcd2str(const char *hex, int raw)
{
    char *s = str_hex2bin_str(hex);
    size_t len;

    if (s == NULL)
        return NULL;
    len = strlen(s);
    // The even length keeps s[i + 1] below inside the string.
    if (len == 0 || len % 2 != 0)
        goto fail;
    if (!raw) {
        for (size_t i = 0; i < len; i += 2) {
            char a = s[i], b = s[i + 1];
            if (a < '0' || a > '9' || b < '0' || b > '9')
                goto fail;
            s[i] = b;
            s[i + 1] = a;
        }
    }
    return s;
fail:
    os_free(s);
    return NULL;
}

static int hex_is_sep(char c)
{
    return c == ' ' || c == '-' || c == '.' || c == ':' || c == '_';
}

ssize_t str_hex2bin_sep(const char *text, size_t length, void *output, size_t size)
{
    uint8_t *o = (uint8_t *)output;
    size_t i = 0, n = 0;

    if (text == NULL || output == NULL || length < 2 || size <= length / 3)
        return -1;
    while (i < length) {
        if (hex_is_sep(text[i])) {
            i++;
            continue;
        }
        if (i + 1 >= length)
            break; /* a single character left at the end */
        // A separator is accepted only between pairs: in "0:a" the ':' is taken as the low digit
        // and fails.
        uint8_t hi = str_hex_digit(text[i]), lo = str_hex_digit(text[i + 1]);
        if (hi > 15 || lo > 15 || n >= size)
            return -1;
        o[n++] = (uint8_t)(hi << 4 | lo);
        i += 2;
    }
    return (ssize_t)n;
}

int str_pcthex_decode(const char *text, uint8_t *pattern, char *mask)
{
    int n = 0;
    const char *p = text;

    if (text == NULL)
        return -1;
    while (*p) {
        if (*p == '?') {
            if (pattern)
                pattern[n] = 0;
            if (mask)
                mask[n] = '?';
            n++;
            p++;
            continue;
        }
        uint8_t hi = str_hex_digit(*p);
        if (hi > 15)
            return -1;
        // Starts after the first digit, so "4-1" still gives 0x41.
        for (p++; *p && str_hex_digit(*p) > 15; p++)
            ; /* skip non-digits inside a pair */
        if (*p == '\0')
            return -1; /* a lone digit at the end */
        if (pattern)
            pattern[n] = (uint8_t)(hi << 4 | str_hex_digit(*p));
        if (mask)
            mask[n] = '_';
        n++;
        p++;
    }
    return n;
}

int str_pcthex_decode_dup(const char *text, uint8_t **pattern, int *n, char **mask)
{
    int count = str_pcthex_decode(text, NULL, NULL);
    uint8_t *pat;
    char *msk;

    if (pattern == NULL || mask == NULL)
        return -1;
    *pattern = NULL;
    *mask = NULL;
    if (n)
        *n = count < 0 ? 0 : count;
    if (count < 1)
        return count;
    // Exactly count bytes each, so the mask has no terminator and must be read by its length.
    pat = (uint8_t *)os_malloc((size_t)count);
    msk = (char *)os_malloc((size_t)count);
    if (pat == NULL || msk == NULL) {
        os_free(pat);
        os_free(msk);
        return -1;
    }
    str_pcthex_decode(text, pat, msk);
    *pattern = pat;
    *mask = msk;
    return count;
}
