/* memory.cpp - byte-swapped loads, page and physical memory size, hex
 * dumps and one-block multi-part allocation. */
#include "libpal/memory/memory.h"

#include <string.h>
#include <unistd.h>

#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_safe.h"

// Offers raw-memory helpers: loads with optional byte swapping, page figures, hex dumps and
// carving one block into parts. The page size and shift are shared state that mem_init fills once
// and the two getters return; they read 0 until then. The full dump calls the line formatter
// repeatedly, using each returned offset as the next start.
static uint32_t mem_pagesize;
static uint32_t mem_pageshift;

uint16_t mem_get_u16(int swap, const void *base, size_t off)
{
    uint16_t v;
    // Copying bytes lets the value sit at any alignment; a direct load through a cast pointer
    // would not.
    memcpy(&v, (const uint8_t *)base + off, sizeof v);
    return swap ? __builtin_bswap16(v) : v;
}

uint32_t mem_get_u32(int swap, const void *base, size_t off)
{
    uint32_t v;
    memcpy(&v, (const uint8_t *)base + off, sizeof v);
    return swap ? __builtin_bswap32(v) : v;
}

uint64_t mem_get_u64(int swap, const void *base, size_t off)
{
    uint64_t v;
    memcpy(&v, (const uint8_t *)base + off, sizeof v);
    return swap ? __builtin_bswap64(v) : v;
}

int mem_init(void)
{
    long ps = sysconf(_SC_PAGESIZE);
    if (ps <= 0) {
        log_warn("pal", "call to sysconf() for _SC_PAGESIZE has failed...\n");
        ps = 0;
    }
    mem_pagesize = (uint32_t)ps;
    mem_pageshift = 0;
    // Finds the largest shift whose power of two fits: 4096 gives 12, and a size of 0 gives 0. The
    // bound of 31 keeps the shift within 32 bits.
    while (mem_pageshift < 31 && (1u << (mem_pageshift + 1)) <= mem_pagesize)
        mem_pageshift++;
    log_verb("pal", "pagesize=%d\n", (int)mem_pagesize);
    return 0;
}

uint32_t mem_page_size(void)
{
    return mem_pagesize;
}

uint32_t mem_page_shift(void)
{
    return mem_pageshift;
}

uint64_t os_phys_mem_size(void)
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);

    if (pages <= 0 || page <= 0)
        return 0;
    return (uint64_t)pages * (uint64_t)page;
}

size_t mem_hexdump_line(const void *data, size_t len, size_t off, char *out, size_t size)
{
    if (off >= len)
        return 0;
    const uint8_t *p = (const uint8_t *)data + off;
    size_t n = len - off < 16 ? len - off : 16;

    char line[128];
    int pos = snprintf(line, sizeof line, "%08X ", (unsigned)off);
    for (size_t i = 0; i < n; i++) {
        pos += snprintf(line + pos, sizeof line - pos, " %02x", p[i]);
        if (i == 7 && n > 8)
            line[pos++] = ' ';
    }
    // Offset, 16 bytes and the middle gap take 58 columns, so padding to 60 lines up the text
    // column even on a short last line.
    while (pos < 60)
        line[pos++] = ' ';
    line[pos++] = '|';
    for (size_t i = 0; i < n; i++)
        line[pos++] = (p[i] >= 0x20 && p[i] <= 0x7E) ? (char)p[i] : '.';
    line[pos++] = '|';
    line[pos++] = '\n';
    line[pos] = '\0';
    str_safecopy_trunc(out, size, line);
    return off + n;
}

char *mem_hexdump(const void *data, size_t len)
{
    if (!data || len == 0)
        return NULL;
    size_t lines = (len + 15) / 16;
    if (lines > (UINT32_MAX - 1) / 80)
        return NULL;
    // A full line is 79 characters, so 80 per line suffices, plus the final NUL. For 20 bytes this
    // is 161, and the offsets run 16, 20, then 0 to stop.
    char *out = (char *)os_malloc(lines * 80 + 1);
    if (!out)
        return NULL;
    char line[256];
    size_t used = 0;
    for (size_t off = 0; (off = mem_hexdump_line(data, len, off, line, sizeof line)) != 0;) {
        size_t l = strlen(line);
        memcpy(out + used, line, l);
        used += l;
    }
    out[used] = '\0';
    return out;
}

void *mem_calloc_av(size_t len0, const mem_calloc_part *parts, size_t nparts)
{
    size_t total = len0;
    for (size_t i = 0; i < nparts; i++) {
        if (parts[i].len > UINT32_MAX - total) {
            // SIZE_MAX marks a total that is too large, so nothing is allocated and every part
            // pointer becomes NULL.
            total = SIZE_MAX;
            break;
        }
        total += parts[i].len;
    }
    uint8_t *block = total == SIZE_MAX ? NULL : (uint8_t *)os_zalloc(total);
    // Parts follow len0 without padding, so the caller's lengths decide their alignment. With len0
    // 24 and parts of 16 and 8 they start at 24 and 40. They belong to the block and are not freed
    // separately.
    size_t at = len0;
    for (size_t i = 0; i < nparts; i++) {
        *parts[i].ptr = block ? block + at : NULL;
        at += parts[i].len;
    }
    return block;
}
