/* db_intake.cpp -- the writer's intake (see db_intake.h).
 *
 * The event thread's side of the writer: the filter run on each record,
 * the hand-on into the ring and, while the ring is full, into the
 * backlog, the wait for room while the writer keeps up, the view of the
 * writer's progress that the wait and the line on dropped records are
 * made from, the door of a writer that is not running, and the backlog's
 * reservation at the start. Each warn line keeps its interval in its own
 * once-a-while record. At the stop the filter may be interrupted from
 * another thread: the records it then did not run on are dropped, counted
 * and told, not stored unfiltered.
 */
#include "zlxd/db_intake.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "liblog/log2.h"
#include "liblog/log_rate.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/memory.h"
#include "libpal/memory/rbuf.h"
#include "libpal/qexpr/qscript.h"
#include "zlxd/db_backlog.h"
#include "zlxd/db_int.h"
#include "zlxd/db_intake_hooks.h"

#define TAG "main"

#define DB_OFF_WARN_MS LOG_RATE_LOSS_MS  /* a writer that is off warns at most this often */
#define DB_DROP_WARN_MS LOG_RATE_LOSS_MS /* ring drops are told at most this often */
#define DB_BACKLOG_KEEP (1u << 20) /* pages a drained backlog keeps for the next one */
#define DB_STALL_MS 200u           /* a writer that took nothing this long does not keep up */
#define DB_STALL_COMMIT_TIMES 5u   /* ... unless it commits: then this many times as long */
#define DB_ROOM_STEP_MS 1u         /* the step of a hand-on that waits for room */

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
    int fault;         /* why the store took no records then (DB_FAULT_*), or 0 */
} db_holdup;

/* What only the event thread touches, the thread that hands records on
 * (the writer's start sets it up while nothing is handed on, and the stop
 * reads it once nothing is): what it borrows from the writer's start, the
 * filter's typed variable slots, and its view of the writer's progress. */
static struct {
    rbuf_stream *ring;
    qscript *filter;
    qexpr_value vars[DB_VARS];
    int64_t take_us;             /* the writer's last take as last seen (g_db_held) */
    int64_t since_ms;            /* the writer has owed a take since then */
    uint64_t lock_us, commit_us; /* the writer's hold-up totals at since_ms */
    int stalled;                 /* it did not keep up: no waiting until it takes again */
    db_holdup held;              /* the hold-up of the last drop */
} g_db_ev;

/* What the backlog's lock guards: the backlog (db_backlog.h), which the
 * event thread adds to and moves on at its bound, and the writer moves on
 * into the ring when it finds the ring empty, both under the lock so that
 * the records reach the ring in their order; and its bound. The count is
 * also kept in count, which only the event thread raises: when that
 * thread sees 0 the backlog is empty and stays so until it adds to it,
 * and its record may go straight into the ring. */
static struct {
    std::mutex lock;
    db_backlog b;
    uint64_t max = DB_BACKLOG_MAX; /* the bound (a test may set another) */
    std::atomic<uint64_t> count{0};
} g_db_back;

/* What any thread may touch, each safe on its own. */
static struct {
    /* Set when a start has left the writer off (the writer keeps the
     * cause), until the stop: the records dropped at the door are then
     * counted and told, at most once per DB_OFF_WARN_MS (off_log). */
    std::atomic<uint32_t> off{0};
    log_rate off_log{.interval_ms = DB_OFF_WARN_MS};
    /* Set once a stop has been asked: what is queued stays for the drain,
     * nothing joins the backlog or waits for room; records that then find
     * no room are dropped themselves, not those queued before them. */
    std::atomic<uint32_t> keep_queued{0};
    std::atomic<uint64_t> stop_drops{0};
    /* The records the full ring dropped and no line has told yet: told
     * at most once per DB_DROP_WARN_MS, on the event thread. */
    log_loss drop_told{.rate{.interval_ms = DB_DROP_WARN_MS}};
    /* The stall bound of a hand-on that waits for room. */
    std::atomic<uint32_t> stall_ms{DB_STALL_MS};
    /* The filter, for an interrupt from another thread (db_filter_interrupt_after),
     * and the records dropped because its run was interrupted or skipped. */
    std::atomic<qscript *> filter{nullptr};
    std::atomic<uint64_t> unfiltered{0};
    /* Set when the stop left the event thread running (db_intake_leave). */
    std::atomic<uint32_t> left{0};
} g_db_any;

