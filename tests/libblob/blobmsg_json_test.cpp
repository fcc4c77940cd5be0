/* blobmsg_json_test.cpp -- JSON to blobmsg (bytes written by hand, refused
 * values, what stays after a refusal) and the JSON formatter's exact texts
 * (separators, indenting, escapes, value forms, callback, skipped fields). */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex_bytes.h"
#include "libblob/blobmsg_json.h"
#include "libpal/env/malloc.h"

namespace {

typedef std::vector<uint8_t> bytes;

struct bbuf {
    blob_buf b{};
    bbuf() { EXPECT_EQ(blob_buf_init(&b, 0), 0); }
    ~bbuf() { blob_buf_free(&b); }
    blob_attr *head() const { return (blob_attr *)b.buf; }
    /* the fields behind the top-level header */
    bytes body() const
    {
        const uint8_t *p = (const uint8_t *)blob_data(head());
        return bytes(p, p + blob_len(head()));
    }
    blob_attr *first() const { return (blob_attr *)blob_data(head()); }
};

/* The formatter's text, "" for NULL. */
std::string fmt(blob_attr *attr, bool list, int indent, blobmsg_json_format_t cb = nullptr,
                void *arg = nullptr)
{
    char *t = blobmsg_format_json_with_cb(attr, list, cb, arg, indent);
    std::string s = t ? t : "<null>";
    os_free(t);
    return s;
}

/* Each JSON text becomes exactly these field bytes. */
TEST(BlobmsgJson, ScalarsBecomeTheirFieldBytes)
{
    struct {
        const char *json;
        const char *fields;
    } cases[] = {
        {"{\"a\": true}", "88 00 00 09 0001 'a' 00 01 000000"},
        {"{\"a\": false}", "88 00 00 09 0001 'a' 00 00 000000"},
        {"{\"n\": 258}", "86 00 00 0c 0001 'n' 00 00000102"},
        {"{\"n\": -1}", "86 00 00 0c 0001 'n' 00 ffffffff"},
        /* json-c saturates integers beyond 32 bits */
        {"{\"n\": 1099511627776}", "86 00 00 0c 0001 'n' 00 7fffffff"},
        {"{\"s\": \"ok\"}", "84 00 00 0b 0001 's' 00 'ok' 00 00"},
        {"{\"t\": {}}", "82 00 00 08 0001 't' 00"},
        {"{\"a\": [1]}", "81 00 00 14 0001 'a' 00 | 86 00 00 0c 0000 0000 00000001"},
    };
    for (auto &c : cases) {
        bbuf b;
        EXPECT_TRUE(blobmsg_add_json_from_string(&b.b, c.json)) << c.json;
        EXPECT_EQ(b.body(), hx(c.fields)) << c.json;
    }
}

/* The script form: nested arrays of strings keep their shape. */
TEST(BlobmsgJson, NestedArraysKeepTheirShape)
{
    json_object *o = json_tokener_parse("[[\"if\", [\"==\", \"level\", \"3\"], [[\"return\", \"1\"]]]]");
    ASSERT_NE(o, nullptr);
    bbuf b;
    EXPECT_TRUE(blobmsg_add_json_element(&b.b, "", o));
    json_object_put(o);
    EXPECT_EQ(fmt(b.first(), false, -1), "[[\"if\",[\"==\",\"level\",\"3\"],[[\"return\",\"1\"]]]]\n");

    blob_attr *outer = b.first();
    ASSERT_EQ(blobmsg_type(outer), BLOBMSG_TYPE_ARRAY);
    std::vector<blob_attr *> in;
    blob_attr *pos;
    size_t rem;
    blobmsg_for_each_attr(pos, outer, rem) in.push_back(pos);
    ASSERT_EQ(in.size(), 1u);
    std::vector<blob_attr *> el;
    blobmsg_for_each_attr(pos, in[0], rem) el.push_back(pos);
    ASSERT_EQ(el.size(), 3u);
    EXPECT_STREQ(blobmsg_get_string(el[0]), "if");
    EXPECT_EQ(blobmsg_type(el[1]), BLOBMSG_TYPE_ARRAY);
    EXPECT_TRUE(blobmsg_check_array(el[1], BLOBMSG_TYPE_STRING));
    EXPECT_EQ(blobmsg_type(el[2]), BLOBMSG_TYPE_ARRAY);
    EXPECT_TRUE(blobmsg_check_array(el[2], BLOBMSG_TYPE_ARRAY));
    for (blob_attr *e : {el[0], el[1], el[2]})
        EXPECT_EQ(blobmsg_namelen(e), 0);
}

/* null and floating-point values are refused; the container that holds one
 * ends there but is closed, and what came before stays. */
TEST(BlobmsgJson, RefusedValuesEndTheirContainer)
{
    for (const char *j : {"{\"a\": 1.5}", "{\"a\": null}"}) {
        bbuf b;
        EXPECT_FALSE(blobmsg_add_json_from_string(&b.b, j)) << j;
    }
    bbuf b;
    EXPECT_FALSE(blobmsg_add_json_from_string(&b.b, "{\"x\": [1, null, 2], \"y\": 1}"));
    EXPECT_EQ(fmt(b.head(), true, -1), "{\"x\":[1]}\n");

    /* only objects are taken at the top */
    bbuf c;
    EXPECT_FALSE(blobmsg_add_json_from_string(&c.b, "[1, 2]"));
    EXPECT_FALSE(blobmsg_add_json_from_string(&c.b, "not json"));
    EXPECT_FALSE(blobmsg_add_json_from_file(&c.b, "/nonexistent/x.json"));
    EXPECT_EQ(blob_len(c.head()), 0u);
}

/* The formatter's texts, one line and indented. */
TEST(BlobmsgJson, FormatterTexts)
{
    bbuf b;
    ASSERT_EQ(blobmsg_add_u32(&b.b, "errno", 0), 0);
    ASSERT_EQ(blobmsg_add_string(&b.b, "errno_str", ""), 0);
    EXPECT_EQ(fmt(b.head(), true, -1), "{\"errno\":0,\"errno_str\":\"\"}\n");
    EXPECT_EQ(fmt(b.head(), true, 0), "{\n\t\"errno\": 0,\n\t\"errno_str\": \"\"\n}\n");
    EXPECT_EQ(fmt(b.first(), false, -1), "\"errno\":0\n");

    bbuf ok;
    ASSERT_EQ(blobmsg_add_u8(&ok.b, "ok", 1), 0);
    ASSERT_EQ(blobmsg_add_u8(&ok.b, "no", 0), 0);
    EXPECT_EQ(fmt(ok.first(), false, -1), "\"ok\":TRUE\n");
    EXPECT_EQ(fmt(ok.head(), true, -1), "{\"ok\":TRUE,\"no\":FALSE}\n");

    bbuf v;
    ASSERT_EQ(blobmsg_add_u16(&v.b, "u16", 0xffff), 0);
    ASSERT_EQ(blobmsg_add_u32(&v.b, "i32", (uint32_t)-5), 0);
    ASSERT_EQ(blobmsg_add_u64(&v.b, "i64", (uint64_t)-7), 0);
    ASSERT_EQ(blobmsg_add_u64(&v.b, "big", 1ull << 40), 0);
    ASSERT_EQ(blobmsg_add_field(&v.b, BLOBMSG_TYPE_UNSPEC, "nil", nullptr, 0), 0);
    uint8_t bin[3] = {0x00, 0xab, 0x7f};
    ASSERT_EQ(blobmsg_add_field(&v.b, BLOBMSG_TYPE_BINARY, "bin", bin, 3), 0);
    void *t = blobmsg_open_table(&v.b, "t");
    ASSERT_EQ(blobmsg_add_string(&v.b, "k", "v"), 0);
    void *a = blobmsg_open_array(&v.b, "a");
    ASSERT_EQ(blobmsg_add_string(&v.b, "named-in-array", "x"), 0);
    blobmsg_close_nested(&v.b, a);
    blobmsg_close_nested(&v.b, t);
    EXPECT_EQ(fmt(v.head(), true, -1),
              "{\"u16\":65535,\"i32\":-5,\"i64\":-7,\"big\":1099511627776,\"nil\":null,"
              "\"bin\":\"00ab7f\",\"t\":{\"k\":\"v\",\"a\":[\"x\"]}}\n");
    EXPECT_EQ(fmt(v.head(), true, 1),
              "{\n\t\t\"u16\": 65535,\n\t\t\"i32\": -5,\n\t\t\"i64\": -7,\n\t\t\"big\": 1099511627776,"
              "\n\t\t\"nil\": null,\n\t\t\"bin\": \"00ab7f\",\n\t\t\"t\": {\n\t\t\t\"k\": \"v\",\n\t\t\t"
              "\"a\": [\n\t\t\t\t\"x\"\n\t\t\t]\n\t\t}\n\t}\n");

    bbuf e;
    void *ea = blobmsg_open_array(&e.b, "e");
    blobmsg_close_nested(&e.b, ea);
    EXPECT_EQ(fmt(e.first(), false, -1), "\"e\":[]\n");
    EXPECT_EQ(fmt(e.first(), false, 0), "\"e\": [\n\t\n]\n");
}

/* Escapes: the named control characters, quote, backslash and slash; other
 * control bytes as \u00xx; bytes from 0x7f on unchanged. */
TEST(BlobmsgJson, StringEscapes)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"a/b\"c", "\"a\\/b\\\"c\""},
        {"\x01", "\"\\u0001\""},
        {"\b\t\n\r\\", "\"\\b\\t\\n\\r\\\\\""},
        {"\x0c\x1f", "\"\\u000c\\u001f\""},
        {"\x7f\xe9", "\"\x7f\xe9\""},
    };
    for (auto &c : cases) {
        bbuf b;
        ASSERT_EQ(blobmsg_add_string(&b.b, NULL, c.in), 0);
        EXPECT_EQ(fmt(b.first(), false, -1), std::string(c.out) + "\n") << c.in;
    }
    bbuf n;
    ASSERT_EQ(blobmsg_add_u8(&n.b, "a\"/", 0), 0);
    EXPECT_EQ(fmt(n.first(), false, -1), "\"a\\\"\\/\":FALSE\n");
}

