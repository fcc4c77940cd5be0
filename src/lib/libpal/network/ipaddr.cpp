/* ipaddr.cpp -- the os_ipaddr value: families, conversions between IPv4
 * and mapped IPv6, comparison, the loopback test, text out and in. */
#include "libpal/network/ipaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "libpal/os/os_exe.h"

// Keeps an address of one of several kinds, with its port, in one tagged value, and converts,
// compares, prints and parses it. The family byte steers all of this: has_addr and fam split it
// into the address bit and the family number, and a union member has meaning only when the bit is
// set and the number names it. The work on the address bytes goes to the ipv4, ipv6 and unixaddr
// functions, while this code picks the member and keeps tag and bytes in step. IPv4 and IPv6 meet
// through the mapped form, which the two conversion functions at the end build and recognise.
#define TAG "pal"

// Tests bit 7 alone: an IPv4 value with an address has family 0x81 and gives 1, an empty IPv4
// value has 0x01 and gives 0.
static int has_addr(const os_ipaddr *a)
{
    return (a->family & OS_IPADDR_SET) != 0;
}

// Drops bit 7, so 0x82 and 0x02 both give OS_AF_IPV6. A caller that goes on to read the union has
// to ask has_addr as well.
static int fam(const os_ipaddr *a)
{
    return a->family & OS_AF_MASK;
}

void os_ipaddr_clear(os_ipaddr *ipaddr)
{
    if (!OS_ASSERT(TAG, ipaddr))
        return;
    memset(ipaddr, 0, sizeof(*ipaddr));
}

void os_ipaddr_copy(os_ipaddr *dst, const os_ipaddr *src)
{
    if (!OS_ASSERT(TAG, dst && src))
        return;
    if (!has_addr(src)) {
        dst->family = (uint8_t)((dst->family & OS_IPADDR_SET) | fam(src));
        dst->port = src->port;
    } else if (fam(src) == OS_AF_IPV4) {
        dst->family = OS_AF_IPV4 | OS_IPADDR_SET;
        dst->port = src->port;
        // Only the IPv4 member is assigned. Bytes that a longer address left in the rest of dst's
        // union stay there, unread while family says IPv4.
        dst->u.ipv4 = src->u.ipv4;
    } else if (dst != src) {
        // The test for dst == src keeps memcpy away from overlapping memory, where its behaviour
        // is undefined.
        memcpy(dst, src, sizeof(*dst));
    }
}

int os_ipaddr_ip_is_empty(const os_ipaddr *ipaddr)
{
    if (!OS_ASSERT(TAG, ipaddr))
        return 0;
    return !has_addr(ipaddr);
}

int os_ipaddr_is_empty(const os_ipaddr *ipaddr)
{
    return os_ipaddr_ip_is_empty(ipaddr);
}

int os_ipaddr_ip_is_any(const os_ipaddr *ipaddr)
{
    if (!OS_ASSERT(TAG, ipaddr))
        return 0;
    // Settled before the family is looked at, so an empty unix value also counts as the wildcard.
    if (!has_addr(ipaddr))
        return 1;
    switch (fam(ipaddr)) {
    case OS_AF_IPV4:
        return os_ipv4_is_any(&ipaddr->u.ipv4);
    case OS_AF_IPV6:
        return os_ipv6_is_any(&ipaddr->u.ipv6);
    default:
        return 0;
    }
}

int os_ipaddr_ip_is_loopback(const os_ipaddr *ipaddr)
{
    static const uint8_t v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    os_ipaddr a;
    const os_ipv4 *v4;

    if (!OS_ASSERT(TAG, ipaddr))
        return 0;
    // os_ipaddr_ipv4 rewrites a mapped value in place, so it is given a local copy and the
    // caller's const value keeps its family.
    a = *ipaddr;
    v4 = os_ipaddr_ipv4(&a); /* a mapped address is taken as its IPv4 address */
    if (v4)
        return v4->addr[0] == 127;
    // Reached when the value has no IPv4 form; the failed conversion left the copy as it was. Only
    // the 16 address bytes are compared, so a scope on ::1 makes no difference.
    return has_addr(&a) && fam(&a) == OS_AF_IPV6 &&
           memcmp(a.u.ipv6.addr, v6_loopback, sizeof(v6_loopback)) == 0;
}

