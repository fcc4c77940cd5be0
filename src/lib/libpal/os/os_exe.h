/* os_exe.h -- executable, directory and environment functions.
 *
 * Small operating-system helpers that many modules share: where the
 * executable lies (and the "conf" directory beside it), environment
 * variables, terminal colours for log lines, reading from the terminal, the
 * resource limits set at start-up, the assertion hook and the process exit
 * that ends the platform library first. Directory listings and directory
 * operations are in libpal/os/os_dir.h.
 *
 * An assertion that fails logs "expr[%s]: assert failed\n" at err through
 * the log call, passes the log call's result through os_assert_break (the
 * place for a debugger breakpoint) and the program goes on.
 */
#ifndef LIBPAL_OS_OS_EXE_H
#define LIBPAL_OS_OS_EXE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "libpal/env/os_log.h"

/* Returns v. Every failed assertion passes through here. */
int os_assert_break(int v);

/* Evaluates to 1 when cond holds; otherwise logs text as the failed
 * expression and evaluates to 0. */
#define OS_ASSERT_TXT(tag, cond, text)                                                   \
    ((cond) ? 1                                                                          \
            : (os_assert_break(LOG2(LOG2_ERR, (tag), "expr[%s]: assert failed\n", (text))), \
               0))

#define OS_ASSERT(tag, expr) OS_ASSERT_TXT(tag, expr, #expr)

/* ---- the executable ---- */

/* The executable's path (the link "/proc/self/exe"), NUL-terminated in buf;
 * when the link cannot be read, os_exe_get_name. 0, or -1 (also when the
 * path does not fit buf). */
int os_exe_get_path(char *buf, size_t size);

/* The executable's path from the first word of "/proc/self/cmdline": an
 * absolute name as it is, a relative one resolved against the current
 * directory. 0 or -1. */
int os_exe_get_name(char *buf, size_t size);

/* The directory of the executable (its path cut at the last separator).
 * 0 or -1. */
int os_exe_get_dir(char *buf, size_t size);

/* buf (4096 bytes) = "<exe dir>/conf/<name>" when the directory "conf"
 * exists beside the executable, else "<exe dir>/<name>". Returns buf. */
char *os_conf_dir(char *buf, const char *name);

/* The arguments joined into one line (each followed by a blank, those that
 * hold a blank in double quotes; at most 4095 characters), copied into buf
 * (cut to fit). Returns buf. */
char *os_fmt_to_buf(int argc, char **argv, char *buf, size_t size);

/* ---- environment ---- */

const char *os_getenv(const char *name);
int os_setenv(const char *name, const char *value, int overwrite);

/* The variable read as a size with unit suffixes ("512k" is 524288); 0 when
 * it is unset or not a size. */
uint64_t os_getenv_int(const char *name);

/* The variable read as an unsigned decimal integer; 0 when unset. */
uint64_t os_getenv_u64(const char *name);

/* ---- terminal ---- */

/* The colour sequence of a colour code: 2 "\033[07;37m", 3 "\033[32m",
 * 5 "\033[36m", 7 "\033[01;33m", 8 "\033[01;31m", 9 "\033[01;07;31m", any
 * other code "\033[37m". */
const char *os_color_code(int code);
#define OS_COLOR_RESET "\033[0m"

/* Writes text to stream; code 0 writes it unchanged, any other code wraps it
 * in the code's colour sequence and the reset sequence. Returns 0. */
int os_color_print(FILE *stream, int code, const char *text);

/* Formats into 8192 bytes (cut to fit), then os_color_print. Returns 0. */
int os_color_printf(FILE *stream, int code, const char *fmt, ...) OS_PRINTF_FMT(3, 4);

/* One line from standard input (fgets). */
char *os_stdin_gets(char *buf, int size);

/* Waits until a key is pressed on the terminal of standard input (without
 * echo, without reading the key); checks every 10 ms. Returns 0, or -1 at
 * once when standard input is not a terminal. */
int os_wait_key(void);

/* ---- process ---- */

/* The process's file-creation mask from the start on: what it creates is
 * neither writable by group or others nor readable by others (a file asked
 * for with 0666 or 0644 becomes 0640, a directory asked for with 0777 or
 * 0755 becomes 0750). */
#define OS_PROCESS_UMASK 027

/* Start-up limits: raises the open-files, file-size and file-lock limits
 * (unlimited, else the hard limit), then sets the file-creation mask to
 * OS_PROCESS_UMASK. Returns 0. */
int os_limits_init(void);

/* Ends the platform library, then the process with exit(code). */
void os_exit(int code) __attribute__((noreturn));

#endif
