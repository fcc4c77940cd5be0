/* os_nodl.cpp -- dlopen and friends of the statically linked executable:
 * every load and every symbol lookup fails, and dlerror says why once per
 * failure, as the C library's dlerror does. The link pulls this module in
 * ahead of the C library's loader (see libpal's CMakeLists.txt). */
#include "libpal/os/posix/os_nodl.h"

#if defined(ZLX_STATIC)
#include <stddef.h>

/* Set by a failure, cleared by the dlerror that reports it. */
static thread_local const char *t_nodl_error;

extern "C" {

void *dlopen(const char *file, int mode)
{
    (void)file;
    (void)mode;
    t_nodl_error = OS_NODL_ERROR;
    return NULL;
}

void *dlsym(void *handle, const char *name)
{
    (void)handle;
    (void)name;
    t_nodl_error = OS_NODL_ERROR;
    return NULL;
}

char *dlerror(void)
{
    const char *e = t_nodl_error;
    t_nodl_error = NULL;
    return (char *)e;
}

int dlclose(void *handle)
{
    (void)handle;
    t_nodl_error = OS_NODL_ERROR;
    return -1;
}

} /* extern "C" */
#endif
