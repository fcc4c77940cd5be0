/* libpal.h -- start and end of the platform library.
 *
 * pl_init starts the platform library once per process: it fills the
 * platform fields of the application descriptor (g_app, see
 * libpal/tframe/app.h), ignores SIGPIPE, raises the start-up limits, seeds
 * the random generators and starts the memory and stream layers. pl_exit
 * ends it: the streams, the thread-name registry, the process-wide log
 * context and the allocator check. A process-wide start flag pairs the two,
 * so either may be called more than once.
 */
#ifndef LIBPAL_LIBPAL_H
#define LIBPAL_LIBPAL_H

/* Starts the platform library; a second call returns 0 at once. Returns 0,
 * or the nonzero result of the memory start-up. */
int pl_init(void);

/* Ends the platform library; does nothing when it is not started. Returns
 * 0. */
int pl_exit(void);

/* Fills the platform fields of g_app: os_name, arch_name, sid, bid,
 * start_ms, hostname, stime, os_id and arch_id. */
void pl_env_init(void);

#endif
