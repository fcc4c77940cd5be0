/* db_backlog.h -- the writer's backlog: records that came while the ring
 * was full, kept in their order until the writer has room for them.
 *
 * The ring carries 512 records, a few milliseconds of a busy intake; a
 * commit that a busy disk or processor holds up lasts far longer. The
 * intake does not wait for room meanwhile (its sockets would overflow):
 * records that find the ring full queue here, up to a bound in bytes,
 * and move into the ring as it empties. A record is kept packed: its
 * runs of four or more zero bytes (the unused tails of its fixed text
 * fields, most of a record) are stored as their length, so that a log
 * record of the usual size takes a quarter of its bytes.
 *
 * A backlog is not thread-safe: its owner (db_intake.cpp) holds a lock
 * around every call.
 */
#ifndef ZLXD_DB_BACKLOG_H
#define ZLXD_DB_BACKLOG_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <vector>

/* Largest record a backlog takes, in bytes (unpacked). */
#define DB_BACKLOG_REC_MAX 65535u

typedef struct db_backlog {
    /* Packed records, each behind its 4-byte header (unpacked size,
     * packed size), in chunks that are freed as they are read out. */
    std::deque<std::vector<uint8_t>> chunks;
    size_t read_at = 0;     /* in the first chunk */
    uint64_t bytes = 0;     /* packed bytes held, headers included */
    uint64_t count = 0;     /* records held */
    uint64_t max_bytes = 0; /* the bound; 0: none */
    std::vector<uint8_t> spare; /* the last chunk read out, kept for reuse */
} db_backlog;

/* Packs size bytes of rec into out (room for db_backlog_packed_max(size)
 * bytes): the packed size. */
size_t db_backlog_pack(const uint8_t *rec, size_t size, uint8_t *out);

/* Unpacks the packed record in (n bytes) into out (size bytes, the
 * unpacked size). 0, or -1 when in is not such a record. */
int db_backlog_unpack(const uint8_t *in, size_t n, uint8_t *out, size_t size);

/* The most bytes db_backlog_pack may write for size bytes. */
static inline size_t db_backlog_packed_max(size_t size)
{
    return size + 8;
}

/* Appends the record rec (size bytes, 1 to DB_BACKLOG_REC_MAX). 1 when
 * it was kept; 0 when the bound leaves no room for it (nothing changes);
 * -1 for a size out of range. */
int db_backlog_push(db_backlog *b, const void *rec, size_t size);

/* Unpacks the oldest record into out (room for DB_BACKLOG_REC_MAX bytes)
 * without taking it: its size, or 0 when the backlog is empty. */
size_t db_backlog_front(const db_backlog *b, uint8_t *out);

/* Takes the oldest record away (nothing when empty). */
void db_backlog_pop(db_backlog *b);

/* Forgets every record and frees the memory: the count forgotten. The
 * bound stays. */
uint64_t db_backlog_clear(db_backlog *b);

#endif
