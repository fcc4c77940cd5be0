/* shell.h -- shell sessions: the output slots of the terminal, network
 * and named-pipe modes, the session loop and the terminal shell.
 *
 * A session is a dbgsh_ctx, the record that the command shell runs every
 * command in (libsh/sh_session.h); this library fills its output slots for
 * each transport and keeps the record for the session's life.
 *
 * In the terminal, network and pipe modes the output goes to a net handle:
 * every line feed goes out as CR LF, every other byte as it was written
 * (blanks included), and the end of a reply is one NUL byte. The session loop reads
 * one line at a time, runs it with exec_commands and ends once a command
 * sets exit_flag, on a read error or when the peer closes. Log tag "dbg".
 *
 * The terminal shell reads its lines with the line editor (libsh_readline)
 * and, while it waits, calls the idle procedure that its owner set: the
 * daemon hands signals on there and ends the shell once a stop has been
 * asked for. When standard input has ended the shell stops reading and
 * only idles until then.
 */
#ifndef LIBDBG_SHELL_H
#define LIBDBG_SHELL_H

#include <stdarg.h>
#include <stdint.h>

#include "libnet/libnet.h"
#include "libsh/sh_session.h"

#define DBGSH_PRINTF_SIZE 8192  /* longer formatted output is cut */
#define DBGSH_PROMPT_SIZE 32
#define DBGSH_NET_TIMEOUT_MS 1000
#define DBGSH_HINT_DELAY_MS 300

/* The argument of debug_shell_init: its first field is the prompt. */
typedef struct debug_shell_param {
    const char *prompt; /* NULL: ">" */
} debug_shell_param;

/* Waits at most ms milliseconds (0: not at all) for something to do; a
 * non-zero result ends the terminal shell. Runs on the terminal's thread. */
typedef int (*dbgsh_idle_fn)(uint32_t ms);

/* Sets the prompt from param (see debug_shell_param): a prompt that does
 * not fit DBGSH_PROMPT_SIZE leaves it empty. A NULL param is an assertion
 * failure (the call goes on). Returns 0. */
int debug_shell_init(const debug_shell_param *param);

/* The current prompt. */
const char *debug_shell_prompt(void);

/* Prepares the session ctx and its handle net for mode (STDIO_MODE:
 * standard input and output, fd unused; NET_MODE: the TCP socket fd;
 * PIPE_MODE: the named-pipe server fd): the handle's type and transport,
 * a 1000 ms timeout, exit_flag 0, out = net and the output slots, and in
 * NET_MODE peer_local from the socket's peer address. In
 * STDIO_MODE without a command list it first waits 300 ms and prints the
 * help hint on standard output. -1 ("mode=%d invalid") for other modes,
 * else 0. */
int dbgsh_srv_ctx_init(dbgsh_ctx *ctx, net_t *net, uint32_t mode, void *fd);

/* Runs the session loop of ctx until it ends; closes the session's handle.
 * 0, or -1 for a mode other than STDIO_MODE, NET_MODE and PIPE_MODE. */
int dbgsh_srv_imp(dbgsh_ctx *ctx);

/* The output slots of the net-handle modes (out: a net_t). printf cuts at
 * DBGSH_PRINTF_SIZE; write takes text up to its NUL (len is not used),
 * sends every "\n" as "\r\n" and every other byte unchanged (a write may
 * be one word or one blank of a line) and returns what
 * net_write returns, or -1 when the text cannot be converted; end writes
 * one NUL byte. */
int dbgsh_net_printf(void *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* The printf slot of every session kind: formats into a buffer of
 * DBGSH_PRINTF_SIZE bytes (longer output is cut) and hands the text with
 * its length to the kind's write slot. The write slot's result, or -1 when
 * the format fails. */
int dbgsh_vprintf(int (*write)(void *out, const char *text, int len), void *out, const char *fmt,
                  va_list ap);
int dbgsh_net_write(void *out, const char *text, int len);
int dbgsh_net_end(void *out);

/* 1 when the peer of the connected socket sock has a loopback address,
 * else 0 (also when it cannot be read). */
int dbgsh_sock_peer_is_loopback(os_socket sock);

/* Sets the terminal shell's idle procedure (NULL: none; then the end of
 * standard input ends the terminal shell). */
void debug_shell_set_idle(dbgsh_idle_fn fn);

/* Runs one terminal session on the calling thread until it ends; its
 * result. With a command list the commands run one by one and the session
 * ends after the last (the one-shot start that runs it then ends the
 * process with status 0). */
int debug_shell_stdio_loop(void);

/* Stores the command list (";"-separated, NULL: none; not copied, it must
 * outlive the loop) and runs debug_shell_stdio_loop. */
int debug_shell_stdio_loop_cmds(const char *cmds);

/* Opens a named-pipe server on path and runs one PIPE_MODE session over
 * it; -1 when the pipe cannot be opened. */
int debug_shell_pipe_loop(const char *path);

/* Closes the named-pipe server of debug_shell_pipe_loop when open; 0. */
int debug_shell_pipe_close(void);

#endif
