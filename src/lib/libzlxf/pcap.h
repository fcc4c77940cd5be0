/* pcap.h -- record files: zlx records stored as pcap capture packets.
 *
 * Each record of a record file becomes one packet, so capture tools open a
 * log like a capture (tcpdump -r, tshark -r):
 *   link type  146 + record type (types 1..15: the pcap user link types
 *              147..161; the log record, type 1, gives 147)
 *   snaplen    65536
 *   byte order big-endian for record type 2, little-endian otherwise
 *   packet     ts_sec = low 32 bits of the record's sec, ts_usec = its usec,
 *              incl_len = orig_len = record length - 12, bytes = the record
 *              from offset 12 on (pid, tid, level, then the strings).
 *
 * A record file is used by one thread at a time. Errors are logged with
 * the tag "zlxf".
 */
#ifndef LIBZLXF_PCAP_H
#define LIBZLXF_PCAP_H

#include <stdint.h>

#include "libpal/mpcap/mpcap.h"
#include "libzlx/value.h"

#define ZLXF_SNAPLEN 65536
#define ZLXF_DLT_BASE 146
#define ZLXF_REC_SKIP 12 /* sec and usec, carried in the packet header */

typedef struct zlxf_pcap {
    pcap_hdr *hdr;
    pcap_dumper *dumper;
    zlx_value *layout; /* layout of the record type: reads sec and usec */
} zlxf_pcap;

/* The link type of a record type (1..15), or -1 with "type=%d error\n". */
int zlxf_type_2_dlt(int type);

/* A new record file (emptied when it exists), or NULL. */
zlxf_pcap *zlxf_pcap_create(const char *path, int type);

/* A record file opened for appending (header written only when the file is
 * empty), or NULL. */
zlxf_pcap *zlxf_pcap_append(const char *path, int type);

/* Both of the above: append 1 or 0. */
zlxf_pcap *zlxf_pcap_create_imp(const char *path, int append, int type);

/* Writes one record of n bytes as one packet. Lengths of 12 or less are
 * refused with the assertion "len > 12". 1 written, 0 not. */
int zlxf_pcap_write(zlxf_pcap *f, const void *record, int n);

/* Keeps the file below limit bytes by dropping its oldest packets. */
void zlxf_pcap_set_fsize(zlxf_pcap *f, uint32_t limit);

/* Flushes the file: fflush's result. */
int zlxf_pcap_size(zlxf_pcap *f);

/* Stops a pipe writer; a file gives -1. */
int zlxf_pcap_flush(zlxf_pcap *f);

/* Closes the file and frees f. NULL is ignored. */
void zlxf_pcap_close(zlxf_pcap *f);

#endif
