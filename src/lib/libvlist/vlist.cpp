/* vlist.cpp -- record lists: the driver registry, opening and closing,
 * columns, items and their limits, filters and filter passes, report sets,
 * sorting, finding and counting. The item store is vlist_slab.cpp's, the
 * string pool vlist_pool.cpp's.
 *
 * Locks: the work lock serialises everything that changes items or runs the
 * filters (the loader's rows, filter passes, sorts, deletions, filter
 * loads); the read/write lock guards the two arrays, the items' membership
 * and the published report sets against readers. Order: work lock first.
 */
#include "libvlist/vlist.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>

#include "ipregion/ipregion.h"
#include "libkrcli/client.h"
#include "liblog/log2.h"
#include "libpal/basic/avl_set.h"
#include "libpal/basic/cmp.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/dict.h"
#include "libpal/env/os_lock.h"
#include "libpal/env/rwmutex.h"
#include "libpal/memory/mem_alloc_mgr.h"
#include "libpal/os/os_exe.h"
#include "libpal/qexpr/qscript.h"
#include "libpal/string/conv_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libvfs/libvfs.h"
#include "libvlist/vlist_pool.h"
#include "libvlist/vlist_slab.h"
#include "libvlist/vlist_sqlite.h"

// Keeps the items of a list in two pointer arrays: all holds every kept item in load order,
// visible the ones that readers index. Rows enter through vlist_new_item, which runs the driver's
// match, copies the record and makes room when a limit is near. vlist_filter_work_loop rebuilds
// visible from all, vlist_sort reorders it, and the getters translate a visible column through
// vcol_map before they ask the driver for text. Limits delete from the front of all. vlist_open
// ties a location, a mount and a registered driver together, and vlist_close undoes that.
#define TAG "vlist"

/* An item block: the driver's record (item_size bytes), the core flags
 * (u32), then the user slots (u64 each, from slots_off). */
#define VLIST_ITEM_VISIBLE 1u
#define VLIST_ITEM_DELETED 2u

