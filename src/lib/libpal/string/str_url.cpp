/* str_url: the URL toolkit (see str_url.h).
 *
 * The parser copies the text into a work buffer, trims it (so '\\' never
 * reaches the fields) and reads it in one of two forms: the plain form (a
 * path and an optional query, protocol "file") or the authority form after
 * "://" or a leading "///" (user information from the first '@', host,
 * port, path, query, hash).  The fields are written one after the other into
 * the caller's field buffer; a field that would run past the buffer is cut,
 * so nothing is ever written past it.
 *
 * The query editor rebuilds the URL in a work buffer and copies it back only
 * when the whole result fits, so a refused edit never changes the URL. */
#include "libpal/string/str_url.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_safe2.h"
#include "libpal/string/str_secret.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vector.h"

#define TAG "pal"

/* Characters a query key may not hold (those str_value_is_valid refuses). */
static const char url_key_bad[] = ";/\\\"'?:@# &=";

/* The parts the plain form does not have all point here. */
static const char url_empty[] = "";

static bool url_is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/* ------------------------------------------------------------------------
 * Parsing
 * ------------------------------------------------------------------------ */

/* Writes n bytes of s and a NUL at *p (the field buffer ends at end); the
 * field is cut when it does not fit and then, when no byte is left, is the
 * shared empty text.  *p becomes NULL only when it already was. */
static const char *url_put(char **p, char *end, const char *s, size_t n)
{
    char *f = *p;

    if (f == NULL)
        return url_empty;
    if (f >= end)
        return url_empty;
    if (n > (size_t)(end - f - 1)) {
        log_err(TAG, "url field cut: need_size=%zu buf_size=%zu\n", n + 1, (size_t)(end - f));
        n = (size_t)(end - f - 1);
    }
    memcpy(f, s, n);
    f[n] = 0;
    *p = f + n + 1;
    return f;
}

static char *url_buf_end(str_url *u)
{
    return u->buf + URL_BUF_SIZE;
}

/* User information: from the first '@' of the rest, wherever it stands. */
static char *str_url_parse_passwd(str_url *u, char *p, const char **sp)
{
    const char **user = &u->user, **passwd = &u->passwd;
    const char *s = *sp;
    const char *at;

    if (!OS_ASSERT(TAG, user && passwd && p))
        return NULL;
    at = strchr(s, '@');
    if (at == NULL) {
        *user = url_put(&p, url_buf_end(u), "", 0);
        *passwd = url_put(&p, url_buf_end(u), "", 0);
        return p;
    }
    const char *colon = (const char *)memchr(s, ':', (size_t)(at - s));
    if (colon) {
        *user = url_put(&p, url_buf_end(u), s, (size_t)(colon - s));
        *passwd = url_put(&p, url_buf_end(u), colon + 1, (size_t)(at - colon - 1));
    } else {
        *user = url_put(&p, url_buf_end(u), s, (size_t)(at - s));
        *passwd = url_put(&p, url_buf_end(u), "", 0);
    }
    *sp = at + 1;
    return p;
}

/* Host (bracketed or a run up to a terminator) and port. */
static char *str_url_parse_host(str_url *u, char *p, const char **sp)
{
    const char **host = &u->host;
    const char *s = *sp;

    if (!OS_ASSERT(TAG, host && p))
        return NULL;
    if (*s == '[') {
        const char *close = strchr(s + 1, ']');
        if (close) {
            *host = url_put(&p, url_buf_end(u), s + 1, (size_t)(close - s - 1));
            s = close + 1;
        } else {
            *host = url_put(&p, url_buf_end(u), s + 1, strlen(s + 1));
            s += strlen(s);
        }
    } else {
        size_t n = strcspn(s, " \t\n\v\f\r&/:?\\#");
        *host = url_put(&p, url_buf_end(u), s, n);
        s += n;
    }
    if (*s == ':') {
        uint64_t v = 0;
        s++;
        for (int i = 0; i < 12 && *s >= '0' && *s <= '9'; i++, s++)
            v = v * 10 + (uint64_t)(*s - '0');
        u->port = (uint16_t)(v % 65536);
    }
    *sp = s;
    return p;
}

