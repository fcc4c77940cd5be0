/* db_backlog.cpp -- the writer's backlog (see db_backlog.h).
 *
 * A packed record is a run of pieces, each a 2-byte count of literal
 * bytes, those bytes, and a 2-byte count of zero bytes that follow them;
 * only runs of four zeros or more end a piece, so every piece but the last
 * saves at least the 4 bytes of its counts, and a packed record is at most
 * 4 bytes longer than the record (db_backlog_packed_max). In the
 * region each record stands behind an 8-byte header: its packed size,
 * then its size. A record that does not fit before the ring's end starts
 * again at the beginning; the rest of the end is marked by a packed size
 * of DB_BACKLOG_WRAP where there is room for the word.
 */
#include "zlxd/db_backlog.h"

#include <string.h>
#include <sys/mman.h>

#include "libpal/memory/memory.h"

#define DB_BACKLOG_HEAD 8u
#define DB_BACKLOG_RUN 4u /* zeros that end a piece */
#define DB_BACKLOG_WRAP 0xffffffffu

static void put16(uint8_t *p, size_t v)
{
    p[0] = (uint8_t)(v & 0xff);
    p[1] = (uint8_t)(v >> 8);
}

static size_t get16(const uint8_t *p)
{
    return (size_t)p[0] | (size_t)p[1] << 8;
}

/* The length of the run of zeros at rec[i..size), eight bytes a step
 * while it lasts. */
static size_t zero_run(const uint8_t *rec, size_t i, size_t size)
{
    size_t j = i;
    uint64_t w;

    while (size - j >= sizeof(w) && (memcpy(&w, rec + j, sizeof(w)), w == 0))
        j += sizeof(w);
    while (j < size && rec[j] == 0)
        j++;
    return j - i;
}

size_t db_backlog_pack(const uint8_t *rec, size_t size, uint8_t *out)
{
    size_t i = 0, o = 0;

    do {
        size_t lit = i, zeros = 0;
        while (lit < size) {
            const uint8_t *z = (const uint8_t *)memchr(rec + lit, 0, size - lit);
            if (z == NULL) {
                lit = size;
                break;
            }
            lit = (size_t)(z - rec);
            if ((zeros = zero_run(rec, lit, size)) >= DB_BACKLOG_RUN)
                break;
            lit += zeros;
            zeros = 0;
        }
        put16(out + o, lit - i);
        memcpy(out + o + 2, rec + i, lit - i);
        o += 2 + (lit - i);
        put16(out + o, zeros);
        o += 2;
        i = lit + zeros;
    } while (i < size);
    return o;
}

int db_backlog_unpack(const uint8_t *in, size_t n, uint8_t *out, size_t size)
{
    size_t i = 0, o = 0;

    while (i < n) {
        if (n - i < 2)
            return -1;
        size_t lit = get16(in + i);
        i += 2;
        if (lit > n - i || n - i - lit < 2 || lit > size - o)
            return -1;
        memcpy(out + o, in + i, lit);
        i += lit;
        o += lit;
        size_t zeros = get16(in + i);
        i += 2;
        if (zeros > size - o)
            return -1;
        memset(out + o, 0, zeros);
        o += zeros;
    }
    return o == size ? 0 : -1;
}

/* ---- the region ---------------------------------------------------------------- */

int db_backlog_init(db_backlog *b, size_t size)
{
    void *p;

    db_backlog_exit(b);
    /* address space only: no memory is set aside until a page is written */
    p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
             -1, 0);
    if (p == MAP_FAILED)
        return -1;
    b->base = (uint8_t *)p;
    b->region = b->cap = size;
    return 0;
}

size_t db_backlog_reserve(db_backlog *b, size_t most, size_t least)
{
    db_backlog_exit(b);
    for (size_t size = most; size >= least && size > 0; size /= 2) {
        if (db_backlog_init(b, size) == 0)
            return size;
    }
    return 0;
}

void db_backlog_exit(db_backlog *b)
{
    if (b->base)
        munmap(b->base, b->region);
    *b = db_backlog();
}

int db_backlog_set_cap(db_backlog *b, size_t size)
{
    if (b->count)
        return -1;
    b->cap = size < b->region ? size : b->region;
    b->head = b->tail = 0;
    return 0;
}

/* The offset of the record at or after at: at, or the ring's start when
 * the records go on there. */
static size_t rec_at(const db_backlog *b, size_t at)
{
    uint32_t w;

    if (b->cap - at < DB_BACKLOG_HEAD)
        return 0;
    memcpy(&w, b->base + at, sizeof(w));
    return w == DB_BACKLOG_WRAP ? 0 : at;
}

/* The offset of the oldest record. */
static size_t front_at(const db_backlog *b)
{
    return rec_at(b, b->head);
}

