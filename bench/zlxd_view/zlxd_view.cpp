/* zlxd_view -- load run of the daemon's query side: qsvp viewers opening
 * large stores, and one viewer following a store while records arrive.
 *
 *   zlxd_view [-n rows,...] [-s sessions,...] [-m MB] [-C dir] [-z lz4|none]
 *             [-r rate] [-d secs] [-F viewers,...] [-R runs] [-I secs] [-L]
 *             [-T secs] [-G MB] [-Z zlxd] [-S zlx_send] [-v] [-K rounds]
 *             [-A qsvp,dbglog,shell -W db]
 *
 * The built zlxd runs as a child process on ephemeral loopback ports from
 * an ini file in a new temporary directory, with the budget of all record
 * lists, list_memory_mb of [qsvd], set by -m (0: no budget); a new daemon
 * runs each scenario and is stopped at its end, and on every way out of
 * the tool (it is killed with the tool, too). Its warnings and errors of
 * each scenario are printed after the scenario's figures.
 *
 * Stores: a store of each row count (-n) is made once in the cache
 * directory (-C) and kept there for later runs. The daemon's own writer
 * stores the first rows (bench_row), then SQLite copies them inside the
 * table, doubling, with the log time and the message made anew for each
 * copied row, so that every row is the one the writer stores for it.
 *
 * Sessions: for each store and each session count (-s), as many qsvp
 * sessions log in and choose the codec (-z), then open the store all at
 * once; each polls ITEM_COUNT, ITEM_INFO of row 0 and GET_READY until its
 * list is ready (for at most -T seconds), every 50 ms (-P; 20 ms for 8
 * sessions or fewer), or GET_READY alone (-Y, as a viewer's window waits
 * for its list; no first items are then measured). Printed per scenario:
 *   opened, refused  opens answered with errno 0, and with an error (each
 *             refusal's errno and text follow the table)
 *   first s   seconds from the open until ITEM_COUNT > 0 and ITEM_INFO of
 *             row 0 answered with the row: median and highest
 *   ready s   seconds until GET_READY answered "1": median and highest
 *   items     ITEM_COUNT of the ready sessions: lowest, highest, all
 *   idle MB   the daemon's resident memory (VmRSS) with the sessions
 *             logged in, before the opens
 *   rss MB    VmRSS once every session is ready; hwm MB its peak (VmHWM)
 *   B/row     (rss - idle) over all items: bytes a listed row
 *   goal      with a budget: whether hwm <= budget + 64 MB
 * A session that got anything but "0" or "1" from GET_READY, an error, or
 * no ready list in time is listed with what it got.
 *
 * While the sessions open, the intake gets -r records a second for -I
 * seconds (of the types -t, from -D seconds after the opens begin) into
 * the daemon's own store, and its account is printed below
 * the scenario's row (see below). -K runs the scenario that many rounds
 * on the same daemon, the sessions ending after each.
 *
 * A daemon of its own (-A, -W): the sessions scenarios run against a
 * zlxd already running on loopback, started on its own (bench/zlxd_view/
 * outside.sh starts one), whose ports -A gives and whose own store -W
 * names; its [qsv_list] names the store of -n "store". The tool then
 * starts, stops and watches no daemon and reads neither its memory nor
 * its log.
 *
 * Following (-d seconds, 0: none): for each viewer count of -F, -R runs
 * of: a daemon with an empty store; the viewers open it, and zlx_send
 * sends log records (both record types of net_log_table, both byte
 * orders) at -r records a second for -d seconds. Each viewer asks five
 * times a second for ITEM_COUNT and the newest 100 rows, as a viewer's
 * window does, and its list fills and is cut as it goes. Every 10 s and
 * when sending ends: the rows stored, the newest record the viewers show
 * (the packet number in its message) and the furthest behind, and its lag
 * in rows and in seconds at the sending rate. Then how long the viewers
 * take to show the newest stored row once sending has ended (at most
 * 30 s), their requests (answered, unanswered, the slowest), the daemon's
 * VmRSS and VmHWM, and the intake's account: sent, stored, lost = sent -
 * stored, and the writer's ring and filter drops and the intake's receive
 * errors as "show status" tells them over the network shell. The
 * daemon's warnings follow (a ring drop is told with what held the writer
 * up). With -F 0 the intake runs alone.
 *
 * Other work (-L): for the whole run, four processes in busy loops and one
 * writing and syncing 64 MiB files in the cache directory (or -w), on the
 * processors the tool may use (run it under taskset to keep it off
 * others).
 *
 * Guard (-G MB): a daemon whose VmRSS passes it is killed at once and its
 * scenario reported as over the guard, so that a run against lists
 * without a budget cannot take the machine.
 */
#include <dirent.h>
#include <sched.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "common/free_port.h"
#include "common/mem_bound.h"
#include "common/qsvp_client.h"
#include "common/tmp_dir.h"
#include "common/zlx_test_pkt.h"
#include "libzlx/zlx_net.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/libpal.h"
#include "libpal/string/str_base64.h"
#include "zlxd/appriv.h"
#include "zlxd/db.h"
#include "zlxd/zlxd_proc.h"

#include "../common/loadavg.h"
#include "../common/zlx_send_run.h"
#include "../libzlxd/bench_rec.h"

#ifndef ZLX_SEND_BIN
#define ZLX_SEND_BIN "zlx_send"
#endif

namespace {

/* qsvp ioctl sub-commands. */
enum { IOCTL_PACK = 10001, GET_READY = 10005, ITEM_COUNT = 10007, ITEM_INFO = 10008 };

const char kItemHead[] = "ITEM_INFO\n\nitem_data\n";

struct options {
    std::vector<long> rows = {1000000, 10000000};
    std::vector<long> sessions = {1, 8, 64};
    long budget_mb = 256;
    std::string cache;
    std::string codec = "lz4";
    long rate = 100000;
    double follow_secs = 60;
    std::vector<long> followers = {1};
    long runs = 1;
    double intake_secs = 10;
    bool load = false;
    double ready_secs = 300;
    long guard_mb = 8192;
    std::string zlxd = zlxd_bin();
    std::string sender = ZLX_SEND_BIN;
    bool verbose = false;
    long rounds = 1;          /* -K: session rounds on one daemon */
    std::vector<long> attach; /* -A: qsvp, dbglog, shell ports of a running daemon */
    std::string attach_db;    /* -W: that daemon's own store */
    long poll_ms = 0;         /* -P: the sessions' poll interval (0: 50 ms, 20 ms for 8 or fewer) */
    bool ready_only = false;  /* -Y: the sessions poll GET_READY alone */
    double send_after = 0;    /* -D: the intake begins this long after the opens */
    std::string types = "1,2"; /* -t: the record types sent */
    std::string load_dir;     /* -w: the folder of -L's syncing writer (default: the cache) */
};

double now_s()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}


/* ---- the stores ------------------------------------------------------------------ */

