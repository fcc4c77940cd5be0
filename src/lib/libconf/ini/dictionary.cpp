/* dictionary.cpp -- the ini backend's store of named entries: parallel slot
 * arrays with a one-at-a-time hash per name, slot-order placement that
 * wraps around, and section-wide removal and renaming. */
#include "libconf/ini/dictionary.h"

#include <string.h>

#include <string_view>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"

// Keeps entries in four parallel arrays where one index names one slot. A name handed in is cut by
// dict_name and searched for by dict_find, on which getting, setting, removing and the clash test
// of a rename all rest. A null key marks a free slot, and n must equal the number of non-null
// keys, because dictionary_set takes n == size to mean full. Key and hash must change together,
// since a lookup rejects a slot on its hash before it compares the text.
#define TAG "conf"

/* name as looked up and stored: cut to DICT_NAME_MAX characters. */
static std::string_view dict_name(const char *name)
{
    // The view points into the caller's text and is not NUL-terminated at the cut, so its size
    // must go along wherever it is printed or copied.
    return std::string_view(name, os_strnlen(name, DICT_NAME_MAX));
}

static uint32_t dict_hash(std::string_view name)
{
    uint32_t h = 0;
    // Unsigned bytes make 0x80 and above add 128 to 255 whatever the sign of char. Sums wrap at 32
    // bits: "a" gives 0xca2e9442, the empty name 0.
    for (unsigned char c : name) {
        h += c;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

/* A NUL-terminated copy of name, or null when memory runs out. */
static char *dict_name_dup(std::string_view name)
{
    return os_strndup(name.data(), name.size());
}

uint32_t dictionary_hash(const char *name)
{
    return dict_hash(std::string_view(name));
}

dictionary *dictionary_new(int32_t size)
{
    dictionary *d;

    if (size < DICT_MIN_SIZE)
        size = DICT_MIN_SIZE;
    d = (dictionary *)os_zalloc(sizeof(*d));
    if (!d)
        return NULL;
    d->size = size;
    d->val = (char **)os_calloc((size_t)size, sizeof(char *));
    d->key = (char **)os_calloc((size_t)size, sizeof(char *));
    d->comment = (char **)os_calloc((size_t)size, sizeof(char *));
    d->hash = (uint32_t *)os_calloc((size_t)size, sizeof(uint32_t));
    // Checked together because dictionary_del copes with a half-built d: os_zalloc left the
    // missing arrays null, and it tests each one before indexing it.
    if (!d->val || !d->key || !d->comment || !d->hash) {
        dictionary_del(d);
        return NULL;
    }
    return d;
}

void dictionary_del(dictionary *d)
{
    if (!d)
        return;
    for (int32_t i = 0; i < d->size; i++) {
        if (d->key)
            os_free(d->key[i]);
        if (d->val)
            os_free(d->val[i]);
        if (d->comment)
            os_free(d->comment[i]);
    }
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    os_free(d->pending_comment);
    str_vector_free(d->dropped);
    os_free(d);
}

static int32_t dict_find(const dictionary *d, std::string_view name)
{
    uint32_t h = dict_hash(name);

    for (int32_t i = 0; i < d->size; i++) {
        // The null test must stay: a free slot has hash 0, which is also the hash of the empty
        // section name, so the hash alone would let a null key reach the text comparison.
        if (d->key[i] && d->hash[i] == h && name == d->key[i])
            return i;
    }
    return -1;
}

int32_t dictionary_find(const dictionary *d, const char *name)
{
    if (!d || !name)
        return -1;
    return dict_find(d, dict_name(name));
}

const char *dictionary_get(const dictionary *d, const char *name, const char *def)
{
    int32_t i = dictionary_find(d, name);
    // The pointer stays valid until this entry is set again or removed, or d is freed. Growing
    // moves only the slot arrays, not the texts.
    return i < 0 ? def : d->val[i];
}

/* Doubles every slot array. 0, or -1 with d unchanged. */
static int dict_grow(dictionary *d)
{
    int32_t size = d->size * 2;
    char **val, **key, **comment;
    uint32_t *hash;

    if (size <= d->size)
        return -1;
    val = (char **)os_calloc((size_t)size, sizeof(char *));
    key = (char **)os_calloc((size_t)size, sizeof(char *));
    comment = (char **)os_calloc((size_t)size, sizeof(char *));
    hash = (uint32_t *)os_calloc((size_t)size, sizeof(uint32_t));
    // All four arrays must exist before any old one is released, which is what keeps d intact on
    // failure. The zeroed upper half becomes the new free slots.
    if (!val || !key || !comment || !hash) {
        os_free(val);
        os_free(key);
        os_free(comment);
        os_free(hash);
        return -1;
    }
    memcpy(val, d->val, (size_t)d->size * sizeof(char *));
    memcpy(key, d->key, (size_t)d->size * sizeof(char *));
    memcpy(comment, d->comment, (size_t)d->size * sizeof(char *));
    memcpy(hash, d->hash, (size_t)d->size * sizeof(uint32_t));
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    d->val = val;
    d->key = key;
    d->comment = comment;
    d->hash = hash;
    d->size = size;
    return 0;
}

int dictionary_set(dictionary *d, const char *name, const char *value, const char *comment)
{
    char *v = NULL, *k = NULL, *c = NULL;
    int32_t i;

    if (!d || !name)
        return -1;
    std::string_view nm = dict_name(name);
    // Copied before the old value is freed, so value may be the very text that dictionary_get
    // returned for this name.
    if (value && !(v = os_strdup(value)))
        return -1;
    i = dict_find(d, nm);
    if (i >= 0) {
        os_free(d->val[i]);
        d->val[i] = v;
        return 0;
    }
    if (d->n == d->size && dict_grow(d) != 0)
        goto fail;
    k = dict_name_dup(nm);
    if (!k || (comment && !(c = os_strdup(comment))))
        goto fail;
    // After the growth check n < size, so the start index is valid and the loop must meet a free
    // slot. With slots 0 to 4 taken and slot 1 then removed, n is 4; slot 4 is taken, so the entry
    // lands in 5 and slot 1 stays free.
    i = d->n;
    while (d->key[i])
        i = (i + 1) % d->size;
    d->key[i] = k;
    d->val[i] = v;
    d->comment[i] = c;
    d->hash[i] = dict_hash(nm);
    d->n++;
    return 0;

fail:
    os_free(v);
    os_free(k);
    os_free(c);
    return -1;
}

/* Frees slot i. */
static void dict_clear_slot(dictionary *d, int32_t i)
{
    os_free(d->key[i]);
    os_free(d->val[i]);
    os_free(d->comment[i]);
    d->key[i] = NULL;
    d->val[i] = NULL;
    d->comment[i] = NULL;
    d->hash[i] = 0;
    d->n--;
}

int dictionary_unset(dictionary *d, const char *name)
{
    int32_t i = dictionary_find(d, name);
    if (i < 0)
        return -1;
    dict_clear_slot(d, i);
    return 0;
}

/* 1 when the entry name is the section sec or one of its keys. */
static bool dict_in_section(const char *name, std::string_view sec)
{
    std::string_view n(name);
    if (n.size() < sec.size() || n.substr(0, sec.size()) != sec)
        return false;
    // For "net" this accepts "net" and "net", TAB, "ip", but not "network", where the character
    // after the prefix is 'w'.
    return n.size() == sec.size() || n[sec.size()] == '\t';
}

int dictionary_unset_section(dictionary *d, const char *section)
{
    int removed = 0;

    if (!d || !section)
        return -2;
    std::string_view sec = dict_name(section);
    for (int32_t i = 0; i < d->size; i++) {
        if (d->key[i] && dict_in_section(d->key[i], sec)) {
            dict_clear_slot(d, i);
            removed = 1;
        }
    }
    return removed ? 0 : -2;
}

int dictionary_secrename(dictionary *d, const char *old_name, const char *new_name)
{
    int changed = 0;

    if (!d || !old_name || !new_name)
        return -2;
    std::string_view old_sec = dict_name(old_name);
    std::string_view new_sec = dict_name(new_name);
    // Only a section entry counts as a clash. Renaming an existing section to its own name
    // therefore also ends here.
    if (dict_find(d, new_sec) >= 0) {
        log_err(TAG, "nsec=%s exist error\n", new_name);
        return -1;
    }
    for (int32_t i = 0; i < d->size; i++) {
        if (!d->key[i] || !dict_in_section(d->key[i], old_sec))
            continue;
        char name[4096];
        // The tail keeps its TAB: renaming "net" to "lan" turns "net", TAB, "ip" into "lan", TAB,
        // "ip", and the section entry has an empty tail. Both parts are at most 1024 characters,
        // so the buffer holds them whole.
        snprintf(name, sizeof(name), "%.*s%s", (int)new_sec.size(), new_sec.data(),
                 d->key[i] + old_sec.size());
        std::string_view nm = dict_name(name);
        char *k = dict_name_dup(nm);
        if (!k)
            continue; /* out of memory: this entry keeps its name */
        os_free(d->key[i]);
        d->key[i] = k;
        d->hash[i] = dict_hash(nm);
        changed = 1;
    }
    return changed ? 0 : -2;
}

int dictionary_set_pending_comment(dictionary *d, const char *text)
{
    char *c = NULL;

    if (!d)
        return -1;
    if (text && !(c = os_strdup(text)))
        return -1;
    os_free(d->pending_comment);
    d->pending_comment = c;
    return 0;
}

void dictionary_dump(const dictionary *d, FILE *out)
{
    if (!d || !out)
        return;
    if (d->n < 1) {
        fprintf(out, "empty dictionary\n");
        return;
    }
    for (int32_t i = 0; i < d->size; i++) {
        if (d->key[i])
            fprintf(out, "%20s\t[%s]\n", d->key[i], d->val[i] ? d->val[i] : "UNDEF");
    }
}