/* ---- the filter ------------------------------------------------------------ */

void db_filter_declare(qscript *filter)
{
    for (int i = 0; i < DB_VARS; i++) {
        g_db_ev.vars[i].type = VAL_TYPE_STR;
        g_db_ev.vars[i].value.str = "";
        g_db_ev.vars[i].text = "";
        qscript_set_var(filter, db_var_names[i], &g_db_ev.vars[i]);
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
        g_db_ev.vars[i].value.str = v[i];
        g_db_ev.vars[i].text = v[i];
    }
    qscript_set_vars(g_db_ev.filter, db_var_names[0], v[0], db_var_names[1], v[1], db_var_names[2],
                     v[2], db_var_names[3], v[3], db_var_names[4], v[4], db_var_names[5], v[5],
                     db_var_names[6], v[6], db_var_names[7], v[7], (const char *)NULL);
}

/* 1 when the filter drops rec, 0 when it keeps it, -1 when the run was
 * interrupted or skipped because the filter was (db_filter_interrupt_after):
 * rec was not filtered. A record of no known form is seen in the log
 * form. */
static int db_filter_drops(const db_rec_head *rec)
{
    static char result[QSCRIPT_ERR_SIZE];
    static const char *const none[DB_VARS] = {"", "", "", "", "", "", "", ""};
    int form = rec->type == DB_REC_KLOG ? DB_FORM_KLOG : DB_FORM_LOG;
    const char *v[DB_VARS];
    int64_t r;

    if (g_db_ev.filter == NULL || !qscript_is_loaded(g_db_ev.filter))
        return 0;
    for (const db_col &c : db_cols)
        if (c.var)
            v[c.var_idx] = (const char *)db_col_field(&c, rec, form);
    db_filter_vars_point(v);
    result[0] = '\0';
    r = qscript_run(g_db_ev.filter, result);
    db_filter_vars_point(none);
    if (r == QSCRIPT_INTERRUPTED)
        return -1;
    return r != 0;
}

void db_filter_interrupt_after(uint32_t ms)
{
    qscript *filter = g_db_any.filter.load();

    if (filter)
        qscript_interrupt_after(filter, ms);
}

/* ---- the writer's progress and the ring drops -------------------------------- */

/* The writer begins to owe a take at now (ms): the hold-up totals are
 * taken as they stand. */
static void db_room_owed(int64_t now)
{
    g_db_ev.since_ms = now;
    g_db_ev.lock_us = g_db_held.lock_us.load();
    g_db_ev.commit_us = g_db_held.commit_us.load();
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
    h.ms = now - g_db_ev.since_ms;
    h.lock_ms = (int64_t)(lock - g_db_ev.lock_us) / 1000;
    h.commit_ms = (int64_t)(commit - g_db_ev.commit_us) / 1000;
    h.fault = g_db_fault.load();
    return h;
}

/* The line on ring drops, when one is due (at most once a minute, or at
 * the stop, force): with every record dropped since the last line and the
 * last hold-up's figures, or, where the store took no records then, why. */
static void db_drop_warn(int64_t now, bool force)
{
    const db_holdup *h = &g_db_ev.held;
    int64_t other = h->ms - h->lock_ms - h->commit_ms;
    uint64_t n = log_loss_due(&g_db_any.drop_told, (uint64_t)now, force);
    const char *cause;

    if (n == 0)
        return;
    if (h->fault) {
        log_warn(TAG,
                 "%" PRIu64 " records dropped by the full ring: the writer was held up %" PRId64
                 " ms, the store taking no records: %s\n",
                 n, h->ms, db_fault_text(h->fault));
        return;
    }
    if (other < 0)
        other = 0;
    cause = h->lock_ms >= h->commit_ms && h->lock_ms >= other ? "waiting for a reader's lock"
            : h->commit_ms >= other                           ? "a slow commit"
                                                              : "no records taken";
    log_warn(TAG,
             "%" PRIu64 " records dropped by the full ring: the writer was held up %" PRId64
             " ms, most by %s (waiting for a reader's lock %" PRId64 " ms, a slow commit %" PRId64
             " ms, no records taken %" PRId64 " ms)\n",
             n, h->ms, cause, h->lock_ms, h->commit_ms, other);
}

