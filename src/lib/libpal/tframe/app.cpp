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
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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

#define TAG "pal"
#define APP_PATH_SIZE 4096
#define APP_BANNER_SIZE 256
#define APP_FORK_LOG_WAIT_MS 3000 /* for the zlx log sink still opening its socket */

app_t g_app;
app_opt_t g_app_opt;

static char g_exe_dir[APP_PATH_SIZE];

/* ---- signals ------------------------------------------------------------ */

/* Signals recorded by the handler and not yet handed to sig_proc, one bit
 * per signal number, and the semaphore that wakes the main thread. Both are
 * touched by the handler, so both are async-signal-safe: a lock-free atomic
 * and sem_post. */
static std::atomic<uint64_t> g_sig_pending{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the signal record must be lock-free");
static sem_t g_sig_sem;
static std::atomic<int> g_sig_sem_ready{0};

static void app_sig_sem_init(void)
{
    if (!g_sig_sem_ready.exchange(1))
        sem_init(&g_sig_sem, 0, 0);
}

/* The asynchronous handler: records, resets and wakes; nothing else. */
static void app_sig_record(int signo)
{
    int saved = errno;

    signal(signo, SIG_DFL);
    if (signo > 0 && signo < 64)
        g_sig_pending.fetch_or(1ull << signo);
    sem_post(&g_sig_sem);
    errno = saved;
}

void app_sig_wakeup(void)
{
    if (g_sig_sem_ready.load())
        sem_post(&g_sig_sem);
}

int app_sig_wait(uint32_t ms)
{
    int last = 0;
    uint64_t bits;

    app_sig_sem_init();
    if (ms > 0) {
        struct timespec deadline;
        os_timespec_after_ms(&deadline, (int32_t)(ms > 0x7fffffffu ? 0x7fffffffu : ms));
        /* The deadline is absolute, so an interrupted wait keeps it. */
        while (sem_timedwait(&g_sig_sem, &deadline) != 0 && errno == EINTR)
            ;
    }
    /* One wake-up may stand for several posts: take them all. */
    while (sem_trywait(&g_sig_sem) == 0)
        ;
    bits = g_sig_pending.exchange(0);
    for (int s = 1; s < 64; s++) {
        if (!(bits & (1ull << s)))
            continue;
        last = s;
        if (g_app.sig_proc)
            g_app.sig_proc(s);
    }
    return last;
}

/* ---- the start ---------------------------------------------------------- */

/* Replaces *slot (an allocated text or NULL) by a copy of text. */
static void app_set_text(char **slot, const char *text)
{
    char *copy = text ? os_strdup(text) : NULL;
    os_free(*slot);
    *slot = copy;
}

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

int app_opt_init(int argc, char **argv)
{
    int rc;

    pl_init();
    os_thread_name_set("main");
    OS_ASSERT_TXT(TAG, g_app.app_name != NULL, "g_app.app_name!=NULL");
    OS_ASSERT_TXT(TAG, g_app.app_desc != NULL, "g_app.app_desc!=NULL");
    OS_ASSERT_TXT(TAG, g_app.app_ver != NULL, "g_app.app_ver!=NULL");
    OS_ASSERT_TXT(TAG, g_app.app_ver_date != NULL, "g_app.app_ver_date!=NULL");
    if (argv)
        str_argv_join(argc, argv, g_app.cmdline, sizeof(g_app.cmdline));
    rc = os_panic_init();
    if (!g_app.opt_proc)
        return rc;
    g_app.opt_proc(argc, argv);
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

int app_opt_set(void)
{
    /* 1. signals */
    app_sig_sem_init();
    if (g_app.sig_proc) {
        signal(SIGINT, app_sig_record);
        signal(SIGTERM, app_sig_record);
    }

    /* 2. the executable's directory. A relative "-c" file that exists
     * where the program was started is that file, not one of the same
     * name beside the executable. */
    if (g_app_opt.chdir_exe && g_app_opt.conf_path && !path_is_absolute(g_app_opt.conf_path) &&
        access(g_app_opt.conf_path, F_OK) == 0) {
        char abs[APP_PATH_SIZE];
        if (os_path_realpath(g_app_opt.conf_path, abs)[0])
            app_set_text(&g_app_opt.conf_path, abs);
    }
    if (os_exe_get_dir(g_exe_dir, sizeof(g_exe_dir)) != 0)
        g_exe_dir[0] = '\0';
    if (g_app_opt.chdir_exe && os_chdir(g_exe_dir) != 0)
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "os_chdir(%s) error: ", g_exe_dir);

    /* 3. log defaults */
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL_STR, (intptr_t) "info", 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_FLAGS_STR, (intptr_t) "time|tid|func", 0);

    /* 4. the configuration path */
    int conf_named = g_app_opt.conf_path != NULL;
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

    /* 8. a missing file falls back to the bare name; a file named with
     * "-c" that cannot be read is worth a warning */
    if (conf_named && access(g_app_opt.conf_path, R_OK) != 0)
        LOG2(LOG2_WARN | LOG2_F_ERRNO, TAG, "cannot read the configuration file %s: ",
             g_app_opt.conf_path);
    if (g_app_opt.conf_path && g_app.app_conf_file && access(g_app_opt.conf_path, F_OK) != 0) {
        log_verb(TAG, "Load default %s\n", g_app.app_conf_file);
        app_set_text(&g_app_opt.conf_path, g_app.app_conf_file);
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
        os_daemonize();
        log2_fork_child(NULL);
        os_thread_name_set("main");
    }
    return APP_START_RUN;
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
