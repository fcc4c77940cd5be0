/* Tests of the zlx packet: hand-written byte vectors, the builders, the
 * checks of received datagrams and hostile input. */
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex_bytes.h"
#include "common/log_capture.h"
#include "libpal/tframe/app.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libpal/hash/crc.h"
#include "libzlx/zlx_net.h"
#include "libzlx/zlx_type.h"

namespace {

typedef std::vector<uint8_t> bytes;

/*
 * Packet 1: clear, little-endian head and net header, record type 1.
 * sid 1, bid 2, stime 3, version 1.2.8.6, app 0, linux, arm64, host "h";
 * record sec 1718150400 (0x6668e500), usec 0, pid 100, tid 101, level 6,
 * strings "t" "n" "f" "1" "g" "m". 78 bytes; CRC-8/SMBUS of bytes 3..76.
 */
const bytes pkt_clear = {
    'z', 'l', 'x', 0x02,                            /* magic; flags: check byte */
    0x4e, 0x00,                                     /* total length 78 */
    0x05, 0x00,                                     /* packet type 5 */
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, /* sid */
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, /* bid */
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, /* stime */
    0x06, 0x08, 0x02, 0x01,                         /* ver_id 0x01020806 */
    0x00, 0x00,                                     /* app_id */
    0x02, 0x0a,                                     /* os_id, arch_id */
    0x01, 0x00,                                     /* type_id 1 */
    'h', 0x00,                                      /* host name */
    0x00, 0xe5, 0x68, 0x66, 0x00, 0x00, 0x00, 0x00, /* sec */
    0x00, 0x00, 0x00, 0x00,                         /* usec */
    0x64, 0x00, 0x00, 0x00,                         /* pid */
    0x65, 0x00, 0x00, 0x00,                         /* tid */
    0x06,                                           /* level */
    't', 0, 'n', 0, 'f', 0, '1', 0, 'g', 0, 'm', 0, /* strings */
    0x9a,                                           /* check byte */
};

/* Packet 1 with flags 0x06: its clear text has check byte 0xdc, and bytes
 * 4..77 are XORed with the RC4 key stream of key 3fa2910c5ed768b4e1079a2dc356f84b
 * (9f 9e 6f 74 10 46 1d 4f 74 fb e8 96 80 f7 91 a9 ...). */
const char pkt_crypt_hex[] =
    "7a6c7806d19e6a7411461d4f74fbe89682f791a9e50376c13249c9708fa695bee484d5620260f720fc8dea"
    "3189c65348106639287ed559d5c4b194b3ccb3cd810498603e23b8f8ac133fab0195c9";

/* Big-endian twin: flags 0x03, packet type 6, record type 2, every number
 * big-endian. */
const bytes pkt_be = {
    'z', 'l', 'x', 0x03,                            /* magic; flags: check byte, big-endian */
    0x00, 0x4e,                                     /* total length 78 */
    0x00, 0x06,                                     /* packet type 6 */
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, /* sid */
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, /* bid */
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, /* stime */
    0x01, 0x02, 0x08, 0x06,                         /* ver_id */
    0x00, 0x00,                                     /* app_id */
    0x02, 0x0a,                                     /* os_id, arch_id */
    0x00, 0x02,                                     /* type_id 2 */
    'h', 0x00,                                      /* host name */
    0x00, 0x00, 0x00, 0x00, 0x66, 0x68, 0xe5, 0x00, /* sec */
    0x00, 0x00, 0x00, 0x00,                         /* usec */
    0x00, 0x00, 0x00, 0x64,                         /* pid */
    0x00, 0x00, 0x00, 0x65,                         /* tid */
    0x06,                                           /* level */
    't', 0, 'n', 0, 'f', 0, '1', 0, 'g', 0, 'm', 0, /* strings */
    0x3b,                                           /* check byte */
};

/* A layout freed at the end of the scope. */
struct layout_ptr {
    zlx_value *v;
    explicit layout_ptr(int type) : v(zlx_type_open_value(type)) {}
    ~layout_ptr()
    {
        if (v)
            zlx_value_exit(v);
    }
    operator const zlx_value *() const { return v; }
};

/* Sets the sender identity of g_app for a scope. */
struct app_identity {
    app_t saved;
    explicit app_identity(const char *host, uint64_t sid = 1, uint64_t bid = 2, uint64_t stime = 3)
    {
        saved = g_app;
        g_app.sid = sid;
        g_app.bid = bid;
        g_app.stime = stime;
        g_app.app_ver_id = 0x01020806;
        g_app.app_id = 0;
        g_app.os_id = 2;
        g_app.arch_id = 10;
        snprintf(g_app.hostname, sizeof(g_app.hostname), "%s", host);
    }
    ~app_identity() { g_app = saved; }
};

/* Turns enciphering on for a scope. */
struct crypt_on {
    explicit crypt_on(int on) { zlx_net_set_crypt(on); }
    ~crypt_on() { zlx_net_set_crypt(0); }
};

/* Captures log lines down to dbg. */
struct dbg_capture : log_capture {
    dbg_capture() { log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0); }
    /* The one line captured since the last clear, ending in text. */
    static bool only(const std::string &text)
    {
        auto e = entries();
        if (e.size() != 1)
            return false;
        const std::string &l = e[0].line;
        return e[0].tag == "zlx" && e[0].level == LOG2_DBG && l.size() >= text.size() &&
               l.compare(l.size() - text.size(), text.size(), text) == 0;
    }
};