/* The first column of the first row of sql as an integer; -1 when there is
 * none or the query fails. */
int64_t sql_int(sqlite3 *db, const std::string &sql)
{
    sqlite3_stmt *st = NULL;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, NULL) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

/* The largest id of net_log_table in the database file path (its row
 * count: ids are given in order from 1); 0 when it has no rows or cannot
 * be read. */
int64_t stored_rows(const std::string &path)
{
    sqlite3 *db = NULL;
    int64_t n = 0;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        n = std::max<int64_t>(0, sql_int(db, "SELECT max(id) FROM net_log_table"));
    }
    sqlite3_close(db);
    return n;
}

bool sql_exec(sqlite3 *db, const std::string &sql)
{
    char *msg = NULL;
    if (sqlite3_exec(db, sql.c_str(), NULL, NULL, &msg) == SQLITE_OK)
        return true;
    fprintf(stderr, "zlxd_view: %s: %s\n", sql.substr(0, 200).c_str(), msg ? msg : "?");
    sqlite3_free(msg);
    return false;
}

/* Rows bench_row(0) to bench_row(n - 1) stored by the daemon's writer into
 * the new database file path; work is a directory for the filter file. */
bool writer_store(const std::string &path, long n, const std::string &work)
{
    std::string filter = work + "/qfilt.conf";
    FILE *f = fopen(filter.c_str(), "w");
    if (!f)
        return false;
    fclose(f);
    std::string db_dir = std::filesystem::path(path).parent_path();
    const db_conf conf = {db_dir.c_str(), path.c_str(), filter.c_str()};
    auto done = [] {
        return db_stat.all_insert_count.load() + db_stat.filter_drop_count.load() +
               db_rbuf_drop_count();
    };
    if (db_init(&conf) != 0)
        return false;
    /* the writer's start may reset its counts */
    uint64_t s0 = db_stat.all_insert_count.load(), d0 = done();
    for (long i = 0; i < n; i++) {
        db_log_rec r = bench_row(i);
        db_insert_log_rbuf(&r, 1);
    }
    /* Every record taken, or no progress for 30 s. */
    uint64_t last = done();
    double still = now_s();
    while (done() - d0 < (uint64_t)n && now_s() - still < 30) {
        os_msleep(5);
        if (done() != last) {
            last = done();
            still = now_s();
        }
    }
    bool ok = db_stat.all_insert_count.load() - s0 == (uint64_t)n;
    db_exit();
    return ok;
}

/* The stored columns of net_log_table after id, in table order. */
std::vector<std::string> table_columns(sqlite3 *db)
{
    std::vector<std::string> cols;
    sqlite3_stmt *st = NULL;
    if (sqlite3_prepare_v2(db, "PRAGMA table_info(net_log_table)", -1, &st, NULL) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
            const char *name = (const char *)sqlite3_column_text(st, 1);
            if (name && sqlite3_column_int(st, 5) == 0)
                cols.push_back(name);
        }
    sqlite3_finalize(st);
    return cols;
}

/* Grows the store at path to rows rows by copying its rows inside the
 * table, each copy a multiple of BENCH_ROW_PERIOD rows further on, with
 * the copied row's log time and message made for its new place. */
bool grow_store(const std::string &path, long rows)
{
    sqlite3 *db = NULL;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sql_exec(db, "PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
    std::vector<std::string> cols = ok ? table_columns(db) : std::vector<std::string>();
    int64_t have = ok ? sql_int(db, "SELECT count(*) FROM net_log_table") : -1;

    ok = ok && !cols.empty() && have > 0 && have == sql_int(db, "SELECT max(id) FROM net_log_table");
    while (ok && have < rows) {
        int64_t k = std::min<int64_t>(have, rows - have);
        std::string n = "(id - 1 + " + std::to_string(have) + ")";
        std::string names, values;
        for (const std::string &c : cols) {
            names += (names.empty() ? "" : ", ") + c;
            values += values.empty() ? "" : ", ";
            values += c == "log_time" ? bench_row_log_time_sql(n)
                      : c == "msg"    ? bench_row_msg_sql(n)
                                      : c;
        }
        ok = have % BENCH_ROW_PERIOD == 0 &&
             sql_exec(db, "INSERT INTO net_log_table (" + names + ") SELECT " + values +
                              " FROM net_log_table WHERE id <= " + std::to_string(k) +
                              " ORDER BY id");
        have += k;
    }
    sqlite3_close(db);
    return ok;
}

/* Whether row n of the store db is bench_row(n) in the texts that vary
 * most (the copied rows' made texts among them). */
bool row_is_bench_row(sqlite3 *db, long n)
{
    db_log_rec r = bench_row(n);
    sqlite3_stmt *st = NULL;
    bool ok = false;
    std::string sql = "SELECT log_time, msg, hostname, tag, line FROM net_log_table WHERE id = " +
                      std::to_string(n + 1);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, NULL) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        auto text = [&](int c) {
            const char *t = (const char *)sqlite3_column_text(st, c);
            return std::string(t ? t : "");
        };
        ok = text(0) == r.log_time_text && text(1) == r.msg && text(2) == r.hostname &&
             text(3) == r.tag && sqlite3_column_int64(st, 4) == r.line;
    }
    sqlite3_finalize(st);
    return ok;
}

/* Whether the file path holds a whole store of rows rows. */
bool store_is_whole(const std::string &path, long rows)
{
    sqlite3 *db = NULL;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK &&
              sql_int(db, "SELECT max(id) FROM net_log_table") == rows &&
              sql_int(db, "SELECT count(*) FROM net_log_table") == rows;
    for (long n : {0L, rows / 3, rows / 2, rows - 1})
        ok = ok && row_is_bench_row(db, n);
    sqlite3_close(db);
    return ok;
}

/* The store of rows rows in the cache directory, made when it is not there
 * yet; "" when it cannot be made. */
std::string ensure_store(const std::string &cache, long rows)
{
    std::string path = cache + "/store_" + std::to_string(rows) + ".db";
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        printf("store %ld rows: %s (cached, %.0f MB)\n", rows, path.c_str(),
               (double)std::filesystem::file_size(path, ec) / 1048576.0);
        return path;
    }
    std::filesystem::create_directories(cache, ec);
    std::string part = path + ".part";
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        std::filesystem::remove(part + suffix, ec);
    tmp_dir work;
    long seed = std::min<long>(rows, 10L * BENCH_ROW_PERIOD);
    double t0 = now_s();
    if (!writer_store(part, seed, work.str())) {
        fprintf(stderr, "zlxd_view: the writer did not store the first %ld rows in %s\n", seed,
                part.c_str());
        return "";
    }
    double t1 = now_s();
    if (!grow_store(part, rows) || !store_is_whole(part, rows)) {
        fprintf(stderr, "zlxd_view: %s did not grow into a store of %ld rows\n", part.c_str(), rows);
        return "";
    }
    std::filesystem::rename(part, path, ec);
    if (ec) {
        fprintf(stderr, "zlxd_view: rename to %s: %s\n", path.c_str(), ec.message().c_str());
        return "";
    }
    printf("store %ld rows: %s (made in %.1f s: the writer %ld rows in %.1f s, copies %.1f s; "
           "%.0f MB)\n",
           rows, path.c_str(), now_s() - t0, seed, t1 - t0, now_s() - t1,
           (double)std::filesystem::file_size(path, ec) / 1048576.0);
    return path;
}

