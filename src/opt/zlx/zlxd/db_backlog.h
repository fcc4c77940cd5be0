/* db_backlog.h -- the writer's backlog: records that came while the ring
 * was full, kept in their order until the writer has room for them.
 *
 * The ring carries 512 records, a few milliseconds of a busy intake; a
 * commit that a busy disk or processor holds up lasts far longer. So that
 * the intake need not wait for room meanwhile (its sockets would
 * overflow), records that find the ring full queue here, up to a bound in
 * bytes, and move into the ring as it empties. A record is kept packed: its
 * runs of four or more zero bytes (the unused tails of its fixed text
 * fields, most of a record) are stored as their length, so that a log
 * record of the usual size takes about 300 bytes instead of 940.
 *
 * The records lie in one region of address space, reserved once at the
 * start and used as a ring of bytes: adding a record never maps memory
 * (a change of the process's mappings waits for every other thread that
 * changes them, such as sessions growing their heaps), only touches pages
 * the first time. The pages go back to the system when the backlog has
 * drained (db_backlog_give_back).
 *
 * A backlog is not thread-safe: its owner (db_intake.cpp) holds a lock
 * around every call.
 */
#ifndef ZLXD_DB_BACKLOG_H
#define ZLXD_DB_BACKLOG_H

#include <stddef.h>
#include <stdint.h>

/* The largest record a backlog takes, unpacked. The writer's ring is made
 * with slots of this size (DB_RBUF_BLOCK), so every record the backlog
 * keeps can move on into the ring. */
#define DB_BACKLOG_REC_MAX 4094u

typedef struct db_backlog {
    uint8_t *base = nullptr; /* the region, or NULL */
    size_t region = 0;       /* its size */
    size_t cap = 0;          /* the bound in use: the ring's end, at most region */
    size_t head = 0, tail = 0; /* the oldest record, the first free byte */
    size_t touched = 0;      /* bytes from base that may hold pages */
    uint64_t bytes = 0;      /* bytes the records take, headers included */
    uint64_t count = 0;      /* records held */
} db_backlog;

/* Reserves a region of size bytes (pages are taken as they are first
 * written; a region held before is given back) and makes it the bound.
 * 0, or -1 when it cannot be had (the backlog then has no region). */
int db_backlog_init(db_backlog *b, size_t size);

/* Gives back the region held before and reserves the largest of most,
 * most / 2, most / 4 ... down to least bytes that the system gives
 * (db_backlog_init): the size reserved, or 0 when not even least could be
 * had (the backlog then has no region). */
size_t db_backlog_reserve(db_backlog *b, size_t most, size_t least);

/* Gives the region back; the backlog is empty and has no room. */
void db_backlog_exit(db_backlog *b);

/* Sets the bound to size bytes (at most the region) while the backlog is
 * empty. 0, or -1 when it holds records (nothing changes). */
int db_backlog_set_cap(db_backlog *b, size_t size);

/* Packs size bytes of rec (1 to 65535) into out (room for
 * db_backlog_packed_max(size) bytes): the packed size. */
size_t db_backlog_pack(const uint8_t *rec, size_t size, uint8_t *out);

/* Unpacks the packed record in (n bytes) into out (size bytes, the
 * unpacked size). 0, or -1 when in is not such a record. */
int db_backlog_unpack(const uint8_t *in, size_t n, uint8_t *out, size_t size);

/* The most bytes db_backlog_pack may write for size bytes: a packed
 * record is at most 4 bytes longer than the record. */
static inline size_t db_backlog_packed_max(size_t size)
{
    return size + 4;
}

/* Appends the record rec (size bytes, 1 to DB_BACKLOG_REC_MAX). 1 when it was
 * kept; 0 when the bound leaves no room for it or there is no region
 * (nothing changes); -1 for a size out of range. */
int db_backlog_push(db_backlog *b, const void *rec, size_t size);

/* Unpacks the oldest record into out (room for DB_BACKLOG_REC_MAX bytes)
 * without taking it: its size, or 0 when the backlog is empty. */
size_t db_backlog_front(const db_backlog *b, uint8_t *out);

/* Takes the oldest record away (nothing when empty). */
void db_backlog_pop(db_backlog *b);

/* A place among a backlog's records, for reading them in their order
 * without taking them (db_backlog_read). */
typedef struct db_backlog_pos {
    size_t at = 0;      /* where the record is (or the wrap mark before it) */
    uint64_t index = 0; /* its number from the oldest, 0 */
} db_backlog_pos;

/* Sets pos to the oldest record. */
void db_backlog_rewind(const db_backlog *b, db_backlog_pos *pos);

/* Unpacks the record at pos into out (room for DB_BACKLOG_REC_MAX bytes)
 * and moves pos on to the next: its size, or 0 when pos is past the
 * newest. A place stays good while records are added, not once one is
 * taken away. */
size_t db_backlog_read(const db_backlog *b, db_backlog_pos *pos, uint8_t *out);

/* 1 when a record of size bytes (1 to DB_BACKLOG_REC_MAX) would be kept
 * now by db_backlog_push, else 0. */
int db_backlog_fits(const db_backlog *b, size_t size);

/* Forgets every record: the count forgotten. */
uint64_t db_backlog_clear(db_backlog *b);

/* An empty backlog gives the pages it touched beyond its first keep
 * bytes back to the system; the bytes given back (0 when it holds records,
 * has touched no more, or the page size is not known yet: mem_init). */
size_t db_backlog_give_back(db_backlog *b, size_t keep);

#endif
