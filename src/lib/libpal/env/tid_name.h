/*
 * tid_name.h - thread name registry.
 *
 * Maps the kernel thread id of each registered thread to its label: the
 * name it chose and a 16-bit suffix taken from the clock at registration,
 * "%s_%04x". Log lines then name their thread as label_tid; a thread that
 * never registered is named by its id alone. Each thread registers and
 * removes only its own entry. The registry is created on first use and
 * closed once at shutdown; afterwards lookups give bare ids and
 * registrations are refused.
 */
#ifndef LIBPAL_ENV_TID_NAME_H
#define LIBPAL_ENV_TID_NAME_H

#include <stddef.h>
#include <stdint.h>

/* Creates the registry once: 0, or -1 when creation failed now. A failed
 * creation is not tried again. */
int os_thread_name_init(void);

/* Registers the calling thread as "%s_%04x" (name, suffix); a name too long
 * for the 63-character label is cut (with an err line) and still
 * registered. Replaces an earlier label of the thread. 0, or -1 when the
 * registry cannot be used. */
int os_thread_name_set(const char *name);

/* The calling thread's label for log lines: "%s_%lu" (label, thread id)
 * when registered, else "%lu" (thread id). A short buf gets a cut text and
 * an err line. Returns buf. Never waits on a lock held by its own thread,
 * so it may be called from code that runs under the registry's lock. */
char *os_thread_name_get(char *buf, size_t size);

/* Removes the calling thread's entry; 0. */
int os_thread_name_del(void);

/* Frees the registry with every label. Later calls see it closed. */
void os_thread_name_exit(void);

/* Around every fork (the log's fork handlers): the lock call takes the
 * registry's lock, so no other thread is inside it when the process is
 * copied; the unlock call releases it, and in the child (child 1) also
 * forgets the other threads' uses of the registry, which did not come
 * over and would otherwise keep its close waiting for ever. */
void os_thread_name_lock_for_fork(void);
void os_thread_name_unlock_after_fork(int child);

/* The calling thread's kernel thread id. */
uint32_t os_gettid(void);

/* The process id. */
int os_getpid(void);

#endif