/* Path: up to '?' or '#' ("/" when empty); in the plain form up to '?'. */
static char *str_url_parse_path(str_url *u, char *p, const char **sp, bool plain)
{
    const char **path = &u->path;
    const char *s = *sp;
    size_t n;

    if (!OS_ASSERT(TAG, path && p))
        return NULL;
    if (plain) {
        n = strcspn(s, "?");
        *path = url_put(&p, url_buf_end(u), s, n);
    } else {
        while (url_is_space(*s))
            s++;
        n = strcspn(s, "?#");
        *path = n ? url_put(&p, url_buf_end(u), s, n) : url_put(&p, url_buf_end(u), "/", 1);
    }
    *sp = s + n;
    return p;
}

/* Query after '?' and, in the authority form, the hash after '#'. */
static char *str_url_parse_query(str_url *u, char *p, const char **sp, bool plain)
{
    const char **query = &u->query;
    const char *s = *sp;

    if (!OS_ASSERT(TAG, query && p))
        return NULL;
    if (plain) {
        if (*s == '?')
            *query = url_put(&p, url_buf_end(u), s + 1, strlen(s + 1));
        else
            *query = url_empty;
        return p;
    }
    if (*s == '?') {
        s++;
        while (*s == '?' || url_is_space(*s))
            s++;
        size_t n = strcspn(s, "#");
        *query = url_put(&p, url_buf_end(u), s, n);
        s += n;
    } else {
        *query = url_put(&p, url_buf_end(u), "", 0);
    }
    if (*s == '#')
        u->hash = url_put(&p, url_buf_end(u), s + 1, strlen(s + 1));
    else
        u->hash = url_put(&p, url_buf_end(u), "", 0);
    *sp = s;
    return p;
}

static void url_fields_clear(str_url *u)
{
    u->protocol = u->user = u->passwd = u->host = url_empty;
    u->path = u->query = u->hash = url_empty;
    u->port = 0;
}

int url_parser_imp(str_url *u, const char *text)
{
    char work[URL_BUF_SIZE];
    char *p;
    const char *s;
    const char *sep;
    int rc = 0;

    if (u == NULL)
        return -1;
    url_fields_clear(u);
    p = u->buf;
    /* An over-long text is refused by the strict copy (which logs it) and
     * reads as an empty plain-form URL, but the parse fails. */
    if (str_safecopy(work, sizeof work, text) != 0) {
        work[0] = 0;
        rc = -1;
    }
    url_trim(work);
    s = work;

    if (strncmp(s, "///", 3) == 0) {
        u->protocol = url_put(&p, p ? url_buf_end(u) : NULL, "name", 4);
        s += 3;
    } else if ((sep = strstr(s, "://")) != NULL) {
        u->protocol = url_put(&p, p ? url_buf_end(u) : NULL, s, (size_t)(sep - s));
        s = sep + 3;
    } else {
        u->protocol = url_put(&p, p ? url_buf_end(u) : NULL, "file", 4);
        p = str_url_parse_path(u, p, &s, true);
        p = str_url_parse_query(u, p, &s, true);
        if (!OS_ASSERT(TAG, p))
            return -1;
        return rc;
    }
    p = str_url_parse_passwd(u, p, &s);
    p = str_url_parse_host(u, p, &s);
    p = str_url_parse_path(u, p, &s, false);
    p = str_url_parse_query(u, p, &s, false);
    if (!OS_ASSERT(TAG, p))
        return -1;
    return rc;
}

int url_parse(str_url *u, char *buf, const char *text)
{
    if (u == NULL)
        return -1;
    memset(u, 0, sizeof *u);
    u->buf = buf;
    if (buf)
        memset(buf, 0, URL_BUF_SIZE);
    return url_parser_imp(u, text);
}

/* Copies one parsed part into a URL_PART_SIZE output. */
static int url_get_part(const char *text, char *out, int which)
{
    char buf[URL_BUF_SIZE];
    str_url u;
    const char *v;

    out[0] = 0;
    if (url_parse(&u, buf, text) != 0)
        return -1;
    v = which == 0 ? u.protocol : which == 1 ? u.host : u.path;
    if (which != 0 && *v == 0)
        return -1;
    return str_safecopy(out, URL_PART_SIZE, v) == 0 ? 0 : -1;
}

int url_get_protocol(const char *text, char *out)
{
    return url_get_part(text, out, 0);
}

