/* libconf.h -- the configuration library: settings read by section and
 * key from a configuration file.
 *
 * A caller opens a configuration (conf_load), reads values addressed by a
 * section and a key, or by one path "section:key" (split at its first TAB,
 * else at its first ':'), and closes it. For now the library reads plain
 * ini files itself: "[section]" lines, "key=value" lines (blanks around
 * both trimmed), lines starting with ';' or '#' as comments; keys before
 * the first section belong to the section "". The backend table, writing,
 * saving, lists and maps come with the ini backend.
 */
#ifndef LIBCONF_LIBCONF_H
#define LIBCONF_LIBCONF_H

#include <stdint.h>

typedef struct conf_t conf_t;

/* Opens an existing configuration file; NULL when it cannot be read. */
conf_t *conf_load(const char *path);

/* Frees conf and everything it holds. 0. */
int conf_close(conf_t *conf);

/* The value of key in section (owned by conf, valid until conf_close), or
 * def when the key is absent. */
const char *conf_get_string(conf_t *conf, const char *section, const char *key, const char *def);

/* The value read as a decimal number (atol, truncated to 32 bits: leading
 * blanks and a sign accepted, stops at the first non-digit, no digits give
 * 0); def when the key is absent. */
int32_t conf_get_int(conf_t *conf, const char *section, const char *key, int32_t def);

/* conf_get_string / conf_get_int with a "section:key" path; a path without
 * separator gives def. */
const char *conf_path_get_string(conf_t *conf, const char *path, const char *def);
int32_t conf_path_get_int(conf_t *conf, const char *path, int32_t def);

#endif
