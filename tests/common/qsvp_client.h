/* qsvp_client.h -- test helper: a small qsvp client written from the wire
 * format alone (it shares no code with the server): frames, blobmsg
 * fields, the login exchanges and LZ4 unpacking of answers.
 *
 * Frame: "QVT", version, be16 code, be16 sequence, then one blob attribute
 * (be32 header: bit 31 extended, bits 30-24 id, bits 23-0 raw length =
 * 4 + payload; padded with zeros to 4). A blobmsg field is an extended
 * attribute whose id is its type, its payload a be16 name length, the
 * name, a NUL, zeros to 4, then the value (integers big-endian, strings
 * with their NUL).
 *
 *   qsvp::client c;
 *   ASSERT_TRUE(c.connect(port));
 *   qsvp::reply r;
 *   ASSERT_EQ(c.call(1, qsvp::body().str("user", "u").str("passwd", "p"), r), 1);
 *   EXPECT_EQ(r.i32("errno"), 0);
 */
#ifndef TESTS_COMMON_QSVP_CLIENT_H
#define TESTS_COMMON_QSVP_CLIENT_H

#include <arpa/inet.h>
#include <errno.h>
#include <lz4.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libpal/hash/sha1.h"
#include "common/free_port.h"

namespace qsvp {

/* blobmsg types. */
enum { T_UNSPEC = 0, T_ARRAY = 1, T_TABLE = 2, T_BINARY = 3, T_STRING = 4, T_INT64 = 5,
       T_INT32 = 6, T_INT16 = 7, T_INT8 = 8 };

/* Command codes. */
enum { C_INIT = 1, C_EXIT = 2, C_OPEN = 3, C_CLOSE = 4, C_IOCTL = 5, C_INIT2 = 6, C_INIT3 = 7 };

using bytes = std::vector<uint8_t>;

inline void put16(bytes &b, uint16_t v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
inline void put32(bytes &b, uint32_t v)
{
    put16(b, (uint16_t)(v >> 16));
    put16(b, (uint16_t)v);
}
inline uint16_t get16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}
inline uint32_t get32(const uint8_t *p)
{
    return ((uint32_t)get16(p) << 16) | get16(p + 2);
}
inline void pad4(bytes &b)
{
    while (b.size() % 4)
        b.push_back(0);
}

/* One field of a message. */
struct field {
    std::string name;
    int type = 0;
    bool extended = false;
    bytes value;

    int32_t i32() const { return value.size() == 4 ? (int32_t)get32(value.data()) : 0; }
    int64_t i64() const
    {
        return value.size() == 8
                   ? (int64_t)(((uint64_t)get32(value.data()) << 32) | get32(value.data() + 4))
                   : 0;
    }
    /* The string value without its NUL ("" when it has none). */
    std::string str() const
    {
        if (value.empty() || value.back() != 0)
            return "";
        return std::string((const char *)value.data(), value.size() - 1);
    }
    bool has_nul() const { return !value.empty() && value.back() == 0; }
};

/* Builds the fields of a request body (a blobmsg table). */
class body {
public:
    body &field(const std::string &name, int type, const void *data, size_t len)
    {
        bytes a;
        put32(a, 0); /* header, filled below */
        put16(a, (uint16_t)name.size());
        a.insert(a.end(), name.begin(), name.end());
        a.push_back(0);
        pad4(a);
        a.insert(a.end(), (const uint8_t *)data, (const uint8_t *)data + len);
        uint32_t raw = (uint32_t)a.size();
        uint32_t word = 0x80000000u | ((uint32_t)type << 24) | (raw & 0xffffffu);
        a[0] = (uint8_t)(word >> 24);
        a[1] = (uint8_t)(word >> 16);
        a[2] = (uint8_t)(word >> 8);
        a[3] = (uint8_t)word;
        pad4(a);
        payload_.insert(payload_.end(), a.begin(), a.end());
        return *this;
    }
    body &str(const std::string &name, const std::string &v)
    {
        return field(name, T_STRING, v.c_str(), v.size() + 1);
    }
    body &i32(const std::string &name, int32_t v)
    {
        bytes b;
        put32(b, (uint32_t)v);
        return field(name, T_INT32, b.data(), 4);
    }
    body &i64(const std::string &name, int64_t v)
    {
        bytes b;
        put32(b, (uint32_t)((uint64_t)v >> 32));
        put32(b, (uint32_t)v);
        return field(name, T_INT64, b.data(), 8);
    }
    body &bin(const std::string &name, const bytes &v)
    {
        return field(name, T_BINARY, v.data(), v.size());
    }
    /* The top-level attribute (id, not extended) holding the fields. */
    bytes attr(int id = 0) const
    {
        uint32_t word = ((uint32_t)id << 24) | (uint32_t)(4 + payload_.size());
        const uint8_t head[4] = {(uint8_t)(word >> 24), (uint8_t)(word >> 16), (uint8_t)(word >> 8),
                                 (uint8_t)word};
        bytes a;
        a.reserve(sizeof(head) + payload_.size() + 3);
        a.insert(a.end(), head, head + sizeof(head));
        a.insert(a.end(), payload_.begin(), payload_.end());
        pad4(a);
        return a;
    }

private:
    bytes payload_;
};

/* A whole frame: head and attribute (any bytes). */
inline bytes frame(uint16_t code, const bytes &attr, uint16_t seq = 1, const char *magic = "QVT",
                   uint8_t ver = 1)
{
    /* The head in one piece: growing a 3-byte vector byte by byte makes
     * GCC 12 warn (falsely) about the copy when it reallocates. */
    const uint8_t head[8] = {(uint8_t)magic[0], (uint8_t)magic[1], (uint8_t)magic[2], ver,
                             (uint8_t)(code >> 8), (uint8_t)code, (uint8_t)(seq >> 8), (uint8_t)seq};
    bytes f;
    f.reserve(sizeof(head) + attr.size());
    f.insert(f.end(), head, head + sizeof(head));
    f.insert(f.end(), attr.begin(), attr.end());
    return f;
}

/* Parses a sequence of blobmsg fields; stops at the first malformed one. */
inline std::vector<field> parse_fields(const uint8_t *p, size_t len)
{
    std::vector<field> out;
    while (len >= 4) {
        uint32_t word = get32(p);
        uint32_t raw = word & 0xffffffu;
        size_t padded = (raw + 3) & ~3u;
        if (raw < 4 || padded > len)
            break;
        field f;
        f.extended = (word & 0x80000000u) != 0;
        f.type = (int)((word >> 24) & 0x7f);
        size_t off = 4;
        if (f.extended) {
            if (raw < 6)
                break;
            uint16_t nl = get16(p + 4);
            size_t hdr = (2 + nl + 1 + 3) & ~(size_t)3;
            if (4 + hdr > raw)
                break;
            f.name.assign((const char *)p + 6, nl);
            off = 4 + hdr;
        }
        f.value.assign(p + off, p + raw);
        out.push_back(f);
        p += padded;
        len -= padded;
    }
    return out;
}

/* A received frame. */
struct reply {
    uint8_t magic[3] = {0, 0, 0};
    uint8_t ver = 0;
    uint16_t code = 0;
    uint16_t seq = 0;
    uint8_t id = 0;        /* top-level attribute */
    bool extended = false;
    uint32_t raw_len = 0;
    bytes attr;            /* the top-level attribute as received, padding included */
    std::vector<field> fields;

