/* mpcap.cpp -- the pcap file writer: file and packet headers in either
 * byte order, appending, and the size limit that drops the oldest packets.
 */
#include "libpal/mpcap/mpcap.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/string/str_path.h"

#define TAG "pcap"

static uint32_t pcap_u32(const pcap_hdr *h, uint32_t v)
{
    return h->swap ? __builtin_bswap32(v) : v;
}

static uint16_t pcap_u16(const pcap_hdr *h, uint16_t v)
{
    return h->swap ? __builtin_bswap16(v) : v;
}

/* The 24 header bytes in the file's byte order. */
static void pcap_hdr_bytes(const pcap_hdr *h, uint8_t out[PCAP_HDR_LEN])
{
    uint32_t magic = pcap_u32(h, h->magic);
    uint16_t major = pcap_u16(h, h->version_major);
    uint16_t minor = pcap_u16(h, h->version_minor);
    uint32_t zone = pcap_u32(h, (uint32_t)h->thiszone);
    uint32_t sigfigs = pcap_u32(h, h->sigfigs);
    uint32_t snaplen = pcap_u32(h, h->snaplen);
    uint32_t network = pcap_u32(h, h->network);
    memcpy(out, &magic, 4);
    memcpy(out + 4, &major, 2);
    memcpy(out + 6, &minor, 2);
    memcpy(out + 8, &zone, 4);
    memcpy(out + 12, &sigfigs, 4);
    memcpy(out + 16, &snaplen, 4);
    memcpy(out + 20, &network, 4);
}

static int pcap_write_hdr(const pcap_hdr *h, FILE *fp)
{
    uint8_t b[PCAP_HDR_LEN];
    pcap_hdr_bytes(h, b);
    return fwrite(b, sizeof(b), 1, fp) == 1 ? 0 : -1;
}

pcap_hdr *pcap_open_dead(uint32_t linktype, uint32_t snaplen, int swap)
{
    pcap_hdr *h = (pcap_hdr *)os_zalloc(sizeof(*h));
    if (!h)
        return NULL;
    h->magic = PCAP_MAGIC;
    h->version_major = 2;
    h->version_minor = 4;
    h->snaplen = snaplen;
    h->network = linktype;
    h->swap = swap ? 1 : 0;
    return h;
}

void pcap_close(pcap_hdr *hdr)
{
    os_free(hdr);
}

/* A dumper on path opened with mode; NULL when it cannot be opened. */
static pcap_dumper *pcap_dump_new(pcap_hdr *hdr, const char *path, const char *mode)
{
    pcap_dumper *d = NULL;
    char *p = NULL;

    if (!hdr || !path)
        return NULL;
    size_t n = strlen(path) + 1;
    p = (char *)os_malloc(n);
    d = (pcap_dumper *)os_zalloc(sizeof(*d));
    if (!p || !d)
        goto fail;
    memcpy(p, path, n);
    path_normalize(p);
    d->fp = fopen(p, mode);
    if (!d->fp)
        goto fail;
    d->hdr = hdr;
    d->kind = PCAP_DUMP_FILE;
    d->path = p;
    return d;
fail:
    os_free(p);
    os_free(d);
    return NULL;
}

pcap_dumper *pcap_dump_open(pcap_hdr *hdr, const char *path)
{
    /* "+" so that the size limit can read the file back. */
    pcap_dumper *d = pcap_dump_new(hdr, path, "wb+");
    if (d && pcap_write_hdr(hdr, d->fp) != 0) {
        pcap_dump_close(d);
        return NULL;
    }
    return d;
}

/* Warns when the header at the start of a non-empty file is not the one
 * this dumper would write. */
static void pcap_check_existing(pcap_dumper *d)
{
    uint8_t want[PCAP_HDR_LEN], have[PCAP_HDR_LEN];
    pcap_hdr_bytes(d->hdr, want);
    if (fseek(d->fp, 0, SEEK_SET) != 0 || fread(have, sizeof(have), 1, d->fp) != 1 ||
        memcmp(have, want, 4) != 0 || memcmp(have + 20, want + 20, 4) != 0)
        log_warn(TAG, "%s: existing header differs (magic or link type)\n", d->path);
    fseek(d->fp, 0, SEEK_END);
}