/* Stores v in width bytes at p, in either order. */
void put(bytes &b, size_t off, uint64_t v, int width, bool be)
{
    for (int i = 0; i < width; i++)
        b[off + (be ? width - 1 - i : i)] = (uint8_t)(v >> (8 * i));
}

struct log_fields {
    uint64_t sec;
    uint32_t usec, pid, tid;
    uint16_t cpu_num;
    uint8_t irql, level;
    std::vector<std::string> strs;
};

/* A record written field by field: 21 fixed bytes for a log record, 24
 * for a kernel-log record, then the strings. */
bytes make_rec(const log_fields &f, bool klog, bool be)
{
    bytes r(klog ? 24 : 21, 0);
    put(r, 0, f.sec, 8, be);
    put(r, 8, f.usec, 4, be);
    put(r, 12, f.pid, 4, be);
    put(r, 16, f.tid, 4, be);
    if (klog) {
        put(r, 20, f.cpu_num, 2, be);
        r[22] = f.irql;
        r[23] = f.level;
    } else {
        r[20] = f.level;
    }
    for (const auto &s : f.strs)
        r.insert(r.end(), s.c_str(), s.c_str() + s.size() + 1);
    return r;
}

/* A packet around rec, completed by zlx_net_finish with the given flags. */
bytes make_packet(bool be, bool crypt, uint16_t type_id, const std::string &host, const bytes &rec)
{
    bytes p(42, 0);
    p[0] = 'z';
    p[1] = 'l';
    p[2] = 'x';
    p[3] = (uint8_t)(ZLX_FLAG_CRC | (be ? ZLX_FLAG_BE : 0) | (crypt ? ZLX_FLAG_CRYPT : 0));
    put(p, 6, be ? 6 : 5, 2, be);
    put(p, 8, 0x1112131415161718ull, 8, be);
    put(p, 16, 1700000000, 8, be);
    put(p, 24, 1700000100, 8, be);
    put(p, 32, 0x01020806, 4, be);
    put(p, 36, 7, 2, be);
    p[38] = 2;
    p[39] = 10;
    put(p, 40, type_id, 2, be);
    p.insert(p.end(), host.c_str(), host.c_str() + host.size() + 1);
    p.insert(p.end(), rec.begin(), rec.end());
    size_t body = p.size();
    p.resize(ZLX_NET_BUF_SIZE + 64);
    int n = zlx_net_finish(p.data(), (int)body);
    EXPECT_GT(n, 0);
    p.resize(n > 0 ? (size_t)n : 0);
    return p;
}

/* The whole reading path of a datagram, as the intake runs it. */
struct parsed {
    int type = -1;
    int net = -1;
    int rec = -1;
    zlx_net_header h{};
    zlx_log_rec log{};
    zlx_klog_rec klog{};
};

parsed parse_all(bytes &pkt)
{
    parsed r;
    r.type = zlx_parse_net_type(pkt.data(), (int)pkt.size());
    if (r.type != 5 && r.type != 6)
        return r;
    layout_ptr net(r.type);
    r.net = zlx_parse_net_log(pkt.data(), (int)pkt.size(), net, &r.h);
    if (r.net != 0)
        return r;
    if (r.h.type_id == 1 || r.h.type_id == 2) {
        layout_ptr l(r.h.type_id);
        r.rec = zlx_parse_log(r.h.data, (int)r.h.data_len, l, &r.log);
    } else if (r.h.type_id == 3 || r.h.type_id == 4) {
        layout_ptr l(3);
        r.rec = zlx_parse_klog(r.h.data, (int)r.h.data_len, l, &r.klog);
    }
    return r;
}

void expect_hand_fields(const parsed &r, int type, int type_id)
{
    EXPECT_EQ(r.type, type);
    ASSERT_EQ(r.net, 0);
    EXPECT_EQ(r.h.sid, 1u);
    EXPECT_EQ(r.h.bid, 2u);
    EXPECT_EQ(r.h.stime, 3u);
    EXPECT_EQ(r.h.ver_id, 0x01020806u);
    EXPECT_EQ(r.h.app_id, 0u);
    EXPECT_EQ(r.h.os_id, 2u);
    EXPECT_EQ(r.h.arch_id, 10u);
    EXPECT_EQ(r.h.type_id, type_id);
    EXPECT_STREQ(r.h.hostname, "h");
    EXPECT_EQ(r.h.data_len, 33u);
    ASSERT_EQ(r.rec, 0);
    EXPECT_EQ(r.log.sec, 1718150400u);
    EXPECT_EQ(r.log.usec, 0u);
    EXPECT_EQ(r.log.pid, 100u);
    EXPECT_EQ(r.log.tid, 101u);
    EXPECT_EQ(r.log.level, 6u);
    EXPECT_STREQ(r.log.tag, "t");
    EXPECT_STREQ(r.log.tid_name, "n");
    EXPECT_STREQ(r.log.file, "f");
    EXPECT_STREQ(r.log.line, "1");
    EXPECT_STREQ(r.log.func, "g");
    EXPECT_STREQ(r.log.msg, "m");
}

} // namespace

