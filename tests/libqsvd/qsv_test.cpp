/* Tests of the data sessions on databases written by the daemon's writer:
 * opening by alias (with and without a filter, and the refusals), the
 * column and item texts, following rows added after the open, filter
 * changes one pass at a time, filter texts with "include" refused, the
 * memory budget that all lists share, and closing sessions whose loads
 * count the store or wait for its count. */
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/count_gate.h"
#include "common/emulator.h"
#include "common/log_capture.h"
#include "common/wait_until.h"
#include "libpal/env/rwmutex.h"
#include "libpal/qexpr/qscript.h"
#include "libpal/string/str_base64.h"
#include "libqsvd/qsv.h"
#include "qsv_fixture.h"

namespace {

/* A fake intake for the brake: behind while g_behind is set; every look
 * is counted. */
std::atomic<bool> g_behind{false};
std::atomic<uint64_t> g_brake_looks{0};
int fake_intake_behind(void)
{
    g_brake_looks++;
    return g_behind.load();
}
struct brake_on {
    brake_on() { qsv_set_brake(fake_intake_behind); }
    ~brake_on()
    {
        g_behind = false;
        qsv_set_brake(NULL);
    }
};

class QsvData : public qsv_fixture {
protected:
    qsv_data *open(const std::string &path, std::string *why = NULL)
    {
        return open_session(path, why);
    }
    /* Waits until the session is loaded (the first load or a filter pass). */
    bool wait_loaded(qsv_data *d)
    {
        wait_until([&] { return qsv_get_loaded(d) != 0; });
        return qsv_get_loaded(d) == 1;
    }
    int64_t count(qsv_data *d)
    {
        char out[32] = "", msg[QSV_FAIL_SIZE];
        qsv_get_item_count(d, out, sizeof(out), msg);
        return atoll(out);
    }
    /* Waits until the session sees n items; the last count. */
    int64_t wait_count(qsv_data *d, int64_t n)
    {
        int64_t got = 0;
        wait_until([&] { return (got = count(d)) == n; });
        return got;
    }
    std::string item_info(qsv_data *d, const char *arg)
    {
        uint64_t len = 0;
        const char *t = qsv_get_item_info(d, arg, &len);
        return t ? std::string(t, len) : "<null>";
    }
    /* Every session of lists loads and sees all rows. */
    void expect_whole(const std::vector<qsv_data *> &lists, int64_t rows)
    {
        for (qsv_data *d : lists) {
            EXPECT_TRUE(wait_loaded(d));
            EXPECT_EQ(wait_count(d, rows), rows);
        }
    }
    static void close_all(const std::vector<qsv_data *> &lists)
    {
        for (qsv_data *d : lists)
            qsv_close(d);
    }
    /* Adds rows to the store and opens a session whose load is then held
     * inside its count of the store (count_gate.h): into *held. */
    void open_held_in_count(int rows, qsv_data **held)
    {
        db_.add_rows(0, rows);
        count_hold_reset();
        vlist_sqlite_set_load_hook(hold_count);
        *held = open("main");
        ASSERT_NE(*held, nullptr);
        ASSERT_TRUE(wait_until([] { return g_count_held.load(); }));
    }
    /* Opens a session while the fake intake is behind (a brake_on in
     * force) and waits until its load pauses for the brake: into *d. */
    void open_braked(qsv_data **d)
    {
        g_behind = true;
        uint64_t pauses = qsv_brake_pauses();
        *d = open("main");
        ASSERT_NE(*d, nullptr);
        ASSERT_TRUE(wait_until([&] { return qsv_brake_pauses() > pauses; }));
    }
};

TEST_F(QsvData, ColumnAndItemTextsAndFollowing)
{
    db_.add_rows(0, 12);
    d_ = open("main");
    ASSERT_NE(d_, nullptr);
    ASSERT_TRUE(wait_loaded(d_));
    EXPECT_EQ(wait_count(d_, 12), 12);

    const char *cols = qsv_get_column_info(d_);
    EXPECT_EQ(std::string(cols),
              "COLUMN_INFO\n\ncol_info\nindex\ttime\tlevel\tip\taddr\tuid\tname\tos\tarch\tbtime\t"
              "app_name\tapp_ver\tapp_stime\tpid\ttid\ttid_name\ttag\tfunc\tmsg\n"
              "I\tT\tS\tS\tS\tI\tS\tS\tS\tT\tS\tS\tT\tI\tI\tS\tS\tS\tM\n"
              "60\t212\t52\t132\t132\t132\t132\t68\t44\t156\t92\t68\t156\t52\t52\t132\t44\t84\t1292\n"
              "\nreport_info\ntime\tlevel\tip\taddr\tuid\tname\tos\tarch\tapp_name\tapp_ver\tpid\t"
              "tid\ttid_name\ttag\tfunc\tmsg\n\notype_info\n2\n");

    char ready[16];
    memset(ready, 'x', sizeof(ready));
    char msg[QSV_FAIL_SIZE];
    EXPECT_EQ(qsv_get_ready(d_, ready, sizeof(ready), msg), 0) << msg;
    EXPECT_STREQ(ready, "1");

    /* Empty selections: no rows, none past the end, none before the start. */
    const std::string head = std::string("ITEM_INFO\n\nitem_data\n") + '\0';
    for (const char *arg : {"5 0", "12 3", "100 1", "-5 3", "-1 1", "", "x y", "3 -2"})
        EXPECT_EQ(item_info(d_, arg), head) << arg;

    /* Two rows: 19 fields each, the message as base64 of its text with
     * its NUL. */
    std::string two = item_info(d_, "10 5");
    ASSERT_EQ(two.back(), '\0');
    two.pop_back();
    ASSERT_EQ(two.rfind("ITEM_INFO\n\nitem_data\n", 0), 0u);
    std::vector<std::string> lines = split(two.substr(21), '\n');
    ASSERT_EQ(lines.size(), 3u) << two;
    EXPECT_EQ(lines[2], "");
    char b64[64];
    for (int k = 0; k < 2; k++) {
        std::vector<std::string> f = split(lines[k], '\t');
        ASSERT_EQ(f.size(), 19u) << lines[k];
        std::string msg = "message " + std::to_string(10 + k);
        ASSERT_GT(str_base64_encode_str(msg.c_str(), b64, sizeof(b64)), 0);
        EXPECT_EQ(f[18], b64);
        EXPECT_EQ(f[2], k == 0 ? "INFO" : "ERROR") << lines[k];
    }

    /* An answer that would outgrow a reply body is not built. */
    qsv_out_max = (uint32_t)(two.size() + 2);
    EXPECT_NE(item_info(d_, "10 2"), "<null>");
    EXPECT_EQ(item_info(d_, "9 3"), "<null>");
    EXPECT_EQ(item_info(d_, "0 2000000000"), "<null>");
    qsv_out_max = QSV_OUT_MAX;

    /* Rows stored after the open appear while the session follows. */
    db_.add_rows(12, 20);
    EXPECT_EQ(wait_count(d_, 20), 20);
}

TEST_F(QsvData, OpenWithFilterAndRefusals)
{
    db_.add_rows(0, 10);
    std::string why;
    d_ = open("main?filt=level%20%3D%3D%20INFO", &why);
    ASSERT_NE(d_, nullptr) << why;
    ASSERT_TRUE(wait_loaded(d_));
    EXPECT_EQ(wait_count(d_, 5), 5);

    struct {
        std::string path, why;
    } cases[] = {
        {"nope", "[nope] does not exist"},
        {"nope?filt=level%20%3D%3D%20INFO", "[nope] does not exist"},
        {"main?filt=level%20%3F%3F%20INFO", ""},
        {"main?filt=%40include%20%2Fdev%2Fzero", "include [/dev/zero] is not allowed"},
        {"main?filt=" + std::string(QSV_FILTER_MAX + 1, 'a'), "filter text is too long"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(open(c.path, &why), nullptr) << c.path;
        if (!c.why.empty())
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        else
            EXPECT_FALSE(why.empty());
    }
}

TEST_F(QsvData, SetFilterOnePassAtATimeAndIncludesRefused)
{
    db_.add_rows(0, 40);
    d_ = open("main");
    ASSERT_NE(d_, nullptr);
    ASSERT_TRUE(wait_loaded(d_));
    ASSERT_EQ(wait_count(d_, 40), 40);

    char msg[QSCRIPT_ERR_SIZE];
    /* A reader holds the list: the pass cannot publish its result and end
     * meanwhile. The flag drops at once, so a second request cannot start
     * a second pass. */
    rwmutex_lock_read(d_->list->lock);
    EXPECT_EQ(qsv_set_filter(d_, "level == INFO\n", msg), 0) << msg;
    EXPECT_EQ(qsv_set_filter(d_, "level == ERROR\n", msg), -1);
    EXPECT_STREQ(msg, "Please wait for the job to finish");
    EXPECT_EQ(qsv_get_loaded(d_), 0);
    rwmutex_unlock_read(d_->list->lock);
    ASSERT_TRUE(wait_loaded(d_));
    EXPECT_EQ(count(d_), 20);

    /* Refused texts leave the filter in force. */
    tmp_dir dir;
    ASSERT_TRUE(dir.write("rules.conf", "level == ERROR\n"));
    std::string inc = "@include " + dir.path("rules.conf") + "\n";
    const std::string too_long = "tag == " + std::string(QSV_FILTER_MAX, 'x') + "\n";
    struct {
        const char *rules, *why;
    } refused[] = {
        {inc.c_str(), "is not allowed"},
        {"@include /dev/zero\n", "include [/dev/zero] is not allowed"},
        {"level ?? INFO\n", ""},
        {too_long.c_str(), "filter text is too long"},
    };
    for (const auto &c : refused) {
        EXPECT_NE(qsv_set_filter(d_, c.rules, msg), 0) << c.rules;
        EXPECT_NE(strstr(msg, c.why), nullptr) << msg;
        EXPECT_EQ(qsv_get_loaded(d_), 1);
        EXPECT_EQ(count(d_), 20);
    }

    /* An empty text lets every item through again. */
    ASSERT_EQ(qsv_set_filter(d_, "", msg), 0) << msg;
    ASSERT_TRUE(wait_loaded(d_));
    EXPECT_EQ(count(d_), 40);
}

/* Closing right after the open, and right after a filter change, stops
 * the threads before the list goes (sanitizer builds see any use after
 * free). */
TEST_F(QsvData, CloseStopsOpenerAndFilterPass)
{
    db_.add_rows(0, 200);
    for (int i = 0; i < 3; i++) {
        qsv_data *d = open("main");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(qsv_close(d), 0);
    }
    qsv_data *d = open("main");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(wait_loaded(d));
    char msg[QSCRIPT_ERR_SIZE];
    ASSERT_EQ(qsv_set_filter(d, "tag == t1\n", msg), 0) << msg;
    EXPECT_EQ(qsv_close(d), 0);
    EXPECT_EQ(qsv_close(NULL), 0);
}

/* The list memory budget in force for one test. */
struct budget_mb {
    explicit budget_mb(uint32_t mb) : old(qsv_get_list_memory_mb()) { qsv_set_list_memory_mb(mb); }
    ~budget_mb() { qsv_set_list_memory_mb(old); }
    uint32_t old;
};

/* The "index" text of visible row i (the row's place in the table). */
int64_t first_index(const std::string &info)
{
    const std::string head = "ITEM_INFO\n\nitem_data\n";
    if (info.rfind(head, 0) != 0 || info.size() <= head.size() + 1)
        return -1;
    return atoll(info.c_str() + head.size());
}

TEST_F(QsvData, MemoryBudgetKeepsTheNewestRowsAndRefusesAListThatDoesNotFit)
{
    budget_mb budget(1); /* one list of at most 1 MiB */
    const int rows = 12000;  /* well over what 1 MiB holds */
    db_.add_rows(0, rows);
    d_ = open("main");
    ASSERT_NE(d_, nullptr);
    ASSERT_TRUE(wait_loaded(d_));
    int64_t n = count(d_);
    EXPECT_GT(n, 1000);
    EXPECT_LT(n, rows);
    EXPECT_LE(vlist_get_mem_bytes(d_->list), 1u << 20);
    /* the newest rows are the ones kept, and all of them are counted */
    EXPECT_EQ(first_index(item_info(d_, "0 1")), rows - n);
    EXPECT_EQ(first_index(item_info(d_, (std::to_string(n - 1) + " 1").c_str())), rows - 1);

    /* no room for a second list: refused with a text naming the budget */
    std::string why;
    verr_info err = {};
    qsv_data *second = qsv_open("main", &err);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(err.code, QSV_ERR_BUDGET);
    EXPECT_NE(std::string(verr_msg(&err)).find("list_memory_mb=1"), std::string::npos)
        << verr_msg(&err);
    EXPECT_EQ(qsv_list_count(), 1u);

    /* a closed list gives its share back */
    qsv_close(d_);
    d_ = open("main", &why);
    EXPECT_NE(d_, nullptr) << why;
    EXPECT_EQ(qsv_list_count(), 1u);
}

/* The budget is shared anew at every open: a list already open gives up
 * what its new share does not hold, at once, or, while its loader (or a
 * filter pass) holds it, as that lets go of it: an open waits for no
 * list's work. */
TEST_F(QsvData, MemoryBudgetIsSharedAnewAtEveryOpen)
{
    budget_mb budget(2); /* two lists of 1 MiB, or one of 2 MiB */
    db_.add_rows(0, 12000);
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "the first list busy" : "the first list idle");
        d_ = open("main");
        ASSERT_NE(d_, nullptr);
        ASSERT_TRUE(wait_loaded(d_));
        uint64_t alone = vlist_get_mem_bytes(d_->list);
        EXPECT_GT(alone, 1u << 20); /* it holds more than half of the budget */
        EXPECT_LE(alone, 2u << 20);

        if (busy)
            vlist_work_lock(d_->list); /* as while its loader adds rows */
        std::atomic<qsv_data *> second{nullptr};
        std::atomic<bool> returned{false};
        std::thread opener([&] {
            second = open("main");
            returned = true;
        });
        EXPECT_TRUE(wait_until([&] { return returned.load(); }, 10000)) << "the open waited";
        if (busy) {
            EXPECT_EQ(vlist_get_mem_bytes(d_->list), alone); /* the holder's rows stay */
            vlist_work_unlock(d_->list);
        }
        opener.join();
        ASSERT_NE(second.load(), nullptr);
        EXPECT_TRUE(wait_loaded(second));
        /* the first gave up what the second now holds */
        EXPECT_LE(vlist_get_mem_bytes(d_->list), 1u << 20);
        EXPECT_LE(vlist_get_mem_bytes(second.load()->list), 1u << 20);
        EXPECT_LE(qsv_list_bytes(), 2u << 20);
        EXPECT_EQ(open("main"), nullptr); /* a third does not fit */
        qsv_close(second);
        qsv_close(d_);
        d_ = NULL;
    }
}

