/* net_fixture.h -- test helpers for the network library: loopback
 * addresses and small client sockets (waiting for a condition:
 * wait_until.h). */
#ifndef TESTS_LIBNET_NET_FIXTURE_H
#define TESTS_LIBNET_NET_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/wait_until.h"
#include "libnet/sock_event.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_socket.h"

namespace nettest {

inline os_ipaddr addr(const char *text, uint32_t port)
{
    os_ipaddr a;
    os_ipaddr_clear(&a);
    os_ipaddr_set(&a, text, (uint16_t)port, OS_AF_NONE);
    return a;
}

inline bool ipv6_loopback_usable()
{
    os_socket s = os_socket_init(OS_SOCK_UDP, OS_AF_IPV6);
    if (!s)
        return false;
    os_ipaddr a = addr("::1", 0);
    bool ok = os_socket_bind(s, &a) == 1;
    os_socket_exit(s);
    return ok;
}

/* The name the calling thread registered: its label "name_xxxx_tid" less
 * the suffix and the thread id. */
inline std::string thread_name()
{
    char buf[128] = "";
    os_thread_name_get(buf, sizeof(buf));
    std::string label = buf;
    for (int i = 0; i < 2; i++) {
        size_t cut = label.rfind('_');
        if (cut == std::string::npos)
            return "";
        label.resize(cut);
    }
    return label;
}

/* Sends one datagram from a fresh socket of the address's family. */
inline bool send_datagram(const char *host, uint32_t port, const std::string &data)
{
    os_ipaddr a = addr(host, port);
    os_socket s = os_socket_init(OS_SOCK_UDP, os_ipaddr_family(&a));
    if (!s)
        return false;
    bool ok = os_socket_usend(s, &a, data.data(), data.size()) == (int64_t)data.size();
    os_socket_exit(s);
    return ok;
}

/* A connected TCP client, or 0. */
inline os_socket tcp_connect(const char *host, uint32_t port)
{
    os_ipaddr a = addr(host, port);
    os_socket s = os_socket_init(OS_SOCK_TCP, os_ipaddr_family(&a));
    if (!s)
        return 0;
    int rc = os_socket_connect(s, &a);
    if (rc == 0 && os_sock_wait(s, OS_SOCK_WAIT_WRITE, 2000) == OS_SOCK_WAIT_WRITE)
        rc = 1;
    if (rc != 1) {
        os_socket_exit(s);
        return 0;
    }
    return s;
}

/* Every test runs with the event thread started and ends with it freed. */
class NetEnv : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sock_env_init(), 0); }
    void TearDown() override { sock_env_exit(); }
};

} // namespace nettest

#endif
