/* qsv.h -- qsvp data sessions: the alias map of the daemon's databases,
 * one open record list per session, and the bodies of the "ioctl"
 * sub-commands that read it (the handler with its reply is qv_cmd.h's).
 *
 * The daemon fills the alias map (alias -> database location) from its
 * "qsv_list" section. "open" gives a session one data session: a record
 * list on the alias's location with an optional filter ("alias?filt=...").
 * Its own thread "opener" loads every row present (the session is then
 * loaded: qsv_state) and then follows new rows: each second it tails
 * batch after batch until a batch comes back short (every stored row
 * read), looking for the stop between batches, then sleeps its second,
 * until the session closes it (the close's stop reaches a load or tail
 * anywhere: qsv_close).
 *
 * A list that is not whole is never answered as whole: when the load or a
 * tail stops on an error (the work record's failed flag, a failed tail) or
 * rows were read that the list could not keep, GET_READY and ITEM_COUNT
 * fail with "load failed: <why>" or "tail failed: <why>" (and the reason
 * is logged at err once). Rows read and not kept leave the list short for
 * good: that failure stays until the session closes. Otherwise nothing was
 * skipped (the next tail goes on where the failed pass stopped), and the
 * failure lasts until a tail has read every stored row again.
 * "ioctl" carries one sub-command:
 *
 *   10001 IOCTL_PACK   codec name ("none", "lz4"); must come first: the
 *                      answers of every ioctl are packed with that codec,
 *                      and without one nothing is answered
 *   10002 COLUMN_INFO  the column-information text
 *   10003 SET_FILTER   new filter rules, applied by a "filter" thread
 *   10004 GET_FILTER   nothing
 *   10005 GET_READY    "%d" of qsv_get_loaded into the output buffer
 *   10007 ITEM_COUNT   "%lld" of the visible items into the output buffer
 *                      (both refused while the list is not whole, above)
 *   10008 ITEM_INFO    rows "%li %d" (first index, count) as text, each
 *                      row read as one item
 *
 * Threads: the session thread runs the sub-commands; the opener loads and
 * follows; a "filter" thread re-filters after SET_FILTER (one at a time:
 * SET_FILTER is refused unless the session is loaded); the three are
 * readers (qsv_reader_thread). Readers run where the program's reader
 * start puts them (qsv_set_reader_start); they yield to the intake and the
 * writer by the brake (qsv_set_brake): an opener pauses between rows while
 * the program says the intake is behind. qsv_close
 * stops and waits for both before the list goes. The memory the lists
 * give up goes back to the system on a worker that the query server's
 * start starts at the daemon's own priority. The alias map is written
 * during start-up only. Log tag "qsvd".
 */
#ifndef LIBQSVD_QSV_H
#define LIBQSVD_QSV_H

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_map.h"
#include "libvlist/vlist.h"

/* Sub-commands of "ioctl". */
#define QSV_IOCTL_PACK 10001
#define QSV_IOCTL_COLUMN_INFO 10002
#define QSV_IOCTL_SET_FILTER 10003
#define QSV_IOCTL_GET_FILTER 10004
#define QSV_IOCTL_GET_READY 10005
#define QSV_IOCTL_REFUSED 10006
#define QSV_IOCTL_ITEM_COUNT 10007
#define QSV_IOCTL_ITEM_INFO 10008

/* Makes the calling thread a reader, one that reads records for a viewer
 * (a session's own thread, its list's opener, a "filter" thread): it runs
 * the program's reader start (qsv_set_reader_start), and its large blocks
 * come from the list
 * region (os_malloc_region_use), so that it never changes the process's
 * mappings, which would hold up every thread that maps memory (the
 * writer among them) while the reader waits for the processor. Threads a
 * reader starts do not inherit the region. */
void qsv_reader_thread(void);

/* Sets the procedure every reader runs first, on itself, when it starts
 * (where the program sets the readers' priority; without one they run at
 * the priority of the thread that started them); NULL: none. Any thread;
 * it applies to the readers that start after the call. */
void qsv_set_reader_start(void (*start)(void));

/* The brake: behind() tells whether the intake or the writer is behind
 * for want of what readers take (the daemon's: app_sched.h); any thread
 * may call it, often. While it says so, every opener pauses, a few dozen
 * rows apart (between rows, with no lock of the list held), until it has
 * caught up or the list is closed; one held opener looks at it every
 * QSV_BRAKE_STEP_MS for all of them. Then the openers read at full speed
 * again. NULL: no brake (the
 * value before any call). Any thread. */
