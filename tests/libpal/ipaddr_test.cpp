/*
 * Exercises address values from text to value and back, then through comparison, conversion,
 * socket addresses and name lookup. Most tests build a value with make, or with os_ipaddr_clear
 * and setters, and compare the printed text. The family field also carries the OS_IPADDR_SET bit
 * once an address is present, so a value can have a family and a port but no address, and many
 * checks turn on that difference. Refused calls are observed through their return value and the
 * assert text in a log_capture. The lookup and hardware address tests at the end depend on the
 * machine, so they accept some missing results.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "common/log_capture.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/os_mac.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/posix/addrinfo.h"

namespace {

// The scope appears in the text for link-local addresses only, so tests that need it for a global
// address read the field itself.
std::string v6text(const os_ipv6 &v)
{
    char buf[OS_IPV6_CSTR_MAXN];
    return os_ipv6_cstr(&v, buf, sizeof(buf));
}

// Stands in "(null)" for a refused print, because building a std::string from a null pointer is
// undefined.
std::string addr_text(const os_ipaddr &a)
{
    char buf[OS_IPADDR_CSTR_MAXN];
    const char *r = os_ipaddr_cstr(&a, buf, sizeof(buf));
    return r ? r : "(null)";
}

// Clears the value before setting it, so nothing from uninitialised memory can reach a later
// memcmp or port check. Family 0 lets the text decide between IPv4 and IPv6. A failed parse is
// reported with EXPECT, as ASSERT cannot leave a function that returns a value.
os_ipaddr make(const char *text, uint16_t port, int family = 0)
{
    os_ipaddr a;
    os_ipaddr_clear(&a);
    EXPECT_EQ(os_ipaddr_set(&a, text, port, family), 1) << text;
    return a;
}

} // namespace

TEST(ipaddr_ipv4, parse_table)
{
    struct {
        const char *text;
        int ok;
        const char *stored; /* the destination afterwards (from 9.9.9.9) */
    } cases[] = {
        {"1.2.3.4", 1, "1.2.3.4"},
        {"255.255.255.255", 1, "255.255.255.255"},
        {"1..3.4", 1, "1.0.3.4"},
        {"...", 1, "0.0.0.0"},
        {"1.2.3", 0, "1.2.3.9"},     /* parts gathered so far are stored */
        {"1.2.3.256", 0, "1.2.3.9"}, /* a part reaching 256 fails */
        {"1.2.3.4.5", 0, "1.2.3.4"},
        {"1.2.3.4x", 0, "1.2.3.9"},
        {"", 0, "0.9.9.9"},           /* one empty part */
        {" 1.2.3.4", 0, "9.9.9.9"},
    };
    for (const auto &c : cases) {
        os_ipv4 v = {{9, 9, 9, 9}};
        char buf[OS_IPV4_CSTR_MAXN];
        EXPECT_EQ(os_ipv4_cstr_set(&v, c.text), c.ok) << c.text;
        EXPECT_STREQ(os_ipv4_cstr(&v, buf, sizeof(buf)), c.stored) << c.text;
    }
}

