/* db_intake.cpp -- the writer's intake (see db_intake.h).
 *
 * The event thread's side of the writer: the filter run on each record,
 * the hand-on into the ring and, while the ring is full, into the
 * backlog, the view of the writer's progress that the line on dropped
 * records is made from, and the door of a writer that is not running.
 * Each warn line keeps its interval in its own once-a-while record.
 */
#include "zlxd/db_intake.h"

#include <inttypes.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "liblog/log2.h"
#include "liblog/log_rate.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/rbuf.h"
#include "libpal/qexpr/qscript.h"
#include "zlxd/db_backlog.h"
#include "zlxd/db_int.h"

#define TAG "main"

#define DB_OFF_WARN_MS 60000u      /* a writer that is off warns at most this often */
#define DB_DROP_WARN_MS 60000u     /* ring drops are told at most this often */
#define DB_BACKLOG_KEEP (1u << 20) /* pages a drained backlog keeps for the next one */

/* The filter variables (their names and fields: the column table). */
#define DB_VARS 8

/* The filter variables by their place, NULL-terminated. */
static constexpr std::array<const char *, DB_VARS + 1> db_vars_of_cols(void)
{
    std::array<const char *, DB_VARS + 1> names{};
    for (const db_col &c : db_cols)
        if (c.var)
            names[(size_t)c.var_idx] = c.var;
    return names;
}
static constexpr std::array<const char *, DB_VARS + 1> db_var_names = db_vars_of_cols();
/* Each of the eight places is taken by exactly one column. */
static constexpr bool db_vars_complete(void)
{
    size_t n = 0;
    for (const db_col &c : db_cols)
        n += c.var != NULL;
    for (size_t i = 0; i < DB_VARS; i++)
        if (db_var_names[i] == NULL)
            return false;
    return n == DB_VARS;
}
static_assert(db_vars_complete(), "every filter variable has one column");

/* How long the writer had taken no record when the full ring dropped one,
 * in ms, and what it was doing meanwhile. */
typedef struct db_holdup {
    int64_t ms;        /* since it began to owe a take */
    int64_t lock_ms;   /* waiting for another connection's lock */
    int64_t commit_ms; /* committing (its lock waits not counted) */
} db_holdup;

/* What the intake borrows from the writer's start, and the filter's
 * typed variable slots. */
static struct {
    rbuf_stream *ring;
    qscript *filter;
    qexpr_value vars[DB_VARS];
} g_db_in;

/* Set when a start has left the writer off (the writer keeps the cause),
 * until the stop: the records dropped at the door are then counted and
 * reported. */
static std::atomic<uint32_t> g_db_off{0};
/* When a line on them may go out: at most once per DB_OFF_WARN_MS (unless
 * a test sets another interval). */
static log_rate g_db_off_log{.interval_ms = DB_OFF_WARN_MS};
/* Records that came after a stop was asked and found the ring full: they
 * are dropped, not the records queued before them. */
static std::atomic<uint64_t> g_db_stop_drops{0};
/* Set once a stop has been asked: nothing more joins the backlog. */
static std::atomic<uint32_t> g_db_no_wait{0};
/* The backlog (db_backlog.h): the event thread adds to it and the writer
 * moves its records into the ring when it finds the ring empty, both
 * under g_db_back_lock, so that they reach the ring in their order. Its count
 * is also kept in g_db_back_count, which only the event thread raises:
 * when that thread sees 0 the backlog is empty and stays so until it adds
 * to it, and its record may go straight into the ring. */
static std::mutex g_db_back_lock;
static db_backlog g_db_back;
static std::atomic<uint64_t> g_db_back_count{0};
/* The backlog's bound at the next start (DB_BACKLOG_MAX unless a test
 * sets another). */
static std::atomic<uint64_t> g_db_back_max{DB_BACKLOG_MAX};
/* The hand-on's view of the writer's progress; only the thread that
 * hands records on (the event thread) uses it. */
static struct {
    uint64_t reads;  /* the ring's read count when last looked at */
    int64_t since_ms; /* the writer has owed a take since then */
    uint64_t lock_us, commit_us; /* the writer's hold-up totals at since_ms */
    uint64_t drops;  /* records the full ring dropped since the last line on them */
    db_holdup held;  /* the hold-up of the last drop */
} g_db_room;
/* The ring-drop line: at most once a minute (DB_DROP_WARN_MS unless a
 * test sets it). */
static log_rate g_db_drop_rate{.interval_ms = DB_DROP_WARN_MS};

/* ---- the filter ------------------------------------------------------------ */