int url_get_host(const char *text, char *out)
{
    return url_get_part(text, out, 1);
}

int url_get_path(const char *text, char *out)
{
    return url_get_part(text, out, 2);
}

char *url_protocol_prefix(const char *text, char *out)
{
    char buf[URL_BUF_SIZE];
    str_url u;

    if (url_parse(&u, buf, text) != 0)
        snprintf(out, URL_PART_SIZE, "file://...");
    else
        snprintf(out, URL_PART_SIZE, "%s://...", u.protocol);
    return out;
}

int url_protocol_type(const char *text)
{
    static const struct {
        const char *name;
        int type;
    } types[] = {{"file", 1}, {"http", 3}, {"https", 3}, {"krp", 4}, {"krps", 4},
                 {"ftp", 5},  {"ftps", 5}, {"name", 8}};
    char buf[URL_BUF_SIZE];
    str_url u;

    if (url_parse(&u, buf, text) != 0)
        return 0;
    for (const auto &t : types)
        if (strcasecmp(u.protocol, t.name) == 0)
            return t.type;
    return 0;
}

int url_port(const str_url *u)
{
    if (u->port)
        return u->port;
    if (strcasecmp(u->protocol, "http") == 0)
        return 80;
    if (strcasecmp(u->protocol, "https") == 0)
        return 443;
    return 0;
}

int url_is_tls(const str_url *u)
{
    return strcmp(u->protocol, "tcps") == 0 || strcmp(u->protocol, "https") == 0;
}

char *url_trim(char *text)
{
    str_trim_all(text);
    for (char *s = text; *s; s++)
        if (*s == '\\')
            *s = '/';
    return text;
}

/* A trimmed copy of text in buf; NULL when it does not fit. */
static char *url_trimmed(const char *text, char *buf, size_t size)
{
    if (text == NULL || str_safecopy(buf, size, text) != 0)
        return NULL;
    return url_trim(buf);
}

int url_is_absolute(const char *text)
{
    char buf[URL_BUF_SIZE];
    const char *s = url_trimmed(text, buf, sizeof buf);

    if (s == NULL)
        return 0;
    return strstr(s, "://") != NULL || s[0] == '/' || (s[0] && s[1] == ':');
}

int url_is_relative(const char *text)
{
    char buf[URL_BUF_SIZE];
    const char *s = url_trimmed(text, buf, sizeof buf);

    if (s == NULL)
        return 0;
    return strstr(s, "://") == NULL;
}

/* ------------------------------------------------------------------------
 * Text forms
 * ------------------------------------------------------------------------ */

/* Appends to a URL_BUF_SIZE output, cutting what does not fit. */
static void url_cat(char *out, const char *fmt, ...) OS_PRINTF_FMT(2, 3);
static void url_cat(char *out, const char *fmt, ...)
{
    size_t len = strnlen(out, URL_BUF_SIZE);
    va_list ap;

    if (len >= URL_BUF_SIZE - 1)
        return;
    va_start(ap, fmt);
    vsnprintf(out + len, URL_BUF_SIZE - len, fmt, ap);
    va_end(ap);
}

char *url_to_cstr(const str_url *u, char *out)
{
    out[0] = 0;
    if (strcmp(u->protocol, "file") == 0) {
        url_cat(out, "%s://%s", u->protocol, u->path);
        return out;
    }
    url_cat(out, "%s://", u->protocol);
    if (*u->user) {
        url_cat(out, "%s", u->user);
        if (*u->passwd)
            url_cat(out, ":%s@", u->passwd);
        else
            url_cat(out, "@");
    }
    url_cat(out, "%s", u->host);
    if (u->port)
        url_cat(out, ":%d", u->port);
    url_cat(out, "%s", u->path);
    if (*u->query)
        url_cat(out, "?%s", u->query);
    if (*u->hash)
        url_cat(out, "#%s", u->hash);
    return out;
}

static void url_cat_protocol(char *out, const str_url *u)
{
    if (strcmp(u->protocol, "file") == 0)
        return;
    if (strcmp(u->protocol, "name") == 0)
        url_cat(out, "///");
    else
        url_cat(out, "%s://", u->protocol);
}

/* 1 when the item of n bytes sets a secret (str_secret.h: "key",
 * "pwd", ...), named as the query readers (url_get_arg) take names: blanks
 * around the name do not count. */
