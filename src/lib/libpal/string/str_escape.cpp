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

// Converts text between plain and escaped forms, splits and joins command lines, and checks names
// for forbidden characters. The encoders share one pattern: a core routine run with a NULL output
// only measures, and the wrappers that take a size compare that measure with it before running the
// core again to write. The three percent decoders are one loop under different modes, and the
// validity checks rest on one search for a forbidden character. The only shared data are constant
// tables, so no call depends on an earlier one. Where a size is given, most failures leave an
// empty string rather than a cut one.
#define TAG "pal"

/* ---- percent escapes ---------------------------------------------------- */

namespace {
/* The six 256-bit sets of bytes that a class escapes. */
struct pct_sets {
    // One entry per byte value, 1 meaning escape, so the encoder decides with a single lookup
    // indexed by the unsigned byte.
    uint8_t bit[6][256];
    constexpr pct_sets() : bit()
    {
        // Stops at the NUL of chars, so byte 0 can't be added this way; the control loop below
        // covers it. The cast keeps the index from going negative where char is signed.
        auto add = [this](int cls, const char *chars) {
            for (; *chars; chars++)
                bit[cls][(uint8_t)*chars] = 1;
        };
        for (int c = 0; c < 6; c++) {
            for (int b = 0; b < 0x20; b++)
                bit[c][b] = 1;
            // Class 5 leaves bytes from 0x7F up alone, so UTF-8 text passes through it unchanged.
            if (c != 5) {
                for (int b = 0x7F; b < 256; b++)
                    bit[c][b] = 1;
            }
        }
        add(0, " #%?");
        add(1, " #%&+;=?");
        // Class 2 is defined by what it keeps, so this loop assigns every entry and replaces what
        // the loops above put there.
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
// Built at compile time, so the table is ready even for code that runs during static
// initialisation.
constexpr pct_sets pct_classes;
const char hex_upper[] = "0123456789ABCDEF";
} // namespace

/* Writes n bytes with those whose entry in escape is set percent-escaped,
 * and a NUL; the offset of the NUL, or with a NULL output the size needed. */
static ssize_t pct_escape(char *output, const uint8_t *b, size_t n, const uint8_t escape[256])
{
    // The same walk measures and writes, so the two results can't disagree. For "a b" in class 1
    // the measure is 6 (a, %20, b and the NUL) while writing returns 5. One byte read may become
    // three written, so output must not overlap the input.
    size_t o = 0;

    for (size_t i = 0; i < n; i++) {
        if (escape[b[i]]) {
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

ssize_t str_escape_by_class(char *output, const void *bytes, size_t n, int cls)
{
    // There is no size parameter: the caller must have room for the amount a call with a NULL
    // output returns. NULL bytes are accepted with n 0 and give an empty string.
    if (cls < 0 || cls > 5 || (bytes == NULL && n != 0))
        return -1;
    return pct_escape(output, (const uint8_t *)bytes, n, pct_classes.bit[cls]);
}

ssize_t str_escape_except(char *output, const void *bytes, size_t n, const char *kept)
{
    uint8_t escape[256];

    if (bytes == NULL && n != 0)
        return -1;
    // The table is built on each call from letters and digits alone, so '-', '.', '_' and '~' are
    // escaped too unless kept names them. Listing '%' in kept would let it through as it is.
    for (int b = 0; b < 256; b++)
        escape[b] = !((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9'));
    for (; kept && *kept; kept++)
        escape[(uint8_t)*kept] = 0;
    return pct_escape(output, (const uint8_t *)bytes, n, escape);
}

int str_escape_url_args(const char *text, char *output, size_t size)
{
    size_t len = text ? strlen(text) : 0;
    // A NULL text is measured with length 0, which is valid, and is turned down by the check
    // below.
    ssize_t need = str_escape_by_class(NULL, text, len, 1);

    if (output == NULL || size == 0)
        return -1;
    // need already counts the NUL, so an exact fit passes: "a b" needs 6 and a size of 6 is
    // enough.
    if (!OS_ASSERT_TXT(TAG, text && (size_t)need <= size, "rlen<=bsize")) {
        output[0] = '\0';
        return -1;
    }
    str_escape_by_class(output, text, len, 1);
    return 0;
}

/* How pct_unescape reads the text. */
enum pct_mode {
    PCT_QUERY, /* '?' is an ordinary byte */
    PCT_URI,   /* a '?' (also a decoded one) is copied and ends the text */
    PCT_FORM,  /* '+' is a blank; a '%' without two hex digits is kept */
};

/* The percent decoder (the modes above; the size rule of str_escape.h).
 * output may be text itself: no byte is written before it is read. */
static int pct_unescape(const char *text, char *output, size_t size, pct_mode mode)
{
    size_t o = 0;

    if (output == NULL || size == 0)
        return -1;
    // Decoding never lengthens the text, so room for the undecoded text and its NUL is enough for
    // every mode, and the loop needs no bounds test of its own.
    if (!OS_ASSERT_TXT(TAG, text && strlen(text) + 1 <= size, "len<=bsize")) {
        output[0] = '\0';
        return -1;
    }
    for (const char *p = text;; p++) {
        char c = *p;
        if (c == '%') {
            uint8_t hi = str_hex_digit(p[1]);
            // p[2] is read only when p[1] was a hex digit and so not the NUL; this keeps the read
            // inside the text.
            uint8_t lo = hi <= 15 ? str_hex_digit(p[2]) : 255;
            if (lo <= 15) {
                // "%41" gives 4 << 4 | 1 = 65, the letter 'A'. p moves by 2 here and by 1 in the
                // loop header, past the whole escape.
                char v = (char)(hi << 4 | lo);
                output[o++] = v;
                p += 2;
                // The test is on the decoded byte, so in URI mode "a%3Fb" ends as "a?", just as
                // "a?b" does.
                if (mode == PCT_URI && v == '?')
                    break;
                continue;
            }
            if (mode == PCT_FORM) {
                output[o++] = '%';
                continue;
            }
            if (hi > 15) {
                /* the '%' is dropped, the byte after it copied as it is */
                output[o++] = p[1];
                if (p[1] == '\0')
                    break;
                p++;
                continue;
            }
            if (p[2] == '\0')
                break; /* an escape cut off by the end */
            p += 2;    /* '%', the first digit and the byte after it are dropped */
            continue;
        }
        if (mode == PCT_FORM && c == '+')
            c = ' ';
        // The NUL of the text is copied here as well and counted in o before the loop ends.
        output[o++] = c;
        if (c == '\0' || (mode == PCT_URI && c == '?'))
            break;
    }
    // Since o may already count the copied NUL, it can equal size: "abc" with size 4 leaves o at
    // 4, and the clamp writes at index 3 instead. After a '?' or a cut-off escape no NUL was
    // copied, and this line supplies it.
    output[o < size ? o : size - 1] = '\0';
    return 0;
}

int str_unescape_uri(const char *text, char *output, size_t size)
{
    return pct_unescape(text, output, size, PCT_URI);
}

int str_unescape_url_args(const char *text, char *output, size_t size)
{
    return pct_unescape(text, output, size, PCT_QUERY);
}

int str_unescape_form(const char *text, char *output, size_t size)
{
    return pct_unescape(text, output, size, PCT_FORM);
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
    // len is set inside the condition, after the NULL test, so it is valid whenever this branch is
    // not taken. The added 1 is the NUL.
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
    // The 3 stands for two quotes and the NUL and is asked for even when no comma turns up, so
    // "ab" needs a size of 5 though only 3 bytes get written.
    if (text == NULL || (len = str_escape_json_imp(NULL, text, strlen(text))) + 3 > size) {
        output[0] = '\0';
        return -1;
    }
    str_escape_json_imp(output, text, strlen(text));
    output[len] = '\0';
    // Escaping neither adds nor removes a comma, so searching the escaped text answers for the
    // original.
    if (memchr(output, ',', len) != NULL) {
        // The regions overlap, hence memmove. For "a,b" len is 3: the text moves to 1..3, the
        // quotes go to 0 and 4, and a new NUL to 5.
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
        // At most three digits are taken, so "1012" uses "101" and leaves *pp at the '2'.
        for (int i = 0; i < 3 && is_octal(*p); i++, p++) {
            v = v * 8 + (unsigned)(*p - '0');
            last = *p;
        }
        *pp = p;
        // "101" gives 65; "400" would be 256, so its last digit '0' (48) is returned instead.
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
    // *pp is left alone, so the caller reads the character after the backslash as ordinary text.
    // This also keeps *pp from passing the NUL when the backslash ends the text.
    default: return '\\';
    }
}

char *str_unescape_cstr(const char *text)
{
    char *out, *o;

    // Every escape takes at least two characters and yields at most one byte, so the length of the
    // text plus the NUL is always enough.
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
            // p still stands on the first digit. Values above 255 keep their low 8 bits, so "\400"
            // gives byte 0 here, where str_unescape_char returns '0'.
            for (int i = 0; i < 3 && is_octal(*p); i++, p++)
                v = v * 8 + (unsigned)(*p - '0');
            *o++ = (char)(v & 0xFF);
            break;
        case 'x': case 'u': case 'U':
            v = 0;
            // Masking at each step keeps v from overflowing however many digits follow: "\x1234"
            // ends as 0x34. With no digits at all, byte 0 is written.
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
            // p is not advanced, so the outer loop sees the NUL and stops instead of reading past
            // the text.
            if (c == '\0')
                break; /* a backslash at the very end is dropped */
            *o++ = c;
            p++;
            break;
        }
    }
    // Emptiness is judged by bytes written, so "\0" returns a string whose first byte is NUL, not
    // NULL.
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
    // Only a space ends the word; a tab is part of it. A text that starts with a space gives an
    // empty word.
    if (text == NULL || (sp = strchr(text, ' ')) == NULL) {
        str_safecopy(output, size, text);
        return output;
    }
    size_t n = (size_t)(sp - text);
    // A first word that is too long is cut to fit, unlike the strict copy above.
    if (n > size - 1)
        n = size - 1;
    memcpy(output, text, n);
    output[n] = '\0';
    return output;
}

char *str_after_first_word(const char *text, const char *prefix, char *output, size_t size)
{
    const char *sp = text ? strchr(text, ' ') : NULL;

    // The rest is added only if the prefix was copied whole. With the text "old -v" and the prefix
    // "new" the result is "new -v", the space coming from the text.
    if (str_safecopy(output, size, prefix ? prefix : "") == 0 && sp != NULL)
        str_safecat(output, size, sp);
    return output;
}

int str_argv_join(int count, char *const *argv, char *output, size_t size)
{
    if (output == NULL || size == 0)
        return -1;
    output[0] = '\0';
    // A NULL entry ends the list early even when count is larger.
    for (int i = 0; i < count && argv && argv[i]; i++) {
        int quote = strchr(argv[i], ' ') != NULL;
        // The tests run in order and stop at the first piece that does not fit. {"a", "b c"} gives
        // a "b c" with one space left at the end.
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
    // Counts even without a buffer, so a first call with NULL argv and buffer gives the sizes for
    // a second call that fills them. Both passes take the same path through the line.
    auto put = [&](char c) {
        if (buffer)
            *w++ = c;
        nc++;
    };
    // Called before the first character of a word is put, while w still points at the place where
    // the word will begin.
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
        // A blank inside quotes belongs to the word, so "C:\My Dir\x" in quotes stays one word
        // with its backslashes untouched. An unclosed quote runs to the end of the line.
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
                // The run is counted before anything is written, because its meaning depends on
                // whether a quote follows it.
                size_t nb = 0;
                for (; *p == '\\'; p++)
                    nb++;
                if (*p == '"') {
                    // Three backslashes and a quote give one backslash and a literal quote. With
                    // two, one backslash is written and p stays on the quote, which the next turn
                    // of the loop handles as a quoting mark.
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
                // A doubled quote inside quotes writes one quote and leaves quoting on. Outside
                // quotes the pair just opens and closes, so "" alone makes an empty word that
                // still counts.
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
    // For the line a b this gives 3, two words and the NULL entry, with *nchars 4. A blank line
    // gives 1 and 0.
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
    // Only colons are counted and nothing else is verified, so "::1" passes, but so does "a:b:c";
    // "host:80" does not.
    int n = 0;
    for (; text && *text; text++)
        n += *text == ':';
    return n >= 2;
}

static int has_none_of(const char *text, const char *set)
{
    // strcspn gives the index of the first character found in set, or the length when there is
    // none, so a NUL at that index means nothing forbidden was found.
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
    // The order of the rows decides which failure is reported when several apply. The value row is
    // narrower than str_value_is_valid: "a b" passes here but not there.
    static const struct {
        uint32_t flag;
        const char *set;
    } checks[] = {
        {STR_CHECK_NAME, NAME_SET},
        {STR_CHECK_VALUE, "&="},
        {STR_CHECK_TEXT, "&"},
        {STR_CHECK_BRACKET, "[]"},
    };

    // This is the one check that turns down a NULL text; has_none_of accepts it in the rows below.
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
