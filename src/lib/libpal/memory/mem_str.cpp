/* mem_str.cpp - byte buffers and the bounded packers. */
#include "libpal/memory/mem_str.h"

#include <stdarg.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"

// Grows byte buffers in whole units and packs lists of pieces into fixed buffers. Appending and
// resizing both go through the reserve step, which replaces the storage only when it is too small.
// The four packers reduce to two loops, one over variadic texts and one over vectors, and both
// hand each piece to the same routine with a flag that selects refusing or cutting.
enum { MEM_BUF_UNIT = 4096 };

int mem_buf_init(mem_buf *mb, uint64_t cap)
{
    memset(mb, 0, sizeof *mb);
    return mem_buf_reserve(mb, cap);
}

int mem_buf_reserve(mem_buf *mb, uint64_t need)
{
    // A need of 0 on an empty record succeeds without allocating, so p may stay NULL.
    if (mb->cap >= need)
        return 0;
    if (need > UINT32_MAX - MEM_BUF_UNIT)
        return -1;
    uint64_t cap = (need + MEM_BUF_UNIT - 1) / MEM_BUF_UNIT * MEM_BUF_UNIT;
    uint8_t *p = (uint8_t *)os_realloc(mb->p, cap);
    if (!p)
        return -1;
    mb->p = p;
    mb->cap = cap;
    return 0;
}

int mem_buf_append(mem_buf *mb, const void *data, uint64_t n)
{
    // The extra byte leaves room for a terminator the caller may add. With len 4000, n 200 and cap
    // 4096, 4201 bytes are needed, 8402 are requested and cap becomes 12288.
    if (mb->len + n + 1 > mb->cap && mem_buf_reserve(mb, (mb->len + n + 1) * 2) < 0)
        return -1;
    if (n)
        memcpy(mb->p + mb->len, data, n);
    mb->len += n;
    return 0;
}

int mem_buf_resize(mem_buf *mb, uint64_t n)
{
    if (mem_buf_reserve(mb, n) < 0)
        return -1;
    // When len grows, the added bytes are not written here; the caller must fill them.
    mb->len = n;
    return 0;
}

void mem_buf_exit(mem_buf *mb)
{
    os_free(mb->p);
    memset(mb, 0, sizeof *mb);
}

/* Packs one piece at *used: copies it when it fits; otherwise refuses
 * (strict) or copies what fits and ends the buffer with NUL (cut). Returns
 * 1 while room is left, 0 once the buffer is full, -1 when refused. */
static int pack_piece(uint8_t *buf, size_t size, size_t *used, const void *src, size_t slen, int cut)
{
    size_t blen = size - *used;
    if (slen <= blen) {
        if (slen)
            memcpy(buf + *used, src, slen);
        *used += slen;
        return *used < size;
    }
    if (!cut) {
        OS_ASSERT_TXT("pal", slen <= blen, "slen <= blen");
        return -1;
    }
    if (blen)
        memcpy(buf + *used, src, blen);
    *used = size;
    // In 8 bytes, "abc" takes 4 with its NUL; "defgh" needs 6, so "defg" is copied and the g is
    // overwritten, leaving "def".
    buf[size - 1] = '\0';
    return 0;
}

static int64_t add_strs(char *buf, size_t size, int cut, va_list ap)
{
    size_t used = 0;
    if (!buf || size == 0)
        return 0;
    for (const char *s = va_arg(ap, const char *); s; s = va_arg(ap, const char *)) {
        int rc = pack_piece((uint8_t *)buf, size, &used, s, strlen(s) + 1, cut);
        if (rc < 0)
            return -1;
        // The strict form goes on after an exact fill, so that a further text is refused with -1
        // rather than silently dropped.
        if (rc == 0 && cut)
            break;
    }
    return (int64_t)used;
}

int64_t mem_add_strs(char *buf, size_t size, ...)
{
    va_list ap;
    va_start(ap, size);
    int64_t rc = add_strs(buf, size, 0, ap);
    va_end(ap);
    return rc;
}

int64_t mem_add_strs_trunc(char *buf, size_t size, ...)
{
    va_list ap;
    va_start(ap, size);
    int64_t rc = add_strs(buf, size, 1, ap);
    va_end(ap);
    return rc;
}

static int64_t iov_gather(void *buf, size_t size, const struct iovec *iov, size_t count, int cut)
{
    size_t used = 0;
    if (!buf || size == 0)
        return 0;
    for (size_t i = 0; i < count; i++) {
        int rc = pack_piece((uint8_t *)buf, size, &used, iov[i].iov_base, iov[i].iov_len, cut);
        if (rc < 0)
            return -1;
        if (rc == 0 && cut)
            break;
    }
    return (int64_t)used;
}

int64_t mem_iov_gather(void *buf, size_t size, const struct iovec *iov, size_t count)
{
    return iov_gather(buf, size, iov, count, 0);
}

int64_t mem_iov_gather_trunc(void *buf, size_t size, const struct iovec *iov, size_t count)
{
    return iov_gather(buf, size, iov, count, 1);
}
