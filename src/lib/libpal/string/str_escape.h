/* str_escape.h -- percent, JSON and backslash escapes, command lines and
 * name checks.
 *
 * Percent escapes: six classes of bytes to escape (below), or every byte
 * but the letters, the digits and a given set; escaped bytes are written as
 * '%' and two upper-case hex digits. The URI and query decoders never turn
 * '+' into a space; a bad escape loses the '%' (and its one digit) and an
 * escape cut off by the end of the text is dropped. The form decoder turns
 * '+' into a space and keeps a '%' that two hex digits do not follow.
 *
 *   class 0  controls, space, '#', '%', '?', bytes from 0x7F up
 *   class 1  controls, space, '#', '%', '&', '+', ';', '=', '?', 0x7F up
 *            (query values, str_escape_url_args)
 *   class 2  everything but letters, digits, '-', '.', '_', '~'
 *   class 3  controls, space, '"', '#', '%', '\'', 0x7F up
 *   class 4  controls, space, '"', '\'', 0x7F up
 *   class 5  controls, space, '%' (bytes from 0x7F up kept)
 *
 * JSON escapes: \b \t \n \f \r, "\u00XX" for other bytes below 32, a
 * backslash before '"' and '\\'; '/' and bytes from 0x7F up stay as they are.
 *
 * Log lines go through the log call with tag "pal". Nothing writes past the
 * given size.
 */
#ifndef LIBPAL_STRING_STR_ESCAPE_H
#define LIBPAL_STRING_STR_ESCAPE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* Writes n bytes percent-escaped by class (0-5) with a NUL; returns the
 * offset of the NUL. With a NULL output returns the size needed (escaped
 * length + 1). -1 for an unknown class. */
ssize_t str_escape_by_class(char *output, const void *bytes, size_t n, int cls);

/* As str_escape_by_class, escaping every byte except the ASCII letters,
 * the digits and the bytes of kept (NULL: none). -1 for NULL bytes with n
 * above 0. */
ssize_t str_escape_except(char *output, const void *bytes, size_t n, const char *kept);

/* Class 1 into output: 0, or -1 with the assertion "rlen<=bsize" and the
 * output emptied when the escaped text and its NUL do not fit. */
int str_escape_url_args(const char *text, char *output, size_t size);

/* Percent decoding in the URI mode: a '?' (also a decoded one) is copied and
 * ends the decoding. 0, or -1 with the assertion "len<=bsize" when the text
 * and its NUL are longer than size. */
int str_unescape_uri(const char *text, char *output, size_t size);

/* Percent decoding in the query mode ('?' is an ordinary byte); the same
 * size rule. */
int str_unescape_url_args(const char *text, char *output, size_t size);

/* Percent decoding of a form value: '+' becomes a space, '%' and two hex
 * digits the byte they give, any other '%' stays as written; the same size
 * rule. output may be text itself (decoding in place). */
int str_unescape_form(const char *text, char *output, size_t size);

/* Writes n bytes JSON-escaped, without a NUL; returns the escaped length
 * (with a NULL output, only measures). */
size_t str_escape_json_imp(char *output, const void *bytes, size_t n);

/* The escaped text with its NUL: 0, or -1 with the output emptied when it
 * does not fit. */
int str_escape_json(char *output, size_t size, const char *text);

/* As str_escape_json with room for two more characters; an escaped text
 * that holds a ',' is wrapped in double quotes. */
int str_escape_json_quote(char *output, size_t size, const char *text);

/* Decodes one escape whose backslash precedes *p and moves *p past it: up to
 * three octal digits (a value above 255 gives the character of its last
 * digit), or one of a b f n r t v and the backslash. Any other character
 * gives a backslash and *p stays. */
int str_unescape_char(const char **p);

/* A new string with C backslash escapes decoded (\a \b \e \f \n \r \t \v,
 * \" \' \? \\, octal, \x \u \U with any number of hex digits, low 8 bits
 * kept); an unknown escape keeps its character and logs "unknown escape
 * sequence: ...". NULL when the result is empty or memory runs out. */
char *str_unescape_cstr(const char *text);

/* The text up to its first space (at most size-1 characters) into output;
 * the whole text (strict copy) when it has no space. Returns output. */
char *str_first_word(const char *text, char *output, size_t size);

/* prefix followed by the text from its first space on (the space
 * included); only prefix when the text has no space. Returns output. */
char *str_after_first_word(const char *text, const char *prefix, char *output, size_t size);

/* Joins the arguments, each followed by one space, those holding a space
 * in double quotes. 0; -1 with the output empty when the whole does not
 * fit (never a cut line). */
int str_argv_join(int count, char *const *argv, char *output, size_t size);

/* Splits a command line by the Windows rules: the first word runs to the
 * first blank outside double quotes (quotes dropped, backslashes ordinary);
 * further words are separated by runs of spaces and tabs, 2N backslashes
 * before '"' give N and toggle quoting, 2N+1 give N and a literal '"', other
 * backslashes are literal, "" inside quotes is a literal '"'. Blanks before
 * the first word are skipped. *argc receives the number of words plus one
 * (the NULL entry), *nchars the bytes the word texts need. With argv and
 * buffer NULL it only counts; otherwise argv gets a pointer per word and a
 * NULL, buffer the NUL-terminated words. 0, or -1 for a NULL line. */
int str_cmdline_split(const char *line, char **argv, char *buffer, int *argc, size_t *nchars);

/* 1 when every character is a decimal digit (also for ""). */
int str_is_digits(const char *text);

/* 1 when the text holds at least two ':'. */
int str_is_ipv6_text(const char *text);

/* 1 when the text holds none of ";/\\\"'?:@# " (NULL counts as valid). */
int str_name_is_valid(const char *text);

/* 1 when it holds none of ";/\\\"'?:@# &=". */
int str_value_is_valid(const char *text);

/* 1 when it holds no '&'. */
int str_text_is_valid(const char *text);

#define STR_CHECK_NOT_EMPTY 1 /* "Can't be empty" */
#define STR_CHECK_NAME 2      /* none of the name set */
#define STR_CHECK_VALUE 4     /* none of "&=" */
#define STR_CHECK_TEXT 8      /* no "&" */
#define STR_CHECK_BRACKET 16  /* none of "[]" */
#define STR_CHECK_MSG_SIZE 4096

/* 1 when text passes every check of flags, else 0 with the reason in
 * message (STR_CHECK_MSG_SIZE bytes): "Can't be empty" or
 * "Can't Contain [%s]" with the set. */
int str_check_name(const char *text, uint32_t flags, char *message);

#endif
