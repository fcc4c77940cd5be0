/* str_url: the platform library's URL toolkit.
 *
 * Every location of the system is written as a URL: database files with a
 * "key" parameter, mounts, log targets, net handles, client-configuration
 * sessions ("///" form).  The parser is forgiving: it places every text
 * somewhere (protocol, user, password, host, port, path, query, hash) and
 * fails only for a missing field buffer or a text that does not fit the
 * 8192-byte work buffer.  Query parameters are read and edited directly in
 * URL text ('key=value' items separated by '&', values percent-escaped).
 *
 * URL texts live in 8192-byte buffers (URL_BUF_SIZE); single parts handed
 * back to callers (protocol, host, path) in 4096-byte buffers
 * (URL_PART_SIZE).  Every function works on the caller's buffers and its own
 * stack, so all may run in any thread at once. */
#ifndef LIBPAL_STRING_STR_URL_H
#define LIBPAL_STRING_STR_URL_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/string/str_map.h"

#define URL_BUF_SIZE  8192
#define URL_PART_SIZE 4096

/* A parsed URL.  The caller owns the record and its field buffer; the texts
 * point into the buffer (or, for the parts the plain form lacks, at one
 * shared constant empty string). */
typedef struct str_url {
    const char *protocol; /* before "://"; "file" for the plain form, "name" for "///" */
    const char *user;     /* empty when absent */
    const char *passwd;   /* empty when absent */
    const char *host;     /* without IPv6 brackets; may be empty */
    uint16_t port;        /* 0 when not given */
    const char *path;     /* "/" at least in the authority form */
    const char *query;    /* without the '?' */
    const char *hash;     /* without the '#' */
    char *buf;            /* the caller's URL_BUF_SIZE field buffer */
} str_url;

/* ---- parsing ---- */

/* Clears u, binds and zero-fills buf (URL_BUF_SIZE bytes) and parses text.
 * 0; -1 when buf is NULL, or when text (trimmed or not) is longer than 8191
 * characters: u then describes an empty plain-form URL (protocol "file",
 * other parts empty). */
int url_parse(str_url *u, char *buf, const char *text);

/* The parser over u's bound buffer; 0 or -1 as url_parse. */
int url_parser_imp(str_url *u, const char *text);

/* Copy one part of a parsed text into out (URL_PART_SIZE bytes).  0, or -1
 * when parsing fails, the part does not fit out, or (host and path) the part
 * is empty. */
int url_get_protocol(const char *text, char *out);
int url_get_host(const char *text, char *out);
int url_get_path(const char *text, char *out);

/* out (URL_PART_SIZE) = "<protocol>://..." for display; "file://..." when
 * parsing fails.  Returns out. */
char *url_protocol_prefix(const char *text, char *out);

/* Class of the protocol, without regard to case: "file" 1, "http"/"https"
 * 3, "krp"/"krps" 4, "ftp"/"ftps" 5, "name" 8, anything else 0. */
int url_protocol_type(const char *text);

/* The port; when 0, 80 for "http" and 443 for "https" (any case), else 0. */
int url_port(const str_url *u);

/* 1 when the protocol is exactly "tcps" or "https". */
int url_is_tls(const str_url *u);

/* 1 when the trimmed text holds "://", starts with '/', or has ':' as its
 * second character (a drive letter). */
int url_is_absolute(const char *text);

/* 1 when the trimmed text holds no "://". */
int url_is_relative(const char *text);

/* Trims white space, quotes, white space at both ends and turns every '\\'
 * into '/', in place.  Returns text. */
char *url_trim(char *text);

/* ---- text forms (out is URL_BUF_SIZE bytes; each returns out) ---- */

/* Rebuilds a URL: "file" gives "file://<path>"; others
 * "<proto>://[user[:passwd]@]host[:port]<path>[?query][#hash]", the host
 * without brackets. */
char *url_to_cstr(const str_url *u, char *out);

/* The text without its password and with the value of every item of its
 * query or hash that sets a secret ("key", "pwd", ...: str_secret.h) shown
 * as "***" (blanks around a name do not count; "url parser error" when
 * parsing fails). User and host are shown as url_part_shown shows them.
 * A password may hold an '@' although the parser reads the user
 * information up to the first one: where the authority (from "//" to the
 * first '/', '?' or '#') holds more than one '@', everything from the
 * user's end up to the last of them is shown as "@***" and the rest is
 * read from there ("udp://u:p@ss@h:514" gives "udp://u@***@h:514/"). */
