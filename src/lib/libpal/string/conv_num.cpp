/* conv_num.cpp -- the number parser, size suffixes, grouped and scaled
 * numbers, and durations in words.
 *
 * The parser first finds the extent of the number (its kind follows from the
 * character after the digit run), refuses numbers longer than its token
 * buffer, then converts: integers digit by digit with an exact overflow
 * test, decimal floats through strtod, hex and binary floats through a
 * 64-bit mantissa and ldexp.
 */
#include "libpal/string/conv_num.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "libpal/env/os_log.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"

// Turns text into numbers and numbers into text, keeping no state apart from one buffer per
// thread. The public number readers go through str_parse_all_number, which picks an integer or
// float routine and returns a tagged val_typed; each wrapper then narrows that to the type it
// promises. Unit sizes take a separate path: their number part is read by atof and multiplied by
// table rows. Failure is reported as plain zero throughout the readers, so a caller cannot tell
// "0" from unreadable text. The writers fill a buffer supplied by the caller.
#define TAG "pal"

// Relies on str_hex_digit giving a value above 15 for a non-digit, which also makes the digit
// loops stop at the terminating NUL.
static int num_is_digit_of(char c, int base)
{
    return str_hex_digit(c) < base;
}

static int num_is_dec(char c)
{
    return c >= '0' && c <= '9';
}

// Also the starting value of the successful paths: they overwrite type and value only once
// everything has been checked, so an early return gives an unsigned 0.
static val_typed num_fail(void)
{
    val_typed r;
    r.type = VAL_TYPE_U64;
    r.v.u64 = 0;
    return r;
}

/* The end of a decimal float starting at s (digits, '.', digits, exponent),
 * or NULL when an exponent has no digit. */
static const char *num_lex_decimal(const char *s)
{
    const char *p = s;
    while (num_is_dec(*p))
        p++;
    if (*p == '.') {
        p++;
        while (num_is_dec(*p))
            p++;
    }
    if (*p == 'e' || *p == 'E') {
        p++;
        if (*p == '+' || *p == '-')
            p++;
        if (!num_is_dec(*p))
            return NULL;
        while (num_is_dec(*p))
            p++;
    }
    return p;
}

// The length must stay below the buffer size, not equal to it, because num_decimal_float adds a
// NUL after the copied token.
static int num_too_long(const char *start, const char *end)
{
    if ((size_t)(end - start) < STR_NUM_TOKEN_SIZE)
        return 0;
    log_verb(TAG, "number too long\n");
    return 1;
}

static val_typed num_decimal_float(const char *s)
{
    char tok[STR_NUM_TOKEN_SIZE];
    const char *end = num_lex_decimal(s);
    val_typed r = num_fail();

    if (end == NULL || num_too_long(s, end))
        return r;
    // The copy confines strtod to the extent found by the lexer, whatever text follows the number.
    memcpy(tok, s, (size_t)(end - s));
    tok[end - s] = '\0';
    r.type = VAL_TYPE_DOUBLE;
    r.v.dbl = strtod(tok, NULL);
    return r;
}

/* Integer digits [d, dend) in base, then the suffix letters at dend. */
static val_typed num_integer(const char *d, const char *dend, int base)
{
    val_typed r = num_fail();
    uint64_t acc = 0;
    int nl = 0, nu = 0;

    // A leading zero means octal, but only when the base is 10: "010" gives 8 and "09" fails on
    // its 9, while in base 16 "010" gives 16.
    if (base == 10 && *d == '0')
        base = 8;
    for (const char *p = d; p < dend; p++) {
        uint64_t v = str_hex_digit(*p);
        if (v >= (uint64_t)base)
            return r;
        // Tests before multiplying, since the wrapped product could look valid. In base 10 with
        // acc 1844674407370955161, a next digit 5 passes and gives UINT64_MAX; a 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (acc > (UINT64_MAX - v) / (uint64_t)base)
            return r; /* 64-bit overflow */
        acc = acc * (uint64_t)base + v;
    }
    // Accepts at most two l and one u, in any order and case. Any other character just ends the
    // number, so "12xyz" in base 10 gives 12.
    for (const char *p = dend;; p++) {
        if (*p == 'l' || *p == 'L') {
            if (++nl > 2)
                return r;
        } else if (*p == 'u' || *p == 'U') {
            if (++nu > 1)
                return r;
        } else {
            break;
        }
    }
    r.v.u64 = acc;
    return r;
}

