/* os_exe.cpp -- executable, directory and environment functions: the
 * executable's path and directory, environment lookups, terminal colours and
 * key waits, the start-up limits, the assertion hook and the process exit. */
#include "libpal/os/os_exe.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "libpal/env/malloc.h"
#include "libpal/libpal.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file3.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/string/conv_num.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

// Finds the program's own path and, from it, its directory and configuration files, and wraps
// environment, terminal, limit and exit calls. The path functions form a chain: os_conf_dir asks
// os_exe_get_dir, which cuts the path from os_exe_get_path, which falls back to os_exe_get_name
// when the link cannot be read. Their results go into the caller's buffer. os_wait_key changes the
// terminal's settings while it waits, whereas os_limits_init changes limits and the file mask for
// the whole process.
#define TAG "pal"
#define OS_PATH_SIZE 4096

int os_assert_break(int v)
{
    return v;
}

/* Position of the last '/' or '\\' in s, or NULL. */
static char *last_sep(char *s)
{
    char *base = (char *)path_basename_ptr(s);
    // A base name that starts at s itself means there is no separator; otherwise the separator is
    // the character just before it.
    return base == s ? NULL : base - 1;
}

int os_exe_get_path(char *buf, size_t size)
{
    char p[OS_PATH_SIZE];
    ssize_t n;

    if (!buf || size == 0) {
        errno = EINVAL;
        return -1;
    }
    // readlink adds no NUL, so one byte of p is held back for the one written below.
    n = readlink("/proc/self/exe", p, sizeof(p) - 1);
    if (n < 0)
        return os_exe_get_name(buf, size);
    p[n] = '\0';
    return str_safecopy(buf, size, p) == 0 ? 0 : -1;
}

int os_exe_get_name(char *buf, size_t size)
{
    char cwd[OS_PATH_SIZE];
    char full[OS_PATH_SIZE];
    char real[PATH_MAX];
    char *cmdline, *sep;
    int r = -1;

    // Logged before any other call, so that errno is still the one readlink left when
    // os_exe_get_path falls back to here.
    LOG2(LOG2_DBG | LOG2_F_ERRNO, TAG, "readlink /proc/self/exe error: ");
    if (!buf || size == 0) {
        errno = EINVAL;
        return -1;
    }
    /* The words of the command line are NUL-separated; loaded whole (with
     * a NUL added), the text ends behind the first word, the program name,
     * however long the command line is. */
    cmdline = (char *)os_file_load("/proc/self/cmdline", NULL, 1);
    if (!cmdline) {
        LOG2(LOG2_DBG | LOG2_F_ERRNO, TAG, "os_cat /proc/self/cmdline error: ");
        return -1;
    }
    if (cmdline[0] == '/') {
        r = str_safecopy(buf, size, cmdline) == 0 ? 0 : -1;
        goto out;
    }
    // The relative name is resolved against the directory of this moment, so it holds only while
    // the process has not changed directory since its start.
    if (!getcwd(cwd, sizeof(cwd))) {
        LOG2(LOG2_DBG | LOG2_F_ERRNO, TAG, "getcwd error:");
        goto out;
    }
    if (str_sprintf_s(full, sizeof(full), "%s/%s", cwd, cmdline) >= (int)sizeof(full))
        goto out;
    sep = last_sep(full); /* there is one: full starts with cwd and '/' */
    *sep = '\0';
    // Only the directory part is resolved, so a program name that is itself a link keeps its name.
    // With "/opt/app" as current directory, "../bin/tool" is cut to "/opt/app/../bin", which
    // becomes "/opt/bin" and then "/opt/bin/tool".
    if (!realpath(full, real)) {
        LOG2(LOG2_DBG | LOG2_F_ERRNO, TAG, "realpath [%s] error:", full);
        goto out;
    }
    if (str_sprintf_s(buf, size, "%s/%s", real, sep + 1) < (int)size)
        r = 0;
out:
    os_free(cmdline);
    return r;
}

