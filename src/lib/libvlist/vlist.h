/* vlist.h -- record lists: rows read from a source through a driver.
 *
 * A list holds the rows (items) that a driver reads from its source, with
 * named, typed columns, a choice of visible columns, a filter that hides
 * items, counts of the values of chosen columns among the visible items
 * (reports), sorting, finding and a limit on the number of items kept.
 * The driver is chosen by the kind of location: this system registers one,
 * the SQLite record-database driver (vlist_sqlite.h), for paths ending in
 * ".sqlite3" or ".db". Item texts live once each in the list's string
 * pool (vlist_pool.h), item blocks in its item store (vlist_slab.h).
 *
 * Life of a list
 *   add_drv(region_db);                       once per process
 *   vlist *l = vlist_open("/data/zlx.db", &err);
 *   vlist_load(l, &work);                     every row present now
 *   vlist_tail(l, &work);                     rows added since (a batch)
 *   ... readers: vlist_get_item_count, vlist_get_item, vlist_get_report ...
 *   vlist_close(l);                           after the loader and any
 *                                             filter-pass thread are joined
 *
 * Items and indexes
 *   Every kept item is in the all-items array (oldest first); the items the
 *   filter lets through are also in the visible array, in the same order
 *   (until vlist_sort reorders it). Indexes of the reading functions are
 *   visible indexes, and column arguments visible column indexes: visible
 *   column k is column vlist_get_col_names()[k]. An item is filled
 *   completely before it is appended, so a reader never sees a half-made
 *   item, and items become readable as soon as each row is added: readers
 *   may page through the list while the load runs.
 *
 * Stopping
 *   A load or tail ends at the next row once work->req_stop is set, and
 *   at once where it waits for another list's count of the same store; a
 *   statement that gives no row for long (the SQLite driver's count of the
 *   whole table) ends only when interrupted too (vlist_sqlite_interrupt,
 *   sent again until the loader has ended). A filter pass or find ends
 *   once its stop request is set (vlist_set_filter_stop,
 *   vlist_find.req_stop, vlist_count.req_stop). vlist_close sets the
 *   filter-pass stop itself and waits for the pass; the caller stops and
 *   joins its loading thread before vlist_close.
 *
 * Threads
 *   Readers (item, column and report getters) run under the read lock
 *   from any thread; the counts (items, kept items, bytes) take no lock
 *   and tell the arrays as the last change to them left them. One thread
 *   loads and tails; a filter pass, a sort or a deletion may run on other
 *   threads: they are serialised with the loader on the list's work lock
 *   and change the arrays under the write lock. A list changes nothing that other lists or the process's other
 *   streams see. Pointers handed out by vlist_get_item_ptr stay valid until
 *   the item is deleted (maximum, vlist_del_item, vlist_reset).
 */
#ifndef LIBVLIST_VLIST_H
#define LIBVLIST_VLIST_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "libpal/comm/verrmsg.h"
#include "libpal/memory/mem_ptr.h"
#include "libvlist/vlist_pool.h"

struct vlist;
struct vlist_fctx;
struct qscript;
struct avl_set;
struct vlist_pool;
struct rwmutex;
struct mutex;
struct mem_alloc_mgr;
struct vfs_mnt;

/* List kinds (from the location). */
#define VLIST_KIND_FILE   1
#define VLIST_KIND_SQLITE 2
#define VLIST_KIND_QSVP   3
#define VLIST_KIND_PARAM  4
#define VLIST_KIND_TEXT   5

/* File-context kinds. */
#define VLIST_FKIND_FILE   1
#define VLIST_FKIND_SQLITE 3
#define VLIST_FKIND_QSVP   4
#define VLIST_FKIND_TEXT   5

#define VLIST_DRV_MAX   5
#define VLIST_TEXT_SIZE 8192 /* column texts read for sorting and finding */

