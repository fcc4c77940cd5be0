/* ipv4.cpp -- IPv4 addresses: tests, dotted text out and in. */
#include "libpal/network/ipv4.h"

#include <stdio.h>
#include <string.h>

#include "libpal/os/os_exe.h"

// Tests, compares, prints and parses IPv4 addresses held as four bytes in network order, so no
// byte swapping is needed. The parser gathers decimal parts in a local array and stores them at
// the end.
#define TAG "pal"

int os_ipv4_is_any(const os_ipv4 *ipv4)
{
    if (!OS_ASSERT(TAG, ipv4))
        return 0;
    return (ipv4->addr[0] | ipv4->addr[1] | ipv4->addr[2] | ipv4->addr[3]) == 0;
}

int os_ipv4_is_equal(const os_ipv4 *ipv4, const os_ipv4 *other)
{
    if (!OS_ASSERT(TAG, ipv4 && other))
        return 0;
    return memcmp(ipv4->addr, other->addr, 4) == 0;
}

char *os_ipv4_cstr(const os_ipv4 *ipv4, char *buf, size_t maxn)
{
    if (!OS_ASSERT(TAG, ipv4 && buf && maxn > 0))
        return NULL;
    OS_ASSERT(TAG, maxn >= OS_IPV4_CSTR_MAXN);
    snprintf(buf, maxn, "%u.%u.%u.%u", ipv4->addr[0], ipv4->addr[1], ipv4->addr[2],
             ipv4->addr[3]);
    return buf;
}

int os_ipv4_cstr_set(os_ipv4 *ipv4, const char *cstr)
{
    uint8_t part[4] = {0, 0, 0, 0};
    unsigned v = 0;
    int n = 0, ok = 0;
    const char *p;

    if (!OS_ASSERT(TAG, ipv4 && cstr))
        return 0;
    for (p = cstr;; p++) {
        if (*p >= '0' && *p <= '9') {
            v = v * 10 + (unsigned)(*p - '0');
            // Checked after each digit, so v stays small and cannot overflow however long the text
            // is.
            if (v > 255)
                break;
        } else if (*p == '.' || *p == '\0') {
            if (n == 4)
                break; /* a fifth part */
            part[n++] = (uint8_t)v;
            v = 0;
            if (*p == '\0') {
                // The end of the text closes the last part like a dot does. "10.0.0" arrives here
                // with n at 3 and fails, with its three bytes still stored below.
                ok = n == 4;
                break;
            }
        } else {
            break;
        }
    }
    /* The parts gathered so far are stored, also after a failure. */
    memcpy(ipv4->addr, part, (size_t)n);
    return ok;
}