/* The budget a region gives is the largest whose own region fits it, so a
 * plan that hands the lists a region never gives them a budget that
 * outgrows it; a budget's region gives that budget back. */
TEST(QsvRegion, TheBudgetForARegionIsTheLargestThatFitsIt)
{
    const uint64_t MiB = 1 << 20;
    const struct {
        uint64_t bytes;
        uint32_t mb;
    } rows[] = {
        {0, 0},
        {MiB * 3 / 2 - 1, 0},
        {MiB * 3 / 2, 1},
        {3 * MiB, 2},
        {78 * MiB + 5, 52},
        {384 * MiB, 256},
        {1536 * MiB - 1, 1023},
        {UINT64_MAX, UINT32_MAX}, /* more than any budget */
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.bytes);
        uint32_t mb = qsv_region_budget_mb(r.bytes);
        EXPECT_EQ(mb, r.mb);
        if (mb == UINT32_MAX)
            continue;
        EXPECT_LE(qsv_region_bytes(mb), r.bytes);
        EXPECT_GT(qsv_region_bytes(mb + 1), r.bytes);
        EXPECT_EQ(qsv_region_budget_mb(qsv_region_bytes(mb)), mb);
    }
}

/* qsv_close(d) on a thread of its own; closed once it has returned. Its
 * end opens the count gate, so that a close that waits for a load held
 * at its count (count_gate.h) ends after a failed assertion too. */