/* The record of a running load or tail, owned by the caller. */
typedef struct vlist_work {
    std::atomic<uint32_t> req_stop;          /* nonzero: stop (at the next row;
                                                vlist_load tells where else) */
    void (*progress_cb)(void *arg);          /* at most once a second while rows arrive */
    void *progress_arg;
    int64_t progress_ms;                     /* os_mono_ms of the last callback */
    std::atomic<uint32_t> progress;          /* percent */
    std::atomic<uint64_t> rows;              /* rows delivered during this pass */
    uint8_t tail_ok;                         /* the last tail ran without an SQL error */
    uint8_t mark_flag;                       /* the last tail met a marked row */
    uint8_t deleted_flag;                    /* the last tail deleted old items */
    uint8_t failed;                          /* the last load or tail stopped on an
                                                error: the list is not whole */
    char error[128];                         /* why, when failed is set */
    void (*pace)(void *arg);                 /* NULL, or called on the reading thread
                                                before each statement of a read (a
                                                load's come at most a slice of rows
                                                or milliseconds apart), with no
                                                statement open and none of the list's
                                                locks held: it may pause the read
                                                without holding up the store */
    void (*pace_end)(void *arg);             /* NULL, or called on the reading thread
                                                after each statement that pace came
                                                before (what pace took for it, it may
                                                give back here) */
    void *pace_arg;
} vlist_work;

/* The source of a list. */
typedef struct vlist_fctx {
    uint32_t kind;               /* VLIST_FKIND_* */
    char path[4096];
    char pattern[128];           /* "*.ext", or empty */
    char url[8192];
    struct vfs_mnt *mnt;         /* the location without its path, mounted */
    void *db;                    /* the driver's database handle */
    int64_t row_count;           /* rows at open, as the span of row ids tells */
} vlist_fctx;

/* A record-list driver. Empty slots are allowed where noted. */
typedef struct vlist_drv {
    uint32_t id;                                                 /* = the list kind it serves */
    int (*open)(struct vlist *l, const char *url, verr_info *err); /* 0 or negative */
    void (*close)(struct vlist *l);
    int (*init)(struct vlist *l);                                /* once, after the list is built */
    int (*match)(struct vlist *l, void *rec, int is_new);        /* nonzero: hidden */
    int (*get_item)(void *item, int col, char *out, int size);   /* 0 or negative */
    int (*add_item_args)(struct vlist *l, const char *const *vals); /* may be empty */
    int (*add_item_array)(struct vlist *l, const char *const *vals, int count); /* may be empty */
    int (*set_item)(struct vlist *l, void *item, va_list ap);    /* may be empty */
    void (*free_item)(struct vlist *l, void *item);              /* frees what the item holds */
    int (*load)(struct vlist *l, vlist_work *w);
    int (*tail)(struct vlist *l, vlist_work *w);                 /* may be empty */
    /* the {value, count} pairs of column col over the visible items, value
     * order (vlist_get_report); called under the read lock; may be empty */
    struct vlist_report_item *(*report)(struct vlist *l, int col);
} vlist_drv;

/* One value of a report and the number of visible items that hold it. */
typedef struct vlist_report_item {
    const char *value; /* NULL ends the list */
    uint64_t count;
} vlist_report_item;

/* A record list. Fields are read through the functions below; drivers use
 * them directly. */
