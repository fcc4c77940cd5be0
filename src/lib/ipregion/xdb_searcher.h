/* xdb_searcher.h -- reader of "xdb" IPv4 region files.
 *
 * File layout (all numbers little-endian):
 *
 *   0        256 bytes  header: u16 version, u16 index policy, u32 creation
 *                       time, u32 start and u32 end of the segment index,
 *                       reserved bytes
 *   256      0x80000    vector index: 65536 entries of 8 bytes, one per
 *                       value of the address's first two bytes (first byte
 *                       * 256 + second byte): u32 offset of the first and
 *                       u32 offset of the last segment record of the prefix
 *   anywhere 14 each    segment records, sorted: u32 first address, u32 last
 *                       address (first byte highest), u16 region length,
 *                       u32 region offset
 *   anywhere            region texts (no NUL)
 *
 * A searcher reads the file at explicit offsets (pread), so that any number
 * of threads may search through one searcher at once; the vector index or
 * the whole content may be held in memory. The file comes from outside, so
 * every offset it gives is checked: reads past the end fail, and a prefix
 * whose last record lies before its first is simply not found.
 */
#ifndef IPREGION_XDB_SEARCHER_H
#define IPREGION_XDB_SEARCHER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define XDB_HEADER_LENGTH 256
#define XDB_VECTOR_INDEX_ROWS 256
#define XDB_VECTOR_INDEX_COLS 256
#define XDB_VECTOR_INDEX_SIZE 8
#define XDB_VECTOR_INDEX_LENGTH 0x80000 /* 65536 entries of 8 bytes */
#define XDB_SEGMENT_INDEX_SIZE 14

/* Read errors, added to the step's base (10 vector entry, 20 segment
 * record, 30 region text) in the results of xdb_search. */
#define XDB_READ_SEEK 1  /* the offset cannot be reached */
#define XDB_READ_SHORT 2 /* fewer bytes than asked for */

/* The header, for callers that want it. */
typedef struct xdb_header {
    uint16_t version;
    uint16_t index_policy;
    uint32_t created_at;
    uint32_t start_index_ptr;
    uint32_t end_index_ptr;
    uint32_t length; /* bytes read: 256 */
    uint8_t buffer[XDB_HEADER_LENGTH];
} xdb_header_t;

/* The vector index in memory: length is XDB_VECTOR_INDEX_LENGTH. */
typedef struct xdb_vector_index {
    uint32_t length;
    uint8_t buffer[XDB_VECTOR_INDEX_LENGTH];
} xdb_vector_index_t;

/* The whole file in memory. */
typedef struct xdb_content {
    uint64_t length;
    uint8_t *buffer;
} xdb_content_t;

/* A searcher. The vector index and the content belong to the caller. */
typedef struct xdb_searcher {
    FILE *handle;               /* opened "rb", or NULL */
    void *reserved;
    int io_count;               /* file reads of the last search */
    xdb_vector_index_t *v_index; /* or NULL */
    xdb_content_t *content;     /* or NULL: reads go to the file */
} xdb_searcher_t;

/* Open the file "rb" for a searcher without (or with) a vector index in
 * memory. 0, or 1 when the file cannot be opened. */
int xdb_new_with_file_only(xdb_searcher_t *xdb, const char *db_path);
int xdb_new_with_vector_index(xdb_searcher_t *xdb, const char *db_path,
                              xdb_vector_index_t *v_index);

/* Closes the searcher's file (the index and content stay the caller's). */
void xdb_close(xdb_searcher_t *xdb);

/* The vector index read from offset 256 of an open file or a path, or NULL
 * (a new counted block, freed by xdb_close_vector_index). */
xdb_vector_index_t *xdb_load_vector_index(FILE *handle);
xdb_vector_index_t *xdb_load_vector_index_from_file(const char *db_path);
void xdb_close_vector_index(xdb_vector_index_t *v_index);

/* The whole file in memory, or NULL; freed by xdb_close_content. */
xdb_content_t *xdb_load_content(FILE *handle);
xdb_content_t *xdb_load_content_from_file(const char *db_path);
void xdb_close_content(xdb_content_t *content);

/* The header, or NULL; freed by xdb_close_header. */
xdb_header_t *xdb_load_header(FILE *handle);
xdb_header_t *xdb_load_header_from_file(const char *db_path);
void xdb_close_header(xdb_header_t *header);

/* Little-endian u32 and u16 at buf + offset. */
uint32_t xdb_get_uint(const void *buf, size_t offset);
uint16_t xdb_get_ushort(const void *buf, size_t offset);

/* Parses an IPv4 text: four runs of decimal digits (an empty run counts as
 * 0), each of the first three followed by '.', the fourth followed by
 * anything. 0 with the address in *ip (first part highest); 1 when one of
 * the first three parts is not followed by '.'; 2 when a part exceeds 255. */
int xdb_check_ip(const char *ip_str, uint32_t *ip);

/* Looks the address up and writes the region text into region (size
 * bytes). 0 with the text (empty when the address is in no segment); 1 when
 * the region is size bytes or longer (nothing written); 10 + a read error
 * while reading the vector entry, 20 + while reading a segment record,
 * 30 + while reading the region. */
int xdb_search(xdb_searcher_t *xdb, uint32_t ip, char *region, size_t size);

/* xdb_check_ip, then xdb_search: 10 + the parse error, or the search
 * result. */
int xdb_search_by_string(xdb_searcher_t *xdb, const char *ip_str, char *region, size_t size);

/* File reads made by the searcher's last search. */
int xdb_get_io_count(const xdb_searcher_t *xdb);

/* The current time in microseconds. */
uint64_t xdb_now(void);

#endif
