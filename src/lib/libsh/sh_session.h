/* sh_session.h -- the session record that every shell command runs in.
 *
 * A dbgsh_ctx is one console session (terminal, network shell, web console,
 * named pipe). The command shell hands it to every command, and commands
 * write only through its three output slots; after each executed piece of a
 * line the shell calls the end slot, which marks the end of one reply. The
 * consoles (libdbg/shell.h) fill the slots for their transport and keep the
 * record for the session's life; the option state and the last line belong
 * to this session alone, so several sessions can run commands on different
 * threads at once and an empty line repeats only the session's own line.
 * The aliases and variables a network, web or pipe session defines are its
 * own too (the terminal's are the shared ones); the console frees them with
 * libsh_session_end when the session ends.
 */
#ifndef LIBSH_SH_SESSION_H
#define LIBSH_SH_SESSION_H

#include <stdint.h>

#include "libsh/sh_opt.h"

#define STDIO_MODE 0 /* terminal */
#define NET_MODE 1   /* network shell */
#define HTTP_MODE 2  /* web console */
#define PIPE_MODE 3  /* named pipe */

struct sh_table;

#define DBGSH_LINE_SIZE 4096    /* session line buffer: lines of at most 4094 characters */

/* Formatted output to out; the number of bytes written or negative. */
typedef int (*dbgsh_printf_fn)(void *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Raw output of text (len bytes, or up to its NUL for a negative len). */
typedef int (*dbgsh_write_fn)(void *out, const char *text, int len);
/* Ends one reply. */
typedef int (*dbgsh_end_fn)(void *out);

typedef struct dbgsh_ctx {
    uint32_t mode;      /* STDIO_MODE .. PIPE_MODE */
    uint32_t peer_local; /* network and web sessions: 1 when the peer's
                          * address is a loopback one */
    uint32_t exit_flag; /* set by "exit" and "quit": the session ends */
    void *out;          /* the transport handle the slots write to */
    dbgsh_printf_fn printf;
    dbgsh_write_fn write;
    dbgsh_end_fn end;
    sh_opt opt;         /* the session's option-parser state */
    char last_line[DBGSH_LINE_SIZE]; /* what an empty line repeats ("" at first) */
    struct sh_table *aliases; /* aliases this session defined (not the
                               * terminal: it changes the shared ones);
                               * NULL while there are none */
    struct sh_table *vars;    /* variables this session set (not the
                               * terminal: it changes the shared ones);
                               * NULL while there are none */
} dbgsh_ctx;

/* 1 when ctx changes the shell's shared aliases and variables (the
 * terminal); every other session changes only its own. */
static inline int dbgsh_owns_shared(const dbgsh_ctx *ctx)
{
    return ctx->mode == STDIO_MODE;
}

#endif