namespace {

// Shared by the whole process. add_drv fills it once and vlist_drv_exit empties it; ready tells
// the two apart, so set-up can run again after an exit.
struct vlist_registry {
    std::mutex lock;
    const vlist_drv *drv[VLIST_DRV_MAX];
    int ready;
    ipregion_handle *region;
};

vlist_registry g_reg;

/* vlist_test_fail_all_after: what lists opened from now on start with. */
std::atomic<uint64_t> g_test_fail_rows{UINT64_MAX};

void work_unlock(vlist *l);
void trim_soon(vlist *l);

/* The bytes of the two item arrays (cap + 1 entries each), as the
 * allocator lays them out (os_malloc_footprint). */
uint64_t item_arrays_bytes(const vlist *l)
{
    uint64_t bytes = l->all.p ? os_malloc_footprint((l->all.cap + 1) * sizeof(void *)) : 0;
    return bytes + (l->visible.p ? os_malloc_footprint((l->visible.cap + 1) * sizeof(void *)) : 0);
}

/* Publishes the arrays' counts and bytes for the getters that read them
 * without the lock; every change to the arrays ends with it (under the
 * write lock, or before the list is shown to anyone). A reader that sees
 * a count also sees the deletions counted before it (deleted). */
void arrays_seen(vlist *l)
{
    // The counts are stored after the array operations they describe, so every path that edits all
    // or visible must come through here before other threads rely on the lock-free getters.
    l->all_n.store(l->all.n, std::memory_order_release);
    l->visible_n.store(l->visible.n, std::memory_order_release);
    l->array_bytes.store(item_arrays_bytes(l), std::memory_order_release);
}

/* RAII holders for the two locks. */
struct work_guard {
    vlist *l;
    explicit work_guard(vlist *list) : l(list) { mutex_lock(l->work_lock); }
    // Releases through work_unlock and not mutex_unlock, so a trim that was put off while the lock
    // was held runs here. Where both guards are used, work_guard must be declared first:
    // destructors run in reverse, so the write lock is gone before trim_held takes it again. The
    // other order would make the thread wait for itself.
    ~work_guard() { work_unlock(l); }
};
struct read_guard {
    vlist *l;
    explicit read_guard(vlist *list) : l(list) { rwmutex_lock_read(l->lock); }
    ~read_guard() { rwmutex_unlock_read(l->lock); }
};
struct write_guard {
    vlist *l;
    explicit write_guard(vlist *list) : l(list) { rwmutex_lock_write(l->lock); }
    ~write_guard()
    {
        // Still under the write lock, so two writers cannot publish their counts in the wrong
        // order.
        arrays_seen(l);
        rwmutex_unlock_write(l->lock);
    }
};

uint32_t *item_flags(vlist *l, const void *item)
{
    // The flags sit straight behind the driver's record. With item_size 44 they take bytes 44 to
    // 47.
    return (uint32_t *)((char *)item + l->item_size);
}

// The slots start at slots_off, which list_build rounds up to a multiple of 8 so that the u64
// values can be loaded and stored atomically.
uint64_t *item_slots(vlist *l, const void *item)
{
    return (uint64_t *)((char *)item + l->slots_off);
}

size_t item_block_size(vlist *l)
{
    // With item_size 40 and two slots, slots_off is 48 and a block takes 48 + 16 = 64 bytes.
    // vlist_open must have filled item_size through the driver before this is used.
    return l->slots_off + 8 * (size_t)l->item_ctx_count;
}

const vlist_drv *drv_by_id(uint32_t id)
{
    // The lock covers the search alone. The driver pointer is used after it is released, so lists
    // must be closed before vlist_drv_exit.
    std::lock_guard<std::mutex> g(g_reg.lock);
    for (int i = 0; i < VLIST_DRV_MAX; i++)
        if (g_reg.drv[i] && g_reg.drv[i]->id == id)
            return g_reg.drv[i];
    return NULL;
}

/* Frees an item: driver free (texts, a visible item's report counts) and
 * back to the store. Under the work and write locks. */
void item_release(vlist *l, void *item)
{
    // The driver goes first because it still reads the record; once the block is back in the store
    // its contents are gone. The item must already be out of the visible array, or a later reader
    // would follow a dead pointer.
    if (l->driver->free_item)
        l->driver->free_item(l, item);
    mem_slab_mgr_free(l->store, item);
}

/* Rebuilds the caches of the visible columns from the map. */
void vcols_rebuild(vlist *l)
{
    // Rewrites the arrays in place under the write lock. For columns a, b, c and the map {2, 0}
    // the names become c, a, and report names are kept only for columns in the map. Each array has
    // room for col_count + 1 entries, so the closing zero entry fits even with all columns shown.
    uint32_t n = l->vcol_count, r = 0;
    for (uint32_t i = 0; i < n; i++) {
        int32_t c = l->vcol_map[i];
        l->vcol_names[i] = l->col_names[c];
        l->vcol_types[i] = l->col_types[c];
        l->vcol_widths[i] = l->col_widths ? l->col_widths[c] : 0;
        for (uint32_t k = 0; k < l->report_count; k++)
            if (strcmp(l->report_names[k], l->col_names[c]) == 0)
                l->vcol_reports[r++] = l->col_names[c];
    }
    l->vcol_names[n] = NULL;
    l->vcol_types[n] = 0;
    l->vcol_widths[n] = 0;
    l->vcol_reports[r] = NULL;
}

int set_levels(qscript *qs)
{
    return qscript_set_macros(qs, log_levels_info());
}

/* The file context for a "file"-like location: path, pattern and kind. */
void fctx_fill(vlist_fctx *f, const char *url, const char *path, uint32_t *kind)
{
    str_safecopy_trunc(f->url, sizeof(f->url), url);
    str_safecopy_trunc(f->path, sizeof(f->path), path);
    char *last = strrchr(f->path, '/');
    char *elem = last ? last + 1 : f->path;
    if (strstr(elem, "*.")) {
        str_safecopy_trunc(f->pattern, sizeof(f->pattern), elem);
        if (last == f->path)
            f->path[1] = 0;
        else if (last)
            *last = 0;
        else
            f->path[0] = 0;
        // From here elem must point at the copy: it pointed into path, which has just been cut,
        // and the ending tests below need the whole name.
        elem = f->pattern;
    }
    if (str_iend_with(elem, ".sqlite3") || str_iend_with(elem, ".db")) {
        *kind = VLIST_KIND_SQLITE;
        f->kind = VLIST_FKIND_SQLITE;
    } else if (str_iend_with(elem, ".txt")) {
        *kind = VLIST_KIND_TEXT;
        f->kind = VLIST_FKIND_TEXT;
    } else {
        *kind = VLIST_KIND_FILE;
        f->kind = VLIST_FKIND_FILE;
    }
}

/* The location without its path: what the list mounts. */
void mount_url(const str_url *u, char *out, size_t size)
{
    if (strcmp(u->protocol, "file") == 0 && !u->host[0]) {
        str_safecopy_trunc(out, size, "/");
        return;
    }
    if (u->port)
        snprintf(out, size, "%s://%s:%u/", u->protocol, u->host, u->port);
    else
        snprintf(out, size, "%s://%s/", u->protocol, u->host);
}

/* Frees what vlist_open built; the driver is closed by the caller. */
void list_free(vlist *l)
{
    // Takes a half-built list too, since vlist_open zeroes the memory and comes here from its
    // failures; hence the null checks. No other thread may hold or wait for either lock by now.
    if (l->fctx) {
        if (l->fctx->mnt)
            vfs_umount(l->fctx->mnt);
        os_free(l->fctx);
    }
    /* items, texts and counts go in bulk */
    if (l->store)
        mem_slab_mgr_exit(l->store);
    mem_ptr_exit(&l->all);
    mem_ptr_exit(&l->visible);
    vlist_pool_free(l->pool);
    if (l->filter)
        qscript_close(l->filter);
    if (l->mark_filter)
        qscript_close(l->mark_filter);
    os_free(l->vcol_map);
    os_free(l->vcol_names);
    os_free(l->vcol_types);
    os_free(l->vcol_widths);
    os_free(l->vcol_reports);
    if (l->lock)
        rwmutex_free(l->lock);
    if (l->work_lock)
        mutex_free(l->work_lock);
    // The list was made by placement new in os_zalloc memory, so its destructor is called by hand
    // before the memory is given back.
    l->~vlist();
    os_free(l);
}

/* Builds the list's parts after the driver's open. 0 or -1. */
int list_build(vlist *l, const char *url)
{
    // Runs after the driver's open because that call supplies item_size and the column tables,
    // from which the block size and the column count follow. On failure nothing is undone here:
    // vlist_open closes the driver and list_free releases whichever parts exist.
    str_safecopy_trunc(l->name, sizeof(l->name), "vlist");
    l->item_ctx_count = url_get_arg_int(url, "ctx_count", 1);
    if (l->item_ctx_count < 0)
        l->item_ctx_count = 0;
    // Adds the 4 flag bytes and rounds up to 8: item_size 40 gives 51 & ~7 = 48, item_size 44
    // gives 55 & ~7 = 48, and 45 gives 56.
    l->slots_off = (l->item_size + (uint32_t)sizeof(uint32_t) + 7u) & ~7u;
    l->test_fail_left = g_test_fail_rows.load();
    l->store = vlist_slab_new(item_block_size(l));
    l->pool = vlist_pool_new();
    l->lock = rwmutex_new();
    l->work_lock = mutex_malloc();
    l->filter = qscript_open(QSCRIPT_QEXPR);
    l->mark_filter = qscript_open(QSCRIPT_QEXPR);
    if (!l->store || !l->pool || !l->lock || !l->work_lock || !l->filter || !l->mark_filter)
        return -1;
    if (mem_ptr_init(&l->all) != 0 || mem_ptr_init(&l->visible) != 0)
        return -1;
    arrays_seen(l);
    // The two filters run in different rule modes, so their rules cannot be swapped between them
    // without a change in what a match means.
    qscript_set_rule_mode(l->filter, 1);
    qscript_set_rule_mode(l->mark_filter, 0);
    set_levels(l->filter);
    set_levels(l->mark_filter);
    uint32_t n = 0;
    while (l->col_names && l->col_names[n])
        n++;
    l->col_count = n;
    uint32_t r = 0;
    while (l->report_names && l->report_names[r])
        r++;
    l->report_count = r;
    l->vcol_map = (int32_t *)os_calloc(n + 1, sizeof(int32_t));
    l->vcol_names = (const char **)os_calloc(n + 1, sizeof(char *));
    l->vcol_types = (char *)os_zalloc(n + 1);
    l->vcol_widths = (uint32_t *)os_calloc(n + 1, sizeof(uint32_t));
    l->vcol_reports = (const char **)os_calloc(n + 1, sizeof(char *));
    if (!l->vcol_map || !l->vcol_names || !l->vcol_types || !l->vcol_widths ||
        !l->vcol_reports)
        return -1;
    // Shows all columns in driver order. It takes the write lock and fills the vcol arrays, so
    // both must exist by now.
    vlist_set_col_index(l, NULL, 0);
    // The driver's init comes last, when the store, pool, locks, filters and columns can already
    // be used.
    if (l->driver->init && l->driver->init(l) != 0)
        return -1;
    return 0;
}

// Compares two cells by their column type. Text types go byte by byte, so "10" sorts before "9";
// sizes, floats and the default integer case are parsed first, so 9 sorts before 10. The numbers
// are compared and not subtracted, which keeps large differences from overflowing the int result.
int cmp_text_col(const char *a, const char *b, char type)
{
    switch (type) {
    case 'S':
    case 'T':
    case 'M':
        return strcmp(a, b);
    case 'H': {
        uint64_t x = str_parse_size(a), y = str_parse_size(b);
        return x < y ? -1 : x > y;
    }
    case 'F': {
        double x = strtod(a, NULL), y = strtod(b, NULL);
        return x < y ? -1 : x > y;
    }
    default: {
        long long x = strtoll(a, NULL, 10), y = strtoll(b, NULL, 10);
        return x < y ? -1 : x > y;
    }
    }
}

// What one sort carries for its comparisons. col is the driver's column, already taken through
// vcol_map. a and b are two buffers of VLIST_TEXT_SIZE that each comparison overwrites, so a
// context serves one sort at a time.
struct sort_ctx {
    vlist *l;
    int col;
    char type;
    int dir;
    char *a, *b;
};

int vlist_item_cmp(const void *pa, const void *pb, void *arg)
{
    sort_ctx *s = (sort_ctx *)arg;
    const vlist_drv *d = s->l->driver;
    // Emptied first, so a cell the driver does not fill compares as empty text and not as the text
    // of the comparison before.
    s->a[0] = s->b[0] = 0;
    d->get_item(*(void *const *)pa, s->col, s->a, VLIST_TEXT_SIZE);
    d->get_item(*(void *const *)pb, s->col, s->b, VLIST_TEXT_SIZE);
    int c = cmp_text_col(s->a, s->b, s->type);
    // A non-zero dir sorts upwards; 0 turns the result round and sorts downwards.
    return s->dir ? c : -c;
}

} // namespace

