/* syslog_client.cpp -- BSD syslog messages over a connected UDP or TCP
 * socket: name tables, connecting with the service fallbacks, building and
 * sending one message.
 */
#include "liblog/syslog_client.h"

#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "liblog/log2.h"
#include "libpal/os/posix/addrinfo.h"

// Bounds both the cached host name and the buffer gethostname fills; a message carries at most 32
// characters of it.
#define SYSLOG_HOST_SIZE 128

// Codes already sit above the three priority bits, so a facility combines with a priority by OR:
// local0 is 16 * 8 = 128. The NULL name ends every table walk and must stay last.
const syslog_code g_syslog_facilities[] = {
    {"auth", 32},    {"authpriv", 80}, {"cron", 72},    {"daemon", 24},  {"ftp", 88},
    {"kern", 0},     {"lpr", 48},      {"mail", 16},    {"mark", 192},   {"news", 56},
    {"security", 32}, {"syslog", 40},  {"user", 8},     {"uucp", 64},    {"local0", 128},
    {"local1", 136}, {"local2", 144},  {"local3", 152}, {"local4", 160}, {"local5", 168},
    {"local6", 176}, {"local7", 184},  {NULL, -1}};

const syslog_code g_syslog_priorities[] = {
    {"alert", 1}, {"crit", 2},    {"debug", 7},  {"emerg", 0},   {"err", 3},
    {"error", 3}, {"info", 6},    {"none", 16},  {"notice", 5},  {"panic", 0},
    {"warn", 4},  {"warning", 4}, {NULL, -1}};

// Written only inside the call_once below, so later readers need no lock.
static char g_syslog_host[SYSLOG_HOST_SIZE];
static std::once_flag g_syslog_host_once;

/* The host name, taken once: empty or "(none)" gives "unknown". */
static const char *syslog_host(void)
{
    std::call_once(g_syslog_host_once, [] {
        char h[SYSLOG_HOST_SIZE] = "";
        if (gethostname(h, sizeof(h) - 1) != 0)
            h[0] = '\0';
        // A name cut to fit may come back without a terminator.
        h[sizeof(h) - 1] = '\0';
        snprintf(g_syslog_host, sizeof(g_syslog_host), "%s",
                 (!h[0] || strcmp(h, "(none)") == 0) ? "unknown" : h);
    });
    return g_syslog_host;
}

const char *syslog_prio_name(int level)
{
    // Indexed by log level. Each name must also stand in g_syslog_priorities, because
    // log_net_write puts it into "user.%s" and syslog_write decodes that text again. Levels 7 and
    // 8 both give "debug".
    static const char *const names[] = {"panic", "alert", "crit",  "error", "warn",
                                        "notice", "info", "debug", "debug"};
    return level >= 0 && level <= 8 ? names[level] : NULL;
}

int syslog_decode(const char *name, const syslog_code *table)
{
    if (!name || !*name || !table)
        return -1;
    // A number counts only when the table holds that very code: among the facilities "8" gives 8,
    // while "1" gives -1. Trailing characters, as in "8x", are refused too.
    if (*name >= '0' && *name <= '9') {
        char *end = NULL;
        // strtol sets errno on overflow but does not clear it, so an old value would look like a
        // failure.
        errno = 0;
        long v = strtol(name, &end, 10);
        if (errno || *end)
            return -1;
        for (const syslog_code *c = table; c->name; c++)
            if (c->code == v)
                return c->code;
        return -1;
    }
    for (const syslog_code *c = table; c->name; c++)
        if (strcasecmp(c->name, name) == 0)
            return c->code;
    return -1;
}

/* Connects a socket of type to the first address of host and port: the
 * socket, or -1 (*gai the resolver's result, 0 when it resolved; then
 * errno tells why the socket or the connection failed). */
static int syslog_connect(const char *host, const char *port, int type, int *gai)
{
    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    *gai = os_getaddrinfo_quiet(host, port, &hints, &res);
    if (*gai != 0)
        return -1;
    // Close-on-exec keeps the socket out of programs the process starts.
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    // Saved because close and freeaddrinfo may change errno, which syslog_open copies into the
    // failure record.
    int eno = errno; /* why the socket or the connection failed */
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        eno = errno;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    errno = eno;
    return fd;
}

