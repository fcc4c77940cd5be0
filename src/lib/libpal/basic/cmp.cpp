/* cmp.cpp - comparators by value-type code, sorting, order and unique.
 *
 * Value comparators read the value out of the pointer argument; element
 * comparators dereference it. The ascending and descending tables map a
 * value-type code to its comparator and are searched by code (a miss gives
 * NULL, never a name text). */
#include "libpal/basic/cmp.h"

#include <stdlib.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"

// Orders values and array elements through function pointers of one shape, so sorting, order
// checks and duplicate removal need only a base, a count, an element size and a comparator.
// Callers look a comparator up by type code or mode bits and pass it on. A failed lookup gives
// NULL, which the sorts and checks turn into -1, while os_array_unique hands back n. Both
// duplicate functions compare neighbours, so equal elements must be adjacent: os_array_unique
// leaves that to the caller, os_array_is_unique sorts a copy first.
#define TAG "pal"

// Compares rather than subtracts: INT32_MIN - 1 would overflow, and an unsigned difference would
// wrap and lose its sign.
template <class T> static inline int order3(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

static inline int str_order3(const char *a, const char *b)
{
    int c = strcmp(a, b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

static inline uintptr_t uval(const void *p) { return (uintptr_t)p; }
static inline const char *first_text(const void *elem)
{
    /* The element points at a record whose first field is a text pointer. */
    const char *const *rec = *(const char *const *const *)elem;
    return *rec;
}

int cmp_str(const void *a, const void *b) { return strcmp((const char *)a, (const char *)b); }
int cmp_pstr(const void *a, const void *b) { return str_order3(*(const char *const *)a, *(const char *const *)b); }
// The cast keeps only the low byte of the argument, so 0x101 compares as 1.
int cmp_u8(const void *a, const void *b) { return order3((uint8_t)uval(a), (uint8_t)uval(b)); }
int cmp_pu8(const void *a, const void *b) { return order3(*(const uint8_t *)a, *(const uint8_t *)b); }
// The low 32 bits are read as signed, so 0xFFFFFFFF is -1 and orders below 0.
int cmp_i32(const void *a, const void *b) { return order3((int32_t)(intptr_t)a, (int32_t)(intptr_t)b); }
int cmp_pi32(const void *a, const void *b) { return order3(*(const int32_t *)a, *(const int32_t *)b); }
int cmp_uint64(const void *a, const void *b) { return order3((uint64_t)uval(a), (uint64_t)uval(b)); }
int cmp_puint64(const void *a, const void *b) { return order3(*(const uint64_t *)a, *(const uint64_t *)b); }
int cmp_uptr(const void *a, const void *b) { return order3(uval(a), uval(b)); }
int cmp_puptr(const void *a, const void *b) { return order3(*(const uintptr_t *)a, *(const uintptr_t *)b); }

// Negates the folded -1, 0 or 1 and not cmp_str's result, because strcmp promises only a sign and
// negating INT_MIN would overflow.
int cmp_str_r(const void *a, const void *b) { return -str_order3((const char *)a, (const char *)b); }
int cmp_pstr_r(const void *a, const void *b) { return -cmp_pstr(a, b); }
int cmp_u8_r(const void *a, const void *b) { return -cmp_u8(a, b); }
int cmp_pu8_r(const void *a, const void *b) { return -cmp_pu8(a, b); }
int cmp_i32_r(const void *a, const void *b) { return -cmp_i32(a, b); }
int cmp_pi32_r(const void *a, const void *b) { return -cmp_pi32(a, b); }
int cmp_uint64_r(const void *a, const void *b) { return -cmp_uint64(a, b); }
int cmp_puint64_r(const void *a, const void *b) { return -cmp_puint64(a, b); }
int cmp_uptr_r(const void *a, const void *b) { return -cmp_uptr(a, b); }
int cmp_puptr_r(const void *a, const void *b) { return -cmp_puptr(a, b); }

int cmp_ppstr(const void *a, const void *b) { return str_order3(first_text(a), first_text(b)); }
int cmp_ppstr_r(const void *a, const void *b) { return -cmp_ppstr(a, b); }

int cmp_int64(const void *a, const void *b) { return order3((int64_t)(intptr_t)a, (int64_t)(intptr_t)b); }
int cmp_pint64(const void *a, const void *b) { return order3(*(const int64_t *)a, *(const int64_t *)b); }
int cmp_pint64_r(const void *a, const void *b) { return -cmp_pint64(a, b); }

int cmp_double(double a, double b)
{
    if (a == b)
        return 0;
    return a > b ? 1 : -1;
}

int cmp_sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

static const cmp_proc_row cmp_val_procs[] = {
    {CMP_VT_STR, cmp_str},     {CMP_VT_PSTR, cmp_pstr},   {CMP_VT_U8, cmp_u8},
    {CMP_VT_PU8, cmp_pu8},     {CMP_VT_I32, cmp_i32},     {CMP_VT_PI32, cmp_pi32},
    {CMP_VT_U64, cmp_uint64},  {CMP_VT_PU64, cmp_puint64}, {CMP_VT_UPTR, cmp_uptr},
    {CMP_VT_PUPTR, cmp_puptr}, {-1, NULL},
};

static const cmp_proc_row cmp_val_procs_r[] = {
    {CMP_VT_STR, cmp_str_r},     {CMP_VT_PSTR, cmp_pstr_r},   {CMP_VT_U8, cmp_u8_r},
    {CMP_VT_PU8, cmp_pu8_r},     {CMP_VT_I32, cmp_i32_r},     {CMP_VT_PI32, cmp_pi32_r},
    {CMP_VT_U64, cmp_uint64_r},  {CMP_VT_PU64, cmp_puint64_r}, {CMP_VT_UPTR, cmp_uptr_r},
    {CMP_VT_PUPTR, cmp_puptr_r}, {-1, NULL},
};

/* Shared with cmp2.cpp: the row of code in a {-1, NULL}-ended table. */
cmp_proc cmp_table_find(const cmp_proc_row *table, int code)
{
    // The NULL comparator ends the scan, not the id, so asking for code -1 is a miss like any
    // other absent code.
    for (const cmp_proc_row *r = table; r->proc != NULL; r++)
        if (r->id == code)
            return r->proc;
    log_err(TAG, "val_type=%d not support\n", code);
    return NULL;
}

cmp_proc cmp_val_get_proc(int code, int descending)
{
    return cmp_table_find(descending ? cmp_val_procs_r : cmp_val_procs, code);
}

cmp_proc cmp_array_get_proc(uint32_t mode, cmp_proc given, int descending)
{
    // A given comparator is returned untouched, so descending has no effect on it.
    if (given != NULL)
        return given;
    // The lowest bits win when several are set: mode 6 matches here through bit 2 and gets the
    // text comparator, not the pointer one.
    if (mode & 3)
        return descending ? cmp_pstr_r : cmp_pstr;
    if (mode & 4)
        return descending ? cmp_puptr_r : cmp_puptr;
    if (mode & 8)
        return descending ? cmp_ppstr_r : cmp_ppstr;
    log_err(TAG, "mode=0x%x not support\n", mode);
    return NULL;
}

cmp_proc cmp_key_get_proc(uint32_t mode, cmp_proc given)
{
    if (given != NULL)
        return given;
    // Tree keys are passed as values, hence cmp_str and not cmp_pstr. Unlike the array lookup this
    // has no failing case, since other modes fall back to comparing the pointer value.
    return (mode & 3) ? cmp_str : cmp_uptr;
}

int sort_cmp_call(const void *a, const void *b, void *ctx)
{
    // os_sort and cmp2_bsearch_val pass their comparator as ctx, so it must be a cmp_proc
    // converted to void *.
    return ((cmp_proc)ctx)(a, b);
}

int os_sort(void *base, size_t n, size_t size, cmp_proc cmp)
{
    if (cmp == NULL)
        return -1;
    qsort_r(base, n, size, sort_cmp_call, (void *)cmp);
    return 0;
}

int os_sort_r(void *base, size_t n, size_t size, cmp3_proc cmp, void *ctx)
{
    if (cmp == NULL)
        return -1;
    qsort_r(base, n, size, cmp, ctx);
    return 0;
}

/* Swaps two elements: 8, 4, 2 and 1 bytes as integers, others in chunks
 * through a small temporary. */
static void elem_swap(void *a, void *b, size_t size)
{
    // os_array_unique swaps an element with itself while no duplicate has been met, and memcpy
    // must not be given overlapping ranges.
    if (a == b)
        return;
    switch (size) {
    // Going through memcpy means the elements need not be aligned for the integer type.
    case 8: { uint64_t t; memcpy(&t, a, 8); memcpy(a, b, 8); memcpy(b, &t, 8); return; }
    case 4: { uint32_t t; memcpy(&t, a, 4); memcpy(a, b, 4); memcpy(b, &t, 4); return; }
    case 2: { uint16_t t; memcpy(&t, a, 2); memcpy(a, b, 2); memcpy(b, &t, 2); return; }
    case 1: { uint8_t t = *(uint8_t *)a; *(uint8_t *)a = *(uint8_t *)b; *(uint8_t *)b = t; return; }
    }
    unsigned char tmp[64];
    unsigned char *pa = (unsigned char *)a, *pb = (unsigned char *)b;
    while (size > 0) {
        // A 100-byte element is swapped as 64 bytes and then 36.
        size_t k = size < sizeof tmp ? size : sizeof tmp;
        memcpy(tmp, pa, k);
        memcpy(pa, pb, k);
        memcpy(pb, tmp, k);
        pa += k;
        pb += k;
        size -= k;
    }
}

int os_bubble_sort(void *base, size_t n, size_t size, cmp_proc cmp)
{
    if (cmp == NULL)
        return -1;
    unsigned char *p = (unsigned char *)base;
    size_t end = n; /* elements [end, n) are in place */
    while (end > 1) {
        size_t last = 0;
        for (size_t i = 1; i < end; i++) {
            unsigned char *x = p + (i - 1) * size, *y = p + i * size;
            // Equal neighbours stay put, which is what keeps the sort stable.
            if (cmp(x, y) > 0) {
                elem_swap(x, y, size);
                last = i;
            }
        }
        if (last == 0)
            break;
        // Nothing from the last swap onward was out of order, so the next pass can stop there. For
        // 2,1,3,4 the only swap is at i = 1, end becomes 1 and the sort is done after one pass.
        end = last;
    }
    return 0;
}

int os_array_order(const void *base, size_t n, size_t size, cmp_proc cmp)
{
    if (cmp == NULL)
        return -1;
    const unsigned char *p = (const unsigned char *)base;
    int up = 0, down = 0;
    // Once both a rise and a fall have been seen the array is unsorted, and the rest need not be
    // read.
    for (size_t i = 1; i < n && !(up && down); i++) {
        int c = cmp(p + (i - 1) * size, p + i * size);
        if (c < 0)
            up = 1;
        else if (c > 0)
            down = 1;
    }
    if (up && down)
        return 0;
    if (!up && !down)
        return 1;
    // Equal neighbours set neither flag, so 1,1,2 still counts as ascending.
    return up ? 2 : 3;
}

size_t os_array_unique(void *base, size_t n, size_t size, cmp_proc cmp)
{
    if (n < 2 || cmp == NULL)
        return n;
    unsigned char *p = (unsigned char *)base;
    // w is the index of the last element kept. With 1,1,2,2,3 the 2 is swapped into slot 1 and the
    // 3 into slot 2, leaving 1,2,3,2,1 and a result of 3.
    size_t w = 0;
    for (size_t i = 1; i < n; i++) {
        if (cmp(p + w * size, p + i * size) != 0) {
            w++;
            elem_swap(p + w * size, p + i * size, size);
        }
    }
    return w + 1;
}

int os_array_is_unique(const void *base, size_t n, size_t size, cmp_proc cmp)
{
    if (cmp == NULL)
        return -1;
    if (n < 2)
        return 1;
    // Without this check n * size could wrap and the copy would be smaller than the sort expects.
    if (size != 0 && n > SIZE_MAX / size)
        return -1;
    // The copy keeps the caller's array in its order; it is released below on both outcomes.
    unsigned char *copy = (unsigned char *)os_memdup(base, n * size);
    if (copy == NULL)
        return -1;
    os_sort(copy, n, size, cmp);
    int unique = 1;
    for (size_t i = 1; i < n; i++) {
        if (cmp(copy + (i - 1) * size, copy + i * size) == 0) {
            unique = 0;
            break;
        }
    }
    os_free(copy);
    return unique;
}
