/* os_mac.cpp -- interface hardware addresses through the interface ioctls
 * (SIOCGIFCONF, SIOCGIFFLAGS, SIOCGIFADDR, SIOCGIFHWADDR). */
#include "libpal/os/os_mac.h"

#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libpal/env/os_log.h"
#include "libpal/network/ipv4.h"
#include "libpal/os/os_socket.h"

// Gathers hardware addresses by querying the kernel one interface at a time. os_mac_get_all opens
// a datagram socket that serves only as a handle for the ioctls, fetches the interface list and
// hands each name to mac_read_one, which appends to the shared list or returns early. A failed
// query therefore skips one interface, while a failed listing gives NULL.
#define TAG "pal"
#define MAC_IF_MAX 16

/* Reads one up interface's address and hardware address; appends the
 * latter to list when it qualifies. */
static void mac_read_one(int fd, const char *ifname, array_u64 *list)
{
    struct ifreq q;
    char ip[OS_IPV4_CSTR_MAXN];
    const uint8_t *hw;
    os_ipv4 v4;
    uint64_t mac;

    log_verb(TAG, "net device %s\n", ifname);
    memset(&q, 0, sizeof(q));
    // At most 15 bytes are copied into the zeroed record, so the name stays NUL-ended.
    memcpy(q.ifr_name, ifname, strnlen(ifname, IFNAMSIZ - 1));
    if (ioctl(fd, SIOCGIFFLAGS, &q) != 0) {
        LOG2(LOG2_VERB | LOG2_F_ERRNO, TAG, "ioctl %s SIOCGIFFLAGS error: ", ifname);
        return;
    }
    if (!(q.ifr_flags & IFF_UP)) {
        log_verb(TAG, "interface status is DOWN\n");
        return;
    }
    log_verb(TAG, "interface status is UP\n");
    if (ioctl(fd, SIOCGIFADDR, &q) != 0) {
        LOG2(LOG2_VERB | LOG2_F_ERRNO, TAG, "ioctl %s SIOCGIFADDR error: ", ifname);
        return;
    }
    // The answers share one union in q, so the IPv4 address is copied out before SIOCGIFHWADDR
    // overwrites it; the name lies outside the union and serves all three requests.
    memcpy(v4.addr, &((struct sockaddr_in *)&q.ifr_addr)->sin_addr, 4);
    log_verb(TAG, "ip=%s\n", os_ipv4_cstr(&v4, ip, sizeof(ip)));
    if (ioctl(fd, SIOCGIFHWADDR, &q) != 0) {
        LOG2(LOG2_VERB | LOG2_F_ERRNO, TAG, "ioctl %s SIOCGIFHWADDR error: ", ifname);
        return;
    }
    hw = (const uint8_t *)q.ifr_hwaddr.sa_data;
    log_verb(TAG, "%02x:%02x:%02x:%02x:%02x:%02x\n", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
    mac = os_mac_to_u64(hw, 6);
    // 00:00:00:ff:ff:ff reads as 0xFFFFFF and is dropped; 00:00:01:00:00:00 reads as 0x1000000 and
    // is kept.
    if (mac > 0xFFFFFF)
        array_u64_push(list, mac);
}

array_u64 *os_mac_get_all(void)
{
    struct ifreq ifr[MAC_IF_MAX];
    struct ifconf ifc;
    array_u64 *list = NULL;
    int fd, n;

    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return NULL;
    memset(ifr, 0, sizeof(ifr));
    ifc.ifc_len = sizeof(ifr);
    ifc.ifc_req = ifr;
    if (ioctl(fd, SIOCGIFCONF, &ifc) != 0) {
        LOG2(LOG2_VERB | LOG2_F_ERRNO, TAG, "ioctl: SIOCGIFCONF error: ");
        goto out;
    }
    // The kernel has replaced ifc_len with the bytes it filled in, so n cannot exceed MAC_IF_MAX.
    n = ifc.ifc_len / (int)sizeof(struct ifreq);
    if (n <= 0)
        goto out;
    log_verb(TAG, "interface num is intrface=%d\n", n);
    list = array_u64_new((uint64_t)n);
    if (!list)
        goto out;
    for (int i = n - 1; i >= 0; i--) {
        char name[IFNAMSIZ + 1];
        memcpy(name, ifr[i].ifr_name, IFNAMSIZ);
        name[IFNAMSIZ] = '\0';
        mac_read_one(fd, name, list);
    }
out:
    close(fd);
    return list;
}
