/* appriv.cpp -- the daemon's settings and the start and stop of its
 * services: defaults, the ini file, the server start, the main loop and the
 * stop sequence; the configuration and status texts and the daemon's shell
 * commands. */
#include "zlxd/appriv.h"

#include <errno.h>
#include <stdlib.h>

#include <atomic>
#include <unistd.h>

#include "libconf/libconf.h"
#include "libdbg/dbgsrv.h"
#include "libdbg/http.h"
#include "libdbg/shell.h"
#include "liblog/liblog.h"
#include "liblog/log2.h"
#include "libnet/sock_event.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/md5.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_safe2.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/app.h"
#include "libqsvd/qsv.h"
#include "libqsvd/qsvd.h"
#include "libsh/alias.h"
#include "libsh/libsh.h"
#include "zlxd/db.h"
#include "zlxd/udp_zlx.h"

#define TAG "main"

#define ZLXD_SYSLOG_PORT 514
#define ZLXD_DBGLOG_PORT 9514

zlxd_conf_t zlxd_conf;

/* Set by app_stop_request, taken by the main loop. */
static std::atomic<int> g_stop_request{0};
/* The once-guard of the stop sequence, taken first. */
static std::atomic<int> g_stopping{0};

/* ---- settings -------------------------------------------------------------- */

/* Characters a qsvp user or password must not hold. */
#define ZLXD_NAME_BAD ";/\\\"'?:@# "

/* Frees *text and clears it. */
static void free_text(char **text)
{
    os_free(*text);
    *text = NULL;
}

int app_priv_init(void)
{
    free_text(&zlxd_conf.zlx_db_dir);
    free_text(&zlxd_conf.udp_syslog_addr);
    free_text(&zlxd_conf.udp_dbglog_addr);
    zlxd_conf.zlx_db_dir = os_strdup("db");
    str_vector_free(zlxd_conf.qsv_list);
    zlxd_conf.qsv_list = str_vector_new(STR_VEC_OWN | STR_VEC_UNIQUE);
    zlxd_conf.udp_syslog_port = ZLXD_SYSLOG_PORT;
    zlxd_conf.udp_dbglog_port = ZLXD_DBGLOG_PORT;
    qsvd_init();
    return 0;
}

int app_conf_number(const char *text, int64_t min, int64_t max, int32_t *out)
{
    char *end;
    long long v;

    if (!text)
        return -1;
    errno = 0;
    v = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v < min || v > max)
        return -1;
    while (*end == ' ' || *end == '\t')
        end++;
    if (*end)
        return -1;
    *out = (int32_t)v;
    return 0;
}

/* A port key of the file into *slot: a missing key gives def; a value that
 * is not a whole number from 0 to 65535 is logged at warn and *slot is left
 * as it was. */
static void conf_port(conf_t *conf, const char *path, uint32_t def, uint32_t *slot)
{
    const char *text = conf_path_get_string(conf, path, NULL);
    int32_t v;

    if (!text) {
        *slot = def;
    } else if (app_conf_number(text, 0, ZLXD_PORT_MAX, &v) == 0) {
        *slot = (uint32_t)v;
    } else {
        log_warn(TAG, "%s=[%s] is not a whole number from 0 to %d, kept %u\n", path, text,
                 ZLXD_PORT_MAX, (unsigned)*slot);
    }
}

/* *slot = a copy of the value of path (def when the key is missing). */
static void conf_text(conf_t *conf, const char *path, const char *def, char **slot)
{
    os_free(*slot);
    *slot = os_strdup(conf_path_get_string(conf, path, def));
}

/* The location with a non-empty "key" parameter (read into at most 32
 * characters) replaced by the MD5 digest of the key as 32 lower-case hex
 * digits, in out (URL_BUF_SIZE bytes); else the location unchanged. */
static const char *qsv_location(const char *location, char *out)
{
    char key[33], digest[33];

    url_get_arg(location, "key", "", key, sizeof(key));
    if (!key[0])
        return location;
    str_safecopy_trunc(out, URL_BUF_SIZE, location);
    hash_md5_str(key, digest);
    url_set_query(out, "key", digest, 0, STR_SET_ALWAYS);
    return out;
}

/* The "qsv_list" section: alias = location, in the file's order. */
static void qsv_list_load(conf_t *conf)
{
    char buf[URL_BUF_SIZE];
    str_map *map = conf_get_map(conf, "qsv_list");

    for (uint64_t i = 0; map && i < map->count; i++) {
        const char *alias = str_map_key(map, i);
        const char *location = (const char *)str_map_val(map, i);
        log_verb(TAG, "key=%s val=%s\n", alias, location);
        location = qsv_location(location, buf);
        qsv_add_file(alias, location);
        str_vector_add(zlxd_conf.qsv_list, location);
    }
    str_map_free(map);
}

