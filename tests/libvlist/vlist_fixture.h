/* vlist_fixture.h -- test helpers for record lists: databases written by
 * the daemon's own writer, a small region file, and a check that the report
 * counts equal the counts over the visible items.
 *
 *   vlist_db db;                        // writer on <tmp>/db/t.db
 *   db.add(vlist_row(1));               // stored at once
 *   vlist *l = vlist_open(db.path().c_str(), &err);
 */
#ifndef TESTS_LIBVLIST_VLIST_FIXTURE_H
#define TESTS_LIBVLIST_VLIST_FIXTURE_H

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "ipregion/xdb_fixture.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_vector.h"
#include "libvlist/vlist.h"
#include "zlxd/db.h"

/* Row n: sender 10.1.<n % 3>.1 (regions "east|net" for 10.1.0.x and
 * 10.1.1.x; 10.1.2.x lies outside every region), levels 6 and 3 in turn,
 * host "host<n % 4>" (empty for n % 4 == 3), pid n % 12. */
inline db_log_rec vlist_row(int n, const char *msg = NULL)
{
    db_log_rec r;
    memset(&r, 0, sizeof(r));
    r.type = DB_REC_LOG;
    r.sys_id = 0xAABBCCDDEEFFull;
    snprintf(r.sys_id_text, sizeof(r.sys_id_text), "%lu", (unsigned long)r.sys_id);
    if (n % 4 != 3)
        snprintf(r.hostname, sizeof(r.hostname), "host%d", n % 4);
    snprintf(r.wip, sizeof(r.wip), "10.1.%d.1", n % 3);
    snprintf(r.boot_time_text, sizeof(r.boot_time_text), "2024-06-12 10:00:00");
    r.app_id = 0;
    snprintf(r.app_ver, sizeof(r.app_ver), "1.2.8.6");
    r.app_os_id = 2;
    r.app_arch_id = 10;
    snprintf(r.app_stime_text, sizeof(r.app_stime_text), "2024-06-12 10:00:01");
    snprintf(r.recv_time_text, sizeof(r.recv_time_text), "2024-06-12 10:00:02");
    snprintf(r.log_time_text, sizeof(r.log_time_text), "2024-06-%02d 10:00:02", 10 + n % 3);
    r.log_time_nsec = 123;
    r.level = n % 2 ? 3 : 6;
    r.pid = (uint32_t)(n % 12);
    r.tid = (uint32_t)n;
    snprintf(r.tid_name, sizeof(r.tid_name), "main");
    snprintf(r.tag, sizeof(r.tag), "t%d", n % 5);
    snprintf(r.file, sizeof(r.file), "a.c");
    r.line = 7;
    snprintf(r.func, sizeof(r.func), "fn");
    if (msg)
        snprintf(r.msg, sizeof(r.msg), "%s", msg);
    else
        snprintf(r.msg, sizeof(r.msg), "message %d", n);
    return r;
}

/* The process's region file (written once; add_drv keeps the first). */
inline std::string vlist_region_file()
{
    static tmp_dir dir;
    static std::string path;
    if (path.empty()) {
        path = dir.path("ipregion.xdb");
        xdb_fixture_write(path, {{0x0A010000, 0x0A0101FF, "east|net"}});
    }
    return path;
}

/* The daemon's writer on a temporary database. */
class vlist_db {
public:
    vlist_db()
    {
        db_ = dir_.path("db/t.db");
        dir_.write("qfilt.conf", "");
        std::string db_dir = dir_.path("db"), filter = dir_.path("qfilt.conf");
        const db_conf conf = {db_dir.c_str(), db_.c_str(), filter.c_str()};
        ok_ = db_init(&conf) == 0;
    }
    ~vlist_db() { db_exit(); }
    bool ok() const { return ok_; }
    const std::string &path() const { return db_; }
    std::string dir(const char *name) { return dir_.path(name); }
    /* Stores r at once; a reader's lock on the file is waited out. */
    int add(const db_log_rec &r)
    {
        int rc = -1;
        for (int i = 0; i < 1000 && (rc = db_insert_log_direct(&r)) != 0; i++)
            usleep(1000);
        return rc;
    }
    void add_rows(int from, int to)
    {
        for (int i = from; i < to; i++)
            add(vlist_row(i));
    }

private:
    tmp_dir dir_;
    std::string db_;
    bool ok_ = false;
};

/* Text of visible column col of visible item i. */
inline std::string vlist_text(vlist *l, int64_t i, int col)
{
    char buf[8192];
    if (vlist_get_item(l, i, col, buf, sizeof(buf)) != 0)
        return "<err>";
    return buf;
}

/* Visible column index of a column name (all columns visible), or -1. */
inline int vlist_col(vlist *l, const char *name)
{
    const char **n = vlist_get_col_names(l);
    for (int i = 0; n[i]; i++)
        if (strcmp(n[i], name) == 0)
            return i;
    return -1;
}

/* Empty when every report equals the counts over the visible items, else
 * a description of the first difference. Assumes all columns visible and
 * no concurrent change. */
inline std::string vlist_reports_mismatch(vlist *l)
{
    const char **reports = vlist_get_report_names(l);
    int64_t n = vlist_get_item_count(l);
    for (int r = 0; reports[r]; r++) {
        int col = vlist_col(l, reports[r]);
        std::map<std::string, uint64_t> want;
        for (int64_t i = 0; i < n; i++) {
            std::string v = vlist_text(l, i, col);
            if (strcmp(reports[r], "time") == 0)
                v = v.substr(0, v.find(' '));
            want[v]++;
        }
        std::map<std::string, uint64_t> got;
        vlist_report_item *items = vlist_get_report(l, r);
        for (int k = 0; items && items[k].value; k++)
            got[items[k].value] = items[k].count;
        os_free(items);
        if (got != want)
            return std::string("report ") + reports[r] + " differs";
    }
    return "";
}

#endif
