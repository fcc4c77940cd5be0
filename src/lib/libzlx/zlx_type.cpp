/* zlx_type.cpp -- the record type registry. */
#include "libzlx/zlx_type.h"

#include "liblog/log2.h"

#define TAG "zlx"

// Types 1 and 2 share one layout text and differ only in byte order, as do 5 and 6. Type 4 has no
// row, so looking it up gives -1.
static const struct {
    int type;
    uint32_t endian;
    const char *text;
} zlx_types[] = {
    {ZLX_TYPE_LOG, ZLX_VALUE_LE, ZLX_LAYOUT_LOG},
    {ZLX_TYPE_LOG_BE, ZLX_VALUE_BE, ZLX_LAYOUT_LOG},
    {ZLX_TYPE_KLOG, ZLX_VALUE_LE, ZLX_LAYOUT_KLOG},
    {ZLX_TYPE_NET_LOG, ZLX_VALUE_LE, ZLX_LAYOUT_NET},
    {ZLX_TYPE_NET_LOG_BE, ZLX_VALUE_BE, ZLX_LAYOUT_NET},
};

#define ZLX_TYPE_ROWS (int)(sizeof(zlx_types) / sizeof(zlx_types[0]))

/* Row of type, or -1. */
static int zlx_type_row(int type)
{
    for (int i = 0; i < ZLX_TYPE_ROWS; i++)
        if (zlx_types[i].type == type)
            return i;
    return -1;
}

zlx_value *zlx_type_open_value(int type)
{
    int row = zlx_type_row(type);

    if (row < 0) {
        log_err(TAG, "type=%d error: not found\n", type);
        return NULL;
    }
    return zlx_value_init(zlx_types[row].text, zlx_types[row].endian);
}

int zlx_type_get_os_endian(int type)
{
    // Types 5 and 6 have rows but are refused here. The 0 returned then equals the little-endian
    // result.
    if (type != ZLX_TYPE_LOG && type != ZLX_TYPE_LOG_BE && type != ZLX_TYPE_KLOG) {
        log_err(TAG, "type=%d error: not found\n", type);
        return 0;
    }
    // The check above admits only types with a row, so the index cannot be -1.
    return (int)zlx_types[zlx_type_row(type)].endian;
}
