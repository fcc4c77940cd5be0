/* ini_conf.cpp -- the ini backend: the configuration library's operations
 * over a dictionary read by the ini parser, and the save that writes a new
 * file beside the old one and renames it into place. */
#include "libconf/ini/ini_conf.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libconf/ini/iniparser.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_wildcard.h"

// Puts the operations of conf_ops over one dictionary per handle. Opening parses the whole file at
// once; reads and changes then touch memory only, and nothing reaches the disk until
// ini_conf_save. Section and key are joined with a TAB into the one name the dictionary knows.
// What the reader could not give back is refused twice, when a value is set and again before a
// save, since entries can also change by renaming.
#define TAG "conf"

// Both sizes exceed DICT_NAME_MAX, to which the dictionary cuts names anyway, so a cut made by
// snprintf never changes which entry is meant.
#define INI_GET_NAME_SIZE 8192 /* section, TAB, key for reading */
#define INI_DEL_NAME_SIZE 4096 /* section, TAB, key for removing */

static const unsigned char ini_bom[3] = {0xEF, 0xBB, 0xBF};

int ini_conf_probe(const char *name)
{
    return name && str_wildcard_imatch(name, "*.ini|*.kri|*.inf|*.cfg") ? 0 : 1;
}

/* A handle over d with a copy of path (null allowed); null (d freed) when
 * memory runs out. */
static ini_conf *ini_conf_new(dictionary *d, const char *path)
{
    ini_conf *h = (ini_conf *)os_zalloc(sizeof(*h));
    // Takes d over in either outcome: callers must not free it after a null result.
    if (!h || (path && !(h->path = os_strdup(path)))) {
        os_free(h);
        dictionary_del(d);
        return NULL;
    }
    h->d = d;
    return h;
}

void *ini_conf_open(const char *path, int create)
{
    FILE *f;
    dictionary *d;

    if (!path)
        return NULL;
    f = fopen(path, "r");
    if (!f) {
        if (!create)
            return NULL;
        f = fopen(path, "w+");
        if (!f)
            return NULL;
    }
    // This stream only proves that the file exists or creates it; iniparser_load opens the path
    // again for itself.
    fclose(f);
    d = iniparser_load(path);
    if (!d)
        return NULL;
    return ini_conf_new(d, path);
}

void *ini_conf_open_str(const char *text)
{
    dictionary *d = iniparser_load_string(text);
    return d ? ini_conf_new(d, NULL) : NULL;
}

void ini_conf_close(void *handle)
{
    ini_conf *h = (ini_conf *)handle;
    if (!h)
        return;
    os_free(h->path);
    dictionary_del(h->d);
    os_free(h);
}

const char *ini_conf_get(void *handle, const char *section, const char *key, const char *def)
{
    ini_conf *h = (ini_conf *)handle;
    char name[INI_GET_NAME_SIZE];

    if (!section || !key)
        return def;
    snprintf(name, sizeof(name), "%s\t%s", section, key);
    // The text belongs to the dictionary or is def itself. A key stored with a null value gives
    // null, not def.
    return iniparser_getstring(h->d, name, def);
}

int ini_conf_set(void *handle, const char *section, const char *key, const char *value)
{
    ini_conf *h = (ini_conf *)handle;
    char name[INI_GET_NAME_SIZE];

    if (!section || !key)
        return -1;
    // Tested before anything is stored. The value a;b passes because quotes protect the ';', while
    // a;"' is refused: unquoted it reads back as a, and it contains both kinds of quote.
    if (!iniparser_section_name_ok(section) || iniparser_value_form(key, "=", value) < 0) {
        log_warn(TAG, "[%s] %s: cannot be written to the file, refused\n", section, key);
        return -1;
    }
    // The section entry must exist before its key: ini_conf_get_keys finds no keys without it, and
    // the check before a save rejects such a key.
    if (dictionary_find(h->d, section) < 0 && dictionary_set(h->d, section, NULL, NULL) != 0)
        return -1;
    snprintf(name, sizeof(name), "%s\t%s", section, key);
    return dictionary_set(h->d, name, value, NULL) == 0 ? 0 : -1;
}

str_vector *ini_conf_get_sections(void *handle)
{
    ini_conf *h = (ini_conf *)handle;
    str_vector *v = str_vector_new(STR_VEC_OWN | STR_VEC_SKIP_EMPTY | STR_VEC_UNIQUE);
    const char *name;

    if (!v)
        return NULL;
    for (int i = 0; (name = iniparser_getsecname(h->d, i)) != NULL; i++) {
        if (str_vector_add(v, name) != 0) {
            str_vector_free(v);
            return NULL;
        }
    }
    return v;
}

str_vector *ini_conf_get_dropped(void *handle)
{
    ini_conf *h = (ini_conf *)handle;
    const str_vector *from = h->d->dropped;
    // With no dropped lines v stays null and the loop never touches from. Null also stands for
    // lack of memory, so callers cannot tell the two apart.
    str_vector *v = from && from->count ? str_vector_new(STR_VEC_OWN) : NULL;

    for (uint64_t i = 0; v && i < from->count; i++) {
        if (str_vector_add(v, from->items[i]) != 0) {
            str_vector_free(v);
            return NULL;
        }
    }
    return v;
}

