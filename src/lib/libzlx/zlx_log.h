/* zlx_log.h -- log lines as zlx records: the record path of the log call,
 * its hooks, and the "log" bus with its text reader.
 *
 * Every log line that passes its context's level is also built into a log
 * record (zlx_net.h) by zlx_log_write, which the log call runs through its
 * record operations table (log2_set_record_ops). The record then goes:
 *   - to the UDP hook, wrapped in a zlx packet, when the level word has
 *     LOG2_F_ZLX or LOG2_F_ZLX_ONLY (the zlx sink installs this hook);
 *   - to the pcap hook (the ".pcap" log file installs it);
 *   - onto the record bus "log" (zlx_bus.h), when a reader is open there.
 * Lines with the tags "zlx" and "net" are never recorded: they are the
 * lines of the code through which records are built and sent. A line
 * logged while a hook runs on the same thread (a record file reporting a
 * failure) is not handed to that hook again.
 *
 * The table is installed the first time any of these is asked for
 * (zlx_reg_log, zlx_log_get_type, a hook, zlx_open_log) and removed by
 * zlx_exit when logging ends.
 *
 * The write path uses only the caller's stack and never reports an error.
 */
#ifndef LIBZLX_ZLX_LOG_H
#define LIBZLX_ZLX_LOG_H

#include <stdint.h>

#include "libzlx/value.h"
#include "libzlx/zlx_bus.h"

#define ZLX_LOG_BATCH 4096 /* batch buffer of a log reader */

/* UDP hook: a finished zlx packet of len bytes. pcap hook: the bare log
 * record of len bytes. arg is the one given with the hook. */
typedef void (*zlx_udp_hook_fn)(uint32_t level_word, const void *packet, int len, void *arg);
typedef void (*zlx_pcap_hook_fn)(uint32_t level_word, const void *record, int len, void *arg);

/* The record path of one log line (see above). */
void zlx_log_write(uint32_t level_word, const char *tag, const char *file, int line,
                   const char *func, const char *msg);

/* Install (fn set) or clear (fn NULL) a hook. Clearing waits until calls
 * of the old hook running on other threads have returned, so its arg may
 * be freed afterwards: do not clear a hook while holding a lock that the
 * hook itself takes. */
void zlx_set_udp_hook(zlx_udp_hook_fn fn, void *arg);
void zlx_set_pcap_hook(zlx_pcap_hook_fn fn, void *arg);

/* Around every fork (the log's fork handlers): the lock call waits for a
 * hook being set or cleared and holds both hooks' setters off; the unlock
 * call lets them go again, and in the child (child 1) also forgets hook
 * calls of other threads, which did not come over and would otherwise keep
 * every later clearing waiting for ever. */
void zlx_hooks_lock_for_fork(void);
void zlx_hooks_unlock_after_fork(int child);

struct log_zlx_ops;

/* The log's zlx UDP sink reaches the UDP hook and the packet enciphering
 * through this table (liblog/logzlx.h); the process's start installs it
 * with log_zlx_udp_set_ops. */
extern const struct log_zlx_ops g_zlx_log_sink_ops;

/* Registers the "log" bus once and installs the record path. 0. */
int zlx_reg_log(void);

/* The log record type, 1 (registers the bus when needed). */
int zlx_log_get_type(void);

/* The "log" bus descriptor. */
zlx_desc *zlx_log_desc(void);

/* A reader of the live log. */
typedef struct zlx_log_reader {
    zlx_reader *r;
    zlx_value *layout;
    uint8_t batch[ZLX_LOG_BATCH];
    uint32_t len; /* bytes in batch */
    uint32_t pos; /* read position in batch */
} zlx_log_reader;

/* Opens a started reader on "log" with the default ring. NULL on failure
 * ("zlx_open(log), error: %s\n" or "zlx_value_init(log) [%s], failed\n"
 * logged at err). */
zlx_log_reader *zlx_open_log(void);

/* Closes the reader and frees it. NULL is ignored. */
void zlx_close_log(zlx_log_reader *h);

/* The next record: points *record at it (inside h's batch, valid until the
 * next read) and returns its length; 0 when none is queued, negative on an
 * error (a zero length in the batch logs "vlen != 0" and gives -1). */
int zlx_read_raw_log(zlx_log_reader *h, const uint8_t **record);

/* The next record as one text line into buf (cut to size):
 *   "YYYY-MM-DD HH:MM:SS.mmm PREFX pid --- [tid_name] tag func(): msg"
 * (local time, prefix "%-5s"). Stores the record's level in *level and
 * returns the text's length, or zlx_read_raw_log's result when there was
 * no record. -1 for a NULL h or level ("h != NULL", "log_level != NULL"). */
int zlx_read_log(zlx_log_reader *h, int *level, char *buf, uint32_t size);

#endif