/* ---- the daemon ------------------------------------------------------------------ */

/* The running daemon, for the tool's own signal handler. */
std::atomic<pid_t> g_daemon_pid{-1};

void on_signal(int sig)
{
    pid_t pid = g_daemon_pid.load();
    if (pid > 0)
        kill(pid, SIGKILL);
    _exit(128 + sig);
}

/* One zlxd run in a temporary directory: its ini, database directory and
 * log (standard output and error) live there. */
class daemon_run {
public:
    daemon_run() = default;
    daemon_run(const daemon_run &) = delete;
    daemon_run &operator=(const daemon_run &) = delete;
    ~daemon_run() { stop(); }

    /* Starts the daemon with the record lists' budget of o, the alias
     * "zlxd" for its own (new) store and, when store is not empty, "store"
     * for store; max_clients is written when sessions passes the default.
     * True once its qsvp server takes connections. */
    bool start(const options &o, const std::string &store, long sessions)
    {
        qsvp_ = free_tcp_port();
        shell_ = free_tcp_port();
        dbglog_ = free_loopback_port(SOCK_DGRAM);
        int syslog = free_loopback_port(SOCK_DGRAM);
        if (dir_.str().empty() || qsvp_ < 0 || shell_ < 0 || dbglog_ < 0 || syslog < 0)
            return false;
        std::string ini =
            "[zlxd]\nzlx_db_dir=" + dir_.path("db") +
            "\nudp_dbglog_addr=127.0.0.1\nudp_syslog_addr=127.0.0.1\nudp_dbglog_port=" +
            std::to_string(dbglog_) + "\nudp_syslog_port=" + std::to_string(syslog) +
            "\nqexpr_filter_file=" + dir_.path("qfilt.conf") +
            "\n[qsvd]\nqsvp_server_addr=127.0.0.1\nqsvp_server_port=" + std::to_string(qsvp_) +
            "\nlist_memory_mb=" + std::to_string(o.budget_mb) + "\n" +
            (sessions > QSVD_DEFAULT_CLIENTS ? "max_clients=" + std::to_string(sessions) + "\n"
                                             : std::string()) +
            "[qsv_list]\nzlxd=" + writer_db() + "\n" +
            (store.empty() ? std::string() : "store=" + store + "\n") +
            "[debug]\nshell_server_addr=127.0.0.1\nshell_server_port=" + std::to_string(shell_) +
            "\n";
        if (!dir_.write("zlxd.ini", ini) || !dir_.write("qfilt.conf", ""))
            return false;
        std::string log = dir_.path("zlxd.log");
        std::vector<std::string> args = {o.zlxd, "-c", dir_.path("zlxd.ini"), "-q", "-l", "warn"};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int in = open("/dev/null", O_RDONLY);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0)
                _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid < 0)
            return false;
        pid_ = pid;
        g_daemon_pid = pid;
        guard_mb_ = o.guard_mb;
        guard_ = std::thread([this] { watch(); });
        qsvp::client c;
        bool up = c.connect(qsvp_, 20000) && running();
        log_seen_ = log_text().size();
        return up;
    }

    /* Uses the daemon already running on the ports of o.attach (qsvp,
     * dbglog, shell), whose own store is o.attach_db: nothing is started,
     * stopped or watched, and its memory and log are not read. True once
     * its qsvp server takes connections. */
    bool attach(const options &o)
    {
        qsvp_ = (int)o.attach[0];
        dbglog_ = (int)o.attach[1];
        shell_ = (int)o.attach[2];
        attached_db_ = o.attach_db;
        qsvp::client c;
        attached_ = c.connect(qsvp_, 20000);
        return attached_;
    }

    /* SIGTERM, then SIGKILL when it has not ended within 20 s. */
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            double end = now_s() + 20;
            int st = 0;
            while (waitpid(pid_, &st, WNOHANG) == 0) {
                if (now_s() > end) {
                    fprintf(stderr, "zlxd_view: zlxd did not stop within 20 s: killed\n");
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &st, 0);
                    break;
                }
                usleep(10000);
            }
            g_daemon_pid = -1;
            pid_ = -1;
        }
        stop_guard_ = true;
        if (guard_.joinable())
            guard_.join();
    }

    bool running() const { return attached_ || (pid_ > 0 && kill(pid_, 0) == 0 && !over_guard_); }
    bool over_guard() const { return over_guard_; }
    int qsvp_port() const { return qsvp_; }
    int dbglog_port() const { return dbglog_; }
    int shell_port() const { return shell_; }
    std::string writer_db() const { return attached_ ? attached_db_ : dir_.path("db/zlxd.db"); }

    /* VmRSS or VmHWM of the daemon in MB; -1 when unknown. */
    double mb(const char *key) const
    {
        long kb = pid_ > 0 ? proc_status_kb(key, pid_) : -1;
        return kb < 0 ? -1 : (double)kb / 1024.0;
    }

    /* The network shell's answer to cmd; "" without one. */
    std::string shell(const std::string &cmd) const
    {
        int fd = shell_connect(shell_, 5000);
        if (fd < 0)
            return "";
        std::string r = shell_ask(fd, cmd, 1, 10000);
        close(fd);
        return r;
    }

    /* The log lines since the daemon took connections (or since the last
     * call), without their colours. */
    std::vector<std::string> new_log_lines()
    {
        std::string all = log_text();
        std::vector<std::string> lines;
        std::string line;
        for (size_t i = std::min(log_seen_, all.size()); i < all.size(); i++) {
            char ch = all[i];
            if (ch == '\x1b') {
                while (i < all.size() && all[i] != 'm')
                    i++;
            } else if (ch == '\n') {
                if (!line.empty())
                    lines.push_back(line);
                line.clear();
            } else {
                line += ch;
            }
        }
        if (!line.empty())
            lines.push_back(line);
        log_seen_ = all.size();
        return lines;
    }