TEST(ipaddr_ipv6, parse_table)
{
    struct {
        const char *text;
        const char *want; /* full text, NULL: rejected */
    } cases[] = {
        {"::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
        {"::", "0000:0000:0000:0000:0000:0000:0000:0000"},
        {"1::", "0001:0000:0000:0000:0000:0000:0000:0000"},
        {"fe80::1%2", "fe80:0000:0000:0000:0000:0000:0000:0001%2"},
        {"FE80::ABCD%eth0", "fe80:0000:0000:0000:0000:0000:0000:abcd%0"},
        {"ff02::1%7", "ff02:0000:0000:0000:0000:0000:0000:0001%7"},
        {"2001:db8::1%5", "2001:0db8:0000:0000:0000:0000:0000:0001"}, /* scope kept, not printed */
        {"::ffff:10.1.2.3", "0000:0000:0000:0000:0000:ffff:0a01:0203"},
        {"::FFFF:10.1.2.3", "0000:0000:0000:0000:0000:ffff:0a01:0203"},
        {"::1.2.3.4", "0000:0000:0000:0000:0000:0000:0102:0304"},
        {"1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008"},
        {"1:2:3:4:5:6:7:", "0001:0002:0003:0004:0005:0006:0007:0000"},
        {"1:2:3:4:5:6:7::", "0001:0002:0003:0004:0005:0006:0007:0000"},
        {"::2:3:4:5:6:7:8", "0000:0002:0003:0004:0005:0006:0007:0008"},
        {"1:0002::00ff", "0001:0002:0000:0000:0000:0000:0000:00ff"},
        {":::1", NULL},
        {"1:2:3:4:5:6:7:8:9", NULL},
        {"12345::", NULL},
        {"::12345", NULL},
        {"1::12345%2", NULL},
        {"1::2::3", NULL},
        {"1:2:3:4:5:6:7:8::", NULL},   /* "::" standing for no group */
        {"::1:2:3:4:5:6:7:8", NULL},
        {"1:2:3:4:5:6:7", NULL},       /* seven groups */
        {":1:2:3:4:5:6:7", NULL},
        {"fe80::1%", NULL},            /* empty scope */
        {"1::g", NULL},
        {"1.2.3.4", NULL},
        {"", NULL},
    };
    for (const auto &c : cases) {
        os_ipv6 v;
        // A recognisable fill makes a partial write visible. Unlike the IPv4 parser above, this
        // one must leave the destination untouched when it fails.
        memset(&v, 0xAB, sizeof(v));
        os_ipv6 before = v;
        int ok = os_ipv6_cstr_set(&v, c.text);
        EXPECT_EQ(ok, c.want ? 1 : 0) << c.text;
        if (c.want)
            EXPECT_EQ(v6text(v), c.want) << c.text;
        else
            EXPECT_EQ(memcmp(&v, &before, sizeof(v)), 0) << c.text << ": changed on failure";
    }
    os_ipv6 v;
    ASSERT_EQ(os_ipv6_cstr_set(&v, "2001:db8::1%5"), 1);
    // The table shows this scope missing from the text; here it is shown to be stored all the
    // same.
    EXPECT_EQ(v.scope, 5u);
}

TEST(ipaddr_ipv6, classes_and_equality)
{
    // The scope takes part in the comparison just for link-local unicast and link-local multicast,
    // where the same address on two interfaces means two different hosts or groups.
    struct {
        const char *a, *b;
        int equal;
    } cases[] = {
        {"fe80::1%1", "fe80::1%2", 0},       /* link-local: scope counts */
        {"fe80::1%2", "fe80::1%2", 1},
        {"ff02::1%1", "ff02::1%3", 0},       /* link-local multicast too */
        {"2001:db8::1%1", "2001:db8::1%2", 1}, /* global: scope ignored */
        {"ff05::1%1", "ff05::1%2", 1},
        {"::1", "::2", 0},
    };
    for (const auto &c : cases) {
        os_ipv6 a, b;
        ASSERT_TRUE(os_ipv6_cstr_set(&a, c.a) && os_ipv6_cstr_set(&b, c.b));
        EXPECT_EQ(os_ipv6_is_equal(&a, &b), c.equal) << c.a << " vs " << c.b;
    }
    os_ipv6 v;
    // Link-local is fe80::/10, so febf is the last first group inside and fec0 the first one
    // outside.
    os_ipv6_cstr_set(&v, "febf::1");
    EXPECT_TRUE(os_ipv6_is_linklocal(&v));
    os_ipv6_cstr_set(&v, "fec0::1");
    EXPECT_FALSE(os_ipv6_is_linklocal(&v));
    // In ff12 the flag digit is 1 and the scope digit 2. The link-local test must look at the
    // scope digit alone.
    os_ipv6_cstr_set(&v, "ff12::1");
    EXPECT_TRUE(os_ipv6_is_multicast(&v) && os_ipv6_is_mc_linklocal(&v));
    // A scope does not stop the all-zero address from being the wildcard.
    os_ipv6_cstr_set(&v, "::%3");
    EXPECT_TRUE(os_ipv6_is_any(&v));
}

TEST(ipaddr_value, text_with_port)
{
    os_ipaddr a;
    os_ipaddr_clear(&a);
    // A cleared value has family 0 and still prints with a port in IPv4 form, whereas
    // os_ipaddr_ip_cstr returns null for it further down.
    EXPECT_EQ(addr_text(a), "0.0.0.0:0");
    os_ipaddr_port_set(&a, 80);
    EXPECT_EQ(addr_text(a), "0.0.0.0:80");

    // Three forms of one value: with port, host without port, and bare address. IPv6 gets brackets
    // in the first two, which keep the port's colon apart from the address, and none in the last.
    struct {
        const char *text;
        uint16_t port;
        const char *with_port, *host, *ip;
    } cases[] = {
        {"10.0.0.1", 514, "10.0.0.1:514", "10.0.0.1", "10.0.0.1"},
        {"fe80::1%2", 9514, "[fe80:0000:0000:0000:0000:0000:0000:0001%2]:9514",
         "[fe80:0000:0000:0000:0000:0000:0000:0001%2]", "fe80:0000:0000:0000:0000:0000:0000:0001%2"},
        {"::1", 1, "[0000:0000:0000:0000:0000:0000:0000:0001]:1",
         "[0000:0000:0000:0000:0000:0000:0000:0001]", "0000:0000:0000:0000:0000:0000:0000:0001"},
    };
    for (const auto &c : cases) {
        os_ipaddr v = make(c.text, c.port);
        char buf[OS_IPADDR_CSTR_MAXN];
        EXPECT_EQ(addr_text(v), c.with_port);
        EXPECT_STREQ(os_ipaddr_host_cstr(&v, buf, sizeof(buf)), c.host);
        EXPECT_STREQ(os_ipaddr_ip_cstr(&v, buf, sizeof(buf)), c.ip);
    }

    /* Texts of values without an address, by family. */
    char buf[OS_IPADDR_CSTR_MAXN];
    os_ipaddr e;
    os_ipaddr_clear(&e);
    EXPECT_EQ(os_ipaddr_ip_cstr(&e, buf, sizeof(buf)), nullptr); /* family 0 */
    os_ipaddr_family_set(&e, OS_AF_IPV6);
    // Without an address the short "::" is printed, not the eight full groups used for a real IPv6
    // value.
    EXPECT_STREQ(os_ipaddr_ip_cstr(&e, buf, sizeof(buf)), "::");
    os_ipaddr_family_set(&e, OS_AF_IPV4);
    EXPECT_STREQ(os_ipaddr_ip_cstr(&e, buf, sizeof(buf)), "0.0.0.0");

    /* Buffers: 79 bytes are refused for the text with port; a short bare
     * buffer is reported and cut. */
    log_capture cap;
    os_ipaddr v = make("10.0.0.1", 514);
    char small[79];
    EXPECT_EQ(os_ipaddr_cstr(&v, small, sizeof(small)), nullptr);
    EXPECT_TRUE(cap.has("expr[ipaddr && data && maxn >= OS_IPADDR_CSTR_MAXN]: assert failed"));
    char tiny[6];
    EXPECT_STREQ(os_ipaddr_ip_cstr(&v, tiny, sizeof(tiny)), "10.0.");
    EXPECT_TRUE(cap.has("expr[maxn >= OS_IPV4_CSTR_MAXN]: assert failed"));
}

TEST(ipaddr_value, unix_addresses)
{
    os_ipaddr a;
    os_ipaddr_clear(&a);
    EXPECT_EQ(os_ipaddr_set(&a, "x.sock", 80, OS_AF_UNIX), 1);
    // A unix address has no port, so the 80 passed in is dropped.
    EXPECT_EQ(a.port, 0);
    // This is OS_AF_UNIX together with the OS_IPADDR_SET bit.
    EXPECT_EQ(a.family, 0x83);
    EXPECT_EQ(addr_text(a), "x.sock");
    EXPECT_EQ(os_ipaddr_ip_is_any(&a), 0);

    /* A path of 107 characters fits; 108 is cut and reported. */
    std::string p107(107, 'p'), p108(108, 'q');
    EXPECT_EQ(os_ipaddr_unix_set_cstr(&a, p107.c_str(), OS_UNIXADDR_PATH), 1);
    EXPECT_EQ(std::string(a.u.unixaddr.path), p107);
    // The setter returns 0 yet has stored the cut path and the new kind, so a caller must check
    // the result before using the value.
    EXPECT_EQ(os_ipaddr_unix_set_cstr(&a, p108.c_str(), OS_UNIXADDR_ABSTRACT), 0);
    EXPECT_EQ(std::string(a.u.unixaddr.path), p108.substr(0, 107));
    EXPECT_EQ(a.u.unixaddr.kind, OS_UNIXADDR_ABSTRACT);
    /* The text with port of a long path is cut to the 80-byte buffer. */
    EXPECT_EQ(addr_text(a), p108.substr(0, 79));
    /* ...and a parse that does not fit leaves the value alone. */
    os_ipaddr before = a;
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, p108.c_str(), OS_AF_UNIX), 0);
    EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0);

    /* Equality compares paths, not kinds. */
    os_ipaddr b;
    os_ipaddr_clear(&b);
    os_ipaddr_unix_set_cstr(&a, "/run/x", OS_UNIXADDR_PATH);
    os_ipaddr_unix_set_cstr(&b, "/run/x", OS_UNIXADDR_ABSTRACT);
    // One is a path and the other an abstract name, which the comparison does not look at.
    EXPECT_EQ(os_ipaddr_ip_is_equal(&a, &b), 1);
    os_ipaddr c = make("10.0.0.1", 1);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&a, &c), 0);
}