TEST(zlx_net_vectors, hand_written_packets_parse)
{
    log_capture quiet;
    bytes a = pkt_clear;
    expect_hand_fields(parse_all(a), 5, 1);
    EXPECT_EQ(a, pkt_clear); /* a clear packet is not touched */

    bytes b = pkt_be;
    expect_hand_fields(parse_all(b), 6, 2);

    /* The enciphered twin is deciphered in place: packet 1 with flags 6. */
    bytes c = hx(pkt_crypt_hex);
    ASSERT_EQ(c.size(), 78u);
    expect_hand_fields(parse_all(c), 5, 1);
    bytes want = pkt_clear;
    want[3] = 0x06;
    want[77] = 0xdc;
    EXPECT_EQ(c, want);
}

TEST(zlx_net_vectors, finish_and_crypt_give_the_hand_written_bytes)
{
    bytes p(ZLX_NET_BUF_SIZE, 0xEE);
    zlx_net_header_init(p.data(), 5);
    EXPECT_EQ(bytes(p.begin(), p.begin() + 4), bytes({'z', 'l', 'x', 0x02}));
    EXPECT_EQ(p[6], 5);
    EXPECT_EQ(p[7], 0);
    memcpy(p.data() + 8, pkt_clear.data() + 8, 69);
    ASSERT_EQ(zlx_net_finish(p.data(), 77), 78);
    EXPECT_EQ(bytes(p.begin(), p.begin() + 78), pkt_clear);
    EXPECT_EQ(p[78], 0xEE);

    {
        crypt_on on(1);
        bytes q(ZLX_NET_BUF_SIZE, 0);
        zlx_net_header_init(q.data(), 5);
        EXPECT_EQ(q[3], 0x06);
        memcpy(q.data() + 8, pkt_clear.data() + 8, 69);
        ASSERT_EQ(zlx_net_finish(q.data(), 77), 78);
        EXPECT_EQ(bytes(q.begin(), q.begin() + 78), hx(pkt_crypt_hex));
    }

    /* A big-endian head gets its total length big-endian. */
    bytes r(pkt_be.begin(), pkt_be.end() - 1);
    r[4] = r[5] = 0;
    r.resize(100);
    ASSERT_EQ(zlx_net_finish(r.data(), 77), 78);
    EXPECT_EQ(bytes(r.begin(), r.begin() + 78), pkt_be);

    /* The key stream from its first byte, at packet byte 4; magic and
     * flags stay clear; the same call deciphers. */
    bytes z(20, 0);
    zlx_net_crypt(z.data(), 20);
    EXPECT_EQ(z, hx("000000009f9e6f7410461d4f74fbe89680f791a9"));
    zlx_net_crypt(z.data(), 20);
    EXPECT_EQ(z, bytes(20, 0));
}

TEST(zlx_net_vectors, builder_gives_the_hand_written_bytes)
{
    app_identity id("h");
    const bytes rec(pkt_clear.begin() + 44, pkt_clear.end() - 1);
    ASSERT_EQ(rec.size(), 33u);
    for (uint16_t type_id : {0, 1}) {
        bytes p(ZLX_NET_BUF_SIZE, 0xEE);
        ASSERT_EQ(zlx_build_net_log(p.data(), type_id, rec.data(), 33), 78);
        EXPECT_EQ(bytes(p.begin(), p.begin() + 78), pkt_clear);
    }
    crypt_on on(1);
    bytes q(ZLX_NET_BUF_SIZE);
    ASSERT_EQ(zlx_build_net_log(q.data(), 1, rec.data(), 33), 78);
    EXPECT_EQ(bytes(q.begin(), q.begin() + 78), hx(pkt_crypt_hex));
}

