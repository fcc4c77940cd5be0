/* value.cpp -- value layouts.
 *
 * A layout text is parsed twice by value_get_info: once to count the
 * fields, once to fill their descriptors. Reads never write to the layout:
 * string offsets are found by walking the record on every read, bounded by
 * the record's length.
 */
#include "libzlx/value.h"

#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

#define TAG "zlx"

/* Read for strings that are missing or do not end inside their record. */
static const char value_empty[1] = "";

static const struct {
    const char *word;
    uint32_t type;
    int32_t width;
} value_types[] = {
    {"u8", VALUE_TYPE_U8, 1},
    {"u16", VALUE_TYPE_U16, 2},
    {"u32", VALUE_TYPE_U32, 4},
    {"u64", VALUE_TYPE_U64, 8},
    {"str", VALUE_TYPE_STRING, -1},
};

static int host_is_be(void)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return 1;
#else
    return 0;
#endif
}

/* Records field number idx (when val is not NULL). */
static void value_set_field(zlx_value_field *val, int idx, const char *name, uint32_t type,
                            int32_t width, int32_t offset)
{
    if (val == NULL)
        return;
    str_safecopy_trunc(val[idx].name, sizeof(val[idx].name), name);
    val[idx].type = type;
    val[idx].width = width;
    val[idx].offset = offset;
}

/*
 * Walks the layout text. With val NULL it only counts; otherwise it fills
 * val (room for the counted fields) and *first_str. Returns the number of
 * fields, or -1 after logging the error.
 */
static int value_get_info(const char *text, zlx_value_field *val, uint32_t *first_str)
{
    char buf[ZLX_VALUE_ITEM_SIZE];
    const char *p = text;
    int idx = 0;
    int32_t off = 0;
    int have_str = 0;

    for (;;) {
        const char *end = strchr(p, ',');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n >= sizeof(buf))
            break; /* an item that does not fit ends the layout */
        memcpy(buf, p, n);
        buf[n] = '\0';

        char *dash = strchr(buf, '-');
        if (dash == NULL) {
            log_err(TAG, "buf=[%s] info=[%s] error\n", buf, text);
            return -1;
        }
        *dash = '\0';
        const char *word = dash + 1;
        size_t t = 0;
        while (t < sizeof(value_types) / sizeof(value_types[0]) && strcmp(word, value_types[t].word))
            t++;
        if (t == sizeof(value_types) / sizeof(value_types[0])) {
            log_err(TAG, "type=[%s] error\n", word);
            return -1;
        }

        if (value_types[t].type != VALUE_TYPE_STRING) {
            value_set_field(val, idx++, buf, value_types[t].type, value_types[t].width, off);
            off += value_types[t].width;
        } else {
            /* One string field per '|'-separated name. Only the first
             * string of the layout has a fixed offset. */
            char *name = buf;
            for (;;) {
                char *bar = strchr(name, '|');
                if (bar)
                    *bar = '\0';
                if (!have_str && first_str)
                    *first_str = (uint32_t)idx;
                value_set_field(val, idx++, name, VALUE_TYPE_STRING, -1, have_str ? -1 : off);
                have_str = 1;
                if (bar == NULL)
                    break;
                name = bar + 1;
            }
        }
        if (end == NULL)
            break;
        p = end + 1;
    }
    return idx;
}

zlx_value *zlx_value_init(const char *text, uint32_t byte_order)
{
    zlx_value *ctx = NULL;
    int count;

    if (!OS_ASSERT_TXT(TAG, text != NULL, "text!=NULL"))
        return NULL;
    count = value_get_info(text, NULL, NULL);
    if (count < 0)
        goto fail_info;

    ctx = (zlx_value *)os_zalloc(sizeof(*ctx));
    if (ctx == NULL)
        return NULL;
    ctx->text = text;
    ctx->endian = byte_order;
    ctx->count_idx = (uint32_t)count;
    ctx->val = (zlx_value_field *)os_calloc(count ? (size_t)count : 1, sizeof(zlx_value_field));
    ctx->names = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_SORTED);
    if (ctx->val == NULL || ctx->names == NULL)
        goto fail;
    if (value_get_info(text, ctx->val, &ctx->str_idx) != count)
        goto fail_info;

    for (uint32_t i = 0; i < ctx->count_idx; i++) {
        const char *name = ctx->val[i].name;
        if (str_map_find(ctx->names, name) >= 0)
            continue; /* the first field of a name wins */
        if (str_map_add(ctx->names, name, (const void *)(uintptr_t)(i + 1)) != 0)
            goto fail;
    }
    return ctx;

fail_info:
    log_dbg(TAG, "value_get_info failed\n");
fail:
    if (ctx)
        zlx_value_exit(ctx);
    return NULL;
}

int zlx_value_exit(zlx_value *ctx)
{
    if (!OS_ASSERT_TXT(TAG, ctx != NULL, "ctx!=NULL"))
        return -1;
    if (ctx->names)
        str_map_free(ctx->names);
    os_free(ctx->val);
    os_free(ctx);
    return 0;
}

uint32_t zlx_value_get_count(const zlx_value *ctx)
{
    return ctx ? ctx->count_idx : 0;
}

const char *zlx_value_get_name(const zlx_value *ctx, uint32_t idx)
{
    if (ctx == NULL || idx >= ctx->count_idx)
        return NULL;
    return ctx->val[idx].name;
}

