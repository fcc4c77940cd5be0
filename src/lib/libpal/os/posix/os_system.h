/* os_system.h -- running commands.
 *
 * os_system runs a command through the C library's system(). os_popen and
 * os_popen2 start a command as a child process with two pipes: one to its
 * standard output (mode "r") or from its standard input (mode "w"), and one
 * from its standard error. os_popen runs the command through "/bin/sh -c";
 * os_popen2 splits it into words (double quotes group words) and runs it
 * directly with execvp. The child keeps only descriptors 0 to 2. A command
 * that cannot be executed ends its child with the error number as its exit
 * status.
 *
 * A handle belongs to the thread that opened it; os_pclose releases it.
 */
#ifndef LIBPAL_OS_POSIX_OS_SYSTEM_H
#define LIBPAL_OS_POSIX_OS_SYSTEM_H

#include <stdint.h>

/* A running command. */
typedef struct os_popen_t {
    uint32_t pid; /* 0 once waited for */
    int32_t fd;   /* read end of its standard output ("r"), or write end of
                     its standard input ("w") */
    int32_t efd;  /* read end of its standard error */
} os_popen_t;

/* Runs cmd through system(). The command's exit status; 128 plus the signal
 * number when a signal ended it; -1 when it could not be run. */
int os_system(const char *cmd);

/* Starts cmd; mode is "r" or "w" (anything else: NULL with errno EINVAL).
 * NULL when the pipes or the child cannot be made. */
os_popen_t *os_popen(const char *cmd, const char *mode);
os_popen_t *os_popen2(const char *cmd, const char *mode);

/* Reads the command's standard output (or error) to its end into a new text
 * (os_free it); NULL when nothing was read. */
char *os_popen_read_stdout(os_popen_t *h);
char *os_popen_read_stderr(os_popen_t *h);

/* Reads standard output into out and standard error into err, both at
 * once, until both pipes end (a NULL buffer drops its pipe's bytes, so a
 * command that writes much to the pipe nobody wants never blocks). Every
 * byte is kept, NUL bytes included. */
struct str_buf;
void os_popen_read_all(os_popen_t *h, struct str_buf *out, struct str_buf *err);

/* Waits up to about one second (1000 polls, 1 ms apart) for the command to
 * end. Its exit status, the signal number when a signal ended it, the stop
 * signal when it stopped; -1 when it has not ended in time (the handle then
 * forgets it) or cannot be waited for. 0 for a handle already waited for. */
int os_popen_wait(os_popen_t *h);

/* Closes both pipes, waits (os_popen_wait) and frees the handle. Returns 0. */
int os_pclose(os_popen_t *h);

/* Runs cmd (os_popen or os_popen2, mode "r"), collects all of its standard
 * output into *out and all of its standard error into *err (new texts, or
 * NULL when empty; either pointer may be NULL to drop that stream), waits
 * and closes. Returns the os_popen_wait result, or -1 when the command
 * cannot be started. */
int os_system_output(const char *cmd, char **out, char **err);
int os_system_output2(const char *cmd, char **out, char **err);

#endif
