/* vlist.cpp -- record lists: the driver registry, opening and closing,
 * columns, the item store and string pool, filters and filter passes,
 * report sets, sorting, finding and counting.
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
#include <sys/mman.h>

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
#include "libvlist/vlist_sqlite.h"

#define TAG "vlist"

/* An item block: the driver's record (item_size bytes), the core flags
 * (u32), then the user slots (u64 each, from slots_off). */
#define VLIST_ITEM_VISIBLE 1u
#define VLIST_ITEM_DELETED 2u

namespace {

struct vlist_registry {
    std::mutex lock;
    const vlist_drv *drv[VLIST_DRV_MAX];
    int ready;
    ipregion_handle *region;
};

vlist_registry g_reg;

/* vlist_test_fail_all_after: what lists opened from now on start with. */
std::atomic<uint64_t> g_test_fail_rows{UINT64_MAX};

/* RAII holders for the two locks. */
struct work_guard {
    vlist *l;
    explicit work_guard(vlist *list) : l(list) { mutex_lock(l->work_lock); }
    ~work_guard() { mutex_unlock(l->work_lock); }
};
struct read_guard {
    vlist *l;
    explicit read_guard(vlist *list) : l(list) { rwmutex_lock_read(l->lock); }
    ~read_guard() { rwmutex_unlock_read(l->lock); }
};
struct write_guard {
    vlist *l;
    explicit write_guard(vlist *list) : l(list) { rwmutex_lock_write(l->lock); }
    ~write_guard() { rwmutex_unlock_write(l->lock); }
};

uint32_t *item_flags(vlist *l, const void *item)
{
    return (uint32_t *)((char *)item + l->item_size);
}

uint64_t *item_slots(vlist *l, const void *item)
{
    return (uint64_t *)((char *)item + l->slots_off);
}

size_t item_block_size(vlist *l)
{
    return l->slots_off + 8 * (size_t)l->item_ctx_count;
}

const vlist_drv *drv_by_id(uint32_t id)
{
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
    if (l->driver->free_item)
        l->driver->free_item(l, item);
    mem_slab_mgr_free(l->store, item);
}

/* Rebuilds the caches of the visible columns from the map. */
void vcols_rebuild(vlist *l)
{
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
    l->~vlist();
    os_free(l);
}

/* Builds the list's parts after the driver's open. 0 or -1. */
int list_build(vlist *l, const char *url)
{
    str_safecopy_trunc(l->name, sizeof(l->name), "vlist");
    l->item_ctx_count = url_get_arg_int(url, "ctx_count", 1);
    if (l->item_ctx_count < 0)
        l->item_ctx_count = 0;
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
    vlist_set_col_index(l, NULL, 0);
    if (l->driver->init && l->driver->init(l) != 0)
        return -1;
    return 0;
}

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
    s->a[0] = s->b[0] = 0;
    d->get_item(*(void *const *)pa, s->col, s->a, VLIST_TEXT_SIZE);
    d->get_item(*(void *const *)pb, s->col, s->b, VLIST_TEXT_SIZE);
    int c = cmp_text_col(s->a, s->b, s->type);
    return s->dir ? c : -c;
}

} // namespace

/* ---- library set-up ---- */

int add_drv(const char *region_db)
{
    std::lock_guard<std::mutex> g(g_reg.lock);
    if (g_reg.ready)
        return 0;
    int slot = -1;
    for (int i = 0; i < VLIST_DRV_MAX && slot < 0; i++)
        if (!g_reg.drv[i])
            slot = i;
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
    url_parse(&u, ubuf, url);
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
    char *shown = (char *)os_malloc(URL_BUF_SIZE);

    verr_set(err, __FILE__, __LINE__, __func__, -1, "%s [%s]", what,
             shown ? url_hide_passwd(url, shown) : "");
    os_free(shown);
}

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
    new (l) vlist();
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
    if (l->driver->open(l, real, err) != 0) {
        l->driver = NULL;
        goto fail;
    }
    if (list_build(l, real) != 0) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "out of memory");
        l->driver->close(l);
        goto fail;
    }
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
    snprintf(url, sizeof(url), "param://host?type=array&col_name=%s&col_type=%s&ctx_count=%d",
             col_names ? col_names : "", col_types ? col_types : "", ctx_count);
    return vlist_open(url, err);
}

void vlist_close(vlist *l)
{
    if (!l)
        return;
    l->filter_stop = 1;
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
    l->mark_flag = 0;
    l->deleted_flag = 0;
    int r = l->driver->tail(l, w);
    w->mark_flag = l->mark_flag;
    w->deleted_flag = l->deleted_flag;
    return r;
}

uint32_t vlist_get_otype(vlist *l)
{
    return l->kind == VLIST_KIND_QSVP ? l->remote_kind : l->kind;
}

/* ---- columns ---- */