TEST(zlx_net_build, round_trip_every_record_type)
{
    const char *host = "build.host";
    app_identity id(host, 0x0123456789abcdefull, 1717000000, 1718000000);
    char label[256];
    os_thread_name_get(label, sizeof(label));

    for (int crypt = 0; crypt < 2; crypt++) {
        for (int klog = 0; klog < 2; klog++) {
            crypt_on on(crypt);
            uint8_t rec[ZLX_KLOG_REC_MAX];
            int64_t before = time(NULL);
            int n = klog ? zlx_build_klog(rec, LOG2_WARN | LOG2_F_ZLX, "tg", "src/a.c", 42, "fn", "hello")
                         : zlx_build_log(rec, LOG2_WARN | LOG2_F_ZLX, "tg", "src/a.c", 42, "fn", "hello");
            size_t strs = 3 + strlen(label) + 1 + 8 + 3 + 3 + 6;
            ASSERT_EQ(n, (int)((klog ? 24 : 21) + strs));

            /* Type 4 is a kernel-log record read with the type-3 layout. */
            for (uint16_t type_id : klog ? std::vector<uint16_t>{3, 4} : std::vector<uint16_t>{0, 1}) {
                bytes pkt(ZLX_NET_BUF_SIZE);
                int len = zlx_build_net_log(pkt.data(), type_id, rec, n);
                ASSERT_EQ(len, (int)(42 + strlen(host) + 1 + n + 1));
                pkt.resize(len);
                EXPECT_EQ(pkt[3], crypt ? 0x06 : 0x02);
                parsed r = parse_all(pkt);
                ASSERT_EQ(r.type, 5);
                ASSERT_EQ(r.net, 0);
                ASSERT_EQ(r.rec, 0);
                EXPECT_EQ(r.h.sid, 0x0123456789abcdefull);
                EXPECT_EQ(r.h.ver_id, 0x01020806u);
                EXPECT_EQ(r.h.os_id, 2u);
                EXPECT_EQ(r.h.arch_id, 10u);
                EXPECT_EQ(r.h.app_id, 0u);
                EXPECT_EQ(r.h.type_id, type_id ? type_id : 1);
                EXPECT_EQ(r.h.bid, 1717000000u);
                EXPECT_EQ(r.h.stime, 1718000000u);
                EXPECT_STREQ(r.h.hostname, host);
                EXPECT_EQ(r.h.data_len, (uint32_t)n);

                const zlx_log_rec *l = &r.log;
                zlx_log_rec k{};
                if (klog) {
                    EXPECT_EQ(r.klog.cpu_num, 1u);
                    EXPECT_EQ(r.klog.irql, 2u);
                    k = {r.klog.sec, r.klog.usec, r.klog.pid, r.klog.tid, r.klog.level,
                         r.klog.tag, r.klog.tid_name, r.klog.file, r.klog.line, r.klog.func,
                         r.klog.msg};
                    l = &k;
                }
                EXPECT_GE((int64_t)l->sec, before);
                EXPECT_LE((int64_t)l->sec, before + 2);
                EXPECT_LT(l->usec, 1000000u);
                EXPECT_EQ(l->pid, (uint32_t)getpid());
                EXPECT_EQ(l->tid, os_gettid());
                EXPECT_EQ(l->level, LOG2_WARN);
                EXPECT_STREQ(l->tag, "tg");
                EXPECT_STREQ(l->tid_name, label);
                EXPECT_STREQ(l->file, "src/a.c");
                EXPECT_STREQ(l->line, "42");
                EXPECT_STREQ(l->func, "fn");
                EXPECT_STREQ(l->msg, "hello");
            }
        }
    }
}

TEST(zlx_net_build, round_trip_both_byte_orders)
{
    log_capture quiet;
    log_fields f{0x0102030405060708ull, 123456, 4242, 4343, 0x0a0b, 2, 7,
                 {"tag", "main_1a2b_4343", "x.cpp", "9", "f", "a message"}};
    struct {
        bool be;
        uint16_t type_id;
        bool klog;
    } cases[] = {{false, 1, false}, {true, 2, false}, {false, 3, true},
                 {true, 3, true},   {false, 4, true}, {true, 4, true}};
    for (const auto &c : cases) {
        for (int crypt = 0; crypt < 2; crypt++) {
            bytes rec = make_rec(f, c.klog, c.type_id == 2);
            bytes pkt = make_packet(c.be, crypt, c.type_id, "some.host", rec);
            parsed r = parse_all(pkt);
            SCOPED_TRACE(std::to_string(c.type_id) + (c.be ? " be" : " le") + (crypt ? " crypt" : ""));
            EXPECT_EQ(r.type, c.be ? 6 : 5);
            ASSERT_EQ(r.net, 0);
            ASSERT_EQ(r.rec, 0);
            EXPECT_EQ(r.h.sid, 0x1112131415161718ull);
            EXPECT_EQ(r.h.bid, 1700000000u);
            EXPECT_EQ(r.h.stime, 1700000100u);
            EXPECT_EQ(r.h.app_id, 7u);
            EXPECT_EQ(r.h.type_id, c.type_id);
            EXPECT_STREQ(r.h.hostname, "some.host");
            EXPECT_EQ(r.h.data_len, rec.size());
            if (c.klog) {
                EXPECT_EQ(r.klog.sec, f.sec);
                EXPECT_EQ(r.klog.usec, f.usec);
                EXPECT_EQ(r.klog.cpu_num, f.cpu_num);
                EXPECT_EQ(r.klog.irql, f.irql);
                EXPECT_EQ(r.klog.level, f.level);
                EXPECT_STREQ(r.klog.tid_name, "main_1a2b_4343");
                EXPECT_STREQ(r.klog.msg, "a message");
            } else {
                EXPECT_EQ(r.log.sec, f.sec);
                EXPECT_EQ(r.log.pid, f.pid);
                EXPECT_EQ(r.log.tid, f.tid);
                EXPECT_EQ(r.log.level, f.level);
                EXPECT_STREQ(r.log.file, "x.cpp");
                EXPECT_STREQ(r.log.msg, "a message");
            }
        }
    }
}