pcap_dumper *pcap_dump_open_append(pcap_hdr *hdr, const char *path)
{
    pcap_dumper *d = pcap_dump_new(hdr, path, "ab+");
    if (!d)
        return NULL;
    if (fseek(d->fp, 0, SEEK_END) != 0) {
        pcap_dump_close(d);
        return NULL;
    }
    long size = ftell(d->fp);
    if (size == 0) {
        if (pcap_write_hdr(hdr, d->fp) != 0) {
            pcap_dump_close(d);
            return NULL;
        }
    } else {
        pcap_check_existing(d);
    }
    return d;
}

int pcap_dump_write(pcap_dumper *d, const pcap_pkthdr *ph, const void *data)
{
    if (!d || !d->fp || !ph)
        return 0;
    const pcap_hdr *h = d->hdr;
    uint32_t w[4] = {pcap_u32(h, ph->ts_sec), pcap_u32(h, ph->ts_usec), pcap_u32(h, ph->incl_len),
                     pcap_u32(h, ph->orig_len)};
    if (fwrite(w, sizeof(w), 1, d->fp) != 1)
        return 0;
    if (ph->incl_len == 0)
        return 1;
    if (!data)
        return 0;
    return (int)fwrite(data, ph->incl_len, 1, d->fp);
}

int pcap_dump_flush(pcap_dumper *d)
{
    if (!d || !d->fp)
        return -1;
    return fflush(d->fp);
}

/* Where the kept tail starts: walking the packets from the header, the
 * first packet end at or beyond half the limit. -1 when a packet header
 * or its bytes run past the data (the offset reached in *at). */
static long pcap_cut_offset(const pcap_hdr *h, const uint8_t *buf, long size, uint32_t limit,
                            long *at)
{
    long off = PCAP_HDR_LEN;
    for (;;) {
        *at = off;
        if (off + PCAP_PKTHDR_LEN > size)
            return -1;
        uint32_t incl;
        memcpy(&incl, buf + off + 8, 4);
        incl = pcap_u32(h, incl);
        long end = off + PCAP_PKTHDR_LEN + (long)incl;
        if (end > size) {
            *at = end;
            return -1;
        }
        if (end >= (long)(limit / 2))
            return end;
        off = end;
    }
}

/* Replaces the file by the header and buf[from..size): written to a
 * temporary file beside it, which is then renamed over it, so a failure
 * on the way leaves the old file whole. */
static void pcap_rewrite(pcap_dumper *d, const uint8_t *buf, long from, long size)
{
    size_t n = strlen(d->path) + 8;
    char *tmp = (char *)os_malloc(n);
    FILE *fp = NULL;

    if (!tmp)
        return;
    snprintf(tmp, n, "%s.tmp", d->path);
    fp = fopen(tmp, "wb+");
    if (!fp) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "fopen error: ");
        goto out;
    }
    if (pcap_write_hdr(d->hdr, fp) != 0 ||
        (size > from && fwrite(buf + from, (size_t)(size - from), 1, fp) != 1) ||
        fflush(fp) != 0 || rename(tmp, d->path) != 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "rewrite %s failed: ", d->path);
        fclose(fp);
        remove(tmp);
        goto out;
    }
    fclose(d->fp);
    d->fp = fp;
out:
    os_free(tmp);
}

void pcap_dump_set_fsize(pcap_dumper *d, uint32_t limit)
{
    uint8_t *buf = NULL;
    FILE *in = NULL;
    long size, at = 0;

    if (!d || !d->fp)
        return;
    if (fseek(d->fp, 0, SEEK_END) != 0 || (size = ftell(d->fp)) < 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "ftell error: ");
        return;
    }
    if (size < (long)limit)
        return;
    fflush(d->fp);
    buf = (uint8_t *)os_malloc((size_t)size);
    in = fopen(d->path, "rb");
    if (!buf || !in || fread(buf, (size_t)size, 1, in) != 1)
        goto out;
    {
        long cut = pcap_cut_offset(d->hdr, buf, size, limit, &at);
        if (cut < 0) {
            log_err(TAG, "file error offset=%d fsize=%d\n", (int)at, (int)size);
            goto out;
        }
        pcap_rewrite(d, buf, cut, size);
    }
out:
    if (in)
        fclose(in);
    os_free(buf);
    if (d->fp)
        fseek(d->fp, 0, SEEK_END);
}

int pcap_dump_stop(pcap_dumper *d)
{
    (void)d;
    return -1;
}

void pcap_dump_close(pcap_dumper *d)
{
    if (!d)
        return;
    if (d->fp)
        fclose(d->fp);
    os_free(d->path);
    os_free(d);
}
