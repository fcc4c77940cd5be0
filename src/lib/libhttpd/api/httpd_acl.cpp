/* httpd_acl.cpp -- the IPv4 access list of the HTTP server: entries of an
 * address, a prefix length and an action, checked in order against a
 * request's client address. */
#include "libhttpd/api/httpd.h"

#include <stdlib.h>
#include <string.h>

#include "libpal/env/malloc.h"

/* Reads "a.b.c.d[/len]" (each number with atoi, below 256; len at most 32,
 * 32 without "/"). 1, or 0 when it is no address. */
static int httpd_acl_parse(const char *text, uint32_t *addr, uint8_t *len)
{
    const char *p = text;
    uint32_t value = 0;

    for (int i = 0; i < 4; i++) {
        int n = atoi(p);
        if (n < 0 || n > 255)
            return 0;
        value = (value << 8) | (uint32_t)n;
        if (i < 3) {
            p = strchr(p, '.');
            if (!p)
                return 0;
            p++;
        }
    }
    // A plain address counts as /32, which is what a client address without "/" gets in
    // httpdAclCheck.
    int prefix = 32;
    const char *slash = strchr(text, '/');
    if (slash) {
        prefix = atoi(slash + 1);
        if (prefix < 0 || prefix > 32)
            return 0;
    }
    *addr = value;
    *len = (uint8_t)prefix;
    return 1;
}

// A NULL result leaves the passed list unchanged and still the caller's, so keep the old pointer
// until the call has succeeded.
httpd_acl *httpdAclAdd(httpd *server, httpd_acl *list, const char *text, int action)
{
    uint32_t addr;
    uint8_t len;

    if (!text || !httpd_acl_parse(text, &addr, &len)) {
        httpd_write_error_log(server, NULL, "error", "Invalid IP address format");
        return NULL;
    }
    if (action != HTTP_ACL_PERMIT && action != HTTP_ACL_DENY) {
        httpd_write_error_log(server, NULL, "error", "Invalid acl action");
        return NULL;
    }
    // next is not set below: the zeroed memory is what ends the chain.
    httpd_acl *entry = (httpd_acl *)os_zalloc(sizeof(*entry));
    if (!entry)
        return NULL;
    entry->addr = addr;
    entry->len = len;
    entry->action = (uint8_t)action;
    if (!list)
        return entry;
    httpd_acl *last = list;
    while (last->next)
        last = last->next;
    last->next = entry;
    return list;
}

static int httpd_acl_match(uint32_t a, uint32_t b, uint8_t len)
{
    if (len == 0)
        return 1;
    // A 32-bit shift by 32 is undefined, so /32 takes its own branch; for len 24, 0xffffffff >> 24
    // is 0xff and the mask 0xffffff00.
    uint32_t mask = len >= 32 ? 0xffffffffu : ~(0xffffffffu >> len);
    return (a & mask) == (b & mask);
}

// The first matching entry decides, so narrow exceptions must come before wider blocks. No match,
// an empty list or an unreadable client address ends in refusal; a list of deny entries alone
// therefore refuses everyone.
int httpdAclCheck(httpd *server, httpd_request *r, httpd_acl *list)
{
    uint32_t addr;
    uint8_t len;

    if (httpd_acl_parse(r->clientAddr, &addr, &len)) {
        for (httpd_acl *e = list; e; e = e->next) {
            // Can only hold when clientAddr carries its own "/len" below 32; such an entry is
            // logged and passed over, not counted as a match.
            if (e->len > len) {
                httpd_write_error_log(server, r, "error",
                                      "IP Address must be more specific than network block");
                continue;
            }
            if (!httpd_acl_match(e->addr, addr, e->len))
                continue;
            if (e->action == HTTP_ACL_PERMIT)
                return HTTP_ACL_PERMIT;
            // A deny match leaves the loop for the shared refusal below, so later permit entries
            // are not consulted.
            break;
        }
    }
    httpdSendErrorReply(server, r, 403);
    httpd_write_error_log(server, r, "error", "Access denied by ACL");
    return HTTP_ACL_DENY;
}

void httpdAclFree(httpd_acl *list)
{
    while (list) {
        httpd_acl *next = list->next;
        os_free(list);
        list = next;
    }
}
