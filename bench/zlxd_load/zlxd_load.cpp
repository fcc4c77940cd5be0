/* zlxd_load -- load run of the daemon's record path: zlx packets over
 * loopback into the UDP intake, through the filter and the ring, into
 * SQLite.
 *
 *   zlxd_load [-r rate,...] [-P senders] [-d secs] [-f rule] [-S zlx_send] [-k]
 *   zlxd_load -U port [-r rate,...] [-P senders] [-d secs]
 *
 * The intake, the event thread and the database writer run in this
 * process exactly as zlxd runs them, on ephemeral loopback ports and a
 * database in a temporary directory; the packet tool zlx_send sends every
 * record type (both byte orders) at each chosen rate for the chosen time.
 * With -P, that many zlx_send run at once, each at the chosen rate (the
 * intake then takes senders x rate records a second). With -U the tool
 * runs no intake: it sends 200-byte syslog lines the same way to another
 * collector on 127.0.0.1 (rsyslog_compare.sh runs rsyslog so).
 * The database lives in a new directory under $TMPDIR (/tmp when unset).
 * After each run the tool waits until the writer has settled and prints
 * what happened to the records:
 *
 *   sent      datagrams zlx_send sent
 *   stored    rows the writer inserted
 *   filtered  records the filter dropped (-f adds a qexpr rule)
 *   ring      records the full ring dropped
 *   socket    datagrams the kernel dropped at the intake's socket (the
 *             socket's "drops" in /proc/net/udp), and the machine-wide UDP
 *             receive errors of /proc/net/snmp (InErrors, RcvbufErrors)
 *             over the run, which other programs may add to
 *   refused   datagrams the intake refused
 *   lost      sent - stored - filtered
 *
 *   intake    the processor time of the event thread (receiving,
 *             decoding, filtering and queueing) over the run, in cores,
 *             and per 100,000 records a second of what was sent
 *   writer    the same for the thread "db_worker" (storing)
 *
 *   late>5ms  how often a thread sleeping 1 ms at a time woke more than
 *             5 ms late during the run, and late max its longest lateness:
 *             the machine's own pauses, which the 5 ms ring alone would
 *             not ride out: the writer's backlog takes what the ring
 *             cannot, and the socket buffers what the intake has not read
 *
 * and, at the end, the highest rate at which nothing was lost. Each rate
 * starts on a new database. The load average is printed at the start and
 * the end of every run, since the figures depend on what else runs, and
 * so is the process's resident memory (idle before the first run).
 *
 * With -L the runs measure instead how long records take from their
 * sending (the time each packet carries) until a reader of the database
 * sees their row: a second connection polls both tables every 5 ms, and
 * the delays' median, 99th percentile and maximum are printed per rate.
 *
 * Before the runs, the writer alone stores a burst of records queued as
 * fast as the ring takes them, and SQLite stores the same rows through a
 * plain prepared INSERT in one transaction, three times each in turn: the
 * ratio of the median rates, and of the processor time a row of the
 * writer's thread and SQLite's, hold on any machine.
 */
#include <cinttypes>
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "liblog/log2.h"
#include "libnet/sock_event.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/libpal.h"
#include "zlxd/app_sched.h"
#include "zlxd/db.h"
#include "zlxd/udp_zlx.h"

#include "common/proc_net.h"
#include "../common/loadavg.h"
#include "../common/zlx_send_run.h"
#include "../libzlxd/bench_rec.h"

#ifndef ZLX_SEND_BIN
#define ZLX_SEND_BIN "zlx_send"
#endif

