/* str_safe.h -- bounded copies, concatenation and formatting.
 *
 * None of these writes past size bytes of dest. The strict forms refuse a
 * result that does not fit: they log it at err, leave dest empty, set errno
 * to ERANGE and return 34. The truncating forms cut the text and return 0.
 * A NULL dest, a size of 0, a NULL source or an unterminated dest is
 * refused with 22 (errno EINVAL) and an err line. Every line goes through
 * the log call with the tag "pal" and the assertion hook.
 */
#ifndef LIBPAL_STRING_STR_SAFE_H
#define LIBPAL_STRING_STR_SAFE_H

#include <stdarg.h>
#include <stddef.h>

#include "libpal/env/malloc.h"

/* Copy core: strict 1 refuses a text that does not fit, 0 cuts it. */
int str_safecopy_imp(char *dest, size_t size, const char *src, int strict);
/* Concatenation core: appends src to the text in dest. */
int str_safecat_imp(char *dest, size_t size, const char *src, int strict);

/* Strict copy: 0, 22 or 34. */
int str_safecopy(char *dest, size_t size, const char *src);
/* Truncating copy: 0 (also when cut) or 22. */
int str_safecopy_trunc(char *dest, size_t size, const char *src);
/* Truncating copy (note the argument order); the length of the copied text,
 * or size when the arguments are invalid. */
size_t str_safecopy_len(char *dest, const char *src, size_t size);
/* Strict concatenation: 0, 22 or 34. */
int str_safecat(char *dest, size_t size, const char *src);
/* Truncating concatenation: 0 (also when cut) or 22. */
int str_safecat_trunc(char *dest, size_t size, const char *src);
/* Strict concatenation of one character. */
int str_safecat_chr(char *dest, size_t size, char c);

/* snprintf that logs a cut: returns the formatted length (which is >= size
 * when the text was cut to size - 1 characters), a negative value on a
 * format error, or 22 for a NULL dest or size 0. */
int str_sprintf_s(char *dest, size_t size, const char *fmt, ...) OS_PRINTF_FMT(3, 4);

/* Appends formatted text to the text in dest; returns the new length (the
 * length that would have been needed when cut, logged as an assertion),
 * -1 when dest already holds size characters or more, 22 for a NULL dest or
 * size 0. */
int strcat_printf(char *dest, size_t size, const char *fmt, ...) OS_PRINTF_FMT(3, 4);
int strcat_vprintf(char *dest, size_t size, const char *fmt, va_list ap) OS_PRINTF_FMT(3, 0);

#endif
