/* poller.h -- tells one waiting thread which of a set of sockets are ready.
 *
 * A poller holds registered socket objects, each with the events it is
 * interested in and a user value. One thread waits (os_poller_wait) and gets
 * a call for every ready object; other threads register and remove objects
 * at any time and then wake the waiter (os_poller_spak) so that its next
 * pass sees the change, or make it give up (os_poller_kill).
 *
 * The poller is a table of operations in front of a back end. The only back
 * end is built on select() (poller_select.h): its interest sets cover
 * descriptors 0 to FD_SETSIZE - 1, so a socket whose descriptor is higher is
 * refused by insert and modify. It holds at most OS_POLLER_MAX_OBJECTS
 * objects, one of which is its own wake-up socket.
 *
 * Objects and user values: an object of type 1 or 2 is a socket handle
 * (descriptor + 1). The user value must have its top bit clear: the poller
 * stores a type-2 object's value with the top bit set and hands the type
 * back with every event. Type 3 (OS_POLLER_OBJECT_PROC) is refused.
 *
 * Removing an object from another thread while the waiter runs is safe: when
 * os_poller_remove returns, no call for that object is in progress and none
 * will be made, so the caller may free what its user value points to.
 *
 * Results: insert, remove, modify and support give 1 or 0; wait gives the
 * number of events delivered, 0 or -1 (see below). A null poller or object
 * is logged as a failed assertion and gives the failure value.
 */
#ifndef LIBPAL_OS_POLLER_H
#define LIBPAL_OS_POLLER_H

#include <stdint.h>

/* Object types. */
#define OS_POLLER_OBJECT_SOCK 1
#define OS_POLLER_OBJECT_SOCK2 2
#define OS_POLLER_OBJECT_PROC 3

/* Event bits. */
#define OS_POLLER_READ 0x1     /* readable (interest and event) */
#define OS_POLLER_WRITE 0x2    /* writable (interest and event) */
#define OS_POLLER_EDGE 0x10    /* not supported by the select back end */
#define OS_POLLER_ONESHOT 0x20 /* removed just before its event is delivered */
#define OS_POLLER_ERROR 0x200  /* event only: the socket has a pending error */

/* Back-end types. */
#define OS_POLLER_TYPE_SELECT 5

/* Limits of the select back end. */
#define OS_POLLER_MAX_OBJECTS 1024
#define OS_POLLER_MAX_EVENTS 512 /* delivered per pass; the rest come next pass */

typedef struct os_poller_object {
    uint8_t type;    /* OS_POLLER_OBJECT_* */
    uint64_t handle; /* the socket handle */
} os_poller_object;

typedef struct os_poller os_poller;

/* Called by os_poller_wait for each event, on the waiting thread. user is
 * the registered value with its top bit cleared. The result is not used. */
typedef int (*os_poller_func)(os_poller *poller, os_poller_object *object, uint64_t events,
                              uint64_t user);

/* The poller record; a back end begins its own record with it. */
struct os_poller {
    uint64_t attach;   /* the value given to os_poller_init */
    uint16_t type;     /* OS_POLLER_TYPE_* */
    uint16_t events;   /* supported event bits */
    int (*exit)(os_poller *poller);
    int (*kill)(os_poller *poller);
    int (*spak)(os_poller *poller);
    int (*wait)(os_poller *poller, os_poller_func func, int32_t timeout_ms);
    int (*insert)(os_poller *poller, const os_poller_object *object, uint64_t events,
                  uint64_t user);
    int (*remove)(os_poller *poller, const os_poller_object *object);
    int (*modify)(os_poller *poller, const os_poller_object *object, uint64_t events,
                  uint64_t user);
    os_poller *(*attach_proc)(os_poller *poller); /* NULL for the select back end */
};

/* A poller with the select back end and attach_value stored; NULL when the
 * back end cannot be made. */
os_poller *os_poller_init(uint64_t attach_value);

/* os_poller_kill, then closes the wake-up pair and frees everything. No
 * thread may be waiting. Returns 0. */
int os_poller_exit(os_poller *poller);

/* Makes the wait in progress, or the next one, return -1. Returns 0. */
int os_poller_kill(os_poller *poller);

/* Makes the wait in progress, or the next one, return after delivering what
 * is ready, so that its next pass sees newly registered sockets. Returns 0. */
int os_poller_spak(os_poller *poller);

/* 1 when every bit of events is supported, else 0. */
int os_poller_support(os_poller *poller, uint64_t events);

/* Registers a socket for events (read, write, one-shot) with user. An object
 * already registered is updated in place. 0 when the poller is full, the
 * descriptor is out of the back end's range or the object is refused. */
int os_poller_insert(os_poller *poller, const os_poller_object *object, uint64_t events,
                     uint64_t user);

/* Takes the socket out; 1 also when it was not registered. Called from
 * another thread while a call for this socket is in progress, it returns
 * once that call has ended. */
int os_poller_remove(os_poller *poller, const os_poller_object *object);

/* Sets the socket's events and user value, registering it when it is not
 * registered yet. 1, or 0 as for insert. */
int os_poller_modify(os_poller *poller, const os_poller_object *object, uint64_t events,
                     uint64_t user);

/* One wait of at most timeout_ms (negative: without limit; 0: one look
 * without waiting); func is called for each event. The number of events
 * delivered; 0 when the time ran out, select() was interrupted or a wake-up
 * came with nothing to deliver; -1 on a select() error or after a kill. */
int os_poller_wait(os_poller *poller, os_poller_func func, int32_t timeout_ms);

/* The back end's attach; without one, the poller itself. */
os_poller *os_poller_attach(os_poller *poller);

#endif