private:
    static constexpr long QSVD_DEFAULT_CLIENTS = 64;

    std::string log_text() const { return dir_.read("zlxd.log"); }

    /* The guard: a daemon past guard_mb_ of resident memory is killed. */
    void watch()
    {
        while (!stop_guard_) {
            long kb = proc_status_kb("VmRSS", pid_);
            if (kb > guard_mb_ * 1024) {
                over_guard_ = true;
                kill(pid_, SIGKILL);
                fprintf(stderr, "zlxd_view: zlxd's resident memory %.0f MB passed the guard of %ld MB: "
                                "killed\n", (double)kb / 1024.0, guard_mb_);
                return;
            }
            usleep(50000);
        }
    }

    tmp_dir dir_;
    bool attached_ = false;
    std::string attached_db_;
    pid_t pid_ = -1;
    int qsvp_ = -1, shell_ = -1, dbglog_ = -1;
    long guard_mb_ = 0;
    size_t log_seen_ = 0;
    std::thread guard_;
    std::atomic<bool> stop_guard_{false};
    std::atomic<bool> over_guard_{false};
};

/* Prints the daemon's log lines of a scenario, at most 12. */
void print_log(daemon_run &d)
{
    std::vector<std::string> lines = d.new_log_lines();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string &l) { return l.rfind("Type `help`", 0) == 0; }),
                lines.end());
    for (size_t i = 0; i < lines.size() && i < 12; i++)
        printf("    zlxd: %s\n", lines[i].c_str());
    if (lines.size() > 12)
        printf("    zlxd: (%zu more lines)\n", lines.size() - 12);
}

/* A "key=number" of a "show status" answer; -1 when missing. */
long long status_field(const std::string &status, const std::string &key)
{
    size_t at = status.find(key + "=");
    return at == std::string::npos ? -1 : atoll(status.c_str() + at + key.size() + 1);
}

/* ---- viewers --------------------------------------------------------------------- */

struct io_reply {
    int got = 0;       /* 1 when answered */
    int32_t err = -1;  /* the reply's errno */
    std::string text;  /* its errno_str */
    std::string out;   /* the output (unpacked), up to its first NUL */
};

/* One qsvp viewer: a logged-in connection with its codec chosen. */
class viewer {
public:
    /* Connects to the daemon's qsvp port, logs in (no user) and chooses
     * codec; "" or what failed. */
    std::string begin(int port, const std::string &codec)
    {
        lz4_ = codec == "lz4";
        if (!c_.connect(port, 10000))
            return "no connection";
        int e = c_.login("", "");
        if (e != 0)
            return "login errno " + std::to_string(e);
        io_reply r = ioctl(0, IOCTL_PACK, codec, 0);
        if (r.got != 1 || r.err != 0)
            return "IOCTL_PACK " + codec + ": " + (r.got == 1 ? r.text : "no answer");
        return "";
    }

    /* "open" of alias: 0 with the handle kept, the reply's errno with its
     * text, or -1 without an answer. */
    int open(const std::string &alias, std::string *text)
    {
        qsvp::reply r;
        if (c_.call(qsvp::C_OPEN, qsvp::body().str("path", alias), r, 60000) != 1) {
            *text = "no answer";
            return -1;
        }
        *text = r.str("errno_str");
        fd_ = r.i64("fd");
        return r.i32("errno");
    }

    io_reply ioctl(int64_t fd, int cmd, const std::string &arg, int olen)
    {
        io_reply r;
        qsvp::reply f;
        qsvp::bytes data(arg.begin(), arg.end());
        data.push_back(0);
        r.got = c_.call(qsvp::C_IOCTL,
                        qsvp::body().i64("fd", fd).i32("cmd", cmd).bin("data", data).i32("olen", olen),
                        f, 30000);
        if (r.got != 1)
            return r;
        r.err = f.i32("errno");
        r.text = f.str("errno_str");
        int32_t n = f.i32("olen");
        const qsvp::field *d = f.get("data");
        qsvp::bytes out;
        if (d && n > 0 && lz4_)
            qsvp::lz4_unpack(d->value, (size_t)n, out);
        else if (d && n > 0)
            out.assign(d->value.begin(), d->value.begin() + std::min<size_t>((size_t)n, d->value.size()));
        r.out.assign((const char *)out.data(), strnlen((const char *)out.data(), out.size()));
        return r;
    }
    io_reply ioctl(int cmd, const std::string &arg, int olen) { return ioctl(fd_, cmd, arg, olen); }

    /* ITEM_COUNT, or -1 when it was not answered with a number. */
    int64_t item_count()
    {
        io_reply r = ioctl(ITEM_COUNT, "", 32);
        return r.got == 1 && r.err == 0 && !r.out.empty() ? atoll(r.out.c_str()) : -1;
    }

    /* The message of the last row of ITEM_INFO of count visible items from
     * idx; "" when there is none. */
    std::string item_msg(int64_t idx, int count = 1)
    {
        io_reply r = ioctl(ITEM_INFO, std::to_string(idx) + " " + std::to_string(count), 0);
        if (r.got != 1 || r.err != 0 || r.out.size() <= strlen(kItemHead))
            return "";
        std::string rows = r.out.substr(strlen(kItemHead));
        while (!rows.empty() && rows.back() == '\n')
            rows.pop_back();
        std::string row = rows.substr(rows.rfind('\n') + 1);
        std::string b64 = row.substr(row.rfind('\t') + 1);
        std::vector<char> buf(b64.size() + 4);
        ssize_t n = str_base64_decode(b64.c_str(), buf.data(), buf.size());
        return n > 0 ? std::string(buf.data(), strnlen(buf.data(), (size_t)n)) : "";
    }

    /* Whether ITEM_INFO of row 0 is answered with a row. */
    bool has_first_item()
    {
        io_reply r = ioctl(ITEM_INFO, "0 1", 0);
        return r.got == 1 && r.err == 0 && r.out.size() > strlen(kItemHead);
    }

    void end() { c_.send(qsvp::C_EXIT, qsvp::body()); }

private:
    qsvp::client c_;
    bool lz4_ = true;
    int64_t fd_ = -1;
};

/* ---- the intake ---------------------------------------------------------------- */

/* The intake's account of a scenario: what the sender sent and the store
 * kept, and the writer's drops as "show status" tells them. */
/* The machine's count of UDP datagrams dropped for a full receive buffer
 * (RcvbufErrors of /proc/net/snmp); -1 when it cannot be read. */
long long udp_rcvbuf_errors()
{
    FILE *f = fopen("/proc/net/snmp", "r");
    char head[1024], vals[1024];
    long long n = -1;
    while (f && fgets(head, sizeof(head), f) && fgets(vals, sizeof(vals), f)) {
        if (strncmp(head, "Udp:", 4) != 0)
            continue;
        int col = 0;
        for (char *h = strtok(head, " \n"); h; h = strtok(NULL, " \n"), col++)
            if (strcmp(h, "RcvbufErrors") == 0)
                break;
        char *v = strtok(vals, " \n");
        for (int i = 0; v && i < col; i++)
            v = strtok(NULL, " \n");
        n = v ? atoll(v) : -1;
        break;
    }
    if (f)
        fclose(f);
    return n;
}

