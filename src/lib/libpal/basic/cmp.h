/* cmp.h - comparators chosen by value-type code, sorting and ordering.
 *
 * A container knows only the value-type code of its elements and asks this
 * module for the comparator that orders them. Even codes compare the values
 * themselves (passed in the pointer argument), odd codes compare two array
 * elements of that type (the arguments point at the elements):
 *
 *   20 cmp_str   21 cmp_pstr     text / element holding a text pointer
 *    8 cmp_u8     9 cmp_pu8      u8
 *   14 cmp_i32   15 cmp_pi32     signed 32-bit
 *    6 cmp_uint64 7 cmp_puint64  unsigned 64-bit
 *   16 cmp_uptr  17 cmp_puptr    pointer-sized, unsigned
 *
 * Each has a descending twin with the suffix _r. Every comparator answers
 * -1, 0 or 1, except cmp_str, which passes strcmp's result through.
 * Codes 3 (u16 elements) and 5 (u32 elements) have no comparator.
 *
 * The find comparators (key value against an array element) and the
 * searches are in cmp2.h. */
#ifndef LIBPAL_BASIC_CMP_H
#define LIBPAL_BASIC_CMP_H

#include <stddef.h>
#include <stdint.h>

/* Value-type codes of the comparator tables. */
enum {
    CMP_VT_U64 = 6, CMP_VT_PU64 = 7,
    CMP_VT_U8 = 8, CMP_VT_PU8 = 9,
    CMP_VT_PU16 = 3, CMP_VT_PU32 = 5,
    CMP_VT_I32 = 14, CMP_VT_PI32 = 15,
    CMP_VT_UPTR = 16, CMP_VT_PUPTR = 17,
    CMP_VT_STR = 20, CMP_VT_PSTR = 21,
};

/* A two-argument comparator and one that also takes a context. */
typedef int (*cmp_proc)(const void *a, const void *b);
typedef int (*cmp3_proc)(const void *a, const void *b, void *ctx);

/* A row of a comparator table: {value-type code, comparator}; a table ends
 * with {-1, NULL}. */
typedef struct cmp_proc_row {
    int32_t id;
    cmp_proc proc;
} cmp_proc_row;

/* Ascending comparators of the two tables. */
int cmp_str(const void *a, const void *b);
int cmp_pstr(const void *a, const void *b);
int cmp_u8(const void *a, const void *b);
int cmp_pu8(const void *a, const void *b);
int cmp_i32(const void *a, const void *b);
int cmp_pi32(const void *a, const void *b);
int cmp_uint64(const void *a, const void *b);
int cmp_puint64(const void *a, const void *b);
int cmp_uptr(const void *a, const void *b);
int cmp_puptr(const void *a, const void *b);

/* Their descending twins. */
int cmp_str_r(const void *a, const void *b);
int cmp_pstr_r(const void *a, const void *b);
int cmp_u8_r(const void *a, const void *b);
int cmp_pu8_r(const void *a, const void *b);
int cmp_i32_r(const void *a, const void *b);
int cmp_pi32_r(const void *a, const void *b);
int cmp_uint64_r(const void *a, const void *b);
int cmp_puint64_r(const void *a, const void *b);
int cmp_uptr_r(const void *a, const void *b);
int cmp_puptr_r(const void *a, const void *b);

/* Elements that point at records whose first field is a text pointer. */
int cmp_ppstr(const void *a, const void *b);
int cmp_ppstr_r(const void *a, const void *b);

/* Signed 64-bit: values, elements, elements descending. */
int cmp_int64(const void *a, const void *b);
int cmp_pint64(const void *a, const void *b);
int cmp_pint64_r(const void *a, const void *b);

/* 0 when equal, 1 when a is greater, -1 otherwise (NaN included). */
int cmp_double(double a, double b);

/* Any int to -1, 0 or 1. */
int cmp_sign(int v);

/* The comparator of a value-type code from the ascending (descending 0) or
 * the descending table. A code without a row logs "val_type=%d not
 * support\n" and gives NULL. */
cmp_proc cmp_val_get_proc(int code, int descending);

/* The comparator for arrays of strings by mode bits: given when not NULL;
 * else mode & 3: cmp_pstr, mode & 4: cmp_puptr, mode & 8: cmp_ppstr (the _r
 * twins when descending); other modes log "mode=0x%x not support\n" and
 * give NULL. */
cmp_proc cmp_array_get_proc(uint32_t mode, cmp_proc given, int descending);

/* Default key comparator of the trees: given when not NULL, cmp_str when
 * mode & 3, else cmp_uptr. */
cmp_proc cmp_key_get_proc(uint32_t mode, cmp_proc given);

/* Calls ctx as the two-argument comparator of (a, b); adapts a cmp_proc to
 * the three-argument form. */
int sort_cmp_call(const void *a, const void *b, void *ctx);

/* Sorts n elements of size bytes with the C library's quicksort.
 * 0, or -1 when cmp is NULL (nothing is sorted then). */
int os_sort(void *base, size_t n, size_t size, cmp_proc cmp);
int os_sort_r(void *base, size_t n, size_t size, cmp3_proc cmp, void *ctx);

/* Stable bubble sort: swaps neighbours that compare above 0; each pass ends
 * where the previous pass swapped last; stops after a pass without swaps.
 * 0, or -1 when cmp is NULL. */
int os_bubble_sort(void *base, size_t n, size_t size, cmp_proc cmp);

/* The order of an array: 0 unsorted, 1 constant (also fewer than two
 * elements), 2 ascending, 3 descending; -1 when cmp is NULL. */
int os_array_order(const void *base, size_t n, size_t size, cmp_proc cmp);

/* On a sorted array: moves the first element of each run of equal
 * neighbours to the front, in order, and returns how many there are; the
 * other elements follow in no particular order. Arrays of fewer than two
 * elements are left as they are. */
size_t os_array_unique(void *base, size_t n, size_t size, cmp_proc cmp);

/* 1 when no two elements compare equal (sorting a copy), else 0; -1 when
 * the copy cannot be allocated or cmp is NULL. */
int os_array_is_unique(const void *base, size_t n, size_t size, cmp_proc cmp);

#endif