/* ---- library set-up ---- */

int add_drv(const char *region_db)
{
    // Only the first call does the set-up. vlist_open calls this with NULL, so a region database
    // has to be given before the first list is opened: once ready is set, region_db is no longer
    // looked at.
    std::lock_guard<std::mutex> g(g_reg.lock);
    if (g_reg.ready)
        return 0;
    int slot = -1;
    for (int i = 0; i < VLIST_DRV_MAX && slot < 0; i++)
        if (!g_reg.drv[i])
            slot = i;
    // With no slot free the set-up still completes; a later vlist_open then fails at drv_by_id for
    // the missing kind.
    if (slot < 0)
        log_crit(TAG, "failed\n");
    else
        g_reg.drv[slot] = vlist_sqlite_drv();
    libvfs_init();
    if (region_db)
        g_reg.region = ipregion_open(region_db);
    g_reg.ready = 1;
    return 0;
}

void vlist_drv_exit(void)
{
    // Ends the use of the registry. Close all lists first, because they keep pointers to their
    // driver and may hold a mount.
    std::lock_guard<std::mutex> g(g_reg.lock);
    if (!g_reg.ready)
        return;
    libvfs_exit();
    ipregion_close(g_reg.region);
    g_reg.region = NULL;
    for (int i = 0; i < VLIST_DRV_MAX; i++)
        g_reg.drv[i] = NULL;
    g_reg.ready = 0;
}

// Without a database this succeeds with an empty text, so callers can show the column either way.
// It returns -1 only for a missing buffer or a failed search.
int vlist_ipregion_search(const char *ip, char *out, int size)
{
    if (!out || size <= 0)
        return -1;
    out[0] = 0;
    ipregion_handle *h = g_reg.region; /* set before lists open, kept until exit */
    if (!h)
        return 0;
    return ipregion_search(h, ip, out, (size_t)size) < 0 ? -1 : 0;
}

/* ---- opening and closing ---- */

int vlist_init_fctx(vlist_fctx *f, const char *url, uint32_t *kind)
{
    char *ubuf = (char *)os_malloc(URL_BUF_SIZE);
    str_url u;
    char proto[64];
    int r = 0;
    if (!ubuf)
        return -1;
    // The parts in u point into ubuf, so ubuf is freed only after the path has been used.
    url_parse(&u, ubuf, url);
    // The scheme is lowered in a copy, so "FILE" and "file" choose the same branch. A param
    // location leaves f zeroed, and vlist_open then drops the context altogether.
    str_safecopy_trunc(proto, sizeof(proto), u.protocol);
    str_tolower(proto);
    memset(f, 0, sizeof(*f));
    if (!strcmp(proto, "file") || !strcmp(proto, "krp") || !strcmp(proto, "krps")) {
        fctx_fill(f, url, u.path, kind);
    } else if (!strcmp(proto, "qsvp")) {
        *kind = VLIST_KIND_QSVP;
        f->kind = VLIST_FKIND_QSVP;
        str_safecopy_trunc(f->url, sizeof(f->url), url);
    } else if (!strcmp(proto, "param")) {
        *kind = VLIST_KIND_PARAM;
    } else {
        r = -1;
    }
    os_free(ubuf);
    return r;
}

/* err = "<what> [<url>]" with the location shown without its password and
 * its database key: the text reaches log lines and qsvp viewers. */
static void vlist_err_location(verr_info *err, const char *what, const char *url)
{
    // If the buffer cannot be had, the message goes out with empty brackets; the full location is
    // never used in its place.
    char *shown = (char *)os_malloc(URL_BUF_SIZE);

    verr_set(err, __FILE__, __LINE__, __func__, -1, "%s [%s]", what,
             shown ? url_hide_passwd(url, shown) : "");
    os_free(shown);
}

// The steps build on each other: the resolved location gives the kind, the kind decides whether a
// mount is needed and which driver is looked up, the driver's open supplies the item layout, and
// list_build uses it. Returns NULL on failure.
vlist *vlist_open(const char *url, verr_info *err)
{
    add_drv(NULL);
    char *real = (char *)os_malloc(URL_BUF_SIZE);
    char *ubuf = (char *)os_malloc(URL_BUF_SIZE);
    char *mnt = (char *)os_malloc(URL_BUF_SIZE);
    vlist *l = (vlist *)os_zalloc(sizeof(vlist));
    vlist *ret = NULL;
    str_url u;
    if (!real || !ubuf || !mnt || !l)
        goto out;
    // Constructs the members in the zeroed memory before anything touches them. list_free relies
    // on this when it calls the destructor.
    new (l) vlist();
    // A location that cannot be resolved through the configuration is used as it was given.
    if (url_conf_2_real(url, real) != 0)
        str_safecopy_trunc(real, URL_BUF_SIZE, url);
    l->fctx = (vlist_fctx *)os_zalloc(sizeof(vlist_fctx));
    if (!l->fctx)
        goto fail;
    if (vlist_init_fctx(l->fctx, real, &l->kind) != 0) {
        vlist_err_location(err, "invalid url", url);
        goto fail;
    }
    if (l->kind == VLIST_KIND_PARAM) {
        os_free(l->fctx);
        l->fctx = NULL;
    } else if (l->kind != VLIST_KIND_QSVP) {
        // Only file-like kinds get here. The location is parsed again because vlist_init_fctx
        // worked in a buffer of its own.
        url_parse(&u, ubuf, real);
        mount_url(&u, mnt, URL_BUF_SIZE);
        /* The mount is the list's own: it is never installed as the
         * process's stream default, which other lists and streams share. */
        l->fctx->mnt = vfs_mount(mnt, err);
        if (!l->fctx->mnt)
            goto fail;
    }
    l->driver = drv_by_id(l->kind);
    if (!l->driver) {
        vlist_err_location(err, "no driver for", url);
        goto fail;
    }
    // A driver whose open failed is not closed. After a successful open, each failure has to call
    // close itself, because list_free leaves the driver alone.
    if (l->driver->open(l, real, err) != 0) {
        l->driver = NULL;
        goto fail;
    }
    if (list_build(l, real) != 0) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "out of memory");
        l->driver->close(l);
        goto fail;
    }
    // Success runs on through the labels below: with l set to NULL the list is kept and only the
    // scratch buffers are freed.
    ret = l;
    l = NULL;
fail:
    if (l)
        list_free(l);
out:
    os_free(real);
    os_free(ubuf);
    os_free(mnt);
    return ret;
}

vlist *vlist_open_param_array(const char *col_names, const char *col_types, int ctx_count,
                              verr_info *err)
{
    char url[URL_BUF_SIZE];
    // Goes through the ordinary URL path, so the number of user slots travels as the ctx_count
    // argument that list_build reads back. NULL names or types become empty arguments.
    snprintf(url, sizeof(url), "param://host?type=array&col_name=%s&col_type=%s&ctx_count=%d",
             col_names ? col_names : "", col_types ? col_types : "", ctx_count);
    return vlist_open(url, err);
}