TEST(zlx_net_build, record_limits)
{
    std::string big(2000, 'M');
    uint8_t rec[ZLX_KLOG_REC_MAX];
    char label[256];
    os_thread_name_get(label, sizeof(label));
    layout_ptr l1(1), l3(3);

    /* A long message is cut: the record fills its 1470 bytes and ends in NUL. */
    memset(rec, 0xEE, sizeof(rec));
    ASSERT_EQ(zlx_build_log(rec, 6, "t", "f", 1, "g", big.c_str()), ZLX_LOG_REC_MAX);
    EXPECT_EQ(rec[ZLX_LOG_REC_MAX - 1], 0);
    zlx_log_rec out;
    ASSERT_EQ(zlx_parse_log(rec, ZLX_LOG_REC_MAX, l1, &out), 0);
    EXPECT_STREQ(out.tag, "t");
    EXPECT_STREQ(out.func, "g");
    EXPECT_EQ(strlen(out.msg), (size_t)(1449 - 2 - strlen(label) - 1 - 2 - 2 - 2 - 1));
    EXPECT_EQ(std::string(out.msg), big.substr(0, strlen(out.msg)));

    ASSERT_EQ(zlx_build_klog(rec, 6, "t", "f", 1, "g", big.c_str()), ZLX_KLOG_REC_MAX);
    EXPECT_EQ(rec[ZLX_KLOG_REC_MAX - 1], 0);

    /* A long tag is cut and the strings after it are dropped. */
    ASSERT_EQ(zlx_build_log(rec, 6, big.c_str(), "f", 1, "g", "m"), ZLX_LOG_REC_MAX);
    ASSERT_EQ(zlx_parse_log(rec, ZLX_LOG_REC_MAX, l1, &out), 0);
    EXPECT_EQ(strlen(out.tag), 1448u);
    for (const char *s : {out.tid_name, out.file, out.line, out.func, out.msg})
        EXPECT_STREQ(s, "");

    /* Strings that fill the area exactly. */
    std::string fill(1449 - 2 - (strlen(label) + 1) - 2 - 2 - 2 - 1, 'x');
    ASSERT_EQ(zlx_build_log(rec, 6, "t", "f", 1, "g", fill.c_str()), ZLX_LOG_REC_MAX);
    ASSERT_EQ(zlx_parse_log(rec, ZLX_LOG_REC_MAX, l1, &out), 0);
    EXPECT_EQ(std::string(out.msg), fill);

    /* NULL strings are empty; the level is the level word's low byte. */
    int n = zlx_build_klog(rec, 0x1207, NULL, NULL, -5, NULL, NULL);
    ASSERT_EQ(n, (int)(24 + 1 + strlen(label) + 1 + 1 + 3 + 1 + 1));
    zlx_klog_rec k;
    ASSERT_EQ(zlx_parse_klog(rec, n, l3, &k), 0);
    EXPECT_EQ(k.level, 7u);
    EXPECT_STREQ(k.tag, "");
    EXPECT_STREQ(k.line, "-5");
}