void qsv_set_brake(int (*behind)(void));
#define QSV_BRAKE_STEP_MS 2
/* A held opener that does not watch the brake looks at its stop flag this
 * often (ms). */
#define QSV_BRAKE_WAKE_MS 20

/* At most n readers run a statement of a load or a tail, or give memory
 * back, at a time; the others wait their turn, first come first served,
 * between statements (with no statement open), and a stop request ends
 * the wait. Set it to the processors the readers may use: however many
 * lists load, no more readers then want a processor than there are. 0: no
 * bound (the value before any call). Any thread. */
void qsv_set_loader_slots(uint32_t n);

/* Times a reader waited its turn for a slot since the process started. */
uint64_t qsv_slot_waits(void);

/* Times an opener paused for the brake since the process started. */
uint64_t qsv_brake_pauses(void);

/* Ends every reader for the process's stop: refuses opens from here on
 * (until qsv_exit), asks every opener and filter pass to stop and
 * interrupts their statements, again in short steps, and waits for them
 * for at most wait_ms. Readers left running then are told in a warn line
 * ("N of M list readers had not ended W ms after the stop: ..."), and
 * from then on qsv_close leaves the session of a reader that has not
 * ended as it is (the process is ending: its list must not be freed under
 * its reader), as does qsv_exit with the list driver. Sessions' own
 * threads are not ended here (qv_ctx). The readers left running. */
uint32_t qsv_stop_readers(uint32_t wait_ms);

/* The list region: address space for the readers' large blocks, reserved
 * once for the process, bytes large (qsv_region_bytes of the budget in
 * force, or what the daemon's address-space plan gives it). Without a
 * budget (bytes 0), or when the system refuses it (a warn line says so),
 * readers map their large blocks themselves. qsvd_start_server calls it. */
void qsv_region_reserve(uint64_t bytes);

/* The region a list memory budget of mb MiB needs: one and a half times
 * the budget, the lists' own blocks (counted as the region lays them out,
 * os_malloc_footprint) and the new ones they grow into before the old ones
 * go. */
uint64_t qsv_region_bytes(uint32_t mb);

/* The largest list memory budget, MiB, whose region (qsv_region_bytes)
 * fits in bytes: the budget a plan that has bytes for the lists' region
 * may give them. */
uint32_t qsv_region_budget_mb(uint64_t bytes);

/* Longest filter text ("filt" of "open", SET_FILTER), its NUL excluded. */
#define QSV_FILTER_MAX 4095
/* Largest output buffer a client may ask for and largest output answered:
 * the packed output and the reply's fields must fit the 24-bit length of
 * a reply body. */
#define QSV_OUT_MAX 0xFE0000
/* The bound in use (QSV_OUT_MAX; tests lower it). */
extern uint32_t qsv_out_max;
/* Column texts read for ITEM_INFO. */
#define QSV_TEXT_SIZE 8192
/* Why a list is not whole: "load failed: " or "tail failed: " and the
 * driver's reason. */
#define QSV_FAIL_SIZE 192

/* Alias name to database location URL (both copied); null outside
 * qsv_init .. qsv_exit. */
extern str_map *qsv_alias_map;

struct qsv_data;

/* The work record of the opener's load and tail: the list's record first,
 * so that its first word is the stop request. */
typedef struct qsv_work {
    vlist_work w;
    struct qsv_data *data;
} qsv_work;

/* A data session's life, one state at a time. The readers are its opener
 * (from the open until it sees the stop) and a filter pass (from
 * SET_FILTER to its end). Every change is one step of qsv.cpp's qsv_step:
 *
 *   LOADING    the opener's first load runs
 *     -> LOADED     the load has ended, every row read
 *   LOADED     the opener follows the store
 *     -> FILTERING  SET_FILTER started a pass
 *   FILTERING  a filter pass runs beside the follow
 *     -> LOADED     the pass has ended
 *   LOADING, LOADED, FILTERING
 *     -> STOPPING   qsv_close or qsv_stop_readers asked the readers to stop
 *   STOPPING   readers still run
 *     -> ENDED      the last one has ended
 *     -> LEFT       qsv_stop_readers gave up on them: qsv_close leaves the
 *                   session to them, freed once they end (qsv_exit)
 *   LEFT       -> ENDED when the last reader ends
 *
 * GET_READY's "1" (qsv_get_loaded) holds in LOADED, and after the stop
 * when the load had ended whole and no pass runs: a load the stop cut
 * short stays "0". */
