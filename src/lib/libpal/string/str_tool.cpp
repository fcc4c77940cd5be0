/* str_tool.cpp - in-place edits, tests and searches, small new strings and
 * the rate and count texts.
 *
 * Everything here works on its arguments only. Letters and digits are ASCII;
 * bytes of 0x80 and above are never letters, digits or blanks. */
#include "libpal/string/str_tool.h"

#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_safe.h"

// Edits, compares, searches and builds strings byte by byte. The in-place editors work in the
// caller's buffer, the searches return pointers into the text they were given, and the functions
// that build a copy return new memory for the caller to free. Trimming at both ends runs through
// str_trim_view, case-blind matching through ascii_ncase_eq, and word search through find_word. A
// string passed without a size must be terminated; where a size is passed, it counts the
// terminator.
#define TAG "pal"

// These helpers use plain range tests, so the result does not depend on the locale. Callers cast
// char to unsigned char first, which keeps bytes of 0x80 and above from turning negative.
static inline int ascii_lower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
static inline int ascii_upper(int c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }
static inline int ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static inline int ascii_digit(int c) { return c >= '0' && c <= '9'; }
static inline int ascii_alnum(int c) { return ascii_alpha(c) || ascii_digit(c); }

/* Case-blind comparison of n bytes. */
static int ascii_ncase_eq(const char *a, const char *b, size_t n)
{
    // Does not stop at a terminator, so both sides must have n readable bytes; callers check the
    // lengths first.
    for (size_t i = 0; i < n; i++)
        if (ascii_lower((unsigned char)a[i]) != ascii_lower((unsigned char)b[i]))
            return 0;
    return 1;
}

int str_is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int str_is_blank(int c) { return c == ' ' || c == '\t'; }

int str_is_quote(int c) { return c == '\'' || c == '"'; }

// Drops bytes from both ends while they satisfy pred or equal c; pred may be NULL. Only the view
// shrinks and the text is not written, so it also suits read-only input.
std::string_view str_trim_view(std::string_view text, str_chr_pred pred, int c)
{
    auto hit = [&](unsigned char ch) {
        // Stops before pred sees a non-ASCII byte, so parts of a multi-byte character are not
        // trimmed, even when c has that value.
        if (ch >= 0x80)
            return false;
        return (pred != NULL && pred(ch)) || ch == (unsigned char)c;
    };
    while (!text.empty() && hit((unsigned char)text.back()))
        text.remove_suffix(1);
    while (!text.empty() && hit((unsigned char)text.front()))
        text.remove_prefix(1);
    return text;
}

char *str_trim_by(char *s, str_chr_pred pred, int c)
{
    if (s == NULL)
        return s;
    std::string_view kept = str_trim_view(s, pred, c);
    // The kept part lies inside s, so the move may overlap and needs memmove. If everything is
    // trimmed, size is 0 and the terminator below empties s.
    if (kept.data() != s)
        memmove(s, kept.data(), kept.size());
    s[kept.size()] = '\0';
    return s;
}

// Passing 0 for c adds nothing to the predicate, since the view of a C string holds no zero byte.
char *str_trim(char *s) { return str_trim_by(s, str_is_space, 0); }

// Takes off each quote at either end, of both kinds and without pairing: "'a becomes a.
char *str_trim_quote(char *s) { return str_trim_by(s, str_is_quote, 0); }

char *str_rtrim_blank(char *s)
{
    if (s == NULL)
        return s;
    size_t len = strlen(s);
    while (len > 0) {
        unsigned char ch = (unsigned char)s[len - 1];
        // Line ends are not in this set, so blanks before a final newline stay.
        if (ch != ' ' && ch != '\t' && ch != '\v' && ch != '\f')
            break;
        len--;
    }
    s[len] = '\0';
    return s;
}

char *str_rtrim_chr(char *s, int c)
{
    if (s == NULL || c == 0)
        return s;
    size_t len = strlen(s);
    while (len > 0 && s[len - 1] == (char)c)
        len--;
    s[len] = '\0';
    return s;
}