struct intake_account {
    long sent = -1;
    long long stored = 0;
    long long ring_drops = -1, filter_drops = -1, recv_errors = -1;
    long long rcvbuf0 = udp_rcvbuf_errors(), rcvbuf = -1; /* the machine's, over the scenario */

    long long lost() const { return sent < 0 ? -1 : sent - stored; }

    void read_status(daemon_run &d)
    {
        std::string status = d.shell("show status");
        ring_drops = status_field(status, "db_rbuf_drop_count");
        filter_drops = status_field(status, "db_filter_drop_count");
        recv_errors = status_field(status, "udp_dbglog_recv_error_count");
        long long now = udp_rcvbuf_errors();
        rcvbuf = now >= 0 && rcvbuf0 >= 0 ? now - rcvbuf0 : -1;
    }

    std::string text() const
    {
        char buf[256];
        if (sent < 0)
            return "the sender did not run";
        snprintf(buf, sizeof(buf), "sent %ld, stored %lld, lost %lld (ring drops %lld, filter drops "
                                   "%lld, receive errors %lld; full receive buffers on the "
                                   "machine %lld)",
                 sent, stored, lost(), ring_drops, filter_drops, recv_errors, rcvbuf);
        return buf;
    }
};

/* Sends probes until the daemon's intake has stored one (at most 15 s). */
bool intake_ready(daemon_run &d)
{
    std::string db = d.writer_db();
    double end = now_s() + 15;
    int probes = 0;
    while (stored_rows(db) == 0 && now_s() < end) {
        std::string msg = "probe " + std::to_string(probes++);
        zlx_send_pkt pk = zlx_test_pkt(1, 0, msg.c_str());
        uint8_t buf[ZLX_NET_BUF_SIZE + 16];
        int n = zlx_send_build(&pk, buf, sizeof(buf));
        if (n > 0)
            zlxd_udp_send(d.dbglog_port(), buf, (size_t)n);
        usleep(100000);
    }
    return stored_rows(db) > 0;
}

/* Waits (at most 30 s) for the writer to store what it will of what was
 * sent: until every record is stored or the count stands still for 3 s. */
int64_t intake_settle(daemon_run &d, long sent, int64_t base)
{
    std::string db = d.writer_db();
    int64_t stored = stored_rows(db) - base, last = -1;
    double t0 = now_s(), still = now_s();
    while (now_s() - t0 < 30 && d.running() && stored < sent && now_s() - still < 3) {
        usleep(100000);
        stored = stored_rows(db) - base;
        if (stored != last) {
            last = stored;
            still = now_s();
        }
    }
    return stored;
}

/* ---- sessions opening a store ---------------------------------------------------- */

struct session_result {
    std::string refused;   /* "errno N: text" of a refused open */
    std::string failed;    /* what went wrong after the open */
    double first_s = -1;
    double ready_s = -1;
    int64_t items = -1;
};

/* One session: opens the store, then polls every poll_ms until ready or
 * until the deadline. */
void session_run(viewer &v, session_result &res, std::latch &go, double limit_s, int poll_ms,
                 bool ready_only)
{
    go.arrive_and_wait();
    double t0 = now_s();
    std::string text;
    int e = v.open("store", &text);
    if (e != 0) {
        (e < 0 ? res.failed : res.refused) = "errno " + std::to_string(e) + ": " + text;
        return;
    }
    while (now_s() - t0 < limit_s) {
        if (res.first_s < 0 && !ready_only) {
            int64_t n = v.item_count();
            if (n > 0 && v.has_first_item())
                res.first_s = now_s() - t0;
        }
        io_reply r = v.ioctl(GET_READY, "", 32);
        if (r.got != 1) {
            res.failed = "GET_READY: no answer (connection ended)";
            return;
        }
        if (r.err != 0 || (r.out != "0" && r.out != "1")) {
            res.failed = "GET_READY errno " + std::to_string(r.err) + " [" + r.out + "] " + r.text;
            break;
        }
        if (r.out == "1") {
            res.ready_s = now_s() - t0;
            break;
        }
        usleep((useconds_t)poll_ms * 1000);
    }
    res.items = v.item_count();
    if (res.first_s < 0 && !ready_only && res.items > 0 && v.has_first_item())
        res.first_s = now_s() - t0;
    if (res.ready_s < 0 && res.failed.empty())
        res.failed = "not ready within " + std::to_string((long)limit_s) + " s";
}

/* "median/highest" of the values that are set (>= 0). */
std::string med_max(std::vector<double> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
    if (v.empty())
        return "-";
    std::sort(v.begin(), v.end());
    char buf[64];
    snprintf(buf, sizeof(buf), "%.2f/%.2f", v[v.size() / 2], v.back());
    return buf;
}

void print_session_head()
{
    printf("  %8s %5s %6s %7s %12s %12s %28s %8s %8s %8s %7s  %s\n", "sessions", "round", "opened",
           "refused", "first s", "ready s", "items min/max/all", "idle MB", "rss MB", "hwm MB",
           "B/row", "goal");
}

/* One round of nsess sessions opening the store of the daemon d, with the
 * intake meanwhile; false when the sessions could not begin. */
