/* malloc.cpp -- the counted allocator.
 *
 * A counted block is a C library block with a 16-byte header in front; the
 * header's first 4 bytes hold the requested size. The 16 bytes keep the
 * caller's address aligned like the C library's own (16 on every target we
 * build for). Five process-wide counters follow the blocks in use; they are
 * atomics updated with relaxed order, the peaks with compare-and-swap loops.
 */
#include "libpal/env/malloc.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include <errno.h>
#include <sys/mman.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define REGION_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define REGION_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define REGION_POISON(p, n) ((void)(p), (void)(n))
#define REGION_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libpal/env/os_log.h"
#include "libpal/string/str_buf.h"

#define OS_MALLOC_HDR 16
#define OS_MALLOC_SIZE_MAX 0xFFFFFFFFu
#define OS_MALLOC_ARENAS_MAX 1024 /* more than the daemon ever has threads */

static std::atomic<uint64_t> g_malloc_count{0};
static std::atomic<uint64_t> g_malloc_bytes{0};
static std::atomic<uint32_t> g_malloc_max_size{0};
static std::atomic<uint64_t> g_malloc_max_count{0};
static std::atomic<uint64_t> g_malloc_max_bytes{0};

template <typename T> static void atomic_raise(std::atomic<T> &a, T v)
{
    T cur = a.load(std::memory_order_relaxed);
    while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

static void malloc_count_add(uint32_t size)
{
    uint64_t count = g_malloc_count.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t bytes = g_malloc_bytes.fetch_add(size, std::memory_order_relaxed) + size;
    atomic_raise(g_malloc_max_size, size);
    atomic_raise(g_malloc_max_count, count);
    atomic_raise(g_malloc_max_bytes, bytes);
}

/* Count one block less (never below 0) and size bytes less (0 when size is
 * not smaller than the current sum). */
static void malloc_count_sub(uint32_t size)
{
    uint64_t cur = g_malloc_count.load(std::memory_order_relaxed);
    while (!g_malloc_count.compare_exchange_weak(cur, cur ? cur - 1 : 0, std::memory_order_relaxed)) {
    }
    cur = g_malloc_bytes.load(std::memory_order_relaxed);
    while (!g_malloc_bytes.compare_exchange_weak(cur, size < cur ? cur - size : 0,
                                                 std::memory_order_relaxed)) {
    }
}

static uint32_t block_size(const void *p)
{
    uint32_t size;
    memcpy(&size, (const uint8_t *)p - OS_MALLOC_HDR, sizeof(size));
    return size;
}

/* A size the header cannot hold is refused like a failed C library call. */
static void *malloc_refuse(size_t size)
{
    LOG2(LOG2_ERR, "pal", "size=%u malloc failed\n",
         (unsigned)(size > OS_MALLOC_SIZE_MAX ? OS_MALLOC_SIZE_MAX : size));
    errno = ENOMEM;
    return NULL;
}

void *_malloc(size_t size)
{
    void *p = malloc(size);
    if (!p)
        LOG2(LOG2_ERR, "pal", "size=%u malloc failed\n", (unsigned)size);
    return p;
}

void *_realloc(void *p, size_t size)
{
    void *n = realloc(p, size);
    if (!n)
        LOG2(LOG2_ERR, "pal", "ptr=%p size=%u realloc failed\n", p, (unsigned)size);
    return n;
}

void *os_zalloc_raw(size_t size)
{
    void *p = _malloc(size);
    if (p)
        memset(p, 0, size);
    return p;
}

/* ---- the large-block region ------------------------------------------------- */

/* The region: one reservation, its pages tracked in two bitmaps under one
 * lock: used (held by a block, or being given back) and dirty (written
 * once and not given back since: may hold old data). Its base and size
 * are set before any block is handed out, so a free finds out without the
 * lock whether a block is the region's. Both are initialised before any
 * code runs; the rest is made at its first use and never destroyed, as
 * blocks may be freed while the process exits. */
static std::atomic<uint8_t *> g_region_base{nullptr};
static std::atomic<size_t> g_region_pages{0};
struct malloc_region {
    std::mutex lock;
    std::vector<uint64_t> used, dirty;
    size_t used_pages = 0, kept_pages = 0;
    size_t giving = 0; /* pages a give-back holds while it hands them back */
    size_t fresh = 0;  /* pages from here on were never handed out */
    size_t map_bytes = 0; /* the mapping's own size: the region and its alignment */
    uint8_t *map = nullptr;
    void (*give_hook)(void) = nullptr;
};
static malloc_region &g_region = *new malloc_region;
static thread_local bool t_region_use;

static bool bit_get(const std::vector<uint64_t> &m, size_t i)
{
    return (m[i / 64] >> (i % 64)) & 1;
}

static void bits_set(std::vector<uint64_t> &m, size_t from, size_t n, bool on)
{
    for (size_t i = from; i < from + n; i++) {
        if (on)
            m[i / 64] |= 1ull << (i % 64);
        else
            m[i / 64] &= ~(1ull << (i % 64));
    }
}

/* The region's pages that bytes take. */
static size_t region_pages_of(size_t bytes)
{
    return (bytes + OS_MALLOC_REGION_PAGE - 1) / OS_MALLOC_REGION_PAGE;
}

size_t os_malloc_footprint(size_t size)
{
    size_t bytes = size + OS_MALLOC_HDR;
    if (bytes < OS_MALLOC_MAP_MIN)
        return bytes;
    return region_pages_of(bytes) * OS_MALLOC_REGION_PAGE;
}

/* The first run of n free pages; pages when there is none. The caller
 * holds the lock. */
static size_t region_find(size_t n)
{
    size_t pages = g_region_pages.load(), run = 0;

    for (size_t i = 0; i < pages; i++) {
        if (g_region.used[i / 64] == ~0ull && i % 64 == 0) {
            i += 63;
            run = 0;
            continue;
        }
        run = bit_get(g_region.used, i) ? 0 : run + 1;
        if (run == n)
            return i + 1 - n;
    }
    return pages;
}

/* bytes from the region for the calling thread when it uses one, zeroed
 * with zero; NULL when it does not or the region has no room. */
static uint8_t *region_alloc(size_t bytes, bool zero)
{
    uint8_t *base = g_region_base.load();
    if (!t_region_use || base == nullptr)
        return NULL;
    size_t n = region_pages_of(bytes);
    bool wipe = false;
    size_t at;
    {
        std::lock_guard<std::mutex> g(g_region.lock);
        at = region_find(n);
        if (at == g_region_pages.load())
            return NULL;
        bits_set(g_region.used, at, n, true);
        for (size_t i = at; i < at + n; i++)
            g_region.kept_pages -= bit_get(g_region.dirty, i);
        bits_set(g_region.dirty, at, n, true);
        g_region.used_pages += n;
        /* pages never handed out read as zeros; given-back ones are not
         * trusted to (not every system clears them) */
        wipe = at < g_region.fresh;
        if (at + n > g_region.fresh) {
            g_region.fresh = at + n;
            /* the page behind the newest block, never handed out, guards
             * it (the pages further on are never touched) */
            if (at + n < g_region_pages.load())
                REGION_POISON(base + (at + n) * OS_MALLOC_REGION_PAGE, OS_MALLOC_REGION_PAGE);
        }
    }
    uint8_t *b = base + at * OS_MALLOC_REGION_PAGE;
    REGION_UNPOISON(b, bytes);
    REGION_POISON(b + bytes, n * OS_MALLOC_REGION_PAGE - bytes);
    if (zero && wipe)
        memset(b, 0, bytes);
    return b;
}

/* Frees b (bytes long) when it is a region block: true; false when it is
 * not the region's. */
static bool region_free(uint8_t *b, size_t bytes)
{
    uint8_t *base = g_region_base.load();
    size_t pages = g_region_pages.load();
    if (base == nullptr || b < base || b >= base + pages * OS_MALLOC_REGION_PAGE)
        return false;
    size_t at = (size_t)(b - base) / OS_MALLOC_REGION_PAGE;
    size_t n = region_pages_of(bytes);
    REGION_POISON(b, n * OS_MALLOC_REGION_PAGE);
    std::lock_guard<std::mutex> g(g_region.lock);
    bits_set(g_region.used, at, n, false);
    g_region.used_pages -= n;
    g_region.kept_pages += n;
    return true;
}

/* Maps bytes (whole pages) at a boundary of OS_MALLOC_REGION_ALIGN, so
 * that huge pages can back the whole region: the mapping is taken that
 * much larger and its ends beyond the region are kept with it (given back
 * with it), so that it stays one mapping. The region's start, or NULL
 * when the system refused. */
static uint8_t *region_map(size_t bytes, uint8_t **map, size_t *map_bytes)
{
    size_t over = bytes + OS_MALLOC_REGION_ALIGN;
    void *p = mmap(NULL, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) {
        /* under a tight limit the alignment's room may be what is missing */
        over = bytes;
        p = mmap(NULL, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
        if (p == MAP_FAILED)
            return NULL;
    }
    uintptr_t at = ((uintptr_t)p + OS_MALLOC_REGION_ALIGN - 1) & ~(uintptr_t)(OS_MALLOC_REGION_ALIGN - 1);
    if (at + bytes > (uintptr_t)p + over)
        at = (uintptr_t)p;
    *map = (uint8_t *)p;
    *map_bytes = over;
#ifdef MADV_HUGEPAGE
    /* decided once for the whole region: its blocks are large and filled
     * from their start, and a list's index is read all over; advice given
     * per block would split the region's one mapping into many */
    madvise(p, over, MADV_HUGEPAGE);
#endif
    return (uint8_t *)at;
}

int os_malloc_region_init(size_t bytes)
{
    std::lock_guard<std::mutex> g(g_region.lock);
    if (g_region_base.load() != nullptr)
        return 0;
    size_t pages = region_pages_of(bytes);
    if (pages == 0)
        return 0;
    uint8_t *p = region_map(pages * OS_MALLOC_REGION_PAGE, &g_region.map, &g_region.map_bytes);
    if (p == NULL)
        return -1;
    g_region.used.assign((pages + 63) / 64, 0);
    g_region.dirty.assign((pages + 63) / 64, 0);
    g_region.used_pages = g_region.kept_pages = g_region.fresh = g_region.giving = 0;
    g_region_pages.store(pages);
    g_region_base.store(p);
    return 0;
}

int os_malloc_region_exit(void)
{
    std::lock_guard<std::mutex> g(g_region.lock);
    uint8_t *base = g_region_base.load();
    if (base == nullptr)
        return 0;
    /* a give-back in progress still hands pages back inside the mapping */
    if (g_region.used_pages != 0 || g_region.giving != 0)
        return -1;
    REGION_UNPOISON(base, std::min(g_region.fresh + 1, g_region_pages.load()) * OS_MALLOC_REGION_PAGE);
    g_region_base.store(nullptr);
    munmap(g_region.map, g_region.map_bytes);
    g_region.map = nullptr;
    g_region.map_bytes = 0;
    g_region_pages.store(0);
    g_region.kept_pages = 0;
    return 0;
}

void os_malloc_region_give_hook(void (*hook)(void))
{
    std::lock_guard<std::mutex> g(g_region.lock);
    g_region.give_hook = hook;
}

void os_malloc_region_use(int on)
{
    t_region_use = on != 0;
}

size_t os_malloc_region_give_back(void)
{
    std::vector<std::pair<size_t, size_t>> runs;
    uint8_t *base;
    void (*hook)(void);
    size_t total = 0;

    {
        /* the runs are held while they are given back, so that no block
         * is handed out of them meanwhile, and counted, so that the region
         * is not given up under them */
        std::lock_guard<std::mutex> g(g_region.lock);
        base = g_region_base.load();
        if (base == nullptr)
            return 0;
        size_t pages = g_region_pages.load();
        for (size_t i = 0; i < pages; i++) {
            if (!bit_get(g_region.dirty, i) || bit_get(g_region.used, i))
                continue;
            size_t from = i;
            while (i < pages && bit_get(g_region.dirty, i) && !bit_get(g_region.used, i))
                i++;
            runs.emplace_back(from, i - from);
            bits_set(g_region.used, from, i - from, true);
            g_region.giving += i - from;
        }
        hook = g_region.give_hook;
    }
    if (hook)
        hook();
    for (auto &r : runs) {
        madvise(base + r.first * OS_MALLOC_REGION_PAGE, r.second * OS_MALLOC_REGION_PAGE,
                MADV_DONTNEED);
        total += r.second * OS_MALLOC_REGION_PAGE;
    }
    std::lock_guard<std::mutex> g(g_region.lock);
    for (auto &r : runs) {
        bits_set(g_region.used, r.first, r.second, false);
        bits_set(g_region.dirty, r.first, r.second, false);
        g_region.kept_pages -= r.second;
        g_region.giving -= r.second;
    }
    return total;
}

void os_malloc_region_stat(os_malloc_region_stats *st)
{
    std::lock_guard<std::mutex> g(g_region.lock);
    st->reserved = g_region_pages.load() * OS_MALLOC_REGION_PAGE;
    st->used = g_region.used_pages * OS_MALLOC_REGION_PAGE;
    st->kept = g_region.kept_pages * OS_MALLOC_REGION_PAGE;
}

/* ---- counted blocks ------------------------------------------------------------ */

/* A counted block of size bytes, zero-filled with zero: through calloc,
 * which takes fresh pages from the system without clearing them again (a
 * large zero-filled block costs nothing until it is written). */
static void *counted_alloc(size_t size, bool zero)
{
    if (size > OS_MALLOC_SIZE_MAX)
        return malloc_refuse(size);
    uint8_t *b = NULL;
    if (size + OS_MALLOC_HDR >= OS_MALLOC_MAP_MIN)
        b = region_alloc(size + OS_MALLOC_HDR, zero);
    if (!b)
        b = (uint8_t *)(zero ? calloc(1, size + OS_MALLOC_HDR) : malloc(size + OS_MALLOC_HDR));
    if (!b) {
        LOG2(LOG2_ERR, "pal", "size=%u malloc failed\n", (unsigned)(size + OS_MALLOC_HDR));
        return NULL;
    }
    uint32_t s = (uint32_t)size;
    memcpy(b, &s, sizeof(s));
    malloc_count_add(s);
    return b + OS_MALLOC_HDR;
}

void *os_malloc(size_t size)
{
    return counted_alloc(size, false);
}

void *os_zalloc(size_t size)
{
    return counted_alloc(size, true);
}

void *os_calloc(size_t n, size_t size)
{
    if (n > OS_MALLOC_SIZE_MAX || size > OS_MALLOC_SIZE_MAX ||
        (size != 0 && n > OS_MALLOC_SIZE_MAX / size))
        return malloc_refuse(SIZE_MAX);
    return os_zalloc(n * size);
}

void os_malloc_map_large(void)
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, OS_MALLOC_MAP_MIN);
#endif
}

