/* http_log.cpp -- the web console's live log feed: one reader on the record
 * bus "log" shared by every "/log" request under one mutex. */
#include "libdbg/http_log.h"

#include <stdio.h>
#include <string.h>

#include "libdbg/http_cmd.h"
#include "liblog/log2.h"
#include "libpal/env/os_lock.h"
#include "libzlx/zlx_log.h"

#define TAG "zlx"

/* The largest element: {"log":"<1471>","level":"warning"}, */
#define HTTP_LOG_ELEM_MAX (8 + HTTP_LOG_TEXT_MAX + 11 + 7 + 3)

static zlx_log_reader *g_reader;
static mutex *g_mutex;

int http_log_init(void)
{
    log_dbg(TAG, "==>\n");
    zlx_log_reader *h = zlx_open_log();
    if (!h) {
        log_dbg(TAG, "zlx_open_log failed\n");
        return -1;
    }
    mutex *m = mutex_malloc();
    if (!m) {
        log_crit(TAG, "mutex_malloc failed\n");
        zlx_close_log(h);
        return -1;
    }
    g_mutex = m;
    __atomic_store_n(&g_reader, h, __ATOMIC_RELEASE);
    return 0;
}

int http_log_exit(void)
{
    zlx_log_reader *h = __atomic_exchange_n(&g_reader, (zlx_log_reader *)NULL, __ATOMIC_ACQ_REL);
    if (!h)
        return -1;
    /* Requests still reading finish first. */
    mutex_lock(g_mutex);
    zlx_close_log(h);
    mutex_unlock(g_mutex);
    mutex_free(g_mutex);
    g_mutex = NULL;
    return 0;
}

/* Appends one element for text (len bytes) at level to buffer at *pos;
 * the caller left HTTP_LOG_ELEM_MAX bytes. */
static void http_log_append(char *buffer, size_t *pos, const char *text, size_t len, int level)
{
    const char *name = log_level_2_syslog(level);
    size_t o = 0;

    if (!name)
        name = "debug";
    memcpy(buffer + *pos, "{\"log\":\"", 8);
    *pos += 8;
    http_json_escape_fit(buffer + *pos, HTTP_LOG_TEXT_MAX, text, len, &o);
    *pos += o;
    /* The level names are short fixed words: at most "warning". */
    int n = snprintf(buffer + *pos, 11 + 7 + 3 + 1, "\",\"level\":\"%.7s\"},", name);
    if (n > 0)
        *pos += (size_t)n;
}

int http_log_read_json(const char *token, char *buffer, size_t size)
{
    char text[HTTP_LOG_TEXT_MAX + 1];
    size_t pos = 0;
    int ret = 0, added = 0;

    (void)token;
    if (!buffer || size < 3) {
        if (buffer && size)
            buffer[0] = '\0';
        return -1;
    }
    buffer[pos++] = '[';
    if (__atomic_load_n(&g_reader, __ATOMIC_ACQUIRE)) {
        mutex_lock(g_mutex);
        zlx_log_reader *h = __atomic_load_n(&g_reader, __ATOMIC_ACQUIRE);
        /* Read a line only while its whole element, the closing "]" and
         * the NUL still fit: a line once read is never lost. */
        while (h && size - pos >= HTTP_LOG_ELEM_MAX + 2) {
            int level = 0;
            ret = zlx_read_log(h, &level, text, sizeof(text));
            if (ret <= 0)
                break;
            size_t len = strnlen(text, sizeof(text) - 1);
            http_log_append(buffer, &pos, text, len, level);
            added++;
        }
        mutex_unlock(g_mutex);
    }
    if (added)
        buffer[pos - 1] = ']';
    else
        buffer[pos++] = ']';
    buffer[pos] = '\0';
    return ret;
}

char *http_log_stat(void)
{
    zlx_log_reader *h = __atomic_load_n(&g_reader, __ATOMIC_ACQUIRE);
    return h ? zlx_stats(h->r) : NULL;
}
