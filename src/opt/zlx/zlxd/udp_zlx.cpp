/* udp_zlx.cpp -- the UDP intake of zlx records.
 *
 * Two UDP servers run on the event thread; their read procedure takes the
 * waiting datagrams in batches of one system call each, and each datagram
 * goes through udp_zlx_data: packet check, net header, record, one
 * database record built on the stack, hand-on to the writer, which never
 * waits (a full ring puts the record in the writer's backlog). Datagrams
 * that the system dropped because a receive buffer was full are counted
 * after every read and on the event thread's tick, and told in a warn
 * line. What repeats from datagram to datagram is made once: the clock
 * reading of a batch, the texts of the last senders' addresses, ids,
 * versions and times. The counters and the ready flag are read and
 * written with atomic operations, so the shell may read them from its own
 * thread. At the stop the event thread reads no further batch (the
 * stop's bound on the filter ends it soon, db_filter_interrupt_after); if
 * the thread still has not ended, the stop leaves everything it may use
 * alone and only counts the records nobody filtered.
 */
#include "zlxd/udp_zlx.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "liblog/log2.h"
#include "liblog/log_rate.h"
#include "libnet/sock_event.h"
#include "libnet/sock_srv.h"
#include "libpal/env/os_time.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_safe.h"
#include "libzlx/zlx_type.h"

#define TAG "main"

#define UDP_ZLX_ADDR_SIZE 128 /* the sender's address text */
#define UDP_ZLX_TIME_SIZE 20  /* a local time text */
/* Receive buffer asked for each channel socket: it carries what arrives
 * while the event thread is busy elsewhere or not run (a few hundred
 * milliseconds at 100,000 records/s). Root forces it; anyone else gets at
 * most net.core.rmem_max. */
#define UDP_ZLX_RCVBUF (32u << 20)
#define UDP_ZLX_GATHER_US 500 /* datagrams gather this long between reads of a stream */
#define UDP_ZLX_TURN_MS 20    /* the longest turn of the intake on the event thread */
/* datagrams lost in a receive buffer are told at most this often */
#define UDP_ZLX_LOST_WARN_MS LOG_RATE_LOSS_MS
#define UDP_ZLX_SOCKS (2 * SOCK_SRV_MAX_SOCKS) /* every socket of both channels' servers */

udp_zlx_ctx g_uctx;

/* The servers' settings: their names must outlive the servers. */
static sock_udp_srv_cfg udp_zlx_cfg[2];

/* The system's drop count of each channel socket when last read (sock 0:
 * a free entry), and what was lost since the last line on it; the thread
 * that reads the sockets keeps them. */
typedef struct udp_zlx_sock {
    os_socket sock;
    int channel;
    uint32_t seen;
} udp_zlx_sock;
static udp_zlx_sock udp_zlx_socks[UDP_ZLX_SOCKS];
/* The same sockets for any thread that asks whether the intake is behind
 * (udp_zlx_behind); 0: a free entry. */
static std::atomic<os_socket> udp_zlx_watch[UDP_ZLX_SOCKS];
/* What each channel lost and no line has told yet. */
static log_loss udp_zlx_lost_told[2];

/* ---- record filling ---------------------------------------------------------- */

/* Copies a received text into its record field, cut to fit. */
static void udp_zlx_text(char *field, size_t size, const char *text)
{
    str_safecopy_trunc(field, size, text ? text : "");
}

/* Epoch seconds as a local time text. A record carries four times, and
 * most repeat from record to record (the sender's boot and start, the
 * current second), so the last few texts made on this thread are kept. */
static void udp_zlx_time(char *field, uint64_t sec)
{
    enum { SLOTS = 4 };
    static thread_local struct {
        uint64_t sec;
        char text[UDP_ZLX_TIME_SIZE];
    } cache[SLOTS] = {{UINT64_MAX, ""}, {UINT64_MAX, ""}, {UINT64_MAX, ""}, {UINT64_MAX, ""}};
    static thread_local unsigned next;

    for (auto &c : cache) {
        if (c.sec == sec) {
            memcpy(field, c.text, UDP_ZLX_TIME_SIZE);
            return;
        }
    }
    os_time2str((time_t)sec, field, UDP_ZLX_TIME_SIZE);
    cache[next].sec = sec;
    memcpy(cache[next].text, field, UDP_ZLX_TIME_SIZE);
    next = (next + 1) % SLOTS;
}

