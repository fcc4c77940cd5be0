/* os_xattr.cpp - extended attributes by path.
 *
 * The l*xattr calls on the normalised path, with the library's set flags
 * turned into the system's. */
#include "libpal/os/os_xattr.h"

#include <sys/xattr.h>

#include "libpal/env/os_log.h"
#include "libpal/string/str_path.h"

#define TAG "pal"

/* The system's flag for a library flag; unknown ones become 0. */
static int pl_setxattr_flag_2_os(int flags)
{
    switch (flags) {
    case OS_XATTR_SET:
        return 0;
    case OS_XATTR_CREATE:
        return XATTR_CREATE;
    case OS_XATTR_REPLACE:
        return XATTR_REPLACE;
    default:
        log_err(TAG, "flag=%d error: unspport\n", flags);
        return 0;
    }
}

ssize_t os_getxattr(const char *path, const char *name, void *value, size_t size)
{
    char p[PATH_BUF_SIZE];
    return lgetxattr(path_normalize_copy(path ? path : "", p, sizeof(p)), name, value, size);
}

int os_setxattr(const char *path, const char *name, const void *value, size_t size, int flags)
{
    char p[PATH_BUF_SIZE];
    int f = pl_setxattr_flag_2_os(flags);
    return lsetxattr(path_normalize_copy(path ? path : "", p, sizeof(p)), name, value, size, f);
}

int os_removexattr(const char *path, const char *name)
{
    char p[PATH_BUF_SIZE];
    return lremovexattr(path_normalize_copy(path ? path : "", p, sizeof(p)), name);
}

ssize_t os_listxattr(const char *path, char *list, size_t size)
{
    char p[PATH_BUF_SIZE];
    return llistxattr(path_normalize_copy(path ? path : "", p, sizeof(p)), list, size);
}
