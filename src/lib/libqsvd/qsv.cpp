/* qsv.cpp -- qsvp data sessions: the alias map, opening and closing a
 * record list with its "opener" and "filter" threads, a session's life
 * (qsv_state, every change in qsv_step), the process's stop of the
 * readers, and the bodies of the "ioctl" sub-commands (the handler is
 * qv_cmd.cpp's). */
#include "libqsvd/qsv.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_lock.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_exe.h"
#include "libpal/qexpr/qscript.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/cmder.h"
#include "libvlist/vlist_sqlite.h"

#define TAG "qsvd"

#define QSV_PATH_SIZE 4096
#define QSV_OPENER_WAIT_MS 2000
#define QSV_STOP_STEP_MS 10      /* the close's wait for the opener, in steps */
static_assert(QSV_OPENER_WAIT_MS % QSV_STOP_STEP_MS == 0, "the wait is whole steps");
#define QSV_TAIL_STEP_MS 100     /* the follow loop's sleep, in slices */
#define QSV_TAIL_STEPS 10
#define QSV_SIZE_SAMPLE 16       /* rows that size a large item text */

str_map *qsv_alias_map;
uint32_t qsv_out_max = QSV_OUT_MAX;

/* The packed output with room for the reply's other fields fits a body. */
static_assert(QSV_OUT_MAX + QSV_OUT_MAX / 255 + 16 + 2 * QSCRIPT_ERR_SIZE < 0xFFFFFF,
              "answers must fit the 24-bit body length");

int qsv_init(void)
{
    char dir[QSV_PATH_SIZE] = "";
    char path[QSV_PATH_SIZE];

    log_verb(TAG, "==>\n");
    os_exe_get_dir(dir, sizeof(dir));
    snprintf(path, sizeof(path), "%s/share/ipregion.xdb", dir);
    path_normalize(path);
    add_drv(path);
    if (!qsv_alias_map)
        qsv_alias_map = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    return 0;
}

int qsv_add_file(const char *alias, const char *location)
{
    if (!qsv_alias_map || !alias)
        return 0;
    if (str_map_find(qsv_alias_map, alias) >= 0) {
        log_err(TAG, "alias [%s] is existing\n", alias);
        return 0;
    }
    str_map_add(qsv_alias_map, alias, location);
    return 0;
}

static void qsv_give_back_join(void);

/* ---- the list memory budget ---- */

/* Every open data session, for sharing the budget among their lists. */
static std::mutex g_budget_lock;
static std::vector<qsv_data *> g_lists;
static std::atomic<uint32_t> g_budget_mb;

/* ---- the stop of the readers ----
 *
 * The process's stop is one phase after another, from qsv_stop_readers
 * to qsv_exit: running; readers asked to stop (opens refused); readers
 * left (qsv_close leaves a session whose readers have not ended to them,
 * in g_left, until they have ended). */
typedef enum qsv_phase {
    QSV_PHASE_RUN,  /* no stop */
    QSV_PHASE_STOP, /* opens refused, readers asked to stop */
    QSV_PHASE_LEFT, /* and the stop gave up on readers that had not ended */
} qsv_phase;
static std::atomic<uint32_t> g_phase{QSV_PHASE_RUN};
static std::mutex g_left_lock;         /* guards g_left */
static std::vector<qsv_data *> g_left; /* sessions left to running readers */

static void qsv_data_free(qsv_data *d);

/* Frees the sessions left at the stop whose readers have ended since:
 * true when none is left. */
static bool qsv_free_left(void)
{
    std::vector<qsv_data *> ended;
    bool none;
    {
        std::lock_guard<std::mutex> g(g_left_lock);
        auto still = std::partition(g_left.begin(), g_left.end(), [](qsv_data *d) {
            return qsv_get_state(d) != QSV_ENDED;
        });
        ended.assign(still, g_left.end());
        g_left.erase(still, g_left.end());
        none = g_left.empty();
    }
    for (qsv_data *d : ended)
        qsv_data_free(d);
    return none;
}

/* Keeps a session whose readers still run after the stop gave up on them
 * (LEFT): its list stays, read by them to their end; qsv_exit frees it
 * once they have ended. Not kept (the process is ending) when there is
 * no memory for it. */
static void qsv_left_add(qsv_data *d)
{
    log_dbg(TAG, "session %p left to its running reader\n", (void *)d);
    std::lock_guard<std::mutex> g(g_left_lock);
    try {
        g_left.push_back(d);
    } catch (...) {
        /* not kept: the process is ending */
    }
}

int qsv_exit(void)
{
    qsv_give_back_join();
    str_map_free(qsv_alias_map);
    qsv_alias_map = NULL;
    /* a reader left running at the stop still reads through the driver */
    if (qsv_free_left())
        vlist_drv_exit();
    g_phase.store(QSV_PHASE_RUN);
    return 0;
}

uint32_t qsv_list_memory_for(uint64_t phys_bytes)
{
    uint64_t mb = phys_bytes / 4 >> 20;

    if (mb > QSV_LIST_MEMORY_MAX_MB)
        mb = QSV_LIST_MEMORY_MAX_MB;
    return mb ? (uint32_t)mb : 1;
}

uint32_t qsv_list_memory_default(void)
{
    return qsv_list_memory_for(os_phys_mem_size());
}

void qsv_set_list_memory_mb(uint32_t mb)
{
    g_budget_mb = mb;
}

uint32_t qsv_get_list_memory_mb(void)
{
    return g_budget_mb;
}

static uint64_t qsv_budget_bytes(void)
{
    return (uint64_t)g_budget_mb << 20;
}

/* The smallest share an open may leave a list. */
static uint64_t qsv_share_min(uint64_t budget)
{
    uint64_t min = budget / QSV_SHARES_MAX;
    return min > QSV_SHARE_MIN_BYTES ? min : QSV_SHARE_MIN_BYTES;
}

/* Holds the list to its share: the share is its byte limit, and its
 * maximum item count (by which a load reads only the newest rows) is the
 * share over the bytes a row costs in it now. Either trims the list when
 * lowered: at once, or, while its loader or a filter pass holds it, as
 * that lets go of it (vlist_set_max_items). Never waits for the list. */
