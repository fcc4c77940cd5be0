/* http_guard.cpp -- the web console's check of where a request comes from
 * (see http_guard.h): the Sec-Fetch-Site mark, Origin and Referer against
 * the Host, and the Host against the console's addresses.
 *
 * Hosts compare as addresses when both texts are IP addresses (so "::1"
 * and "0:0::1" are one), else as names without regard to case; a Host or
 * origin without a port has the scheme's default one (80 for a Host). */
#include "libdbg/http_guard.h"

#include <strings.h>

#include <string>
#include <string_view>

#include "libnet/sock_srv.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/os_socket.h"

#define HTTP_DEFAULT_PORT 80
#define HTTPS_DEFAULT_PORT 443

/* A host and port as a request names them. */
typedef struct guard_authority {
    std::string host; /* without IPv6 brackets */
    int port;         /* -1: not known */
} guard_authority;

/* Parses "host", "host:port", "[v6]" or "[v6]:port" (port defaults to
 * defport): 0, or -1 for an empty host or a bad port. */
static int guard_parse_authority(std::string_view a, int defport, guard_authority *out)
{
    std::string_view host, port;

    if (!a.empty() && a[0] == '[') {
        size_t close = a.find(']');
        if (close == std::string_view::npos)
            return -1;
        host = a.substr(1, close - 1);
        a.remove_prefix(close + 1);
        if (!a.empty() && a[0] != ':')
            return -1;
        port = a.empty() ? a : a.substr(1);
    } else {
        size_t colon = a.find(':');
        if (colon != std::string_view::npos && a.find(':', colon + 1) != std::string_view::npos)
            return -1; /* a bare IPv6 address is no authority */
        host = a.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : a.substr(colon + 1);
    }
    if (host.empty())
        return -1;
    out->host.assign(host);
    out->port = defport;
    if (!port.empty()) {
        int n = 0;
        if (port.size() > 5)
            return -1;
        for (char c : port) {
            if (c < '0' || c > '9')
                return -1;
            n = n * 10 + (c - '0');
        }
        if (n < 1 || n > 65535)
            return -1;
        out->port = n;
    }
    return 0;
}

/* The authority of an absolute URL ("scheme://[user@]host[:port]/..."),
 * with the scheme's default port: 0, or -1 when the text is no such URL
 * (Origin "null" included). */
static int guard_parse_url(std::string_view url, guard_authority *out)
{
    size_t sep = url.find("://");
    int defport = -1;

    if (sep == std::string_view::npos || sep == 0)
        return -1;
    std::string_view scheme = url.substr(0, sep);
    if (scheme.size() == 4 && strncasecmp(scheme.data(), "http", 4) == 0)
        defport = HTTP_DEFAULT_PORT;
    else if (scheme.size() == 5 && strncasecmp(scheme.data(), "https", 5) == 0)
        defport = HTTPS_DEFAULT_PORT;
    std::string_view a = url.substr(sep + 3);
    a = a.substr(0, a.find_first_of("/?#"));
    size_t at = a.rfind('@');
    if (at != std::string_view::npos)
        a.remove_prefix(at + 1);
    return guard_parse_authority(a, defport, out);
}

/* 1 when the two host texts name the same host. */
static int guard_same_host(const std::string &a, const std::string &b)
{
    os_ipaddr x, y;

    os_ipaddr_clear(&x);
    os_ipaddr_clear(&y);
    if (os_ipaddr_ip_cstr_set(&x, a.c_str(), 0) && os_ipaddr_ip_cstr_set(&y, b.c_str(), 0))
        return os_ipaddr_ip_is_equal(&x, &y);
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

static int guard_same_authority(const guard_authority *a, const guard_authority *b)
{
    return a->port == b->port && a->port != -1 && guard_same_host(a->host, b->host);
}

/* 1 when host is "localhost", the connection's own address or one of the
 * listed addresses. */
static int guard_host_allowed(const std::string &host, const os_ipaddr *local, const char *addrs)
{
    char text[64];

    if (strcasecmp(host.c_str(), "localhost") == 0)
        return 1;
    if (local && os_ipaddr_ip_cstr(local, text, sizeof(text)) && guard_same_host(host, text))
        return 1;
    std::string_view rest(addrs ? addrs : "");
    while (!rest.empty()) {
        std::string_view one = sock_addr_list_next(&rest);
        if (!one.empty() && guard_same_host(host, std::string(one)))
            return 1;
    }
    return 0;
}

const char *http_guard_check(httpd_request *r, const char *addrs)
{
    guard_authority self, from;
    os_ipaddr local;
    int have_local;

    if (strcasecmp(r->fetchSite, "cross-site") == 0 || strcasecmp(r->fetchSite, "same-site") == 0)
        return "sent for another site";
    os_ipaddr_clear(&local);
    have_local = os_socket_local(r->net.u.sock, &local);
    if (r->host[0]) {
        if (guard_parse_authority(r->host, HTTP_DEFAULT_PORT, &self) != 0)
            return "bad Host";
        if (!guard_host_allowed(self.host, have_local ? &local : NULL, addrs))
            return "Host is none of the console's addresses";
    } else {
        char text[64];
        if (!have_local || !os_ipaddr_ip_cstr(&local, text, sizeof(text)))
            return r->origin[0] || r->referer[0] ? "no address to compare with" : NULL;
        self.host = text;
        self.port = os_ipaddr_port(&local);
    }
    if (r->origin[0] && (guard_parse_url(r->origin, &from) != 0 || !guard_same_authority(&from, &self)))
        return "Origin of another host";
    if (r->referer[0] && (guard_parse_url(r->referer, &from) != 0 || !guard_same_authority(&from, &self)))
        return "Referer of another host";
    return NULL;
}
