/* db_ckpt.cpp -- the writer's checkpointer (see db_ckpt.h).
 *
 * One thread, "db_ckpt", waits for a commit of the writer, copies the
 * write-ahead log back into the store with a passive checkpoint on its own
 * connection, and then lets at least DB_CKPT_EVERY_MS pass before the
 * next copy, so that a busy writer is followed in steps rather than at
 * every commit. When the log has had no new rows for DB_CKPT_QUIET_MS, a
 * copy finds all of it in the store and its file is longer than the
 * writer keeps it (DB_CKPT_WAL_KEEP; the writer cuts it back only as its
 * log starts again, which a store that gets no rows after a long load
 * never does), it cuts the file to nothing (a truncating checkpoint, which
 * waits neither for the writer nor for readers: tried again at the next
 * copy when either is in its way). It holds the writer's lock meanwhile,
 * which a writer at work would wait for, and past its bound of 20 ms back
 * off from for seconds: hence only on a quiet store. It also looks once a
 * second without commits. Its lock and condition
 * are never destroyed: a process ended by exit() from another thread runs
 * static destructors while the thread may still wait on them.
 */
#include "zlxd/db_ckpt.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_table.h"
#include "libpal/string/str_url.h"
#include "libvdb/libvdb.h"

#define TAG "main"

#define DB_CKPT_EVERY_MS 20    /* the least pause between two copies */
#define DB_CKPT_IDLE_MS 1000   /* a wait without commits looks at the stop again after this */
#define DB_CKPT_STOP_WAIT_MS 10000 /* a copy under way is let end, not cut */
#define DB_CKPT_PATH_SIZE 4096
#define DB_CKPT_HEAP_RESERVE (2u << 20) /* its heap at work (see the writer's) */
/* The log file's length that the writer keeps (its journal_size_limit);
 * a quiet store's longer file is cut. */
#define DB_CKPT_WAL_KEEP (48ull << 20)
#define DB_CKPT_QUIET_MS 1000  /* no new rows in the log this long: the store is quiet */

static const char db_ckpt_sql[] = "PRAGMA wal_checkpoint(PASSIVE);";
static const char db_ckpt_truncate_sql[] = "PRAGMA wal_checkpoint(TRUNCATE);";
/* A truncating copy gives up at once where the writer or a reader is in
 * its way, rather than holding the writer's lock while it waits. */
static const char db_ckpt_no_wait_sql[] = "PRAGMA busy_timeout = 0;";
/* The copy syncs nothing, as the writer's own commits (and the copies they
 * made before this thread) do not: a sync of the log at every copy kept
 * its pages under write-back, and the writer, writing the next frames into
 * them, waited for the disk up to 0.3 s at a time. */
static const char db_ckpt_sync_sql[] = "PRAGMA synchronous = OFF;";

static std::mutex &g_ckpt_mtx = *new std::mutex;
static std::condition_variable &g_ckpt_cv = *new std::condition_variable;
/* Nothing here has a destructor: a process ended by exit() from another
 * thread must not free what the thread still reads. */
static struct {
    os_thread *thread;
    char location[DB_CKPT_PATH_SIZE]; /* set before the thread starts, read by it */
    char wal[DB_CKPT_PATH_SIZE + 4];  /* the log file's path; as location */
    bool stop;                     /* under g_ckpt_mtx */
    bool kicked;                   /* a commit came since the last copy; under g_ckpt_mtx */
} g_ckpt;

/* Waits for a commit or the stop, at most DB_CKPT_IDLE_MS: 1 for a
 * commit, 0 when none came, -1 at the stop. */
static int db_ckpt_wait(void)
{
    std::unique_lock<std::mutex> lk(g_ckpt_mtx);
    if (!g_ckpt.stop && !g_ckpt.kicked)
        g_ckpt_cv.wait_for(lk, std::chrono::milliseconds(DB_CKPT_IDLE_MS),
                           [] { return g_ckpt.stop || g_ckpt.kicked; });
    bool kicked = g_ckpt.kicked;
    g_ckpt.kicked = false;
    return g_ckpt.stop ? -1 : kicked ? 1 : 0;
}

/* A passive copy on h: true when all of the log is in the store; the
 * log's length in frames into *frames (-1 when unknown). */
