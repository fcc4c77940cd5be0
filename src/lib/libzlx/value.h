/* value.h -- value layouts: named fields of flat binary records.
 *
 * A layout describes a record as fixed-width unsigned numbers at fixed
 * offsets, followed by NUL-terminated strings, and reads any field of any
 * record of that shape by index or by name. It is made from a layout text:
 * items separated by ',', each "name-type" with the type one of "u8",
 * "u16", "u32", "u64" or "str"; a "str" item may name several string fields
 * joined by '|', in order:
 *
 *     "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str"
 *
 * Numbers lie one behind the other with no padding and are read in the
 * layout's byte order. The first string starts where the numbers end; every
 * further string starts behind the NUL of the one before, so its offset is
 * worked out on each read from the record itself. A layout is never written
 * after zlx_value_init, so several threads may read through one layout at
 * once.
 *
 * Records come from the network: every read stays inside the record's
 * length. A number that does not lie wholly inside the record reads as 0; a
 * string that does not start inside the record, or has no NUL before its
 * end, reads as "" (a constant empty text outside the record).
 *
 * Failed checks are logged as assertions with the tag "zlx".
 */
#ifndef LIBZLX_VALUE_H
#define LIBZLX_VALUE_H

#include <stdint.h>

#include "libpal/string/str_map.h"
#include "libpal/value/val_type.h"

/* Type codes of the layout's fields (the shared value-type codes). */
#define VALUE_TYPE_U8 VAL_TYPE_U8   /* "u8", 0 */
#define VALUE_TYPE_U16 VAL_TYPE_U16 /* "u16", 2 */
#define VALUE_TYPE_U32 VAL_TYPE_U32 /* "u32", 4 */
#define VALUE_TYPE_U64 VAL_TYPE_U64 /* "u64", 6 */
#define VALUE_TYPE_STRING VAL_TYPE_STR /* "str", 20 */

#define ZLX_VALUE_NAME_SIZE 32  /* a field name holds at most 31 characters */
#define ZLX_VALUE_ITEM_SIZE 256 /* a layout item holds at most 255 characters */

/* Byte orders of a layout. */
#define ZLX_VALUE_LE 0
#define ZLX_VALUE_BE 1

/* One field of a layout. */
typedef struct zlx_value_field {
    char name[ZLX_VALUE_NAME_SIZE];
    uint32_t type;  /* VALUE_TYPE_xxx */
    int32_t width;  /* 1, 2, 4, 8, or -1 for a string */
    int32_t offset; /* fixed offset; -1 for every string after the first */
} zlx_value_field;

/* A layout. */
typedef struct zlx_value {
    const char *text;   /* the caller's layout text (must outlive the layout) */
    uint32_t count_idx; /* number of fields */
    uint32_t str_idx;   /* index of the first string field (0 when none) */
    uint32_t endian;    /* ZLX_VALUE_LE or ZLX_VALUE_BE */
    zlx_value_field *val; /* count_idx fields in layout order */
    str_map *names;     /* field name -> index + 1, sorted */
} zlx_value;

/*
 * Parses text into a new layout with the given byte order. NULL when the
 * text has an error (logged at err, then "value_get_info failed\n" at dbg)
 * or memory runs out. An item longer than 255 characters ends the layout
 * before it. Free with zlx_value_exit.
 */
zlx_value *zlx_value_init(const char *text, uint32_t byte_order);

/* Frees the layout: 0; -1 with the assertion "ctx!=NULL" for NULL. */
int zlx_value_exit(zlx_value *ctx);

/* The number of fields (0 for NULL). */
uint32_t zlx_value_get_count(const zlx_value *ctx);

/* The name of field idx, or NULL when there is no such field. */
const char *zlx_value_get_name(const zlx_value *ctx, uint32_t idx);

/*
 * Field idx of the record rec of len bytes: a number, zero-extended to 64
 * bits with the byte order applied, or for a string field the string's
 * address (as an integer). An idx at or above the field count logs the
 * assertion "idx<ctx->count_idx" and gives 0.
 */
uint64_t zlx_value_get(const zlx_value *ctx, const void *rec, uint32_t len, uint32_t idx);

/* Typed reads. Each gives 0 (NULL for the string read) after logging a
 * failed assertion: "idx < ctx->count_idx" for a missing field,
 * "ctx->val[idx].type!=VALUE_TYPE_STRING" when a number read meets a string
 * field, "ctx->val[idx].type==VALUE_TYPE_STRING" when the string read meets
 * a number field. Numbers are cut to the getter's width. */
uint8_t zlx_value_get_u8(const zlx_value *ctx, const void *rec, uint32_t len, uint32_t idx);
uint16_t zlx_value_get_u16(const zlx_value *ctx, const void *rec, uint32_t len, uint32_t idx);
uint32_t zlx_value_get_u32(const zlx_value *ctx, const void *rec, uint32_t len, uint32_t idx);
uint64_t zlx_value_get_u64(const zlx_value *ctx, const void *rec, uint32_t len, uint32_t idx);
const char *zlx_value_get_str(const zlx_value *ctx, const void *rec, uint32_t len, uint32_t idx);

/*
 * The field called name: fills out with its type code and its value as
 * zlx_value_get gives it (out->v.u64; out->v.str for a string) and returns
 * 0; -1 when the layout has no such field.
 */
int zlx_value_get_by_name(const zlx_value *ctx, const void *rec, uint32_t len, const char *name,
                          val_typed *out);

#endif
