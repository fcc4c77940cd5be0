/* str_wildcard.cpp -- '*', '?' and '|' matching.
 *
 * Each alternative is matched in two stages: the part before the first '*'
 * character by character, then the parts between stars, each at its first
 * fit from the left, and the last part against the very end of the text.
 * No backtracking is needed: taking the first fit of a middle part never
 * loses a match that a later fit would find.
 */
#include "libpal/string/str_wildcard.h"

#include <ctype.h>
#include <string.h>

static int wc_eq(char p, char t, int icase)
{
    if (icase)
        return tolower((unsigned char)p) == tolower((unsigned char)t);
    return p == t;
}

/* Does the star-free part seg (slen characters) match the text at t? */
static int wc_fits(const char *seg, size_t slen, const char *t, int icase)
{
    for (size_t i = 0; i < slen; i++) {
        if (seg[i] != '?' && !wc_eq(seg[i], t[i], icase))
            return 0;
    }
    return 1;
}

static int wc_alt(const char *t, size_t tlen, const char *p, size_t plen, int icase)
{
    size_t ti = 0, pi = 0;

    /* Before the first star: '?', '\\' escapes, literal characters. */
    while (pi < plen && p[pi] != '*') {
        char c = p[pi];
        if (c == '?') {
            if (ti >= tlen)
                return 0;
            ti++;
            pi++;
            continue;
        }
        if (c == '\\' && pi + 1 < plen)
            c = p[++pi];
        if (ti >= tlen || !wc_eq(c, t[ti], icase))
            return 0;
        ti++;
        pi++;
    }
    if (pi == plen)
        return ti == tlen;

    for (;;) {
        size_t s, slen, k;

        while (pi < plen && p[pi] == '*')
            pi++;
        if (pi == plen)
            return 1; /* a trailing star takes the rest */
        for (s = pi; pi < plen && p[pi] != '*'; pi++)
            ;
        slen = pi - s;
        if (pi == plen) /* the last part ends the text */
            return tlen - ti >= slen && wc_fits(p + s, slen, t + tlen - slen, icase);
        for (k = ti; k + slen <= tlen; k++) {
            if (wc_fits(p + s, slen, t + k, icase))
                break;
        }
        if (k + slen > tlen)
            return 0;
        ti = k + slen;
    }
}

static int wc_match(const char *text, const char *patterns, int icase)
{
    size_t tlen;
    const char *alt;

    if (text == NULL || patterns == NULL)
        return 0;
    tlen = strlen(text);
    for (alt = patterns;;) {
        const char *bar = strchr(alt, '|');
        size_t alen = bar ? (size_t)(bar - alt) : strlen(alt);
        if (wc_alt(text, tlen, alt, alen, icase))
            return 1;
        if (bar == NULL)
            return 0;
        alt = bar + 1;
    }
}

int str_wildcard_match(const char *text, const char *patterns)
{
    return wc_match(text, patterns, 0);
}

int str_wildcard_imatch(const char *text, const char *patterns)
{
    return wc_match(text, patterns, 1);
}