/* Where a record of need bytes would go, with *wraps set when it starts
 * the ring again from its beginning; (size_t)-1 when there is no room. */
static size_t where(const db_backlog *b, size_t need, bool *wraps)
{
    size_t head = b->count ? b->head : 0, tail = b->count ? b->tail : 0;

    *wraps = false;
    if (b->count == 0 || tail > head) {
        if (need <= b->cap - tail)
            return tail;
        if (need > head) /* nor at the start, before the oldest */
            return (size_t)-1;
        *wraps = true;
        return 0;
    }
    /* wrapped: the free bytes lie between tail and the oldest record */
    return need <= head - tail ? tail : (size_t)-1;
}

/* Where a record of need bytes goes, or (size_t)-1 when there is no room
 * (the backlog stays as it is). */
static size_t place(db_backlog *b, size_t need)
{
    bool wraps;
    size_t at = where(b, need, &wraps);

    if (at == (size_t)-1)
        return at;
    if (b->count == 0)
        b->head = b->tail = 0;
    if (wraps && b->cap - b->tail >= sizeof(uint32_t)) {
        uint32_t w = DB_BACKLOG_WRAP;
        memcpy(b->base + b->tail, &w, sizeof(w));
    }
    return at;
}

int db_backlog_push(db_backlog *b, const void *rec, size_t size)
{
    size_t n, need, at;

    if (size == 0 || size > DB_BACKLOG_REC_MAX)
        return -1;
    if (b->base == NULL)
        return 0;
    /* packed in place, in room for the longest it may get */
    at = place(b, DB_BACKLOG_HEAD + db_backlog_packed_max(size));
    if (at == (size_t)-1)
        return 0;
    n = db_backlog_pack((const uint8_t *)rec, size, b->base + at + DB_BACKLOG_HEAD);
    need = DB_BACKLOG_HEAD + n;
    uint32_t words[2] = {(uint32_t)n, (uint32_t)size};
    memcpy(b->base + at, words, DB_BACKLOG_HEAD);
    b->tail = at + need;
    if (b->tail > b->touched)
        b->touched = b->tail;
    b->bytes += need;
    b->count++;
    return 1;
}

size_t db_backlog_front(const db_backlog *b, uint8_t *out)
{
    uint32_t w[2];
    size_t at;

    if (b->count == 0)
        return 0;
    at = front_at(b);
    memcpy(w, b->base + at, DB_BACKLOG_HEAD);
    return db_backlog_unpack(b->base + at + DB_BACKLOG_HEAD, w[0], out, w[1]) == 0 ? w[1] : 0;
}

void db_backlog_pop(db_backlog *b)
{
    uint32_t w[2];
    size_t at;

    if (b->count == 0)
        return;
    at = front_at(b);
    memcpy(w, b->base + at, DB_BACKLOG_HEAD);
    b->head = at + DB_BACKLOG_HEAD + w[0];
    b->bytes -= DB_BACKLOG_HEAD + w[0];
    if (--b->count == 0)
        b->head = b->tail = 0;
}

void db_backlog_rewind(const db_backlog *b, db_backlog_pos *pos)
{
    pos->at = b->head;
    pos->index = 0;
}

size_t db_backlog_read(const db_backlog *b, db_backlog_pos *pos, uint8_t *out)
{
    uint32_t w[2];
    size_t at;

    if (pos->index >= b->count)
        return 0;
    at = rec_at(b, pos->at);
    memcpy(w, b->base + at, DB_BACKLOG_HEAD);
    pos->at = at + DB_BACKLOG_HEAD + w[0];
    pos->index++;
    return db_backlog_unpack(b->base + at + DB_BACKLOG_HEAD, w[0], out, w[1]) == 0 ? w[1] : 0;
}

int db_backlog_fits(const db_backlog *b, size_t size)
{
    bool wraps;

    if (b->base == NULL || size == 0 || size > DB_BACKLOG_REC_MAX)
        return 0;
    return where(b, DB_BACKLOG_HEAD + db_backlog_packed_max(size), &wraps) != (size_t)-1;
}

uint64_t db_backlog_clear(db_backlog *b)
{
    uint64_t n = b->count;

    b->head = b->tail = 0;
    b->bytes = 0;
    b->count = 0;
    return n;
}

size_t db_backlog_give_back(db_backlog *b, size_t keep)
{
    size_t page = mem_page_size(), from, n;

    if (page == 0)
        return 0;
    from = (keep + page - 1) / page * page;
    if (b->count || b->base == NULL || b->touched <= from)
        return 0;
    n = b->touched - from;
    if (madvise(b->base + from, n, MADV_DONTNEED) != 0)
        return 0;
    b->touched = from;
    return n;
}