/* Hex (4 bits a digit) or binary (1 bit) float: integer digits [d, dend),
 * then an optional fraction and the mandatory 'p' exponent. */
static val_typed num_binary_float(const char *text, const char *d, const char *dend, int base)
{
    val_typed r = num_fail();
    int bits = base == 16 ? 4 : base == 2 ? 1 : 0;
    uint64_t mant = 0;
    long frac = 0, exp = 0;
    int neg = 0;
    const char *p;

    if (bits == 0)
        return r;
    for (p = d; p < dend; p++)
        mant = (mant << bits) | str_hex_digit(*p);
    if (*p == '.') {
        // Walks over every hex digit, even in base 2, so that "0b1.2p0" is refused for its 2 and
        // not cut short there.
        for (p++; str_hex_digit(*p) <= 15; p++) {
            int v = str_hex_digit(*p);
            if (v >= base) {
                log_verb(TAG, "invalid digit\n");
                return r;
            }
            mant = (mant << bits) | (uint64_t)v;
            // Each fraction digit scaled the mantissa up by its bits, which the exponent takes
            // back at the end. "0x1.8p1" gives mantissa 24, frac 4 and exponent 1, so 24 * 2^(1-4)
            // = 3.
            frac += bits;
        }
    }
    if (*p != 'p' && *p != 'P') {
        log_verb(TAG, "exponent\n");
        return r;
    }
    p++;
    if (*p == '+' || *p == '-')
        neg = *p++ == '-';
    if (!num_is_dec(*p))
        return r;
    for (; num_is_dec(*p); p++) {
        // Stops accumulating at six digits, which keeps the later cast to int in range; the
        // remaining digits are still consumed.
        if (exp < 100000)
            exp = exp * 10 + (*p - '0');
    }
    if (num_too_long(text, p))
        return r;
    // Each 32-bit half converts to double exactly, so rounding happens only when they are added.
    double hi = (double)(uint32_t)(mant >> 32), lo = (double)(uint32_t)mant;
    r.type = VAL_TYPE_DOUBLE;
    r.v.dbl = ldexp(hi * 4294967296.0 + lo, (int)((neg ? -exp : exp) - frac));
    return r;
}

val_typed str_parse_all_number(const char *text, int base)
{
    const char *d, *p;

    if (text == NULL || *text == '\0')
        return num_fail();
    if (base == 0)
        base = 10;
    if (base < 2 || base > 16)
        return num_fail();
    if (*text == '.')
        return num_decimal_float(text);

    d = text;
    // A prefix overrides the base passed in: "0b11" gives 3 even when the caller asked for base
    // 16.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        d = text + 2;
    } else if (text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        base = 2;
        d = text + 2;
    } else if (!num_is_digit_of(*text, base)) {
        return num_fail(); /* not a number: no sign, no blank, no letter */
    }
    for (p = d; num_is_digit_of(*p, base); p++)
        ;
    // Octal is decided later, in num_integer, so "010.5" still arrives here as decimal and gives
    // 10.5. In base 16 an 'e' is a digit and has already been consumed.
    if (base == 10 && (*p == '.' || *p == 'e' || *p == 'E'))
        return num_decimal_float(text);
    if (*p == '.' || ((*p == 'p' || *p == 'P') && (base == 16 || base == 2)))
        return num_binary_float(text, d, p, base);
    if (num_too_long(text, p))
        return num_fail();
    return num_integer(d, p, base);
}

/* A double truncated to 64 bits; negative, NaN and out-of-range give 0. */
static uint64_t num_dbl_to_u64(double v)
{
    // Written as a negated comparison so that NaN fails it too. The upper limit is 2^64, the first
    // double that does not fit; casting such a value would be undefined.
    if (!(v >= 0.0) || v >= 18446744073709551616.0)
        return 0;
    return (uint64_t)v;
}

