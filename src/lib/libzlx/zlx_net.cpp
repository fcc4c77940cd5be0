/* zlx_net.cpp -- building and reading zlx packets and records.
 *
 * Builders write every number little-endian byte by byte, so a packet is
 * the same on any machine. Readers read every field through value layouts
 * (libzlx/value.h), which never read outside the lengths they are given;
 * the checks here refuse packets and records whose strings would not end
 * inside them before any field is read.
 */
#include "libzlx/zlx_net.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "libpal/comm/verrmsg.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/rc4.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_exe.h"
#include "libpal/tframe/app.h"
#include "libzlx/zlx_type.h"
#include "liblog/log2.h"

#define TAG "zlx"

#define ZLX_LABEL_SIZE 256 /* thread label: at most 255 characters */
#define ZLX_LINE_SIZE 128  /* line number text: at most 127 characters */
#define ZLX_NET_LOG_FIELDS 10
#define ZLX_LOG_FIELDS 11
#define ZLX_KLOG_FIELDS 13

/* The cipher key: 3fa2910c5ed768b4e1079a2dc356f84b. */
static const uint8_t zlx_net_key[16] = {0x3f, 0xa2, 0x91, 0x0c, 0x5e, 0xd7, 0x68, 0xb4,
                                        0xe1, 0x07, 0x9a, 0x2d, 0xc3, 0x56, 0xf8, 0x4b};

static std::atomic<int> zlx_crypt_on{0};

/* ---- id tables ---- */

static const os_id_name zlx_os_table[] = {
    {1, "windows"}, {2, "linux"}, {3, "macosx"}, {4, "iphone"}, {5, "freebsd"},
};

static const os_id_name zlx_arch_table[] = {
    {1, "x86"},      {2, "x64"},          {10, "arm64"},       {12, "armv4tl"},
    {20, "mips"},    {24, "loongarch32"}, {25, "loongarch64"},
};

/* The other programs of the product family that send zlx packets. The
 * daemon is not among them: its own packets carry application id 0. */
static const os_id_name zlx_app_table[] = {
    {1, "app1"}, {2, "app2"}, {3, "app3"}, {4, "app4"}, {5, "app5"},
    {6, "app6"}, {7, "app7"}, {8, "app8"}, {9, "app9"}, {10, "app10"},
};

#define ROWS(t) (int)(sizeof(t) / sizeof((t)[0]))

int zlx_app_name_2_id(const char *name)
{
    int id;

    if (name == NULL || name[0] == '\0')
        return 0;
    id = os_name2id(name, zlx_app_table, ROWS(zlx_app_table));
    return id < 0 ? 0 : id;
}

/* An id given as decimal text, read like atol. */
static int zlx_id_of(const char *text)
{
    return text ? (int)strtol(text, NULL, 10) : 0;
}

const char *zlx_app_id_2_name(const char *text)
{
    return os_id2name(zlx_id_of(text), 0, zlx_app_table, ROWS(zlx_app_table));
}

const char *zlx_os_id_2_name(const char *text)
{
    return os_id2name(zlx_id_of(text), 0, zlx_os_table, ROWS(zlx_os_table));
}

const char *zlx_arch_id_2_name(const char *text)
{
    return os_id2name(zlx_id_of(text), 0, zlx_arch_table, ROWS(zlx_arch_table));
}

/* ---- the sender's identity ---- */

/* The application descriptor, with its application id worked out from the
 * application's name on the first packet. */
static const app_t *zlx_identity_get(void)
{
    static std::once_flag once;
    std::call_once(once, [] { g_app.app_id = (uint16_t)zlx_app_name_2_id(g_app.app_name); });
    return &g_app;
}

/* ---- building ---- */

/* Stores the low width bytes of v at p, little-endian, or big-endian when
 * be is not 0. */
static void zlx_put(uint8_t *p, uint64_t v, int width, int be)
{
    for (int i = 0; i < width; i++)
        p[be ? width - 1 - i : i] = (uint8_t)(v >> (8 * i));
}

/* Packs the strings one behind the other into area (ZLX_REC_STR_MAX
 * bytes). A string that does not fit is cut, the area's last byte becomes
 * its NUL and the strings after it are dropped. Returns the bytes used. */
