/* libconf.cpp -- the configuration library: the backend registry, opening
 * by file name or text, values by section and key or by "section:key"
 * path, section and key listings, lists and maps kept in a section, and
 * whole-file helpers. Every operation forwards to the backend's table. */
#include "libconf/libconf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libconf/ini/ini_conf.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/string/conv_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_safe2.h"
#include "libpal/string/str_wildcard.h"

// Puts one interface over interchangeable configuration backends: a conf_t pairs a backend's open
// handle with its function table, and later calls go through that table. Opening fills the shared
// registry if needed, then picks a backend by probing the file name or by matching a type number.
// Path calls are split into section and key and then join the section-and-key calls, on which the
// lists, maps and file helpers are also built. Vectors fetched for internal work are freed here,
// while a returned vector or map passes to the caller. A conf_t is unusable after conf_close, and
// setting a value does not itself call save.
static const conf_ops *g_conf_backends[CONF_BACKEND_MAX];
// Set once conf_register has run, so that opening a second configuration does not put the ini
// backend into another slot.
static int g_conf_registered;

/* Fills the registry on first use: the ini backend into the first free
 * slot. */
static void conf_register(void)
{
    if (g_conf_registered)
        return;
    g_conf_registered = 1;
    for (int i = 0; i < CONF_BACKEND_MAX; i++) {
        if (!g_conf_backends[i]) {
            g_conf_backends[i] = ini_conf_ops();
            break;
        }
    }
}

/* A record over an open backend handle. */
static conf_t *conf_new(void *handle, const conf_ops *ops)
{
    conf_t *conf = (conf_t *)safe_calloc(1, sizeof(*conf));
    conf->handle = handle;
    conf->ops = ops;
    return conf;
}

// Shared by conf_load and conf_create_load, which differ only in the create flag handed to the
// backend. Null for a null path, when no backend accepts the name, or when the chosen one cannot
// open it.
static conf_t *conf_open(const char *path, int create)
{
    conf_register();
    if (!path)
        return NULL;
    for (int i = 0; i < CONF_BACKEND_MAX; i++) {
        const conf_ops *ops = g_conf_backends[i];
        // A probe result of 0 means the backend accepts the path; empty slots are passed over.
        if (!ops || ops->probe(path) != 0)
            continue;
        void *h = ops->open(path, create);
        // The first backend that accepts the path decides the outcome: if its open fails, the
        // later slots are not tried.
        return h ? conf_new(h, ops) : NULL;
    }
    return NULL;
}

conf_t *conf_load(const char *path)
{
    return conf_open(path, 0);
}

conf_t *conf_create_load(const char *path)
{
    return conf_open(path, 1);
}

// There is no file name to probe here, so the backend is chosen by the type number in its table.
// An unknown type gives null.
conf_t *conf_load_str(const char *text, uint32_t type)
{
    conf_register();
    for (int i = 0; i < CONF_BACKEND_MAX; i++) {
        const conf_ops *ops = g_conf_backends[i];
        if (!ops || ops->type != type)
            continue;
        void *h = ops->open_str(text);
        return h ? conf_new(h, ops) : NULL;
    }
    return NULL;
}

// The conf must not be null. The backend handle is closed first because both the handle and the
// table are reached through the record freed next.
int conf_close(conf_t *conf)
{
    conf->ops->close(conf->handle);
    os_free(conf);
    return 0;
}

int conf_save(conf_t *conf)
{
    return conf->ops->save(conf->handle);
}

void conf_print(conf_t *conf)
{
    conf->ops->dump(conf->handle);
}

/* ---- values by section and key ------------------------------------------------ */

const char *conf_get_string(conf_t *conf, const char *section, const char *key, const char *def)
{
    return conf->ops->get(conf->handle, section, key, def);
}

int conf_set_string(conf_t *conf, const char *section, const char *key, const char *value)
{
    return conf->ops->set(conf->handle, section, key, value);
}

/* The value as the integer and size readers see it: null when absent. */
static const char *conf_num_text(conf_t *conf, const char *section, const char *key)
{
    const char *v = conf_get_string(conf, section, key, CONF_NOT_FOUND);
    // The default passed to the getter doubles as the mark for a missing key, so a stored value
    // with that same text also counts as absent.
    if (!v || strcmp(v, CONF_NOT_FOUND) == 0)
        return NULL;
    return v;
}

// The default is used only for an absent value. Text that is present but does not start with a
// number gives 0, and parsing stops at the first character that does not fit: "12ab" gives 12, and
// "0x10" gives 0 because the base is fixed at 10.
int32_t conf_get_int(conf_t *conf, const char *section, const char *key, int32_t def)
{
    const char *v = conf_num_text(conf, section, key);
    return v ? (int32_t)strtol(v, NULL, 10) : def;
}

