/* Tests of what a data session claims about its list: following keeps up
 * with rows stored faster than one tail batch a second; a load or tail
 * that stops short (a driver's failure, rows it could not keep, an SQL
 * error) is answered as a failure by GET_READY and ITEM_COUNT, in the
 * session and on the wire, and never as a whole list; every ITEM_INFO row
 * is one item while filter passes and deletions by the maximum run. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sqlite3.h"

#include "common/count_gate.h"
#include "common/log_capture.h"
#include "common/qsvp_client.h"
#include "common/thread_sched.h"
#include "common/wait_until.h"
#include "libnet/sock_event.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/memory.h"
#include "libpal/qexpr/qscript.h"
#include "libpal/string/str_base64.h"
#include "libqsvd/qsv.h"
#include "libqsvd/qsvd.h"
#include "libvlist/vlist_fixture.h"
#include "qsv_fixture.h"
#include "libvlist/vlist_sqlite.h"

namespace {

/* The bound of the test's own waiting loops: that of wait_until. */
const int64_t kDeadlineMs = WAIT_UNTIL_MS;

/* The output of an ioctl reply: its "data" unpacked (LZ4) to "olen"
 * bytes; {0xEE} when that fails. */
qsvp::bytes output_of(const qsvp::reply &r)
{
    const qsvp::field *f = r.get("data");
    qsvp::bytes out;
    if (!f || r.i32("olen") < 0 || !qsvp::lz4_unpack(f->value, (size_t)r.i32("olen"), out))
        out.assign(1, 0xEE);
    return out;
}

/* Row n with n in every column that carries text of its own. */
db_log_rec numbered_row(int n)
{
    db_log_rec r = vlist_row(n);
    snprintf(r.hostname, sizeof(r.hostname), "h%d", n);
    r.tid = (uint32_t)n;
    snprintf(r.tid_name, sizeof(r.tid_name), "n%d", n);
    snprintf(r.tag, sizeof(r.tag), "t%d", n);
    snprintf(r.func, sizeof(r.func), "f%d", n);
    snprintf(r.msg, sizeof(r.msg), "m%d", n);
    return r;
}

/* The rows a reader of the store at path sees (-1 when it cannot read
 * now: the writer may hold it a moment). */
