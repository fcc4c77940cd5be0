/* poller_select.h -- the select() back end of the poller (poller.h).
 *
 * Interest sets of FD_SETSIZE bits for reading and writing, a list of at
 * most OS_POLLER_MAX_OBJECTS registered objects sorted by descriptor, and a
 * connected unix socket pair: other threads write one byte to its first
 * handle ('p' wakes the waiter, 'k' makes its wait return -1), and the second
 * handle is registered for reading like any other socket.
 *
 * One mutex guards the sets, the list and the pair. It is held while they
 * change and while the waiter copies the sets and walks the list, never
 * while select() blocks or an event's function runs.
 */
#ifndef LIBPAL_OS_POLLER_SELECT_H
#define LIBPAL_OS_POLLER_SELECT_H

#include "libpal/os/poller.h"

/* A poller with the select back end (type 5, events 0x23), its wake-up pair
 * made and registered; NULL after "os_socket_pair error: " or
 * "os_poller_select_insert error: " at err. */
os_poller *os_poller_select_init(void);

#endif
