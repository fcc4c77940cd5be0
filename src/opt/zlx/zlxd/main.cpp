/* main.cpp -- zlxd's entry: identity, start options (the "-s" table comes
 * from the settings table, appriv.h), the command line, the library start
 * and end, the pre-start and single-instance checks, the signal callback
 * and the configuration dump.
 * The framework (libpal/tframe/app.h) runs the start in its fixed order. */
#include "zlxd/main.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libdbg/dbgcli.h"
#include "libdbg/shell.h"
#include "libconf/libconf.h"
#include "libdbg/zlx_pipe.h"
#include "liblog/liblog.h"
#include "liblue/liblue.h"
#include "libnet/libnet.h"
#include "libnet/sock_event.h"
#include "libnet/sock_srv.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/tid_name.h"
#include "libpal/libpal.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_opt.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe2.h"
#include "libpal/tframe/app.h"
#include "libqsvd/qsvd.h"
#include "libsh/libsh.h"
#include "libvdb/libvdb.h"
#include "libvlist/vlist.h"
#include "libzlx/zlx_log.h"
#include "libzlxf/log_pcap.h"
#include "zlxd/appriv.h"
#include "zlxd/db.h"

#define TAG "main"

#define ZLXD_NOTICE "Copyright (C) KOVRA. All rights reserved."
#define ZLXD_SHELL_PORT 9581
#define ZLXD_HTTP_PORT 9580
/* The options getopt takes; the framework reads the command line with it
 * too, to show it in the log without the secrets of option arguments. */
#define ZLXD_OPTIONS "c:o:n:l:dqpiue:vhs:w"

/* ---- command line ---------------------------------------------------------- */

void app_usage(void)
{
    app_baner();
    fprintf(stderr, "Usage: %s [opt] [arguments] ...\n", g_app.app_name);
    fprintf(stderr, "\t-c [config_file]  set config file\n");
    fprintf(stderr, "\t-p dump current config\n");
    fprintf(stderr, "\t-s [list|key=val] Set configuration options\n");
    fprintf(stderr, "\t-e [\"cmd;...\"] execute string 'cmd'\n");
    fprintf(stderr, "\t-v show version\n");
    fprintf(stderr, "\t-q Do not display the startup banner and copyright message\n");
    fprintf(stderr, "\t-d Run as a daemon\n");
    fprintf(stderr, "\t-o [log_file]     set output log file\n");
    fprintf(stderr, "\t-l [log_level]    set log level: verb, dbg, info, warn, err\n");
    fprintf(stderr, "\t-h display this help\n");
    fflush(stderr);
}

/* "-l name": kept for the start when name is a level name; any other
 * name ends the run with status 1 after a line naming it and the names
 * allowed, as a bad "-s" value does. */
static void app_opt_level(const char *name)
{
    if (!log2_is_level_name(name)) {
        log_err(TAG, "-l [%s]: not one of %s\n", name, log_level_names());
        exit(1);
    }
    os_strset(&g_app_opt.log_level, name);
}

int app_opt_parse(int argc, char **argv)
{
    int c;

    while ((c = getopt(argc, argv, ZLXD_OPTIONS)) != -1) {
        switch (c) {
        case 'c': os_strset(&g_app_opt.conf_path, optarg); break;
        case 'o': os_strset(&g_app_opt.log_file, optarg); break;
        case 'n': os_strset(&g_app_opt.log_net, optarg); break;
        case 'l': app_opt_level(optarg); break;
        case 'd': g_app_opt.daemon = 1; break;
        case 'q': g_app_opt.quiet = 1; break;
        case 'p': g_app_opt.conf_dump = 1; break;
        case 'e': os_strset(&g_app_opt.connect_cmds, optarg); break;
        case 's': app_opt_setting(optarg); break;
        case 'v':
            printf("%s\n", g_app.app_ver);
            exit(0);
        case 'h':
            app_usage();
            exit(0);
        default: /* -i, -u, -w and whatever getopt rejects */
            app_usage();
            exit(1);
        }
    }
    return 0;
}

/* ---- library start and end ---------------------------------------------------- */

int app_lib_init(void)
{
    log_verb(TAG, "==>\n");
    pl_init();
    liblue_init();
    libnet_init();
    libsh_init();
    app_shell_cmd_init();
    debug_shell_param sh_param = {"zlxd>"};
    debug_shell_init(&sh_param);
    debug_zlx_pipe_srv_init("zlxd");
    /* A one-shot run (-p, -e) prints and ends before any record list is
     * opened: the record-list driver is registered without the region
     * file, so the query library's start does not read it. */
    if (g_app_opt.conf_dump || g_app_opt.connect_cmds || g_app_opt.stdio_cmds)
        add_drv(NULL);
    app_priv_init();
    return 0;
}

