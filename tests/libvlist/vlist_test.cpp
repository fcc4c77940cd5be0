// Record lists over databases written by the daemon's writer: opening,
// the exact column texts, loading and following, filters and reports,
// limits, sorting, finding, stopping, and a concurrent run.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/count_gate.h"
#include "common/log_capture.h"
#include "common/wait_until.h"
#include "libpal/basic/avl_set.h"
#include "libpal/env/malloc.h"
#include "libpal/env/rwmutex.h"
#include "libvdb/libvdb.h"
#include "sqlite3.h"
#include "libpal/memory/mem_alloc_mgr.h"
#include "libpal/vfile/rfile_comm.h"
#include "libvfs/libvfs.h"
#include "libvlist/vlist.h"
#include "libvlist/vlist_slab.h"
#include "libvlist/vlist_sqlite.h"
#include "vlist_fixture.h"

namespace {

class vlist_test : public testing::Test {
protected:
    void SetUp() override
    {
        add_drv(vlist_region_file().c_str());
        ASSERT_TRUE(db_.ok());
    }
    void TearDown() override
    {
        vlist_close(l_);
        l_ = NULL;
    }
    vlist *open_list()
    {
        verr_info err = {};
        vlist_close(l_);
        l_ = vlist_open(db_.path().c_str(), &err);
        EXPECT_NE(l_, nullptr) << err.text;
        return l_;
    }
    int load()
    {
        vlist_work w = {};
        return vlist_load(l_, &w);
    }
    int tail(vlist_work *w = NULL)
    {
        vlist_work local = {};
        return vlist_tail(l_, w ? w : &local);
    }
    std::string filter(const char *rules)
    {
        char msg[4096] = "";
        vlist_set_filter_enable(l_, 1);
        int r = vlist_set_filter(l_, rules, msg);
        if (r != 0)
            return msg;
        vlist_filter_work_loop(l_);
        return "";
    }
    vlist_db db_;
    vlist *l_ = NULL;
};

TEST(vlist_fctx, LocationsGiveKindPathAndPattern)
{
    struct {
        const char *url;
        int ok;
        uint32_t kind, fkind;
        const char *path, *pattern;
    } cases[] = {
        {"/data/logs/*.db", 0, VLIST_KIND_SQLITE, VLIST_FKIND_SQLITE, "/data/logs", "*.db"},
        {"/x/y.TXT", 0, VLIST_KIND_TEXT, VLIST_FKIND_TEXT, "/x/y.TXT", ""},
        {"/x/a.Sqlite3?key=k", 0, VLIST_KIND_SQLITE, VLIST_FKIND_SQLITE, "/x/a.Sqlite3", ""},
        {"file:///x/y.log", 0, VLIST_KIND_FILE, VLIST_FKIND_FILE, "/x/y.log", ""},
        {"KRP://h:1/x/z.db", 0, VLIST_KIND_SQLITE, VLIST_FKIND_SQLITE, "/x/z.db", ""},
        {"qsvp://h:1/x", 0, VLIST_KIND_QSVP, VLIST_FKIND_QSVP, "", ""},
        {"param://host?type=array", 0, VLIST_KIND_PARAM, 0, "", ""},
        {"ftp://h/x.db", -1, 0, 0, "", ""},
    };
    for (const auto &c : cases) {
        vlist_fctx *f = new vlist_fctx();
        uint32_t kind = 0;
        EXPECT_EQ(vlist_init_fctx(f, c.url, &kind), c.ok) << c.url;
        if (c.ok == 0) {
            EXPECT_EQ(kind, c.kind) << c.url;
            EXPECT_EQ(f->kind, c.fkind) << c.url;
            EXPECT_STREQ(f->path, c.path) << c.url;
            EXPECT_STREQ(f->pattern, c.pattern) << c.url;
        }
        delete f;
    }
}

// The string pool against a plain map of counts: one copy per distinct
// text (one ref, one address), holds counted, copies released with their
// last hold, through growth of the index, chunks emptied and refilled, and
// a text too long for a shared chunk.
TEST(vlist_pool, HoldsMatchAReferenceThroughGrowthAndRelease)
{
    vlist_pool *p = vlist_pool_new();
    ASSERT_NE(p, nullptr);
    std::map<std::string, uint64_t> ref;
    std::map<std::string, uint32_t> refs;
    std::vector<uint32_t> held;
    std::mt19937 rng(7);
    auto text_of = [&](int k) {
        if (k == 0)
            return std::string(40000, 'x');
        if (k == 1)
            return std::string();
        return "text " + std::to_string(k % 3 ? k : k * 7919);
    };
    auto check_add = [&](const std::string &t, uint32_t got) {
        ASSERT_NE(got, 0u);
        EXPECT_EQ(std::string(vlist_pool_text(p, got), vlist_pool_len(p, got)), t);
        EXPECT_EQ(vlist_pool_text(p, got)[t.size()], 0);
        auto it = refs.find(t);
        if (it != refs.end()) {
            EXPECT_EQ(it->second, got) << t;  // one copy per distinct text
        }
        refs[t] = got;
        ref[t]++;
        held.push_back(got);
    };
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 6000; i++) {
            std::string t = text_of((int)(rng() % 5000));
            switch (i % 3) {
            case 0:
                check_add(t, vlist_pool_ref(p, t.data(), t.size()));
                break;
            case 1: {
                std::string longer = t + "tail";
                check_add(t, vlist_pool_ref_hashed(p, longer.data(), t.size(),
                                                   vlist_hash(t.data(), t.size())));
                break;
            }
            default: {
                // another hold on a text already held
                auto it = refs.find(t);
                if (it == refs.end()) {
                    check_add(t, vlist_pool_ref(p, t.data(), t.size()));
                } else {
                    vlist_pool_hold(p, it->second);
                    check_add(t, it->second);
                }
            }
            }
        }
        // release most holds in random order
        std::shuffle(held.begin(), held.end(), rng);
        size_t keep = held.size() / 10;
        for (size_t i = keep; i < held.size(); i++) {
            std::string t(vlist_pool_text(p, held[i]), vlist_pool_len(p, held[i]));
            vlist_pool_unref(p, held[i]);
            if (--ref[t] == 0) {
                ref.erase(t);
                refs.erase(t);
            }
        }
        held.resize(keep);
        EXPECT_EQ(vlist_pool_texts(p), ref.size());
        for (const auto &[t, r] : refs) // still readable
            ASSERT_EQ(std::string(vlist_pool_text(p, r), vlist_pool_len(p, r)), t);
    }
    EXPECT_EQ(vlist_pool_ref(p, NULL, 0), 0u);
    EXPECT_EQ(vlist_pool_reserve(p, 100000), 0);
    for (uint32_t h : held)
        vlist_pool_unref(p, h);
    EXPECT_EQ(vlist_pool_texts(p), 0u);
    uint32_t again = vlist_pool_ref(p, "again", 5);
    EXPECT_STREQ(vlist_pool_text(p, again), "again");
    vlist_pool_free(p);
}

