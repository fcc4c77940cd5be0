/* blob.h -- blob attributes and the growable build buffer.
 *
 * A blob attribute is a 4-byte big-endian header followed by its payload and
 * zero padding up to a multiple of 4 bytes:
 *
 *   bit 31      extended flag (a blobmsg name header starts the payload)
 *   bits 30-24  id (0..127)
 *   bits 23-0   raw length = 4 + payload length (at most 16 MiB - 1)
 *
 * The padded length is the raw length rounded up to 4; the next attribute of
 * a sequence starts there. A nested attribute's payload is itself such a
 * sequence.
 *
 * Every reader here takes the number of bytes it was given and never reads
 * past them: a sequence is walked only while at least a whole header
 * remains, the raw length is at least 4 and the padded length fits in what
 * remains; the walk stops silently at the first attribute that breaks this.
 *
 * blob_buf builds messages. Appends go behind the last attribute of the open
 * head and grow its length. Positions that must survive a reallocation are
 * kept as cookies (offset into buf + BLOB_COOKIE, never 0). No append may
 * take any attribute past the 24-bit raw length: such an append fails and
 * leaves the buffer as it was.
 */
#ifndef LIBBLOB_BLOB_H
#define LIBBLOB_BLOB_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define BLOB_COOKIE 0x01234567u

#define BLOB_ATTR_EXTENDED 0x80000000u
#define BLOB_ATTR_ID_MASK 0x7f000000u
#define BLOB_ATTR_ID_SHIFT 24
#define BLOB_ATTR_LEN_MASK 0x00ffffffu
#define BLOB_ATTR_ALIGN 4
/* Largest raw length an attribute can carry. */
#define BLOB_ATTR_MAX_LEN BLOB_ATTR_LEN_MASK

/* Blob value kinds, checked by blob_check_type. */
enum blob_attr_type {
    BLOB_ATTR_UNSPEC = 0,
    BLOB_ATTR_NESTED = 1,
    BLOB_ATTR_BINARY = 2,
    BLOB_ATTR_STRING = 3,
    BLOB_ATTR_INT8 = 4,
    BLOB_ATTR_INT16 = 5,
    BLOB_ATTR_INT32 = 6,
    BLOB_ATTR_INT64 = 7,
    BLOB_ATTR_LAST = 8 /* this and above: not a kind (not checked in blob_parse) */
};

/* One attribute: the header word (big-endian), then the payload. Only ever
 * used through pointers into a message. */
struct blob_attr {
    uint32_t id_len;
};

/* Validation row of blob_parse, one per blob id. */
struct blob_attr_info {
    uint32_t type;   /* blob kind; BLOB_ATTR_LAST or above: not checked */
    uint32_t minlen; /* smallest payload length, 0 = none */
    uint32_t maxlen; /* largest payload length, 0 = none */
    /* optional: true to accept the attribute */
    bool (*validate)(const struct blob_attr_info *row, const struct blob_attr *attr);
};

struct blob_buf;
/* Growth callback: enlarges buf by at least minimum bytes; true on success.
 * On failure buf, buflen and the content must stay as they were. */
typedef bool (*blob_grow_fn)(struct blob_buf *buf, int minimum);

/* The build buffer. Zero-fill it before the first blob_buf_init. */
struct blob_buf {
    struct blob_attr *head; /* the attribute open for appending */
    blob_grow_fn grow;      /* installed by blob_buf_init when NULL */
    int buflen;             /* bytes allocated */
    void *buf;              /* counted block (os_malloc family), or NULL */
};

/* ---- inline accessors ------------------------------------------------ */

static inline uint16_t blob_be16(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint16_t)((b[0] << 8) | b[1]);
}
static inline uint32_t blob_be32(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}
static inline uint64_t blob_be64(const void *p)
{
    return ((uint64_t)blob_be32(p) << 32) | blob_be32((const uint8_t *)p + 4);
}
static inline void blob_put_be16(void *p, uint16_t v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)(v >> 8);
    b[1] = (uint8_t)v;
}
static inline void blob_put_be32(void *p, uint32_t v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
}
static inline void blob_put_be64(void *p, uint64_t v)
{
    blob_put_be32(p, (uint32_t)(v >> 32));
    blob_put_be32((uint8_t *)p + 4, (uint32_t)v);
}

