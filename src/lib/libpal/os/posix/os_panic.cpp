/* os_panic.cpp -- the fatal-signal handler and the core-dump set-up.
 *
 * The handler runs on the thread that faulted while the other threads go
 * on, and it logs through the log call, which takes the log context's
 * mutex. If the faulting thread held that mutex the call would wait for
 * ever; a two-second alarm guards the logging: when it fires, the required
 * lines are written straight to standard error with async-signal-safe calls
 * and the process ends with status 254 as it would have. */
#include "libpal/os/posix/os_panic.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "libpal/env/os_log.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file3.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/app.h"

#define TAG "pal"

#define PANIC_EXIT_STATUS 254
#define PANIC_LOG_TIMEOUT_S 2

static const int panic_signals[] = {SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV};

static volatile uint32_t core_dump_on;
static char dump_dir[4096];
static char core_pattern_file[4096] = "/proc/sys/kernel/core_pattern";

static volatile sig_atomic_t panic_signo;

/* The application's version ("" before the program has set it). */
static const char *app_version(void)
{
    return g_app.app_ver ? g_app.app_ver : "";
}

/* Appends s to buf (size n) at *len, async-signal-safe. */
static void raw_add(char *buf, size_t n, size_t *len, const char *s)
{
    while (*s && *len + 1 < n)
        buf[(*len)++] = *s++;
    buf[*len] = '\0';
}

static void raw_add_int(char *buf, size_t n, size_t *len, int v)
{
    char d[16];
    int i = 0;
    unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;
    do {
        d[i++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        raw_add(buf, n, len, "-");
    while (i > 0) {
        char c[2] = {d[--i], '\0'};
        raw_add(buf, n, len, c);
    }
}

/* The log call did not come back in time: the lines go to standard error
 * directly, and the process ends as the handler would have ended it. */
static void panic_alarm(int)
{
    char line[512];
    size_t len = 0;
    const char *text = sigdescr_np(panic_signo);

    raw_add(line, sizeof(line), &len, "signo=");
    raw_add_int(line, sizeof(line), &len, panic_signo);
    raw_add(line, sizeof(line), &len, " [");
    raw_add(line, sizeof(line), &len, text ? text : "Unknown signal");
    raw_add(line, sizeof(line), &len, "]\nappver: ");
    raw_add(line, sizeof(line), &len, app_version());
    raw_add(line, sizeof(line), &len, "\n");
    ssize_t w = write(STDERR_FILENO, line, len);
    (void)w;
    _exit(PANIC_EXIT_STATUS);
}

void panic_handler(int signo)
{
    struct sigaction sa = {}, old_alarm;
    unsigned old_secs;
    const char *llog;

    panic_signo = signo;
    sa.sa_handler = panic_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_alarm);
    old_secs = alarm(PANIC_LOG_TIMEOUT_S);

    llog = log2_get_llog(NULL);
    LOG2(LOG2_CRIT | LOG2_F_NOEXIT | LOG2_F_ZLX_ONLY, TAG, "[%s]", llog ? llog : "");
    LOG2(LOG2_CRIT | LOG2_F_NOEXIT | LOG2_F_ZLX, TAG, "signo=%d [%s]\n", signo, strsignal(signo));
    LOG2(LOG2_CRIT | LOG2_F_NOEXIT, TAG, "appver: %s\n", app_version());

    if (!core_dump_on)
        _exit(PANIC_EXIT_STATUS);

    if (os_mkdirs(dump_dir) != 0)
        LOG2(LOG2_DBG | LOG2_F_ERRNO, TAG, "mkdir [%s] error:", dump_dir);
    alarm(old_secs);
    sigaction(SIGALRM, &old_alarm, NULL);
    signal(signo, SIG_IGN);
}

int os_panic_init(void)
{
    for (int s : panic_signals)
        signal(s, panic_handler);
    return 0;
}

int os_painc_set_dump_dir(const char *dir, const char *name)
{
    log_verb(TAG, "[%s][%s]==>\n", dir ? dir : "(null)", name ? name : "(null)");
    if (geteuid() != 0)
        return -1;
    if (!dir || !*dir)
        return 0;
    os_panic_init_core_dump(dir, name);
    return 0;
}

int os_panic_init_core_dump(const char *dir, const char *name)
{
    struct rlimit rl;
    char buf[1024];

    rl.rlim_cur = rl.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_CORE, &rl) != 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "setrlimit error: ");
        return -1;
    }
    str_safecopy_trunc(dump_dir, sizeof(dump_dir), dir ? dir : "");
    str_sprintf_s(buf, sizeof(buf), "%s%s", dump_dir, "/%e-%p-%t-%c.core");
    log_verb(TAG, "buf=%s\n", buf);
    if (os_file_save_str(core_pattern_file, buf) != 0)
        LOG2(LOG2_DBG | LOG2_F_ERRNO, TAG, "write /proc/sys/kernel/core_pattern error:");
    core_dump_on = 1;
    return 0;
}

void os_panic_set_core_pattern_file(const char *path)
{
    str_safecopy_trunc(core_pattern_file, sizeof(core_pattern_file),
                       path ? path : "/proc/sys/kernel/core_pattern");
}