uint64_t str_parse_number(const char *text)
{
    val_typed r = str_parse_all_number(text, 10);
    return r.type == VAL_TYPE_DOUBLE ? num_dbl_to_u64(r.v.dbl) : r.v.u64;
}

double str_to_double(const char *text)
{
    val_typed r = str_parse_all_number(text, 10);
    return r.type == VAL_TYPE_DOUBLE ? r.v.dbl : (double)r.v.u64;
}

// Digits without a prefix are read as hex here, unlike in str_parse_number: "10" gives 16.
uint64_t str_to_u64(const char *text)
{
    val_typed r = str_parse_all_number(text, 16);
    return r.type == VAL_TYPE_DOUBLE ? num_dbl_to_u64(r.v.dbl) : r.v.u64;
}

uint32_t str_to_u32(const char *text)
{
    // Keeps the low 32 bits without a range check: "100000001" gives 1.
    return (uint32_t)str_to_u64(text);
}

// Row order matters, because the lookup takes the first row that is a prefix of the unit, ignoring
// case. "kB" must come before "k", or "10kB" would match "k" and leave a "B" to be multiplied in
// as 512. The empty suffix ends the table.
const str_unit_suffix str_size_suffixes[] = {
    {"c", 1ULL},
    {"w", 2ULL},
    {"b", 512ULL},
    {"kB", 1000ULL},
    {"kD", 1000ULL},
    {"k", 1024ULL},
    {"KB", 1000ULL},
    {"KD", 1000ULL},
    {"K", 1024ULL},
    {"MB", 1000000ULL},
    {"MD", 1000000ULL},
    {"M", 1048576ULL},
    {"GB", 1000000000ULL},
    {"GD", 1000000000ULL},
    {"G", 1073741824ULL},
    {"TB", 1000000000000ULL},
    {"T", 1099511627776ULL},
    {"PB", 1000000000000000ULL},
    {"P", 1125899906842624ULL},
    {"", 0},
};

static int num_is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

uint64_t str_parse_unit_num(const char *text, const str_unit_suffix *table)
{
    char num[257];
    size_t len, k = 0;
    const char *unit;
    double v;

    if (text == NULL || table == NULL)
        return 0;
    // atof would skip leading blanks and accept a sign, so both are refused beforehand.
    if (*text == ' ' || (*text >= '\t' && *text <= '\r') || *text == '+' || *text == '-')
        return 0;
    len = strlen(text);
    if (len == 0 || len > 256)
        return 0;
    // Counts trailing letters, up to three; a unit may have two at most, so reaching three is a
    // failure.
    while (k < 3 && k < len && num_is_letter(text[len - 1 - k]))
        k++;
    if (k == 3 || k == len)
        return 0; /* no number part */
    memcpy(num, text, len - k);
    num[len - k] = '\0';
    v = atof(num);

    // Units are consumed one after another and their factors multiply: "2kk" matches "k" twice and
    // gives 2097152, while "1.5k" gives 1536. Without a unit the number is returned truncated.
    for (unit = text + len - k; *unit != '\0';) {
        const str_unit_suffix *row;
        for (row = table; row->suffix[0] != '\0'; row++) {
            size_t sl = strlen(row->suffix);
            if (strncasecmp(unit, row->suffix, sl) == 0)
                break;
        }
        if (row->suffix[0] == '\0')
            return 0; /* unknown unit */
        v *= (double)row->mult;
        unit += strlen(row->suffix);
    }
    return num_dbl_to_u64(v);
}

uint64_t str_parse_size(const char *text)
{
    return str_parse_unit_num(text, str_size_suffixes);
}

int str_num_group(uint64_t value, char *output, size_t size, int group)
{
    char rev[32];
    size_t n = 0, ndig = 0, keep;

    if (output == NULL || size < 2)
        return 0;
    do {
        // The comma goes in before a digit that follows a full group of three, so none ends up at
        // the front of "123". Twenty digits and six commas fit in rev.
        if (group && ndig != 0 && ndig % 3 == 0)
            rev[n++] = ',';
        rev[n++] = (char)('0' + value % 10);
        value /= 10;
        ndig++;
    } while (value != 0);
    /* rev holds the text backwards: its last characters come first. */
    keep = n < size ? n : size - 1;
    for (size_t i = 0; i < keep; i++)
        output[i] = rev[keep - 1 - i];
    output[keep] = '\0';
    return (int)keep;
}

