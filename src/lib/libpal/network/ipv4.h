/* ipv4.h -- IPv4 addresses and their dotted text.
 *
 * An os_ipv4 is the four address bytes in network order, first byte first.
 * Every call checks its pointer arguments: a NULL one logs an assertion and
 * gives the call's failure value.
 */
#ifndef LIBPAL_NETWORK_IPV4_H
#define LIBPAL_NETWORK_IPV4_H

#include <stddef.h>
#include <stdint.h>

/* Buffer size the text writer needs: "255.255.255.255" and its NUL. */
#define OS_IPV4_CSTR_MAXN 16

typedef struct os_ipv4 {
    uint8_t addr[4];
} os_ipv4;

/* 1 when all four bytes are zero (the wildcard address), else 0. */
int os_ipv4_is_any(const os_ipv4 *ipv4);

/* 1 when the two addresses are equal, else 0. */
int os_ipv4_is_equal(const os_ipv4 *ipv4, const os_ipv4 *other);

/* Writes "%u.%u.%u.%u" into buf. maxn should be at least 16; a shorter
 * buffer is reported and gets the text cut to fit. Returns buf, or NULL for
 * a NULL argument or maxn 0. */
char *os_ipv4_cstr(const os_ipv4 *ipv4, char *buf, size_t maxn);

/* Parses dotted text: exactly four decimal parts separated by ".", each
 * below 256, an empty part counting as 0 ("1..3.4" is 1.0.3.4). 1 on
 * success, else 0. The parts gathered before a failure are still stored. */
int os_ipv4_cstr_set(os_ipv4 *ipv4, const char *cstr);

#endif
