/* zlx_bus.h -- the record bus: records handed to any number of readers.
 *
 * A bus is a named stream of records of one record type. Up to eight buses
 * are registered process-wide (the log writes to "log", see zlx_log.h);
 * each has a fixed number of reader slots. A reader owns a ring (rbuf.h)
 * whose slots are as large as the bus's largest record; zlx_write copies
 * each record into the ring of every active reader, where a full ring
 * drops its oldest record, so a writer never waits for a slow reader.
 *
 * A reader opened while every slot is taken is still returned, but it
 * holds no slot: it receives nothing and zlx_is_open tells it so. Closing
 * it disturbs nobody.
 *
 * A reader may carry a qexpr filter; zlx_write runs it over each record
 * and skips the reader when the filter says drop. Records written from
 * inside a filter (a log call made while a filter runs) are not handed to
 * the bus again on that thread.
 *
 * One mutex guards the table, the slots, the active counts and every write
 * into the rings; a reader is read by its owner's thread.
 */
#ifndef LIBZLX_ZLX_BUS_H
#define LIBZLX_ZLX_BUS_H

#include <stdint.h>

#include "libpal/memory/rbuf.h"
#include "libpal/qexpr/qexpr.h"
#include "libzlx/value.h"

#define ZLX_BUS_MAX 8           /* buses in the table */
#define ZLX_BUS_NAME_MAX 64     /* a bus name holds at most 63 characters */
#define ZLX_ERR_SIZE 4096       /* error buffers of zlx_open and zlx_set_filter */
#define ZLX_INFO_LAYOUT_SIZE 512
#define ZLX_RBUF_SIZE_DEFAULT 0x100000

struct zlx_reader;

/* A bus descriptor: static, owned by the registering module. */
typedef struct zlx_desc {
    const char *name;       /* e.g. "log" */
    const char *layout;     /* layout text of its records (value.h) */
    uint32_t type;          /* record type */
    uint32_t endian;        /* byte order of its records: 0 little, 1 big */
    uint32_t max_len;       /* largest record in bytes */
    uint32_t slots;         /* reader slots */
    uint32_t active;        /* slots in use */
    struct zlx_reader **slot; /* slots readers (allocated at registration) */
} zlx_desc;

/* A reader, owned by its opener. */
typedef struct zlx_reader {
    rbuf *ring;
    zlx_value *layout;  /* for the filter's field lookup, or NULL */
    qexpr *filter;      /* NULL: every record */
    uint32_t active;    /* 1 once opened */
    zlx_desc *bus;
    int32_t slot_idx;   /* the slot it holds, -1 none */
} zlx_reader;

/* What zlx_get_info reports about a reader's bus. */
typedef struct zlx_info {
    char layout[ZLX_INFO_LAYOUT_SIZE];
    uint32_t type;
    uint32_t endian;
    uint32_t max_len;
} zlx_info;

/* Adds desc to the table and allocates its slots (desc->slots of them).
 * 0, also when desc is there already; -1 when the table is full or memory
 * runs out. */
int zlx_reg(zlx_desc *desc);

/* Opens a reader on the bus named by name, "bus" or
 * "bus?zlx_rbuf_size=<size>" (size suffixes, e.g. 64k; missing, empty or 0
 * gives 1 MiB). Returns the reader (in the first free slot, active), or
 * NULL with "name does not exist" or "memory allocation failed" in err
 * (ZLX_ERR_SIZE bytes, may be NULL). */
zlx_reader *zlx_open(const char *name, char *err);

/* Marks the reader active. 0. */
int zlx_start(zlx_reader *r);

/* Frees the reader's slot (when it holds one), its ring, filter, layout
 * and the reader. NULL is ignored. */
void zlx_close(zlx_reader *r);

/* Closes every reader of every bus and empties the table. Readers' owners
 * must not use their readers afterwards. */
void zlx_exit(void);

/* Hands a record to every active reader of the bus whose filter keeps it.
 * 0. */
int zlx_write(zlx_desc *desc, const void *record, uint32_t len);

/* 1 when the bus has an active reader. */
int zlx_has_reader(const zlx_desc *desc);

/* Reads whole records in the ring's batch layout (a 16-bit length in the
 * machine's byte order, then the record, repeated) into buf: bytes read, 0
 * when nothing is queued, -1 when size is below the bus's largest record
 * plus 2 or r is NULL. */
int zlx_read(zlx_reader *r, void *buf, uint32_t size);

/* The ring's six counters. 0, or -1. */
int zlx_rbuf_stat(zlx_reader *r, rbuf_stats *out);

/* The counters as text, one "name=%li\n" line each (write_byte, read_byte,
 * drop_byte, write_count, read_count, drop_count); os_free it. NULL when
 * the counters cannot be read. */
char *zlx_stats(zlx_reader *r);

/* The bus's layout text (cut to 511 characters), type, byte order and
 * largest record. 0, or -1 for NULL arguments. */
int zlx_get_info(zlx_reader *r, zlx_info *out);

/* 0 when the reader holds a slot of its bus, -1 when not. */
int zlx_is_open(zlx_reader *r);

/* Loads rule_text into the reader's filter (made, with a layout of the
 * bus's record layout, when the reader has none). The load's result (0 or
 * -1 with the reason logged), or -1 when no filter could be made. */
int zlx_set_filter(zlx_reader *r, const char *rule_text);

/* Runs filter over one record read through layout: 1 drop, 0 keep. */
int zlx_filter_drop(const zlx_value *layout, const void *record, uint32_t len, qexpr *filter);

/* The filter's field lookup: the field name of the record in context (a
 * zlx_filter_ctx). 0, or -1 when the layout has no such field. */
typedef struct zlx_filter_ctx {
    const zlx_value *layout;
    const void *record;
    uint32_t len;
} zlx_filter_ctx;
int zlx_filter_field_proc(const char *name, qexpr_value *out, void *context);

#endif
