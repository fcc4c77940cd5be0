/* xdb_searcher.cpp -- "xdb" region file reader: loaders for the header,
 * the vector index and the whole content, the address parser and the
 * search (vector entry, binary search over the prefix's segment records,
 * region text).
 *
 * File reads are positional (pread on the file's descriptor), so a search
 * never depends on a shared file position; the read count is kept per
 * search and published when it ends.
 */
#include "ipregion/xdb_searcher.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "libpal/env/malloc.h"

/* Reads len bytes at offset of an open file. 0, XDB_READ_SEEK or
 * XDB_READ_SHORT. */
static int xdb_pread(FILE *handle, uint64_t offset, void *buf, size_t len)
{
    if (!handle || offset > (uint64_t)INT64_MAX)
        return XDB_READ_SEEK;
    int fd = fileno(handle);
    size_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd, (uint8_t *)buf + got, len - got, (off_t)(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return got ? XDB_READ_SHORT : XDB_READ_SEEK;
        if (n == 0)
            return XDB_READ_SHORT;
        got += (size_t)n;
    }
    return 0;
}

/* What load makes of the file at db_path, opened for reading only for the
 * call; NULL when the file cannot be opened or load fails. */
template <class T>
static T *xdb_load_path(const char *db_path, T *(*load)(FILE *))
{
    FILE *f = fopen(db_path, "rb");
    if (!f)
        return NULL;
    T *t = load(f);
    fclose(f);
    return t;
}

/* Reads from the content in memory when there is one (bounded by its
 * length), else from the file, counting the read in *io_count. */
static int xdb_read(const xdb_searcher_t *xdb, uint64_t offset, void *buf, size_t len,
                    int *io_count)
{
    if (xdb->content) {
        const xdb_content_t *c = xdb->content;
        if (offset > c->length || len > c->length - offset)
            return XDB_READ_SHORT;
        memcpy(buf, c->buffer + offset, len);
        return 0;
    }
    (*io_count)++;
    return xdb_pread(xdb->handle, offset, buf, len);
}

uint32_t xdb_get_uint(const void *buf, size_t offset)
{
    const uint8_t *b = (const uint8_t *)buf + offset;
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

uint16_t xdb_get_ushort(const void *buf, size_t offset)
{
    const uint8_t *b = (const uint8_t *)buf + offset;
    return (uint16_t)(b[0] | (b[1] << 8));
}

int xdb_new_with_file_only(xdb_searcher_t *xdb, const char *db_path)
{
    return xdb_new_with_vector_index(xdb, db_path, NULL);
}

int xdb_new_with_vector_index(xdb_searcher_t *xdb, const char *db_path,
                              xdb_vector_index_t *v_index)
{
    memset(xdb, 0, sizeof(*xdb));
    xdb->handle = db_path ? fopen(db_path, "rb") : NULL;
    if (!xdb->handle)
        return 1;
    xdb->v_index = v_index;
    return 0;
}

void xdb_close(xdb_searcher_t *xdb)
{
    if (xdb->handle)
        fclose(xdb->handle);
    xdb->handle = NULL;
}

xdb_vector_index_t *xdb_load_vector_index(FILE *handle)
{
    xdb_vector_index_t *v = (xdb_vector_index_t *)os_malloc(sizeof(*v));
    if (!v)
        return NULL;
    if (xdb_pread(handle, XDB_HEADER_LENGTH, v->buffer, XDB_VECTOR_INDEX_LENGTH) != 0) {
        os_free(v);
        return NULL;
    }
    v->length = XDB_VECTOR_INDEX_LENGTH;
    return v;
}

xdb_vector_index_t *xdb_load_vector_index_from_file(const char *db_path)
{
    return xdb_load_path(db_path, xdb_load_vector_index);
}

void xdb_close_vector_index(xdb_vector_index_t *v_index)
{
    if (v_index && v_index->length != 0)
        os_free(v_index);
}

xdb_content_t *xdb_load_content(FILE *handle)
{
    struct stat st;
    if (!handle || fstat(fileno(handle), &st) != 0 || st.st_size <= 0 ||
        (uint64_t)st.st_size > UINT32_MAX)
        return NULL;
    xdb_content_t *c = (xdb_content_t *)os_zalloc(sizeof(*c));
    if (!c)
        return NULL;
    c->length = (uint64_t)st.st_size;
    c->buffer = (uint8_t *)os_malloc((size_t)c->length);
    if (!c->buffer || xdb_pread(handle, 0, c->buffer, (size_t)c->length) != 0) {
        xdb_close_content(c);
        return NULL;
    }
    return c;
}

xdb_content_t *xdb_load_content_from_file(const char *db_path)
{
    return xdb_load_path(db_path, xdb_load_content);
}

void xdb_close_content(xdb_content_t *content)
{
    if (!content)
        return;
    os_free(content->buffer);
    os_free(content);
}

xdb_header_t *xdb_load_header(FILE *handle)
{
    xdb_header_t *h = (xdb_header_t *)os_zalloc(sizeof(*h));
    if (!h)
        return NULL;
    if (xdb_pread(handle, 0, h->buffer, XDB_HEADER_LENGTH) != 0) {
        os_free(h);
        return NULL;
    }
    h->version = xdb_get_ushort(h->buffer, 0);
    h->index_policy = xdb_get_ushort(h->buffer, 2);
    h->created_at = xdb_get_uint(h->buffer, 4);
    h->start_index_ptr = xdb_get_uint(h->buffer, 8);
    h->end_index_ptr = xdb_get_uint(h->buffer, 12);
    h->length = XDB_HEADER_LENGTH;
    return h;
}

xdb_header_t *xdb_load_header_from_file(const char *db_path)
{
    return xdb_load_path(db_path, xdb_load_header);
}

void xdb_close_header(xdb_header_t *header)
{
    os_free(header);
}

int xdb_check_ip(const char *ip_str, uint32_t *ip)
{
    const char *p = ip_str;
    uint32_t addr = 0;
    for (int i = 0; i < 4; i++) {
        uint32_t part = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            part = part * 10 + (uint32_t)(*p - '0');
            if (part > 255)
                return 2;
        }
        if (i < 3) {
            if (*p != '.')
                return 1;
            p++;
        }
        addr = (addr << 8) | part;
    }
    *ip = addr;
    return 0;
}

