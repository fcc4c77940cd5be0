/* libconf.h -- the configuration library: settings read and written by
 * section and key.
 *
 * A caller opens a configuration by file name (or over text held in
 * memory), reads and writes values addressed by a section and a key, or by
 * one path "section:key", lists sections and keys, keeps simple lists and
 * maps in sections, and saves the result back. The library knows no file
 * format: each format is a backend, a table of operations (conf_ops); the
 * ini backend (libconf/ini/ini_conf.h, type 0) is put into the registry of
 * CONF_BACKEND_MAX slots on the first open.
 *
 * Paths: "section:key" is split at its first TAB, or, when it holds none,
 * at its first ':' (the section cut to CONF_SECTION_MAX - 1 characters);
 * a path without either names nothing.
 *
 * No operation checks its conf_t for null: test the result of the open. A
 * configuration belongs to one thread at a time; the registry is filled
 * on first use without a lock. Log tag "conf".
 */
#ifndef LIBCONF_LIBCONF_H
#define LIBCONF_LIBCONF_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/string/str_map.h"
#include "libpal/string/str_vector.h"

#define CONF_BACKEND_MAX 4
#define CONF_SECTION_MAX 8192

#define CONF_TYPE_INI 0

/* Sentinels: the default handed to the backend by the integer and size
 * readers (a value equal to it counts as absent), and by the list and map
 * readers. */
#define CONF_NOT_FOUND "NOT_FOUND"
#define CONF_ERROR_VAL "ERROR VAL!!!"

/* A backend's operations; h is the backend's handle. */
typedef struct conf_ops {
    uint32_t type;                        /* the backend's type number */
    int (*probe)(const char *name);       /* 0 when it handles the file name */
    void *(*open)(const char *path, int create); /* create 1 makes a missing file */
    void *(*open_str)(const char *text);  /* over text in memory (no file) */
    void (*close)(void *h);
    /* The value text (the backend's, valid until the key changes or the
     * handle closes), or def when the key is absent. */
    const char *(*get)(void *h, const char *section, const char *key, const char *def);
    /* 0, or -1; creates a missing section. */
    int (*set)(void *h, const char *section, const char *key, const char *value);
    str_vector *(*sections)(void *h);     /* new list of section names, or null */
    str_vector *(*keys)(void *h, const char *section); /* new list of key names, or null */
    int (*del_section)(void *h, const char *section);
    int (*del_key)(void *h, const char *section, const char *key);
    int (*rename_section)(void *h, const char *old_name, const char *new_name);
    int (*rename_key)(void *h, const char *section, const char *old_key, const char *new_key);
    void (*dump)(void *h);                /* the whole configuration on stdout */
    int (*save)(void *h);                 /* 0, or -1: back to its file */
    /* New list of the lines the backend dropped while reading (neither a
     * key nor a section), each "%d\t%s" (line number, line); null when
     * none. NULL: the backend keeps no such list. */
    str_vector *(*dropped)(void *h);
} conf_ops;

/* An open configuration, owned by the caller until conf_close. */
typedef struct conf_t {
    void *handle;         /* the backend's handle */
    const conf_ops *ops;  /* the backend's table (shared, never freed) */
} conf_t;

/* ---- opening and closing ---- */

/* Opens an existing configuration file with the first backend whose probe
 * accepts its name; null when none does or the backend cannot open it. */
conf_t *conf_load(const char *path);
/* The same, creating an empty file when it is missing. */
conf_t *conf_create_load(const char *path);
/* A configuration over text in memory by backend type (0 for ini); null
 * when no backend has the type or the text cannot be read. It cannot be
 * saved. */
conf_t *conf_load_str(const char *text, uint32_t type);
/* The backend's close, then the record is freed. 0. */
int conf_close(conf_t *conf);
/* Writes the configuration back to its file: 0, or -1. */
int conf_save(conf_t *conf);
/* The whole configuration on standard output. */
void conf_print(conf_t *conf);

/* ---- values by section and key ---- */

/* The value (owned by the backend), or def when the key is absent. */
const char *conf_get_string(conf_t *conf, const char *section, const char *key, const char *def);
/* 0, or -1. */
int conf_set_string(conf_t *conf, const char *section, const char *key, const char *value);
/* The value read as a decimal number (atol, truncated to 32 bits: leading
 * blanks and a sign accepted, stops at the first non-digit, no digits give
 * 0); def when the key is absent or holds "NOT_FOUND". */
