/* dict: string-keyed open-addressing hash table (see dict.h).
 *
 * Slots are never-used (key NULL), deleted (DICT_KEY_DELETED) or live.  A
 * probe ends only at a never-used slot, so the table keeps the invariant
 * filled < 2/3 size after every insertion: when the 2/3 rule fires the table
 * is rebuilt, larger when the live keys need it and otherwise at the same
 * size, which drops the deleted slots. */
#include "libpal/hash/dict.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "libpal/env/malloc.h"

#define DICT_MIN_SIZE 8

static bool dict_slot_live(const dict_slot *s)
{
    return s->key != NULL && s->key != DICT_KEY_DELETED;
}

uint32_t dict_hash(const char *key, uint32_t len)
{
    const uint32_t m = 0x5bd1e995;
    const unsigned char *p = (const unsigned char *)key;
    uint32_t h;

    if (key == NULL || len == 0)
        return 0;
    h = 0xbadcafe ^ len;
    while (len >= 4) {
        uint32_t k = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24;
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        len -= 4;
    }
    switch (len) {
    case 3: h ^= (uint32_t)p[2] << 16; [[fallthrough]];
    case 2: h ^= (uint32_t)p[1] << 8; [[fallthrough]];
    case 1: h ^= p[0]; h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

char *dict_strdup(const char *s)
{
    return s ? os_strdup(s) : NULL;
}

dict *dict_new(uint32_t flags)
{
    dict *d = (dict *)os_zalloc(sizeof(dict));

    if (d == NULL)
        return NULL;
    d->slots = (dict_slot *)os_zalloc(sizeof(dict_slot) * DICT_MIN_SIZE);
    if (d->slots == NULL) {
        os_free(d);
        return NULL;
    }
    d->flags = flags;
    d->size = DICT_MIN_SIZE;
    return d;
}

/* Frees what the table owns of a live slot. */
static void dict_slot_release(dict *d, dict_slot *s)
{
    if (d->flags & DICT_F_KEY_COPY)
        os_free(s->key);
    if (d->flags & (DICT_F_VAL_TEXT | DICT_F_VAL_OWN))
        os_free(s->value);
}

void dict_free(dict *d)
{
    if (d == NULL)
        return;
    for (uint32_t i = 0; i < d->size; i++)
        if (dict_slot_live(&d->slots[i]))
            dict_slot_release(d, &d->slots[i]);
    os_free(d->slots);
    os_free(d);
}

static bool dict_slot_match(const dict_slot *s, const char *key, uint32_t hash)
{
    return s->key == key || (s->key != DICT_KEY_DELETED && s->hash == hash && strcmp(s->key, key) == 0);
}

dict_slot *dict_find_slot(dict *d, const char *key, uint32_t hash)
{
    uint32_t mask = d->size - 1;
    uint32_t i = hash & mask;
    uint32_t perturb = hash;
    dict_slot *free_slot = NULL;
    dict_slot *s = &d->slots[i];

    if (s->key == NULL || dict_slot_match(s, key, hash))
        return s;
    if (s->key == DICT_KEY_DELETED)
        free_slot = s;
    /* Once perturb is 0 the step i = 5i + 1 (mod size) visits every slot
     * within size steps, so this bound is never reached while a never-used
     * slot exists; it only keeps a damaged table from hanging. */
    for (uint32_t n = 0; n < d->size + 8; n++) {
        i = (5 * i + perturb + 1) & mask;
        s = &d->slots[i];
        if (s->key == NULL)
            return free_slot ? free_slot : s;
        if (s->key == DICT_KEY_DELETED) {
            if (free_slot == NULL)
                free_slot = s;
        } else if (dict_slot_match(s, key, hash)) {
            return s;
        }
        perturb >>= 5;
    }
    return free_slot;
}

static bool dict_needs_rebuild(const dict *d)
{
    return (uint64_t)d->filled * 3 >= (uint64_t)d->size * 2;
}

int dict_resize(dict *d)
{
    uint64_t target = d->size > 64000 ? (uint64_t)d->used * 2 : (uint64_t)d->used * 4;
    uint64_t size = d->size;
    dict_slot *old = d->slots;
    uint32_t old_size = d->size;
    dict_slot *slots;

    while (size <= target)
        size <<= 1;
    /* Same size and no deleted slot since the last rebuild: nothing to do. */
    if (size == d->size && d->filled == d->used)
        return 0;
    if (size > 0x80000000u)
        return -1;
    slots = (dict_slot *)os_calloc((uint32_t)size, sizeof(dict_slot));
    if (slots == NULL) {
        printf("%s: malloc failed %s\n", "dict_resize", strerror(errno));
        return -1;
    }
    d->slots = slots;
    d->size = (uint32_t)size;
    d->used = 0;
    d->filled = 0;
    /* The live keys move over as they are (ownership goes with them).  The
     * new size exceeds twice the live count, so the 2/3 rule cannot fire
     * during the move. */
    for (uint32_t i = 0; i < old_size; i++) {
        dict_slot *o = &old[i];
        if (!dict_slot_live(o))
            continue;
        uint32_t h = dict_hash(o->key, (uint32_t)strlen(o->key));
        dict_slot *s = dict_find_slot(d, o->key, h);
        s->key = o->key;
        s->value = o->value;
        s->hash = h;
        d->used++;
        d->filled++;
    }
    os_free(old);
    return 0;
}

int dict_set(dict *d, const char *key, void *value)
{
    uint32_t h;
    dict_slot *s;
    char *nkey;
    void *nval;
    bool is_new;

    if (d == NULL || key == NULL)
        return -1;
    h = dict_hash(key, (uint32_t)strlen(key));
    s = dict_find_slot(d, key, h);
    if (s == NULL)
        return -1;
    is_new = !dict_slot_live(s);

    /* Copies first: the caller may hand back the stored key or value. */
    nkey = (d->flags & DICT_F_KEY_COPY) ? dict_strdup(key) : (char *)key;
    if (nkey == NULL)
        return -1;
    nval = value;
    if ((d->flags & DICT_F_VAL_TEXT) && value != NULL) {
        nval = dict_strdup((const char *)value);
        if (nval == NULL) {
            if (d->flags & DICT_F_KEY_COPY)
                os_free(nkey);
            return -1;
        }
    }

    if (!is_new) {
        if (d->flags & DICT_F_KEY_COPY)
            os_free(s->key);
        /* An owned value stored again as itself is kept, not freed. */
        if ((d->flags & DICT_F_VAL_TEXT) || ((d->flags & DICT_F_VAL_OWN) && s->value != value))
            os_free(s->value);
    }
    s->key = nkey;
    s->value = nval;
    s->hash = h;
    if (!is_new)
        return 0;

    d->used++;
    d->filled++;
    if (dict_needs_rebuild(d) && dict_resize(d) != 0)
        return -1;
    return 0;
}

void *dict_get(dict *d, const char *key, void *def)
{
    dict_slot *s;

    if (d == NULL || key == NULL)
        return def;
    s = dict_find_slot(d, key, dict_hash(key, (uint32_t)strlen(key)));
    if (s == NULL || !dict_slot_live(s))
        return def;
    return s->value;
}

int dict_del(dict *d, const char *key)
{
    dict_slot *s;

    if (d == NULL || key == NULL)
        return -1;
    s = dict_find_slot(d, key, dict_hash(key, (uint32_t)strlen(key)));
    if (s == NULL || !dict_slot_live(s))
        return -1;
    dict_slot_release(d, s);
    s->key = DICT_KEY_DELETED;
    s->value = NULL;
    d->used--;
    return 0;
}

uint32_t dict_count(dict *d)
{
    return d ? d->used : 0;
}

int dict_next(dict *d, int i, const char **key, void **value)
{
    if (key == NULL || value == NULL)
        return -1;
    *key = NULL;
    *value = NULL;
    if (d == NULL || i < 0)
        return -1;
    for (uint32_t n = (uint32_t)i; n < d->size; n++) {
        if (dict_slot_live(&d->slots[n])) {
            *key = d->slots[n].key;
            *value = d->slots[n].value;
            return (int)n + 1;
        }
    }
    return -1;
}