TEST(zlx_net_build, packet_limits)
{
    log_capture quiet;
    layout_ptr net(5);
    zlx_net_header h;

    /* With an empty host name the record may take 1428 bytes: the packet is
     * then 1472 bytes long. */
    for (const char *host : {"", "h", "a-rather-long-host-name.example"}) {
        app_identity id(host);
        size_t room = ZLX_NET_BODY_MAX - (strlen(host) + 1);
        SCOPED_TRACE(host);
        bytes rec(room, 'r');
        rec.back() = 0;
        bytes pkt(ZLX_NET_BUF_SIZE);
        ASSERT_EQ(zlx_build_net_log(pkt.data(), 1, rec.data(), (int)rec.size()), ZLX_PACKET_MAX);
        pkt.resize(ZLX_PACKET_MAX);
        ASSERT_EQ(zlx_parse_net_type(pkt.data(), (int)pkt.size()), 5);
        ASSERT_EQ(zlx_parse_net_log(pkt.data(), (int)pkt.size(), net, &h), 0);
        EXPECT_STREQ(h.hostname, host);
        EXPECT_EQ(h.data_len, room);
        EXPECT_EQ(bytes(h.data, h.data + h.data_len), rec);

        /* A longer record is cut to fit, its last byte made a NUL, rather
         * than the whole line being lost. */
        for (size_t extra : {1, 2, 100}) {
            bytes longer(room + extra, 'r');
            longer.back() = 0;
            bytes p2(ZLX_NET_BUF_SIZE + 8, 0xEE);
            ASSERT_EQ(zlx_build_net_log(p2.data(), 1, longer.data(), (int)longer.size()),
                      ZLX_PACKET_MAX);
            EXPECT_EQ(p2[ZLX_PACKET_MAX], 0xEE) << "nothing written behind the packet";
            p2.resize(ZLX_PACKET_MAX);
            ASSERT_EQ(zlx_parse_net_type(p2.data(), (int)p2.size()), 5);
            ASSERT_EQ(zlx_parse_net_log(p2.data(), (int)p2.size(), net, &h), 0);
            EXPECT_EQ(h.data_len, room);
            EXPECT_EQ(h.data[room - 1], 0);
            EXPECT_EQ(bytes(h.data, h.data + room - 1), bytes(longer.begin(), longer.begin() + room - 1));
        }
    }

    /* A host name is sent with at most 127 characters. */
    {
        app_identity id("");
        memset(g_app.hostname, 'x', sizeof(g_app.hostname)); /* no NUL at all */
        uint8_t r[ZLX_LOG_REC_MAX];
        int n = zlx_build_log(r, 6, "t", "f", 1, "g", "m");
        bytes pkt(ZLX_NET_BUF_SIZE);
        int len = zlx_build_net_log(pkt.data(), 1, r, n);
        ASSERT_EQ(len, 42 + 128 + n + 1);
        pkt.resize(len);
        ASSERT_EQ(zlx_parse_net_type(pkt.data(), len), 5);
        ASSERT_EQ(zlx_parse_net_log(pkt.data(), len, net, &h), 0);
        EXPECT_EQ(std::string(h.hostname), std::string(127, 'x'));
    }

    /* A full-size log line travels with its message shortened. */
    app_identity id("h");
    std::string big(2000, 'M');
    uint8_t r[ZLX_LOG_REC_MAX];
    int n = zlx_build_log(r, 6, "t", "f", 1, "g", big.c_str());
    bytes p3(ZLX_NET_BUF_SIZE);
    int len = zlx_build_net_log(p3.data(), 0, r, n);
    ASSERT_EQ(len, ZLX_PACKET_MAX);
    p3.resize(len);
    parsed pr = parse_all(p3);
    ASSERT_EQ(pr.rec, 0);
    EXPECT_STREQ(pr.log.tag, "t");
    EXPECT_GT(strlen(pr.log.msg), 1200u);
    EXPECT_EQ(std::string(pr.log.msg), big.substr(0, strlen(pr.log.msg)));

    /* zlx_net_finish: with a check byte at most 1471 bytes before it. */
    bytes q(ZLX_NET_BUF_SIZE + 8, 0);
    zlx_net_header_init(q.data(), 5);
    EXPECT_EQ(zlx_net_finish(q.data(), 1471), 1472);
    EXPECT_EQ(zlx_net_finish(q.data(), 1472), -1);
    EXPECT_EQ(zlx_net_finish(q.data(), 7), -1);
    q[3] = 0; /* no check byte: the total is the length */
    EXPECT_EQ(zlx_net_finish(q.data(), 1472), 1472);
    EXPECT_EQ(q[4] | q[5] << 8, 1472);
    EXPECT_EQ(zlx_build_net_log(NULL, 1, r, 10), -1);
    EXPECT_EQ(zlx_build_net_log(q.data(), 1, r, -1), -1);
}

TEST(zlx_net_refuse, checks_in_order_with_their_lines)
{
    dbg_capture cap;
    auto refused = [](bytes p, const std::string &line) {
        log_capture::clear();
        EXPECT_EQ(zlx_parse_net_type(p.data(), (int)p.size()), -1) << line;
        EXPECT_TRUE(dbg_capture::only(line)) << line << " got: " << log_capture::text();
        return p;
    };

    refused(bytes(pkt_clear.begin(), pkt_clear.begin() + 15), "len=15 error: len<16 \n");
    refused(bytes(pkt_clear.begin(), pkt_clear.begin() + 1), "len=1 error: len<16 \n");
    EXPECT_EQ(zlx_parse_net_type(NULL, 100), -1);
    EXPECT_EQ(zlx_parse_net_type(NULL, 0), -1);

    bytes m = pkt_clear;
    m[2] = 'X';
    refused(m, "magic 0x7a-0x6c-0x58 error\n");

    /* Version 1 is refused before deciphering or the check byte. */
    bytes v = hx(pkt_crypt_hex);
    v[3] = 0x16;
    bytes after = refused(v, "ver=1 not supportd\n");
    EXPECT_EQ(after, v);
    m = pkt_clear;
    m[3] = 0x12;
    refused(m, "ver=1 not supportd\n");
    m[3] = 0xF2;
    refused(m, "ver=15 not supportd\n");

    m = pkt_clear;
    m[60] ^= 0x01;
    refused(m, "crc check failed\n");

    /* The total length, with a check byte that fits the change. */
    m = pkt_clear;
    m[4] = 79;
    m[77] = hash_crc8(m.data() + 3, 74, 0);
    refused(m, "len=78 dlen=79 endian=0 error: len!=dlen\n");
    bytes b = pkt_be;
    b[4] = 0x4e; /* big-endian head, length written little-endian */
    b[5] = 0x00;
    b[77] = hash_crc8(b.data() + 3, 74, 0);
    refused(b, "len=78 dlen=19968 endian=1 error: len!=dlen\n");

    /* A datagram longer than its total length. */
    m = pkt_clear;
    m[3] = 0;
    m.push_back(0);
    refused(m, "len=79 dlen=78 endian=0 error: len!=dlen\n");
}

