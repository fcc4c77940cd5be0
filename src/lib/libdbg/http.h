/* http.h -- the debug web console "dbg_http".
 *
 * A browser console on the running program: one page (the file
 * "debug.html" of the working directory when it can be read, else the
 * built-in page) whose script talks to these routes, all GET:
 *   /            the page, with $title, $sh_psa and $token_value filled in
 *   /cmd         command=<line>: [{"resp":"<output>"}] (http_cmd.h)
 *   /log         [{"log":"<line>","level":"<name>"},...] (http_log.h)
 *   /config      the shell's settings as JSON rows
 *   /update      name=<setting>&value=<text>:
 *                { "success" : true, "msg" : "ok" } or
 *                { "success" : false, "msg" : "<reason>" }
 *   /metrics     a fixed metrics text
 *   /favicon.ico the console's icon, served without authentication
 * JSON replies go out as "application/json". Every route but the icon
 * first refuses with 403, logged and without running anything, a request
 * that a browser sends on behalf of another site or through a name that is
 * none of the console's addresses (http_guard.h); then it asks for HTTP
 * Basic credentials (realm "kovra") when a user and a password are
 * configured, or checks them with the login library (libpwd.h).
 *
 * Each request runs on a detached thread "http_cli"; at most
 * DBG_HTTP_MAX_REQUESTS run at once and further connections are closed at
 * once. Log tag "dbg".
 */
#ifndef LIBDBG_HTTP_H
#define LIBDBG_HTTP_H

#include <stddef.h>
#include <stdint.h>

#define DBG_HTTP_REALM "kovra"
#define DBG_HTTP_TOKEN "19480527"
#define DBG_HTTP_BACKLOG 100
#define DBG_HTTP_MAX_REQUESTS 64
#define DBG_HTTP_STOP_WAIT_MS 1000
/* Where the console listens when no address is given. */
#define DBG_HTTP_DEFAULT_ADDRS "127.0.0.1;::1"
#define DBG_HTTP_ICON_SIZE 15534

/* The console's settings; the texts are kept, not copied. */
typedef struct dbg_http_conf {
    uint64_t use_pwd_check; /* 1: credentials checked by the login library */
    const char *title;      /* page title ($title) */
    const char *user;       /* Basic user; NULL or "" turns authentication off */
    const char *pwd;        /* Basic password; NULL or "" turns it off */
    const char *sh_psa;     /* console prompt ($sh_psa) */
} dbg_http_conf;

/* Stores the five fields (call before debug_http_server_init). 0. */
int dbg_http_set_conf(const dbg_http_conf *conf);

/* Starts the console on the address list (NULL or "": loopback only,
 * DBG_HTTP_DEFAULT_ADDRS) and port: loads the page, opens the log feed,
 * registers the routes and the listener "dbg_http". Port 0 starts nothing
 * and gives 0. 0, or -1. Needs the event thread (sock_env_init). */
int debug_http_server_init(const char *address, uint32_t port);

/* The port the console listens on (0 when it does not). */
uint32_t debug_http_server_port(void);

/* Stops the console: closes the listener, waits up to
 * DBG_HTTP_STOP_WAIT_MS for running requests (never for the caller's own),
 * then frees the server, the log feed and the loaded page. What is still
 * in use by a request that did not end in time is left. 0. */
int dbg_http_server_stop(void);

/* The built-in page and the icon (DBG_HTTP_ICON_SIZE bytes, a PNG). */
const char *dbg_http_page(void);
const uint8_t *dbg_http_icon(size_t *len);

#endif
