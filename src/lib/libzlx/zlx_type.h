/* zlx_type.h -- the record type registry.
 *
 * Maps each record type number to the layout text and byte order of its
 * records (see libzlx/value.h):
 *
 *   1, 2  log record, little-endian (1) or big-endian (2)
 *   3     kernel-log record, little-endian
 *   5, 6  net header of a packet, little-endian (5) or big-endian (6)
 *
 * Errors are logged with the tag "zlx".
 */
#ifndef LIBZLX_ZLX_TYPE_H
#define LIBZLX_ZLX_TYPE_H

#include <stdint.h>

#include "libzlx/value.h"

/* Record and packet types. */
#define ZLX_TYPE_LOG 1       /* log record, little-endian */
#define ZLX_TYPE_LOG_BE 2    /* log record, big-endian */
#define ZLX_TYPE_KLOG 3      /* kernel-log record, little-endian */
#define ZLX_TYPE_KLOG2 4     /* kernel-log record, read with the type-3 layout */
#define ZLX_TYPE_NET_LOG 5   /* packet with a little-endian net header */
#define ZLX_TYPE_NET_LOG_BE 6 /* packet with a big-endian net header */

/* The layout texts. */
#define ZLX_LAYOUT_LOG "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str"
#define ZLX_LAYOUT_KLOG                                                                    \
    "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,tag|tid_name|file|line|" \
    "func|msg-str"
#define ZLX_LAYOUT_NET                                                                     \
    "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,"     \
    "hostname|data-str"

/* A new layout for a registered type (free with zlx_value_exit). Type 4 and
 * every type without a row log "type=%d error: not found\n" at err and give
 * NULL. */
zlx_value *zlx_type_open_value(int type);

/* The byte order of a log or kernel-log record type: 0 for 1 and 3, 1 for
 * 2. Any other type logs "type=%d error: not found\n" at err and gives 0. */
int zlx_type_get_os_endian(int type);

#endif
