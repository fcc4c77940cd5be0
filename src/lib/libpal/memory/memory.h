/* memory.h - small byte operations.
 *
 * Byte-swapped loads from unaligned addresses, the page size read at
 * start-up, the physical memory size, hex dumps and one-block multi-part
 * allocation.
 *
 * A hex dump line is "%08X " with the offset, " %02x" for each of up to 16
 * bytes (one extra blank after the 8th when more follow), blanks up to
 * column 60, then the bytes between bars, printable ASCII as itself and
 * anything else as ".", and a line feed: 79 characters for a full line.
 */
#ifndef LIBPAL_MEMORY_MEMORY_H
#define LIBPAL_MEMORY_MEMORY_H

#include <stddef.h>
#include <stdint.h>

/* The value at base + off (no alignment needed), with its bytes reversed
 * when swap is not 0. */
uint16_t mem_get_u16(int swap, const void *base, size_t off);
uint32_t mem_get_u32(int swap, const void *base, size_t off);
uint64_t mem_get_u64(int swap, const void *base, size_t off);

/* Reads and keeps the page size (with its base-2 logarithm). Run by the
 * platform start-up. 0. */
int mem_init(void);

/* The figures kept by mem_init (0 before it ran). */
uint32_t mem_page_size(void);
uint32_t mem_page_shift(void);

/* The machine's physical memory in bytes (pages times page size), read
 * at each call; 0 when it cannot be read. */
uint64_t os_phys_mem_size(void);

/* Writes the dump line of the bytes of data from off into out (cut to
 * size). Returns the offset of the next line, or 0 (nothing written) when
 * off is not below len. */
size_t mem_hexdump_line(const void *data, size_t len, size_t off, char *out, size_t size);

/* All dump lines of the buffer as one new counted string; NULL for an
 * empty buffer or when memory runs out. */
char *mem_hexdump(const void *data, size_t len);

/* One part of a mem_calloc_a block: where to store its start, its size. */
typedef struct mem_calloc_part {
    void **ptr;
    size_t len;
} mem_calloc_part;

/* One zeroed counted block of len0 plus the parts' sizes; stores each
 * part's start (the parts follow each other without gaps) and returns the
 * block, which is the first part. On failure every pointer is set to NULL
 * and NULL is returned. */
void *mem_calloc_av(size_t len0, const mem_calloc_part *parts, size_t nparts);

/* mem_calloc_a(len0, &p1, len1, &p2, len2, ..., NULL): mem_calloc_av over
 * the (pointer, size) pairs; each pi may point to any pointer type. */
namespace mem_calloc_detail {
inline size_t collect(mem_calloc_part *, size_t n)
{
    return n;
}
template <typename End>
inline size_t collect(mem_calloc_part *, size_t n, End)
{
    return n;
}
template <typename T, typename L, typename... Rest>
inline size_t collect(mem_calloc_part *parts, size_t n, T **ptr, L len, Rest... rest)
{
    parts[n].ptr = (void **)ptr;
    parts[n].len = (size_t)len;
    return collect(parts, n + 1, rest...);
}
} // namespace mem_calloc_detail

template <typename... Args>
inline void *mem_calloc_a(size_t len0, Args... args)
{
    mem_calloc_part parts[sizeof...(Args) / 2 + 1];
    size_t n = mem_calloc_detail::collect(parts, 0, args...);
    return mem_calloc_av(len0, parts, n);
}

#endif
