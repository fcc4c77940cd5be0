/* log_file.cpp -- the log file sink: opening a text or pcap log file,
 * writing prefixed lines, reopening a file that disappeared, one retry after
 * a write error, and the cut to the newest half at the size limit.
 *
 * log_file_write runs under the log context's mutex, so the write path uses
 * only the C library and the library's debug print; it never logs and never
 * goes through the counted allocator (which logs when memory runs out).
 */
#include "liblog/log_file.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/posix/os_file2.h"
#include "libpal/string/str_path.h"

#define LOG_FILE_PREFIX_SIZE 8192
#define LOG_FILE_PCAP_EXT ".pcap"

static std::atomic<const log_file_pcap_ops *> g_log_file_pcap{nullptr};
static std::atomic<int> g_log_file_keep{0};

void log_file_set_keep(int on)
{
    g_log_file_keep.store(on ? 1 : 0);
}

/* The mode a file is really opened with. */
static const char *log_file_open_mode(const log_file_t *sink)
{
    return g_log_file_keep.load() ? "a" : sink->file_mode;
}

void log_file_set_pcap_ops(const log_file_pcap_ops *ops)
{
    g_log_file_pcap.store(ops);
}

void log_file_init(log_file_t *sink)
{
    sink->path[0] = '\0';
    sink->file_dir[0] = '\0';
    sink->max_size = LOG_FILE_MAX_SIZE_DEFAULT;
    sink->kind = LOG_FILE_KIND_TEXT;
    sink->file_mode[0] = 'w';
    sink->file_mode[1] = '\0';
    sink->pcap = NULL;
    sink->fp = NULL;
}

int log_file_set_dir(log_file_t *sink, const char *dir)
{
    if (!dir)
        dir = "";
    if (*dir && os_mkdirs(dir) != 0)
        log2_dbg("os_mkdirs %s failed\n", dir);
    snprintf(sink->file_dir, sizeof(sink->file_dir), "%s", dir);
    return 0;
}

int log_file_set_mode(log_file_t *sink, const char *mode)
{
    if (!mode || (strcmp(mode, "a") != 0 && strcmp(mode, "w") != 0)) {
        log2_dbg("mode %s err\n", mode ? mode : "(null)");
        return -1;
    }
    sink->file_mode[0] = mode[0];
    sink->file_mode[1] = '\0';
    return 0;
}

int log_file_set_size(log_file_t *sink, uint32_t size)
{
    /* Read by writers and the pcap hook without a lock. */
    __atomic_store_n(&sink->max_size, size < LOG_FILE_MAX_SIZE_MIN ? LOG_FILE_MAX_SIZE_MIN : size,
                     __ATOMIC_RELAXED);
    return 0;
}

static int log_file_is_pcap_name(const char *name)
{
    size_t n = strlen(name), e = strlen(LOG_FILE_PCAP_EXT);
    return n >= e && strcmp(name + n - e, LOG_FILE_PCAP_EXT) == 0;
}

/* path = the real, normalised path of full (full itself when realpath
 * cannot resolve it); path has room for LOG_FILE_PATH_SIZE bytes. */
static void log_file_real_path(const char *full, char *path)
{
    os_path_realpath(full, path);
    if (!path[0])
        snprintf(path, LOG_FILE_PATH_SIZE, "%s", full);
    path_normalize(path);
}

/* Puts kind, fp, pcap and path (NULL: "") into the sink under lock and
 * hands back what was there; the caller closes that outside the lock. */
static void log_file_swap(log_file_t *sink, mutex *lock, uint32_t kind, FILE **fp, void **pcap,
                          const char *path)
{
    mutex_lock(lock);
    FILE *old_fp = sink->fp;
    void *old_pcap = sink->pcap;
    sink->kind = kind;
    sink->fp = *fp;
    sink->pcap = *pcap;
    snprintf(sink->path, sizeof(sink->path), "%s", path ? path : "");
    mutex_unlock(lock);
    *fp = old_fp;
    *pcap = old_pcap;
}

/* Takes the open file out of the sink and closes it. A pcap file's hook
 * goes first (waiting for calls of it in flight), so no record reaches the
 * file once it is closed. */
static void log_file_detach(log_file_t *sink, mutex *lock)
{
    const log_file_pcap_ops *ops = g_log_file_pcap.load();
    FILE *fp = NULL;
    void *pcap = NULL;

    if (sink->pcap && ops && ops->set_hook)
        ops->set_hook(NULL, NULL);
    log_file_swap(sink, lock, LOG_FILE_KIND_TEXT, &fp, &pcap, NULL);
    if (pcap && ops && ops->close)
        ops->close(pcap);
    if (fp)
        fclose(fp);
}