static void qsv_apply_share(qsv_data *d)
{
    /* The opener and a re-balance may apply at once: one that applied a
     * share replaced meanwhile applies the new one, so the list never
     * keeps the older limits. */
    uint64_t share = d->share.load();
    for (;;) {
        if (share == 0)
            return; /* no budget: the list's own maximum stands */
        uint64_t rows = (uint64_t)vlist_get_all_count(d->list);
        uint64_t per_row = QSV_ROW_BYTES;
        if (rows >= 1000) {
            per_row = vlist_get_mem_bytes(d->list) / rows;
            if (per_row < 1)
                per_row = 1;
        }
        uint64_t max = share / per_row;
        vlist_set_max_bytes(d->list, share);
        vlist_set_max_items(d->list, max > 10 ? max : 10);
        uint64_t now = d->share.load();
        if (now == share)
            return;
        share = now;
    }
}

/* Gives every open list its even share of the budget. Under the budget
 * lock, which it holds for no list's work: every open waits for this. */
static void qsv_rebalance(void)
{
    uint64_t budget = qsv_budget_bytes();
    uint64_t share = g_lists.empty() || !budget ? 0 : budget / g_lists.size();
    for (qsv_data *d : g_lists) {
        d->share = share;
        qsv_apply_share(d);
    }
}

/* ---- giving memory back ----
 *
 * What the lists give up goes back to the system, not to the arenas of
 * the threads that freed it. The C library's trim takes every arena's
 * lock in turn, so it waits for any thread inside an allocation, the
 * lists' loaders among them, which wait for the processor behind the
 * intake and the writer and pause for the brake: on a session's thread it
 * would hold that session's answer up, and on a loader's it would hold
 * the arenas while the loader waits. It runs on libpal's command server
 * "give_back", a worker of its own started with the query server by the
 * thread that starts it (so at the daemon's priority, never a raised
 * one: a raised thread's threads start at the process's; and after a
 * daemon's fork, which no thread survives) and
 * ended with the library. Sessions under a budget and the idle check for
 * the sessions that ended ask it; the heaps' trim, the idle check once no
 * session is left (qsv_give_back says why). A give-back asked for while
 * one is queued adds nothing; one asked for while it trims makes it trim
 * once more; without the worker (it could not start) nothing is given
 * back. A trim waits its turn for a loaders' slot as a statement does. */
static std::mutex g_give_lock;          /* guards g_give: its start and end */
static cmder *g_give;                   /* the worker, or NULL */
static std::atomic<bool> g_give_due{false}; /* a trim is queued */
static std::atomic<bool> g_give_heaps{false}; /* the next one trims the heaps too */
static std::atomic<uint64_t> g_heap_trims{0};

static bool qsv_slot_take(bool (*stopped)(void *), void *arg, uint32_t wait_ms);
static void qsv_slot_give(void);

/* A slot held for a scope: taken (waiting its turn, at most wait_ms) at
 * its start unless stopped(arg) ends the wait, given back at its end. */
struct qsv_turn {
    bool held;
    qsv_turn(bool (*stopped)(void *), void *arg, uint32_t wait_ms = OS_WAIT_FOREVER)
        : held(qsv_slot_take(stopped, arg, wait_ms))
    {
    }
    ~qsv_turn()
    {
        if (held)
            qsv_slot_give();
    }
    qsv_turn(const qsv_turn &) = delete;
    qsv_turn &operator=(const qsv_turn &) = delete;
};

static bool qsv_stopping(void *arg)
{
    return g_phase.load() != QSV_PHASE_RUN;
}

/* The worker's one request: what the lists gave up since the last one
 * goes back to the system, and the heaps' free room when it was asked. */
static void qsv_trim_proc(void *arg)
{
    qsv_turn turn(qsv_stopping, NULL);

    g_give_due.store(false);
    bool heaps = g_give_heaps.exchange(false);
    os_malloc_region_give_back();
    if (heaps)
        os_malloc_trim();
}

uint64_t qsv_heap_trims(void)
{
    return g_heap_trims.load();
}

/* The program's first step of every reader (qsv_set_reader_start). */
static std::atomic<void (*)(void)> g_reader_start{nullptr};

void qsv_set_reader_start(void (*start)(void))
{
    g_reader_start.store(start);
}

void qsv_reader_thread(void)
{
    void (*start)(void) = g_reader_start.load();

    os_malloc_region_use(1);
    if (start)
        start();
}

/* ---- the brake ---- */

static std::atomic<int (*)(void)> g_brake{nullptr};
static std::atomic<uint64_t> g_brake_pauses{0};

void qsv_set_brake(int (*behind)(void))
{
    g_brake.store(behind);
}

uint64_t qsv_brake_pauses(void)
{
    return g_brake_pauses.load();
}

/* Whether the brake is set and says the intake is behind. */
static bool qsv_braked(void)
{
    int (*behind)(void) = g_brake.load();
    return behind && behind();
}

/* The openers the brake holds: one of them, the watcher, looks at the
 * brake every QSV_BRAKE_STEP_MS; the others wait for its word that the
 * brake is off (a new round), looking at their stop flags every
 * QSV_BRAKE_WAKE_MS meanwhile. So 64 held lists wake the machine a few
 * hundred times a second, not tens of thousands, while the intake wants
 * the processor. */
static std::mutex g_brake_lock;              /* guards the two below */
static std::condition_variable g_brake_off;  /* a round ended, or the watcher left */
static bool g_brake_watched;                 /* a watcher looks at the brake */
static uint64_t g_brake_round;               /* rounds the watcher saw end */

/* The watcher's part, lock held on entry and exit: looks at the brake
 * until it is off (the round ends for every held opener) or d is asked to
 * stop (another held opener takes over). */
static void qsv_brake_watch(qsv_data *d, std::unique_lock<std::mutex> &lk)
{
    bool on = true;

    g_brake_watched = true;
    while (on && !d->work.w.req_stop.load()) {
        lk.unlock();
        os_msleep(QSV_BRAKE_STEP_MS);
        on = qsv_braked();
        lk.lock();
    }
    g_brake_watched = false;
    if (!on)
        g_brake_round++;
    g_brake_off.notify_all();
}

/* Holds opener d while the intake is behind, until it has caught up or
 * the list is closed. */
