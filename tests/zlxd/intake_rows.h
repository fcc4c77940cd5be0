/* intake_rows.h -- test helper for the UDP intake: zlx datagrams to send,
 * the database record a packet must become, and the rows the writer
 * stored, as texts column by column.
 *
 *   std::vector<uint8_t> d = pkt_bytes(p);   (or send_pkt(port, p))
 *   kept_rec want = expect_rec(p, "127.0.0.1", recv_time);
 *   EXPECT_EQ(stored_rows(db)[0], rec_row(want));
 *
 * kept_rec holds either record form. Tests run the writer and the daemon
 * with TZ=UTC, so local time texts are UTC texts.
 */
#ifndef TESTS_ZLXD_INTAKE_ROWS_H
#define TESTS_ZLXD_INTAKE_ROWS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "libpal/string/str_table.h"
#include "libvdb/libvdb.h"
#include "libzlx/zlx_net.h"
#include "zlx_send_pkt.h"
#include "zlxd/db.h"
#include "zlxd_proc.h"

/* The bytes of packet p (empty when it cannot be made). */
inline std::vector<uint8_t> pkt_bytes(const zlx_send_pkt &p)
{
    std::vector<uint8_t> b(ZLX_NET_BUF_SIZE + 16);
    int n = zlx_send_build(&p, b.data(), b.size());
    b.resize(n > 0 ? (size_t)n : 0);
    return b;
}

/* Sends packet p to 127.0.0.1:port; false when it cannot be made or sent. */
inline bool send_pkt(int port, const zlx_send_pkt &p)
{
    std::vector<uint8_t> b = pkt_bytes(p);
    return !b.empty() && zlxd_udp_send(port, b.data(), b.size());
}

/* Packet p in clear with check byte, cut to `body` bytes before its check
 * byte and framed again (length and check byte), so that only its content
 * is short. */
inline std::vector<uint8_t> pkt_cut_body(zlx_send_pkt p, size_t body)
{
    p.opts &= ~(uint32_t)(ZLX_SEND_CRYPT | ZLX_SEND_NO_CRC);
    std::vector<uint8_t> b = pkt_bytes(p);
    b.resize(body + 1);
    int n = zlx_net_finish(b.data(), (int)body);
    b.resize(n > 0 ? (size_t)n : 0);
    return b;
}

struct kept_rec {
    uint32_t type = 0;
    db_log_rec log;     /* type DB_REC_LOG */
    db_nt_klog_rec klog; /* type DB_REC_KLOG */

    kept_rec()
    {
        memset(&log, 0, sizeof(log));
        memset(&klog, 0, sizeof(klog));
    }
};

/* Epoch seconds as a UTC "YYYY-MM-DD HH:MM:SS" text (tests run the daemon
 * with TZ=UTC). */
