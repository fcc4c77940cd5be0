/* blob_test.cpp -- blob and blobmsg: byte vectors written by hand against
 * what the builder makes and what the parsers accept, growth and nesting,
 * the length limit, and malformed input. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex_bytes.h"
#include "libblob/blob.h"
#include "libblob/blobmsg.h"
#include "libpal/env/malloc.h"

namespace {

typedef std::vector<uint8_t> bytes;

// Owns a builder buffer for one test and frees it at the end of the scope. A failed init is
// reported as a test failure, but the constructor still returns.
struct bbuf {
    blob_buf b{};
    explicit bbuf(int id = 0) { EXPECT_EQ(blob_buf_init(&b, id), 0); }
    ~bbuf() { blob_buf_free(&b); }
    // Worked out anew on each call, because growth may move the block: a head kept across an add
    // can dangle.
    blob_attr *head() const { return (blob_attr *)b.buf; }
    // Copies the top-level attribute with its padding, so that comparisons also cover the padding
    // bytes.
    bytes all() const
    {
        const uint8_t *p = (const uint8_t *)b.buf;
        return bytes(p, p + blob_pad_len(head()));
    }
};

/* Top-level attribute from a hand vector: the parse side of each case. */
const blob_attr *top(const bytes &v)
{
    // No copy is made: the result points into v and is valid only while v lives unchanged.
    return (const blob_attr *)v.data();
}

} // namespace

/* Every case: what the builder writes equals the hand vector. */
struct build_case {
    const char *what;
    // Id of the top-level attribute, seen as the first byte of each vector.
    int top_id;
    void (*build)(blob_buf *);
    // Bytes in hex, with quoted text standing for its characters; spaces and bars only set groups
    // apart.
    const char *hex;
};

// In the first row 0x84 is the extended flag 0x80 with type 4. Its length 0x13 is 19: 4 for the
// attribute header, 12 for the name part (2 length bytes, 9 characters, a NUL) and 3 for "ok" with
// its NUL. The name part is padded to a multiple of 4 and that padding counts in the length; the
// padding behind the data does not. The parent counts its children padded, so the top has 4 + 20 =
// 24, or 0x18.
static const build_case build_cases[] = {
    {"string ok named errno_str", 2,
     [](blob_buf *b) { blobmsg_add_string(b, "errno_str", "ok"); },
     "02 00 00 18 | 84 00 00 13 00 09 'errno_str' 00 'ok' 00 00"},
    {"int8 1 named ok", 2, [](blob_buf *b) { blobmsg_add_u8(b, "ok", 1); },
     "02 00 00 14 | 88 00 00 0D 00 02 'ok' 00 00 00 00 01 00 00 00"},
    {"int64 1 named fd", 2, [](blob_buf *b) { blobmsg_add_u64(b, "fd", 1); },
     "02 00 00 18 | 85 00 00 14 00 02 'fd' 00 00 00 00 00 00 00 00 00 00 00 01"},
    {"int16 and int32 big-endian", 2,
     [](blob_buf *b) {
         blobmsg_add_u16(b, "a", 0x1234);
         blobmsg_add_u32(b, "b", 0x01020304);
     },
     "02 00 00 1C | 87 00 00 0A 00 01 'a' 00 12 34 00 00 | 86 00 00 0C 00 01 'b' 00 01 02 03 04"},
    {"array x holding string a", 2,
     [](blob_buf *b) {
         void *c = blobmsg_open_array(b, "x");
         // An array element has no name, yet keeps a name part of 4 zero bytes: length 0, the NUL
         // and padding.
         blobmsg_add_string(b, NULL, "a");
         blob_nest_end(b, c);
     },
     "02 00 00 18 | 81 00 00 14 00 01 'x' 00 | 84 00 00 0A 00 00 00 00 'a' 00 00 00"},
    {"table t holding int8 b", 2,
     [](blob_buf *b) {
         void *c = blobmsg_open_table(b, "t");
         blobmsg_add_u8(b, "b", 1);
         blob_nest_end(b, c);
     },
     "02 00 00 18 | 82 00 00 14 00 01 't' 00 | 88 00 00 09 00 01 'b' 00 01 00 00 00"},
    {"empty table, then a field behind it", 2,
     [](blob_buf *b) {
         void *c = blobmsg_open_table(b, "t");
         // Closed while empty, the table's length is just its own 8 bytes, so the next field
         // becomes its sibling and not its child.
         blob_nest_end(b, c);
         blobmsg_add_u8(b, "b", 1);
     },
     "02 00 00 18 | 82 00 00 08 00 01 't' 00 | 88 00 00 09 00 01 'b' 00 01 00 00 00"},
    {"init request body", 0,
     [](blob_buf *b) {
         blobmsg_add_string(b, "user", "u");
         blobmsg_add_string(b, "passwd", "p");
     },
     "00 00 00 28 | 84 00 00 0E 00 04 'user' 00 00 'u' 00 00 00 |"
     " 84 00 00 12 00 06 'passwd' 00 00 00 00 'p' 00 00 00"},
    {"success reply body", 2,
     [](blob_buf *b) {
         blobmsg_add_u32(b, "errno", 0);
         // An empty string still carries its NUL, which makes the length 4 + 12 + 1 = 17, or 0x11.
         blobmsg_add_string(b, "errno_str", "");
     },
     "02 00 00 28 | 86 00 00 10 00 05 'errno' 00 00 00 00 00 |"
     " 84 00 00 11 00 09 'errno_str' 00 00 00 00 00"},
    {"printf string", 2, [](blob_buf *b) { blobmsg_printf(b, "n", "%d-%s", 42, "x"); },
     "02 00 00 14 | 84 00 00 0D 00 01 'n' 00 '42-x' 00 00 00 00"},
    {"plain nest", 1,
     [](blob_buf *b) {
         // Attributes without the extended flag have no name part: the inner one is 4 + 1 bytes,
         // padded to 8, and the nest around it 4 + 8 = 12.
         void *c = blob_nest_start(b, 3);
         uint8_t v = 7;
         blob_put(b, 4, &v, 1);
         blob_nest_end(b, c);
     },
     "01 00 00 10 | 03 00 00 0C | 04 00 00 05 07 00 00 00"},
};