typedef struct vlist {
    uint32_t kind;
    const vlist_drv *driver;
    vlist_fctx *fctx;
    std::atomic<uint8_t> drop_hidden;
    std::atomic<uint8_t> filter_enabled;
    std::atomic<uint8_t> mark_enabled;
    std::atomic<uint64_t> max_items;
    std::atomic<uint64_t> max_bytes;  /* 0 = no limit (vlist_set_max_bytes) */
    uint32_t col_count;
    const char **col_names;      /* NULL-ended, from the driver */
    const char *col_types;       /* one letter per column */
    const uint32_t *col_widths;
    uint32_t report_count;
    const char **report_names;   /* NULL-ended */
    uint32_t vcol_count;
    int32_t *vcol_map;           /* visible column -> column */
    const char **vcol_names;     /* caches of the visible columns */
    char *vcol_types;
    uint32_t *vcol_widths;       /* 0-ended */
    const char **vcol_reports;   /* NULL-ended */
    uint32_t slab_kind;
    int32_t item_ctx_count;      /* user slots per item ("ctx_count") */
    char name[16];
    uint32_t sorted, sort_col, sort_dir;
    uint32_t item_size;          /* the driver's record size */
    uint32_t slots_off;          /* where the user slots begin in an item block */
    mem_ptr all;                 /* every kept item, oldest first */
    mem_ptr visible;             /* the items the filter lets through */
    struct rwmutex *lock;        /* guards the two arrays, the items and the reports */
    struct mutex *work_lock;     /* serialises adding, deleting, sorting, filter passes */
    struct mem_alloc_mgr *store; /* item blocks */
    struct vlist_pool *pool;     /* every text of every item, counted (vlist_pool_*) */
    struct qscript *filter;
    std::atomic<uint8_t> filter_stop;
    std::atomic<uint32_t> filter_progress;
    struct qscript *mark_filter;
    std::atomic<uint8_t> mark_flag;  /* the running tail met a marked row */
    uint64_t rows_read;          /* the driver's next read position */
    std::atomic<uint64_t> hidden_dropped;
    std::atomic<uint64_t> deleted;
    /* items were deleted since a tail last handed this flag on; set under
     * the work lock by whichever thread deletes, taken by the tail */
    std::atomic<uint8_t> deleted_flag;
    void *drv_data;
    uint32_t remote_kind;
    vlist_work *work;            /* the running load or tail */
    std::atomic<uint64_t> drv_bytes; /* bytes the driver holds for the items */
    uint8_t add_failed;          /* the last vlist_new_item found no memory */
    std::atomic<uint8_t> trim_due; /* a limit was lowered: the work lock's next
                                     holder trims as it lets go of it */
    /* the arrays' counts and bytes as the last change left them, for the
     * getters that answer without the lock */
    std::atomic<uint64_t> all_n, visible_n, array_bytes;
    uint64_t test_fail_left;     /* vlist_test_fail_after: rows still allowed */
} vlist;

/* ---- library set-up ---- */

/* Once per process: registers the SQLite driver, starts the virtual file
 * system and, when region_db is given, opens that IP-to-region file for
 * every list. Later calls do nothing. 0. */
int add_drv(const char *region_db);

/* Undoes add_drv (file system and region file); add_drv may run again. */
void vlist_drv_exit(void);

/* The region text of an IPv4 text into out (size bytes); empty when no
 * region file is open. 0, or -1. */
int vlist_ipregion_search(const char *ip, char *out, int size);

/* ---- opening and closing ---- */

/* A new list over the location (resolved through the client configuration
 * first), or NULL with err filled ("invalid url [%s]" for an unknown
 * scheme, the mount's or the driver's cause otherwise). Runs add_drv(NULL)
 * when no driver is registered yet. Only SQLite databases can be opened. */
vlist *vlist_open(const char *url, verr_info *err);

/* Fills f from the location (no mount): for "file", "krp" and "krps" (a
 * plain path is "file") the path, a name pattern taken from a last element
 * holding "*." (the path then being its directory) and the kind by the
 * ending (".sqlite3"/".db" SQLite, ".txt" text, else other file); "qsvp"
 * and "param" their kinds. 0, or -1 for any other scheme. */
int vlist_init_fctx(vlist_fctx *f, const char *url, uint32_t *kind);

/* Opens "param://host?type=array&col_name=...&col_type=...&ctx_count=...";
 * no driver serves it in this system, so the result is NULL. */
vlist *vlist_open_param_array(const char *col_names, const char *col_types, int ctx_count,
                              verr_info *err);

/* Stops a running filter pass and waits for it, then closes the driver,
 * unmounts and frees everything. The loading thread must be stopped and
 * joined by the caller first. NULL is ignored. */