/* The decimal text of a sender's id and the dotted text of its version:
 * both repeat from record to record of one sender, so the last texts made
 * on this thread are kept. */
static void udp_zlx_sid_text(char *field, size_t size, uint64_t sid)
{
    static thread_local uint64_t last = 0;
    static thread_local char text[24] = "0";

    if (sid != last) {
        snprintf(text, sizeof(text), "%lu", (unsigned long)sid);
        last = sid;
    }
    str_safecopy_trunc(field, size, text);
}

static void udp_zlx_ver_text(char *field, size_t size, uint32_t v)
{
    static thread_local uint32_t last = 0;
    static thread_local char text[16] = "0.0.0.0";

    if (v != last) {
        snprintf(text, sizeof(text), "%d.%d.%d.%d", (int)(v >> 24 & 0xff), (int)(v >> 16 & 0xff),
                 (int)(v >> 8 & 0xff), (int)(v & 0xff));
        last = v;
    }
    str_safecopy_trunc(field, size, text);
}

/* The head both record forms begin with. */
template <class Log>
static void db_rec_fill_head(db_rec_head *rec, const zlx_net_header *h, const Log *log)
{
    rec->sys_id = h->sid;
    udp_zlx_sid_text(rec->sys_id_text, sizeof(rec->sys_id_text), rec->sys_id);
    udp_zlx_text(rec->hostname, sizeof(rec->hostname), h->hostname);
    rec->boot_time = h->bid;
    udp_zlx_time(rec->boot_time_text, rec->boot_time);
    rec->app_id = h->app_id;
    udp_zlx_ver_text(rec->app_ver, sizeof(rec->app_ver), h->ver_id);
    rec->app_os_id = h->os_id;
    rec->app_arch_id = h->arch_id;
    rec->app_stime = h->stime;
    udp_zlx_time(rec->app_stime_text, rec->app_stime);
    udp_zlx_time(rec->recv_time_text, rec->recv_time);
    rec->log_time = log->sec;
    udp_zlx_time(rec->log_time_text, rec->log_time);
    rec->log_time_nsec = log->usec;
    rec->level = log->level;
    rec->pid = log->pid;
}

/* The fields both forms end with. */
template <class Rec, class Log>
static void db_rec_fill_tail(Rec *rec, const Log *log)
{
    udp_zlx_text(rec->tid_name, sizeof(rec->tid_name), log->tid_name);
    udp_zlx_text(rec->tag, sizeof(rec->tag), log->tag);
    udp_zlx_text(rec->file, sizeof(rec->file), log->file);
    rec->line = (uint32_t)atol(log->line ? log->line : "");
    udp_zlx_text(rec->func, sizeof(rec->func), log->func);
    udp_zlx_text(rec->msg, sizeof(rec->msg), log->msg);
}

void db_rec_from_net_log(db_log_rec *rec, const zlx_net_header *header, const zlx_log_rec *log)
{
    db_rec_fill_head(rec, header, log);
    rec->tid = log->tid;
    db_rec_fill_tail(rec, log);
}

void db_rec_from_nt_klog(db_nt_klog_rec *rec, const zlx_net_header *header,
                         const zlx_klog_rec *klog)
{
    db_rec_fill_head(rec, header, klog);
    rec->tid = klog->tid;
    rec->cpu_num = klog->cpu_num;
    rec->irql = klog->irql;
    db_rec_fill_tail(rec, klog);
}

/* ---- one datagram -------------------------------------------------------------- */

/* Counts one bad or skipped datagram on channel. */
static void udp_zlx_count(int channel)
{
    __atomic_fetch_add(&g_uctx.err[channel].count, 1, __ATOMIC_RELAXED);
}

uint64_t udp_zlx_err_count(int channel)
{
    if (channel != UDP_ZLX_SYSLOG && channel != UDP_ZLX_DBGLOG)
        return 0;
    return __atomic_load_n(&g_uctx.err[channel].count, __ATOMIC_RELAXED);
}

