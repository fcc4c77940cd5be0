/* app.cpp -- the application framework: the descriptor, the start options,
 * the start sequence with its one-shot modes, the banner, the framework's
 * end and the hand-over of SIGINT and SIGTERM to the main thread.
 *
 * The order of the start steps decides which setting wins: the "log"
 * section of the configuration file before "-o", "-n" and "-l"; the file
 * before the "-s" settings; the banner before the one-shot modes; the
 * one-shot modes before the pre-start and instance checks; daemonising
 * last. */
#include "libpal/tframe/app.h"

#include <atomic>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libpal/libpal.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_opt.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/os/posix/os_file2.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_secret.h"
#include "libpal/string/str_url.h"

#define TAG "pal"
#define APP_PATH_SIZE 4096
#define APP_BANNER_SIZE 256
#define APP_FORK_LOG_WAIT_MS 3000 /* for the zlx log sink still opening its socket */

app_t g_app;
app_opt_t g_app_opt;

static char g_exe_dir[APP_PATH_SIZE];

/* ---- signals ------------------------------------------------------------ */

/* SIGINT and SIGTERM are blocked from the start's first step on (every
 * thread started later inherits the block) and read by the main thread
 * from a signal descriptor in app_sig_wait. No handler runs, so the stop
 * never depends on a handler getting to run inside a blocked call (a
 * sanitizer that defers handlers until the next call it intercepts, or a
 * daemon forked while other threads were alive). A signal once received is
 * put back to its default action and unblocked on the main thread, so a
 * second one of the same kind ends the process at once. app_sig_wakeup
 * writes to an event descriptor. Both descriptors are made by the main
 * thread on its first wait, and again after daemonising, which may close
 * every descriptor. */
static sigset_t g_sig_set;
static std::atomic<int> g_sig_routed{0};
static int g_sig_fd = -1;
static std::atomic<int> g_wake_fd{-1};
/* A wake-up asked for while there was no event descriptor. */
static std::atomic<int> g_wake_pending{0};

/* Step 1 of the start: SIGINT and SIGTERM blocked, at their default
 * action (an inherited "ignore" would drop them while blocked too). */
static void app_sig_route(void)
{
    sigemptyset(&g_sig_set);
    sigaddset(&g_sig_set, SIGINT);
    sigaddset(&g_sig_set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &g_sig_set, NULL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    g_sig_routed.store(1);
}

/* Makes the descriptors that are missing (main thread). */
static void app_sig_fds_open(void)
{
    if (g_wake_fd.load() < 0)
        g_wake_fd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (g_sig_fd < 0 && g_sig_routed.load())
        g_sig_fd = signalfd(-1, &g_sig_set, SFD_NONBLOCK | SFD_CLOEXEC);
}

/* Closes both descriptors; the next wait makes them again. */
static void app_sig_fds_close(void)
{
    int w = g_wake_fd.exchange(-1);
    if (w >= 0)
        close(w);
    if (g_sig_fd >= 0)
        close(g_sig_fd);
    g_sig_fd = -1;
}

void app_sig_wakeup(void)
{
    uint64_t one = 1;
    g_wake_pending.store(1);
    int w = g_wake_fd.load();
    if (w >= 0)
        (void)!write(w, &one, sizeof(one));
}

/* Waits up to ms for a signal or a wake-up; an interrupted wait keeps its
 * deadline. */
static void app_sig_poll(uint32_t ms)
{
    struct pollfd pf[2] = {{g_wake_fd.load(), POLLIN, 0}, {g_sig_fd, POLLIN, 0}};
    int64_t end = (int64_t)os_mono_ms() + (ms > 0x7fffffffu ? 0x7fffffffu : ms);
    for (;;) {
        int64_t left = end - (int64_t)os_mono_ms();
        if (left <= 0 || g_wake_pending.load())
            return;
        if (poll(pf, 2, (int)left) >= 0 || errno != EINTR)
            return;
    }
}

/* The signals received since the last call, one bit per number. */
static uint64_t app_sig_take(void)
{
    struct signalfd_siginfo si;
    uint64_t bits = 0;
    uint64_t n;

    while (g_sig_fd >= 0 && read(g_sig_fd, &si, sizeof(si)) == (ssize_t)sizeof(si)) {
        if (si.ssi_signo > 0 && si.ssi_signo < 64)
            bits |= 1ull << si.ssi_signo;
    }
    int w = g_wake_fd.load();
    while (w >= 0 && read(w, &n, sizeof(n)) == (ssize_t)sizeof(n))
        ;
    g_wake_pending.store(0);
    return bits;
}

int app_sig_wait(uint32_t ms)
{
    int last = 0;

    app_sig_fds_open();
    if (ms > 0)
        app_sig_poll(ms);
    uint64_t bits = app_sig_take();
    for (int s = 1; s < 64; s++) {
        if (!(bits & (1ull << s)))
            continue;
        last = s;
        /* A second one of this kind now ends the process. */
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, s);
        signal(s, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &one, NULL);
        if (g_app.sig_proc)
            g_app.sig_proc(s);
    }
    return last;
}