void vlist_close(vlist *l);

/* Empties the list: no items, an empty pool and empty report sets. The
 * next tail reads from where the driver left off. 0. */
int vlist_reset(vlist *l);

/* The driver's full load / tail with w as the work record. A tail hands
 * out the mark and deleted flags in w; -1 without a tail.
 *
 * vlist_load reads every row present now (under a maximum item count m,
 * only the newest m - 1 of them); call it once, on the thread that owns
 * the list's reading (the "opener"). Then call vlist_tail on the same
 * thread, e.g. once a second: each tail reads at most one batch of rows
 * behind the ones read so far (VLIST_SQLITE_TAIL_ROWS for SQLite lists),
 * so a list follows at most that many new rows a call. The caller's
 * vlist_work record carries the exchange:
 *   req_stop      set it from any thread to end a load or tail at the
 *                 next row, or at once while it waits for another
 *                 list's count of the store; a statement running without
 *                 rows (a count) ends when the driver interrupts it too
 *                 (vlist_sqlite_interrupt). A stopped pass has not
 *                 failed. Close waits for nothing else;
 *   progress_cb   called (with progress_arg) at most once a second while
 *                 a load delivers rows; a tail clears it;
 *   progress      percent of the rows the load expects (load);
 *   rows          rows delivered during this call;
 *   tail_ok       1 when the last tail ran without an SQL error;
 *   mark_flag     the last tail met a row marked by the mark filter (the
 *                 tail ends right after that row);
 *   deleted_flag  old items were deleted since the tail before (by this
 *                 tail's maximum, by the load, or by a trim that a
 *                 lowered limit ran meanwhile on any thread), so
 *                 visible indexes shifted; each deletion is told by
 *                 exactly one tail;
 *   failed, error the call stopped on an error (no memory for a row, an
 *                 SQL error): the list is not whole, error says why
 *                 (also logged); the rows before stay and the next tail
 *                 reads from the first row not kept. Cleared by each
 *                 load and tail. */
int vlist_load(vlist *l, vlist_work *w);
int vlist_tail(vlist *l, vlist_work *w);

/* The list kind, or the remote kind for a qsvp source. */
uint32_t vlist_get_otype(vlist *l);

/* ---- columns ----
 *
 * The driver gives the column names, one type letter per column ('I'
 * integer, 'T' time, 'S' text, 'M' message, 'H' size, 'F' float) and
 * display widths. vlist_set_col_index / vlist_set_col_names choose the
 * visible columns and their order (all columns at open); the getters
 * answer for the visible columns only, from caches rebuilt whenever the
 * choice changes. */

/* Number of visible columns. */
uint32_t vlist_get_col_count(vlist *l);
/* The visible columns' names (NULL-ended), type letters, widths (0-ended)
 * and the visible report columns (NULL-ended). The arrays belong to the
 * list and stay valid until the visible columns change. */
const char **vlist_get_col_names(vlist *l);
const char *vlist_get_col_types(vlist *l);
const uint32_t *vlist_get_col_widths(vlist *l);
const char **vlist_get_report_names(vlist *l);

/* Visible columns by index (NULL: all, in order). 0, or -1 for a count
 * above the column count or an index outside it (map unchanged). */
int vlist_set_col_index(vlist *l, const int32_t *idx, uint32_t count);
/* Visible columns by names separated by '|'. 0, or -1 for an empty text,
 * more names than columns or an unknown name (map unchanged). */
int vlist_set_col_names(vlist *l, const char *names);

