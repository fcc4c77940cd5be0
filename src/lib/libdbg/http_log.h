/* http_log.h -- the web console's live log feed.
 *
 * One reader on the record bus "log" collects every log line the program
 * writes while the feed is open (the bus drops the oldest when the reader's
 * ring is full). Requests share the reader under one mutex, so each line
 * goes to exactly one "/log" reply. Log tag "zlx": the feed's own lines are
 * never recorded, so reading the feed never feeds it.
 */
#ifndef LIBDBG_HTTP_LOG_H
#define LIBDBG_HTTP_LOG_H

#include <stddef.h>

#define HTTP_LOG_REPLY_SIZE 16384 /* the "/log" reply buffer */
#define HTTP_LOG_TEXT_MAX 1471    /* characters of one line, raw and escaped */

/* Opens the reader and the mutex: 0, or -1 when the reader cannot be
 * opened. */
int http_log_init(void);

/* Closes the reader and frees the mutex: 0, or -1 when there was none. */
int http_log_exit(void);

/* The pending lines as JSON into buffer (size bytes, NUL ended):
 * [{"log":"<text>","level":"<syslog level name>"},...], or [] when none is
 * pending or the feed is closed. Lines are taken while a whole element
 * still fits. token is not used. Returns the last read result. */
int http_log_read_json(const char *token, char *buffer, size_t size);

/* The reader's statistics text (zlx_stats; free with os_free) when the
 * feed is open, else NULL. */
char *http_log_stat(void);

#endif