/* ---- the start ---------------------------------------------------------- */

/* "%s%c%s" of the executable's directory, '/' and name, at most 4095
 * characters, as a new text. */
static char *app_exe_path(const char *name)
{
    char buf[APP_PATH_SIZE];
    /* A longer path is cut to fit. */
    if (snprintf(buf, sizeof(buf), "%s%c%s", g_exe_dir, '/', name) >= (int)sizeof(buf))
        buf[sizeof(buf) - 1] = '\0';
    return os_strdup(buf);
}

/* The option grammar of the command-line line: the program's getopt
 * option string, or "s:" (the "-s" settings alone) when it gives none. A
 * leading '+' (getopt stops at the first operand) is kept; a leading '-'
 * or ':' only changes what getopt reports. */
static const char *app_opt_grammar(void)
{
    return g_app.opt_string ? g_app.opt_string : "s:";
}

/* 1 when the option letter takes an argument in grammar (a ':' after it;
 * "::", an optional argument, only as the rest of its word, *attached_only
 * set), 0 when it takes none or is not an option letter there. */
static int app_opt_takes_arg(const char *grammar, char letter, int *attached_only)
{
    *attached_only = 0;
    if (letter == ':' || letter == '+' || letter == '-')
        return 0;
    const char *at = strchr(grammar, letter);
    if (!at || at[1] != ':')
        return 0;
    *attached_only = at[2] == ':';
    return 1;
}

/* An option argument as the command-line line shows it: a URL as the log
 * shows URLs (url_hide_passwd: no password, "***" for the value of a secret
 * query item); for "-s", a setting whose name is a secret as
 * str_secret_setting shows it and the value of any other as a URL is shown
 * when it is one; any other text unchanged. */
static std::string app_opt_arg_shown(char letter, const char *arg)
{
    char url[URL_BUF_SIZE];
    char buf[APP_CMDLINE_SIZE];
    const char *eq = strchr(arg, '=');

    if (letter == 's' && eq) {
        std::string name(arg, (size_t)(eq - arg));
        if (str_name_is_secret(name))
            return str_secret_setting(arg, buf, sizeof(buf));
        if (!url_is_relative(eq + 1))
            return name + "=" + url_hide_passwd(eq + 1, url);
        return arg;
    }
    return url_is_relative(arg) ? arg : url_hide_passwd(arg, url);
}

/* An option argument, in argv, that the command-line line shows otherwise
 * (app_opt_arg_shown), with that shown form. */
typedef struct app_arg_shown {
    char *arg;
    std::string shown;
} app_arg_shown;

/* Appends to shown the words of argv as the command-line line shows them,
 * walking them as getopt does with grammar: option words ("-x", clusters
 * such as "-dn URL", attached arguments as in "-nURL") with every option
 * argument through app_opt_arg_shown; operands and the words after "--"
 * unchanged. Each option argument shown otherwise is appended to hidden. */
static void app_cmdline_words(int argc, char **argv, const char *grammar,
                              std::vector<std::string> &shown, std::vector<app_arg_shown> &hidden)
{
    int options = 1;
    int stop_at_operand = grammar[0] == '+';

    for (int i = 0; i < argc && argv[i]; i++) {
        const char *arg = argv[i];
        if (i == 0 || !options || arg[0] != '-' || !arg[1]) {
            if (i > 0 && stop_at_operand)
                options = 0;
            shown.push_back(arg);
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            options = 0;
            shown.push_back(arg);
            continue;
        }
        std::string word(1, '-');
        const char *value = NULL; /* the next word is the argument of letter */
        char letter = 0;
        for (const char *c = arg + 1; *c; c++) {
            int attached_only;
            word += *c;
            if (!app_opt_takes_arg(grammar, *c, &attached_only))
                continue;
            if (c[1]) {
                std::string arg = app_opt_arg_shown(*c, c + 1);
                if (arg != c + 1)
                    hidden.push_back({(char *)c + 1, arg});
                word += arg;
            } else if (!attached_only && i + 1 < argc && argv[i + 1]) {
                value = argv[++i];
                letter = *c;
            }
            break;
        }
        shown.push_back(word);
        if (value) {
            std::string arg = app_opt_arg_shown(letter, value);
            if (arg != value)
                hidden.push_back({(char *)value, arg});
            shown.push_back(arg);
        }
    }
}