// A report set counts holds per value (values keyed by their one pooled
// address) and lists them in text order with their counts; a value goes
// with its last hold.
TEST(vlist_report, CountsHoldsAndListsInTextOrder)
{
    vlist_pool *p = vlist_pool_new();
    avl_set *s = vlist_report_new();
    ASSERT_NE(p, nullptr);
    ASSERT_NE(s, nullptr);
    const char *warn = vlist_pool_text(p, vlist_pool_ref(p, "WARN", 4));
    const char *info = vlist_pool_text(p, vlist_pool_ref(p, "INFO", 4));
    const char *err = vlist_pool_text(p, vlist_pool_ref(p, "ERR", 3));
    EXPECT_EQ(vlist_report_add(s, warn), 0);
    EXPECT_EQ(vlist_report_count(s, info, 1), 0);
    EXPECT_EQ(vlist_report_count(s, info, 1), 0);
    EXPECT_EQ(vlist_report_add(s, err), 0);
    EXPECT_EQ(vlist_report_add(s, NULL), -1);
    EXPECT_EQ(vlist_report_del(s, err), 0);      // its last hold: it goes
    EXPECT_EQ(vlist_report_count(s, err, 0), -1); // absent
    EXPECT_EQ(vlist_report_count(s, info, 0), 0);
    EXPECT_EQ(vlist_report_add(s, info), 0);

    vlist_report_item *items = vlist_report_list(s);
    ASSERT_NE(items, nullptr);
    std::vector<std::pair<std::string, int64_t>> got;
    for (vlist_report_item *it = items; it->value; it++)
        got.emplace_back(it->value, (int64_t)it->count);
    os_free(items);
    std::vector<std::pair<std::string, int64_t>> want = {{"INFO", 2}, {"WARN", 1}};
    EXPECT_EQ(got, want);

    EXPECT_EQ(vlist_report_list(NULL), nullptr);
    EXPECT_EQ(vlist_report_add(NULL, warn), -1);
    vlist_report_free(s);
    vlist_pool_free(p);
}

// The slab store hands out distinct blocks, reuses released ones and
// frees everything with the manager.
TEST(vlist_slab, BlocksAreDistinctAndReused)
{
    mem_alloc_mgr *m = vlist_slab_new(40);
    ASSERT_NE(m, nullptr);
    std::vector<char *> blocks;
    for (int i = 0; i < 5000; i++) {
        char *b = (char *)mem_slab_mgr_malloc(m);
        ASSERT_NE(b, nullptr);
        memset(b, i & 0xff, 40);
        blocks.push_back(b);
    }
    EXPECT_EQ(std::set<char *>(blocks.begin(), blocks.end()).size(), blocks.size());
    for (int i = 0; i < 5000; i += 2)
        EXPECT_EQ((uint8_t)blocks[i + 1][39], (uint8_t)((i + 1) & 0xff));
    std::set<char *> freed;
    for (int i = 0; i < 100; i++) {
        mem_slab_mgr_free(m, blocks[i * 7]);
        freed.insert(blocks[i * 7]);
    }
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(freed.count((char *)mem_slab_mgr_malloc(m)), 1u);
    mem_slab_mgr_exit(m);
    EXPECT_EQ(vlist_slab_new(0), nullptr);
}

TEST_F(vlist_test, OpenFailuresLeaveNothingBehind)
{
    verr_info err = {};
    EXPECT_EQ(vlist_open("ftp://h/x.db", &err), nullptr);
    EXPECT_STREQ(err.text, "invalid url [ftp://h/x.db]");
    // The text reaches log lines and viewers: no password, no database key.
    EXPECT_EQ(vlist_open("ftp://u:pw@h/x.db?key=s3cret", &err), nullptr);
    EXPECT_STREQ(err.text, "invalid url [ftp://u@h/x.db?key=***]");

    std::string txt = db_.dir("a.txt");
    FILE *f = fopen(txt.c_str(), "w");
    fclose(f);
    EXPECT_EQ(vlist_open(txt.c_str(), &err), nullptr); // no text driver
    EXPECT_EQ(vlist_open((txt + "?key=s3cret").c_str(), &err), nullptr);
    EXPECT_EQ(std::string(err.text), "no driver for [" + txt + "?key=***]");
    // nor for in-memory arrays
    EXPECT_EQ(vlist_open_param_array("a|b", "SI", 2, &err), nullptr);
    EXPECT_STREQ(err.text,
                 "no driver for [param://host/?type=array&col_name=a|b&col_type=SI&ctx_count=2]");

    // A missing database is an error and is not created.
    std::string missing = db_.dir("missing.db");
    err = {};
    EXPECT_EQ(vlist_open(missing.c_str(), &err), nullptr);
    EXPECT_NE(std::string(err.text).find("No such file"), std::string::npos) << err.text;
    EXPECT_NE(access(missing.c_str(), F_OK), 0);

    // A file without the table fails at the count.
    std::string other = db_.dir("other.db");
    vdb_handle *h = vdb_open(other.c_str());
    ASSERT_NE(h, nullptr);
    vdb_exec(h, "CREATE TABLE x(a int)");
    vdb_close(h);
    err = {};
    EXPECT_EQ(vlist_open(other.c_str(), &err), nullptr);
    EXPECT_NE(std::string(err.text).find("sqlite3_prepare_v2 [" + other + "] error: no such table"),
              std::string::npos)
        << err.text;
}

// A list mounts its location for itself: the stream layer's default
// (what every other stream opened by path uses) stays as it was, while
// lists are open and after they close.
TEST_F(vlist_test, ListsLeaveTheStreamDefaultAlone)
{
    db_.add_rows(0, 3);
    rfile_drv before = *rfile_drv_get();
    open_list();
    vlist *second = vlist_open(db_.path().c_str(), NULL);
    ASSERT_NE(second, nullptr);
    load();
    for (vlist *l : {l_, second}) {
        ASSERT_NE(l->fctx->mnt, nullptr);
        EXPECT_EQ(l->fctx->mnt->installed, 0);
    }
    EXPECT_EQ(rfile_drv_get()->ctx, before.ctx);
    EXPECT_EQ(rfile_drv_get()->open, before.open);
    vlist_close(second);
    EXPECT_EQ(rfile_drv_get()->ctx, before.ctx);
    EXPECT_EQ(rfile_drv_get()->open, before.open);
    EXPECT_EQ(vlist_get_item_count(l_), 3);
}

