/* malloc.h -- the counted allocator.
 *
 * Every allocation of the system's own code goes through os_malloc and its
 * family. Each block carries a 16-byte header whose first 4 bytes hold the
 * requested size, so blocks stay 16-aligned, and the allocator keeps
 * process-wide counters (blocks and bytes in use, and their peaks) that the
 * shell shows and the platform exit checks for leaks.
 *
 * Blocks of the counted family are released with os_free (or os_realloc),
 * never with the C library's free. The "raw" family (_malloc, _realloc,
 * os_zalloc_raw, os_vasprintf_raw) hands out plain C library blocks that are
 * freed with free().
 *
 * Sizes that do not fit the 32-bit size field, and os_calloc products that
 * overflow it, are refused with NULL.
 */
#ifndef LIBPAL_ENV_MALLOC_H
#define LIBPAL_ENV_MALLOC_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define OS_PRINTF_FMT(a, b) __attribute__((format(printf, a, b)))
#else
#define OS_PRINTF_FMT(a, b)
#endif

/* A snapshot of the allocator's process-wide counters. */
typedef struct os_malloc_stat {
    uint64_t malloc_count;     /* blocks currently allocated */
    uint64_t malloc_bytes;     /* requested bytes of those blocks */
    uint32_t malloc_max_size;  /* largest single size ever requested */
    uint64_t malloc_max_count; /* highest malloc_count ever reached */
    uint64_t malloc_max_bytes; /* highest malloc_bytes ever reached */
} os_malloc_stat;

/* Allocator used by os_vasprintf_imp: called as alloc(ctx, n) when ctx is
 * not NULL, else as ((void *(*)(size_t))alloc)(n). */
typedef void *(*os_alloc_fn)(size_t n);
typedef void *(*os_alloc_ctx_fn)(void *ctx, size_t n);

/* Counted block of size bytes, not zeroed. NULL when the C library fails
 * (logged by _malloc) or when size does not fit 32 bits. */
void *os_malloc(size_t size);

/* os_malloc and zero fill. */
void *os_zalloc(size_t size);

/* os_zalloc(n * size); NULL when the product does not fit 32 bits. */
void *os_calloc(size_t n, size_t size);

/* p NULL: os_malloc(size). size not above p's size: size 0 frees p and
 * returns NULL, otherwise p is returned untouched. Larger: a new block gets
 * p's bytes, p is freed; on failure NULL is returned and p stays valid. */
void *os_realloc(void *p, size_t size);

/* Releases a counted block; NULL is ignored. */
void os_free(void *p);

/* Replaces the allocated text *slot (or NULL) by a counted copy of text,
 * or by NULL when text is NULL; the copy is made before the old text is
 * freed, so text may point into it. */
void os_strset(char **slot, const char *text);

/* Counted copy of n bytes of p. */
void *os_memdup(const void *p, size_t n);

/* Counted copy of s with its terminator; NULL gives NULL. */
char *os_strdup(const char *s);

/* Position of the first NUL within n bytes of s, else n. */
size_t os_strnlen(const char *s, size_t n);

/* Counted copy of at most n characters of s, always terminated. */
char *os_strndup(const char *s, size_t n);

/* Formats into a new counted block stored through out; returns the length,
 * or -1 with NULL stored. */
int os_vasprintf(char **out, const char *fmt, va_list ap) OS_PRINTF_FMT(2, 0);

/* Variadic form of os_vasprintf: the new string, or NULL. */
char *os_asprintf(const char *fmt, ...) OS_PRINTF_FMT(1, 2);

/* The formatter behind both os_vasprintf forms: measures, allocates
 * length + 1 bytes through alloc and formats into them. */
int os_vasprintf_imp(char **out, const char *fmt, va_list ap, void *alloc, void *ctx)
    OS_PRINTF_FMT(2, 0);

/* Block of size bytes aligned to align (a power of two), carved out of a
 * counted block whose address is kept in the 8 bytes before the result.
 * Released with os_free_align (NULL does nothing). */
void *os_malloc_align(size_t size, size_t align);
void os_free_align(void *p);

/* Smallest block the C library maps of its own (os_malloc_map_large). */
#define OS_MALLOC_MAP_MIN (128 * 1024)

/* Makes the C library map every block of OS_MALLOC_MAP_MIN bytes or more
 * of its own and unmap it when it is freed (glibc: a fixed
 * M_MMAP_THRESHOLD). By default glibc raises that bound to the largest
 * block freed so far, and then carves later large blocks of a thread out
 * of that thread's arena heap, whose free end stays resident after the
 * block is freed (a trim does not reach it). For a server whose sessions
 * come and go with large buffers; call it once at start. Nothing with
 * other C libraries. */
void os_malloc_map_large(void);

/* Steady heaps (glibc; nothing with other C libraries). Every thread gets
 * a heap of its own (an arena; glibc otherwise shares one arena among
 * several threads once there are eight per processor), and a heap grows by
 * at least OS_MALLOC_HEAP_PAD bytes at a time and hands free room at its
 * end back only when more than four times that is free (keeping
 * OS_MALLOC_HEAP_PAD), where glibc hands it back whenever a free leaves
 * more than 128 KiB there. Growing a heap again changes the process's
 * mappings, which waits until no other thread is changing them: with many
 * sessions loading lists (allocating, mapping and unmapping large blocks)
 * a thread that may not fall behind, the database writer, then waited up
 * to a second for a few kilobytes, and a heap shared with a low-priority
 * loader made it wait for that loader's turn. os_malloc_trim still hands
 * all free room back. Call it once at start, before other threads
 * allocate. */