/* Joins argv into g_app.cmdline (str_argv_join) with every option
 * argument as app_opt_arg_shown shows it, in each form getopt takes
 * ("-n URL", "-nURL", "-dn URL"): the log's command-line line carries no
 * password or key. The arguments shown otherwise are appended to hidden. */
static void app_cmdline_join(int argc, char **argv, std::vector<app_arg_shown> &hidden)
{
    std::vector<std::string> shown;
    std::vector<char *> words;

    app_cmdline_words(argc, argv, app_opt_grammar(), shown, hidden);
    for (std::string &w : shown)
        words.push_back(w.data());
    str_argv_join((int)words.size(), words.data(), g_app.cmdline, sizeof(g_app.cmdline));
}

/* Overwrites each argument of hidden in place, once the options have been
 * read (and copied), with its shown form cut to the argument's length and
 * blanks after it: the process list (/proc/PID/cmdline, ps) then shows no
 * password or key of an option to the machine's other users, and argv
 * keeps its length. */
static void app_argv_hide(const std::vector<app_arg_shown> &hidden)
{
    for (const app_arg_shown &h : hidden) {
        size_t len = strlen(h.arg);
        size_t n = h.shown.size() < len ? h.shown.size() : len;
        memcpy(h.arg, h.shown.data(), n);
        memset(h.arg + n, ' ', len - n);
    }
}

int app_opt_init(int argc, char **argv)
{
    int rc;

    pl_init();
    os_thread_name_set("main");
    OS_ASSERT_TXT(TAG, g_app.app_name != NULL, "g_app.app_name!=NULL");
    OS_ASSERT_TXT(TAG, g_app.app_desc != NULL, "g_app.app_desc!=NULL");
    OS_ASSERT_TXT(TAG, g_app.app_ver != NULL, "g_app.app_ver!=NULL");
    OS_ASSERT_TXT(TAG, g_app.app_ver_date != NULL, "g_app.app_ver_date!=NULL");
    std::vector<app_arg_shown> hidden;
    if (argv)
        app_cmdline_join(argc, argv, hidden);
    rc = os_panic_init();
    if (!g_app.opt_proc)
        return rc;
    g_app.opt_proc(argc, argv);
    app_argv_hide(hidden);
    return app_opt_set();
}

/* Step 12: the one-shot modes; the first that is set ends the start. */
static int app_one_shot(void)
{
    if (g_app_opt.conf_dump) {
        if (!g_app.conf_dump_proc) {
            log_err(TAG, "g_app.conf_dump_proc = NULL!\n");
            return APP_START_END;
        }
        char *text = g_app.conf_dump_proc();
        printf("%s", text ? text : "");
        fflush(stdout);
        os_free(text);
        return APP_START_END;
    }
    if (g_app_opt.stdio_cmds) {
        /* A mode whose callback is missing is reported and fails; it is
         * never called through the null slot. */
        if (!OS_ASSERT_TXT(TAG, g_app.shell_stdio_loop != NULL, "g_app.shell_stdio_loop!=NULL"))
            return APP_START_FAILED;
        g_app.shell_stdio_loop(g_app_opt.stdio_cmds);
        return APP_START_END;
    }
    if (g_app_opt.connect_cmds) {
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL_STR, (intptr_t) "info", 0);
        if (!OS_ASSERT_TXT(TAG, g_app.shell_connet_cmd != NULL, "g_app.shell_connet_cmd!=NULL"))
            return APP_START_FAILED;
        /* A connection that cannot be made is a failure for the caller. */
        int rc = g_app.shell_connet_cmd("127.0.0.1", g_app_opt.shell_server_port,
                                        g_app_opt.connect_cmds);
        return rc < 0 ? APP_START_FAILED : APP_START_END;
    }
    return APP_START_RUN;
}

/* ---- the daemon's start result -------------------------------------------- */

