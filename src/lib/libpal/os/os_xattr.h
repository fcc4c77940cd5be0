/* os_xattr.h - extended attributes by path.
 *
 * Get, set, remove and list a file's extended attributes. Paths are
 * normalised (path_normalize) and a final symbolic link is not followed:
 * the calls act on the link itself. */
#ifndef LIBPAL_OS_OS_XATTR_H
#define LIBPAL_OS_OS_XATTR_H

#include <stddef.h>
#include <sys/types.h>

/* Flags of os_setxattr. */
#define OS_XATTR_SET 0     /* create or replace */
#define OS_XATTR_CREATE 1  /* create only: fails (EEXIST) when it exists */
#define OS_XATTR_REPLACE 2 /* replace only: fails (ENODATA) when missing */

/* The value of attribute name into value (size bytes; size 0 asks for the
 * length only): its length, or -1 with errno set. */
ssize_t os_getxattr(const char *path, const char *name, void *value, size_t size);

/* Sets attribute name to size bytes of value. Any flags other than the
 * three above are logged ("flag=%d error: unspport\n") and act as
 * OS_XATTR_SET. 0, or -1 with errno set. */
int os_setxattr(const char *path, const char *name, const void *value, size_t size, int flags);

/* Removes attribute name: 0, or -1 with errno set. */
int os_removexattr(const char *path, const char *name);

/* The attribute names, each ended by a NUL, into list (size 0 asks for the
 * length only): the list's length, or -1 with errno set. */
ssize_t os_listxattr(const char *path, char *list, size_t size);

#endif
