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
 * character and moves on, so the walk always ends.
 *
 * Before any regcomp the pattern is weighed by a small scan of the
 * extended syntax (groups, alternatives, bracket expressions, escapes and
 * repetitions). The scan follows how the C library compiles: a bounded
 * repetition becomes one copy of its operand per count, "+" two, and every
 * piece that can match the empty text (an optional copy, an anchor, an
 * empty group or alternative) makes the closures of the expression grow
 * with its whole size. Patterns whose estimate passes REG_COST_MAX bytes, and the shapes
 * that explode anyway (stacked repetition operators, deeply nested
 * repetitions), are refused without being compiled. */
#include "libpal/regex/regex_ex.h"

#include <errno.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"

#define TAG "pal"
#define REG_ERRTEXT_SIZE 128
#define REG_NSUB 10

/* ---- weighing a pattern ---- */

#define REG_COST_MAX (4.0 * 1024 * 1024) /* estimated bytes a compile may take */
#define REG_NODE_BYTES 128.0              /* per node of the expanded expression */
#define REG_CLOSURE_BYTES 8.0             /* per node and optional piece */
#define REG_REPEAT_DEPTH_MAX 3            /* repetitions around one atom */
#define REG_GROUP_DEPTH_MAX 64            /* open groups (the library recurses) */
#define REG_COUNT_CAP 1e9                 /* counts are read up to this */

/* Weight of a piece of pattern once its repetitions are expanded. */
typedef struct reg_cost {
    double size;  /* nodes */
    double opt;   /* pieces among them that can match the empty text */
    int depth;    /* repetitions nested around its deepest atom */
} reg_cost;

/* The scan's position and verdict. */
typedef struct reg_scan {
    const char *p;
    const char *why; /* the refusal, NULL while none */
    int groups;      /* groups open at p */
} reg_scan;

static void reg_scan_alt(reg_scan *s, reg_cost *out);

/* Adds b after (or beside) a. */
static void reg_cost_add(reg_cost *a, const reg_cost *b)
{
    a->size += b->size;
    a->opt += b->opt;
    if (b->depth > a->depth)
        a->depth = b->depth;
}

/* Steps over a bracket expression starting at '[' (a leading ']' and the
 * [:class:], [=equiv=] and [.coll.] forms belong to it). */
static void reg_scan_bracket(reg_scan *s)
{
    const char *p = s->p + 1;

    if (*p == '^')
        p++;
    if (*p == ']')
        p++;
    while (*p && *p != ']') {
        if (*p == '[' && (p[1] == ':' || p[1] == '=' || p[1] == '.')) {
            char c = p[1];
            p += 2;
            while (*p && !(*p == c && p[1] == ']'))
                p++;
            if (*p)
                p += 2;
        } else {
            p++;
        }
    }
    s->p = *p ? p + 1 : p;
}

/* Reads a count of an interval; -1 when there are no digits. */
static double reg_scan_count(const char **pp)
{
    const char *p = *pp;
    double n = -1;

    while (*p >= '0' && *p <= '9') {
        n = (n < 0 ? 0 : n) * 10 + (*p - '0');
        if (n > REG_COUNT_CAP)
            n = REG_COUNT_CAP;
        p++;
    }
    *pp = p;
    return n;
}

/* Reads one repetition operator at s->p: "*", "+", "?" or an interval
 * "{m}", "{m,}", "{m,n}", "{,n}". 1 with its bounds (hi -1: unbounded)
 * and s->p behind it; 0 when none is there ("{" not starting a valid
 * interval is left to the library). */
static int reg_scan_repeat(reg_scan *s, double *lo, double *hi)
{
    const char *p = s->p;
    double m, n;

    switch (*p) {
    case '*':
        *lo = 0, *hi = -1;
        break;
    case '+':
        *lo = 1, *hi = -1;
        break;
    case '?':
        *lo = 0, *hi = 1;
        break;
    case '{':
        p++;
        m = reg_scan_count(&p);
        n = m;
        if (*p == ',') {
            p++;
            n = reg_scan_count(&p);
        }
        if (*p != '}' || (m < 0 && n < 0 && p[-1] != ','))
            return 0;
        *lo = m < 0 ? 0 : m;
        *hi = n;
        s->p = p + 1;
        return 1;
    default:
        return 0;
    }
    s->p = p + 1;
    return 1;
}