static int url_item_is_secret(const char *item, size_t n)
{
    const char *eq = (const char *)memchr(item, '=', n);
    const char *b = item, *e = eq;

    if (!eq)
        return 0;
    while (b < e && str_is_space((unsigned char)*b))
        b++;
    while (e > b && str_is_space((unsigned char)e[-1]))
        e--;
    return str_name_is_secret(std::string_view(b, (size_t)(e - b)));
}

/* Appends lead and text, whose items end at any of seps, with the value of
 * every item that sets a secret (a database key, a password) replaced by
 * "***", so that log lines never carry it. Nothing for an empty text. */
static void url_cat_items_masked(char *out, const char *lead, const char *text, const char *seps)
{
    const char *item = text;

    if (!*text)
        return;
    url_cat(out, "%s", lead);
    for (;;) {
        size_t n = strcspn(item, seps);

        if (url_item_is_secret(item, n))
            url_cat(out, "%.*s" STR_SECRET_MASK,
                    (int)((const char *)memchr(item, '=', n) - item + 1), item);
        else
            url_cat(out, "%.*s", (int)n, item);
        if (!item[n])
            break;
        url_cat(out, "%c", item[n]);
        item += n + 1;
    }
}

/* The last '@' among the n bytes at text, or NULL. */
static const char *url_last_at(const char *text, size_t n)
{
    return (const char *)memrchr(text, '@', n);
}

char *url_part_shown(const char *part, char *out, size_t size)
{
    size_t n = strcspn(part, "/?#&");
    const char *at = url_last_at(part, n);
    const char *from = at ? at + 1 : part;

    if (size == 0)
        return out;
    snprintf(out, size, "%s%.*s%s", at ? STR_SECRET_MASK "@" : "", (int)(part + n - from), from,
             part[n] ? STR_SECRET_MASK : "");
    return out;
}

/* The text as the masks read it, in out (URL_BUF_SIZE bytes): where the
 * authority (from "//" to the first '/', '?' or '#') holds more than one
 * '@' (a password with an '@' in it, which the host's reading may also
 * stop short of), everything from the user's end up to the last '@'
 * becomes "@***", so that no part read from it (host, port, path) carries
 * any of the password; else text itself. The user is what the parser
 * reads as one: up to the first ':' or '@'. The rest is cut at the end
 * of out when the mask makes the text longer than the buffer. */
static const char *url_userinfo_cut(const char *text, char *out)
{
    static const char mask[] = "@" STR_SECRET_MASK;
    const size_t mask_len = sizeof(mask) - 1;
    char *t = url_trimmed(text, out, URL_BUF_SIZE);
    char *auth, *sep;

    if (t == NULL)
        return text;
    if (strncmp(t, "///", 3) == 0)
        auth = t + 3;
    else if ((sep = strstr(t, "://")) != NULL)
        auth = sep + 3;
    else
        return text;
    size_t n = strcspn(auth, "/?#");
    const char *first = (const char *)memchr(auth, '@', n);
    const char *last = url_last_at(auth, n);
    if (first == NULL || first == last)
        return text;
    char *user_end = auth + strcspn(auth, ":@");
    /* what fits behind the user (at least one byte: last lies behind it) */
    size_t cap = URL_BUF_SIZE - 1 - (size_t)(user_end - t);
    size_t mask_n = std::min(mask_len, cap);
    size_t rest = std::min(strlen(last), cap - mask_n);
    memmove(user_end + mask_n, last, rest);
    memcpy(user_end, mask, mask_n);
    user_end[mask_n + rest] = '\0';
    return t;
}

/* url_hide_passwd, or url_mask when hide_all is set: the two differ only in
 * the authority and the fragment. */
