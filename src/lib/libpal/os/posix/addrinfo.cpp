/* addrinfo.cpp -- forward and reverse name lookup (getaddrinfo and
 * getnameinfo) in terms of os_ipaddr values.
 *
 * A statically linked executable has no name service: the C library would
 * have to load its resolver modules at run time. There only numeric
 * addresses and "localhost" are answered, and any other name fails with a
 * logged error instead of a lookup that cannot work. */
#include "libpal/os/posix/addrinfo.h"

#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "libpal/env/os_log.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_socket.h"

#define TAG "pal"

#if defined(ZLX_STATIC)
static const bool g_static_exe = true;
#else
static const bool g_static_exe = false;
#endif

/* True when name is a numeric address of either family. */
static bool os_addrinfo_is_numeric(const char *name)
{
    struct addrinfo h, *answer = NULL;

    memset(&h, 0, sizeof(h));
    h.ai_family = AF_UNSPEC;
    h.ai_flags = AI_NUMERICHOST;
    if (getaddrinfo(name, NULL, &h, &answer) != 0)
        return false;
    freeaddrinfo(answer);
    return true;
}

/* getaddrinfo, numeric-only in the static executable; quiet 0 logs the
 * refusal of a name there. */
static int os_getaddrinfo_imp(const char *name, const char *service,
                              const struct addrinfo *hints, struct addrinfo **answer, int quiet)
{
    struct addrinfo h;
    int rc;

    if (!g_static_exe || !name)
        return getaddrinfo(name, service, hints, answer);
    h = *hints;
    h.ai_flags |= AI_NUMERICHOST;
    if (strcmp(name, "localhost") == 0) {
        /* IPv4 loopback unless only IPv6 will do */
        name = h.ai_family == AF_INET6 ? "::1" : "127.0.0.1";
    }
    rc = getaddrinfo(name, service, &h, answer);
    if (!quiet && rc == EAI_NONAME && *name && !os_addrinfo_is_numeric(name))
        log_err(TAG, "cannot resolve name %s: name lookups are not available in the static "
                     "executable, use a numeric address\n",
                name);
    return rc;
}

int os_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                   struct addrinfo **answer)
{
    return os_getaddrinfo_imp(name, service, hints, answer, 0);
}

int os_getaddrinfo_quiet(const char *name, const char *service, const struct addrinfo *hints,
                         struct addrinfo **answer)
{
    return os_getaddrinfo_imp(name, service, hints, answer, 1);
}

int os_addrinfo_addr(const char *name, os_ipaddr *addr)
{
    struct addrinfo hints, *answer = NULL;
    char service[8];
    int ok = 0;

    if (!OS_ASSERT(TAG, name && addr))
        return 0;
    memset(&hints, 0, sizeof(hints));
    switch (os_ipaddr_family(addr)) {
    case OS_AF_IPV4:
        hints.ai_family = AF_INET;
        break;
    case OS_AF_IPV6:
        hints.ai_family = AF_INET6;
        break;
    default:
        hints.ai_family = AF_UNSPEC;
        break;
    }
    hints.ai_socktype = SOCK_STREAM;
    if (addr->port)
        snprintf(service, sizeof(service), "%u", addr->port);
    if (os_getaddrinfo(name, addr->port ? service : NULL, &hints, &answer) != 0)
        return 0;
    if (OS_ASSERT(TAG, answer && answer->ai_addr))
        ok = os_sockaddr_save(addr, answer->ai_addr) > 0;
    freeaddrinfo(answer);
    return ok;
}

char *os_addrinfo_name(const os_ipaddr *addr, char *name, size_t maxn)
{
    struct sockaddr_storage ss;
    int len;

    if (!OS_ASSERT(TAG, addr && name && maxn > 0))
        return NULL;
    len = os_sockaddr_load((struct sockaddr *)&ss, addr);
    if (len <= 0)
        return NULL;
    if (g_static_exe) {
        log_err(TAG, "reverse name lookups are not available in the static executable\n");
        return NULL;
    }
    if (getnameinfo((struct sockaddr *)&ss, (socklen_t)len, name, (socklen_t)maxn, NULL, 0,
                    NI_NAMEREQD) != 0)
        return NULL;
    return name;
}