TEST(zlx_net_refuse, every_changed_bit_fails_the_check_byte)
{
    dbg_capture cap;
    for (int enc = 0; enc < 2; enc++) {
        const bytes base = enc ? hx(pkt_crypt_hex) : pkt_clear;
        for (size_t i = 3; i < base.size(); i++) {
            for (int bit = 0; bit < 8; bit++) {
                /* Flag bit 1 turns the check off, and bits 4-7 are the
                 * version, refused before the check. */
                if (i == 3 && (bit == 1 || bit >= 4))
                    continue;
                bytes p = base;
                p[i] ^= (uint8_t)(1 << bit);
                log_capture::clear();
                ASSERT_EQ(zlx_parse_net_type(p.data(), (int)p.size()), -1) << i << ":" << bit;
                EXPECT_TRUE(dbg_capture::only("crc check failed\n")) << i << ":" << bit;
            }
        }
    }
}

TEST(zlx_net_hostile, short_and_unterminated_packets)
{
    log_capture quiet;
    layout_ptr net(5), l1(1), l3(3);
    zlx_net_header h;

    /* The smallest datagram the check accepts has no room for a header. */
    bytes bare = hx("7a6c780010000500" "0000000000000000");
    ASSERT_EQ(zlx_parse_net_type(bare.data(), (int)bare.size()), 5);
    EXPECT_EQ(zlx_parse_net_log(bare.data(), (int)bare.size(), net, &h), -1);

    struct {
        const char *what;
        std::string host;
        bytes rec;
        int ok;
    } cases[] = {
        {"host name and record", "h", {1, 2, 0}, 0},
        {"host name with no record", "h", {}, -1},
        {"empty host name, no record", "", {}, -1},
        {"record without a NUL", "h", {1, 2, 3}, -1},
    };
    for (const auto &c : cases) {
        bytes p = make_packet(false, false, 1, c.host, c.rec);
        ASSERT_EQ(zlx_parse_net_type(p.data(), (int)p.size()), 5) << c.what;
        EXPECT_EQ(zlx_parse_net_log(p.data(), (int)p.size(), net, &h), c.ok) << c.what;
    }

    /* A host name that runs into the check byte. */
    bytes p(42, 0);
    memcpy(p.data(), "zlx\x02", 4);
    p[6] = 5;
    p.insert(p.end(), {'a', 'b', 'c', 0});
    ASSERT_EQ(zlx_net_finish(p.data(), (int)p.size() - 1), (int)p.size());
    ASSERT_EQ(zlx_parse_net_type(p.data(), (int)p.size()), 5);
    EXPECT_EQ(zlx_parse_net_log(p.data(), (int)p.size(), net, &h), -1);

    /* Lengths below the header, or negative. */
    EXPECT_EQ(zlx_parse_net_log(pkt_clear.data(), -5, net, &h), -1);
    EXPECT_EQ(zlx_parse_net_log(pkt_clear.data(), 41, net, &h), -1);

    /* Records: shorter than the fixed part, last string without its NUL,
     * strings missing at the end. */
    zlx_log_rec out;
    zlx_klog_rec kout;
    const uint8_t *rec = pkt_clear.data() + 44; /* 33 bytes */
    EXPECT_EQ(zlx_parse_log(rec, 33, l1, &out), 0);
    EXPECT_EQ(zlx_parse_log(rec, 20, l1, &out), -1);
    EXPECT_EQ(zlx_parse_log(rec, -1, l1, &out), -1);
    EXPECT_EQ(zlx_parse_log(rec, 32, l1, &out), -1);
    EXPECT_EQ(zlx_parse_klog(rec, 23, l3, &kout), -1);
    ASSERT_EQ(zlx_parse_log(rec, 21, l1, &out), 0);
    EXPECT_EQ(out.level, 6u);
    EXPECT_STREQ(out.tag, "");
    EXPECT_STREQ(out.msg, "");
    ASSERT_EQ(zlx_parse_log(rec, 27, l1, &out), 0);
    EXPECT_STREQ(out.file, "f");
    EXPECT_STREQ(out.line, "");
    EXPECT_STREQ(out.msg, "");

    /* A layout of another record kind is refused. */
    EXPECT_EQ(zlx_parse_log(rec, 33, l3, &out), -1);
    EXPECT_EQ(zlx_parse_klog(rec, 33, l1, &kout), -1);
    EXPECT_EQ(zlx_parse_net_log(pkt_clear.data(), 78, l1, &h), -1);
    EXPECT_EQ(zlx_parse_log(rec, 33, NULL, &out), -1);
}

