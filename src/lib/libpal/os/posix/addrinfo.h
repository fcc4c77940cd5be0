/* addrinfo.h -- host name lookup through the system resolver.
 *
 * Nothing is logged for a failed resolution; callers report it.
 */
#ifndef LIBPAL_OS_POSIX_ADDRINFO_H
#define LIBPAL_OS_POSIX_ADDRINFO_H

#include <stddef.h>

#include "libpal/network/ipaddr.h"

/* Resolves name into addr: an IPv4 answer for an addr of family IPv4, IPv6
 * for IPv6, either otherwise; the port of addr (when not 0) goes along as
 * the service and comes back in addr. 1 on success, 0 on failure. */
int os_addrinfo_addr(const char *name, os_ipaddr *addr);

/* The host name of addr by reverse lookup; a name is required (an address
 * without one fails). Returns name, or NULL. */
char *os_addrinfo_name(const os_ipaddr *addr, char *name, size_t maxn);

#endif