static void qsv_brake_hold(qsv_data *d)
{
    if (!qsv_braked())
        return;
    g_brake_pauses++;
    std::unique_lock<std::mutex> lk(g_brake_lock);
    const uint64_t round = g_brake_round;
    while (!d->work.w.req_stop.load() && g_brake_round == round) {
        if (!g_brake_watched)
            qsv_brake_watch(d, lk);
        else
            g_brake_off.wait_for(lk, std::chrono::milliseconds(QSV_BRAKE_WAKE_MS));
    }
}

/* ---- the loaders' slots ----
 *
 * At most g_slots readers run a statement (or a give-back) at a time; the
 * others wait their turn in the order they came, each on a condition of
 * its own, so that a slot given back wakes one waiter, not every held
 * one. A slot is taken before the brake and given back after the
 * statement: only the slots' holders wait on the brake, and no more
 * readers want a processor than there are processors, however many lists
 * load. */
#define QSV_SLOT_WAKE_MS 200
#define QSV_SESSION_TURN_MS 2000 /* the longest a session's open or close waits */
struct qsv_slot_wait {
    std::condition_variable turn; /* granted, or a look at the stop is due */
    bool granted = false;         /* a slot was handed to this waiter */
};
static std::mutex g_slot_lock;                  /* guards the three below */
static uint32_t g_slots;                        /* 0: no bound */
static uint32_t g_slots_taken;                  /* slots held now */
static std::deque<qsv_slot_wait *> g_slot_line; /* waiters, first come first */
static std::atomic<uint64_t> g_slot_waits{0};

uint64_t qsv_slot_waits(void)
{
    return g_slot_waits.load();
}

/* Hands a slot to the first waiter, lock held: false when none waits. */
static bool qsv_slot_hand_on(void)
{
    if (g_slot_line.empty())
        return false;
    qsv_slot_wait *w = g_slot_line.front();
    g_slot_line.pop_front();
    w->granted = true;
    w->turn.notify_one();
    return true;
}

void qsv_set_loader_slots(uint32_t n)
{
    std::lock_guard<std::mutex> g(g_slot_lock);
    g_slots = n;
    while ((n == 0 || g_slots_taken < n) && qsv_slot_hand_on())
        g_slots_taken++;
}

/* Wakes every waiter to look at its stop at once. */
static void qsv_slot_wake_all(void)
{
    std::lock_guard<std::mutex> g(g_slot_lock);
    for (qsv_slot_wait *w : g_slot_line)
        w->turn.notify_one();
}

/* A held slot comes back, lock held: to the first waiter, if any, unless
 * the bound was lowered under the slots held. */
static void qsv_slot_return(void)
{
    if ((g_slots != 0 && g_slots_taken > g_slots) || !qsv_slot_hand_on())
        g_slots_taken -= g_slots_taken > 0;
}

/* Gives back a slot qsv_slot_take took. */
static void qsv_slot_give(void)
{
    std::lock_guard<std::mutex> g(g_slot_lock);
    qsv_slot_return();
}

/* Takes a slot for the calling reader, waiting its turn: true once it
 * holds one; false when the slots have no bound, when stopped(arg) came
 * true while it waited (looked at when a stop wakes the line, and every
 * QSV_SLOT_WAKE_MS), or after wait_ms (OS_WAIT_FOREVER: no bound). */
static bool qsv_slot_take(bool (*stopped)(void *), void *arg, uint32_t wait_ms)
{
    const uint64_t end = wait_ms == OS_WAIT_FOREVER ? UINT64_MAX : os_mono_ms() + wait_ms;
    std::unique_lock<std::mutex> lk(g_slot_lock);
    if (g_slots == 0)
        return false;
    if (g_slots_taken < g_slots && g_slot_line.empty()) {
        g_slots_taken++;
        return true;
    }
    qsv_slot_wait me;
    /* however the wait ends (a thread cancelled inside it too: the lock
     * is held again then), the line keeps no pointer to it and a turn
     * handed to it and not taken goes on */
    struct leave_line {
        qsv_slot_wait *w;
        bool taken = false;
        ~leave_line()
        {
            if (!w->granted)
                g_slot_line.erase(std::find(g_slot_line.begin(), g_slot_line.end(), w));
            else if (!taken)
                qsv_slot_return();
        }
    } leave{&me};
    g_slot_line.push_back(&me);
    g_slot_waits++;
    while (!me.granted) {
        if (stopped(arg) || os_mono_ms() >= end)
            return false;
        me.turn.wait_for(lk, std::chrono::milliseconds(QSV_SLOT_WAKE_MS));
    }
    leave.taken = true;
    return true;
}

static bool qsv_opener_stopped(void *arg)
{
    return ((qsv_data *)arg)->work.w.req_stop.load() != 0;
}

/* The opener's pace before a statement (vlist_work.pace): its turn for a
 * slot, then the brake. The brake holds the slots' holders only: the
 * others sleep in line until a slot or a stop wakes them, so that 64 lists
 * held by the brake do not wake to look at it. */
static void qsv_pace(void *arg)
{
    qsv_data *d = (qsv_data *)arg;

    if (!d->slot)
        d->slot = qsv_slot_take(qsv_opener_stopped, d, OS_WAIT_FOREVER);
    qsv_brake_hold(d);
}

/* After the statement (vlist_work.pace_end): the slot goes to the next. */
static void qsv_pace_end(void *arg)
{
    qsv_data *d = (qsv_data *)arg;

    if (d->slot) {
        d->slot = false;
        qsv_slot_give();
    }
}

/* The region is QSV_REGION_NUM / QSV_REGION_DEN times the budget. */
#define QSV_REGION_NUM 3
#define QSV_REGION_DEN 2

uint64_t qsv_region_bytes(uint32_t mb)
{
    return ((uint64_t)mb << 20) / QSV_REGION_DEN * QSV_REGION_NUM;
}

uint32_t qsv_region_budget_mb(uint64_t bytes)
{
    uint64_t mb = bytes / QSV_REGION_NUM * QSV_REGION_DEN >> 20;

    return mb > UINT32_MAX ? UINT32_MAX : (uint32_t)mb;
}