static char *url_masked(const char *text, char *out, int hide_all)
{
    char buf[URL_BUF_SIZE], cut[URL_BUF_SIZE];
    str_url u;

    out[0] = 0;
    if (url_parse(&u, buf, url_userinfo_cut(text, cut)) != 0) {
        url_cat(out, "url parser error");
        return out;
    }
    url_cat_protocol(out, &u);
    if (!hide_all) {
        char part[URL_PART_SIZE];
        if (*u.user)
            url_cat(out, "%s@", url_part_shown(u.user, part, sizeof(part)));
        url_cat(out, "%s", url_part_shown(u.host, part, sizeof(part)));
        if (u.port)
            url_cat(out, ":%d", u.port);
    } else {
        if (*u.user)
            url_cat(out, "%s", *u.passwd ? "user:pwd@" : "user@");
        if (*u.host)
            url_cat(out, "host");
        if (u.port)
            url_cat(out, ":port");
    }
    url_cat(out, "%s", u.path);
    url_cat_items_masked(out, "?", u.query, "&");
    if (!hide_all)
        /* A reader takes every item behind the first '?', the hash's too. */
        url_cat_items_masked(out, "#", u.hash, "&?");
    else if (*u.hash)
        url_cat(out, "#hash");
    return out;
}

char *url_hide_passwd(const char *text, char *out)
{
    return url_masked(text, out, 0);
}

char *url_mask(const char *text, char *out)
{
    return url_masked(text, out, 1);
}

void url_dump(const str_url *u)
{
    if (*u->protocol)
        printf("protocol=%s\n", u->protocol);
    if (*u->user)
        printf("user=%s\n", u->user);
    if (*u->passwd)
        printf("passwd=%s\n", u->passwd);
    if (*u->host)
        printf("host=%s\n", u->host);
    if (u->port)
        printf("port=%d\n", u->port);
    if (*u->path)
        printf("path=%s\n", u->path);
    if (*u->query)
        printf("query=%s\n", u->query);
    if (*u->hash)
        printf("hash=%s\n", u->hash);
}

char *url_quote(char *text)
{
    char tmp[URL_BUF_SIZE];

    str_dquote_if(text, tmp, sizeof tmp);
    str_safecopy(text, URL_BUF_SIZE, tmp);
    return text;
}

char *url_quote1(char *text)
{
    char tmp[URL_BUF_SIZE];

    str_squote_if(text, tmp, sizeof tmp);
    str_safecopy(text, URL_BUF_SIZE, tmp);
    return text;
}

/* ------------------------------------------------------------------------
 * Reading query parameters
 * ------------------------------------------------------------------------ */

/* The unescaped value of key into out (URL_BUF_SIZE); 0, or -1 when the key
 * is not found. */
static int url_find_arg(const char *text, const char *key, char *out)
{
    char raw[URL_BUF_SIZE];
    const char *q;

    out[0] = 0;
    if (text == NULL || key == NULL)
        return -1;
    q = strchr(text, '?');
    q = q ? q + 1 : text;
    if (str_kv_get(q, "&", key, raw, sizeof raw) != 0)
        return -1;
    str_unescape_url_args(raw, out, URL_BUF_SIZE);
    return 0;
}

int url_get_arg(const char *text, const char *key, const char *def, char *out, size_t size)
{
    char val[URL_BUF_SIZE];

    if (url_find_arg(text, key, val) != 0)
        return str_safecopy(out, size, def ? def : "");
    return str_safecopy(out, size, val);
}

char *url_get_arg_dup(const char *text, const char *key, const char *def)
{
    char buf[URL_PART_SIZE];
    char val[URL_BUF_SIZE];

    if (url_find_arg(text, key, val) != 0)
        return def ? os_strdup(def) : NULL;
    str_safecopy(buf, sizeof buf, val);
    return os_strdup(buf);
}

char *url_get_arg_buf(const char *text, const char *key, const char *def, char *out, size_t size)
{
    url_get_arg(text, key, def, out, size);
    return out;
}

int url_get_arg_int(const char *text, const char *key, int def)
{
    char buf[64];

    url_get_arg(text, key, "", buf, sizeof buf);
    return buf[0] ? (int)atol(buf) : def;
}

uint64_t url_get_arg_u64(const char *text, const char *key, uint64_t def)
{
    char buf[64];

    url_get_arg(text, key, "", buf, sizeof buf);
    return buf[0] ? (uint64_t)atoll(buf) : def;
}