/* ---- filters and limits ----
 *
 * The filter (qexpr rules, "and" mode) decides which items are hidden: an
 * item is visible when the rules let it through (the run gives 0), so
 * "level == INFO" keeps the INFO rows. It applies while enabled
 * (vlist_set_filter_enable) and loaded; otherwise every item is visible.
 * After vlist_set_filter, run vlist_filter_work_loop (usually on its own
 * thread) to apply the new rules to every kept item: the pass builds the
 * new visible array and report sets aside and swaps them in under the
 * lock, so readers keep seeing the old ones meanwhile; new rows wait for
 * the pass. vlist_set_filter_stop asks a running pass to end early (the
 * items not reached yet are hidden), vlist_get_filter_progress reads its
 * percent. The mark filter ("or" mode, vlist_set_mark_filter and
 * vlist_set_mark_enable) looks at new rows only: a row that its rules do
 * not let through (a nonzero run) is marked; a tail ends after the first
 * marked row and reports it in the work record (mark_flag).
 * Both filters know the level macros ('log.verb=8', 'log.dbg=7', ...) and
 * the driver's column variables (for SQLite lists: its VLIST_SQLITE_COLS
 * columns). */

/* Loads rule text into the filter; msg (4096 bytes) gets the parser's
 * message. The load's result (0 success). Apply it to the kept items with
 * vlist_filter_work_loop. */
int vlist_set_filter(vlist *l, const char *rules, char *msg);
int vlist_set_filter_enable(vlist *l, int flag);
int vlist_get_filter_enable(vlist *l);
/* With flag 1 the filter and the mark filter refuse rule texts holding an
 * "include" command (for rules that come from the network). 0. */
int vlist_set_filter_no_include(vlist *l, int flag);
/* 0: the rule text is not kept. */
int vlist_get_filter(vlist *l);
int vlist_set_mark_filter(vlist *l, const char *rules, char *msg);
int vlist_set_mark_enable(vlist *l, int flag);
int vlist_get_mark_enable(vlist *l);
/* The maximum item count (0 none): adding an item when the kept items + 1
 * reach it first deletes the oldest 30 % (at least one). A load into a list
 * whose maximum m is set reads only the newest m - 1 rows of a larger table
 * (the most the list keeps without deleting). Lowering it below what is
 * kept trims the list (vlist_trim): at once when no thread holds the
 * list's work lock, else by the holder (a load between two of its rows, a
 * filter pass) as it lets go of the lock, before anything else can add to
 * the list. The caller never waits for the list's work, so it may lower
 * the limits of many lists in turn while their loaders run. 0. */
int vlist_set_max_items(vlist *l, uint64_t max);
uint64_t vlist_get_max_items(vlist *l);
/* The byte limit (0 none), on vlist_get_mem_bytes: adding an item while
 * the list's bytes have reached it first deletes the oldest 30 % of the
 * kept items (counted in deleted). Lowering it below what is held trims
 * the list as vlist_set_max_items does. 0. */
int vlist_set_max_bytes(vlist *l, uint64_t max);
uint64_t vlist_get_max_bytes(vlist *l);
/* Deletes the oldest items until the list keeps fewer items than its
 * maximum and holds fewer bytes than its byte limit, and gives the freed
 * memory back (item store chunks, pool chunks, shrunk arrays and index).
 * The deletions count in deleted and set the deleted flag. The number of
 * items deleted. */
uint64_t vlist_trim(vlist *l);

/* Deletes the n oldest items (every item when n is the count or more) and
 * gives their room back: the items deleted. Takes the work lock. */
uint64_t vlist_del_oldest(vlist *l, uint64_t n);
/* For tests: after `rows` more rows, every row the driver adds finds no
 * memory (as an allocation failure would); UINT64_MAX turns it off. */
void vlist_test_fail_after(vlist *l, uint64_t rows);
/* For tests: every list opened from now on starts as if
 * vlist_test_fail_after(list, rows) had been called (for lists that a
 * service opens and loads at once); UINT64_MAX turns it off. */
void vlist_test_fail_all_after(uint64_t rows);
/* For drivers, under the work lock, once per row: 1 when the test hook
 * refuses this row's memory. */
int vlist_test_row_refused(vlist *l);
/* With drop hidden set, rows the filter hides are not kept at all. */
int vlist_set_drop_hidden(vlist *l, int flag);
int vlist_get_drop_hidden(vlist *l);
int vlist_set_filter_stop(vlist *l, int flag);
uint32_t vlist_get_filter_progress(vlist *l);