const char *str_num_unit_text(uint64_t value, uint32_t divisor, char *output, size_t size)
{
    static const char units[] = "KMGTPEZY";
    unsigned unit = 0, tenth = 0;

    // Returns a constant and leaves output untouched, so callers must use the returned pointer,
    // not their buffer.
    if (value == 0)
        return "0";
    if (divisor != 0) {
        uint64_t q = value / divisor, r = value % divisor;
        if (r >= divisor - divisor / 2)
            q++; /* (value + divisor/2) / divisor without overflow */
        str_sprintf_s(output, size, "%llu", (unsigned long long)q);
        return output;
    }
    while (value > 1023) {
        uint64_t rem = value % 1024;
        value /= 1024;
        // Tenths are rounded to nearest from the last division: 1536 gives "1.5K". For 2047 they
        // round to 10, which carries into "2.0K". A carry can also lift value to 1024, and the
        // loop then runs once more: 1048575 becomes "1.0M".
        tenth = (unsigned)((rem * 10 + 512) / 1024);
        unit++;
        if (tenth == 10) {
            value++;
            tenth = 0;
        }
    }
    if (unit == 0)
        str_sprintf_s(output, size, "%llu", (unsigned long long)value);
    else
        str_sprintf_s(output, size, "%llu.%u%c", (unsigned long long)value, tenth, units[unit - 1]);
    return output;
}

const char *str_num_unit_text_static(uint64_t value, uint32_t divisor)
{
    // Holds the 20 digits of the largest value and a NUL. The next call on the same thread
    // overwrites the text.
    static thread_local char buf[21];
    return str_num_unit_text(value, divisor, buf, sizeof(buf));
}

char *str_time_span(char *output, size_t size, double seconds)
{
    double whole, frac;
    long long s;

    if (output == NULL || size == 0)
        return output;
    // strcat_printf appends, so the text must start empty; negative and NaN input leave it that
    // way.
    output[0] = '\0';
    if (!(seconds >= 0.0))
        return output;
    whole = trunc(seconds);
    frac = seconds - whole;
    // Capped before the cast, since a double beyond the range of long long cannot be converted.
    s = whole >= 9e18 ? 9000000000000000000LL : (long long)whole;
    if (s >= 86400) {
        long long n = s / 86400;
        strcat_printf(output, size, "%lld day%s ", n, n >= 2 ? "s" : "");
        s %= 86400;
    }
    if (s >= 3600) {
        long long n = s / 3600;
        strcat_printf(output, size, "%lld hour%s ", n, n >= 2 ? "s" : "");
        s %= 3600;
    }
    // Seconds are written only when no whole minute remains: 3661 gives "1 hour 1 minute", and
    // 3600 gives "1 hour 0.000 second".
    if (s >= 60) {
        long long n = s / 60;
        strcat_printf(output, size, "%lld minute%s", n, n >= 2 ? "s" : "");
    } else {
        double rest = (double)s + frac;
        strcat_printf(output, size, "%0.3f second%s", rest, rest > 1.0 ? "s" : "");
    }
    return output;
}

char *str_hour_span(uint32_t hours, char *output, size_t size)
{
    uint32_t n;

    if (output == NULL || size == 0)
        return output;
    output[0] = '\0';
    // A year counts as 365 days and a month as 30, so 8759 hours give "12 months 4 days 23 hours
    // ".
    if ((n = hours / 8760) != 0)
        strcat_printf(output, size, "%u year%s ", n, n >= 2 ? "s" : "");
    hours %= 8760;
    if ((n = hours / 720) != 0)
        strcat_printf(output, size, "%u month%s ", n, n >= 2 ? "s" : "");
    hours %= 720;
    if ((n = hours / 24) != 0)
        strcat_printf(output, size, "%u day%s ", n, n >= 2 ? "s" : "");
    hours %= 24;
    // Hours are written even when zero, so the text is never empty, and it ends in a blank.
    strcat_printf(output, size, "%u hour%s ", hours, hours >= 2 ? "s" : "");
    return output;
}
