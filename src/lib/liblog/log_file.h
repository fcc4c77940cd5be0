/* log_file.h -- the log file sink of a log context.
 *
 * The sink record lives inside the log context. For now only its defaults
 * and size limit are real: opening, writing and closing a log file are still
 * empty bodies that report failure (open) or do nothing (write, close).
 */
#ifndef LIBLOG_LOG_FILE_H
#define LIBLOG_LOG_FILE_H

#include <stdint.h>
#include <stdio.h>

#define LOG_FILE_KIND_PCAP 1
#define LOG_FILE_KIND_TEXT 2
#define LOG_FILE_MAX_SIZE_DEFAULT 0x200000
#define LOG_FILE_MAX_SIZE_MIN 1024

typedef struct log_file_t {
    char path[4096];    /* real path of the open log file */
    char file_dir[2048]; /* directory for relative names ("" none) */
    char file_mode[2];  /* "w" truncate on open, "a" append */
    uint32_t max_size;  /* size limit in bytes */
    uint32_t kind;      /* LOG_FILE_KIND_xxx */
    void *pcap;         /* pcap record file when kind is pcap */
    FILE *fp;           /* text file when kind is text */
} log_file_t;

/* Defaults: max_size 0x200000, kind text, mode "w". */
void log_file_init(log_file_t *sink);
/* Keeps dir for relative file names. Returns 0. */
int log_file_set_dir(log_file_t *sink, const char *dir);
/* max_size = size, at least 1024. Returns 0. */
int log_file_set_size(log_file_t *sink, uint32_t size);
/* Opens the log file name. 0 or -1. */
int log_file_open(log_file_t *sink, const char *name);
int log_file_close(log_file_t *sink);
/* Writes one line (under the log context's mutex). 0 or -1. */
int log_file_write(log_file_t *sink, int level, const char *tag, const char *line, int len);

#endif
