/* blob.cpp -- blob attributes: the build buffer with its growth and
 * nesting, and the bounded readers (kind check and parse by id).
 *
 * Every append goes through blob_add_at, the one place that grows the
 * buffer and enforces the 24-bit length limit: since the top-level
 * attribute starts at the beginning of buf and encloses everything that is
 * appended, keeping the padded end of every new attribute within
 * BLOB_ATTR_MAX_LEN keeps every open attribute's raw length within it.
 */
#include "libblob/blob.h"

#include "liblog/log2.h"
#include "libpal/env/malloc.h"

#define TAG "blob"

bool blob_buffer_grow(struct blob_buf *buf, int minimum)
{
    if (minimum < 0)
        return false;
    int64_t delta = ((int64_t)minimum / 256 + 1) * 256;
    int64_t total = (int64_t)buf->buflen + delta;
    if (total > INT32_MAX)
        return false;
    uint8_t *p = (uint8_t *)os_realloc(buf->buf, (size_t)total);
    if (!p)
        return false;
    memset(p + buf->buflen, 0, (size_t)delta);
    buf->buf = p;
    buf->buflen = (int)total;
    return true;
}

void blob_set_raw_len(struct blob_attr *attr, uint32_t len)
{
    uint32_t w = (blob_id_len(attr) & ~BLOB_ATTR_LEN_MASK) | (len & BLOB_ATTR_LEN_MASK);
    blob_put_be32(attr, w);
}

void blob_fill_pad(struct blob_attr *attr)
{
    uint32_t raw = blob_raw_len(attr);
    uint32_t pad = blob_pad_len(attr);
    if (pad > raw)
        memset((uint8_t *)attr + raw, 0, pad - raw);
}

/* Grows buf by required bytes when that is above 0, keeping the head
 * across the reallocation. False when the grow callback fails. */
static bool blob_buf_reserve(struct blob_buf *buf, int64_t required)
{
    if (required <= 0)
        return true;
    void *head_cookie = buf->head ? blob_buf_cookie(buf, buf->head) : NULL;
    if (!buf->grow || !buf->grow(buf, (int)required))
        return false;
    if (head_cookie)
        buf->head = blob_buf_from_cookie(buf, head_cookie);
    return true;
}

/* Makes room for an attribute of len payload bytes at offset off of buf
 * and writes its header (payload and padding zeroed). The head pointer
 * survives a reallocation. NULL when the length is out of range or no
 * memory can be had; the buffer is then unchanged. */
static struct blob_attr *blob_add_at(struct blob_buf *buf, uint32_t off, int id, int len)
{
    if (len < 0 || (uint64_t)off + 4 + (((uint64_t)len + 3) & ~3ull) > BLOB_ATTR_MAX_LEN) {
        log_warn(TAG, "attribute too long: offset=%u len=%d\n", off, len);
        return NULL;
    }
    uint32_t pad = (4 + (uint32_t)len + 3) & ~3u;
    /* the payload must fit; a grow callback that leaves no room for the
     * padding is asked once more for it */
    if (!blob_buf_reserve(buf, (int64_t)off + 4 + len - buf->buflen) ||
        !blob_buf_reserve(buf, (int64_t)off + pad - buf->buflen))
        return NULL;
    struct blob_attr *attr = (struct blob_attr *)((uint8_t *)buf->buf + off);
    blob_put_be32(attr, (((uint32_t)id & 0x7f) << BLOB_ATTR_ID_SHIFT) | (uint32_t)(len + 4));
    memset(blob_data(attr), 0, pad - 4);
    return attr;
}

int blob_buf_init(struct blob_buf *buf, int id)
{
    if (!buf->grow)
        buf->grow = blob_buffer_grow;
    buf->head = NULL;
    struct blob_attr *attr = blob_add_at(buf, 0, id, 0);
    if (!attr)
        return -1;
    buf->head = attr;
    return 0;
}

void blob_buf_free(struct blob_buf *buf)
{
    os_free(buf->buf);
    buf->buf = NULL;
    buf->head = NULL;
    buf->buflen = 0;
}