void os_malloc_steady_heaps(void)
{
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, OS_MALLOC_ARENAS_MAX);
    mallopt(M_TOP_PAD, OS_MALLOC_HEAP_PAD);
    mallopt(M_TRIM_THRESHOLD, 4 * OS_MALLOC_HEAP_PAD);
#endif
}

void os_malloc_arenas_max(size_t n)
{
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, (int)std::min<size_t>(std::max<size_t>(n, 1), OS_MALLOC_ARENAS_MAX));
#else
    (void)n;
#endif
}

void os_malloc_reserve(size_t bytes)
{
#if defined(__GLIBC__)
    enum { BLOCK = 64 * 1024, MAX_BLOCKS = 256 };
    void *blocks[MAX_BLOCKS];
    size_t n = 0;

    while (n < MAX_BLOCKS && n * BLOCK < bytes && (blocks[n] = malloc(BLOCK)) != NULL)
        n++;
    while (n > 0)
        free(blocks[--n]);
#else
    (void)bytes;
#endif
}

void os_malloc_trim(void)
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void os_free(void *p)
{
    if (!p)
        return;
    uint32_t size = block_size(p);
    uint8_t *b = (uint8_t *)p - OS_MALLOC_HDR;
    if (!region_free(b, (size_t)size + OS_MALLOC_HDR))
        free(b);
    malloc_count_sub(size);
}

