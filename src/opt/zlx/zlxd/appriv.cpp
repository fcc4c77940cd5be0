/* appriv.cpp -- the daemon's settings and the start and stop of its
 * services: defaults, the ini file, the server start, the main loop and the
 * stop sequence. */
#include "zlxd/appriv.h"

#include <atomic>
#include <unistd.h>

#include "libconf/libconf.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/tframe/app.h"

#define TAG "main"

#define ZLXD_SYSLOG_PORT 514
#define ZLXD_DBGLOG_PORT 9514
#define ZLXD_QSVP_PORT 16690

zlxd_conf_t zlxd_conf;

// stand-in until qsvd_conf lands: the query server's port
uint32_t qsvp_server_port;

/* Set by app_stop_request, taken by the main loop. */
static std::atomic<int> g_stop_request{0};
/* The once-guard of the stop sequence, taken first. */
static std::atomic<int> g_stopping{0};

/* ---- services that plug in here as they land ----------------------------- */

// stand-in until qsvd_init lands
static int qsvd_init(void)
{
    qsvp_server_port = ZLXD_QSVP_PORT;
    return 0;
}

// stand-in until qsvd_exit lands
static int qsvd_exit(void)
{
    return 0;
}

// stand-in until qsvd_start_server lands
static int qsvd_start_server(void)
{
    return 0;
}

// stand-in until qsvd_stop_server lands
static int qsvd_stop_server(void)
{
    return 0;
}

// stand-in until db_init lands
static int db_init(void)
{
    return 0;
}

// stand-in until db_exit lands
static int db_exit(void)
{
    return 0;
}

// stand-in until udp_zlx_init lands
static int udp_zlx_init(void)
{
    return 0;
}

// stand-in until udp_zlx_exit lands
static int udp_zlx_exit(void)
{
    return 0;
}

// stand-in until sock_env_init lands
static int sock_env_init(void)
{
    return 0;
}

// stand-in until sock_env_stop lands
static int sock_env_stop(void)
{
    return 0;
}

// stand-in until dbg_http_set_conf lands: the web console's settings
typedef struct dbg_http_conf {
    uint64_t use_pwd_check;
    const char *title;
    const char *user;
    const char *pwd;
    const char *sh_psa;
} dbg_http_conf;

// stand-in until dbg_http_set_conf lands
static int dbg_http_set_conf(const dbg_http_conf *conf)
{
    (void)conf;
    return 0;
}

// stand-in until debug_http_server_init lands
static int debug_http_server_init(const char *addr, uint32_t port)
{
    return 0;
}

// stand-in until dbg_http_server_stop lands
static int dbg_http_server_stop(void)
{
    return 0;
}

// stand-in until debug_shell_server_init lands
static int debug_shell_server_init(const char *addr, uint32_t port)
{
    return 0;
}

// stand-in until debug_shell_server_exit lands
static int debug_shell_server_exit(void)
{
    return 0;
}

/* ---- settings -------------------------------------------------------------- */

int app_priv_init(void)
{
    os_free(zlxd_conf.zlx_db_dir);
    zlxd_conf.zlx_db_dir = os_strdup("db");
    zlxd_conf.udp_syslog_addr = NULL;
    zlxd_conf.udp_dbglog_addr = NULL;
    zlxd_conf.udp_syslog_port = ZLXD_SYSLOG_PORT;
    zlxd_conf.udp_dbglog_port = ZLXD_DBGLOG_PORT;
    qsvd_init();
    return 0;
}

/* *slot = a copy of the value of path ("" when the key is missing). */
static void conf_text(conf_t *conf, const char *path, char **slot)
{
    os_free(*slot);
    *slot = os_strdup(conf_path_get_string(conf, path, ""));
}