/* Looks whether the writer has taken records since the last look; if so
 * it owes the next take from that take on, it keeps up again, and a
 * hold-up that dropped records has ended: the line on them. */
static void db_room_look(void)
{
    int64_t take = g_db_held.take_us.load();

    if (take == g_db_ev.take_us)
        return;
    g_db_ev.take_us = take;
    g_db_ev.stalled = 0;
    db_drop_warn((int64_t)os_mono_ms(), false);
    if (take / 1000 > g_db_ev.since_ms)
        db_room_owed(take / 1000);
}

/* 1 while a record that finds no room may wait for it: the writer runs,
 * no stop was asked, and the writer keeps up: it has taken records, or
 * ended a commit, within the stall bound of now (DB_STALL_COMMIT_TIMES the
 * bound while it commits; a commit that a busy disk holds up is work, not
 * a stall), counted from when it began to owe a take. Once it has not, it
 * counts as stalled until it takes again. */
static int db_writer_keeps_up(int64_t now)
{
    int64_t bound = (int64_t)g_db_any.stall_ms.load();

    if (!g_db_ready.load() || g_db_any.keep_queued.load())
        return 0;
    db_room_look();
    if (g_db_ev.stalled)
        return 0;
    if (g_db_held.commit_from_us.load() != 0)
        bound *= DB_STALL_COMMIT_TIMES;
    if (now - std::max(g_db_ev.since_ms, g_db_held.commit_end_us.load() / 1000) >= bound)
        g_db_ev.stalled = 1;
    return !g_db_ev.stalled;
}

/* ---- the hand-on --------------------------------------------------------------- */

/* Moves the oldest records of the backlog into the ring while it has
 * room. The caller holds the backlog's lock. */
static void db_back_move(rbuf *rb)
{
    static uint8_t rec[DB_RBUF_BLOCK];
    size_t n;

    while ((n = db_backlog_front(&g_db_back.b, rec)) != 0 &&
           rbuf_write_unless_full(rb, rec, (uint32_t)n) > 0) {
        db_backlog_pop(&g_db_back.b);
        g_db_back.count.store(g_db_back.b.count);
    }
}

uint64_t db_intake_refill(void)
{
    if (g_db_ev.ring == NULL)
        return 0;
    std::lock_guard<std::mutex> lk(g_db_back.lock);
    uint64_t before = g_db_back.b.count;
    if (before)
        db_back_move(g_db_ev.ring->rb);
    /* drained: what it took goes back to the system, from this thread,
     * which may wait for the process's mappings (the event thread must
     * not) */
    db_backlog_give_back(&g_db_back.b, DB_BACKLOG_KEEP);
    return before - g_db_back.b.count;
}

uint64_t db_intake_backlog_clear(void)
{
    std::lock_guard<std::mutex> lk(g_db_back.lock);
    uint64_t n = g_db_back.b.count;
    db_backlog_exit(&g_db_back.b);
    g_db_back.count.store(0);
    return n;
}

/* The full ring drops its oldest record for rec (size bytes), and what
 * held the writer up is noted for the line on drops. The result of
 * rbuf_write. */
static int db_ring_drop_oldest(rbuf *rb, const void *rec, uint32_t size)
{
    uint64_t before = rbuf_get_drop_count(rb);
    int rc = rbuf_write(rb, rec, size);
    uint64_t drops = rbuf_get_drop_count(rb) - before;

    if (drops) {
        log_loss_add(&g_db_any.drop_told, drops);
        g_db_ev.held = db_holdup_at((int64_t)os_mono_ms());
    }
    return rc;
}

/* Places rec (size bytes) without dropping a record: into the ring while
 * the backlog is empty and the ring has room, else behind the backlog when
 * keep is set or the backlog holds records (they go first), unless a stop
 * was asked. 1 placed, 0 no room, -1 no slot for its size. */