void qsv_region_reserve(uint64_t bytes)
{
    if (bytes && os_malloc_region_init((size_t)bytes) != 0)
        log_warn(TAG,
                 "no room for the lists' memory region (%" PRIu64 " MiB): readers map "
                 "their large blocks themselves\n",
                 bytes >> 20);
}

int qsv_give_back_start(void)
{
    std::lock_guard<std::mutex> g(g_give_lock);
    if (g_give)
        return 0;
    cmder_desc d = {};
    d.name = "give_back";
    d.timer_interval_ms = OS_WAIT_FOREVER; /* no timer: requests only */
    g_give = cmder_init(&d);
    return g_give ? 0 : -1;
}

void qsv_give_back(int heaps)
{
    std::lock_guard<std::mutex> g(g_give_lock);
    if (!g_give)
        return;
    if (heaps) {
        g_give_heaps.store(true); /* before the request: a queued one takes it */
        g_heap_trims.fetch_add(1);
    }
    if (!g_give_due.exchange(true) &&
        cmder_post_func(g_give, "give_back", qsv_trim_proc, NULL) != 0)
        g_give_due.store(false);
}

/* A give-back for the list budget: only while there is one. The lists'
 * large blocks are in the region; without one (the system refused its
 * room) many are in the readers' heaps, and a trim of them gives them
 * back. */
static void qsv_budget_give_back(void)
{
    if (qsv_budget_bytes()) {
        os_malloc_region_stats st;
        os_malloc_region_stat(&st);
        qsv_give_back(st.reserved == 0);
    }
}

/* Ends the worker and waits for it (cmder_exit: up to 2000 ms, then it
 * is cancelled). */
static void qsv_give_back_join(void)
{
    cmder *c;
    {
        std::lock_guard<std::mutex> g(g_give_lock);
        c = g_give;
        g_give = NULL;
    }
    cmder_exit(c);
    g_give_due.store(false);
}

/* Takes a place in the budget for d: 0, or -1 with err filled when the
 * process's stop has begun or there is no room for another list. The stop
 * is looked at under the budget lock, under which the stop asks every
 * list's readers to stop: a list joins before that and is asked, or is
 * refused. */
static int qsv_budget_join(qsv_data *d, verr_info *err)
{
    {
        std::lock_guard<std::mutex> g(g_budget_lock);
        if (g_phase.load() != QSV_PHASE_RUN) {
            verr_set(err, __FILE__, __LINE__, __func__, -1, "%s", "the daemon is stopping");
            return -1;
        }
        uint64_t budget = qsv_budget_bytes();
        if (budget && budget / (g_lists.size() + 1) < qsv_share_min(budget)) {
            verr_set(err, __FILE__, __LINE__, __func__, QSV_ERR_BUDGET,
                     "no room for another list: %u lists share list_memory_mb=%u",
                     (unsigned)g_lists.size(), (unsigned)g_budget_mb.load());
            log_warn(TAG, "open refused: %u lists share list_memory_mb=%u\n",
                     (unsigned)g_lists.size(), (unsigned)g_budget_mb.load());
            return -1;
        }
        g_lists.push_back(d);
        qsv_rebalance();
    }
    qsv_budget_give_back();
    return 0;
}

static void qsv_budget_leave(qsv_data *d)
{
    {
        std::lock_guard<std::mutex> g(g_budget_lock);
        auto it = std::find(g_lists.begin(), g_lists.end(), d);
        if (it == g_lists.end())
            return;
        g_lists.erase(it);
        qsv_rebalance();
    }
    qsv_budget_give_back();
}

uint32_t qsv_list_count(void)
{
    std::lock_guard<std::mutex> g(g_budget_lock);
    return (uint32_t)g_lists.size();
}

uint64_t qsv_list_bytes(void)
{
    std::lock_guard<std::mutex> g(g_budget_lock);
    uint64_t n = 0;
    for (qsv_data *d : g_lists)
        n += vlist_get_mem_bytes(d->list);
    return n;
}

/* ---- a session's life ----
 *
 * The life word holds the session's state (qsv_state) and what goes with
 * it: which readers run, and GET_READY's answer. qsv_next says where each
 * step leads from each word; qsv_step takes it by compare-and-swap, so the
 * opener, a filter pass, the session's thread and the process's stop may
 * each step at any time, and the stop's step alone asks the readers to
 * stop (the work record's stop request, the filter pass's, the statement's
 * interrupt). */
#define QSV_LIFE_STATE 0x0Fu       /* the qsv_state */
#define QSV_LIFE_OPENER 0x10u      /* the opener runs */
#define QSV_LIFE_FILTER 0x20u      /* a filter pass runs, or its thread starts */
#define QSV_LIFE_READY 0x40u       /* GET_READY answers 1 */
#define QSV_LIFE_READERS (QSV_LIFE_OPENER | QSV_LIFE_FILTER)
#define QSV_LIFE_NONE 0xFFFFFFFFu  /* qsv_next: no such step from here */

typedef enum qsv_event {
    QSV_EV_LOADED,     /* the opener's first load has ended (whole or stopped) */
    QSV_EV_FILTER,     /* SET_FILTER starts a pass */
    QSV_EV_FILTERED,   /* the pass has ended, or its thread did not start */
    QSV_EV_STOP,       /* the readers are asked to stop (again) */
    QSV_EV_OPENER_END, /* the opener's last step */
    QSV_EV_LEAVE,      /* the process's stop gave up on the readers */
} qsv_event;

/* The word that ev makes of life, or QSV_LIFE_NONE when ev is no step
 * from there. */
