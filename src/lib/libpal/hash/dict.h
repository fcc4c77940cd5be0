/* dict: the platform library's string-keyed hash table.
 *
 * Open addressing over a power-of-two slot array (8 slots at first), keys
 * hashed with MurmurHash2 (seed 0xbadcafe), probing i = 5i + perturb + 1 with
 * the high bits of the hash shifted in.  Keys and values are borrowed or
 * owned as the creator's flags say.  A table grows and never shrinks; when
 * deleted slots pile up it is rebuilt at the same size, so that a never-used
 * slot always remains and every probe ends.
 *
 * No locking: a table belongs to one thread at a time, or to its owner's
 * lock. */
#ifndef LIBPAL_HASH_DICT_H
#define LIBPAL_HASH_DICT_H

#include <stdint.h>

/* Ownership flags of dict_new. */
#define DICT_F_KEY_COPY 0x1   /* keys are copied, freed on replace/delete/free */
#define DICT_F_VAL_TEXT 0x100 /* values are text: copied (NULL stays NULL) and freed */
#define DICT_F_VAL_OWN  0x200 /* values are owned: not copied, freed with os_free */

/* The key pointer of a deleted slot. */
#define DICT_KEY_DELETED ((char *)~(uintptr_t)0)

typedef struct dict_slot {
    char *key;      /* NULL never used, DICT_KEY_DELETED deleted, else live */
    void *value;
    uint32_t hash;  /* hash of the key */
} dict_slot;

typedef struct dict {
    uint32_t flags;   /* DICT_F_* */
    uint32_t filled;  /* insertions of new keys since the last rebuild */
    uint32_t used;    /* live keys */
    uint32_t size;    /* slots, a power of two */
    dict_slot *slots;
} dict;

/* A new empty table with 8 slots and the given flags; NULL on failure. */
dict *dict_new(uint32_t flags);

/* Frees the owned keys and values of live slots, the slots and the table.
 * NULL is ignored. */
void dict_free(dict *d);

/* Inserts key or replaces its value.  The copies (flags 0x1, 0x100) are made
 * before anything old is freed, so passing back a stored key or value is
 * safe, and a failed copy leaves the table as it was.  Returns 0, or -1 when
 * d or key is NULL, a copy fails, or the growth that follows an insertion
 * fails (the entry is then stored all the same). */
int dict_set(dict *d, const char *key, void *value);

/* The value of key, or def when key is absent or d or key is NULL. */
void *dict_get(dict *d, const char *key, void *def);

/* Removes key, freeing its owned key and value.  0, or -1 when key is absent
 * or d or key is NULL. */
int dict_del(dict *d, const char *key);

/* Number of live keys. */
uint32_t dict_count(dict *d);

/* Iteration in slot order: from slot index i on, finds the first live slot,
 * stores its key and value and returns its index + 1 (the i of the next
 * call).  Returns -1 with *key and *value set to NULL at the end; -1 also when
 * d or an out-parameter is NULL or i is negative.  Start with i = 0. */
int dict_next(dict *d, int i, const char **key, void **value);

/* The slot for key: the slot holding it, else the first deleted slot on its
 * probe path, else the never-used slot that ended the path. */
dict_slot *dict_find_slot(dict *d, const char *key, uint32_t hash);

/* MurmurHash2 of len bytes of key with seed 0xbadcafe; 0 for len 0. */
uint32_t dict_hash(const char *key, uint32_t len);

/* Rebuilds the table: to a larger size when the live keys call for it
 * (target used*4, or used*2 above 64000 slots), else at the same size when
 * deleted slots are present.  0, or -1 when the new array cannot be had (the
 * table then stays as it was). */
int dict_resize(dict *d);

/* os_malloc copy of s; NULL for NULL. */
char *dict_strdup(const char *s);

#endif