int app_conf_file_init(const char *path)
{
    conf_t *conf = conf_load(path);

    if (!conf) {
        log_dbg(TAG, "load [%s] error\n", path ? path : "");
        return -1;
    }
    os_free(zlxd_conf.zlx_db_dir);
    zlxd_conf.zlx_db_dir = os_strdup(conf_path_get_string(conf, "zlxd:zlx_db_dir", "db"));
    zlxd_conf.udp_syslog_port =
        (uint32_t)conf_path_get_int(conf, "zlxd:udp_syslog_port", ZLXD_SYSLOG_PORT);
    conf_text(conf, "zlxd:udp_syslog_addr", &zlxd_conf.udp_syslog_addr);
    zlxd_conf.udp_dbglog_port =
        (uint32_t)conf_path_get_int(conf, "zlxd:udp_dbglog_port", ZLXD_DBGLOG_PORT);
    conf_text(conf, "zlxd:udp_dbglog_addr", &zlxd_conf.udp_dbglog_addr);
    os_free(zlxd_conf.qexpr_filter_file);
    zlxd_conf.qexpr_filter_file =
        os_strdup(conf_path_get_string(conf, "zlxd:qexpr_filter_file", "qfilt.conf"));
    qsvp_server_port = (uint32_t)conf_path_get_int(conf, "qsvd:qsvp_server_port", 0);

    g_app_opt.shell_server_port = (uint32_t)conf_path_get_int(conf, "debug:shell_server_port", 0);
    conf_text(conf, "debug:shell_server_addr", &g_app_opt.shell_server_addr);
    g_app_opt.http_server_port = (uint32_t)conf_path_get_int(conf, "debug:http_server_port", 0);
    conf_text(conf, "debug:http_server_addr", &g_app_opt.http_server_addr);
    conf_text(conf, "debug:http_server_user", &g_app_opt.http_server_user);
    conf_text(conf, "debug:http_server_pwd", &g_app_opt.http_server_pwd);
    conf_text(conf, "debug:panic_dump_dir", &g_app_opt.panic_dump_dir);
    conf_close(conf);
    return 0;
}

int app_priv_exit(void)
{
    char **texts[] = {&zlxd_conf.zlx_db_dir, &zlxd_conf.udp_syslog_addr,
                      &zlxd_conf.udp_dbglog_addr, &zlxd_conf.qexpr_filter_file};
    for (char **t : texts) {
        os_free(*t);
        *t = NULL;
    }
    udp_zlx_exit();
    db_exit();
    qsvd_exit();
    return 0;
}

/* ---- start, main loop, stop -------------------------------------------------- */

/* Waits in steps of one second until the stop sequence has run. A signal is
 * handed to the signal callback here; a stop request runs the sequence. */
static void app_main_loop(void)
{
    while (!g_app.stop_flag) {
        if (g_stop_request.load()) {
            app_stop_server();
            break;
        }
        app_sig_wait(1000);
    }
}

// stand-in until debug_shell_stdio_loop lands: the foreground process waits
// for its stop like the daemon
static int debug_shell_stdio_loop(void)
{
    app_main_loop();
    return 0;
}

int app_start_server(void)
{
    log_verb(TAG, "==>\n");
    sock_env_init();
    if (g_app_opt.http_server_port != 0) {
        dbg_http_conf conf = {0, "ZLXD Web Debug Tool", g_app_opt.http_server_user,
                              g_app_opt.http_server_pwd, "zlxd>"};
        dbg_http_set_conf(&conf);
        if (debug_http_server_init(g_app_opt.http_server_addr, g_app_opt.http_server_port) != 0)
            log_err(TAG, "debug_http_server_init failed\n");
    }
    if (g_app_opt.shell_server_port != 0 &&
        debug_shell_server_init(g_app_opt.shell_server_addr, g_app_opt.shell_server_port) != 0)
        log_err(TAG, "debug_shell_server_init failed\n");
    app_srv_start();
    if (g_app_opt.daemon) {
        log_dbg(TAG, "run_as_daemon loop...\n");
        app_main_loop();
    } else {
        debug_shell_stdio_loop();
        /* The shell's exit asked for the stop; it runs here, on this thread. */
        if (g_stop_request.load())
            app_stop_server();
    }
    log_verb(TAG, "<==\n");
    return 0;
}

int app_srv_start(void)
{
    db_init();
    udp_zlx_init();
    qsvd_start_server();
    if (geteuid() == 0) {
        log_warn(TAG, "root os_drop_privileges...");
        os_drop_privileges(1);
    }
    return 0;
}

int app_srv_stop(void)
{
    qsvd_stop_server();
    sock_env_stop();
    return 0;
}

int app_stop_server(void)
{
    log_dbg(TAG, "==>\n");
    if (g_stopping.exchange(1) || g_app.stop_flag)
        return 0;
    app_srv_stop();
    app_priv_exit();
    if (g_app_opt.shell_server_port != 0)
        debug_shell_server_exit();
    if (g_app_opt.http_server_port != 0)
        dbg_http_server_stop();
    g_app.stop_flag = 1;
    return 0;
}

void app_stop_request(void)
{
    g_stop_request.store(1);
    app_sig_wakeup();
}
