/*
 * os_host.h - facts about the host: its name, boot time and id.
 */
#ifndef LIBPAL_ENV_OS_HOST_H
#define LIBPAL_ENV_OS_HOST_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

/* The system host name into buf (bounded by size); an empty name or exactly
 * "(none)" gives "none". Returns buf. */
char *os_hostname_get(char *buf, size_t size);

/* The rule of os_hostname_get applied to a raw host name text. */
char *os_hostname_from(const char *raw, char *buf, size_t size);

/* The boot time in epoch seconds: now minus the seconds since boot; 0 when
 * the system information cannot be read. */
time_t os_uptime(void);

/* The host's 64-bit id: its first hardware address (os_mac_id). */
uint64_t os_host_id(void);

#endif