void vlist_close(vlist *l)
{
    if (!l)
        return;
    // Tells a running filter pass to end at its next item, which shortens the wait for the lock
    // below.
    l->filter_stop = 1;
    // Released with plain mutex_unlock, since trimming a list about to be freed would be wasted
    // work. After this no other thread may use the list, as list_free destroys the locks.
    mutex_lock(l->work_lock); /* a running pass has ended */
    mutex_unlock(l->work_lock);
    if (l->driver && l->driver->close)
        l->driver->close(l);
    list_free(l);
}

int vlist_reset(vlist *l)
{
    work_guard wg(l);
    write_guard g(l);
    // Visible is emptied before the items go, then the driver frees what each record refers to,
    // and only then is the store dropped whole. Single blocks are not handed back, because the new
    // store replaces them all at once.
    mem_ptr_reset(&l->visible);
    for (uint64_t i = 0; i < l->all.n; i++)
        if (l->driver->free_item)
            l->driver->free_item(l, l->all.p[i]);
    mem_ptr_reset(&l->all);
    mem_slab_mgr_exit(l->store);
    l->store = vlist_slab_new(item_block_size(l));
    vlist_pool_shrink(l->pool);
    return 0;
}

// Takes no lock here; locking during the load is left to the driver's function. A NULL list or a
// driver without a load gives -1.
int vlist_load(vlist *l, vlist_work *w)
{
    if (!l || !l->driver->load)
        return -1;
    return l->driver->load(l, w);
}

int vlist_tail(vlist *l, vlist_work *w)
{
    if (!l || !l->driver->tail)
        return -1;
    // Cleared before the driver runs, because vlist_item_match only ever sets it. What is copied
    // to w afterwards tells of marks raised since this point.
    l->mark_flag = 0;
    int r = l->driver->tail(l, w);
    w->mark_flag = l->mark_flag;
    /* Taken, not cleared first: a trim on another thread (a lowered limit)
     * may delete between two tails or during one, and its deletion must
     * reach the follower, whose visible indexes it shifted. */
    w->deleted_flag = l->deleted_flag.exchange(0);
    return r;
}

uint32_t vlist_get_otype(vlist *l)
{
    // A qsvp list shows rows that live elsewhere, so the kind of the remote list is reported in
    // place of its own.
    return l->kind == VLIST_KIND_QSVP ? l->remote_kind : l->kind;
}

/* ---- columns ---- */

uint32_t vlist_get_col_count(vlist *l)
{
    return l->vcol_count;
}

// Hands out the list's own array, closed by NULL. vlist_set_col_index rewrites it in place and
// vlist_close frees it, so a caller that needs the old names must copy them first. The types,
// widths and report names work the same way.
const char **vlist_get_col_names(vlist *l)
{
    return l->vcol_names;
}

const char *vlist_get_col_types(vlist *l)
{
    return l->vcol_types;
}

const uint32_t *vlist_get_col_widths(vlist *l)
{
    return l->vcol_widths;
}

const char **vlist_get_report_names(vlist *l)
{
    return l->vcol_reports;
}

// Chooses which driver columns are shown and in what order; NULL shows them all. Duplicates are
// accepted as long as count stays within col_count, which the arrays are sized for.
int vlist_set_col_index(vlist *l, const int32_t *idx, uint32_t count)
{
    write_guard g(l);
    if (!idx) {
        for (uint32_t i = 0; i < l->col_count; i++)
            l->vcol_map[i] = (int32_t)i;
        l->vcol_count = l->col_count;
    } else {
        if (count > l->col_count)
            return -1;
        // The whole selection is checked before anything is copied, so a refused call leaves the
        // columns as they were.
        for (uint32_t i = 0; i < count; i++)
            if (idx[i] < 0 || (uint32_t)idx[i] >= l->col_count)
                return -1;
        memcpy(l->vcol_map, idx, count * sizeof(int32_t));
        l->vcol_count = count;
    }
    vcols_rebuild(l);
    return 0;
}

int vlist_set_col_names(vlist *l, const char *names)
{
    if (!names || !names[0])
        return -1;
    // Names are looked up among all the driver's columns, not just those shown now, so a hidden
    // column can be brought back. With columns a, b, c the text "c|a" becomes {2, 0}. One unknown
    // name refuses the whole text.
    int32_t idx[256];
    uint32_t n = 0;
    const char *p = names;
    while (*p) {
        const char *e = strchr(p, '|');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        if (n >= l->col_count || n >= 256)
            return -1;
        int32_t found = -1;
        for (uint32_t c = 0; c < l->col_count && found < 0; c++)
            if (strlen(l->col_names[c]) == len && !strncmp(l->col_names[c], p, len))
                found = (int32_t)c;
        if (found < 0)
            return -1;
        idx[n++] = found;
        // A closing "|" ends the loop without adding a column, while an empty name between two
        // bars is looked up like any other name.
        p = e ? e + 1 : p + len;
    }
    return vlist_set_col_index(l, idx, n);
}

/* ---- filters and limits ---- */

namespace {

/* Loads rules into q, the list's filter or its mark filter, under the work
 * lock (no pass runs on the old rules meanwhile). */
int filter_load(vlist *l, qscript *q, const char *rules, char *msg)
{
    // NULL rules load as an empty text. Waiting for the work lock means that a load can be held up
    // by a whole filter pass.
    work_guard wg(l);
    return qscript_load_str(q, rules ? rules : "", msg);
}

/* Turns one of the two filters on or off. 0. */
int filter_switch(std::atomic<uint8_t> &on, int flag)
{
    // Needs no lock: the flag is atomic and vlist_item_match reads it on each call. Rows judged
    // earlier keep their state until the next pass.
    on = flag ? 1 : 0;
    return 0;
}

} // namespace

// Loading does not change what is shown. The rules reach new rows as they arrive, and kept items
// when vlist_filter_work_loop next runs.
int vlist_set_filter(vlist *l, const char *rules, char *msg)
{
    return filter_load(l, l->filter, rules, msg);
}

int vlist_set_filter_enable(vlist *l, int flag)
{
    return filter_switch(l->filter_enabled, flag);
}

int vlist_get_filter_enable(vlist *l)
{
    return l->filter_enabled;
}

int vlist_set_filter_no_include(vlist *l, int flag)
{
    // Changes both filters under one hold of the lock, so no row is judged with only one of them
    // switched.
    work_guard wg(l);
    qscript_set_no_include(l->filter, flag ? 1 : 0);
    qscript_set_no_include(l->mark_filter, flag ? 1 : 0);
    return 0;
}

int vlist_get_filter(vlist *l)
{
    return 0;
}

int vlist_set_mark_filter(vlist *l, const char *rules, char *msg)
{
    return filter_load(l, l->mark_filter, rules, msg);
}

int vlist_set_mark_enable(vlist *l, int flag)
{
    return filter_switch(l->mark_enabled, flag);
}

int vlist_get_mark_enable(vlist *l)
{
    return l->mark_enabled;
}

int vlist_set_max_items(vlist *l, uint64_t max)
{
    // The exchange returns the limit this call replaced, even with two setters at once. 0 means no
    // limit, so going from 0 to 1000 or from 2000 to 1000 asks for a trim, while a rise or a
    // change to 0 does not.
    uint64_t old = l->max_items.exchange(max);
    if (max && (!old || max < old))
        trim_soon(l);
    return 0;
}

