/* proxy_conf.cpp -- which proxy a connection goes through: proxy URLs, the
 * proxy file named by KR_PROXY_FILE and the http_proxy variable, and the
 * reading and writing of proxy-file sections. */
#include "libnet/proxy_conf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libconf/libconf.h"
#include "libkrcli/client.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

// Settles which proxy a connection uses and maintains the file of named proxies. conf_proxy_get
// takes an explicit URL first, then a name looked up in the file that KR_PROXY_FILE gives, and
// http_proxy only when neither was passed; the chosen source fills one conf_proxy_entry, whose ip
// and port are then checked. The listing, indexing and renaming functions work on g_kr_proxy_path
// instead, so both groups see the same proxies only when the two paths name the same file.
#define TAG "net"

#define ERR_SET(err, code, ...) verr_set((err), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)

/* Protocol names by id. */
static const char *const proxy_names[] = {NULL, "http", "socks4", "socks5"};

/* Closes a configuration when the guard goes. */
struct conf_guard {
    // NULL after a failed load; the destructor then has nothing to close, so early returns need no
    // cleanup of their own.
    conf_t *conf;
    ~conf_guard()
    {
        if (conf)
            conf_close(conf);
    }
};

int conf_proxy_2_id(const char *name, verr_info *err)
{
    // The id is also the index into proxy_names, whose slot 0 is NULL, so the search starts at
    // PROXY_HTTP. A new protocol needs its constant and its array slot in step. The match is
    // exact, including case.
    for (int id = PROXY_HTTP; id <= PROXY_SOCKS5; id++)
        if (name && strcmp(name, proxy_names[id]) == 0)
            return id;
    if (err)
        ERR_SET(err, -2, "proxy protocol [%s] Unsupported\n", name ? name : "");
    return -1;
}

// The out buffer must hold URL_BUF_SIZE bytes. The entry's name is the protocol, not the section
// name, which is why it can serve as the scheme. A user without a password is left out of the URL,
// and so is a password without a user.
char *conf_proxy_entry_url(const conf_proxy_entry *entry, char *out)
{
    /* a form longer than the buffer is cut (and logged) */
    if (entry->user[0] && entry->pwd[0])
        str_sprintf_s(out, URL_BUF_SIZE, "%s://%s:%s@%s:%d", entry->name, entry->user, entry->pwd,
                      entry->ip, (int)entry->port);
    else
        str_sprintf_s(out, URL_BUF_SIZE, "%s://%s:%d", entry->name, entry->ip, (int)entry->port);
    return out;
}

int conf_proxy_load(const char *file, const char *name, conf_proxy_entry *out, char *url_out,
                    verr_info *err)
{
    conf_guard g{conf_load(file)};
    const char *hex;
    int id;

    // Cleared before the first check so that a failed load leaves an all-zero entry; the password
    // failure below clears it again because other fields are filled by then.
    memset(out, 0, sizeof(*out));
    if (!g.conf) {
        ERR_SET(err, -2, "conf_load [%s] failed", file ? file : "");
        return -1;
    }
    if (!name || !conf_has_section(g.conf, name)) {
        ERR_SET(err, -2, "proxy name [%s] does not exist", name ? name : "");
        return -1;
    }
    id = conf_proxy_2_id(conf_get_string(g.conf, name, "proto", ""), err);
    if (id < 0)
        return -1;
    out->proto = (uint32_t)id;
    str_safecopy_trunc(out->name, sizeof(out->name), proxy_names[id]);
    str_safecopy_trunc(out->ip, sizeof(out->ip), conf_get_string(g.conf, name, "ip", ""));
    out->port = (uint32_t)conf_get_int(g.conf, name, "port", 0);
    str_safecopy_trunc(out->user, sizeof(out->user), conf_get_string(g.conf, name, "user", ""));
    hex = conf_get_string(g.conf, name, "pwd", "");
    // The file holds the password as hex, two digits per byte, as conf_proxy_save writes it: "ab"
    // is stored as 6162.
    if (str_hex2bin(hex, 1, out->pwd, sizeof(out->pwd)) < 0) {
        ERR_SET(err, -2, "proxy pwd [%s] invalid", hex);
        memset(out, 0, sizeof(*out));
        return -1;
    }
    if (url_out)
        conf_proxy_entry_url(out, url_out);
    return 0;
}

int conf_proxy_save(const char *file, const char *name, const conf_proxy_entry *entry)
{
    char hex[2 * PROXY_PWD_MAX + 1];
    size_t plen = strlen(entry->pwd);
    conf_guard g{conf_create_load(file)};
    // An id outside the known range is written as "unkown", a name conf_proxy_2_id does not accept
    // when the section is loaded.
    const char *proto = entry->proto >= PROXY_HTTP && entry->proto <= PROXY_SOCKS5
                            ? proxy_names[entry->proto] : "unkown";

    if (!g.conf) {
        log_err(TAG, "conf_create_load %s failed\n", file ? file : "");
        return -1;
    }
    // The length is checked against the size of hex, and the encoding is done before any value is
    // set, so a refused password never gets as far as conf_save.
    if (plen > PROXY_PWD_MAX || str_bin2hex(entry->pwd, plen, hex, sizeof(hex)) < 0) {
        log_err(TAG, "encode data failed\n");
        return -1;
    }
    conf_set_string(g.conf, name, "proto", proto);
    conf_set_string(g.conf, name, "ip", entry->ip);
    conf_set_int(g.conf, name, "port", (int32_t)entry->port);
    conf_set_string(g.conf, name, "user", entry->user);
    conf_set_string(g.conf, name, "pwd", hex);
    return conf_save(g.conf);
}