// Checks both directions against the same bytes: the builder must produce the hand vector, and the
// walk must accept the vector itself, not the builder's output.
TEST(blob_build, hand_vectors_match_builder_and_parse_back)
{
    for (const build_case &c : build_cases) {
        SCOPED_TRACE(c.what);
        bbuf b(c.top_id);
        c.build(&b.b);
        bytes want = hx(c.hex);
        EXPECT_EQ(b.all(), want);
        /* the hand vector walks completely and every field checks */
        size_t n = 0, rem;
        blob_attr *pos;
        blob_for_each_nested(pos, top(want), rem) {
            n++;
            // The child in the plain nest case is not extended and has no name to check.
            if (blob_is_extended(pos)) {
                EXPECT_TRUE(blobmsg_check_attr(pos, false));
            }
        }
        // A walk that stops at once would pass the loop without checking anything.
        EXPECT_GT(n, 0u);
    }
}

TEST(blob_build, hand_vector_fields_read_back)
{
    bytes v = hx("02 00 00 40 | 84 00 00 13 00 09 'errno_str' 00 'ok' 00 00 |"
                 " 85 00 00 14 00 02 'fd' 00 00 00 00 00 00 00 00 00 00 00 01 |"
                 " 81 00 00 14 00 01 'x' 00 | 84 00 00 0A 00 00 00 00 'a' 00 00 00");
    static const blobmsg_policy pol[] = {
        {"errno_str", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT64}, {"x", BLOBMSG_TYPE_ARRAY}};
    blob_attr *tb[3];
    // parse_all succeeds only when every row is filled, so the three entries of tb can be used
    // below without null checks.
    ASSERT_EQ(blobmsg_parse_all(pol, 3, tb, blob_data(top(v)), blob_len(top(v))), 0);
    EXPECT_STREQ(blobmsg_get_string(tb[0]), "ok");
    // The raw length is 0x13 = 19; the padded length is what leads to the next attribute.
    EXPECT_EQ(blob_pad_len(tb[0]), 20u);
    EXPECT_EQ(blobmsg_get_u64(tb[1]), 1u);
    EXPECT_TRUE(blobmsg_check_array(tb[2], BLOBMSG_TYPE_STRING));
    // The array itself is sound; it is refused because its element is a string and not an int8.
    EXPECT_FALSE(blobmsg_check_array(tb[2], BLOBMSG_TYPE_INT8));
    size_t rem;
    blob_attr *pos;
    int n = 0;
    blobmsg_for_each_attr(pos, tb[2], rem) {
        EXPECT_STREQ(blobmsg_get_string(pos), "a");
        n++;
    }
    EXPECT_EQ(n, 1);
}

