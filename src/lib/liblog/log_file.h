/* log_file.h -- the log file sink of a log context.
 *
 * The sink record lives inside the log context. A text log file gets every
 * delivered line behind its own prefix
 *   "2024-06-12 10:00:00.123456 INFO  4711 --- [label] tag func(): msg"
 * (local time to the microsecond, level prefix padded to five, process id,
 * thread label, tag). Each line is flushed at once. The file is written in
 * append mode, so a line lands at the file's end even after another program
 * cut it (a copy-and-truncate rotation), and its descriptor holds an
 * advisory lock (flock) for as long as it is open, in a forked daemon too:
 * an opening in mode "w" empties a file only when no other writer holds
 * that lock. A file deleted or moved away is created anew at its path with
 * the next line; once the file reaches max_size it is cut in place to the
 * whole lines of its newest half.
 *
 * A log file whose name ends in ".pcap" receives the zlx log records in pcap
 * form instead of text, through the record-file operations installed with
 * log_file_set_pcap_ops (libzlxf's g_zlxf_log_file_ops, libzlxf/log_pcap.h,
 * handed in by the process's start); with none, ".pcap" names fail to
 * open.
 *
 * Writing runs under the log context's mutex: nothing here logs through the
 * log call; a file that cannot be opened is named on standard error, other
 * failures show only in the library's debug print (log2_dbg).
 * Opening and closing change the open file under that mutex too, but open
 * files and close them outside it (see log_file_open_locked), so a line
 * being written never meets a closed stream. The pcap hook runs on the
 * logging threads without the mutex; it is removed (waiting for calls in
 * flight) before its file is closed. max_size is read and set atomically.
 */
#ifndef LIBLOG_LOG_FILE_H
#define LIBLOG_LOG_FILE_H

#include <stdint.h>
#include <stdio.h>

struct mutex;

#define LOG_FILE_KIND_PCAP 1
#define LOG_FILE_KIND_TEXT 2
#define LOG_FILE_MAX_SIZE_DEFAULT 0x200000
#define LOG_FILE_MAX_SIZE_MIN 1024
#define LOG_FILE_PATH_SIZE 4096
#define LOG_FILE_DIR_SIZE 2048

typedef struct log_file_t {
    char path[LOG_FILE_PATH_SIZE];    /* real path of the open log file ("" none) */
    char file_dir[LOG_FILE_DIR_SIZE]; /* directory for relative names ("" none) */
    char file_mode[2];                /* "w" truncate on open, "a" keep */
    uint32_t max_size;                /* size limit in bytes */
    uint32_t kind;                    /* LOG_FILE_KIND_xxx */
    void *pcap;                       /* pcap record file when kind is pcap */
    FILE *fp;                         /* text file when kind is text */
} log_file_t;

/* The pcap record writer, handed in by the record library.
 *   open(path, append): a pcap file for log records, appending to an
 *     existing file when append is 1, else a new one; NULL on failure.
 *   write(pcap, record, len, max_size): one record as one packet, the
 *     file kept under max_size. 0 or -1.
 *   close(pcap).
 *   set_hook(hook, sink): installs (or with NULLs removes) the hook that
 *     the log-record writer calls for every record.
 *   fileno(pcap): the descriptor the file is written through, -1 none. */
typedef void (*log_file_pcap_hook_fn)(uint32_t level_word, const void *record, int len,
                                      void *sink);
typedef struct log_file_pcap_ops {
    void *(*open)(const char *path, int append);
    int (*write)(void *pcap, const void *record, int len, uint32_t max_size);
    void (*close)(void *pcap);
    void (*set_hook)(log_file_pcap_hook_fn hook, void *sink);
    int (*fileno)(void *pcap);
} log_file_pcap_ops;

/* Installs the pcap record writer (NULL removes it). */
void log_file_set_pcap_ops(const log_file_pcap_ops *ops);

/* log_file_set_keep(on), which makes later "w" openings append, is
 * declared in libpal/env/os_log.h. */

/* Defaults: max_size 0x200000, kind text, mode "w", nothing open. */
void log_file_init(log_file_t *sink);

/* Creates dir with all its parents (a failure only shows in the debug
 * print) and keeps it (cut to 2047 characters) for relative names. 0. */
int log_file_set_dir(log_file_t *sink, const char *dir);

/* "a" (append) or "w" (truncate when opened): 0. Anything else: -1, the
 * mode stays. */
int log_file_set_mode(log_file_t *sink, const char *mode);

/* max_size = size, at least 1024. Returns 0. */
int log_file_set_size(log_file_t *sink, uint32_t size);

/* Closes what is open, then opens name (relative names inside file_dir
 * when one is set) with the sink's mode; a name ending in ".pcap" opens a
 * pcap record file. A text file opened in mode "w" that another writer
 * holds (its lock, see above) is not emptied: it is appended to, after
 * "warn: the log file %s is held by another writer; appending to it" on
 * standard error. path becomes the real, normalised path. 0, or -1 with
 * nothing open (path empty); a name that cannot be opened is named on
 * standard error, "warn: cannot open the log file %s: %s" with the path
 * tried and the system's reason. */
int log_file_open(log_file_t *sink, const char *name);

/* log_file_open for a sink that writers use under lock (the log context's
 * delivery mutex): the old file is taken out of the sink under lock and
 * closed after it, the new one opened outside it and put in under it, so
 * lock is held only for those swaps and never while a file opens or
 * closes or anything logs. A line written meanwhile goes to the old file,
 * to the new one, or nowhere (no file open). Callers that reconfigure one
 * sink must not run at the same time (the log context serialises them).
 * lock NULL: as log_file_open. */
int log_file_open_locked(log_file_t *sink, const char *name, struct mutex *lock);

/* Closes the text or pcap file, removes the pcap hook this sink installed
 * and empties path. Safe on a closed sink. 0. */
int log_file_close(log_file_t *sink);

/* Writes one line of len bytes behind the prefix (under the log context's
 * mutex). Reopens the file (appending, locked) when it disappeared or the
 * stream was lost; retries once on a fresh stream after a write error; cuts the file
 * to its newest half at max_size. A pcap sink writes nothing here (its
 * records come through the hook). 0, or -1 when nothing could be written. */
int log_file_write(log_file_t *sink, int level, const char *tag, const char *line, int len);

/* The real path of the open file ("" when none). */
const char *log_file_get_name(const log_file_t *sink);
uint32_t log_file_get_max_size(const log_file_t *sink);
/* Descriptor of the open text or pcap file, -1 when none. */
int log_file_fileno(const log_file_t *sink);

/* The hook a pcap log file installs: writes record into the sink's pcap
 * file with the sink's size limit. Nothing when either is missing. */
void log_file_pcap_hook(uint32_t level_word, const void *record, int len, void *sink);

/* Shared by the file sink and the event logs: when max_size is not 0 and
 * the file at path (open as fp) has reached it, rewrites the file with the
 * whole lines of its last max_size / 2 bytes (no newline there: all but the
 * first byte) through fp's own descriptor, which it empties first: the
 * stream stays, with its mode and any lock on it, and is left at the end.
 * 0, or -1 when fp is NULL. */
int log_file_cut_half(FILE *fp, const char *path, uint32_t max_size);

#endif