typedef enum qsv_state {
    QSV_LOADING,
    QSV_LOADED,
    QSV_FILTERING,
    QSV_STOPPING,
    QSV_ENDED,
    QSV_LEFT,
} qsv_state;

/* A data session. */
typedef struct qsv_data {
    vlist *list;
    str_buf *col_info;               /* COLUMN_INFO text */
    str_buf *item_info;              /* ITEM_INFO text */
    str_buf *report_info;            /* report text (not asked for yet) */
    std::atomic<uint32_t> life;      /* the qsv_state with the readers that run
                                        and GET_READY's answer; qsv_step's */
    os_thread *opener;               /* the session thread's (open, close) */
    qsv_work work;
    os_thread *filter;               /* the last "filter" thread, or NULL; the
                                        session thread's (SET_FILTER, close) */
    std::atomic<uint64_t> share;     /* bytes of the list memory budget this
                                        list may hold; 0: no bound */
    std::atomic<uint64_t> rounds;    /* follow rounds ended: caught up, then slept */
    std::mutex fail_lock;            /* guards fail and fail_kept */
    char fail[QSV_FAIL_SIZE];        /* why the list is not whole; empty when it is */
    uint8_t fail_kept;               /* rows were lost: fail stays for good */
    bool slot;                       /* the opener holds a loader slot; the
                                        opener's own */
} qsv_data;

/* Bytes a row is taken to cost in a list that holds too few rows to tell. */
#define QSV_ROW_BYTES 160
/* Fewest lists the budget is shared among: no share is smaller than the
 * budget over this (nor than QSV_SHARE_MIN_BYTES). */
#define QSV_SHARES_MAX 64
#define QSV_SHARE_MIN_BYTES (1u << 20)
#define QSV_LIST_MEMORY_MAX_MB 1024 /* largest default list memory budget */

/* The list memory budget, MiB, for a machine of phys_bytes of memory: a
 * quarter of it, at most QSV_LIST_MEMORY_MAX_MB and at least 1. */
uint32_t qsv_list_memory_for(uint64_t phys_bytes);

/* The default list memory budget: qsv_list_memory_for this machine's
 * memory (os_phys_mem_size). */
uint32_t qsv_list_memory_default(void);

/* The list memory budget in force, MiB (0: none, the value before any
 * call). The server hands down the budget it starts with; lists opened after
 * the call are shared out under it. */
void qsv_set_list_memory_mb(uint32_t mb);
uint32_t qsv_get_list_memory_mb(void);

/* Logs "==>\n" (verb), registers the record-list driver with the region
 * database <executable's directory>/share/ipregion.xdb, creates the
 * alias map (an existing one is kept). 0. */
int qsv_init(void);

/* Starts the worker that gives the lists' memory back (qsv_give_back),
 * when it is not running, at the caller's priority: call it from a thread
 * that was not lowered, and in a daemon after its fork (no thread
 * survives a fork). qsvd_start_server calls it. 0, or -1 when the worker
 * cannot start (then nothing is given back). */
int qsv_give_back_start(void);

/* Adds alias with its location; an alias already present keeps its first
 * location ("alias [%s] is existing\n" at err). 0 either way. */
int qsv_add_file(const char *alias, const char *location);

/* Ends the give-back worker, frees the alias map and undoes the driver
 * registration. 0. */
int qsv_exit(void);

/* Opens a data session on path: an alias of the map, optionally followed
 * by "?filt=<filter text>" (qexpr rules; "include" refused). Starts the
 * opener. NULL with err filled when it cannot: "[%s] does not exist" (code
 * -1) for an alias that is not in the map, "filter text is too long"
 * (-1), the filter's message (-1), the list's own error, or, when the list
 * memory budget has no room for another list, a text naming
 * list_memory_mb (code QSV_ERR_BUDGET, with a warn line).
 *
 * The budget (qsv_set_list_memory_mb; 0: none) is shared evenly among
 * the open lists and re-balanced at every open and close. A list keeps the
 * newest rows its share holds: its maximum item count is its share over
 * the bytes a row costs in it, so a larger table is read from where the
 * kept rows begin and new rows push the oldest out. A re-balance waits
 * for no list's work: a list that its loader or a filter pass holds gives
 * up what its new share does not hold as that lets go of it. An open that
 * would make the shares smaller than the budget over QSV_SHARES_MAX (or
 * than QSV_SHARE_MIN_BYTES) is refused. */
qsv_data *qsv_open(const char *path, verr_info *err);
#define QSV_ERR_BUDGET 28