// Builds a temporary value and hands it to os_ipaddr_ip_is_loopback, so text and value follow one
// rule. inet_pton is stricter than os_ipv4_cstr_set: "127...1" has empty parts and is refused
// here, while that parser reads it as 127.0.0.1.
int os_ipaddr_ip_cstr_is_loopback(const char *cstr)
{
    struct in_addr a4;
    struct in6_addr a6;
    os_ipaddr a;

    if (!OS_ASSERT(TAG, cstr))
        return 0;
    // Text that neither inet_pton call accepts leaves this cleared value without the address bit,
    // and the loopback test then gives 0.
    os_ipaddr_clear(&a);
    if (inet_pton(AF_INET, cstr, &a4) == 1) {
        a.family = OS_AF_IPV4 | OS_IPADDR_SET;
        memcpy(a.u.ipv4.addr, &a4, sizeof(a.u.ipv4.addr));
    } else if (inet_pton(AF_INET6, cstr, &a6) == 1) {
        a.family = OS_AF_IPV6 | OS_IPADDR_SET;
        memcpy(a.u.ipv6.addr, &a6, sizeof(a.u.ipv6.addr));
    }
    return os_ipaddr_ip_is_loopback(&a);
}

/* IPv4 a against IPv6 b: equal when b is a's mapped address. */
static int ipv4_is_mapped_ipv6(const os_ipv4 *a, const os_ipv6 *b)
{
    os_ipv4 v4;
    // The conversion has to come first: v4 is filled only when it succeeds, and && skips the
    // comparison otherwise.
    return os_ipaddr_ipv6_to_ipv4(b, &v4) && os_ipv4_is_equal(a, &v4);
}

int os_ipaddr_ip_is_equal(const os_ipaddr *ipaddr, const os_ipaddr *other)
{
    int fa, fb;

    if (!OS_ASSERT(TAG, ipaddr && other))
        return 0;
    // With an address missing on either side the families are not compared, so an empty IPv4 value
    // equals an empty IPv6 one.
    if (!has_addr(ipaddr) || !has_addr(other))
        return !has_addr(ipaddr) && !has_addr(other);
    fa = fam(ipaddr);
    fb = fam(other);
    if (fa == fb) {
        switch (fa) {
        case OS_AF_IPV4:
            return os_ipv4_is_equal(&ipaddr->u.ipv4, &other->u.ipv4);
        case OS_AF_IPV6:
            return os_ipv6_is_equal(&ipaddr->u.ipv6, &other->u.ipv6);
        case OS_AF_UNIX:
            return os_unixaddr_is_equal(&ipaddr->u.unixaddr, &other->u.unixaddr);
        default:
            return 0;
        }
    }
    if (fa == OS_AF_IPV4 && fb == OS_AF_IPV6)
        return ipv4_is_mapped_ipv6(&ipaddr->u.ipv4, &other->u.ipv6);
    if (fa == OS_AF_IPV6 && fb == OS_AF_IPV4)
        return ipv4_is_mapped_ipv6(&other->u.ipv4, &ipaddr->u.ipv6);
    return 0;
}

/* Copies text into buf (maxn > 0), cut to fit. */
static char *copy_cut(char *buf, size_t maxn, const char *text)
{
    snprintf(buf, maxn, "%s", text);
    return buf;
}

// Picks the family before testing for an address, so an empty value prints the wildcard text of
// its own family. Family 0 has no such text and gives NULL.
char *os_ipaddr_ip_cstr(const os_ipaddr *ipaddr, char *buf, size_t maxn)
{
    if (!OS_ASSERT(TAG, ipaddr && buf && maxn > 0))
        return NULL;
    /* The writers of a set address report a short buffer themselves. */
    switch (fam(ipaddr)) {
    case OS_AF_IPV6:
        if (has_addr(ipaddr))
            return os_ipv6_cstr(&ipaddr->u.ipv6, buf, maxn);
        // The result is ignored on purpose: a short buffer is reported, then still filled with as
        // much as fits.
        OS_ASSERT(TAG, maxn >= OS_IPV6_CSTR_MAXN);
        return copy_cut(buf, maxn, "::");
    case OS_AF_UNIX:
        if (has_addr(ipaddr))
            return os_unixaddr_cstr(&ipaddr->u.unixaddr, buf, maxn);
        OS_ASSERT(TAG, maxn >= OS_UNIXADDR_CSTR_MAXN);
        return copy_cut(buf, maxn, "");
    case OS_AF_IPV4:
        if (has_addr(ipaddr))
            return os_ipv4_cstr(&ipaddr->u.ipv4, buf, maxn);
        OS_ASSERT(TAG, maxn >= OS_IPV4_CSTR_MAXN);
        return copy_cut(buf, maxn, "0.0.0.0");
    default:
        return NULL;
    }
}

