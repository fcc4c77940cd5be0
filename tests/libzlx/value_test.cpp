/* Tests of value layouts and the record type registry. */
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libzlx/value.h"
#include "libzlx/zlx_type.h"

namespace {

/* A layout freed at the end of the scope. */
struct layout_ptr {
    // Owned: the destructor hands it to zlx_value_exit, so one layout must sit in only one
    // layout_ptr. May be null after a failed open.
    zlx_value *v;
    explicit layout_ptr(zlx_value *p) : v(p) {}
    ~layout_ptr()
    {
        // Exiting NULL logs a failed assertion and returns -1, so a layout that failed to open
        // must not reach that call.
        if (v)
            zlx_value_exit(v);
    }
    zlx_value *operator->() const { return v; }
    operator zlx_value *() const { return v; }
};

/* A log record, little-endian: sec 0x1122334455667788, usec 0x01020304,
 * pid 100, tid 101, level 6, strings "t" "n" "f" "1" "g" "m". */
const uint8_t log_rec[] = {
    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, /* sec */
    0x04, 0x03, 0x02, 0x01,                         /* usec */
    0x64, 0x00, 0x00, 0x00,                         /* pid */
    0x65, 0x00, 0x00, 0x00,                         /* tid */
    0x06,                                           /* level, offset 20 */
    't', 0, 'n', 0, 'f', 0, '1', 0, 'g', 0, 'm', 0, /* strings from 21 */
};

} // namespace

TEST(value_layout, log_layout_fields_and_offsets)
{
    layout_ptr v(zlx_value_init(ZLX_LAYOUT_LOG, ZLX_VALUE_LE));
    ASSERT_NE(v.v, nullptr);
    ASSERT_EQ(zlx_value_get_count(v), 11u);

    // Types here are 0 for one byte, 4 for four, 6 for eight and 20 for a string. Strings have
    // width -1. Only the first string has a fixed offset, 20 + 1 = 21; later ones hold -1 because
    // their place depends on the lengths of the strings before them.
    struct {
        const char *name;
        uint32_t type;
        int32_t width, offset;
    } want[] = {
        {"sec", 6, 8, 0},       {"usec", 4, 4, 8},       {"pid", 4, 4, 12},  {"tid", 4, 4, 16},
        {"level", 0, 1, 20},    {"tag", 20, -1, 21},     {"tid_name", 20, -1, -1},
        {"file", 20, -1, -1},   {"line", 20, -1, -1},    {"func", 20, -1, -1},
        {"msg", 20, -1, -1},
    };
    for (uint32_t i = 0; i < 11; i++) {
        EXPECT_STREQ(zlx_value_get_name(v, i), want[i].name) << i;
        EXPECT_EQ(v->val[i].type, want[i].type) << i;
        EXPECT_EQ(v->val[i].width, want[i].width) << i;
        EXPECT_EQ(v->val[i].offset, want[i].offset) << i;
    }
    // The first string field's index: five numbers, 0 to 4, come before it.
    EXPECT_EQ(v->str_idx, 5u);
    EXPECT_EQ(zlx_value_get_name(v, 11), nullptr);

    /* Numbers at their offsets, strings found by walking the record. */
    const uint32_t len = sizeof(log_rec);
    EXPECT_EQ(zlx_value_get(v, log_rec, len, 0), 0x1122334455667788ull);
    EXPECT_EQ(zlx_value_get_u32(v, log_rec, len, 1), 0x01020304u);
    EXPECT_EQ(zlx_value_get_u32(v, log_rec, len, 2), 100u);
    EXPECT_EQ(zlx_value_get_u32(v, log_rec, len, 3), 101u);
    EXPECT_EQ(zlx_value_get_u8(v, log_rec, len, 4), 6u);
    const char *names[] = {"t", "n", "f", "1", "g", "m"};
    for (uint32_t i = 0; i < 6; i++) {
        const char *s = zlx_value_get_str(v, log_rec, len, 5 + i);
        // Compares addresses, not text: the getter returns a pointer into the record, not a copy.
        // Each string takes two bytes, so "g" (i = 4) starts at 21 + 8 = 29.
        EXPECT_EQ(s, (const char *)log_rec + 21 + 2 * i) << i;
        EXPECT_STREQ(s, names[i]);
    }
    // The untyped getter gives a string field as its address in a 64-bit number; "m" is the sixth
    // string, at 21 + 10 = 31.
    EXPECT_EQ(zlx_value_get(v, log_rec, len, 10), (uint64_t)(uintptr_t)(log_rec + 31));
    /* Reads leave the layout as it was. */
    EXPECT_EQ(v->val[10].offset, -1);
}

