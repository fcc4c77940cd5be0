/* sock_proxy.cpp -- connecting through a proxy: the inner connect to the
 * proxy, then the proxy's handshake (HTTP CONNECT, SOCKS4, SOCKS5) over a
 * net handle on that connection. Every length read from the proxy is
 * bounded: the HTTP header block by PROXY_HTTP_HEADER_MAX, the SOCKS
 * replies by their fixed forms. */
#include "libnet/sock_proxy.h"

#include <stdio.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/os/posix/addrinfo.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"

#define TAG "net"

// A macro and not a function, so that the file, line and function recorded in err are those of the
// failing check itself.
#define ERR_SET(err, code, ...) verr_set((err), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)

/* Largest request of the HTTP and SOCKS4 handshakes, + 1. */
#define PROXY_REQ_SIZE 4096
/* Longest SOCKS4 user name. */
#define PROXY_SOCKS4_USER_MAX 4086

/* Reads exactly n bytes; true when all came. */
static bool proxy_read_all(net_t *h, void *buf, size_t n)
{
    // The count is compared as a signed number, so an error result below zero and a short count
    // both come out as false.
    return net_read(h, buf, n) == (int64_t)n;
}

static bool proxy_write_all(net_t *h, const void *buf, size_t n)
{
    return net_write(h, buf, n) == (int64_t)n;
}

os_socket proxy_tcp_connect(const char *host, uint32_t port, sock_connect_opts *opts,
                            verr_info *err)
{
    uint32_t proto = opts->proxy.proto;
    net_t h;
    os_socket sock;
    int rc;

    // The inner connect gets the same opts, so the proxy type is cleared for that one call. It is
    // put back before the result is looked at, so the failure return leaves the caller's settings
    // intact too.
    opts->proxy.proto = PROXY_NONE;
    sock = sock_tcp_connect(opts->proxy.ip, opts->proxy.port, opts, err);
    opts->proxy.proto = proto;
    if (!sock) {
        log_dbg(TAG, "connect proxy server %s:%d failed\n", opts->proxy.ip, (int)opts->proxy.port);
        return 0;
    }
    log_dbg(TAG, "connect proxy ip=%s port=%d ok!\n", opts->proxy.ip, (int)opts->proxy.port);
    // The handle lives on this stack and only borrows the socket for the handshake. The socket
    // itself goes to the caller on success and is closed here on any failure, an unknown proxy
    // type included.
    memset(&h, 0, sizeof(h));
    h.type = NET_TYPE_TCP;
    h.u.sock = sock;
    h.timeout = opts->timeout;
    switch (proto) {
    case PROXY_HTTP:
        rc = proxy_http_init(&h, host, port, &opts->proxy, err);
        break;
    case PROXY_SOCKS4:
        rc = proxy_sock4_init(&h, host, port, &opts->proxy, err);
        break;
    case PROXY_SOCKS5:
        rc = proxy_sock5_init(&h, host, port, &opts->proxy, err);
        break;
    default:
        ERR_SET(err, -1, "Unsupported proxy type=%d", (int)proto);
        rc = -1;
        break;
    }
    if (rc != 0) {
        sock_close(sock);
        return 0;
    }
    return sock;
}

/* ---- HTTP CONNECT ---- */

/* The CONNECT request into req (PROXY_REQ_SIZE bytes); its length, or -1
 * when it does not fit. */
