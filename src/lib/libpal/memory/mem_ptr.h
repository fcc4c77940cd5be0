/* mem_ptr.h - a growable array of pointers.
 *
 * The storage always holds cap + 1 entries, zeroed beyond n, so the entry
 * after the last is NULL. The first capacity is 16; a full array grows to
 * 2 * cap + 1 entries and cap doubles. With MEM_PTR_UNIQUE set in flags a
 * pointer already present is not added again. A user that knows how many
 * entries are coming makes room at once (mem_ptr_reserve), and one that
 * has removed most of them gives the room back (mem_ptr_shrink). The
 * storage stays below 4 GiB (the allocator's bound): growth past it fails.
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

/* Room for count more entries: cap becomes n + count when it is less
 * (storage is made first when there is none). 0, or -1 (array unchanged)
 * when the storage cannot grow that far. */
int mem_ptr_reserve(mem_ptr *mp, uint64_t count);

/* n = 0 and zeroed storage for cap entries, made at once (flags are
 * kept): room that a user builds before it takes a lock, then fills with
 * mem_ptr_move_into under the lock. 0, or -1 when the storage cannot be
 * had (mp unchanged). */
int mem_ptr_init_cap(mem_ptr *mp, uint64_t cap);

/* Moves the entries of mp into room (empty, cap not below mp->n), whose
 * storage mp then uses; room is left with mp's old storage, for
 * mem_ptr_exit. The flags stay with mp. */
void mem_ptr_move_into(mem_ptr *mp, mem_ptr *room);

/* When cap is more than twice the least power of two (16 at least) that
 * holds 2 * n entries, the storage is cut down to that many; it stays as
 * it is when the smaller block cannot be had. */
void mem_ptr_shrink(mem_ptr *mp);

#endif
