/* ipaddr.h -- network addresses as one value: IPv4, IPv6 or unix, a port,
 * and whether an address has been set at all.
 *
 * family holds the family in its low seven bits (OS_AF_*) and, in bit 7
 * (OS_IPADDR_SET), whether the value carries an address. A value without
 * that bit is "empty": it has a family and a port but no address, and
 * stands for the wildcard address wherever an address is needed. Ports are
 * in host order; unix addresses have port 0.
 *
 * Text forms: "10.0.0.1:514", "[fe80:0000:0000:0000:0000:0000:0000:0001%2]:9514"
 * (IPv6 in its full form, see ipv6.h), a unix path alone, and "0.0.0.0:<port>"
 * for an empty value.
 *
 * Values are plain data; nothing here locks. os_ipaddr_ipv4 and
 * os_ipaddr_ipv6 convert their argument in place. Every call checks its
 * pointer arguments: a NULL one logs an assertion and gives the call's
 * failure value.
 */
#ifndef LIBPAL_NETWORK_IPADDR_H
#define LIBPAL_NETWORK_IPADDR_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/network/ipv4.h"
#include "libpal/network/ipv6.h"
#include "libpal/network/unixaddr.h"

/* Families (the low seven bits of family). */
#define OS_AF_NONE 0
#define OS_AF_IPV4 1
#define OS_AF_IPV6 2
#define OS_AF_UNIX 3
#define OS_AF_MASK 0x7F
/* Bit 7 of family: the value carries an address. */
#define OS_IPADDR_SET 0x80

/* Buffer size of the text with port. */
#define OS_IPADDR_CSTR_MAXN 80

typedef struct os_ipaddr {
    uint8_t family;    /* OS_AF_* | OS_IPADDR_SET */
    uint8_t reserved;
    uint16_t port;     /* host order */
    union {
        os_ipv4 ipv4;
        os_ipv6 ipv6;
        os_unixaddr unixaddr;
    } u;
} os_ipaddr;

/* Family 0, port 0, no address. */
void os_ipaddr_clear(os_ipaddr *ipaddr);

/* Copies src into dst: a source with an IPv4 address gives dst family
 * IPv4 with the address and the port; one with another address is copied
 * whole; one without an address gives dst only its family bits and port,
 * dst keeping its own address (and whether it has one). */
void os_ipaddr_copy(os_ipaddr *dst, const os_ipaddr *src);

/* 1 when the value carries no address (0 for NULL, after an assertion). */
int os_ipaddr_ip_is_empty(const os_ipaddr *ipaddr);
int os_ipaddr_is_empty(const os_ipaddr *ipaddr);

/* 1 when the value is empty or an all-zero IPv4 or IPv6 address; 0 for a
 * unix address. */
int os_ipaddr_ip_is_any(const os_ipaddr *ipaddr);

/* 1 when the value is a loopback address: IPv4 127.0.0.0/8, IPv6 ::1, or
 * an IPv4 loopback address mapped into IPv6 (::ffff:127.x.y.z); else 0
 * (an empty or unix value included). */
int os_ipaddr_ip_is_loopback(const os_ipaddr *ipaddr);

/* os_ipaddr_ip_is_loopback of an address text without port, brackets or
 * scope, read as the C library's inet_pton reads IPv4 and IPv6 texts; 0
 * for a text that is no such address. */
int os_ipaddr_ip_cstr_is_loopback(const char *cstr);

/* 1 when the addresses are equal: two empty values are; an empty and a
 * set one are not; same families compare their addresses (IPv6 with the
 * link-local scope rule, unix by path); IPv4 against IPv6 compares the
 * IPv4 address with the IPv6 one's mapped IPv4 address (unequal when it is
 * not mapped); unix against IP is unequal. Ports are not compared. */
int os_ipaddr_ip_is_equal(const os_ipaddr *ipaddr, const os_ipaddr *other);