TEST(ipaddr_value, equality_across_families)
{
    struct {
        const char *a, *b;
        int equal;
    } cases[] = {
        {"10.0.0.1", "::ffff:10.0.0.1", 1},
        {"::ffff:10.0.0.1", "10.0.0.1", 1},
        {"::1", "0.0.0.1", 0},
        {"10.0.0.1", "10.0.0.2", 0},
        {"fe80::1%1", "fe80::1%2", 0},
        {"2001:db8::1%1", "2001:db8::1%2", 1},
    };
    for (const auto &c : cases) {
        os_ipaddr a = make(c.a, 1), b = make(c.b, 2); /* ports are not compared */
        EXPECT_EQ(os_ipaddr_ip_is_equal(&a, &b), c.equal) << c.a << " vs " << c.b;
    }
    os_ipaddr e1, e2, s = make("1.2.3.4", 0);
    os_ipaddr_clear(&e1);
    os_ipaddr_clear(&e2);
    os_ipaddr_family_set(&e2, OS_AF_IPV6);
    // Two values without an address are equal even though their families differ; one without and
    // one with an address are not.
    EXPECT_EQ(os_ipaddr_ip_is_equal(&e1, &e2), 1);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&e1, &s), 0);
}

TEST(ipaddr_value, parse_family_and_failure)
{
    os_ipaddr a = make("1.2.3.4", 99);
    os_ipaddr before = a;
    /* Family 0 tries IPv4 then IPv6; a failure leaves the value unchanged
     * (no partial IPv4 bytes). */
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "5.6.7", 0), 0);
    EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "5.6.7", OS_AF_IPV4), 0);
    EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "::2", 0), 1);
    EXPECT_EQ(a.family, OS_AF_IPV6 | OS_IPADDR_SET);
    // Parsing replaces family and address but leaves the port as it was.
    EXPECT_EQ(a.port, 99);
    // A given family is binding: IPv4 text is refused for IPv6 and not turned into a mapped
    // address.
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "1.2.3.4", OS_AF_IPV6), 0);
    /* A NULL text sets the family and drops the address. */
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, NULL, OS_AF_IPV4), 1);
    EXPECT_EQ(a.family, OS_AF_IPV4);
    EXPECT_EQ(os_ipaddr_is_empty(&a), 1);
    // A value with an IPv4 family but no address counts as the wildcard.
    EXPECT_EQ(os_ipaddr_ip_is_any(&a), 1);
}