/* While a daemon starts, the errors it logs go to the process that started
 * it (os_daemon_start_error), which shows the last one when the start
 * fails: a crit line ends the daemon before anything else could tell why.
 * The first crit line is the reason (a fatal signal's report goes on with
 * more crit lines), so nothing follows it. The log hands error lines to its
 * error callback only while an output callback is set too; that one has
 * nothing to do. Both run under the log's delivery lock. */
static int g_start_errors_passed;
static int g_start_crit_passed;

static void app_start_out_line(int level, const char *tag, const char *line, int len)
{
    (void)level;
    (void)tag;
    (void)line;
    (void)len;
}

static void app_start_err_line(int level, const char *tag, const char *line, int len)
{
    (void)tag;
    if (g_start_crit_passed || level > LOG2_ERR)
        return;
    g_start_crit_passed = level == LOG2_CRIT;
    os_daemon_start_error(line, len);
}

/* Installs (on 1) or removes (on 0) the two callbacks; once removed, no
 * line is on its way to them. */
static void app_start_errors_pass(int on)
{
    log2_ioctl(NULL, LOG2_IOCTL_SET_OUT_CB, on ? (intptr_t)app_start_out_line : 0, 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_ERR_CB, on ? (intptr_t)app_start_err_line : 0, 0);
    g_start_errors_passed = on;
}

/* The warn line for the "-c" file named that cannot be read (errno eno):
 * it names the file the start takes instead, or says that the defaults
 * are used when that one cannot be read either. */
static void app_warn_unreadable(const char *named, int eno, const char *instead)
{
    char text[128];

    os_errno_cstr(eno, text, sizeof(text));
    if (instead && os_path_readable(instead) == 0)
        log_warn(TAG, "cannot read the configuration file %s: %s; starting with %s\n", named, text,
                 instead);
    else
        log_warn(TAG, "cannot read the configuration file %s: %s; starting with the defaults\n",
                 named, text);
}

int app_opt_set(void)
{
    /* 1. signals */
    if (g_app.sig_proc)
        app_sig_route();

    /* 2. the executable's directory. A relative "-c" file that exists
     * where the program was started is that file, not one of the same
     * name beside the executable. */
    if (g_app_opt.chdir_exe && g_app_opt.conf_path && !path_is_absolute(g_app_opt.conf_path) &&
        access(g_app_opt.conf_path, F_OK) == 0) {
        char abs[APP_PATH_SIZE];
        if (os_path_realpath(g_app_opt.conf_path, abs)[0])
            os_strset(&g_app_opt.conf_path, abs);
    }
    if (os_exe_get_dir(g_exe_dir, sizeof(g_exe_dir)) != 0)
        g_exe_dir[0] = '\0';
    if (g_app_opt.chdir_exe && os_chdir(g_exe_dir) != 0)
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "os_chdir(%s) error: ", g_exe_dir);

    /* 3. log defaults */
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL_STR, (intptr_t) "info", 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_FLAGS_STR, (intptr_t) "time|tid|func", 0);

    /* 4. the configuration path: a file named with "-c" that cannot be
     * read gives way to the one beside the executable */
    char *unreadable = NULL;
    int unreadable_errno = 0;
    if (g_app_opt.conf_path && (unreadable_errno = os_path_readable(g_app_opt.conf_path)) != 0) {
        unreadable = g_app_opt.conf_path;
        g_app_opt.conf_path = NULL;
    }
    if (!g_app_opt.conf_path &&
        OS_ASSERT_TXT(TAG, g_app.app_conf_file != NULL, "g_app.app_conf_file!=NULL"))
        g_app_opt.conf_path = app_exe_path(g_app.app_conf_file);

    /* 5. the "log" section of the configuration file; the one-shot modes
     * append to a log file instead of emptying a running daemon's file */
    if (g_app_opt.conf_dump || g_app_opt.stdio_cmds || g_app_opt.connect_cmds)
        log_file_set_keep(1);
    log2_init_file(g_app_opt.conf_path, NULL);

    /* 6. "-o", "-n", "-l" */
    if (g_app_opt.log_file) {
        log2_ioctl(NULL, LOG2_IOCTL_FILE_OPEN, (intptr_t)g_app_opt.log_file, 0);
        log2_ioctl(NULL, LOG2_IOCTL_FILE_ON, 1, 0);
    }
    if (g_app_opt.log_net) {
        log2_ioctl(NULL, LOG2_IOCTL_SYSLOG_OPEN, (intptr_t)g_app_opt.log_net, 0);
        log2_ioctl(NULL, LOG2_IOCTL_SYSLOG_ON, 1, 0);
    }
    if (g_app_opt.log_level)
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL_STR, (intptr_t)g_app_opt.log_level, 0);

    /* 7. the program's libraries */
    if (g_app.lib_init)
        g_app.lib_init();

    /* 8. the warning for a "-c" file that cannot be read; a missing file
     * falls back to the bare name */
    if (unreadable)
        app_warn_unreadable(unreadable, unreadable_errno, g_app_opt.conf_path);
    os_free(unreadable);
    if (g_app_opt.conf_path && g_app.app_conf_file && access(g_app_opt.conf_path, F_OK) != 0) {
        log_verb(TAG, "Load default %s\n", g_app.app_conf_file);
        os_strset(&g_app_opt.conf_path, g_app.app_conf_file);
    }

    /* 9. the configuration */
    if (g_app.conf_load_proc)
        g_app.conf_load_proc(g_app_opt.conf_path);

    /* 10. "-s" settings override the file */
    if (g_app_opt.settings) {
        os_opt_kv_apply(g_app_opt.settings);
        os_opt_kv_free(g_app_opt.settings);
    }

    /* 11, 12. banner, one-shot modes */
    app_baner();
    int shot = app_one_shot();
    if (shot != APP_START_RUN)
        return shot;

    /* 13. normal start */
    if (g_app.pre_start)
        g_app.pre_start();
    if (g_app.check_instance && g_app.check_instance() < 0)
        return APP_START_FAILED;

    /* 14. privileges */
    if (g_app_opt.need_root && geteuid() != 0)
        log_warn(TAG, "%s privileges are required to run the program\n", "root");

    /* 15. the panic dump directory, relative to the executable */
    if (g_app_opt.panic_dump_dir && g_app_opt.panic_dump_dir[0] &&
        !path_is_absolute(g_app_opt.panic_dump_dir)) {
        char *abs = app_exe_path(g_app_opt.panic_dump_dir);
        os_free(g_app_opt.panic_dump_dir);
        g_app_opt.panic_dump_dir = abs;
    }
    os_painc_set_dump_dir(g_app_opt.panic_dump_dir, g_app.app_name);

    /* 16. daemonising: the daemon is a new process with a new main thread */
    if (g_app_opt.daemon) {
        log2_fork_prepare(NULL, APP_FORK_LOG_WAIT_MS);
        app_sig_fds_close();
        int rc = os_daemonize();
        log2_fork_child(NULL);
        if (rc != 0)
            return APP_START_FAILED;
        os_thread_name_set("main");
        app_start_errors_pass(1);
    }
    return APP_START_RUN;
}