    const field *get(const std::string &name) const
    {
        for (const auto &f : fields)
            if (f.name == name)
                return &f;
        return nullptr;
    }
    int32_t i32(const std::string &name) const
    {
        const field *f = get(name);
        return f ? f->i32() : -99999;
    }
    int64_t i64(const std::string &name) const
    {
        const field *f = get(name);
        return f ? f->i64() : -99999;
    }
    std::string str(const std::string &name) const
    {
        const field *f = get(name);
        return f ? f->str() : "<missing>";
    }
    /* "name:type" of every field, in order. */
    std::string layout() const
    {
        std::string s;
        for (const auto &f : fields)
            s += (s.empty() ? "" : ",") + f.name + ":" + std::to_string(f.type);
        return s;
    }
};

inline int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The login key of user, password and certificate: lower-case hex of
 * SHA-1("KOVRA" + user + password + certificate). */
inline std::string login_key(const std::string &user, const std::string &pwd,
                             const std::string &cert)
{
    std::string text = "KOVRA" + user + pwd + cert;
    uint8_t d[HASH_SHA1_SIZE];
    hash_sha1(text.data(), (uint32_t)text.size(), d);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

/* LZ4 block data unpacked to exactly expected bytes; false otherwise. */
inline bool lz4_unpack(const bytes &packed, size_t expected, bytes &out)
{
    out.assign(expected + 1, 0);
    int n = LZ4_decompress_safe((const char *)packed.data(), (char *)out.data(),
                                (int)packed.size(), (int)out.size());
    if (n != (int)expected)
        return false;
    out.resize(expected);
    return true;
}

/* A loopback TCP port that was free a moment ago. */
inline int free_port() { return free_tcp_port(); }

/* One connection to a qsvp server. */
class client {
public:
    client() = default;
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    ~client() { disconnect(); }

    /* Connects to 127.0.0.1:port, retrying for up to timeout_ms while the
     * server is not listening yet. */
    bool connect(int port, int timeout_ms = 5000)
    {
        disconnect();
        int64_t end = now_ms() + timeout_ms;
        for (;;) {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons((uint16_t)port);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd_ >= 0 && ::connect(fd_, (struct sockaddr *)&sa, sizeof(sa)) == 0)
                return true;
            disconnect();
            if (now_ms() >= end)
                return false;
            usleep(20000);
        }
    }
    void disconnect()
    {
        if (fd_ >= 0) {
            record();
            close(fd_);
        }
        fd_ = -1;
        sent_.clear();
    }
    int fd() const { return fd_; }

    bool send_raw(const bytes &b)
    {
        sent_.insert(sent_.end(), b.begin(), b.end());
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            off += (size_t)n;
        }
        return true;
    }
    bool send(uint16_t code, const body &b, uint16_t seq = 1)
    {
        return send_raw(frame(code, b.attr(), seq));
    }