static size_t zlx_pack_strings(uint8_t *area, const char *const *strs, int n)
{
    size_t pos = 0;

    for (int i = 0; i < n && pos < ZLX_REC_STR_MAX; i++) {
        const char *s = strs[i] ? strs[i] : "";
        size_t len = strnlen(s, ZLX_REC_STR_MAX) + 1;
        if (pos + len <= ZLX_REC_STR_MAX) {
            memcpy(area + pos, s, len);
            pos += len;
            continue;
        }
        memcpy(area + pos, s, ZLX_REC_STR_MAX - pos);
        area[ZLX_REC_STR_MAX - 1] = '\0';
        pos = ZLX_REC_STR_MAX;
    }
    return pos;
}

/* The part shared by both record kinds: the common numbers, then the
 * strings behind the fixed part of `fixed` bytes. */
static int zlx_build_rec(uint8_t *r, int fixed, const char *tag, const char *file, int line,
                         const char *func, const char *msg)
{
    os_timespec ts;
    char label[ZLX_LABEL_SIZE];
    char line_text[ZLX_LINE_SIZE];

    os_timespec_now(&ts);
    zlx_put(r + 0, (uint64_t)ts.sec, 8, 0);
    zlx_put(r + 8, ts.nsec / 1000, 4, 0);
    zlx_put(r + 12, (uint32_t)os_getpid(), 4, 0);
    zlx_put(r + 16, os_gettid(), 4, 0);
    os_thread_name_get(label, sizeof(label));
    snprintf(line_text, sizeof(line_text), "%d", line);

    const char *strs[6] = {tag, label, file, line_text, func, msg};
    return fixed + (int)zlx_pack_strings(r + fixed, strs, 6);
}

int zlx_build_log(void *record, uint32_t level, const char *tag, const char *file, int line,
                  const char *func, const char *msg)
{
    uint8_t *r = (uint8_t *)record;

    if (!OS_ASSERT_TXT(TAG, record != NULL, "record!=NULL"))
        return 0;
    r[20] = (uint8_t)level;
    return zlx_build_rec(r, ZLX_LOG_FIXED, tag, file, line, func, msg);
}

int zlx_build_klog(void *record, uint32_t level, const char *tag, const char *file, int line,
                   const char *func, const char *msg)
{
    uint8_t *r = (uint8_t *)record;

    if (!OS_ASSERT_TXT(TAG, record != NULL, "record!=NULL"))
        return 0;
    zlx_put(r + 20, 1, 2, 0); /* cpu_num */
    r[22] = 2;                /* irql */
    r[23] = (uint8_t)level;
    return zlx_build_rec(r, ZLX_KLOG_FIXED, tag, file, line, func, msg);
}

void zlx_net_header_init(void *packet, uint16_t packet_type)
{
    uint8_t *p = (uint8_t *)packet;

    p[0] = 'z';
    p[1] = 'l';
    p[2] = 'x';
    p[3] = zlx_crypt_on.load(std::memory_order_relaxed) ? ZLX_FLAG_CRC | ZLX_FLAG_CRYPT
                                                        : ZLX_FLAG_CRC;
    zlx_put(p + 6, packet_type, 2, 0);
}

int zlx_build_net_log(void *packet, uint16_t type_id, const void *record, int record_len)
{
    uint8_t *p = (uint8_t *)packet;
    const app_t *id = zlx_identity_get();
    size_t host_len, room, n;

    if (p == NULL || record_len < 0 || (record_len > 0 && record == NULL))
        return -1;
    zlx_net_header_init(p, ZLX_TYPE_NET_LOG);
    zlx_put(p + 8, id->sid, 8, 0);
    zlx_put(p + 16, id->bid, 8, 0);
    zlx_put(p + 24, id->stime, 8, 0);
    zlx_put(p + 32, id->app_ver_id, 4, 0);
    zlx_put(p + 36, id->app_id, 2, 0);
    p[38] = id->os_id;
    p[39] = id->arch_id;
    zlx_put(p + 40, type_id ? type_id : ZLX_TYPE_LOG, 2, 0);

    host_len = strnlen(id->hostname, ZLX_HOSTNAME_SIZE - 1) + 1;
    memcpy(p + ZLX_NET_HEAD_LEN, id->hostname, host_len - 1);
    p[ZLX_NET_HEAD_LEN + host_len - 1] = '\0';

    /* A record too long for the packet is cut, so that its message
     * arrives shortened instead of not at all. */
    room = ZLX_NET_BODY_MAX - host_len;
    n = (size_t)record_len < room ? (size_t)record_len : room;
    if (n)
        memcpy(p + ZLX_NET_HEAD_LEN + host_len, record, n);
    if (n < (size_t)record_len)
        p[ZLX_NET_HEAD_LEN + host_len + n - 1] = '\0';
    return zlx_net_finish(p, (int)(ZLX_NET_HEAD_LEN + host_len + n));
}