/* A loopback UDP port that was free a moment ago. */
static int free_udp_port(void)
{
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int port = -1;

    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0 &&
        getsockname(fd, (struct sockaddr *)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

/* The kernel's UDP counters of /proc/net/snmp. */
struct udp_snmp {
    uint64_t in_errors = 0;
    uint64_t rcvbuf_errors = 0;
};

static udp_snmp read_snmp(void)
{
    udp_snmp s;
    char names[1024], values[1024];
    FILE *f = fopen("/proc/net/snmp", "r");

    if (!f)
        return s;
    while (fgets(names, sizeof(names), f) && fgets(values, sizeof(values), f)) {
        if (strncmp(names, "Udp:", 4) != 0 || strncmp(values, "Udp:", 4) != 0)
            continue;
        char *np, *vp;
        char *n = strtok_r(names + 4, " \n", &np);
        char *v = strtok_r(values + 4, " \n", &vp);
        for (; n && v; n = strtok_r(NULL, " \n", &np), v = strtok_r(NULL, " \n", &vp)) {
            if (!strcmp(n, "InErrors"))
                s.in_errors = strtoull(v, NULL, 10);
            else if (!strcmp(n, "RcvbufErrors"))
                s.rcvbuf_errors = strtoull(v, NULL, 10);
        }
        break;
    }
    fclose(f);
    return s;
}

/* The "drops" of the UDP socket bound to 127.0.0.1:port (/proc/net/udp). */
static uint64_t socket_drops(int port)
{
    proc_net_sock s;
    return proc_net_udp_find(port, &s) ? s.drops : 0;
}


/* How late the machine runs a thread: a thread that sleeps 1 ms at a time
 * for the run notes its longest lateness and how often it was more than
 * 5 ms late (the ring holds 5 ms of records at 100,000/s). Pauses of the
 * whole machine (a virtual machine's processors held by its host) show up
 * here as they do in the writer. */
struct stall_probe {
    std::atomic<bool> stop{false};
    int64_t max_us = 0;
    long late5 = 0;
};

static void stall_probe_run(stall_probe *p)
{
    int64_t prev = os_get_us();
    while (!p->stop.load()) {
        os_msleep(1);
        int64_t now = os_get_us();
        int64_t late = now - prev - 1000;
        prev = now;
        if (late > p->max_us)
            p->max_us = late;
        if (late > 5000)
            p->late5++;
    }
}

/* Removes a store with its write-ahead log and its index, which a stop
 * leaves beside it while another connection still reads it: a new store
 * beside an old log would take the old log's pages. */
static void remove_store(const std::string &db)
{
    std::error_code ec;
    for (const char *end : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(db + end, ec);
}

/* This process's thread ids. */
static std::vector<long> thread_ids(void)
{
    std::vector<long> ids;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.push_back(atol(e.path().filename().c_str()));
    std::sort(ids.begin(), ids.end());
    return ids;
}

/* The last thread id of after that is not in before (the last thread a
 * start made: the event thread, the writer's worker), or -1. */
static long new_thread(const std::vector<long> &before, const std::vector<long> &after)
{
    long id = -1;
    for (long t : after)
        if (!std::binary_search(before.begin(), before.end(), t) && t > id)
            id = t;
    return id;
}

/* The processor time of thread tid so far, in ns
 * (/proc/self/task/<tid>/schedstat), or -1. */
static int64_t thread_cpu_ns(long tid)
{
    char path[64];
    long long ns = -1;

    if (tid < 0)
        return -1;
    snprintf(path, sizeof(path), "/proc/self/task/%ld/schedstat", tid);
    FILE *f = fopen(path, "r");
    if (f) {
        if (fscanf(f, "%lld", &ns) != 1)
            ns = -1;
        fclose(f);
    }
    return ns;
}

/* Runs n senders at once, each at rate for secs; the datagrams they sent,
 * or -1 when one did not run. */
static long zlx_send_many(const std::string &bin, int port, int n, long rate, double secs)
{
    std::vector<long> sent((size_t)n, 0);
    std::vector<std::thread> ts;
    long all = 0;

    for (int i = 0; i < n; i++)
        ts.emplace_back([&, i] { sent[(size_t)i] = zlx_send_run(bin, port, rate, secs, "1,2,3,4"); });
    for (auto &t : ts)
        t.join();
    for (long v : sent) {
        if (v < 0)
            return -1;
        all += v;
    }
    return all;
}

/* One syslog sender: lines of 200 bytes ("<14>" priority, time stamp,
 * host, tag and a message holding the sequence number, padded) to
 * 127.0.0.1:port at rate a second for secs, paced as zlx_send paces its
 * packets. The lines sent. */
static long syslog_send(int port, long rate, double secs)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {};
    long sent = 0;
    char line[256];

    if (fd < 0)
        return -1;
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int64_t start = os_get_us(), stop = start + (int64_t)(secs * 1e6);
    for (long i = 0;; i++) {
        int64_t until = start + (int64_t)((double)i * 1e6 / (double)rate);
        int64_t left = until - os_get_us();
        if (left > 0) {
            struct timespec ts = {(time_t)(left / 1000000), (long)(left % 1000000) * 1000};
            nanosleep(&ts, NULL);
        }
        if (os_get_us() >= stop)
            break;
        int n = snprintf(line, sizeof(line),
                         "<14>Dec 13 12:00:00 bench-host zlxd_load[%d]: syslog packet %ld ", (int)getpid(), i);
        while (n < 199)
            line[n++] = 'm';
        line[n++] = '\n';
        if (sendto(fd, line, (size_t)n, 0, (struct sockaddr *)&to, sizeof(to)) == n)
            sent++;
    }
    close(fd);
    return sent;
}

/* n syslog senders as processes of their own, at once; the lines they
 * sent, or -1. */
static long syslog_send_many(int port, int n, long rate, double secs)
{
    std::vector<std::pair<pid_t, int>> kids;
    long all = 0;

    for (int i = 0; i < n; i++) {
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            long sent = syslog_send(port, rate, secs);
            if (write(fds[1], &sent, sizeof(sent)) != (ssize_t)sizeof(sent))
                _exit(1);
            _exit(0);
        }
        close(fds[1]);
        kids.push_back({pid, fds[0]});
    }
    for (auto &k : kids) {
        long sent = -1;
        if (read(k.second, &sent, sizeof(sent)) != (ssize_t)sizeof(sent))
            sent = -1;
        close(k.second);
        waitpid(k.first, NULL, 0);
        all = sent < 0 || all < 0 ? -1 : all + sent;
    }
    return all;
}

/* What the daemon's side has counted so far. */
struct counts {
    uint64_t stored, filtered, ring, refused;
};

static counts read_counts(void)
{
    return {db_stat.all_insert_count.load(), db_stat.filter_drop_count.load(), db_rbuf_drop_count(),
            udp_zlx_err_count(UDP_ZLX_DBGLOG) + udp_zlx_err_count(UDP_ZLX_SYSLOG)};
}


/* The process's resident memory in KiB (VmRSS), or 0. */
static long rss_kib(void)
{
    char line[256];
    long kib = 0;
    FILE *f = fopen("/proc/self/status", "r");

    if (!f)
        return 0;
    while (fgets(line, sizeof(line), f))
        if (sscanf(line, "VmRSS: %ld", &kib) == 1)
            break;
    fclose(f);
    return kib;
}


/* Records per second of the writer taking n queued records; *filtered
 * tells how many of them the filter dropped (those are not stored). */
static double writer_rate(long n, uint64_t *filtered)
{
    uint64_t f0 = db_stat.filter_drop_count.load();
    /* A record the filter drops is done with too: a rule that drops
     * this record must not leave the wait below without an end; so is one
     * the ring dropped while the writer stood still past the hand-on's
     * bound. */
    auto done = [] {
        return db_stat.all_insert_count.load() + db_stat.filter_drop_count.load() +
               db_rbuf_drop_count();
    };
    uint64_t c0 = done();
    db_log_rec r = bench_rec(0);
    int64_t t0 = os_get_us();

    for (long i = 0; i < n; i++) {
        r.tid = (uint32_t)i;
        db_insert_log_rbuf(&r, 1);
    }
    while (done() - c0 < (uint64_t)n)
        os_msleep(1);
    *filtered = db_stat.filter_drop_count.load() - f0;
    return n * 1e6 / (double)(os_get_us() - t0);
}

/* Records per second of SQLite storing n such rows through one prepared
 * INSERT (texts bound as texts, numbers as integers) in one transaction, on a new file of the same
 * tables as the writer's database. */
static double sqlite_rate(const std::string &writer_db, const std::string &file, long n,
                          double *cpu_us)
{
    sqlite3 *src = NULL, *db = NULL;
    sqlite3_stmt *st = NULL;
    std::string schema;
    double rate = 0;

    if (sqlite3_open(writer_db.c_str(), &src) == SQLITE_OK &&
        sqlite3_prepare_v2(src, "SELECT sql FROM sqlite_master WHERE type='table' AND name LIKE '%_table'",
                           -1, &st, NULL) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW)
            schema += std::string((const char *)sqlite3_column_text(st, 0)) + ";";
    }
    sqlite3_finalize(st);
    sqlite3_close(src);
    st = NULL;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, ("PRAGMA synchronous = OFF;" + schema).c_str(), NULL, NULL, NULL) != SQLITE_OK ||
        sqlite3_prepare_v2(db,
                           "INSERT INTO net_log_table (sys_id, hostname, wip, boot_time, app_id, "
                           "app_ver_id, app_os_id, app_arch_id, app_stime, recv_time, log_time, "
                           "log_time_nsec, level, pid, tid, tid_name, tag, file, line, func, msg) "
                           "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                           -1, &st, NULL) != SQLITE_OK) {
        sqlite3_finalize(st);
        sqlite3_close(db);
        return 0;
    }
    db_log_rec r = bench_rec(0);
    int64_t t0 = os_get_us();
    struct timespec c0, c1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    sqlite3_exec(db, "BEGIN", NULL, NULL, NULL);
    for (long i = 0; i < n; i++) {
        r.tid = (uint32_t)i;
        const char *text[21] = {r.sys_id_text, r.hostname, r.wip, r.boot_time_text, NULL, r.app_ver,
                                NULL, NULL, r.app_stime_text, r.recv_time_text, r.log_time_text,
                                NULL, NULL, NULL, NULL, r.tid_name, r.tag, r.file, NULL, r.func,
                                r.msg};
        const int64_t num[21] = {0, 0, 0, 0, r.app_id, 0, r.app_os_id, r.app_arch_id, 0, 0, 0,
                                 r.log_time_nsec, r.level, r.pid, r.tid, 0, 0, 0, r.line, 0, 0};
        for (int k = 0; k < 21; k++) {
            if (text[k])
                sqlite3_bind_text(st, k + 1, text[k], -1, SQLITE_STATIC);
            else
                sqlite3_bind_int64(st, k + 1, num[k]);
        }
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", NULL, NULL, NULL);
    rate = n * 1e6 / (double)(os_get_us() - t0);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    *cpu_us = (double)(c1.tv_sec - c0.tv_sec) * 1e6 + (double)(c1.tv_nsec - c0.tv_nsec) / 1e3;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rate;
}


