/* ipv6.h -- IPv6 addresses with their scope and their text.
 *
 * An os_ipv6 is the sixteen address bytes in network order with the scope
 * id (the interface index of a link-local address). The scope counts only
 * for link-local unicast (fe80::/10) and link-local multicast (ff02::/16
 * and the like) addresses: it is printed, and compared, for those alone.
 *
 * The text form is the full one, eight groups of four lower-case hex
 * digits, "0000:0000:0000:0000:0000:0000:0000:0001", with "%<scope>" behind
 * a link-local address. The parser takes the usual short forms.
 */
#ifndef LIBPAL_NETWORK_IPV6_H
#define LIBPAL_NETWORK_IPV6_H

#include <stddef.h>
#include <stdint.h>

/* Buffer size the text writer needs (39 characters, a scope and the NUL). */
#define OS_IPV6_CSTR_MAXN 60

typedef struct os_ipv6 {
    uint32_t scope;     /* scope id (interface index) */
    uint8_t addr[16];   /* network order */
} os_ipv6;

/* 1 when all 16 address bytes are zero (the scope is not looked at). */
int os_ipv6_is_any(const os_ipv6 *ipv6);
/* 1 for a link-local unicast address (fe80::/10). */
int os_ipv6_is_linklocal(const os_ipv6 *ipv6);
/* 1 for a multicast address (first byte 0xff). */
int os_ipv6_is_multicast(const os_ipv6 *ipv6);
/* 1 for a multicast address of link-local scope (scope nibble 2). */
int os_ipv6_is_mc_linklocal(const os_ipv6 *ipv6);

/* 1 when the 16 bytes are equal and, when ipv6 is link-local unicast or
 * link-local multicast, the scope ids too. */
int os_ipv6_is_equal(const os_ipv6 *ipv6, const os_ipv6 *other);

/* Writes the full text, with "%<scope>" for link-local unicast and
 * multicast addresses. maxn should be at least 60; a shorter buffer is
 * reported and gets the text cut to fit. Returns buf, or NULL for a NULL
 * argument or maxn 0. */
char *os_ipv6_cstr(const os_ipv6 *ipv6, char *buf, size_t maxn);

/* Parses IPv6 text:
 *   "::ffff:a.b.c.d" (either case) and "::a.b.c.d" with a dotted IPv4 rest;
 *   otherwise hex groups (each at most 0xFFFF) separated by single ":",
 *   with at most one "::" standing for one or more zero groups, making
 *   exactly eight groups (a last group left empty counts as 0), optionally
 *   followed by "%" and a non-empty rest whose leading decimal number is
 *   the scope id (0 when it does not start with a digit).
 * 1 on success; 0 on failure, the value then unchanged. */
int os_ipv6_cstr_set(os_ipv6 *ipv6, const char *cstr);

#endif