void *os_realloc(void *p, size_t size)
{
    if (!p)
        return os_malloc(size);
    uint32_t old = block_size(p);
    if (size <= old) {
        if (size == 0) {
            os_free(p);
            return NULL;
        }
        return p;
    }
    void *n = os_malloc(size);
    if (!n)
        return NULL;
    memcpy(n, p, old);
    os_free(p);
    return n;
}

void *os_memdup(const void *p, size_t n)
{
    if (!p)
        return NULL;
    void *b = os_malloc(n);
    if (b && n)
        memcpy(b, p, n);
    return b;
}

char *os_strdup(const char *s)
{
    return s ? (char *)os_memdup(s, strlen(s) + 1) : NULL;
}

void os_strset(char **slot, const char *text)
{
    char *copy = os_strdup(text);

    os_free(*slot);
    *slot = copy;
}

size_t os_strnlen(const char *s, size_t n)
{
    const char *e = (const char *)memchr(s, '\0', n);
    return e ? (size_t)(e - s) : n;
}

char *os_strndup(const char *s, size_t n)
{
    if (!s)
        return NULL;
    size_t l = os_strnlen(s, n);
    char *b = (char *)os_malloc(l + 1);
    if (b) {
        memcpy(b, s, l);
        b[l] = '\0';
    }
    return b;
}