TEST(value_layout, net_header_layout_on_a_packet)
{
    /* A packet's bytes from offset 8: the 34-byte header, "host", a record. */
    std::vector<uint8_t> pkt(8 + 34, 0);
    pkt[8] = 0x01;      /* sid */
    pkt[8 + 33] = 0x01; /* type_id high byte (big-endian below) */
    const char host[] = "host";
    // The range of five takes in the NUL of "host"; without it the walk to the next string would
    // run on into the record bytes.
    pkt.insert(pkt.end(), host, host + 5);
    pkt.insert(pkt.end(), {0xAA, 0xBB, 0x00});

    layout_ptr le(zlx_type_open_value(ZLX_TYPE_NET_LOG));
    layout_ptr be(zlx_type_open_value(ZLX_TYPE_NET_LOG_BE));
    ASSERT_NE(le.v, nullptr);
    ASSERT_NE(be.v, nullptr);
    const uint8_t *h = pkt.data() + 8;
    // Lengths count from the pointer passed in, so the 8 skipped bytes are taken off: 34 + 5 + 3 =
    // 42.
    uint32_t len = (uint32_t)pkt.size() - 8;
    EXPECT_EQ(zlx_value_get_count(le), 10u);
    EXPECT_EQ(zlx_value_get_str(le, h, len, 8), (const char *)h + 34);
    EXPECT_STREQ(zlx_value_get_str(le, h, len, 8), "host");
    // The record is read as a last string field that starts behind the host name's NUL: 34 + 5 =
    // 39.
    EXPECT_EQ(zlx_value_get_str(le, h, len, 9), (const char *)h + 39);
    EXPECT_EQ(zlx_value_get_u64(le, h, len, 0), 1u);
    EXPECT_EQ(zlx_value_get_u64(be, h, len, 0), 1ull << 56);
    // Header bytes 32 and 33 are 00 01, which is 1 in big-endian order and 0x100 in little-endian.
    EXPECT_EQ(zlx_value_get_u16(be, h, len, 7), 1u);
    EXPECT_EQ(zlx_value_get_u16(le, h, len, 7), 0x100u);
}