/* The address text without port: IPv6 full text ("::" when empty), the
 * unix path ("" when empty), IPv4 dotted ("0.0.0.0" when empty); NULL for
 * another family. A buffer below the family's size is reported and the text
 * cut to fit. */
char *os_ipaddr_ip_cstr(const os_ipaddr *ipaddr, char *buf, size_t maxn);

/* The address text with port: "a.b.c.d:port", "[ipv6]:port", the unix path
 * alone (cut to fit), "0.0.0.0:port" for an empty value. maxn must be at
 * least OS_IPADDR_CSTR_MAXN, else NULL. */
char *os_ipaddr_cstr(const os_ipaddr *ipaddr, char *buf, size_t maxn);

/* os_ipaddr_cstr cut at its last ":": the host part ("[ipv6]" bracketed). */
char *os_ipaddr_host_cstr(const os_ipaddr *ipaddr, char *buf, size_t maxn);

/* Parses an address text for family (OS_AF_IPV4, OS_AF_IPV6, OS_AF_UNIX
 * for a path; any other family tries IPv4, then IPv6). On success the value
 * gets the family and the address and keeps its port; on failure it is
 * unchanged. A NULL text sets the family and clears the address (1). */
int os_ipaddr_ip_cstr_set(os_ipaddr *ipaddr, const char *cstr, int family);

/* Sets the port (0 for a unix family), then os_ipaddr_ip_cstr_set. */
int os_ipaddr_set(os_ipaddr *ipaddr, const char *cstr, uint16_t port, int family);

/* The IPv4 address of the value, converting a mapped IPv6 value in place
 * to IPv4; NULL when empty, unix or not mapped. */
os_ipv4 *os_ipaddr_ipv4(os_ipaddr *ipaddr);

/* The IPv6 address of the value, converting an IPv4 value in place to its
 * mapped IPv6 form (scope 0); NULL when empty or unix. */
os_ipv6 *os_ipaddr_ipv6(os_ipaddr *ipaddr);

/* Family IPv4 with the address; a NULL address leaves the value without
 * one. The port stays. */
void os_ipaddr_ipv4_set(os_ipaddr *ipaddr, const os_ipv4 *ipv4);

/* Family IPv6 with the address and its scope; a NULL address leaves the
 * value without one. The port stays. */
void os_ipaddr_ipv6_set(os_ipaddr *ipaddr, const os_ipv6 *ipv6);

/* Family unix with the address, port 0. */
void os_ipaddr_unix_set(os_ipaddr *ipaddr, const os_unixaddr *unixaddr);

/* Takes other's family and address (the port stays); a NULL other leaves
 * the value without an address. */
void os_ipaddr_ip_set(os_ipaddr *ipaddr, const os_ipaddr *other);

/* Family unix from a path text (kind as in unixaddr.h), port 0. 1 when the
 * path fit, else 0 (the path is then cut). */
int os_ipaddr_unix_set_cstr(os_ipaddr *ipaddr, const char *path, int kind);

/* The family (the low seven bits). */
int os_ipaddr_family(const os_ipaddr *ipaddr);

/* Changes the family: an IPv4 address becomes its mapped IPv6 address, a
 * mapped IPv6 address its IPv4 address, and any other IPv6 address is
 * dropped when the family becomes IPv4; between unix and an IP family
 * nothing changes (an assertion is logged); family 0 drops the address. */
void os_ipaddr_family_set(os_ipaddr *ipaddr, int family);

uint16_t os_ipaddr_port(const os_ipaddr *ipaddr);
void os_ipaddr_port_set(os_ipaddr *ipaddr, uint16_t port);

/* ::ffff:a.b.c.d with scope 0. 1. */
int os_ipaddr_ipv4_to_ipv6(const os_ipv4 *ipv4, os_ipv6 *ipv6);

/* The last four bytes of an IPv4-mapped address (ten zero bytes, two 0xff
 * bytes): 1; else 0 and ipv4 unchanged. */
int os_ipaddr_ipv6_to_ipv4(const os_ipv6 *ipv6, os_ipv4 *ipv4);

#endif
