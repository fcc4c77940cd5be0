/* value2.cpp -- reading and writing a typed integer value as text. */
#include "libpal/value/value2.h"

#include <stdio.h>
#include <stdlib.h>

#include "libpal/env/os_log.h"

// Converts between decimal text and a signed 32-bit integer held in the value2 itself or behind
// its pointer. Both directions pass the same validity test first, so the code after it has two
// types to tell apart and never follows a NULL pointer.
#define TAG "pal"

int value2_is_valid(const value2 *v)
{
    if (v == NULL)
        return 0;
    if (v->type == VAL_TYPE_I32)
        return 1;
    return v->type == VAL_TYPE_PI32 && v->v.p != NULL;
}

int value2_set_str(value2 *v, const char *text)
{
    int32_t n;

    if (!value2_is_valid(v)) {
        log_err(TAG, "unsupport type=%d\n", v ? (int)v->type : -1);
        return -1;
    }
    // NULL or non-numeric text stores 0; "12ab" stores 12.
    n = (int32_t)atol(text ? text : "");
    if (v->type == VAL_TYPE_I32)
        v->v.i = n;
    else
        *v->v.p = n;
    return 0;
}

int value2_get_str(const value2 *v, char *buf, size_t size)
{
    int32_t n;

    if (!value2_is_valid(v)) {
        log_err(TAG, "unsupport type=%d\n", v ? (int)v->type : -1);
        return -1;
    }
    n = v->type == VAL_TYPE_I32 ? (int32_t)v->v.i : *v->v.p;
    if (buf && size)
        snprintf(buf, size, "%d", (int)n);
    return 0;
}