/* Hands rec on to the writer by mode. */
static int udp_zlx_hand_on(const db_rec_head *rec, int mode)
{
    if (mode == UDP_ZLX_DIRECT)
        return db_insert_log_direct(rec);
    return db_insert_log_rbuf(rec, mode == UDP_ZLX_RBUF_KEEP ? 1 : 0);
}

/* Reads the record behind net header h (of kind Log, with parse and
 * layout), fills a database record of form Rec (type word type, by fill)
 * and hands it on by mode. 0, or -1 when the record cannot be read. */
template <class Rec, class Log>
static int udp_zlx_record(uint64_t recv_time, const char *wip, const zlx_net_header *h,
                          int (*parse)(const void *, int, const zlx_value *, Log *),
                          const zlx_value *layout, uint32_t type,
                          void (*fill)(Rec *, const zlx_net_header *, const Log *), int mode)
{
    Log log;
    Rec rec;

    if (parse(h->data, (int)h->data_len, layout, &log) != 0)
        return -1;
    memset(&rec, 0, sizeof(rec));
    rec.type = type;
    udp_zlx_text(rec.wip, sizeof(rec.wip), wip);
    rec.recv_time = recv_time;
    fill(&rec, h, &log);
    udp_zlx_hand_on(&rec, mode);
    return 0;
}

int udp_zlx_data(int channel, uint64_t recv_time, const char *wip, void *data, int len,
                 int mode)
{
    zlx_net_header h;
    int type, rc;

    channel = channel == UDP_ZLX_DBGLOG ? UDP_ZLX_DBGLOG : UDP_ZLX_SYSLOG;
    if (!__atomic_load_n(&g_uctx.taking, __ATOMIC_ACQUIRE))
        return -1;

    type = zlx_parse_net_type(data, len);
    if (type < 0) {
        udp_zlx_count(channel);
        log_dbg(TAG, "zlx_parse_net_type failed\n");
        return -1;
    }
    if (type != ZLX_TYPE_NET_LOG && type != ZLX_TYPE_NET_LOG_BE) {
        udp_zlx_count(channel);
        log_dbg(TAG, "type=%d error: Not yet supported\n", type);
        return 0;
    }
    if (zlx_parse_net_log(data, len,
                          type == ZLX_TYPE_NET_LOG ? g_uctx.hval_net_log : g_uctx.hval_net_log_2,
                          &h) != 0) {
        udp_zlx_count(channel);
        log_dbg(TAG, "zlx_parse_net_log failed\n");
        return -1;
    }

    switch (h.type_id) {
    case ZLX_TYPE_LOG:
    case ZLX_TYPE_LOG_BE:
        rc = udp_zlx_record<db_log_rec, zlx_log_rec>(
            recv_time, wip, &h, zlx_parse_log,
            h.type_id == ZLX_TYPE_LOG ? g_uctx.hval_log : g_uctx.hval_log_2, DB_REC_LOG,
            db_rec_from_net_log, mode);
        break;
    case ZLX_TYPE_KLOG:
    case ZLX_TYPE_KLOG2:
        rc = udp_zlx_record<db_nt_klog_rec, zlx_klog_rec>(recv_time, wip, &h, zlx_parse_klog,
                                                          g_uctx.hval_nt_klog, DB_REC_KLOG,
                                                          db_rec_from_nt_klog, mode);
        break;
    default:
        udp_zlx_count(channel);
        log_dbg(TAG, "net_log type_id=%d error: Not yet supported\n", (int)h.type_id);
        return 0;
    }
    if (rc != 0) {
        udp_zlx_count(channel);
        log_dbg(TAG, "zlx_parse_log failed\n");
    }
    return rc;
}

/* ---- the servers ----------------------------------------------------------------- */

/* The sender's address text, without port. Senders repeat, so the texts
 * of the last few addresses are kept; only the thread that receives uses
 * them. */
