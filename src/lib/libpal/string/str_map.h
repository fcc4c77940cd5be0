/* str_map.h -- a string-keyed map in insertion order, or sorted.
 *
 * One allocated entry per key. The flags choose where key and value live:
 *
 *   flags          entry                                   size
 *   neither        key pointer, value pointer              two pointers
 *   KEY_INLINE     key text and NUL, value pointer         key length + 1 + pointer
 *   VAL_INLINE     key pointer, value text and NUL         pointer + value length + 1
 *   both           key text and NUL, value text and NUL    key + value lengths + 2
 *
 * Inline texts are copied; pointers are stored as given (the caller keeps
 * a stored key alive). With STR_MAP_KEY_INLINE an entry pointer is itself
 * the key text, so entries sort as strings (kind 1); without it, as records
 * whose first field is the key (kind 8, added when the low four bits are 0).
 * STR_MAP_FREE_VAL frees value pointers (with os_free) when the map clears
 * or replaces them. STR_MAP_SORTED keeps the entries sorted by key: lookups
 * search by halves and every add sorts again.
 *
 * The first value of a key wins: str_map_add refuses a key that exists;
 * str_map_set replaces its value. A map belongs to one thread at a time.
 *
 * The set modes of the key/value editors (str_kv_set, and the URL query
 * editor) are named here: 1 "set_always", 2 "set_not_exist", 3 "set_exist",
 * 4 "del_exist".
 */
#ifndef LIBPAL_STRING_STR_MAP_H
#define LIBPAL_STRING_STR_MAP_H

#include <stdint.h>

#define STR_MAP_KEY_INLINE 1
#define STR_MAP_SORTED 128
#define STR_MAP_VAL_INLINE 0x100
#define STR_MAP_FREE_VAL 0x200
#define STR_MAP_KIND_MASK 0xF
#define STR_MAP_KIND_REC 8

#define STR_MAP_FIRST_CAPACITY 16

/* Set modes. */
#define STR_SET_ALWAYS 1    /* replace the value, or append the pair */
#define STR_SET_NOT_EXIST 2 /* append the pair only when the key is absent */
#define STR_SET_EXIST 3     /* replace the value only when the key exists */
#define STR_DEL_EXIST 4     /* remove the pair */

typedef struct str_map {
    void **entries;    /* one entry per key */
    uint64_t count;    /* entries in use */
    uint64_t capacity; /* slots allocated; may be preset before str_map_init */
    uint32_t flags;    /* STR_MAP_xxx and the sort kind */
} str_map;

/* Sets the flags; when capacity was preset, allocates that many zeroed
 * slots (-1 on failure); count 0. 0. */
int str_map_init(str_map *map, uint32_t flags);

/* A new zeroed, initialised record; NULL on failure. */
str_map *str_map_new(uint32_t flags);

/* Frees every entry (and with STR_MAP_FREE_VAL its value pointer); count 0. */
void str_map_clear(str_map *map);

/* str_map_clear and frees the slot array. */
void str_map_exit(str_map *map);

/* str_map_exit, then frees a record made by str_map_new. */
void str_map_free(str_map *map);

/* Sets STR_MAP_SORTED and sorts the entries by key. */
void str_map_sort(str_map *map);

/* Key of entry i, or NULL past the end. */
const char *str_map_key(const str_map *map, uint64_t i);

/* Value of entry i (the inline text, or the stored pointer), or NULL past
 * the end. */
void *str_map_val(const str_map *map, uint64_t i);

/* Index of key (binary search when sorted, else exact linear scan), or -1. */
int64_t str_map_find(const str_map *map, const char *key);

/* Adds key with value: -1 when the key exists (the old value stays) or
 * memory runs out (assertion "p"); else 0. value is a text with
 * STR_MAP_VAL_INLINE (NULL taken as ""), else a pointer. */
int str_map_add(str_map *map, const char *key, const void *value);

/* The value of key, or NULL. */
void *str_map_get(const str_map *map, const char *key);

/* Replaces the value of an existing key (keys and order unchanged), else
 * str_map_add. -1 with the assertion "nval" when a longer inline value
 * cannot be allocated (the old entry stays). */
int str_map_set(str_map *map, const char *key, const void *value);

/* Name of a set mode, or "unkown(%d)" for a mode without a row. */
const char *str_map_mode_name(int mode);

#endif
