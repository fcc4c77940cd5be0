/* log_file.cpp -- the log file sink (defaults and size limit; the file
 * itself is not written yet: open fails, write and close do nothing). */
#include "liblog/log_file.h"

#include <string.h>

void log_file_init(log_file_t *sink)
{
    sink->max_size = LOG_FILE_MAX_SIZE_DEFAULT;
    sink->kind = LOG_FILE_KIND_TEXT;
    sink->file_mode[0] = 'w';
    sink->file_mode[1] = '\0';
}

int log_file_set_dir(log_file_t *sink, const char *dir)
{
    snprintf(sink->file_dir, sizeof(sink->file_dir), "%s", dir ? dir : "");
    return 0;
}

int log_file_set_size(log_file_t *sink, uint32_t size)
{
    sink->max_size = size < LOG_FILE_MAX_SIZE_MIN ? LOG_FILE_MAX_SIZE_MIN : size;
    return 0;
}

int log_file_open(log_file_t *sink, const char *name)
{
    (void)sink;
    (void)name;
    return -1;
}

int log_file_close(log_file_t *sink)
{
    (void)sink;
    return 0;
}

int log_file_write(log_file_t *sink, int level, const char *tag, const char *line, int len)
{
    (void)sink;
    (void)level;
    (void)tag;
    (void)line;
    (void)len;
    return 0;
}