char *os_ipaddr_cstr(const os_ipaddr *ipaddr, char *buf, size_t maxn)
{
    char ip[OS_IPV6_CSTR_MAXN];

    if (!OS_ASSERT_TXT(TAG, ipaddr && buf && maxn >= OS_IPADDR_CSTR_MAXN,
                       "ipaddr && data && maxn >= OS_IPADDR_CSTR_MAXN"))
        return NULL;
    if (!has_addr(ipaddr)) {
        snprintf(buf, maxn, "0.0.0.0:%u", ipaddr->port);
        return buf;
    }
    switch (fam(ipaddr)) {
    case OS_AF_UNIX:
        /* A path longer than the buffer is cut, never written past it. */
        snprintf(buf, maxn, "%.*s", (int)strnlen(ipaddr->u.unixaddr.path, 107),
                 ipaddr->u.unixaddr.path);
        return buf;
    case OS_AF_IPV4:
        os_ipv4_cstr(&ipaddr->u.ipv4, ip, sizeof(ip));
        snprintf(buf, maxn, "%s:%u", ip, ipaddr->port);
        return buf;
    case OS_AF_IPV6:
        os_ipv6_cstr(&ipaddr->u.ipv6, ip, sizeof(ip));
        // The brackets keep the port's colon apart from those of the address. The longest text is
        // 39 characters of groups, 11 of "%" and scope, 2 brackets and 6 for ":65535", 58 in all,
        // which fits the required 80 bytes.
        snprintf(buf, maxn, "[%s]:%u", ip, ipaddr->port);
        return buf;
    default:
        return NULL;
    }
}

char *os_ipaddr_host_cstr(const os_ipaddr *ipaddr, char *buf, size_t maxn)
{
    char *colon;

    if (!os_ipaddr_cstr(ipaddr, buf, maxn))
        return NULL;
    // The last colon is the one before the port, since those inside an IPv6 address come earlier:
    // "[...]:514" becomes "[...]". A unix path without a colon is returned whole.
    colon = strrchr(buf, ':');
    if (colon)
        *colon = '\0';
    return buf;
}

int os_ipaddr_ip_cstr_set(os_ipaddr *ipaddr, const char *cstr, int family)
{
    os_ipaddr tmp;

    if (!OS_ASSERT(TAG, ipaddr))
        return 0;
    if (!cstr) {
        // Writing the bare family number drops the address bit. The union bytes and the port are
        // not touched.
        ipaddr->family = (uint8_t)(family & OS_AF_MASK);
        return 1;
    }
    /* Parsed into a copy, so a failed parse leaves the value as it was. */
    tmp = *ipaddr;
    // Clears the copy's union so that no bytes of a longer old address remain behind a shorter new
    // one.
    memset(&tmp.u, 0, sizeof(tmp.u));
    switch (family) {
    case OS_AF_IPV4:
        if (!os_ipv4_cstr_set(&tmp.u.ipv4, cstr))
            return 0;
        break;
    case OS_AF_IPV6:
        if (!os_ipv6_cstr_set(&tmp.u.ipv6, cstr))
            return 0;
        break;
    case OS_AF_UNIX:
        if (!os_unixaddr_cstr_set(&tmp.u.unixaddr, cstr, OS_UNIXADDR_PATH))
            return 0;
        break;
    default:
        // A failed IPv4 attempt may leave some bytes in the copy, but a successful IPv6 parse
        // assigns the whole os_ipv6 over them. family is replaced by the one that matched, because
        // the tag is built from it below.
        if (os_ipv4_cstr_set(&tmp.u.ipv4, cstr))
            family = OS_AF_IPV4;
        else if (os_ipv6_cstr_set(&tmp.u.ipv6, cstr))
            family = OS_AF_IPV6;
        else
            return 0;
        break;
    }
    tmp.family = (uint8_t)(family | OS_IPADDR_SET);
    *ipaddr = tmp;
    return 1;
}

