/* libconf.cpp -- configuration files read by section and key.
 *
 * The whole file is loaded into one block and cut in place into entries
 * {section, key, value} that point into it; lookups walk the entries. */
#include "libconf/libconf.h"

#include <stdlib.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/os/os_file3.h"
#include "libpal/string/str_tool.h"

#define CONF_SECTION_MAX 8192

typedef struct conf_entry {
    const char *section;
    const char *key;
    const char *value;
} conf_entry;

struct conf_t {
    char *text;          /* the file, cut into the entries' texts */
    conf_entry *entries;
    size_t count;
    size_t cap;
};

static int conf_add(conf_t *c, const char *section, const char *key, const char *value)
{
    if (c->count == c->cap) {
        size_t cap = c->cap ? c->cap * 2 : 32;
        conf_entry *e = (conf_entry *)os_realloc(c->entries, cap * sizeof(*e));
        if (!e)
            return -1;
        c->entries = e;
        c->cap = cap;
    }
    c->entries[c->count++] = {section, key, value};
    return 0;
}

/* Cuts the loaded text into entries, line by line. */
static int conf_parse(conf_t *c)
{
    const char *section = "";
    char *line = c->text;

    while (line && *line) {
        char *next = strchr(line, '\n');
        if (next)
            *next++ = '\0';
        char *s = str_trim(line);
        size_t n = strlen(s);
        if (n == 0 || s[0] == ';' || s[0] == '#') {
            /* blank line or comment */
        } else if (s[0] == '[' && s[n - 1] == ']') {
            s[n - 1] = '\0';
            section = str_trim(s + 1);
        } else {
            char *eq = strchr(s, '=');
            if (eq) {
                *eq = '\0';
                if (conf_add(c, section, str_trim(s), str_trim(eq + 1)) != 0)
                    return -1;
            }
        }
        line = next;
    }
    return 0;
}

conf_t *conf_load(const char *path)
{
    size_t len = 0;
    conf_t *c;

    if (!path)
        return NULL;
    c = (conf_t *)os_zalloc(sizeof(*c));
    if (!c)
        return NULL;
    c->text = (char *)os_file_load(path, &len, 1);
    if (!c->text) {
        /* An empty file is a configuration without settings. */
        FILE *f = fopen(path, "r");
        if (!f) {
            os_free(c);
            return NULL;
        }
        fclose(f);
        c->text = os_strdup("");
    }
    if (!c->text || conf_parse(c) != 0) {
        conf_close(c);
        return NULL;
    }
    return c;
}

int conf_close(conf_t *conf)
{
    if (!conf)
        return 0;
    os_free(conf->entries);
    os_free(conf->text);
    os_free(conf);
    return 0;
}

const char *conf_get_string(conf_t *conf, const char *section, const char *key, const char *def)
{
    /* The last of repeated keys wins. */
    for (size_t i = conf->count; i > 0; i--) {
        const conf_entry *e = &conf->entries[i - 1];
        if (strcmp(e->section, section) == 0 && strcmp(e->key, key) == 0)
            return e->value;
    }
    return def;
}

int32_t conf_get_int(conf_t *conf, const char *section, const char *key, int32_t def)
{
    const char *v = conf_get_string(conf, section, key, NULL);
    return v ? (int32_t)atol(v) : def;
}

/* Splits path into section (cut to fit) and key; -1 without separator. */
static int conf_path_split(const char *path, char *section, const char **key)
{
    const char *sep = strchr(path, '\t');
    if (!sep)
        sep = strchr(path, ':');
    if (!sep)
        return -1;
    size_t n = (size_t)(sep - path);
    if (n >= CONF_SECTION_MAX)
        n = CONF_SECTION_MAX - 1;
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
