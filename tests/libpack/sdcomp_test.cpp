/* sdcomp_test.cpp -- packing codecs: the table, the session object's open
 * rules, LZ4 output checked with the system's LZ4 library, the bound and
 * the reused page-aligned output buffer. */
#include <gtest/gtest.h>
#include <lz4.h>

#include <string.h>

#include <string>
#include <vector>

#include "libpack/sdcomp.h"
#include "libpal/memory/memory.h"

namespace {

struct pack_test : ::testing::Test {
    sdcomp obj{};
    void SetUp() override { mem_init(); }
    void TearDown() override { sdcomp_close(&obj); }
    int open_name(const char *name)
    {
        memset(obj.name, 0, sizeof(obj.name));
        strncpy(obj.name, name, sizeof(obj.name) - 1);
        return sdcomp_open(&obj);
    }
};

} // namespace

TEST(sdcomp, bound)
{
    EXPECT_EQ(sdcomp_bound(0), 16u);
    EXPECT_EQ(sdcomp_bound(255), 272u);
    EXPECT_EQ(sdcomp_bound(0x7E000000), 0x7E000000u + 0x7E000000u / 255 + 16);
    EXPECT_EQ(sdcomp_bound(0x7E000001), 0u);
    for (uint32_t n : {0u, 1u, 254u, 1000u, 65536u, 1000000u})
        EXPECT_EQ(sdcomp_bound(n), (uint32_t)LZ4_compressBound((int)n)) << n;
}

TEST(sdcomp, table_rows_in_order)
{
    ASSERT_NE(sdcomp_codecs[0], nullptr);
    ASSERT_NE(sdcomp_codecs[1], nullptr);
    EXPECT_EQ(sdcomp_codecs[2], nullptr);
    EXPECT_STREQ(sdcomp_codecs[0]->name, "none");
    EXPECT_EQ(sdcomp_codecs[0]->id, 0u);
    EXPECT_STREQ(sdcomp_codecs[1]->name, "lz4");
    EXPECT_EQ(sdcomp_codecs[1]->id, 1u);
    EXPECT_EQ(sdcomp_find_by_id(2, nullptr), nullptr);
    EXPECT_EQ(sdcomp_find_by_name("LZ4", nullptr), nullptr); /* case-sensitive */
    sdcomp_codec_inst *i = sdcomp_find_by_name("none", nullptr);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(sdcomp_codec_id(i), 0u);
    sdcomp_codec_free(i);
}

TEST_F(pack_test, open_by_name_then_by_id)
{
    EXPECT_EQ(sdcomp_pack(&obj, "x", 1, obj.name, 1), -1); /* no codec yet */
    ASSERT_EQ(open_name("lz4"), 0);
    EXPECT_EQ(obj.id, 1u);
    ASSERT_EQ(open_name(""), 0); /* the id decides: lz4 again */
    ASSERT_NE(obj.inst, nullptr);
    EXPECT_EQ(sdcomp_codec_id(obj.inst), 1u);
    EXPECT_EQ(open_name("zip"), -1);
    EXPECT_EQ(obj.inst, nullptr);
    char dst[64];
    EXPECT_EQ(sdcomp_pack(&obj, "x", 1, dst, sizeof(dst)), -1);
    ASSERT_EQ(open_name("none"), 0);
    EXPECT_EQ(obj.id, 0u);
    /* a full 16-byte name is read without a terminator */
    memset(obj.name, 'a', sizeof(obj.name));
    EXPECT_EQ(sdcomp_open(&obj), -1);
}

TEST_F(pack_test, none_copies)
{
    ASSERT_EQ(open_name("none"), 0);
    std::vector<uint8_t> src(1000, 0), dst(sdcomp_bound(1000));
    EXPECT_EQ(sdcomp_pack(&obj, src.data(), 1000, dst.data(), (int)dst.size()), 1000);
    EXPECT_EQ(memcmp(src.data(), dst.data(), 1000), 0);
    EXPECT_EQ(sdcomp_pack(&obj, src.data(), 1000, dst.data(), 999), -1); /* never overruns */
    void *out = nullptr;
    EXPECT_EQ(sdcomp_unpack(&obj, dst.data(), 1000, &out, 1000), 0);
    EXPECT_EQ(memcmp(out, src.data(), 1000), 0);
    EXPECT_EQ(sdcomp_unpack(&obj, dst.data(), 1000, &out, 999), -1);
}

TEST_F(pack_test, lz4_output_decompresses_with_the_system_library)
{
    ASSERT_EQ(open_name("lz4"), 0);
    std::string text;
    for (int i = 0; i < 400; i++)
        text += "record " + std::to_string(i % 37) + " from 127.0.0.1;";
    std::vector<std::string> inputs = {std::string(1000, '\0'), text, "", "x"};
    for (const std::string &in : inputs) {
        std::vector<char> dst(sdcomp_bound((uint32_t)in.size()));
        int n = sdcomp_pack(&obj, in.data(), (int)in.size(), dst.data(), (int)dst.size());
        ASSERT_GT(n, 0) << in.size();
        if (in.size() == 1000) {
            EXPECT_LT(n, 100);
        }
        std::vector<char> back(in.size() + 1);
        EXPECT_EQ(LZ4_decompress_safe(dst.data(), back.data(), n, (int)in.size()), (int)in.size());
        EXPECT_EQ(std::string(back.data(), in.size()), in);
        /* and the object's own unpack */
        void *out = nullptr;
        ASSERT_EQ(sdcomp_unpack(&obj, dst.data(), n, &out, (int)in.size()), 0);
        EXPECT_EQ(memcmp(out, in.data(), in.size()), 0);
        if (!in.empty()) {
            EXPECT_EQ(sdcomp_unpack(&obj, dst.data(), n, &out, (int)in.size() - 1), -1);
        }
    }
    /* too small a destination is a failure, not an empty result */
    char small[4];
    EXPECT_EQ(sdcomp_pack(&obj, text.data(), (int)text.size(), small, sizeof(small)), -1);
    /* malformed input is refused */
    char junk[] = {(char)0xF0, 1, 2, 3};
    void *out = nullptr;
    EXPECT_EQ(sdcomp_unpack(&obj, junk, sizeof(junk), &out, 100), -1);
}

TEST_F(pack_test, output_buffer_is_page_aligned_and_reused)
{
    void *a = zcomp_alloc_align_pagesize(&obj, 100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ((uintptr_t)a % mem_page_size(), 0u);
    EXPECT_EQ(zcomp_alloc_align_pagesize(&obj, 50), a);
    void *b = zcomp_alloc_align_pagesize(&obj, 10000);
    ASSERT_NE(b, nullptr);
    EXPECT_GE(obj.buf_size, 10000u);
    EXPECT_EQ((uintptr_t)b % mem_page_size(), 0u);
    memset(b, 1, 10000);
    /* reopening drops the buffer */
    ASSERT_EQ(open_name("none"), 0);
    EXPECT_EQ(obj.buf, nullptr);
    EXPECT_EQ(obj.buf_size, 0u);
}