struct closer {
    std::atomic<bool> closed{false};
    std::thread t;
    explicit closer(qsv_data *d)
    {
        t = std::thread([this, d] {
            qsv_close(d);
            closed = true;
        });
    }
    ~closer()
    {
        g_count_go = true;
        t.join();
    }
};

/* More rows than a list holds under a 2 MiB budget, alone or beside
 * another: each load leaves rows out and counts them. */
const int kCountedRows = 16000;

/* Two sessions on a store whose count of the whole table takes long (its
 * pages not cached): the first one's load is held inside its count, the
 * second one's load waits for that count. Closing the second ends it
 * while the count goes on, and its place in the list memory budget is
 * free at once: a new session is admitted. */
TEST_F(QsvData, CloseEndsALoadWaitingForTheStoresCount)
{
    budget_mb budget(2); /* room for two lists */
    ASSERT_NO_FATAL_FAILURE(open_held_in_count(kCountedRows, &d_));
    ASSERT_EQ(g_held.load(), d_->list);
    qsv_data *waiting = open("main");
    ASSERT_NE(waiting, nullptr);
    ASSERT_TRUE(wait_until([&] { return g_at_count.load() == waiting->list; }));
    EXPECT_EQ(open("main"), nullptr); /* no room for a third */
    {
        log_capture cap;
        closer c(waiting);
        EXPECT_TRUE(wait_until([&] { return c.closed.load(); }, COUNT_GATE_WAIT_MS))
            << "the close waited";
        /* the first list still counts */
        EXPECT_TRUE(g_count_held && !g_count_left);
        EXPECT_EQ(qsv_list_count(), 1u);
        qsv_data *next = open("main");
        EXPECT_NE(next, nullptr);
        EXPECT_FALSE(g_count_left);
        qsv_close(next); /* waiting for the count too */
        EXPECT_FALSE(g_count_left);
        EXPECT_FALSE(cap.has("load failed")) << cap.text();
    }
    g_count_go = true;
    EXPECT_TRUE(wait_loaded(d_));
    vlist_sqlite_set_load_hook(NULL);
    char msg[QSV_FAIL_SIZE], out[16];
    EXPECT_EQ(qsv_get_ready(d_, out, sizeof(out), msg), 0) << msg;
    /* the newest rows, indexed by their places in the table */
    int64_t n = count(d_);
    EXPECT_EQ(first_index(item_info(d_, "0 1")), kCountedRows - n);
}

