/* mem_ptr.cpp - growable pointer arrays. */
#include "libpal/memory/mem_ptr.h"

#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"

// Keeps pointers in order in one contiguous block that grows by doubling and can be cut down
// again. Adding goes through the growth check, which also creates the first block, while reserve,
// growth and shrink share one resize routine. Each removal closes the gap and zeroes the freed
// tail, which keeps the entry at index n NULL. There is no locking here, so callers sharing an
// array must serialise their calls.
enum { MEM_PTR_FIRST_CAP = 16 };

// Overwrites p without freeing it, so an array that already has storage goes through mem_ptr_reset
// instead. On failure p is NULL and cap 0, and a later add tries again.
int mem_ptr_init(mem_ptr *mp)
{
    mp->n = 0;
    mp->cap = 0;
    mp->p = (void **)os_calloc(MEM_PTR_FIRST_CAP + 1, sizeof(void *));
    if (!mp->p)
        return -1;
    mp->cap = MEM_PTR_FIRST_CAP;
    return 0;
}

void mem_ptr_exit(mem_ptr *mp)
{
    os_free(mp->p);
    mp->p = NULL;
    mp->n = 0;
    mp->cap = 0;
}

int mem_ptr_reset(mem_ptr *mp)
{
    mem_ptr_exit(mp);
    return mem_ptr_init(mp);
}

/* The most entries the storage (cap + 1 of them) may hold: below 4 GiB. */
#define MEM_PTR_MAX_CAP (UINT32_MAX / sizeof(void *) - 1)

/* Storage of ncap + 1 entries (ncap not below n), zeroed beyond n; a
 * smaller one is a new block (a reallocation keeps the old size). 0 or -1
 * (array unchanged). */
static int mem_ptr_resize(mem_ptr *mp, uint64_t ncap)
{
    void **np;

    if (ncap > MEM_PTR_MAX_CAP)
        return -1;
    if (ncap < mp->cap) {
        np = (void **)os_calloc(ncap + 1, sizeof(void *));
        if (!np)
            return -1;
        memcpy(np, mp->p, mp->n * sizeof(void *));
        os_free(mp->p);
    } else {
        np = (void **)os_realloc(mp->p, (ncap + 1) * sizeof(void *));
        if (!np)
            return -1;
        // Entry cap was already NULL as the spare one, so clearing starts after it: growing from
        // 16 to 32 zeroes entries 17 to 32.
        memset(np + mp->cap + 1, 0, (ncap - mp->cap) * sizeof(void *));
    }
    mp->p = np;
    mp->cap = ncap;
    return 0;
}

/* Makes room for one more entry; 0 or -1 (array unchanged). */
static int mem_ptr_grow(mem_ptr *mp)
{
    if (!mp->p)
        return mem_ptr_init(mp);
    if (mp->n < mp->cap)
        return 0;
    return mem_ptr_resize(mp, mp->cap * 2);
}

int mem_ptr_reserve(mem_ptr *mp, uint64_t count)
{
    if (!mp->p && mem_ptr_init(mp) != 0)
        return -1;
    // Subtracting from the limit avoids a sum that could wrap around for a huge count.
    if (count > MEM_PTR_MAX_CAP - mp->n)
        return -1;
    if (mp->n + count <= mp->cap)
        return 0;
    return mem_ptr_resize(mp, mp->n + count);
}

int mem_ptr_init_cap(mem_ptr *mp, uint64_t cap)
{
    if (cap < MEM_PTR_FIRST_CAP)
        cap = MEM_PTR_FIRST_CAP;
    if (cap > MEM_PTR_MAX_CAP)
        return -1;
    /* calloc: a large block comes zeroed from the system, untouched */
    void **p = (void **)os_calloc(cap + 1, sizeof(void *));
    if (!p)
        return -1;
    mp->p = p;
    mp->n = 0;
    mp->cap = cap;
    return 0;
}

void mem_ptr_move_into(mem_ptr *mp, mem_ptr *room)
{
    // The old storage is handed to room instead of being freed here, so a caller can release it
    // after dropping its lock.
    mem_ptr old = *mp;
    if (mp->n)
        memcpy(room->p, mp->p, mp->n * sizeof(void *));
    mp->p = room->p;
    mp->cap = room->cap;
    room->p = old.p;
    room->n = 0;
    room->cap = old.cap;
}

void mem_ptr_shrink(mem_ptr *mp)
{
    // With n = 20 the loop stops at 64, so a cap of 256 is cut to 64 but a cap of 128 stays. The
    // slack keeps an array near the limit from being resized back and forth.
    uint64_t want = MEM_PTR_FIRST_CAP;

    while (want < mp->n * 2)
        want *= 2;
    if (mp->p && mp->cap > want * 2)
        mem_ptr_resize(mp, want);
}

int mem_ptr_add(mem_ptr *mp, void *ptr)
{
    if (!OS_ASSERT_TXT("pal", mp != NULL, "ctx!=NULL"))
        return -1;
    if (mp->flags & MEM_PTR_UNIQUE) {
        for (uint64_t i = 0; i < mp->n; i++)
            if (mp->p[i] == ptr)
                return 0;
    }
    if (mem_ptr_grow(mp) < 0)
        return -1;
    mp->p[mp->n++] = ptr;
    return 0;
}

int mem_ptr_del_at(mem_ptr *mp, int64_t i)
{
    if (i == -1)
        i = (int64_t)mp->n - 1;
    // An empty array asked for its last entry arrives here with i still -1 and is refused.
    if (i < 0 || (uint64_t)i >= mp->n)
        return -1;
    memmove(mp->p + i, mp->p + i + 1, (mp->n - (uint64_t)i - 1) * sizeof(void *));
    mp->p[--mp->n] = NULL;
    return 0;
}

int64_t mem_ptr_del(mem_ptr *mp, void *ptr)
{
    for (uint64_t i = 0; i < mp->n; i++) {
        if (mp->p[i] == ptr) {
            mem_ptr_del_at(mp, (int64_t)i);
            return (int64_t)i;
        }
    }
    return -1;
}

int mem_ptr_del_range(mem_ptr *mp, uint64_t count)
{
    if (count > mp->n)
        count = mp->n;
    if (count == 0)
        return 0;
    uint64_t rest = mp->n - count;
    memmove(mp->p, mp->p + count, rest * sizeof(void *));
    // Removing 2 of 5 entries moves three to the front, then clears indexes 3 and 4, which still
    // hold stale copies.
    memset(mp->p + rest, 0, count * sizeof(void *));
    mp->n = rest;
    return 0;
}

void mem_ptr_clear(mem_ptr *mp)
{
    if (mp->p)
        memset(mp->p, 0, mp->n * sizeof(void *));
    mp->n = 0;
}