int str_add_head(char *buf, size_t size, const char *prefix)
{
    if (buf == NULL || size == 0 || prefix == NULL) {
        str_safecopy(buf, size, prefix); /* logs the bad argument */
        return 0;
    }
    // olen equals size when buf has no terminator; such a buffer is not edited in place.
    size_t olen = os_strnlen(buf, size), plen = strlen(prefix);
    if (olen < size && plen + olen + 1 <= size) {
        // The old text moves up, terminator included, before the prefix overwrites its place. With
        // size 8, "def" and prefix "abc" need 3 + 3 + 1 = 7 bytes and fit.
        memmove(buf + plen, buf, olen + 1);
        memcpy(buf, prefix, plen);
        return 0;
    }
    /* Does not fit: the strict copy and append refuse it, log it and leave
     * the buffer empty. */
    char *old = os_strndup(buf, olen);
    // The strict copy overwrites buf, so the old text had to be saved before this step.
    if (str_safecopy(buf, size, prefix) == 0 && old != NULL)
        str_safecat(buf, size, old);
    else
        buf[0] = '\0';
    os_free(old);
    return 0;
}

int str_add_chr_not_exist_tail(char *buf, size_t size, int c)
{
    if (buf == NULL)
        return -1;
    size_t len = os_strnlen(buf, size);
    // One character and its terminator need 2 bytes, so a smaller buffer is refused. From here on,
    // a full buffer has len of at least 1, which keeps buf[len - 1] in range.
    if (size < 2) {
        OS_ASSERT_TXT(TAG, len + 1 <= size || size >= 2, "len+1 <= slen || slen >= 2");
        return -1;
    }
    if (len == size) { /* unterminated: treat as a full buffer */
        len = size - 1;
        buf[len] = '\0';
    }
    if (len > 0 && buf[len - 1] == (char)c)
        return 0;
    // A full buffer gives up its last character: with size 4 and c '/', "abc" becomes "ab/", while
    // "ab" grows to "ab/".
    if (len + 1 == size) {
        buf[len - 1] = (char)c;
    } else {
        buf[len] = (char)c;
        buf[len + 1] = '\0';
    }
    return 0;
}

char *str_clear(char *s)
{
    // Zeroes each character up to the terminator, not just the first. Bytes after the terminator
    // stay as they are.
    if (s != NULL)
        memset(s, 0, strlen(s));
    return s;
}

char *str_tolower(char *s)
{
    for (char *p = s; p != NULL && *p; p++)
        *p = (char)ascii_lower((unsigned char)*p);
    return s;
}

char *str_toupper(char *s)
{
    for (char *p = s; p != NULL && *p; p++)
        *p = (char)ascii_upper((unsigned char)*p);
    return s;
}

char *str_del_chrs(char *s, const char *set)
{
    if (s == NULL || set == NULL)
        return s;
    // The write position never passes the read position, so the text can be compacted in place.
    char *w = s;
    for (const char *r = s; *r; r++)
        if (strchr(set, *r) == NULL)
            *w++ = *r;
    *w = '\0';
    return s;
}

char *str_del_chr(char *s, int c)
{
    const char set[2] = {(char)c, '\0'};

    if (c == 0)
        return s;
    return str_del_chrs(s, set);
}

char *str_rdelchar(char *s, int c)
{
    if (!OS_ASSERT_TXT(TAG, s != NULL, "str!=NULL"))
        return s;
    if (c == 0)
        return s;
    char *p = strrchr(s, c);
    // Only the last occurrence goes, and the tail moves with its terminator: "a.b.c" with '.'
    // becomes "a.bc".
    if (p != NULL)
        memmove(p, p + 1, strlen(p + 1) + 1);
    return s;
}

char *str_squeeze_chr(char *s, int c)
{
    if (s == NULL || c == 0)
        return s;
    char *w = s;
    for (const char *r = s; *r; r++)
        if (!(*r == (char)c && w > s && w[-1] == (char)c))
            *w++ = *r;
    *w = '\0';
    return s;
}

// Removes the first and last byte whatever they are; callers that expect quotes or brackets can
// test with str_is_enclosed first. Texts of 1 or 2 bytes become empty.
char *str_strip_ends(char *s)
{
    if (s == NULL)
        return s;
    size_t len = strlen(s);
    if (len <= 2) {
        s[0] = '\0';
        return s;
    }
    memmove(s, s + 1, len - 2);
    s[len - 2] = '\0';
    return s;
}

char *str_del_suffix(char *s, const char *suffix)
{
    // Cuts the suffix once: "a.txt.txt" without ".txt" is "a.txt".
    if (s != NULL && suffix != NULL && str_end_with(s, suffix))
        s[strlen(s) - strlen(suffix)] = '\0';
    return s;
}