void db_filter_declare(qscript *filter)
{
    for (int i = 0; i < DB_VARS; i++) {
        g_db_in.vars[i].type = VAL_TYPE_STR;
        g_db_in.vars[i].value.str = "";
        g_db_in.vars[i].text = "";
        qscript_set_var(filter, db_var_names[i], &g_db_in.vars[i]);
    }
    qscript_set_var(filter, NULL, NULL);
}

const char *const *db_filter_var_names(void)
{
    return db_var_names.data();
}

/* Points the typed slots at the texts v (by variable) and sets the string
 * variables to the same texts, so every engine sees them. */
static void db_filter_vars_point(const char *const v[DB_VARS])
{
    for (int i = 0; i < DB_VARS; i++) {
        g_db_in.vars[i].value.str = v[i];
        g_db_in.vars[i].text = v[i];
    }
    qscript_set_vars(g_db_in.filter, db_var_names[0], v[0], db_var_names[1], v[1], db_var_names[2],
                     v[2], db_var_names[3], v[3], db_var_names[4], v[4], db_var_names[5], v[5],
                     db_var_names[6], v[6], db_var_names[7], v[7], (const char *)NULL);
}

/* 1 when the filter drops rec. A record of no known form is seen in the
 * log form. */
static int db_filter_drops(const db_rec_head *rec)
{
    static char result[QSCRIPT_ERR_SIZE];
    static const char *const none[DB_VARS] = {"", "", "", "", "", "", "", ""};
    int form = rec->type == DB_REC_KLOG ? DB_FORM_KLOG : DB_FORM_LOG;
    const char *v[DB_VARS];
    int64_t r;

    if (g_db_in.filter == NULL || !qscript_is_loaded(g_db_in.filter))
        return 0;
    for (const db_col &c : db_cols)
        if (c.var)
            v[c.var_idx] = (const char *)db_col_field(&c, rec, form);
    db_filter_vars_point(v);
    result[0] = '\0';
    r = qscript_run(g_db_in.filter, result);
    db_filter_vars_point(none);
    return r != 0;
}

/* ---- the writer's progress and the ring drops -------------------------------- */

/* The writer begins to owe a take at now (ms): the hold-up totals are
 * taken as they stand. */
static void db_room_owed(int64_t now)
{
    g_db_room.since_ms = now;
    g_db_room.lock_us = g_db_held.lock_us.load();
    g_db_room.commit_us = g_db_held.commit_us.load();
}

/* The writer's hold-up at now (ms): how long it has owed a take, and how
 * much of that it waited for a lock or committed (a running commit
 * counted so far). */
static db_holdup db_holdup_at(int64_t now)
{
    uint64_t lock = g_db_held.lock_us.load();
    uint64_t commit = g_db_held.commit_us.load();
    int64_t from = g_db_held.commit_from_us.load();
    db_holdup h;

    if (from != 0) {
        int64_t run = (int64_t)os_mono_us() - from - (int64_t)(lock - g_db_held.commit_lock_us.load());
        commit += run > 0 ? (uint64_t)run : 0;
    }
    h.ms = now - g_db_room.since_ms;
    h.lock_ms = (int64_t)(lock - g_db_room.lock_us) / 1000;
    h.commit_ms = (int64_t)(commit - g_db_room.commit_us) / 1000;
    return h;
}

/* The line on ring drops, once the writer takes again after a hold-up in
 * which the full ring dropped records: at most once a minute, with every
 * record dropped since the last line and the last hold-up's figures. */
static void db_drop_warn(int64_t now, bool force)
{
    const db_holdup *h = &g_db_room.held;
    int64_t other = h->ms - h->lock_ms - h->commit_ms;
    uint32_t since;
    const char *cause;

    if (!log_rate_take(&g_db_drop_rate, (uint64_t)now, &since) && !force)
        return;
    if (other < 0)
        other = 0;
    cause = h->lock_ms >= h->commit_ms && h->lock_ms >= other ? "waiting for a reader's lock"
            : h->commit_ms >= other                           ? "a slow commit"
                                                              : "no records taken";
    log_warn(TAG,
             "%" PRIu64 " records dropped by the full ring: the writer was held up %" PRId64
             " ms, most by %s (waiting for a reader's lock %" PRId64 " ms, a slow commit %" PRId64
             " ms, no records taken %" PRId64 " ms)\n",
             g_db_room.drops, h->ms, cause, h->lock_ms, h->commit_ms, other);
    g_db_room.drops = 0;
}

/* Looks whether the writer has taken records since the last look (rbuf
 * statistics st); if so it owes the next take from now on, and a hold-up
 * that dropped records has ended. */