str_map *url_get_query_map(const char *text)
{
    char buf[URL_BUF_SIZE];
    char key[URL_PART_SIZE];
    char val[URL_BUF_SIZE];
    char unesc[URL_PART_SIZE];
    str_url u;
    str_map *map;
    str_vector *items;

    if (url_parse(&u, buf, text) != 0 || *u.query == 0)
        return NULL;
    map = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    items = str_vector_new(STR_VEC_UNIQUE);
    if (map == NULL || items == NULL || str_vector_split(u.query, "&", items) != 0) {
        str_map_free(map);
        str_vector_free(items);
        return NULL;
    }
    for (uint64_t i = 0; i < items->count; i++) {
        if (str_get_key_and_val(items->items[i], "=", key, sizeof key, val, sizeof val) != 0) {
            log_err(TAG, "str_get_key_and_val [%s] failed\n", items->items[i]);
            break;
        }
        str_unescape_url_args(val, unesc, sizeof unesc);
        str_map_add(map, key, unesc);
    }
    str_vector_free(items);
    return map;
}

/* ------------------------------------------------------------------------
 * Editing query parameters
 * ------------------------------------------------------------------------ */

static void url_set_query_fail(const char *url, const char *key, const char *val, int escape, int mode,
                               const char *reason)
{
    log_err(TAG, "url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n", url ? url : "",
            key ? key : "(null)", val ? val : "(null)", escape, str_map_mode_name(mode), reason);
}

/* The rebuilt URL of url_set_query, in a URL_BUF_SIZE stack buffer. */
typedef struct url_out {
    char buf[URL_BUF_SIZE];
    size_t len;
    bool fits;
} url_out;

/* Appends n bytes of s; a result longer than URL_BUF_SIZE - 1 is marked. */
static void url_out_add(url_out *o, const char *s, size_t n)
{
    if (!o->fits || o->len + n > URL_BUF_SIZE - 1) {
        o->fits = false;
        return;
    }
    memcpy(o->buf + o->len, s, n);
    o->len += n;
    o->buf[o->len] = 0;
}

/* Appends "<sep>key=val". */
static void url_out_add_kv(url_out *o, char sep, const char *key, const char *val)
{
    url_out_add(o, &sep, 1);
    url_out_add(o, key, strlen(key));
    url_out_add(o, "=", 1);
    url_out_add(o, val, strlen(val));
}

int url_set_query(char *url, const char *key, const char *val, int escape, int mode)
{
    char reason[64];
    char v[URL_BUF_SIZE];
    url_out out;
    const char *q;

    if (url == NULL || key == NULL || val == NULL) {
        url_set_query_fail(url, key, val, escape, mode, "key or val cannot be null");
        return -1;
    }
    if (*key == 0) {
        url_set_query_fail(url, key, val, escape, mode, "key cannot be empty");
        return -1;
    }
    if (!str_value_is_valid(key)) {
        snprintf(reason, sizeof reason, "key cannot contain [%s]", url_key_bad);
        url_set_query_fail(url, key, val, escape, mode, reason);
        return -1;
    }
    if (escape == 0 && strchr(val, '&')) {
        snprintf(reason, sizeof reason, "escape_val cannot contain [%s]", "&");
        url_set_query_fail(url, key, val, escape, mode, reason);
        return -1;
    }
    if (escape == 1)
        str_escape_url_args(val, v, sizeof v);
    else
        str_safecopy(v, sizeof v, val);
    if (v[0] == 0 && mode != STR_DEL_EXIST) {
        url_set_query_fail(url, key, val, escape, mode, "val cannot be empty");
        return -1;
    }

    out.len = 0;
    out.fits = true;
    out.buf[0] = 0;
    q = strchr(url, '?');
    if (q && q[1]) {
        /* Rebuild from the items in their order, repeated items once. */
        str_vector *items = str_vector_new(STR_VEC_UNIQUE);
        size_t klen = strlen(key);
        bool matched = false;
        char sep = '?';

        if (items == NULL || str_vector_split(q + 1, "&", items) != 0) {
            str_vector_free(items);
            url_set_query_fail(url, key, val, escape, mode, "memory allocation failed");
            return -1;
        }
        url_out_add(&out, url, (size_t)(q - url));
        for (uint64_t i = 0; i < items->count; i++) {
            const char *it = items->items[i];
            bool match = strncmp(it, key, klen) == 0 && it[klen] == '=';
            matched = matched || match;
            if (match && mode == STR_DEL_EXIST)
                continue;
            if (match && (mode == STR_SET_ALWAYS || mode == STR_SET_EXIST)) {
                url_out_add_kv(&out, sep, key, v);
            } else {
                url_out_add(&out, &sep, 1);
                url_out_add(&out, it, strlen(it));
            }
            sep = '&';
        }
        str_vector_free(items);
        if (!matched && (mode == STR_SET_ALWAYS || mode == STR_SET_NOT_EXIST))
            url_out_add_kv(&out, sep, key, v);
    } else {
        /* No query (a '?' that ends the URL is dropped). */
        if (mode == STR_SET_EXIST || mode == STR_DEL_EXIST)
            return 0;
        url_out_add(&out, url, q ? (size_t)(q - url) : strlen(url));
        url_out_add_kv(&out, '?', key, v);
    }
    /* Only a whole result replaces the URL. */
    if (!out.fits) {
        url_set_query_fail(url, key, val, escape, mode, "url too long");
        return -1;
    }
    memcpy(url, out.buf, out.len + 1);
    return 0;
}