// Follows one buffer through its life: first block, growth inside an open table, reuse by a second
// init and release.
TEST(blob_build, fresh_buffer_gets_256_bytes_and_growth_keeps_content)
{
    blob_buf b{};
    ASSERT_EQ(blob_buf_init(&b, 2), 0);
    EXPECT_EQ(b.buflen, 256);
    EXPECT_EQ(b.grow, &blob_buffer_grow);
    /* nested content across several reallocations */
    void *t = blobmsg_open_table(&b, "big");
    // The block may move while the table is open, so t has to stay usable for blob_nest_end
    // whatever address the buffer has by then.
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(blobmsg_add_u32(&b, "n", (uint32_t)i), 0);
    blob_nest_end(&b, t);
    EXPECT_GT(b.buflen, 256);
    EXPECT_EQ(b.buflen % 256, 0);
    blob_attr *h = (blob_attr *)b.buf;
    // The table has 4 header bytes and 8 for its name part (2 + 3 + 1, padded). Each field has 4 +
    // 4 + 4 = 12, which gives 2416 bytes with the top header.
    EXPECT_EQ(blob_raw_len(h), 4u + (4 + 8 + 200 * 12)); /* top, table "big", fields */
    static const blobmsg_policy pol[] = {{"big", BLOBMSG_TYPE_TABLE}};
    blob_attr *tb[1];
    ASSERT_EQ(blobmsg_parse(pol, 1, tb, blob_data(h), blob_len(h)), 0);
    ASSERT_TRUE(blobmsg_check_array(tb[0], BLOBMSG_TYPE_INT32));
    uint32_t i = 0;
    size_t rem;
    blob_attr *pos;
    // Comparing with a running number proves order as well as content: a field lost or damaged by
    // a move breaks the sequence.
    blobmsg_for_each_attr(pos, tb[0], rem) EXPECT_EQ(blobmsg_get_u32(pos), i++);
    EXPECT_EQ(i, 200u);
    /* re-initialising keeps the block */
    void *old = b.buf;
    // The second init resets the length to the bare header but keeps the grown block, so a buffer
    // used again need not allocate again.
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    EXPECT_EQ(b.buf, old);
    EXPECT_EQ(blob_raw_len((blob_attr *)b.buf), 4u);
    blob_buf_free(&b);
    EXPECT_EQ(b.buf, nullptr);
    EXPECT_EQ(b.buflen, 0);
}

TEST(blob_build, default_growth_steps)
{
    /* (minimum / 256 + 1) * 256: an exact multiple still gets 256 more */
    static const struct { int min, grown; } cases[] = {{1, 256}, {255, 256}, {256, 512}, {700, 768}};
    // For 256 the steps are 256 / 256 + 1 = 2 blocks, so 512; for 700 they are 2 + 1 = 3 blocks,
    // so 768.
    for (auto c : cases) {
        blob_buf b{};
        ASSERT_TRUE(blob_buffer_grow(&b, c.min));
        EXPECT_EQ(b.buflen, c.grown) << c.min;
        // The whole new block must read as zero, not only the part that was asked for.
        for (int i = 0; i < b.buflen; i++)
            ASSERT_EQ(((uint8_t *)b.buf)[i], 0);
        blob_buf_free(&b);
    }
}

TEST(blob_build, put_raw)
{
    bbuf src(2);
    blobmsg_add_string(&src.b, "k", "v");
    // Children start right behind the 4 header bytes of the top attribute, so its data pointer is
    // the first child.
    blob_attr *field = (blob_attr *)blob_data(src.head()); /* first child */

    bbuf b(2);
    // A length of 3 cannot even hold an attribute header. This call and the null one must leave
    // the top length at 4.
    EXPECT_EQ(blob_put_raw(&b.b, field, 3), nullptr);
    EXPECT_EQ(blob_put_raw(&b.b, nullptr, 8), nullptr);
    EXPECT_EQ(blob_raw_len(b.head()), 4u);
    // The padded length is passed, so the copy ends on a boundary and both buffers can be compared
    // byte for byte.
    blob_attr *copy = blob_put_raw(&b.b, field, (int)blob_pad_len(field));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(b.all(), src.all());

    blob_attr *dup = blob_memdup(field);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(memcmp(dup, field, blob_pad_len(field)), 0);
    // The duplicate is a block of its own, which the caller releases with os_free.
    os_free(dup);
}

