/* str_safe2.cpp -- allocation that cannot fail, and text operations.
 *
 * The safe_xxx calls log a crit line when memory cannot be had, and the log
 * call then ends the process with status 1. str_fbuf keeps the newest whole
 * lines of a text in a fixed buffer (the log context's last-line ring).
 */
#include "libpal/string/str_safe2.h"

#include <errno.h>
#include <string.h>

#include "libpal/comm/posix/verror.h"
#include "libpal/env/os_log.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

// Wraps the allocators so that a failure is logged at crit with the errno text, and adds a line
// buffer and text helpers that replace, quote and trim. The replace calls share str_replace_imp,
// which measures the result before it writes, and the two fixed-quote calls share str_quote_if.
// The macro takes the size of its argument, so buf must be an array and not a pointer.
#define ERRNO_TEXT(buf) os_errno_cstr(errno, (buf), sizeof(buf))

void *safe_malloc(size_t size)
{
    void *p = os_malloc(size);
    if (!p) {
        char eb[256];
        log_crit("pal", "Failed to malloc %d bytes of memory: %s. Bailing out", (int)size,
                 ERRNO_TEXT(eb));
        // Should the log call return, this keeps memset away from a NULL block.
        return NULL;
    }
    memset(p, 0, size);
    return p;
}

void *safe_calloc(size_t n, size_t size)
{
    void *p = os_calloc(n, size);
    if (!p) {
        char eb[256];
        log_crit("pal", "Failed to calloc %d-%d bytes of memory: %s. Bailing out", (int)n,
                 (int)size, ERRNO_TEXT(eb));
    }
    return p;
}

void *safe_realloc(void *p, size_t size)
{
    void *r = os_realloc(p, size);
    /* A size of 0 frees p and gives NULL: that is no failure. */
    if (!r && size != 0) {
        char eb[256];
        log_crit("pal", "Failed to realloc buffer to %d bytes of memory: %s. Bailing out",
                 (int)size, ERRNO_TEXT(eb));
    }
    return r;
}

char *safe_strdup(const char *s)
{
    if (!s) {
        log_crit("pal", "safe_strdup called with NULL which would have crashed strdup. Bailing out");
        return NULL;
    }
    char *r = os_strdup(s);
    if (!r) {
        char eb[256];
        log_crit("pal", "Failed to duplicate a string: %s. Bailing out", ERRNO_TEXT(eb));
    }
    return r;
}

int safe_vasprintf(char **out, const char *fmt, va_list ap)
{
    int r = os_vasprintf(out, fmt, ap);
    if (r == -1) {
        char eb[256];
        log_crit("pal", "Failed to vasprintf: %s. Bailing out", ERRNO_TEXT(eb));
    }
    return r;
}

int safe_asprintf(char **out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = safe_vasprintf(out, fmt, ap);
    va_end(ap);
    return r;
}

void str_fbuf_init(str_fbuf *fb, char *buf, size_t size)
{
    fb->buf = buf;
    fb->size = size;
    fb->len = 0;
    // With size 0 there is no byte to write; str_fbuf_add then ignores every text.
    if (size)
        buf[0] = '\0';
}

// Keeps len + 1 <= size, with the text terminated. With size 16 and "one\ntwo\nthree\n" (14
// characters), adding "four\n" would need 20 bytes; cut moves to 4, then 8, and "three\nfour\n"
// remains.
void str_fbuf_add(str_fbuf *fb, const char *s)
{
    if (!fb->buf || fb->size == 0 || !s)
        return;
    size_t l = strlen(s);
    if (fb->len + 1 + l > fb->size) {
        /* Drop whole lines from the front until at least l bytes are free. */
        size_t cut = 0;
        // Once cut reaches l, the new text takes no more room than the lines dropped, so it must
        // fit. A text longer than the one held runs out of newlines and returns before anything
        // has moved.
        while (cut < l) {
            const char *nl = (const char *)memchr(fb->buf + cut, '\n', fb->len - cut);
            if (!nl)
                return;
            cut = (size_t)(nl - fb->buf) + 1;
        }
        // The extra byte carries the terminator along.
        memmove(fb->buf, fb->buf + cut, fb->len - cut + 1);
        fb->len -= cut;
    }
    memcpy(fb->buf + fb->len, s, l + 1);
    fb->len += l;
}