int64_t visible_rows(const std::string &path)
{
    sqlite3 *db = NULL;
    sqlite3_stmt *st = NULL;
    int64_t n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK &&
        sqlite3_busy_timeout(db, 1000) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM net_log_table", -1, &st, NULL) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

/* Stores rows [from, to) through the writer's ring into the store at path
 * and waits until a reader sees them: the writer counts a row when it
 * inserts it, before its transaction commits. */
bool store_rows(const std::string &path, int from, int to)
{
    int64_t seen = -1;
    if (!wait_until([&] { return (seen = visible_rows(path)) >= 0; }))
        return false;
    int64_t want = seen + (to - from);
    for (int i = from; i < to; i++) {
        db_log_rec r = numbered_row(i);
        if (db_insert_log_rbuf(&r, 1) != 0)
            return false;
    }
    return wait_until([&] { return visible_rows(path) >= want; });
}

/* Empty when the ITEM_INFO row is one item (every numbered column holds
 * the same n), else what differs. */
std::string row_mismatch(const std::string &line)
{
    std::vector<std::string> f = split(line, '\t');
    if (f.size() != 19)
        return "fields: " + line;
    const std::string n = f[0];
    char b64[64];
    std::string msg = "m" + n;
    if (str_base64_encode_str(msg.c_str(), b64, sizeof(b64)) < 0)
        return "base64";
    struct {
        int col;
        std::string want;
    } cols[] = {{6, "h" + n}, {14, n}, {15, "n" + n}, {16, "t" + n}, {17, "f" + n}, {18, b64}};
    for (const auto &c : cols)
        if (f[c.col] != c.want)
            return "column " + std::to_string(c.col) + " [" + f[c.col] + "] in row " + n;
    return "";
}

class QsvWhole : public qsv_fixture {
protected:
    qsv_data *open(const char *path = "main")
    {
        std::string why;
        qsv_data *d = open_session(path, &why);
        EXPECT_NE(d, nullptr) << why;
        return d;
    }
    /* ITEM_COUNT: the count, or -1 with the reason in *why. */
    int64_t count(std::string *why = NULL)
    {
        char out[32] = "", msg[QSV_FAIL_SIZE] = "";
        int ret = qsv_get_item_count(d_, out, sizeof(out), msg);
        if (why)
            *why = msg;
        return ret == 0 ? atoll(out) : -1;
    }
    /* GET_READY: the flag text, or "" with the reason in *why. */
    std::string ready(std::string *why = NULL)
    {
        char out[16] = "", msg[QSV_FAIL_SIZE] = "";
        int ret = qsv_get_ready(d_, out, sizeof(out), msg);
        if (why)
            *why = msg;
        return ret == 0 ? out : "";
    }
};

/* 8,000 rows stored at once after the load are 40 tail batches: the
 * opener reads them all in its next round instead of one batch a second.
 * Rounds are counted, not time: the whole list is there within the two
 * rounds after the rows were stored. */
TEST_F(QsvWhole, FollowingCatchesUpWithRowsStoredFasterThanABatchASecond)
{
    const int kRows = 8000;
    ASSERT_TRUE(store_rows(db_.path(), 0, 10));
    d_ = open();
    ASSERT_NE(d_, nullptr);
    ASSERT_TRUE(wait_until([&] { return qsv_get_loaded(d_) == 1 && count() == 10; }));

    ASSERT_TRUE(store_rows(db_.path(), 10, kRows));
    uint64_t r0 = d_->rounds;
    EXPECT_TRUE(wait_until([&] { return count() == kRows || d_->rounds > r0 + 2; }));
    EXPECT_EQ(count(), kRows) << "rounds " << d_->rounds - r0;
}

/* A session whose list cannot hold the whole table shows its newest rows
 * before the rows before them are counted (a count reads the whole
 * table): while a slow count runs (its test hook), ITEM_COUNT and
 * ITEM_INFO already answer and GET_READY says "0"; once counted, "1". */
TEST_F(QsvWhole, FirstItemsComeBeforeTheCount)
{
    const int kRows = 12000;  /* more than a 1 MiB share holds */
    ASSERT_TRUE(store_rows(db_.path(), 0, kRows));
    /* the session's share is taken as its load starts, so the small
     * budget stays for the whole test */
    struct budget_kept {
        uint32_t mb = qsv_get_list_memory_mb();
        ~budget_kept() { qsv_set_list_memory_mb(mb); }
    } kept;
    qsv_set_list_memory_mb(1);
    g_counting = false;
    g_count_go = false;
    vlist_sqlite_set_load_hook(slow_count);
    d_ = open();
    ASSERT_NE(d_, nullptr);
    EXPECT_TRUE(wait_until([&] { return g_counting.load(); }));
    int64_t first = count();
    EXPECT_GT(first, 0);
    EXPECT_LT(first, kRows);
    EXPECT_EQ(ready(), "0");
    uint64_t len = 0;
    const char *info = qsv_get_item_info(d_, "0 1", &len);
    ASSERT_NE(info, nullptr);
    std::vector<std::string> lines = split(info, '\n');
    ASSERT_GE(lines.size(), 4u) << info;
    EXPECT_EQ(row_mismatch(lines[3]), "");
    g_count_go = true;
    EXPECT_TRUE(wait_until([&] { return ready() == "1"; }));
    vlist_sqlite_set_load_hook(NULL);
    /* the newest rows, indexed by their places in the table */
    int64_t n = count();
    char text[64];
    ASSERT_EQ(vlist_get_item(d_->list, n - 1, 0, text, sizeof(text)), 0);
    EXPECT_STREQ(text, std::to_string(kRows - 1).c_str());
    ASSERT_EQ(vlist_get_item(d_->list, 0, 0, text, sizeof(text)), 0);
    EXPECT_STREQ(text, std::to_string(kRows - n).c_str());
}

/* The thread that ran the last load's batch. */
std::atomic<long> g_loader_tid{0};
void note_loader(vlist *, int step)
{
    if (step == VLIST_SQLITE_HOOK_BATCH)
        g_loader_tid = (long)syscall(SYS_gettid);
}

/* A session's opener reads at the process's own weight, so that a list
 * loads beside other work wherever the daemon runs (it yields to the
 * intake by the brake): it is neither lowered nor idle work. */
TEST_F(QsvWhole, OpenerReadsAtTheProcesssOwnWeight)
{
    ASSERT_TRUE(store_rows(db_.path(), 0, 10));
    g_loader_tid = 0;
    vlist_sqlite_set_load_hook(note_loader);
    d_ = open();
    ASSERT_NE(d_, nullptr);
    ASSERT_TRUE(wait_until([&] { return qsv_get_loaded(d_) == 1; }));
    vlist_sqlite_set_load_hook(NULL);
    const thread_sched self = thread_sched_of(getpid(), getpid());
    /* the opener follows the store until the session closes */
    const thread_sched opener = thread_sched_of(getpid(), g_loader_tid.load());
    ASSERT_TRUE(self.read && opener.read);
    EXPECT_EQ(opener.nice, self.nice);
    EXPECT_EQ(opener.policy, SCHED_OTHER);
}

/* A driver whose load or tail stops short on demand. */
struct fake_driver {
    std::atomic<int> lose{0};       /* the load reads this many rows it does not keep */
    std::atomic<int> load_fail{0};  /* the load reports a failure with load_error */
    const char *load_error = "";
    std::atomic<int> tail_fail{0};  /* tails fail with "database is locked" */
    vlist_drv table;
};
fake_driver g_fake;

int fake_load(vlist *l, vlist_work *w)
{
    int r = vlist_sqlite_drv()->load(l, w);
    w->rows += (uint64_t)g_fake.lose.load();
    if (g_fake.load_fail) {
        w->failed = 1;
        snprintf(w->error, sizeof(w->error), "%s", g_fake.load_error);
    }
    return r;
}

int fake_tail(vlist *l, vlist_work *w)
{
    if (g_fake.tail_fail) {
        w->failed = 1;
        snprintf(w->error, sizeof(w->error), "database is locked");
        return -1;
    }
    return vlist_sqlite_drv()->tail(l, w);
}

/* Loads that stop short, by the work record's failed flag or by rows read
 * and not kept: GET_READY and ITEM_COUNT fail with the reason, logged at
 * err, while the opener goes on following. Lost rows keep the failure for
 * good; a failure that lost nothing ends once a tail has read every
 * stored row. */
TEST_F(QsvWhole, LoadThatStopsShortIsNeverAnsweredAsWhole)
{
    struct {
        const char *what;
        int lose, fail;
        const char *error, *why;
        bool lasting;
    } cases[] = {
        {"allocation failure", 1, 1, "malloc failed", "load failed: malloc failed", true},
        {"rows not kept, no flag", 3, 0, "", "load failed: 3 rows could not be kept", true},
        {"SQL error, nothing lost", 0, 1, "database is locked", "database is locked", false},
    };
    ASSERT_TRUE(store_rows(db_.path(), 0, 50));
    int stored = 50;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log_capture cap;
        g_fake.table = *vlist_sqlite_drv();
        g_fake.table.load = fake_load;
        g_fake.table.tail = fake_tail;
        g_fake.lose = c.lose;
        g_fake.load_fail = c.fail;
        g_fake.load_error = c.error;
        /* Tails fail too until the failure has been seen. */
        g_fake.tail_fail = c.lasting ? 0 : 1;
        verr_info err = {};
        vlist *l = vlist_open(db_.path().c_str(), &err);
        ASSERT_NE(l, nullptr) << verr_msg(&err);
        l->driver = &g_fake.table;
        d_ = qsv_open_list(l, &err);
        ASSERT_NE(d_, nullptr) << verr_msg(&err);

        std::string why;
        ASSERT_TRUE(wait_until([&] { return qsv_get_loaded(d_) == 1 && d_->rounds > 0; }));
        EXPECT_EQ(ready(&why), "");
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(count(&why), -1);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_TRUE(cap.has(c.why));

        /* The opener goes on: new rows arrive, whatever is answered. */
        g_fake.tail_fail = 0;
        ASSERT_TRUE(store_rows(db_.path(), stored, stored + 5));
        stored += 5;
        EXPECT_TRUE(wait_until([&] { return vlist_get_item_count(d_->list) == stored; }));
        uint64_t r0 = d_->rounds;
        ASSERT_TRUE(wait_until([&] { return d_->rounds > r0 + 1; }));
        if (c.lasting) {
            EXPECT_EQ(count(&why), -1);
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        } else {
            EXPECT_EQ(ready(&why), "1") << why;
            EXPECT_EQ(count(&why), stored) << why;
        }
        qsv_close(d_);
        d_ = NULL;
    }
}