static void db_room_look(const rbuf_stats *st, int64_t now)
{
    if (st->read_count == g_db_room.reads)
        return;
    g_db_room.reads = st->read_count;
    if (g_db_room.drops)
        db_drop_warn(now, false);
    db_room_owed(now);
}

/* ---- the hand-on --------------------------------------------------------------- */

/* Moves the oldest records of the backlog into the ring while it has
 * room. The caller holds g_db_back_lock. */
static void db_back_move(rbuf *rb)
{
    static uint8_t rec[DB_BACKLOG_REC_MAX];
    size_t n;

    while ((n = db_backlog_front(&g_db_back, rec)) != 0 &&
           rbuf_write_unless_full(rb, rec, (uint32_t)n) > 0) {
        db_backlog_pop(&g_db_back);
        g_db_back_count.store(g_db_back.count);
    }
}

uint64_t db_intake_refill(void)
{
    if (g_db_in.ring == NULL)
        return 0;
    std::lock_guard<std::mutex> lk(g_db_back_lock);
    uint64_t before = g_db_back.count;
    if (before)
        db_back_move(g_db_in.ring->rb);
    /* drained: what it took goes back to the system, from this thread,
     * which may wait for the process's mappings (the event thread must
     * not) */
    db_backlog_give_back(&g_db_back, DB_BACKLOG_KEEP);
    return before - g_db_back.count;
}

uint64_t db_intake_backlog_clear(void)
{
    std::lock_guard<std::mutex> lk(g_db_back_lock);
    uint64_t n = db_backlog_clear(&g_db_back);
    g_db_back_count.store(0);
    db_backlog_give_back(&g_db_back, 0);
    return n;
}

/* The full ring drops its oldest record for rec (size bytes), and what
 * held the writer up is noted for the line on drops. The result of
 * rbuf_write. */
static int db_ring_drop_oldest(rbuf *rb, const void *rec, uint32_t size)
{
    rbuf_stats st;
    int rc;

    rbuf_stat(rb, &st);
    db_room_look(&st, (int64_t)os_mono_ms());
    rc = rbuf_write(rb, rec, size);
    uint64_t drops = rbuf_get_drop_count(rb) - st.drop_count;
    if (drops) {
        g_db_room.drops += drops;
        g_db_room.held = db_holdup_at((int64_t)os_mono_ms());
    }
    return rc;
}

/* Queues rec (size bytes) behind the backlog (with wait, or when the
 * backlog holds records): rec joins the backlog, which only the writer
 * moves on into the ring (the event thread keeps its time for reading). A
 * backlog at its bound makes the ring drop its oldest record and take
 * the backlog's oldest. The caller holds g_db_back_lock. 0, or -1 when no
 * slot was had. */
static int db_back_put(rbuf *rb, const db_rec_head *rec, uint32_t size)
{
    static uint8_t oldest[DB_BACKLOG_REC_MAX];
    int rc;

    if (g_db_back.count == 0 && (rc = rbuf_write_unless_full(rb, rec, size)) != 0)
        return rc > 0 ? 0 : -1;
    if (g_db_no_wait.load()) {
        g_db_stop_drops++;
        return -1;
    }
    /* At the bound the oldest records of all go, one for one, until rec
     * fits: the ring drops its oldest for the backlog's oldest. */
    while ((rc = db_backlog_push(&g_db_back, rec, size)) == 0 && g_db_back.count > 0) {
        size_t n = db_backlog_front(&g_db_back, oldest);
        if (n == 0 || db_ring_drop_oldest(rb, oldest, (uint32_t)n) != 0)
            break;
        db_backlog_pop(&g_db_back);
    }
    g_db_back_count.store(g_db_back.count);
    if (rc == 0 && g_db_back.count == 0)
        return db_ring_drop_oldest(rb, rec, size); /* larger than the bound */
    return rc > 0 ? 0 : -1;
}

/* Queues rec (size bytes). A record goes into the ring while the backlog
 * is empty and the ring has room. Otherwise, with wait or while the
 * backlog holds records, it goes behind the backlog (db_back_put);
 * without wait a full ring drops its oldest record for it. Once a stop
 * has been asked, what the ring and the backlog hold stays for the stop's
 * drain: a record that finds the ring full or the backlog not empty is
 * dropped itself and counted. 0, or -1 when no slot was had. */
