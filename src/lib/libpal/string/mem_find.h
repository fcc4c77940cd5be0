/* mem_find.h - search of byte patterns in memory.
 *
 * A result points into the searched memory; NULL when not found. A
 * wildcard mask has one byte per pattern byte: '?' matches any byte, '_'
 * (or anything else) must be equal. */
#ifndef LIBPAL_STRING_MEM_FIND_H
#define LIBPAL_STRING_MEM_FIND_H

#include <stddef.h>

/* The first occurrence of the pattern bytes (Sunday's Quick Search); NULL
 * for an empty pattern or one longer than the memory. */
void *mem_find_pattern(const void *mem, size_t len, const void *pat, size_t plen);
/* The first position at which every pattern byte equals the memory byte or
 * its mask byte is '?' (mask NULL: every byte must be equal). */
void *mem_find_mask(const void *mem, size_t len, const void *pat, size_t plen, const char *mask);
/* Searches a hex text: with a '?' in it as a wildcard pattern ("41?42"),
 * otherwise as plain hex ("4142"); NULL when the text does not decode to
 * at least one byte. */
void *mem_find_hexpattern(const void *mem, size_t len, const char *hex);
/* mem_find_pattern with the text's characters. */
void *mem_find_str(const void *mem, size_t len, const char *text);

#endif
