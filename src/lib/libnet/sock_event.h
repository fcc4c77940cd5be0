/* sock_event.h -- the event environment: the process's one poller and the
 * thread "sock_listen" that waits on it.
 *
 * Every server socket of the system (sock_srv.h) is registered in this
 * poller. When one becomes ready the event thread calls its server's
 * procedure inline: a UDP server's read procedure, a TCP server's accept
 * procedure (or a new "%s_work" thread per connection), or an event
 * object's procedure; and about once a second it calls the tick procedure
 * (sock_env_set_tick). A procedure that blocks holds up every server.
 * Once a stop has been asked, no further procedure is called; what is
 * ready waits for the servers' owners.
 *
 * Lifecycle, all from one controlling thread (the daemon's main thread):
 * sock_env_init, then servers are started; at the end sock_env_stop ends
 * the thread (the poller and the servers remain), the servers are closed,
 * and sock_env_exit frees the poller and the event pool. A stopped
 * environment may be started again with sock_env_init.
 */
#ifndef LIBNET_SOCK_EVENT_H
#define LIBNET_SOCK_EVENT_H

#include <stdint.h>

#include "libpal/os/os_socket.h"
#include "libpal/os/poller.h"

/* The type word that begins every user value registered in the poller. */
#define SOCKET_TYPE_UDP 1
#define SOCKET_TYPE_TCP 2
#define SOCKET_TYPE_EVENT 3

#define SOCK_ENV_TICK_MS 1000 /* the period of the tick procedure */

/* An event object's procedure: called on the event thread with the ready
 * events; a negative result closes the socket and frees the object. */
typedef int (*sock_event_proc)(os_socket sock, uint64_t events, void *arg);

/* An event object: a connected socket registered with its procedure. */
typedef struct sock_event {
    uint32_t type; /* SOCKET_TYPE_EVENT */
    sock_event_proc proc;
    void *arg;
    os_socket sock;
} sock_event;

/* Makes the poller, starts the thread "sock_listen" and makes the event
 * pool "events" (whatever of these is missing), then, when it started the
 * thread, sleeps one second. A failure is logged at crit ("os_poller_init
 * failed\n", "os_thread_init failed", "lbuf_init failed"), which ends the
 * process. Returns 0; -1 (at err) after a stop that left the event thread
 * running: a second one is not started beside it. */
int sock_env_init(void);

/* A procedure of work that falls due by the clock rather than by a socket
 * (a line held back by its rate, a count the system keeps). */
typedef void (*sock_tick_proc)(void);

/* Sets the procedure the event thread calls about once a second
 * (SOCK_ENV_TICK_MS), between its waits on the poller, whether sockets
 * are ready or not; NULL: none. One at a time: a later call replaces it.
 * It runs inline like a server's procedure, so it must be quick. Any
 * thread; a call of the procedure replaced may still be in progress while
 * the event thread runs (after sock_env_stop none is). */
void sock_env_set_tick(sock_tick_proc proc);

/* A procedure the event thread runs first, on itself, each time it
 * starts. */
typedef void (*sock_thread_proc)(void);

/* Sets the procedure the event thread runs first when it starts (the
 * place where a program sets the thread's priority: the library leaves it
 * at the priority of the thread that starts it); NULL: none. It applies to
 * the starts that follow the call. Any thread. */
void sock_env_set_thread_start(sock_thread_proc proc);

/* 1 from the moment a stop is asked until the event thread has ended (for
 * good when the stop left it running), else 0: for a server procedure on
 * that thread that would go on reading, to return instead. Any thread. */
int sock_env_stopping(void);

/* Ends the event thread when it runs: sets the stop flag, kills the
 * poller's wait and waits up to 1000 ms for the thread. 0 when it has
 * ended (or none ran):
 * no server procedure is called any more. -1 when it has not ended
 * ("os_thread_wait_kill_exit ret=%d error=%d\n" at err): it is left
 * running to the process's end, may still be inside a server procedure,
 * and keeps the poller and the event pool (sock_env_left). */
int sock_env_stop(void);

/* 1 when a stop has left the event thread running (see sock_env_stop),
 * else 0. A server's owner then leaves alone whatever that thread may
 * still use (its sockets, buffers, filters). The controlling thread. */
int sock_env_left(void);

/* sock_env_stop, then frees the poller and the event pool (closing the
 * sockets of event objects still in it), unless a stop has left the event
 * thread running: both are then left to the process's end. Returns 0. */
int sock_env_exit(void);

/* The environment's poller; NULL before sock_env_init or after
 * sock_env_exit. For the servers of this library. */
os_poller *sock_env_poller(void);

/* Registers a connected socket for events with proc and arg, and wakes the
 * event thread. The object, or NULL: the socket is then closed. */
sock_event *sock_add_event(os_socket sock, uint64_t events, sock_event_proc proc, void *arg);

/* Takes the object's socket out of the poller, closes it and frees the
 * object. An object of another type is logged ("ectx->type ==
 * SOCKET_TYPE_EVENT") and left alone (-1). 0. */
int sock_del_event_proc(sock_event *event);

#endif