static int db_place(rbuf *rb, const db_rec_head *rec, uint32_t size, int keep)
{
    bool stop = g_db_any.keep_queued.load() != 0;
    int rc;

    if (g_db_back.count.load() == 0) {
        if (rb->pending.load() == 0)
            db_room_owed((int64_t)os_mono_ms());
        rc = rbuf_write_unless_full(rb, rec, size);
        if (rc != 0 || !keep || stop)
            return rc;
    } else if (stop) {
        return 0;
    }
    std::lock_guard<std::mutex> lk(g_db_back.lock);
    /* the writer may have emptied the backlog meanwhile */
    if (g_db_back.b.count == 0 && (rc = rbuf_write_unless_full(rb, rec, size)) != 0)
        return rc;
    rc = db_backlog_push(&g_db_back.b, rec, size);
    g_db_back.count.store(g_db_back.b.count);
    return rc;
}

/* No room for rec (size bytes) and no waiting for it: the oldest record
 * of all goes for it, counted as a ring drop. With the backlog empty the
 * ring drops its oldest for rec; else, one for one, the ring drops its
 * oldest for the backlog's oldest (which the event thread moves on here)
 * until rec fits behind the backlog. 0, or -1 when no slot was had. */
static int db_make_room(rbuf *rb, const db_rec_head *rec, uint32_t size)
{
    static uint8_t oldest[DB_RBUF_BLOCK];
    db_backlog *b = &g_db_back.b;
    int rc = 0;

    if (g_db_back.count.load() == 0)
        return db_ring_drop_oldest(rb, rec, size);
    std::lock_guard<std::mutex> lk(g_db_back.lock);
    while (b->count > 0 && (rc = db_backlog_push(b, rec, size)) == 0) {
        size_t n = db_backlog_front(b, oldest);
        if (n == 0 || db_ring_drop_oldest(rb, oldest, (uint32_t)n) != 0)
            break;
        db_backlog_pop(b);
    }
    g_db_back.count.store(b->count);
    if (rc == 0 && b->count == 0)
        return db_ring_drop_oldest(rb, rec, size); /* larger than the bound */
    return rc > 0 ? 0 : -1;
}

/* Queues rec (size bytes), as db_insert_log_rbuf tells. 0, or -1 when no
 * slot was had. */
static int db_rbuf_put(const db_rec_head *rec, uint32_t size, int keep)
{
    rbuf *rb = g_db_ev.ring->rb;
    int rc;

    /* a line on drops goes out once the writer takes again */
    db_room_look();
    while ((rc = db_place(rb, rec, size, keep)) == 0 && keep &&
           db_writer_keeps_up((int64_t)os_mono_ms()))
        os_msleep(DB_ROOM_STEP_MS);
    if (rc != 0)
        return rc > 0 ? 0 : -1;
    if (g_db_any.keep_queued.load()) {
        /* what is queued stays for the stop's drain */
        g_db_any.stop_drops++;
        return -1;
    }
    return db_make_room(rb, rec, size);
}

void db_off_drop(void)
{
    char cause[DB_OFF_CAUSE_SIZE];
    uint64_t n;
    uint32_t since;

    if (!g_db_any.off.load())
        return;
    n = db_count_off_drop();
    /* the line carries the whole count itself */
    if (!log_rate_take(&g_db_any.off_log, os_mono_ms(), &since))
        return;
    db_off_cause_get(cause, sizeof(cause));
    log_warn(TAG, "%" PRIu64 " records dropped unstored, the writer is off: %s\n", n, cause);
}

int db_insert_log_rbuf(const db_rec_head *rec, int keep)
{
    uint32_t size;
    int rc;

    if (rec == NULL)
        return 0;
    if (!g_db_ready.load()) {
        db_off_drop();
        return 0;
    }
    switch (db_filter_drops(rec)) {
    case 0:
        break;
    case 1:
        db_count_filter_drop();
        return 0;
    default:
        g_db_any.unfiltered++;
        return 0;
    }
    size = db_rec_queued_size(rec);
    if (size == 0) {
        log_err(TAG, "type=%d error: Not yet supported\n", (int)rec->type);
        return -1;
    }
    rc = db_rbuf_put(rec, size, keep);
    db_worker_kick();
    return rc;
}

/* ---- the backlog's reservation -------------------------------------------------- */

/* Reserves the backlog's region (db_intake_start), up to most bytes, and
 * says so when the system gave less. The caller holds the backlog's lock. */