str_vector *ini_conf_get_keys(void *handle, const char *section)
{
    ini_conf *h = (ini_conf *)handle;
    str_vector *v = str_vector_new(STR_VEC_OWN);
    int n;
    const char **keys;

    if (!v)
        return NULL;
    // Counts first, then fills an array of exactly n; this holds because both passes apply the
    // same test and d does not change in between. No keys gives an empty list, while null means
    // memory ran out.
    n = section ? iniparser_getsecnkeys(h->d, section) : 0;
    if (n <= 0)
        return v;
    keys = (const char **)os_calloc((size_t)n, sizeof(*keys));
    if (!keys || !iniparser_getseckeys(h->d, section, keys)) {
        os_free(keys);
        str_vector_free(v);
        return NULL;
    }
    for (int i = 0; i < n; i++) {
        if (str_vector_add(v, keys[i]) != 0) {
            str_vector_free(v);
            v = NULL;
            break;
        }
    }
    // Frees the array alone: the names in it point into the dictionary's own entries.
    os_free(keys);
    return v;
}

int ini_conf_del_section(void *handle, const char *section)
{
    return iniparser_unset_section(((ini_conf *)handle)->d, section);
}

int ini_conf_del_key(void *handle, const char *section, const char *key)
{
    ini_conf *h = (ini_conf *)handle;
    char name[INI_DEL_NAME_SIZE];

    if (!section || !key)
        return -1;
    snprintf(name, sizeof(name), "%s\t%s", section, key);
    return iniparser_unset(h->d, name) == 0 ? 0 : -1;
}

int ini_conf_rename_section(void *handle, const char *old_name, const char *new_name)
{
    return iniparser_rename_section(((ini_conf *)handle)->d, old_name, new_name);
}

int ini_conf_rename_key(void *handle, const char *section, const char *old_key,
                        const char *new_key)
{
    log_warn(TAG, "noimpl\n");
    return 0;
}

void ini_conf_dump(void *handle)
{
    iniparser_dump_ini(((ini_conf *)handle)->d, stdout);
    fflush(stdout);
}

/* Writes the byte order mark and the text to f and closes f. 0, or -1 when
 * any write, the flush, the sync or the close failed. */
static int ini_write_file(const dictionary *d, FILE *f)
{
    int rc = 0;

    if (fwrite(ini_bom, 1, sizeof(ini_bom), f) != sizeof(ini_bom))
        rc = -1;
    if (iniparser_dump_ini(d, f) != 0)
        rc = -1;
    // iniparser_dump_ini does not report short writes, so ferror and the flush catch them here.
    // The sync puts the data on disk before the caller renames the file over the old one.
    if (fflush(f) != 0 || ferror(f) || fsync(fileno(f)) != 0)
        rc = -1;
    if (fclose(f) != 0)
        rc = -1;
    return rc;
}

int ini_conf_save(void *handle)
{
    ini_conf *h = (ini_conf *)handle;
    char real[PATH_MAX];
    const char *target;
    char *tmp;
    struct stat st;
    FILE *f;
    int fd, rc;

    if (!h || !h->path)
        return -1;
    /* What the file cannot carry is refused before the file is touched. */
    if (iniparser_check_ini(h->d) != 0)
        return -1;
    /* The new text goes beside the file a symbolic link points to. */
    target = realpath(h->path, real) ? real : h->path;
    // Same directory as the target, hence the same file system, which rename needs. For app.ini
    // the pattern is app.ini.XXXXXX, and mkstemp replaces the six X in place.
    if (!(tmp = os_asprintf("%s.XXXXXX", target)))
        return -1;
    fd = mkstemp(tmp);
    if (fd < 0) {
        /* No room for a new file beside it (a directory without write
         * access): write the file in place. */
        os_free(tmp);
        f = fopen(target, "w+");
        if (!f) {
            LOG2(LOG2_DBG | LOG2_F_ERRNO, TAG, "fopen [%s] err: ", target);
            return -1;
        }
        // ini_write_file closes f whatever happens, so no close follows.
        rc = ini_write_file(h->d, f);
        if (rc != 0)
            LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "write [%s] err: ", target);
        return rc;
    }
    if (stat(target, &st) == 0) {
        // mkstemp creates the file with mode 0600, so the old mode is carried over; the mask drops
        // the file type, as in 0100644 to 0644. When target does not exist yet, 0600 stays.
        fchmod(fd, st.st_mode & 07777);
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
            /* not permitted: the new file keeps this process's owner */
        }
    }
    f = fdopen(fd, "w");
    if (!f) {
        // Once fdopen succeeds the stream owns fd and closes it; only on failure is it closed by
        // hand.
        close(fd);
        rc = -1;
    } else {
        rc = ini_write_file(h->d, f);
    }
    // Reached only by a completely written file. The rename swaps it in as one step, so a reader
    // opening target sees the old text or the new, never a part.
    if (rc == 0 && rename(tmp, target) != 0)
        rc = -1;
    if (rc != 0) {
        // Logged before unlink, which could overwrite errno.
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "save [%s] err: ", target);
        unlink(tmp);
    }
    os_free(tmp);
    return rc;
}

static const conf_ops ini_ops = {
    .type = CONF_TYPE_INI,
    .probe = ini_conf_probe,
    .open = ini_conf_open,
    .open_str = ini_conf_open_str,
    .close = ini_conf_close,
    .get = ini_conf_get,
    .set = ini_conf_set,
    .sections = ini_conf_get_sections,
    .keys = ini_conf_get_keys,
    .del_section = ini_conf_del_section,
    .del_key = ini_conf_del_key,
    .rename_section = ini_conf_rename_section,
    .rename_key = ini_conf_rename_key,
    .dump = ini_conf_dump,
    .save = ini_conf_save,
    .dropped = ini_conf_get_dropped,
};

const conf_ops *ini_conf_ops(void)
{
    return &ini_ops;
}