/* "debug:enable_debug_commands": who may run the shell's debug commands
 * over the network shell and the web console. An unknown value keeps them
 * off. */
static void debug_cmds_load(conf_t *conf)
{
    const char *value = conf_path_get_string(conf, "debug:enable_debug_commands", "no");

    if (libsh_set_debug_cmds(value) != 0) {
        log_err(TAG, "enable_debug_commands=[%s] is invalid, use no, local or yes\n",
                value ? value : "");
        libsh_set_debug_cmds("no");
    }
}

int app_conf_file_init(const char *path)
{
    conf_t *conf = conf_load(path);

    if (!conf) {
        log_dbg(TAG, "load [%s] error\n", path ? path : "");
        return -1;
    }
    conf_text(conf, "zlxd:zlx_db_dir", "db", &zlxd_conf.zlx_db_dir);
    conf_port(conf, "zlxd:udp_syslog_port", ZLXD_SYSLOG_PORT, &zlxd_conf.udp_syslog_port);
    conf_text(conf, "zlxd:udp_syslog_addr", "", &zlxd_conf.udp_syslog_addr);
    conf_port(conf, "zlxd:udp_dbglog_port", ZLXD_DBGLOG_PORT, &zlxd_conf.udp_dbglog_port);
    conf_text(conf, "zlxd:udp_dbglog_addr", "", &zlxd_conf.udp_dbglog_addr);
    conf_text(conf, "zlxd:qexpr_filter_file", "qfilt.conf", &zlxd_conf.qexpr_filter_file);

    conf_port(conf, "qsvd:qsvp_server_port", 0, &qsvd_conf.qsvp_server_port);
    conf_text(conf, "qsvd:qsvp_server_addr", "", &qsvd_conf.qsvp_server_addr);
    conf_text(conf, "qsvd:qsvp_server_user", "", &qsvd_conf.qsvp_server_user);
    conf_text(conf, "qsvd:qsvp_server_pwd", "", &qsvd_conf.qsvp_server_pwd);
    qsvd_conf.login_fail_count = conf_path_get_int(conf, "qsvd:login_fail_count", 3);
    if (qsvd_conf.login_fail_count < 0)
        qsvd_conf.login_fail_count = 0;
    qsvd_conf.login_fail_wait_m = conf_path_get_int(conf, "qsvd:login_fail_wait_m", 60);
    if (qsvd_conf.login_fail_wait_m < 1)
        qsvd_conf.login_fail_wait_m = 1;
    int64_t max_clients = conf_path_get_int(conf, "qsvd:max_clients", QSVD_MAX_CLIENTS);
    qsvd_conf.max_clients = max_clients > 0 ? (uint32_t)max_clients : 0;
    int64_t list_mb = conf_path_get_int(conf, "qsvd:list_memory_mb", qsvd_conf.list_memory_mb);
    qsvd_conf.list_memory_mb = list_mb > 0 ? (uint32_t)(list_mb < 0x100000 ? list_mb : 0x100000) : 0;
    if (!str_name_is_valid(qsvd_conf.qsvp_server_user))
        log_crit(TAG, "User=[%s] is invalid, Cannot use [%s]\n", qsvd_conf.qsvp_server_user,
                 ZLXD_NAME_BAD);
    if (!str_name_is_valid(qsvd_conf.qsvp_server_pwd))
        log_crit(TAG, "passwd=[%s] is invalid, Cannot use [%s]\n", qsvd_conf.qsvp_server_pwd,
                 ZLXD_NAME_BAD);

    qsv_list_load(conf);

    conf_port(conf, "debug:shell_server_port", 0, &g_app_opt.shell_server_port);
    conf_text(conf, "debug:shell_server_addr", "", &g_app_opt.shell_server_addr);
    conf_port(conf, "debug:http_server_port", 0, &g_app_opt.http_server_port);
    conf_text(conf, "debug:http_server_addr", "", &g_app_opt.http_server_addr);
    conf_text(conf, "debug:http_server_user", "", &g_app_opt.http_server_user);
    conf_text(conf, "debug:http_server_pwd", "", &g_app_opt.http_server_pwd);
    conf_text(conf, "debug:panic_dump_dir", "", &g_app_opt.panic_dump_dir);
    debug_cmds_load(conf);
    conf_close(conf);
    return 0;
}

