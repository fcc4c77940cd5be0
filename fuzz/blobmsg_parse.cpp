/* blobmsg_parse -- fuzz target: the reading paths of a received blob body.
 *
 * The input is taken as a whole body (a top-level attribute), as the query
 * server does, and also as a bare sequence of fields. Each is walked,
 * parsed by name and by position against small policies, checked as
 * arrays, and parsed by blob id; every field that passes its check is read
 * to its end, and arrays and tables are descended into. The input lies in
 * a buffer of exactly its size, so the sanitizer sees any read behind it.
 */
// fuzz-deps: libblob
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "libblob/blob.h"
#include "libblob/blobmsg.h"

static volatile uint32_t sink;

static void touch(const void *p, uint32_t len)
{
    const uint8_t *b = (const uint8_t *)p;
    uint32_t s = 0;
    for (uint32_t i = 0; i < len; i++)
        s += b[i];
    sink = sink + s;
}

/* Reads every valid field of a sequence, descending into containers. */
static void read_fields(const void *data, size_t len, int depth)
{
    struct blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, data, len, rem) {
        if (!blobmsg_check_attr(pos, false))
            continue;
        touch(blobmsg_name(pos), blobmsg_namelen(pos));
        touch(blobmsg_data(pos), blobmsg_data_len(pos));
        if (blobmsg_get_string(pos))
            sink = sink + (uint32_t)strlen(blobmsg_get_string(pos));
        sink = sink + blobmsg_get_u32(pos) + (uint32_t)blobmsg_get_u64(pos);
        unsigned t = blobmsg_type(pos);
        if ((t == BLOBMSG_TYPE_ARRAY || t == BLOBMSG_TYPE_TABLE) && depth < 16) {
            sink = sink + blobmsg_check_array(pos, BLOBMSG_TYPE_STRING);
            read_fields(blobmsg_data(pos), blobmsg_data_len(pos), depth + 1);
        }
    }
}

static const struct blobmsg_policy policy[] = {
    {"user", BLOBMSG_TYPE_STRING}, {"passwd", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT32},
    {"data", BLOBMSG_TYPE_BINARY}, {"list", BLOBMSG_TYPE_ARRAY},    {"any", BLOBMSG_TYPE_UNSPEC},
};
#define NPOL (int)(sizeof(policy) / sizeof(policy[0]))

static const struct blob_attr_info info[4] = {
    {BLOB_ATTR_STRING, 0, 0, NULL},
    {BLOB_ATTR_INT32, 0, 0, NULL},
    {BLOB_ATTR_LAST, 2, 64, NULL},
    {BLOB_ATTR_NESTED, 0, 0, NULL},
};

static void parse_sequence(const void *data, size_t len)
{
    struct blob_attr *tb[NPOL];
    if (blobmsg_parse(policy, NPOL, tb, data, (unsigned)len) == 0) {
        for (int i = 0; i < NPOL; i++)
            if (tb[i])
                touch(blobmsg_data(tb[i]), blobmsg_data_len(tb[i]));
    }
    blobmsg_parse_all(policy, NPOL, tb, data, (unsigned)len);
    if (blobmsg_parse_array(policy, NPOL, tb, data, (unsigned)len) == 0) {
        for (int i = 0; i < NPOL; i++)
            if (tb[i])
                touch(blobmsg_data(tb[i]), blobmsg_data_len(tb[i]));
    }
    read_fields(data, len, 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
    if (!copy)
        return 0;
    memcpy(copy, data, size);

    /* a whole body: the top-level attribute must fit the bytes received */
    struct blob_attr *body = blob_walk_at(copy, size);
    if (body) {
        parse_sequence(blob_data(body), blob_len(body));
        struct blob_attr *tb[4];
        if (blob_parse(body, tb, info, 4) > 0) {
            for (int i = 0; i < 4; i++)
                if (tb[i])
                    touch(blob_data(tb[i]), blob_len(tb[i]));
        }
        blob_parse(body, tb, NULL, 4);
    }
    /* a bare sequence of fields */
    parse_sequence(copy, size);
    free(copy);
    return 0;
}
