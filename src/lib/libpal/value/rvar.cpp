/* rvar.cpp -- the manager of named readable values. */
#include "libpal/value/rvar.h"

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/string/str_buf.h"

#define TAG "pal"

rvar_mgr *rvar_mgr_new(void)
{
    rvar_mgr *m = (rvar_mgr *)os_zalloc(sizeof(*m));

    if (m && var_list_init(&m->list) != 0) {
        os_free(m);
        m = NULL;
    }
    return m;
}

int rvar_mgr_free(rvar_mgr *m)
{
    if (m) {
        var_list_exit(&m->list);
        os_free(m);
    }
    return 0;
}

rvar *rvar_mgr_find(rvar_mgr *m, const char *name)
{
    return m ? (rvar *)var_list_find(&m->list, name) : NULL;
}

int rvar_mgr_exist(rvar_mgr *m, const char *name)
{
    return rvar_mgr_find(m, name) != NULL;
}

str_array *rvar_mgr_names(rvar_mgr *m)
{
    return m ? var_list_names(&m->list) : NULL;
}

int rvar_mgr_add(rvar_mgr *m, rvar *d)
{
    if (m == NULL || d == NULL || d->name == NULL)
        return -1;
    if (rvar_mgr_exist(m, d->name)) {
        log_err(TAG, "error: var=%s already exists\n", d->name);
        return -1;
    }
    if (d->get == NULL) {
        log_err(TAG, "var=%s init error\n", d->name);
        return -1;
    }
    if (var_list_add(&m->list, d) == -1) {
        log_err(TAG, "error: var=%s already exists\n", d->name);
        return -1;
    }
    return 0;
}

char *rvar_mgr_call(rvar_mgr *m, const char *name)
{
    rvar *d = rvar_mgr_find(m, name);

    return d ? d->get() : NULL;
}

char *rvar_mgr_show(rvar_mgr *m)
{
    uint64_t n = 0;
    void **all = m ? var_list_snapshot(&m->list, &n) : NULL;
    str_buf *b = str_buf_new();

    for (uint64_t i = 0; b && all && i < n; i++) {
        const rvar *d = (const rvar *)all[i];
        str_buf_printf(b, "show %s -- %s\n", d->name, d->help ? d->help : "");
    }
    os_free(all);
    return b ? str_buf_detach0(b) : NULL;
}