// Covers fields whose final size is known only after they are filled: a string buffer that is
// enlarged and then committed, and a binary that is cut down.
TEST(blob_build, string_buffer_and_binary_len)
{
    bbuf b(2);
    char *s = blobmsg_alloc_string_buffer(&b.b, "s", 4);
    ASSERT_NE(s, nullptr);
    strcpy(s, "ab");
    // The address from the first call may be stale after this, so s is replaced; the text written
    // so far moves along.
    s = blobmsg_realloc_string_buffer(&b.b, 600); /* grows the block */
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "ab");
    memset(s + 2, 'c', 500);
    s[502] = 0;
    // Commits the string with the length found in the buffer: 502 characters and the NUL, not the
    // 600 bytes reserved. Until then the NUL written above is what marks its end.
    blobmsg_add_string_buffer(&b.b);
    void *data = nullptr;
    blob_attr *bin = blobmsg_new_binary(&b.b, "d", 10, &data);
    ASSERT_NE(bin, nullptr);
    memcpy(data, "0123456789", 10);
    // The binary was made with 10 bytes, so 11 is refused and leaves it as it was.
    EXPECT_EQ(blobmsg_set_binary_len(&b.b, bin, 11), -1); /* only shrinks */
    EXPECT_EQ(blobmsg_set_binary_len(&b.b, bin, 5), 0);
    EXPECT_EQ(blobmsg_data_len(bin), 5u);
    // This byte held '5' and is padding now; old data must not stay behind in it.
    EXPECT_EQ(((uint8_t *)data)[5], 0); /* new padding zeroed */

    static const blobmsg_policy pol[] = {{"s", BLOBMSG_TYPE_STRING}, {"d", BLOBMSG_TYPE_BINARY}};
    blob_attr *tb[2];
    ASSERT_EQ(blobmsg_parse_all(pol, 2, tb, blob_data(b.head()), blob_len(b.head())), 0);
    EXPECT_EQ(strlen(blobmsg_get_string(tb[0])), 502u);
    EXPECT_EQ(blobmsg_data_len(tb[0]), 503u);
    EXPECT_EQ(std::string((char *)blobmsg_data(tb[1]), 5), "01234");
    /* the head's length covers exactly the two fields */
    EXPECT_EQ(blob_raw_len(b.head()), 4 + blob_pad_len(tb[0]) + blob_pad_len(tb[1]));

    /* an attribute that is not the last one is refused */
    blob_attr *first = blobmsg_new_binary(&b.b, "e", 8, &data);
    // Shrinking moves the end of the buffer back, which is possible only while nothing follows.
    // The field "z" behind it makes the next call fail.
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(blobmsg_add_u8(&b.b, "z", 1), 0);
    EXPECT_EQ(blobmsg_set_binary_len(&b.b, first, 2), -1);
}

// A refused add must leave the buffer byte for byte as it was, so that a caller can go on with
// what it has built.
TEST(blob_build, length_limit_refused_and_buffer_unchanged)
{
    bbuf b(2);
    ASSERT_EQ(blobmsg_add_u8(&b.b, "a", 1), 0);
    bytes before = b.all();
    EXPECT_EQ(blob_new(&b.b, 3, (int)BLOB_ATTR_MAX_LEN), nullptr);
    EXPECT_EQ(blob_new(&b.b, 3, -1), nullptr);
    // This attribute alone would fit in 24 bits: 4 + 8 + 0xFFFFFF - 20 is 0xFFFFF7, padded
    // 0xFFFFF8. With the 16 bytes already in the buffer the top-level length would be 0x1000008,
    // so the sum has to be checked too.
    EXPECT_EQ(blobmsg_alloc_binary(&b.b, "data", 0xFFFFFF - 20), nullptr);
    EXPECT_EQ(b.all(), before);
    /* the largest value that keeps the top-level within 24 bits still fits */
    int room = (int)(0xFFFFFC - blob_pad_len(b.head()) - 4 - 8);
    void *big = blobmsg_alloc_binary(&b.b, "data", room);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(blob_raw_len(b.head()), 0xFFFFFCu);
    // Not one more byte fits, so each add fails and the length stays.
    EXPECT_EQ(blobmsg_add_u8(&b.b, "x", 1), -1);
    EXPECT_EQ(blobmsg_printf(&b.b, "x", "%s", "y"), -1);
    EXPECT_EQ(blob_raw_len(b.head()), 0xFFFFFCu);
}