/* A log file that cannot be opened is named on standard error with the
 * system's reason eno (nothing here may log: the log is being set up). */
static void log_file_warn_open(const char *full, int eno)
{
    char text[128];

    os_errno_cstr(eno, text, sizeof(text));
    fprintf(stderr, "warn: cannot open the log file %s: %s\n", full, text);
    fflush(stderr);
}

static int log_file_open_pcap(log_file_t *sink, const char *full, mutex *lock)
{
    const log_file_pcap_ops *ops = g_log_file_pcap.load();
    char path[LOG_FILE_PATH_SIZE];
    FILE *fp = NULL;
    errno = 0;
    void *p = ops && ops->open ? ops->open(full, log_file_open_mode(sink)[0] == 'a') : NULL;
    if (!p) {
        /* Without a pcap writer such a file is not supported at all. */
        log_file_warn_open(full, !ops || !ops->open ? ENOTSUP : errno ? errno : EIO);
        log2_dbg("zlxf_pcap_file %s err\n", full);
        return -1;
    }
    log_file_real_path(full, path);
    log_file_swap(sink, lock, LOG_FILE_KIND_PCAP, &fp, &p, path);
    if (ops->set_hook)
        ops->set_hook(log_file_pcap_hook, sink);
    return 0;
}

/* Opens the text file at full in append mode (every line lands at the
 * file's end, wherever a cut by another program left it) and takes the
 * advisory lock that tells other starts that a writer holds it; the lock
 * lives as long as the descriptor, in a forked daemon too. With truncate
 * the file is emptied, unless another writer holds the lock: its file is
 * kept, appended to, and a warn line on standard error says so. The
 * stream, or NULL with errno set. */