/* A session closed while its load counts the store: the count gives no
 * row until it has read the whole table, so the close interrupts it. The
 * session ends with nothing logged as a failure, and the interrupted count
 * is not taken for one: the next session counts the store itself. */
TEST_F(QsvData, CloseInterruptsTheCountItsLoadRuns)
{
    budget_mb budget(2);
    qsv_data *counting = NULL;
    ASSERT_NO_FATAL_FAILURE(open_held_in_count(kCountedRows, &counting));
    {
        log_capture cap;
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
        closer c(counting);
        EXPECT_TRUE(wait_until([&] { return c.closed.load(); }, COUNT_GATE_WAIT_MS))
            << "the close waited";
        EXPECT_FALSE(cap.has("load failed")) << cap.text();
        EXPECT_FALSE(cap.has("sqlite3_exec error")) << cap.text();
        /* the load ended in its count: no statement after it */
        EXPECT_FALSE(cap.has(COUNT_GATE_BETWEEN_SQL))
            << cap.text();
    }
    EXPECT_EQ(qsv_list_count(), 0u);
    vlist_sqlite_set_load_hook(NULL);
    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
    d_ = open("main");
    ASSERT_NE(d_, nullptr);
    EXPECT_TRUE(wait_loaded(d_));
    EXPECT_TRUE(cap.has(COUNT_GATE_WHOLE_SQL)) << cap.text();
    int64_t n = count(d_);
    EXPECT_EQ(first_index(item_info(d_, "0 1")), kCountedRows - n);
}

