/* dbgsrv.h -- the network debug shell server "netsh".
 *
 * Each accepted connection gets a context from the pool "netsh_srv" (the
 * connection's net handle, then its shell session) and a thread of its own
 * that runs one NET_MODE session (shell.h): requests are command lines
 * ended by a NUL byte or a line feed, and every executed command's reply
 * is its text with CR LF line ends followed by one NUL byte.
 *
 * The shell is unauthenticated: every peer that reaches it runs commands,
 * the debug ones (files, SQL, the stop of the daemon) as the shell's
 * debug-command policy allows for the peer (libsh.h). Without an address
 * it therefore listens on the loopback addresses only. What a connection
 * can hold is bounded too (debug_shell_set_limits): at most max_clients
 * sessions run at once (further connections are closed at accept with the
 * err line "There are too many connected users please try later
 * [max_clients = %d]\n"), a session whose first command has not come
 * within first_ms of its accept is ended, and so is one that has run no
 * command for idle_ms.
 */
#ifndef LIBDBG_DBGSRV_H
#define LIBDBG_DBGSRV_H

#include <stdint.h>

#define DBGSRV_BACKLOG 5
#define DBGSRV_MAX_CLIENTS 16
#define DBGSRV_FIRST_MS 10000
#define DBGSRV_IDLE_MS 600000

/* The bounds of the sessions (0: none). */
typedef struct dbgsrv_limits {
    uint32_t max_clients; /* sessions at once (DBGSRV_MAX_CLIENTS) */
    uint32_t first_ms;    /* from accept to the first command (DBGSRV_FIRST_MS) */
    uint32_t idle_ms;     /* from one command to the next (DBGSRV_IDLE_MS) */
} dbgsrv_limits;

/* Sets the bounds, from any thread: each accept and each wait of a session
 * reads them anew. */
void debug_shell_set_limits(const dbgsrv_limits *limits);

/* The bounds in force. */
dbgsrv_limits debug_shell_get_limits(void);

/* Where the server listens when no address is given. */
#define DBGSRV_DEFAULT_ADDRS "127.0.0.1;::1"

/* Starts the server on the address list addrs (NULL or empty: loopback
 * only, DBGSRV_DEFAULT_ADDRS) and *port; with *port 0 the system's choice
 * is written back. 0, or -1 when the pool or the listener cannot be made
 * (the pool then stays until debug_shell_server_exit). Needs the event
 * thread (sock_env_init). */
int debug_shell_server_init(const char *addrs, uint32_t *port);

/* Closes the listener and ends the pool: every open session is told to
 * stop and waited for up to 1000 ms; a session that is the caller itself
 * or does not end in time is left to finish on its own. Returns 0. */
int debug_shell_server_exit(void);

#endif