int conf_set_int(conf_t *conf, const char *section, const char *key, int32_t value)
{
    // The longest text is "-2147483648", 11 characters and the terminator, so 16 bytes are enough.
    char text[16];
    snprintf(text, sizeof(text), "%d", (int)value);
    return conf_set_string(conf, section, key, text);
}

int conf_del_key(conf_t *conf, const char *section, const char *key)
{
    return conf->ops->del_key(conf->handle, section, key);
}

int conf_del_section(conf_t *conf, const char *section)
{
    return conf->ops->del_section(conf->handle, section);
}

int conf_rename_section(conf_t *conf, const char *old_name, const char *new_name)
{
    return conf->ops->rename_section(conf->handle, old_name, new_name);
}

int conf_rename_key(conf_t *conf, const char *section, const char *old_key, const char *new_key)
{
    return conf->ops->rename_key(conf->handle, section, old_key, new_key);
}

/* ---- values by path --------------------------------------------------------------- */

/* Splits path at its first TAB, else at its first ':', into section (cut to
 * fit) and key. -1 when it holds neither. */
static int conf_path_split(const char *path, char *section, const char **key)
{
    const char *sep;
    size_t n;

    if (!path)
        return -1;
    // A TAB wins over a ':' wherever it stands, so a section name holding a colon can still be
    // addressed: "a:b", TAB, "c" gives section "a:b" and key "c". With colons only, the first one
    // splits: "a:b:c" gives section "a" and key "b:c".
    sep = strchr(path, '\t');
    if (!sep)
        sep = strchr(path, ':');
    if (!sep)
        return -1;
    n = (size_t)(sep - path);
    // The caller's buffer must hold CONF_SECTION_MAX bytes. A longer section is cut to one byte
    // less, leaving room for the terminator, and the lookup then uses the cut name.
    if (n >= CONF_SECTION_MAX)
        n = CONF_SECTION_MAX - 1;
    // The section is copied because it needs its own terminator, while the key is only a pointer
    // into path, so path must stay valid as long as the key is used.
    memcpy(section, path, n);
    section[n] = '\0';
    *key = sep + 1;
    return 0;
}

const char *conf_path_get_string(conf_t *conf, const char *path, const char *def)
{
    char section[CONF_SECTION_MAX];
    const char *key;
    if (conf_path_split(path, section, &key) != 0)
        return def;
    return conf_get_string(conf, section, key, def);
}

int32_t conf_path_get_int(conf_t *conf, const char *path, int32_t def)
{
    char section[CONF_SECTION_MAX];
    const char *key;
    if (conf_path_split(path, section, &key) != 0)
        return def;
    return conf_get_int(conf, section, key, def);
}

// Differs from conf_path_get_int only in the parser: the text goes through str_parse_size and the
// result is narrowed to 32 bits.
uint32_t conf_path_get_size(conf_t *conf, const char *path, uint32_t def)
{
    char section[CONF_SECTION_MAX];
    const char *key, *v;
    if (conf_path_split(path, section, &key) != 0)
        return def;
    v = conf_num_text(conf, section, key);
    return v ? (uint32_t)str_parse_size(v) : def;
}

int conf_path_set_string(conf_t *conf, const char *path, const char *value)
{
    char section[CONF_SECTION_MAX];
    const char *key;
    if (conf_path_split(path, section, &key) != 0)
        return -1;
    return conf_set_string(conf, section, key, value);
}

int conf_path_set_int(conf_t *conf, const char *path, int32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", (int)value);
    return conf_path_set_string(conf, path, text);
}

/* ---- sections and keys ----------------------------------------------------------- */

str_vector *conf_get_sections(conf_t *conf)
{
    return conf->ops->sections(conf->handle);
}

// Null when the sections cannot be listed or memory runs out. A null pattern matches nothing and
// gives an empty vector.
str_vector *conf_get_sections_match(conf_t *conf, const char *pattern)
{
    str_vector *all = conf_get_sections(conf);
    str_vector *v;

    if (!all)
        return NULL;
    v = str_vector_new(STR_VEC_OWN);
    for (uint64_t i = 0; v && i < all->count; i++) {
        if (pattern && str_wildcard_match(all->items[i], pattern) && str_vector_add(v, all->items[i]) != 0) {
            str_vector_free(v);
            // A null v ends the loop through its condition, so a failed add still reaches the
            // release of the full list below.
            v = NULL;
        }
    }
    str_vector_free(all);
    return v;
}

