/* dvar.cpp -- the manager of named settable variables: registration,
 * reading and writing by text, and the listings of the shell and the
 * settings page. */
#include "libpal/value/dvar.h"

#include <stdio.h>
#include <string.h>

#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe2.h"

// Layers text access to settings over a generic variable list that does the storage, lookup and
// snapshots. Reads and writes go to a variable's own callback first and fall back to its value2.
// The listings take a snapshot of the list, build their text in a str_buf and hand the detached
// text to the caller. Both value dumps read through dvar_mgr_get, so they show what a single read
// would.
#define TAG "pal"

dvar_mgr *dvar_mgr_new(void)
{
    // The list code allocates the whole dvar_mgr, so the cast holds only while list is its first
    // member.
    return (dvar_mgr *)var_list_mgr_new(sizeof(dvar_mgr));
}

int dvar_mgr_free(dvar_mgr *m)
{
    var_list_mgr_free(m ? &m->list : NULL);
    return 0;
}

dvar *dvar_mgr_find(dvar_mgr *m, const char *name)
{
    return m ? (dvar *)var_list_find(&m->list, name) : NULL;
}

int dvar_mgr_exist(dvar_mgr *m, const char *name)
{
    return dvar_mgr_find(m, name) != NULL;
}

str_array *dvar_mgr_names(dvar_mgr *m)
{
    return m ? var_list_names(&m->list) : NULL;
}

int dvar_mgr_add(dvar_mgr *m, dvar *d)
{
    // A variable with only a get callback does not count as usable: it needs a set callback or a
    // valid value2.
    int usable = d && (d->set != NULL || value2_is_valid(&d->value2));
    return var_list_register(m ? &m->list : NULL, d, usable, "var=%s set error\n", __func__);
}

int dvar_mgr_get(const dvar *d, char *buf)
{
    if (d && d->get) {
        // Cleared first, so a callback that writes nothing yields empty text instead of the
        // previous variable's value when the dumps reuse one buffer.
        buf[0] = '\0';
        return d->get(buf, DVAR_GET_SIZE);
    }
    if (d && value2_is_valid(&d->value2))
        return value2_get_str(&d->value2, buf, DVAR_GET_SIZE);
    // The dumps ignore the -1, so this text appears there as the variable's value.
    snprintf(buf, DVAR_GET_SIZE, "%s", "error: not support");
    log_err(TAG, "error: var.name %s get=NULL error\n", d && d->name ? d->name : "");
    return -1;
}

int dvar_mgr_set(dvar_mgr *m, const char *name, const char *text, char *err)
{
    dvar *d = dvar_mgr_find(m, name);

    if (d == NULL) {
        if (err)
            snprintf(err, DVAR_ERR_SIZE, "The set variable '%s' does not exist", name ? name : "");
        return VERR_NOT_IMPLEMENTED;
    }
    // The callback gets "" for a NULL text, while value2 below receives the NULL unchanged. Here
    // err is written only for an unknown name; otherwise filling it is up to the callback.
    if (d->set)
        return d->set(text ? text : "", err);
    if (value2_is_valid(&d->value2))
        return value2_set_str(&d->value2, text);
    return -1;
}

str_array *dvar_mgr_range(dvar_mgr *m, const char *name)
{
    dvar *d = dvar_mgr_find(m, name);

    if (d == NULL)
        return NULL;
    // A known variable without a range yields a new array, so NULL from this branch's predecessor
    // still means an unknown name. A range "on|off" is split into "on" and "off".
    if (d->range == NULL || d->range[0] == '\0')
        return str_array_new(1, STR_ARRAY_OWN);
    return str_array_split(d->range, "|");
}