int zlx_net_finish(void *packet, int length)
{
    uint8_t *p = (uint8_t *)packet;
    int total = length;
    uint8_t flags;

    if (p == NULL || length < 8)
        return -1;
    flags = p[3];
    if (flags & ZLX_FLAG_CRC) {
        if (length > ZLX_PACKET_MAX - 1)
            return -1;
        total = length + 1;
    }
    if (total > 0xFFFF)
        return -1;
    zlx_put(p + 4, (uint64_t)total, 2, flags & ZLX_FLAG_BE);
    if (flags & ZLX_FLAG_CRC)
        p[length] = hash_crc8(p + 3, (size_t)length - 3, 0);
    if (flags & ZLX_FLAG_CRYPT)
        zlx_net_crypt(p, total);
    return total;
}

void zlx_net_crypt(void *packet, int length)
{
    rc4_state st;

    if (packet == NULL || length <= 4)
        return;
    rc4_init(&st, zlx_net_key, sizeof(zlx_net_key));
    rc4_crypt(&st, (uint8_t *)packet + 4, (uint8_t *)packet + 4, (size_t)length - 4);
}

void zlx_net_set_crypt(int on)
{
    zlx_crypt_on.store(on ? 1 : 0, std::memory_order_relaxed);
}

/* ---- reading ---- */

int zlx_parse_net_type(void *packet, int length)
{
    uint8_t *p = (uint8_t *)packet;
    int swap, dlen;

    if (p == NULL)
        return -1;
    if (length < ZLX_PACKET_MIN) {
        log_dbg(TAG, "len=%d error: len<16 \n", length);
        return -1;
    }
    if (p[0] != 'z' || p[1] != 'l' || p[2] != 'x') {
        log_dbg(TAG, "magic 0x%x-0x%x-0x%x error\n", p[0], p[1], p[2]);
        return -1;
    }
    if (p[3] >> 4) {
        log_dbg(TAG, "ver=%d not supportd\n", p[3] >> 4);
        return -1;
    }
    if (p[3] & ZLX_FLAG_CRYPT)
        zlx_net_crypt(p, length);
    if ((p[3] & ZLX_FLAG_CRC) && hash_crc8(p + 3, (size_t)length - 4, 0) != p[length - 1]) {
        log_dbg(TAG, "crc check failed\n");
        return -1;
    }
    swap = (p[3] & ZLX_FLAG_BE) ? 1 : 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    swap = !swap;
#endif
    dlen = mem_get_u16(swap, p, 4);
    if (dlen != length) {
        log_dbg(TAG, "len=%d dlen=%d endian=%d error: len!=dlen\n", length, dlen,
                p[3] & ZLX_FLAG_BE);
        return -1;
    }
    return mem_get_u16(swap, p, 6);
}

/* 1 when s points into [base, base + len). */
static int zlx_inside(const void *s, const void *base, size_t len)
{
    const uint8_t *q = (const uint8_t *)s;
    const uint8_t *b = (const uint8_t *)base;
    return q >= b && q < b + len;
}