TEST(value_layout, byte_order)
{
    const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    layout_ptr be(zlx_value_init("a-u16", ZLX_VALUE_BE));
    layout_ptr le(zlx_value_init("a-u16", ZLX_VALUE_LE));
    EXPECT_EQ(zlx_value_get_u16(be, b, 2, 0), 0x0102u);
    EXPECT_EQ(zlx_value_get_u16(le, b, 2, 0), 0x0201u);

    layout_ptr be2(zlx_value_init("a-u8,b-u16,c-u32,d-u64", ZLX_VALUE_BE));
    // Fields are packed without padding: a at 0, b at 1, c at 3 and d at 7, 15 bytes in all. The
    // multi-byte fields are therefore unaligned.
    uint8_t r[15] = {0xAA, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(zlx_value_get_u8(be2, r, 15, 0), 0xAAu);
    EXPECT_EQ(zlx_value_get_u16(be2, r, 15, 1), 0x0102u);
    EXPECT_EQ(zlx_value_get_u32(be2, r, 15, 2), 0x01020304u);
    EXPECT_EQ(zlx_value_get_u64(be2, r, 15, 3), 0x0102030405060708ull);
    /* Getters cut to their width. */
    EXPECT_EQ(zlx_value_get_u8(be2, r, 15, 3), 0x08u);
}

TEST(value_layout, text_errors)
{
    log_capture cap;
    // The second line expected for each case is logged at dbg level, so the level has to let it
    // through.
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
    // A type that is not known is reported by the type alone. An item without a dash is reported
    // with the whole text, and a trailing comma counts as starting one more, empty item.
    struct {
        const char *text;
        const char *line;
    } cases[] = {
        {"a-u8,b-x", "type=[x] error\n"},
        {"nodash,b-u8", "buf=[nodash] info=[nodash,b-u8] error\n"},
        {"a-u8,", "buf=[] info=[a-u8,] error\n"},
        {"", "buf=[] info=[] error\n"},
        {"a-u128", "type=[u128] error\n"},
    };
    for (const auto &c : cases) {
        log_capture::clear();
        EXPECT_EQ(zlx_value_init(c.text, 0), nullptr) << c.text;
        auto e = log_capture::entries();
        ASSERT_EQ(e.size(), 2u) << c.text;
        // Only the end of the line is compared, as the logger puts its own prefix before the
        // message.
        EXPECT_EQ(e[0].line.substr(e[0].line.size() - strlen(c.line)), c.line);
        EXPECT_EQ(e[0].level, LOG2_ERR);
        EXPECT_EQ(e[0].tag, "zlx");
        EXPECT_NE(e[1].line.find("value_get_info failed\n"), std::string::npos);
        EXPECT_EQ(e[1].level, LOG2_DBG);
    }
}

TEST(value_layout, long_items_and_names)
{
    /* An item of 256 characters or more ends the layout before it. */
    std::string text = "a-u8,b-u16," + std::string(252, 'x') + "-u32,c-u8";
    // 252 characters plus "-u32" make 256. Unlike a bad type, this does not fail the call: a and b
    // are kept, and c behind the long item is lost too.
    layout_ptr v(zlx_value_init(text.c_str(), 0));
    ASSERT_NE(v.v, nullptr);
    EXPECT_EQ(zlx_value_get_count(v), 2u);

    /* A 255-character item still counts; its name is cut to 31. */
    std::string name(251, 'n');
    // 251 + 4 = 255 characters, the longest item that is still parsed.
    text = "a-u8," + name + "-u32";
    layout_ptr w(zlx_value_init(text.c_str(), 0));
    ASSERT_NE(w.v, nullptr);
    ASSERT_EQ(zlx_value_get_count(w), 2u);
    EXPECT_EQ(std::string(zlx_value_get_name(w, 1)), name.substr(0, 31));

    /* A name given twice: the first field wins the lookup. */
    layout_ptr d(zlx_value_init("a-u8,a-u16", 0));
    // The second "a" would read bytes 8 and 9 as 0x0908, so the value as well as the type shows
    // which field was found.
    uint8_t r[3] = {7, 8, 9};
    val_typed out;
    ASSERT_EQ(zlx_value_get_by_name(d, r, 3, "a", &out), 0);
    EXPECT_EQ(out.type, (uint32_t)VALUE_TYPE_U8);
    EXPECT_EQ(out.v.u64, 7u);
}

TEST(value_layout, wrong_field_kind_and_index)
{
    layout_ptr v(zlx_value_init(ZLX_LAYOUT_LOG, 0));
    const uint32_t len = sizeof(log_rec);
    log_capture cap;
    // Each call is wrapped so that it runs inside the loop, after the capture is cleared, and
    // pointers are cast so that NULL compares as 0. The expected texts quote the asserted
    // conditions with their spacing: zlx_value_get has "idx<ctx", the typed getters "idx < ctx".
    // Reformatting a condition in the library breaks this table.
    struct {
        std::function<uint64_t()> call;
        const char *expr;
    } cases[] = {
        {[&] { return (uint64_t)zlx_value_get_u32(v, log_rec, len, 5); },
         "expr[ctx->val[idx].type!=VALUE_TYPE_STRING]: assert failed"},
        {[&] { return (uint64_t)zlx_value_get_u8(v, log_rec, len, 10); },
         "expr[ctx->val[idx].type!=VALUE_TYPE_STRING]: assert failed"},
        {[&] { return (uint64_t)(uintptr_t)zlx_value_get_str(v, log_rec, len, 4); },
         "expr[ctx->val[idx].type==VALUE_TYPE_STRING]: assert failed"},
        {[&] { return zlx_value_get(v, log_rec, len, 11); }, "expr[idx<ctx->count_idx]: assert failed"},
        {[&] { return zlx_value_get_u64(v, log_rec, len, 11); },
         "expr[idx < ctx->count_idx]: assert failed"},
        {[&] { return (uint64_t)(uintptr_t)zlx_value_get_str(v, log_rec, len, 99); },
         "expr[idx < ctx->count_idx]: assert failed"},
    };
    for (const auto &c : cases) {
        log_capture::clear();
        // A wrong index or kind gives a NULL string, whereas a string missing from a short record
        // gives "".
        EXPECT_EQ(c.call(), 0u) << c.expr;
        EXPECT_TRUE(log_capture::has(c.expr)) << c.expr;
    }
    log_capture::clear();
    EXPECT_EQ(zlx_value_exit(NULL), -1);
    EXPECT_TRUE(log_capture::has("expr[ctx!=NULL]: assert failed"));
}

TEST(value_layout, get_by_name)
{
    layout_ptr v(zlx_value_init(ZLX_LAYOUT_LOG, 0));
    const uint32_t len = sizeof(log_rec);
    // The type tells which member of v to read: str for type 20, u64 for the number types.
    val_typed out;
    ASSERT_EQ(zlx_value_get_by_name(v, log_rec, len, "level", &out), 0);
    EXPECT_EQ(out.type, 0u);
    EXPECT_EQ(out.v.u64, 6u);
    ASSERT_EQ(zlx_value_get_by_name(v, log_rec, len, "msg", &out), 0);
    EXPECT_EQ(out.type, 20u);
    EXPECT_STREQ(out.v.str, "m");
    ASSERT_EQ(zlx_value_get_by_name(v, log_rec, len, "sec", &out), 0);
    EXPECT_EQ(out.type, 6u);
    EXPECT_EQ(out.v.u64, 0x1122334455667788ull);
    EXPECT_EQ(zlx_value_get_by_name(v, log_rec, len, "nope", &out), -1);
    EXPECT_EQ(zlx_value_get_by_name(v, log_rec, len, "", &out), -1);
}

TEST(value_layout, reads_stay_inside_the_record)
{
    layout_ptr v(zlx_value_init(ZLX_LAYOUT_LOG, 0));

    /* Every cut of the record, copied into a buffer of exactly its size:
     * numbers that do not lie wholly inside read 0, strings that are missing
     * or have no NUL inside read "", and nothing outside is touched. */
    for (uint32_t n = 0; n <= sizeof(log_rec); n++) {
        // The exact size lets a memory checker notice a read past the cut. At n = 0 data() may be
        // null, so that case also covers an empty record.
        std::vector<uint8_t> r(log_rec, log_rec + n);
        const uint8_t *p = r.data();
        // A number needs its last byte inside: sec ends at byte 7 and needs 8 bytes, usec ends at
        // 11 and needs 12, level at 20 needs 21.
        EXPECT_EQ(zlx_value_get_u64(v, p, n, 0), n >= 8 ? 0x1122334455667788ull : 0) << n;
        EXPECT_EQ(zlx_value_get_u32(v, p, n, 1), n >= 12 ? 0x01020304u : 0) << n;
        EXPECT_EQ(zlx_value_get_u8(v, p, n, 4), n >= 21 ? 6u : 0) << n;
        for (uint32_t i = 0; i < 6; i++) {
            const char *s = zlx_value_get_str(v, p, n, 5 + i);
            ASSERT_NE(s, nullptr);
            // For i = 2 the text is at byte 25 and its NUL at 26, so n must be at least 27.
            bool whole = n >= 21 + 2 * (i + 1); /* its NUL is inside */
            EXPECT_EQ(s[0] != '\0', whole) << n << " " << i;
            if (whole)
                EXPECT_EQ(s, (const char *)p + 21 + 2 * i);
            else
                EXPECT_FALSE(s >= (const char *)p && s < (const char *)p + n);
        }
    }
    /* No record at all. */
    EXPECT_EQ(zlx_value_get_u64(v, NULL, 0, 0), 0u);
    // The pointer is tested apart from the length: a NULL record reads as empty even when a length
    // of 100 is given.
    EXPECT_STREQ(zlx_value_get_str(v, NULL, 100, 7), "");

    /* A long string with no NUL up to the end. */
    std::vector<uint8_t> r(log_rec, log_rec + 21);
    r.insert(r.end(), 500, 'x');
    // Field 5 starts inside the record but never ends. Field 10 is not reached at all, since the
    // walk cannot get past field 5.
    EXPECT_STREQ(zlx_value_get_str(v, r.data(), (uint32_t)r.size(), 5), "");
    EXPECT_STREQ(zlx_value_get_str(v, r.data(), (uint32_t)r.size(), 10), "");
}

TEST(value_layout, one_layout_read_by_several_threads)
{
    // Sharing works only while getters leave the layout unchanged. If the walk stored string
    // offsets in it, threads reading different strings or records would disturb each other.
    layout_ptr v(zlx_value_init(ZLX_LAYOUT_LOG, 0));
    std::vector<std::thread> th;
    std::atomic<int> bad{0};
    // t is captured by value because the loop variable changes while the threads run. The threads
    // only count mismatches, and the main thread checks the total after joining them.
    for (int t = 0; t < 4; t++)
        th.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                // Adding t staggers the threads, so at equal i they ask for four different
                // strings.
                uint32_t idx = 5 + (uint32_t)((i + t) % 6);
                const char *s = zlx_value_get_str(v, log_rec, sizeof(log_rec), idx);
                if (s != (const char *)log_rec + 21 + 2 * (idx - 5))
                    bad++;
            }
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(zlx_type, registry)
{
    struct {
        int type;
        uint32_t count, endian;
    } rows[] = {{1, 11, 0}, {2, 11, 1}, {3, 13, 0}, {5, 10, 0}, {6, 10, 1}};
    for (const auto &r : rows) {
        layout_ptr v(zlx_type_open_value(r.type));
        ASSERT_NE(v.v, nullptr) << r.type;
        EXPECT_EQ(zlx_value_get_count(v), r.count) << r.type;
        EXPECT_EQ(v->endian, r.endian) << r.type;
    }
    layout_ptr k(zlx_type_open_value(3));
    // Type 3 places a two-byte cpu_num at 20 and one-byte fields at 22 and 23, so its strings
    // start at 24 instead of 21.
    EXPECT_EQ(k->val[4].offset, 20);
    EXPECT_EQ(k->val[5].offset, 22);
    EXPECT_EQ(k->val[6].offset, 23);
    EXPECT_EQ(k->val[7].offset, 24);
    EXPECT_STREQ(zlx_value_get_name(k, 4), "cpu_num");

    EXPECT_EQ(zlx_type_get_os_endian(1), 0);
    EXPECT_EQ(zlx_type_get_os_endian(2), 1);
    EXPECT_EQ(zlx_type_get_os_endian(3), 0);

    log_capture cap;
    // Type 4 has no layout of its own, though packets may carry it; the packet tests read such
    // records with layout 3.
    for (int t : {4, 0, 7, -1}) {
        log_capture::clear();
        EXPECT_EQ(zlx_type_open_value(t), nullptr) << t;
        auto e = log_capture::entries();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_NE(e[0].line.find("type=" + std::to_string(t) + " error: not found\n"),
                  std::string::npos);
        EXPECT_EQ(e[0].level, LOG2_ERR);
    }
    log_capture::clear();
    // Type 5 has a layout but is refused here. The result 0 is also the little-endian answer, so
    // only the logged line tells the two apart.
    EXPECT_EQ(zlx_type_get_os_endian(5), 0);
    EXPECT_TRUE(log_capture::has("type=5 error: not found\n"));
}