// A grow callback that always refuses, which makes growth fail without using up memory.
static bool no_grow(blob_buf *, int)
{
    return false;
}

TEST(blob_build, failed_growth_keeps_buffer)
{
    blob_buf b{};
    b.grow = no_grow;
    // A new buffer has no block at all, so even its first header needs growth.
    EXPECT_EQ(blob_buf_init(&b, 0), -1);
    // With no callback set, init installs the default one and can allocate.
    b.grow = nullptr;
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    // Each field takes 12 bytes. The 252 bytes behind the header hold exactly 21 of them, so the
    // block ends up full without growing.
    while (b.buflen - (int)blob_pad_len((blob_attr *)b.buf) >= 12)
        ASSERT_EQ(blobmsg_add_u8(&b, "k", 1), 0);
    b.grow = no_grow;
    uint32_t raw = blob_raw_len((blob_attr *)b.buf);
    EXPECT_EQ(blobmsg_add_u8(&b, "k", 1), -1);
    // Even a bare header of 4 bytes needs growth now, and the failure comes back as a null
    // pointer.
    EXPECT_EQ(blob_nest_start(&b, 1), nullptr);
    EXPECT_EQ(blobmsg_alloc_string_buffer(&b, "k", 40), nullptr);
    EXPECT_EQ(blob_raw_len((blob_attr *)b.buf), raw);
    EXPECT_EQ(b.buflen, 256);
    blob_buf_free(&b);
}

/* ---- checks ----------------------------------------------------------- */

struct check_case {
    const char *what;
    const char *hex; /* one attribute */
    // Whether an empty name is an error; the same bytes appear twice in the table with different
    // answers.
    bool name_required;
    bool ok;
};

// The data size is the length less the header and the padded name part: 0x0B is 11, less 4 and 4
// leaves 3 bytes, too few for an int32. Fixed-size types need their exact size, strings a NUL as
// the last byte inside the length, while binary and unspec may be empty. A name of 2 in a payload
// of 4 fails because 2 + 2 + 1 = 5 bytes are needed.
static const check_case check_cases[] = {
    {"int32 of 4 bytes", "86 00 00 0C 00 01 'n' 00 00 00 00 07", true, true},
    {"int32 of 3 bytes", "86 00 00 0B 00 01 'n' 00 00 00 07 00", true, false},
    {"int32 of 5 bytes", "86 00 00 0D 00 01 'n' 00 00 00 00 07 01 00 00 00", true, false},
    {"int16 of 2 bytes", "87 00 00 0A 00 01 'n' 00 00 07 00 00", true, true},
    {"int8 of 2 bytes", "88 00 00 0A 00 01 'n' 00 00 07 00 00", true, false},
    {"int64 of 4 bytes", "85 00 00 0C 00 01 'n' 00 00 00 00 07", true, false},
    {"string with NUL", "84 00 00 0A 00 01 'n' 00 'a' 00 00 00", true, true},
    {"string without NUL", "84 00 00 0A 00 01 'n' 00 'ab' 00 00", true, false},
    {"string of length 0", "84 00 00 08 00 01 'n' 00", true, false},
    {"binary of length 0", "83 00 00 08 00 01 'n' 00", true, true},
    {"unspec of length 0", "80 00 00 08 00 01 'n' 00", true, true},
    {"type 9", "89 00 00 09 00 01 'n' 00 01 00 00 00", true, false},
    {"type 127", "FF 00 00 08 00 01 'n' 00", false, false},
    {"empty name, not required", "88 00 00 09 00 00 00 00 01 00 00 00", false, true},
    {"empty name, required", "88 00 00 09 00 00 00 00 01 00 00 00", true, false},
    {"no extended flag", "08 00 00 09 00 01 'n' 00 01 00 00 00", false, false},
    {"payload below 2", "88 00 00 05 00 00 00 00", false, false},
    {"name without NUL", "88 00 00 09 00 01 'n' 'x' 01 00 00 00", true, false},
    /* the name fills the payload: its NUL would lie behind the attribute */
    {"name length = payload - 2", "84 00 00 08 00 02 'ab' 00 00 00 00", true, false},
    /* name and NUL fit, the name header does not */
    {"header beyond payload", "83 00 00 0A 00 04 'abcd' 00 00", true, false},
    {"name length beyond payload", "83 00 00 08 FF FF 'ab' 00 00 00 00", true, false},
    {"array unchecked content", "81 00 00 0C 00 01 'n' 00 FF FF FF FF", true, true},
};

