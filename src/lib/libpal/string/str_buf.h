/* str_buf.h - growable text.
 *
 * Every report of the system (dumps, "show" output, variable listings,
 * JSON rows, files read whole) is written into a str_buf. The text is
 * always NUL-terminated and every byte past it is zero. The buffer starts
 * with STR_BUF_STEP bytes and grows by STR_BUF_STEP bytes at a time, never
 * by doubling, unless the caller makes room first with str_buf_reserve;
 * growth failure ends the process (the safe_malloc family). */
#ifndef LIBPAL_STRING_STR_BUF_H
#define LIBPAL_STRING_STR_BUF_H

#include <stddef.h>
#include <stdint.h>

#define STR_BUF_STEP 4096

typedef struct str_buf {
    char *data;    /* the text; zero past its end */
    uint64_t len;  /* length of the text */
    uint64_t cap;  /* bytes allocated, a multiple of STR_BUF_STEP */
} str_buf;

/* A new empty buffer of STR_BUF_STEP zeroed bytes; NULL when memory runs out. */
str_buf *str_buf_new(void);
/* Length 0, every allocated byte zeroed. */
void str_buf_reset(str_buf *buf);
/* Frees the text and the record (NULL ignored). */
void str_buf_free(str_buf *buf);
/* Frees the record and hands the text to the caller (free it with
 * os_free); an empty text is freed too and NULL returned. */
char *str_buf_detach(str_buf *buf);
/* str_buf_detach, but a new empty string instead of NULL. */
char *str_buf_detach0(str_buf *buf);
/* The text, or NULL when it is empty. */
const char *str_buf_cstr(const str_buf *buf);
/* Appends n bytes (nothing for 0), keeping the NUL after the text. */
void str_buf_addn(str_buf *buf, const void *bytes, size_t n);
/* Makes room for n more bytes in one step. When the buffer must grow it
 * at least doubles, up to limit bytes (more only as far as n needs), so a
 * text built from many appends, each preceded by this call, costs time
 * linear in its length rather than a copy of the whole text every
 * STR_BUF_STEP bytes. The capacity stays a multiple of STR_BUF_STEP and
 * every new byte is zeroed. */
void str_buf_reserve(str_buf *buf, size_t n, size_t limit);
/* Appends a NUL-terminated text. */
void str_buf_add(str_buf *buf, const char *text);
/* Appends one character. */
void str_buf_add_chr(str_buf *buf, int c);
/* Drops the last n characters (n clamped to the length), zeroing them. */
void str_buf_cut(str_buf *buf, size_t n);
/* Formats with safe_vasprintf and appends the result; returns the
 * formatted length (-1 when formatting fails). */
int str_buf_printf(str_buf *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#endif
