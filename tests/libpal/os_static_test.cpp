/* The statically linked executable: no dynamic loader and no name service.
 * Loads fail with the loader's refusal, names other than numeric addresses
 * and "localhost" fail with a logged error, numeric addresses always work.
 * Dynamic builds skip these cases. */
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include "common/log_capture.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/posix/addrinfo.h"
#include "libpal/os/posix/os_nodl.h"

namespace {

#if defined(ZLX_STATIC)
#define SKIP_UNLESS_STATIC()
#else
// GTEST_SKIP returns from the function it is expanded in, so this macro has to stand directly in a
// test body, ahead of the first call whose result depends on the static build.
#define SKIP_UNLESS_STATIC() GTEST_SKIP() << "only the static build lacks a dynamic loader"
#endif

// A null result is turned into "(null)", because building a std::string from a null pointer is
// undefined and would hide the failed comparison.
std::string text_of(const os_ipaddr &a)
{
    char buf[OS_IPADDR_CSTR_MAXN];
    const char *r = os_ipaddr_cstr(&a, buf, sizeof(buf));
    return r ? r : "(null)";
}

TEST(os_static, loader_refuses_every_load_and_says_so_once)
{
    SKIP_UNLESS_STATIC();
    // A null path asks dlopen for the running program itself, and even that is refused. The cast
    // gives the braced list one element type; a bare nullptr would not compile here.
    for (const char *path : {"libc.so.6", "/no/such/module.so", (const char *)nullptr}) {
        SCOPED_TRACE(path ? path : "(self)");
        EXPECT_EQ(dlopen(path, RTLD_NOW), nullptr);
        const char *e = dlerror();
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e, OS_NODL_ERROR);
        // Checking the literal as well as the macro makes a change of the message text show up
        // here.
        EXPECT_STREQ(e, "Dynamic loading not supported");
        EXPECT_EQ(dlerror(), nullptr); /* reported once */
    }
    // The loop has already consumed its last error, so the text read next can only come from this
    // dlsym call.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "malloc"), nullptr);
    EXPECT_STREQ(dlerror(), "Dynamic loading not supported");
}

TEST(os_static, numeric_addresses_and_localhost_resolve)
{
    SKIP_UNLESS_STATIC();
    struct {
        const char *name;
        uint8_t family;
        const char *want;
    } cases[] = {
        {"127.0.0.1", OS_AF_IPV4, "127.0.0.1:9514"},
        {"::1", OS_AF_IPV6, "[0000:0000:0000:0000:0000:0000:0000:0001]:9514"},
        {"::1", 0, "[0000:0000:0000:0000:0000:0000:0000:0001]:9514"},
        {"localhost", OS_AF_IPV4, "127.0.0.1:9514"},
        {"localhost", OS_AF_IPV6, "[0000:0000:0000:0000:0000:0000:0000:0001]:9514"},
        {"localhost", 0, "127.0.0.1:9514"},
    };
    log_capture cap;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " family " + std::to_string(c.family));
        os_ipaddr a;
        os_ipaddr_clear(&a);
        // Family 0 leaves the choice to the lookup: "::1" gives IPv6 by its form, while
        // "localhost" gives IPv4.
        if (c.family)
            os_ipaddr_family_set(&a, c.family);
        // The port is set before the lookup and expected in the text after it, so resolving must
        // fill in the address without resetting the port.
        os_ipaddr_port_set(&a, 9514);
        ASSERT_EQ(os_addrinfo_addr(c.name, &a), 1);
        EXPECT_EQ(text_of(a), c.want);
    }
    // The capture spans every case, so one logged line in any successful lookup fails the test.
    EXPECT_EQ(cap.size(), 0u) << cap.text();
}

TEST(os_static, other_names_fail_with_a_clear_error)
{
    SKIP_UNLESS_STATIC();
    log_capture cap;
    os_ipaddr a;
    os_ipaddr_clear(&a);
    os_ipaddr_port_set(&a, 80);
    EXPECT_EQ(os_addrinfo_addr("zlx-test.invalid", &a), 0);
    EXPECT_TRUE(cap.has("cannot resolve name zlx-test.invalid: name lookups are not available "
                        "in the static executable, use a numeric address"));
    /* A numeric address of the other family fails without that error. */
    cap.clear();
    os_ipaddr v6;
    os_ipaddr_clear(&v6);
    os_ipaddr_family_set(&v6, OS_AF_IPV6);
    EXPECT_EQ(os_addrinfo_addr("127.0.0.1", &v6), 0);
    EXPECT_FALSE(cap.has("name lookups are not available")) << cap.text();

    cap.clear();
    // A handle of 0 means the open failed, and the lookup error must reach the log through this
    // path too.
    EXPECT_EQ(os_udp_open("zlx-test.invalid", 9514), 0u);
    EXPECT_TRUE(cap.has("cannot resolve name zlx-test.invalid"));

    /* A connected UDP socket to a numeric address still opens. */
    os_udp u = os_udp_open("127.0.0.1", 9);
    EXPECT_NE(u, 0u);
    os_udp_close(u);

    cap.clear();
    char name[256];
    os_ipaddr lo;
    os_ipaddr_clear(&lo);
    ASSERT_EQ(os_ipaddr_set(&lo, "127.0.0.1", 0, 0), 1);
    EXPECT_EQ(os_addrinfo_name(&lo, name, sizeof(name)), nullptr);
    EXPECT_TRUE(cap.has("reverse name lookups are not available in the static executable"));
}

} // namespace
