/* appriv.h -- the daemon's settings and the start and stop of its services.
 *
 * zlxd_conf holds the daemon's own settings: built-in defaults
 * (app_priv_init, during the library start), then the ini file
 * (app_conf_file_init), then the "-s" settings of the command line.
 *
 * app_start_server starts the event layer, the consoles and the daemon's
 * services, then runs the main loop on the main thread until the stop
 * sequence has run. Every stop runs there: a signal reaches the main loop
 * through the framework (app_sig_wait), and a stop asked for from another
 * thread (the shell's exit command) goes through app_stop_request, which
 * only records the request and wakes the main loop. The stop sequence
 * itself (app_stop_server) runs at most once.
 */
#ifndef ZLXD_APPRIV_H
#define ZLXD_APPRIV_H

#include <stdint.h>

#include "libpal/os/os_opt.h"
#include "libpal/string/str_vector.h"

/* The daemon's own settings. */
typedef struct zlxd_conf_t {
    char *zlx_db_dir;        /* directory of the database files */
    uint32_t udp_syslog_port; /* "syslog" intake channel */
    uint32_t udp_dbglog_port; /* "dbglog" intake channel; single-instance check */
    char *udp_syslog_addr;   /* NULL or empty: all addresses */
    char *udp_dbglog_addr;
    str_vector *qsv_list;    /* database locations in configuration order
                              * (copies, each once); the first is the
                              * writer's database */
    char *qexpr_filter_file; /* the record filter file; NULL: none */
    uint32_t check_qscript;  /* "-s" only: 1 checks the filter file and exits */
} zlxd_conf_t;

extern zlxd_conf_t zlxd_conf;

/* Built-in defaults (library start): database directory "db", an empty
 * database list, no addresses, ports 514 and 9514, then the query server's
 * defaults (qsvd_init). Returns 0. */
int app_priv_init(void);

/* Loads the ini file path: the "zlxd", "qsvd" and "debug" sections into
 * zlxd_conf, qsvd_conf, g_app_opt and the shell's debug-command policy, by
 * one table of settings (appriv.cpp) that the dump lists too, and the
 * "qsv_list" section (alias = location, in file order) into the query
 * server's alias map and zlxd_conf.qsv_list, each location's "key"
 * parameter replaced by the MD5 digest of the key in hex (the verb line
 * "key=%s val=%s" shows the key's value as "***"). A key missing from a
 * loaded file has its own default, which differs from the built-in one for
 * the addresses and credentials (empty), the filter file ("qfilt.conf"),
 * the login lockout (3 failures, 60 minutes) and the ports of the query
 * server and the consoles (0). A number key whose value is not a whole
 * number in its range is logged at warn with its key, its value and the
 * value kept, which is what the missing key gives: for a port (0 to 65535)
 * the built-in port of the intake channels and 0 (off) for the query
 * server and the consoles, for the other numbers the key's default
 * ("login_fail_count" and "login_fail_wait_m" any 32-bit number, then
 * raised to 0 and 1; "max_clients" 0 to 2147483647). A qsvp user or
 * password holding one of ; / \ " ' ? : @ # or a blank ends the process
 * (crit; the password's line names the key and the rule, not the value).
 * No line shows the value of a secret setting (str_secret.h): a refused
 * value, or a dropped line that begins with such a setting's name, shows
 * "***" in its place. "debug:enable_debug_commands" ("no", "local" or "yes"; missing
 * or unknown: "no") becomes the shell's debug-command policy. A key that
 * nothing reads (not a row of its section, not a key of "log", any key of
 * another section except "qsv_list") is ignored with a warn line naming
 * the file, the section and the key; when the key is a name the dump shows
 * ("zlx_out_dir", "debug_server_port", "debug_server_addr") the line names
 * the file's key to write instead, and when it is a key of another section,
 * that section. A line that is neither a key nor a section is ignored with
 * a warn line naming the file, its line number and the line. 0, or -1
 * (after "load [%s] error" at dbg) when the file cannot be loaded; the
 * built-in defaults then stay. */
int app_conf_file_init(const char *path);

/* The "-s" table for the framework (g_app_opt.settings): the settings
 * table's rows marked for the command line, in its order, each under the
 * name the dump shows ("check_qscript", "udp_syslog_port",
 * "udp_dbglog_port", "qsvp_server_port", "http_server_port",
 * "debug_server_port", "daemon_close_all_fd"), all of type integer. */
os_opt_row *app_opt_settings(void);

/* Takes one "-s" argument into that table. "list" lists the keys and ends
 * the process with status 0. A malformed text or an unknown key is logged
 * and ignored; a value (all of the text after the first '=') that is not a
 * whole number in its row's range (0 to 65535 for the ports, any 32-bit
 * number for the others) is logged ("-s %s=[%s]: not a whole number from
 * %lld to %lld") and ends the process with status 1, before anything has
 * started. */
void app_opt_setting(const char *text);

/* Highest value of a port setting. */
#define ZLXD_PORT_MAX 65535

/* Frees the settings' texts and ends the services' libraries. Returns 0. */
int app_priv_exit(void);

/* Starts every server, reports the start complete (app_start_done: with
 * "-d" the starting process ends with status 0), runs the main loop until
 * the stop sequence has run, and returns 0. Main thread only. */
int app_start_server(void);

/* The stop sequence, at most once (later calls return 0 at once): the
 * services, the settings, the consoles, then g_app.stop_flag = 1. Runs on
 * the main thread. Returns 0. */
int app_stop_server(void);

/* The configuration as an allocated text (free with os_free): every
 * setting of the table that the file is read by, one "name=value" line
 * each (texts through str_squote_if), then the log settings. Used by "-p"
 * and "show config"; a set password ("qsvp_server_pwd", "http_server_pwd")
 * is shown as '***', and the log's URLs without their passwords
 * (log2_show_conf_hidden), when "show" runs for a network shell, web
 * console or named-pipe session (libsh_secrets_shown), in clear for the
 * terminal and "-p". */
char *app_conf_dump_proc(void);

/* Registers the daemon's shell additions: "show config", "show rule",
 * "show status", "call db_cmd", the aliases "st" and "sr", and the exit
 * hook (app_stop_request). The shell must be initialised. Returns 0. */
int app_shell_cmd_init(void);

/* Asks the main loop to run the stop sequence and wakes it; returns at
 * once. Callable from any thread (the shell's exit hook). */
void app_stop_request(void);

#endif