uint32_t vlist_get_col_count(vlist *l)
{
    return l->vcol_count;
}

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
        p = e ? e + 1 : p + len;
    }
    return vlist_set_col_index(l, idx, n);
}

/* ---- filters and limits ---- */

int vlist_set_filter(vlist *l, const char *rules, char *msg)
{
    work_guard wg(l);
    return qscript_load_str(l->filter, rules ? rules : "", msg);
}

int vlist_set_filter_enable(vlist *l, int flag)
{
    l->filter_enabled = flag ? 1 : 0;
    return 0;
}

int vlist_get_filter_enable(vlist *l)
{
    return l->filter_enabled;
}

int vlist_set_filter_no_include(vlist *l, int flag)
{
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
    work_guard wg(l);
    return qscript_load_str(l->mark_filter, rules ? rules : "", msg);
}

int vlist_set_mark_enable(vlist *l, int flag)
{
    l->mark_enabled = flag ? 1 : 0;
    return 0;
}

int vlist_get_mark_enable(vlist *l)
{
    return l->mark_enabled;
}

int vlist_set_max_items(vlist *l, uint64_t max)
{
    uint64_t old = l->max_items.exchange(max);
    if (max && (!old || max < old))
        vlist_trim(l);
    return 0;
}

int vlist_set_max_bytes(vlist *l, uint64_t max)
{
    uint64_t old = l->max_bytes.exchange(max);
    if (max && (!old || max < old))
        vlist_trim(l);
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
    if (l->test_fail_left == UINT64_MAX)
        return 0;
    if (l->test_fail_left == 0)
        return 1;
    l->test_fail_left--;
    return 0;
}

int vlist_match_active(vlist *l, int is_new)
{
    if (is_new && l->mark_enabled && qscript_is_loaded(l->mark_filter))
        return 1;
    return l->filter_enabled && qscript_is_loaded(l->filter);
}

void vlist_work_fail(vlist_work *w, const char *fmt, ...)
{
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
    l->drop_hidden = flag ? 1 : 0;
    return 0;
}

int vlist_get_drop_hidden(vlist *l)
{
    return l->drop_hidden;
}

int vlist_set_filter_stop(vlist *l, int flag)
{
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
    read_guard g(l);
    return (int64_t)l->visible.n;
}

int64_t vlist_get_all_count(vlist *l)
{
    read_guard g(l);
    return (int64_t)l->all.n;
}

/* The list's bytes; the caller holds the read or write lock (the arrays). */
static uint64_t mem_bytes_locked(vlist *l)
{
    uint64_t arrays = l->all.p ? l->all.cap + 1 : 0;
    arrays += l->visible.p ? l->visible.cap + 1 : 0;
    return vlist_slab_bytes(l->store) + vlist_pool_bytes(l->pool) + l->drv_bytes +
           arrays * sizeof(void *);
}

uint64_t vlist_get_mem_bytes(vlist *l)
{
    read_guard g(l);
    return mem_bytes_locked(l);
}

void *vlist_get_item_ptr(vlist *l, int64_t idx)
{
    read_guard g(l);
    if (idx < 0 || (uint64_t)idx >= l->visible.n)
        return NULL;
    return l->visible.p[idx];
}

int vlist_get_item(vlist *l, int64_t idx, int col, char *out, int size)
{
    if (out && size > 0)
        out[0] = 0;
    read_guard g(l);
    if (col < 0 || (uint32_t)col >= l->vcol_count)
        return -1;
    if (idx < 0 || (uint64_t)idx >= l->visible.n) {
        log_verb(TAG, "idx=%ld max=%ld error: need idx<max\n", (long)idx, (long)l->visible.n);
        return -1;
    }
    return l->driver->get_item(l->visible.p[idx], l->vcol_map[col], out, size);
}

int vlist_get_row(vlist *l, int64_t idx, char *buf, int size, vlist_cell_fn cb, void *arg)
{
    if (!buf || size <= 0 || !cb)
        return -1;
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
    read_guard g(l);
    if (idx < 0 || (uint64_t)idx >= l->visible.n)
        return -1;
    uint64_t *slots = item_slots(l, l->visible.p[idx]);
    __atomic_store_n(&slots[slot], value, __ATOMIC_RELAXED);
    return 0;
}

/* A pointer array's storage cut down to about twice its entries when it
 * holds far more room than entries (after a trim). */
static void ptrs_shrink(mem_ptr *mp)
{
    uint64_t want = 16;
    while (want < mp->n * 2)
        want *= 2;
    if (!mp->p || mp->cap <= want * 2)
        return;
    void **np = (void **)os_calloc(want + 1, sizeof(void *));
    if (!np)
        return;
    memcpy(np, mp->p, mp->n * sizeof(void *));
    os_free(mp->p);
    mp->p = np;
    mp->cap = want;
}

/* Room for n more entries at once, so a long load does not copy the
 * array again and again as it grows. 0 or -1. */