/* Polls the database for new rows until stop is set and collects each
 * row's delay from its sending to its first sight, in microseconds. */
struct delay_probe {
    std::string db;
    std::atomic<bool> stop{false};
    std::vector<int64_t> delays;
};

static void delay_probe_run(delay_probe *p)
{
    sqlite3 *db = NULL;
    sqlite3_stmt *st[2] = {NULL, NULL};
    int64_t last[2] = {0, 0};
    const char *sql[2] = {
        "SELECT id, log_time, log_time_nsec FROM net_log_table WHERE id > ? ORDER BY id",
        "SELECT id, log_time, log_time_nsec FROM nt_klog_table WHERE id > ? ORDER BY id"};

    while (!p->stop.load()) {
        if (!db && sqlite3_open_v2(p->db.c_str(), &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) {
            sqlite3_close(db);
            db = NULL;
        }
        for (int t = 0; db && t < 2; t++) {
            if (!st[t] && sqlite3_prepare_v2(db, sql[t], -1, &st[t], NULL) != SQLITE_OK)
                continue;
            sqlite3_bind_int64(st[t], 1, last[t]);
            int64_t now = os_get_us();
            while (sqlite3_step(st[t]) == SQLITE_ROW) {
                last[t] = sqlite3_column_int64(st[t], 0);
                const char *lt = (const char *)sqlite3_column_text(st[t], 1);
                int64_t sent = (int64_t)os_str2time(lt ? lt : "") * 1000000 +
                               sqlite3_column_int64(st[t], 2);
                p->delays.push_back(now - sent);
            }
            sqlite3_reset(st[t]);
        }
        os_msleep(5);
    }
    for (sqlite3_stmt *s : st)
        sqlite3_finalize(s);
    sqlite3_close(db);
}

/* The q-quantile of v (sorted in place), in milliseconds. */
static double quantile_ms(std::vector<int64_t> &v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(q * (double)(v.size() - 1));
    return (double)v[i] / 1000.0;
}

static void usage(void)
{
    fprintf(stderr, "usage: zlxd_load [-r rate,...] [-P senders] [-d secs] [-f rule] [-S zlx_send] [-k] [-L]\n"
                    "\t-r  records per second of each sender, one run each (default 5000,10000,20000,40000,80000)\n"
                    "\t-P  senders at once (default 1)\n"
                    "\t-U  send 200-byte syslog lines to 127.0.0.1:<port> instead (another collector's\n"
                    "\t    comparison run: only the lines sent are printed, per rate)\n"
                    "\t-d  seconds of each run (default 10)\n"
                    "\t-f  a qexpr filter rule, e.g. '!msg find 7' (default: no rules)\n"
                    "\t-S  the zlx_send program\n"
                    "\t-k  keep going after the first rate with losses\n"
                    "\t-L  measure the delay from sending to a readable row instead\n");
}

int main(int argc, char **argv)
{
    std::vector<long> rates = {5000, 10000, 20000, 40000, 80000};
    double secs = 10;
    std::string rule, sender = ZLX_SEND_BIN;
    bool keep_going = false, delays = false;
    int senders = 1, syslog_port = 0;
    int c;

    /* the heaps as the daemon keeps them */
    os_malloc_map_large();
    os_malloc_steady_heaps();
    while ((c = getopt(argc, argv, "r:P:U:d:f:S:kLh")) != -1) {
        switch (c) {
        case 'r':
            rates.clear();
            for (char *s = optarg; *s;) {
                char *end;
                long r = strtol(s, &end, 10);
                if (end == s || r <= 0) {
                    usage();
                    return 1;
                }
                rates.push_back(r);
                s = *end == ',' ? end + 1 : end;
            }
            break;
        case 'P': senders = atoi(optarg); break;
        case 'U': syslog_port = atoi(optarg); break;
        case 'd': secs = atof(optarg); break;
        case 'f': rule = optarg; break;
        case 'S': sender = optarg; break;
        case 'k': keep_going = true; break;
        case 'L': delays = true; break;
        default: usage(); return c == 'h' ? 0 : 1;
        }
    }
    if (rates.empty() || secs <= 0 || senders < 1) {
        usage();
        return 1;
    }

    if (syslog_port > 0) {
        for (long rate : rates) {
            long sent = syslog_send_many(syslog_port, senders, rate, secs);
            printf("%d x %ld sent %ld\n", senders, rate, sent);
            fflush(stdout);
        }
        return 0;
    }

    const char *tmp = getenv("TMPDIR");
    std::string tpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/zlxd_load_XXXXXX";
    if (!mkdtemp(tpl.data())) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = tpl;
    std::string db = dir + "/db/load.db";
    std::string filter = dir + "/qfilt.conf";
    FILE *ff = fopen(filter.c_str(), "w");
    if (!ff) {
        perror(filter.c_str());
        return 1;
    }
    fprintf(ff, "%s\n", rule.c_str());
    fclose(ff);

    pl_init();
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_WARN, 0);
    int port = free_udp_port();
    std::string db_dir = dir + "/db";
    /* the intake and the writer placed as the daemon places them */
    const db_conf conf = {db_dir.c_str(), db.c_str(), filter.c_str(), 0, app_sched_writer_start};
    const udp_zlx_conf udp = {"127.0.0.1", (uint32_t)port, "127.0.0.1", (uint32_t)free_udp_port()};

    std::vector<long> before = thread_ids();
    app_sched_init();
    sock_env_init();
    long listen_tid = new_thread(before, thread_ids());
    if (udp_zlx_init(&udp) != 0) {
        fprintf(stderr, "zlxd_load: the intake did not start\n");
        return 1;
    }

    printf("zlxd_load: %.0f s per rate, %d sender%s, record types 1-4 in both byte orders, filter [%s], "
           "%ld cpus\n",
           secs, senders, senders > 1 ? "s" : "", rule.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    {
        /* Three rounds, the writer and SQLite alternately, so that what
         * else runs on the machine weighs on both alike; the medians are
         * compared, and so are the processor times a row (the writer's
         * thread against SQLite's), which other work disturbs less. */
        const long burst = 200000;
        const int rounds = 3;
        std::vector<double> w, q, wcpu, qcpu;
        uint64_t filtered = 0;
        long idle = rss_kib();
        for (int i = 0; i < rounds; i++) {
            std::error_code ec;
            remove_store(db);
            std::vector<long> before_w = thread_ids();
            if (db_init(&conf) != 0) {
                fprintf(stderr, "zlxd_load: the writer did not start\n");
                return 1;
            }
            long wt = new_thread(before_w, thread_ids());
            int64_t c0 = thread_cpu_ns(wt);
            w.push_back(writer_rate(burst, &filtered));
            wcpu.push_back((double)(thread_cpu_ns(wt) - c0) / 1e3 / (double)burst);
            db_exit();
            std::filesystem::remove(dir + "/raw.db", ec);
            double cpu_us = 0;
            q.push_back(sqlite_rate(db, dir + "/raw.db", burst, &cpu_us));
            qcpu.push_back(cpu_us / (double)burst);
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        double mw = median(w), mq = median(q), mwc = median(wcpu), mqc = median(qcpu);
        for (int i = 0; i < rounds; i++)
            printf("writer %.0f records/s (%.2f us a row), SQLite's own prepared INSERT %.0f rows/s (%.2f us a row)\n",
                   w[(size_t)i], wcpu[(size_t)i], q[(size_t)i], qcpu[(size_t)i]);
        printf("writer against SQLite's own prepared INSERT (%ld rows each, medians of %d rounds): rate ratio "
               "%.2f, processor time a row ratio %.2f; resident memory idle %ld KiB\n",
               burst, rounds, mq > 0 ? mw / mq : 0.0, mwc > 0 ? mqc / mwc : 0.0, idle);
        if (filtered)
            printf("(the filter dropped %" PRIu64 " of the writer's records: its rate is not a storing rate)\n",
                   filtered);
    }
    printf("%11s %9s %9s %9s %7s %7s %9s %9s %7s %7s %8s %13s %13s %8s %8s  %s\n", "senders x r/s",
           "sent", "stored", "filtered", "ring", "socket", "InErrors", "RcvbufErr", "refused", "lost",
           "rss KiB", "intake cores", "writer cores", "late>5ms", "late max", "load avg (start, end)");
    printf("%11s %9s %9s %9s %7s %7s %9s %9s %7s %7s %8s %13s %13s\n", "", "", "", "", "", "", "", "",
           "", "", "", "(per 100k/s)", "(per 100k/s)");
    long best = 0;
    for (long rate : rates) {
        std::error_code ec;
        remove_store(db);
        before = thread_ids();
        if (db_init(&conf) != 0) {
            fprintf(stderr, "zlxd_load: the writer did not start\n");
            return 1;
        }
        long worker_tid = new_thread(before, thread_ids());
        std::string load0 = bench_loadavg();
        counts c0 = read_counts();
        udp_snmp s0 = read_snmp();
        uint64_t d0 = socket_drops(port);
        delay_probe probe;
        std::thread prober;
        stall_probe stalls;
        std::thread staller(stall_probe_run, &stalls);
        if (delays) {
            probe.db = db;
            prober = std::thread(delay_probe_run, &probe);
        }
        int64_t in0 = thread_cpu_ns(listen_tid), wr0 = thread_cpu_ns(worker_tid);
        int64_t t0 = os_get_us();
        long sent = zlx_send_many(sender, port, senders, rate, secs);
        int64_t in1 = thread_cpu_ns(listen_tid), wr1 = thread_cpu_ns(worker_tid);
        double wall = (double)(os_get_us() - t0) * 1e3;
        stalls.stop = true;
        staller.join();
        if (sent < 0) {
            fprintf(stderr, "zlxd_load: %s did not run\n", sender.c_str());
            return 1;
        }
        /* Settle: every datagram accounted for, or no change for 2 s. */
        counts c1 = read_counts();
        int64_t still = os_get_ms();
        for (;;) {
            os_msleep(100);
            counts c = read_counts();
            uint64_t drops = socket_drops(port) - d0;
            uint64_t seen = (c.stored - c0.stored) + (c.filtered - c0.filtered) + (c.ring - c0.ring) +
                            (c.refused - c0.refused) + drops;
            if (seen >= (uint64_t)sent)
                break;
            if (memcmp(&c, &c1, sizeof(c)) != 0) {
                c1 = c;
                still = os_get_ms();
            } else if (os_get_ms() - still > 2000) {
                break;
            }
        }
        if (delays) {
            os_msleep(1000);
            probe.stop = true;
            prober.join();
            printf("  delay from sending to a readable row over %zu rows: median %.1f ms, 99%% %.1f ms, "
                   "max %.1f ms\n",
                   probe.delays.size(), quantile_ms(probe.delays, 0.5), quantile_ms(probe.delays, 0.99),
                   quantile_ms(probe.delays, 1.0));
        }
        counts c = read_counts();
        udp_snmp s1 = read_snmp();
        uint64_t drops = socket_drops(port) - d0;
        uint64_t stored = c.stored - c0.stored, filtered = c.filtered - c0.filtered;
        uint64_t ring = c.ring - c0.ring, refused = c.refused - c0.refused;
        long lost = sent - (long)stored - (long)filtered;
        /* processor time over the sending, in cores, and per 100,000 records/s sent */
        double per = wall > 0 ? (double)sent / (wall / 1e9) / 100000.0 : 0;
        double in_cores = in0 >= 0 && in1 >= 0 && wall > 0 ? (double)(in1 - in0) / wall : 0;
        double wr_cores = wr0 >= 0 && wr1 >= 0 && wall > 0 ? (double)(wr1 - wr0) / wall : 0;
        char who[32], in_txt[32], wr_txt[32];
        snprintf(who, sizeof(who), "%d x %ld", senders, rate);
        snprintf(in_txt, sizeof(in_txt), "%.2f (%.3f)", in_cores, per > 0 ? in_cores / per : 0.0);
        snprintf(wr_txt, sizeof(wr_txt), "%.2f (%.3f)", wr_cores, per > 0 ? wr_cores / per : 0.0);
        printf("%11s %9ld %9lu %9lu %7lu %7lu %9lu %9lu %7lu %7ld %8ld %13s %13s %8ld %5.1f ms  %s, %s\n",
               who, sent, (unsigned long)stored, (unsigned long)filtered, (unsigned long)ring,
               (unsigned long)drops, (unsigned long)(s1.in_errors - s0.in_errors),
               (unsigned long)(s1.rcvbuf_errors - s0.rcvbuf_errors), (unsigned long)refused, lost,
               rss_kib(), in_txt, wr_txt, stalls.late5, stalls.max_us / 1000.0, load0.c_str(),
               bench_loadavg().c_str());
        fflush(stdout);
        db_exit();
        if (lost == 0 && ring == 0 && drops == 0) {
            if (rate > best)
                best = rate;
        } else if (!keep_going) {
            break;
        }
    }
    printf("highest rate with nothing lost: %d x %ld = %ld records/s\n", senders, best, senders * best);

    sock_env_stop();
    udp_zlx_exit();
    sock_env_exit();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