static FILE *log_file_fopen(const char *full, int truncate)
{
    char p[LOG_FILE_PATH_SIZE];
    path_normalize_copy(full, p, sizeof(p));
    int fd = open(p, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return NULL;
    int held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (truncate && held) {
        fprintf(stderr, "warn: the log file %s is held by another writer; appending to it\n", full);
        fflush(stderr);
    } else if (truncate && ftruncate(fd, 0) != 0) {
        log2_dbg("ftruncate %s err\n", full);
    }
    FILE *fp = fdopen(fd, "a");
    if (!fp) {
        int eno = errno;
        close(fd);
        errno = eno;
    }
    return fp;
}

static int log_file_open_text(log_file_t *sink, const char *full, mutex *lock)
{
    char path[LOG_FILE_PATH_SIZE];
    void *pcap = NULL;
    FILE *fp = log_file_fopen(full, log_file_open_mode(sink)[0] == 'w');
    if (!fp) {
        log_file_warn_open(full, errno);
        log2_dbg("fopen %s err\n", full);
        return -1;
    }
    log_file_real_path(full, path);
    log_file_swap(sink, lock, LOG_FILE_KIND_TEXT, &fp, &pcap, path);
    return 0;
}

int log_file_open_locked(log_file_t *sink, const char *name, mutex *lock)
{
    char full[LOG_FILE_PATH_SIZE];

    /* The old file is closed before the new one opens: it may be the same
     * file, which mode "w" empties. */
    log_file_detach(sink, lock);
    if (!name || !*name) {
        log2_dbg("fopen %s err\n", "");
        return -1;
    }
    if (!path_is_absolute(name) && sink->file_dir[0])
        snprintf(full, sizeof(full), "%s%c%s", sink->file_dir, '/', name);
    else
        snprintf(full, sizeof(full), "%s", name);
    if (log_file_is_pcap_name(full))
        return log_file_open_pcap(sink, full, lock);
    return log_file_open_text(sink, full, lock);
}

int log_file_open(log_file_t *sink, const char *name)
{
    return log_file_open_locked(sink, name, NULL);
}

int log_file_close(log_file_t *sink)
{
    log_file_detach(sink, NULL);
    return 0;
}

/* A fresh append stream on path (locked as at opening) in place of the
 * current one. */
static int log_file_reopen(log_file_t *sink)
{
    if (sink->fp)
        fclose(sink->fp);
    sink->fp = log_file_fopen(sink->path, 0);
    return sink->fp ? 0 : -1;
}

/* Writes prefix and line and flushes: 0, or -1 when the stream reports an
 * error. */
static int log_file_put(FILE *fp, const char *prefix, const char *line, int len)
{
    fputs(prefix, fp);
    if (len > 0)
        fwrite(line, 1, (size_t)len, fp);
    fflush(fp);
    return ferror(fp) ? -1 : 0;
}

static void log_file_prefix(char *buf, size_t size, int level, const char *tag)
{
    char t[64], label[128];
    const char *prefix = log_level_2_prefix(level);

    os_time_cstr(2, t, sizeof(t));
    os_thread_name_get(label, sizeof(label));
    snprintf(buf, size, "%s %-5s %d --- [%s] %s ", t, prefix ? prefix : "", (int)getpid(), label,
             tag ? tag : "");
}

int log_file_write(log_file_t *sink, int level, const char *tag, const char *line, int len)
{
    char prefix[LOG_FILE_PREFIX_SIZE];
    struct stat st;

    if (sink->kind == LOG_FILE_KIND_PCAP)
        return 0;
    if (!sink->path[0] || !line)
        return -1;
    /* Deleted or moved away, or the stream was lost to an earlier error:
     * (re)create the file at its path. */
    if ((!sink->fp || stat(sink->path, &st) != 0) && log_file_reopen(sink) != 0)
        return -1;
    log_file_prefix(prefix, sizeof(prefix), level, tag);
    if (len < 0)
        len = (int)strlen(line);
    if (log_file_put(sink->fp, prefix, line, len) != 0) {
        log2_dbg("log_file_write: fwrite error\n");
        if (log_file_reopen(sink) != 0)
            return -1;
        if (log_file_put(sink->fp, prefix, line, len) != 0) {
            fclose(sink->fp);
            sink->fp = NULL;
            return -1;
        }
    }
    return log_file_cut_half(sink->fp, sink->path, log_file_get_max_size(sink));
}

/* Reads up to n bytes from offset off of path into buf; the count read. */
static size_t log_file_read_tail(const char *path, long off, char *buf, size_t n)
{
    FILE *r = fopen(path, "rb");
    size_t got = 0;
    if (!r)
        return 0;
    if (fseek(r, off, SEEK_SET) == 0)
        got = fread(buf, 1, n, r);
    fclose(r);
    return got;
}

int log_file_cut_half(FILE *fp, const char *path, uint32_t max_size)
{
    if (!fp)
        return -1;
    if (max_size == 0 || fseek(fp, 0, SEEK_END) != 0)
        return 0;
    long size = ftell(fp);
    if (size < 0 || (uint64_t)size < max_size)
        return 0;

    size_t half = max_size / 2;
    if ((uint64_t)size < half)
        half = (size_t)size;
    char *buf = (char *)malloc(half ? half : 1);
    if (!buf)
        return 0;
    size_t n = log_file_read_tail(path, size - (long)half, buf, half);
    if (n > 0) {
        const char *nl = (const char *)memchr(buf, '\n', n);
        const char *keep = nl ? nl + 1 : buf + 1;
        size_t keep_len = n - (size_t)(keep - buf);
        /* Cut in place: the stream keeps its descriptor, its append mode
         * and the lock taken on it. */
        if (ftruncate(fileno(fp), 0) != 0)
            log2_dbg("ftruncate %s err\n", path);
        rewind(fp);
        if (keep_len)
            fwrite(keep, 1, keep_len, fp);
        fflush(fp);
        fseek(fp, 0, SEEK_END);
    }
    free(buf);
    return 0;
}

const char *log_file_get_name(const log_file_t *sink)
{
    return sink->path;
}

uint32_t log_file_get_max_size(const log_file_t *sink)
{
    return __atomic_load_n(&sink->max_size, __ATOMIC_RELAXED);
}

int log_file_fileno(const log_file_t *sink)
{
    const log_file_pcap_ops *ops = g_log_file_pcap.load();
    if (sink->kind == LOG_FILE_KIND_PCAP)
        return sink->pcap && ops && ops->fileno ? ops->fileno(sink->pcap) : -1;
    return sink->fp ? fileno(sink->fp) : -1;
}

void log_file_pcap_hook(uint32_t level_word, const void *record, int len, void *sink)
{
    (void)level_word;
    log_file_t *s = (log_file_t *)sink;
    const log_file_pcap_ops *ops = g_log_file_pcap.load();
    if (!s || !s->pcap || !ops || !ops->write)
        return;
    ops->write(s->pcap, record, len, log_file_get_max_size(s));
}

/* ---- the sink table ------------------------------------------------------ */

static int log_file_sink_open(void *sink, const char *name, mutex *lock)
{
    return log_file_open_locked((log_file_t *)sink, name, lock);
}

/* The file gets the line without the time and thread decorations: its
 * own prefix carries them. */
static int log_file_sink_write(void *sink, const log2_line *line)
{
    return log_file_write((log_file_t *)sink, line->level, line->tag, line->file_text,
                          (int)strlen(line->file_text));
}

static int log_file_sink_close(void *sink)
{
    return log_file_close((log_file_t *)sink);
}

const log2_sink_ops log_file_sink_ops = {
    .name = "file",
    .open = log_file_sink_open,
    .write = log_file_sink_write,
    .close = log_file_sink_close,
};
