/* zlx_net.h -- the zlx packet: building and reading log records on the wire.
 *
 * One UDP datagram carries one packet; one packet carries one record.
 *
 *   offset  width  field
 *   0       3      magic "zlx"
 *   3       1      flags: bit 0 head big-endian, bit 1 check byte at the end,
 *                  bit 2 bytes 4.. enciphered, bit 3 unused, bits 4-7 version 0
 *   4       2      total length, check byte included  } in the byte order
 *   6       2      packet type: 5 or 6                  } of flag bit 0
 *   8       34     net header, little-endian for packet type 5, big-endian
 *                  for 6: sid u64, bid u64, stime u64, ver_id u32, app_id u16,
 *                  os_id u8, arch_id u8, type_id u16
 *   42      n      sender's host name and NUL
 *   42+n    m      the record
 *   len-1   1      CRC-8/SMBUS of bytes 3 to len-2 (flag bit 1)
 *
 * Enciphering is RC4 under a fixed key, freshly keyed for every packet,
 * over bytes 4 to len-1; the check byte is computed over the clear text.
 *
 * Records: the log record (type 1 little-endian, 2 big-endian) is 21 fixed
 * bytes (sec u64, usec u32, pid u32, tid u32, level u8); the kernel-log
 * record (type 3, and type 4 read alike) is 24 (the same, with cpu_num u16
 * and irql u8 before level). Six NUL-terminated strings follow: tag,
 * tid_name, file, line, func, msg. usec holds microseconds.
 *
 * The builders write flags 2 (6 while enciphering is on), packet type 5,
 * record types 1 and 3, and every number little-endian. The readers take
 * any datagram: nothing is read outside the given length, and a packet or
 * record whose strings do not end inside it is refused.
 *
 * Refusals are logged at dbg with the tag "zlx". Building and reading keep
 * no state besides the process-wide encipher flag and the application id,
 * so any thread may build or read at any time.
 */
#ifndef LIBZLX_ZLX_NET_H
#define LIBZLX_ZLX_NET_H

#include <stdint.h>

#include "libzlx/value.h"

#define ZLX_FLAG_BE 0x01    /* head in big-endian order */
#define ZLX_FLAG_CRC 0x02   /* a check byte ends the packet */
#define ZLX_FLAG_CRYPT 0x04 /* bytes 4 to the end are enciphered */

#define ZLX_PACKET_MIN 16     /* shortest datagram that is looked at */
#define ZLX_PACKET_MAX 1472   /* longest packet the builder makes */
#define ZLX_NET_HEAD_LEN 42   /* head and net header */
#define ZLX_NET_BODY_MAX 1429 /* host name with its NUL, and the record */
#define ZLX_NET_BUF_SIZE 1473 /* a packet buffer for zlx_build_net_log */
#define ZLX_HOSTNAME_SIZE 128 /* host name with its NUL */

#define ZLX_LOG_FIXED 21       /* fixed part of a log record */
#define ZLX_KLOG_FIXED 24      /* fixed part of a kernel-log record */
#define ZLX_REC_STR_MAX 1449   /* the strings of a record, NULs included */
#define ZLX_LOG_REC_MAX 1470   /* a log record buffer */
#define ZLX_KLOG_REC_MAX 1473  /* a kernel-log record buffer */

/* A packet's net header as read. The pointers point into the packet. */
typedef struct zlx_net_header {
    uint64_t sid;   /* system id of the sending host */
    uint64_t bid;   /* its boot time, wall-clock seconds */
    uint64_t stime; /* start time of the sending process, wall-clock seconds */
    uint32_t ver_id; /* sender's version, one byte per part, first part on top */
    uint16_t app_id;
    uint8_t os_id;
    uint8_t arch_id;
    uint16_t type_id;     /* record type of the carried record */
    const char *hostname; /* NUL-terminated */
    const uint8_t *data;  /* the record */
    uint32_t data_len;    /* bytes of the record */
} zlx_net_header;

/* A log record as read. The strings point into the record. */
typedef struct zlx_log_rec {
    uint64_t sec;
    uint32_t usec;
    uint32_t pid;
    uint32_t tid;
    uint8_t level;
    const char *tag;
    const char *tid_name;
    const char *file;
    const char *line;
    const char *func;
    const char *msg;
} zlx_log_rec;

/* A kernel-log record as read. */
typedef struct zlx_klog_rec {
    uint64_t sec;
    uint32_t usec;
    uint32_t pid;
    uint32_t tid;
    uint16_t cpu_num;
    uint8_t irql;
    uint8_t level;
    const char *tag;
    const char *tid_name;
    const char *file;
    const char *line;
    const char *func;
    const char *msg;
} zlx_klog_rec;

/* ---- building ---- */