/* Start and end record offsets of the address's prefix. 0, or 10 + a read
 * error. */
static int xdb_vector_entry(const xdb_searcher_t *xdb, uint32_t ip, uint32_t *s_ptr,
                            uint32_t *e_ptr, int *io_count)
{
    size_t idx = (size_t)(ip >> 16) * XDB_VECTOR_INDEX_SIZE;
    uint8_t entry[XDB_VECTOR_INDEX_SIZE];
    if (xdb->v_index) {
        memcpy(entry, xdb->v_index->buffer + idx, sizeof(entry));
    } else {
        int err = xdb_read(xdb, XDB_HEADER_LENGTH + idx, entry, sizeof(entry), io_count);
        if (err)
            return 10 + err;
    }
    *s_ptr = xdb_get_uint(entry, 0);
    *e_ptr = xdb_get_uint(entry, 4);
    return 0;
}

/* Binary search over the prefix's records. 0 with the region's length and
 * offset (length 0 when not found), or 20 + a read error. */
static int xdb_find_segment(const xdb_searcher_t *xdb, uint32_t ip, uint32_t s_ptr,
                            uint32_t e_ptr, uint16_t *data_len, uint32_t *data_ptr, int *io_count)
{
    *data_len = 0;
    *data_ptr = 0;
    if (e_ptr < s_ptr)
        return 0;
    int64_t low = 0, high = (int64_t)((e_ptr - s_ptr) / XDB_SEGMENT_INDEX_SIZE);
    uint8_t rec[XDB_SEGMENT_INDEX_SIZE];
    while (low <= high) {
        int64_t mid = (low + high) / 2;
        uint64_t p = (uint64_t)s_ptr + (uint64_t)mid * XDB_SEGMENT_INDEX_SIZE;
        int err = xdb_read(xdb, p, rec, sizeof(rec), io_count);
        if (err)
            return 20 + err;
        if (ip < xdb_get_uint(rec, 0)) {
            high = mid - 1;
        } else if (ip > xdb_get_uint(rec, 4)) {
            low = mid + 1;
        } else {
            *data_len = xdb_get_ushort(rec, 8);
            *data_ptr = xdb_get_uint(rec, 10);
            break;
        }
    }
    return 0;
}

int xdb_search(xdb_searcher_t *xdb, uint32_t ip, char *region, size_t size)
{
    int io_count = 0;
    uint32_t s_ptr = 0, e_ptr = 0, data_ptr = 0;
    uint16_t data_len = 0;
    int rc = xdb_vector_entry(xdb, ip, &s_ptr, &e_ptr, &io_count);
    if (rc == 0)
        rc = xdb_find_segment(xdb, ip, s_ptr, e_ptr, &data_len, &data_ptr, &io_count);
    if (rc == 0) {
        if (data_len == 0) {
            if (size > 0)
                region[0] = 0;
        } else if (data_len >= size) {
            rc = 1;
        } else {
            int err = xdb_read(xdb, data_ptr, region, data_len, &io_count);
            if (err)
                rc = 30 + err;
            else
                region[data_len] = 0;
        }
    }
    __atomic_store_n(&xdb->io_count, io_count, __ATOMIC_RELAXED);
    return rc;
}

int xdb_search_by_string(xdb_searcher_t *xdb, const char *ip_str, char *region, size_t size)
{
    uint32_t ip = 0;
    int err = xdb_check_ip(ip_str, &ip);
    if (err)
        return 10 + err;
    return xdb_search(xdb, ip, region, size);
}

int xdb_get_io_count(const xdb_searcher_t *xdb)
{
    return __atomic_load_n(&xdb->io_count, __ATOMIC_RELAXED);
}

uint64_t xdb_now(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}