/* Number field f of the record, or 0 when it does not lie inside it. */
static uint64_t value_num(const zlx_value *ctx, const zlx_value_field *f, const uint8_t *rec,
                          uint32_t len)
{
    int swap = (ctx->endian == ZLX_VALUE_BE) != host_is_be();

    if (rec == NULL || f->offset < 0 || (uint64_t)f->offset + (uint64_t)f->width > len)
        return 0;
    switch (f->width) {
    case 1:
        return rec[f->offset];
    case 2:
        return mem_get_u16(swap, rec, (size_t)f->offset);
    case 4:
        return mem_get_u32(swap, rec, (size_t)f->offset);
    case 8:
        return mem_get_u64(swap, rec, (size_t)f->offset);
    default:
        return 0;
    }
}

/* String field idx of the record: walks from the first string, each next
 * string starting behind the NUL of the one before. */
static const char *value_str(const zlx_value *ctx, uint32_t idx, const uint8_t *rec, uint32_t len)
{
    const uint8_t *nul;
    size_t off;

    if (rec == NULL || ctx->val[ctx->str_idx].offset < 0)
        return value_empty;
    off = (size_t)ctx->val[ctx->str_idx].offset;
    for (uint32_t k = ctx->str_idx; k < idx; k++) {
        if (ctx->val[k].type != VALUE_TYPE_STRING)
            continue;
        if (off >= len)
            return value_empty;
        nul = (const uint8_t *)memchr(rec + off, 0, len - off);
        if (nul == NULL)
            return value_empty;
        off = (size_t)(nul - rec) + 1;
    }
    if (off >= len || memchr(rec + off, 0, len - off) == NULL)
        return value_empty;
    return (const char *)(rec + off);
}

/* The field's value; the index is already checked. */
static uint64_t value_read(const zlx_value *ctx, const void *rec, uint32_t len, uint32_t idx)
{
    const zlx_value_field *f = &ctx->val[idx];

    if (f->type == VALUE_TYPE_STRING)
        return (uint64_t)(uintptr_t)value_str(ctx, idx, (const uint8_t *)rec, len);
    return value_num(ctx, f, (const uint8_t *)rec, len);
}

uint64_t zlx_value_get(const zlx_value *ctx, const void *rec, uint32_t len, uint32_t idx)
{
    if (!OS_ASSERT_TXT(TAG, ctx != NULL, "ctx!=NULL"))
        return 0;
    if (!OS_ASSERT_TXT(TAG, idx < ctx->count_idx, "idx<ctx->count_idx"))
        return 0;
    return value_read(ctx, rec, len, idx);
}

/* The checks of the number getters. */
static int value_num_ok(const zlx_value *ctx, uint32_t idx)
{
    if (!OS_ASSERT_TXT(TAG, ctx != NULL, "ctx!=NULL"))
        return 0;
    if (!OS_ASSERT_TXT(TAG, idx < ctx->count_idx, "idx < ctx->count_idx"))
        return 0;
    return OS_ASSERT_TXT(TAG, ctx->val[idx].type != VALUE_TYPE_STRING,
                         "ctx->val[idx].type!=VALUE_TYPE_STRING");
}

uint8_t zlx_value_get_u8(const zlx_value *ctx, const void *rec, uint32_t len, uint32_t idx)
{
    return value_num_ok(ctx, idx) ? (uint8_t)value_read(ctx, rec, len, idx) : 0;
}

uint16_t zlx_value_get_u16(const zlx_value *ctx, const void *rec, uint32_t len, uint32_t idx)
{
    return value_num_ok(ctx, idx) ? (uint16_t)value_read(ctx, rec, len, idx) : 0;
}

uint32_t zlx_value_get_u32(const zlx_value *ctx, const void *rec, uint32_t len, uint32_t idx)
{
    return value_num_ok(ctx, idx) ? (uint32_t)value_read(ctx, rec, len, idx) : 0;
}

uint64_t zlx_value_get_u64(const zlx_value *ctx, const void *rec, uint32_t len, uint32_t idx)
{
    return value_num_ok(ctx, idx) ? value_read(ctx, rec, len, idx) : 0;
}

const char *zlx_value_get_str(const zlx_value *ctx, const void *rec, uint32_t len, uint32_t idx)
{
    if (!OS_ASSERT_TXT(TAG, ctx != NULL, "ctx!=NULL"))
        return NULL;
    if (!OS_ASSERT_TXT(TAG, idx < ctx->count_idx, "idx < ctx->count_idx"))
        return NULL;
    if (!OS_ASSERT_TXT(TAG, ctx->val[idx].type == VALUE_TYPE_STRING,
                       "ctx->val[idx].type==VALUE_TYPE_STRING"))
        return NULL;
    return value_str(ctx, idx, (const uint8_t *)rec, len);
}

int zlx_value_get_by_name(const zlx_value *ctx, const void *rec, uint32_t len, const char *name,
                          val_typed *out)
{
    uintptr_t pos;

    if (ctx == NULL || name == NULL)
        return -1;
    pos = (uintptr_t)str_map_get(ctx->names, name);
    if (pos == 0 || pos > ctx->count_idx)
        return -1;
    if (out) {
        out->type = ctx->val[pos - 1].type;
        out->v.u64 = value_read(ctx, rec, len, (uint32_t)(pos - 1));
    }
    return 0;
}
