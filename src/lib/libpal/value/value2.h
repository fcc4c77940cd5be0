/* value2.h -- a typed integer value that can back a setting.
 *
 * A value2 is a type code and one 8-byte word: with VAL_TYPE_I32 (14) the
 * word holds the signed 32-bit value itself, with VAL_TYPE_PI32 (15) it
 * points to a signed 32-bit integer owned elsewhere. No other type is
 * supported. A setting (dvar) without its own callbacks is read and written
 * through its value2.
 */
#ifndef LIBPAL_VALUE_VALUE2_H
#define LIBPAL_VALUE_VALUE2_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/value/val_type.h"

typedef struct value2 {
    int32_t type; /* VAL_TYPE_I32 or VAL_TYPE_PI32 */
    union {
        int64_t i;    /* VAL_TYPE_I32: the value (low 32 bits) */
        int32_t *p;   /* VAL_TYPE_PI32: where the value lives */
        uint64_t word;
    } v;
} value2;

/* 1 when v can be read and written: type 14, or type 15 with a pointer;
 * else 0 (also for NULL). */
int value2_is_valid(const value2 *v);

/* Stores the decimal value of text (atol, cut to 32 bits) in place (type
 * 14) or through the pointer (type 15); 0. Another type logs
 * "unsupport type=%d\n" (err) and gives -1. */
int value2_set_str(value2 *v, const char *text);

/* "%d" of the value into buf (bounded by size); 0. Another type logs
 * "unsupport type=%d\n" (err) and gives -1. */
int value2_get_str(const value2 *v, char *buf, size_t size);

#endif