int os_vasprintf_imp(char **out, const char *fmt, va_list ap, void *alloc, void *ctx)
{
    va_list cp;
    *out = NULL;

    va_copy(cp, ap);
    int n = vsnprintf(NULL, 0, fmt, cp);
    va_end(cp);
    if (n < 0) {
        LOG2(LOG2_ERR, "pal", "fmt=%s vsnprintf failed\n", fmt);
        return -1;
    }
    char *b = ctx ? (char *)((os_alloc_ctx_fn)alloc)(ctx, (size_t)n + 1)
                  : (char *)((os_alloc_fn)alloc)((size_t)n + 1);
    if (!b)
        return -1;
    va_copy(cp, ap);
    int n2 = vsnprintf(b, (size_t)n + 1, fmt, cp);
    va_end(cp);
    if (n2 < 0) {
        LOG2(LOG2_ERR, "pal", "fmt=%s vsnprintf2 failed\n", fmt);
        /* Give the block back when we know whose it is. */
        if (!ctx && alloc == (void *)os_malloc)
            os_free(b);
        else if (!ctx && alloc == (void *)_malloc)
            free(b);
        return -1;
    }
    *out = b;
    return n;
}

int os_vasprintf(char **out, const char *fmt, va_list ap)
{
    return os_vasprintf_imp(out, fmt, ap, (void *)os_malloc, NULL);
}