int vlist_set_max_bytes(vlist *l, uint64_t max)
{
    // Same rule as for the item limit, with the size that mem_bytes_locked measures.
    uint64_t old = l->max_bytes.exchange(max);
    if (max && (!old || max < old))
        trim_soon(l);
    return 0;
}

uint64_t vlist_get_max_bytes(vlist *l)
{
    return l->max_bytes;
}

void vlist_test_fail_all_after(uint64_t rows)
{
    g_test_fail_rows = rows;
}

void vlist_test_fail_after(vlist *l, uint64_t rows)
{
    work_guard wg(l);
    l->test_fail_left = rows;
}

int vlist_test_row_refused(vlist *l)
{
    // UINT64_MAX means the switch is off. Otherwise each accepted call uses up one row: after a
    // setting of 2, two calls return 0 and every later one returns 1. The counter is not atomic;
    // vlist_test_fail_after changes it under the work lock.
    if (l->test_fail_left == UINT64_MAX)
        return 0;
    if (l->test_fail_left == 0)
        return 1;
    l->test_fail_left--;
    return 0;
}

// Repeats the conditions of vlist_item_match, so a 0 here means that no script would run for the
// row. Change the two together, or rows could pass unfiltered.
int vlist_match_active(vlist *l, int is_new)
{
    if (is_new && l->mark_enabled && qscript_is_loaded(l->mark_filter))
        return 1;
    return l->filter_enabled && qscript_is_loaded(l->filter);
}

void vlist_work_fail(vlist_work *w, const char *fmt, ...)
{
    // Formatted in a local buffer first, so that an argument may point into w->error itself.
    char text[sizeof(w->error)];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    log_err(TAG, "%s\n", text);
    memcpy(w->error, text, sizeof(text));
    w->failed = 1;
}

uint64_t vlist_get_max_items(vlist *l)
{
    return l->max_items;
}

int vlist_set_drop_hidden(vlist *l, int flag)
{
    // Affects only rows added from now on. Hidden items already kept stay, and a later filter pass
    // can still show them.
    l->drop_hidden = flag ? 1 : 0;
    return 0;
}

int vlist_get_drop_hidden(vlist *l)
{
    return l->drop_hidden;
}

int vlist_set_filter_stop(vlist *l, int flag)
{
    // Acts on a pass that is already running. The pass clears the flag as it starts, so a stop
    // asked for earlier does not reach it.
    l->filter_stop = flag ? 1 : 0;
    return 0;
}

uint32_t vlist_get_filter_progress(vlist *l)
{
    return l->filter_progress;
}

/* ---- items ---- */

int64_t vlist_get_item_count(vlist *l)
{
    // Read without the lock, so the count may be out of date once the caller uses it. The getters
    // check each index again under the read lock.
    return (int64_t)l->visible_n.load(std::memory_order_acquire);
}

int64_t vlist_get_all_count(vlist *l)
{
    return (int64_t)l->all_n.load(std::memory_order_acquire);
}

/* The list's bytes with its arrays' bytes as given. */
static uint64_t mem_bytes_with(vlist *l, uint64_t arrays)
{
    return vlist_slab_bytes(l->store) + vlist_pool_bytes(l->pool) + l->drv_bytes + arrays;
}

/* The list's bytes; the caller holds the write lock (the arrays). */
static uint64_t mem_bytes_locked(vlist *l)
{
    return mem_bytes_with(l, item_arrays_bytes(l));
}

uint64_t vlist_get_mem_bytes(vlist *l)
{
    // Uses the published array size, because the arrays themselves may be replaced at any moment
    // while no lock is held.
    return mem_bytes_with(l, l->array_bytes.load(std::memory_order_acquire));
}

void *vlist_get_item_ptr(vlist *l, int64_t idx)
{
    // The lock protects only the lookup. The pointer stays good until the item is deleted, so a
    // caller that keeps it must hold the work lock, under which deletions run.
    read_guard g(l);
    if (idx < 0 || (uint64_t)idx >= l->visible.n)
        return NULL;
    return l->visible.p[idx];
}

int vlist_get_item(vlist *l, int64_t idx, int col, char *out, int size)
{
    // Emptied before any check, so a caller that ignores the result still shows an empty cell.
    if (out && size > 0)
        out[0] = 0;
    read_guard g(l);
    if (col < 0 || (uint32_t)col >= l->vcol_count)
        return -1;
    if (idx < 0 || (uint64_t)idx >= l->visible.n) {
        log_verb(TAG, "idx=%ld max=%ld error: need idx<max\n", (long)idx, (long)l->visible.n);
        return -1;
    }
    // col counts the shown columns: with the map {2, 0}, column 0 asks the driver for its column
    // 2.
    return l->driver->get_item(l->visible.p[idx], l->vcol_map[col], out, size);
}

int vlist_get_row(vlist *l, int64_t idx, char *buf, int size, vlist_cell_fn cb, void *arg)
{
    if (!buf || size <= 0 || !cb)
        return -1;
    // One read lock covers the whole row, so all cells come from the same item. The callback runs
    // with it held and must not call anything that takes the write lock. buf is reused for each
    // cell, so text to be kept has to be copied.
    read_guard g(l);
    if (idx < 0 || (uint64_t)idx >= l->visible.n) {
        log_verb(TAG, "idx=%ld max=%ld error: need idx<max\n", (long)idx, (long)l->visible.n);
        return -1;
    }
    void *item = l->visible.p[idx];
    for (uint32_t c = 0; c < l->vcol_count; c++) {
        buf[0] = 0;
        if (l->driver->get_item(item, l->vcol_map[c], buf, size) != 0)
            return -1;
        int r = cb(arg, (int)c, buf);
        // A non-zero result from the callback ends the row and becomes the return value, which a
        // caller should keep distinct from the -1 of a failure.
        if (r != 0)
            return r;
    }
    return 0;
}

static int slot_ok(vlist *l, int slot)
{
    return OS_ASSERT(TAG, slot >= 0 && slot < l->item_ctx_count);
}

int vlist_get_item_idx_ctx(vlist *l, int64_t idx, int slot, uint64_t *value)
{
    if (!OS_ASSERT(TAG, l->item_ctx_count > 0) || !slot_ok(l, slot))
        return -1;
    read_guard g(l);
    if (idx < 0 || (uint64_t)idx >= l->visible.n)
        return -1;
    uint64_t *slots = item_slots(l, l->visible.p[idx]);
    *value = __atomic_load_n(&slots[slot], __ATOMIC_RELAXED);
    return 0;
}

int vlist_set_item_idx_ctx(vlist *l, int64_t idx, int slot, uint64_t value)
{
    if (!OS_ASSERT(TAG, l->item_ctx_count > 0) || !slot_ok(l, slot))
        return -1;
    // The read lock is enough although a value is written: it keeps the item alive, and the atomic
    // store keeps threads that use the same slot from seeing half a value.
    read_guard g(l);
    if (idx < 0 || (uint64_t)idx >= l->visible.n)
        return -1;
    uint64_t *slots = item_slots(l, l->visible.p[idx]);
    __atomic_store_n(&slots[slot], value, __ATOMIC_RELAXED);
    return 0;
}

/* Room for n more entries than a holds, made aside (nothing when a has
 * it): 0 or -1. Under the work lock, which keeps a's count. */
