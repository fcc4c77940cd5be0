/* zlx_packet -- fuzz target: the reading path of a received zlx datagram.
 *
 * Runs what the daemon's intake runs on every datagram: the check (which
 * deciphers in place), the net header, then the record by its type; and
 * the header and record readers straight on the raw bytes, so that inputs
 * that do not pass the check byte still reach them. Every string that a
 * reader hands back is walked to its NUL. The input lies in a buffer of
 * exactly its size, so the sanitizer sees any read behind it.
 */
// fuzz-deps: libzlx
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "liblog/log2.h"
#include "libzlx/zlx_net.h"
#include "libzlx/zlx_type.h"

static zlx_value *layouts[7]; /* by record or packet type; 4 reads as 3 */

static volatile size_t sink;

static void touch(const char *s)
{
    sink = sink + strlen(s);
}

static void read_fields(const zlx_value *l, const uint8_t *rec, uint32_t len)
{
    for (uint32_t i = 0; i < zlx_value_get_count(l); i++) {
        val_typed v;
        if (zlx_value_get_by_name(l, rec, len, zlx_value_get_name(l, i), &v) == 0 &&
            v.type == VALUE_TYPE_STRING)
            touch(v.v.str);
    }
}

static void read_record(int type_id, const uint8_t *rec, int len)
{
    if (type_id == 1 || type_id == 2) {
        zlx_log_rec r;
        if (zlx_parse_log(rec, len, layouts[type_id], &r) == 0)
            for (const char *s : {r.tag, r.tid_name, r.file, r.line, r.func, r.msg})
                touch(s);
    } else if (type_id == 3 || type_id == 4) {
        zlx_klog_rec r;
        if (zlx_parse_klog(rec, len, layouts[3], &r) == 0)
            for (const char *s : {r.tag, r.tid_name, r.file, r.line, r.func, r.msg})
                touch(s);
    }
    if (type_id >= 1 && type_id <= 4 && len >= 0)
        read_fields(layouts[type_id == 4 ? 3 : type_id], rec, (uint32_t)len);
}

static void read_packet(const uint8_t *p, int len, int type)
{
    zlx_net_header h;

    if (type != 5 && type != 6)
        return;
    if (zlx_parse_net_log(p, len, layouts[type], &h) != 0)
        return;
    touch(h.hostname);
    read_record(h.type_id, h.data, (int)h.data_len);
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_ERR, 0);
    for (int t : {1, 2, 3, 5, 6})
        layouts[t] = zlx_type_open_value(t);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x10000)
        return 0;
    uint8_t *p = (uint8_t *)malloc(size ? size : 1);
    if (p == NULL)
        return 0;
    int len = (int)size;

    /* The raw readers, on the bytes as they came. */
    memcpy(p, data, size);
    read_packet(p, len, 5);
    read_packet(p, len, 6);
    for (int t = 1; t <= 4; t++)
        read_record(t, p, len);

    /* The intake's path. */
    read_packet(p, len, zlx_parse_net_type(p, len));
    free(p);
    return 0;
}
