/* ipv6.cpp -- IPv6 addresses: tests, comparison with the link-local scope
 * rule, the full text form and the parser of the usual short forms. */
#include "libpal/network/ipv6.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "libpal/network/ipv4.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_hex.h"

// Classifies, compares, prints and parses IPv6 addresses made of 16 bytes and a scope number. One
// scope test serves both comparison and printing, so a scope that does not count for equality is
// not printed either. Parsing tries the forms with a dotted IPv4 tail first and then the
// hexadecimal groups, each filling a temporary that reaches the caller only on success.
#define TAG "pal"

int os_ipv6_is_any(const os_ipv6 *ipv6)
{
    static const uint8_t zero[16] = {0};

    if (!OS_ASSERT(TAG, ipv6))
        return 0;
    return memcmp(ipv6->addr, zero, 16) == 0;
}

int os_ipv6_is_linklocal(const os_ipv6 *ipv6)
{
    if (!OS_ASSERT(TAG, ipv6))
        return 0;
    // The mask keeps the top two bits of the second byte, so the range runs from fe80 to febf:
    // 0xBF & 0xC0 is 0x80.
    return ipv6->addr[0] == 0xFE && (ipv6->addr[1] & 0xC0) == 0x80;
}

int os_ipv6_is_multicast(const os_ipv6 *ipv6)
{
    if (!OS_ASSERT(TAG, ipv6))
        return 0;
    return ipv6->addr[0] == 0xFF;
}

int os_ipv6_is_mc_linklocal(const os_ipv6 *ipv6)
{
    if (!OS_ASSERT(TAG, ipv6))
        return 0;
    // Only the low four bits of the second byte hold the multicast scope; the high four are flags,
    // so ff02 and ff12 both match.
    return ipv6->addr[0] == 0xFF && (ipv6->addr[1] & 0x0F) == 2;
}

/* The scope belongs to the address: link-local unicast or multicast. */
static int ipv6_has_scope(const os_ipv6 *ipv6)
{
    return os_ipv6_is_linklocal(ipv6) || os_ipv6_is_mc_linklocal(ipv6);
}

int os_ipv6_is_equal(const os_ipv6 *ipv6, const os_ipv6 *other)
{
    if (!OS_ASSERT(TAG, ipv6 && other))
        return 0;
    if (memcmp(ipv6->addr, other->addr, 16) != 0)
        return 0;
    // The bytes are equal by now, so testing one side is enough. fe80::1%1 and fe80::1%2 differ,
    // while 2001:db8::1 is equal under any two scopes.
    return !ipv6_has_scope(ipv6) || ipv6->scope == other->scope;
}

char *os_ipv6_cstr(const os_ipv6 *ipv6, char *buf, size_t maxn)
{
    const uint8_t *a;
    char scope[16] = "";

    if (!OS_ASSERT(TAG, ipv6 && buf && maxn > 0))
        return NULL;
    OS_ASSERT(TAG, maxn >= OS_IPV6_CSTR_MAXN);
    a = ipv6->addr;
    if (ipv6_has_scope(ipv6))
        snprintf(scope, sizeof(scope), "%%%u", ipv6->scope);
    snprintf(buf, maxn, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x%s", a[0] << 8 | a[1],
             a[2] << 8 | a[3], a[4] << 8 | a[5], a[6] << 8 | a[7], a[8] << 8 | a[9],
             a[10] << 8 | a[11], a[12] << 8 | a[13], a[14] << 8 | a[15], scope);
    return buf;
}

/* "::ffff:a.b.c.d" and "::a.b.c.d": 1 with out filled, else 0. */
static int ipv6_parse_v4_forms(const char *cstr, os_ipv6 *out)
{
    os_ipv4 v4;
    int mapped;

    // The dotted parser must accept the whole rest, so "::1" or "::ffff:1:2" fails here and is
    // left to the group parser.
    if (strncasecmp(cstr, "::ffff:", 7) == 0 && os_ipv4_cstr_set(&v4, cstr + 7))
        mapped = 1;
    else if (strncmp(cstr, "::", 2) == 0 && os_ipv4_cstr_set(&v4, cstr + 2))
        mapped = 0;
    else
        return 0;
    memset(out, 0, sizeof(*out));
    if (mapped)
        out->addr[10] = out->addr[11] = 0xFF;
    memcpy(out->addr + 12, v4.addr, 4);
    return 1;
}

/* Groups, "::" and the "%scope" rest: 1 with out filled, else 0. */
static int ipv6_parse_groups(const char *cstr, os_ipv6 *out)
{
    uint16_t group[8];
    int n = 0;       /* groups read */
    int gap = -1;    /* index of the group "::" stands before, or -1 */
    const char *p = cstr;
    uint32_t scope = 0;

    if (p[0] == ':' && p[1] == ':') {
        gap = 0;
        p += 2;
        if (*p == ':')
            return 0;
    }
    for (;;) {
        uint32_t v = 0;
        int digits = 0, d;

        // The loop relies on str_hex_digit giving more than 15 for a character that is no hex
        // digit, the final NUL included. The value is limited, not the digit count: "00001" reads
        // as 1.
        while ((d = str_hex_digit(*p)) <= 15) {
            v = v << 4 | (uint32_t)d;
            if (v > 0xFFFF)
                return 0;
            digits++;
            p++;
        }
        if (digits == 0) {
            /* Only a last group may be empty: the eighth (0) or the end
             * right after "::". */
            if (*p != '\0' && *p != '%')
                return 0;
            // Accepts a text that ends right after "::", such as "::" with no groups or "1::" with
            // one. No group is stored, as the gap supplies the zeros.
            if (gap >= 0 && gap == n && (p - cstr >= 2 && p[-1] == ':' && p[-2] == ':'))
                break;
            // Without a gap, "1:2:3:4:5:6:7:" gets 0 as its eighth group; any other empty ending
            // is refused.
            if (gap >= 0 || n != 7)
                return 0;
        }
        if (n == 8)
            return 0;
        group[n++] = (uint16_t)v;
        if (*p != ':')
            break;
        p++;
        if (*p == ':') {
            if (gap >= 0)
                return 0; /* a second "::" */
            // Records how many groups stand before the "::", which is also the index of the first
            // group after it.
            gap = n;
            p++;
            if (*p == ':')
                return 0; /* three colons */
        }
    }
    if (*p == '%') {
        p++;
        if (*p == '\0')
            return 0;
        while (*p >= '0' && *p <= '9')
            scope = scope * 10 + (uint32_t)(*p++ - '0');
    } else if (*p != '\0') {
        return 0;
    }
    if (gap >= 0 ? n > 7 : n != 8)
        return 0; /* "::" must stand for at least one group */

    memset(out, 0, sizeof(*out));
    // The groups after the gap move to the end. "fe80::1" has n 2 and gap 1, so fill is 6: group 0
    // goes to slot 0, group 1 to slot 7, and the slots between keep their zeros.
    int fill = 8 - n;
    for (int i = 0, j = 0; i < n; i++, j++) {
        if (i == gap)
            j += fill;
        out->addr[2 * j] = (uint8_t)(group[i] >> 8);
        out->addr[2 * j + 1] = (uint8_t)group[i];
    }
    out->scope = scope;
    return 1;
}

int os_ipv6_cstr_set(os_ipv6 *ipv6, const char *cstr)
{
    os_ipv6 tmp;

    if (!OS_ASSERT(TAG, ipv6 && cstr))
        return 0;
    if (!ipv6_parse_v4_forms(cstr, &tmp) && !ipv6_parse_groups(cstr, &tmp))
        return 0;
    *ipv6 = tmp;
    return 1;
}