static const char *udp_zlx_addr_text(const os_ipaddr *from)
{
    enum { SLOTS = 8 };
    static struct {
        uint8_t family;
        os_ipv6 ip; /* IPv4 or IPv6 bytes, the rest zero */
        char text[UDP_ZLX_ADDR_SIZE];
    } cache[SLOTS];
    static unsigned next;
    os_ipv6 ip;

    memset(&ip, 0, sizeof(ip));
    if ((from->family & OS_AF_MASK) == OS_AF_IPV4)
        memcpy(&ip, &from->u.ipv4, sizeof(from->u.ipv4));
    else if ((from->family & OS_AF_MASK) == OS_AF_IPV6)
        ip = from->u.ipv6;
    for (auto &c : cache)
        if (c.family == from->family && c.family != 0 && memcmp(&c.ip, &ip, sizeof(ip)) == 0)
            return c.text;
    auto &c = cache[next];
    next = (next + 1) % SLOTS;
    if (!os_ipaddr_ip_cstr(from, c.text, sizeof(c.text)))
        c.text[0] = '\0';
    c.family = from->family;
    c.ip = ip;
    return c.text;
}

/* The receive batch: the datagrams of one system call, each with a spare
 * byte behind its longest length that is set NUL. */
typedef struct udp_zlx_batch {
    os_udp_msg msg[UDP_ZLX_BATCH];
    uint8_t data[UDP_ZLX_BATCH][UDP_ZLX_RECV_MAX + 1];
} udp_zlx_batch;

/* One thread receives at a time (the event thread, or the stop's drain
 * after it ended). */
static udp_zlx_batch udp_zlx_batch_buf;
/* The datagrams of the batch in hand not yet handed on, the one being
 * handed on among them: written by the thread that receives, read by a
 * stop that left the event thread running. */
static std::atomic<uint32_t> udp_zlx_in_hand{0};

/* Reads the channel socket sock (arg: the channel). For the event thread
 * (drain 0), for one turn with gathering pauses; for the stop (drain 1),
 * until nothing is waiting. */
static int udp_zlx_read(os_socket sock, void *arg, int drain)
{
    udp_zlx_batch *b = &udp_zlx_batch_buf;
    int channel = (int)(uintptr_t)arg;

    for (int i = 0; i < UDP_ZLX_BATCH; i++) {
        b->msg[i].buf = b->data[i];
        b->msg[i].size = UDP_ZLX_RECV_MAX;
    }
    uint64_t turn = os_mono_ms();
    for (;;) {
        /* a stop asked: what waits is the stop's to drain */
        if (!drain && sock_env_stopping())
            return 0;
        int64_t n = os_socket_urecvm(sock, b->msg, UDP_ZLX_BATCH);
        if (n == 0)
            return 0;
        if (n < 0) {
            LOG2(LOG2_DBG | LOG2_F_ERRNO, TAG, "recv error: ");
            return -1;
        }
        /* one clock reading for the batch: its datagrams were read at once */
        uint64_t now = (uint64_t)(os_get_ms() / 1000);
        for (int64_t i = 0; i < n; i++) {
            os_udp_msg *m = &b->msg[i];
            size_t len = m->len < UDP_ZLX_RECV_MAX ? m->len : UDP_ZLX_RECV_MAX;
            b->data[i][len] = '\0';
            udp_zlx_in_hand.store((uint32_t)(n - i), std::memory_order_relaxed);
            udp_zlx_data(channel, now, udp_zlx_addr_text(&m->from), b->data[i], (int)len,
                         UDP_ZLX_RBUF_KEEP);
        }
        udp_zlx_in_hand.store(0, std::memory_order_relaxed);
        if (drain || n == UDP_ZLX_BATCH) {
            /* The event thread's other servers get their turn at least
             * every UDP_ZLX_TURN_MS; what is left waits in the socket. */
            if (!drain && os_mono_ms() - turn >= UDP_ZLX_TURN_MS)
                return 0;
            continue;
        }
        if (os_mono_ms() - turn >= UDP_ZLX_TURN_MS)
            return 0;
        /* The socket is drained. While datagrams keep coming they are let
         * gather for a moment before the next read, so that a read takes
         * many at once rather than the thread waking for every few. */
        struct timespec gather = {0, UDP_ZLX_GATHER_US * 1000L};
        nanosleep(&gather, NULL);
    }
}

/* Reads and counts the datagrams waiting on sock without looking at them
 * (the stop's count when the event thread was left running: its buffers
 * are not touched). */
