/*
 * os_host.cpp - host name, boot time, host id and the machine's memory.
 */
#include "libpal/env/os_host.h"

#include <string.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "libpal/os/os_opt.h"
#include "libpal/string/str_safe.h"

// Turns failed system queries into fallback values instead of errors: a failed name lookup becomes
// an empty name, which the shared naming rule then maps to "none".
char *os_hostname_from(const char *raw, char *buf, size_t size)
{
    if (!raw || !raw[0] || strcmp(raw, "(none)") == 0)
        raw = "none";
    str_safecopy(buf, size, raw);
    return buf;
}

char *os_hostname_get(char *buf, size_t size)
{
    char name[256];

    if (gethostname(name, sizeof(name)) != 0)
        name[0] = '\0';
    // gethostname need not terminate a name it had to truncate, so the last byte is forced to NUL.
    name[sizeof(name) - 1] = '\0';
    return os_hostname_from(name, buf, size);
}

time_t os_uptime(void)
{
    struct sysinfo si;

    if (sysinfo(&si) != 0)
        return 0;
    return time(NULL) - (time_t)si.uptime;
}

uint64_t os_host_id(void)
{
    return os_mac_id();
}
