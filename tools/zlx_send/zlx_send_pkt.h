/* zlx_send_pkt.h -- zlx packets made from explicit fields, for the packet
 * sender zlx_send and for tests of the daemon's intake.
 *
 * Unlike the library's builder (libzlx/zlx_net.h), which stamps the
 * sending process's identity and always writes packet type 5, this one
 * takes every field from the caller and writes either byte order: the
 * head and net header big-endian (packet type 6) or little-endian (type
 * 5), the record by its record type (type 2 big-endian, every other type
 * little-endian; types 3 and 4 carry the kernel-log fields). The check
 * byte and the cipher are applied by zlx_net_finish.
 */
#ifndef TOOLS_ZLX_SEND_PKT_H
#define TOOLS_ZLX_SEND_PKT_H

#include <stddef.h>
#include <stdint.h>

/* Packet options (zlx_send_pkt.opts). */
#define ZLX_SEND_BE 0x1     /* head and net header big-endian, packet type 6 */
#define ZLX_SEND_CRYPT 0x2  /* enciphered */
#define ZLX_SEND_NO_CRC 0x4 /* without check byte */

typedef struct zlx_send_pkt {
    uint32_t opts;         /* ZLX_SEND_* */
    uint16_t packet_type;  /* 0: 5, or 6 with ZLX_SEND_BE */
    uint16_t rec_type;     /* record type in the net header: 1 to 4 (others kept as given) */
    /* net header */
    uint64_t sid;
    uint64_t bid;
    uint64_t stime;
    uint32_t ver_id;
    uint16_t app_id;
    uint8_t os_id;
    uint8_t arch_id;
    const char *hostname;
    /* record */
    uint64_t sec;
    uint32_t usec;
    uint32_t pid;
    uint32_t tid;
    uint16_t cpu_num; /* kernel-log records */
    uint8_t irql;     /* kernel-log records */
    uint8_t level;
    const char *tag; /* NULL taken as "" */
    const char *tid_name;
    const char *file;
    const char *line;
    const char *func;
    const char *msg;
} zlx_send_pkt;

/* Writes the packet described by p into buf (size bytes). Returns its
 * length, or -1 when it does not fit buf or the packet format (at most
 * 1472 bytes with a check byte). */
int zlx_send_build(const zlx_send_pkt *p, uint8_t *buf, size_t size);

#endif
