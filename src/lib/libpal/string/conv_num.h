/* conv_num.h -- numbers from text and numbers, sizes and durations as text.
 *
 * One number parser reads the integers and floating-point numbers that
 * configuration values and filter-rule operands hold: decimal, octal (a
 * leading '0'), hexadecimal ("0x") and binary ("0b") integers with optional
 * C suffixes (at most two 'l' and one 'u'), decimal floats and hexadecimal or
 * binary floats with a 'p' exponent. Every failure gives 0: a text that is
 * not a number, a digit outside its base ("09"), a 64-bit overflow, a third
 * 'L', a hex float without its exponent. The rules are the system's own;
 * the C library's strtoull is not a substitute.
 *
 * Sizes take unit suffixes compared without regard to case, so "10k" is
 * 10240, "10kB" and "10KB" are 10000 and "10b" (512-byte blocks) is 5120.
 *
 * Everything is reentrant except str_num_unit_text_static, whose buffer is
 * per thread.
 */
#ifndef LIBPAL_STRING_CONV_NUM_H
#define LIBPAL_STRING_CONV_NUM_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/value/val_type.h"

/* Longest number text the parser reads, terminator included. */
#define STR_NUM_TOKEN_SIZE 1024

/* Reads a number from the start of text in base (0 means 10; 2 to 16).
 * "0x"/"0X" switches to base 16 and "0b"/"0B" to base 2 whatever the base; a
 * text starting with '.' is a decimal fraction. In base 10 a leading '0'
 * makes an integer octal. Characters after a number (and its suffixes) are
 * ignored. The result is VAL_TYPE_U64 or VAL_TYPE_DOUBLE; any failure is
 * VAL_TYPE_U64 with 0. Logs "number too long\n", "invalid digit\n" and
 * "exponent\n" at verb. */
val_typed str_parse_all_number(const char *text, int base);

/* Base 10: an integer as it is, a double truncated (negative or out of
 * range gives 0). */
uint64_t str_parse_number(const char *text);

/* Base 10: a double as it is, an integer converted. */
double str_to_double(const char *text);

/* Base 16: an integer as it is, a double truncated. */
uint64_t str_to_u64(const char *text);

/* Base 16: the low 32 bits of str_to_u64. */
uint32_t str_to_u32(const char *text);

/* One row of a unit-suffix table; a row with an empty suffix ends it. */
typedef struct str_unit_suffix {
    const char *suffix;
    uint64_t mult;
} str_unit_suffix;

/* The size suffixes: c w b kB kD k KB KD K MB MD M GB GD G TB T PB P. */
extern const str_unit_suffix str_size_suffixes[];

/* A number (read with atof) followed by at most two unit letters, each run
 * of suffixes matched against the table in order, first fit wins, case
 * ignored. 0 for a NULL or empty text, a text starting with a blank, '+' or
 * '-', a text longer than 256 characters, one whose last three characters
 * are letters, an unknown unit, or a value out of the 64-bit range. */
uint64_t str_parse_unit_num(const char *text, const str_unit_suffix *table);

/* str_parse_unit_num with the size suffixes: "512k" is 524288. */
uint64_t str_parse_size(const char *text);

/* The decimal digits of value, with ',' before every third digit from the
 * right when group is set. When the text needs size or more characters only
 * its last size-1 are kept. Returns the characters written; nothing is
 * written for a size below 2 (0). */
int str_num_group(uint64_t value, char *output, size_t size, int group);

/* value as text: with a divisor, the rounded quotient ("%llu"); without one
 * (0), scaled by 1024 with one decimal and a unit letter ("1.5K", "2.0M"),
 * or plain below 1024. For value 0 the constant "0" is returned and output
 * is not touched, so callers print the returned pointer. */
const char *str_num_unit_text(uint64_t value, uint32_t divisor, char *output, size_t size);

/* str_num_unit_text into a 21-byte buffer of the calling thread. */
const char *str_num_unit_text_static(uint64_t value, uint32_t divisor);

/* A duration in words: "1 day 1 hour 1 minute", "1 hour 5.250 seconds",
 * "1.000 second". Minutes hide the seconds. A negative duration gives an
 * empty text. Returns output. */
char *str_time_span(char *output, size_t size, double seconds);

/* Hours as "%d year%s ", "%d month%s ", "%d day%s " (each when not 0) and
 * always "%d hour%s ": 8785 gives "1 year 1 day 1 hour ". Returns output. */
char *str_hour_span(uint32_t hours, char *output, size_t size);

#endif
