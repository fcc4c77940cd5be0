/* db_backlog.cpp -- the writer's backlog (see db_backlog.h).
 *
 * A packed record is a run of pieces, each a 2-byte count of literal
 * bytes, those bytes, and a 2-byte count of zero bytes that follow them;
 * only runs of four zeros or more end a piece, so a piece costs no more
 * than the zeros it saves and a record grows by at most 4 bytes. The
 * records lie in chunks of 1 MiB, each behind an 8-byte header: its
 * packed size, then its size.
 */
#include "zlxd/db_backlog.h"

#include <string.h>

#define DB_BACKLOG_CHUNK (1u << 20)
#define DB_BACKLOG_HEAD 8u
#define DB_BACKLOG_RUN 4u /* zeros that end a piece */

static void put16(uint8_t *p, size_t v)
{
    p[0] = (uint8_t)(v & 0xff);
    p[1] = (uint8_t)(v >> 8);
}

static size_t get16(const uint8_t *p)
{
    return (size_t)p[0] | (size_t)p[1] << 8;
}

/* The length of the run of zeros at rec[i..size). */
static size_t zero_run(const uint8_t *rec, size_t i, size_t size)
{
    size_t j = i;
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
            if (rec[lit] == 0 && (zeros = zero_run(rec, lit, size)) >= DB_BACKLOG_RUN)
                break;
            lit += zeros ? zeros : 1;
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

int db_backlog_push(db_backlog *b, const void *rec, size_t size)
{
    uint8_t packed[DB_BACKLOG_REC_MAX + 8];
    size_t n, need;

    if (size == 0 || size > DB_BACKLOG_REC_MAX)
        return -1;
    n = db_backlog_pack((const uint8_t *)rec, size, packed);
    need = DB_BACKLOG_HEAD + n;
    if (b->max_bytes && b->bytes + need > b->max_bytes)
        return 0;
    if (b->chunks.empty() || b->chunks.back().capacity() - b->chunks.back().size() < need) {
        std::vector<uint8_t> c;
        c.swap(b->spare);
        c.clear();
        if (c.capacity() < DB_BACKLOG_CHUNK)
            c.reserve(DB_BACKLOG_CHUNK);
        b->chunks.push_back(std::move(c));
    }
    std::vector<uint8_t> &c = b->chunks.back();
    uint8_t head[DB_BACKLOG_HEAD];
    uint32_t words[2] = {(uint32_t)n, (uint32_t)size};
    memcpy(head, words, sizeof(head));
    c.insert(c.end(), head, head + DB_BACKLOG_HEAD);
    c.insert(c.end(), packed, packed + n);
    b->bytes += need;
    b->count++;
    return 1;
}

/* The oldest record's header words (packed size, size); false when empty. */
static bool front_head(const db_backlog *b, uint32_t words[2])
{
    if (b->count == 0)
        return false;
    memcpy(words, b->chunks.front().data() + b->read_at, DB_BACKLOG_HEAD);
    return true;
}

size_t db_backlog_front(const db_backlog *b, uint8_t *out)
{
    uint32_t w[2];

    if (!front_head(b, w))
        return 0;
    const uint8_t *p = b->chunks.front().data() + b->read_at + DB_BACKLOG_HEAD;
    return db_backlog_unpack(p, w[0], out, w[1]) == 0 ? w[1] : 0;
}

void db_backlog_pop(db_backlog *b)
{
    uint32_t w[2];

    if (!front_head(b, w))
        return;
    b->read_at += DB_BACKLOG_HEAD + w[0];
    b->bytes -= DB_BACKLOG_HEAD + w[0];
    b->count--;
    if (b->read_at == b->chunks.front().size() && (b->chunks.size() > 1 || b->count == 0)) {
        /* the chunk is read out: kept as the spare, so that a backlog
         * that comes and goes does not map and unmap memory each time */
        b->spare.swap(b->chunks.front());
        b->chunks.pop_front();
        b->read_at = 0;
    }
}

uint64_t db_backlog_clear(db_backlog *b)
{
    uint64_t n = b->count;

    std::deque<std::vector<uint8_t>>().swap(b->chunks);
    std::vector<uint8_t>().swap(b->spare);
    b->read_at = 0;
    b->bytes = 0;
    b->count = 0;
    return n;
}