static bool db_ckpt_copy(vdb_handle *h, long *frames)
{
    str_table *t = vdb_query(h, db_ckpt_sql);
    *frames = -1;
    if (t == NULL) {
        log_dbg(TAG, "checkpoint: %s\n", vdb_errmsg(h));
        return false;
    }
    /* its row: busy, frames in the log, frames copied */
    const char *log = str_table_get(t, "tab1", 0, 1);
    const char *copied = str_table_get(t, "tab1", 0, 2);
    bool all = log && copied && strcmp(log, copied) == 0;
    *frames = log ? atol(log) : -1;
    str_table_free(t);
    return all;
}

/* The file length the cut is for (db_ckpt_set_wal_keep). */
static std::atomic<uint64_t> g_ckpt_keep{DB_CKPT_WAL_KEEP};

/* Whether the log's file is longer than the writer keeps it. */
static bool db_ckpt_wal_long(void)
{
    struct stat sb;
    return g_ckpt.wal[0] && stat(g_ckpt.wal, &sb) == 0 && (uint64_t)sb.st_size > g_ckpt_keep.load();
}

void db_ckpt_set_wal_keep(uint64_t bytes)
{
    g_ckpt_keep = bytes ? bytes : DB_CKPT_WAL_KEEP;
}

/* Sleeps ms unless the stop comes first; false at the stop. */
static bool db_ckpt_pause(uint32_t ms)
{
    std::unique_lock<std::mutex> lk(g_ckpt_mtx);
    return !g_ckpt_cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return g_ckpt.stop; });
}

static int32_t db_ckpt_thread(void *arg)
{
    vdb_handle *h = NULL;

    (void)arg;
    log_dbg(TAG, "==>\n");
    os_malloc_reserve(DB_CKPT_HEAP_RESERVE);
    long frames = -1;            /* the log's length at the last copy */
    uint64_t changed_ms = 0;     /* when it last changed (os_mono_ms) */
    for (int got; (got = db_ckpt_wait()) >= 0;) {
        if (got == 0 && !db_ckpt_wal_long())
            continue;
        if (h == NULL && (h = vdb_open(g_ckpt.location)) != NULL) {
            vdb_exec(h, db_ckpt_sync_sql);
            vdb_exec(h, db_ckpt_no_wait_sql);
        }
        /* A passive copy neither waits for nor holds up anyone; what it
         * cannot copy now (a reader still on older frames) comes later. */
        long now_frames = -1;
        bool all = h && db_ckpt_copy(h, &now_frames);
        if (now_frames != frames) {
            frames = now_frames;
            changed_ms = os_mono_ms();
        }
        if (all && os_mono_ms() - changed_ms >= DB_CKPT_QUIET_MS && db_ckpt_wal_long() &&
            !vdb_exec(h, db_ckpt_truncate_sql))
            log_dbg(TAG, "checkpoint: %s\n", vdb_errmsg(h));
        if (!db_ckpt_pause(DB_CKPT_EVERY_MS))
            break;
    }
    if (h)
        vdb_close(h);
    log_dbg(TAG, "<==\n");
    return 0;
}

int db_ckpt_start(const char *location)
{
    if (g_ckpt.thread)
        db_ckpt_stop();
    {
        std::lock_guard<std::mutex> lk(g_ckpt_mtx);
        g_ckpt.stop = false;
        g_ckpt.kicked = false;
    }
    str_safecopy_trunc(g_ckpt.location, sizeof(g_ckpt.location), location ? location : "");
    char path[URL_PART_SIZE];
    g_ckpt.wal[0] = 0;
    if (url_get_path(g_ckpt.location, path) == 0 && path[0])
        snprintf(g_ckpt.wal, sizeof(g_ckpt.wal), "%s-wal", path);
    g_ckpt.thread = os_thread_init("db_ckpt", db_ckpt_thread, NULL, 0);
    return g_ckpt.thread ? 0 : -1;
}

void db_ckpt_kick(void)
{
    {
        std::lock_guard<std::mutex> lk(g_ckpt_mtx);
        if (g_ckpt.kicked)
            return;
        g_ckpt.kicked = true;
    }
    g_ckpt_cv.notify_one();
}

int db_ckpt_stop(void)
{
    if (g_ckpt.thread == NULL)
        return 0;
    {
        std::lock_guard<std::mutex> lk(g_ckpt_mtx);
        g_ckpt.stop = true;
    }
    g_ckpt_cv.notify_one();
    os_thread_wait_kill_exit(g_ckpt.thread, DB_CKPT_STOP_WAIT_MS, NULL);
    g_ckpt.thread = NULL;
    return 0;
}