static int ptrs_reserve(mem_ptr *mp, uint64_t n)
{
    uint64_t want = mp->n + n;
    if (!mp->p || want <= mp->cap)
        return 0;
    void **np = (void **)os_realloc(mp->p, (want + 1) * sizeof(void *));
    if (!np)
        return -1;
    memset(np + mp->cap + 1, 0, (want - mp->cap) * sizeof(void *));
    mp->p = np;
    mp->cap = want;
    return 0;
}

int vlist_reserve(vlist *l, uint64_t n)
{
    write_guard g(l);
    return ptrs_reserve(&l->all, n) == 0 && ptrs_reserve(&l->visible, n) == 0 ? 0 : -1;
}

void vlist_each_item(vlist *l, void (*fn)(void *arg, void *item), void *arg)
{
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
    l->deleted_flag = 1;
    l->deleted += n;
    log_dbg(TAG, "del_item=%u count=%ld fcount=%ld\n", (unsigned)n, (long)l->all.n,
            (long)l->visible.n);
    /* the visible array keeps its order: drop the deleted ones from it */
    uint64_t w = 0;
    for (uint64_t i = 0; i < n; i++)
        *item_flags(l, l->all.p[i]) |= VLIST_ITEM_DELETED;
    for (uint64_t i = 0; i < l->visible.n; i++)
        if (!(*item_flags(l, l->visible.p[i]) & VLIST_ITEM_DELETED))
            l->visible.p[w++] = l->visible.p[i];
    for (uint64_t i = w; i < l->visible.n; i++)
        l->visible.p[i] = NULL;
    l->visible.n = w;
    for (uint64_t i = 0; i < n; i++)
        item_release(l, l->all.p[i]);
    mem_ptr_del_range(&l->all, n);
    log_dbg(TAG, "count=%ld fcount=%ld\n", (long)l->all.n, (long)l->visible.n);
}

/* The maximum rule's share: 30 % of the kept items, at least one. */
static uint64_t oldest_share(uint64_t kept)
{
    uint64_t n = (uint64_t)((double)kept * 0.3);
    return n == 0 && kept > 0 ? 1 : n;
}

/* Gives back the room the deletions left (under both locks). */
static void give_back(vlist *l)
{
    ptrs_shrink(&l->all);
    ptrs_shrink(&l->visible);
    vlist_pool_shrink(l->pool);
}

uint64_t vlist_trim(vlist *l)
{
    work_guard wg(l);
    write_guard g(l);
    uint64_t before = l->deleted;
    uint64_t max = l->max_items;
    if (max && l->all.n >= max)
        delete_oldest(l, l->all.n - (max - 1));
    give_back(l);
    uint64_t maxb = l->max_bytes;
    while (maxb && l->all.n > 0 && mem_bytes_locked(l) >= maxb) {
        delete_oldest(l, oldest_share(l->all.n));
        give_back(l);
    }
    return l->deleted - before;
}

uint64_t vlist_make_room(vlist *l)
{
    work_guard wg(l);
    write_guard g(l);
    uint64_t before = l->deleted;
    uint64_t max = l->max_items, maxb = l->max_bytes;
    if ((max && l->all.n + 1 >= max) || (maxb && l->all.n > 0 && mem_bytes_locked(l) >= maxb)) {
        delete_oldest(l, oldest_share(l->all.n));
        if (maxb)
            give_back(l);
    }
    return l->deleted - before;
}