/* The header word in host order. */
static inline uint32_t blob_id_len(const struct blob_attr *attr)
{
    return blob_be32(attr);
}
/* Id (bits 30-24). */
static inline unsigned blob_id(const struct blob_attr *attr)
{
    return (blob_id_len(attr) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}
static inline bool blob_is_extended(const struct blob_attr *attr)
{
    return (blob_id_len(attr) & BLOB_ATTR_EXTENDED) != 0;
}
/* Raw length: header plus payload. */
static inline uint32_t blob_raw_len(const struct blob_attr *attr)
{
    return blob_id_len(attr) & BLOB_ATTR_LEN_MASK;
}
/* Payload length (0 for a malformed raw length below 4). */
static inline uint32_t blob_len(const struct blob_attr *attr)
{
    uint32_t raw = blob_raw_len(attr);
    return raw < 4 ? 0 : raw - 4;
}
/* Raw length rounded up to 4. */
static inline uint32_t blob_pad_len(const struct blob_attr *attr)
{
    return (blob_raw_len(attr) + 3) & ~3u;
}
/* Start of the payload. */
static inline void *blob_data(const struct blob_attr *attr)
{
    return (uint8_t *)attr + 4;
}
/* The attribute behind this one in its sequence (not checked). */
static inline struct blob_attr *blob_next(const struct blob_attr *attr)
{
    return (struct blob_attr *)((uint8_t *)attr + blob_pad_len(attr));
}

/* The attribute at data when it may be used as a member of a sequence of
 * which rem bytes remain: at least a header remains, the raw length is at
 * least 4 and the padded length fits in rem. NULL otherwise. */
static inline struct blob_attr *blob_walk_at(const void *data, size_t rem)
{
    const struct blob_attr *a = (const struct blob_attr *)data;
    if (!data || rem < 4 || blob_raw_len(a) < 4 || blob_pad_len(a) > rem)
        return NULL;
    return (struct blob_attr *)a;
}

/* Walks the attributes of the sequence data/len (pos: struct blob_attr *,
 * rem: size_t holding what remains from pos on). */
#define blob_for_each_attr(pos, data, len, rem)                                            \
    for ((rem) = (len), (pos) = blob_walk_at((data), (rem)); (pos);                         \
         (rem) -= blob_pad_len(pos), (pos) = blob_walk_at(blob_next(pos), (rem)))

/* Walks the payload of a nested attribute. */
#define blob_for_each_nested(pos, attr, rem)                                               \
    blob_for_each_attr(pos, blob_data(attr), blob_len(attr), rem)

/* ---- building -------------------------------------------------------- */

/* Installs blob_buffer_grow when no grow callback is set, makes head the
 * start of buf and writes there a top-level attribute of that id with no
 * payload (a fresh buffer gets 256 bytes). 0, or -1 when no memory. */
int blob_buf_init(struct blob_buf *buf, int id);

/* Frees buf and sets it to NULL and buflen to 0. */
void blob_buf_free(struct blob_buf *buf);

/* The default growth: buflen grows by (minimum / 256 + 1) * 256 bytes, the
 * block is reallocated and the new bytes are zeroed. */
bool blob_buffer_grow(struct blob_buf *buf, int minimum);

/* Appends an attribute with room for len payload bytes (payload and padding
 * zeroed) behind the head's last attribute. The attribute, or NULL (no
 * memory, negative length, or the 24-bit limit reached). */
struct blob_attr *blob_new(struct blob_buf *buf, int id, int len);

/* blob_new and a copy of len bytes of data when data is not NULL. */
struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *data, int len);

/* Copies a complete attribute of len bytes (at least 4) behind the head's
 * last attribute; the head grows by exactly len. The copy, or NULL. */
struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, int len);

/* Opens a nested attribute of that id and makes it the head. Returns the
 * cookie of the previous head for blob_nest_end, or NULL on failure (the
 * head stays). */
void *blob_nest_start(struct blob_buf *buf, int id);

/* Closes the innermost nested attribute: the parent (given by its cookie)
 * grows by the child's payload and becomes the head again. */
void blob_nest_end(struct blob_buf *buf, void *cookie);

/* A new counted block (os_free) with a copy of the attribute's padded
 * length; NULL when memory runs out. */
struct blob_attr *blob_memdup(const struct blob_attr *attr);

/* Zeroes the bytes between the raw and the padded length. */
void blob_fill_pad(struct blob_attr *attr);

/* Stores the low 24 bits of len as raw length, keeping id and flag. */
void blob_set_raw_len(struct blob_attr *attr, uint32_t len);

/* Cookie of a position inside buf, and the position of a cookie. */
static inline void *blob_buf_cookie(const struct blob_buf *buf, const void *pos)
{
    return (void *)(uintptr_t)((uint32_t)((const uint8_t *)pos - (const uint8_t *)buf->buf) +
                               BLOB_COOKIE);
}
static inline struct blob_attr *blob_buf_from_cookie(const struct blob_buf *buf, void *cookie)
{
    return (struct blob_attr *)((uint8_t *)buf->buf + ((uint32_t)(uintptr_t)cookie - BLOB_COOKIE));
}

/* ---- reading and checking -------------------------------------------- */

/* True when len bytes at ptr are a valid value of the blob kind type:
 * unspec, nested, binary any length; string at least 1 byte ending in NUL;
 * int8/16/32/64 exactly 1/2/4/8 bytes; kinds 8 and above are invalid. */
bool blob_check_type(const void *ptr, unsigned len, unsigned type);

/* Fills data[0 .. max-1] by id from the payload of the nested attribute
 * attr (ids of max or above are ignored). With info rows (one per id), an
 * attribute that fails its row's kind, minlen, maxlen or validate check is
 * skipped. A later attribute of an id replaces an earlier one. Returns the
 * number of distinct ids found. */
int blob_parse(const struct blob_attr *attr, struct blob_attr **data,
               const struct blob_attr_info *info, int max);

/* Big-endian values of attributes whose payload has exactly that size
 * (0 otherwise). */
static inline uint8_t blob_get_u8(const struct blob_attr *attr)
{
    return blob_len(attr) == 1 ? *(const uint8_t *)blob_data(attr) : 0;
}
static inline uint16_t blob_get_u16(const struct blob_attr *attr)
{
    return blob_len(attr) == 2 ? blob_be16(blob_data(attr)) : 0;
}
static inline uint32_t blob_get_u32(const struct blob_attr *attr)
{
    return blob_len(attr) == 4 ? blob_be32(blob_data(attr)) : 0;
}
static inline uint64_t blob_get_u64(const struct blob_attr *attr)
{
    return blob_len(attr) == 8 ? blob_be64(blob_data(attr)) : 0;
}

#endif