int os_exe_get_dir(char *buf, size_t size)
{
    char *sep;

    if (os_exe_get_path(buf, size) != 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "os_exe_get_name error:");
        return -1;
    }
    sep = last_sep(buf);
    // For "/tool" the separator is the first character and buf becomes empty; os_conf_dir puts a
    // '/' behind it, so "/conf" still comes out right.
    if (sep)
        *sep = '\0';
    return 0;
}

char *os_conf_dir(char *buf, const char *name)
{
    char dir[OS_PATH_SIZE];
    char conf[OS_PATH_SIZE];

    if (os_exe_get_dir(dir, sizeof(dir)) != 0)
        dir[0] = '\0';
    str_sprintf_s(conf, sizeof(conf), "%s%cconf", dir, '/');
    if (os_path_is_dir(conf) == 1)
        str_sprintf_s(buf, OS_PATH_SIZE, "%s%c%s", conf, '/', name ? name : "");
    else
        str_sprintf_s(buf, OS_PATH_SIZE, "%s%c%s", dir, '/', name ? name : "");
    return buf;
}

char *os_fmt_to_buf(int argc, char **argv, char *buf, size_t size)
{
    char line[OS_PATH_SIZE];

    line[0] = '\0';
    str_argv_join(argc, argv, line, sizeof(line));
    str_safecopy_trunc(buf, size, line);
    return buf;
}

const char *os_getenv(const char *name)
{
    // The pointer leads into the environment itself and a later os_setenv may invalidate it; copy
    // a value that has to last.
    return getenv(name);
}

int os_setenv(const char *name, const char *value, int overwrite)
{
    return setenv(name, value, overwrite);
}

uint64_t os_getenv_int(const char *name)
{
    const char *v = getenv(name);
    return v ? str_parse_size(v) : 0;
}

uint64_t os_getenv_u64(const char *name)
{
    /* the whole 64-bit range: atoi would stop at 32 bits */
    const char *v = getenv(name);
    // Parsing stops at the first non-digit: "12abc" gives 12, text without a number 0, and a value
    // beyond 64 bits the largest 64-bit number.
    return v ? strtoull(v, NULL, 10) : 0;
}

const char *os_color_code(int code)
{
    switch (code) {
    case 2:
        return "\033[07;37m";
    case 3:
        return "\033[32m";
    case 5:
        return "\033[36m";
    case 7:
        return "\033[01;33m";
    case 8:
        return "\033[01;31m";
    case 9:
        return "\033[01;07;31m";
    default:
        return "\033[37m";
    }
}

int os_color_print(FILE *stream, int code, const char *text)
{
    if (code == 0)
        fputs(text, stream);
    else
        fprintf(stream, "%s%s%s", os_color_code(code), text, OS_COLOR_RESET);
    return 0;
}

int os_color_printf(FILE *stream, int code, const char *fmt, ...)
{
    char text[8192];
    va_list ap;

    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    return os_color_print(stream, code, text);
}

char *os_stdin_gets(char *buf, int size)
{
    return fgets(buf, size, stdin);
}

int os_wait_key(void)
{
    struct termios old, raw;

    if (tcgetattr(STDIN_FILENO, &old) != 0)
        return -1;
    raw = old;
    // Without ICANON a single key makes the input readable; with it, select would report nothing
    // until Enter.
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    for (;;) {
        fd_set rfds;
        // select may change both the set and the timeout, so they are built anew each round. The
        // zero timeout makes it a mere check; the pause comes from nanosleep.
        struct timeval tv = {0, 0};
        FD_ZERO(&rfds);
        FD_SET(STDIN_FILENO, &rfds);
        int r = select(STDIN_FILENO + 1, &rfds, NULL, NULL, &tv);
        if (r > 0 || (r < 0 && errno != EINTR))
            break;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    return 0;
}

int os_limits_init(void)
{
    os_ulimit(RLIMIT_NOFILE);
    os_ulimit(RLIMIT_FSIZE);
    os_ulimit(RLIMIT_LOCKS);
    umask(OS_PROCESS_UMASK);
    return 0;
}

void os_exit(int code)
{
    // exit runs the atexit handlers and static destructors, so these run after the library has
    // ended.
    pl_exit();
    exit(code);
}