static uint32_t qsv_next(uint32_t life, qsv_event ev)
{
    const uint32_t state = life & QSV_LIFE_STATE;
    const bool running = state == QSV_LOADING || state == QSV_LOADED || state == QSV_FILTERING;
    const bool stopped = state == QSV_STOPPING || state == QSV_LEFT;
    uint32_t bits = life & ~QSV_LIFE_STATE;

    switch (ev) {
    case QSV_EV_LOADED:
        if (state == QSV_LOADING)
            return QSV_LOADED | bits | QSV_LIFE_READY;
        return stopped ? life : QSV_LIFE_NONE; /* cut short: not loaded */
    case QSV_EV_FILTER:
        if (state != QSV_LOADED)
            return QSV_LIFE_NONE;
        return QSV_FILTERING | (bits & ~QSV_LIFE_READY) | QSV_LIFE_FILTER;
    case QSV_EV_FILTERED:
        if (state == QSV_FILTERING)
            return QSV_LOADED | (bits & ~QSV_LIFE_FILTER) | QSV_LIFE_READY;
        if (!stopped || !(bits & QSV_LIFE_FILTER))
            return QSV_LIFE_NONE;
        bits = (bits & ~QSV_LIFE_FILTER) | QSV_LIFE_READY;
        break;
    case QSV_EV_STOP:
        if (running)
            return QSV_STOPPING | bits;
        return state == QSV_STOPPING || state == QSV_ENDED ? life : QSV_LIFE_NONE;
    case QSV_EV_OPENER_END:
        if (!stopped || !(bits & QSV_LIFE_OPENER))
            return QSV_LIFE_NONE;
        bits &= ~QSV_LIFE_OPENER;
        break;
    case QSV_EV_LEAVE:
        return state == QSV_STOPPING ? QSV_LEFT | bits : QSV_LIFE_NONE;
    default:
        return QSV_LIFE_NONE;
    }
    /* a reader of a stopped session has ended: the last one ends it */
    return ((bits & QSV_LIFE_READERS) ? state : (uint32_t)QSV_ENDED) | bits;
}

/* Takes step ev of d's life: false when it is no step from d's state. A
 * stop that leaves d STOPPING asks its readers to stop. A reader's last
 * step is its last touch of d: a session left to it may be freed from
 * then on. Any thread. */
static bool qsv_step(qsv_data *d, qsv_event ev)
{
    uint32_t life = d->life.load(), next;
    do {
        next = qsv_next(life, ev);
        if (next == QSV_LIFE_NONE)
            return false;
    } while (!d->life.compare_exchange_weak(life, next));
    if (ev == QSV_EV_STOP && (next & QSV_LIFE_STATE) == QSV_STOPPING) {
        /* again at each step of a wait, as the connection forgets an
         * interrupt that comes between two statements and a filter pass
         * clears its stop request as it starts */
        d->work.w.req_stop = 1;
        vlist_set_filter_stop(d->list, 1);
        vlist_sqlite_interrupt(d->list);
        qsv_slot_wake_all();
    }
    return true;
}

qsv_state qsv_get_state(qsv_data *d)
{
    return (qsv_state)(d->life.load() & QSV_LIFE_STATE);
}

int qsv_get_loaded(qsv_data *d)
{
    return (d->life.load() & QSV_LIFE_READY) ? 1 : 0;
}

/* Whether d's readers have been asked to stop. */
static bool qsv_stop_asked(qsv_data *d)
{
    qsv_state state = qsv_get_state(d);
    return state == QSV_STOPPING || state == QSV_ENDED || state == QSV_LEFT;
}

/* ---- data sessions ---- */

/* Says when the list does not begin with the table's first row: the
 * rows before it did not fit the list's share of the budget. */
static void qsv_log_cut(qsv_data *d)
{
    vlist *l = d->list;
    uint64_t kept = (uint64_t)vlist_get_all_count(l);
    if (l->rows_read <= kept + l->hidden_dropped.load())
        return;
    log_info(TAG, "list keeps the newest %llu of %llu rows: a share of %llu MiB of "
                  "list_memory_mb=%u\n",
             (unsigned long long)kept, (unsigned long long)l->rows_read,
             (unsigned long long)(d->share.load() >> 20), (unsigned)g_budget_mb.load());
}

/* Rows the list has taken in: kept, deleted by its maximum since, or not
 * kept because hidden (drop hidden). Only the opener adds rows. */
static uint64_t qsv_rows_taken(vlist *l)
{
    return (uint64_t)vlist_get_all_count(l) + l->deleted + l->hidden_dropped;
}

/* Records that a load or tail ("load", "tail") failed: the list is not
 * whole. lost: rows read and not kept, which no later tail brings back.
 * The first lasting reason is kept; a new reason is logged at err. */
static void qsv_fail(qsv_data *d, const char *pass, const char *error, uint64_t lost)
{
    char text[QSV_FAIL_SIZE];
    if (error[0])
        snprintf(text, sizeof(text), "%s failed: %s", pass, error);
    else if (lost)
        snprintf(text, sizeof(text), "%s failed: %llu rows could not be kept", pass,
                 (unsigned long long)lost);
    else
        snprintf(text, sizeof(text), "%s failed: stopped short", pass);
    std::lock_guard<std::mutex> g(d->fail_lock);
    if (d->fail_kept || strcmp(text, d->fail) == 0)
        return;
    log_err(TAG, "%s\n", text);
    snprintf(d->fail, sizeof(d->fail), "%s", text);
    d->fail_kept = lost > 0;
}

/* The list has read every stored row again: a failure that lost nothing
 * is over. */
static void qsv_whole_again(qsv_data *d)
{
    std::lock_guard<std::mutex> g(d->fail_lock);
    if (!d->fail[0] || d->fail_kept)
        return;
    log_info(TAG, "rows read again after [%s]\n", d->fail);
    d->fail[0] = 0;
}

/* One load or tail with the session's work record. 0 and the rows read in
 * *rows; -1 when it failed (recorded) or was stopped. */
static int qsv_read_pass(qsv_data *d, bool tail, uint64_t *rows)
{
    vlist_work *w = &d->work.w;
    vlist *l = d->list;

    w->rows = 0;
    w->failed = 0;
    w->error[0] = 0;
    uint64_t before = qsv_rows_taken(l);
    int ret = tail ? vlist_tail(l, w) : vlist_load(l, w);
    if (w->req_stop)
        return -1;
    uint64_t read = w->rows;
    uint64_t taken = qsv_rows_taken(l) - before;
    uint64_t lost = read > taken ? read - taken : 0;
    w->error[sizeof(w->error) - 1] = 0;
    if (ret != 0 || w->failed || lost) {
        qsv_fail(d, tail ? "tail" : "load", w->error, lost);
        return -1;
    }
    *rows = read;
    return 0;
}

/* Tails batch after batch until one comes back short (every stored row
 * read), one fails or the session stops. A tail that ended at a marked
 * row is not short. */