char *url_hide_passwd(const char *text, char *out);

/* A user or host text of a parsed URL as a log line may show it, in out
 * (size bytes, cut to fit): the text up to the first '/', '?', '#' or '&'
 * and "***" in place of the rest when there is one; within that, what
 * lies up to its last '@' is shown as "***@". Such a text ran past the end
 * of its part (a host after an unclosed '[' takes the rest of the URL,
 * query and key included; the user information runs to the first '@',
 * which may stand in the query, so the host after it holds the rest of a
 * password with an '@'), so its rest may hold a secret: "WORD@10.0.0.1"
 * shows as "***@10.0.0.1". A well-formed part is shown unchanged.
 * Returns out. */
char *url_part_shown(const char *part, char *out, size_t size);

/* The text with user, password, host, port and hash replaced by the words
 * "user", "pwd", "host", "port", "hash", and the value of every query item
 * that sets a secret shown as "***" (for logs). */
char *url_mask(const char *text, char *out);

/* Prints the non-empty parts to standard output, one "name=value" line each. */
void url_dump(const str_url *u);

/* In place on a URL_BUF_SIZE text: an empty text becomes two double quotes;
 * a text holding a blank, tab or ';' that does not start with '"' is wrapped
 * in double quotes (url_quote1: single quotes).  Return text. */
char *url_quote(char *text);
char *url_quote1(char *text);

/* ---- query parameters read from URL text ---- */

/* The unescaped value of key copied into out (strict bounded copy; a value
 * that does not fit leaves out empty and gives 34); def (NULL counts as "")
 * when text is NULL or key is absent.  Returns the copy's result. */
int url_get_arg(const char *text, const char *key, const char *def, char *out, size_t size);

/* A new string (os_free) with the value, or a copy of def; NULL when the key
 * is absent and def is NULL.  Values longer than 4095 characters give "". */
char *url_get_arg_dup(const char *text, const char *key, const char *def);

/* url_get_arg returning out. */
char *url_get_arg_buf(const char *text, const char *key, const char *def, char *out, size_t size);

/* The value converted with atol / atoll; def when absent or empty. */
int url_get_arg_int(const char *text, const char *key, int def);
uint64_t url_get_arg_u64(const char *text, const char *key, uint64_t def);

/* A new str_map (inline keys and values) of the query items (the first
 * value of a repeated key wins), or NULL when parsing fails, the query is
 * empty or memory runs out. */
str_map *url_get_query_map(const char *text);

/* ---- query parameters written into URL text (url: URL_BUF_SIZE bytes) ---- */

/* The one editor: sets, adds or deletes key in url by mode (STR_SET_ALWAYS, STR_SET_NOT_EXIST, STR_SET_EXIST, STR_DEL_EXIST),
 * the value percent-escaped when escape is 1.  Refusals are logged with the
 * reason and give -1 with url unchanged; a result that would not fit
 * URL_BUF_SIZE is refused the same way ("url too long").  0 on success. */
int url_set_query(char *url, const char *key, const char *val, int escape, int mode);

int url_set_arg(char *url, const char *key, const char *val);               /* escaped, set_always */
int url_add_arg(char *url, const char *key, const char *val);               /* as given, set_always */
int url_set_arg_ex(char *url, const char *key, const char *val, int mode);  /* escaped */
int url_set_arg_int(char *url, const char *key, int32_t val, int mode);     /* "%d" */
int url_set_arg_long(char *url, const char *key, int64_t val, int mode);    /* "%li" */

/* The value is the base64 (url_set_arg_esc2: URL-safe base64) of text with
 * its terminating NUL; -1 when the encoding is longer than 8192 characters. */
int url_set_arg_esc(char *url, const char *key, const char *text);
int url_set_arg_esc2(char *url, const char *key, const char *text);

/* 'key=value' split at the first '=' (the value ends at a second '='), then
 * url_set_arg / url_add_arg; -1 when the text does not split. */
int url_set_kv(char *url, const char *kv);
int url_add_kv(char *url, const char *kv);

/* Appends "&query" when url holds a '?', else "?query".  0; -1 (url
 * unchanged) when the result would not fit. */
int url_add_query(char *url, const char *query);

/* Inserts a path element before the query ("/" put in front unless it starts
 * with '/' or '\\'), or appends it as given when url has no query.  0; -1
 * (url unchanged) when the result would not fit. */
int url_add_path(char *url, const char *elem);

#endif