char *dvar_mgr_show(dvar_mgr *m)
{
    uint64_t n = 0;
    void **all = m ? var_list_snapshot(&m->list, &n) : NULL;
    str_buf *b = str_buf_new();

    for (uint64_t i = 0; b && all && i < n; i++) {
        const dvar *d = (const dvar *)all[i];
        str_buf_printf(b, "set %s [%s] -- %s\n", d->name, d->range ? d->range : "",
                       d->help ? d->help : "");
    }
    os_free(all);
    return b ? str_buf_detach0(b) : NULL;
}

char *dvar_mgr_dump(dvar_mgr *m)
{
    uint64_t n = 0;
    void **all = m ? var_list_snapshot(&m->list, &n) : NULL;
    str_buf *b = str_buf_new();
    char *val = (char *)os_malloc(DVAR_GET_SIZE);
    char *quoted = (char *)os_malloc(DVAR_GET_SIZE + 4);

    // If val or quoted could not be allocated, no rows are added but the buffer is still returned,
    // unlike dvar_mgr_dump_json, which returns NULL without val.
    for (uint64_t i = 0; b && all && val && quoted && i < n; i++) {
        const dvar *d = (const dvar *)all[i];
        dvar_mgr_get(d, val);
        str_buf_printf(b, "%s=%s\n", d->name, str_squote_if(val, quoted, DVAR_GET_SIZE + 4));
    }
    os_free(quoted);
    os_free(val);
    os_free(all);
    return b ? str_buf_detach0(b) : NULL;
}

/* Appends text JSON-escaped. */
static void json_add(str_buf *b, const char *text)
{
    size_t len = strlen(text);
    // The call without an output buffer only measures; need excludes the terminator, hence the
    // extra byte below. When memory runs out nothing is appended, and as the caller writes the
    // quotes itself, the JSON stays well formed with an empty string.
    size_t need = str_escape_json_imp(NULL, text, len);
    char *out = (char *)os_malloc(need + 1);

    if (out == NULL)
        return;
    str_escape_json_imp(out, text, len);
    str_buf_addn(b, out, need);
    os_free(out);
}

/* Appends one settings row and its trailing comma. */
static void dvar_json_row(str_buf *b, const dvar *d, char *val)
{
    dvar_mgr_get(d, val);
    str_buf_add(b, "{\"desc\":\"");
    json_add(b, d->name);
    str_buf_add(b, "\",\"name\":\"");
    json_add(b, d->name);
    str_buf_add(b, "\",\"value\":\"");
    json_add(b, val);
    str_buf_printf(b, "\",\"type\":\"%s\"", d->type == DVAR_TYPE_ENUM ? "enum" : "string");
    if (d->type == DVAR_TYPE_ENUM) {
        // Works on a copy because d->range must keep its '|' for dvar_mgr_range; "a|b|c" is listed
        // as "a/b/c". If the copy fails, the row just lacks its range.
        char *range = os_strdup(d->range ? d->range : "");
        if (range) {
            str_replace_chr(range, '|', '/');
            str_buf_add(b, ",\"range\":\"");
            json_add(b, range);
            str_buf_add(b, "\"");
        }
        os_free(range);
    }
    str_buf_add(b, "},");
}

char *dvar_mgr_dump_json(dvar_mgr *m)
{
    uint64_t n = 0;
    void **all = m ? var_list_snapshot(&m->list, &n) : NULL;
    str_buf *b = str_buf_new();
    char *val = (char *)os_malloc(DVAR_GET_SIZE);

    if (b == NULL || val == NULL) {
        os_free(val);
        os_free(all);
        str_buf_free(b);
        return NULL;
    }
    str_buf_add(b, "[");
    for (uint64_t i = 0; all && i < n; i++)
        dvar_json_row(b, (const dvar *)all[i], val);
    // The last row's comma becomes a space, giving "[{...} ]". With no rows the buffer holds only
    // "[", length 1, and the result is "[]".
    if (b->len > 1 && b->data[b->len - 1] == ',')
        b->data[b->len - 1] = ' ';
    str_buf_add(b, "]");
    os_free(val);
    os_free(all);
    return str_buf_detach0(b);
}
