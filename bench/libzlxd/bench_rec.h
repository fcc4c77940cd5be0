/* bench_rec.h -- the record that the writer's benchmarks store: a log-form
 * record of ordinary sizes whose message carries i. */
#ifndef BENCH_LIBZLXD_BENCH_REC_H
#define BENCH_LIBZLXD_BENCH_REC_H

#include <stdio.h>
#include <string.h>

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

#endif
