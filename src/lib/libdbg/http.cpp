/* http.cpp -- the debug web console: settings, the listener "dbg_http" and
 * its request threads, the authentication check and the seven routes. */
#include "libdbg/http.h"

#include <atomic>
#include <mutex>
#include <string.h>

#include "libdbg/http_cmd.h"
#include "libdbg/http_guard.h"
#include "libdbg/http_log.h"
#include "libhttpd/api/httpd.h"
#include "liblog/log2.h"
#include "libnet/sock_srv.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/os_file3.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpwd/libpwd.h"
#include "libsh/libsh.h"
#include "libpal/value/dvar.h"

#define TAG "dbg"

#define HTTP_CMD_ARG_SIZE 16384  /* raw "command" value: 16383 characters */
#define HTTP_CMD_LINE_SIZE 4096  /* decoded command line: 4095 characters */
#define HTTP_ARG_SIZE 64         /* token, name, value: 63 characters */
#define HTTP_UPDATE_REPLY_SIZE 512
#define HTTP_JSON_TYPE "application/json"
#define HTTP_ADDRS_SIZE 1024

static dbg_http_conf g_conf;
/* Guards g_conf: the settings may be handed over while requests run. */
static std::mutex g_conf_lock;
static char *g_loaded_page;     /* "debug.html" when it was read */
static const char *g_page;      /* the page served */
static httpd *g_httpd;
static sock_srv *g_listener;
static uint32_t g_port;
/* The address list the console listens on (what a Host may name). */
static char g_addrs[HTTP_ADDRS_SIZE];
/* Request threads running now. */
static std::atomic<int> g_active{0};
/* Connections refused for too many requests (logged at most once a second). */
static sock_srv_gate g_gate = {TAG, "too many requests, connection refused\n"};
/* Set on request threads: the stop never waits for its own thread. */
static thread_local int t_in_request;

int dbg_http_set_conf(const dbg_http_conf *conf)
{
    if (conf) {
        std::lock_guard<std::mutex> guard(g_conf_lock);
        g_conf = *conf;
    }
    return 0;
}

/* A copy of the settings. */
static dbg_http_conf conf_get(void)
{
    std::lock_guard<std::mutex> guard(g_conf_lock);
    return g_conf;
}

/* ---- authentication ------------------------------------------------------------- */

static int is_empty(const char *text)
{
    return text == NULL || text[0] == '\0';
}

/* 0 lets the route go on; 1: the 401 reply has been written. */
static int is_need_auth(httpd_request *r)
{
    dbg_http_conf conf = conf_get();

    if (conf.use_pwd_check) {
        char msg[LIBPWD_MSG_SIZE] = "";
        if (libpwd_check_user_pwd(r->clientAddr, r->user, r->password, msg) == LIBPWD_OK)
            return 0;
        log_dbg(TAG, "authentication error: %s\n", msg);
    } else {
        if (is_empty(conf.user) || is_empty(conf.pwd))
            return 0;
        if (strcmp(conf.user, r->user) == 0 && strcmp(conf.pwd, r->password) == 0)
            return 0;
        log_dbg(TAG, "Status page requested, forcing authentication\n");
    }
    httpdDemandCredentials(r, DBG_HTTP_REALM);
    return 1;
}

/* 0 lets the route go on; 1: the request came from another site or through
 * a name that is none of the console's (see http_guard.h), was logged and
 * answered 403, and nothing of it ran. */
static int is_foreign(httpd *server, httpd_request *r)
{
    const char *why = http_guard_check(r, g_addrs);

    if (why == NULL)
        return 0;
    log_warn(TAG, "request refused: %s: %s from %s (Host [%s] Origin [%s] Referer [%s] Sec-Fetch-Site [%s])\n",
             why, r->path, r->clientAddr, r->host, r->origin, r->referer, r->fetchSite);
    httpdSendErrorReply(server, r, 403);
    return 1;
}

/* ---- routes ----------------------------------------------------------------------- */

/* The page's own values; they win over query parameters of the same name. */
static void set_page_vars(httpd_request *r)
{
    dbg_http_conf conf = conf_get();

    httpdReplaceVariable(r, "title", conf.title ? conf.title : "");
    httpdReplaceVariable(r, "sh_psa", conf.sh_psa ? conf.sh_psa : "");
    httpdReplaceVariable(r, "token_value", DBG_HTTP_TOKEN);
}

/* A JSON text, with "<", ">" and "&" written as escapes (they can only
 * occur inside JSON strings, where the escapes mean the same). */
static void write_json(httpd_request *r, const char *text)
{
    char buf[1024];
    size_t o = 0;

    httpdSetMimeType(r, HTTP_JSON_TYPE);
    for (const char *p = text ? text : ""; *p; p++) {
        const char *esc = *p == '<' ? "\\u003C" : *p == '>' ? "\\u003E" : *p == '&' ? "\\u0026" : NULL;
        size_t len = esc ? 6 : 1;
        if (o + len >= sizeof(buf)) {
            httpdWrite(r, buf, (int)o);
            o = 0;
        }
        if (esc)
            memcpy(buf + o, esc, 6);
        else
            buf[o] = *p;
        o += len;
    }
    if (o || r->headersSent == 0)
        httpdWrite(r, buf, (int)o);
}

