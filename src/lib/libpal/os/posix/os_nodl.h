/* os_nodl.h -- the dynamic loader of the statically linked executable.
 *
 * A static executable has no dynamic loader. In static builds this module
 * gives the program its own dlopen, dlsym, dlerror and dlclose, so that
 * whatever asks for a shared object at run time (a native Lua module found
 * on package.cpath, for one) fails with OS_NODL_ERROR instead of the C
 * library's half-working static loader. Dynamic builds leave the C
 * library's loader alone.
 */
#ifndef LIBPAL_OS_POSIX_OS_NODL_H
#define LIBPAL_OS_POSIX_OS_NODL_H

/* What dlerror answers after a refused dlopen or dlsym. */
#define OS_NODL_ERROR "Dynamic loading not supported"

#endif