/* While the intake is behind the load pauses between rows, reading no
 * row however often it looks again; once the intake has caught up it
 * reads every row. */
TEST_F(QsvData, TheBrakeHoldsALoadWhileTheIntakeIsBehind)
{
    const int rows = 5000;
    db_.add_rows(0, rows);
    brake_on brake;
    ASSERT_NO_FATAL_FAILURE(open_braked(&d_));
    uint64_t held = d_->work.w.rows.load();
    uint64_t looks = g_brake_looks.load();
    ASSERT_TRUE(wait_until([&] { return g_brake_looks.load() > looks + 5; }));
    EXPECT_EQ(d_->work.w.rows.load(), held);
    EXPECT_LT(held, (uint64_t)rows);
    EXPECT_EQ(qsv_get_loaded(d_), 0);
    g_behind = false;
    EXPECT_TRUE(wait_loaded(d_));
    EXPECT_EQ(wait_count(d_, rows), rows);
}

/* The loaders' slots, for the test below: a hook inside each statement
 * of rows counts the readers inside at once (the most in g_inside_max)
 * and holds the first one there while g_rows_hold is set. */
std::atomic<int> g_inside{0}, g_inside_max{0};
std::atomic<bool> g_rows_hold{false}, g_rows_hold_all{false};
std::atomic<vlist *> g_rows_held{nullptr};
void count_inside(vlist *l, int step)
{
    if (step != VLIST_SQLITE_HOOK_ROWS)
        return;
    int n = ++g_inside, most = g_inside_max.load();
    while (n > most && !g_inside_max.compare_exchange_weak(most, n)) {
    }
    vlist *none = nullptr;
    if (g_rows_hold_all) {
        while (g_rows_hold_all)
            usleep(1000);
    } else if (g_rows_hold && g_rows_held.compare_exchange_strong(none, l)) {
        while (g_rows_hold)
            usleep(1000);
    } else {
        usleep(2000); /* room for another reader to come in beside it, were it let */
    }
    --g_inside;
}
/* n slots and count_inside for a test's scope, its counts and holds
 * cleared; at the end every hold is let go (no reader stays held after a
 * failed assertion) and the slots are unbounded again. */