bool session_round(const options &o, daemon_run &d, long nsess, long round)
{
    std::vector<std::unique_ptr<viewer>> vs;
    /* The daemon lets the last round's sessions go after they ended
     * (their lists close, their loaders stop): until then a login of this
     * round may find every place taken, and is tried again. */
    double t0 = now_s();
    for (long i = 0; i < nsess; i++) {
        vs.push_back(std::make_unique<viewer>());
        std::string e = vs.back()->begin(d.qsvp_port(), o.codec);
        if (!e.empty() && e.rfind("login errno", 0) == 0 && now_s() - t0 < 10) {
            vs.pop_back();
            usleep(100000);
            i--;
            continue;
        }
        if (!e.empty()) {
            printf("  %8ld %5ld  session %ld: %s\n", nsess, round, i, e.c_str());
            return false;
        }
    }
    double idle = d.mb("VmRSS");
    /* the intake stores records into the daemon's own store meanwhile */
    intake_account in;
    std::thread sender;
    int64_t base = 0;
    if (o.intake_secs > 0 && intake_ready(d)) {
        base = stored_rows(d.writer_db());
        sender = std::thread([&] {
            if (o.send_after > 0)
                usleep((useconds_t)(o.send_after * 1e6));
            in.sent = zlx_send_run(o.sender, d.dbglog_port(), o.rate, o.intake_secs,
                                   o.types.c_str());
        });
    }
    std::vector<session_result> res((size_t)nsess);
    std::latch go((ptrdiff_t)nsess);
    std::vector<std::thread> ts;
    int poll_ms = o.poll_ms > 0 ? (int)o.poll_ms : nsess > 8 ? 50 : 20;
    for (long i = 0; i < nsess; i++)
        ts.emplace_back(session_run, std::ref(*vs[(size_t)i]), std::ref(res[(size_t)i]), std::ref(go),
                        o.ready_secs, poll_ms, o.ready_only);
    for (std::thread &t : ts)
        t.join();
    double rss = d.mb("VmRSS"), hwm = d.mb("VmHWM");
    if (sender.joinable()) {
        sender.join();
        in.stored = intake_settle(d, in.sent, base);
        in.read_status(d);
    }
    bool over = d.over_guard();
    for (auto &v : vs)
        v->end();

    long opened = 0, refused = 0;
    int64_t lo = -1, hi = -1, all = 0;
    std::vector<double> first, ready;
    for (const session_result &r : res) {
        refused += !r.refused.empty();
        opened += r.refused.empty() && r.failed.rfind("errno -1", 0) != 0;
        first.push_back(r.first_s);
        ready.push_back(r.ready_s);
        if (r.ready_s >= 0 && r.items >= 0) {
            lo = lo < 0 ? r.items : std::min(lo, r.items);
            hi = std::max(hi, r.items);
            all += r.items;
        }
    }
    char items[64], bpr[32], goal[64];
    snprintf(items, sizeof(items), "%lld/%lld/%lld", (long long)lo, (long long)hi, (long long)all);
    snprintf(bpr, sizeof(bpr), "%.1f", all > 0 && rss > 0 ? (rss - idle) * 1048576.0 / (double)all : 0.0);
    if (over)
        snprintf(goal, sizeof(goal), "over the guard of %ld MB", o.guard_mb);
    else if (hwm < 0)
        snprintf(goal, sizeof(goal), "(memory not read)");
    else if (o.budget_mb > 0)
        snprintf(goal, sizeof(goal), "hwm <= %ld MB: %s", o.budget_mb + 64,
                 hwm <= (double)(o.budget_mb + 64) ? "met" : "missed");
    else
        snprintf(goal, sizeof(goal), "(no budget)");
    printf("  %8ld %5ld %6ld %7ld %12s %12s %28s %8.1f %8.1f %8.1f %7s  %s\n", nsess, round, opened,
           refused, med_max(first).c_str(), med_max(ready).c_str(), items, idle, rss, hwm, bpr,
           goal);
    /* Sessions that did not get a ready list, grouped by what they got. */
    std::vector<std::pair<std::string, std::vector<size_t>>> groups;
    for (size_t i = 0; i < res.size(); i++) {
        const session_result &r = res[i];
        std::string what = !r.refused.empty() ? "open refused, " + r.refused
                           : !r.failed.empty() ? r.failed + " (items " + std::to_string(r.items) + ")"
                                               : "";
        if (what.empty()) {
            if (o.verbose)
                printf("    session %zu: first %.2f s, ready %.2f s, items %lld\n", i, r.first_s,
                       r.ready_s, (long long)r.items);
            continue;
        }
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto &x) { return x.first == what; });
        if (g == groups.end())
            groups.push_back({what, {i}});
        else
            g->second.push_back(i);
    }
    if (o.intake_secs > 0)
        printf("    intake meanwhile (%ld records/s for %.0f s): %s\n"
               "    result: %ld sessions round %ld: lost %lld of %ld, first items after %s s\n",
               o.rate, o.intake_secs, in.text().c_str(), nsess, round, in.lost(), in.sent,
               med_max(first).c_str());
    for (const auto &g : groups) {
        std::string ids;
        for (size_t k = 0; k < g.second.size() && k < 8; k++)
            ids += (k ? ", " : "") + std::to_string(g.second[k]);
        if (g.second.size() > 8)
            ids += ", ...";
        printf("    %zu session%s (%s): %s\n", g.second.size(), g.second.size() > 1 ? "s" : "",
               ids.c_str(), g.first.c_str());
    }
    print_log(d);
    fflush(stdout);
    return true;
}

/* o.rounds rounds of nsess sessions opening store on one daemon: a new
 * one, or the running one of -A. */
void run_sessions(const options &o, const std::string &store, long nsess)
{
    daemon_run d;
    if (o.attach.empty() ? !d.start(o, store, nsess) : !d.attach(o)) {
        printf("  %8ld  zlxd did not %s\n", nsess, o.attach.empty() ? "start" : "answer");
        print_log(d);
        return;
    }
    for (long round = 1; round <= o.rounds && session_round(o, d, nsess, round); round++)
        ;
    d.stop();
    print_log(d);
}

/* ---- viewers following while records arrive ---------------------------------- */

/* The packet number of a zlx_send message; -1 for any other message. */
long long packet_number(const std::string &msg)
{
    const char prefix[] = "zlx_send packet ";
    return msg.rfind(prefix, 0) == 0 ? atoll(msg.c_str() + strlen(prefix)) : -1;
}

/* The packet number in the newest row of the store path; -1 without one. */
long long store_newest_packet(const std::string &path)
{
    sqlite3 *db = NULL;
    long long n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt *st = NULL;
        if (sqlite3_prepare_v2(db, "SELECT msg FROM net_log_table ORDER BY id DESC Limit 1", -1, &st,
                               NULL) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const char *t = (const char *)sqlite3_column_text(st, 0);
            n = packet_number(t ? t : "");
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

/* A following viewer as a viewer's window would be: five times a second
 * it asks for the item count and the newest VIEW_ROWS rows. Its figures
 * are read by the scenario's thread while it runs. */
struct follower {
    static constexpr int VIEW_ROWS = 100;
    static constexpr int POLL_MS = 200;

    viewer v;
    std::thread t;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> items{-1};
    std::atomic<long long> newest{-1};  /* packet number of its newest row */
    std::atomic<long> asked{0};         /* count + rows requests answered */
    std::atomic<long> failed{0};        /* requests not answered, or refused */
    std::atomic<double> slowest_s{0};   /* the slowest count + rows request */

    void run()
    {
        while (!stop) {
            double t0 = now_s();
            int64_t n = v.item_count();
            std::string msg;
            if (n > 0) {
                int64_t from = std::max<int64_t>(0, n - VIEW_ROWS);
                msg = v.item_msg(from, (int)(n - from));
            }
            long long p = packet_number(msg);
            double took = now_s() - t0;
            if (n < 0 || (n > 0 && msg.empty())) {
                failed++;
            } else {
                asked++;
                items = n;
                if (p >= 0)
                    newest = p;
            }
            if (took > slowest_s)
                slowest_s = took;
            double rest = POLL_MS / 1000.0 - took;
            if (rest > 0)
                usleep((useconds_t)(rest * 1e6));
        }
    }
};

/* Other work on the machine for the whole of a scenario (-L): four
 * processes in busy loops and one that writes and syncs 64 MiB files again
 * and again, as a build beside the daemon would. The processes inherit
 * the tool's processor affinity and end with it. */
class machine_load {
public:
    static constexpr int BUSY = 4;
    static constexpr size_t FILE_MB = 64;

    ~machine_load() { stop(); }

    bool start(const std::string &dir)
    {
        for (int i = 0; i < BUSY; i++)
            if (!child([] {
                    volatile uint64_t x = 0;
                    for (;;)
                        x = x * 6364136223846793005ull + 1;
                }))
                return false;
        std::string path = dir + "/zlxd_view_load.bin";
        path_ = path;
        return child([path] {
            std::vector<char> mb(1 << 20, 'x');
            for (uint64_t round = 0;; round++) {
                int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0)
                    _exit(1);
                for (size_t i = 0; i < FILE_MB; i++) {
                    mb[0] = (char)round;
                    if (write(fd, mb.data(), mb.size()) < 0)
                        break;
                }
                fsync(fd);
                close(fd);
            }
        });
    }

    void stop()
    {
        for (pid_t p : pids_) {
            kill(p, SIGKILL);
            waitpid(p, NULL, 0);
        }
        pids_.clear();
        if (!path_.empty())
            unlink(path_.c_str());
        path_.clear();
    }

    bool on() const { return !pids_.empty(); }

private:
    template <typename F> bool child(F body)
    {
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            body();
            _exit(0);
        }
        if (pid < 0)
            return false;
        pids_.push_back(pid);
        return true;
    }

    std::vector<pid_t> pids_;
    std::string path_;
};

