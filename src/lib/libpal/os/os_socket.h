/* os_socket.h -- sockets and socket addresses.
 *
 * The system's only door to the operating system's sockets. Addresses
 * cross it as os_ipaddr values (libpal/network/ipaddr.h); this module
 * converts between them and the system's socket addresses.
 */
#ifndef LIBPAL_OS_OS_SOCKET_H
#define LIBPAL_OS_OS_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/network/ipaddr.h"

struct sockaddr;

/* Size of the socket address buffer os_sockaddr_load fills. */
#define OS_SOCKADDR_MAXN 128

/* Stores a system socket address into addr (cleared first): IPv4 family,
 * address and port; IPv6 family, port, address and, for link-local unicast
 * and link-local multicast addresses only, the scope id; a unix path, or,
 * when the path starts with a NUL byte, the name behind it as an abstract
 * address. Returns the length of the socket address form (16, 28 or 110),
 * or 0: a path of 108 bytes or more, an abstract name of 107 or more, or
 * another family. The unix path is read up to its NUL, so a caller whose
 * address may be shorter than the record zeroes it first. */
int os_sockaddr_save(os_ipaddr *addr, const struct sockaddr *saddr);

/* Fills saddr (OS_SOCKADDR_MAXN bytes) from addr and returns its length
 * (16, 28 or 110), or 0 for another family or a path that does not fit. A
 * value without address, or a wildcard address, gives the family's
 * wildcard; the IPv6 scope id is written for link-local addresses only; an
 * abstract name goes behind a leading NUL byte, and unix addresses always
 * have the full length 110. */
int os_sockaddr_load(struct sockaddr *saddr, const os_ipaddr *addr);

/* 6, 7 or 8 bytes read as one big-endian number; 0 for other lengths. */
uint64_t os_mac_to_u64(const uint8_t *bytes, size_t n);

#endif