#define OS_MALLOC_HEAP_PAD (1024 * 1024)
void os_malloc_steady_heaps(void);

/* Bytes of address space a thread's heap of its own (a glibc arena)
 * reserves, whatever it holds. */
#define OS_MALLOC_ARENA_BYTES (64u * 1024 * 1024)

/* Lets the C library keep at most n heaps (arenas; at least 1, the
 * process's own): threads beyond share them. Each costs
 * OS_MALLOC_ARENA_BYTES of address space, which a limit on it
 * (RLIMIT_AS) counts. After os_malloc_steady_heaps, for a process whose
 * address space is planned (glibc; nothing with other C libraries). */
void os_malloc_arenas_max(size_t n);

/* Grows the calling thread's heap by about bytes now (blocks of 64 KiB
 * taken and given back at once, their pages not touched), so that the
 * thread's later allocations up to that much need no change of the
 * process's mappings. With os_malloc_steady_heaps the room stays while
 * bytes is below 4 * OS_MALLOC_HEAP_PAD. For a thread that may not fall
 * behind, at its start. glibc; nothing with other C libraries. */
void os_malloc_reserve(size_t bytes);

/* The large-block region: address space reserved once for the large
 * blocks of threads that may wait long for the processor while many of
 * them run (the lists' readers).
 * Without it, every counted block of OS_MALLOC_MAP_MIN bytes or more is a
 * mapping of its own (os_malloc_map_large), made and unmade by the thread
 * that allocates or frees it; a change of the process's mappings waits for
 * every other one, so a reader that waits for the processor in the middle
 * of one holds up every thread that maps memory, the database writer
 * among them. A thread that uses the region (os_malloc_region_use) takes
 * its large counted blocks out of it instead, in pages of
 * OS_MALLOC_REGION_PAGE bytes, with no change of the mappings; a block
 * freed there keeps its pages until os_malloc_region_give_back, which a
 * thread of its own calls (not a reader). When the region has no room
 * for a block, the block comes from the C library as before. Every thread
 * may free region blocks (os_free, os_realloc). */
#define OS_MALLOC_REGION_PAGE (64 * 1024)
/* The region starts at a boundary of this many bytes (where the system
 * gives the room for it), and the whole of it is offered to the system's
 * huge pages (MADV_HUGEPAGE) once, at its reservation. */
#define OS_MALLOC_REGION_ALIGN (2u * 1024 * 1024)

/* The bytes of address space a counted block of size bytes takes where it
 * may lie: its size and header for a block below OS_MALLOC_MAP_MIN, and
 * the whole region pages of its size and header for a larger one. What
 * holds to a budget counts this, so that a region of that budget holds
 * what the budget lets in. */
size_t os_malloc_footprint(size_t size);

/* Reserves a region of bytes (rounded up to whole pages) once for the
 * process; pages are taken from the system as they are first written. 0
 * (also when a region is reserved already, whatever its size), or -1 when
 * the system refused the address space. Under AddressSanitizer a block's
 * own bytes are unpoisoned while it is held, and poisoned are the rest of
 * its last page, its pages once it is freed, and the page behind the
 * highest block handed out so far (the pages beyond it are never
 * touched: poisoning them would write the sanitizer's shadow of the whole
 * region), so that reads and writes past a block or after its free are
 * reported as for the C library's blocks. */
int os_malloc_region_init(size_t bytes);

/* Gives the region back to the system when none of its blocks is in use
 * and no give-back is handing pages back: 0, or -1 (nothing changes)
 * otherwise. For tests: a daemon keeps its region for good. */
int os_malloc_region_exit(void);

/* For tests: hook runs inside each later give-back, once it holds the
 * pages it hands back and before it hands them back (NULL: none). */
void os_malloc_region_give_hook(void (*hook)(void));

/* From now on the calling thread's large counted blocks come from the
 * region (on), or from the C library (off). */
void os_malloc_region_use(int on);

/* Hands the pages of the region's freed blocks back to the system: the
 * bytes given back. A change of the
 * mappings: call it from a thread at the daemon's own priority. */
size_t os_malloc_region_give_back(void);

/* The region's bytes: reserved, in blocks in use, and freed but not given
 * back yet. */
typedef struct os_malloc_region_stats {
    size_t reserved, used, kept;
} os_malloc_region_stats;
void os_malloc_region_stat(os_malloc_region_stats *st);

/* Hands the C library's free memory back to the system: the free pages of
 * every heap and thread arena (glibc's malloc_trim(0)); nothing with other
 * C libraries. For after a burst of short-lived threads or large blocks,
 * which glibc otherwise keeps mapped for reuse. Costs a walk of the arenas:
 * call it now and then, not per free. */
void os_malloc_trim(void);

/* Copies the counters into *st. */
void os_malloc_stat_get(os_malloc_stat *st);

/* New counted string with the five counters, one "name=value\n" per line;
 * the caller frees it with os_free. */
char *os_malloc_show(void);

/* Closes the process-wide log context and returns 1 when counted blocks are
 * still allocated, else 0. Called last by the platform exit. */
int os_malloc_check(void);

/* Uncounted C library blocks, freed with free(). */
void *_malloc(size_t size);
void *_realloc(void *p, size_t size);
void *os_zalloc_raw(size_t size);
int os_vasprintf_raw(char **out, const char *fmt, va_list ap) OS_PRINTF_FMT(2, 0);

#endif
