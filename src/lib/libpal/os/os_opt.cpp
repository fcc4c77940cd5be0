/*
 * os_opt.cpp - "-s" option tables and the host's identity texts.
 */
#include "libpal/os/os_opt.h"

#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/hash/md5.h"
#include "libpal/os/os_mac.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

// Holds operator overrides until they are applied, and builds the texts that identify the host.
// os_opt_kv_get parks a value in its row, os_opt_kv_apply converts and stores it, and
// os_opt_kv_free drops it; os_opt_kv_set2 stores at once. Lookups scan from the top, so the first
// of two keys differing only in case wins. os_mac_id feeds os_mac_id_str, whose text os_host_key
// hashes; both texts sit in static buffers that the next call rewrites.
static os_opt_row *opt_find(os_opt_row *table, const char *key)
{
    for (os_opt_row *r = table; r && r->key; r++)
        if (strcasecmp(r->key, key) == 0)
            return r;
    return NULL;
}

// atol stops at the first non-digit, so "12ab" stores 12 and "abc" stores 0 without an error. A
// text target gets its own copy and outlives os_opt_kv_free.
static void opt_write(os_opt_row *r, const char *value)
{
    if (r->type == OS_OPT_INT)
        *(int32_t *)r->target = (int32_t)atol(value);
    else
        *(char **)r->target = os_strdup(value);
}

int os_opt_kv_get(os_opt_row *table, const char *text)
{
    char key[256], val[256];
    os_opt_row *r;

    if (!text)
        text = "";
    if (strcmp(text, "list") == 0) {
        fprintf(stderr, "support the following key settings\n");
        for (r = table; r && r->key; r++)
            fprintf(stderr, "%s\n", r->key);
        fflush(stderr);
        return OS_OPT_LISTED;
    }
    if (str_get_key_and_val(text, "=", key, sizeof(key), val, sizeof(val)) != 0) {
        log_err("pal", "%s syntax error Example: k=v\n", text);
        return -1;
    }
    r = opt_find(table, key);
    if (!r) {
        log_err("pal", "unsupported key [%s]\n", key);
        return -1;
    }
    os_strset(&r->pending, val);
    return r->pending ? 0 : -1;
}

// Pending values stay in place afterwards, so another call writes them again until os_opt_kv_free
// clears them.
void os_opt_kv_apply(os_opt_row *table)
{
    for (os_opt_row *r = table; r && r->key; r++)
        if (r->pending)
            opt_write(r, r->pending);
}

void os_opt_kv_free(os_opt_row *table)
{
    for (os_opt_row *r = table; r && r->key; r++) {
        os_free(r->pending);
        r->pending = NULL;
    }
}

int os_opt_kv_set2(os_opt_row *table, const char *key, const char *value)
{
    os_opt_row *r = key ? opt_find(table, key) : NULL;

    if (!r) {
        log_err("pal", "unsupported key=[%s] val=[%s]\n", key ? key : "", value ? value : "");
        return -1;
    }
    // A NULL value counts as empty text, which an integer row stores as 0.
    opt_write(r, value ? value : "");
    return 0;
}

const char *os_info_cstr(void)
{
    static char text[256];
    static std::once_flag once;

    // Concurrent first callers wait here until the text is complete; a failed read is kept as an
    // empty text and not retried.
    std::call_once(once, [] {
        if (os_get_info(text, sizeof(text)) != 0)
            text[0] = '\0';
        str_trim(text);
    });
    return text;
}

uint64_t os_mac_id(void)
{
    array_u64 *all = os_mac_get_all();
    uint64_t mac = all && all->n > 0 ? all->p[0] : 0;

    array_u64_free(all);
    return mac;
}

static char g_host_id[256];

const char *os_mac_id_str(void)
{
    // Leading zeros are dropped, and an address of 0 gives "0", so the text is never empty once
    // this has run.
    snprintf(g_host_id, sizeof(g_host_id), "%llx", (unsigned long long)os_mac_id());
    return g_host_id;
}

const char *os_host_key(const char *text)
{
    static char key[33];
    char id_md5[33], joined[512];

    /* The host id text is filled on first use, so the key does not depend
     * on whether os_mac_id_str ran before. */
    if (!g_host_id[0])
        os_mac_id_str();
    hash_md5_str(g_host_id, id_md5);
    // joined holds 511 characters and the tab and digest take 33, so a text of up to 478
    // characters leaves the digest whole.
    snprintf(joined, sizeof(joined), "%s\t%s", text ? text : "", id_md5);
    hash_md5_str(joined, key);
    return key;
}