inline std::string utc_text(uint64_t sec)
{
    time_t t = (time_t)sec;
    struct tm tm;
    char buf[64];
    if (!gmtime_r(&t, &tm))
        return "0000-00-00 00:00:00";
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

/* A text cut to a field of size bytes, as the intake stores it. */
inline std::string cut(const char *s, size_t size)
{
    std::string t = s ? s : "";
    return t.size() < size ? t : t.substr(0, size - 1);
}

/* The record the intake makes of packet p sent from wip and read at
 * recv_time: every field filled, the rest zero. */
template <class Rec>
inline void expect_fill(Rec *r, uint32_t type, const zlx_send_pkt &p, const char *wip,
                        uint64_t recv_time)
{
    memset(r, 0, sizeof(*r));
    r->type = type;
    r->sys_id = p.sid;
    snprintf(r->sys_id_text, sizeof(r->sys_id_text), "%lu", (unsigned long)p.sid);
    snprintf(r->hostname, sizeof(r->hostname), "%s", cut(p.hostname, sizeof(r->hostname)).c_str());
    snprintf(r->wip, sizeof(r->wip), "%s", wip);
    r->boot_time = p.bid;
    snprintf(r->boot_time_text, sizeof(r->boot_time_text), "%s", utc_text(p.bid).c_str());
    r->app_id = p.app_id;
    snprintf(r->app_ver, sizeof(r->app_ver), "%u.%u.%u.%u", p.ver_id >> 24, p.ver_id >> 16 & 255,
             p.ver_id >> 8 & 255, p.ver_id & 255);
    r->app_os_id = p.os_id;
    r->app_arch_id = p.arch_id;
    r->app_stime = p.stime;
    snprintf(r->app_stime_text, sizeof(r->app_stime_text), "%s", utc_text(p.stime).c_str());
    r->recv_time = recv_time;
    snprintf(r->recv_time_text, sizeof(r->recv_time_text), "%s", utc_text(recv_time).c_str());
    r->log_time = p.sec;
    snprintf(r->log_time_text, sizeof(r->log_time_text), "%s", utc_text(p.sec).c_str());
    r->log_time_nsec = p.usec;
    r->level = p.level;
    r->pid = p.pid;
    r->tid = p.tid;
    snprintf(r->tid_name, sizeof(r->tid_name), "%s", cut(p.tid_name, sizeof(r->tid_name)).c_str());
    snprintf(r->tag, sizeof(r->tag), "%s", cut(p.tag, sizeof(r->tag)).c_str());
    snprintf(r->file, sizeof(r->file), "%s", cut(p.file, sizeof(r->file)).c_str());
    r->line = (uint32_t)atol(p.line ? p.line : "");
    snprintf(r->func, sizeof(r->func), "%s", cut(p.func, sizeof(r->func)).c_str());
    snprintf(r->msg, sizeof(r->msg), "%s", cut(p.msg, sizeof(r->msg)).c_str());
}

/* The expected record of packet p, in the form of its record type. */
inline kept_rec expect_rec(const zlx_send_pkt &p, const char *wip, uint64_t recv_time)
{
    kept_rec k;
    if (p.rec_type == 3 || p.rec_type == 4) {
        k.type = DB_REC_KLOG;
        expect_fill(&k.klog, DB_REC_KLOG, p, wip, recv_time);
        k.klog.cpu_num = p.cpu_num;
        k.klog.irql = p.irql;
    } else {
        k.type = DB_REC_LOG;
        expect_fill(&k.log, DB_REC_LOG, p, wip, recv_time);
    }
    return k;
}

/* A row as texts, column by column. */
typedef std::vector<std::string> row_t;

/* The stored columns of both tables, in table order (id left out), and
 * the message column's place. */
#define ROW_COLS_HEAD                                                                      \
    "sys_id, hostname, wip, boot_time, app_id, app_ver_id, app_os_id, app_arch_id, "      \
    "app_stime, recv_time, log_time, log_time_nsec, level, pid, tid, "
#define ROW_COLS_TAIL "tid_name, tag, file, line, func, msg"
#define ROW_RECV_TIME 9

/* The row the writer stores for record k, as SQLite gives it back (the
 * numbers of the integer columns as decimal texts; sys_id below 2^63). */
inline row_t rec_row(const kept_rec &k)
{
    auto num = [](uint64_t v) { return std::to_string(v); };
    auto head = [&](const auto &r) {
        return row_t{r.sys_id_text,    r.hostname,       r.wip,          r.boot_time_text,
                     num(r.app_id),    r.app_ver,        num(r.app_os_id), num(r.app_arch_id),
                     r.app_stime_text, r.recv_time_text, r.log_time_text, num(r.log_time_nsec),
                     num(r.level),     num(r.pid),       num(r.tid)};
    };
    auto tail = [&](row_t row, const auto &r) {
        for (const std::string &v : {std::string(r.tid_name), std::string(r.tag),
                                     std::string(r.file), num(r.line), std::string(r.func),
                                     std::string(r.msg)})
            row.push_back(v);
        return row;
    };
    if (k.type == DB_REC_KLOG) {
        row_t row = head(k.klog);
        row.push_back(num(k.klog.cpu_num));
        row.push_back(num(k.klog.irql));
        return tail(row, k.klog);
    }
    return tail(head(k.log), k.log);
}

/* The rows of sql on the database file, in order; empty when it cannot be
 * read. */
inline std::vector<row_t> db_query(const std::string &db, const std::string &sql)
{
    std::vector<row_t> rows;
    /* a store the daemon has not made yet is not made here: one made by a
     * test running as root would be read-only to a daemon run as nobody */
    if (access(db.c_str(), F_OK) != 0)
        return rows;
    vdb_handle *h = vdb_open(db.c_str());
    if (!h)
        return rows;
    str_table *t = vdb_query(h, sql.c_str());
    for (int i = 0; t && i < str_table_rows(t, "tab1"); i++) {
        row_t row;
        for (int c = 0; c < str_table_cols(t, "tab1"); c++)
            row.push_back(str_table_get_def(t, "tab1", i, c, ""));
        rows.push_back(row);
    }
    if (t)
        str_table_free(t);
    vdb_close(h);
    return rows;
}

/* Every stored row of both tables, log rows first, each in id order. A
 * database without the tables gives none. */
inline std::vector<row_t> stored_rows(const std::string &db)
{
    std::vector<row_t> rows =
        db_query(db, "SELECT " ROW_COLS_HEAD ROW_COLS_TAIL " FROM net_log_table ORDER BY id");
    std::vector<row_t> k = db_query(
        db, "SELECT " ROW_COLS_HEAD "cpu_num, irql, " ROW_COLS_TAIL " FROM nt_klog_table ORDER BY id");
    rows.insert(rows.end(), k.begin(), k.end());
    return rows;
}

/* The message of a stored row of either table. */
inline std::string row_msg(const row_t &r)
{
    return r.empty() ? "" : r.back();
}

/* Whole-record equality, padding included (the intake zeroes its records). */
inline bool same_rec(const kept_rec &a, const kept_rec &b)
{
    if (a.type != b.type)
        return false;
    return a.type == DB_REC_KLOG ? memcmp(&a.klog, &b.klog, sizeof(a.klog)) == 0
                                 : memcmp(&a.log, &b.log, sizeof(a.log)) == 0;
}

/* The fields of a record as text lines, to show what differs. */
inline std::string rec_text(const kept_rec &k)
{
    char b[4096];
    auto head = [&](const auto &r, const char *extra) {
        snprintf(b, sizeof(b),
                 "type=%u sys_id=%lu/%s host=%s wip=%s boot=%lu/%s app_id=%u ver=%s os=%u arch=%u "
                 "stime=%lu/%s recv=%lu/%s log=%lu/%s nsec=%u level=%u pid=%u tid=%u%s "
                 "tid_name=%s tag=%s file=%s line=%u func=%s msg(%zu)=%.40s",
                 r.type, (unsigned long)r.sys_id, r.sys_id_text, r.hostname, r.wip,
                 (unsigned long)r.boot_time, r.boot_time_text, r.app_id, r.app_ver, r.app_os_id,
                 r.app_arch_id, (unsigned long)r.app_stime, r.app_stime_text,
                 (unsigned long)r.recv_time, r.recv_time_text, (unsigned long)r.log_time,
                 r.log_time_text, r.log_time_nsec, r.level, r.pid, r.tid, extra, r.tid_name, r.tag,
                 r.file, r.line, r.func, strlen(r.msg), r.msg);
    };
    if (k.type == DB_REC_KLOG) {
        char extra[64];
        snprintf(extra, sizeof(extra), " cpu=%u irql=%u", k.klog.cpu_num, k.klog.irql);
        head(k.klog, extra);
    } else {
        head(k.log, "");
    }
    return b;
}

#endif