int zlx_parse_net_log(const void *packet, int length, const zlx_value *layout,
                      zlx_net_header *out)
{
    const uint8_t *p = (const uint8_t *)packet;
    const uint8_t *hdr;
    uint32_t hlen;
    int crc;

    if (p == NULL || out == NULL ||
        !OS_ASSERT_TXT(TAG, zlx_value_get_count(layout) == ZLX_NET_LOG_FIELDS,
                       "zlx_value_get_count(layout)==10"))
        return -1;
    if (length < ZLX_NET_HEAD_LEN)
        return -1;
    crc = (p[3] & ZLX_FLAG_CRC) ? 1 : 0;
    if (length < ZLX_NET_HEAD_LEN + crc)
        return -1;
    /* The header, host name and record: everything behind the head up to
     * the check byte. */
    hdr = p + 8;
    hlen = (uint32_t)(length - 8 - crc);

    out->hostname = zlx_value_get_str(layout, hdr, hlen, 8);
    out->data = (const uint8_t *)(uintptr_t)zlx_value_get(layout, hdr, hlen, 9);
    if (!zlx_inside(out->hostname, hdr, hlen) || !zlx_inside(out->data, hdr, hlen))
        return -1; /* no NUL ends the host name, or no record behind it */
    out->data_len = hlen - (uint32_t)(out->data - hdr);
    out->sid = zlx_value_get_u64(layout, hdr, hlen, 0);
    out->bid = zlx_value_get_u64(layout, hdr, hlen, 1);
    out->stime = zlx_value_get_u64(layout, hdr, hlen, 2);
    out->ver_id = zlx_value_get_u32(layout, hdr, hlen, 3);
    out->app_id = zlx_value_get_u16(layout, hdr, hlen, 4);
    out->os_id = zlx_value_get_u8(layout, hdr, hlen, 5);
    out->arch_id = zlx_value_get_u8(layout, hdr, hlen, 6);
    out->type_id = zlx_value_get_u16(layout, hdr, hlen, 7);
    return 0;
}

/*
 * The checks shared by both record readers: the layout has `fields`
 * fields, the record holds the fixed part, and a record with strings ends
 * with a NUL (so every string that starts inside it ends inside it).
 */
static int zlx_rec_ok(const uint8_t *r, int length, const zlx_value *layout, uint32_t fields,
                      const char *what)
{
    int fixed;

    if (r == NULL || !OS_ASSERT_TXT(TAG, zlx_value_get_count(layout) == fields, what))
        return 0;
    fixed = layout->val[layout->str_idx].offset;
    if (length < fixed)
        return 0;
    return length == fixed || r[length - 1] == '\0';
}

/* The six strings from field `first` on. */
static void zlx_rec_strings(const zlx_value *layout, const void *r, uint32_t len, uint32_t first,
                            const char **s[6])
{
    for (uint32_t i = 0; i < 6; i++)
        *s[i] = zlx_value_get_str(layout, r, len, first + i);
}

/* Both record readers: the checks, the four numbers both kinds begin
 * with, the kind's own numbers (more: reads them and returns the index
 * of the first string) and the six strings. */
template <class Rec, class More>
static int zlx_parse_rec(const void *record, int length, const zlx_value *layout, Rec *out,
                         uint32_t fields, const char *what, More more)
{
    uint32_t len = (uint32_t)length;

    if (out == NULL || !zlx_rec_ok((const uint8_t *)record, length, layout, fields, what))
        return -1;
    out->sec = zlx_value_get_u64(layout, record, len, 0);
    out->usec = zlx_value_get_u32(layout, record, len, 1);
    out->pid = zlx_value_get_u32(layout, record, len, 2);
    out->tid = zlx_value_get_u32(layout, record, len, 3);
    uint32_t first = more(len);
    const char **s[6] = {&out->tag, &out->tid_name, &out->file, &out->line, &out->func, &out->msg};
    zlx_rec_strings(layout, record, len, first, s);
    return 0;
}

int zlx_parse_log(const void *record, int length, const zlx_value *layout, zlx_log_rec *out)
{
    return zlx_parse_rec(record, length, layout, out, ZLX_LOG_FIELDS,
                         "zlx_value_get_count(layout)==11", [&](uint32_t len) {
                             out->level = zlx_value_get_u8(layout, record, len, 4);
                             return 5u;
                         });
}

int zlx_parse_klog(const void *record, int length, const zlx_value *layout, zlx_klog_rec *out)
{
    return zlx_parse_rec(record, length, layout, out, ZLX_KLOG_FIELDS,
                         "zlx_value_get_count(layout)==13", [&](uint32_t len) {
                             out->cpu_num = zlx_value_get_u16(layout, record, len, 4);
                             out->irql = zlx_value_get_u8(layout, record, len, 5);
                             out->level = zlx_value_get_u8(layout, record, len, 6);
                             return 7u;
                         });
}
