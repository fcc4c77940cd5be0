/* str_vector.h -- a growable array of strings that can split a text.
 *
 * A vector holds char pointers; with STR_VEC_OWN it owns copies of them
 * (copied on add, freed on clear). A split copies the text into the
 * vector's own split buffer and makes the items point into it; after a split
 * the item array is ended by a NULL entry, so it can serve as an argv.
 * The item array starts at 16 entries and doubles when full.
 *
 * Flags: STR_VEC_OWN 1, STR_VEC_ICASE 16 (searches ignore case),
 * STR_VEC_SKIP_EMPTY 32 (empty strings are not added), STR_VEC_UNIQUE 64 (a
 * string already present by the search rule is not added again). The low
 * four bits also name the sort kind of the comparator tables (1 or 2
 * strings, 4 pointer values, 8 records whose first field is a string);
 * when they are 0 at initialisation, 4 is added.
 *
 * A vector belongs to one thread at a time.
 */
#ifndef LIBPAL_STRING_STR_VECTOR_H
#define LIBPAL_STRING_STR_VECTOR_H

#include <stdint.h>

#define STR_VEC_OWN 1
#define STR_VEC_ICASE 16
#define STR_VEC_SKIP_EMPTY 32
#define STR_VEC_UNIQUE 64
#define STR_VEC_KIND_MASK 0xF
#define STR_VEC_KIND_PTR 4

#define STR_VEC_FIRST_CAPACITY 16

typedef struct str_vector {
    char **items;       /* the strings; NULL-ended after a split */
    uint64_t count;     /* number of strings */
    uint64_t capacity;  /* entries allocated */
    uint32_t flags;     /* STR_VEC_xxx and the sort kind */
    uint8_t allocated;  /* made by str_vector_new: str_vector_free frees it */
    char *split_buf;    /* copy of the last text split into the vector */
    uint64_t split_size; /* its size in bytes */
} str_vector;

/* Clears a caller-held record and sets its flags. */
void str_vector_init(str_vector *vector, uint32_t flags);

/* A new initialised record, marked allocated; NULL on failure. */
str_vector *str_vector_new(uint32_t flags);

/* Frees owned strings, the item array and the split buffer; count and
 * capacity become 0. */
void str_vector_clear(str_vector *vector);

/* Frees owned strings (their entries set to NULL) and the split buffer;
 * count 0; the item array is kept. */
void str_vector_free_items(str_vector *vector);

/* str_vector_clear, then frees the record when it is marked allocated. */
void str_vector_free(str_vector *vector);

/* Index of the first string equal to text, or -1. */
int64_t str_vector_find(const str_vector *vector, const char *text);

/* The same ignoring the case of ASCII letters. */
int64_t str_vector_ifind(const str_vector *vector, const char *text);

/* str_vector_ifind with STR_VEC_ICASE, else str_vector_find. */
int64_t str_vector_search(const str_vector *vector, const char *text);

/* Appends text (a copy with STR_VEC_OWN). -1 for a NULL text or no memory;
 * 0 also when the flags skip it (empty, or already present). */
int str_vector_add(str_vector *vector, const char *text);

/* Removes every string that str_vector_search finds (freeing owned ones);
 * 0 when at least one was removed, else -1. */
int str_vector_del(str_vector *vector, const char *text);

/* Cuts the writable text at every delimiter character (strsep) and adds
 * each piece; empty pieces count (between adjacent delimiters, before a
 * leading and after a trailing one). The items are then NULL-ended. 0, or
 * -1 when memory runs out. */
int str_vector_split_inplace(char *text, const char *delimiters, str_vector *vector);

/* Replaces the items by the split of a copy of text kept in the split
 * buffer (reused when large enough). 0, or -1 when memory runs out (the
 * vector is then unchanged). */
int str_vector_split(const char *text, const char *delimiters, str_vector *vector);

/* A split that respects quotes: a delimiter between quote characters (any
 * of quotes toggles one inside-quotes state) does not cut, and the quote
 * characters stay in the items. Without quote characters in the text it is
 * str_vector_split. An odd number of quote characters logs "syntax error\n"
 * and gives -1 (the vector unchanged). A non-empty remainder after the last
 * delimiter is the last item. 0, or -1. */
int str_split_esape(const char *text, const char *delimiters, const char *quotes, str_vector *vector);

#endif