/* One run of nview viewers following the daemon's own new store while
 * zlx_send sends -r records a second for -d seconds. Every 10 s and when
 * sending ends: the rows stored and the viewers' lag. Then how long the
 * viewers take to show the newest stored row, the intake's account, the
 * viewers' requests and the daemon's memory. */
void run_follow(const options &o, long nview, int run)
{
    printf("\nfollowing: %ld viewer%s, zlx_send at %ld records/s for %.0f s (record types 1,2, both "
           "byte orders), run %d; load avg %s\n",
           nview, nview == 1 ? "" : "s", o.rate, o.follow_secs, run, bench_loadavg().c_str());
    daemon_run d;
    if (!d.start(o, "", std::max(nview, 1L))) {
        printf("  zlxd did not start\n");
        print_log(d);
        return;
    }
    std::string db = d.writer_db(), e = intake_ready(d) ? "" : "the intake stored no probe";
    std::vector<std::unique_ptr<follower>> fs;
    for (long i = 0; e.empty() && i < nview; i++) {
        fs.push_back(std::make_unique<follower>());
        viewer &v = fs.back()->v;
        std::string text;
        e = v.begin(d.qsvp_port(), o.codec);
        if (e.empty() && v.open("zlxd", &text) != 0)
            e = "open: " + text;
        double end = now_s() + 30;
        while (e.empty() && v.ioctl(GET_READY, "", 32).out != "1")
            if (now_s() > end)
                e = "the list of the new store was not ready within 30 s";
            else
                usleep(20000);
    }
    if (!e.empty()) {
        printf("  %s\n", e.c_str());
        print_log(d);
        return;
    }
    for (auto &f : fs)
        f->t = std::thread([&f] { f->run(); });
    auto lag_line = [&](const char *when, int64_t stored) {
        long long newest = -1, worst = -1, top = store_newest_packet(db);
        for (auto &f : fs) {
            long long p = f->newest.load();
            worst = worst < 0 ? p : std::min(worst, p);
            newest = std::max(newest, p);
        }
        if (fs.empty()) {
            printf("  %-14s stored %9lld  rss %.0f MB\n", when, (long long)stored, d.mb("VmRSS"));
        } else {
            long long lag = top - worst;
            printf("  %-14s stored %9lld, newest packet %9lld; viewers' newest %9lld (furthest "
                   "behind %9lld): lag %9lld packets = %6.2f s  rss %.0f MB\n",
                   when, (long long)stored, top, newest, worst, lag, (double)lag / (double)o.rate,
                   d.mb("VmRSS"));
        }
        fflush(stdout);
    };

    int64_t base = stored_rows(db);
    std::atomic<bool> sent_all{false};
    intake_account in;
    std::thread sender([&] {
        in.sent = zlx_send_run(o.sender, d.dbglog_port(), o.rate, o.follow_secs, "1,2");
        sent_all = true;
    });
    double t0 = now_s(), next = t0 + 10;
    while (!sent_all && d.running()) {
        usleep(100000);
        if (now_s() >= next && !sent_all) {
            char when[32];
            snprintf(when, sizeof(when), "at %.0f s:", now_s() - t0);
            lag_line(when, stored_rows(db) - base);
            next += 10;
        }
    }
    sender.join();
    lag_line("sending ended:", stored_rows(db) - base);
    if (in.sent < 0) {
        printf("  %s did not run\n", o.sender.c_str());
        for (auto &f : fs) {
            f->stop = true;
            f->t.join();
        }
        print_log(d);
        return;
    }

    /* The viewers catching up with the newest stored row. */
    double t_end = now_s(), caught = fs.empty() ? 0 : -1;
    in.stored = intake_settle(d, in.sent, base);
    long long target = store_newest_packet(db);
    while (caught < 0 && now_s() - t_end < 30 && d.running()) {
        bool all = true;
        for (auto &f : fs)
            all = all && f->newest.load() >= target;
        if (all)
            caught = now_s() - t_end;
        else
            usleep(50000);
    }
    for (auto &f : fs) {
        f->stop = true;
        f->t.join();
    }
    in.read_status(d);
    printf("  intake: %s\n", in.text().c_str());
    if (!fs.empty()) {
        long asked = 0, failed = 0;
        double slowest = 0;
        for (auto &f : fs) {
            asked += f->asked;
            failed += f->failed;
            slowest = std::max(slowest, f->slowest_s.load());
        }
        if (caught >= 0)
            printf("  viewers: caught up with the newest stored row %.1f s after sending ended; ",
                   caught);
        else
            printf("  viewers: not caught up with the newest stored row (%lld) within 30 s; ", target);
        printf("%ld requests for the count and the newest %d rows, %ld unanswered, slowest %.0f ms\n",
               asked, follower::VIEW_ROWS, failed, slowest * 1000);
    }
    printf("  zlxd VmRSS %.1f MB, VmHWM %.1f MB", d.mb("VmRSS"), d.mb("VmHWM"));
    if (d.over_guard())
        printf(" (over the guard of %ld MB)", o.guard_mb);
    else if (o.budget_mb > 0)
        printf(" (goal hwm <= %ld MB: %s)", o.budget_mb + 64,
               d.mb("VmHWM") <= (double)(o.budget_mb + 64) ? "met" : "missed");
    printf("; load avg %s\n", bench_loadavg().c_str());
    printf("  result: %ld viewer%s run %d: lost %lld of %ld%s\n", nview, nview == 1 ? "" : "s", run,
           in.lost(), in.sent, in.lost() == 0 ? " (goal met)" : " (goal missed)");
    for (auto &f : fs)
        f->v.end();
    d.stop();
    print_log(d);
}

/* ---- the command line ------------------------------------------------------------ */