TEST(ipaddr_value, copy_keeps_the_destination_address_for_an_empty_source)
{
    os_ipaddr dst = make("10.0.0.1", 1);
    os_ipaddr src;
    os_ipaddr_clear(&src);
    os_ipaddr_family_set(&src, OS_AF_IPV4);
    os_ipaddr_port_set(&src, 77);
    os_ipaddr_copy(&dst, &src);
    EXPECT_EQ(addr_text(dst), "10.0.0.1:77");

    os_ipaddr v6 = make("fe80::9%3", 5);
    // A source that does have an address replaces family, address, scope and port together.
    os_ipaddr_copy(&dst, &v6);
    EXPECT_EQ(addr_text(dst), "[fe80:0000:0000:0000:0000:0000:0000:0009%3]:5");
    os_ipaddr v4 = make("1.2.3.4", 6);
    os_ipaddr_copy(&dst, &v4);
    EXPECT_EQ(addr_text(dst), "1.2.3.4:6");
}

TEST(ipaddr_value, conversions_in_place)
{
    os_ipaddr a = make("10.1.2.3", 7);
    os_ipv6 *v6 = os_ipaddr_ipv6(&a);
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(os_ipaddr_family(&a), OS_AF_IPV6);
    EXPECT_EQ(addr_text(a), "[0000:0000:0000:0000:0000:ffff:0a01:0203]:7");
    os_ipv4 *v4 = os_ipaddr_ipv4(&a);
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(addr_text(a), "10.1.2.3:7");

    os_ipaddr g = make("2001:db8::1", 7);
    // This address is not a mapped one, so there is no IPv4 form; the failed conversion must leave
    // the value as IPv6.
    EXPECT_EQ(os_ipaddr_ipv4(&g), nullptr);
    EXPECT_EQ(os_ipaddr_family(&g), OS_AF_IPV6);

    os_ipaddr e;
    os_ipaddr_clear(&e);
    EXPECT_EQ(os_ipaddr_ipv4(&e), nullptr);
    EXPECT_EQ(os_ipaddr_ipv6(&e), nullptr);

    os_ipv4 m;
    os_ipv6 mapped;
    os_ipv4 src = {{192, 168, 0, 1}};
    EXPECT_EQ(os_ipaddr_ipv4_to_ipv6(&src, &mapped), 1);
    EXPECT_EQ(v6text(mapped), "0000:0000:0000:0000:0000:ffff:c0a8:0001");
    EXPECT_EQ(os_ipaddr_ipv6_to_ipv4(&mapped, &m), 1);
    EXPECT_EQ(memcmp(m.addr, src.addr, 4), 0);
    // A mapped address has bytes 0 to 9 zero and bytes 10 and 11 set to ff. One nonzero byte in
    // front is enough to refuse the conversion.
    mapped.addr[9] = 1;
    EXPECT_EQ(os_ipaddr_ipv6_to_ipv4(&mapped, &m), 0);
}

