/* fvar.cpp -- the manager of named functions. */
#include "libpal/value/fvar.h"

#include "liblog/log2.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_buf.h"

#define TAG "pal"

fvar_mgr *fvar_mgr_new(void)
{
    fvar_mgr *m = (fvar_mgr *)os_zalloc(sizeof(*m));

    if (m && var_list_init(&m->list) != 0) {
        os_free(m);
        m = NULL;
    }
    return m;
}

int fvar_mgr_free(fvar_mgr *m)
{
    if (m) {
        var_list_exit(&m->list);
        os_free(m);
    }
    return 0;
}

fvar *fvar_mgr_find(fvar_mgr *m, const char *name)
{
    return m ? (fvar *)var_list_find(&m->list, name) : NULL;
}

int fvar_mgr_exist(fvar_mgr *m, const char *name)
{
    return fvar_mgr_find(m, name) != NULL;
}

str_array *fvar_mgr_names(fvar_mgr *m)
{
    return m ? var_list_names(&m->list) : NULL;
}

int fvar_mgr_add(fvar_mgr *m, fvar *d)
{
    if (m == NULL || d == NULL || d->name == NULL)
        return -1;
    if (fvar_mgr_exist(m, d->name)) {
        log_err(TAG, "error: var=%s already exists\n", d->name);
        return -1;
    }
    if (d->func == NULL) {
        log_err(TAG, "var=%s init error\n", d->name);
        return -1;
    }
    if (var_list_add(&m->list, d) == -1) {
        log_err(TAG, "error: var=%s already exists\n", d->name);
        return -1;
    }
    return 0;
}

int fvar_mgr_call(fvar_mgr *m, const char *name, void *ctx, int argc, char **argv)
{
    fvar *d = fvar_mgr_find(m, name);

    return d ? d->func(ctx, argc, argv) : VERR_NOT_IMPLEMENTED;
}

char *fvar_mgr_show(fvar_mgr *m, const char *prefix)
{
    uint64_t n = 0;
    void **all = m ? var_list_snapshot(&m->list, &n) : NULL;
    str_buf *b = str_buf_new();

    for (uint64_t i = 0; b && all && i < n; i++) {
        const fvar *d = (const fvar *)all[i];
        str_buf_printf(b, "%s %s -- %s\n", prefix ? prefix : "", d->name, d->help ? d->help : "");
    }
    os_free(all);
    return b ? str_buf_detach0(b) : NULL;
}
