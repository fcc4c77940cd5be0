/* unixaddr.h -- unix socket addresses.
 *
 * An os_unixaddr is a file-system path (kind 0) or a name in the abstract
 * socket namespace (kind 1), at most 107 characters and a NUL.
 */
#ifndef LIBPAL_NETWORK_UNIXADDR_H
#define LIBPAL_NETWORK_UNIXADDR_H

#include <stddef.h>
#include <stdint.h>

/* Buffer size the text writer needs: the path field. */
#define OS_UNIXADDR_CSTR_MAXN 108

#define OS_UNIXADDR_PATH 0     /* a file-system path */
#define OS_UNIXADDR_ABSTRACT 1 /* a name in the abstract namespace */

typedef struct os_unixaddr {
    uint8_t kind;    /* OS_UNIXADDR_PATH or OS_UNIXADDR_ABSTRACT */
    char path[108];  /* NUL-terminated */
} os_unixaddr;

/* 1 when the paths are equal (the kind is not compared), else 0. */
int os_unixaddr_is_equal(const os_unixaddr *unixaddr, const os_unixaddr *other);

/* Copies the path into buf. maxn should be at least 108; a shorter buffer
 * is reported and gets the path cut to fit. Returns buf, or NULL for a NULL
 * argument or maxn 0. */
char *os_unixaddr_cstr(const os_unixaddr *unixaddr, char *buf, size_t maxn);

/* Stores kind and the path, cut to 107 characters. 1 when it fit, else 0. */
int os_unixaddr_cstr_set(os_unixaddr *unixaddr, const char *cstr, int kind);

#endif
