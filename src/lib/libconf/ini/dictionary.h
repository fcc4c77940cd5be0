/* dictionary.h -- the ini backend's in-memory store of named entries.
 *
 * Entries live in parallel arrays of slots: value, name, the comment block
 * that stood before the entry in its file, and the hash of the name. A
 * free slot has a null name. A section is an entry named after the
 * section with a null value; a key is an entry named section, TAB, key
 * (a key before any section header has the empty section name, so its
 * name begins with the TAB). Names are compared exactly, case included,
 * and are cut to DICT_NAME_MAX characters wherever they are handed in.
 *
 * Slot order is the order of every enumeration (sections, keys, the saved
 * file): a new entry goes into the first free slot at or after the index
 * equal to the entry count, wrapping to slot 0, so that without removals
 * it is insertion order. Lookups walk every slot and compare the hash
 * before the text. Every text is a private copy owned by the dictionary.
 *
 * A dictionary belongs to one thread at a time.
 */
#ifndef LIBCONF_INI_DICTIONARY_H
#define LIBCONF_INI_DICTIONARY_H

#include <stdint.h>
#include <stdio.h>

#include "libpal/string/str_vector.h"

#define DICT_MIN_SIZE 128  /* capacity of a new dictionary, at least */
#define DICT_NAME_MAX 1024 /* longest entry name; longer names are cut */

typedef struct dictionary {
    int32_t n;        /* live entries */
    int32_t size;     /* slots in each array */
    char **val;       /* per slot: value, null for a section entry */
    char **key;       /* per slot: entry name, null for a free slot */
    char **comment;   /* per slot: comment block before the entry, or null */
    uint32_t *hash;   /* per slot: hash of the name, 0 for a free slot */
    char *pending_comment; /* comment block after the last entry, or null */
    str_vector *dropped; /* lines the ini reader dropped (neither a key nor a
                          * section), each "%d\t%s" (line number, line);
                          * null when none */
} dictionary;

/* Jenkins' one-at-a-time hash of the bytes of name. */
uint32_t dictionary_hash(const char *name);

/* A new empty dictionary of max(size, DICT_MIN_SIZE) slots; null when
 * memory runs out. */
dictionary *dictionary_new(int32_t size);

/* Frees every text, the arrays, the dropped lines and d (null ignored). */
void dictionary_del(dictionary *d);

/* The slot of the entry name, or -1. */
int32_t dictionary_find(const dictionary *d, const char *name);

/* The value of the entry name (null for a section entry), or def when
 * there is no such entry. The text belongs to d. */
const char *dictionary_get(const dictionary *d, const char *name, const char *def);

/* Sets the entry name to a copy of value (null allowed). An existing entry
 * keeps its slot and comment; a new one takes the next slot (the arrays
 * double when full) with a copy of comment. 0, or -1 when memory runs out
 * (d is then unchanged). */
int dictionary_set(dictionary *d, const char *name, const char *value, const char *comment);

/* Removes the entry name. 0, or -1 when there is none. */
int dictionary_unset(dictionary *d, const char *name);

/* Removes the section entry and every entry named section, TAB, ... .
 * 0 when anything was removed, else -2. */
int dictionary_unset_section(dictionary *d, const char *section);

/* Renames the section old to new: the section entry and every key entry
 * of old get the new section name, keeping value, comment and slot.
 * -1 (logged) when a section entry named new exists; 0 when an entry was
 * renamed, else -2. */
int dictionary_secrename(dictionary *d, const char *old_name, const char *new_name);

/* Stores a copy of text (null clears it) as the comment block after the
 * last entry. 0, or -1 when memory runs out. */
int dictionary_set_pending_comment(dictionary *d, const char *text);

/* Debugging list: "empty dictionary\n", or "%20s\t[%s]\n" per entry
 * ("UNDEF" for a null value). */
void dictionary_dump(const dictionary *d, FILE *out);

#endif