/* One atom with its repetition: a group, a bracket expression, an escape
 * or one character. A repetition operator with nothing before it counts as
 * a character (the library rejects it). */
static void reg_scan_piece(reg_scan *s, reg_cost *out)
{
    reg_cost a = {1, 0, 0};
    double lo, hi, copies, optional;

    switch (*s->p) {
    case '(':
        if (++s->groups > REG_GROUP_DEPTH_MAX) {
            s->why = "groups nested too deep";
            return;
        }
        s->p++;
        a = {0, 0, 0};
        reg_scan_alt(s, &a);
        if (s->why)
            return;
        if (*s->p == ')')
            s->p++;
        s->groups--;
        a.size += 2;
        break;
    case '[':
        reg_scan_bracket(s);
        break;
    case '^':
    case '$':
        a.opt = 1; /* matches the empty text */
        s->p++;
        break;
    case '\\':
        s->p += s->p[1] ? 2 : 1;
        break;
    default:
        s->p++;
        break;
    }
    if (reg_scan_repeat(s, &lo, &hi)) {
        if (reg_scan_repeat(s, &lo, &hi)) {
            s->why = "adjacent repetition operators";
            return;
        }
        if (++a.depth > REG_REPEAT_DEPTH_MAX) {
            s->why = "repetitions nested too deep";
            return;
        }
        /* The library keeps one copy per count (lo + 1 with no upper
         * bound: "+" is the operand and a starred copy); each copy past
         * lo is optional, and a piece that may repeat zero times matches
         * the empty text ("{0,0}" included). */
        copies = hi < 0 ? lo + 1 : (hi > lo ? hi : lo);
        optional = hi < 0 ? 1 : (hi > lo ? hi - lo : 0);
        if (lo == 0 && optional == 0)
            optional = 1;
        a.opt = copies * a.opt + optional;
        a.size = copies * a.size + 1;
    }
    reg_cost_add(out, &a);
}

/* Alternatives up to the ')' closing the open group (or the end). An
 * empty alternative matches the empty text. */
static void reg_scan_alt(reg_scan *s, reg_cost *out)
{
    int pieces = 0;

    while (*s->p && !s->why && !(*s->p == ')' && s->groups > 0)) {
        if (*s->p == '|') {
            if (pieces == 0)
                out->opt += 1;
            pieces = 0;
            out->size += 1;
            s->p++;
        } else {
            reg_scan_piece(s, out);
            pieces++;
        }
    }
    if (pieces == 0)
        out->opt += 1;
}

const char *regex_refusal(const char *pattern)
{
    reg_scan s = {pattern, NULL, 0};
    reg_cost c = {0, 0, 0};

    if (pattern == NULL)
        return NULL;
    reg_scan_alt(&s, &c);
    if (s.why)
        return s.why;
    if (c.size * REG_NODE_BYTES + c.size * c.opt * REG_CLOSURE_BYTES > REG_COST_MAX)
        return "repetitions too large";
    return NULL;
}

/* 1 (logged with the pattern) when pattern is refused, else 0. */
static int reg_refused_logged(const char *pattern)
{
    const char *why = regex_refusal(pattern);

    if (why == NULL)
        return 0;
    log_err(TAG, "%s: regex '%s'\n", why, pattern);
    return 1;
}

/* ---- compiling and running ---- */

int regex_compile(regex_t *re, const char *pattern, int cflags)
{
    if (reg_refused_logged(pattern))
        return -1;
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
    if (regex_compile(&re, pattern, 0) != 0)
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

    if (!text || !pattern || reg_refused_logged(pattern))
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
    if (regex_compile(&re, pattern, 0) != 0)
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