struct turns_watched {
    explicit turns_watched(uint32_t n)
    {
        qsv_set_loader_slots(n);
        g_inside = 0;
        g_inside_max = 0;
        g_rows_held = nullptr;
        g_rows_hold = false;
        g_rows_hold_all = false;
        vlist_sqlite_set_load_hook(count_inside);
    }
    ~turns_watched()
    {
        g_rows_hold = false;
        g_rows_hold_all = false;
        vlist_sqlite_set_load_hook(NULL);
        qsv_set_loader_slots(0);
    }
};

/* With one slot, lists that load at once run their statements one at a
 * time and every list still loads every row; a list waiting its turn is
 * closed at once, however long the slot's holder keeps it. */
TEST_F(QsvData, LoadersTakeTurnsForTheirSlotAndACloseEndsAWait)
{
    const int rows = 3 * VLIST_SQLITE_LOAD_ROWS + 100;
    db_.add_rows(0, rows);
    turns_watched turns(1);
    g_rows_hold = true;
    d_ = open("main");
    ASSERT_NE(d_, nullptr);
    ASSERT_TRUE(wait_until([] { return g_rows_held.load() != nullptr; }));

    /* the open waits its turn (for a bound: the holder keeps the slot),
     * then the new list's loader waits in line */
    uint64_t waits = qsv_slot_waits();
    qsv_data *waiting = open("main");
    ASSERT_NE(waiting, nullptr);
    EXPECT_TRUE(wait_until([&] { return qsv_slot_waits() >= waits + 2; }));
    EXPECT_EQ(waiting->work.w.rows.load(), 0u);
    qsv_close(waiting); /* returns while the holder keeps the slot */
    EXPECT_TRUE(g_rows_hold.load());

    std::vector<qsv_data *> more;
    for (int i = 0; i < 3; i++) {
        more.push_back(open("main"));
        ASSERT_NE(more.back(), nullptr);
    }
    g_rows_hold = false;
    expect_whole(more, rows);
    expect_whole({d_}, rows);
    EXPECT_EQ(g_inside_max.load(), 1);
    close_all(more);
}

