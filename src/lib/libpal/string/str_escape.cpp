/* str_escape.cpp -- percent, JSON and backslash escapes, words, command
 * lines and name checks.
 */
#include "libpal/string/str_escape.h"

#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"

#define TAG "pal"

/* ---- percent escapes ---------------------------------------------------- */

namespace {
/* The six 256-bit sets of bytes that a class escapes. */
struct pct_sets {
    uint8_t bit[6][256];
    constexpr pct_sets() : bit()
    {
        auto add = [this](int cls, const char *chars) {
            for (; *chars; chars++)
                bit[cls][(uint8_t)*chars] = 1;
        };
        for (int c = 0; c < 6; c++) {
            for (int b = 0; b < 0x20; b++)
                bit[c][b] = 1;
            if (c != 5) {
                for (int b = 0x7F; b < 256; b++)
                    bit[c][b] = 1;
            }
        }
        add(0, " #%?");
        add(1, " #%&+;=?");
        for (int b = 0; b < 256; b++) {
            bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                        b == '-' || b == '.' || b == '_' || b == '~';
            bit[2][b] = keep ? 0 : 1;
        }
        add(3, " \"#%'");
        add(4, " \"'");
        add(5, " %");
    }
};
constexpr pct_sets pct_classes;
const char hex_upper[] = "0123456789ABCDEF";
} // namespace

ssize_t str_escape_by_class(char *output, const void *bytes, size_t n, int cls)
{
    const uint8_t *b = (const uint8_t *)bytes;
    size_t o = 0;

    if (cls < 0 || cls > 5 || (bytes == NULL && n != 0))
        return -1;
    for (size_t i = 0; i < n; i++) {
        if (pct_classes.bit[cls][b[i]]) {
            if (output) {
                output[o] = '%';
                output[o + 1] = hex_upper[b[i] >> 4];
                output[o + 2] = hex_upper[b[i] & 15];
            }
            o += 3;
        } else {
            if (output)
                output[o] = (char)b[i];
            o++;
        }
    }
    if (output == NULL)
        return (ssize_t)(o + 1);
    output[o] = '\0';
    return (ssize_t)o;
}

int str_escape_url_args(const char *text, char *output, size_t size)
{
    size_t len = text ? strlen(text) : 0;
    ssize_t need = str_escape_by_class(NULL, text, len, 1);

    if (output == NULL || size == 0)
        return -1;
    if (!OS_ASSERT_TXT(TAG, text && (size_t)need <= size, "rlen<=bsize")) {
        output[0] = '\0';
        return -1;
    }
    str_escape_by_class(output, text, len, 1);
    return 0;
}

/* The percent decoder; uri 1 ends at the first '?' (kept). */
static int pct_unescape(const char *text, char *output, size_t size, int uri)
{
    size_t o = 0;
    int state = 0;
    uint8_t first = 0;

    if (output == NULL || size == 0)
        return -1;
    if (!OS_ASSERT_TXT(TAG, text && strlen(text) + 1 <= size, "len<=bsize")) {
        output[0] = '\0';
        return -1;
    }
    for (const char *p = text;; p++) {
        char c = *p;
        if (state == 0) {
            if (c == '%') {
                state = 1;
                continue;
            }
            output[o++] = c;
            if (c == '\0' || (uri && c == '?'))
                break;
        } else if (state == 1) {
            if (str_hex_digit(c) <= 15) {
                first = str_hex_digit(c);
                state = 2;
                continue;
            }
            output[o++] = c; /* the '%' is dropped */
            if (c == '\0')
                break;
            state = 0;
        } else {
            if (c == '\0')
                break; /* an escape cut off by the end */
            state = 0;
            if (str_hex_digit(c) > 15)
                continue; /* '%', the first digit and c are dropped */
            char v = (char)(first << 4 | str_hex_digit(c));
            output[o++] = v;
            if (uri && v == '?')
                break;
        }
    }
    output[o < size ? o : size - 1] = '\0';
    return 0;
}

int str_unescape_uri(const char *text, char *output, size_t size)
{
    return pct_unescape(text, output, size, 1);
}

int str_unescape_url_args(const char *text, char *output, size_t size)
{
    return pct_unescape(text, output, size, 0);
}

/* ---- JSON --------------------------------------------------------------- */