/* Parameter key of the raw query (at most raw_size - 1 characters),
 * URL-decoded into out (size bytes): 0, or -1 when absent or too long. */
static int query_arg(httpd_request *r, const char *key, char *raw, size_t raw_size, char *out,
                     size_t size)
{
    out[0] = '\0';
    raw[0] = '\0';
    if (str_kv_get(r->query, "&", key, raw, raw_size) != 0)
        return -1;
    return str_unescape_url_args(raw, out, size);
}

static void route_page(httpd *server, httpd_request *r)
{
    if (is_foreign(server, r) || is_need_auth(r))
        return;
    log_verb(TAG, "[%s]\n", r->query);
    set_page_vars(r);
    httpdWriteTemplate(r, g_page ? g_page : dbg_http_page());
}

static void route_cmd(httpd *server, httpd_request *r)
{
    if (is_foreign(server, r) || is_need_auth(r))
        return;
    log_verb(TAG, "[%s]\n", r->query);
    char *raw = (char *)os_malloc(HTTP_CMD_ARG_SIZE);
    char *reply = (char *)os_malloc(HTTP_CMD_REPLY_SIZE);
    char ucmd[HTTP_CMD_LINE_SIZE];
    if (raw && reply) {
        /* Without a command, or with an empty one, nothing runs. */
        int have = query_arg(r, "command", raw, HTTP_CMD_ARG_SIZE, ucmd, sizeof(ucmd)) == 0 &&
                   ucmd[strspn(ucmd, " \t\r\n")] != '\0';
        if (!have)
            log_dbg(TAG, "no usable command in [%s]\n", r->query);
        log_verb(TAG, "ucmd=[%s]\n", ucmd);
        http_exec_cmd(have ? ucmd : NULL, r->clientAddr, reply, HTTP_CMD_REPLY_SIZE);
        log_verb(TAG, "ret=[%s]\n", reply);
        httpdSetMimeType(r, HTTP_JSON_TYPE);
        httpdWriteText(r, reply);
    } else {
        log_err(TAG, "os_malloc failed\n");
        write_json(r, "[{\"resp\":\"\"}]");
    }
    os_free(raw);
    os_free(reply);
}

static void route_log(httpd *server, httpd_request *r)
{
    char token[HTTP_ARG_SIZE];

    if (is_foreign(server, r) || is_need_auth(r))
        return;
    if (str_kv_get(r->query, "&", "token", token, sizeof(token)) != 0)
        token[0] = '\0';
    char *reply = (char *)os_malloc(HTTP_LOG_REPLY_SIZE);
    if (reply)
        http_log_read_json(token, reply, HTTP_LOG_REPLY_SIZE);
    httpdSetMimeType(r, HTTP_JSON_TYPE);
    httpdWriteText(r, reply ? reply : "[]");
    os_free(reply);
}

static void route_config(httpd *server, httpd_request *r)
{
    if (is_foreign(server, r) || is_need_auth(r))
        return;
    log_verb(TAG, "[%s]\n", r->query);
    char *json = libsh_dvar_dump_json();
    write_json(r, json ? json : "[]");
    os_free(json);
}

static void route_update(httpd *server, httpd_request *r)
{
    char raw[HTTP_ARG_SIZE], name[HTTP_ARG_SIZE], value[HTTP_ARG_SIZE];
    char err[DVAR_ERR_SIZE] = "";
    char msg[HTTP_UPDATE_REPLY_SIZE];
    static const char head[] = "{ \"success\" : false, \"msg\" : \"";
    static const char tail[] = "\" }";

    if (is_foreign(server, r) || is_need_auth(r))
        return;
    query_arg(r, "name", raw, sizeof(raw), name, sizeof(name));
    query_arg(r, "value", raw, sizeof(raw), value, sizeof(value));
    if (libsh_dvar_set(name, value, err) >= 0) {
        write_json(r, "{ \"success\" : true, \"msg\" : \"ok\" }");
        return;
    }
    log_dbg(TAG, "%s conf_set failed: %s\n", r->query, err);
    /* The whole reply stays within 511 characters and well formed. */
    http_json_escape_text(msg, sizeof(msg) - (sizeof(head) - 1) - (sizeof(tail) - 1), err);
    httpdSetMimeType(r, HTTP_JSON_TYPE);
    httpdWriteText(r, head);
    httpdWriteText(r, msg);
    httpdWriteText(r, tail);
}

static void route_metrics(httpd *server, httpd_request *r)
{
    static const char metrics[] = "#HELP xxxx \r\nTYPE xxx\r\ng_type=0";

    if (is_foreign(server, r) || is_need_auth(r))
        return;
    log_verb(TAG, "[%s]\n", r->query);
    set_page_vars(r);
    httpdWrite(r, metrics, (int)sizeof(metrics) - 1);
}

