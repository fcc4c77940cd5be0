/* sockaddr.cpp -- conversion between os_ipaddr values and the system's
 * socket addresses (sockaddr_in, sockaddr_in6, sockaddr_un). */
#include "libpal/os/os_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "libpal/os/os_exe.h"

#define TAG "pal"

// os_sockaddr_load clears OS_SOCKADDR_MAXN bytes whatever the family, so its callers need a buffer
// of full sockaddr_storage size, not just a sockaddr_in.
static_assert(sizeof(struct sockaddr_storage) == OS_SOCKADDR_MAXN, "socket address size");

/* The scope id belongs to link-local unicast and multicast addresses. */
static int ipv6_scoped(const os_ipv6 *v6)
{
    return os_ipv6_is_linklocal(v6) || os_ipv6_is_mc_linklocal(v6);
}

// Expects addr already cleared by os_sockaddr_save. The family is set only once the path has
// passed its length check, so a rejected path leaves the address unset.
static int save_unix(os_ipaddr *addr, const struct sockaddr_un *addru)
{
    size_t n;

    // A leading NUL marks a Linux abstract name, whose text starts at the second byte; anything
    // else is a file system path.
    if (addru->sun_path[0] != '\0') {
        n = strnlen(addru->sun_path, sizeof(addru->sun_path));
        // strnlen gives the full array size when there is no terminator, and such a path is
        // refused because it is then copied as a C string.
        if (!OS_ASSERT(TAG, n < sizeof(addru->sun_path)))
            return 0;
        os_unixaddr_cstr_set(&addr->u.unixaddr, addru->sun_path, OS_UNIXADDR_PATH);
    } else {
        n = strnlen(addru->sun_path + 1, sizeof(addru->sun_path) - 1);
        if (!OS_ASSERT(TAG, n < sizeof(addru->sun_path) - 1))
            return 0;
        os_unixaddr_cstr_set(&addr->u.unixaddr, addru->sun_path + 1, OS_UNIXADDR_ABSTRACT);
    }
    addr->family = OS_AF_UNIX | OS_IPADDR_SET;
    return (int)sizeof(struct sockaddr_un);
}

int os_sockaddr_save(os_ipaddr *addr, const struct sockaddr *saddr)
{
    if (!OS_ASSERT(TAG, addr && saddr))
        return 0;
    os_ipaddr_clear(addr);
    switch (saddr->sa_family) {
    case AF_INET: {
        const struct sockaddr_in *a4 = (const struct sockaddr_in *)saddr;
        addr->family = OS_AF_IPV4 | OS_IPADDR_SET;
        // Address bytes stay in network order; only the port is turned into host order.
        memcpy(addr->u.ipv4.addr, &a4->sin_addr, 4);
        addr->port = ntohs(a4->sin_port);
        return (int)sizeof(*a4);
    }
    case AF_INET6: {
        const struct sockaddr_in6 *a6 = (const struct sockaddr_in6 *)saddr;
        addr->family = OS_AF_IPV6 | OS_IPADDR_SET;
        addr->port = ntohs(a6->sin6_port);
        memcpy(addr->u.ipv6.addr, &a6->sin6_addr, 16);
        if (ipv6_scoped(&addr->u.ipv6))
            addr->u.ipv6.scope = a6->sin6_scope_id;
        return (int)sizeof(*a6);
    }
    case AF_UNIX:
        return save_unix(addr, (const struct sockaddr_un *)saddr);
    default:
        OS_ASSERT(TAG, 0);
        return 0;
    }
}

int os_sockaddr_load(struct sockaddr *saddr, const os_ipaddr *addr)
{
    int set;

    if (!OS_ASSERT(TAG, saddr && addr))
        return 0;
    // The zeroing also supplies the terminator of a Unix path, the leading NUL of an abstract name
    // and a zero scope id for unscoped IPv6 addresses.
    memset(saddr, 0, OS_SOCKADDR_MAXN);
    set = !os_ipaddr_ip_is_any(addr);
    switch (addr->family & OS_AF_MASK) {
    case OS_AF_IPV4: {
        struct sockaddr_in *a4 = (struct sockaddr_in *)saddr;
        a4->sin_family = AF_INET;
        a4->sin_port = htons(addr->port);
        if (set)
            memcpy(&a4->sin_addr, addr->u.ipv4.addr, 4);
        else
            a4->sin_addr.s_addr = htonl(INADDR_ANY);
        return (int)sizeof(*a4);
    }
    case OS_AF_IPV6: {
        struct sockaddr_in6 *a6 = (struct sockaddr_in6 *)saddr;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(addr->port);
        if (set) {
            memcpy(&a6->sin6_addr, addr->u.ipv6.addr, 16);
            if (ipv6_scoped(&addr->u.ipv6))
                a6->sin6_scope_id = addr->u.ipv6.scope;
        } else {
            a6->sin6_addr = in6addr_any;
        }
        return (int)sizeof(*a6);
    }
    case OS_AF_UNIX: {
        struct sockaddr_un *addru = (struct sockaddr_un *)saddr;
        const os_unixaddr *u = &addr->u.unixaddr;
        size_t n = strnlen(u->path, sizeof(u->path));
        addru->sun_family = AF_UNIX;
        // An unset Unix address yields the family with an empty path.
        if (!(addr->family & OS_IPADDR_SET))
            return (int)sizeof(*addru);
        if (u->kind == OS_UNIXADDR_ABSTRACT) {
            if (!OS_ASSERT(TAG, n < sizeof(addru->sun_path) - 1))
                return 0;
            // Byte 0 keeps its zero to mark the name as abstract: "abc" fills bytes 1 to 3.
            memcpy(addru->sun_path + 1, u->path, n);
        } else {
            if (!OS_ASSERT(TAG, n < sizeof(addru->sun_path)))
                return 0;
            memcpy(addru->sun_path, u->path, n);
        }
        return (int)sizeof(*addru);
    }
    default:
        OS_ASSERT(TAG, 0);
        return 0;
    }
}

// Packs 6 to 8 bytes, first byte most significant: 01 02 03 04 05 06 gives 0x010203040506. Eight
// bytes just fill the result. A 0 can mean bad input or all-zero bytes.
uint64_t os_mac_to_u64(const uint8_t *bytes, size_t n)
{
    uint64_t v = 0;

    if (!bytes || n < 6 || n > 8)
        return 0;
    for (size_t i = 0; i < n; i++)
        v = v << 8 | bytes[i];
    return v;
}
