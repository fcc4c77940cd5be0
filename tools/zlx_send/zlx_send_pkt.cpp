/* zlx_send_pkt.cpp -- zlx packets from explicit fields, either byte order. */
#include "zlx_send_pkt.h"

#include <string.h>

#include "libzlx/zlx_net.h"
#include "libzlx/zlx_type.h"

/* A bounded writer: every put fails once the buffer is full. */
typedef struct pkt_out {
    uint8_t *p;
    size_t size;
    size_t pos;
    int ok;
} pkt_out;

// Shifting the value instead of copying its memory makes the result independent of the host's byte
// order: 0x0102 at width 2 goes out as 01 02 with be set, 02 01 without.
static void put_num(pkt_out *o, uint64_t v, int width, int be)
{
    if (!o->ok || o->pos + (size_t)width > o->size) {
        // The failure sticks, so a shorter field later can't slip in after a skipped one; callers
        // need to test ok just once, at the end.
        o->ok = 0;
        return;
    }
    for (int i = 0; i < width; i++)
        o->p[o->pos + (be ? width - 1 - i : i)] = (uint8_t)(v >> (8 * i));
    o->pos += (size_t)width;
}

static void put_str(pkt_out *o, const char *s)
{
    // Counts the terminating zero, which is written too, so NULL or "" takes one byte.
    size_t n = strlen(s ? s : "") + 1;

    if (!o->ok || o->pos + n > o->size) {
        o->ok = 0;
        return;
    }
    memcpy(o->p + o->pos, s ? s : "", n);
    o->pos += n;
}

int zlx_send_build(const zlx_send_pkt *p, uint8_t *buf, size_t size)
{
    int hbe = (p->opts & ZLX_SEND_BE) ? 1 : 0;
    int rbe = p->rec_type == ZLX_TYPE_LOG_BE;
    int klog = p->rec_type == ZLX_TYPE_KLOG || p->rec_type == ZLX_TYPE_KLOG2;
    // A nonzero packet_type replaces just the number; the byte order still follows ZLX_SEND_BE.
    uint16_t ptype = p->packet_type ? p->packet_type : (hbe ? ZLX_TYPE_NET_LOG_BE : ZLX_TYPE_NET_LOG);
    pkt_out o = {buf, size, 0, 1};

    /* head: magic, flags, length (written by zlx_net_finish), packet type */
    if (buf == NULL || size < ZLX_NET_HEAD_LEN)
        return -1;
    memcpy(buf, "zlx", 3);
    buf[3] = (uint8_t)((hbe ? ZLX_FLAG_BE : 0) | ((p->opts & ZLX_SEND_NO_CRC) ? 0 : ZLX_FLAG_CRC) |
                       ((p->opts & ZLX_SEND_CRYPT) ? ZLX_FLAG_CRYPT : 0));
    buf[4] = buf[5] = 0;
    // Skips the bytes stored directly: 3 magic, 1 flags, 2 length.
    o.pos = 6;
    put_num(&o, ptype, 2, hbe);

    put_num(&o, p->sid, 8, hbe);
    put_num(&o, p->bid, 8, hbe);
    put_num(&o, p->stime, 8, hbe);
    put_num(&o, p->ver_id, 4, hbe);
    put_num(&o, p->app_id, 2, hbe);
    put_num(&o, p->os_id, 1, hbe);
    put_num(&o, p->arch_id, 1, hbe);
    put_num(&o, p->rec_type, 2, hbe);
    put_str(&o, p->hostname);

    put_num(&o, p->sec, 8, rbe);
    put_num(&o, p->usec, 4, rbe);
    put_num(&o, p->pid, 4, rbe);
    put_num(&o, p->tid, 4, rbe);
    if (klog) {
        put_num(&o, p->cpu_num, 2, rbe);
        put_num(&o, p->irql, 1, rbe);
    }
    put_num(&o, p->level, 1, rbe);
    // Array order is the order in the packet.
    const char *strs[6] = {p->tag, p->tid_name, p->file, p->line, p->func, p->msg};
    for (const char *s : strs)
        put_str(&o, s);

    /* room for the check byte */
    if (!o.ok || (!(p->opts & ZLX_SEND_NO_CRC) && o.pos + 1 > size))
        return -1;
    // o.pos leaves out the check byte: with size 100 it may reach 99, or 100 under
    // ZLX_SEND_NO_CRC.
    return zlx_net_finish(buf, (int)o.pos);
}
