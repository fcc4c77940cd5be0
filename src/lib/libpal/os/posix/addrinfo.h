/* addrinfo.h -- host name lookup through the system resolver.
 *
 * Nothing is logged for a failed resolution; callers report it. The
 * exception is the statically linked executable, which has no name service:
 * there only numeric addresses and "localhost" resolve, and a lookup of any
 * other name (or a reverse lookup) fails with a logged error saying so.
 */
#ifndef LIBPAL_OS_POSIX_ADDRINFO_H
#define LIBPAL_OS_POSIX_ADDRINFO_H

#include <netdb.h>
#include <stddef.h>

#include "libpal/network/ipaddr.h"

/* Resolves name into addr: an IPv4 answer for an addr of family IPv4, IPv6
 * for IPv6, either otherwise; the port of addr (when not 0) goes along as
 * the service and comes back in addr. 1 on success, 0 on failure. */
int os_addrinfo_addr(const char *name, os_ipaddr *addr);

/* The host name of addr by reverse lookup; a name is required (an address
 * without one fails). Returns name, or NULL. */
char *os_addrinfo_name(const os_ipaddr *addr, char *name, size_t maxn);

/* getaddrinfo for this program: the same arguments and results. In the
 * static executable a name that is not a numeric address (nor "localhost")
 * fails with EAI_NONAME and a logged error. */
int os_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                   struct addrinfo **answer);

/* os_getaddrinfo that never logs, for callers that must not (the log
 * library's own sinks): the static executable's refusal of a name is only
 * the EAI_NONAME result. */
int os_getaddrinfo_quiet(const char *name, const char *service, const struct addrinfo *hints,
                         struct addrinfo **answer);

#endif