int syslog_open(const char *host, const char *port, int proto, syslog_fail *fail)
{
    // With both protocol bits set, or neither, the socket is a datagram one.
    int stream = (proto & SYSLOG_PROTO_TCP) && !(proto & SYSLOG_PROTO_UDP);
    int type = stream ? SOCK_STREAM : SOCK_DGRAM;
    const char *p = port ? port : (stream ? "syslog-conn" : "syslog");
    int gai = 0;

    log2_dbg("syslog_open [%s:%s]==>\n", host ? host : "", port ? port : "");
    // Called for its effect only: the host name is cached before the first message needs it.
    syslog_host();
    int fd = syslog_connect(host, p, type, &gai);
    /* The service names are not known everywhere: then use their ports. */
    if (gai == EAI_SERVICE && !port) {
        // Both p and gai are overwritten, so a failure reports the numeric port and the second
        // attempt's result.
        p = stream ? SYSLOG_PORT_TCP : SYSLOG_PORT_UDP;
        fd = syslog_connect(host, p, type, &gai);
    }
    if (fd >= 0)
        return fd;
    if (fail) {
        fail->gai = gai;
        // Exactly one cause is kept: log_net_tell picks the resolver's text when gai is nonzero,
        // else the system's text for eno.
        fail->eno = gai ? 0 : errno;
        snprintf(fail->port, sizeof(fail->port), "%s", p);
    }
    return -1;
}

/* The priority value of "facility.priority" (or a priority alone), -1. */
static int syslog_prio_value(const char *prio_text)
{
    char fac[64];
    const char *pri = prio_text;
    // A priority without a facility counts as "user" (8).
    int facility = 8;
    const char *dot = strchr(prio_text, '.');
    if (dot) {
        snprintf(fac, sizeof(fac), "%.*s", (int)(dot - prio_text), prio_text);
        pri = dot + 1;
        facility = syslog_decode(fac, g_syslog_facilities);
        if (facility < 0) {
            // Goes to standard error, not the log, since the caller may hold the log context's
            // mutex.
            fprintf(stderr, "unknown facility name: %s\n", fac);
            return -1;
        }
    }
    int priority = syslog_decode(pri, g_syslog_priorities);
    if (priority < 0) {
        fprintf(stderr, "unknown priority name: %s\n", pri);
        return -1;
    }
    // "user.error" gives 3 | 8 = 11, sent as "<11>".
    return (priority & 7) | (facility & 0x3f8);
}

int syslog_write(const struct log2_ctx *ctx, int fd, const char *prio_text, const char *tag,
                 const char *line)
{
    char msg[SYSLOG_MSG_SIZE];
    char now[32];
    char pid[24];
    time_t t = time(NULL);

    if (fd < 0 || !line)
        return -1;
    int prio = syslog_prio_value(prio_text ? prio_text : "");
    /* The line's own time stamp is replaced by the message's. */
    size_t skip = 0;
    // Relaxed is enough: only the flag word itself is read, and no other data depends on it.
    uint32_t flags = ctx ? __atomic_load_n(&ctx->flags, __ATOMIC_RELAXED) : 0;
    if (flags & LOG2_FLAG_TIME)
        skip = 9;
    else if (flags & LOG2_FLAG_TIME_MS)
        skip = 13;
    size_t len = strlen(line);
    // A line shorter than its expected stamp yields an empty text instead of a read past its end.
    if (skip > len)
        skip = len;
    const char *c = ctime_r(&t, now);
    // ctime_r gives "Thu Jan  1 00:00:00 1970": skipping 4 characters drops the weekday, and %.15s
    // below stops before the year. Hence the minimum of 19.
    const char *stamp = c && strlen(c) >= 19 ? c + 4 : "Jan  1 00:00:00";
    snprintf(pid, sizeof(pid), "[%d]", (int)getpid());
    int n = snprintf(msg, sizeof(msg), "<%d>%.15s %.32s %.64s%s: %.800s", prio,
                     stamp, syslog_host(), tag ? tag : "<someone>", pid,
                     line + skip);
    if (n < 0)
        return -1;
    // snprintf returns the untruncated length, so it is capped at the buffer. The terminating zero
    // is sent as well.
    size_t out = (size_t)n < sizeof(msg) ? (size_t)n + 1 : sizeof(msg);
    // Without MSG_NOSIGNAL, a TCP peer that has gone could end the process with SIGPIPE; this way
    // log_net_write sees -1 and reconnects.
    return (int)send(fd, msg, out, MSG_NOSIGNAL);
}

void syslog_close(int fd)
{
    if (fd >= 0)
        close(fd);
}