/* Lists open and the bytes they hold together (all data sessions). */
uint32_t qsv_list_count(void);
uint64_t qsv_list_bytes(void);

/* The second half of qsv_open: a data session on l, an open list with its
 * filter set and enabled. The session owns l from here on (on failure l is
 * closed at once), takes its place in the list memory budget and starts
 * its opener on it. NULL with err filled ("out of memory", or the budget's
 * refusal) when the session, its place or its thread cannot be had. */
qsv_data *qsv_open_list(vlist *l, verr_info *err);

/* The session's state (qsv_state). Any thread. */
qsv_state qsv_get_state(qsv_data *data);

/* GET_READY's figure: 1 while the session is loaded (LOADED), and after
 * the stop when its load had ended whole and no filter pass runs; else 0.
 * Any thread. */
int qsv_get_loaded(qsv_data *data);

/* Stops the session's readers, the opener and a filter pass, and waits
 * for them (after 2000 ms it logs "os_thread_wait_kill_exit failed\n" at
 * err and waits on; after a qsv_stop_readers that left readers running, a
 * session whose readers still run is left to them, LEFT, and the call
 * returns), closes the list and frees the session.
 * The opener's stop request reaches it at its next row and where it waits
 * for another list's count of the store; the statement it runs (a count
 * of the whole store) is interrupted, again at each short step of the
 * wait, until it has ended. Nothing of a stopped load is logged or
 * recorded as a failure. NULL is ignored. 0. */
int qsv_close(qsv_data *data);

/* Gives back the session's text builders that have grown past keep bytes
 * (an answer of many rows); the next answer makes its own again. */
void qsv_trim(qsv_data *data, uint64_t keep);

/* Asks for the memory the lists gave up (the free pages of their region)
 * to go back to the system, and with heaps nonzero also the free room of
 * every thread's heap (what ended sessions left there: os_malloc_trim).
 * The heaps' trim holds each heap's lock in turn while it hands thousands
 * of small runs back, each one interrupting every processor the daemon
 * runs on, the intake's among them: ask for it once the sessions are
 * gone, never while they come and go (the next sessions reuse that room).
 * The one path for it: the command server "give_back" does it, started
 * by qsv_give_back_start (at the daemon's priority) and ended by
 * qsv_exit; a request while one is queued adds nothing but its heaps.
 * Never waits. Any thread. */
void qsv_give_back(int heaps);

/* Times a trim of the heaps was asked of a running give-back worker since
 * the process started. */
uint64_t qsv_heap_trims(void);

/* The sub-command bodies; the session thread calls them through the
 * "ioctl" handler. */

/* The column-information text (the builder's; valid until the next call):
 * "COLUMN_INFO\n\ncol_info\n", the visible names, type letters and widths
 * (TAB-separated lines), "\nreport_info\n" with the report names,
 * "\notype_info\n" with the list's object type. */
const char *qsv_get_column_info(qsv_data *data);

/* Loads rules (at most QSV_FILTER_MAX characters, no "include") as the
 * filter and starts the "filter" thread that re-filters every item; the
 * session is FILTERING until it ends. 0; -1 with the reason in msg
 * (QSCRIPT_ERR_SIZE bytes): "Please wait for the job to finish" unless the
 * session is LOADED, the loader's message for rules it refuses (the filter
 * in force stays). */
int qsv_set_filter(qsv_data *data, const char *rules, char *msg);

/* Nothing to do: 0. */
int qsv_get_filter(qsv_data *data);

/* "%d" of qsv_get_loaded / "%lld" of the visible items into out (size
 * bytes, nothing for 0): 0. -1 with the reason in msg (QSV_FAIL_SIZE
 * bytes at least; out untouched) while the list is not whole. */
int qsv_get_ready(qsv_data *data, char *out, int size, char *msg);
int qsv_get_item_count(qsv_data *data, char *out, int size, char *msg);

/* The item-information text for arg "%li %d" (first visible index and
 * count; 0 where missing): "ITEM_INFO\n\nitem_data\n", then one line per
 * row of TAB-separated visible column texts ('M' columns as base64 of the
 * text with its NUL); each row is read as one item (under one hold of the
 * list's lock); ends at the first item that cannot be read (a negative
 * index included). Building takes time linear in the text and stops as
 * soon as the text passes qsv_out_max. The builder's text, with its length
 * in *len; NULL when it would exceed qsv_out_max bytes. */
const char *qsv_get_item_info(qsv_data *data, const char *arg, uint64_t *len);

#endif