int app_priv_exit(void)
{
    free_text(&zlxd_conf.zlx_db_dir);
    str_vector_free(zlxd_conf.qsv_list);
    zlxd_conf.qsv_list = NULL;
    free_text(&zlxd_conf.udp_syslog_addr);
    free_text(&zlxd_conf.udp_dbglog_addr);
    free_text(&zlxd_conf.qexpr_filter_file);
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

/* The terminal shell's wait: signals are handed on here, and a stop that
 * was asked for ends the terminal shell, so the stop runs on this thread. */
static int app_stdio_idle(uint32_t ms)
{
    if (!g_stop_request.load())
        app_sig_wait(ms);
    return g_stop_request.load() || g_app.stop_flag;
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
        debug_shell_server_init(g_app_opt.shell_server_addr, &g_app_opt.shell_server_port) != 0)
        log_err(TAG, "debug_shell_server_init failed\n");
    app_srv_start();
    if (g_app_opt.daemon) {
        log_dbg(TAG, "run_as_daemon loop...\n");
        app_main_loop();
    } else {
        debug_shell_set_idle(app_stdio_idle);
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
    /* Buffers of qsvp sessions that have ended go back to the system. */
    os_malloc_map_large();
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
    /* An intake waiting for room in the writer's ring lets the event
     * thread go at once. */
    db_stop_waiting();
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

/* ---- dumps and shell commands --------------------------------------------------- */

char *app_conf_dump_proc(void)
{
    char q[4096];
    str_buf *b = str_buf_new();
    char *log_conf;

    if (!b)
        return NULL;
    str_buf_printf(b, "zlx_out_dir=%s\n", str_squote_if(zlxd_conf.zlx_db_dir, q, sizeof(q)));
    str_buf_printf(b, "udp_syslog_port=%d\n", (int)zlxd_conf.udp_syslog_port);
    str_buf_printf(b, "udp_syslog_addr=%s\n", str_squote_if(zlxd_conf.udp_syslog_addr, q, sizeof(q)));
    str_buf_printf(b, "udp_dbglog_port=%d\n", (int)zlxd_conf.udp_dbglog_port);
    str_buf_printf(b, "udp_dbglog_addr=%s\n", str_squote_if(zlxd_conf.udp_dbglog_addr, q, sizeof(q)));
    str_buf_printf(b, "qexpr_filter_file=%s\n",
                   str_squote_if(zlxd_conf.qexpr_filter_file, q, sizeof(q)));
    str_buf_printf(b, "qsvp_server_port=%d\n", (int)qsvd_conf.qsvp_server_port);
    str_buf_printf(b, "qsvp_server_addr=%s\n",
                   str_squote_if(qsvd_conf.qsvp_server_addr, q, sizeof(q)));
    str_buf_printf(b, "qsvp_server_user=%s\n",
                   str_squote_if(qsvd_conf.qsvp_server_user, q, sizeof(q)));
    str_buf_printf(b, "qsvp_server_pwd=%s\n", str_squote_if(qsvd_conf.qsvp_server_pwd, q, sizeof(q)));
    str_buf_printf(b, "list_memory_mb=%u\n", (unsigned)qsvd_conf.list_memory_mb);
    str_buf_printf(b, "http_server_port=%d\n", (int)g_app_opt.http_server_port);
    str_buf_printf(b, "http_server_addr=%s\n", str_squote_if(g_app_opt.http_server_addr, q, sizeof(q)));
    str_buf_printf(b, "debug_server_port=%d\n", (int)g_app_opt.shell_server_port);
    str_buf_printf(b, "debug_server_addr=%s\n",
                   str_squote_if(g_app_opt.shell_server_addr, q, sizeof(q)));
    str_buf_printf(b, "panic_dump_dir=%s\n", str_squote_if(g_app_opt.panic_dump_dir, q, sizeof(q)));
    log_conf = log2_show_conf(NULL);
    if (log_conf)
        str_buf_printf(b, "%s", log_conf);
    os_free(log_conf);
    return str_buf_detach0(b);
}

char *app_status_dump(void)
{
    str_buf *b = str_buf_new();

    if (!b)
        return NULL;
    db_status_dump(b);
    str_buf_printf(b, "%s_recv_error_count=%lu\n", "udp_syslog",
                   (unsigned long)udp_zlx_err_count(UDP_ZLX_SYSLOG));
    str_buf_printf(b, "%s_recv_error_count=%lu\n", "udp_dbglog",
                   (unsigned long)udp_zlx_err_count(UDP_ZLX_DBGLOG));
    return str_buf_detach0(b);
}

/* The daemon's additions to the shell. */
static rvar g_app_rvars[] = {
    {"config", "View configuration parameters", app_conf_dump_proc},
    {"rule", "Show the status of the program", db_rule_get},
    {"status", "Show the status of the program", app_status_dump},
};

static fvar g_app_fvars[] = {
    {"db_cmd", "Execute db sql command", db_sql_cmd_log, FVAR_F_DEBUG},
};

int app_shell_cmd_init(void)
{
    for (auto &d : g_app_rvars)
        libsh_rvar_add(&d);
    for (auto &d : g_app_fvars)
        libsh_fvar_add(&d);
    alias_set("st", "show status");
    alias_set("sr", "show rule");
    libsh_set_exit_proc(app_stop_request);
    return 0;
}