size_t str_escape_json_imp(char *output, const void *bytes, size_t n)
{
    const uint8_t *b = (const uint8_t *)bytes;
    size_t o = 0;

    for (size_t i = 0; i < n; i++) {
        char esc = 0;
        switch (b[i]) {
        case 8: esc = 'b'; break;
        case 9: esc = 't'; break;
        case 10: esc = 'n'; break;
        case 12: esc = 'f'; break;
        case 13: esc = 'r'; break;
        case '"': esc = '"'; break;
        case '\\': esc = '\\'; break;
        default: break;
        }
        if (esc) {
            if (output) {
                output[o] = '\\';
                output[o + 1] = esc;
            }
            o += 2;
        } else if (b[i] < 32) {
            if (output) {
                memcpy(output + o, "\\u00", 4);
                output[o + 4] = hex_upper[b[i] >> 4];
                output[o + 5] = hex_upper[b[i] & 15];
            }
            o += 6;
        } else {
            if (output)
                output[o] = (char)b[i];
            o++;
        }
    }
    return o;
}

int str_escape_json(char *output, size_t size, const char *text)
{
    size_t len;

    if (output == NULL || size == 0)
        return -1;
    if (text == NULL || (len = str_escape_json_imp(NULL, text, strlen(text))) + 1 > size) {
        output[0] = '\0';
        return -1;
    }
    str_escape_json_imp(output, text, strlen(text));
    output[len] = '\0';
    return 0;
}

int str_escape_json_quote(char *output, size_t size, const char *text)
{
    size_t len;

    if (output == NULL || size == 0)
        return -1;
    if (text == NULL || (len = str_escape_json_imp(NULL, text, strlen(text))) + 3 > size) {
        output[0] = '\0';
        return -1;
    }
    str_escape_json_imp(output, text, strlen(text));
    output[len] = '\0';
    if (memchr(output, ',', len) != NULL) {
        memmove(output + 1, output, len);
        output[0] = '"';
        output[len + 1] = '"';
        output[len + 2] = '\0';
    }
    return 0;
}

/* ---- backslash escapes -------------------------------------------------- */

static int is_octal(char c)
{
    return c >= '0' && c <= '7';
}

int str_unescape_char(const char **pp)
{
    const char *p = *pp;

    if (is_octal(*p)) {
        unsigned v = 0;
        char last = *p;
        for (int i = 0; i < 3 && is_octal(*p); i++, p++) {
            v = v * 8 + (unsigned)(*p - '0');
            last = *p;
        }
        *pp = p;
        return v > 255 ? last : (int)v;
    }
    switch (*p) {
    case 'a': *pp = p + 1; return 7;
    case 'b': *pp = p + 1; return 8;
    case 'f': *pp = p + 1; return 12;
    case 'n': *pp = p + 1; return 10;
    case 'r': *pp = p + 1; return 13;
    case 't': *pp = p + 1; return 9;
    case 'v': *pp = p + 1; return 11;
    case '\\': *pp = p + 1; return 92;
    default: return '\\';
    }
}

char *str_unescape_cstr(const char *text)
{
    char *out, *o;

    if (text == NULL || (out = (char *)os_malloc(strlen(text) + 1)) == NULL)
        return NULL;
    o = out;
    for (const char *p = text; *p;) {
        if (*p != '\\') {
            *o++ = *p++;
            continue;
        }
        char c = *++p;
        unsigned v;
        switch (c) {
        case 'a': *o++ = 7; p++; break;
        case 'b': *o++ = 8; p++; break;
        case 'e': *o++ = 27; p++; break;
        case 'f': *o++ = 12; p++; break;
        case 'n': *o++ = 10; p++; break;
        case 'r': *o++ = 13; p++; break;
        case 't': *o++ = 9; p++; break;
        case 'v': *o++ = 11; p++; break;
        case '"': case '\'': case '?': case '\\': *o++ = c; p++; break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
            v = 0;
            for (int i = 0; i < 3 && is_octal(*p); i++, p++)
                v = v * 8 + (unsigned)(*p - '0');
            *o++ = (char)(v & 0xFF);
            break;
        case 'x': case 'u': case 'U':
            v = 0;
            for (p++; str_hex_digit(*p) <= 15; p++)
                v = (v << 4 | str_hex_digit(*p)) & 0xFF;
            *o++ = (char)v;
            break;
        default:
            if (c >= 33 && c <= 126) {
                log_err(TAG, "unknown escape sequence: '\\%c'\n", c);
            } else {
                log_err(TAG, "unknown escape sequence: '\\x%x'", (unsigned)(uint8_t)c);
            }
            if (c == '\0')
                break; /* a backslash at the very end is dropped */
            *o++ = c;
            p++;
            break;
        }
    }
    if (o == out) {
        os_free(out);
        return NULL;
    }
    *o = '\0';
    return out;
}

/* ---- words and command lines -------------------------------------------- */