/* Past level 16 every separator still holds 16 TABs. */
TEST(BlobmsgJson, IndentCappedAtSixteenTabs)
{
    bbuf b;
    ASSERT_EQ(blobmsg_add_u32(&b.b, "x", 1), 0);
    std::string tabs16(16, '\t');
    EXPECT_EQ(fmt(b.head(), true, 20), "{\n" + tabs16 + "\"x\": 1\n" + tabs16 + "}\n");
}

/* The callback's text replaces a value; invalid fields are left out with
 * their comma; an attribute that cannot be written gives NULL. */
TEST(BlobmsgJson, CallbackAndSkippedFields)
{
    bbuf b;
    ASSERT_EQ(blobmsg_add_u32(&b.b, "a", 1), 0);
    ASSERT_EQ(blobmsg_add_string(&b.b, "secret", "pw"), 0);
    ASSERT_EQ(blobmsg_add_u32(&b.b, "c", 3), 0);
    auto hide = [](void *, blob_attr *attr) -> const char * {
        return strcmp(blobmsg_name(attr), "secret") == 0 ? "\"***\"" : nullptr;
    };
    EXPECT_EQ(fmt(b.head(), true, -1, hide), "{\"a\":1,\"secret\":\"***\",\"c\":3}\n");

    /* the middle field's int32 value claims 3 bytes: refused by the check */
    bytes body = hx("86 00 00 0c 0001 'a' 00 00000001 | 86 00 00 0b 0001 'b' 00 000002 00 |"
                    "86 00 00 0c 0001 'c' 00 00000003");
    bytes top = hx("00 00 00 00");
    blob_put_be32(top.data(), (uint32_t)(4 + body.size()));
    top.insert(top.end(), body.begin(), body.end());
    EXPECT_EQ(fmt((blob_attr *)top.data(), true, -1), "{\"a\":1,\"c\":3}\n");
    EXPECT_EQ(fmt((blob_attr *)(top.data() + 16), false, -1), "<null>");
    EXPECT_EQ(fmt((blob_attr *)(top.data() + 4), false, -1), "\"a\":1\n");
}

}  // namespace