static int proxy_http_request(char *req, const char *host, uint32_t port,
                              const conf_proxy_entry *entry)
{
    // An IPv6 address goes in brackets because its own colons would run into the one before the
    // port: "::1" with port 443 becomes "[::1]:443".
    const char *fmt = str_is_ipv6_text(host) ? "CONNECT [%s]:%d HTTP/1.1\r\nHost: [%s]:%d\r\n"
                                             : "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n";
    int n = snprintf(req, PROXY_REQ_SIZE, fmt, host, (int)port, host, (int)port);

    // snprintf returns the length the full text would have had, so a result of PROXY_REQ_SIZE or
    // more means the text was cut.
    if (n < 0 || n >= PROXY_REQ_SIZE)
        return -1;
    // The user name alone decides: with an empty one no credentials are sent, even if a password
    // is set.
    if (entry->user[0]) {
        char cred[PROXY_REQ_SIZE];
        char b64[PL_BASE64_ENCODE_LEN(PROXY_REQ_SIZE)];
        int m = snprintf(cred, sizeof(cred), "%s:%s", entry->user, entry->pwd);

        if (m < 0 || m >= (int)sizeof(cred) || str_base64_encode(cred, (size_t)m, b64, sizeof(b64)) < 0)
            return -1;
        // Writing starts on the terminator of the text so far, and m is checked against the room
        // left after n, not against the whole buffer.
        m = snprintf(req + n, PROXY_REQ_SIZE - (size_t)n, "Proxy-Authorization: Basic %s\r\n", b64);
        if (m < 0 || m >= PROXY_REQ_SIZE - n)
            return -1;
        n += m;
    }
    // The copy below takes three bytes, the blank line's two and the terminator, so n may be 4093
    // at most. The returned length leaves the terminator out.
    if (n + 2 >= PROXY_REQ_SIZE)
        return -1;
    memcpy(req + n, "\r\n", 3);
    return n + 2;
}

/* Reads the rest of the reply's header block: carriage returns are passed
 * over, a line feed ends a line, any other byte starts the count over; two
 * line ends in a row end it. 0, or -1 on a failed read or a block longer
 * than PROXY_HTTP_HEADER_MAX. */
static int proxy_http_skip_header(net_t *h, size_t already)
{
    int ends = 0;

    // The count starts at the bytes the caller has already read, so the limit covers the whole
    // block: after 12 of them at most 8180 more are read. Going byte by byte stops exactly behind
    // the blank line; a larger read could swallow the first bytes of the tunnelled stream.
    for (size_t total = already; total < PROXY_HTTP_HEADER_MAX; total++) {
        uint8_t c;

        if (!proxy_read_all(h, &c, 1))
            return -1;
        if (c == '\r')
            continue;
        if (c != '\n') {
            ends = 0;
            continue;
        }
        // For "OK\r\n\r\n" the K sets the count to 0, the first line feed makes it 1 and the
        // second 2, which ends the block.
        if (++ends == 2)
            return 0;
    }
    log_dbg(TAG, "proxy header longer than %d\n", PROXY_HTTP_HEADER_MAX);
    return -1;
}

