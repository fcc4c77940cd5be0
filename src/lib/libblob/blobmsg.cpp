/* blobmsg.cpp -- blobmsg fields: named appends, nested arrays and tables,
 * reserved strings and binaries, and the bounded checks and parsers that
 * read fields received from peers.
 */
#include "libblob/blobmsg.h"

#include <stdio.h>

#include "liblog/log2.h"

// Builds named fields at the tail of a growable buffer and validates or looks up fields in
// received bytes. The appenders share one routine that writes the blob header and the name header,
// then copy a value in or hand out room for it. The buffer's head is the shared state: opening a
// nested field makes the child the head until it is closed, while a reserved string lies behind
// the head, uncounted, until it is committed. No other append may therefore come between reserving
// and committing. The parsers copy nothing: their result slots point into the caller's bytes.
#define TAG "blob"

/* The blob kind each blobmsg type's value is checked as; BLOB_ATTR_LAST
 * for arrays and tables, whose content is not checked. */
static const unsigned blobmsg_type_kind[BLOBMSG_TYPE_LAST + 1] = {
    BLOB_ATTR_BINARY, /* unspec */
    BLOB_ATTR_LAST,   /* array */
    BLOB_ATTR_LAST,   /* table */
    BLOB_ATTR_BINARY, /* binary */
    BLOB_ATTR_STRING, /* string */
    BLOB_ATTR_INT64,  /* int64 */
    BLOB_ATTR_INT32,  /* int32 */
    BLOB_ATTR_INT16,  /* int16 */
    BLOB_ATTR_INT8,   /* int8 */
};

/* Appends a named attribute with room for payload_len value bytes and
 * gives the value start through data. NULL when it cannot be added. */
static struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name,
                                     int payload_len, void **data)
{
    if (!name)
        name = "";
    size_t namelen = strlen(name);
    // The name length is stored in 16 bits, so a longer name would be written with a truncated
    // length.
    if (namelen > 0xffff || payload_len < 0) {
        log_warn(TAG, "field refused: namelen=%zu len=%d\n", namelen, payload_len);
        return NULL;
    }
    uint32_t hdrlen = blobmsg_hdrlen((uint32_t)namelen);
    // Summed in 64 bits so that a large payload_len cannot wrap past the limit test.
    if ((uint64_t)hdrlen + (uint64_t)payload_len > BLOB_ATTR_MAX_LEN)
        return NULL;
    struct blob_attr *attr = blob_new(buf, type, (int)hdrlen + payload_len);
    if (!attr)
        return NULL;
    // Rewrites the first header word with the flag added, because blobmsg_data skips the name
    // header only when the flag is set.
    blob_put_be32(attr, blob_id_len(attr) | BLOB_ATTR_EXTENDED);
    uint8_t *hdr = (uint8_t *)blob_data(attr);
    blob_put_be16(hdr, (uint16_t)namelen);
    memcpy(hdr + 2, name, namelen);
    // Covers the NUL and the padding: for the name "ab" hdrlen is 8, so 8 - 2 - 2 = 4 zero bytes
    // follow the name.
    memset(hdr + 2 + namelen, 0, hdrlen - 2 - namelen);
    if (data)
        *data = hdr + hdrlen;
    return attr;
}

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
                      int len)
{
    void *dst;
    // A negative len is taken as 0 and gives a field with an empty value.
    struct blob_attr *attr = blobmsg_new(buf, type, name, len > 0 ? len : 0, &dst);
    if (!attr)
        return -1;
    if (len > 0 && data)
        memcpy(dst, data, (size_t)len);
    return 0;
}

void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array)
{
    int type = array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE;
    struct blob_attr *attr = blobmsg_new(buf, type, name, 0, NULL);
    if (!attr)
        return NULL;
    /* the parent keeps only the child's blob header for now; blob_nest_end
     * adds the child's whole payload, name header included */
    uint32_t hdrlen = blobmsg_hdrlen(blobmsg_namelen(attr));
    // For the name "ab" the child occupies 4 + 8 bytes; taking hdrlen back leaves only its 4
    // header bytes counted in the parent.
    blob_set_raw_len(buf->head, blob_pad_len(buf->head) - hdrlen);
    // Taken before the head changes, and as a cookie rather than a pointer because appends to the
    // child can move the buffer.
    void *cookie = blob_buf_cookie(buf, buf->head);
    buf->head = attr;
    return cookie;
}

/* The attribute behind the head's last one: a reserved string, or where
 * the next append goes. */
static struct blob_attr *blobmsg_reserved(const struct blob_buf *buf)
{
    return blob_next(buf->head);
}

char *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned maxlen)
{
    if (maxlen == 0)
        maxlen = 1;
    if (maxlen > BLOB_ATTR_MAX_LEN)
        return NULL;
    void *data;
    struct blob_attr *attr = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name, (int)maxlen, &data);
    if (!attr)
        return NULL;
    /* not committed yet: the head gives back what blob_new added */
    blob_set_raw_len(buf->head, blob_pad_len(buf->head) - blob_pad_len(attr));
    return (char *)data;
}