TEST(ipaddr_value, family_changes)
{
    log_capture cap;
    os_ipaddr a = make("10.0.0.1", 3);
    os_ipaddr_family_set(&a, OS_AF_IPV6);
    EXPECT_EQ(addr_text(a), "[0000:0000:0000:0000:0000:ffff:0a00:0001]:3");
    os_ipaddr_family_set(&a, OS_AF_IPV4); /* mapped: back to its IPv4 form */
    EXPECT_EQ(addr_text(a), "10.0.0.1:3");

    /* A global IPv6 address has no IPv4 form: the address is dropped rather
     * than reinterpreted. */
    os_ipaddr g = make("2001:db8::1", 3);
    os_ipaddr_family_set(&g, OS_AF_IPV4);
    EXPECT_EQ(g.family, OS_AF_IPV4);
    EXPECT_EQ(addr_text(g), "0.0.0.0:3");

    os_ipaddr u;
    os_ipaddr_clear(&u);
    os_ipaddr_unix_set_cstr(&u, "/tmp/s", 0);
    // Empties the log so that the assert found below can come only from the family change on the
    // unix address. That change is refused and the value keeps its family.
    cap.clear();
    os_ipaddr_family_set(&u, OS_AF_IPV4);
    EXPECT_EQ(u.family, OS_AF_UNIX | OS_IPADDR_SET);
    EXPECT_TRUE(cap.has("assert failed")) << cap.text();

    os_ipaddr z = make("1.2.3.4", 3);
    os_ipaddr_family_set(&z, 0);
    // Family 0 also removes the OS_IPADDR_SET bit, so no address remains.
    EXPECT_EQ(z.family, 0);

    /* Setters. */
    os_ipaddr s;
    os_ipaddr_clear(&s);
    os_ipv4 v4 = {{1, 2, 3, 4}};
    os_ipaddr_ipv4_set(&s, &v4);
    EXPECT_EQ(s.family, OS_AF_IPV4 | OS_IPADDR_SET);
    // A null address drops the stored one but keeps the family.
    os_ipaddr_ipv4_set(&s, NULL);
    EXPECT_EQ(s.family, OS_AF_IPV4);
    os_ipaddr other = make("fe80::1%4", 9);
    os_ipaddr_port_set(&s, 12);
    // Takes family, address and scope from the other value but not its port, so 12 stays and 9 is
    // ignored. The null call after it drops the address and leaves the IPv6 family.
    os_ipaddr_ip_set(&s, &other);
    EXPECT_EQ(addr_text(s), "[fe80:0000:0000:0000:0000:0000:0000:0001%4]:12");
    os_ipaddr_ip_set(&s, NULL);
    EXPECT_EQ(os_ipaddr_is_empty(&s), 1);
    EXPECT_EQ(os_ipaddr_family(&s), OS_AF_IPV6);
}

