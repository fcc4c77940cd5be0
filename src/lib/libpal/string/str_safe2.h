/* str_safe2.h -- allocation that cannot fail, and text operations.
 *
 * The safe_malloc family ends the process (a crit log line) when memory
 * cannot be had; should the log call return (its level set below crit),
 * they return NULL or -1. str_fbuf keeps the newest whole lines of a text in
 * a caller's buffer. The rest are in-place or bounded text operations.
 */
#ifndef LIBPAL_STRING_STR_SAFE2_H
#define LIBPAL_STRING_STR_SAFE2_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "libpal/env/malloc.h"

/* A text kept in a caller's buffer; size counts the terminator. */
typedef struct str_fbuf {
    char *buf;
    uint64_t size;
    uint64_t len;
} str_fbuf;

/* Zeroed counted block, os_calloc, os_realloc, os_strdup, os_vasprintf and
 * os_asprintf that log at crit (ending the process) on failure. */
void *safe_malloc(size_t size);
void *safe_calloc(size_t n, size_t size);
void *safe_realloc(void *p, size_t size);
char *safe_strdup(const char *s);
int safe_vasprintf(char **out, const char *fmt, va_list ap) OS_PRINTF_FMT(2, 0);
int safe_asprintf(char **out, const char *fmt, ...) OS_PRINTF_FMT(2, 3);

/* Binds fb to buf of size bytes and empties it. */
void str_fbuf_init(str_fbuf *fb, char *buf, size_t size);
/* Appends s, dropping the oldest whole lines when needed; a text that cannot
 * be made to fit is not added. */
void str_fbuf_add(str_fbuf *fb, const char *s);

/* Replaces at most n (0: all) non-overlapping occurrences of old by new.
 * out NULL: into a new counted string (NULL on failure); otherwise into out,
 * NULL when the result and its terminator do not fit outsize. An empty old
 * replaces nothing. */
char *str_replace_imp(const char *src, const char *old, const char *new_, size_t n, char *out,
                      size_t outsize);
char *str_replace_dup(const char *src, const char *old, const char *new_);
char *str_replace_to(const char *src, const char *old, const char *new_, char *out, size_t outsize);
/* Every character a of s becomes b; returns s. */
char *str_replace_chr(char *s, char a, char b);
/* The same on a string of 32-bit characters ended by 0. */
uint32_t *str_replace_wchr(uint32_t *ws, uint32_t a, uint32_t b);
/* Overwrites the last character of a non-empty s; returns s. */
char *str_set_last_chr(char *s, char c);

/* Wraps s in q when it holds a character of set and does not begin with q;
 * NULL or "" gives q q; otherwise a strict copy. Returns out. */
char *str_quote_if(const char *s, const char *set, char q, char *out, size_t size);
char *str_dquote_if(const char *s, char *out, size_t size);
char *str_squote_if(const char *s, char *out, size_t size);

/* Quotes s for a POSIX shell into out; the end of s when it fits, else
 * NULL. */
const char *str_escape_squote(const char *s, char *out, size_t size);

/* Trims white space, then quotes ' and " at both ends, then white space
 * again; returns s. */
char *str_trim_all(char *s);

#endif
