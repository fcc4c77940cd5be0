/* log_pcap.cpp -- record-file operations for ".pcap" log files. */
#include "libzlxf/log_pcap.h"

#include <mutex>

#include "libzlx/zlx_log.h"
#include "libzlxf/pcap.h"

/* Log records come from every thread; one file takes them one at a time. */
static std::mutex g_log_pcap_lock;

// Takes no lock, as no other thread has the handle until this returns; NULL means the open failed.
static void *zlxf_log_open(const char *path, int append)
{
    return zlxf_pcap_create_imp(path, append, zlx_log_get_type());
}

static int zlxf_log_write(void *pcap, const void *record, int len, uint32_t max_size)
{
    zlxf_pcap *f = (zlxf_pcap *)pcap;
    std::lock_guard<std::mutex> g(g_log_pcap_lock);
    // The writer answers 1 for a stored record, while this operation answers 0 for success and -1
    // for failure.
    if (zlxf_pcap_write(f, record, len) != 1)
        return -1;
    zlxf_pcap_set_fsize(f, max_size);
    // Despite its name, this call returns the flush result, so a failed flush gives -1 even though
    // the record was already written.
    return zlxf_pcap_size(f) == 0 ? 0 : -1;
}

static void zlxf_log_close(void *pcap)
{
    std::lock_guard<std::mutex> g(g_log_pcap_lock);
    zlxf_pcap_close((zlxf_pcap *)pcap);
}

static void zlxf_log_set_hook(log_file_pcap_hook_fn hook, void *sink)
{
    zlx_set_pcap_hook(hook, sink);
}

static int zlxf_log_fileno(void *pcap)
{
    zlxf_pcap *f = (zlxf_pcap *)pcap;
    // Shares the lock with write and close, so the stream is not looked up midway through either.
    std::lock_guard<std::mutex> g(g_log_pcap_lock);
    return f && f->dumper && f->dumper->fp ? fileno(f->dumper->fp) : -1;
}

const log_file_pcap_ops g_zlxf_log_file_ops = {
    .open = zlxf_log_open,
    .write = zlxf_log_write,
    .close = zlxf_log_close,
    .set_hook = zlxf_log_set_hook,
    .fileno = zlxf_log_fileno,
};