    /* Reads one frame: 1 with r filled, 0 when nothing came within
     * timeout_ms, -1 when the connection ended or the frame is broken. */
    int read(reply &r, int timeout_ms = 5000)
    {
        uint8_t head[12];
        int got = read_all(head, sizeof(head), timeout_ms);
        if (got <= 0)
            return got;
        memcpy(r.magic, head, 3);
        r.ver = head[3];
        r.code = get16(head + 4);
        r.seq = get16(head + 6);
        uint32_t word = get32(head + 8);
        r.extended = (word & 0x80000000u) != 0;
        r.id = (uint8_t)((word >> 24) & 0x7f);
        r.raw_len = word & 0xffffffu;
        if (r.raw_len < 4)
            return -1;
        size_t padded = (r.raw_len + 3) & ~3u;
        bytes rest(padded - 4);
        if (!rest.empty() && read_all(rest.data(), rest.size(), timeout_ms) != 1)
            return -1;
        r.attr.assign(head + 8, head + 12);
        r.attr.insert(r.attr.end(), rest.begin(), rest.end());
        r.fields = parse_fields(rest.data(), r.raw_len - 4);
        return 1;
    }

    /* send, then read. */
    int call(uint16_t code, const body &b, reply &r, int timeout_ms = 5000)
    {
        if (!send(code, b))
            return -1;
        return read(r, timeout_ms);
    }

    /* True when the server closes the connection within timeout_ms
     * without sending anything. */
    bool closed_silently(int timeout_ms = 5000)
    {
        uint8_t b;
        int64_t end = now_ms() + timeout_ms;
        for (;;) {
            int left = (int)(end - now_ms());
            if (left <= 0)
                return false;
            struct pollfd pf = {fd_, POLLIN, 0};
            int r = poll(&pf, 1, left);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            ssize_t n = recv(fd_, &b, 1, 0);
            if (n < 0 && errno == EINTR)
                continue;
            return n == 0 || (n < 0 && errno == ECONNRESET);
        }
    }

    /* True when nothing arrives within quiet_ms and the connection stays
     * open. */
    bool silent(int quiet_ms = 300)
    {
        struct pollfd pf = {fd_, POLLIN, 0};
        return poll(&pf, 1, quiet_ms) == 0;
    }

    /* "init" with user and password: the reply's errno, or -99999 without
     * a reply. */
    int login(const std::string &user, const std::string &pwd, reply *out = nullptr,
              int timeout_ms = 5000)
    {
        reply r;
        if (call(C_INIT, body().str("user", user).str("passwd", pwd), r, timeout_ms) != 1)
            return -99999;
        if (out)
            *out = r;
        return r.i32("errno");
    }

    /* "init2" then "init3" with the key computed here: the errno of
     * "init3", or -99999 when a step had no reply or init2 failed. */
    int login_key(const std::string &user, const std::string &pwd, reply *out = nullptr)
    {
        reply r2, r3;
        if (call(C_INIT2, body().str("user", user).i32("ver", 1), r2) != 1 ||
            r2.i32("errno") != 0)
            return -99999;
        std::string key = qsvp::login_key(user, pwd, r2.str("cert"));
        if (call(C_INIT3, body().str("lkey", key), r3) != 1)
            return -99999;
        if (out)
            *out = r3;
        return r3.i32("errno");
    }

private:
    /* With QSVP_RECORD_DIR set, every connection's sent bytes go to a file
     * of their own there (the fuzz targets' seeds are made of them). */
    void record() const
    {
        const char *dir = getenv("QSVP_RECORD_DIR");
        static int count;
        if (!dir || !*dir || sent_.empty())
            return;
        std::string path = std::string(dir) + "/" + std::to_string(getpid()) + "-" +
                           std::to_string(++count) + ".bin";
        FILE *f = fopen(path.c_str(), "wb");
        if (!f)
            return;
        fwrite(sent_.data(), 1, sent_.size(), f);
        fclose(f);
    }

    /* 1 when len bytes came, 0 when none came in time, -1 otherwise. */
    int read_all(uint8_t *buf, size_t len, int timeout_ms)
    {
        size_t off = 0;
        int64_t end = now_ms() + timeout_ms;
        while (off < len) {
            int left = (int)(end - now_ms());
            if (left <= 0)
                return off == 0 ? 0 : -1;
            struct pollfd pf = {fd_, POLLIN, 0};
            int r = poll(&pf, 1, left);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return off == 0 ? 0 : -1;
            ssize_t n = recv(fd_, buf + off, len - off, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return -1;
            off += (size_t)n;
        }
        return 1;
    }

    int fd_ = -1;
    bytes sent_; /* every byte sent on this connection */
};

} // namespace qsvp

#endif