static int db_rbuf_put(const db_rec_head *rec, uint32_t size, int wait)
{
    rbuf *rb = g_db_in.ring->rb;
    rbuf_stats st;
    int rc;

    if (g_db_room.drops) {
        /* the line on them goes out once the writer takes again */
        rbuf_stat(rb, &st);
        db_room_look(&st, (int64_t)os_mono_ms());
    }
    if (g_db_back_count.load() == 0) {
        if (rb->pending.load() == 0)
            db_room_owed((int64_t)os_mono_ms());
        rc = rbuf_write_unless_full(rb, rec, size);
        if (rc != 0)
            return rc > 0 ? 0 : -1;
        if (!wait) {
            if (g_db_no_wait.load()) {
                g_db_stop_drops++;
                return -1;
            }
            return db_ring_drop_oldest(rb, rec, size);
        }
    }
    std::lock_guard<std::mutex> lk(g_db_back_lock);
    return db_back_put(rb, rec, size);
}

void db_off_drop(void)
{
    char cause[DB_OFF_CAUSE_SIZE];
    uint64_t n;
    uint32_t since;

    if (!g_db_off.load())
        return;
    n = db_count_off_drop();
    /* the line carries the whole count itself */
    if (!log_rate_take(&g_db_off_log, os_mono_ms(), &since))
        return;
    db_off_cause_get(cause, sizeof(cause));
    log_warn(TAG, "%" PRIu64 " records dropped unstored, the writer is off: %s\n", n, cause);
}

int db_insert_log_rbuf(const db_rec_head *rec, int wait)
{
    uint32_t size;
    int rc;

    if (rec == NULL)
        return 0;
    if (!g_db_ready.load()) {
        db_off_drop();
        return 0;
    }
    if (db_filter_drops(rec)) {
        db_count_filter_drop();
        return 0;
    }
    size = db_rec_queued_size(rec);
    if (size == 0) {
        log_err(TAG, "type=%d error: Not yet supported\n", (int)rec->type);
        return -1;
    }
    rc = db_rbuf_put(rec, size, wait);
    db_worker_kick();
    return rc;
}

/* ---- start, stop and the tests' settings ---------------------------------------- */

void db_intake_start(rbuf_stream *ring, qscript *filter)
{
    g_db_in.ring = ring;
    g_db_in.filter = filter;
    g_db_stop_drops = 0;
    g_db_no_wait = 0;
    g_db_room.reads = 0;
    g_db_room.since_ms = 0;
    g_db_room.drops = 0;
    std::lock_guard<std::mutex> lk(g_db_back_lock);
    /* the region is reserved once and kept: address space, no memory */
    if (g_db_back.base == NULL && db_backlog_init(&g_db_back, DB_BACKLOG_MAX) != 0)
        log_warn(TAG, "no room for the writer's backlog: a full ring drops its oldest record\n");
    db_backlog_clear(&g_db_back);
    g_db_back_count.store(0);
    db_backlog_set_cap(&g_db_back, g_db_back_max.load());
    log_rate_reset(&g_db_drop_rate);
}

void db_intake_set_off(int on)
{
    g_db_off = on ? 1 : 0;
    if (!on)
        log_rate_reset(&g_db_off_log);
}

int db_intake_is_off(void)
{
    return (int)g_db_off.load();
}

void db_intake_stop_tell(void)
{
    uint64_t n = g_db_stop_drops.load();

    if (g_db_room.drops)
        db_drop_warn((int64_t)os_mono_ms(), true);
    if (n)
        log_warn(TAG, "%" PRIu64 " records dropped at the stop: they came after it was asked and "
                      "found no room\n", n);
}

uint64_t db_intake_stop_drops(void)
{
    return g_db_stop_drops.load();
}

void db_stop_waiting(void)
{
    g_db_no_wait = 1;
}

void db_set_backlog_max(uint64_t bytes)
{
    std::lock_guard<std::mutex> lk(g_db_back_lock);
    g_db_back_max = bytes && bytes < DB_BACKLOG_MAX ? bytes : DB_BACKLOG_MAX;
    db_backlog_set_cap(&g_db_back, g_db_back_max.load());
}

uint64_t db_backlog_count(void)
{
    return g_db_back_count.load();
}

uint64_t db_backlog_bytes(void)
{
    std::lock_guard<std::mutex> lk(g_db_back_lock);
    return g_db_back.bytes;
}

void db_set_drop_warn_ms(uint32_t ms)
{
    log_rate_set_interval(&g_db_drop_rate, ms ? ms : DB_DROP_WARN_MS);
}

void db_set_off_warn_ms(uint32_t ms)
{
    log_rate_set_interval(&g_db_off_log, ms ? ms : DB_OFF_WARN_MS);
}
