/* str_base64.cpp -- base64 encoders and the decoder. */
#include "libpal/string/str_base64.h"

#include <stdint.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_safe.h"

// Converts bytes to base64 text and back. The encoders share one routine that turns up to three
// bytes into four characters, and they differ in alphabet, in who supplies the buffer and in
// whether the text's NUL is encoded. Decoding collects six bits per character and emits a byte
// whenever eight are ready; the strict decoder then judges the result by where that run stopped.
#define TAG "pal"

static const char b64_std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char b64_url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

/* One group of up to three bytes as four characters. */
static void b64_group(const uint8_t *b, size_t n, char *out, const char *abc)
{
    // Missing bytes count as zero. "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives
    // "TWFu"; a lone "A" gives "QQ==".
    uint32_t v = (uint32_t)b[0] << 16 | (n > 1 ? (uint32_t)b[1] << 8 : 0) | (n > 2 ? b[2] : 0);
    out[0] = abc[v >> 18 & 63];
    out[1] = abc[v >> 12 & 63];
    out[2] = n > 1 ? abc[v >> 6 & 63] : '=';
    out[3] = n > 2 ? abc[v & 63] : '=';
}

ssize_t str_base64_encode_imp(const void *bytes, size_t n, char *output, size_t size, int urlsafe)
{
    const uint8_t *b = (const uint8_t *)bytes;
    const char *abc = urlsafe ? b64_url : b64_std;
    size_t o = 0;

    // The limit on n is tested before the size, so the length formula is only computed for values
    // that can't overflow it.
    if (!OS_ASSERT_TXT(TAG, bytes && output && !(n >= UINT32_MAX / 4 || size < PL_BASE64_ENCODE_LEN(n)),
                       "ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))"))
        return -1;
    for (size_t i = 0; i < n; i += 3, o += 4)
        b64_group(b + i, n - i < 3 ? n - i : 3, output + o, abc);
    output[o] = '\0';
    return (ssize_t)o;
}

ssize_t str_base64_encode(const void *bytes, size_t n, char *output, size_t size)
{
    return str_base64_encode_imp(bytes, n, output, size, 0);
}

ssize_t str_base64url_encode(const void *bytes, size_t n, char *output, size_t size)
{
    return str_base64_encode_imp(bytes, n, output, size, 1);
}

char *str_base64_encode_dup(const void *bytes, size_t n)
{
    char *s;

    if (n >= UINT32_MAX / 4 || (s = (char *)os_zalloc(PL_BASE64_ENCODE_LEN(n))) == NULL)
        return NULL;
    if (str_base64_encode_imp(bytes, n, s, PL_BASE64_ENCODE_LEN(n), 0) < 0) {
        os_free(s);
        return NULL;
    }
    return s;
}

ssize_t str_base64_encode_str(const char *text, char *output, size_t size)
{
    // A NULL text is passed on with length 0 and is refused by the check on bytes in
    // str_base64_encode_imp.
    return str_base64_encode_imp(text, text ? strlen(text) + 1 : 0, output, size, 0);
}

ssize_t str_base64url_encode_str(const char *text, char *output, size_t size)
{
    return str_base64_encode_imp(text, text ? strlen(text) + 1 : 0, output, size, 1);
}

/* Value of a character of the standard alphabet (and of the URL-safe one
 * unless std_only), or -1. */
static int b64_value(unsigned char c, int std_only)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+' || (c == '-' && !std_only))
        return 62;
    if (c == '/' || (c == '_' && !std_only))
        return 63;
    return -1;
}

size_t str_base64_decode_run(const char *text, void *output, size_t size, int std_only,
                             const char **end)
{
    uint8_t *o = (uint8_t *)output;
    uint32_t acc = 0;
    int bits = 0;
    size_t n = 0;
    const char *p;

    for (p = text; *p != '\0'; p++) {
        int v = b64_value((unsigned char)*p, std_only);
        if (v < 0)
            break;
        // No more than 12 bits are ever pending, so the 24-bit mask drops only bits already
        // written out.
        acc = (acc << 6 | (uint32_t)v) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            // Leaving before p advances keeps it on the character whose byte had no room, which is
            // how the caller can tell that the output was full.
            if (n >= size)
                break;
            bits -= 8;
            o[n++] = (uint8_t)(acc >> bits);
        }
    }
    *end = p;
    // Fewer than eight leftover bits are dropped: "QQ" carries 12 bits and yields the single byte
    // 0x41.
    return n;
}

ssize_t str_base64_decode(const char *text, void *output, size_t size)
{
    const char *end;
    size_t n;

    if (!OS_ASSERT_TXT(TAG, text && output, "ib && ob"))
        return -1;
    n = str_base64_decode_run(text, output, size, 0, &end);
    // A full output stops on an alphabet character and so gives -1. Text after the first '=' is
    // not looked at.
    return *end == '\0' || *end == '=' ? (ssize_t)n : -1;
}

int str_base64_cstr(const char *text, char *output, size_t size)
{
    size_t n;
    char group[5];

    if (output == NULL || size == 0)
        return -1;
    // The groups are appended, so the output has to start as an empty string.
    output[0] = '\0';
    if (text == NULL)
        return -1;
    n = strlen(text);
    group[4] = '\0';
    // Only the last group can be short, so padding appears just at the end and the joined groups
    // equal one whole encoding.
    for (size_t i = 0; i < n; i += 3) {
        b64_group((const uint8_t *)text + i, n - i < 3 ? n - i : 3, group, b64_std);
        if (str_safecat(output, size, group) != 0) {
            output[0] = '\0'; /* never a cut encoding */
            return -1;
        }
    }
    return 0;
}