static uint64_t udp_zlx_discard(os_socket sock)
{
    static uint8_t sink[1]; /* every datagram is cut to nothing here */
    os_udp_msg msg[UDP_ZLX_BATCH];
    uint64_t count = 0;
    int64_t n;

    for (os_udp_msg &m : msg) {
        m.buf = sink;
        m.size = sizeof(sink);
    }
    while ((n = os_socket_urecvm(sock, msg, UDP_ZLX_BATCH)) > 0)
        count += (uint64_t)n;
    return count;
}

/* ---- datagrams lost in a receive buffer ------------------------------------------ */

/* Starts following the drops of sock, a socket of channel. */
static void udp_zlx_follow(os_socket sock, int channel)
{
    for (uint32_t i = 0; i < UDP_ZLX_SOCKS; i++) {
        udp_zlx_sock &f = udp_zlx_socks[i];
        if (f.sock == 0) {
            f.sock = sock;
            f.channel = channel;
            f.seen = 0;
            os_socket_drops(sock, &f.seen);
            udp_zlx_watch[i].store(sock);
            return;
        }
    }
}

/* Forgets the followed sockets for any thread (udp_zlx_behind). */
static void udp_zlx_watch_clear(void)
{
    for (auto &w : udp_zlx_watch)
        w.store(0);
}

/* Forgets every followed socket, for any thread first. */
static void udp_zlx_unfollow(void)
{
    udp_zlx_watch_clear();
    memset(udp_zlx_socks, 0, sizeof(udp_zlx_socks));
}

int udp_zlx_behind(void)
{
    for (auto &w : udp_zlx_watch) {
        uint32_t queued, size;
        os_socket sock = w.load();
        if (sock && os_socket_queued(sock, &queued, &size) &&
            queued > size / UDP_ZLX_BEHIND_PART)
            return 1;
    }
    return 0;
}

/* The line on datagrams lost in the receive buffers since the last one,
 * channel by channel: each at most once per UDP_ZLX_LOST_WARN_MS, or now with
 * force (the stop). */
static void udp_zlx_lost_warn(bool force)
{
    for (int ch : {UDP_ZLX_DBGLOG, UDP_ZLX_SYSLOG}) {
        uint64_t n = log_loss_due(&udp_zlx_lost_told[ch], os_mono_ms(), force);
        if (n)
            log_warn(TAG,
                     "%" PRIu64 " records lost in the full receive buffer of udp %s: the intake "
                     "did not read them in time (%" PRIu64 " since the start)\n",
                     n, ch == UDP_ZLX_DBGLOG ? "dbglog" : "syslog", udp_zlx_lost_count(ch));
    }
}

/* Reads the system's drop count of the followed socket f and counts what
 * is new. */
static void udp_zlx_count_lost(udp_zlx_sock *f)
{
    uint32_t now;

    if (os_socket_drops(f->sock, &now) && now != f->seen) {
        uint32_t n = now - f->seen; /* the count wraps at 2^32 */
        f->seen = now;
        __atomic_fetch_add(&g_uctx.lost[f->channel], n, __ATOMIC_RELAXED);
        log_loss_add(&udp_zlx_lost_told[f->channel], n);
    }
}

/* Counts the new drops of sock (0: of every followed socket), then tells
 * what no line has told yet when a line is due (force: now). */
static void udp_zlx_look_lost(os_socket sock, bool force)
{
    for (auto &f : udp_zlx_socks)
        if (f.sock != 0 && (sock == 0 || f.sock == sock))
            udp_zlx_count_lost(&f);
    udp_zlx_lost_warn(force);
}

/* The event thread's tick: drops that came without a read to see them,
 * and a line held back by its rate, are told once due, whether datagrams
 * come or not; so are the records the writer's full ring dropped. */
static void udp_zlx_tick(void)
{
    if (__atomic_load_n(&g_uctx.ready, __ATOMIC_ACQUIRE))
        udp_zlx_look_lost(0, false);
    db_intake_tick();
}

void udp_zlx_set_lost_warn_ms(uint32_t ms)
{
    for (log_loss &l : udp_zlx_lost_told)
        log_rate_set_interval(&l.rate, ms ? ms : UDP_ZLX_LOST_WARN_MS);
}

