/* zlx_log.cpp -- the record path of the log call (record, UDP hook, pcap
 * hook, "log" bus) and the text reader of the "log" bus.
 */
#include "libzlx/zlx_log.h"

#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"
#include "libzlx/zlx_net.h"
#include "libzlx/zlx_type.h"

#define TAG "zlx"

/* File names that begin with the build machine's source root are stored
 * without it. */
static const char k_build_prefix[] = "/build/zlxd/";
static_assert(sizeof(k_build_prefix) - 1 == 12, "build prefix is 12 characters");

static zlx_desc g_log_desc = {
    .name = "log",
    .layout = ZLX_LAYOUT_LOG,
    .type = ZLX_TYPE_LOG,
    .endian = 0,
    .max_len = 1472,
    .slots = 8,
};
static std::once_flag g_log_reg_once;
static std::atomic<int> g_log_registered{0};

/* ---- hooks -------------------------------------------------------------- */

/* A hook with its argument, and the number of calls of it in flight. */
struct zlx_hook {
    int idx;             /* index into t_in_hook */
    std::mutex set_lock; /* serialises setters */
    std::atomic<void *> fn{nullptr};
    std::atomic<void *> arg{nullptr};
    std::atomic<int> calls{0};
};

static zlx_hook g_udp_hook{0};
static zlx_hook g_pcap_hook{1};
/* Calls of each hook running on this thread. */
static thread_local int t_in_hook[2];

static void zlx_hook_set(zlx_hook *h, void *fn, void *arg)
{
    std::lock_guard<std::mutex> g(h->set_lock);
    h->fn.store(nullptr);
    /* Let calls of the old hook finish before its argument may go away;
     * a hook that clears itself does not wait for its own call. */
    while (h->calls.load() > t_in_hook[h->idx])
        sched_yield();
    h->arg.store(arg);
    h->fn.store(fn);
}

/* Calls the hook when set, counted as in flight. A line logged from inside
 * the hook (a record file reporting a failure) is not handed to the same
 * hook again on this thread: the hook may hold its own lock. */
template <typename Fn>
static void zlx_hook_call(zlx_hook *h, uint32_t level_word, const void *data, int len)
{
    if (t_in_hook[h->idx])
        return;
    h->calls.fetch_add(1);
    Fn fn = (Fn)h->fn.load();
    if (fn) {
        t_in_hook[h->idx]++;
        fn(level_word, data, len, h->arg.load());
        t_in_hook[h->idx]--;
    }
    h->calls.fetch_sub(1);
}

static int zlx_hook_isset(zlx_hook *h)
{
    return h->fn.load() != nullptr;
}

void zlx_hooks_lock_for_fork(void)
{
    g_udp_hook.set_lock.lock();
    g_pcap_hook.set_lock.lock();
}

void zlx_hooks_unlock_after_fork(int child)
{
    for (zlx_hook *h : {&g_udp_hook, &g_pcap_hook}) {
        if (child)
            h->calls.store(t_in_hook[h->idx]);
        h->set_lock.unlock();
    }
}

/* ---- the record path ------------------------------------------------------ */

static void zlx_record_exit(void);
static const log2_record_ops k_zlx_record_ops = {
    .write = zlx_log_write,
    .exit = zlx_record_exit,
};

int zlx_reg_log(void)
{
    if (!g_log_registered.load()) {
        static std::mutex m;
        std::lock_guard<std::mutex> g(m);
        if (!g_log_registered.load() && zlx_reg(&g_log_desc) == 0)
            g_log_registered.store(1);
    }
    log2_set_record_ops(&k_zlx_record_ops);
    return 0;
}

int zlx_log_get_type(void)
{
    zlx_reg_log();
    return (int)g_log_desc.type;
}

zlx_desc *zlx_log_desc(void)
{
    return &g_log_desc;
}

void zlx_set_udp_hook(zlx_udp_hook_fn fn, void *arg)
{
    zlx_hook_set(&g_udp_hook, (void *)fn, arg);
    if (fn)
        zlx_reg_log();
}

void zlx_set_pcap_hook(zlx_pcap_hook_fn fn, void *arg)
{
    zlx_hook_set(&g_pcap_hook, (void *)fn, arg);
    if (fn)
        zlx_reg_log();
}

const log_zlx_ops g_zlx_log_sink_ops = {
    .set_hook = zlx_set_udp_hook,
    .set_crypt = zlx_net_set_crypt,
    .lock_for_fork = zlx_hooks_lock_for_fork,
    .unlock_after_fork = zlx_hooks_unlock_after_fork,
};

/* At the end of logging: the bus table goes, the record path with it. */
static void zlx_record_exit(void)
{
    zlx_exit();
    g_log_registered.store(0);
    log2_set_record_ops(NULL);
}

