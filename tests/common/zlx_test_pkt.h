/* zlx_test_pkt.h -- test helper: a zlx packet for the sender's builder
 * (zlx_send_pkt, tools/zlx_send), with every field set to a value of its
 * own, so that a field read into the wrong place shows.
 *
 *   zlx_send_pkt p = zlx_test_pkt(3, ZLX_SEND_BE, "hello");
 *   p.tag = "odd";
 *
 * Tests that link the sender's library (libzlxsend) use it.
 */
#ifndef TESTS_COMMON_ZLX_TEST_PKT_H
#define TESTS_COMMON_ZLX_TEST_PKT_H

#include <stdint.h>
#include <string.h>

#include "zlx_send_pkt.h"

/* A packet of record type rec_type (1 to 4) built with opts (ZLX_SEND_*)
 * carrying msg; the texts are literals, the times in November 2023. */
inline zlx_send_pkt zlx_test_pkt(uint16_t rec_type, uint32_t opts, const char *msg)
{
    zlx_send_pkt p;
    memset(&p, 0, sizeof(p));
    p.opts = opts;
    p.rec_type = rec_type;
    p.sid = 0x1122334455667788ULL;
    p.bid = 1700000000;
    p.stime = 1700000100;
    p.ver_id = 0x01020806;
    p.app_id = 7;
    p.os_id = 2;
    p.arch_id = 10;
    p.hostname = "host-a";
    p.sec = 1700000200;
    p.usec = 123456;
    p.pid = 4242;
    p.tid = 4343;
    p.cpu_num = 3;
    p.irql = 1;
    p.level = 5;
    p.tag = "tag1";
    p.tid_name = "worker";
    p.file = "src/a.c";
    p.line = "77";
    p.func = "fn";
    p.msg = msg;
    return p;
}

#endif