int os_ipaddr_set(os_ipaddr *ipaddr, const char *cstr, uint16_t port, int family)
{
    if (!OS_ASSERT(TAG, ipaddr))
        return 0;
    // The port is stored before the text is parsed, so it stays changed even when the parse fails
    // and 0 is returned.
    ipaddr->port = family == OS_AF_UNIX ? 0 : port;
    return os_ipaddr_ip_cstr_set(ipaddr, cstr, family);
}

os_ipv4 *os_ipaddr_ipv4(os_ipaddr *ipaddr)
{
    os_ipv4 v4;

    if (!OS_ASSERT(TAG, ipaddr))
        return NULL;
    if (!has_addr(ipaddr))
        return NULL;
    switch (fam(ipaddr)) {
    case OS_AF_IPV4:
        return &ipaddr->u.ipv4;
    case OS_AF_IPV6:
        // The result goes to a local because both addresses share the union: clearing it for the
        // new form would otherwise wipe the source. On failure nothing has been changed yet.
        if (!os_ipaddr_ipv6_to_ipv4(&ipaddr->u.ipv6, &v4))
            return NULL;
        memset(&ipaddr->u, 0, sizeof(ipaddr->u));
        ipaddr->u.ipv4 = v4;
        ipaddr->family = OS_AF_IPV4 | OS_IPADDR_SET;
        return &ipaddr->u.ipv4;
    default:
        return NULL;
    }
}

os_ipv6 *os_ipaddr_ipv6(os_ipaddr *ipaddr)
{
    os_ipv6 v6;

    if (!OS_ASSERT(TAG, ipaddr))
        return NULL;
    if (!has_addr(ipaddr))
        return NULL;
    switch (fam(ipaddr)) {
    case OS_AF_IPV6:
        return &ipaddr->u.ipv6;
    case OS_AF_IPV4:
        // Built in a local for the same overlap. The whole os_ipv6 is then assigned, so its scope
        // becomes 0 instead of old union bytes.
        os_ipaddr_ipv4_to_ipv6(&ipaddr->u.ipv4, &v6);
        ipaddr->u.ipv6 = v6;
        ipaddr->family = OS_AF_IPV6 | OS_IPADDR_SET;
        return &ipaddr->u.ipv6;
    default:
        return NULL;
    }
}

void os_ipaddr_ipv4_set(os_ipaddr *ipaddr, const os_ipv4 *ipv4)
{
    if (!OS_ASSERT(TAG, ipaddr))
        return;
    if (!ipv4) {
        ipaddr->family = OS_AF_IPV4;
        return;
    }
    memset(&ipaddr->u, 0, sizeof(ipaddr->u));
    ipaddr->u.ipv4 = *ipv4;
    ipaddr->family = OS_AF_IPV4 | OS_IPADDR_SET;
}

void os_ipaddr_ipv6_set(os_ipaddr *ipaddr, const os_ipv6 *ipv6)
{
    if (!OS_ASSERT(TAG, ipaddr))
        return;
    if (!ipv6) {
        ipaddr->family = OS_AF_IPV6;
        return;
    }
    memset(&ipaddr->u, 0, sizeof(ipaddr->u));
    ipaddr->u.ipv6 = *ipv6;
    ipaddr->family = OS_AF_IPV6 | OS_IPADDR_SET;
}

void os_ipaddr_unix_set(os_ipaddr *ipaddr, const os_unixaddr *unixaddr)
{
    if (!OS_ASSERT(TAG, ipaddr && unixaddr))
        return;
    ipaddr->u.unixaddr = *unixaddr;
    ipaddr->family = OS_AF_UNIX | OS_IPADDR_SET;
    ipaddr->port = 0;
}

