/* unixaddr.cpp -- unix socket addresses: paths and abstract names. */
#include "libpal/network/unixaddr.h"

#include <string.h>

#include "libpal/os/os_exe.h"

// Stores, compares and copies out socket names in a fixed 108-byte field; the setter fills the
// rest of the field with zeros, and the readers stop at the field's size.
#define TAG "pal"

int os_unixaddr_is_equal(const os_unixaddr *unixaddr, const os_unixaddr *other)
{
    if (!OS_ASSERT(TAG, unixaddr && other))
        return 0;
    return strncmp(unixaddr->path, other->path, sizeof(unixaddr->path)) == 0;
}

char *os_unixaddr_cstr(const os_unixaddr *unixaddr, char *buf, size_t maxn)
{
    if (!OS_ASSERT(TAG, unixaddr && buf && maxn > 0))
        return NULL;
    OS_ASSERT(TAG, maxn >= OS_UNIXADDR_CSTR_MAXN);
    size_t n = strnlen(unixaddr->path, sizeof(unixaddr->path) - 1);
    if (n > maxn - 1)
        n = maxn - 1;
    memcpy(buf, unixaddr->path, n);
    buf[n] = '\0';
    return buf;
}

int os_unixaddr_cstr_set(os_unixaddr *unixaddr, const char *cstr, int kind)
{
    if (!OS_ASSERT(TAG, unixaddr && cstr))
        return 0;
    size_t n = strlen(cstr);
    int fit = n < sizeof(unixaddr->path);
    if (!fit)
        n = sizeof(unixaddr->path) - 1;
    unixaddr->kind = (uint8_t)kind;
    memcpy(unixaddr->path, cstr, n);
    // n is at most 107 here, so at least one zero byte ends the name: a 200-character name keeps
    // its first 107 characters and the call returns 0.
    memset(unixaddr->path + n, 0, sizeof(unixaddr->path) - n);
    return fit;
}
