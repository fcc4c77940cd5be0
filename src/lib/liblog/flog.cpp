/* flog.cpp -- event logs: append-only text files with an optional date
 * before each text and a size limit that keeps the newer half. */
#include "liblog/flog.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/os_time.h"

#define TAG "tag"

flog *flog_open(const char *path, const flog_opt *opt)
{
    if (!path)
        return NULL;
    FILE *fp = fopen(path, "a+");
    if (!fp) {
        char et[256];
        log_dbg(TAG, "fopen %s error: %s\n", path, os_errno_cstr(errno, et, sizeof(et)));
        return NULL;
    }
    flog *f = (flog *)os_zalloc(sizeof(*f));
    if (f) {
        f->path = os_strdup(path);
        f->mutex = mutex_malloc();
    }
    if (!f || !f->path || !f->mutex) {
        fclose(fp);
        if (f) {
            os_free(f->path);
            if (f->mutex)
                mutex_free(f->mutex);
            os_free(f);
        }
        return NULL;
    }
    f->fp = fp;
    if (opt) {
        f->max_size = opt->max_size;
        f->flags = opt->flags;
    }
    return f;
}

/* Writes and flushes len bytes: 0, or -1 when the stream reports an error. */
static int flog_put(FILE *fp, const char *text, size_t len)
{
    if (len)
        fwrite(text, 1, len, fp);
    fflush(fp);
    return ferror(fp) ? -1 : 0;
}

static int flog_reopen(flog *f)
{
    if (f->fp)
        fclose(f->fp);
    f->fp = fopen(f->path, "a+");
    return f->fp ? 0 : -1;
}

/* The writing step: write, one retry on a fresh stream, then the size
 * limit. A stream lost to an earlier failure is reopened first. */
static int flog_step(flog *f, const char *text, size_t len)
{
    if (!f->fp && flog_reopen(f) != 0)
        return -1;
    if (flog_put(f->fp, text, len) != 0) {
        if (flog_reopen(f) != 0)
            return -1;
        if (flog_put(f->fp, text, len) != 0)
            return -1;
    }
    if (f->max_size == 0)
        return 0;
    return log_file_cut_half(f->fp, f->path, f->max_size) == 0 ? 0 : -1;
}

int flog_write(flog *f, const char *text, int len)
{
    if (!f || !text)
        return -1;
    if (len < 0)
        len = (int)strlen(text);
    mutex_lock(f->mutex);
    if (f->flags & FLOG_F_DATE) {
        char d[64];
        os_time_cstr(0, d, sizeof(d) - 1);
        strcat(d, " ");
        flog_step(f, d, strlen(d));
    }
    f->result = flog_step(f, text, (size_t)len);
    int rc = f->result;
    mutex_unlock(f->mutex);
    return rc;
}

int flog_printf(flog *f, const char *fmt, ...)
{
    char buf[FLOG_PRINTF_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt ? fmt : "", ap);
    va_end(ap);
    return flog_write(f, buf, (int)strlen(buf));
}

int flog_close(flog *f)
{
    if (!f)
        return -1;
    os_free(f->path);
    if (f->fp)
        fclose(f->fp);
    mutex_free(f->mutex);
    os_free(f);
    return 0;
}