/* ---- items ---- */

/* Number of visible items. */
int64_t vlist_get_item_count(vlist *l);
/* Number of kept items (visible or not). */
int64_t vlist_get_all_count(vlist *l);
/* Bytes the list holds for its items now, as allocated: item blocks,
 * pooled texts and their index, the driver's shared row parts and the item
 * arrays (reports are counted when asked for and hold nothing). O(1); any
 * thread. These three take no lock: they tell the arrays as the last
 * change to them left them. */
uint64_t vlist_get_mem_bytes(vlist *l);
/* The visible item idx, or NULL. */
void *vlist_get_item_ptr(vlist *l, int64_t idx);
/* The text of visible column col of visible item idx into out (size
 * bytes). 0, or -1 for a bad column or index (negative included). For
 * SQLite lists a text longer than size - 1 leaves out empty (use
 * VLIST_TEXT_SIZE-byte buffers: no column text is longer). Each call takes
 * the read lock on its own: to read a whole row as one item, use
 * vlist_get_row, which hands every visible column of it under one hold. */
int vlist_get_item(vlist *l, int64_t idx, int col, char *out, int size);
/* One visible row read as one: under a single hold of the read lock, the
 * text of each visible column of visible item idx in turn is written into
 * buf (size bytes) and handed to cb(arg, visible column, text), so no
 * filter pass or deletion can change the item between two of its columns.
 * cb runs under the lock and must not call into the list. 0 when every
 * column was handed; -1 for a bad index (negative included; nothing
 * handed) or a column the driver cannot read (what cb got is incomplete);
 * a nonzero result of cb ends the row and is returned. */
typedef int (*vlist_cell_fn)(void *arg, int col, const char *text);
int vlist_get_row(vlist *l, int64_t idx, char *buf, int size, vlist_cell_fn cb, void *arg);
/* Per-item user slots 0..item_ctx_count-1 of visible item idx. */
int vlist_get_item_idx_ctx(vlist *l, int64_t idx, int slot, uint64_t *value);
int vlist_set_item_idx_ctx(vlist *l, int64_t idx, int slot, uint64_t value);

/* For drivers, under the work lock (vlist_work_lock): the driver has filled
 * rec completely (item_size bytes, texts already pooled). Runs match; a
 * hidden row under drop hidden is only counted (NULL, *hidden 1).
 * Otherwise the item is made from rec, the limits enforced, and the item
 * appended in one step under the write lock. The item, or NULL; NULL with
 * l->add_failed set when no memory could be had. */
void *vlist_new_item(vlist *l, const void *rec, int *hidden);
/* For drivers, before they start reading a batch of rows: when the next
 * item would reach the maximum (or the list holds its byte limit), deletes
 * the oldest 30 % now, as vlist_new_item would at that row, so that the
 * deletion does not run while the source is being read. The number of
 * items deleted. */
uint64_t vlist_make_room(vlist *l);
/* For drivers, under the work lock, before a load of n rows: room in the
 * item arrays for n more items, made before the write lock is taken
 * (readers wait only for the kept entries to be copied). 0 or -1 (nothing
 * lost: the arrays grow as items come). */
int vlist_reserve(vlist *l, uint64_t n);
/* For drivers, not under the work lock: fn(arg, item) changes every kept
 * item in turn, under the work and write locks, so readers see the items
 * all before or all after the change. */
void vlist_each_item(vlist *l, void (*fn)(void *arg, void *item), void *arg);
/* Deletes visible item idx. 0 or -1. */
int vlist_del_item(vlist *l, int64_t idx);
/* Hand values to the driver's add slots; -1 without one. */
int vlist_add_item_args(vlist *l, const char *const *vals);
int vlist_add_item_array(vlist *l, const char *const *vals, int count);
int vlist_add_item_va(vlist *l, ...);
/* The driver's set_item on visible item idx; -1 outside the visible items
 * or without the slot. */
