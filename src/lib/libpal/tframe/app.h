/* app.h -- the application framework: start-up and shutdown of a program.
 *
 * A program fills the application descriptor g_app (identity and ten
 * callbacks) and the start options g_app_opt, then calls
 * app_opt_init(argc, argv). The framework starts the platform library,
 * parses the command line through opt_proc, sets up logging, finds and
 * loads the configuration, applies the "-s" settings, prints the banner,
 * runs the one-shot modes (configuration dump, commands for the terminal
 * shell or for a running instance) and, for a normal start, the pre-start
 * and single-instance callbacks, the privilege warning, the panic dump
 * directory and daemonising. The program then starts its servers, calls
 * app_start_done (a daemon's starting process ends with the start's
 * result) and, when its servers have stopped, calls app_exit.
 *
 * Signals. SIGINT and SIGTERM are routed to the program's sig_proc, but
 * never through an asynchronous handler: the start blocks them in every
 * thread, and the main thread reads them from a signal descriptor in
 * app_sig_wait, where it waits while the program runs, puts each received
 * signal back to its default action and unblocks it (a second one of the
 * same kind ends the process at once), then hands it to sig_proc.
 */
#ifndef LIBPAL_TFRAME_APP_H
#define LIBPAL_TFRAME_APP_H

#include <stdint.h>

#include "libpal/os/os_opt.h"

#define APP_CMDLINE_SIZE 4096
#define APP_HOSTNAME_SIZE 128

/* The application descriptor. The program sets the identity, the
 * configuration file name and the callbacks; the framework and the
 * platform start-up fill the rest. A null callback is skipped. */
typedef struct app_t {
    const char *app_name;          /* short name ("zlxd"); required */
    const char *app_ver;           /* version text ("1.2.8.6"); required */
    const char *app_ver_date;      /* version date; required */
    const char *app_desc;          /* description; required */
    const char *app_notice;        /* optional line under the banner */
    char cmdline[APP_CMDLINE_SIZE]; /* the command line, joined (app_opt_init) */
    const char *os_name;           /* "linux" */
    const char *arch_name;         /* "x64" or "arm64" */
    uint64_t sid;                  /* system id: first hardware address, 0 none */
    uint64_t bid;                  /* host boot time, wall-clock seconds */
    uint64_t start_ms;             /* wall-clock milliseconds at start */
    char hostname[APP_HOSTNAME_SIZE]; /* host name ("none" when empty) */
    uint64_t stime;                /* wall-clock seconds at start */
    uint16_t app_id;               /* set by the zlx record builder */
    uint8_t os_id;                 /* 2 (linux) */
    uint8_t arch_id;               /* 2 (x64) or 10 (arm64) */
    uint32_t app_ver_id;           /* the version as four bytes, high to low */
    const char *app_conf_file;     /* configuration file name ("zlxd.ini") */
    const char *opt_string;        /* the option string opt_proc gives getopt
                                    * ("c:o:n:l:..."): how the command line
                                    * is read for cmdline; NULL: "s:" */
    uint32_t stop_flag;            /* 1 once the servers have been stopped */

    /* One-shot: runs the commands in the terminal shell; then status 0. */
    int (*shell_stdio_loop)(const char *cmds);
    /* One-shot ("-e"): sends the commands to a running instance; then
     * status 0, or 1 when it returned a negative result (no connection). */
    int (*shell_connet_cmd)(const char *addr, uint32_t port, const char *cmds);
    /* Parses the command line, first; keeps copies of what it takes
     * (app_opt_init overwrites the secrets in argv after it). */
    int (*opt_proc)(int argc, char **argv);
    /* Loads the configuration, after logging and the library start. */
    int (*conf_load_proc)(const char *path);
    /* One-shot ("-p"): the configuration as an allocated text. */
    char *(*conf_dump_proc)(void);
    /* Normal start, first. */
    int (*pre_start)(void);
    /* Normal start, after pre_start: negative ends the start (status 1). */
    int (*check_instance)(void);
    /* SIGINT and SIGTERM, on the main thread (see app_sig_wait). */
    void (*sig_proc)(int signo);
    /* After the log options, before the configuration is loaded. */
    int (*lib_init)(void);
    /* First step of app_exit. */
    int (*lib_exit)(void);
} app_t;

/* The start options. Texts are allocated copies (os_strdup); app_exit frees
 * them. */
