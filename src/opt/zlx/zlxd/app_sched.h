/* app_sched.h -- who runs ahead of whom in the daemon.
 *
 * The one place that decides the threads' priorities. The intake (the
 * event thread, which reads every server's sockets) and the writer may not
 * fall behind: each raises itself when it starts (the start procedures
 * below, which the event library and the writer call on the thread), to
 * real-time round robin at APP_SCHED_RT_PRIO where the process may, else
 * APP_SCHED_RAISE_STEPS nice steps above the daemon where it may, and a
 * short time slice (APP_SCHED_SLICE_US), which any process may take: it
 * lets the thread take a processor from a reader as soon as it wakes
 * instead of after the reader's slice. The viewers' readers run at the
 * daemon's own weight while the intake is raised above it, and
 * APP_SCHED_READER_STEPS nice steps below it while it could not be (an
 * ordinary user's daemon): so the intake and the writer keep their share
 * beside 64 loading lists. The raises happen before the start drops a
 * root daemon's privileges (app_sched_say waits for them).
 *
 * The brake of the readers (app_sched_behind, qsv_set_brake) holds them
 * while the intake or the writer wants a processor: records wait in a
 * receive buffer above its mark (the event thread never waits for the
 * writer, so only the processor holds it), or the event thread waits,
 * runnable, for a processor (a thread of normal weight beside 64 readers
 * is owed its share only after it has been held back for it, which a
 * receive buffer of an ordinary user, 8 MiB, does not outlast), or the
 * writer's backlog is over its mark and the writer waits for one. A writer
 * that waits on a lock or on the disk is not runnable: reading cannot help
 * it, so it holds no viewer.
 */
#ifndef ZLXD_APP_SCHED_H
#define ZLXD_APP_SCHED_H

#include <stdint.h>

#include "libpal/os/os_thread.h"

/* The real-time priority of the intake and the writer: the lowest of
 * SCHED_RR, above every thread of normal weight on the machine, below any
 * real-time work the machine runs. */
#define APP_SCHED_RT_PRIO 1
/* Nice steps the intake and the writer run above the daemon where it may
 * raise nice values but not take a real-time policy. */
#define APP_SCHED_RAISE_STEPS 10
/* The time slice of the intake and the writer under the normal policy,
 * in microseconds: the shortest the system grants. */
#define APP_SCHED_SLICE_US 100
/* Nice steps the readers run below the daemon while the intake could not
 * be raised: enough for the intake to be picked first when it wakes, few
 * enough that a list still loads beside busy work of normal weight. */
#define APP_SCHED_READER_STEPS 5
/* The intake or the writer wants a processor when it waited runnable for
 * at least this share (in percent) of the time since the last look ... */
#define APP_SCHED_WANT_PCT 20
/* ... looked at no more often than this (ms). */
#define APP_SCHED_LOOK_MS 5

/* Sets the start procedures of the event thread and of the readers; call
 * before the event environment starts (sock_env_init). */
void app_sched_init(void);

/* The writer's start procedure (db_conf.thread_start): raises the calling
 * thread and records it as the writer. */
void app_sched_writer_start(void);

/* Waits up to wait_ms for the intake and the writer (when writer is 1) to
 * have raised themselves, reads back from the system how they run, and
 * says it in the start line at info: "threads: the intake runs at ..., the
 * writer at ...; the viewers' readers run ... and pause while the intake
 * or the writer waits for a processor". 0; -1 when a thread had not
 * started in time or could not be read (the line then says "not known"). */
int app_sched_say(int writer, uint32_t wait_ms);

/* The brake (qsv_set_brake): 1 while the intake or the writer wants a
 * processor, as above; else 0. Any thread, often. */
int app_sched_behind(void);

#endif
