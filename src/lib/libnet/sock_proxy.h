/* sock_proxy.h -- connecting through a proxy: the HTTP CONNECT, SOCKS4
 * and SOCKS5 handshakes.
 *
 * Each handshake runs over a net handle on a socket already connected to
 * the proxy, within the handle's timeout per exchange, and leaves the
 * stream leading to host:port. 0 on success; -1 with the reason in err
 * (code -2 for bad input or a refused SOCKS5 negotiation, else -1).
 */
#ifndef LIBNET_SOCK_PROXY_H
#define LIBNET_SOCK_PROXY_H

#include <stdint.h>

#include "libnet/libnet.h"
#include "libnet/proxy_conf.h"
#include "libnet/sock_cli.h"

/* Longest HTTP header block read from a proxy's reply. */
#define PROXY_HTTP_HEADER_MAX 8192

/* Connects to opts->proxy, runs its handshake for host:port and returns
 * the socket, or 0. opts->proxy.proto is 0 during the inner connect and
 * restored before returning. */
os_socket proxy_tcp_connect(const char *host, uint32_t port, sock_connect_opts *opts,
                            verr_info *err);

int proxy_http_init(net_t *h, const char *host, uint32_t port, const conf_proxy_entry *entry,
                    verr_info *err);
int proxy_sock4_init(net_t *h, const char *host, uint32_t port, const conf_proxy_entry *entry,
                     verr_info *err);
int proxy_sock5_init(net_t *h, const char *host, uint32_t port, const conf_proxy_entry *entry,
                     verr_info *err);

#endif
