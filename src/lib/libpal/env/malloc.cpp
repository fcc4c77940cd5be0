/* malloc.cpp -- the counted allocator.
 *
 * A counted block is a C library block with a 16-byte header in front; the
 * header's first 4 bytes hold the requested size. The 16 bytes keep the
 * caller's address aligned like the C library's own (16 on every target we
 * build for). Five process-wide counters follow the blocks in use; they are
 * atomics updated with relaxed order, the peaks with compare-and-swap loops.
 */
#include "libpal/env/malloc.h"

#include <atomic>
#include <errno.h>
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

/* A counted block of size bytes, zero-filled with zero: through calloc,
 * which takes fresh pages from the system without clearing them again (a
 * large zero-filled block costs nothing until it is written). */
static void *counted_alloc(size_t size, bool zero)
{
    if (size > OS_MALLOC_SIZE_MAX)
        return malloc_refuse(size);
    uint8_t *b = (uint8_t *)(zero ? calloc(1, size + OS_MALLOC_HDR) : malloc(size + OS_MALLOC_HDR));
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
    free((uint8_t *)p - OS_MALLOC_HDR);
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