void usage(void)
{
    fprintf(stderr,
            "usage: zlxd_view [-n rows,...] [-s sessions,...] [-m MB] [-C dir] [-z lz4|none]\n"
            "                 [-r rate] [-d secs] [-F viewers,...] [-R runs] [-I secs] [-L]\n"
            "                 [-T secs] [-G MB] [-Z zlxd] [-S zlx_send] [-v] [-K rounds]\n"
            "                 [-A qsvp,dbglog,shell -W db] [-P ms] [-Y] [-D secs] [-t types]\n"
            "                 [-w dir]\n"
            "\t-n  store sizes in rows (default 1000000,10000000; 0: no sessions scenarios)\n"
            "\t-s  sessions opening each store at once, one run each (default 1,8,64)\n"
            "\t-m  list_memory_mb, the budget of all record lists (default 256; 0: none)\n"
            "\t-C  the stores' cache directory (default $TMPDIR/zlxd_view_stores)\n"
            "\t-z  the sessions' codec (default lz4)\n"
            "\t-r  records per second the intake gets (default 100000)\n"
            "\t-d  seconds of sending while viewers follow (default 60; 0: no following)\n"
            "\t-F  viewers following, one scenario each (default 1; 0: the intake alone)\n"
            "\t-R  runs of each following scenario (default 1)\n"
            "\t-I  seconds of sending while sessions open a store (default 10; 0: none)\n"
            "\t-L  other work on the machine for the whole run: four busy loops and a\n"
            "\t    process writing and syncing 64 MiB files (in the cache directory)\n"
            "\t-T  seconds a session waits for its list to be ready (default 300)\n"
            "\t-G  zlxd is killed when its resident memory passes this, MB (default 8192)\n"
            "\t-Z  the zlxd program (default the build tree's)\n"
            "\t-S  the zlx_send program\n"
            "\t-v  a line for every session\n"
            "\t-K  rounds of each sessions scenario on one daemon (default 1)\n"
            "\t-A  qsvp,dbglog,shell: the loopback ports of a zlxd already running, whose\n"
            "\t    [qsv_list] has \"store\" for the store of -n; the sessions scenarios run\n"
            "\t    against it (no following; its memory and log are not read)\n"
            "\t-W  with -A: that zlxd's own store (the database file its writer fills)\n"
            "\t-P  ms between a session's polls (default 50, 20 for 8 sessions or fewer)\n"
            "\t-Y  the sessions poll GET_READY alone (no first items measured)\n"
            "\t-D  seconds after the opens begin that the intake begins (default 0)\n"
            "\t-t  the record types sent, as zlx_send -t takes them (default 1,2)\n"
            "\t-w  the folder of -L's syncing writer (default the cache directory)\n");
}

bool parse_list(const char *s, std::vector<long> *out, bool zero = false)
{
    out->clear();
    while (*s) {
        char *end;
        long v = strtol(s, &end, 10);
        if (end == s || v < 0)
            return false;
        if (v > 0 || zero)
            out->push_back(v);
        s = *end == ',' ? end + 1 : end;
        if (*end && *end != ',')
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    const char *tmp = getenv("TMPDIR");
    o.cache = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/zlxd_view_stores";
    int c;
    while ((c = getopt(argc, argv, "n:s:m:C:z:r:d:F:R:I:LT:G:Z:S:vK:A:W:P:YD:t:w:h")) != -1) {
        bool ok = true;
        switch (c) {
        case 'n': ok = parse_list(optarg, &o.rows); break;
        case 's': ok = parse_list(optarg, &o.sessions); break;
        case 'm': o.budget_mb = atol(optarg); break;
        case 'C': o.cache = optarg; break;
        case 'z': o.codec = optarg; break;
        case 'r': o.rate = atol(optarg); break;
        case 'd': o.follow_secs = atof(optarg); break;
        case 'F': ok = parse_list(optarg, &o.followers, true); break;
        case 'R': o.runs = atol(optarg); break;
        case 'I': o.intake_secs = atof(optarg); break;
        case 'L': o.load = true; break;
        case 'T': o.ready_secs = atof(optarg); break;
        case 'G': o.guard_mb = atol(optarg); break;
        case 'Z': o.zlxd = optarg; break;
        case 'S': o.sender = optarg; break;
        case 'v': o.verbose = true; break;
        case 'K': o.rounds = atol(optarg); break;
        case 'A': ok = parse_list(optarg, &o.attach) && o.attach.size() == 3; break;
        case 'W': o.attach_db = optarg; break;
        case 'P': o.poll_ms = atol(optarg); break;
        case 'Y': o.ready_only = true; break;
        case 'D': o.send_after = atof(optarg); break;
        case 't': o.types = optarg; break;
        case 'w': o.load_dir = optarg; break;
        default: usage(); return c == 'h' ? 0 : 1;
        }
        if (!ok) {
            usage();
            return 1;
        }
    }
    if (o.budget_mb < 0 || o.rate <= 0 || o.follow_secs < 0 || o.ready_secs <= 0 || o.runs < 1 ||
        o.intake_secs < 0 || o.rounds < 1 || o.poll_ms < 0 || o.send_after < 0 || o.attach.empty() != o.attach_db.empty() ||
        o.guard_mb <= 0 || (o.codec != "lz4" && o.codec != "none")) {
        usage();
        return 1;
    }

    signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, on_signal);
    pl_init();
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_WARN, 0);
    app_priv_init();

    cpu_set_t cpus;
    int usable = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    printf("zlxd_view: %s, list_memory_mb=%ld, codec %s, guard %ld MB; %ld cpus (%d usable), load "
           "avg %s\n",
           o.zlxd.c_str(), o.budget_mb, o.codec.c_str(), o.guard_mb,
           sysconf(_SC_NPROCESSORS_ONLN), usable, bench_loadavg().c_str());
    machine_load load;
    if (o.load) {
        std::error_code ec;
        std::string dir = o.load_dir.empty() ? o.cache : o.load_dir;
        std::filesystem::create_directories(dir, ec);
        if (!load.start(dir)) {
            fprintf(stderr, "zlxd_view: the machine load did not start\n");
            return 1;
        }
        printf("other work: %d busy loops and a process writing and syncing %zu MiB files in %s\n",
               machine_load::BUSY, machine_load::FILE_MB, dir.c_str());
    }
    for (long rows : o.rows) {
        std::string store = ensure_store(o.cache, rows);
        if (store.empty())
            return 1;
        if (!o.sessions.empty())
            print_session_head();
        for (long n : o.sessions)
            run_sessions(o, store, n);
    }
    if (o.follow_secs > 0 && o.attach.empty())
        for (long nview : o.followers)
            for (int run = 1; run <= o.runs; run++)
                run_follow(o, nview, run);
    load.stop();
    printf("load avg at the end %s\n", bench_loadavg().c_str());
    return 0;
}