int os_vasprintf_raw(char **out, const char *fmt, va_list ap)
{
    return os_vasprintf_imp(out, fmt, ap, (void *)_malloc, NULL);
}

char *os_asprintf(const char *fmt, ...)
{
    char *out;
    va_list ap;
    va_start(ap, fmt);
    os_vasprintf(&out, fmt, ap);
    va_end(ap);
    return out;
}

void *os_malloc_align(size_t size, size_t align)
{
    if (align == 0 || (align & (align - 1)) != 0 || size > OS_MALLOC_SIZE_MAX ||
        align > OS_MALLOC_SIZE_MAX - 7 - size)
        return malloc_refuse(size);
    uint8_t *b = (uint8_t *)os_malloc(size + align + 7);
    if (!b)
        return NULL;
    uintptr_t r = ((uintptr_t)b + align + 7) & ~(uintptr_t)(align - 1);
    memcpy((void *)(r - sizeof(b)), &b, sizeof(b));
    return (void *)r;
}

void os_free_align(void *p)
{
    if (!p)
        return;
    void *b;
    memcpy(&b, (uint8_t *)p - sizeof(b), sizeof(b));
    os_free(b);
}

void os_malloc_stat_get(os_malloc_stat *st)
{
    st->malloc_count = g_malloc_count.load(std::memory_order_relaxed);
    st->malloc_bytes = g_malloc_bytes.load(std::memory_order_relaxed);
    st->malloc_max_size = g_malloc_max_size.load(std::memory_order_relaxed);
    st->malloc_max_count = g_malloc_max_count.load(std::memory_order_relaxed);
    st->malloc_max_bytes = g_malloc_max_bytes.load(std::memory_order_relaxed);
}

char *os_malloc_show(void)
{
    os_malloc_stat st;
    os_malloc_stat_get(&st);
    str_buf *buf = str_buf_new();
    if (buf == NULL)
        return NULL;
    str_buf_printf(buf, "malloc_count=%lu\n", (unsigned long)st.malloc_count);
    str_buf_printf(buf, "malloc_bytes=%lu\n", (unsigned long)st.malloc_bytes);
    str_buf_printf(buf, "malloc_max_size=%u\n", (unsigned)st.malloc_max_size);
    str_buf_printf(buf, "malloc_max_count=%lu\n", (unsigned long)st.malloc_max_count);
    str_buf_printf(buf, "malloc_max_bytes=%lu\n", (unsigned long)st.malloc_max_bytes);
    return str_buf_detach(buf);
}

int os_malloc_check(void)
{
    log2_exit(NULL);
    return g_malloc_count.load(std::memory_order_relaxed) != 0 ? 1 : 0;
}
