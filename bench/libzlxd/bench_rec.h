/* bench_rec.h -- the records that the benchmarks store: bench_rec, a
 * log-form record of ordinary sizes whose message carries i, for the
 * writer's runs; bench_row, row n of a collector's store (a few senders,
 * threads and tags, a distinct message per row), for the stores that
 * viewers open. */
#ifndef BENCH_LIBZLXD_BENCH_REC_H
#define BENCH_LIBZLXD_BENCH_REC_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/string/str_vector.h"
#include "zlxd/db.h"

static inline db_log_rec bench_rec(long i)
{
    db_log_rec r;
    memset(&r, 0, sizeof(r));
    r.type = DB_REC_LOG;
    r.sys_id = 0xAABBCCDDEEFFull;
    snprintf(r.sys_id_text, sizeof(r.sys_id_text), "%lu", (unsigned long)r.sys_id);
    snprintf(r.hostname, sizeof(r.hostname), "bench-host");
    snprintf(r.wip, sizeof(r.wip), "127.0.0.1");
    snprintf(r.boot_time_text, sizeof(r.boot_time_text), "2024-06-12 10:00:00");
    snprintf(r.app_ver, sizeof(r.app_ver), "1.2.8.6");
    snprintf(r.app_stime_text, sizeof(r.app_stime_text), "2024-06-12 10:00:01");
    snprintf(r.recv_time_text, sizeof(r.recv_time_text), "2024-06-12 10:00:02");
    snprintf(r.log_time_text, sizeof(r.log_time_text), "2024-06-12 10:00:02");
    r.level = 6;
    r.pid = 1234;
    r.tid = 1235;
    snprintf(r.tid_name, sizeof(r.tid_name), "main");
    snprintf(r.tag, sizeof(r.tag), "bench");
    snprintf(r.file, sizeof(r.file), "src/bench/db_bench.cpp");
    r.line = 42;
    snprintf(r.func, sizeof(r.func), "bench_rec");
    snprintf(r.msg, sizeof(r.msg), "benchmark record %ld with a message of ordinary length", i);
    return r;
}

/* Row n as the collector would store it: a few senders, threads and tags,
 * a distinct message per row. Every field but the log time and the
 * message repeats with a period of BENCH_ROW_PERIOD rows. */
#define BENCH_ROW_PERIOD 24000 /* lcm of the periods 16, 4, 100, 5, 64, 8, 10, 20, 500, 30 */

static inline db_log_rec bench_row(long n)
{
    db_log_rec r;
    memset(&r, 0, sizeof(r));
    r.type = DB_REC_LOG;
    r.sys_id = 0xAABBCCDD0000ull + (uint64_t)(n % 16);
    snprintf(r.sys_id_text, sizeof(r.sys_id_text), "%lu", (unsigned long)r.sys_id);
    snprintf(r.hostname, sizeof(r.hostname), "host-%02ld", n % 16);
    snprintf(r.wip, sizeof(r.wip), "192.168.1.%ld", 10 + n % 16);
    snprintf(r.boot_time_text, sizeof(r.boot_time_text), "2024-06-12 08:00:00");
    r.app_id = (uint16_t)(n % 4);
    snprintf(r.app_ver, sizeof(r.app_ver), "1.2.8.6");
    r.app_os_id = 2;
    r.app_arch_id = 2;
    snprintf(r.app_stime_text, sizeof(r.app_stime_text), "2024-06-12 08:00:05");
    snprintf(r.recv_time_text, sizeof(r.recv_time_text), "2024-06-12 10:00:00");
    char t[64];
    snprintf(t, sizeof(t), "2024-06-12 %02ld:%02ld:%02ld", 10 + n / 360000 % 10, n / 6000 % 60,
             n / 100 % 60);
    memcpy(r.log_time_text, t, sizeof(r.log_time_text) - 1);
    r.log_time_nsec = (uint32_t)(n % 100) * 10000;
    r.level = (uint8_t)(3 + n % 5);
    r.pid = 1000 + (uint32_t)(n % 16);
    r.tid = 2000 + (uint32_t)(n % 64);
    snprintf(r.tid_name, sizeof(r.tid_name), "worker-%ld", n % 8);
    snprintf(r.tag, sizeof(r.tag), "tag%ld", n % 10);
    snprintf(r.file, sizeof(r.file), "src/app/module%ld.c", n % 20);
    r.line = (uint32_t)(n % 500);
    snprintf(r.func, sizeof(r.func), "handler_%ld", n % 30);
    snprintf(r.msg, sizeof(r.msg), "request %ld served in %ld ms from cache slot %ld", n, n % 97,
             n % 13);
    return r;
}

/* The SQL expressions of bench_row's log time and message for the row
 * number given by the SQL expression n: with them, rows copied inside the
 * table a multiple of BENCH_ROW_PERIOD rows further on are the rows
 * bench_row makes there. */
static inline std::string bench_row_log_time_sql(const std::string &n)
{
    return "printf('2024-06-12 %02d:%02d:%02d', 10 + (" + n + ") / 360000 % 10, (" + n +
           ") / 6000 % 60, (" + n + ") / 100 % 60)";
}

static inline std::string bench_row_msg_sql(const std::string &n)
{
    return "printf('request %d served in %d ms from cache slot %d', " + n + ", (" + n +
           ") % 97, (" + n + ") % 13)";
}

/* Makes a store of rows records in a new folder under /tmp (its name
 * starts with prefix) with the daemon's own writer: record i is make(i).
 * The folder in *dir (the caller removes it), the database in *path. true
 * when every record was stored; the writer is stopped again. */
static inline bool bench_store(const char *prefix, long rows, db_log_rec (*make)(long),
                               std::string *dir, std::string *path)
{
    std::string tpl = std::string("/tmp/") + prefix + "_XXXXXX";
    if (!mkdtemp(&tpl[0]))
        return false;
    *dir = tpl;
    *path = *dir + "/db/bench.db";
    FILE *f = fopen((*dir + "/qfilt.conf").c_str(), "w");
    if (f)
        fclose(f);
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_WARN, 0);
    std::string db_dir = *dir + "/db", filter = *dir + "/qfilt.conf";
    const db_conf conf = {db_dir.c_str(), path->c_str(), filter.c_str()};
    if (db_init(&conf) != 0)
        return false;
    for (long i = 0; i < rows; i++) {
        db_log_rec r = make(i);
        db_insert_log_rbuf(&r, 1);
    }
    while (db_stat.all_insert_count.load() + db_stat.filter_drop_count.load() +
               db_rbuf_drop_count() < (uint64_t)rows)
        os_msleep(5);
    bool ok = db_stat.all_insert_count.load() == (uint64_t)rows;
    db_exit();
    return ok;
}

#endif
