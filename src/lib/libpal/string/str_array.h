/* str_array.h - NULL-terminated string vectors (argv form) and counted,
 * growable string arrays.
 *
 * A str_argv is a char ** ended by a NULL entry whose strings are each
 * separately allocated and owned with the array. A str_array counts its
 * strings and, with flag 1, owns copies of them. Everything is allocated
 * through the counted allocator; NULL or -1 when memory runs out. */
#ifndef LIBPAL_STRING_STR_ARRAY_H
#define LIBPAL_STRING_STR_ARRAY_H

#include <stddef.h>
#include <stdint.h>

/* n + 1 zeroed pointers; unless size is 0, each of the first n points to a
 * new zeroed buffer of size bytes; the last is NULL. */
char **str_argv_new(size_t n, size_t size);
/* Frees every string up to the NULL entry, then the array (NULL ignored). */
void str_argv_free(char **argv);
/* Copies of the pieces of text cut at every delimiter character (empty
 * pieces kept), NULL-terminated. */
char **str_argv_split(const char *text, const char *delims);
/* Index of the first entry equal to text, or -1. */
int str_argv_find(char *const *argv, const char *text);
/* The same over the first n entries of an array of strings. */
int str_argv_findn(char *const *array, size_t n, const char *text);

/* Flag 1: the array owns copies of its strings. The low four bits choose
 * the sort kind of cmp_array_get_proc (1 or 2 texts, 4 pointer values,
 * 8 records whose first field is a text); 4 is added when they are 0. */
#define STR_ARRAY_OWN 1u

typedef struct str_array {
    char **items;       /* the strings */
    uint64_t count;     /* number of strings */
    uint64_t capacity;  /* entries allocated (at least 1), doubled when full */
    uint32_t flags;
} str_array;

/* A new empty array with room for capacity entries. */
str_array *str_array_new(uint64_t capacity, uint32_t flags);
/* Appends text (a copy with flag 1); 0, or -1. */
int str_array_add(str_array *a, const char *text);
/* Drops the entries from index n on, freeing owned ones. */
void str_array_truncate(str_array *a, uint64_t n);
/* Drops every entry, frees the storage and the record (NULL ignored). */
void str_array_free(str_array *a);
/* Sorts by the flags' sort kind; an empty array is left alone. 0, or -1. */
int str_array_sort(str_array *a);
/* A new owning array (capacity 16) of copies of the pieces of text cut at
 * every delimiter character, empty pieces included. */
str_array *str_array_split(const char *text, const char *delims);

/* Index of key in a sorted array of n strings, or -1. */
int64_t str_ptr_bsearch(char *const *array, size_t n, const char *key);
/* The same in a sorted array of n pointers to records whose first field is
 * the string. */
int64_t str_pptr_bsearch(const void *array, size_t n, const char *key);

#endif
