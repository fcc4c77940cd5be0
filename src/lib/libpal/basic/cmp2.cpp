/* cmp2.cpp - find comparators, binary and linear search, typed arrays.
 *
 * The six typed arrays are one template (ta_*) behind the C names; each
 * member only supplies its element type and value-type code. */
#include "libpal/basic/cmp2.h"

#include <string.h>

#include <type_traits>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"

// Searches arrays for a key passed by value and builds growable typed arrays on top of that. An
// array_* call lands in a ta_* template, which picks a comparator by type code and hands the raw
// storage to the sort, order or search routines. In the arrays n counts used elements and cap the
// room for them, with one slot more allocated. Growing, removing and clearing zero the slots they
// open or vacate, so the element after the last stays zero. Binary search needs the array sorted
// ascending first.
#define TAG "pal"

cmp_proc cmp_table_find(const cmp_proc_row *table, int code); /* cmp.cpp */

template <class T> static inline int order3(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

static inline int str_order3(const char *a, const char *b)
{
    int c = strcmp(a, b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int cmp2_pstr(const void *key, const void *elem)
{
    return str_order3((const char *)key, *(const char *const *)elem);
}

// The element is a pointer to a record, and the record's first field is the text pointer, hence
// two dereferences before the compare.
int cmp2_ppstr(const void *key, const void *elem)
{
    const char *const *rec = *(const char *const *const *)elem;
    return str_order3((const char *)key, *rec);
}

int cmp2_puint8(const void *key, const void *elem)
{
    return order3((uint8_t)(uintptr_t)key, *(const uint8_t *)elem);
}

// The key is cut to 32 bits and read as signed, matching how key_of packed it, so negative keys
// order below 0.
int cmp2_pint32(const void *key, const void *elem)
{
    return order3((int32_t)(intptr_t)key, *(const int32_t *)elem);
}

int cmp2_puint64(const void *key, const void *elem)
{
    // Both sides are widened to unsigned long long to match the %llu in the log call.
    unsigned long long a = (uint64_t)(uintptr_t)key, b = *(const uint64_t *)elem;
    log_dbg(TAG, "a=%llu b=%llu", a, b);
    return order3(a, b);
}

int cmp2_pword(const void *key, const void *elem)
{
    return order3((uintptr_t)key, *(const uintptr_t *)elem);
}

// Only odd codes have rows, because the right-hand side is an array element here. Codes 3 and 5
// are absent, so looking them up logs and gives NULL.
static const cmp_proc_row cmp2_find_procs[] = {
    {CMP_VT_PSTR, cmp2_pstr},    {CMP_VT_PU8, cmp2_puint8}, {CMP_VT_PI32, cmp2_pint32},
    {CMP_VT_PU64, cmp2_puint64}, {CMP_VT_PUPTR, cmp2_pword}, {-1, NULL},
};

cmp_proc cmp2_val_get_find_proc(int code)
{
    return cmp_table_find(cmp2_find_procs, code);
}

// The key is the comparator's first argument and the probed element its second. Among equal
// elements the first one probed is returned, not the lowest index: four equal elements give index
// 2.
int64_t cmp2_bsearch(const void *key, const void *base, size_t n, size_t size, cmp3_proc cmp, void *ctx)
{
    if (cmp == NULL)
        return -1;
    const unsigned char *p = (const unsigned char *)base, *lo = p;
    size_t len = n;
    while (len > 0) {
        const unsigned char *mid = lo + (len / 2) * size;
        int c = cmp(key, mid, ctx);
        if (c == 0)
            return (int64_t)((size_t)(mid - p) / size);
        if (c < 0) {
            // The lower half excludes mid: with len 5, mid is index 2 and elements 0 and 1 remain.
            len = len / 2;
        } else {
            lo = mid + size;
            // Mid and everything below it are dropped: with len 5 the search goes on at index 3
            // with 5 - 2 - 1 = 2 elements.
            len = len - len / 2 - 1;
        }
    }
    return -1;
}

int64_t cmp2_bsearch_val(const void *key, const void *base, size_t n, size_t size, cmp_proc find)
{
    if (find == NULL)
        return -1;
    // find travels as the context and sort_cmp_call calls it, so the two-argument comparator fits
    // the three-argument search.
    return cmp2_bsearch(key, base, n, size, sort_cmp_call, (void *)find);
}

// Needs no ordering and returns the lowest matching index, at the cost of a scan from the start.
int64_t cmp2_lfind(const void *key, const void *base, size_t n, size_t size, cmp3_proc cmp, void *ctx)
{
    if (cmp == NULL)
        return -1;
    const unsigned char *p = (const unsigned char *)base;
    for (size_t i = 0; i < n; i++)
        if (cmp(key, p + i * size, ctx) == 0)
            return (int64_t)i;
    return -1;
}

size_t cmp2_count(const void *key, const void *base, size_t n, size_t size, cmp3_proc cmp, void *ctx)
{
    if (cmp == NULL)
        return 0;
    const unsigned char *p = (const unsigned char *)base;
    size_t count = 0;
    for (size_t i = 0; i < n; i++)
        if (cmp(key, p + i * size, ctx) == 0)
            count++;
    return count;
}

/* ---- typed arrays ---- */

template <class T> static inline void *key_of(T v) { return (void *)(uintptr_t)v; }
template <class T> static inline void *key_of(T *v) { return (void *)v; }
static inline void *key_of(int32_t v) { return (void *)(intptr_t)v; }

/* Storage for cap + 1 elements, or 0 when that does not fit the allocator. */
template <class T> static size_t ta_bytes(uint64_t cap)
{
    // Checking cap before computing keeps cap + 1 and the product from wrapping, and holds the
    // byte count within 32 bits.
    if (cap >= UINT32_MAX / sizeof(T))
        return 0;
    return (size_t)(cap + 1) * sizeof(T);
}

template <class A> static A *ta_new(uint64_t cap)
{
    using T = std::remove_pointer_t<decltype(A::p)>;
    // A capacity of 0 would stay 0 when doubled, so the array could never grow.
    if (cap == 0)
        cap = 8;
    size_t bytes = ta_bytes<T>(cap);
    if (bytes == 0)
        return NULL;
    A *a = (A *)os_zalloc(sizeof(A));
    if (a == NULL)
        return NULL;
    a->p = (T *)os_zalloc(bytes);
    if (a->p == NULL) {
        os_free(a);
        return NULL;
    }
    a->cap = cap;
    return a;
}

/* Doubles a full array; its new part is zeroed. 0, or -1 (array unchanged). */
template <class A> static int ta_grow(A *a)
{
    using T = std::remove_pointer_t<decltype(A::p)>;
    if (a->n < a->cap)
        return 0;
    uint64_t ncap = a->cap * 2;
    size_t bytes = ta_bytes<T>(ncap);
    if (bytes == 0)
        return -1;
    // The result goes into a separate pointer because a failed realloc leaves the old block valid
    // and still owned by the array.
    T *np = (T *)os_realloc(a->p, bytes);
    if (np == NULL)
        return -1;
    // Starts after the old spare slot, which is already zero. Going from cap 8 to 16 clears slots
    // 9 to 16, the last being the new spare, so a->cap must still hold the old value here.
    memset((void *)(np + a->cap + 1), 0, (size_t)(ncap - a->cap) * sizeof(T));
    a->p = np;
    a->cap = ncap;
    return 0;
}

template <class A, class T> static int ta_insert(A *a, uint64_t i, T v)
{
    // The index is checked before growing, so a bad one leaves the array untouched. i equal to n
    // is allowed and appends.
    if (a == NULL || i > a->n || ta_grow(a) != 0)
        return -1;
    memmove((void *)(a->p + i + 1), (void *)(a->p + i), (size_t)(a->n - i) * sizeof(T));
    a->p[i] = v;
    a->n++;
    return 0;
}

/* Removes count elements at i (i + count <= n) and zeroes the freed tail. */
template <class A> static void ta_remove(A *a, uint64_t i, uint64_t count)
{
    using T = std::remove_pointer_t<decltype(A::p)>;
    // With n = 5, i = 1 and count = 2, the two elements from slot 3 move to slot 1, slots 3 and 4
    // are zeroed and n becomes 3.
    memmove((void *)(a->p + i), (void *)(a->p + i + count), (size_t)(a->n - i - count) * sizeof(T));
    memset((void *)(a->p + a->n - count), 0, (size_t)count * sizeof(T));
    a->n -= count;
}

// Removes only the first element equal to v and returns the index it had; later duplicates stay.
template <class A, class T> static int64_t ta_del(A *a, T v)
{
    if (a == NULL)
        return -1;
    for (uint64_t i = 0; i < a->n; i++) {
        if (a->p[i] == v) {
            ta_remove(a, i, 1);
            return (int64_t)i;
        }
    }
    return -1;
}

template <class A> static void ta_clear(A *a)
{
    if (a == NULL)
        return;
    // Storage and cap are kept, so the array can be refilled without allocating.
    memset((void *)a->p, 0, (size_t)a->n * sizeof(*a->p));
    a->n = 0;
}

template <class A> static void ta_free(A *a)
{
    if (a == NULL)
        return;
    os_free(a->p);
    os_free(a);
}

template <class A> static int ta_sort(A *a, int code, int descending)
{
    if (a == NULL)
        return -1;
    cmp_proc cmp = cmp_val_get_proc(code, descending);
    // A code without a comparator gives NULL, which os_sort answers with -1, leaving the array as
    // it was.
    return os_sort(a->p, a->n, sizeof(*a->p), cmp);
}

template <class A> static int ta_order(const A *a, int code)
{
    if (a == NULL)
        return -1;
    cmp_proc cmp = cmp_val_get_proc(code, 0);
    return os_array_order(a->p, a->n, sizeof(*a->p), cmp);
}

template <class A, class T> static int64_t ta_bsearch(const A *a, int code, T v)
{
    if (a == NULL)
        return -1;
    // The find comparators are ascending, so an array sorted with descending set will miss keys it
    // holds.
    cmp_proc find = cmp2_val_get_find_proc(code);
    return cmp2_bsearch_val(key_of(v), a->p, a->n, sizeof(T), find);
}

// Generates the C functions for one element type. Push is an insert at n, and a NULL array passes
// index 0 only so that ta_insert can reject it.
#define ARRAY_TYPE_DEFINE(X, T, CODE)                                                          \
    array_##X *array_##X##_new(uint64_t cap) { return ta_new<array_##X>(cap); }                \
    int array_##X##_push(array_##X *a, T v) { return ta_insert(a, a ? a->n : 0, v); }          \
    int array_##X##_insert(array_##X *a, uint64_t i, T v) { return ta_insert(a, i, v); }       \
    int64_t array_##X##_del(array_##X *a, T v) { return ta_del(a, v); }                        \
    void array_##X##_clear(array_##X *a) { ta_clear(a); }                                      \
    void array_##X##_free(array_##X *a) { ta_free(a); }                                        \
    int array_##X##_sort(array_##X *a, int descending) { return ta_sort(a, CODE, descending); } \
    int array_##X##_order(const array_##X *a) { return ta_order(a, CODE); }                    \
    int64_t array_##X##_bsearch(const array_##X *a, T v) { return ta_bsearch(a, CODE, v); }

// The u16 and u32 codes have no comparator, so sort, order and bsearch return -1 for those two
// types; the other operations work without one.
ARRAY_TYPE_DEFINE(u8, uint8_t, CMP_VT_PU8)
ARRAY_TYPE_DEFINE(i32, int32_t, CMP_VT_PI32)
ARRAY_TYPE_DEFINE(u16, uint16_t, CMP_VT_PU16)
ARRAY_TYPE_DEFINE(u32, uint32_t, CMP_VT_PU32)
ARRAY_TYPE_DEFINE(u64, uint64_t, CMP_VT_PU64)
ARRAY_TYPE_DEFINE(ptr, void *, CMP_VT_PUPTR)

int64_t array_ptr_find(const array_ptr *a, const void *v)
{
    if (a == NULL)
        return -1;
    for (uint64_t i = 0; i < a->n; i++)
        if (a->p[i] == v)
            return (int64_t)i;
    return -1;
}

int array_ptr_del_at(array_ptr *a, int64_t i)
{
    if (a == NULL)
        return -1;
    // An empty array succeeds whatever the index, because this test comes before the range check.
    if (a->n == 0)
        return 0;
    // -1 stands for the last element; other negative indexes are refused below.
    if (i == -1)
        i = (int64_t)a->n - 1;
    if (i < 0 || (uint64_t)i >= a->n)
        return -1;
    ta_remove(a, (uint64_t)i, 1);
    return 0;
}

int array_ptr_del_range(array_ptr *a, int64_t i, uint64_t count)
{
    if (a == NULL)
        return -1;
    if (a->n == 0)
        return 0;
    if (i < 0 || (uint64_t)i >= a->n)
        return -1;
    // Clamping against the remaining length avoids adding i and count, which could wrap. With n =
    // 5, i = 3 and count = 10 only two elements go, which meets ta_remove's precondition. Unlike
    // array_ptr_del_at, -1 is not a valid index here.
    uint64_t left = a->n - (uint64_t)i;
    if (count > left)
        count = left;
    ta_remove(a, (uint64_t)i, count);
    return 0;
}