int app_lib_exit(void)
{
    debug_zlx_pipe_srv_exit();
    libsh_exit();
    sock_env_exit();
    liblue_exit();
    log_dbg(TAG, "<==\n");
    os_thread_name_del();
    log2_exit(NULL);
    pl_exit();
    return 0;
}

/* ---- start checks ------------------------------------------------------------ */

int app_check_qscript(void)
{
    int rc = -1;

    if (zlxd_conf.check_qscript != 1)
        return (int)zlxd_conf.check_qscript;
    /* Without a configured filter file there is nothing to check: a
     * failed check too. The status tells a script what the check found. */
    if (!zlxd_conf.qexpr_filter_file || !zlxd_conf.qexpr_filter_file[0])
        log_err(TAG, "[%s]\n", "no filter file configured");
    else
        rc = db_filter_check(zlxd_conf.qexpr_filter_file);
    exit(rc < 0 ? 1 : 0);
}

int app_check_instance(void)
{
    const char *addrs = zlxd_conf.udp_dbglog_addr;
    uint32_t port = zlxd_conf.udp_dbglog_port;

    log_verb(TAG, "==>\n");
    /* What a running zlxd surely holds is its dbglog channel: the intake
     * cannot start without it, and no other program speaks zlx there. */
    if (!sock_udp_port_taken(addrs, port))
        return 0;
    log_err(TAG, "udp dbglog [%s]:%u is held by another process\n", addrs ? addrs : "",
            (unsigned)port);
    log_err(TAG, "Can only run one instance\n");
    return -1;
}

/* ---- stop ----------------------------------------------------------------------- */

void app_sig_handler(int signo)
{
    log_dbg(TAG, "signal=%d\n", signo);
    signal(signo, SIG_DFL);
    if (signo == SIGINT || signo == SIGTERM) {
        log_dbg(TAG, "stop_server ==>\n");
        app_stop_server();
        app_exit();
        exit(0);
    }
}

/* ---- entry ----------------------------------------------------------------------- */

/* The log library stands below the libraries it writes through: its ini
 * reading, its zlx sink's record path and its ".pcap" log files are handed
 * in here, before the framework configures the log. */
static void app_log_ops_init(void)
{
    log2_set_conf_ops(&g_conf_log_ops);
    log_zlx_udp_set_ops(&g_zlx_log_sink_ops);
    log_file_set_pcap_ops(&g_zlxf_log_file_ops);
}

int main(int argc, char **argv)
{
    int rc;

    vdb_setup(); /* before anything opens a database */
    app_log_ops_init();

    g_app.app_name = "zlxd";
    g_app.app_ver = "1.2.8.6";
    g_app.app_ver_id = 0x01020806;
    g_app.app_ver_date = "2024-06-12";
    g_app.app_desc = "KOVRA ZLXD Server";
    g_app.app_notice = ZLXD_NOTICE;
    g_app.app_conf_file = "zlxd.ini";
    g_app.shell_stdio_loop = debug_shell_stdio_loop_cmds;
    g_app.shell_connet_cmd = debug_shell_connect_prompt;
    g_app.opt_proc = app_opt_parse;
    g_app.opt_string = ZLXD_OPTIONS;
    g_app.conf_load_proc = app_conf_file_init;
    g_app.conf_dump_proc = app_conf_dump_proc;
    g_app.pre_start = app_check_qscript;
    g_app.check_instance = app_check_instance;
    g_app.sig_proc = app_sig_handler;
    g_app.lib_init = app_lib_init;
    g_app.lib_exit = app_lib_exit;

    g_app_opt.need_root = 0;
    g_app_opt.log_cmdline = 1;
    g_app_opt.log_banner = 0;
    g_app_opt.chdir_exe = 1;
    g_app_opt.shell_server_port = ZLXD_SHELL_PORT;
    g_app_opt.http_server_port = ZLXD_HTTP_PORT;
    g_app_opt.settings = app_opt_settings();

    rc = app_opt_init(argc, argv);
    if (rc != APP_START_RUN)
        return app_start_exit_status(rc);
    rc = app_start_server();
    app_exit();
    return rc;
}
