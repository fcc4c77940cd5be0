/* proxy_conf.h -- proxies of outgoing connections: which proxy a
 * connection goes through, and the proxy file that names proxies.
 *
 * A proxy is found from a proxy URL ("http://host:port",
 * "socks5://user:pwd@host:port"), from a name looked up in the proxy file
 * (an ini file named by the environment variable KR_PROXY_FILE), or from
 * the environment variable http_proxy. The proxy file holds one section
 * per proxy with the keys "proto" ("http", "socks4", "socks5"), "ip",
 * "port", "user" and "pwd" (the password's bytes in upper-case hex).
 *
 * Errors go to the caller's error record (may be NULL): code -2 for bad
 * input, -1 otherwise.
 */
#ifndef LIBNET_PROXY_CONF_H
#define LIBNET_PROXY_CONF_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/comm/verrmsg.h"
#include "libpal/string/str_vector.h"

/* Proxy protocols. */
#define PROXY_NONE 0
#define PROXY_HTTP 1
#define PROXY_SOCKS4 2
#define PROXY_SOCKS5 3

/* Longest password the proxy file stores, in bytes. */
#define PROXY_PWD_MAX 127

/* One proxy; proto 0 means a direct connection. */
typedef struct conf_proxy_entry {
    uint32_t proto;   /* PROXY_* */
    char name[32];    /* "http", "socks4" or "socks5" */
    char ip[1024];    /* the proxy's host */
    uint32_t port;
    char user[4096];
    char pwd[4096];   /* the password as plain bytes */
} conf_proxy_entry;

/* "http" 1, "socks4" 2, "socks5" 3; anything else -1 (and
 * "proxy protocol [%s] Unsupported\n", -2, in err when given). */
int conf_proxy_2_id(const char *name, verr_info *err);

/* The proxy of a connection: from proxy_url when not empty, else from
 * proxy_name in the proxy file when not empty, else from http_proxy.
 * 0 with out filled; 1 when no proxy is configured (out zeroed); -1 on
 * error (err says why). */
int conf_proxy_get(const char *proxy_url, const char *proxy_name, conf_proxy_entry *out,
                   verr_info *err);

/* Reads section name of the proxy file into out, and its URL form into
 * url_out (8192 bytes, may be NULL). 0, or -1 (err says why). */
int conf_proxy_load(const char *file, const char *name, conf_proxy_entry *out, char *url_out,
                    verr_info *err);

/* Opens or creates the file and writes the entry as section name. The
 * save's result, or -1 (logged; also for a password over PROXY_PWD_MAX
 * bytes). */
int conf_proxy_save(const char *file, const char *name, const conf_proxy_entry *entry);

/* The URL form of an entry into out (8192 bytes): "%s://%s:%s@%s:%d" with
 * both user and password, else "%s://%s:%d". Returns out. */
char *conf_proxy_entry_url(const conf_proxy_entry *entry, char *out);

/* ---- over the proxy file the client configuration has set
 * (g_kr_proxy_path, libkrcli/client.h; unset: every call fails) ---- */

/* Its section names (free with str_vector_free), or NULL. */
str_vector *conf_proxy_list(void);

/* The name at a 1-based index into name_out (256 bytes; empty when out of
 * range or index 0). 0, or -1 when empty. */
int conf_proxy_name_at(int index, char *name_out);

/* The URL form of a named entry into url_out (8192 bytes). 0 or -1. */
int conf_proxy_url(const char *name, char *url_out);

/* The entry at a 1-based index, and its name. 0 or -1. */
int conf_proxy_load_at(int index, char *name_out, conf_proxy_entry *out);

/* Renames the section when the name changed (and saves), then saves the
 * entry under the new name. 0 or -1. */
int conf_proxy_rename_save(const char *old_name, const char *new_name,
                           const conf_proxy_entry *entry);

#endif