/* Offset of the first byte behind the head's last attribute. */
static uint32_t blob_head_end(const struct blob_buf *buf)
{
    return (uint32_t)((const uint8_t *)buf->head - (const uint8_t *)buf->buf) +
           blob_pad_len(buf->head);
}

struct blob_attr *blob_new(struct blob_buf *buf, int id, int len)
{
    if (!buf->head)
        return NULL;
    struct blob_attr *attr = blob_add_at(buf, blob_head_end(buf), id, len);
    if (!attr)
        return NULL;
    blob_set_raw_len(buf->head, blob_pad_len(buf->head) + blob_pad_len(attr));
    return attr;
}

struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *data, int len)
{
    struct blob_attr *attr = blob_new(buf, id, len);
    if (attr && data && len > 0)
        memcpy(blob_data(attr), data, (size_t)len);
    return attr;
}

struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, int len)
{
    if (!ptr || len < 4 || !buf->head)
        return NULL;
    uint32_t off = blob_head_end(buf);
    /* room for the copy: an attribute of len - 4 payload bytes */
    struct blob_attr *attr = blob_add_at(buf, off, 0, len - 4);
    if (!attr)
        return NULL;
    memcpy(attr, ptr, (size_t)len);
    blob_set_raw_len(buf->head, blob_pad_len(buf->head) + (uint32_t)len);
    return attr;
}

void *blob_nest_start(struct blob_buf *buf, int id)
{
    struct blob_attr *attr = blob_new(buf, id, 0);
    if (!attr)
        return NULL;
    void *cookie = blob_buf_cookie(buf, buf->head);
    buf->head = attr;
    return cookie;
}

void blob_nest_end(struct blob_buf *buf, void *cookie)
{
    if (!cookie || !buf->head) {
        log_warn(TAG, "nest end without an open nest\n");
        return;
    }
    struct blob_attr *child = buf->head;
    struct blob_attr *parent = blob_buf_from_cookie(buf, cookie);
    blob_set_raw_len(parent, blob_pad_len(parent) + blob_len(child));
    buf->head = parent;
}

struct blob_attr *blob_memdup(const struct blob_attr *attr)
{
    return (struct blob_attr *)os_memdup(attr, blob_pad_len(attr));
}

bool blob_check_type(const void *ptr, unsigned len, unsigned type)
{
    const uint8_t *p = (const uint8_t *)ptr;
    switch (type) {
    case BLOB_ATTR_UNSPEC:
    case BLOB_ATTR_NESTED:
    case BLOB_ATTR_BINARY:
        return true;
    case BLOB_ATTR_STRING:
        return len >= 1 && p[len - 1] == 0;
    case BLOB_ATTR_INT8:
        return len == 1;
    case BLOB_ATTR_INT16:
        return len == 2;
    case BLOB_ATTR_INT32:
        return len == 4;
    case BLOB_ATTR_INT64:
        return len == 8;
    default:
        return false;
    }
}

/* True when a row of blob_parse refuses the attribute. */
static bool blob_info_refuses(const struct blob_attr_info *row, const struct blob_attr *pos)
{
    uint32_t len = blob_len(pos);
    if (row->type < BLOB_ATTR_LAST && !blob_check_type(blob_data(pos), len, row->type))
        return true;
    if (row->minlen && len < row->minlen)
        return true;
    if (row->maxlen && len > row->maxlen)
        return true;
    return row->validate && !row->validate(row, pos);
}

int blob_parse(const struct blob_attr *attr, struct blob_attr **data,
               const struct blob_attr_info *info, int max)
{
    if (max <= 0)
        return 0;
    memset(data, 0, sizeof(*data) * (size_t)max);
    if (!attr)
        return 0;
    int found = 0;
    struct blob_attr *pos;
    size_t rem;
    blob_for_each_nested(pos, attr, rem) {
        unsigned id = blob_id(pos);
        if (id >= (unsigned)max)
            continue;
        if (info && blob_info_refuses(&info[id], pos))
            continue;
        if (!data[id])
            found++;
        data[id] = pos;
    }
    return found;
}