void os_ipaddr_ip_set(os_ipaddr *ipaddr, const os_ipaddr *other)
{
    if (!OS_ASSERT(TAG, ipaddr))
        return;
    if (!other) {
        // Keeps the family number and clears only the address bit.
        ipaddr->family &= OS_AF_MASK;
        return;
    }
    // The tag is taken even from an empty value, which leaves this one empty too; the union is
    // copied only when it holds an address.
    ipaddr->family = other->family;
    if (has_addr(other))
        ipaddr->u = other->u;
}

int os_ipaddr_unix_set_cstr(os_ipaddr *ipaddr, const char *path, int kind)
{
    int fit;

    if (!OS_ASSERT(TAG, ipaddr && path))
        return 0;
    // Writes straight into the value, so a path that does not fit still replaces the old address
    // in its cut form. os_ipaddr_ip_cstr_set instead refuses such a path and changes nothing.
    fit = os_unixaddr_cstr_set(&ipaddr->u.unixaddr, path, kind);
    ipaddr->family = OS_AF_UNIX | OS_IPADDR_SET;
    ipaddr->port = 0;
    return fit;
}

int os_ipaddr_family(const os_ipaddr *ipaddr)
{
    if (!OS_ASSERT(TAG, ipaddr))
        return 0;
    return fam(ipaddr);
}

void os_ipaddr_family_set(os_ipaddr *ipaddr, int family)
{
    int from;

    if (!OS_ASSERT(TAG, ipaddr))
        return;
    // A caller may pass a raw family byte: 0x82 is reduced to 2 before the comparisons.
    family &= OS_AF_MASK;
    from = fam(ipaddr);
    // Differs only when exactly one side is unix. Family 0 is exempt on both sides, since it can
    // become any family and any family can be dropped to it.
    if ((from == OS_AF_UNIX) != (family == OS_AF_UNIX) && from != OS_AF_NONE &&
        family != OS_AF_NONE) {
        OS_ASSERT_TXT(TAG, 0, "unix and ip family can not be changed to each other");
        return;
    }
    // Changing the tag alone would leave IPv4 bytes to be read as IPv6, so the accessor converts
    // bytes and tag together.
    if (has_addr(ipaddr) && from == OS_AF_IPV4 && family == OS_AF_IPV6) {
        os_ipaddr_ipv6(ipaddr);
        return;
    }
    if (has_addr(ipaddr) && from == OS_AF_IPV6 && family == OS_AF_IPV4) {
        /* An IPv6 address has no IPv4 form unless it is mapped: then the
         * value keeps no address rather than a wrong one. */
        if (!os_ipaddr_ipv4(ipaddr))
            ipaddr->family = OS_AF_IPV4;
        return;
    }
    // What remains needs no conversion of bytes: the family is unchanged, the value is empty, or
    // one side is family 0. Family 0 also loses the address bit; otherwise the bit is carried
    // over.
    if (family == OS_AF_NONE)
        ipaddr->family = OS_AF_NONE;
    else
        ipaddr->family = (uint8_t)((ipaddr->family & OS_IPADDR_SET) | family);
}

uint16_t os_ipaddr_port(const os_ipaddr *ipaddr)
{
    if (!OS_ASSERT(TAG, ipaddr))
        return 0;
    return ipaddr->port;
}

void os_ipaddr_port_set(os_ipaddr *ipaddr, uint16_t port)
{
    if (!OS_ASSERT(TAG, ipaddr))
        return;
    ipaddr->port = port;
}

int os_ipaddr_ipv4_to_ipv6(const os_ipv4 *ipv4, os_ipv6 *ipv6)
{
    os_ipv6 v6;

    if (!OS_ASSERT(TAG, ipv4 && ipv6))
        return 0;
    // Zeroing the whole struct supplies the ten leading zero bytes and the scope 0. Working in a
    // local also lets input and output share memory.
    memset(&v6, 0, sizeof(v6));
    v6.addr[10] = v6.addr[11] = 0xFF;
    memcpy(v6.addr + 12, ipv4->addr, 4);
    *ipv6 = v6;
    return 1;
}

int os_ipaddr_ipv6_to_ipv4(const os_ipv6 *ipv6, os_ipv4 *ipv4)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

    if (!OS_ASSERT(TAG, ipv6 && ipv4))
        return 0;
    if (memcmp(ipv6->addr, prefix, 12) != 0)
        return 0;
    memcpy(ipv4->addr, ipv6->addr + 12, 4);
    return 1;
}
