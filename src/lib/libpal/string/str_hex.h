/* str_hex.h -- bytes as hex text and hex text as bytes.
 *
 * Keys, digests, proxy credentials and the byte patterns of filter rules are
 * written as hex. The encoders write upper case (str_bin2hex) or lower case
 * (str_bin2hex_lower); the decoders take either case. str_pcthex_decode reads
 * byte patterns with '?' wildcard bytes for the memory search.
 *
 * Nothing here writes past the given size. Results that are allocated come
 * from the counted allocator and are freed with os_free.
 */
#ifndef LIBPAL_STRING_STR_HEX_H
#define LIBPAL_STRING_STR_HEX_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* 0-15 for '0'-'9', 'A'-'F', 'a'-'f'; 255 otherwise. */
uint8_t str_hex_digit(int c);

/* The same from a 256-entry table; (uint32_t)-1 for a non-digit. */
uint32_t str_hex_value(int c);

/* Upper-case hex of n bytes with its NUL. n == (size_t)-1 takes the bytes as
 * a NUL-terminated text. With a NULL output returns the size needed
 * (2n + 1); -1 when size is smaller than that; else 2n. */
ssize_t str_bin2hex(const void *bytes, size_t n, char *output, size_t size);

/* A new string with the upper-case hex of n bytes, or NULL. */
char *str_bin2hex_dup(const void *bytes, size_t n);

/* Lower-case hex into output: 1, or 0 with the output emptied when 2n + 1
 * exceeds size. */
int str_bin2hex_lower(const void *bytes, size_t n, char *output, size_t size);

/* Decodes pairs of hex digits. An odd length gives -1. With a NULL output
 * returns the bytes needed (n/2, plus 1 with add_nul); -1 when they exceed
 * size or a digit is invalid; else the number of bytes decoded, followed by
 * a NUL when add_nul is set. */
ssize_t str_hex2bin(const char *hex, int add_nul, void *output, size_t size);

/* A new buffer with the decoded bytes (and a NUL after them); their count in
 * *n. NULL for invalid hex or no memory. */
uint8_t *str_hex2bin_dup(const char *hex, size_t *n);

/* Removes every space, '\t', '\r' and '\n' from hex in place, then
 * str_hex2bin_dup. */
uint8_t *str_hex2bin_trim(char *hex, size_t *n);

/* A new NUL-terminated string of the decoded bytes, or NULL. */
char *str_hex2bin_str(const char *hex);

/* Decodes hex into a string that must be non-empty and of even length.
 * Unless raw, each pair of its characters must be two decimal digits and is
 * swapped ("2143" gives "1234"). A new string, or NULL. */
char *str_bcd2str(const char *hex, int raw);

/* Decodes length characters of hex pairs separated by any of " -.:_" (or
 * nothing): "0a:ff-10" gives 0A FF 10. A single character left at the end is
 * ignored. -1 for a length below 2, a size not greater than length / 3, a
 * NULL buffer, a bad digit or a full output; else the number of bytes. */
ssize_t str_hex2bin_sep(const char *text, size_t length, void *output, size_t size);

/* A byte pattern with wildcards: each pair of hex digits gives a byte that
 * must match (mask '_'), a '?' where a pair would start a byte that matches
 * anything (pattern 0, mask '?'). Non-digits after a pair's first digit are
 * skipped. Any other character where a pair would start, or a lone digit at
 * the end, gives -1. Returns the number of bytes; pattern and mask may be
 * NULL to count. */
int str_pcthex_decode(const char *text, uint8_t *pattern, char *mask);

/* Counts, allocates pattern and mask of n bytes each and decodes; returns n,
 * or a value below 1 (nothing allocated) on failure. */
int str_pcthex_decode_dup(const char *text, uint8_t **pattern, int *n, char **mask);

#endif