TEST(blobmsg_check, attribute_table)
{
    for (const check_case &c : check_cases) {
        bytes v = hx(c.hex);
        /* a bounded walk first, as every reader does */
        blob_attr *a = blob_walk_at(v.data(), v.size());
        // A null from the walk counts as refused, and blobmsg_check_attr is not called on it.
        bool ok = a && blobmsg_check_attr(a, c.name_required);
        EXPECT_EQ(ok, c.ok) << c.what;
    }
}

TEST(blobmsg_check, blob_kinds)
{
    // Lengths of text rows count the literal's own NUL: "a" with 2 ends in it and passes, "ab"
    // with 2 ends in 'b' and fails. Only the string kind needs it; nested and binary data may be
    // of any length here. BLOB_ATTR_LAST and 200 are no kinds and are refused.
    static const struct { unsigned kind, len; const char *data; bool ok; } cases[] = {
        {BLOB_ATTR_UNSPEC, 0, "", true},  {BLOB_ATTR_NESTED, 3, "abc", true},
        {BLOB_ATTR_BINARY, 0, "", true},  {BLOB_ATTR_STRING, 2, "a", true},
        {BLOB_ATTR_STRING, 0, "", false}, {BLOB_ATTR_STRING, 2, "ab", false},
        {BLOB_ATTR_INT8, 1, "a", true},   {BLOB_ATTR_INT8, 2, "a", false},
        {BLOB_ATTR_INT16, 2, "a", true},  {BLOB_ATTR_INT32, 4, "abc", true},
        {BLOB_ATTR_INT32, 3, "ab", false}, {BLOB_ATTR_INT64, 8, "abcdefg", true},
        {BLOB_ATTR_LAST, 0, "", false},   {200, 1, "", false},
    };
    for (auto c : cases)
        EXPECT_EQ(blob_check_type(c.data, c.len, c.kind), c.ok) << c.kind << "/" << c.len;
}

TEST(blob_walk, malformed_sequences_stop_the_walk)
{
    // The count is the number of attributes visited before the walk stops; there is no error code.
    // A padded length must fit as well: a raw length of 5 takes 8 bytes, so with 5 present nothing
    // is visited. In the row with 0x0D, 13 bytes are claimed and 8 remain.
    static const struct { const char *what, *hex; size_t len; int count; } cases[] = {
        {"two attributes", "04 00 00 05 01 00 00 00 04 00 00 05 02 00 00 00", 16, 2},
        {"1-3 trailing bytes are not read", "04 00 00 05 01 00 00 00 04 00 00", 11, 1},
        {"raw length below 4", "04 00 00 05 01 00 00 00 04 00 00 02 00 00 00 00", 16, 1},
        {"raw length 0", "04 00 00 00 04 00 00 05 01 00 00 00", 12, 0},
        {"longer than what remains", "04 00 00 05 01 00 00 00 04 00 00 0D 00 00 00 00", 16, 1},
        {"padding missing at the end", "04 00 00 05 01", 5, 0},
    };
    for (auto c : cases) {
        bytes v = hx(c.hex);
        // Guards the table itself: a slip in the hex text would otherwise test another case than
        // the one named.
        ASSERT_EQ(v.size(), c.len) << c.what;
        /* the exact size, so the sanitizer sees any read behind it */
        std::vector<uint8_t> heap(v.begin(), v.end());
        int n = 0;
        size_t rem;
        blob_attr *pos;
        blob_for_each_attr(pos, heap.data(), heap.size(), rem) n++;
        EXPECT_EQ(n, c.count) << c.what;
    }
}

/* ---- parsing ----------------------------------------------------------- */

static const blobmsg_policy open_pol[] = {
    {"path", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT32}, {"any", BLOBMSG_TYPE_UNSPEC}};