void zlx_log_write(uint32_t level_word, const char *tag, const char *file, int line,
                   const char *func, const char *msg)
{
    uint8_t record[ZLX_LOG_REC_MAX];
    uint8_t packet[ZLX_NET_BUF_SIZE];

    if (tag && (strcmp(tag, "zlx") == 0 || strcmp(tag, "net") == 0))
        return;
    if (!g_log_registered.load())
        zlx_reg_log();
    /* Nobody takes the record: it is not built. */
    if (!zlx_hook_isset(&g_udp_hook) && !zlx_hook_isset(&g_pcap_hook) && !zlx_has_reader(&g_log_desc))
        return;
    if (file && strncmp(file, k_build_prefix, sizeof(k_build_prefix) - 1) == 0)
        file += sizeof(k_build_prefix) - 1;
    int n = zlx_build_log(record, level_word & 0xff, tag, file, line, func, msg);
    if (n < 0)
        return;
    if (zlx_hook_isset(&g_udp_hook) && (level_word & (LOG2_F_ZLX | LOG2_F_ZLX_ONLY))) {
        int pn = zlx_build_net_log(packet, 0, record, n);
        if (pn > 0)
            zlx_hook_call<zlx_udp_hook_fn>(&g_udp_hook, level_word, packet, pn);
    }
    if (zlx_hook_isset(&g_pcap_hook))
        zlx_hook_call<zlx_pcap_hook_fn>(&g_pcap_hook, level_word, record, n);
    if (zlx_has_reader(&g_log_desc))
        zlx_write(&g_log_desc, record, (uint32_t)n);
}

/* ---- the log reader ------------------------------------------------------- */

zlx_log_reader *zlx_open_log(void)
{
    char err[ZLX_ERR_SIZE] = "";
    zlx_info info;
    zlx_log_reader *h;

    zlx_reg_log();
    h = (zlx_log_reader *)os_zalloc(sizeof(*h));
    if (!h)
        return NULL;
    h->r = zlx_open("log", err);
    if (!h->r) {
        log_err(TAG, "zlx_open(log), error: %s\n", err);
        os_free(h);
        return NULL;
    }
    zlx_get_info(h->r, &info);
    h->layout = zlx_value_init(g_log_desc.layout, info.endian);
    if (!h->layout) {
        log_err(TAG, "zlx_value_init(log) [%s], failed\n", info.layout);
        zlx_close(h->r);
        os_free(h);
        return NULL;
    }
    zlx_start(h->r);
    return h;
}

void zlx_close_log(zlx_log_reader *h)
{
    if (!h)
        return;
    zlx_close(h->r);
    zlx_value_exit(h->layout);
    os_free(h);
}

int zlx_read_raw_log(zlx_log_reader *h, const uint8_t **record)
{
    if (!OS_ASSERT(TAG, h != NULL))
        return -1;
    if (h->pos >= h->len) {
        int n = zlx_read(h->r, h->batch, sizeof(h->batch));
        if (n <= 0)
            return n;
        h->len = (uint32_t)n;
        h->pos = 0;
    }
    uint16_t vlen = 0;
    if (h->pos + 2 > h->len) {
        h->pos = h->len;
        return -1;
    }
    memcpy(&vlen, h->batch + h->pos, 2);
    if (!OS_ASSERT(TAG, vlen != 0) || h->pos + 2 + vlen > h->len) {
        h->pos = h->len;
        return -1;
    }
    if (record)
        *record = h->batch + h->pos + 2;
    h->pos += 2 + vlen;
    return vlen;
}

/* Appends formatted text at *pos of buf, cut to size. */
static void zlx_put(char *buf, uint32_t size, uint32_t *pos, const char *fmt, ...)
    OS_PRINTF_FMT(4, 5);
static void zlx_put(char *buf, uint32_t size, uint32_t *pos, const char *fmt, ...)
{
    if (*pos + 1 >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *pos, size - *pos, fmt, ap);
    va_end(ap);
    if (n > 0)
        *pos = (uint32_t)n >= size - *pos ? size - 1 : *pos + (uint32_t)n;
}

int zlx_read_log(zlx_log_reader *h, int *level, char *buf, uint32_t size)
{
    const uint8_t *rec = NULL;
    zlx_log_rec lr;

    if (!OS_ASSERT(TAG, h != NULL) || !OS_ASSERT_TXT(TAG, level != NULL, "log_level != NULL"))
        return -1;
    if (!buf || size == 0)
        return -1;
    int n = zlx_read_raw_log(h, &rec);
    if (n <= 0)
        return n;
    if (zlx_parse_log(rec, n, h->layout, &lr) != 0)
        return -1;
    time_t t = (time_t)lr.sec;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    localtime_r(&t, &tm);
    uint32_t pos = 0;
    buf[0] = '\0';
    zlx_put(buf, size, &pos, "%04d-%02d-%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    zlx_put(buf, size, &pos, "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
            (int)(lr.usec / 1000));
    const char *prefix = log_level_2_prefix(lr.level);
    zlx_put(buf, size, &pos, "%-5s %d --- [%s] %s %s(): %s", prefix ? prefix : "", (int)lr.pid,
            lr.tid_name, lr.tag, lr.func, lr.msg);
    *level = lr.level;
    return (int)pos;
}
