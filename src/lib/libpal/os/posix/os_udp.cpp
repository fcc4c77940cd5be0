/* os_udp.cpp -- connected UDP sockets for senders that talk to one peer
 * (the log sinks): resolve, make a socket of the answer's family, connect. */
#include "libpal/os/os_socket.h"

#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libpal/env/os_log.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/posix/addrinfo.h"
#include "libpal/string/str_url.h"

#define TAG "pal"

os_udp os_udp_open(const char *name, uint16_t port)
{
    struct addrinfo hints, *answer = NULL;
    char service[8];
    int rc, fd;

    if (!OS_ASSERT(TAG, name))
        return 0;
    snprintf(service, sizeof(service), "%u", port);
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    rc = os_getaddrinfo(name, service, &hints, &answer);
    if (rc != 0) {
        /* the name may come from a URL that did not parse: its rest (a
         * query with a key) stays out of the line */
        char shown[256];
        url_part_shown(name, shown, sizeof(shown));
        if (rc == EAI_SYSTEM)
            LOG2(LOG2_DBG | LOG2_F_ERRNO, TAG, "failed to resolve name %s port %s error: ", shown,
                 service);
        else
            log_dbg(TAG, "failed to resolve name %s port %s error: %s", shown, service,
                    gai_strerror(rc));
        return 0;
    }
    fd = socket(answer->ai_family, answer->ai_socktype | SOCK_CLOEXEC, answer->ai_protocol);
    if (fd >= 0 && connect(fd, answer->ai_addr, answer->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(answer);
    return fd >= 0 ? (os_udp)fd + 1 : 0;
}

int64_t os_udp_send(os_udp udp, const void *buf, size_t len)
{
    if (!OS_ASSERT(TAG, udp && buf))
        return -1;
    return send((int)(udp - 1), buf, len, MSG_NOSIGNAL);
}

void os_udp_close(os_udp udp)
{
    if (udp)
        close((int)(udp - 1));
}