TEST(blobmsg_parse, by_name_and_type)
{
    bbuf b(0);
    // Comes before "path" although its row is second: fields are matched by name, not by order.
    blobmsg_add_u32(&b.b, "fd", 3);
    blobmsg_add_string(&b.b, "path", "/a");
    blobmsg_add_string(&b.b, "path", "/b"); /* later one does not replace */
    blobmsg_add_u8(&b.b, "any", 9);         /* type 0 row takes any type */
    blobmsg_add_string(&b.b, "other", "x");
    blob_attr *tb[3];
    // The field "other" has no row and is passed over without an error.
    ASSERT_EQ(blobmsg_parse(open_pol, 3, tb, blob_data(b.head()), blob_len(b.head())), 0);
    EXPECT_STREQ(blobmsg_get_string(tb[0]), "/a");
    EXPECT_EQ(blobmsg_get_u32(tb[1]), 3u);
    EXPECT_EQ(blobmsg_get_u8(tb[2]), 9);
    EXPECT_EQ(blobmsg_parse_all(open_pol, 3, tb, blob_data(b.head()), blob_len(b.head())), 0);
}

TEST(blobmsg_parse, parse_all_needs_every_field)
{
    bbuf b(0);
    blobmsg_add_u32(&b.b, "fd", 3);
    blobmsg_add_u8(&b.b, "any", 1);
    blobmsg_add_u8(&b.b, "path", 1); /* wrong type: does not fill "path" */
    blob_attr *tb[3];
    EXPECT_EQ(blobmsg_parse(open_pol, 3, tb, blob_data(b.head()), blob_len(b.head())), 0);
    // A return of 0 says only that the data was well formed: a missing or wrongly typed field is
    // left null, which callers of blobmsg_parse must test before use.
    EXPECT_EQ(tb[0], nullptr);
    EXPECT_EQ(blobmsg_parse_all(open_pol, 3, tb, blob_data(b.head()), blob_len(b.head())), -1);
}

TEST(blobmsg_parse, invalid_fields)
{
    // A field that fails its check is an error only if its type and name length fit a row; the
    // names are not compared for that. So 'xy' fails like 'fd': its length is 2, its type int32,
    // and 15 - 4 - 8 leaves 3 data bytes. 'vwxyz' has length 5, which no row has, and is skipped.
    // A field that claims 0x40 bytes out of 16 just ends the walk, with 0 and no "fd".
    static const struct { const char *what, *hex; int rc; bool fd_found; } cases[] = {
        {"int32 fd of 3 bytes fits a row: error",
         "86 00 00 0F 00 02 'fd' 00 00 00 00 00 01 02 00", -1, false},
        {"invalid field whose name length and type fit a row: error",
         "86 00 00 0F 00 02 'xy' 00 00 00 00 00 01 02 00", -1, false},
        {"invalid field that fits no row is ignored",
         "86 00 00 0F 00 05 'vwxyz' 00 01 02 03 00 | 86 00 00 10 00 02 'fd' 00 00 00 00 00 00 00 05",
         0, true},
        {"payload below 2 matches no row",
         "86 00 00 05 01 00 00 00 | 86 00 00 10 00 02 'fd' 00 00 00 00 00 00 00 05", 0, true},
        {"payload below 2 as the last bytes",
         "86 00 00 10 00 02 'fd' 00 00 00 00 00 00 00 05 | 86 00 00 05 01 00 00 00", 0, true},
        {"truncated tail is not read",
         "86 00 00 10 00 02 'fd' 00 00 00 00 00 00 00 05 | 86 00", 0, true},
        {"fd value longer than the data", "86 00 00 40 00 02 'fd' 00 00 00 00 00 00 00 05", 0, false},
    };
    for (auto c : cases) {
        bytes v = hx(c.hex);
        // Holds exactly the given bytes, so that a sanitizer build can notice a read past a
        // truncated tail.
        std::vector<uint8_t> heap(v.begin(), v.end());
        blob_attr *tb[3];
        EXPECT_EQ(blobmsg_parse(open_pol, 3, tb, heap.data(), (unsigned)heap.size()), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(tb[1] != nullptr, c.fd_found) << c.what;
            if (tb[1]) {
                EXPECT_EQ(blobmsg_get_u32(tb[1]), 5u);
            }
        }
    }
}