/* A bound lowered while its slots are held is kept once they come back:
 * the slots given back over it are not handed on. */
TEST_F(QsvData, ALoweredBoundHoldsOnceItsSlotsComeBack)
{
    const int rows = 2 * VLIST_SQLITE_LOAD_ROWS + 100;
    db_.add_rows(0, rows);
    turns_watched turns(2);
    g_rows_hold_all = true;
    std::vector<qsv_data *> lists;
    for (int i = 0; i < 2; i++)
        lists.push_back(open("main"));
    ASSERT_TRUE(wait_until([] { return g_inside.load() == 2; }));
    qsv_set_loader_slots(1);
    uint64_t waits = qsv_slot_waits();
    for (int i = 0; i < 2; i++)
        lists.push_back(open("main"));
    /* the two opens waited their bounded turns, then their loaders wait */
    EXPECT_TRUE(wait_until([&] { return qsv_slot_waits() >= waits + 4; }));
    g_inside_max = 0;
    g_rows_hold_all = false;
    for (qsv_data *d : lists)
        ASSERT_NE(d, nullptr);
    expect_whole(lists, rows);
    EXPECT_EQ(g_inside_max.load(), 1);
    close_all(lists);
}

/* The stop of the readers reaches a load wherever it is: held by the
 * brake, or inside a statement (a count of the store that gives no row
 * for minutes), which it interrupts. Every reader ends within the bound,
 * no line says one was left, the loads cut short are not answered as
 * loaded, and no session opens after it. */
TEST_F(QsvData, TheStopEndsReadersHeldByTheBrakeOrInsideAStatement)
{
    budget_mb budget(2);
    qsv_data *counting = NULL;
    ASSERT_NO_FATAL_FAILURE(open_held_in_count(kCountedRows, &counting));
    brake_on brake;
    ASSERT_NO_FATAL_FAILURE(open_braked(&d_));
    {
        log_capture cap;
        EXPECT_EQ(qsv_stop_readers(COUNT_GATE_WAIT_MS), 0u);
        EXPECT_TRUE(g_count_left && !g_count_go) << "the count was interrupted";
        EXPECT_TRUE(qsv_get_state(counting) == QSV_ENDED && qsv_get_state(d_) == QSV_ENDED);
        /* loads cut short are not answered as loaded while their sessions end */
        char out[16] = "", msg[QSV_FAIL_SIZE];
        EXPECT_EQ(qsv_get_ready(counting, out, sizeof(out), msg), 0) << msg;
        EXPECT_STREQ(out, "0");
        EXPECT_EQ(qsv_get_ready(d_, out, sizeof(out), msg), 0) << msg;
        EXPECT_STREQ(out, "0");
        EXPECT_FALSE(cap.has("had not ended")) << cap.text();
        EXPECT_FALSE(cap.has("load failed")) << cap.text();
        std::string why;
        EXPECT_EQ(open("main", &why), nullptr);
        EXPECT_EQ(why, "the daemon is stopping");
    }
    qsv_close(counting);
    g_count_go = true;
    vlist_sqlite_set_load_hook(NULL);
}

/* The stop of a loaded session's readers leaves its answers as they were
 * (GET_READY "1", its items) and starts no reader after it: SET_FILTER is
 * refused. */