TEST(zlx_net_hostile, every_cut_of_every_vector)
{
    log_capture quiet;
    /* Each prefix in a buffer of exactly its size: the sanitizer build
     * catches any read behind it. */
    const bytes vectors[] = {pkt_clear, pkt_be, hx(pkt_crypt_hex)};
    for (const bytes &v : vectors) {
        for (size_t n = 0; n <= v.size(); n++) {
            bytes p(v.begin(), v.begin() + n);
            parsed r = parse_all(p);
            EXPECT_EQ(r.rec == 0, n == v.size()) << n;
        }
    }

    /* Every cut of packet 1's body made into a well-formed packet: the
     * check accepts it, and the readers refuse it or give fields inside it. */
    const bytes body(pkt_clear.begin() + 8, pkt_clear.end() - 1);
    for (size_t n = 8; n <= body.size(); n++) {
        bytes p(pkt_clear.begin(), pkt_clear.begin() + 8);
        p.insert(p.end(), body.begin(), body.begin() + n);
        p.push_back(0);
        ASSERT_EQ(zlx_net_finish(p.data(), (int)p.size() - 1), (int)p.size());
        parsed r = parse_all(p);
        ASSERT_EQ(r.type, 5) << n;
        /* Header, host name and at least one record byte are needed. */
        EXPECT_EQ(r.net == 0, n >= 37) << n;
        if (r.net != 0)
            continue;
        EXPECT_EQ(r.h.data_len, n - 36) << n;
        /* Whole records, and records cut right behind one of their NULs. */
        bool whole = n - 36 >= 21 && (n - 36 == 21 || body[n - 1] == 0);
        EXPECT_EQ(r.rec == 0, whole) << n;
        if (r.rec != 0)
            continue;
        for (const char *s : {r.log.tag, r.log.tid_name, r.log.file, r.log.line, r.log.func, r.log.msg}) {
            bool inside = s >= (const char *)p.data() && s < (const char *)p.data() + p.size();
            EXPECT_TRUE(s[0] == '\0' || inside) << n;
        }
    }
}

TEST(zlx_net_build, several_threads_build_and_read_at_once)
{
    crypt_on on(1);
    std::atomic<int> bad{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([&, t] {
            layout_ptr net(5), l1(1);
            std::string msg = "thread " + std::to_string(t);
            for (int i = 0; i < 300; i++) {
                uint8_t rec[ZLX_LOG_REC_MAX];
                bytes p(ZLX_NET_BUF_SIZE);
                int n = zlx_build_log(rec, 6, "t", "f", i, "g", msg.c_str());
                int len = zlx_build_net_log(p.data(), 1, rec, n);
                zlx_net_header h;
                zlx_log_rec out;
                if (len < 0 || zlx_parse_net_type(p.data(), len) != 5 ||
                    zlx_parse_net_log(p.data(), len, net, &h) != 0 ||
                    zlx_parse_log(h.data, (int)h.data_len, l1, &out) != 0 || msg != out.msg ||
                    std::to_string(i) != out.line)
                    bad++;
            }
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(zlx_net_ids, names_of_ids)
{
    struct {
        const char *(*fn)(const char *);
        const char *text;
        const char *want;
    } cases[] = {
        {zlx_os_id_2_name, "2", "linux"},        {zlx_os_id_2_name, "1", "windows"},
        {zlx_os_id_2_name, "5", "freebsd"},      {zlx_os_id_2_name, "0", "unkown(0)"},
        {zlx_arch_id_2_name, "10", "arm64"},     {zlx_arch_id_2_name, "2", "x64"},
        {zlx_arch_id_2_name, "25", "loongarch64"}, {zlx_arch_id_2_name, "3", "unkown(3)"},
        {zlx_arch_id_2_name, " +12abc", "armv4tl"}, {zlx_arch_id_2_name, "-1", "unkown(-1)"},
        {zlx_arch_id_2_name, "x", "unkown(0)"},  {zlx_app_id_2_name, "3", "app3"},
        {zlx_app_id_2_name, "0", "unkown(0)"},   {zlx_app_id_2_name, "11", "unkown(11)"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.fn(c.text), c.want) << c.text;

    EXPECT_EQ(zlx_app_name_2_id("app10"), 10);
    EXPECT_EQ(zlx_app_name_2_id("app1"), 1);
    EXPECT_EQ(zlx_app_name_2_id("zlxd"), 0);
    EXPECT_EQ(zlx_app_name_2_id(""), 0);
    EXPECT_EQ(zlx_app_name_2_id(NULL), 0);
    EXPECT_EQ(zlx_app_name_2_id("APP1"), 0);
}