uint64_t udp_zlx_lost_count(int channel)
{
    if (channel != UDP_ZLX_SYSLOG && channel != UDP_ZLX_DBGLOG)
        return 0;
    return __atomic_load_n(&g_uctx.lost[channel], __ATOMIC_RELAXED);
}

int udp_zlx_recv_proc(os_socket sock, os_ipaddr *unused, void *arg)
{
    (void)unused;
    int rc = udp_zlx_read(sock, arg, 0);
    /* the sockets' table is complete once the intake is ready */
    if (__atomic_load_n(&g_uctx.ready, __ATOMIC_ACQUIRE))
        udp_zlx_look_lost(sock, false);
    return rc;
}

/* Asks for the large receive buffer on one channel socket, forced while
 * the process may (root, before the start drops its privileges), and logs
 * the size the system gave. */
static void udp_zlx_rcvbuf(const char *name, os_socket sock)
{
    os_ipaddr local;
    char addr[UDP_ZLX_ADDR_SIZE] = "";
    int64_t size = 0;

    if (geteuid() != 0 || !os_socket_rcvbuf_force(sock, UDP_ZLX_RCVBUF))
        os_socket_ctrl(sock, OS_SOCK_CTRL_SET_RCVBUF, (intptr_t)UDP_ZLX_RCVBUF);
    os_socket_ctrl(sock, OS_SOCK_CTRL_GET_RCVBUF, (intptr_t)&size);
    os_ipaddr_clear(&local);
    if (os_socket_local(sock, &local) && !os_ipaddr_ip_cstr(&local, addr, sizeof(addr)))
        addr[0] = '\0';
    log_info(TAG, "udp %s [%s]:%u receive buffer %lld bytes (asked for %u)\n", name, addr,
             (unsigned)os_ipaddr_port(&local), (long long)size, UDP_ZLX_RCVBUF);
}

/* Starts the server of one channel; NULL when none of its sockets could be
 * bound. */
static struct sock_srv *udp_zlx_server(int channel, const char *name, const char *addrs,
                                       uint32_t port)
{
    sock_udp_srv_cfg *cfg = &udp_zlx_cfg[channel];
    sock_srv *srv;

    memset(cfg, 0, sizeof(*cfg));
    cfg->name = name;
    cfg->read_proc = udp_zlx_recv_proc;
    cfg->arg = (void *)(uintptr_t)channel;
    srv = sock_udp_server(addrs, port, cfg);
    if (srv && srv->sockn == 0) {
        /* every configured address failed: the channel is deaf */
        sock_server_close(srv);
        srv = NULL;
    }
    for (uint32_t i = 0; srv && i < srv->sockn; i++) {
        udp_zlx_rcvbuf(name, srv->socks[i]);
        udp_zlx_follow(srv->socks[i], channel);
    }
    return srv;
}

/* Opens one layout; the first failure is reported with its expression. */
static int udp_zlx_layout(zlx_value **slot, int type, const char *expr)
{
    *slot = zlx_type_open_value(type);
    return OS_ASSERT_TXT(TAG, *slot != NULL, expr) ? 0 : -1;
}

