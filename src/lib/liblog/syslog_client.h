/* syslog_client.h -- a BSD syslog client over UDP or TCP.
 *
 * Sends one message per call on a connected socket, in the layout
 *   "<%d>%.15s %.32s %.64s%s: %.800s"
 * priority value, local time as "Mmm dd hh:mm:ss", host name, tag, "[pid]"
 * and the line, at most 1536 bytes, followed by its NUL byte.
 *
 * Runs under the log context's mutex, so it never logs: a failure to
 * connect is handed back to the caller (the syslog sink tells it), the
 * others go to standard error and the library's debug print.
 */
#ifndef LIBLOG_SYSLOG_CLIENT_H
#define LIBLOG_SYSLOG_CLIENT_H

#include <stdint.h>

#define SYSLOG_PROTO_UDP 2
#define SYSLOG_PROTO_TCP 4
#define SYSLOG_MSG_SIZE 1536
#define SYSLOG_PORT_UDP "514" /* when the service "syslog" is unknown here */
#define SYSLOG_PORT_TCP "601" /* when the service "syslog-conn" is unknown */

struct log2_ctx;

/* A name and its code in the facility and priority tables. */
typedef struct syslog_code {
    const char *name;
    int code;
} syslog_code;

/* The tables, each ending with a {NULL, -1} row. Facility codes are
 * already shifted left by 3. */
extern const syslog_code g_syslog_facilities[];
extern const syslog_code g_syslog_priorities[];

/* Why syslog_open failed. */
typedef struct syslog_fail {
    int gai;       /* the resolver's result, 0 when the name resolved */
    int eno;       /* errno of the socket or the connection (name resolved) */
    char port[32]; /* the port or service tried last */
} syslog_fail;

/* A socket connected to host and port (NULL: the service "syslog" for UDP,
 * "syslog-conn" for TCP, or 514/601 when the service is unknown here); proto
 * SYSLOG_PROTO_UDP or _TCP. -1 on failure, with nothing written: *fail
 * tells why, for the caller to tell (fail NULL: not kept). */
int syslog_open(const char *host, const char *port, int proto, syslog_fail *fail);

/* Builds one message and sends it with its NUL on fd. prio_text is
 * "facility.priority" or a priority alone (facility "user"). ctx's
 * decoration flags decide how much of the line's start is its time stamp
 * (skipped: the message has its own). The send's result. */
int syslog_write(const struct log2_ctx *ctx, int fd, const char *prio_text, const char *tag,
                 const char *line);

/* Closes fd (a negative fd is ignored). */
void syslog_close(int fd);

/* The code of name in table (case ignored), or of a decimal number that is
 * one of its codes; -1 for NULL, "", an unknown name, trailing characters
 * or a number not in the table. */
int syslog_decode(const char *name, const syslog_code *table);

/* The syslog priority name of a log level: 0 "panic" .. 7 "debug", 8
 * "debug"; NULL for any other number. */
const char *syslog_prio_name(int level);

#endif