TEST_F(QsvData, TheStopKeepsALoadedSessionsAnswersAndStartsNoFilterPass)
{
    db_.add_rows(0, 40);
    d_ = open("main");
    ASSERT_NE(d_, nullptr);
    ASSERT_TRUE(wait_loaded(d_));
    ASSERT_EQ(wait_count(d_, 40), 40);
    EXPECT_EQ(qsv_stop_readers(COUNT_GATE_WAIT_MS), 0u);
    EXPECT_EQ(qsv_get_state(d_), QSV_ENDED);
    char out[16] = "", msg[QSCRIPT_ERR_SIZE];
    EXPECT_EQ(qsv_get_ready(d_, out, sizeof(out), msg), 0) << msg;
    EXPECT_STREQ(out, "1");
    EXPECT_EQ(qsv_set_filter(d_, "level == INFO\n", msg), -1);
    EXPECT_STREQ(msg, "Please wait for the job to finish");
    EXPECT_EQ(d_->filter, nullptr);
    EXPECT_EQ(count(d_), 40);
}

/* A reader that does not end (held where no stop reaches it) holds the
 * stop no longer than its bound: a line says what was left, and closing
 * its session returns at once, leaving the list to the reader, which
 * ends later on its own; the library's end then frees it. */
TEST_F(QsvData, TheStopsWaitIsBoundedAndLeavesAReaderThatDoesNotEnd)
{
    budget_mb budget(2);
    db_.add_rows(0, kCountedRows);
    g_counting = false;
    g_count_go = false;
    vlist_sqlite_set_load_hook(slow_count);
    qsv_data *held = open("main");
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(wait_until([] { return g_counting.load(); }));
    {
        log_capture cap;
        EXPECT_EQ(qsv_stop_readers(100), 1u);
        EXPECT_TRUE(cap.has("1 of 1 list readers had not ended 100 ms after the stop: their "
                            "lists are left to the process's end"))
            << cap.text();
        closer c(held);
        EXPECT_TRUE(wait_until([&] { return c.closed.load(); }, COUNT_GATE_WAIT_MS))
            << "the close waited";
        EXPECT_FALSE(g_count_go) << "the reader was still held";
        EXPECT_EQ(qsv_list_count(), 0u);
    }
    /* the list is left, not freed: the reader ends on it */
    EXPECT_TRUE(wait_until([&] { return qsv_get_state(held) == QSV_ENDED; }));
    vlist_sqlite_set_load_hook(NULL);
}

/* A process that ends without the library's end (exit() from another
 * thread, a fuzzing driver) still ends after a session has started the
 * worker that gives memory back: nothing it waits on is destroyed by the
 * static destructors. A hang ends the child with SIGALRM. */
TEST_F(QsvData, ExitWithoutTheLibrarysEndStillEnds)
{
    GTEST_FLAG_SET(death_test_style, fresh_child_death_test_style());
    budget_mb budget(2);
    db_.add_rows(0, 100);
    EXPECT_EXIT(
        {
            alarm(20);
            qsv_data *d = open("main");
            if (d == NULL || !wait_loaded(d))
                _exit(2);
            qsv_close(d);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}

/* A large answer's builder is given back afterwards; the next answers are
 * the same. */
TEST_F(QsvData, LargeAnswerBuildersAreGivenBack)
{
    db_.add_rows(0, 6000);
    d_ = open("main");
    ASSERT_NE(d_, nullptr);
    ASSERT_TRUE(wait_loaded(d_));
    ASSERT_EQ(wait_count(d_, 6000), 6000);
    std::string all = item_info(d_, "0 6000");
    ASSERT_GT(all.size(), 1u << 20);
    EXPECT_GT(d_->item_info->cap, 1u << 20);
    qsv_trim(d_, 1u << 20);
    EXPECT_LE(d_->item_info->cap, 1u << 20);
    EXPECT_EQ(item_info(d_, "0 6000"), all);
    std::string few = item_info(d_, "10 3");
    qsv_trim(d_, 1u << 20);
    EXPECT_EQ(item_info(d_, "10 3"), few);
}

}  // namespace