/*
 * Writes a log record into record (ZLX_LOG_REC_MAX bytes): the time of the
 * real-time clock, the caller's process and thread ids, the low byte of
 * level, then tag, the calling thread's label, file, line as "%d", func and
 * msg (NULL taken as ""). The strings share ZLX_REC_STR_MAX bytes: one that
 * does not fit is cut, the record then ends with a NUL and the strings
 * after it are dropped. Returns the record's length.
 */
int zlx_build_log(void *record, uint32_t level, const char *tag, const char *file, int line,
                  const char *func, const char *msg);

/* The same for a kernel-log record (ZLX_KLOG_REC_MAX bytes), with cpu_num 1
 * and irql 2. */
int zlx_build_klog(void *record, uint32_t level, const char *tag, const char *file, int line,
                   const char *func, const char *msg);

/* Writes the magic, the flags (2, or 6 while enciphering is on) and the
 * packet type (little-endian) into the head of packet. */
void zlx_net_header_init(void *packet, uint16_t packet_type);

/*
 * Builds a packet of type 5 around a record into packet (ZLX_NET_BUF_SIZE
 * bytes): the head, the net header with the identity of the application
 * descriptor g_app (libpal/tframe/app.h: sid, bid, stime, app_ver_id,
 * app_id, os_id, arch_id), type_id (0 meaning 1, the log record), g_app's
 * host name with its NUL, and the record. On the first call g_app.app_id is
 * worked out from g_app.app_name (zlx_app_name_2_id) and kept.
 * When host name and record take more than ZLX_NET_BODY_MAX bytes, the
 * record is cut to fit and its last byte set to NUL, so a long message
 * arrives shortened. Returns the packet's total length, or -1 for a NULL
 * packet or a negative record length.
 */
int zlx_build_net_log(void *packet, uint16_t type_id, const void *record, int record_len);

/*
 * Completes a packet whose head, net header and body take length bytes,
 * by its flags: with a check byte the total length is length + 1 and the
 * CRC-8 of bytes 3 to length - 1 is stored at offset length (-1 when length
 * is above 1471); without, the total is length. The total is written at
 * offset 4 in the order of flag bit 0; then, with flag bit 2, bytes 4 to
 * the end are enciphered. Returns the total length, or -1 (also when length
 * is below 8 or the total does not fit 16 bits).
 */
int zlx_net_finish(void *packet, int length);

/* XORs the packet's RC4 key stream, freshly keyed, over bytes 4 to
 * length - 1. Enciphers and deciphers. */
void zlx_net_crypt(void *packet, int length);

/* Turns enciphering of built packets on (not 0) or off. */
void zlx_net_set_crypt(int on);

/* ---- reading ---- */

/*
 * Checks a received datagram of length bytes and returns its packet type
 * (from offset 6, in the order of flag bit 0; not checked further), or -1.
 * In order: at least 16 bytes ("len=%d error: len<16 \n"), the magic
 * ("magic 0x%x-0x%x-0x%x error\n"), version 0 ("ver=%d not supportd\n");
 * then an enciphered packet is deciphered in place; then the check byte
 * ("crc check failed\n") and the total length ("len=%d dlen=%d endian=%d
 * error: len!=dlen\n"). A packet refused after deciphering stays
 * deciphered.
 */
int zlx_parse_net_type(void *packet, int length);

/*
 * Reads the net header of a packet that zlx_parse_net_type accepted,
 * through layout (the layout of its packet type, 5 or 6), into out. 0, or
 * -1 when the packet has no room for its header, its host name does not
 * end before the check byte or no record follows it.
 */
int zlx_parse_net_log(const void *packet, int length, const zlx_value *layout,
                      zlx_net_header *out);

/*
 * Reads a log record of length bytes through layout (the log layout of its
 * record type, 1 or 2) into out. Strings missing at the end read as "".
 * 0, or -1 when the record is shorter than its fixed part, its last string
 * has no NUL before the end, or layout is not a log layout.
 */
int zlx_parse_log(const void *record, int length, const zlx_value *layout, zlx_log_rec *out);

/* The same for a kernel-log record, with the kernel-log layout. */
int zlx_parse_klog(const void *record, int length, const zlx_value *layout, zlx_klog_rec *out);

/* ---- ids and names ---- */

/* The id of the application called name; 0 for NULL, "" or a name not in
 * the table. */
int zlx_app_name_2_id(const char *name);

/* The name of the application, operating-system or architecture id given
 * as decimal text (read like atol), or "unkown(%d)" with the id (from the
 * calling thread's buffer of os_id2name) when the table has no such id. */
const char *zlx_app_id_2_name(const char *text);
const char *zlx_os_id_2_name(const char *text);
const char *zlx_arch_id_2_name(const char *text);

#endif
