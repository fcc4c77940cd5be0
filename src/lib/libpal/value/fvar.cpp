/* fvar.cpp -- the manager of named functions. */
#include "libpal/value/fvar.h"

#include <stddef.h>

#include "libpal/comm/verrmsg.h"

// Runs actions by name: descriptors sit in a locked list, and fvar_mgr_call looks one up and calls
// it after the lock is released. Registration refuses a descriptor without func, so a found one is
// called with no further test.
fvar_mgr *fvar_mgr_new(void)
{
    return (fvar_mgr *)var_list_mgr_new(sizeof(fvar_mgr));
}

int fvar_mgr_free(fvar_mgr *m)
{
    var_list_mgr_free(m ? &m->list : NULL);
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
    // d is tested before d->func, so a NULL descriptor only yields usable 0 and is refused inside.
    return var_list_register(m ? &m->list : NULL, d, d && d->func != NULL,
                             "var=%s init error\n", __func__);
}

int fvar_mgr_call(fvar_mgr *m, const char *name, void *ctx, int argc, char **argv)
{
    fvar *d = fvar_mgr_find(m, name);

    return d ? d->func(ctx, argc, argv) : VERR_NOT_IMPLEMENTED;
}

char *fvar_mgr_show(fvar_mgr *m, const char *prefix)
{
    return var_list_show(m ? &m->list : NULL, prefix, offsetof(fvar, help));
}