/* The real driver out of memory during the load (its test hook): the
 * session answers the failure, never the cut list as whole. */
TEST_F(QsvWhole, RealLoadOutOfMemoryIsAnsweredAsFailed)
{
    ASSERT_TRUE(store_rows(db_.path(), 0, 300));
    vlist_test_fail_all_after(120);
    d_ = open();
    vlist_test_fail_all_after(UINT64_MAX);
    ASSERT_NE(d_, nullptr);
    ASSERT_TRUE(wait_until([&] { return qsv_get_loaded(d_) == 1; }));
    /* the memory stays short, so the follow's tails fail as well: the
     * answer is the load's failure or a later tail's */
    std::string why;
    EXPECT_EQ(ready(&why), "");
    EXPECT_NE(why.find("failed: out of memory after"), std::string::npos) << why;
    EXPECT_EQ(count(&why), -1);
    EXPECT_NE(why.find("failed: out of memory after"), std::string::npos) << why;
    EXPECT_LE(vlist_get_all_count(d_->list), 120);
}

/* A real SQL error: the table goes away under a following session and
 * comes back. Meanwhile GET_READY and ITEM_COUNT fail with the tail's
 * reason; afterwards they answer as before, nothing having been lost. */
TEST_F(QsvWhole, TailFailureIsAnsweredWhileItLasts)
{
    ASSERT_TRUE(store_rows(db_.path(), 0, 20));
    d_ = open();
    ASSERT_NE(d_, nullptr);
    ASSERT_TRUE(wait_until([&] { return qsv_get_loaded(d_) == 1 && count() == 20; }));

    sqlite3 *db = NULL;
    ASSERT_EQ(sqlite3_open(db_.path().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE net_log_table RENAME TO away", NULL, NULL, NULL),
              SQLITE_OK);
    std::string why;
    EXPECT_TRUE(wait_until([&] { return count(&why) == -1; }));
    EXPECT_EQ(why.rfind("tail failed: ", 0), 0u) << why;
    EXPECT_EQ(ready(&why), "");
    EXPECT_EQ(why.rfind("tail failed: ", 0), 0u) << why;

    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE away RENAME TO net_log_table", NULL, NULL, NULL),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_TRUE(wait_until([&] { return count(&why) == 20; })) << why;
    EXPECT_EQ(ready(), "1");
}

/* Readers of ITEM_INFO against filter passes (two rule sets in turn, so
 * every visible index changes item) and deletions by the maximum (rows
 * stored in chunks while the list keeps at most 1,000): every row answered
 * is one item. */
TEST_F(QsvWhole, ItemInfoRowsAreWholeUnderFilterPassesAndDeletions)
{
    ASSERT_TRUE(store_rows(db_.path(), 0, 2000));
    d_ = open();
    ASSERT_NE(d_, nullptr);
    ASSERT_TRUE(wait_until([&] { return qsv_get_loaded(d_) == 1 && count() == 2000; }));
    vlist_set_max_items(d_->list, 1000);

    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread filter([&] {
        const char *rules[] = {"level == INFO\n", "level == ERROR\n"};
        char msg[QSCRIPT_ERR_SIZE];
        for (int i = 0; !stop; i++) {
            if (!wait_until([&] { return qsv_get_loaded(d_) == 1 || stop; }) || stop)
                break;
            if (qsv_set_filter(d_, rules[i % 2], msg) == 0)
                passes++;
        }
    });
    std::thread writer([&] {
        vlist *l = d_->list;
        for (int n = 2000; !stop && n < 40000; n += 500) {
            if (!store_rows(db_.path(), n, n + 500))
                break;
            /* the opener has taken the chunk in */
            wait_until([&] {
                return stop || vlist_get_all_count(l) + (int64_t)l->deleted.load() >= n + 500;
            });
        }
    });

    int64_t end = os_get_ms() + kDeadlineMs;
    uint64_t rows = 0, reads = 0;
    std::string bad;
    srand(7);
    while (bad.empty() && os_get_ms() < end &&
           (passes < 20 || d_->list->deleted < 3000 || reads < 200)) {
        char arg[64];
        snprintf(arg, sizeof(arg), "%d 100", rand() % 1000);
        uint64_t len = 0;
        const char *t = qsv_get_item_info(d_, arg, &len);
        ASSERT_NE(t, nullptr);
        std::vector<std::string> lines = split(std::string(t, len - 1), '\n');
        for (size_t i = 3; i + 1 < lines.size() && bad.empty(); i++, rows++)
            bad = row_mismatch(lines[i]);
        reads++;
    }
    stop = true;
    filter.join();
    writer.join();
    EXPECT_EQ(bad, "");
    EXPECT_GE(passes, 20);
    EXPECT_GE(d_->list->deleted.load(), 3000u);
    EXPECT_GT(rows, 0u);
}

/* On the wire: while the table is away, GET_READY and ITEM_COUNT replies
 * carry errno 1 with the reason and no output; then the same requests are
 * answered byte for byte as on any whole list. */
TEST(QsvWholeServer, FailureRepliesOnTheWire)
{
    /* the page size of output buffers, read before the writer runs */
    ASSERT_EQ(mem_init(), 0);
    vlist_db db;
    ASSERT_TRUE(db.ok());
    db.add_rows(0, 6);
    ASSERT_EQ(sock_env_init(), 0);
    qsvd_init();
    qsv_add_file("db", db.path().c_str());
    int port = qsvp::free_port();
    ASSERT_GT(port, 0);
    qsvd_conf.qsvp_server_addr = os_strdup("127.0.0.1");
    qsvd_conf.qsvp_server_port = (uint32_t)port;
    qsvd_conf.qsvp_server_user = os_strdup("viewer");
    qsvd_conf.qsvp_server_pwd = os_strdup("s3cret");
    ASSERT_EQ(qsvd_start_server(qsvd_conf.list_memory_mb, qsv_region_bytes(qsvd_conf.list_memory_mb)), 0);
    struct stop_server {
        ~stop_server()
        {
            qsvd_stop_server();
            qsvd_exit();
            sock_env_exit();
        }
    } stopper;

    qsvp::client c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_EQ(c.login("viewer", "s3cret"), 0);
    auto io = [](int64_t fd, int32_t cmd, int32_t olen) {
        return qsvp::body().i64("fd", fd).i32("cmd", cmd).bin("data", {0}).i32("olen", olen);
    };
    qsvp::reply r;
    ASSERT_EQ(c.call(qsvp::C_IOCTL, qsvp::body().i64("fd", 0).i32("cmd", QSV_IOCTL_PACK)
                                        .bin("data", {'l', 'z', '4', 0}).i32("olen", 0), r), 1);
    ASSERT_EQ(r.i32("errno"), 0);
    ASSERT_EQ(c.call(qsvp::C_OPEN, qsvp::body().str("path", "db"), r), 1);
    ASSERT_EQ(r.i32("errno"), 0) << r.str("errno_str");
    int64_t fd = r.i64("fd");
    /* Loaded and whole: the answers every client knows. */
    ASSERT_TRUE(wait_until([&] {
        return c.call(qsvp::C_IOCTL, io(fd, QSV_IOCTL_ITEM_COUNT, 8), r) == 1 &&
               r.i32("errno") == 0 && output_of(r) == qsvp::bytes({'6', 0, 0, 0, 0, 0, 0, 0});
    }));
    const std::string whole = r.str("errno_str") + "|" + std::to_string(r.i32("olen"));
    EXPECT_EQ(whole, "|8");

    sqlite3 *sq = NULL;
    ASSERT_EQ(sqlite3_open(db.path().c_str(), &sq), SQLITE_OK);
    sqlite3_busy_timeout(sq, 10000);
    ASSERT_EQ(sqlite3_exec(sq, "ALTER TABLE net_log_table RENAME TO away", NULL, NULL, NULL),
              SQLITE_OK);
    for (int32_t cmd : {QSV_IOCTL_ITEM_COUNT, QSV_IOCTL_GET_READY}) {
        SCOPED_TRACE(cmd);
        EXPECT_TRUE(wait_until([&] {
            return c.call(qsvp::C_IOCTL, io(fd, cmd, 8), r) == 1 && r.i32("errno") != 0;
        }));
        EXPECT_EQ(r.layout(), "errno:6,errno_str:4,olen:6,data:3");
        EXPECT_EQ(r.i32("errno"), 1);
        EXPECT_EQ(r.str("errno_str").rfind("tail failed: ", 0), 0u) << r.str("errno_str");
        EXPECT_EQ(r.i32("olen"), 0);
        EXPECT_TRUE(output_of(r).empty());
    }
    ASSERT_EQ(sqlite3_exec(sq, "ALTER TABLE away RENAME TO net_log_table", NULL, NULL, NULL),
              SQLITE_OK);
    sqlite3_close(sq);
    EXPECT_TRUE(wait_until([&] {
        return c.call(qsvp::C_IOCTL, io(fd, QSV_IOCTL_GET_READY, 4), r) == 1 &&
               r.i32("errno") == 0;
    }));
    EXPECT_EQ(output_of(r), qsvp::bytes({'1', 0, 0, 0}));
}

} // namespace