/* The one loopback test: 127.0.0.0/8, ::1 and 127.x mapped into IPv6 are
 * loopback, as text and as a value; neighbours of each are not. */
TEST(ipaddr_value, loopback)
{
    struct row {
        const char *text;
        int loopback;
    };
    const row rows[] = {
        {"127.0.0.1", 1},
        {"127.255.255.254", 1},
        {"127.1.2.3", 1},
        {"::1", 1},
        {"0:0:0:0:0:0:0:1", 1},
        {"::ffff:127.0.0.1", 1},
        {"::FFFF:127.9.8.7", 1},
        {"0:0:0:0:0:ffff:7f00:1", 1},
        {"128.0.0.1", 0},
        {"126.255.255.255", 0},
        {"10.0.0.1", 0},
        {"0.0.0.0", 0},
        {"::", 0},
        {"::2", 0},
        {"1::1", 0},
        {"::ffff:10.0.0.1", 0},
        {"::127.0.0.1", 0},    /* IPv4-compatible, not mapped */
        {"fe80::1", 0},
        {"localhost", 0},
        {"", 0},
        {"127.0.0.1:80", 0},
        {"[::1]", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(os_ipaddr_ip_cstr_is_loopback(r.text), r.loopback);
        os_ipaddr a;
        os_ipaddr_clear(&a);
        // Texts that do not parse, such as "localhost" or "[::1]", have no value to test and are
        // covered by the text check alone.
        if (os_ipaddr_ip_cstr_set(&a, r.text, OS_AF_NONE)) {
            EXPECT_EQ(os_ipaddr_ip_is_loopback(&a), r.loopback);
        }
    }

    /* A value without an address and a unix path are not loopback. */
    os_ipaddr a;
    os_ipaddr_clear(&a);
    EXPECT_EQ(os_ipaddr_ip_is_loopback(&a), 0);
    // Sets the family without the OS_IPADDR_SET bit, so there is still no address to compare.
    a.family = OS_AF_IPV4;
    EXPECT_EQ(os_ipaddr_ip_is_loopback(&a), 0);
    // The path contains a loopback address as text, which must not be mistaken for one.
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&a, "/tmp/127.0.0.1", OS_UNIXADDR_PATH), 1);
    EXPECT_EQ(os_ipaddr_ip_is_loopback(&a), 0);
}

TEST(ipaddr_value, null_arguments_are_reported)
{
    log_capture cap;
    // Two null pointers are reported and count as unequal, so the check must come before the
    // values are compared.
    EXPECT_EQ(os_ipaddr_ip_is_equal(NULL, NULL), 0);
    EXPECT_TRUE(cap.has("expr[ipaddr && other]: assert failed")) << cap.text();
    EXPECT_EQ(os_ipv6_cstr_set(NULL, "::1"), 0);
    EXPECT_TRUE(cap.has("expr[ipv6 && cstr]: assert failed")) << cap.text();
    os_ipaddr_clear(NULL);
    EXPECT_TRUE(cap.has("expr[ipaddr]: assert failed"));
}

