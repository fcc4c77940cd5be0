/* str_kv.h -- 'key=value' pairs inside one text, tokens and fields.
 *
 * Query strings ("a=1&b=2"), option lines ("k=v;k2=v2") and multi-line
 * reports are read in place: the lookups walk the text token by token
 * (a token being the text up to the next pair separator), trim keys and
 * values of white space, and copy the value into the caller's buffer. A
 * token without the key separator ends a key lookup with -1, even when a
 * later token would match. None of these changes its input text unless
 * stated.
 *
 * Allocated results come from the counted allocator (free with os_free).
 * Everything is reentrant.
 */
#ifndef LIBPAL_STRING_STR_KV_H
#define LIBPAL_STRING_STR_KV_H

#include <stddef.h>

/* Longest token the key lookups read, terminator included. */
#define STR_KV_TOKEN_SIZE 8192

/* A new string of min(length, characters after offset) characters of text
 * from offset. A length of 0 logs the assertion "length > 0" and gives an
 * empty string. NULL for a NULL text or no memory. */
char *str_substr(const char *text, size_t offset, size_t length);

/* 1 for "true,t,yes,y,on,up,running,enabled,available", 0 for
 * "false,f,no,n,off,down,unused,disabled,unavailable" (case ignored), -1
 * otherwise and for texts longer than 15 characters. */
int str_to_bool(const char *text);

/* 0 when a non-empty token of text (cut at any delimiter character, at most
 * 8191 characters, trimmed of white space) equals word, else -1. */
int str_list_find(const char *text, const char *delimiters, const char *word);

/* The n-th (from 0) strtok token of the writable text, or NULL. */
char *str_nth_token(char *text, const char *delimiters, int n);

/* A new copy of the n-th token of text, or NULL. */
char *str_nth_token_dup(const char *text, const char *delimiters, int n);

/* Field n (from 0) of text cut at every separator character (adjacent
 * separators make empty fields) copied into output. Returns output, or NULL
 * when there are fewer fields or the field and its NUL do not fit. */
char *str_kv_split_imp(const char *text, const char *separators, int n, char *output, size_t size);

/* Field 0 into key and field 1 into value ("k=v=w" at "=" gives "k", "v");
 * 0, or -1 when either fails. */
int str_get_key_and_val(const char *text, const char *separators, char *key, size_t key_size,
                        char *value, size_t value_size);

/* The first line whose key_col token equals key and which has a val_col
 * token: a new trimmed copy of that token, else NULL. */
char *str_lines_find(const char *text, const char *delimiters, const char *key, int key_col,
                     int val_col);

/* The first line that holds part and has a token in column: a new trimmed
 * copy of the token, else NULL. */
char *str_lines_get(const char *text, const char *part, const char *delimiters, int column);

/* The trimmed value of key among pairs cut at pair_seps, key and value
 * split at the first key_sep: 0, or -1 (absent, a token without key_sep
 * before it, a token of 8192 characters or more). A value too long for the
 * output leaves it empty (strict copy, logged). */
int str_kv_get_sep(const char *text, const char *pair_seps, char key_sep, const char *key,
                   char *output, size_t size);

/* The trimmed key of the first pair whose trimmed value equals value
 * (tokens without key_sep are skipped); 0, or -1. */
int str_kv_find_key(const char *text, const char *pair_seps, char key_sep, const char *value,
                    char *output, size_t size);

/* str_kv_get_sep with '='. */
int str_kv_get(const char *text, const char *pair_seps, const char *key, char *output, size_t size);

/* The value of key in a query ("&" pairs), percent-decoded (query mode) into
 * output; 0, or -1 when the key is absent or the value does not fit. */
int str_kv_get_url_arg(const char *query, const char *key, char *output, size_t size);

/* Appends "&" when text is not empty, then "key=value" with the value
 * percent-escaped (class 1). When that does not fit in size the text stays
 * unchanged (assertion "rlen<=bsize"). Returns text. */
char *str_kv_add_url_arg(char *text, size_t size, const char *key, const char *value);

/* The value of key in "key=value" lines, taken between its first '[' and
 * its last ']': "k=[1,[2]]" gives "1,[2]". 0, or -1 when absent, without
 * brackets, or too long for the output. */
int str_kv_get_bracket(const char *text, const char *key, char *output, size_t size);

/* As str_kv_get_sep, with the first and last character removed when the
 * value (longer than one character) is enclosed in single quotes, double
 * quotes or square brackets. */
int str_kv_get_unquote(const char *text, const char *pair_seps, char key_sep, const char *key,
                       char *output, size_t size);

/* Rebuilds text (a buffer of size bytes) as its non-empty items cut at
 * separators, each followed by the whole separators text, the last one
 * removed: an item "key=..." is replaced by "key=value" in modes 1 and 3,
 * dropped in mode 4, kept in mode 2; without such an item modes 1 and 2
 * append "key=value". 0; -1 when memory runs out or the result does not fit
 * (the text is then unchanged). */
int str_kv_set(char *text, size_t size, const char *separators, int mode, const char *key,
               const char *value);

#endif
