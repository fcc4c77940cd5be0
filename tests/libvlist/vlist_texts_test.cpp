// The texts a record list answers, pinned byte for byte: every column of
// every row, every report, a filter's result and a sort, over a small
// database of ordinary and odd rows (values of the wrong type, missing
// values, long texts, a time without a date part, unknown ids). The
// expected text was taken from the list as it kept each text as a pooled
// copy per column; a list keeping rows in any other form must answer the
// same.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/tmp_dir.h"
#include "libpal/env/malloc.h"
#include "libvdb/libvdb.h"
#include "libvlist/vlist.h"
#include "vlist_fixture.h"

namespace {

/* A database of the writer's table holding the rows below. */
std::string write_db(tmp_dir &dir)
{
    std::string path = dir.path("odd.db");
    vdb_handle *h = vdb_open(path.c_str());
    EXPECT_NE(h, nullptr);
    char sql[8192];
    db_create_sql(DB_REC_LOG, sql, sizeof(sql));
    EXPECT_TRUE(vdb_exec(h, sql));
    for (int n = 0; n < 9; n++) {
        db_log_rec r = vlist_row(n);
        r.app_id = (uint16_t)(n % 5);
        r.app_os_id = (uint8_t)(n % 4);
        r.app_arch_id = (uint8_t)(n * 3 % 13);
        r.level = (uint8_t)(n % 9);
        r.log_time_nsec = n == 4 ? 4000000000u : (uint32_t)n * 1234567u;
        r.pid = 4000000000u - (uint32_t)n;
        if (n == 5)
            snprintf(r.msg, sizeof(r.msg), "%s", std::string(1000, 'm').c_str());
        if (n == 6)
            snprintf(r.msg, sizeof(r.msg), "it's \"quoted\"\tand tabbed");
        if (n == 7)
            snprintf(r.log_time_text, sizeof(r.log_time_text), "17");
        db_insert_sql(&r, sql, sizeof(sql));
        EXPECT_TRUE(vdb_exec(h, sql)) << sql;
    }
    const char *odd[] = {
        // missing values, numbers as texts and texts as numbers
        "INSERT INTO net_log_table (sys_id, hostname, wip, log_time, log_time_nsec, level, "
        "app_id, app_os_id, app_arch_id, pid, tid, msg) VALUES (18446744073709551615, NULL, "
        "'10.1.1.9', '2024-07-01 00:00:00', '12x', 'high', 'x', 2.5, -1, -7, 9e3, 'odd')",
        "INSERT INTO net_log_table (msg) VALUES (NULL)",
        "INSERT INTO net_log_table (log_time, log_time_nsec, msg, tag) VALUES "
        "('2024-07-01 00:00:00 with more words after the date that go beyond sixty-three', "
        "999999, 'same', 'same')",
        "INSERT INTO net_log_table (log_time, msg, func, tid_name) VALUES "
        "('2024-07-01 00:00:00', 'same', 'same', '')",
    };
    for (const char *q : odd)
        EXPECT_TRUE(vdb_exec(h, q)) << q;
    vdb_close(h);
    return path;
}

std::string dump_rows(vlist *l)
{
    std::string out;
    int64_t n = vlist_get_item_count(l);
    uint32_t cols = vlist_get_col_count(l);
    for (int64_t i = 0; i < n; i++) {
        for (uint32_t c = 0; c < cols; c++)
            out += vlist_text(l, i, (int)c) + (c + 1 < cols ? "\t" : "\n");
    }
    return out;
}

std::string dump_reports(vlist *l)
{
    std::string out;
    const char **names = vlist_get_report_names(l);
    for (int r = 0; names[r]; r++) {
        out += std::string(names[r]) + ":";
        vlist_report_item *items = vlist_get_report(l, r);
        for (int k = 0; items && items[k].value; k++)
            out += " [" + std::string(items[k].value) + "]=" + std::to_string(items[k].count);
        os_free(items);
        out += "\n";
    }
    return out;
}

std::string dump_column(vlist *l, int col)
{
    std::string out;
    for (int64_t i = 0; i < vlist_get_item_count(l); i++)
        out += vlist_text(l, i, col) + "|";
    return out;
}

/* Everything the list answers for the database, step by step. */
std::string dump_all(vlist *l)
{
    std::string out = "rows\n" + dump_rows(l) + "reports\n" + dump_reports(l);
    const char *rules[] = {"level == INFO\n", "msg == same\n", "time find 07-01\n",
                           "tag == same\nmsg == same\n", "name == none\n", "uid > 5\n"};
    char msg[4096] = "";
    vlist_set_filter_enable(l, 1);
    for (const char *r : rules) {
        out += std::string("filter ") + r;
        if (vlist_set_filter(l, r, msg) != 0) {
            out += std::string("refused ") + msg + "\n";
            continue;
        }
        vlist_filter_work_loop(l);
        out += dump_column(l, 0) + "\n" + dump_reports(l);
    }
    vlist_set_filter_enable(l, 0);
    vlist_filter_work_loop(l);
    for (int col = 0; col < (int)vlist_get_col_count(l); col++)
        for (int dir = 0; dir < 2; dir++) {
            vlist_sort(l, col, dir);
            out += "sort " + std::to_string(col) + " " + std::to_string(dir) + ": " +
                   dump_column(l, col) + "\n";
        }
    return out;
}

const char *const k_expected =
#include "vlist_texts.inc"
    ;

TEST(vlist_texts, EveryTextReportFilterAndSortAsBefore)
{
    add_drv(vlist_region_file().c_str());
    tmp_dir dir;
    std::string path = write_db(dir);
    verr_info err = {};
    vlist *l = vlist_open(path.c_str(), &err);
    ASSERT_NE(l, nullptr) << err.text;
    vlist_work w = {};
    ASSERT_EQ(vlist_load(l, &w), 0);
    ASSERT_EQ(vlist_get_item_count(l), 13);
    std::string got = dump_all(l);
    vlist_close(l);
    const char *write = getenv("VLIST_TEXTS_WRITE"); /* to take a new expected text */
    if (write) {
        FILE *f = fopen(write, "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "R\"texts(%s)texts\"\n", got.c_str());
        fclose(f);
    }
    EXPECT_EQ(got, k_expected);
}

} // namespace