int url_set_arg(char *url, const char *key, const char *val)
{
    return url_set_query(url, key, val, 1, STR_SET_ALWAYS);
}

int url_add_arg(char *url, const char *key, const char *val)
{
    return url_set_query(url, key, val, 0, STR_SET_ALWAYS);
}

int url_set_arg_ex(char *url, const char *key, const char *val, int mode)
{
    return url_set_query(url, key, val, 1, mode);
}

int url_set_arg_int(char *url, const char *key, int32_t val, int mode)
{
    char buf[32];

    snprintf(buf, sizeof buf, "%d", val);
    return url_set_query(url, key, buf, 1, mode);
}

int url_set_arg_long(char *url, const char *key, int64_t val, int mode)
{
    char buf[32];

    snprintf(buf, sizeof buf, "%li", (long)val);
    return url_set_query(url, key, buf, 1, mode);
}

static int url_set_arg_b64(char *url, const char *key, const char *text, int urlsafe)
{
    char buf[URL_BUF_SIZE + 1];

    ssize_t n;

    if (text == NULL)
        return -1;
    n = urlsafe ? str_base64url_encode_str(text, buf, sizeof buf) : str_base64_encode_str(text, buf, sizeof buf);
    if (n < 0)
        return -1;
    return url_set_arg(url, key, buf);
}

int url_set_arg_esc(char *url, const char *key, const char *text)
{
    return url_set_arg_b64(url, key, text, 0);
}

int url_set_arg_esc2(char *url, const char *key, const char *text)
{
    return url_set_arg_b64(url, key, text, 1);
}

static int url_kv(char *url, const char *kv, int escape)
{
    char key[URL_PART_SIZE];
    char val[URL_BUF_SIZE];

    if (kv == NULL || str_get_key_and_val(kv, "=", key, sizeof key, val, sizeof val) != 0)
        return -1;
    return url_set_query(url, key, val, escape, STR_SET_ALWAYS);
}

int url_set_kv(char *url, const char *kv)
{
    return url_kv(url, kv, 1);
}

int url_add_kv(char *url, const char *kv)
{
    return url_kv(url, kv, 0);
}

int url_add_query(char *url, const char *query)
{
    size_t len = strlen(url);

    if (query == NULL)
        return -1;
    if (len + 1 + strlen(query) > URL_BUF_SIZE - 1) {
        log_err(TAG, "url=[%s] query=[%s] error: url too long\n", url, query);
        return -1;
    }
    url[len] = strchr(url, '?') ? '&' : '?';
    strcpy(url + len + 1, query);
    return 0;
}

int url_add_path(char *url, const char *elem)
{
    size_t len = strlen(url);
    size_t elen;
    char *q;

    if (elem == NULL)
        return -1;
    elen = strlen(elem);
    q = strchr(url, '?');
    bool slash = q && elem[0] != '/' && elem[0] != '\\';
    if (len + elen + slash > URL_BUF_SIZE - 1) {
        log_err(TAG, "url=[%s] path=[%s] error: url too long\n", url, elem);
        return -1;
    }
    if (q == NULL) {
        memcpy(url + len, elem, elen + 1);
        return 0;
    }
    size_t at = (size_t)(q - url);
    memmove(url + at + elen + slash, url + at, len - at + 1);
    if (slash)
        url[at] = '/';
    memcpy(url + at + slash, elem, elen);
    return 0;
}