static int room_for(const mem_ptr *a, uint64_t n, mem_ptr *room)
{
    *room = {};
    // Written as a subtraction so that it cannot overflow. With cap 100 and 90 entries, n = 10
    // needs nothing, while n = 20 makes a new array for 110.
    if (n <= a->cap - a->n)
        return 0;
    // A total beyond 64 bits is refused before the sum is formed.
    return n > UINT64_MAX - a->n ? -1 : mem_ptr_init_cap(room, a->n + n);
}

// Call it with the work lock held, since room_for reads the counts bare. The larger arrays are
// allocated before the write lock is taken, so readers wait only for the move. If either
// allocation fails, neither array changes.
int vlist_reserve(vlist *l, uint64_t n)
{
    mem_ptr all = {}, vis = {};
    int r = room_for(&l->all, n, &all) == 0 && room_for(&l->visible, n, &vis) == 0 ? 0 : -1;
    if (r == 0) {
        write_guard g(l);
        if (all.p)
            mem_ptr_move_into(&l->all, &all);
        if (vis.p)
            mem_ptr_move_into(&l->visible, &vis);
    }
    mem_ptr_exit(&all);
    mem_ptr_exit(&vis);
    return r;
}

void vlist_each_item(vlist *l, void (*fn)(void *arg, void *item), void *arg)
{
    // Visits hidden items too, in the order of all. fn runs under both locks, so it must not call
    // functions that take either of them, nor add or delete items.
    work_guard wg(l);
    write_guard g(l);
    for (uint64_t i = 0; i < l->all.n; i++)
        fn(arg, l->all.p[i]);
}

/* Deletes the n oldest kept items (under the work and write locks). */
static void delete_oldest(vlist *l, uint64_t n)
{
    if (n > l->all.n)
        n = l->all.n;
    if (n == 0)
        return;
    // Set for vlist_tail, which hands it to the follower; deleted is the running total from which
    // the trimming functions work out their result.
    l->deleted_flag = 1;
    l->deleted += n;
    log_dbg(TAG, "del_item=%u count=%ld fcount=%ld\n", (unsigned)n, (long)l->all.n,
            (long)l->visible.n);
    /* the visible array keeps its order: drop the deleted ones from it */
    uint64_t w = 0;
    // After a sort the oldest items may lie anywhere in visible, so they are flagged first and
    // then dropped in a single walk. With all = A B C D, visible = D A C and n = 2, A and B are
    // flagged, visible becomes D C, and all ends as C D.
    for (uint64_t i = 0; i < n; i++)
        *item_flags(l, l->all.p[i]) |= VLIST_ITEM_DELETED;
    for (uint64_t i = 0; i < l->visible.n; i++)
        if (!(*item_flags(l, l->visible.p[i]) & VLIST_ITEM_DELETED))
            l->visible.p[w++] = l->visible.p[i];
    for (uint64_t i = w; i < l->visible.n; i++)
        l->visible.p[i] = NULL;
    l->visible.n = w;
    // Released only now, as the walk above still reads their flags.
    for (uint64_t i = 0; i < n; i++)
        item_release(l, l->all.p[i]);
    mem_ptr_del_range(&l->all, n);
    log_dbg(TAG, "count=%ld fcount=%ld\n", (long)l->all.n, (long)l->visible.n);
}

/* The maximum rule's share: 30 % of the kept items, at least one. */
static uint64_t oldest_share(uint64_t kept)
{
    // 10 items give 3 and 99 give 29. For 1 to 3 items the product falls below 1 and is cut to 0,
    // so the next line raises it to 1; without that the byte loop in trim_held would never end.
    uint64_t n = (uint64_t)((double)kept * 0.3);
    return n == 0 && kept > 0 ? 1 : n;
}

/* Gives back the room the deletions left (under both locks). */
static void give_back(vlist *l)
{
    mem_ptr_shrink(&l->all);
    mem_ptr_shrink(&l->visible);
    vlist_pool_shrink(l->pool);
}

/* vlist_trim under the work lock; serves a trim the limits asked for. */
static uint64_t trim_held(vlist *l)
{
    // Cleared before the limits are read: a setter that lowers one after this point raises the
    // flag again, and work_unlock then sees it.
    l->trim_due = 0;
    write_guard g(l);
    uint64_t before = l->deleted;
    uint64_t max = l->max_items;
    // Leaves one place free below the limit. With max 100 and 120 items, 120 - 99 = 21 are deleted
    // and 99 stay.
    if (max && l->all.n >= max)
        delete_oldest(l, l->all.n - (max - 1));
    // Unused room is returned before the bytes are measured, or it would count against the limit
    // and cost items that could stay.
    give_back(l);
    uint64_t maxb = l->max_bytes;
    // Each round deletes at least one item and measures again, so the loop ends at the latest with
    // an empty list, even when the fixed costs alone exceed the limit.
    while (maxb && l->all.n > 0 && mem_bytes_locked(l) >= maxb) {
        delete_oldest(l, oldest_share(l->all.n));
        give_back(l);
    }
    return l->deleted - before;
}

uint64_t vlist_trim(vlist *l)
{
    work_guard wg(l);
    return trim_held(l);
}

uint64_t vlist_del_oldest(vlist *l, uint64_t n)
{
    work_guard wg(l);
    // The guards leave in reverse order, but the result is computed before either does, so a trim
    // run by work_unlock is not counted in it.
    write_guard g(l);
    uint64_t before = l->deleted;
    delete_oldest(l, n);
    give_back(l);
    return l->deleted - before;
}

namespace {

/* Lets go of the work lock, trimming first when a limit was lowered
 * while it was held. A limit lowered just as the lock is let go is seen
 * by the check behind the release (the setter's try, which found the lock
 * held, left the trim to this holder), so no lowered limit goes untrimmed. */
void work_unlock(vlist *l)
{
    for (;;) {
        // The trim runs while the lock is still held, as trim_held requires.
        if (l->trim_due)
            trim_held(l);
        mutex_unlock(l->work_lock);
        // Pairs with the fence in trim_soon. One side releases the lock and then reads trim_due,
        // the other sets trim_due and then tries the lock; the fences ensure that at least one of
        // them sees the other's step.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!l->trim_due || !mutex_trylock(l->work_lock))
            return;
    }
}

/* A limit was lowered: the trim it asks for, at once when the work lock is
 * free, else left to its holder (work_unlock). Never waits for the lock. */
void trim_soon(vlist *l)
{
    // Must be set before the lock is tried. Tried first, the holder could let go between the two
    // steps and nobody would serve the request.
    l->trim_due = 1;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (mutex_trylock(l->work_lock))
        work_unlock(l);
}

} // namespace

uint64_t vlist_make_room(vlist *l)
{
    work_guard wg(l);
    /* Every change to the arrays holds the work lock, so the check needs
     * no more: the write lock, which readers wait for, is taken only to
     * delete (a tail that finds the list with room holds no reader up). */
    uint64_t max = l->max_items, maxb = l->max_bytes;
    // Counts the row about to come: with max 100 it acts at 99 items and deletes 29, leaving 70.
    // Removing a share at once means the next rows find room without a deletion each.
    if (!((max && l->all.n + 1 >= max) || (maxb && l->all.n > 0 && mem_bytes_locked(l) >= maxb)))
        return 0;
    write_guard g(l);
    uint64_t before = l->deleted;
    delete_oldest(l, oldest_share(l->all.n));
    if (maxb)
        give_back(l);
    return l->deleted - before;
}

