/* proxy_reply -- fuzz target: the proxy handshakes reading a hostile
 * proxy's replies.
 *
 * The first byte picks the handshake (HTTP CONNECT, SOCKS4, SOCKS5) and
 * whether the entry has a user; the rest is everything the proxy answers,
 * waiting in a socket pair whose far end has stopped writing. The handle
 * does not wait (timeout 0), so every input ends at once: the handshake
 * must finish or fail without reading past what it asked for.
 */
// fuzz-deps: libnet
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include "liblog/log2.h"
#include "libnet/sock_proxy.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static conf_proxy_entry entry;
    static verr_info err;
    os_socket s[2];
    net_t h;

    if (size < 1 || size > 65536 || os_socket_pair(OS_SOCK_TCP, s) != 1)
        return 0;
    memset(&entry, 0, sizeof(entry));
    if (data[0] & 0x10) {
        strcpy(entry.user, "user");
        strcpy(entry.pwd, "secret");
    }
    os_sock_send_all(s[1], data + 1, size - 1);
    shutdown((int)(s[1] - 1), SHUT_WR);
    memset(&h, 0, sizeof(h));
    h.type = NET_TYPE_TCP;
    h.u.sock = s[0];
    switch (data[0] % 3) {
    case 0:
        proxy_http_init(&h, "example.org", 443, &entry, &err);
        break;
    case 1:
        proxy_sock4_init(&h, "127.0.0.1", 80, &entry, &err);
        break;
    default:
        proxy_sock5_init(&h, "example.io", 80, &entry, &err);
        break;
    }
    os_socket_exit(s[0]);
    os_socket_exit(s[1]);
    return 0;
}
