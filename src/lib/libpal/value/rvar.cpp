/* rvar.cpp -- the manager of named readable values. */
#include "libpal/value/rvar.h"

#include <stddef.h>

// Hands out text values by name: a descriptor is registered once, then found under the list lock
// and its get run after that lock is released, so a callback may use the manager itself.
rvar_mgr *rvar_mgr_new(void)
{
    return (rvar_mgr *)var_list_mgr_new(sizeof(rvar_mgr));
}

int rvar_mgr_free(rvar_mgr *m)
{
    var_list_mgr_free(m ? &m->list : NULL);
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
    // A missing get is refused here, which lets rvar_mgr_call use the pointer unchecked.
    return var_list_register(m ? &m->list : NULL, d, d && d->get != NULL,
                             "var=%s init error\n", __func__);
}

char *rvar_mgr_call(rvar_mgr *m, const char *name)
{
    rvar *d = rvar_mgr_find(m, name);

    return d ? d->get() : NULL;
}

char *rvar_mgr_show(rvar_mgr *m)
{
    return var_list_show(m ? &m->list : NULL, "show", offsetof(rvar, help));
}
