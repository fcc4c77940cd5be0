/* regex_ex.cpp - POSIX extended regular expressions.
 *
 * Thin calls over regcomp/regexec: a search giving the bounds of the first
 * match, a yes/no test (optionally ignoring case) and a replace-all with a
 * literal replacement. Each call compiles its own expression and frees it
 * on every path.
 *
 * The replace walk searches the one original text from an offset; after
 * the first position it passes REG_NOTBOL, so "^a" on "aaa" replaces only
 * the first 'a'. An empty match inserts the replacement, copies one
 * character and moves on, so the walk always ends. */
#include "libpal/regex/regex_ex.h"

#include <errno.h>
#include <regex.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"

#define TAG "pal"
#define REG_ERRTEXT_SIZE 128
#define REG_NSUB 10

/* Compiles pattern as an extended expression; on failure logs the error
 * text with the pattern and returns -1 (nothing to free). */
static int reg_compile_logged(regex_t *re, const char *pattern, int cflags)
{
    int rc = regcomp(re, pattern, cflags | REG_EXTENDED);
    if (rc != 0) {
        char et[REG_ERRTEXT_SIZE];
        regerror(rc, re, et, sizeof(et));
        log_err(TAG, "%s: regex '%s'\n", et, pattern);
        return -1;
    }
    return 0;
}

/* Runs re on text + from (REG_NOTBOL when from is not the text's start).
 * 0 with the match's bounds in the whole text, 1 without a match, -1 on
 * an execution error (logged with the text). */
static int reg_exec_from(const regex_t *re, const char *text, size_t from, size_t *so, size_t *eo)
{
    regmatch_t m[REG_NSUB];
    int rc = regexec(re, text + from, REG_NSUB, m, from > 0 ? REG_NOTBOL : 0);

    if (rc == REG_NOMATCH)
        return 1;
    if (rc != 0) {
        char et[REG_ERRTEXT_SIZE];
        regerror(rc, re, et, sizeof(et));
        log_err(TAG, "%s: regcomp('%s')\n", et, text);
        return -1;
    }
    *so = from + (size_t)m[0].rm_so;
    *eo = from + (size_t)m[0].rm_eo;
    return 0;
}

cns_reg_t cns_reg(const char *text, const char *pattern)
{
    cns_reg_t r = {1, -1, -1};
    regex_t re;
    size_t so, eo;

    if (!text || !pattern)
        return r;
    if (reg_compile_logged(&re, pattern, 0) != 0)
        return r;
    if (reg_exec_from(&re, text, 0, &so, &eo) == 0) {
        r.status = 0;
        r.start = (int32_t)so;
        r.end = (int32_t)eo;
    }
    regfree(&re);
    return r;
}

static int regmatch_flags(const char *text, const char *pattern, int cflags)
{
    regex_t re;
    int found;

    if (!text || !pattern)
        return 0;
    if (regcomp(&re, pattern, cflags | REG_EXTENDED | REG_NOSUB) != 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "regcomp");
        return 0;
    }
    found = regexec(&re, text, 0, NULL, 0) == 0;
    regfree(&re);
    return found;
}

int regmatch(const char *text, const char *pattern)
{
    return regmatch_flags(text, pattern, 0);
}

int regmatch_icase(const char *text, const char *pattern)
{
    return regmatch_flags(text, pattern, REG_ICASE);
}

/* A growing output text for the replace walk. */
typedef struct reg_out {
    char *data;
    size_t len;
    size_t cap;
    int failed;
} reg_out;

static void reg_out_add(reg_out *o, const char *bytes, size_t n)
{
    if (o->failed || n == 0)
        return;
    if (o->len + n + 1 > o->cap) {
        size_t cap = o->cap ? o->cap : 64;
        while (cap < o->len + n + 1)
            cap *= 2;
        char *p = (char *)os_realloc(o->data, cap);
        if (!p) {
            o->failed = 1;
            return;
        }
        o->data = p;
        o->cap = cap;
    }
    memcpy(o->data + o->len, bytes, n);
    o->len += n;
    o->data[o->len] = '\0';
}

char *regex_replace_all(const char *text, const char *pattern, const char *replacement)
{
    reg_out out = {NULL, 0, 0, 0};
    size_t tlen, rlen, pos = 0, so, eo;
    regex_t re;

    if (!text)
        return NULL;
    if (!pattern || !replacement || strcmp(pattern, replacement) == 0)
        return os_strdup(text);
    if (reg_compile_logged(&re, pattern, 0) != 0)
        return os_strdup(text);

    tlen = strlen(text);
    rlen = strlen(replacement);
    while (pos <= tlen && reg_exec_from(&re, text, pos, &so, &eo) == 0) {
        reg_out_add(&out, text + pos, so - pos);
        reg_out_add(&out, replacement, rlen);
        if (eo == so) {
            /* An empty match: keep one character and step past it. */
            if (so < tlen)
                reg_out_add(&out, text + so, 1);
            pos = so + 1;
        } else {
            pos = eo;
        }
    }
    if (pos < tlen)
        reg_out_add(&out, text + pos, tlen - pos);
    regfree(&re);

    if (out.failed) {
        os_free(out.data);
        return NULL;
    }
    if (!out.data)
        return os_strdup("");
    return out.data;
}