// Valid only between blobmsg_alloc_string_buffer and the commit. Pointers from earlier calls may
// be stale afterwards, so the caller must continue with the returned one.
char *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned maxlen)
{
    if (!buf->head)
        return NULL;
    struct blob_attr *attr = blobmsg_reserved(buf);
    uint32_t hdrlen = blobmsg_hdrlen(blobmsg_namelen(attr));
    uint32_t have = blob_len(attr) - hdrlen;
    if (maxlen <= have)
        return (char *)blobmsg_data(attr);
    uint32_t off = (uint32_t)((uint8_t *)attr - (uint8_t *)buf->buf);
    // With off 20, hdrlen 8 and maxlen 10 the end is 42, padded to 44; a buflen of 40 then needs 4
    // more bytes. The 64-bit sum keeps a huge maxlen from wrapping.
    uint64_t end = (uint64_t)off + 4 + hdrlen + maxlen;
    if (((end + 3) & ~3ull) > BLOB_ATTR_MAX_LEN)
        return NULL;
    int64_t required = (int64_t)((end + 3) & ~3ull) - buf->buflen;
    if (required > 0) {
        // Growing may move the block, which would leave head and attr dangling; the head is
        // restored from its cookie and attr is found again from the head.
        void *head_cookie = blob_buf_cookie(buf, buf->head);
        if (!buf->grow || !buf->grow(buf, (int)required))
            return NULL;
        buf->head = blob_buf_from_cookie(buf, head_cookie);
        attr = blobmsg_reserved(buf);
    }
    // Must be read before the length changes. Zeroing starts at the old unpadded end, so text
    // already written stays and the added room begins as NULs.
    uint8_t *old_end = (uint8_t *)attr + blob_raw_len(attr);
    blob_set_raw_len(attr, 4 + hdrlen + maxlen);
    memset(old_end, 0, (uint8_t *)attr + blob_pad_len(attr) - old_end);
    return (char *)blobmsg_data(attr);
}

void blobmsg_add_string_buffer(struct blob_buf *buf)
{
    if (!buf->head)
        return;
    struct blob_attr *attr = blobmsg_reserved(buf);
    char *text = (char *)blobmsg_data(attr);
    uint32_t room = blobmsg_data_len(attr);
    // Bounded by the room, since the caller may have filled it without a NUL.
    size_t len = os_strnlen(text, room);
    // No NUL was found: "hello" in a room of 5 is committed as "hell" and its NUL.
    if (len == room && room > 0) {
        log_warn(TAG, "string buffer full: text cut to %u bytes\n", room - 1);
        len = room - 1;
        text[len] = 0;
    }
    // Swaps the reserved room for the text and its NUL: raw length 28 with room 16 and text "ok"
    // becomes 28 - 16 + 2 + 1 = 15, padded to 16.
    blob_set_raw_len(attr, blob_raw_len(attr) - room + (uint32_t)len + 1);
    blob_fill_pad(attr);
    blob_set_raw_len(buf->head, blob_pad_len(buf->head) + blob_pad_len(attr));
}

int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg)
{
    va_list copy;
    char one[1];
    // The arguments are walked twice, once to measure and once to write, so each pass uses its own
    // copy and arg itself is left unread.
    va_copy(copy, arg);
    int len = vsnprintf(one, sizeof(one), format, copy);
    va_end(copy);
    if (len < 0)
        return -1;
    // The extra byte holds the NUL that vsnprintf writes, so the commit finds it inside the room
    // and cuts nothing.
    char *s = blobmsg_alloc_string_buffer(buf, name, (unsigned)len + 1);
    if (!s)
        return -1;
    va_copy(copy, arg);
    vsnprintf(s, (size_t)len + 1, format, copy);
    va_end(copy);
    blobmsg_add_string_buffer(buf);
    return len;
}

int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = blobmsg_vprintf(buf, name, format, ap);
    va_end(ap);
    return rc;
}

struct blob_attr *blobmsg_new_binary(struct blob_buf *buf, const char *name, int len,
                                     void **data)
{
    void *dst = NULL;
    struct blob_attr *attr = blobmsg_new(buf, BLOBMSG_TYPE_BINARY, name, len, &dst);
    // On failure the caller's pointer is set to NULL rather than left as it was.
    if (data)
        *data = attr ? dst : NULL;
    return attr;
}

void *blobmsg_alloc_binary(struct blob_buf *buf, const char *name, int len)
{
    void *data = NULL;
    return blobmsg_new_binary(buf, name, len, &data) ? data : NULL;
}

int blobmsg_set_binary_len(struct blob_buf *buf, struct blob_attr *attr, int len)
{
    if (!buf->head || !attr || len < 0)
        return -1;
    uint32_t old_len = blobmsg_data_len(attr);
    uint32_t old_pad = blob_pad_len(attr);
    // Both ends coincide only when attr is the last attribute in the head; shrinking an earlier
    // one would break the walk to those behind it.
    if ((uint32_t)len > old_len || blob_next(attr) != blob_next(buf->head)) {
        log_warn(TAG, "set_binary_len refused: len=%d value=%u\n", len, old_len);
        return -1;
    }
    blob_set_raw_len(attr, blob_raw_len(attr) - (old_len - (uint32_t)len));
    blob_fill_pad(attr);
    // The head counts padded sizes, so it loses only the padded difference: raw 22 cut to 17 goes
    // from 24 to 20 and takes 4 off, while 22 cut to 21 takes off nothing.
    blob_set_raw_len(buf->head, blob_raw_len(buf->head) - (old_pad - blob_pad_len(attr)));
    return 0;
}