int vlist_set_item_text(vlist *l, int64_t idx, ...);

/* The list's work lock: drivers hold it while they fill their variables and
 * add an item. */
void vlist_work_lock(vlist *l);
void vlist_work_unlock(vlist *l);

/* 1 when the item is among the visible ones. */
int vlist_item_is_visible(vlist *l, const void *item);
/* For drivers: 1 when a match would run a filter (the filter enabled and
 * loaded, or for a new row the mark filter), so the variables need
 * filling; 0 when every row is visible and unmarked anyway. */
int vlist_match_active(vlist *l, int is_new);
/* For drivers: the load or tail of w failed (its list is not whole):
 * failed = 1, error = the formatted text, logged at err. */
void vlist_work_fail(vlist_work *w, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* ---- sorting, filtering, finding, counting ---- */

/* Sorts the visible items by visible column col, ascending when dir is
 * nonzero. 0, or -1 for a bad column. */
int vlist_sort(vlist *l, int col, int dir);
/* The filter decision for the variables the driver has just filled (under
 * the work lock): 1 hidden, 0 visible. Sets the mark flag for new items. */
int vlist_item_match(vlist *l, int is_new);
/* A filter pass over every kept item (see "filters and limits" above).
 * 0, or 1 when stopped. */
int vlist_filter_work_loop(vlist *l);

typedef struct vlist_find {
    vlist *list;
    int64_t start;
    int forward;
    /* nonzero: item idx is the one looked for */
    int (*pred)(struct vlist_find *f, int64_t idx);
    const char *text;                         /* vlist_find_text_cb */
    int (*custom)(struct vlist_find *f, const char **texts, int count); /* vlist_find_custom_cb */
    void *arg;
    std::atomic<uint32_t> req_stop;
    std::atomic<uint32_t> progress;
    int64_t found;                            /* -1 when none */
    int result;                               /* 0, or -1 when stopped */
} vlist_find;

/* Searches from f->start (forward or backward) for the first visible item
 * the predicate accepts; f->found and f->result are set. f->result. */
int vlist_work_find_loop_imp(vlist_find *f);
/* Predicates: some visible column contains f->text; or f->custom over the
 * visible column texts. */
int vlist_find_text_cb(vlist_find *f, int64_t idx);
int vlist_find_custom_cb(vlist_find *f, int64_t idx);

typedef struct vlist_count {
    vlist *list;
    int (*pred)(struct vlist_count *c, void *item);
    void *arg;
    std::atomic<uint32_t> req_stop;
    std::atomic<uint32_t> progress;
    int64_t count;
} vlist_count;
/* Counts the visible items the predicate accepts into c->count. 0, or -1
 * when stopped. */
int vlist_work_count_qexpr_loop(vlist_count *c);

/* ---- reports ---- */

/* The {value, count} pairs of the i-th visible report column (of
 * vlist_get_report_names), in value order, ended by a NULL value; one
 * block, freed with os_free. NULL for a bad index. Counted when asked (one
 * pass over the visible items under the read lock), so they always equal
 * the counts over the visible items and cost no memory between the
 * calls. */
vlist_report_item *vlist_get_report(vlist *l, int i);

/* Report sets (for callers that keep counts of their own; the lists count
 * their reports when asked): text -> number of holds. Values are
 * pooled texts (one address per distinct text, as vlist_pool_text hands
 * out for a ref): the sets are keyed by address and not copied, so a value
 * must outlive its holds. vlist_report_list sorts by
 * text. */
struct avl_set *vlist_report_new(void);
void vlist_report_free(struct avl_set *s);
int vlist_report_add(struct avl_set *s, const char *value);
int vlist_report_del(struct avl_set *s, const char *value);
int vlist_report_count(struct avl_set *s, const char *value, int add);
vlist_report_item *vlist_report_list(struct avl_set *s);

#endif
