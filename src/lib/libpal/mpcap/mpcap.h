/* mpcap.h -- the pcap file writer.
 *
 * Writes capture files in the classic pcap format, so that ordinary capture
 * tools (tcpdump -r, tshark -r) can open them:
 *
 *   file header, 24 bytes:
 *     0   u32  magic 0xa1b2c3d4 in the file's byte order
 *              (d4 c3 b2 a1 little-endian, a1 b2 c3 d4 big-endian)
 *     4   u16  version major 2
 *     6   u16  version minor 4
 *     8   u32  thiszone 0
 *     12  u32  sigfigs 0
 *     16  u32  snaplen
 *     20  u32  network (link type)
 *   then per packet a 16-byte record header and its bytes:
 *     ts_sec u32, ts_usec u32, incl_len u32, orig_len u32, incl_len bytes.
 *
 * Every number is written in the file's byte order: little-endian, or
 * big-endian when the header was made with swap 1.
 *
 * Use:
 *   pcap_hdr *h = pcap_open_dead(147, 65536, 0);
 *   pcap_dumper *d = pcap_dump_open_append(h, "x.pcap");  (or pcap_dump_open)
 *   pcap_pkthdr ph = {sec, usec, n, n};
 *   pcap_dump_write(d, &ph, bytes);
 *   pcap_dump_set_fsize(d, limit);   (optional: keep the file below limit)
 *   pcap_dump_flush(d);
 *   pcap_dump_close(d);
 *   pcap_close(h);                   (the header outlives its dumpers)
 *
 * A dumper is used by one thread at a time (the caller serialises). Errors
 * are logged with the tag "pcap".
 */
#ifndef LIBPAL_MPCAP_MPCAP_H
#define LIBPAL_MPCAP_MPCAP_H

#include <stdint.h>
#include <stdio.h>

#define PCAP_MAGIC 0xa1b2c3d4u
#define PCAP_HDR_LEN 24    /* file header in the file */
#define PCAP_PKTHDR_LEN 16 /* packet record header in the file */

/* Dumper kinds: 0 a file; 2 and 3 are pipe writers (not made here). */
#define PCAP_DUMP_FILE 0

/* The file header as the caller sees it (host byte order) and the swap
 * flag, which is not written: 1 makes every number in the file big-endian. */
typedef struct pcap_hdr {
    uint32_t magic;
    uint16_t version_major;
    uint16_t version_minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t network;
    uint32_t swap;
} pcap_hdr;

/* A packet record header (host byte order). */
typedef struct pcap_pkthdr {
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t incl_len; /* bytes that follow */
    uint32_t orig_len;
} pcap_pkthdr;

/* An open capture file. */
typedef struct pcap_dumper {
    pcap_hdr *hdr;  /* not owned */
    uint32_t kind;  /* PCAP_DUMP_FILE */
    FILE *fp;       /* NULL after a failed rewrite: writes then give 0 */
    char *path;     /* normalised copy of the path */
    uint32_t count; /* pipe writers only */
    uint32_t stop;  /* pipe writers only */
} pcap_dumper;

/* A header record for link type linktype and snaplen; swap 1 for a
 * big-endian file, 0 little-endian. NULL when memory runs out. */
pcap_hdr *pcap_open_dead(uint32_t linktype, uint32_t snaplen, int swap);

/* Frees a header record (NULL is ignored). */
void pcap_close(pcap_hdr *hdr);

/* Creates or empties the file (path normalised) and writes the header.
 * The dumper, or NULL when the file cannot be opened. */
pcap_dumper *pcap_dump_open(pcap_hdr *hdr, const char *path);

/* Opens the file for appending; writes the header only when the file is
 * empty. An existing header is not rewritten (a warning is logged when its
 * magic or link type differ from hdr). The dumper or NULL. */
pcap_dumper *pcap_dump_open_append(pcap_hdr *hdr, const char *path);

/* Writes the packet record header, then pkthdr->incl_len bytes of data.
 * 1 when the data was written, 0 when not (also without an open file). */
int pcap_dump_write(pcap_dumper *d, const pcap_pkthdr *pkthdr, const void *data);

/* Flushes the stream: fflush's result; -1 without an open file. */
int pcap_dump_flush(pcap_dumper *d);

/* Keeps the file below limit bytes: once it has reached limit, the oldest
 * packets, about half the limit's worth, are dropped and the newest kept
 * whole (the file is rewritten through a temporary file beside it). A
 * damaged file (packets that run past its end) logs
 * "file error offset=%d fsize=%d\n" and stays as it is. */
void pcap_dump_set_fsize(pcap_dumper *d, uint32_t limit);

/* For pipe writers only: a file dumper gives -1. */
int pcap_dump_stop(pcap_dumper *d);

/* Closes the file and frees the dumper (not its header). NULL ignored. */
void pcap_dump_close(pcap_dumper *d);

#endif