bool blobmsg_check_attr(const struct blob_attr *attr, bool name)
{
    if (!attr || !blob_is_extended(attr))
        return false;
    uint32_t len = blob_len(attr);
    // The name length itself takes two bytes, so this must pass before it is read.
    if (len < 2)
        return false;
    uint32_t namelen = blobmsg_namelen(attr);
    if (name && namelen == 0)
        return false;
    /* name and its NUL, and the whole name header, inside the payload */
    if (2 + namelen + 1 > len || blobmsg_hdrlen(namelen) > len)
        return false;
    if (blobmsg_name(attr)[namelen] != 0)
        return false;
    unsigned type = blobmsg_type(attr);
    // Must precede the table lookup, which the type indexes directly.
    if (type > BLOBMSG_TYPE_LAST)
        return false;
    unsigned kind = blobmsg_type_kind[type];
    // Children of an array or table are not visited here; whoever walks them has to check each
    // one.
    if (kind >= BLOB_ATTR_LAST)
        return true;
    return blob_check_type(blobmsg_data(attr), blobmsg_data_len(attr), kind);
}

// Looks one level deep, and an empty array or table passes. Here type is matched exactly, so
// BLOBMSG_TYPE_UNSPEC is no wildcard as it is in a policy.
bool blobmsg_check_array(const struct blob_attr *attr, int type)
{
    if (!blobmsg_check_attr(attr, false))
        return false;
    unsigned t = blobmsg_type(attr);
    if (t != BLOBMSG_TYPE_ARRAY && t != BLOBMSG_TYPE_TABLE)
        return false;
    bool name = t == BLOBMSG_TYPE_TABLE;
    struct blob_attr *pos;
    size_t rem;
    blobmsg_for_each_attr(pos, attr, rem) {
        if ((int)blobmsg_type(pos) != type || !blobmsg_check_attr(pos, name))
            return false;
    }
    return true;
}

int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                  const void *data, unsigned len)
{
    if (policy_len <= 0)
        return 0;
    // Cleared first, so a NULL slot means no match. After -1, slots filled earlier keep their
    // pointers.
    memset(tb, 0, sizeof(*tb) * (size_t)policy_len);
    size_t *namelens = (size_t *)os_calloc((size_t)policy_len, sizeof(size_t));
    if (!namelens)
        return -1;
    for (int i = 0; i < policy_len; i++)
        namelens[i] = policy[i].name ? strlen(policy[i].name) : 0;

    int rc = 0;
    struct blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, data, len, rem) {
        /* too short for a name length: matches no row */
        if (blob_len(pos) < 2)
            continue;
        // The scan goes on after a match, so one attribute can fill several rows that share its
        // name.
        for (int i = 0; i < policy_len && rc == 0; i++) {
            if (!policy[i].name)
                continue;
            if (policy[i].type != BLOBMSG_TYPE_UNSPEC && policy[i].type != blobmsg_type(pos))
                continue;
            if (blobmsg_namelen(pos) != namelens[i])
                continue;
            // Checked before memcmp because only then are the name bytes known to lie inside the
            // payload. A malformed attribute thus fails the parse even if its name would have
            // differed.
            if (!blobmsg_check_attr(pos, true))
                rc = -1;
            else if (!tb[i] && memcmp(blobmsg_name(pos), policy[i].name, namelens[i]) == 0)
                tb[i] = pos;
        }
        // Leaves the walk rather than the function, so namelens is still freed.
        if (rc)
            break;
    }
    os_free(namelens);
    return rc;
}

int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len,
                        struct blob_attr **tb, const void *data, unsigned len)
{
    if (policy_len <= 0)
        return 0;
    memset(tb, 0, sizeof(*tb) * (size_t)policy_len);
    int i = 0;
    struct blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, data, len, rem) {
        if (i >= policy_len)
            break;
        // A mismatch skips the attribute but keeps the row: for rows string, int32 and the input
        // int32, string, int32, the first is passed over and the other two fill slots 0 and 1.
        if (policy[i].type != BLOBMSG_TYPE_UNSPEC && policy[i].type != blobmsg_type(pos))
            continue;
        if (!blobmsg_check_attr(pos, false))
            return -1;
        if (!tb[i])
            tb[i] = pos;
        i++;
    }
    // Running out of attributes is no error; the remaining slots stay NULL for the caller to test.
    return 0;
}

int blobmsg_parse_all(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                      const void *data, unsigned len)
{
    blobmsg_parse(policy, policy_len, tb, data, len);
    // Every row is mandatory here, including those that accept any type; with policy_len at 0 or
    // below nothing is tested and the result is 0.
    for (int i = 0; i < policy_len; i++)
        if (!tb[i])
            return -1;
    return 0;
}
