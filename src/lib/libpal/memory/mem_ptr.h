/* mem_ptr.h - a growable array of pointers.
 *
 * The storage always holds cap + 1 entries, zeroed beyond n, so the entry
 * after the last is NULL. The first capacity is 16; a full array grows to
 * 2 * cap + 1 entries and cap doubles. With MEM_PTR_UNIQUE set in flags a
 * pointer already present is not added again.
 */
#ifndef LIBPAL_MEMORY_MEM_PTR_H
#define LIBPAL_MEMORY_MEM_PTR_H

#include <stdint.h>

#define MEM_PTR_UNIQUE 64

typedef struct mem_ptr {
    void **p;
    uint64_t n;      /* entries in use */
    uint64_t cap;
    uint32_t flags;
} mem_ptr;

/* n = 0, cap = 16, zeroed storage (flags are kept). 0, or -1 when the
 * storage cannot be had. */
int mem_ptr_init(mem_ptr *mp);

/* Frees the storage; n and cap 0. */
void mem_ptr_exit(mem_ptr *mp);

/* mem_ptr_exit, then mem_ptr_init. */
int mem_ptr_reset(mem_ptr *mp);

/* Appends ptr (storage is made on first use). 0, or -1 when the storage
 * cannot grow or mp is NULL (with an assertion line). */
int mem_ptr_add(mem_ptr *mp, void *ptr);

/* Removes the first entry equal to ptr; its index, or -1. */
int64_t mem_ptr_del(mem_ptr *mp, void *ptr);

/* Removes entry i (-1: the last). 0, or -1 when i is not below n. */
int mem_ptr_del_at(mem_ptr *mp, int64_t i);

/* Removes the first count entries (all when count is ~0 or not below n). */
int mem_ptr_del_range(mem_ptr *mp, uint64_t count);

/* Zeroes the entries; n = 0. */
void mem_ptr_clear(mem_ptr *mp);

#endif