static void qsv_follow(qsv_data *d)
{
    while (!qsv_stop_asked(d)) {
        uint64_t rows = 0;
        int ret = qsv_read_pass(d, true, &rows);
        qsv_apply_share(d);
        if (ret != 0)
            return;
        if (rows < VLIST_SQLITE_TAIL_ROWS && !(d->work.w.mark_flag && rows > 0)) {
            qsv_whole_again(d);
            return;
        }
    }
}

/* The opener: the whole list, then the new rows every second until
 * stopped. */
static int32_t open_thread(void *arg)
{
    qsv_data *d = (qsv_data *)arg;
    uint64_t rows = 0;

    log_dbg(TAG, "==>\n");
    qsv_reader_thread();
    /* many lists open at once: their first statements (the span of the
     * store, the walk to its newest rows) wait for a slot and the brake
     * as their rows do; the first statement of rows gives the slot back */
    qsv_pace(d);
    if (!d->work.w.req_stop.load()) /* not stopped while it waited */
        qsv_read_pass(d, false, &rows);
    qsv_pace_end(d);
    qsv_apply_share(d);
    if (d->list->deleted)
        qsv_budget_give_back(); /* what the load's trims gave up */
    /* a load the stop cut short is not a loaded list (it stays STOPPING):
     * the session may still answer until it ends (the readers end first) */
    qsv_step(d, QSV_EV_LOADED);
    log_dbg(TAG, "item_count=%lld\n", (long long)vlist_get_item_count(d->list));
    qsv_log_cut(d);
    log_dbg(TAG, "start tail...\n");
    while (!qsv_stop_asked(d)) {
        qsv_follow(d);
        d->rounds++;
        for (int i = 0; i < QSV_TAIL_STEPS && !qsv_stop_asked(d); i++)
            os_msleep(QSV_TAIL_STEP_MS);
    }
    log_dbg(TAG, "<==\n");
    qsv_step(d, QSV_EV_OPENER_END);
    return 0;
}

/* The "filter" thread: one pass of the new rules over every item. */
static bool qsv_reader_stopped(void *arg)
{
    return qsv_stop_asked((qsv_data *)arg);
}

static int32_t filter_thread(void *arg)
{
    qsv_data *d = (qsv_data *)arg;

    qsv_reader_thread();
    {
        qsv_turn turn(qsv_reader_stopped, d);
        vlist_filter_work_loop(d->list);
    }
    qsv_step(d, QSV_EV_FILTERED);
    return 0;
}

/* Frees a session whose threads have ended (or never started). */
static void qsv_data_free(qsv_data *d)
{
    vlist_close(d->list);
    str_buf_free(d->col_info);
    str_buf_free(d->item_info);
    str_buf_free(d->report_info);
    d->~qsv_data();
    os_free(d);
}

/* Releases a reader's thread record, *t (NULL: none), and clears it.
 * join: the reader has taken its last step (qsv_step), and the thread's
 * end is waited for, at once; otherwise it is left to run on. */
static void qsv_thread_release(os_thread **t, bool join)
{
    if (!*t)
        return;
    if (join)
        os_thread_wait(*t, OS_WAIT_FOREVER, NULL);
    os_thread_exit(*t);
    *t = NULL;
}

qsv_data *qsv_open(const char *path, verr_info *err)
{
    char *buf = (char *)os_malloc(URL_BUF_SIZE);
    char *filt = (char *)os_zalloc(QSV_FILTER_MAX + 1);
    char *msg = (char *)os_zalloc(QSCRIPT_ERR_SIZE);
    qsv_data *d = NULL;
    vlist *l = NULL;
    const char *location;
    str_url url;

    /* the open's work (the store's connection, its tables, the filter)
     * takes its turn with the loaders' statements, but a session's answer
     * waits for it only so long */
    qsv_turn turn(qsv_stopping, NULL, QSV_SESSION_TURN_MS);

    path = path ? path : "";
    log_dbg(TAG, "url=[%s]\n", path);
    if (!buf || !filt || !msg) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "%s", "out of memory");
        goto out;
    }
    url_parse(&url, buf, path);
    /* A filter that does not fit must not silently become no filter. */
    if (url_get_arg(path, "filt", "", filt, QSV_FILTER_MAX + 1) != 0) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "%s", "filter text is too long");
        goto out;
    }
    log_dbg(TAG, "filt=[%s]\n", filt);
    log_dbg(TAG, "path=[%s]\n", url.path);
    location = qsv_alias_map ? (const char *)str_map_get(qsv_alias_map, url.path) : NULL;
    if (!location) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "[%s] does not exist", url.path);
        goto out;
    }
    l = vlist_open(location, err);
    if (!l)
        goto out;
    vlist_set_filter_no_include(l, 1);
    if (vlist_set_filter(l, filt, msg) != 0) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "%s", msg);
        vlist_close(l);
        goto out;
    }
    vlist_set_filter_enable(l, 1);
    d = qsv_open_list(l, err);
out:
    os_free(buf);
    os_free(filt);
    os_free(msg);
    return d;
}

qsv_data *qsv_open_list(vlist *l, verr_info *err)
{
    qsv_data *d = (qsv_data *)os_zalloc(sizeof(*d));

    if (d) {
        new (d) qsv_data();
        d->list = l;
        d->col_info = str_buf_new();
        d->item_info = str_buf_new();
        d->report_info = str_buf_new();
        d->work.data = d;
        d->work.w.pace = qsv_pace;
        d->work.w.pace_end = qsv_pace_end;
        d->work.w.pace_arg = d;
        d->life = QSV_LOADING | QSV_LIFE_OPENER;
    }
    if (!d || !d->col_info || !d->item_info || !d->report_info) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "%s", "out of memory");
    } else if (qsv_budget_join(d, err) != 0) {
        /* err says why */
    } else if (!(d->opener = os_thread_init("opener", open_thread, d, 0))) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "%s", "out of memory");
        qsv_budget_leave(d);
    } else {
        return d;
    }
    if (d)
        qsv_data_free(d);
    else
        vlist_close(l);
    return NULL;
}

/* Waits up to one step for d's readers, on the thread of one that runs:
 * true once every reader has ended. */
