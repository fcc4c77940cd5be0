/* Tests of the SQLite driver reading a store while it is written: a load
 * reads the rows up to the newest one of its start and ends however fast
 * rows come, every row read once; and readers that load and follow the
 * store without a pause leave its writer moments to start its
 * write-ahead log again, so the log stays bounded while they read and its
 * file is cut back after. Sizes are asserted, never times. */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "libvlist/vlist_fixture.h"
#include "libvlist/vlist_sqlite.h"

namespace {

constexpr uint64_t kKeep = 256 << 10; /* the copier's journal_size_limit */
constexpr uint64_t kBound = 1 << 20;  /* readers step aside past this log */

/* A second writer of a store, written as the daemon's writer writes it:
 * through the write-ahead log, which its own commits copy back every 32
 * pages and whose file is cut back to kKeep when the log starts again. A
 * commit copies the newest rows once more. */
class copier {
public:
    explicit copier(const std::string &path) : path_(path)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK)
            return;
        std::string sql = "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; "
                          "PRAGMA wal_autocheckpoint=32; PRAGMA busy_timeout=10000; "
                          "PRAGMA journal_size_limit=" + std::to_string(kKeep) + ";";
        sqlite3_stmt *st = NULL;
        if (sqlite3_exec(db_, sql.c_str(), NULL, NULL, NULL) != SQLITE_OK ||
            sqlite3_prepare_v2(db_, "PRAGMA table_info(net_log_table)", -1, &st, NULL) != SQLITE_OK)
            return;
        std::string cols;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string c = (const char *)sqlite3_column_text(st, 1);
            if (c != "id")
                cols += (cols.empty() ? "" : ",") + c;
        }
        sqlite3_finalize(st);
        cols_ = cols;
    }
    ~copier() { sqlite3_close(db_); }
    bool ok() const { return !cols_.empty(); }

    /* Copies the newest n rows in one transaction. */
    bool add(int n)
    {
        std::string sql = "INSERT INTO net_log_table (" + cols_ + ") SELECT " + cols_ +
                          " FROM net_log_table WHERE rowid > (SELECT max(rowid) FROM net_log_table) - " +
                          std::to_string(n) + " ORDER BY rowid";
        return sqlite3_exec(db_, sql.c_str(), NULL, NULL, NULL) == SQLITE_OK;
    }

    int64_t rows()
    {
        sqlite3_stmt *st = NULL;
        int64_t n = -1;
        if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM net_log_table", -1, &st, NULL) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    }

    uint64_t wal_bytes() const
    {
        struct stat sb;
        return stat((path_ + "-wal").c_str(), &sb) == 0 ? (uint64_t)sb.st_size : 0;
    }

private:
    std::string path_;
    sqlite3 *db_ = NULL;
    std::string cols_;
};

class VlistWal : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(db_.ok());
        add_drv(vlist_region_file().c_str());
        db_.add_rows(0, 1000);
        ASSERT_TRUE(c_.ok());
        for (int i = 0; i < 9; i++)
            ASSERT_TRUE(c_.add(1000));
        vlist_sqlite_set_wal_bound(kBound);
    }
    void TearDown() override { vlist_sqlite_set_wal_bound(0); }

    vlist *open_list()
    {
        verr_info err = {};
        vlist *l = vlist_open(db_.path().c_str(), &err);
        EXPECT_NE(l, nullptr) << verr_msg(&err);
        return l;
    }

    /* Tails l until a tail comes back short: every stored row read. */
    static void follow(vlist *l)
    {
        vlist_work w = {};
        while (vlist_tail(l, &w) == 0 && w.rows == VLIST_SQLITE_TAIL_ROWS)
            ;
    }

    /* Every row of the store is in l once, in order: its items are as many
     * as the rows and indexed 0.. without a gap. */
    void expect_whole(vlist *l)
    {
        int64_t n = vlist_get_item_count(l);
        EXPECT_EQ(n, c_.rows());
        EXPECT_EQ(vlist_text(l, 0, 0), "0");
        EXPECT_EQ(vlist_text(l, n - 1, 0), std::to_string(n - 1));
    }

    vlist_db db_;
    copier c_{db_.path()};
};

/* The pace before every statement of the load stores more rows than a
 * statement reads. */
copier *g_copier;
int g_paced;
void add_more(void *)
{
    if (g_paced++ < 40)
        g_copier->add(VLIST_SQLITE_LOAD_ROWS + 1000);
}

// Rows come faster than the load reads them: the load still ends, with the
// rows up to the newest one of its start, read once each; the tails bring
// the rest.
TEST_F(VlistWal, ALoadEndsWhileRowsComeFasterThanItReads)
{
    vlist *l = open_list();
    ASSERT_NE(l, nullptr);
    int64_t at_start = c_.rows();
    g_copier = &c_;
    g_paced = 0;
    vlist_work w = {};
    w.pace = add_more;
    EXPECT_EQ(vlist_load(l, &w), 0);
    EXPECT_EQ(w.failed, 0) << w.error;
    EXPECT_GT(g_paced, 1);
    EXPECT_EQ((int64_t)w.rows.load(), at_start);
    EXPECT_EQ(vlist_get_item_count(l), at_start);
    EXPECT_EQ(vlist_text(l, at_start - 1, 0), std::to_string(at_start - 1));
    EXPECT_GT(c_.rows(), at_start);
    follow(l);
    expect_whole(l);
    EXPECT_EQ(vlist_reports_mismatch(l), "");
    vlist_close(l);
}

/* The pace between a load's statements: a writer stores a batch, while
 * no statement of the reader is open, until it has stored 400; the log's
 * largest size is kept. */
int g_batches;
uint64_t g_top;
void write_between(void *)
{
    if (g_batches >= 400)
        return;
    g_batches++;
    EXPECT_TRUE(g_copier->add(500));
    g_top = std::max(g_top, g_copier->wal_bytes());
}

// A reader loads the store again and again while a writer stores rows
// between its statements, as fast as it can: the reader holds no read
// between them, so the writer's log starts again and stays near its
// kept size (one long read would pin it and the log would grow with every
// batch); once the reader is gone the writer's next commit cuts its file
// back. The writer runs on the reader's pace, so no machine's speed
// changes what is asserted.
TEST_F(VlistWal, TheLogStaysBoundedWhileAReaderLoadsAgainAndAgain)
{
    g_copier = &c_;
    g_batches = 0;
    g_top = 0;
    int loads = 0;
    /* about 40 MiB through the log, many times the bound */
    while (g_batches < 400) {
        vlist *l = open_list();
        ASSERT_NE(l, nullptr);
        vlist_work w = {};
        w.pace = write_between;
        EXPECT_EQ(vlist_load(l, &w), 0);
        EXPECT_EQ(w.failed, 0) << w.error;
        loads++;
        vlist_close(l);
    }
    EXPECT_GT(loads, 1);
    EXPECT_LT(g_top, 6 * kBound);
    /* the first commit copies back what the last reads held, the next
     * starts the log again and cuts its file */
    ASSERT_TRUE(c_.add(10));
    ASSERT_TRUE(c_.add(10));
    EXPECT_LE(c_.wal_bytes(), kKeep);

    vlist *l = open_list();
    ASSERT_NE(l, nullptr);
    vlist_work w = {};
    EXPECT_EQ(vlist_load(l, &w), 0);
    follow(l);
    expect_whole(l);
    vlist_close(l);
}

} // namespace