char *str_replace_imp(const char *src, const char *old, const char *new_, size_t n, char *out,
                      size_t outsize)
{
    if (!src || !old || !new_)
        return NULL;
    size_t ol = strlen(old), nl = strlen(new_), count = 0;
    // An empty old would match at every position without advancing p, so it is left at a count of
    // 0 and the source is copied as it is.
    if (ol) {
        for (const char *p = src; (n == 0 || count < n) && (p = strstr(p, old)) != NULL; p += ol)
            count++;
    }
    // Matches do not overlap, so the subtraction cannot go below zero. Replacing "aa" by "b" in
    // "aaa" counts one match and gives 3 - 2 + 1 = 2 characters, "ba".
    size_t len = strlen(src) - count * ol + count * nl;
    if (!out) {
        out = (char *)os_malloc(len + 1);
        if (!out)
            return NULL;
    } else if (len + 1 > outsize) {
        // The size is checked before the first write, so a refused out keeps its content.
        return NULL;
    }
    char *d = out;
    const char *p = src;
    // This repeats the search of the counting pass, so strstr finds a match in each of the count
    // rounds; the two walks must stay alike.
    for (size_t i = 0; i < count; i++) {
        const char *q = strstr(p, old);
        memcpy(d, p, (size_t)(q - p));
        d += q - p;
        memcpy(d, new_, nl);
        d += nl;
        p = q + ol;
    }
    memcpy(d, p, strlen(p) + 1);
    return out;
}

char *str_replace_dup(const char *src, const char *old, const char *new_)
{
    return str_replace_imp(src, old, new_, 0, NULL, 0);
}

char *str_replace_to(const char *src, const char *old, const char *new_, char *out, size_t outsize)
{
    // str_replace_imp would take a NULL out as a request to allocate.
    if (!out)
        return NULL;
    return str_replace_imp(src, old, new_, 0, out, outsize);
}

char *str_replace_chr(char *s, char a, char b)
{
    for (char *p = s; p && *p; p++)
        if (*p == a)
            *p = b;
    return s;
}

uint32_t *str_replace_wchr(uint32_t *ws, uint32_t a, uint32_t b)
{
    for (uint32_t *p = ws; p && *p; p++)
        if (*p == a)
            *p = b;
    return ws;
}

char *str_set_last_chr(char *s, char c)
{
    if (s && *s)
        s[strlen(s) - 1] = c;
    return s;
}

// The quoted forms need strlen(s) + 3 bytes. When size is too small they are cut by str_sprintf_s,
// whereas the plain copy leaves out empty.
char *str_quote_if(const char *s, const char *set, char q, char *out, size_t size)
{
    if (!s || !*s)
        str_sprintf_s(out, size, "%c%c", q, q);
    else if (strpbrk(s, set) && s[0] != q)
        str_sprintf_s(out, size, "%c%s%c", q, s, q);
    else
        str_safecopy(out, size, s);
    return out;
}

char *str_dquote_if(const char *s, char *out, size_t size)
{
    return str_quote_if(s, " \t;", '"', out, size);
}

char *str_squote_if(const char *s, char *out, size_t size)
{
    return str_quote_if(s, " \t;", '\'', out, size);
}

// Runs of other characters go between single quotes; a lone ' becomes \' and a longer run of them
// goes between double quotes. "it's" becomes 'it'\''s', 9 characters and the terminator. On NULL,
// out may hold pieces without a terminator.
const char *str_escape_squote(const char *s, char *out, size_t size)
{
    if (!s || !out)
        return NULL;
    size_t o = 0;
    while (*s) {
        size_t r = strcspn(s, "'");
        size_t q = strspn(s + r, "'");
        // Counts the bytes of this round before writing them: for "it'" that is 2 + 2 for the
        // letters and 2 for the quote, 6 in all.
        size_t piece = (r ? r + 2 : 0) + (q == 1 ? 2 : q > 1 ? q + 2 : 0);
        if (o + 1 + piece > size)
            return NULL;
        if (r) {
            out[o++] = '\'';
            memcpy(out + o, s, r);
            o += r;
            out[o++] = '\'';
        }
        if (q == 1) {
            out[o++] = '\\';
            out[o++] = '\'';
        } else if (q > 1) {
            out[o++] = '"';
            memcpy(out + o, s + r, q);
            o += q;
            out[o++] = '"';
        }
        s += r + q;
    }
    // Needed when s is empty, since the loop has then checked nothing and size may be 0.
    if (o + 1 > size)
        return NULL;
    out[o] = '\0';
    return s;
}

char *str_trim_all(char *s)
{
    if (!s)
        return s;
    str_trim(s);
    // Outer blanks must go first to bring the quotes to the ends; the second trim removes blanks
    // that stood inside them.
    str_trim_quote(s);
    str_trim(s);
    return s;
}