static bool qsv_wait_step(qsv_data *d)
{
    uint32_t life = d->life.load();
    os_thread *t = (life & QSV_LIFE_OPENER)   ? d->opener
                   : (life & QSV_LIFE_FILTER) ? d->filter
                                              : NULL;

    if (qsv_get_state(d) == QSV_ENDED)
        return true;
    if (!t)
        os_msleep(QSV_STOP_STEP_MS); /* a reader's thread not started yet */
    else if (os_thread_wait(t, QSV_STOP_STEP_MS, NULL) == OS_WAIT_TIMEOUT)
        return false;
    return qsv_get_state(d) == QSV_ENDED;
}

/* Stops d's readers and waits for them: true once they have ended, false
 * when the process's stop has given up on them and d is left to them
 * (LEFT). The stop request ends the loader at its next row, or where it
 * waits for another list's count of the store; a statement it runs (a
 * count of the whole store reads for minutes on a cold disk) ends when
 * interrupted; a filter pass at its next item. The list, and so the
 * connection, outlives the readers. */
static bool qsv_end_readers(qsv_data *d)
{
    for (uint32_t waited = 0;; waited += QSV_STOP_STEP_MS) {
        qsv_step(d, QSV_EV_STOP);
        if (qsv_wait_step(d))
            return true;
        if (g_phase.load() == QSV_PHASE_LEFT && qsv_step(d, QSV_EV_LEAVE))
            return false;
        /* A reader outlived the stop's bounded wait: the line is the one
         * the bounded stop (os_thread_wait_kill_exit) gives when its wait
         * runs out. Here the reader is not killed but waited for to its
         * end, as the list must outlive it. */
        if (waited + QSV_STOP_STEP_MS == QSV_OPENER_WAIT_MS)
            log_err(TAG, "os_thread_wait_kill_exit failed\n");
    }
}

int qsv_close(qsv_data *d)
{
    if (d) {
        bool ended = qsv_end_readers(d);
        qsv_budget_leave(d);
        qsv_thread_release(&d->opener, ended);
        qsv_thread_release(&d->filter, ended);
        if (ended) {
            /* freeing a list takes its turn, as an open does */
            qsv_turn turn(qsv_stopping, NULL, QSV_SESSION_TURN_MS);
            qsv_data_free(d);
        } else
            qsv_left_add(d);
    }
    return 0;
}

/* Asks every open session's readers to stop; the count of those that
 * have not ended, and of all sessions, into *left and *all. */
static void qsv_ask_stop_all(uint32_t *left, uint32_t *all)
{
    std::lock_guard<std::mutex> g(g_budget_lock);
    *left = 0;
    *all = (uint32_t)g_lists.size();
    for (qsv_data *d : g_lists) {
        if (qsv_get_state(d) == QSV_ENDED)
            continue;
        qsv_step(d, QSV_EV_STOP);
        ++*left;
    }
}

uint32_t qsv_stop_readers(uint32_t wait_ms)
{
    uint32_t left = 0, all = 0, running = QSV_PHASE_RUN;
    const uint64_t end = os_mono_ms() + wait_ms;

    g_phase.compare_exchange_strong(running, QSV_PHASE_STOP);
    for (;;) {
        qsv_ask_stop_all(&left, &all);
        if (left == 0 || os_mono_ms() >= end)
            break;
        os_msleep(QSV_STOP_STEP_MS);
    }
    if (left) {
        g_phase.store(QSV_PHASE_LEFT);
        log_warn(TAG,
                 "%u of %u list readers had not ended %u ms after the stop: their lists are left "
                 "to the process's end\n",
                 left, all, wait_ms);
    }
    return left;
}

/* A new, small builder in place of *b when it has grown past keep bytes;
 * *b stays when none can be had. */
static void qsv_trim_buf(str_buf **b, uint64_t keep)
{
    if (!*b || (*b)->cap <= keep)
        return;
    str_buf *small = str_buf_new();
    if (!small)
        return;
    str_buf_free(*b);
    *b = small;
}

void qsv_trim(qsv_data *d, uint64_t keep)
{
    qsv_trim_buf(&d->item_info, keep);
    qsv_trim_buf(&d->col_info, keep);
    qsv_trim_buf(&d->report_info, keep);
}

/* ---- sub-commands ---- */

/* Replaces the text's last character with '\n'. */
static void qsv_end_line(str_buf *b)
{
    if (b->len > 0)
        b->data[b->len - 1] = '\n';
}

const char *qsv_get_column_info(qsv_data *d)
{
    str_buf *b = d->col_info;
    vlist *l = d->list;
    uint32_t n = vlist_get_col_count(l);
    const char **names = vlist_get_col_names(l);
    const char *types = vlist_get_col_types(l);
    const uint32_t *widths = vlist_get_col_widths(l);
    const char **reports = vlist_get_report_names(l);

    log_dbg(TAG, "COLUMN_INFO\n");
    str_buf_reset(b);
    str_buf_add(b, "COLUMN_INFO\n\ncol_info\n");
    for (uint32_t i = 0; names && names[i]; i++) {
        str_buf_add(b, names[i]);
        str_buf_add_chr(b, '\t');
    }
    qsv_end_line(b);
    for (uint32_t i = 0; types && i < n; i++)
        str_buf_printf(b, "%c\t", types[i]);
    qsv_end_line(b);
    for (uint32_t i = 0; widths && widths[i] != 0; i++)
        str_buf_printf(b, "%d\t", (int)widths[i]);
    qsv_end_line(b);
    str_buf_add(b, "\nreport_info\n");
    for (uint32_t i = 0; reports && reports[i]; i++) {
        str_buf_add(b, reports[i]);
        str_buf_add_chr(b, '\t');
    }
    qsv_end_line(b);
    str_buf_add(b, "\notype_info\n");
    str_buf_printf(b, "%d\t", (int)vlist_get_otype(l));
    qsv_end_line(b);
    return b->data;
}