typedef struct app_opt_t {
    os_opt_row *settings;      /* the "-s" settings table, or NULL */
    char *conf_path;           /* configuration path ("-c") */
    char *log_level;           /* log level name ("-l") */
    char *log_file;            /* log file path ("-o") */
    char *log_net;             /* syslog URL ("-n") */
    uint32_t daemon;           /* run as a daemon ("-d") */
    uint32_t quiet;            /* no banner on standard error ("-q") */
    uint32_t conf_dump;        /* print the configuration and exit ("-p") */
    uint32_t need_root;        /* warn when not started as root */
    uint32_t log_cmdline;      /* log the command line under the banner */
    uint32_t log_banner;       /* log the banner also when not a daemon */
    uint32_t chdir_exe;        /* change to the executable's directory */
    char *connect_cmds;        /* commands for a running instance ("-e") */
    char *stdio_cmds;          /* commands for the terminal shell */
    uint32_t shell_server_port; /* network debug shell */
    char *shell_server_addr;
    uint32_t http_server_port; /* debug web console */
    char *http_server_addr;
    char *http_server_user;
    char *http_server_pwd;
    char *panic_dump_dir;      /* panic dumps and core files */
} app_opt_t;

extern app_t g_app;
extern app_opt_t g_app_opt;

/* Results of app_opt_init and app_opt_set. The framework never ends the
 * process itself: when the start is not to go on it returns, and the
 * program's main ends the process with app_start_exit_status(result)
 * (before app_exit, which a start that did not go on never reaches). */
#define APP_START_RUN 0    /* a normal start: start the servers */
#define APP_START_END 1    /* a one-shot mode is done: status 0 */
#define APP_START_FAILED 2 /* a one-shot mode failed or the instance check
                            * refused the start: status 1 */

/* The exit status of a start that does not go on. */
static inline int app_start_exit_status(int result)
{
    return result == APP_START_FAILED ? 1 : 0;
}

/* The framework's entry, called by main after it has filled g_app and
 * g_app_opt: starts the platform library, registers the calling thread as
 * "main", checks the identity, joins the command line (the value of a
 * "-s" setting whose name is a secret shown as "***", str_secret.h, and
 * every option argument holding a URL as url_hide_passwd shows it,
 * str_url.h; the words are read as getopt reads them with opt_string),
 * installs the panic handler, then runs opt_proc and app_opt_set.
 * Without opt_proc it returns right after the panic handler with that
 * handler's result (0, that is APP_START_RUN); otherwise with the result
 * of app_opt_set. Between the two, every option argument that the joined
 * line shows otherwise is overwritten in argv with that shown form (cut
 * to its length, blanks after it), so that the process list carries no
 * password or key: opt_proc keeps copies, never pointers into argv. */
int app_opt_init(int argc, char **argv);

/* The second half of the start (signals, directory, logging, configuration,
 * "-s" settings, banner, one-shot modes, pre-start, instance check, panic
 * dump directory, daemonising). A configuration file named with "-c" that
 * cannot be read (a directory among them) gives way to app_conf_file
 * beside the executable, for the log section too; a warn line names the
 * file, the system's reason and the file taken instead ("the defaults" when
 * that one cannot be read either). In daemon mode the process that was
 * started waits for the daemon's start (os_daemonize) and the daemon passes
 * the errors it logs on to it (err lines up to the first crit line, that
 * one included), the last of which it shows when the start fails, until
 * the program calls app_start_done. APP_START_RUN; APP_START_END after a
 * one-shot mode ran; APP_START_FAILED when a one-shot mode's callback is
 * missing, "-e" could not connect, check_instance was negative, or the
 * daemon could not be made. */
int app_opt_set(void);

/* The program's start is complete (its servers run): a daemon's starting
 * process exits with status 0 and the daemon no longer passes its errors
 * on. Main thread; does nothing outside a daemon's start. */
void app_start_done(void);

/* Builds the banner "%s-%s-%s v%s (%s) - %s" (name, os, arch, version,
 * date, description), logs it in daemon or log_banner mode and, unless
 * quiet, writes it with the notice to standard error. */
void app_baner(void);

/* The framework's end, after the servers have stopped: lib_exit, the option
 * texts, the thread's name, pl_exit. Returns the result of pl_exit. */
int app_exit(void);

/* Waits at most ms milliseconds (0: does not wait) for a routed signal or
 * for app_sig_wakeup, then hands every signal received, lowest number
 * first, to g_app.sig_proc on the calling thread.
 * Call it from the main thread only. Returns the highest signal handed on,
 * or 0. */
int app_sig_wait(uint32_t ms);

/* Wakes a thread waiting in app_sig_wait. Async-signal-safe; callable from
 * any thread. */
void app_sig_wakeup(void);

#endif
