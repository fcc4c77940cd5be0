/* dbgcli.h -- the network debug shell client: sends command lines to a
 * running daemon's shell server (dbgsrv.h) and prints the replies.
 *
 * Each line goes out with a NUL byte; the first reply (up to its NUL, CR
 * removed) is waited for up to 60 s, further replies of the same line (a
 * line with several commands gets one reply per command) are taken while
 * they follow within 200 ms. "quit" and "q" end the client without
 * sending anything.
 */
#ifndef LIBDBG_DBGCLI_H
#define LIBDBG_DBGCLI_H

#include <stddef.h>
#include <stdint.h>

#define DBGCLI_LINE_SIZE 16384
#define DBGCLI_CONNECT_TIMEOUT_MS 2000
#define DBGCLI_SOCK_BUF_SIZE 10240
#define DBGCLI_REPLY_TIMEOUT_MS 60000
#define DBGCLI_MORE_TIMEOUT_MS 200
#define DBGCLI_EXEC2_TIMEOUT_MS 10000

/* The client's state. */
#define DBGCLI_IDLE 0
#define DBGCLI_INPUT 1
#define DBGCLI_WAIT 2

typedef struct debug_shell_client_opts {
    uint32_t state;             /* DBGCLI_*, kept up to date by the client */
    const char *prompt;         /* printed before each interactive input */
    const char *commands;       /* ";"-separated list; NULL or "sh": interactive */
    uint32_t use_libsh_readline; /* 1: interactive input through the line editor */
    char *(*gets)(char *buf, int size); /* NULL: a line from standard input */
    int (*puts)(const char *text);      /* NULL: the text and a newline on standard output */
} debug_shell_client_opts;

/* The arguments of debug_shell_connet_exec2_cmd. */
typedef struct debug_shell_exec2_args {
    const char *cmd;
    char *reply;          /* the reply, NUL-ended */
    uint32_t reply_size;
    uint32_t timeout_ms;  /* 0: 10000 */
} debug_shell_exec2_args;

/* Runs the client loop against ip:port: the command list one command at a
 * time, or interactive lines until "quit", "q" or the end of input. An
 * interactive line typed after the server ended the session (it ends one
 * that waits too long for a command) goes over a new connection; when that
 * cannot be made the client ends. 0 after a normal end, -1 when the first
 * connection cannot be made ("sock_connect %s:%u error: %s"). */
int debug_shell_connet_exec_cmd(const char *ip, uint32_t port, debug_shell_client_opts *opts);

/* The application's network-shell entry ("-e"): prompt "<name>>", input
 * through the line editor, replies on standard output. As
 * debug_shell_connet_exec_cmd. */
int debug_shell_connect_prompt(const char *ip, uint32_t port, const char *commands);

/* Sends one command and reads its reply into args->reply: the reply's
 * length (0 when nothing came in time), or negative. */
int debug_shell_connet_exec2_cmd(const char *ip, uint32_t port, debug_shell_exec2_args *args);

#endif