int qsv_set_filter(qsv_data *d, const char *rules, char *msg)
{
    log_dbg(TAG, "SET_FILTER\n");
    msg[0] = 0;
    if (qsv_get_state(d) != QSV_LOADED) {
        snprintf(msg, QSCRIPT_ERR_SIZE, "Please wait for the job to finish");
        return -1;
    }
    if (strlen(rules) > QSV_FILTER_MAX) {
        snprintf(msg, QSCRIPT_ERR_SIZE, "filter text is too long");
        return -1;
    }
    /* The last pass has taken its last step (LOADED): its thread is
     * joined at once. */
    qsv_thread_release(&d->filter, true);
    int ret = vlist_set_filter(d->list, rules, msg);
    if (ret != 0)
        return ret < 0 ? ret : -1;
    /* FILTERING from here, not from the thread's start, so that no second
     * request passes the check before the thread runs; a stop that came
     * meanwhile starts no pass. */
    if (!qsv_step(d, QSV_EV_FILTER)) {
        snprintf(msg, QSCRIPT_ERR_SIZE, "Please wait for the job to finish");
        return -1;
    }
    d->filter = os_thread_init("filter", filter_thread, d, 0);
    if (!d->filter) {
        qsv_step(d, QSV_EV_FILTERED);
        snprintf(msg, QSCRIPT_ERR_SIZE, "filter thread cannot be started");
        return -1;
    }
    return 0;
}

int qsv_get_filter(qsv_data *d)
{
    log_dbg(TAG, "GET_FILTER\n");
    return 0;
}

/* 0 when the list is whole; -1 with the reason in msg. */
static int qsv_check_whole(qsv_data *d, char *msg)
{
    std::lock_guard<std::mutex> g(d->fail_lock);
    msg[0] = 0;
    if (!d->fail[0])
        return 0;
    snprintf(msg, QSV_FAIL_SIZE, "%s", d->fail);
    return -1;
}

int qsv_get_ready(qsv_data *d, char *out, int size, char *msg)
{
    log_dbg(TAG, "GET_READY\n");
    if (qsv_check_whole(d, msg) != 0)
        return -1;
    if (out && size > 0)
        snprintf(out, (size_t)size, "%d", qsv_get_loaded(d));
    return 0;
}

int qsv_get_item_count(qsv_data *d, char *out, int size, char *msg)
{
    log_dbg(TAG, "ITEM_COUNT\n");
    if (qsv_check_whole(d, msg) != 0)
        return -1;
    if (out && size > 0)
        snprintf(out, (size_t)size, "%lld", (long long)vlist_get_item_count(d->list));
    return 0;
}

/* A row being appended to the item-information text. */
typedef struct qsv_row {
    str_buf *b;
    const char *types;    /* visible type letters */
    uint32_t ntypes;
    char *b64;            /* room for an encoded column text */
    size_t b64_size;
} qsv_row;

/* Appends one column text and its TAB ('M' columns as base64 of the text
 * with its NUL). Room is made ahead, geometrically, so the text costs time
 * linear in its length. 0. */
static int qsv_add_cell(void *arg, int col, const char *text)
{
    qsv_row *r = (qsv_row *)arg;

    if ((uint32_t)col < r->ntypes && r->types[col] == 'M') {
        if (str_base64_encode_str(text, r->b64, r->b64_size) < 0)
            r->b64[0] = 0;
        text = r->b64;
    }
    size_t n = strlen(text);
    str_buf_reserve(r->b, n + 1, (size_t)qsv_out_max + 1);
    str_buf_addn(r->b, text, n);
    str_buf_add_chr(r->b, '\t');
    return 0;
}

/* Appends the row of visible item idx, read as one item; false (text
 * unchanged) when the item cannot be read. */
static bool qsv_add_row(qsv_data *d, int64_t idx, qsv_row *r, char *text)
{
    str_buf *b = d->item_info;
    uint64_t start = b->len;

    if (idx < 0 || vlist_get_col_count(d->list) == 0)
        return false;
    if (vlist_get_row(d->list, idx, text, QSV_TEXT_SIZE, qsv_add_cell, r) != 0) {
        str_buf_cut(b, b->len - start);
        return false;
    }
    qsv_end_line(b);
    return true;
}

/* Sizes the item text once for a large request: the rows still to come
 * (as many as the list has from the first index on), as long as the
 * QSV_SIZE_SAMPLE rows written so far, up to the reply limit. A fresh
 * buffer then costs one allocation rather than one per doubling. */
static void qsv_size_text(qsv_data *d, uint64_t head, long first, int count)
{
    str_buf *b = d->item_info;
    int64_t left = vlist_get_item_count(d->list) - (int64_t)first;
    if (left > count)
        left = count;
    if (left <= QSV_SIZE_SAMPLE)
        return;
    uint64_t row = (b->len - head) / QSV_SIZE_SAMPLE;
    uint64_t want = b->len + row * (uint64_t)(left - QSV_SIZE_SAMPLE);
    want += want / 16; /* rows differ */
    if (want > (uint64_t)qsv_out_max + 1)
        want = (uint64_t)qsv_out_max + 1;
    if (want > b->len)
        str_buf_reserve(b, (size_t)(want - b->len), (size_t)want);
}

const char *qsv_get_item_info(qsv_data *d, const char *arg, uint64_t *len)
{
    /* A whole column text with its NUL, encoded. */
    const size_t b64_size = PL_BASE64_ENCODE_LEN(QSV_TEXT_SIZE);
    char *text = (char *)os_malloc(QSV_TEXT_SIZE);
    char *b64 = (char *)os_malloc(b64_size);
    str_buf *b = d->item_info;
    long first = 0;
    int count = 0, rcount = 0;
    bool fits = true;

    sscanf(arg ? arg : "", "%li %d", &first, &count);
    str_buf_reset(b);
    str_buf_add(b, "ITEM_INFO\n\nitem_data\n");
    if (text && b64) {
        const char *types = vlist_get_col_types(d->list);
        qsv_row r = {b, types ? types : "", types ? (uint32_t)strlen(types) : 0, b64, b64_size};
        uint64_t head = b->len;
        /* Building stops as soon as the text passes the reply limit. */
        for (; rcount < count && fits; rcount++) {
            if (rcount == QSV_SIZE_SAMPLE)
                qsv_size_text(d, head, first, count);
            if (!qsv_add_row(d, (int64_t)first + rcount, &r, text))
                break;
            fits = b->len < qsv_out_max;
        }
    }
    log_verb(TAG, "idx=%lld count=%d rcount=%d\n", (long long)first, count, rcount);
    os_free(text);
    os_free(b64);
    *len = b->len + 1;
    return fits ? b->data : NULL;
}