char *str_erase(char *s, size_t pos, size_t n)
{
    if (s == NULL)
        return s;
    size_t len = strlen(s);
    if (pos >= len)
        return s;
    // Compares n with the room left instead of adding pos + n, which could wrap for a huge n.
    // "abcdef" with pos 2 and n 10 gives k = 4 and leaves "ab".
    size_t k = n < len - pos ? n : len - pos;
    memmove(s + pos, s + pos + k, len - pos - k + 1);
    return s;
}

// out has no size argument and needs room for the result; strlen(s) + 1 bytes suffice. out may be
// s itself.
char *str_copy_erase(char *out, const char *s, size_t pos, size_t n)
{
    if (out == NULL || s == NULL)
        return out;
    size_t len = strlen(s);
    if (pos >= len) {
        memmove(out, s, len + 1);
        return out;
    }
    size_t k = n < len - pos ? n : len - pos;
    memmove(out, s, pos);
    memmove(out + pos, s + pos + k, len - pos - k + 1);
    return out;
}

int str_del_substr(char *s, const char *part)
{
    if (s == NULL || part == NULL)
        return 0;
    // An empty part counts as found and changes nothing. Otherwise 1 means that the first
    // occurrence was removed, and 0 that there was none.
    if (*part == '\0')
        return 1;
    char *p = strstr(s, part);
    if (p == NULL)
        return 0;
    size_t pl = strlen(part);
    memmove(p, p + pl, strlen(p + pl) + 1);
    return 1;
}

char *str_reverse(char *s)
{
    if (s == NULL)
        return s;
    size_t len = strlen(s);
    // j is one past the right-hand byte, so an empty string does not wrap below 0. For "abc" one
    // swap is made, and the loop stops at i = 1, j = 2.
    for (size_t i = 0, j = len; i + 1 < j; i++, j--) {
        char t = s[i];
        s[i] = s[j - 1];
        s[j - 1] = t;
    }
    return s;
}

int str_collapse_sep(char *s, const char *seps)
{
    if (s == NULL || seps == NULL)
        return -1;
    size_t size = strlen(s) + 1;
    char *copy = os_strdup(s);
    if (copy == NULL)
        return -1;
    s[0] = '\0';
    char *rest = copy, *piece;
    while ((piece = strsep(&rest, seps)) != NULL) {
        if (str_safecat(s, size, piece) != 0 || strlen(s) + 1 >= size)
            break;
        if (str_safecat(s, size, seps) != 0 || strlen(s) + 1 >= size)
            break;
    }
    os_free(copy);
    return 0;
}

