/* val_type.h -- the value-type codes shared by the whole system.
 *
 * One numbering names the type of a value wherever a value travels without
 * its C type: the number parser's result, the comparator tables, the typed
 * arrays, the named variables and the filter variables. An even code is
 * the value itself; the odd code after it is a pointer to such a value (an
 * array element).
 *
 * val_typed is a small typed value: a code and one 64-bit word that holds
 * the number, the double or a pointer. The number parser fills one with
 * VAL_TYPE_U64 or VAL_TYPE_DOUBLE.
 */
#ifndef LIBPAL_VALUE_VAL_TYPE_H
#define LIBPAL_VALUE_VAL_TYPE_H

#include <stdint.h>

enum val_type_code {
    VAL_TYPE_U8 = 0,      /* unsigned 8-bit (filter variables) */
    VAL_TYPE_PU8 = 1,
    VAL_TYPE_U16 = 2,     /* unsigned 16-bit */
    VAL_TYPE_PU16 = 3,    /* u16 array elements */
    VAL_TYPE_U32 = 4,     /* unsigned 32-bit */
    VAL_TYPE_PU32 = 5,    /* u32 array elements */
    VAL_TYPE_U64 = 6,     /* unsigned 64-bit */
    VAL_TYPE_PU64 = 7,    /* u64 array elements */
    VAL_TYPE_BYTE = 8,    /* unsigned 8-bit in the comparator tables */
    VAL_TYPE_PBYTE = 9,   /* u8 array elements */
    VAL_TYPE_I32 = 14,    /* signed 32-bit */
    VAL_TYPE_PI32 = 15,   /* signed 32-bit elements, or a pointer to one */
    VAL_TYPE_UPTR = 16,   /* pointer-sized unsigned */
    VAL_TYPE_PUPTR = 17,  /* pointer-sized elements */
    VAL_TYPE_DOUBLE = 18, /* double */
    VAL_TYPE_STR = 20,    /* text */
    VAL_TYPE_PSTR = 21,   /* elements holding text pointers */
    VAL_TYPE_STR2 = 22,   /* text (second kind of the filter variables) */
};

/* A typed value: type is one of the codes above. */
typedef struct val_typed {
    uint32_t type;
    union {
        uint64_t u64;
        int64_t i64;
        double dbl;
        void *ptr;
        const char *str;
    } v;
} val_typed;

#endif