// Call it with the work lock held. NULL has two meanings: with add_failed 0 the row was hidden and
// dropped on purpose, with add_failed 1 memory ran out. rec is copied, so the caller's record can
// be reused for the next row.
void *vlist_new_item(vlist *l, const void *rec, int *hidden)
{
    l->add_failed = 0;
    // Judged on the caller's record before a block is taken, so a dropped row costs no storage.
    // The last argument marks the row as new, which lets the mark filter see it.
    int h = l->driver->match(l, (void *)rec, 1) ? 1 : 0;
    if (hidden)
        *hidden = h;
    if (h && l->drop_hidden) {
        l->hidden_dropped++;
        return NULL;
    }
    void *item = mem_slab_mgr_malloc(l->store);
    if (!item) {
        l->add_failed = 1;
        return NULL;
    }
    memcpy(item, rec, l->item_size);
    *item_flags(l, item) = h ? 0 : VLIST_ITEM_VISIBLE;
    memset(item_slots(l, item), 0, 8 * (size_t)l->item_ctx_count); /* user slots */

    // Taken only now, so readers are not held up while the filters run and the block is filled.
    write_guard g(l);
    uint64_t max = l->max_items, maxb = l->max_bytes;
    if ((max && l->all.n + 1 >= max) || (maxb && l->all.n > 0 && mem_bytes_locked(l) >= maxb)) {
        // Room is made before the new item joins all, so the item cannot be among those deleted.
        delete_oldest(l, oldest_share(l->all.n));
        if (maxb)
            give_back(l);
    }
    if (mem_ptr_add(&l->all, item) != 0) {
        // Only the block goes back, without the driver's free_item.
        mem_slab_mgr_free(l->store, item);
        l->add_failed = 1;
        return NULL;
    }
    // Appended at the end even if the list is sorted; the order is not restored here.
    if (!h && mem_ptr_add(&l->visible, item) != 0)
        *item_flags(l, item) = 0; /* kept, shown again by the next filter pass */
    return item;
}

int vlist_del_item(vlist *l, int64_t idx)
{
    work_guard wg(l);
    write_guard g(l);
    if (idx < 0 || (uint64_t)idx >= l->visible.n)
        return -1;
    void *item = l->visible.p[idx];
    // Taken out of both arrays before its memory is released. The index serves for visible alone;
    // in all the item is found by its address.
    mem_ptr_del_at(&l->visible, idx);
    mem_ptr_del(&l->all, item);
    item_release(l, item);
    return 0;
}

int vlist_add_item_args(vlist *l, const char *const *vals)
{
    if (!l->driver->add_item_args)
        return -1;
    return l->driver->add_item_args(l, vals);
}

int vlist_add_item_array(vlist *l, const char *const *vals, int count)
{
    if (!l->driver->add_item_array)
        return -1;
    return l->driver->add_item_array(l, vals, count);
}

// The arguments must end with NULL unless there are 256 of them. Reading stops at 256, which
// leaves the last of the 257 entries for the closing NULL.
int vlist_add_item_va(vlist *l, ...)
{
    const char *vals[257];
    int n = 0;
    va_list ap;
    va_start(ap, l);
    const char *v;
    while (n < 256 && (v = va_arg(ap, const char *)) != NULL)
        vals[n++] = v;
    va_end(ap);
    vals[n] = NULL;
    return vlist_add_item_args(l, vals);
}

int vlist_set_item_text(vlist *l, int64_t idx, ...)
{
    if (!OS_ASSERT(TAG, l->driver->set_item != NULL))
        return -1;
    work_guard wg(l);
    // The driver replaces text that readers may be copying, so it needs the write lock and not
    // just the work lock.
    write_guard g(l);
    if (idx < 0 || (uint64_t)idx >= l->visible.n)
        return -1;
    va_list ap;
    va_start(ap, idx);
    int r = l->driver->set_item(l, l->visible.p[idx], ap);
    va_end(ap);
    return r;
}

void vlist_work_lock(vlist *l)
{
    mutex_lock(l->work_lock);
}

void vlist_work_unlock(vlist *l)
{
    // Use this rather than a bare mutex unlock, as it may trim on the way out. Item pointers kept
    // from before the call may therefore be dead afterwards.
    work_unlock(l);
}

int vlist_item_is_visible(vlist *l, const void *item)
{
    return (*item_flags(l, item) & VLIST_ITEM_VISIBLE) ? 1 : 0;
}



/* ---- sorting, filtering, finding, counting ---- */

int vlist_sort(vlist *l, int col, int dir)
{
    work_guard wg(l);
    int r = -1;
    // The comparison buffers are allocated before the write lock, and only once, because
    // vlist_item_cmp runs many times and has no way to report a failed allocation.
    char *a = (char *)os_malloc(VLIST_TEXT_SIZE);
    char *b = (char *)os_malloc(VLIST_TEXT_SIZE);
    if (a && b) {
        write_guard g(l);
        if (col >= 0 && (uint32_t)col < l->vcol_count) {
            r = 0;
            // An empty list succeeds without recording a sort column.
            if (l->visible.n > 0) {
                int32_t c = l->vcol_map[col];
                sort_ctx s = {l, c, l->col_types[c], dir, a, b};
                os_sort_r(l->visible.p, l->visible.n, sizeof(void *), vlist_item_cmp, &s);
                l->sorted = 1;
                l->sort_col = (uint32_t)col;
                l->sort_dir = (uint32_t)dir;
            }
        }
    }
    os_free(a);
    os_free(b);
    return r;
}

// Returns 1 to hide the row and 0 to show it. The mark filter runs first and on new rows only, so
// a row that the ordinary filter hides can still raise mark_flag.
int vlist_item_match(vlist *l, int is_new)
{
    char res[QSCRIPT_ERR_SIZE];
    if (is_new && l->mark_enabled && qscript_is_loaded(l->mark_filter)) {
        res[0] = 0;
        if (qscript_run(l->mark_filter, res) != 0)
            l->mark_flag = 1;
    }
    if (!l->filter_enabled || !qscript_is_loaded(l->filter))
        return 0;
    res[0] = 0;
    return qscript_run(l->filter, res) != 0 ? 1 : 0;
}

// Builds the new visible array aside while readers go on using the old one, then swaps them under
// the write lock. The work lock keeps all unchanged meanwhile. Returns 1 when it was stopped.
int vlist_filter_work_loop(vlist *l)
{
    work_guard wg(l);
    int stopped = 0;
    uint64_t kept = l->all.n;
    mem_ptr vis = {};
    vis.flags = 0;
    mem_ptr_init(&vis);
    l->filter_stop = 0;
    l->filter_progress = 0;
    // All items start as hidden, so after a stop the ones not reached stay hidden until another
    // pass, and the shortened result is still published.
    for (uint64_t i = 0; i < kept; i++)
        *item_flags(l, l->all.p[i]) &= ~VLIST_ITEM_VISIBLE;
    for (uint64_t i = 0; i < kept; i++) {
        if (l->filter_stop) {
            log_dbg(TAG, "req_stop exit\n");
            stopped = 1;
            break;
        }
        // kept cannot be 0 inside the loop. Item 50 of 200 gives 25.
        l->filter_progress = (uint32_t)(i * 100 / kept);
        void *item = l->all.p[i];
        if (l->driver->match(l, item, 0) == 0) {
            *item_flags(l, item) |= VLIST_ITEM_VISIBLE;
            mem_ptr_add(&vis, item);
        }
    }
    {
        write_guard g(l);
        mem_ptr old = l->visible;
        l->visible = vis;
        mem_ptr_exit(&old);
        // The new array follows load order, so an earlier sort no longer holds.
        l->sorted = 0;
    }
    l->filter_progress = 100;
    return stopped;
}