int proxy_http_init(net_t *h, const char *host, uint32_t port, const conf_proxy_entry *entry,
                    verr_info *err)
{
    char req[PROXY_REQ_SIZE];
    // Twelve bytes reach just through the status code, as in "HTTP/1.1 200"; the thirteenth stays
    // zero so that the log can print the array as text.
    char status[13];
    int n = proxy_http_request(req, host, port, entry);

    if (n < 0) {
        ERR_SET(err, -2, "proxy request too long");
        return -1;
    }
    if (!proxy_write_all(h, req, (size_t)n)) {
        ERR_SET(err, -1, "proxy send error");
        return -1;
    }
    memset(status, 0, sizeof(status));
    if (!proxy_read_all(h, status, 12)) {
        ERR_SET(err, -1, "proxy recv len error");
        return -1;
    }
    // Index 9 is the first digit of the code, so 200 and any other 2xx code pass.
    if (status[9] != '2') {
        log_dbg(TAG, "net_read [%s] buf[9]=%c !=2 error\n", status, status[9]);
        ERR_SET(err, -1, status[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
        return -1;
    }
    if (proxy_http_skip_header(h, 12) != 0) {
        ERR_SET(err, -1, "proxy read return error");
        return -1;
    }
    log_dbg(TAG, "proxy init ok!!\n");
    return 0;
}

/* ---- SOCKS4 ---- */

int proxy_sock4_init(net_t *h, const char *host, uint32_t port, const conf_proxy_entry *entry,
                     verr_info *err)
{
    uint8_t req[PROXY_REQ_SIZE];
    uint8_t reply[8];
    size_t ulen = strlen(entry->user);
    os_ipaddr addr;
    os_ipv4 *ip4;
    int64_t n;

    if (str_is_ipv6_text(host)) {
        ERR_SET(err, -1, "SOCK4 does not support IPv6");
        return -1;
    }
    // The request has room for just four address bytes, so a host name is resolved here and not by
    // the proxy.
    os_ipaddr_clear(&addr);
    os_ipaddr_family_set(&addr, OS_AF_IPV4);
    if (!os_addrinfo_addr(host, &addr)) {
        ERR_SET(err, -2, "addrinfo_addr %s error", host);
        return -1;
    }
    // The family is checked again after the lookup, since the bytes copied below must be those of
    // an IPv4 address.
    ip4 = os_ipaddr_family(&addr) == OS_AF_IPV4 ? os_ipaddr_ipv4(&addr) : NULL;
    if (!ip4) {
        ERR_SET(err, -1, "SOCK4 does not support IPv6");
        return -1;
    }
    if (ulen > PROXY_SOCKS4_USER_MAX) {
        ERR_SET(err, -2, "proxy user too long");
        return -1;
    }
    // Version 4, command 1 (connect), then the port with its high byte first: 443 is sent as 1,
    // 187.
    req[0] = 4;
    req[1] = 1;
    req[2] = (uint8_t)(port >> 8);
    req[3] = (uint8_t)port;
    memcpy(req + 4, ip4->addr, 4);
    // The copied terminator is part of the protocol: it ends the user field. An empty user
    // therefore gives a request of 9 bytes, and the longest one allowed gives 4095.
    memcpy(req + 8, entry->user, ulen + 1);
    if (!proxy_write_all(h, req, 8 + ulen + 1)) {
        ERR_SET(err, -1, "proxy send error");
        return -1;
    }
    n = net_read(h, reply, sizeof(reply));
    // The length is tested first, so the reply bytes are looked at only when all eight came. 0x5A
    // means granted; the other six bytes are not used.
    if (n != 8 || reply[0] != 0 || reply[1] != 0x5A) {
        log_dbg(TAG, "ret=%d error\n", (int)n);
        ERR_SET(err, -1, "proxy read return error");
        return -1;
    }
    return 0;
}

/* ---- SOCKS5 ---- */

/* The text of a SOCKS5 reply code. */
static void proxy_sock5_reply_err(verr_info *err, int code)
{
    static const char *const texts[] = {
        NULL,
        "General SOCKS server failure!",
        "Connection not allowed by ruleset!",
        "Network unreachable!",
        "Host unreachable!",
        "Connection refused!",
        "TTL (packet time to live) expired!",
        "SOCKS Command not supported!",
        "Address type not supported!",
    };

    // Code 0 can arrive here when the version byte of the reply was wrong. The range check sends
    // it to the numbered text, away from the NULL entry.
    if (code >= 1 && code <= 8)
        ERR_SET(err, -1, "%s", texts[code]);
    else
        ERR_SET(err, -1, "proxy unkown error: %d", code);
}

/* The method negotiation, with the user-name sub-negotiation when the
 * proxy picks it. 0 or -1. */
static int proxy_sock5_auth(net_t *h, const conf_proxy_entry *entry, verr_info *err)
{
    static const uint8_t greet_anon[] = {5, 1, 0};
    static const uint8_t greet_user[] = {5, 2, 0, 2};
    bool has_user = entry->user[0] != 0;
    uint8_t reply[2] = {0, 0};
    uint8_t req[3 + 2 * 255];
    size_t ulen = strlen(entry->user), plen = strlen(entry->pwd);
    int64_t n;

    // Each length travels in a single byte. Without a user the lengths need no check, because
    // method 2 is then refused below and the copies into req are not reached.
    if (has_user && (ulen > 255 || plen > 255)) {
        ERR_SET(err, -2, "proxy user or pwd too long");
        return -1;
    }
    if (has_user ? !proxy_write_all(h, greet_user, sizeof(greet_user))
                 : !proxy_write_all(h, greet_anon, sizeof(greet_anon))) {
        ERR_SET(err, -1, "proxy send error");
        return -1;
    }
    n = net_read(h, reply, 2);
    /* a method that was not offered counts as "none acceptable" */
    if (n != 2 || reply[0] != 5 || reply[1] == 0xFF || (reply[1] != 0 && !(has_user && reply[1] == 2))) {
        log_dbg(TAG, "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", (int)n, reply[0], reply[1]);
        ERR_SET(err, -2, "Proxy read return error");
        return -1;
    }
    // Method 0 needs no sign-in, so the negotiation ends here.
    if (reply[1] != 2)
        return 0;
    // User "bob" with password "xy" gives 1, 3, "bob", 2, "xy": 3 + 3 + 2 = 8 bytes.
    req[0] = 1;
    req[1] = (uint8_t)ulen;
    memcpy(req + 2, entry->user, ulen);
    req[2 + ulen] = (uint8_t)plen;
    memcpy(req + 3 + ulen, entry->pwd, plen);
    if (!proxy_write_all(h, req, 3 + ulen + plen)) {
        ERR_SET(err, -1, "proxy send error");
        return -1;
    }
    if (net_read(h, reply, 2) != 2 || reply[1] != 0) {
        ERR_SET(err, -2, "Proxy password or user name error");
        return -1;
    }
    return 0;
}

/* The CONNECT request for host:port into req (262 bytes); its length, or
 * -1 for a host name longer than 255. */
static int proxy_sock5_request(uint8_t *req, const char *host, uint32_t port)
{
    os_ipv4 ip4;
    os_ipv6 ip6;
    size_t n = 3, hlen = strlen(host);

    req[0] = 5;
    req[1] = 1;
    req[2] = 0;
    // Literal addresses are sent in binary, as type 1 or 4. Anything else goes as a type 3 name,
    // which leaves the lookup to the proxy.
    if (os_ipv4_cstr_set(&ip4, host) == 1) {
        req[n++] = 1;
        memcpy(req + n, ip4.addr, 4);
        n += 4;
    } else if (str_is_ipv6_text(host) && os_ipv6_cstr_set(&ip6, host) == 1) {
        req[n++] = 4;
        memcpy(req + n, ip6.addr, 16);
        n += 16;
    } else {
        if (hlen > 255)
            return -1;
        // For "example.com" and port 443 this gives 5, 1, 0, 3, 11, the 11 name bytes, then 1,
        // 187: 18 bytes in all.
        req[n++] = 3;
        req[n++] = (uint8_t)hlen;
        memcpy(req + n, host, hlen);
        n += hlen;
    }
    req[n++] = (uint8_t)(port >> 8);
    req[n++] = (uint8_t)port;
    return (int)n;
}

int proxy_sock5_init(net_t *h, const char *host, uint32_t port, const conf_proxy_entry *entry,
                     verr_info *err)
{
    uint8_t req[3 + 2 + 255 + 2];
    uint8_t reply[4 + 1 + 255 + 2];
    size_t rest;
    int n;

    if (proxy_sock5_auth(h, entry, err) != 0)
        return -1;
    n = proxy_sock5_request(req, host, port);
    if (n < 0) {
        ERR_SET(err, -2, "proxy host name too long");
        return -1;
    }
    if (!proxy_write_all(h, req, (size_t)n)) {
        ERR_SET(err, -1, "proxy send error");
        return -1;
    }
    // The fixed part comes first: version, reply code, a reserved byte and the address type, which
    // tells how much follows.
    if (!proxy_read_all(h, reply, 4)) {
        ERR_SET(err, -1, "proxy read return error");
        return -1;
    }
    if (reply[0] != 5 || reply[1] != 0) {
        proxy_sock5_reply_err(err, reply[1]);
        return -1;
    }
    // The address in the reply is not used, but it must be read to its end, or its bytes would
    // appear at the start of the tunnelled stream. The size is the address plus two port bytes: 4
    // + 2 or 16 + 2.
    switch (reply[3]) {
    case 1:
        rest = 6;
        break;
    case 4:
        rest = 18;
        break;
    case 3:
        if (!proxy_read_all(h, reply + 4, 1)) {
            ERR_SET(err, -1, "proxy read return error");
            return -1;
        }
        // The length byte allows at most 255 + 2 = 257 more bytes, which from offset 5 fill the
        // 262-byte reply exactly.
        rest = (size_t)reply[4] + 2;
        break;
    default: /* no length is known for another address type */
        ERR_SET(err, -1, "proxy read return error");
        return -1;
    }
    if (!proxy_read_all(h, reply + 5, rest)) {
        ERR_SET(err, -1, "proxy read return error");
        return -1;
    }
    return 0;
}