char *str_first_word(const char *text, char *output, size_t size)
{
    const char *sp;

    if (output == NULL || size == 0)
        return output;
    if (text == NULL || (sp = strchr(text, ' ')) == NULL) {
        str_safecopy(output, size, text);
        return output;
    }
    size_t n = (size_t)(sp - text);
    if (n > size - 1)
        n = size - 1;
    memcpy(output, text, n);
    output[n] = '\0';
    return output;
}

char *str_after_first_word(const char *text, const char *prefix, char *output, size_t size)
{
    const char *sp = text ? strchr(text, ' ') : NULL;

    if (str_safecopy(output, size, prefix ? prefix : "") == 0 && sp != NULL)
        str_safecat(output, size, sp);
    return output;
}

int str_argv_join(int count, char *const *argv, char *output, size_t size)
{
    if (output == NULL || size == 0)
        return -1;
    output[0] = '\0';
    for (int i = 0; i < count && argv && argv[i]; i++) {
        int quote = strchr(argv[i], ' ') != NULL;
        if ((quote && str_safecat(output, size, "\"") != 0) || str_safecat(output, size, argv[i]) != 0 ||
            (quote && str_safecat(output, size, "\"") != 0) || str_safecat(output, size, " ") != 0) {
            output[0] = '\0'; /* never a cut command line */
            return -1;
        }
    }
    return 0;
}

int str_cmdline_split(const char *line, char **argv, char *buffer, int *argc, size_t *nchars)
{
    const char *p = line;
    char *w = buffer;
    size_t nc = 0;
    int n = 0, inq = 0;
    auto put = [&](char c) {
        if (buffer)
            *w++ = c;
        nc++;
    };
    auto start = [&]() {
        if (argv)
            argv[n] = buffer ? w : NULL;
    };

    if (line == NULL)
        return -1;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p) {
        /* The first word: quotes toggle and are dropped, backslashes are
         * ordinary. */
        start();
        for (; *p && (inq || (*p != ' ' && *p != '\t')); p++) {
            if (*p == '"')
                inq = !inq;
            else
                put(*p);
        }
        put('\0');
        n++;
    }
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0')
            break;
        start();
        inq = 0;
        while (*p && (inq || (*p != ' ' && *p != '\t'))) {
            if (*p == '\\') {
                size_t nb = 0;
                for (; *p == '\\'; p++)
                    nb++;
                if (*p == '"') {
                    for (size_t k = 0; k < nb / 2; k++)
                        put('\\');
                    if (nb % 2) {
                        put('"');
                        p++;
                    }
                } else {
                    for (size_t k = 0; k < nb; k++)
                        put('\\');
                }
            } else if (*p == '"') {
                if (inq && p[1] == '"') {
                    put('"');
                    p += 2;
                } else {
                    inq = !inq;
                    p++;
                }
            } else {
                put(*p++);
            }
        }
        put('\0');
        n++;
    }
    if (argv)
        argv[n] = NULL;
    if (argc)
        *argc = n + 1;
    if (nchars)
        *nchars = nc;
    return 0;
}

/* ---- checks ------------------------------------------------------------- */

#define NAME_SET ";/\\\"'?:@# "
#define VALUE_SET ";/\\\"'?:@# &="

int str_is_digits(const char *text)
{
    if (text == NULL)
        return 0;
    for (; *text; text++) {
        if (*text < '0' || *text > '9')
            return 0;
    }
    return 1;
}

int str_is_ipv6_text(const char *text)
{
    int n = 0;
    for (; text && *text; text++)
        n += *text == ':';
    return n >= 2;
}

static int has_none_of(const char *text, const char *set)
{
    return text == NULL || text[strcspn(text, set)] == '\0';
}

int str_name_is_valid(const char *text)
{
    return has_none_of(text, NAME_SET);
}

int str_value_is_valid(const char *text)
{
    return has_none_of(text, VALUE_SET);
}

int str_text_is_valid(const char *text)
{
    return has_none_of(text, "&");
}

int str_check_name(const char *text, uint32_t flags, char *message)
{
    static const struct {
        uint32_t flag;
        const char *set;
    } checks[] = {
        {STR_CHECK_NAME, NAME_SET},
        {STR_CHECK_VALUE, "&="},
        {STR_CHECK_TEXT, "&"},
        {STR_CHECK_BRACKET, "[]"},
    };

    if ((flags & STR_CHECK_NOT_EMPTY) && (text == NULL || *text == '\0')) {
        if (message)
            str_safecopy(message, STR_CHECK_MSG_SIZE, "Can't be empty");
        return 0;
    }
    for (const auto &c : checks) {
        if ((flags & c.flag) && !has_none_of(text, c.set)) {
            if (message)
                str_sprintf_s(message, STR_CHECK_MSG_SIZE, "Can't Contain [%s]", c.set);
            return 0;
        }
    }
    return 1;
}
