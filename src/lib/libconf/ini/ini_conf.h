/* ini_conf.h -- the ini backend of the configuration library (type 0).
 *
 * A handle holds a dictionary read from an ini file (or from text, then
 * without a path) and answers the operations of conf_ops on it. Files
 * named *.ini, *.kri, *.inf or *.cfg (any case) are taken. Saving writes a
 * UTF-8 byte order mark and the text of iniparser_dump_ini to a new file
 * beside the real one (symbolic links followed) and renames it over the
 * old one, so a failed save leaves the old file as it was.
 *
 * Setting refuses (-1) what the file could not carry back unchanged: a CR
 * or LF in a section, key or value, a section name that does not read back
 * from "[name]", a key that does not read back, or a value that no quoting
 * lets read back. Log tag "conf".
 */
#ifndef LIBCONF_INI_INI_CONF_H
#define LIBCONF_INI_INI_CONF_H

#include "libconf/ini/dictionary.h"
#include "libconf/libconf.h"

/* The backend's handle. */
typedef struct ini_conf {
    char *path;    /* the file, or null for a configuration from text */
    dictionary *d;
} ini_conf;

/* The backend's table. */
const conf_ops *ini_conf_ops(void);

/* 0 when name matches "*.ini|*.kri|*.inf|*.cfg" (case ignored), else 1. */
int ini_conf_probe(const char *name);
/* Opens and reads path; a missing file is null with create 0, created
 * empty with create 1. Null when it cannot be read. */
void *ini_conf_open(const char *path, int create);
/* A handle over text (no path). */
void *ini_conf_open_str(const char *text);
void ini_conf_close(void *handle);
const char *ini_conf_get(void *handle, const char *section, const char *key, const char *def);
/* Adds the section entry when missing, then sets section, TAB, key to a
 * copy of value (null allowed). 0, or -1 (refused value, no memory). */
int ini_conf_set(void *handle, const char *section, const char *key, const char *value);
/* Section names in slot order (copies; empty and repeated names left
 * out). */
str_vector *ini_conf_get_sections(void *handle);
/* Key names of section in slot order; empty when the section is missing. */
str_vector *ini_conf_get_keys(void *handle, const char *section);
/* 0 when anything was removed, else -2. */
int ini_conf_del_section(void *handle, const char *section);
/* 0, or -1 when the key did not exist. */
int ini_conf_del_key(void *handle, const char *section, const char *key);
/* 0, -1 (a section named new exists) or -2 (nothing renamed). */
int ini_conf_rename_section(void *handle, const char *old_name, const char *new_name);
/* Not implemented: logs "noimpl" at warn and returns 0. */
int ini_conf_rename_key(void *handle, const char *section, const char *old_key,
                        const char *new_key);
/* A new list (str_vector_free) of the lines the reader dropped, each
 * "%d\t%s" (line number, line), in file order; null when none. */
str_vector *ini_conf_get_dropped(void *handle);
/* The file text (without byte order mark) on standard output. */
void ini_conf_dump(void *handle);
/* 0, or -1 (no path, an entry the ini form cannot carry, or the file
 * could not be written whole); on -1 the file is as it was. */
int ini_conf_save(void *handle);

#endif
