/* httpd_fixture.h -- a test HTTP server on a loopback port: the event
 * thread's TCP server accepts, a thread per connection reads, processes
 * and frees the request; raw clients send bytes and read the whole reply. */
#ifndef TESTS_LIBHTTPD_HTTPD_FIXTURE_H
#define TESTS_LIBHTTPD_HTTPD_FIXTURE_H

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libhttpd/api/httpd.h"
#include "libnet/net_fixture.h"
#include "libnet/sock_srv.h"

namespace httpdtest {

/* Sends request and reads until the server closes (at most limit_ms
 * without a byte). With half_close the client ends its sending side after
 * the request, as "nc -q" and some HTTP/1.0 clients do. */
inline std::string exchange(uint32_t port, const std::string &request, int limit_ms = 5000,
                            bool half_close = false)
{
    os_socket c = nettest::tcp_connect("127.0.0.1", port);
    if (!c)
        return "<no connection>";
    if (!request.empty() && !os_sock_send_all(c, request.data(), request.size())) {
        os_socket_exit(c);
        return "<send failed>";
    }
    if (half_close)
        os_socket_kill(c, 1);
    std::string out;
    char buf[4096];
    for (;;) {
        if (os_sock_wait(c, OS_SOCK_WAIT_READ, limit_ms) <= 0)
            break;
        int64_t n = os_socket_recv(c, buf, sizeof(buf));
        if (n <= 0)
            break; /* readable and empty: the server closed */
        out.append(buf, (size_t)n);
    }
    os_socket_exit(c);
    return out;
}

/* The reply with its Date line checked and replaced by "Date: *". */
inline std::string mask_dates(const std::string &reply)
{
    static const std::regex date("(Date|Last-Modified): [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} "
                                 "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
    return std::regex_replace(reply, date, "$1: *\r\n");
}

/* The header block every default reply carries, for a status. */
inline std::string head(const std::string &status, const std::string &extra = "",
                        const std::string &type = "text/html")
{
    return "HTTP/1.1 " + status + "\r\nServer: KOVRA Http Server\r\n" + extra +
           "Date: *\r\nConnection: close\r\nContent-Type: " + type +
           "\r\nCache-Control: no-store, must-revalidate\r\nExpires: 0\r\nPragma: no-cache\r\n";
}

class HttpdServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(sock_env_init(), 0);
        srv = httpdCreateServer();
        ASSERT_NE(srv, nullptr);
        sock_tcp_srv_cfg cfg = {"httpd_test", 1, 0, 0, 64, on_accept, NULL, 0, this};
        listener = sock_tcp_server("127.0.0.1", 0, &cfg);
        ASSERT_NE(listener, nullptr);
        port = cfg.bind_port;
    }
    void TearDown() override
    {
        sock_server_close(listener);
        {
            std::lock_guard<std::mutex> g(mu);
            for (auto &t : threads)
                t.join();
            threads.clear();
        }
        httpdFreeServer(srv);
        sock_env_exit();
    }
    static int on_accept(os_socket sock, os_ipaddr *, void *arg)
    {
        HttpdServer *self = (HttpdServer *)arg;
        std::lock_guard<std::mutex> g(self->mu);
        self->threads.emplace_back([self, sock] { self->serve(sock); });
        return 0;
    }
    void serve(os_socket sock)
    {
        httpd_request *r = httpdAccpetConnection(sock, srv);
        if (!r)
            return;
        if (httpdReadRequest(srv, r) == 0)
            httpdProcessRequest(srv, r);
        httpdFreeRequest(r);
    }
    /* One exchange; the threads that served it have ended when it returns,
     * so the test may change the server or read its fields afterwards. The
     * mutex, taken here and by the accept, orders what the test set up
     * before the request for ThreadSanitizer (it does not see the socket). */
    std::string get(const std::string &request, bool half_close = false)
    {
        {
            std::lock_guard<std::mutex> g(mu);
        }
        std::string reply = mask_dates(exchange(port, request, 5000, half_close));
        join_served();
        return reply;
    }
    void join_served()
    {
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> g(mu);
            done.swap(threads);
        }
        for (auto &t : done)
            t.join();
    }

    httpd *srv = nullptr;
    sock_srv *listener = nullptr;
    uint32_t port = 0;
    std::mutex mu;
    std::vector<std::thread> threads;
};

} // namespace httpdtest

#endif
