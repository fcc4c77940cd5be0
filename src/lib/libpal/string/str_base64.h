/* str_base64.h -- base64 with the standard and the URL-safe alphabet.
 *
 * Both encoders pad with '=' to a multiple of four characters and end the
 * text with a NUL. The decoder takes either alphabet ('-' as '+', '_' as
 * '/') and stops at the end of the text or at the first '='; the run
 * decoder under it also serves a reader that takes what comes before the
 * first character outside its alphabet. Used by the login library, Basic
 * credentials (proxies, the web console) and URL parameters.
 *
 * Every function refuses an output that is too small with -1 (or an empty
 * output) and never hands back a cut result.
 */
#ifndef LIBPAL_STRING_STR_BASE64_H
#define LIBPAL_STRING_STR_BASE64_H

#include <stddef.h>
#include <sys/types.h>

/* Size of the encoding of n bytes, its NUL included. */
#define PL_BASE64_ENCODE_LEN(n) ((((n) + 2) / 3) * 4 + 1)

/* Encodes n bytes with the standard (urlsafe 0) or URL-safe alphabet into
 * output with its NUL; returns the encoded length. -1, with an assertion
 * logged, when bytes or output is NULL, n is 0x3FFFFFFF or more, or size is
 * below PL_BASE64_ENCODE_LEN(n). */
ssize_t str_base64_encode_imp(const void *bytes, size_t n, char *output, size_t size, int urlsafe);

/* Standard alphabet. */
ssize_t str_base64_encode(const void *bytes, size_t n, char *output, size_t size);

/* URL-safe alphabet. */
ssize_t str_base64url_encode(const void *bytes, size_t n, char *output, size_t size);

/* A new zeroed buffer of the right size with the standard encoding, or
 * NULL. */
char *str_base64_encode_dup(const void *bytes, size_t n);

/* Standard encoding of text including its terminating NUL ("abc" gives
 * "YWJjAA=="). */
ssize_t str_base64_encode_str(const char *text, char *output, size_t size);

/* URL-safe encoding of text including its terminating NUL. */
ssize_t str_base64url_encode_str(const char *text, char *output, size_t size);

/* Decodes text into output: the number of bytes, or -1 for a character
 * outside both alphabets (blanks included), a NULL argument (assertion
 * "ib && ob") or an output too small. */
ssize_t str_base64_decode(const char *text, void *output, size_t size);

/* Decodes the run of alphabet characters at the start of text (the
 * standard alphabet only when std_only is set, else both) into output,
 * up to size bytes; padding and any other character end the run. Returns
 * the bytes written, with *end at the first character not decoded (the
 * one that ended the run, or the one whose byte did not fit). */
size_t str_base64_decode_run(const char *text, void *output, size_t size, int std_only,
                             const char **end);

/* The standard encoding of text (without its NUL), appended group by group
 * with strict bounded appends. When a group does not fit the output is left
 * empty and -1 returned; else 0. */
int str_base64_cstr(const char *text, char *output, size_t size);

#endif