int32_t conf_get_int(conf_t *conf, const char *section, const char *key, int32_t def);
/* Sets "%d" of value. */
int conf_set_int(conf_t *conf, const char *section, const char *key, int32_t value);
/* The backend's results: del_key 0 or -1, del_section 0 or -2,
 * rename_section 0, -1 (new exists) or -2 (nothing renamed). */
int conf_del_key(conf_t *conf, const char *section, const char *key);
int conf_del_section(conf_t *conf, const char *section);
int conf_rename_section(conf_t *conf, const char *old_name, const char *new_name);
int conf_rename_key(conf_t *conf, const char *section, const char *old_key, const char *new_key);

/* ---- values by path "section:key" ---- */

/* conf_get_string of the path; def for a path without separator. */
const char *conf_path_get_string(conf_t *conf, const char *path, const char *def);
/* conf_get_int of the path; def for a path without separator. */
int32_t conf_path_get_int(conf_t *conf, const char *path, int32_t def);
/* Like conf_path_get_int, the text read as a size with unit suffixes
 * ("2m"). */
uint32_t conf_path_get_size(conf_t *conf, const char *path, uint32_t def);
/* The backend's set result; -1 for a path without separator. */
int conf_path_set_string(conf_t *conf, const char *path, const char *value);
int conf_path_set_int(conf_t *conf, const char *path, int32_t value);

/* ---- sections and keys ---- */

/* New lists (free with str_vector_free), or null. */
str_vector *conf_get_sections(conf_t *conf);
/* The section names matching the wildcard patterns ('|' between
 * alternatives, '*', '?', '\' escapes; case counts), in the backend's
 * order; null when the backend gives no list. */
str_vector *conf_get_sections_match(conf_t *conf, const char *pattern);
str_vector *conf_get_keys(conf_t *conf, const char *section);
/* 1 when a section (or a key of section) of exactly that name exists,
 * else 0 (also when the list cannot be had). */
int conf_has_section(conf_t *conf, const char *section);
int conf_has_key(conf_t *conf, const char *section, const char *key);

/* A new list (str_vector_free) of the lines of the file that the backend
 * dropped as neither a key nor a section, each the line number, a TAB and
 * the line, in file order; null when there are none. */
str_vector *conf_get_dropped(conf_t *conf);

/* ---- lists and maps kept in a section ----
 * A list is the values of the all-digit keys "0", "1", ... of a section. */

/* A new list (copies; empty and repeated values left out) of the values of
 * the section's all-digit keys in the backend's key order; null when the
 * backend gives no key list. */
str_vector *conf_get_list(conf_t *conf, const char *section);
/* Appends value unless it is empty or already in the list, then writes the
 * list back under the keys 0 to n-1. 0, or -1 when the list cannot be read
 * or written. */
int conf_list_add(conf_t *conf, const char *section, const char *value);
/* Removes value from the list: the rest is written back under the keys 0
 * to n-1 and every other all-digit key is deleted; nothing changes when
 * value is not in the list. 0, or -1 when the list cannot be read or
 * written. */
int conf_list_del(conf_t *conf, const char *section, const char *value);
/* Deletes every all-digit key of the section. 0, or -1 when the keys
 * cannot be listed. */
int conf_list_clear(conf_t *conf, const char *section);
/* A new map (str_map_free) of every key of the section to a copy of its
 * value, in key order; null when the backend gives no key list. */
str_map *conf_get_map(conf_t *conf, const char *section);

/* ---- whole files ---- */

/* Copies the value of path in file (or def when the file cannot be opened
 * or the key is absent) into out with the strict bounded copy. out. */
char *conf_file_path_get_string(const char *file, const char *path, const char *def, char *out,
                                size_t out_size);
/* Writes into target every value of source whose section and key target
 * also has, and saves target when anything was copied. Keys only source
 * has are not added. 0, or -1 when either file cannot be opened, target's
 * sections cannot be listed, or the save fails. */
int conf_file_update(const char *target, const char *source);

/* ---- the log's ini reading ---- */

struct log2_conf_ops;

/* The ini reading of the log configuration (liblog/liblog.h) over this
 * library: files through conf_load, texts through the ini backend,
 * absent keys as "". The process's start installs it with
 * log2_set_conf_ops. */
extern const struct log2_conf_ops g_conf_log_ops;

#endif