TEST(ipaddr_sockaddr, save_and_load_round_trips)
{
    /* IPv4 */
    struct sockaddr_storage ss, out;
    // The memcmp below covers all 16 bytes including the unused tail of sockaddr_in, so that tail
    // has to be zero here. out is not cleared, which means the load itself must write the tail.
    memset(&ss, 0, sizeof(ss));
    auto *a4 = (struct sockaddr_in *)&ss;
    a4->sin_family = AF_INET;
    a4->sin_port = htons(514);
    inet_pton(AF_INET, "10.0.0.1", &a4->sin_addr);
    os_ipaddr a;
    // The return value is the size of the socket address for the family: 16 for IPv4, 28 for IPv6,
    // 110 for unix.
    EXPECT_EQ(os_sockaddr_save(&a, (struct sockaddr *)&ss), 16);
    EXPECT_EQ(addr_text(a), "10.0.0.1:514");
    EXPECT_EQ(os_sockaddr_load((struct sockaddr *)&out, &a), 16);
    EXPECT_EQ(memcmp(&ss, &out, 16), 0);

    /* IPv6: the scope survives for link-local, global addresses get 0. */
    struct {
        const char *text;
        uint32_t scope_in, scope_kept;
    } v6cases[] = {{"fe80::1", 3, 3}, {"ff02::1", 4, 4}, {"2001:db8::1", 3, 0}};
    for (const auto &c : v6cases) {
        memset(&ss, 0, sizeof(ss));
        auto *a6 = (struct sockaddr_in6 *)&ss;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(9514);
        a6->sin6_scope_id = c.scope_in;
        inet_pton(AF_INET6, c.text, &a6->sin6_addr);
        EXPECT_EQ(os_sockaddr_save(&a, (struct sockaddr *)&ss), 28);
        // Scope 3 is kept for fe80::1 but saved as 0 for 2001:db8::1, and the load then writes the
        // kept value.
        EXPECT_EQ(a.u.ipv6.scope, c.scope_kept) << c.text;
        EXPECT_EQ(os_sockaddr_load((struct sockaddr *)&out, &a), 28);
        EXPECT_EQ(((struct sockaddr_in6 *)&out)->sin6_scope_id, c.scope_kept) << c.text;
        EXPECT_EQ(memcmp(&((struct sockaddr_in6 *)&out)->sin6_addr, &a6->sin6_addr, 16), 0);
        EXPECT_EQ(((struct sockaddr_in6 *)&out)->sin6_port, htons(9514));
    }

    /* Abstract unix name: NUL + "name", 110 bytes both ways. */
    memset(&ss, 0, sizeof(ss));
    auto *au = (struct sockaddr_un *)&ss;
    au->sun_family = AF_UNIX;
    // The first byte of sun_path stays NUL from the memset, which marks the name as abstract. The
    // saved path leaves that byte out and the load puts it back.
    memcpy(au->sun_path + 1, "name", 4);
    EXPECT_EQ(os_sockaddr_save(&a, (struct sockaddr *)&ss), 110);
    EXPECT_EQ(a.u.unixaddr.kind, OS_UNIXADDR_ABSTRACT);
    EXPECT_STREQ(a.u.unixaddr.path, "name");
    EXPECT_EQ(os_sockaddr_load((struct sockaddr *)&out, &a), 110);
    // Two bytes of family and 108 of path: the load must also zero the rest of the path for this
    // to match.
    EXPECT_EQ(memcmp(&ss, &out, 110), 0);

    /* A path. */
    memset(&ss, 0, sizeof(ss));
    strcpy(au->sun_path, "/tmp/x.sock");
    au->sun_family = AF_UNIX;
    EXPECT_EQ(os_sockaddr_save(&a, (struct sockaddr *)&ss), 110);
    EXPECT_EQ(a.u.unixaddr.kind, OS_UNIXADDR_PATH);
    EXPECT_EQ(addr_text(a), "/tmp/x.sock");
    EXPECT_EQ(os_sockaddr_load((struct sockaddr *)&out, &a), 110);
    EXPECT_EQ(memcmp(&ss, &out, 110), 0);
}

