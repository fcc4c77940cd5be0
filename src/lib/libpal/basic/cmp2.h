/* cmp2.h - find comparators, searches and the typed dynamic arrays.
 *
 * A find comparator compares a key value with an array element: the key is
 * passed as the value itself (a text pointer, or an integer in the pointer
 * argument), the element by its address. The find table maps the element
 * codes 21, 9, 15, 7 and 17 (cmp.h) to cmp2_pstr, cmp2_puint8, cmp2_pint32,
 * cmp2_puint64 and cmp2_pword.
 *
 * Typed arrays (array_u8, array_i32, array_u16, array_u32, array_u64,
 * array_ptr) share one implementation. Their storage always holds cap + 1
 * elements, zeroed beyond n, so the element after the last one is 0. */
#ifndef LIBPAL_BASIC_CMP2_H
#define LIBPAL_BASIC_CMP2_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/basic/cmp.h"

/* Key text against an element holding a text pointer. */
int cmp2_pstr(const void *key, const void *elem);
/* Key text against the first text field of the record an element points to. */
int cmp2_ppstr(const void *key, const void *elem);
/* Integer keys (in the pointer argument) against u8, i32, u64 and
 * pointer-sized elements. cmp2_puint64 also logs "a=%llu b=%llu" at dbg. */
int cmp2_puint8(const void *key, const void *elem);
int cmp2_pint32(const void *key, const void *elem);
int cmp2_puint64(const void *key, const void *elem);
int cmp2_pword(const void *key, const void *elem);

/* The find comparator of an element code; a code without a row logs
 * "val_type=%d not support\n" and gives NULL. */
cmp_proc cmp2_val_get_find_proc(int code);

/* Binary search of key in a sorted array with cmp(key, element, ctx): the
 * index of an element comparing equal, or -1 (also when cmp is NULL). */
int64_t cmp2_bsearch(const void *key, const void *base, size_t n, size_t size, cmp3_proc cmp, void *ctx);
/* cmp2_bsearch with a two-argument find comparator. */
int64_t cmp2_bsearch_val(const void *key, const void *base, size_t n, size_t size, cmp_proc find);
/* Linear search: the first index comparing equal, or -1. */
int64_t cmp2_lfind(const void *key, const void *base, size_t n, size_t size, cmp3_proc cmp, void *ctx);
/* How many elements compare equal to key. */
size_t cmp2_count(const void *key, const void *base, size_t n, size_t size, cmp3_proc cmp, void *ctx);

/* Declares a typed array record and its operations:
 *   array_X_new(cap)          new array, capacity cap (8 when 0); NULL on failure
 *   array_X_push(a, v)        appends; a full array grows to 2 x cap (+1
 *                             stored) with zeroed new part; 0, or -1
 *   array_X_insert(a, i, v)   inserts before index i (i == n appends); -1 for
 *                             i > n or when it cannot grow
 *   array_X_del(a, v)         removes the first element equal to v; its
 *                             index, or -1
 *   array_X_clear(a)          zeroes the elements in use, n = 0
 *   array_X_free(a)           frees storage and record (NULL ignored)
 *   array_X_sort(a, desc)     sorts with the code's comparator; 0, or -1
 *                             when the code has none (u16, u32)
 *   array_X_order(a)          os_array_order with the ascending comparator;
 *                             -1 when the code has none
 *   array_X_bsearch(a, v)     index of v in the sorted array, or -1 */
#define ARRAY_TYPE_DECLARE(X, T)                                          \
    typedef struct array_##X {                                            \
        T *p;          /* element storage, cap + 1 elements */            \
        uint64_t n;    /* elements in use */                              \
        uint64_t cap;  /* capacity */                                     \
    } array_##X;                                                          \
    array_##X *array_##X##_new(uint64_t cap);                             \
    int array_##X##_push(array_##X *a, T v);                              \
    int array_##X##_insert(array_##X *a, uint64_t i, T v);                \
    int64_t array_##X##_del(array_##X *a, T v);                           \
    void array_##X##_clear(array_##X *a);                                 \
    void array_##X##_free(array_##X *a);                                  \
    int array_##X##_sort(array_##X *a, int descending);                   \
    int array_##X##_order(const array_##X *a);                            \
    int64_t array_##X##_bsearch(const array_##X *a, T v);

ARRAY_TYPE_DECLARE(u8, uint8_t)
ARRAY_TYPE_DECLARE(i32, int32_t)
ARRAY_TYPE_DECLARE(u16, uint16_t)
ARRAY_TYPE_DECLARE(u32, uint32_t)
ARRAY_TYPE_DECLARE(u64, uint64_t)
ARRAY_TYPE_DECLARE(ptr, void *)

/* The first index holding v, or -1. */
int64_t array_ptr_find(const array_ptr *a, const void *v);
/* Removes element i (-1: the last one). 0 when removed or the array is
 * empty; -1 when i is out of range. */
int array_ptr_del_at(array_ptr *a, int64_t i);
/* Removes count elements from i; all to the end when count is ~0 or runs
 * past the end; the freed tail is zeroed. 0 when done or the array is
 * empty; -1 when i is out of range. */
int array_ptr_del_range(array_ptr *a, int64_t i, uint64_t count);

#endif