TEST_F(vlist_test, KeyedDatabaseNeedsItsKey)
{
    std::string keyed = db_.dir("keyed.db");
    vdb_handle *h = vdb_open((keyed + "?key=secret").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(vdb_exec(h, "CREATE TABLE net_log_table(id integer, msg text);"
                            "INSERT INTO net_log_table VALUES(1, 'hi');"));
    vdb_close(h);
    verr_info err = {};
    EXPECT_EQ(vlist_open(keyed.c_str(), &err), nullptr);
    EXPECT_NE(std::string(err.text).find("sqlite3_prepare_v2 [" + keyed + "] error: file is not a database"),
              std::string::npos)
        << err.text;
    vlist *l = vlist_open((keyed + "?key=secret").c_str(), &err);
    ASSERT_NE(l, nullptr) << err.text;
    vlist_work w = {};
    EXPECT_EQ(vlist_load(l, &w), 0);
    EXPECT_EQ(vlist_get_item_count(l), 1);
    vlist_close(l);
}

// The key goes to the store whole or the open fails with the reason: a
// long key keys the store, and one too long for the driver is said at open
// (not cut, nor dropped so that a store opens unkeyed).
TEST_F(vlist_test, KeyIsTakenWholeOrRefusedAtOpen)
{
    std::string keyed = db_.dir("long_key.db");
    std::string key(600, 'k');
    vdb_handle *h = vdb_open((keyed + "?key=" + key).c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(vdb_exec(h, "CREATE TABLE net_log_table(id integer, msg text);"
                            "INSERT INTO net_log_table VALUES(1, 'hi');"));
    vdb_close(h);
    verr_info err = {};
    vlist *l = vlist_open((keyed + "?key=" + key).c_str(), &err);
    ASSERT_NE(l, nullptr) << err.text;
    vlist_work w = {};
    EXPECT_EQ(vlist_load(l, &w), 0);
    EXPECT_EQ(vlist_get_item_count(l), 1);
    vlist_close(l);

    db_.add_rows(0, 1);
    for (const std::string &path : {keyed, db_.path()}) {
        err = {};
        EXPECT_EQ(vlist_open((path + "?key=" + std::string(5000, 'k')).c_str(), &err), nullptr);
        EXPECT_NE(std::string(err.text).find("Can't open [" + path + "] database: key too long"),
                  std::string::npos)
            << err.text;
    }
}

TEST_F(vlist_test, ColumnsAndTheExactTextsOfARow)
{
    db_log_rec r = vlist_row(3, "hello world");  // empty host, level 3, 10.1.0.1
    r.log_time_nsec = 7;
    db_.add(r);
    db_.add(vlist_row(2));                        // 10.1.2.1: outside every region
    open_list();
    EXPECT_EQ(l_->item_size, sizeof(vlist_sqlite_rec));
    EXPECT_EQ(vlist_get_col_count(l_), 19u);
    std::string names;
    for (const char **n = vlist_get_col_names(l_); *n; n++)
        names += std::string(*n) + "|";
    EXPECT_EQ(names, "index|time|level|ip|addr|uid|name|os|arch|btime|app_name|app_ver|app_stime|"
                     "pid|tid|tid_name|tag|func|msg|");
    EXPECT_STREQ(vlist_get_col_types(l_), "ITSSSISSSTSSTIISSSM");
    const uint32_t widths[] = {60, 212, 52, 132, 132, 132, 132, 68, 44, 156,
                               92, 68, 156, 52, 52, 132, 44, 84, 1292, 0};
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(vlist_get_col_widths(l_)[i], widths[i]) << i;
    std::string reports;
    for (const char **n = vlist_get_report_names(l_); *n; n++)
        reports += std::string(*n) + "|";
    EXPECT_EQ(reports, "time|level|ip|addr|uid|name|os|arch|app_name|app_ver|pid|tid|tid_name|tag|"
                       "func|msg|");

    ASSERT_EQ(load(), 0);
    ASSERT_EQ(vlist_get_item_count(l_), 2);
    const char *want[] = {"0", "2024-06-10 10:00:02.000007", "ERROR", "10.1.0.1", "east|net",
                          "187723572702975", "none", "linux", "arm64", "2024-06-12 10:00:00",
                          "unkown(0)", "1.2.8.6", "2024-06-12 10:00:01", "3", "3", "main", "t3",
                          "fn", "hello world"};
    for (int c = 0; c < 19; c++)
        EXPECT_EQ(vlist_text(l_, 0, c), want[c]) << c;
    EXPECT_EQ(vlist_text(l_, 1, 0), "1");
    EXPECT_EQ(vlist_text(l_, 1, 2), "INFO");
    EXPECT_EQ(vlist_text(l_, 1, 4), "");        // what the region file answers
    EXPECT_EQ(vlist_text(l_, 1, 6), "host2");
    EXPECT_EQ(vlist_reports_mismatch(l_), "");

    // A text that does not fit the output leaves it empty.
    char small[4] = "xx";
    EXPECT_EQ(vlist_get_item(l_, 0, 18, small, sizeof(small)), 0);
    EXPECT_STREQ(small, "");
}

TEST_F(vlist_test, BadIndexesAndColumnsAreRefused)
{
    db_.add_rows(0, 3);
    open_list();
    load();
    char buf[64];
    EXPECT_EQ(vlist_get_item(l_, -1, 0, buf, sizeof(buf)), -1);
    EXPECT_EQ(vlist_get_item(l_, -5, 1, buf, sizeof(buf)), -1);
    EXPECT_EQ(vlist_get_item(l_, 3, 0, buf, sizeof(buf)), -1);
    EXPECT_EQ(vlist_get_item(l_, 0, 19, buf, sizeof(buf)), -1);
    EXPECT_EQ(vlist_get_item(l_, 0, -1, buf, sizeof(buf)), -1);
    EXPECT_EQ(vlist_get_item_ptr(l_, -1), nullptr);
    EXPECT_EQ(vlist_get_item_ptr(l_, 3), nullptr);
    EXPECT_EQ(vlist_del_item(l_, -1), -1);
    EXPECT_EQ(vlist_get_item_count(l_), 3);

    uint64_t v = 0;
    EXPECT_EQ(vlist_set_item_idx_ctx(l_, 1, 0, 42), 0);
    EXPECT_EQ(vlist_get_item_idx_ctx(l_, 1, 0, &v), 0);
    EXPECT_EQ(v, 42u);
    log_capture cap;
    EXPECT_EQ(vlist_set_item_idx_ctx(l_, 1, 1, 1), -1);
    EXPECT_TRUE(cap.has("slot >= 0 && slot < l->item_ctx_count"));
    EXPECT_EQ(vlist_set_item_text(l_, 0, "x"), -1);
    EXPECT_TRUE(cap.has("l->driver->set_item != NULL"));
    vlist *none = vlist_open((db_.path() + "?ctx_count=0").c_str(), NULL);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(vlist_get_item_idx_ctx(none, 0, 0, &v), -1);
    EXPECT_TRUE(cap.has("expr[l->item_ctx_count > 0]"));
    vlist_close(none);
    EXPECT_EQ(vlist_add_item_va(l_, "a", "b", NULL), -1);
}

/* A tail goes on behind the last row read even when older rows have left
 * the table meanwhile (an offset would now point past the new rows). */
TEST_F(vlist_test, TailFollowsAfterOlderRowsAreDeleted)
{
    db_.add_rows(0, 450);
    open_list();
    ASSERT_EQ(load(), 0);
    sqlite3 *db = NULL;
    ASSERT_EQ(sqlite3_open(db_.path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM net_log_table WHERE id <= 100", NULL, NULL, NULL),
              SQLITE_OK);
    sqlite3_close(db);
    db_.add_rows(450, 480);
    EXPECT_EQ(tail(), 0);
    EXPECT_EQ(vlist_get_item_count(l_), 480);
    EXPECT_EQ(vlist_text(l_, 479, 18), "message 479");
}

// A list opened in the writer's process leaves the writer's hold of its
// store alone: another program that reads the store and closes it then
// leaves the write-ahead log in place, and the rows stored later are seen.
TEST_F(vlist_test, AListBesideTheWriterKeepsTheStoreLogForIt)
{
    if (system("python3 -c 'import sqlite3' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 with sqlite3 is not installed";
    db_.add_rows(0, 10);
    open_list();
    ASSERT_EQ(load(), 0);
    std::string other = "python3 -c \"import sqlite3; c = sqlite3.connect('" + db_.path() +
                        "'); c.execute('SELECT count(*) FROM net_log_table').fetchone(); "
                        "c.close()\"";
    ASSERT_EQ(system(other.c_str()), 0);
    EXPECT_TRUE(access((db_.path() + "-wal").c_str(), F_OK) == 0);
    db_.add_rows(10, 20);
    EXPECT_EQ(tail(), 0);
    EXPECT_EQ(vlist_get_item_count(l_), 20);
    EXPECT_EQ(vlist_text(l_, 19, 18), "message 19");
}

TEST_F(vlist_test, LoadThenFollowInTailsOf200)
{
    db_.add_rows(0, 450);
    open_list();
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(vlist_get_item_count(l_), 450);
    db_.add_rows(450, 480);
    {
        log_capture cap;
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
        vlist_work w = {};
        EXPECT_EQ(tail(&w), 0);
        EXPECT_EQ(w.tail_ok, 1);
        EXPECT_EQ(w.rows.load(), 30u); // the new rows only
        EXPECT_TRUE(cap.has("sql=SELECT ")) << cap.text(); // the statement, at verb
    }
    EXPECT_EQ(vlist_get_item_count(l_), 480);
    EXPECT_EQ(vlist_text(l_, 479, 0), "479");
    EXPECT_EQ(vlist_text(l_, 479, 18), "message 479");

    db_.add_rows(480, 930);
    tail();
    EXPECT_EQ(vlist_get_item_count(l_), 680);
    tail();
    tail();
    EXPECT_EQ(vlist_get_item_count(l_), 930);
    EXPECT_EQ(tail(), 0);
    EXPECT_EQ(vlist_get_item_count(l_), 930);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
}

TEST_F(vlist_test, FilterPassAndReportsStayEqualToTheVisibleItems)
{
    db_.add_rows(0, 60);
    open_list();
    load();
    EXPECT_EQ(vlist_get_item_count(l_), 60);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");

    // the rules combine in "and" mode: INFO rows tagged t0
    EXPECT_EQ(filter("level == INFO\ntag == t0\n"), "");
    EXPECT_EQ(vlist_get_item_count(l_), 6);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");

    EXPECT_EQ(filter("level == INFO\n"), "");
    EXPECT_EQ(vlist_get_item_count(l_), 30);
    EXPECT_EQ(vlist_get_filter_progress(l_), 100u);
    EXPECT_EQ(vlist_get_filter(l_), 0); // the rule text is not kept
    for (int64_t i = 0; i < 30; i++)
        ASSERT_EQ(vlist_text(l_, i, 2), "INFO");
    EXPECT_EQ(vlist_reports_mismatch(l_), "");

    // New rows are filtered as they come; deletions count out.
    db_.add_rows(60, 80);
    tail();
    EXPECT_EQ(vlist_get_item_count(l_), 40);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
    EXPECT_EQ(vlist_del_item(l_, 0), 0);
    EXPECT_EQ(vlist_del_item(l_, 5), 0);
    EXPECT_EQ(vlist_get_item_count(l_), 38);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");

    // A filter on the index sees 0 while rows are read, the item's index
    // during a pass.
    // (item 0 was deleted above).
    EXPECT_EQ(filter("index == 0\n"), "");
    EXPECT_EQ(vlist_get_item_count(l_), 0);
    db_.add_rows(80, 84);
    tail();
    EXPECT_EQ(vlist_get_item_count(l_), 4);
    EXPECT_EQ(vlist_text(l_, 0, 0), "80");
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
    vlist_filter_work_loop(l_);
    EXPECT_EQ(vlist_get_item_count(l_), 0);

    // Disabled: a pass shows every kept item again.
    vlist_set_filter_enable(l_, 0);
    vlist_filter_work_loop(l_);
    EXPECT_EQ(vlist_get_item_count(l_), 82);  // 84 kept, 2 deleted
    EXPECT_EQ(vlist_reports_mismatch(l_), "");

    char msg[4096] = "";
    EXPECT_NE(vlist_set_filter(l_, "level ?? INFO\n", msg), 0);
}

TEST_F(vlist_test, StopRequestIsClearedByANewPass)
{
    db_.add_rows(0, 20);
    open_list();
    load();
    vlist_set_filter_stop(l_, 1);   // a pass clears the request when it starts
    EXPECT_EQ(vlist_filter_work_loop(l_), 0);
    EXPECT_EQ(vlist_get_item_count(l_), 20);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
}

TEST_F(vlist_test, MaximumDeletesTheOldest)
{
    open_list();
    vlist_set_max_items(l_, 10);
    load();
    db_.add_rows(0, 10);
    tail();
    // the 10th row first deletes floor(9 * 0.3) = 2 rows
    EXPECT_EQ(vlist_get_item_count(l_), 8);
    EXPECT_EQ(vlist_text(l_, 0, 0), "2");
    EXPECT_EQ(l_->deleted.load(), 2u);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");

    // hidden items deleted by the maximum never disturb the reports
    EXPECT_EQ(filter("level == INFO\n"), "");
    db_.add_rows(10, 40);
    vlist_work w = {};
    tail(&w);
    EXPECT_EQ(w.deleted_flag, 1);
    EXPECT_LT(vlist_get_all_count(l_), 10);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");

    // a small maximum is enforced too
    open_list();
    vlist_set_max_items(l_, 2);
    load();
    EXPECT_LE(vlist_get_all_count(l_), 2);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
}

// A long follow under a maximum: old items, their texts and report counts
// go again and again while the newest rows keep their exact texts.
TEST_F(vlist_test, LongFollowUnderAMaximumKeepsTextsAndReports)
{
    db_.add_rows(0, 1500);
    open_list();
    vlist_set_max_items(l_, 300);
    load();
    EXPECT_LT(vlist_get_all_count(l_), 300);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
    for (int from = 1500; from < 2400; from += 150) {
        db_.add_rows(from, from + 150);
        tail();
        int64_t n = vlist_get_item_count(l_);
        ASSERT_GT(n, 0);
        EXPECT_EQ(vlist_text(l_, n - 1, 0), std::to_string(from + 149));
        EXPECT_EQ(vlist_text(l_, n - 1, 18), "message " + std::to_string(from + 149));
        EXPECT_EQ(vlist_reports_mismatch(l_), "");
    }
    EXPECT_EQ(filter("level == INFO\n"), "");
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
}

TEST_F(vlist_test, DropHiddenKeepsOnlyVisibleRows)
{
    db_.add_rows(0, 10);
    open_list();
    vlist_set_drop_hidden(l_, 1);
    char msg[4096];
    vlist_set_filter_enable(l_, 1);
    ASSERT_EQ(vlist_set_filter(l_, "level == ERROR\n", msg), 0);
    load();
    EXPECT_EQ(vlist_get_all_count(l_), 5);
    EXPECT_EQ(vlist_get_item_count(l_), 5);
    EXPECT_EQ(l_->hidden_dropped.load(), 5u);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
}

TEST_F(vlist_test, VisibleColumnsByNames)
{
    db_.add_rows(0, 2);
    open_list();
    load();
    ASSERT_EQ(vlist_set_col_names(l_, "time|msg"), 0);
    EXPECT_EQ(vlist_get_col_count(l_), 2u);
    EXPECT_STREQ(vlist_get_col_names(l_)[0], "time");
    EXPECT_STREQ(vlist_get_col_names(l_)[1], "msg");
    EXPECT_STREQ(vlist_get_col_types(l_), "TM");
    EXPECT_EQ(vlist_get_col_widths(l_)[1], 1292u);
    EXPECT_EQ(vlist_text(l_, 1, 1), "message 1");
    EXPECT_STREQ(vlist_get_report_names(l_)[1], "msg");
    vlist_report_item *rep = vlist_get_report(l_, 1);
    ASSERT_NE(rep, nullptr);
    EXPECT_STREQ(rep[0].value, "message 0");
    EXPECT_EQ(rep[0].count, 1u);
    EXPECT_EQ(rep[2].value, nullptr);
    os_free(rep);
    EXPECT_EQ(vlist_get_report(l_, 2), nullptr);

    EXPECT_EQ(vlist_set_col_names(l_, "time|nosuch"), -1);
    EXPECT_EQ(vlist_set_col_names(l_, ""), -1);
    EXPECT_EQ(vlist_get_col_count(l_), 2u);
    EXPECT_STREQ(vlist_get_col_names(l_)[1], "msg");
    const int32_t bad[] = {0, 19};
    EXPECT_EQ(vlist_set_col_index(l_, bad, 2), -1);
    EXPECT_EQ(vlist_set_col_index(l_, NULL, 0), 0);
    EXPECT_EQ(vlist_get_col_count(l_), 19u);
}

TEST_F(vlist_test, SortByTypeLetter)
{
    for (int n : {10, 9, 11, 13}) // pids 10 9 11 1, days 11 10 12 11
        db_.add(vlist_row(n));
    db_log_rec r = vlist_row(0);
    snprintf(r.log_time_text, sizeof(r.log_time_text), "2024-06-02 10:00:00");
    db_.add(r);
    open_list();
    load();
    int pid = vlist_col(l_, "pid"), time = vlist_col(l_, "time");
    vlist_sort(l_, pid, 1);
    std::string got;
    for (int64_t i = 0; i < 5; i++)
        got += vlist_text(l_, i, pid) + " ";
    EXPECT_EQ(got, "0 1 9 10 11 ");
    vlist_sort(l_, pid, 0);
    EXPECT_EQ(vlist_text(l_, 0, pid), "11");
    vlist_sort(l_, time, 1);
    EXPECT_EQ(vlist_text(l_, 0, time), "2024-06-02 10:00:00.000123");
    EXPECT_EQ(vlist_text(l_, 4, time), "2024-06-12 10:00:02.000123");
    EXPECT_EQ(vlist_sort(l_, 40, 1), -1);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
}

TEST_F(vlist_test, FindForwardBackwardAndFromZero)
{
    db_.add_rows(0, 10);
    open_list();
    load();
    vlist_find f;
    f.list = l_;
    f.pred = vlist_find_text_cb;
    f.text = "message 7";
    f.start = 0;
    f.forward = 1;
    EXPECT_EQ(vlist_work_find_loop_imp(&f), 0);
    EXPECT_EQ(f.found, 7);
    EXPECT_EQ(f.progress.load(), 100u);
    f.forward = 0;
    f.start = 9;
    vlist_work_find_loop_imp(&f);
    EXPECT_EQ(f.found, 7);
    f.start = 0;                     // backward from 0: nothing to divide
    f.text = "nowhere";
    EXPECT_EQ(vlist_work_find_loop_imp(&f), 0);
    EXPECT_EQ(f.found, -1);
    EXPECT_EQ(f.progress.load(), 100u);
    f.req_stop = 1;
    f.start = 5;
    EXPECT_EQ(vlist_work_find_loop_imp(&f), -1);

    vlist_find g;
    g.list = l_;
    g.pred = vlist_find_custom_cb;
    g.custom = [](vlist_find *, const char **texts, int n) {
        return n == 19 && strcmp(texts[16], "t3") == 0 ? 1 : 0;
    };
    g.start = 0;
    g.forward = 1;
    vlist_work_find_loop_imp(&g);
    EXPECT_EQ(g.found, 3);

    vlist_count c;
    c.list = l_;
    c.pred = [](vlist_count *, void *item) {
        char level[16];
        return vlist_sqlite_get_item(item, 2, level, sizeof(level)) == 0 &&
                       strcmp(level, "INFO") == 0
                   ? 1
                   : 0;
    };
    EXPECT_EQ(vlist_work_count_qexpr_loop(&c), 0);
    EXPECT_EQ(c.count, 5);
}

TEST_F(vlist_test, StopAndMarkEndTheRead)
{
    log_capture cap;  /* an end that was asked for is no error */
    db_.add_rows(0, 50);
    open_list();
    vlist_work w = {};
    w.req_stop = 1;
    EXPECT_EQ(vlist_load(l_, &w), 0);
    EXPECT_EQ(vlist_get_item_count(l_), 1);

    open_list();
    load();
    db_.add_rows(50, 60);
    // a nonzero run of the mark filter (a row its rules do not let
    // through) marks the row: here the first row tagged "t3", row 53
    char msg[4096];
    ASSERT_EQ(vlist_set_mark_filter(l_, "tag != t3\n", msg), 0);
    vlist_set_mark_enable(l_, 1);
    vlist_work t = {};
    EXPECT_EQ(vlist_tail(l_, &t), -1);  // the run ends at the marked row
    EXPECT_EQ(t.mark_flag, 1);
    EXPECT_EQ(vlist_get_item_count(l_), 54);
    vlist_set_mark_enable(l_, 0);
    vlist_work t2 = {};
    EXPECT_EQ(vlist_tail(l_, &t2), 0);
    EXPECT_EQ(t2.mark_flag, 0);
    EXPECT_EQ(vlist_get_item_count(l_), 60);
    EXPECT_FALSE(cap.has("error")) << cap.text();
}

TEST_F(vlist_test, ResetEmptiesTheList)
{
    db_.add_rows(0, 10);
    open_list();
    load();
    EXPECT_EQ(vlist_reset(l_), 0);
    EXPECT_EQ(vlist_get_item_count(l_), 0);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
    db_.add_rows(10, 12);
    tail();
    EXPECT_EQ(vlist_get_item_count(l_), 2);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
}

// A loader that follows a growing database, a filter-pass thread and
// readers, all at once; run it under ThreadSanitizer too.
TEST_F(vlist_test, LoaderFollowerFilterPassAndReadersAtOnce)
{
    db_.add_rows(0, 300);
    open_list();
    vlist *second = vlist_open(db_.path().c_str(), NULL);
    ASSERT_NE(second, nullptr);
    vlist_work w2 = {};
    vlist_load(second, &w2);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 300; i < 900; i++)
            db_.add(vlist_row(i));
    });
    std::thread loader([&] {
        vlist_work w = {};
        vlist_load(l_, &w);
        while (!done) {
            vlist_work t = {};
            vlist_tail(l_, &t);
            usleep(1000);
        }
    });
    std::thread passes([&] {
        const char *rules[] = {"level == INFO\n", "tag == t1\n", "name == none\n"};
        for (int k = 0; !done; k++) {
            char msg[4096];
            vlist_set_filter_enable(l_, 1);
            vlist_set_filter(l_, rules[k % 3], msg);
            vlist_filter_work_loop(l_);
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++)
        readers.emplace_back([&] {
            char buf[8192];
            while (!done) {
                int64_t n = vlist_get_item_count(l_);
                for (int64_t i = 0; i < n; i += 7)
                    vlist_get_item(l_, i, 18, buf, sizeof(buf));
                vlist_report_item *rep = vlist_get_report(l_, 1);
                os_free(rep);
                vlist_get_item_count(second);
            }
        });
    writer.join();
    usleep(100000);
    done = true;
    loader.join();
    passes.join();
    for (auto &t : readers)
        t.join();
    // catch up, then apply one last filter
    for (int i = 0; i < 10; i++)
        tail();
    EXPECT_EQ(vlist_get_all_count(l_), 900);
    EXPECT_EQ(filter("level == INFO\n"), "");
    EXPECT_EQ(vlist_get_item_count(l_), 450);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
    EXPECT_EQ(vlist_get_item_count(second), 300);
    vlist_close(second);
}

} // namespace

namespace {

class vlist_limits_test : public vlist_test {};

// A load that finds no memory for a row stops there and says so; the rows
// before stay, and the next tail reads on from the first row not kept.
TEST_F(vlist_limits_test, AllocationFailureFailsTheLoadAndKeepsTheRowsBefore)
{
    db_.add_rows(0, 300);
    open_list();
    vlist_test_fail_after(l_, 120);
    vlist_work w = {};
    {
        log_capture cap;
        EXPECT_EQ(vlist_load(l_, &w), -1);
        EXPECT_TRUE(cap.has("out of memory after 120 rows"));
    }
    EXPECT_EQ(w.failed, 1);
    EXPECT_STREQ(w.error, "out of memory after 120 rows");
    EXPECT_EQ(vlist_get_item_count(l_), 120);
    EXPECT_EQ(vlist_text(l_, 119, 0), "119");
    EXPECT_EQ(vlist_reports_mismatch(l_), "");

    // still no memory: the tail fails too and reads nothing
    vlist_work t = {};
    EXPECT_EQ(vlist_tail(l_, &t), -1);
    EXPECT_EQ(t.failed, 1);
    EXPECT_EQ(vlist_get_item_count(l_), 120);

    vlist_test_fail_after(l_, UINT64_MAX);
    vlist_work t2 = {};
    EXPECT_EQ(vlist_tail(l_, &t2), 0);
    EXPECT_EQ(t2.failed, 0);
    EXPECT_STREQ(t2.error, "");
    EXPECT_EQ(vlist_get_item_count(l_), 300);
    for (int64_t i = 0; i < 300; i += 37)
        EXPECT_EQ(vlist_text(l_, i, 0), std::to_string(i));
    EXPECT_EQ(vlist_text(l_, 120, 18), "message 120");
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
}

// The process-wide form of the hook reaches lists opened after it.
TEST_F(vlist_limits_test, ProcessWideHookReachesNewLists)
{
    db_.add_rows(0, 50);
    vlist_test_fail_all_after(10);
    open_list();
    vlist_test_fail_all_after(UINT64_MAX);
    vlist *other = vlist_open(db_.path().c_str(), NULL);
    ASSERT_NE(other, nullptr);
    vlist_work w = {}, w2 = {};
    EXPECT_EQ(vlist_load(l_, &w), -1);
    EXPECT_STREQ(w.error, "out of memory after 10 rows");
    EXPECT_EQ(vlist_get_item_count(l_), 10);
    EXPECT_EQ(vlist_load(other, &w2), 0);
    EXPECT_EQ(w2.failed, 0);
    EXPECT_EQ(vlist_get_item_count(other), 50);
    vlist_close(other);
}

// An SQL error during a load fails it with SQLite's text.
TEST_F(vlist_limits_test, SqlErrorFailsTheLoad)
{
    std::string path = db_.dir("gone.db");
    vdb_handle *h = vdb_open(path.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(vdb_exec(h, "CREATE TABLE net_log_table(id integer, msg text);"
                            "INSERT INTO net_log_table VALUES(1, 'hi');"));
    vlist *l = vlist_open(path.c_str(), NULL);
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(vdb_exec(h, "DROP TABLE net_log_table;"));
    vdb_close(h);
    vlist_work w = {};
    log_capture cap;
    EXPECT_EQ(vlist_load(l, &w), -1);
    EXPECT_EQ(w.failed, 1);
    EXPECT_STREQ(w.error, "sqlite3_exec error: no such table: net_log_table");
    EXPECT_TRUE(cap.has("sqlite3_exec error: no such table: net_log_table"));
    vlist_close(l);
}

// Under a maximum item count a large table is read from where the kept
// rows begin: the newest rows only, with their table positions as indexes.
TEST_F(vlist_limits_test, MaximumLoadsOnlyTheNewestRows)
{
    db_.add_rows(0, 1000);
    open_list();
    vlist_set_max_items(l_, 100);
    vlist_work w = {};
    EXPECT_EQ(vlist_load(l_, &w), 0);
    EXPECT_EQ(w.rows.load(), 99u); // the newest rows only were read
    EXPECT_EQ(w.progress.load(), 100u);
    EXPECT_EQ(vlist_get_item_count(l_), 99);
    EXPECT_EQ(l_->deleted.load(), 0u);
    EXPECT_EQ(vlist_text(l_, 0, 0), "901");
    EXPECT_EQ(vlist_text(l_, 0, 18), "message 901");
    EXPECT_EQ(vlist_text(l_, 98, 0), "999");
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
    // new rows push the oldest out
    db_.add_rows(1000, 1010);
    tail();
    int64_t n = vlist_get_item_count(l_);
    EXPECT_LT(n, 100);
    EXPECT_EQ(vlist_text(l_, n - 1, 0), "1009");
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
}

// Under maxima around the table's size a load keeps the newest max - 1
// rows, or every row when they fit, from its first index on.
TEST_F(vlist_limits_test, MaximumAroundTheTableSize)
{
    db_.add_rows(0, 1000);
    struct {
        uint64_t max;
        int64_t kept;
    } cases[] = {{999, 998}, {1000, 999}, {1001, 1000}, {1002, 1000}, {100000, 1000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max);
        open_list();
        vlist_set_max_items(l_, c.max);
        load();
        ASSERT_EQ(vlist_get_item_count(l_), c.kept);
        EXPECT_EQ(vlist_text(l_, 0, 0), std::to_string(1000 - c.kept));
        EXPECT_EQ(vlist_text(l_, c.kept - 1, 0), "999");
        EXPECT_EQ(l_->deleted.load(), 0u);
    }
}

/* Deletes the rows with after < id <= upto from the store at path, as
 * another program would. */
static bool delete_ids(const std::string &path, int after, int upto)
{
    sqlite3 *db = NULL;
    std::string sql = "DELETE FROM net_log_table WHERE id > " + std::to_string(after) +
                      " AND id <= " + std::to_string(upto);
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), NULL, NULL, NULL) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

/* A load of list l on a thread of its own: its work record, its result
 * once done. Its end opens the count gate, so that a load held at its
 * count (count_gate.h) ends after a failed assertion too. */
struct loader {
    vlist_work w = {};
    int r = -2;
    std::atomic<bool> done{false};
    std::thread t;
    explicit loader(vlist *l)
    {
        t = std::thread([this, l] {
            r = vlist_load(l, &w);
            done = true;
        });
    }
    void join()
    {
        if (t.joinable())
            t.join();
    }
    ~loader()
    {
        g_count_go = true;
        join();
    }
};

/* A second list of the store at path keeping max items, or NULL. */
vlist *open_second(const std::string &path, uint64_t max)
{
    verr_info err = {};
    vlist *l = vlist_open(path.c_str(), &err);
    EXPECT_NE(l, nullptr) << err.text;
    if (l)
        vlist_set_max_items(l, max);
    return l;
}

// A load that leaves older rows out shows its first rows before the rows
// before them are counted (a count reads the whole table): they get their
// indexes from the row ids at first, and once counted, before the load
// returns, the indexes are the rows' table positions, also in a table
// that rows were deleted from (whose row ids then tell too many).
TEST_F(vlist_limits_test, FirstRowsComeBeforeTheCount)
{
    db_.add_rows(0, 1000);
    ASSERT_TRUE(delete_ids(db_.path(), 10, 20));
    open_list();
    vlist_set_max_items(l_, 100);
    g_counting = false;
    g_count_go = false;
    vlist_sqlite_set_load_hook(slow_count);
    loader a(l_);
    EXPECT_TRUE(wait_until([] { return g_counting.load(); }));
    // counting: the rows are there, indexed as the row ids tell
    EXPECT_EQ(vlist_get_item_count(l_), 99);
    EXPECT_EQ(vlist_text(l_, 0, 18), "message 901");
    EXPECT_EQ(vlist_text(l_, 0, 0), "901");
    g_count_go = true;
    a.join();
    vlist_sqlite_set_load_hook(NULL);
    EXPECT_EQ(a.r, 0);
    EXPECT_EQ(a.w.failed, 0);
    // counted: 10 rows fewer before them
    EXPECT_EQ(vlist_get_item_count(l_), 99);
    EXPECT_EQ(vlist_text(l_, 0, 18), "message 901");
    EXPECT_EQ(vlist_text(l_, 0, 0), "891");
    EXPECT_EQ(vlist_text(l_, 98, 0), "989");
    db_.add_rows(1000, 1001);
    EXPECT_EQ(tail(), 0);
    EXPECT_EQ(vlist_text(l_, vlist_get_item_count(l_) - 1, 0), "990");
    EXPECT_EQ(vlist_text(l_, vlist_get_item_count(l_) - 1, 18), "message 1000");

    // a second list of the store loading soon after counts only the rows
    // between the first count's bound and its own first row
    vlist *second = open_second(db_.path(), 50);
    ASSERT_NE(second, nullptr);
    {
        log_capture cap;
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
        vlist_work w2 = {};
        EXPECT_EQ(vlist_load(second, &w2), 0);
        EXPECT_FALSE(cap.has(COUNT_GATE_WHOLE_SQL)) << cap.text();
        EXPECT_TRUE(cap.has(COUNT_GATE_BETWEEN_SQL)) << cap.text();
    }
    EXPECT_EQ(vlist_get_item_count(second), 49);
    EXPECT_EQ(vlist_text(second, 0, 18), "message 952");
    EXPECT_EQ(vlist_text(second, 0, 0), "942");
    vlist_close(second);
}

// While one list counts the store (held inside its count, as a count of
// a store whose pages are not cached runs for minutes), another list's
// load waits for that count; its stop request ends the wait: the load
// returns, stopped and not failed, while the count goes on.
TEST_F(vlist_limits_test, StopEndsALoadWaitingForAnotherListsCount)
{
    db_.add_rows(0, 1000);
    open_list();
    vlist_set_max_items(l_, 100);
    count_hold_reset();
    vlist_sqlite_set_load_hook(hold_count);
    loader a(l_);
    ASSERT_TRUE(wait_until([] { return g_count_held.load(); }));
    vlist *second = open_second(db_.path(), 50);
    ASSERT_NE(second, nullptr);
    {
        log_capture cap;
        loader b(second);
        EXPECT_TRUE(wait_until([&] { return g_at_count.load() == second; }));
        b.w.req_stop = 1;
        EXPECT_TRUE(wait_until([&] { return b.done.load(); }, COUNT_GATE_WAIT_MS))
            << "the stopped load waited";
        // the first list still counts
        EXPECT_TRUE(g_count_held && !g_count_left);
        g_count_go = true;  // a load that waited on anyway ends with the count
        b.join();
        EXPECT_EQ(b.r, 0);
        EXPECT_EQ(b.w.failed, 0);
        EXPECT_FALSE(cap.has("sqlite3_exec error")) << cap.text();
    }
    a.join();
    vlist_sqlite_set_load_hook(NULL);
    EXPECT_EQ(a.r, 0);
    EXPECT_EQ(a.w.failed, 0);
    EXPECT_EQ(vlist_text(l_, 0, 0), "901");
    vlist_close(second);
}

// A count interrupted inside its statement (vlist_sqlite_interrupt) ends
// a load whose stop request is set as a stopped one: nothing failed,
// nothing logged, no further statement. Without a stop request the
// interrupt fails the load. Either way the count is not kept: the next
// list of the store counts the table itself.
TEST_F(vlist_limits_test, InterruptEndsTheCountARunningLoadHolds)
{
    db_.add_rows(0, 1000);
    vlist_sqlite_interrupt(NULL);  // nothing
    struct {
        bool stop;
        int r;
        uint8_t failed;
        const char *error;
    } cases[] = {{true, 0, 0, ""}, {false, -1, 1, "sqlite3_exec error: interrupted"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stop ? "stopped" : "not stopped");
        open_list();
        vlist_set_max_items(l_, 100);
        count_hold_reset();
        vlist_sqlite_set_load_hook(hold_count);
        log_capture cap;
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
        {
            loader a(l_);
            ASSERT_TRUE(wait_until([] { return g_count_held.load(); }));
            if (c.stop)
                a.w.req_stop = 1;
            vlist_sqlite_interrupt(l_);
            EXPECT_TRUE(wait_until([&] { return a.done.load(); }, COUNT_GATE_WAIT_MS))
                << "the count went on";
            g_count_go = true;
            a.join();
            vlist_sqlite_set_load_hook(NULL);
            EXPECT_EQ(a.r, c.r);
            EXPECT_EQ(a.w.failed, c.failed);
            EXPECT_STREQ(a.w.error, c.error);
        }
        EXPECT_EQ(cap.has("sqlite3_exec error"), !c.stop) << cap.text();
        EXPECT_FALSE(cap.has(COUNT_GATE_BETWEEN_SQL))
            << cap.text();
        EXPECT_EQ(vlist_get_item_count(l_), 99);
    }
    vlist *second = open_second(db_.path(), 50);
    ASSERT_NE(second, nullptr);
    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
    vlist_work w = {};
    EXPECT_EQ(vlist_load(second, &w), 0);
    EXPECT_TRUE(cap.has(COUNT_GATE_WHOLE_SQL)) << cap.text();
    EXPECT_EQ(vlist_text(second, 0, 0), "951");
    vlist_close(second);
}

// Rows deleted among the newest: the newest rows are still found from the
// table's end, and their indexes are their table positions.
TEST_F(vlist_limits_test, NewestRowsWithDeletionsAmongThem)
{
    db_.add_rows(0, 1000);
    ASSERT_TRUE(delete_ids(db_.path(), 950, 960));
    open_list();
    vlist_set_max_items(l_, 100);
    vlist_work w = {};
    EXPECT_EQ(vlist_load(l_, &w), 0);
    EXPECT_EQ(w.failed, 0);
    EXPECT_EQ(vlist_get_item_count(l_), 99);
    EXPECT_EQ(vlist_text(l_, 0, 18), "message 891");
    EXPECT_EQ(vlist_text(l_, 0, 0), "891");
    EXPECT_EQ(vlist_text(l_, 98, 18), "message 999");
    EXPECT_EQ(vlist_text(l_, 98, 0), "989");
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
}

// A maximum lowered while the load runs (another list took its share of
// the budget): the load skips the rows the maximum would delete again and
// ends with the newest rows, indexed by their table positions.
int g_batches;
void lower_before_second_batch(vlist *l, int step)
{
    if (step == VLIST_SQLITE_HOOK_BATCH && ++g_batches == 2)
        vlist_set_max_items(l, 1000);
}

TEST_F(vlist_limits_test, LoadSkipsWhatALoweredMaximumWouldDelete)
{
    const int kRows = 30000;  // four batches
    db_.add_rows(0, kRows);
    open_list();
    g_batches = 0;
    vlist_sqlite_set_load_hook(lower_before_second_batch);
    vlist_work w = {};
    int r = vlist_load(l_, &w);
    vlist_sqlite_set_load_hook(NULL);
    EXPECT_EQ(r, 0);
    EXPECT_LT(w.rows.load(), (uint64_t)kRows - 8000);
    int64_t n = vlist_get_item_count(l_);
    EXPECT_GE(n, 700);
    EXPECT_LT(n, 1000);
    EXPECT_EQ(vlist_text(l_, n - 1, 0), std::to_string(kRows - 1));
    EXPECT_EQ(vlist_text(l_, 0, 0), std::to_string(kRows - n));
    EXPECT_EQ(vlist_text(l_, 0, 18), "message " + std::to_string(kRows - n));
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
}

// A maximum lowered and then raised again during the load (a list took
// its share and closed): the rows read before the skip go with it, so the
// list ends with the newest rows alone, contiguous, not with the store's
// first rows in front of them.
void lower_then_raise(vlist *l, int step)
{
    if (step != VLIST_SQLITE_HOOK_BATCH)
        return;
    if (++g_batches == 2)
        vlist_set_max_items(l, 20000);
    else if (g_batches == 3)
        vlist_set_max_items(l, 0);
}

TEST_F(vlist_limits_test, RowsReadBeforeASkipGoWithIt)
{
    const int kRows = 50000;
    db_.add_rows(0, kRows);
    open_list();
    g_batches = 0;
    vlist_sqlite_set_load_hook(lower_then_raise);
    vlist_work w = {};
    int r = vlist_load(l_, &w);
    vlist_sqlite_set_load_hook(NULL);
    EXPECT_EQ(r, 0);
    EXPECT_GE(g_batches, 3);
    int64_t n = vlist_get_item_count(l_);
    EXPECT_EQ(n, 19999);
    EXPECT_EQ(vlist_text(l_, n - 1, 0), std::to_string(kRows - 1));
    EXPECT_EQ(vlist_text(l_, 0, 0), std::to_string(kRows - n));
    EXPECT_EQ(vlist_text(l_, 0, 18), "message " + std::to_string(kRows - n));
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
}

// Lowered limits trim at once and give the memory back; the byte limit
// then holds the list below it as rows come.
TEST_F(vlist_limits_test, LoweredLimitsTrimAtOnce)
{
    db_.add_rows(0, 3000);
    open_list();
    load();
    uint64_t full = vlist_get_mem_bytes(l_);
    EXPECT_GT(full, 3000u * 28);

    EXPECT_EQ(vlist_set_max_items(l_, 1000), 0);
    EXPECT_EQ(vlist_get_all_count(l_), 999);
    EXPECT_EQ(l_->deleted.load(), 2001u);
    EXPECT_EQ(vlist_text(l_, 0, 0), "2001");
    EXPECT_LT(vlist_get_mem_bytes(l_), full);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
    vlist_set_max_items(l_, 0);

    uint64_t limit = vlist_get_mem_bytes(l_) / 2;
    EXPECT_EQ(vlist_set_max_bytes(l_, limit), 0);
    EXPECT_LT(vlist_get_mem_bytes(l_), limit);
    int64_t kept = vlist_get_all_count(l_);
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 999);
    EXPECT_EQ(vlist_text(l_, kept - 1, 0), "2999");
    EXPECT_EQ(vlist_reports_mismatch(l_), "");

    db_.add_rows(3000, 4000);
    for (int i = 0; i < 6; i++)
        tail();
    int64_t n = vlist_get_item_count(l_);
    ASSERT_GT(n, 0);
    EXPECT_EQ(vlist_text(l_, n - 1, 0), "3999");
    EXPECT_LT(n, 1000);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
    EXPECT_EQ(vlist_trim(l_), 0u); // nothing more to do
}

// A limit lowered while the list is busy (its loader or a filter pass
// holds the work lock) does not wait for the list's work: the holder trims
// as it lets go, before it can add anything more. So a caller can lower
// the limits of many busy lists in turn.
TEST_F(vlist_limits_test, LoweredLimitWaitsForNoBusyList)
{
    db_.add_rows(0, 3000);
    open_list();
    load();
    uint64_t full = vlist_get_mem_bytes(l_);
    vlist_work_lock(l_);
    std::atomic<bool> set{false};
    std::thread setter([&] {
        vlist_set_max_items(l_, 1000);
        vlist_set_max_bytes(l_, full);
        set = true;
    });
    EXPECT_TRUE(wait_until([&] { return set.load(); }, 10000)) << "the setter waited";
    EXPECT_EQ(vlist_get_all_count(l_), 3000); // the holder's items stay meanwhile
    EXPECT_EQ(vlist_get_max_items(l_), 1000u);
    vlist_work_unlock(l_);
    setter.join();
    EXPECT_EQ(vlist_get_all_count(l_), 999);
    EXPECT_EQ(l_->deleted.load(), 2001u);
    EXPECT_EQ(vlist_text(l_, 0, 0), "2001");
    EXPECT_LT(vlist_get_mem_bytes(l_), full);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
    EXPECT_EQ(vlist_trim(l_), 0u);
}

// A deletion tells the follower that its visible indexes shifted, once,
// whichever thread ran it: a trim for a lowered limit that comes between
// two tails, or while one runs, is handed to the next tail, never cleared
// by it unseen.
TEST_F(vlist_limits_test, TrimBetweenTailsIsToldByTheNextTail)
{
    db_.add_rows(0, 300);
    open_list();
    load();
    vlist_work w = {};
    tail(&w);
    EXPECT_EQ(w.deleted_flag, 0);

    // no tail runs: trimmed at once, here, to below the limit, so the
    // tail itself has nothing to delete
    vlist_set_max_bytes(l_, vlist_get_mem_bytes(l_) / 2);
    EXPECT_LT(vlist_get_all_count(l_), 300);
    tail(&w);
    EXPECT_EQ(w.deleted_flag, 1);
    tail(&w);
    EXPECT_EQ(w.deleted_flag, 0) << "one deletion, told once";

    // the same with the trim and the tails on two threads: after each
    // tail, a deletion counted after it returned is told by the next one
    vlist_set_max_bytes(l_, 0);
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (uint64_t i = 0; i < 400 && !done; i++) {
            db_.add(vlist_row(300 + (int)i));
            vlist_set_max_items(l_, 60 + i % 40);
            vlist_set_max_items(l_, 0);
        }
        done = true;
    });
    uint64_t seen = l_->deleted;
    int missed = 0;
    while (!done) {
        tail(&w);
        uint64_t now = l_->deleted;
        // a deletion after the tail's hand-over but before this read is
        // the next tail's to tell; one before the hand-over is this one's
        if (now > seen && !w.deleted_flag) {
            vlist_work next = {};
            tail(&next);
            missed += next.deleted_flag ? 0 : 1;
            now = l_->deleted;
        }
        seen = now;
    }
    setter.join();
    tail(&w);
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(vlist_reports_mismatch(l_), "");
}

// A tail that finds the list with room under its maximum deletes nothing
// and holds no reader up: it never waits for a reader's hold of the list
// (a reader that then waited for the list's work would wait for good).
TEST_F(vlist_limits_test, TailWithRoomWaitsForNoReader)
{
    db_.add_rows(0, 40);
    open_list();
    vlist_set_max_items(l_, 1000);
    load();
    rwmutex_lock_read(l_->lock);
    std::atomic<bool> done{false};
    std::thread t([&] {
        tail();
        done = true;
    });
    bool finished = wait_until([&] { return done.load(); }, 10000);
    rwmutex_unlock_read(l_->lock);
    t.join();
    EXPECT_TRUE(finished) << "the tail waited for the reader";
    EXPECT_EQ(vlist_get_all_count(l_), 40);
}

// The list's byte count is what its blocks take of the allocator: their
// sizes, and the header of those counted as they lie (os_malloc_footprint;
// each row's small driver record is counted by its size alone). A load
// adds as many bytes to both, and closing gives every byte back.
TEST_F(vlist_limits_test, BytesAreWhatTheAllocatorHolds)
{
    db_.add_rows(0, 2000);
    open_list();
    os_malloc_stat s0, s1, s2;
    uint64_t b0 = vlist_get_mem_bytes(l_);
    os_malloc_stat_get(&s0);
    load();
    os_malloc_stat_get(&s1);
    uint64_t b1 = vlist_get_mem_bytes(l_);
    int64_t alloc = (int64_t)(s1.malloc_bytes - s0.malloc_bytes);
    int64_t headers = 16 * (int64_t)(s1.malloc_count - s0.malloc_count);
    int64_t counted = (int64_t)(b1 - b0);
    EXPECT_GT(counted, 2000 * 28);
    EXPECT_GE(counted, alloc - 256) << alloc << " " << counted;
    EXPECT_LE(counted, alloc + headers + 256) << alloc << " " << counted;
    vlist_reset(l_);
    os_malloc_stat_get(&s2);
    int64_t freed = (int64_t)(s1.malloc_bytes - s2.malloc_bytes);
    int64_t uncounted = (int64_t)(b1 - vlist_get_mem_bytes(l_));
    EXPECT_GE(uncounted, freed - 256);
    EXPECT_LE(uncounted, freed + 16 * (int64_t)(s1.malloc_count - s2.malloc_count) + 256);
}

} // namespace