int udp_zlx_init(const udp_zlx_conf *conf)
{
    const char *dbg_addr = conf->dbglog_addr;
    const char *sys_addr = conf->syslog_addr;

    g_uctx.err[UDP_ZLX_SYSLOG].name = "udp_syslog";
    g_uctx.err[UDP_ZLX_DBGLOG].name = "udp_dbglog";
    udp_zlx_unfollow();
    for (uint64_t &lost : g_uctx.lost)
        __atomic_store_n(&lost, 0, __ATOMIC_RELAXED);
    for (log_loss &l : udp_zlx_lost_told)
        log_loss_reset(&l);

    /* the layouts first: a datagram that comes as soon as a channel is
     * bound is taken, not refused */
    if (udp_zlx_layout(&g_uctx.hval_log, ZLX_TYPE_LOG, "g_uctx.hval_log!=NULL") != 0 ||
        udp_zlx_layout(&g_uctx.hval_log_2, ZLX_TYPE_LOG_BE, "g_uctx.hval_log_2!=NULL") != 0 ||
        udp_zlx_layout(&g_uctx.hval_nt_klog, ZLX_TYPE_KLOG, "g_uctx.hval_nt_klog!=NULL") != 0 ||
        udp_zlx_layout(&g_uctx.hval_net_log, ZLX_TYPE_NET_LOG, "g_uctx.hval_net_log!=NULL") != 0 ||
        udp_zlx_layout(&g_uctx.hval_net_log_2, ZLX_TYPE_NET_LOG_BE,
                       "g_uctx.hval_net_log_2!=NULL") != 0)
        return -1;
    __atomic_store_n(&g_uctx.taking, 1, __ATOMIC_RELEASE);

    g_uctx.dbglog = udp_zlx_server(UDP_ZLX_DBGLOG, "dbglog", dbg_addr, conf->dbglog_port);
    if (!g_uctx.dbglog) /* required: the crit line ends the process */
        log_crit(TAG, "udp_bind dbglog_[%s]:%u failed\n", dbg_addr ? dbg_addr : "",
                 conf->dbglog_port);
    g_uctx.syslog = udp_zlx_server(UDP_ZLX_SYSLOG, "syslog", sys_addr, conf->syslog_port);
    if (!g_uctx.syslog)
        log_warn(TAG, "udp_bind syslog [%s]:%u failed\n", sys_addr ? sys_addr : "",
                 conf->syslog_port);
    __atomic_store_n(&g_uctx.ready, 1, __ATOMIC_RELEASE);
    sock_env_set_tick(udp_zlx_tick);
    return 0;
}

/* The stop when it left the event thread running (sock_env_left): that
 * thread may still be inside the hand-on of a record, in the filter. It
 * takes no further datagram, and the records it holds and those waiting
 * on the channels are counted and told, unfiltered and unstored; its
 * sockets, layouts and buffers, and the writer's filter and ring
 * (db_intake_leave), are left to the process's end. */
static void udp_zlx_leave(void)
{
    uint64_t n = udp_zlx_in_hand.load(std::memory_order_relaxed);

    __atomic_store_n(&g_uctx.ready, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&g_uctx.taking, 0, __ATOMIC_RELEASE);
    db_intake_leave();
    for (sock_srv *srv : {g_uctx.dbglog, g_uctx.syslog})
        for (uint32_t i = 0; srv && i < srv->sockn; i++)
            n += udp_zlx_discard(srv->socks[i]);
    log_warn(TAG,
             "%" PRIu64 " records dropped unstored at the stop: the intake had not ended, so "
             "nothing filtered them (it is left to the process's end)\n",
             n);
    udp_zlx_watch_clear();
}

int udp_zlx_exit(void)
{
    zlx_value **layouts[] = {&g_uctx.hval_log, &g_uctx.hval_log_2, &g_uctx.hval_nt_klog,
                             &g_uctx.hval_net_log, &g_uctx.hval_net_log_2};

    sock_env_set_tick(NULL);
    if (sock_env_left()) {
        udp_zlx_leave();
        return 0;
    }
    /* The event thread has stopped: the datagrams the system still holds
     * for the channels are read and handed on before the sockets close, so
     * a burst that arrived just before the stop is kept as far as the ring
     * has room; the records queued before them stay queued (a stop has
     * been asked, so a full ring drops the newcomer). */
    for (sock_srv *srv : {g_uctx.dbglog, g_uctx.syslog})
        for (uint32_t i = 0; srv && i < srv->sockn; i++)
            udp_zlx_read(srv->socks[i], srv->arg, 1);
    udp_zlx_look_lost(0, true);
    udp_zlx_unfollow();
    __atomic_store_n(&g_uctx.ready, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&g_uctx.taking, 0, __ATOMIC_RELEASE);
    if (g_uctx.dbglog)
        sock_server_close(g_uctx.dbglog);
    g_uctx.dbglog = NULL;
    if (g_uctx.syslog)
        sock_server_close(g_uctx.syslog);
    g_uctx.syslog = NULL;
    for (zlx_value **l : layouts) {
        if (*l)
            zlx_value_exit(*l);
        *l = NULL;
    }
    return 0;
}
