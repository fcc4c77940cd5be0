/* os_panic.h -- the handler for fatal signals and core dumps.
 *
 * os_panic_init routes SIGILL, SIGABRT, SIGBUS, SIGFPE and SIGSEGV to
 * panic_handler, which logs the last log lines (as a zlx record only), the
 * line "signo=%d [%s]" with the signal's text and the application's version,
 * both at crit without ending the process, and then:
 *   - without core dumps, ends the process with exit status 254;
 *   - with core dumps (a dump directory set by a root process), makes the
 *     dump directory, ignores the signal and returns: a fault raised by the
 *     processor recurs at once and the kernel ends the process with the
 *     signal's default action, writing the core file; abort() ends the same
 *     way. A fatal signal sent by another process is then ignored.
 *
 * When the log call cannot deliver within two seconds (the faulting thread
 * held the log context's mutex), the two lines go straight to standard
 * error and the process still ends with status 254.
 *
 * Core dumps set the system-wide core pattern file ("/proc/sys/kernel/
 * core_pattern"), which tests point elsewhere with
 * os_panic_set_core_pattern_file.
 */
#ifndef LIBPAL_OS_POSIX_OS_PANIC_H
#define LIBPAL_OS_POSIX_OS_PANIC_H

/* Installs panic_handler for the five fatal signals. Returns 0. */
int os_panic_init(void);

/* The fatal-signal handler. */
void panic_handler(int signo);

/* Logs "[dir][name]==>" at verb. -1 when the process is not root; 0 when
 * dir is NULL or empty; otherwise enables core dumps into dir
 * (os_panic_init_core_dump) and returns 0. */
int os_painc_set_dump_dir(const char *dir, const char *name);

/* Sets the core-file size limit to unlimited (failure: -1), keeps dir as the
 * dump directory, writes "<dir>/%e-%p-%t-%c.core" into the core pattern file
 * (a failure is logged at dbg) and enables core dumps. 0 or -1. */
int os_panic_init_core_dump(const char *dir, const char *name);

/* The file the core pattern is written to; NULL restores the system's
 * "/proc/sys/kernel/core_pattern". */
void os_panic_set_core_pattern_file(const char *path);

#endif
