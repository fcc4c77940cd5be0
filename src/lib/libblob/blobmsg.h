/* blobmsg.h -- named, typed fields on top of blob attributes.
 *
 * A blobmsg attribute is a blob attribute with the extended flag set whose
 * id is the blobmsg type. Its payload starts with the name header: a
 * big-endian u16 name length N, the N name bytes, one NUL, then zeros up to
 * a 4-byte boundary (blobmsg_hdrlen(N) = (N + 6) rounded down to 4 bytes).
 * The value follows. Integers are stored big-endian, strings with their NUL.
 *
 * The type numbering below is this system's own and is part of the query
 * protocol's wire format; there is no floating-point type.
 *
 * Example: the string "ok" named "errno_str" is
 *   84 00 00 13 | 00 09 "errno_str" 00 | "ok" 00 | 00     (padded to 20)
 *
 * Parsing never reads past the bytes it was given; the checks refuse
 * short, malformed and inconsistent attributes (see blobmsg_check_attr).
 */
#ifndef LIBBLOB_BLOBMSG_H
#define LIBBLOB_BLOBMSG_H

#include <stdarg.h>

#include "libblob/blob.h"
#include "libpal/env/malloc.h"

enum blobmsg_type {
    BLOBMSG_TYPE_UNSPEC = 0,
    BLOBMSG_TYPE_ARRAY = 1,  /* blobmsg attributes with empty names */
    BLOBMSG_TYPE_TABLE = 2,  /* named blobmsg attributes */
    BLOBMSG_TYPE_BINARY = 3, /* raw bytes */
    BLOBMSG_TYPE_STRING = 4, /* text with its NUL */
    BLOBMSG_TYPE_INT64 = 5,
    BLOBMSG_TYPE_INT32 = 6,
    BLOBMSG_TYPE_INT16 = 7,
    BLOBMSG_TYPE_INT8 = 8, /* also boolean */
    BLOBMSG_TYPE_LAST = 8  /* highest valid type */
};
#define BLOBMSG_TYPE_BOOL BLOBMSG_TYPE_INT8

/* A policy row: the field's name (at most 255 bytes) and its blobmsg type
 * (0 accepts any type). */
struct blobmsg_policy {
    const char *name;
    uint32_t type;
};

/* ---- inline accessors ------------------------------------------------ */

/* Size of the name header for a name of namelen bytes. */
static inline uint32_t blobmsg_hdrlen(uint32_t namelen)
{
    return (namelen + 6) & ~3u;
}
static inline unsigned blobmsg_type(const struct blob_attr *attr)
{
    return blob_id(attr);
}
/* Name length and name of a checked attribute. */
static inline uint16_t blobmsg_namelen(const struct blob_attr *attr)
{
    return blob_be16(blob_data(attr));
}
static inline const char *blobmsg_name(const struct blob_attr *attr)
{
    return (const char *)blob_data(attr) + 2;
}
/* Value start: behind the name header when the extended flag is set, else
 * right behind the blob header. */
static inline void *blobmsg_data(const struct blob_attr *attr)
{
    uint8_t *d = (uint8_t *)blob_data(attr);
    return blob_is_extended(attr) ? d + blobmsg_hdrlen(blobmsg_namelen(attr)) : d;
}
/* Value length (payload minus the name header; 0 when the header does not
 * fit, which blobmsg_check_attr refuses). */
static inline uint32_t blobmsg_data_len(const struct blob_attr *attr)
{
    uint32_t len = blob_len(attr);
    if (!blob_is_extended(attr))
        return len;
    uint32_t hdr = len >= 2 ? blobmsg_hdrlen(blobmsg_namelen(attr)) : len + 1;
    return hdr <= len ? len - hdr : 0;
}
/* Alias of blobmsg_data_len. */
static inline uint32_t blobmsg_len(const struct blob_attr *attr)
{
    return blobmsg_data_len(attr);
}

/* Walks the value of a checked array or table (pos: struct blob_attr *,
 * rem: size_t). */
#define blobmsg_for_each_attr(pos, attr, rem)                                              \
    blob_for_each_attr(pos, blobmsg_data(attr), blobmsg_data_len(attr), rem)

/* Typed values of checked attributes: big-endian integers of exactly their
 * size (0 otherwise) and the string value (NULL when it is not a string
 * with its NUL). */
static inline uint8_t blobmsg_get_u8(const struct blob_attr *attr)
{
    return blobmsg_data_len(attr) == 1 ? *(const uint8_t *)blobmsg_data(attr) : 0;
}
static inline bool blobmsg_get_bool(const struct blob_attr *attr)
{
    return blobmsg_get_u8(attr) != 0;
}
static inline uint16_t blobmsg_get_u16(const struct blob_attr *attr)
{
    return blobmsg_data_len(attr) == 2 ? blob_be16(blobmsg_data(attr)) : 0;
}
static inline uint32_t blobmsg_get_u32(const struct blob_attr *attr)
{
    return blobmsg_data_len(attr) == 4 ? blob_be32(blobmsg_data(attr)) : 0;
}
static inline uint64_t blobmsg_get_u64(const struct blob_attr *attr)
{
    return blobmsg_data_len(attr) == 8 ? blob_be64(blobmsg_data(attr)) : 0;
}
static inline const char *blobmsg_get_string(const struct blob_attr *attr)
{
    if (!attr || !blob_check_type(blobmsg_data(attr), blobmsg_data_len(attr), BLOB_ATTR_STRING))
        return NULL;
    return (const char *)blobmsg_data(attr);
}

