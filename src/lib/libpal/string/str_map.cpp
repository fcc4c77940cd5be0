/* str_map.cpp -- the string map and the set-mode names.
 *
 * An entry is one allocation laid out by the flags. The value pointer after
 * an inline key is unaligned, so it is always read and written with memcpy.
 */
#include "libpal/string/str_map.h"

#include <string.h>

#include "libpal/basic/cmp.h"
#include "libpal/basic/cmp2.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"

// Keeps string-keyed entries in a growing array of pointers, with key and value either stored
// inside the entry or held as pointers. Each lookup by key goes through str_map_find, which scans
// in order or, once the map is sorted, uses a binary search; add and set both start from its
// result. Sorting sets a lasting flag that makes each addition re-sort the array, so indexes hold
// only until the next addition or sort.
#define TAG "pal"

static int map_key_inline(const str_map *m)
{
    return (m->flags & STR_MAP_KEY_INLINE) != 0;
}

static int map_val_inline(const str_map *m)
{
    return (m->flags & STR_MAP_VAL_INLINE) != 0;
}

static const char *ent_key(const str_map *m, const void *e)
{
    const char *k;

    // An inline key starts the entry itself; otherwise the entry starts with a pointer to text the
    // caller has to keep alive, since the map does not copy it.
    if (map_key_inline(m))
        return (const char *)e;
    memcpy(&k, e, sizeof(k));
    return k;
}

/* Address of the value part of an entry. */
static char *ent_val_part(const str_map *m, void *e)
{
    // An inline value begins right after the key's NUL: for "ab" the value is at offset 3.
    if (map_key_inline(m))
        return (char *)e + strlen((const char *)e) + 1;
    return (char *)e + sizeof(char *);
}

static void *ent_val(const str_map *m, void *e)
{
    void *v;

    if (map_val_inline(m))
        return ent_val_part(m, e);
    memcpy(&v, ent_val_part(m, e), sizeof(v));
    return v;
}

/* A new entry for key (its text, or the pointer) and value. */
static void *ent_new(const str_map *m, const char *key, const void *value)
{
    size_t klen = map_key_inline(m) ? strlen(key) + 1 : sizeof(char *);
    // A NULL value becomes an empty string when values are inline and stays NULL when they are
    // pointers.
    const char *vtext = value ? (const char *)value : "";
    size_t vlen = map_val_inline(m) ? strlen(vtext) + 1 : sizeof(void *);
    char *e = (char *)os_malloc(klen + vlen);

    if (e == NULL)
        return NULL;
    if (map_key_inline(m))
        memcpy(e, key, klen);
    else
        memcpy(e, &key, sizeof(key));
    if (map_val_inline(m))
        memcpy(e + klen, vtext, vlen);
    else
        memcpy(e + klen, &value, sizeof(value));
    return e;
}

/* Frees an entry, and its value pointer when the map owns values. */
static void ent_free(const str_map *m, void *e)
{
    if (e == NULL)
        return;
    // The value pointer is read out of the entry, so it has to go before the entry itself.
    if (!map_val_inline(m) && (m->flags & STR_MAP_FREE_VAL))
        os_free(ent_val(m, e));
    os_free(e);
}

int str_map_init(str_map *map, uint32_t flags)
{
    if (map == NULL)
        return -1;
    if ((flags & STR_MAP_KIND_MASK) == 0)
        flags |= STR_MAP_KIND_REC;
    map->flags = flags;
    map->count = 0;
    map->entries = NULL;
    // capacity is an input: the caller sets it, to 0 or to the number of slots wanted, before
    // calling.
    if (map->capacity != 0) {
        map->entries = (void **)os_calloc(map->capacity, sizeof(void *));
        if (map->entries == NULL) {
            map->capacity = 0;
            return -1;
        }
    }
    return 0;
}

str_map *str_map_new(uint32_t flags)
{
    str_map *m = (str_map *)os_zalloc(sizeof(*m));

    if (m != NULL && str_map_init(m, flags) != 0) {
        os_free(m);
        m = NULL;
    }
    return m;
}

void str_map_clear(str_map *map)
{
    if (map == NULL)
        return;
    for (uint64_t i = 0; i < map->count; i++) {
        ent_free(map, map->entries[i]);
        map->entries[i] = NULL;
    }
    map->count = 0;
}

void str_map_exit(str_map *map)
{
    if (map == NULL)
        return;
    str_map_clear(map);
    os_free(map->entries);
    map->entries = NULL;
    map->capacity = 0;
}

void str_map_free(str_map *map)
{
    if (map == NULL)
        return;
    str_map_exit(map);
    os_free(map);
}

/* Sorts the entries by the map's kind: entries that are key texts (kind 1)
 * or records whose first field is the key (kind 8). */