/* Fills out from a parsed proxy URL. 0, or -1. */
static int conf_proxy_from_url(const str_url *u, const char *text, conf_proxy_entry *out,
                               verr_info *err)
{
    int id = conf_proxy_2_id(u->protocol, err);

    if (id < 0)
        return -1;
    out->proto = (uint32_t)id;
    str_safecopy_trunc(out->name, sizeof(out->name), proxy_names[id]);
    out->port = (uint32_t)url_port(u);
    // The file's ip and user are cut to fit, but here a failed copy refuses the whole URL: a
    // shortened host would name a different machine.
    if (str_safecopy(out->ip, sizeof(out->ip), u->host) != 0 ||
        str_safecopy(out->user, sizeof(out->user), u->user) != 0 ||
        str_safecopy(out->pwd, sizeof(out->pwd), u->passwd) != 0) {
        ERR_SET(err, -2, "proxy url [%s] invalid", text);
        return -1;
    }
    return 0;
}

// Gives 0 with out filled, 1 with out zeroed when no proxy is configured, or -1. net_open_tcp
// stops only on a negative result and connects with the zeroed entry on 1, so the two cases must
// stay distinct.
int conf_proxy_get(const char *proxy_url, const char *proxy_name, conf_proxy_entry *out,
                   verr_info *err)
{
    char ubuf[URL_BUF_SIZE];
    char form[URL_BUF_SIZE];
    str_url u;
    int rc;

    memset(out, 0, sizeof(*out));
    if (proxy_url && proxy_url[0]) {
        if (url_parse(&u, ubuf, proxy_url) != 0) {
            ERR_SET(err, -2, "proxy url [%s] invalid", proxy_url);
            return -1;
        }
        rc = conf_proxy_from_url(&u, proxy_url, out, err);
    } else if (!proxy_name || !proxy_name[0]) {
        const char *env = getenv("http_proxy");

        // An unset or empty variable is the one case that means a direct connection; a value that
        // does not parse is an error instead.
        if (!env || !env[0])
            return 1;
        if (url_parse(&u, ubuf, env) != 0) {
            ERR_SET(err, -2, "env url [%s] invalid", env);
            return -1;
        }
        log_dbg(TAG, "use http_proxy=%s\n", env);
        rc = conf_proxy_from_url(&u, env, out, err);
    } else {
        const char *file = getenv("KR_PROXY_FILE");

        // A proxy asked for by name must be found: without the file the call fails and does not
        // fall back to http_proxy.
        if (!file) {
            ERR_SET(err, -2, "%%KR_ENV_PROXY_FILE%% Is NULL");
            return -1;
        }
        rc = conf_proxy_load(file, proxy_name, out, form, err);
        if (rc == 0)
            log_dbg(TAG, "use proxy=%s [%s]\n", proxy_name, form);
    }
    if (rc != 0)
        return -1;
    // conf_proxy_load accepts a section lacking ip or port, giving "" and 0, so an incomplete
    // entry can still be loaded for editing; it is refused here, before a connection would use it.
    if (!out->ip[0]) {
        ERR_SET(err, -2, "proxy ip is empty");
        return -1;
    }
    if (out->port == 0) {
        ERR_SET(err, -2, "proxy port is empty");
        return -1;
    }
    return 0;
}

/* ---- over the proxy file of the client configuration ---- */

str_vector *conf_proxy_list(void)
{
    conf_guard g{g_kr_proxy_path[0] ? conf_load(g_kr_proxy_path) : NULL};

    // The section list is built before the guard closes the configuration, and the caller frees it
    // with str_vector_free.
    return g.conf ? conf_get_sections(g.conf) : NULL;
}

int conf_proxy_name_at(int index, char *name_out)
{
    str_vector *names = conf_proxy_list();

    name_out[0] = 0;
    // Indexes count from 1: with three sections, 3 picks items[2], while 0 and 4 give -1. Testing
    // for at least 1 first keeps a negative index from turning into a huge unsigned one. The name
    // buffer must hold 256 bytes.
    if (names && index >= 1 && (uint64_t)index <= names->count)
        str_safecopy_trunc(name_out, 256, names->items[index - 1]);
    str_vector_free(names);
    return name_out[0] ? 0 : -1;
}

int conf_proxy_url(const char *name, char *url_out)
{
    auto *entry = (conf_proxy_entry *)os_malloc(sizeof(conf_proxy_entry));
    int rc;

    // conf_proxy_load writes the URL only on success, so clearing it here leaves "" after any
    // failure.
    url_out[0] = 0;
    if (!entry)
        return -1;
    rc = conf_proxy_load(g_kr_proxy_path, name, entry, url_out, NULL);
    os_free(entry);
    return rc;
}

int conf_proxy_load_at(int index, char *name_out, conf_proxy_entry *out)
{
    if (conf_proxy_name_at(index, name_out) != 0) {
        // Matches what conf_proxy_load leaves on failure, so out is zeroed whichever step fails.
        memset(out, 0, sizeof(*out));
        return -1;
    }
    return conf_proxy_load(g_kr_proxy_path, name_out, out, NULL, NULL);
}

int conf_proxy_rename_save(const char *old_name, const char *new_name,
                           const conf_proxy_entry *entry)
{
    // The rename must be saved first because conf_proxy_save loads the file afresh and would
    // otherwise not find the section under its new name. An empty or unchanged old name skips this
    // and goes straight to saving the entry.
    if (old_name && old_name[0] && strcmp(old_name, new_name) != 0) {
        conf_guard g{conf_load(g_kr_proxy_path)};

        if (!g.conf || conf_rename_section(g.conf, old_name, new_name) != 0 ||
            conf_save(g.conf) != 0)
            return -1;
    }
    return conf_proxy_save(g_kr_proxy_path, new_name, entry) == 0 ? 0 : -1;
}