str_vector *conf_get_keys(conf_t *conf, const char *section)
{
    return conf->ops->keys(conf->handle, section);
}

/* 1 when v holds exactly text; v is freed. */
static int conf_vector_has(str_vector *v, const char *text)
{
    int found = v && text && str_vector_find(v, text) >= 0;
    str_vector_free(v);
    return found;
}

// The dropped entry of a backend table is optional, unlike the others, which are called without a
// check. Null therefore also means that the backend keeps no such list.
str_vector *conf_get_dropped(conf_t *conf)
{
    return conf->ops->dropped ? conf->ops->dropped(conf->handle) : NULL;
}

int conf_has_section(conf_t *conf, const char *section)
{
    return conf_vector_has(conf_get_sections(conf), section);
}

// Fetches and searches the section's whole key list on each call, so that a key counts as present
// whatever its value is.
int conf_has_key(conf_t *conf, const char *section, const char *key)
{
    return conf_vector_has(conf_get_keys(conf, section), key);
}

/* ---- lists and maps ------------------------------------------------------------------ */

/* 1 for a non-empty name of decimal digits only. */
static int conf_is_index(const char *key)
{
    // The empty name is refused here, since the loop below would accept it. Leading zeros pass
    // ("007"), a sign does not ("-1").
    if (!key || !*key)
        return 0;
    for (const char *p = key; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
    }
    return 1;
}

// Only all-digit keys contribute, so other settings may share the section with a list. Values are
// taken in the order the backend lists the keys, not by the number in the key.
str_vector *conf_get_list(conf_t *conf, const char *section)
{
    str_vector *keys = conf_get_keys(conf, section);
    str_vector *list;

    if (!keys)
        return NULL;
    list = str_vector_new(STR_VEC_OWN | STR_VEC_SKIP_EMPTY | STR_VEC_UNIQUE);
    for (uint64_t i = 0; list && i < keys->count; i++) {
        if (!conf_is_index(keys->items[i]))
            continue;
        const char *v = conf_get_string(conf, section, keys->items[i], CONF_ERROR_VAL);
        if (v && str_vector_add(list, v) != 0) {
            str_vector_free(list);
            list = NULL;
        }
    }
    str_vector_free(keys);
    return list;
}

/* Writes the list under the keys 0 to n-1. 0, or -1 when a set failed. */
static int conf_list_write(conf_t *conf, const char *section, const str_vector *list)
{
    int rc = 0;
    // A 64-bit index has at most 20 digits, so 24 bytes hold it with its terminator.
    char key[24];

    for (uint64_t i = 0; i < list->count; i++) {
        snprintf(key, sizeof(key), "%llu", (unsigned long long)i);
        // A failed set is remembered but does not stop the loop, so the remaining items are still
        // written.
        if (conf_set_string(conf, section, key, list->items[i]) != 0)
            rc = -1;
    }
    return rc;
}

int conf_list_add(conf_t *conf, const char *section, const char *value)
{
    str_vector *list = conf_get_list(conf, section);
    int rc;

    if (!list)
        return -1;
    // A null, empty or already listed value is not added, yet the list is still written back,
    // which renumbers it from 0. Adding c to 0=a, 5=b writes 0=a, 1=b, 2=c; key 5 is not removed
    // here.
    if (value && *value && str_vector_find(list, value) < 0 && str_vector_add(list, value) != 0) {
        str_vector_free(list);
        return -1;
    }
    rc = conf_list_write(conf, section, list);
    str_vector_free(list);
    return rc;
}

int conf_list_del(conf_t *conf, const char *section, const char *value)
{
    str_vector *list = conf_get_list(conf, section);
    str_vector *keys;
    char key[24];
    int rc;

    if (!list)
        return -1;
    // A value that is not in the list counts as success, and the section is left untouched.
    if (!value || str_vector_find(list, value) < 0) {
        str_vector_free(list);
        return 0;
    }
    while (str_vector_del(list, value) == 0)
        ;
    // The shortened list is written before the leftover keys go. Deleting b from 0=a, 1=b, 2=c
    // leaves a and c, written as 0=a, 1=c; key 2 is then at or past the new count of 2 and is
    // deleted below.
    rc = conf_list_write(conf, section, list);
    /* Every other all-digit key goes: the former last one, and stale keys
     * that would bring a deleted value back. */
    keys = conf_get_keys(conf, section);
    for (uint64_t i = 0; keys && i < keys->count; i++) {
        const char *k = keys->items[i];
        if (!conf_is_index(k))
            continue;
        snprintf(key, sizeof(key), "%llu", strtoull(k, NULL, 10));
        // Printing the parsed number again exposes spellings the writer never produces: "01" comes
        // back as "1", differs, and is deleted even though 1 may be below the count.
        if (strcmp(key, k) != 0 || strtoull(k, NULL, 10) >= list->count)
            conf_del_key(conf, section, k);
    }
    if (!keys)
        rc = -1;
    str_vector_free(keys);
    str_vector_free(list);
    return rc;
}