static void map_do_sort(str_map *m)
{
    // Only the pointers in the array move, so addresses returned for inline values remain valid.
    if (m->count > 1)
        os_sort(m->entries, m->count, sizeof(void *), cmp_array_get_proc(m->flags & STR_MAP_KIND_MASK, NULL, 0));
}

void str_map_sort(str_map *map)
{
    if (map == NULL)
        return;
    map->flags |= STR_MAP_SORTED;
    map_do_sort(map);
}

const char *str_map_key(const str_map *map, uint64_t i)
{
    if (map == NULL || i >= map->count)
        return NULL;
    return ent_key(map, map->entries[i]);
}

void *str_map_val(const str_map *map, uint64_t i)
{
    if (map == NULL || i >= map->count)
        return NULL;
    return ent_val(map, map->entries[i]);
}

int64_t str_map_find(const str_map *map, const char *key)
{
    if (map == NULL || key == NULL)
        return -1;
    // The comparison matches the layout: an inline entry is the key text, any other holds a
    // pointer to it. The order left by map_do_sort has to agree with it.
    if (map->flags & STR_MAP_SORTED)
        return cmp2_bsearch_val(key, map->entries, map->count, sizeof(void *),
                                map_key_inline(map) ? cmp2_pstr : cmp2_ppstr);
    for (uint64_t i = 0; i < map->count; i++) {
        if (strcmp(key, ent_key(map, map->entries[i])) == 0)
            return (int64_t)i;
    }
    return -1;
}

/* Room for one more entry: 16 at first, then doubled, new half zeroed. */
static int map_grow(str_map *m)
{
    uint64_t cap;
    void **e;

    if (m->count < m->capacity)
        return 0;
    cap = m->capacity ? m->capacity * 2 : STR_MAP_FIRST_CAPACITY;
    e = (void **)os_realloc(m->entries, cap * sizeof(void *));
    if (e == NULL)
        return -1;
    memset(e + m->capacity, 0, (cap - m->capacity) * sizeof(void *));
    m->entries = e;
    m->capacity = cap;
    return 0;
}

int str_map_add(str_map *map, const char *key, const void *value)
{
    void *p;

    if (map == NULL || key == NULL)
        return -1;
    if (str_map_find(map, key) >= 0)
        return -1;
    // Room is made before the entry exists, so a failure here has nothing to free. On any failure
    // the value remains the caller's.
    if (map_grow(map) < 0)
        return -1;
    p = ent_new(map, key, value);
    if (!OS_ASSERT(TAG, p))
        return -1;
    map->entries[map->count++] = p;
    // The new entry sits at the end, where a binary search could miss it until the array is sorted
    // again.
    if (map->flags & STR_MAP_SORTED)
        map_do_sort(map);
    return 0;
}

void *str_map_get(const str_map *map, const char *key)
{
    int64_t i = str_map_find(map, key);
    // With pointer values, NULL means either an absent key or a stored NULL.
    return i < 0 ? NULL : ent_val(map, map->entries[i]);
}

int str_map_set(str_map *map, const char *key, const void *value)
{
    int64_t i = str_map_find(map, key);
    void *e;

    if (i < 0)
        return str_map_add(map, key, value);
    e = map->entries[i];
    if (map_val_inline(map)) {
        const char *text = value ? (const char *)value : "";
        char *old = ent_val_part(map, e);
        // Room is judged by the current text, not the allocation: after "abcdef" is replaced by
        // "ab", setting "abcd" builds a new entry.
        if (strlen(text) <= strlen(old)) {
            memmove(old, text, strlen(text) + 1);
            return 0;
        }
        // Built before the old entry is freed, because an inline key, and possibly the value, is
        // read from it.
        void *nval = ent_new(map, ent_key(map, e), value);
        if (!OS_ASSERT(TAG, nval))
            return -1;
        map->entries[i] = nval;
        os_free(e);
        return 0;
    }
    void *oldv = ent_val(map, e);
    // Setting the pointer already stored must not free it.
    if ((map->flags & STR_MAP_FREE_VAL) && oldv != value)
        os_free(oldv);
    memcpy(ent_val_part(map, e), &value, sizeof(value));
    return 0;
}

static const os_id_name str_set_modes[] = {
    {STR_SET_ALWAYS, "set_always"},
    {STR_SET_NOT_EXIST, "set_not_exist"},
    {STR_SET_EXIST, "set_exist"},
    {STR_DEL_EXIST, "del_exist"},
};

const char *str_map_mode_name(int mode)
{
    // The count comes from the array, so a new mode needs only a new row.
    return os_id2name(mode, 0, str_set_modes, (int)(sizeof(str_set_modes) / sizeof(str_set_modes[0])));
}