int str_start_with(const char *s, const char *prefix)
{
    if (s == NULL || prefix == NULL)
        return 0;
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

int str_istart_with(const char *s, const char *prefix)
{
    if (s == NULL || prefix == NULL)
        return 0;
    size_t pl = strlen(prefix);
    // ascii_ncase_eq does not look for the end of s, so a text shorter than the prefix has to be
    // turned away here.
    if (os_strnlen(s, pl) < pl)
        return 0;
    return ascii_ncase_eq(s, prefix, pl);
}

int str_end_with(const char *s, const char *suffix)
{
    if (s == NULL || suffix == NULL)
        return 0;
    size_t ls = strlen(s), lf = strlen(suffix);
    return lf <= ls && memcmp(s + ls - lf, suffix, lf) == 0;
}

int str_iend_with(const char *s, const char *suffix)
{
    if (s == NULL || suffix == NULL)
        return 0;
    size_t ls = strlen(s), lf = strlen(suffix);
    return lf <= ls && ascii_ncase_eq(s + ls - lf, suffix, lf);
}

int str_is_enclosed(const char *s, int c1, int c2)
{
    if (s == NULL)
        return 0;
    size_t len = strlen(s);
    // Needs 2 bytes, so that a lone quote does not count as both the opening and the closing one.
    return len > 1 && s[0] == (char)c1 && s[len - 1] == (char)c2;
}

/* 1 when both the text and the part are there; each missing one is
 * reported. */
static int str_search_args(const char *s, const char *part)
{
    int ok = OS_ASSERT_TXT(TAG, s != NULL, "pstr!=NULL");
    ok &= OS_ASSERT_TXT(TAG, part != NULL, "psubstr!=NULL");
    return ok;
}

char *str_istr(const char *s, const char *part)
{
    if (!str_search_args(s, part))
        return NULL;
    size_t ls = strlen(s), lp = strlen(part);
    if (lp > ls)
        return NULL;
    // An empty part matches at once, at the start of s.
    for (size_t i = 0; i + lp <= ls; i++)
        if (ascii_ncase_eq(s + i, part, lp))
            return (char *)s + i;
    return NULL;
}

char *str_rstr(const char *s, const char *part)
{
    if (!str_search_args(s, part))
        return NULL;
    size_t ls = strlen(s), lp = strlen(part);
    // An empty part gives the last character of s, unlike str_istr, which gives the start.
    if (lp == 0)
        return ls > 0 ? (char *)s + ls - 1 : NULL;
    if (lp > ls)
        return NULL;
    // Counts down from the last place where part fits, with the test before the decrement so that
    // index 0 is tried too. "abab" with "ab" starts at i = 2 and matches there.
    for (size_t i = ls - lp + 1; i-- > 0;)
        if (memcmp(s + i, part, lp) == 0)
            return (char *)s + i;
    return NULL;
}

static char *find_word(const char *s, const char *word, int icase)
{
    if (s == NULL || word == NULL || *word == '\0')
        return NULL;
    size_t wl = strlen(word);
    const char *p = s, *hit;
    while ((hit = icase ? str_istr(p, word) : strstr(p, word)) != NULL) {
        // Compares hit with s, not with p, so after a restart the byte before the hit is still
        // examined. Anything but an ASCII letter or digit is a word edge, '_' included.
        int before = hit == s || !ascii_alnum((unsigned char)hit[-1]);
        int after = hit[wl] == '\0' || !ascii_alnum((unsigned char)hit[wl]);
        if (before && after)
            return (char *)hit;
        // Goes on one byte after the failed hit: in "foobar foo", "foo" fails at 0 because of the
        // 'b' and is found at 7.
        p = hit + 1;
    }
    return NULL;
}

char *str_find_word(const char *s, const char *word) { return find_word(s, word, 0); }

char *str_ifind_word(const char *s, const char *word) { return find_word(s, word, 1); }

// The order of set decides, not the position in s as with strpbrk: for "a;b,c" and set ",;" the
// result points at the comma.
char *str_pbrk(const char *s, const char *set)
{
    if (s == NULL || set == NULL)
        return NULL;
    for (const char *c = set; *c; c++) {
        const char *p = strchr(s, *c);
        if (p != NULL)
            return (char *)p;
    }
    return NULL;
}

// Here the position in s decides: the last byte that is in set wins, whatever its place there.
char *str_rpbrk(const char *s, const char *set)
{
    if (s == NULL || set == NULL)
        return NULL;
    for (size_t i = strlen(s); i-- > 0;)
        if (strchr(set, s[i]) != NULL)
            return (char *)s + i;
    return NULL;
}

int str_count_chr(const char *s, int c)
{
    int n = 0;
    for (const char *p = s; p != NULL && *p; p++)
        if (*p == (char)c)
            n++;
    return n;
}

int str_count_chrs(const char *s, const char *set)
{
    int n = 0;
    if (set == NULL)
        return 0;
    for (const char *p = s; p != NULL && *p; p++)
        if (strchr(set, *p) != NULL)
            n++;
    return n;
}

// Returns 0 when word is an item of list and -1 when not, so the result must not be used as a
// truth value. Items are compared whole: "ab" is not in "abc,b".
int str_in_list(const char *word, const char *list, int sep)
{
    if (word == NULL || list == NULL)
        return -1;
    size_t wl = strlen(word);
    const char *item = list;
    for (;;) {
        const char *end = strchr(item, sep);
        size_t il = end != NULL ? (size_t)(end - item) : strlen(item);
        if (il == wl && memcmp(item, word, wl) == 0)
            return 0;
        // With sep 0, strchr finds the terminator and the whole list is one item; this test keeps
        // the loop from stepping past it.
        if (end == NULL || sep == 0)
            return -1;
        item = end + 1;
    }
}

// list is a row of terminated strings closed by an empty one, and the result is the 0-based
// position. The items "a" and "bc" give 1 for "bc"; an empty word is not found.
int str_multi_index(const char *list, const char *word)
{
    if (list == NULL || word == NULL)
        return -1;
    int i = 0;
    for (const char *p = list; *p; p += strlen(p) + 1, i++)
        if (strcmp(p, word) == 0)
            return i;
    return -1;
}

char *str_token(const char *s, const char *delims, char *out, size_t size)
{
    if (s == NULL || out == NULL)
        return NULL;
    // The returned pointer stands on the delimiter, not after it, so a caller reading on must step
    // over it. "ab,c" with "," puts "ab" in out, which needs size 3, and returns ",c".
    size_t n = delims != NULL ? strcspn(s, delims) : strlen(s);
    if (n + 1 > size)
        return NULL;
    memcpy(out, s, n);
    out[n] = '\0';
    return (char *)s + n;
}

char *str_get_head(const char *s, char *buf, size_t size)
{
    int ok = OS_ASSERT_TXT(TAG, s != NULL, "info!=NULL");
    ok &= OS_ASSERT_TXT(TAG, buf != NULL, "buf!=NULL");
    ok &= OS_ASSERT_TXT(TAG, size > 0, "blen>0");
    if (buf == NULL || size == 0)
        return buf;
    // Done before the argument test, so a NULL s leaves an empty string in a usable buffer.
    buf[0] = '\0';
    if (!ok)
        return buf;
    // The limit counts bytes read, before line ends are dropped: "ab\r\ncd" with size 6 reads 5
    // bytes and gives "abc".
    size_t n = os_strnlen(s, size - 1);
    size_t w = 0;
    for (size_t i = 0; i < n; i++)
        if (s[i] != '\r' && s[i] != '\n')
            buf[w++] = s[i];
    buf[w] = '\0';
    return buf;
}

// Bit 1 of flags admits letters and bit 2 digits, so 3 takes both. A NULL or empty text passes.
int str_is_alnum_class(const char *s, int flags)
{
    for (const char *p = s; p != NULL && *p; p++) {
        int c = (unsigned char)*p;
        if (!((flags & 1) && ascii_alpha(c)) && !((flags & 2) && ascii_digit(c)))
            return 0;
    }
    return 1;
}

void str_cmp_show_dbg(const char *a, const char *b)
{
    if (a == NULL || b == NULL)
        return;
    int b_ended = 0;
    for (size_t i = 0; a[i]; i++) {
        // Once b has ended, its bytes are taken as zero instead of being read, so each remaining
        // byte of a is logged. What b has beyond the end of a is not reported.
        char bc = b_ended ? '\0' : b[i];
        if (bc == '\0')
            b_ended = 1;
        if (a[i] != bc)
            log_err(TAG, "off=%u %c=%c\n", (unsigned)i, a[i], bc);
    }
}

// Only a is required: a NULL b gives a plain copy of a. The second memcpy brings the terminator
// along.
char *str_concat_dup(const char *a, const char *b)
{
    if (a == NULL)
        return NULL;
    if (b == NULL)
        return os_strdup(a);
    size_t la = strlen(a), lb = strlen(b);
    char *r = (char *)os_malloc(la + lb + 1);
    if (r == NULL)
        return NULL;
    memcpy(r, a, la);
    memcpy(r + la, b, lb + 1);
    return r;
}

char *str_dup_add_chr(const char *s, int c)
{
    if (s == NULL || c == 0)
        return NULL;
    size_t len = strlen(s);
    char *r = (char *)os_malloc(len + 2);
    if (r == NULL)
        return NULL;
    memcpy(r, s, len);
    r[len] = (char)c;
    r[len + 1] = '\0';
    return r;
}

// Each unit starts strictly above its limit, in steps of 1024: 1024 prints as "1024B/S" and 1536
// as "1.5KB/S".
char *str_speed_text(char *out, size_t size, double bps)
{
    if (bps > 1073741824.0)
        str_sprintf_s(out, size, "%0.3fGB/S", bps / 1073741824.0);
    else if (bps > 1048576.0)
        str_sprintf_s(out, size, "%0.2fMB/S", bps / 1048576.0);
    else if (bps > 1024.0)
        str_sprintf_s(out, size, "%0.1fKB/S", bps / 1024.0);
    else
        str_sprintf_s(out, size, "%0.0fB/S", bps);
    return out;
}

// Uses decimal steps, again strictly above each limit: 1000 prints as "1000 B", 1500 as "1.50 Q"
// and 25000 as "2.50 W".
char *str_size_text(uint64_t count, char *out, size_t size)
{
    if (count > 100000000ULL)
        str_sprintf_s(out, size, "%0.2f Y", (double)count / 100000000.0);
    else if (count > 10000ULL)
        str_sprintf_s(out, size, "%0.2f W", (double)count / 10000.0);
    else if (count > 1000ULL)
        str_sprintf_s(out, size, "%0.2f Q", (double)count / 1000.0);
    else
        str_sprintf_s(out, size, "%llu B", (unsigned long long)count);
    return out;
}