int vlist_work_find_loop_imp(vlist_find *f)
{
    vlist *l = f->list;
    // The count is taken once and no lock is held across the search, so rows added later are not
    // visited, and pred has to cope with an index that has since gone.
    int64_t n = vlist_get_item_count(l);
    f->found = -1;
    f->result = 0;
    if (f->forward) {
        for (int64_t i = f->start < 0 ? 0 : f->start; i < n; i++) {
            if (f->req_stop) {
                log_dbg(TAG, "req_stop exit\n");
                f->result = -1;
                break;
            }
            f->progress = (uint32_t)(i * 100 / n);
            if (f->pred(f, i)) {
                f->found = i;
                break;
            }
        }
    } else {
        // A start past the end begins at the last item. In an empty list it becomes -1 and the
        // loop does not run.
        int64_t start = f->start >= n ? n - 1 : f->start;
        for (int64_t i = start; i >= 0; i--) {
            if (f->req_stop) {
                log_dbg(TAG, "req_stop exit\n");
                f->result = -1;
                break;
            }
            /* a search from index 0 has nothing left to divide */
            f->progress = start > 0 ? (uint32_t)((start - i) * 100 / start) : 100;
            if (f->pred(f, i)) {
                f->found = i;
                break;
            }
        }
    }
    f->progress = 100;
    return f->result;
}

// Matches when any shown column contains the text, with upper and lower case distinct. Hidden
// columns are not searched, and a cell that cannot be read is passed over.
int vlist_find_text_cb(vlist_find *f, int64_t idx)
{
    char buf[VLIST_TEXT_SIZE];
    uint32_t n = vlist_get_col_count(f->list);
    for (uint32_t c = 0; c < n; c++)
        if (vlist_get_item(f->list, idx, (int)c, buf, sizeof(buf)) == 0 && f->text &&
            strstr(buf, f->text))
            return 1;
    return 0;
}

int vlist_find_custom_cb(vlist_find *f, int64_t idx)
{
    uint32_t n = vlist_get_col_count(f->list);
    // One block holds all cells, VLIST_TEXT_SIZE apart, so cell c starts at c * VLIST_TEXT_SIZE.
    // If memory runs out the row counts as not found.
    char *bufs = (char *)os_malloc((size_t)n * VLIST_TEXT_SIZE + 1);
    const char **texts = (const char **)os_calloc(n + 1, sizeof(char *));
    int r = 0;
    if (bufs && texts && f->custom) {
        for (uint32_t c = 0; c < n; c++) {
            char *b = bufs + (size_t)c * VLIST_TEXT_SIZE;
            vlist_get_item(f->list, idx, (int)c, b, VLIST_TEXT_SIZE);
            texts[c] = b;
        }
        r = f->custom(f, texts, (int)n);
    }
    os_free(bufs);
    os_free(texts);
    return r;
}

int vlist_work_count_qexpr_loop(vlist_count *c)
{
    vlist *l = c->list;
    // Held for the whole count, so the items cannot be deleted, but writers wait until it ends.
    // pred gets the item itself and should not call getters that lock again. A stop returns -1 and
    // leaves the partial count.
    read_guard g(l);
    uint64_t n = l->visible.n;
    c->count = 0;
    int r = 0;
    for (uint64_t i = 0; i < n; i++) {
        if (c->req_stop) {
            log_dbg(TAG, "req_stop exit\n");
            r = -1;
            break;
        }
        c->progress = (uint32_t)(i * 100 / n);
        if (c->pred(c, l->visible.p[i]))
            c->count++;
    }
    c->progress = 100;
    return r;
}

/* ---- reports ---- */

vlist_report_item *vlist_get_report(vlist *l, int i)
{
    // i counts the reports of the shown columns. The name found is then looked up among all
    // columns, because the driver's report wants its own column number and not the shown position.
    read_guard g(l);
    const char **names = l->vcol_reports;
    int n = 0;
    while (names[n])
        n++;
    if (i < 0 || i >= n)
        return NULL;
    if (!l->driver->report)
        return NULL;
    for (uint32_t c = 0; c < l->col_count; c++)
        if (strcmp(l->col_names[c], names[i]) == 0)
            return l->driver->report(l, (int)c);
    return NULL;
}

avl_set *vlist_report_new(void)
{
    /* keys are pooled texts, one address per distinct text: ordered by
     * address, which spares a text comparison per step */
    avl_set *s = avl_set_new(NULL);
    mem_alloc_mgr *nodes = s ? vlist_slab_new(sizeof(avl_set_node)) : NULL;
    // Swaps in a node store of the list's own kind while the set holds no nodes. If it cannot be
    // made, the set keeps the store it came with.
    if (nodes) {
        mem_slab_mgr_exit(s->hslab); /* empty yet */
        s->hslab = nodes;
    }
    return s;
}

void vlist_report_free(avl_set *s)
{
    avl_set_free(s);
}

int vlist_report_add(avl_set *s, const char *value)
{
    // The set orders by address, so value must be the pooled pointer: an equal text at another
    // address would be a separate entry, and vlist_report_del would not find it.
    return s && value && avl_set_add(s, (void *)value) ? 0 : -1;
}

int vlist_report_del(avl_set *s, const char *value)
{
    return s && value && avl_set_del(s, value) ? 0 : -1;
}

int vlist_report_count(avl_set *s, const char *value, int add)
{
    return add ? vlist_report_add(s, value) : vlist_report_del(s, value);
}

static int report_item_cmp(const void *a, const void *b)
{
    return strcmp(((const vlist_report_item *)a)->value, ((const vlist_report_item *)b)->value);
}

vlist_report_item *vlist_report_list(avl_set *s)
{
    if (!s)
        return NULL;
    // Walks the set twice, first to size one block for records and texts, then to fill it. The set
    // must not change between the walks.
    size_t n = 0, bytes = 0;
    avl_set_iter it;
    for (avl_set_iter_init(&it, s, 0); it.cur; avl_set_iter_next(&it)) {
        n++;
        bytes += strlen((const char *)it.key) + 1;
    }
    // One record more than there are texts, for the closing entry. "a" and "bc" need three records
    // plus 2 + 3 = 5 bytes of text.
    size_t head = (n + 1) * sizeof(vlist_report_item);
    vlist_report_item *out = (vlist_report_item *)os_malloc(head + bytes);
    if (!out)
        return NULL;
    char *text = (char *)out + head;
    size_t k = 0;
    for (avl_set_iter_init(&it, s, 0); it.cur; avl_set_iter_next(&it), k++) {
        size_t len = strlen((const char *)it.key) + 1;
        memcpy(text, it.key, len);
        out[k].value = text;
        out[k].count = it.cur->count;
        text += len;
    }
    out[n].value = NULL;
    out[n].count = 0;
    // Sorted by text, as the set's own order is by address. The closing entry is left out, because
    // its NULL value cannot be compared. Only the records move, so their pointers into the text
    // area stay right.
    os_sort(out, n, sizeof(vlist_report_item), report_item_cmp);
    return out;
}
