/* sh_lock.h -- the one lock over the shell's shared tables (last line,
 * aliases, variable list). It is held only while a table is read or
 * changed, never while a command runs or writes to a session. */
#ifndef LIBSH_SH_LOCK_H
#define LIBSH_SH_LOCK_H

#include <mutex>

/* The process-wide shell lock. */
std::mutex &libsh_state_mutex();

#endif