/* ---- building -------------------------------------------------------- */

/* Appends a named attribute (a NULL name counts as "") of that type and
 * copies len bytes of data when len is above 0. 0, or -1 when it cannot be
 * added. */
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
                      int len);

/* Big-endian integers and strings (with their NUL) over blobmsg_add_field;
 * 0 or -1. */
static inline int blobmsg_add_u8(struct blob_buf *buf, const char *name, uint8_t v)
{
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &v, 1);
}
static inline int blobmsg_add_u16(struct blob_buf *buf, const char *name, uint16_t v)
{
    uint8_t b[2];
    blob_put_be16(b, v);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, b, 2);
}
static inline int blobmsg_add_u32(struct blob_buf *buf, const char *name, uint32_t v)
{
    uint8_t b[4];
    blob_put_be32(b, v);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, b, 4);
}
static inline int blobmsg_add_u64(struct blob_buf *buf, const char *name, uint64_t v)
{
    uint8_t b[8];
    blob_put_be64(b, v);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, b, 8);
}
static inline int blobmsg_add_string(struct blob_buf *buf, const char *name, const char *s)
{
    size_t n = strlen(s) + 1;
    if (n > BLOB_ATTR_MAX_LEN)
        return -1;
    return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, s, (int)n);
}

/* Opens a named array (array not 0, type 1) or table (type 2) and makes it
 * the head. Returns the cookie of the previous head, closed with
 * blob_nest_end (blobmsg_close_nested), or NULL on failure. */
void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array);
static inline void *blobmsg_open_array(struct blob_buf *buf, const char *name)
{
    return blobmsg_open_nested(buf, name, true);
}
static inline void *blobmsg_open_table(struct blob_buf *buf, const char *name)
{
    return blobmsg_open_nested(buf, name, false);
}
static inline void blobmsg_close_nested(struct blob_buf *buf, void *cookie)
{
    blob_nest_end(buf, cookie);
}

/* Reserves a string attribute with room for maxlen bytes (at least 1) and
 * returns where to write the text, or NULL. The head does not grow until
 * blobmsg_add_string_buffer commits the text. */
char *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned maxlen);

/* Grows the room behind the reserved string to maxlen bytes when needed;
 * returns where to write (the text written so far is kept), or NULL. */
char *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned maxlen);

/* Commits the reserved string: its value length becomes the text length
 * + 1 (a text that fills the whole room loses its last byte to the NUL),
 * padding is zeroed and the head grows by the attribute's padded length. */
void blobmsg_add_string_buffer(struct blob_buf *buf);

/* A string attribute holding the formatted text; the text length, or -1. */
int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg)
    OS_PRINTF_FMT(3, 0);
int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
    OS_PRINTF_FMT(3, 4);

/* Appends a binary (type 3) attribute with room for len bytes (zeroed);
 * the value pointer, or NULL. */
void *blobmsg_alloc_binary(struct blob_buf *buf, const char *name, int len);

/* As blobmsg_alloc_binary, but returns the attribute and gives the value
 * pointer through data. */
struct blob_attr *blobmsg_new_binary(struct blob_buf *buf, const char *name, int len,
                                     void **data);

/* Shrinks the value of attr, the last attribute appended to the head, to
 * len bytes; attr and head shrink accordingly and the new padding is
 * zeroed. 0, or -1 when len is larger than the value or attr is not the
 * head's last attribute. */
int blobmsg_set_binary_len(struct blob_buf *buf, struct blob_attr *attr, int len);

/* ---- checking and parsing -------------------------------------------- */

/* True when attr (taken from a bounded walk) is a valid blobmsg attribute:
 * extended flag set; the name header (length, name, NUL, padding) lies
 * inside the payload; a name is present when name is true; the type is at
 * most 8; and the value fits its type (arrays and tables unchecked). */
bool blobmsg_check_attr(const struct blob_attr *attr, bool name);

/* True when attr is a valid array or table whose every element has exactly
 * the given type and is valid (names required in a table). */
bool blobmsg_check_array(const struct blob_attr *attr, int type);

/* Fills tb[0 .. policy_len-1] by name and type from the attributes of
 * data/len; the first attribute of a name wins. 0, or -1 at the first
 * invalid attribute whose name length and type fit a row. */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                  const void *data, unsigned len);

/* Fills tb by position, skipping attributes whose type does not fit the
 * current row. 0, or -1 at an invalid attribute. */
int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len,
                        struct blob_attr **tb, const void *data, unsigned len);

/* blobmsg_parse, then 0 only when every slot was filled, else -1. */
int blobmsg_parse_all(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                      const void *data, unsigned len);

#endif