static void db_back_reserve(uint64_t most)
{
    most = most && most < DB_BACKLOG_MAX ? most : DB_BACKLOG_MAX;
    /* what an earlier start kept goes first */
    db_backlog_exit(&g_db_back.b);
    uint64_t got = most >= DB_BACKLOG_MIN ? db_backlog_reserve(&g_db_back.b, most, DB_BACKLOG_MIN) : 0;
    if (got == most)
        return;
    if (got)
        log_warn(TAG,
                 "the writer's backlog holds up to %" PRIu64 " MiB, not %" PRIu64
                 " MiB: the system refused more\n",
                 got >> 20, most >> 20);
    else if (most < DB_BACKLOG_MIN)
        log_warn(TAG,
                 "no room for the writer's backlog (the address space leaves it %" PRIu64
                 " MiB, less than %" PRIu64 " MiB): a full ring waits for a writer that keeps up\n",
                 most >> 20, (uint64_t)(DB_BACKLOG_MIN >> 20));
    else
        log_warn(TAG,
                 "no room for the writer's backlog (the system refused %" PRIu64
                 " MiB): a full ring waits for a writer that keeps up\n",
                 most >> 20);
}

/* ---- start, stop and the tests' settings ---------------------------------------- */

void db_intake_start(rbuf_stream *ring, qscript *filter, uint64_t most)
{
    g_db_ev.ring = ring;
    g_db_ev.filter = filter;
    g_db_any.filter = filter;
    g_db_any.unfiltered = 0;
    g_db_any.left = 0;
    g_db_ev.take_us = g_db_held.take_us.load();
    g_db_ev.since_ms = 0;
    g_db_ev.stalled = 0;
    g_db_ev.held = db_holdup();
    g_db_any.stop_drops = 0;
    g_db_any.keep_queued = 0;
    std::lock_guard<std::mutex> lk(g_db_back.lock);
    db_back_reserve(most);
    g_db_back.count.store(0);
    db_backlog_set_cap(&g_db_back.b, g_db_back.max);
    log_loss_reset(&g_db_any.drop_told);
}

void db_intake_set_off(int on)
{
    g_db_any.off = on ? 1 : 0;
    if (!on)
        log_rate_reset(&g_db_any.off_log);
}

int db_intake_is_off(void)
{
    return (int)g_db_any.off.load();
}

void db_intake_stop_tell(void)
{
    uint64_t n = g_db_any.stop_drops.load();

    /* the writer closes the filter next */
    g_db_any.filter = nullptr;
    db_drop_warn((int64_t)os_mono_ms(), true);
    if (n)
        log_warn(TAG, "%" PRIu64 " records dropped at the stop: they came after it was asked and "
                      "found no room\n", n);
    n = g_db_any.unfiltered.load();
    if (n)
        log_warn(TAG, "%" PRIu64 " records dropped unstored at the stop: the filter was "
                      "interrupted before it had run on them\n", n);
}

void db_intake_leave(void)
{
    g_db_any.left = 1;
}

int db_intake_is_left(void)
{
    return (int)g_db_any.left.load();
}

void db_intake_tick(void)
{
    if (g_db_ready.load())
        db_drop_warn((int64_t)os_mono_ms(), false);
}

uint64_t db_intake_stop_drops(void)
{
    return g_db_any.stop_drops.load();
}

void db_keep_queued(void)
{
    g_db_any.keep_queued = 1;
}

void db_set_backlog_max(uint64_t bytes)
{
    std::lock_guard<std::mutex> lk(g_db_back.lock);
    g_db_back.max = bytes && bytes < DB_BACKLOG_MAX ? bytes : DB_BACKLOG_MAX;
    db_backlog_set_cap(&g_db_back.b, g_db_back.max);
}

void db_set_stall_ms(uint32_t ms)
{
    g_db_any.stall_ms = ms ? ms : DB_STALL_MS;
}

int db_behind(void)
{
    return g_db_back.count.load() > DB_BEHIND_RECS;
}

uint64_t db_intake_backlog_count(void)
{
    return g_db_back.count.load();
}

uint64_t db_intake_backlog_bytes(void)
{
    std::lock_guard<std::mutex> lk(g_db_back.lock);
    return g_db_back.b.bytes;
}

void db_set_drop_warn_ms(uint32_t ms)
{
    log_rate_set_interval(&g_db_any.drop_told.rate, ms ? ms : DB_DROP_WARN_MS);
}

void db_set_off_warn_ms(uint32_t ms)
{
    log_rate_set_interval(&g_db_any.off_log, ms ? ms : DB_OFF_WARN_MS);
}