void app_start_done(void)
{
    if (!g_start_errors_passed)
        return;
    app_start_errors_pass(0);
    os_daemon_start_done();
}

void app_baner(void)
{
    char banner[APP_BANNER_SIZE];

    snprintf(banner, sizeof(banner), "%s-%s-%s v%s (%s) - %s", g_app.app_name ? g_app.app_name : "",
             g_app.os_name ? g_app.os_name : "", g_app.arch_name ? g_app.arch_name : "",
             g_app.app_ver ? g_app.app_ver : "", g_app.app_ver_date ? g_app.app_ver_date : "",
             g_app.app_desc ? g_app.app_desc : "");
    if (g_app_opt.daemon || g_app_opt.log_banner) {
        log_dbg(TAG, "%s\n", banner);
        if (g_app_opt.log_cmdline)
            LOG2(LOG2_DBG | LOG2_F_ZLX, TAG, "cmdline=[%s] os=[%s]\n", g_app.cmdline, os_info_cstr());
    }
    if (g_app_opt.quiet)
        return;
    fprintf(stderr, "%s\n", banner);
    if (g_app.app_notice)
        fprintf(stderr, "%s\n", g_app.app_notice);
    if (g_app_opt.daemon)
        fprintf(stderr, "daemon startup is complete, press any key to continue\n");
    fflush(stderr);
}

int app_exit(void)
{
    if (g_app.lib_exit)
        g_app.lib_exit();
    char **texts[] = {&g_app_opt.conf_path,        &g_app_opt.log_file,
                      &g_app_opt.log_net,          &g_app_opt.log_level,
                      &g_app_opt.connect_cmds,     &g_app_opt.shell_server_addr,
                      &g_app_opt.http_server_user, &g_app_opt.http_server_pwd,
                      &g_app_opt.http_server_addr, &g_app_opt.panic_dump_dir};
    for (char **t : texts) {
        os_free(*t);
        *t = NULL;
    }
    os_thread_name_del();
    return pl_exit();
}