// Keys that are not all digits survive, so other settings in the section are kept. Returns -1 only
// when the keys cannot be listed.
int conf_list_clear(conf_t *conf, const char *section)
{
    str_vector *keys = conf_get_keys(conf, section);

    if (!keys)
        return -1;
    for (uint64_t i = 0; i < keys->count; i++) {
        if (conf_is_index(keys->items[i]))
            conf_del_key(conf, section, keys->items[i]);
    }
    str_vector_free(keys);
    return 0;
}

// Takes every key of the section, digits or not, unlike conf_get_list. Null when the keys cannot
// be listed or the map cannot be built.
str_map *conf_get_map(conf_t *conf, const char *section)
{
    str_vector *keys = conf_get_keys(conf, section);
    str_map *map;

    if (!keys)
        return NULL;
    map = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    for (uint64_t i = 0; map && i < keys->count; i++) {
        const char *v = conf_get_string(conf, section, keys->items[i], CONF_ERROR_VAL);
        // A null value is stored as empty text, so the key still appears in the map.
        if (str_map_add(map, keys->items[i], v ? v : "") != 0) {
            str_map_free(map);
            map = NULL;
        }
    }
    str_vector_free(keys);
    return map;
}

/* ---- whole files ---------------------------------------------------------------------- */

char *conf_file_path_get_string(const char *file, const char *path, const char *def, char *out,
                                size_t out_size)
{
    conf_t *conf = conf_load(file);
    const char *v = def;

    if (conf)
        v = conf_path_get_string(conf, path, def);
    // The copy is made before the close because v may point into the open configuration's storage.
    // A file that cannot be opened gives def, and a null def gives empty text.
    str_safecopy(out, out_size, v ? v : "");
    if (conf)
        conf_close(conf);
    return out;
}

// Walks the target's sections and keys, so source values replace existing entries but never add
// any. A target with x=1, y=2 and a source with x=9, z=3 ends as x=9, y=2. Returns -1 when either
// file cannot be opened, the sections cannot be listed, or a set or the save fails.
int conf_file_update(const char *target, const char *source)
{
    conf_t *dst = conf_load(target);
    // The source is opened only once the target is open, and the sections are listed only when
    // both are, so the one null check on sections covers all three failures.
    conf_t *src = dst ? conf_load(source) : NULL;
    str_vector *sections = src ? conf_get_sections(dst) : NULL;
    int copied = 0, rc = -1;

    if (!sections)
        goto out;
    rc = 0;
    for (uint64_t i = 0; i < sections->count; i++) {
        const char *sec = sections->items[i];
        str_vector *keys = conf_get_keys(dst, sec);
        for (uint64_t j = 0; keys && j < keys->count; j++) {
            if (!conf_has_key(src, sec, keys->items[j]))
                continue;
            const char *v = conf_get_string(src, sec, keys->items[j], NULL);
            if (conf_set_string(dst, sec, keys->items[j], v) != 0)
                rc = -1;
            else
                copied = 1;
        }
        str_vector_free(keys);
    }
    // The target is saved only when at least one value was set. After a partial failure the values
    // that did get through are still saved, while the result stays -1.
    if (copied && conf_save(dst) != 0)
        rc = -1;
out:
    str_vector_free(sections);
    if (src)
        conf_close(src);
    if (dst)
        conf_close(dst);
    return rc;
}

/* ---- the log's ini reading ------------------------------------------------ */

static void *conf_log_load(const char *path)
{
    return conf_load(path);
}

static void *conf_log_load_str(const char *text)
{
    // The log's table has no type argument, so type 0 is fixed here and selects the backend
    // registered under that number.
    return conf_load_str(text, 0);
}

static const char *conf_log_get(void *conf, const char *section, const char *key)
{
    return conf_get_string((conf_t *)conf, section, key, "");
}

static void conf_log_close(void *conf)
{
    conf_close((conf_t *)conf);
}

// Lets the log read its settings through untyped handles: what load or load_str returns must be
// handed back to get and close, which cast it to conf_t.
const log2_conf_ops g_conf_log_ops = {
    .load = conf_log_load,
    .load_str = conf_log_load_str,
    .get = conf_log_get,
    .close = conf_log_close,
};