void *vlist_new_item(vlist *l, const void *rec, int *hidden)
{
    l->add_failed = 0;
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

    write_guard g(l);
    uint64_t max = l->max_items, maxb = l->max_bytes;
    if ((max && l->all.n + 1 >= max) || (maxb && l->all.n > 0 && mem_bytes_locked(l) >= maxb)) {
        delete_oldest(l, oldest_share(l->all.n));
        if (maxb)
            give_back(l);
    }
    if (mem_ptr_add(&l->all, item) != 0) {
        mem_slab_mgr_free(l->store, item);
        l->add_failed = 1;
        return NULL;
    }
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
    mutex_unlock(l->work_lock);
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
    char *a = (char *)os_malloc(VLIST_TEXT_SIZE);
    char *b = (char *)os_malloc(VLIST_TEXT_SIZE);
    if (a && b) {
        write_guard g(l);
        if (col >= 0 && (uint32_t)col < l->vcol_count) {
            r = 0;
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
    for (uint64_t i = 0; i < kept; i++)
        *item_flags(l, l->all.p[i]) &= ~VLIST_ITEM_VISIBLE;
    for (uint64_t i = 0; i < kept; i++) {
        if (l->filter_stop) {
            log_dbg(TAG, "req_stop exit\n");
            stopped = 1;
            break;
        }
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
        l->sorted = 0;
    }
    l->filter_progress = 100;
    return stopped;
}

int vlist_work_find_loop_imp(vlist_find *f)
{
    vlist *l = f->list;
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

/* ---- the slab store ----
 *
 * A manager with the platform's allocation table that carves fixed-size
 * blocks out of chunks (16 blocks at first, doubling up to 64 KiB). Each
 * chunk keeps its own list of released blocks and the number of its blocks
 * held; released blocks are handed out again first, and a chunk none of
 * whose blocks is held goes at once (the maximum rule deletes the oldest
 * items, so their chunks empty out and the memory returns). A released
 * block finds its chunk by address in the sorted chunk table. Used by one
 * list at a time, under its work lock. */

namespace {

struct slab_chunk {
    slab_chunk *prev, *next; /* chunks with released blocks */
    void *free_list;         /* released blocks, linked through their first bytes */
    char *end;               /* end of the blocks */
    uint64_t live;           /* blocks held */
    uint64_t bytes;          /* the chunk's allocation */
};

struct slab_ctx {
    size_t item;             /* block size, a multiple of 8 */
    size_t next_count;       /* blocks in the next chunk */
    slab_chunk **tab;        /* every chunk, by address */
    size_t n, cap;
    slab_chunk *cur;         /* the chunk being carved */
    char *cur_p, *cur_end;
    slab_chunk *with_free;   /* chunks with released blocks */
    std::atomic<uint64_t> bytes;
};

#define SLAB_CHUNK_MAX (64u * 1024u)

char *slab_blocks(slab_chunk *k)
{
    return (char *)(k + 1);
}

/* The chunk holding p, or NULL. */
slab_chunk *slab_chunk_of(slab_ctx *c, const void *p)
{
    size_t lo = 0, hi = c->n;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if ((const char *)c->tab[mid] <= (const char *)p)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0)
        return NULL;
    slab_chunk *k = c->tab[lo - 1];
    return (const char *)p < k->end ? k : NULL;
}

void slab_unlink_free(slab_ctx *c, slab_chunk *k)
{
    if (k->prev)
        k->prev->next = k->next;
    else if (c->with_free == k)
        c->with_free = k->next;
    if (k->next)
        k->next->prev = k->prev;
    k->prev = k->next = NULL;
}

slab_chunk *slab_chunk_new(slab_ctx *c)
{
    if (c->n == c->cap) {
        size_t cap = c->cap ? c->cap * 2 : 16;
        slab_chunk **tab = (slab_chunk **)os_realloc(c->tab, cap * sizeof(*tab));
        if (!tab)
            return NULL;
        c->bytes += (cap - c->cap) * sizeof(*tab);
        c->tab = tab;
        c->cap = cap;
    }
    size_t n = c->next_count;
    size_t bytes = sizeof(slab_chunk) + n * c->item;
    slab_chunk *k = (slab_chunk *)os_malloc(bytes);
    if (!k)
        return NULL;
    memset(k, 0, sizeof(*k));
    k->end = slab_blocks(k) + n * c->item;
    k->bytes = bytes;
    c->bytes += bytes;
    size_t i = c->n;
    while (i > 0 && c->tab[i - 1] > k) {
        c->tab[i] = c->tab[i - 1];
        i--;
    }
    c->tab[i] = k;
    c->n++;
    if (n * 2 * c->item <= SLAB_CHUNK_MAX)
        c->next_count = n * 2;
    return k;
}

void slab_chunk_drop(slab_ctx *c, slab_chunk *k)
{
    size_t i = 0;
    while (i < c->n && c->tab[i] != k)
        i++;
    memmove(&c->tab[i], &c->tab[i + 1], (c->n - i - 1) * sizeof(*c->tab));
    c->n--;
    slab_unlink_free(c, k);
    c->bytes -= k->bytes;
    os_free(k);
}

void *slab_alloc(void *ctx, size_t size)
{
    (void)size;
    slab_ctx *c = (slab_ctx *)ctx;
    slab_chunk *k = c->with_free;
    if (k) {
        void *p = k->free_list;
        k->free_list = *(void **)p;
        if (!k->free_list)
            slab_unlink_free(c, k);
        k->live++;
        return p;
    }
    if ((size_t)(c->cur_end - c->cur_p) < c->item) {
        k = slab_chunk_new(c);
        if (!k)
            return NULL;
        slab_chunk *old = c->cur;
        c->cur = k;
        c->cur_p = slab_blocks(k);
        c->cur_end = k->end;
        if (old && old->live == 0)
            slab_chunk_drop(c, old);
    }
    void *p = c->cur_p;
    c->cur_p += c->item;
    c->cur->live++;
    return p;
}

void slab_free(void *ctx, void *p)
{
    slab_ctx *c = (slab_ctx *)ctx;
    slab_chunk *k = p ? slab_chunk_of(c, p) : NULL;
    if (!k)
        return;
    if (--k->live == 0 && k != c->cur) {
        slab_chunk_drop(c, k);
        return;
    }
    *(void **)p = k->free_list;
    if (!k->free_list && c->with_free != k) {
        k->prev = NULL;
        k->next = c->with_free;
        if (k->next)
            k->next->prev = k;
        c->with_free = k;
    }
    k->free_list = p;
}

void slab_free_all(void *ctx)
{
    slab_ctx *c = (slab_ctx *)ctx;
    for (size_t i = 0; i < c->n; i++)
        os_free(c->tab[i]);
    os_free(c->tab);
    c->tab = NULL;
    c->n = c->cap = 0;
    c->cur = NULL;
    c->cur_p = c->cur_end = NULL;
    c->with_free = NULL;
    c->next_count = 16;
    c->bytes = 0;
}

void slab_destroy(void *ctx)
{
    slab_free_all(ctx);
    ((slab_ctx *)ctx)->~slab_ctx();
    os_free(ctx);
}

} // namespace

mem_alloc_mgr *vlist_slab_new(size_t item_size)
{
    mem_alloc_mgr *m = (mem_alloc_mgr *)os_zalloc(sizeof(mem_alloc_mgr));
    slab_ctx *c = (slab_ctx *)os_zalloc(sizeof(slab_ctx));
    if (!m || !c || item_size == 0 || item_size > SLAB_CHUNK_MAX / 2) {
        os_free(m);
        os_free(c);
        return NULL;
    }
    new (c) slab_ctx();
    c->item = (item_size + 7) & ~(size_t)7;
    c->next_count = 16;
    m->type = 0;
    m->ctx = c;
    m->alloc = slab_alloc;
    m->free = slab_free;
    m->free_all = slab_free_all;
    m->destroy = slab_destroy;
    return m;
}

uint64_t vlist_slab_bytes(mem_alloc_mgr *m)
{
    return m ? ((slab_ctx *)m->ctx)->bytes.load(std::memory_order_relaxed) : 0;
}

/* ---- the string pool ----
 *
 * Each distinct text is one record in a chunk: its hold count and length,
 * then the text, 4-byte aligned. A text is named by a 32-bit ref: the
 * chunk's id (high 18 bits) and the record's place in it in 4-byte units
 * (low 14 bits), so items name their texts in 4 bytes instead of 8. The
 * chunk table is two levels of fixed arrays whose entries never move, so a
 * reader resolves a ref it holds without a lock while texts are added.
 * The index is an open-addressing table (linear probing, no tombstones) of
 * refs with their hashes, so a probe touches a record only when the hash
 * agrees and growing never hashes a text again. A chunk counts its live
 * records and goes as soon as the last one is released (the oldest items
 * are released first, so the chunks of deleted rows empty out); freeing
 * the pool frees the chunks in bulk. */

namespace {

struct pool_chunk {
    pool_chunk *prev, *next;
    uint32_t live; /* records held in this chunk */
    uint32_t used; /* bytes handed out */
    uint32_t size; /* bytes of the chunk, header included */
    uint32_t id;
};

struct pool_text {
    uint32_t count; /* holds */
    uint32_t len;
    char text[];    /* len + 1 bytes, NUL-ended */
};

struct pool_slot {
    uint32_t ref;   /* 0: empty */
    uint32_t hash;
};

#define POOL_CHUNK_SIZE (64u * 1024u)
#define POOL_MIN_SLOTS  64u
#define POOL_OFF_BITS   14u          /* 64 KiB in 4-byte units */
#define POOL_LEAF_BITS  10u
#define POOL_LEAF       (1u << POOL_LEAF_BITS)
#define POOL_TOP        (1u << (32u - POOL_OFF_BITS - POOL_LEAF_BITS))

size_t pool_rec_size(size_t len)
{
    return (offsetof(pool_text, text) + len + 1 + 3) & ~(size_t)3;
}

} // namespace

struct vlist_pool {
    pool_slot *slots;
    uint64_t size;      /* slots, a power of two */
    uint64_t used;      /* distinct texts */
    pool_chunk *chunks; /* every chunk; the first is the one being filled */
    pool_chunk **top[POOL_TOP]; /* chunk id -> chunk, in leaves of POOL_LEAF */
    uint32_t *free_ids; /* ids of chunks that went, for reuse */
    uint32_t n_free, cap_free;
    uint32_t next_id;   /* ids handed out so far */
    std::atomic<uint64_t> bytes;
};

static pool_chunk *pool_chunk_at(const vlist_pool *p, uint32_t id)
{
    pool_chunk **leaf = p->top[id >> POOL_LEAF_BITS];
    return leaf ? leaf[id & (POOL_LEAF - 1)] : NULL;
}

static pool_text *pool_rec(const vlist_pool *p, uint32_t ref)
{
    pool_chunk *c = pool_chunk_at(p, ref >> POOL_OFF_BITS);
    return (pool_text *)((char *)c + (size_t)(ref & ((1u << POOL_OFF_BITS) - 1)) * 4);
}

/* An empty index of size slots. A large one is asked to sit on huge
 * pages: its look-ups land anywhere in it. */
static pool_slot *pool_slots_new(uint64_t size)
{
    const size_t huge = 2u << 20;
    if (size > SIZE_MAX / sizeof(pool_slot))
        return NULL;
    size_t bytes = size * sizeof(pool_slot);
    int big = bytes >= 2 * huge;
    pool_slot *slots = (pool_slot *)os_malloc_align(bytes, big ? huge : 64);
    if (!slots)
        return NULL;
#ifdef MADV_HUGEPAGE
    if (big)
        madvise(slots, bytes, MADV_HUGEPAGE);
#endif
    memset(slots, 0, bytes);
    return slots;
}

static uint64_t pool_slots_bytes(uint64_t size)
{
    const size_t huge = 2u << 20;
    uint64_t bytes = size * sizeof(pool_slot);
    return bytes + (bytes >= 2 * huge ? huge : 64) + 7;
}

/* A new index of size slots (a power of two) holding every entry. */
static int pool_rehash(vlist_pool *p, uint64_t size)
{
    pool_slot *slots = pool_slots_new(size);
    if (!slots)
        return -1;
    uint64_t mask = size - 1;
    for (uint64_t i = 0; i < p->size; i++) {
        pool_slot *o = &p->slots[i];
        if (!o->ref)
            continue;
        uint64_t k = o->hash & mask;
        while (slots[k].ref)
            k = (k + 1) & mask;
        slots[k] = *o;
    }
    if (p->slots)
        p->bytes -= pool_slots_bytes(p->size);
    os_free_align(p->slots);
    p->slots = slots;
    p->size = size;
    p->bytes += pool_slots_bytes(size);
    return 0;
}

static int pool_grow(vlist_pool *p, uint64_t want)
{
    uint64_t size = POOL_MIN_SLOTS;
    while (size < want * 2)
        size <<= 1;
    return size <= p->size ? 0 : pool_rehash(p, size);
}

void vlist_pool_shrink(vlist_pool *p)
{
    if (!p)
        return;
    uint64_t size = POOL_MIN_SLOTS;
    while (size < p->used * 2)
        size <<= 1;
    if (size * 4 <= p->size)
        pool_rehash(p, size * 2);
}

/* A chunk id, with its leaf made when new. UINT32_MAX when none is left. */
static uint32_t pool_id_new(vlist_pool *p)
{
    if (p->n_free)
        return p->free_ids[--p->n_free];
    uint32_t id = p->next_id;
    if (id >= POOL_TOP * POOL_LEAF)
        return UINT32_MAX;
    pool_chunk ***leaf = &p->top[id >> POOL_LEAF_BITS];
    if (!*leaf) {
        *leaf = (pool_chunk **)os_calloc(POOL_LEAF, sizeof(pool_chunk *));
        if (!*leaf)
            return UINT32_MAX;
        p->bytes += POOL_LEAF * sizeof(pool_chunk *);
    }
    p->next_id++;
    return id;
}

static void pool_chunk_free(vlist_pool *p, pool_chunk *c)
{
    if (c->prev)
        c->prev->next = c->next;
    else if (p->chunks == c)
        p->chunks = c->next;
    if (c->next)
        c->next->prev = c->prev;
    p->top[c->id >> POOL_LEAF_BITS][c->id & (POOL_LEAF - 1)] = NULL;
    if (p->n_free == p->cap_free) {
        uint32_t cap = p->cap_free ? p->cap_free * 2 : 64;
        uint32_t *ids = (uint32_t *)os_realloc(p->free_ids, cap * sizeof(uint32_t));
        if (ids) {
            p->bytes += (cap - p->cap_free) * sizeof(uint32_t);
            p->free_ids = ids;
            p->cap_free = cap;
        }
    }
    if (p->n_free < p->cap_free)
        p->free_ids[p->n_free++] = c->id; /* else the id is not used again */
    p->bytes -= c->size;
    os_free(c);
}

/* A record of len text bytes from the chunk being filled, or a new one;
 * its ref in *ref. */
static pool_text *pool_rec_alloc(vlist_pool *p, size_t len, uint32_t *ref)
{
    size_t need = pool_rec_size(len);
    pool_chunk *c = p->chunks;
    if (!c || c->size - c->used < need) {
        size_t size = sizeof(pool_chunk) + need > POOL_CHUNK_SIZE / 4
                          ? sizeof(pool_chunk) + need
                          : POOL_CHUNK_SIZE;
        if (size > UINT32_MAX)
            return NULL;
        c = (pool_chunk *)os_malloc(size);
        if (!c)
            return NULL;
        uint32_t id = pool_id_new(p);
        if (id == UINT32_MAX) {
            os_free(c);
            return NULL;
        }
        c->prev = c->next = NULL;
        c->live = 0;
        c->used = sizeof(pool_chunk);
        c->size = (uint32_t)size;
        c->id = id;
        p->top[id >> POOL_LEAF_BITS][id & (POOL_LEAF - 1)] = c;
        p->bytes += size;
        if (size == POOL_CHUNK_SIZE || !p->chunks) {
            /* the new chunk is the one to fill from now on; the old one
             * goes at once when nothing in it is held any more */
            pool_chunk *old = p->chunks;
            if (old && old->live == 0)
                pool_chunk_free(p, old);
            c->next = p->chunks;
            if (p->chunks)
                p->chunks->prev = c;
            p->chunks = c;
        } else {
            /* a text of its own: behind the chunk being filled */
            c->next = p->chunks->next;
            c->prev = p->chunks;
            if (c->next)
                c->next->prev = c;
            p->chunks->next = c;
        }
    }
    pool_text *t = (pool_text *)((char *)c + c->used);
    *ref = (c->id << POOL_OFF_BITS) | (c->used / 4);
    c->used += (uint32_t)need;
    c->live++;
    return t;
}

static void pool_rec_free(vlist_pool *p, uint32_t ref)
{
    pool_chunk *c = pool_chunk_at(p, ref >> POOL_OFF_BITS);
    if (--c->live > 0 || c == p->chunks)
        return;
    pool_chunk_free(p, c);
}

/* The slot holding the text, or the empty slot that ends its probe. */
static pool_slot *pool_find(vlist_pool *p, const char *text, size_t len, uint32_t hash)
{
    uint64_t mask = p->size - 1;
    for (uint64_t k = hash & mask;; k = (k + 1) & mask) {
        pool_slot *s = &p->slots[k];
        if (!s->ref)
            return s;
        if (s->hash == hash) {
            pool_text *t = pool_rec(p, s->ref);
            if (t->len == len && memcmp(t->text, text, len) == 0)
                return s;
        }
    }
}

/* Empties slot s, moving later entries of its run back (no tombstones). */
static void pool_slot_clear(vlist_pool *p, pool_slot *s)
{
    uint64_t mask = p->size - 1;
    uint64_t i = (uint64_t)(s - p->slots);
    for (uint64_t j = (i + 1) & mask; p->slots[j].ref; j = (j + 1) & mask) {
        uint64_t k = p->slots[j].hash & mask;
        /* the entry at j may move to i when its home k is not in (i, j] */
        if (i <= j ? (k <= i || k > j) : (k <= i && k > j)) {
            p->slots[i] = p->slots[j];
            i = j;
        }
    }
    p->slots[i].ref = 0;
}

/* A hold of the text whose slot pool_find gave: the ref, or 0. */
static uint32_t pool_take(vlist_pool *p, pool_slot *s, const char *text, size_t len,
                          uint32_t hash)
{
    if (s->ref) {
        pool_rec(p, s->ref)->count++;
        return s->ref;
    }
    uint32_t ref = 0;
    pool_text *t = pool_rec_alloc(p, len, &ref);
    if (!t)
        return 0;
    t->count = 1;
    t->len = (uint32_t)len;
    memcpy(t->text, text, len);
    t->text[len] = 0;
    s->ref = ref;
    s->hash = hash;
    p->used++;
    return ref;
}

uint32_t vlist_hash(const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    uint64_t h = 0x9E3779B97F4A7C15ull ^ len, v;
    for (; len >= 8; p += 8, len -= 8) {
        memcpy(&v, p, 8);
        h = (h ^ v) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    v = 0;
    memcpy(&v, p, len);
    h = (h ^ v) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
    return (uint32_t)(h ^ (h >> 32));
}

uint32_t vlist_pool_ref_hashed(vlist_pool *pool, const char *text, size_t len, uint32_t hash)
{
    if (!pool || !text || len >= UINT32_MAX)
        return 0;
    if ((pool->used + 1) * 2 > pool->size && pool_grow(pool, pool->used + 1) != 0)
        return 0;
    return pool_take(pool, pool_find(pool, text, len, hash), text, len, hash);
}

void vlist_pool_prefetch(const vlist_pool *pool, uint32_t hash)
{
    __builtin_prefetch(&pool->slots[hash & (pool->size - 1)]);
}

vlist_pool *vlist_pool_new(void)
{
    vlist_pool *p = (vlist_pool *)os_zalloc(sizeof(vlist_pool));
    if (!p)
        return NULL;
    new (p) vlist_pool();
    if (pool_grow(p, POOL_MIN_SLOTS / 2) != 0) {
        p->~vlist_pool();
        os_free(p);
        return NULL;
    }
    return p;
}

void vlist_pool_free(vlist_pool *pool)
{
    if (!pool)
        return;
    for (pool_chunk *c = pool->chunks, *n; c; c = n) {
        n = c->next;
        os_free(c);
    }
    for (uint32_t i = 0; i < POOL_TOP; i++)
        os_free(pool->top[i]);
    os_free(pool->free_ids);
    os_free_align(pool->slots);
    pool->~vlist_pool();
    os_free(pool);
}

int vlist_pool_reserve(vlist_pool *pool, uint64_t n)
{
    return pool ? pool_grow(pool, pool->used + n) : -1;
}

uint64_t vlist_pool_texts(vlist_pool *pool)
{
    return pool ? pool->used : 0;
}

uint64_t vlist_pool_bytes(const vlist_pool *pool)
{
    return pool ? pool->bytes.load(std::memory_order_relaxed) + sizeof(*pool) : 0;
}

uint32_t vlist_pool_ref(vlist_pool *pool, const char *text, size_t len)
{
    return text ? vlist_pool_ref_hashed(pool, text, len, vlist_hash(text, len)) : 0;
}

void vlist_pool_hold(vlist_pool *pool, uint32_t ref)
{
    if (pool && ref)
        pool_rec(pool, ref)->count++;
}

const char *vlist_pool_text(const vlist_pool *pool, uint32_t ref)
{
    return pool && ref ? pool_rec(pool, ref)->text : NULL;
}

size_t vlist_pool_len(const vlist_pool *pool, uint32_t ref)
{
    return pool && ref ? pool_rec(pool, ref)->len : 0;
}

void vlist_pool_unref(vlist_pool *pool, uint32_t ref)
{
    if (!pool || !ref)
        return;
    pool_text *t = pool_rec(pool, ref);
    if (--t->count > 0)
        return;
    uint64_t mask = pool->size - 1;
    uint32_t hash = vlist_hash(t->text, t->len);
    for (uint64_t k = hash & mask; pool->slots[k].ref; k = (k + 1) & mask)
        if (pool->slots[k].ref == ref) {
            pool_slot_clear(pool, &pool->slots[k]);
            break;
        }
    pool->used--;
    pool_rec_free(pool, ref);
}

const char *vlist_pool_add_len(vlist_pool *pool, const char *text, size_t len)
{
    return vlist_pool_text(pool, vlist_pool_ref(pool, text, len));
}

int vlist_pool_add_many(vlist_pool *pool, const char *const *texts, const size_t *lens, int n,
                        const char **out)
{
    uint32_t hash[64];
    if (!pool || n < 0 || n > 64)
        return -1;
    /* room first, so the slots looked at below stay where they are */
    if ((pool->used + (uint64_t)n) * 2 > pool->size && pool_grow(pool, pool->used + n) != 0)
        return -1;
    uint64_t mask = pool->size - 1;
    for (int i = 0; i < n; i++) {
        hash[i] = texts[i] && lens[i] < UINT32_MAX ? vlist_hash(texts[i], lens[i]) : 0;
        /* the look-ups of distinct texts miss the cache: start them together */
        __builtin_prefetch(&pool->slots[hash[i] & mask]);
    }
    int ok = 0;
    for (int i = 0; i < n; i++) {
        out[i] = NULL;
        if (!texts[i] || lens[i] >= UINT32_MAX)
            continue;
        pool_slot *s = pool_find(pool, texts[i], lens[i], hash[i]);
        out[i] = vlist_pool_text(pool, pool_take(pool, s, texts[i], lens[i], hash[i]));
        ok += out[i] != NULL;
    }
    return ok;
}

const char *vlist_pool_add(vlist_pool *pool, const char *text)
{
    return text ? vlist_pool_add_len(pool, text, strlen(text)) : NULL;
}

/* The slot of a text, or NULL. */
static pool_slot *pool_slot_of(vlist_pool *pool, const char *text)
{
    size_t len = strlen(text);
    pool_slot *s = pool_find(pool, text, len, vlist_hash(text, len));
    return s->ref ? s : NULL;
}

void vlist_pool_release(vlist_pool *pool, const char *pooled)
{
    pool_slot *s = pool && pooled ? pool_slot_of(pool, pooled) : NULL;
    if (s)
        vlist_pool_unref(pool, s->ref);
}

int vlist_pool_del(vlist_pool *pool, const char *text)
{
    pool_slot *s = pool && text ? pool_slot_of(pool, text) : NULL;
    if (!s)
        return 0;
    vlist_pool_unref(pool, s->ref);
    return 1;
}

uint64_t vlist_pool_count(vlist_pool *pool, const char *text)
{
    pool_slot *s = pool && text ? pool_slot_of(pool, text) : NULL;
    return s ? pool_rec(pool, s->ref)->count : 0;
}

/* ---- reports ---- */

vlist_report_item *vlist_get_report(vlist *l, int i)
{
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
    size_t n = 0, bytes = 0;
    avl_set_iter it;
    for (avl_set_iter_init(&it, s, 0); it.cur; avl_set_iter_next(&it)) {
        n++;
        bytes += strlen((const char *)it.key) + 1;
    }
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
    os_sort(out, n, sizeof(vlist_report_item), report_item_cmp);
    return out;
}
