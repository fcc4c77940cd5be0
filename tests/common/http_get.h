/* http_get.h -- test helper: one raw GET to a loopback HTTP server, read
 * until the server closes, split into header block and body. */
#ifndef TESTS_COMMON_HTTP_GET_H
#define TESTS_COMMON_HTTP_GET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

struct http_reply {
    std::string head, body;
};

/* GET target on 127.0.0.1:port as "HTTP/<version>" with the Host header
 * host (none when host is empty), when basic is not empty
 * "Authorization: Basic <basic>", and the header lines of extra (each
 * ended by CR LF). An empty reply when nothing could connect. */
inline http_reply loopback_http_get(int port, const std::string &target, const std::string &basic,
                                    const std::string &version, const std::string &host,
                                    const std::string &extra = "")
{
    http_reply r;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return r;
    }
    std::string req = "GET " + target + " HTTP/" + version + "\r\n";
    if (!host.empty())
        req += "Host: " + host + "\r\n";
    if (!basic.empty())
        req += "Authorization: Basic " + basic + "\r\n";
    req += extra + "\r\n";
    (void)!write(fd, req.data(), req.size());
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        all.append(buf, (size_t)n);
    close(fd);
    size_t at = all.find("\r\n\r\n");
    r.head = all.substr(0, at);
    r.body = at == std::string::npos ? "" : all.substr(at + 4);
    return r;
}

#endif