// The rows are filled in turn. An element of the wrong type is skipped and does not use up the
// row, so the string behind the first int8 still lands in row 0.
TEST(blobmsg_parse, by_position)
{
    static const blobmsg_policy pol[] = {
        {"", BLOBMSG_TYPE_STRING}, {"", BLOBMSG_TYPE_UNSPEC}, {"", BLOBMSG_TYPE_INT8}};
    bbuf b(0);
    blobmsg_add_u8(&b.b, NULL, 1);       /* skipped: row 0 wants a string */
    blobmsg_add_string(&b.b, NULL, "s"); /* row 0 */
    blobmsg_add_u32(&b.b, NULL, 2);      /* row 1 takes any type */
    blobmsg_add_string(&b.b, NULL, "t"); /* skipped: row 2 wants int8 */
    blobmsg_add_u8(&b.b, NULL, 3);       /* row 2 */
    blobmsg_add_u8(&b.b, NULL, 4);       /* all rows filled: ignored */
    blob_attr *tb[3];
    ASSERT_EQ(blobmsg_parse_array(pol, 3, tb, blob_data(b.head()), blob_len(b.head())), 0);
    EXPECT_STREQ(blobmsg_get_string(tb[0]), "s");
    EXPECT_EQ(blobmsg_get_u32(tb[1]), 2u);
    EXPECT_EQ(blobmsg_get_u8(tb[2]), 3);

    bytes bad = hx("84 00 00 0A 00 00 00 00 'ab' 00 00"); /* string without NUL */
    // A skipped element is no error, but a malformed one of the wanted type is.
    EXPECT_EQ(blobmsg_parse_array(pol, 3, tb, bad.data(), (unsigned)bad.size()), -1);
}

// A validate callback for an info row: returning false refuses the attribute, as if it had not
// been there.
static bool odd_only(const blob_attr_info *, const blob_attr *a)
{
    return blob_get_u8(a) % 2 == 1;
}

TEST(blob_parse, by_id_with_info_rows)
{
    // The position of a row is the id it describes. The numbers are the smallest and largest data
    // length; rows with 0 and 0 leave the length to the check of the kind.
    static const blob_attr_info info[4] = {
        {BLOB_ATTR_STRING, 0, 0, nullptr},
        {BLOB_ATTR_INT8, 0, 0, odd_only},
        {BLOB_ATTR_LAST, 2, 3, nullptr}, /* kind unchecked, 2..3 bytes */
        {BLOB_ATTR_INT32, 0, 0, nullptr},
    };
    bbuf b(1);
    // blob_parse reads the children of the attribute it gets, so the test data is put inside a
    // nest.
    void *c = blob_nest_start(&b.b, 1);
    blob_put(&b.b, 0, "ab", 2);    /* refused: no NUL */
    blob_put(&b.b, 0, "x", 2);     /* id 0 */
    uint8_t v = 2;
    blob_put(&b.b, 1, &v, 1);      /* refused by validate */
    v = 3;
    blob_put(&b.b, 1, &v, 1);      /* id 1 */
    blob_put(&b.b, 2, "abcd", 4);  /* refused: above maxlen */
    blob_put(&b.b, 2, "a", 1);     /* refused: below minlen */
    blob_put(&b.b, 2, "abc", 3);   /* id 2 */
    // The last valid attribute of an id wins here, unlike blobmsg_parse, which keeps the first of
    // a name.
    blob_put(&b.b, 2, "xy", 2);    /* replaces, same count */
    blob_put(&b.b, 9, "x", 2);     /* id above max: ignored */
    blob_nest_end(&b.b, c);
    blob_attr *nested = (blob_attr *)blob_data(b.head());
    blob_attr *tb[4];
    // Counts the ids filled, not the attributes accepted: "abc" and "xy" share id 2 and count
    // once.
    EXPECT_EQ(blob_parse(nested, tb, info, 4), 3);
    EXPECT_STREQ((char *)blob_data(tb[0]), "x");
    EXPECT_EQ(blob_get_u8(tb[1]), 3);
    EXPECT_EQ(memcmp(blob_data(tb[2]), "xy", 2), 0);
    // No attribute with id 3 was added; its entry is set to null and is not left uninitialised.
    EXPECT_EQ(tb[3], nullptr);
    /* without info rows every id below max counts */
    EXPECT_EQ(blob_parse(nested, tb, nullptr, 4), 3);
    EXPECT_EQ(memcmp(blob_data(tb[0]), "x", 2), 0);
}