static void route_icon(httpd *server, httpd_request *r)
{
    size_t len = 0;

    (void)server;
    log_verb(TAG, "[%s]\n", r->query);
    set_page_vars(r);
    const uint8_t *icon = dbg_http_icon(&len);
    httpdWrite(r, icon, (int)len);
}

/* ---- requests ------------------------------------------------------------------------ */

static int32_t httpd_client_thread(void *arg)
{
    httpd_request *r = (httpd_request *)arg;

    t_in_request = 1;
    if (httpdReadRequest(g_httpd, r) == 0)
        httpdProcessRequest(g_httpd, r);
    else
        log_dbg(TAG, "No valid request received\n");
    httpdFreeRequest(r);
    g_active.fetch_sub(1);
    return 0;
}

/* Accepts one connection on the event thread. */
static int http_accept_proc(os_socket sock, os_ipaddr *peer, void *arg)
{
    httpd *server = (httpd *)arg;

    /* only this thread adds to the count: it cannot pass the bound */
    if (sock_srv_gate_full(&g_gate, sock, (uint32_t)g_active.load(), DBG_HTTP_MAX_REQUESTS))
        return -1;
    g_active.fetch_add(1);
    httpd_request *r = httpdAccpetConnection(sock, server);
    if (!r) {
        g_active.fetch_sub(1);
        /* A refused or failed connection has closed its socket already. */
        log_err(TAG, "httpdAccpetConnection sock=%p error\n", (void *)(uintptr_t)sock);
        return -1;
    }
    if (peer) {
        char ip[HTTP_IP_ADDR_LEN];
        if (os_ipaddr_ip_cstr(peer, ip, sizeof(ip)))
            snprintf(r->clientAddr, sizeof(r->clientAddr), "%s", ip);
    }
    os_thread *t = os_thread_init("http_cli", httpd_client_thread, r, 0);
    if (!t) {
        log_err(TAG, "Failed to create a new thread (httpd)\n");
        httpdFreeRequest(r);
        g_active.fetch_sub(1);
        return -1;
    }
    os_thread_exit(t); /* detached */
    return 0;
}

/* ---- start and stop ------------------------------------------------------------------- */

static int register_routes(httpd *server)
{
    static const struct {
        const char *name;
        httpd_func fn;
    } routes[] = {
        {"", route_page},           {"cmd", route_cmd},         {"log", route_log},
        {"config", route_config},   {"update", route_update},   {"metrics", route_metrics},
        {"favicon.ico", route_icon},
    };
    for (const auto &e : routes) {
        if (httpdAddCallbackEntry(server, "/", e.name, 0, NULL, e.fn) != 0)
            return -1;
    }
    return 0;
}

int debug_http_server_init(const char *address, uint32_t port)
{
    sock_tcp_srv_cfg cfg = {};

    if (port == 0)
        return 0;
    g_loaded_page = os_cat("debug.html");
    if (g_loaded_page)
        log_dbg(TAG, "load debug.html ok\n");
    g_page = g_loaded_page ? g_loaded_page : dbg_http_page();
    if (http_log_init() != 0)
        return -1;
    g_httpd = httpdCreateServer();
    if (!g_httpd) {
        log_err(TAG, "Could not create web server: %s\n", strerror(errno));
        return -1;
    }
    if (register_routes(g_httpd) != 0) {
        log_err(TAG, "Could not create web server: %s\n", strerror(ENOMEM));
        return -1;
    }
    if (!address || !address[0])
        address = DBG_HTTP_DEFAULT_ADDRS;
    snprintf(g_addrs, sizeof(g_addrs), "%s", address);
    cfg.name = "dbg_http";
    cfg.reuse = 1;
    cfg.backlog = DBG_HTTP_BACKLOG;
    cfg.accept_proc = http_accept_proc;
    cfg.arg = g_httpd;
    cfg.gate = &g_gate;
    g_listener = sock_tcp_server(address, port, &cfg);
    if (!g_listener)
        return -1;
    g_port = cfg.bind_port ? cfg.bind_port : port;
    log_dbg(TAG, "dbg_http listens on [%s] port %u\n", address, (unsigned)g_port);
    return 0;
}

uint32_t debug_http_server_port(void)
{
    return g_listener ? g_port : 0;
}

int dbg_http_server_stop(void)
{
    log_dbg(TAG, "==>\n");
    if (g_listener) {
        sock_server_close(g_listener);
        g_listener = NULL;
        sock_srv_gate_flush(&g_gate, DBG_HTTP_MAX_REQUESTS);
    }
    g_port = 0;
    int own = t_in_request ? 1 : 0;
    for (int waited = 0; g_active.load() > own && waited < DBG_HTTP_STOP_WAIT_MS; waited += 10)
        os_msleep(10);
    if (g_active.load() > own) {
        log_warn(TAG, "%d requests still running, their state is left\n", g_active.load() - own);
        return 0;
    }
    if (g_httpd && !own) {
        httpdFreeServer(g_httpd);
        g_httpd = NULL;
    }
    if (!own) {
        http_log_exit();
        os_free(g_loaded_page);
        g_loaded_page = NULL;
        g_page = NULL;
    }
    return 0;
}