TEST(ipaddr_sockaddr, limits_and_wildcards)
{
    log_capture cap;
    struct sockaddr_storage ss, out;
    auto *au = (struct sockaddr_un *)&ss;
    os_ipaddr a;

    // Fills the path completely, so a search for its end must stop at the field's size.
    memset(&ss, 'x', sizeof(ss));
    au->sun_family = AF_UNIX; /* 108 path bytes without a NUL */
    EXPECT_EQ(os_sockaddr_save(&a, (struct sockaddr *)&ss), 0);
    EXPECT_TRUE(cap.has("expr[n < sizeof(addru->sun_path)]: assert failed"));
    // With the first byte taken as the abstract mark, 107 bytes remain and none of them is a NUL.
    // The name is refused because the value's own path needs room for one.
    au->sun_path[0] = '\0'; /* an abstract name of 107 bytes */
    EXPECT_EQ(os_sockaddr_save(&a, (struct sockaddr *)&ss), 0);
    EXPECT_TRUE(cap.has("expr[n < sizeof(addru->sun_path) - 1]: assert failed"));

    memset(&ss, 0, sizeof(ss));
    ss.ss_family = AF_APPLETALK;
    EXPECT_EQ(os_sockaddr_save(&a, (struct sockaddr *)&ss), 0);
    EXPECT_TRUE(cap.has("expr[0]: assert failed"));

    /* A value without address loads as the family's wildcard. */
    os_ipaddr e;
    os_ipaddr_clear(&e);
    os_ipaddr_family_set(&e, OS_AF_IPV6);
    os_ipaddr_port_set(&e, 53);
    EXPECT_EQ(os_sockaddr_load((struct sockaddr *)&out, &e), 28);
    auto *o6 = (struct sockaddr_in6 *)&out;
    EXPECT_EQ(memcmp(&o6->sin6_addr, &in6addr_any, 16), 0);
    EXPECT_EQ(ntohs(o6->sin6_port), 53);
    os_ipaddr_clear(&e);
    // The unknown family above has already logged the same assert text, so without this the last
    // check would pass on the old message.
    cap.clear();
    EXPECT_EQ(os_sockaddr_load((struct sockaddr *)&out, &e), 0); /* family 0 */
    EXPECT_TRUE(cap.has("expr[0]: assert failed"));
}

TEST(ipaddr_lookup, localhost_keeps_the_port)
{
    os_ipaddr a;
    os_ipaddr_clear(&a);
    // The family limits the lookup to IPv4; otherwise localhost could also resolve to ::1. The
    // result replaces the address and leaves port 9514 in place.
    os_ipaddr_family_set(&a, OS_AF_IPV4);
    os_ipaddr_port_set(&a, 9514);
    ASSERT_EQ(os_addrinfo_addr("localhost", &a), 1);
    EXPECT_EQ(addr_text(a), "127.0.0.1:9514");

    os_ipaddr n = make("127.0.0.1", 0);
    ASSERT_EQ(os_addrinfo_addr("127.0.0.1", &n), 1);
    EXPECT_EQ(addr_text(n), "127.0.0.1:0");

    /* Failures that the resolver decides without asking the network. */
    os_ipaddr v6;
    os_ipaddr_clear(&v6);
    os_ipaddr_family_set(&v6, OS_AF_IPV6);
    // A numeric IPv4 address does not satisfy a request for IPv6, and it is not turned into a
    // mapped one.
    EXPECT_EQ(os_addrinfo_addr("127.0.0.1", &v6), 0);
    EXPECT_EQ(os_addrinfo_addr("", &a), 0);

    char name[256];
    os_ipaddr lo = make("127.0.0.1", 0);
    const char *r = os_addrinfo_name(&lo, name, sizeof(name));
    // A missing reverse name is accepted, since that depends on how the machine is set up; a name
    // that is returned must not be empty.
    if (r) { /* /etc/hosts names the loopback address on most machines */
        EXPECT_GT(strlen(r), 0u);
    }
    log_capture cap;
    os_ipaddr none;
    os_ipaddr_clear(&none); /* family 0 has no socket address */
    EXPECT_EQ(os_addrinfo_name(&none, name, sizeof(name)), nullptr);
}

TEST(ipaddr_mac, list_holds_only_real_addresses)
{
    array_u64 *l = os_mac_get_all();
    if (!l)
        GTEST_SKIP() << "no interface list on this machine";
    for (uint64_t i = 0; i < l->n; i++) {
        // Above 0xFFFFFF means that the upper three of the six bytes are not all zero, which also
        // rules out the all-zero address of a loopback interface. Below 1 << 48 means the value
        // fits in six bytes.
        EXPECT_GT(l->p[i], 0xFFFFFFu);
        EXPECT_LT(l->p[i], 1ull << 48);
    }
    // The caller owns the returned list and must free it.
    array_u64_free(l);

    const uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The first byte becomes the most significant one. Lengths 6 and 8 are accepted, while 5 and 9
    // give 0, a value the list check above would not take as an address.
    EXPECT_EQ(os_mac_to_u64(b, 6), 0x010203040506ull);
    EXPECT_EQ(os_mac_to_u64(b, 8), 0x0102030405060708ull);
    EXPECT_EQ(os_mac_to_u64(b, 5), 0u);
    EXPECT_EQ(os_mac_to_u64(b, 9), 0u);
}
