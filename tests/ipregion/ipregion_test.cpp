/* ipregion_test.cpp -- region lookups on generated "xdb" files: address
 * parsing, the three ways of reading (file, vector index in memory, whole
 * content), output sizes, corrupt offsets, a missing file and lookups from
 * several threads at once. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "ipregion/ipregion.h"
#include "ipregion/xdb_searcher.h"
#include "xdb_fixture.h"

namespace {

// Puts the first octet in the highest byte, so that ip4(1, 2, 3, 4) is 0x01020304 and addresses
// compare in their natural order. Each octet is cast before the shift, as 255 << 24 does not fit
// an int.
uint32_t ip4(int a, int b, int c, int d)
{
    return ((uint32_t)a << 24) | ((uint32_t)b << 16) | ((uint32_t)c << 8) | (uint32_t)d;
}

// Must stay sorted and free of overlaps, because the fixture fills each gap by looking only at the
// end of the segment before it.
std::vector<xdb_fixture_segment> sample_segments()
{
    std::vector<xdb_fixture_segment> s;
    s.push_back({ip4(1, 2, 3, 0), ip4(1, 2, 3, 255), "CN|Beijing"});
    /* many small segments in one prefix: a deep binary search */
    for (int i = 0; i < 60; i++)
        s.push_back({ip4(8, 8, i, 0), ip4(8, 8, i, 127), "r" + std::to_string(i)});
    s.push_back({ip4(10, 0, 0, 0), ip4(10, 0, 0, 255), "0123456789"});
    s.push_back({ip4(127, 0, 0, 0), ip4(127, 255, 255, 255), "loopback|lan"});
    // An empty region given outright is stored like a gap, as a record with text length 0. It
    // covers the whole prefix 192.168, which read_counts relies on for its single record.
    s.push_back({ip4(192, 168, 0, 0), ip4(192, 168, 255, 255), ""});
    s.push_back({ip4(255, 255, 255, 0), ip4(255, 255, 255, 255), "top"});
    return s;
}

// One address with the expected return code and region; check_all compares the region only when rc
// is 0.
struct lookup {
    const char *ip;
    int rc;
    const char *region;
};

const lookup sample_lookups[] = {
    {"1.2.3.4", 0, "CN|Beijing"},   {"1.2.3.255", 0, "CN|Beijing"}, {"1.2.4.0", 0, ""},
    {"1.2.2.255", 0, ""},           {"8.8.0.0", 0, "r0"},           {"8.8.0.127", 0, "r0"},
    {"8.8.0.128", 0, ""},           {"8.8.37.5", 0, "r37"},         {"8.8.59.127", 0, "r59"},
    {"8.8.60.0", 0, ""},            {"10.0.0.1", 0, "0123456789"},  {"127.0.0.1", 0, "loopback|lan"},
    {"127.255.255.255", 0, "loopback|lan"}, {"192.168.1.1", 0, ""},  {"0.0.0.0", 0, ""},
    {"255.255.255.255", 0, "top"},  {"1.2.3.4x", 0, "CN|Beijing"},  {"1.2.3", 11, ""},
    {"1.2.3.256", 12, ""},
};

// Each test gets a directory and a region file of its own, so a test may add damaged copies beside
// it.
struct xdb_file : ::testing::Test {
    tmp_dir t;
    std::string path;
    void SetUp() override
    {
        path = t.path("ipregion.xdb");
        ASSERT_TRUE(xdb_fixture_write(path, sample_segments()));
    }
    void check_all(xdb_searcher_t *s)
    {
        for (const lookup &l : sample_lookups) {
            // Starts as "junk", so that a lookup that succeeds without writing its empty region is
            // noticed.
            char out[64] = "junk";
            int rc = xdb_search_by_string(s, l.ip, out, sizeof(out));
            EXPECT_EQ(rc, l.rc) << l.ip;
            if (rc == 0) {
                EXPECT_STREQ(out, l.region) << l.ip;
            }
        }
    }
};

} // namespace

TEST(xdb_check_ip, parse_table)
{
    static const struct { const char *s; int rc; uint32_t ip; } cases[] = {
        {"1.2.3.4", 0, 0x01020304},    {"1.2.3", 1, 0},      {"1.2.3.256", 2, 0},
        {"1.2.3.4x", 0, 0x01020304},   {"255.255.255.255", 0, 0xFFFFFFFF},
        {"0.0.0.0", 0, 0},             {"...", 0, 0},        {"1..3.4", 0, 0x01000304},
        {"1,2.3.4", 1, 0},             {"", 1, 0},           {"300.1.1.1", 2, 0},
        {"1.2.3.99999999999999", 2, 0}, {"1.2.3.4.5", 0, 0x01020304}, {"-1.2.3.4", 1, 0},
    };
    for (auto c : cases) {
        uint32_t ip = 0xDEADBEEF;
        EXPECT_EQ(xdb_check_ip(c.s, &ip), c.rc) << c.s;
        if (c.rc == 0) {
            EXPECT_EQ(ip, c.ip) << c.s;
        }
    }
}

TEST(xdb_bytes, little_endian_getters)
{
    const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    EXPECT_EQ(xdb_get_uint(b, 0), 0x04030201u);
    // Offset 1 is not aligned to four bytes; the getter has to work there too.
    EXPECT_EQ(xdb_get_uint(b, 1), 0x05040302u);
    EXPECT_EQ(xdb_get_ushort(b, 3), 0x0504u);
}

TEST_F(xdb_file, file_only_vector_index_and_content_agree)
{
    xdb_searcher_t s;
    ASSERT_EQ(xdb_new_with_file_only(&s, path.c_str()), 0);
    check_all(&s);
    xdb_close(&s);

    xdb_vector_index_t *v = xdb_load_vector_index_from_file(path.c_str());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->length, (uint32_t)XDB_VECTOR_INDEX_LENGTH);
    ASSERT_EQ(xdb_new_with_vector_index(&s, path.c_str(), v), 0);
    check_all(&s);
    // The searcher is closed before the index it was given is released.
    xdb_close(&s);
    xdb_close_vector_index(v);

    // Value-initialised, with only the content set: this searcher opens no file, so there is no
    // xdb_close for it, and only the content is released.
    xdb_searcher_t c{};
    c.content = xdb_load_content_from_file(path.c_str());
    ASSERT_NE(c.content, nullptr);
    check_all(&c);
    char out[32];
    EXPECT_EQ(xdb_search_by_string(&c, "127.0.0.1", out, sizeof(out)), 0);
    EXPECT_EQ(xdb_get_io_count(&c), 0); /* no file reads at all */
    xdb_close_content(c.content);

    xdb_header_t *h = xdb_load_header_from_file(path.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->version, 3);
    EXPECT_EQ(h->index_policy, 1);
    EXPECT_EQ(h->length, 256u);
    // The end pointer names the start of the last record, not the byte behind it, so the two would
    // be equal in a file with a single record.
    EXPECT_GT(h->end_index_ptr, h->start_index_ptr);
    xdb_close_header(h);
}

TEST_F(xdb_file, read_counts)
{
    xdb_vector_index_t *v = xdb_load_vector_index_from_file(path.c_str());
    ASSERT_NE(v, nullptr);
    xdb_searcher_t s;
    ASSERT_EQ(xdb_new_with_vector_index(&s, path.c_str(), v), 0);
    char out[32];
    /* a prefix with one record (equal start and end) and an empty region:
     * exactly one record read */
    ASSERT_EQ(xdb_search(&s, ip4(192, 168, 7, 7), out, sizeof(out)), 0);
    EXPECT_EQ(xdb_get_io_count(&s), 1);
    /* one record plus the region text */
    ASSERT_EQ(xdb_search(&s, ip4(127, 0, 0, 1), out, sizeof(out)), 0);
    // The count belongs to the last lookup alone: a running total would be 3 here, after the one
    // read before.
    EXPECT_EQ(xdb_get_io_count(&s), 2);
    /* 121 records under 8.8: a binary search, a handful of reads */
    ASSERT_EQ(xdb_search(&s, ip4(8, 8, 59, 1), out, sizeof(out)), 0);
    // A range instead of an exact number, because the count of probes depends on how the search
    // halves the records; the text "r59" is one read of its own.
    EXPECT_GE(xdb_get_io_count(&s), 3);
    EXPECT_LE(xdb_get_io_count(&s), 9);
    xdb_close(&s);
    xdb_close_vector_index(v);

    /* without the index in memory the vector entry is one more read */
    ASSERT_EQ(xdb_new_with_file_only(&s, path.c_str()), 0);
    ASSERT_EQ(xdb_search(&s, ip4(192, 168, 7, 7), out, sizeof(out)), 0);
    EXPECT_EQ(xdb_get_io_count(&s), 2);
    xdb_close(&s);
}

TEST_F(xdb_file, output_size)
{
    xdb_searcher_t s;
    ASSERT_EQ(xdb_new_with_file_only(&s, path.c_str()), 0);
    // The region has 10 characters and needs 11 bytes with its NUL, so a size of 10 is refused
    // with code 1 and 11 just fits.
    char out[11];
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(xdb_search_by_string(&s, "10.0.0.1", out, 10), 1);
    EXPECT_EQ(out[0], 'x'); /* nothing written */
    EXPECT_EQ(xdb_search_by_string(&s, "10.0.0.1", out, 11), 0);
    EXPECT_STREQ(out, "0123456789");
    xdb_close(&s);
}

TEST_F(xdb_file, handle_and_missing_file)
{
    ipregion_handle *h = ipregion_open(path.c_str());
    ASSERT_NE(h, nullptr);
    char out[64];
    EXPECT_EQ(ipregion_search(h, "127.0.0.1", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "loopback|lan");
    EXPECT_EQ(ipregion_close(h), 0);

    log_capture cap;
    std::string missing = t.path("share/ipregion.xdb");
    EXPECT_EQ(ipregion_open(missing.c_str()), nullptr);
    EXPECT_TRUE(cap.has("failed to load vector index from `" + missing + "`"));
    // Filled first to show that a search on a null handle still leaves an empty string beside its
    // -1.
    strcpy(out, "junk");
    EXPECT_EQ(ipregion_search(nullptr, "127.0.0.1", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");

    /* a file too short for its vector index */
    ASSERT_TRUE(t.write("short.xdb", std::string(1000, 'x')));
    EXPECT_EQ(ipregion_open(t.path("short.xdb").c_str()), nullptr);
}

// The return code tells the stage that failed: 10 for the vector entry, 20 for a record and 30 for
// the region text, each with the read error added.
TEST_F(xdb_file, corrupt_offsets_are_refused)
{
    std::vector<uint8_t> b = xdb_fixture_bytes(sample_segments());
    const size_t size = b.size();
    // Each prefix has 8 bytes behind the 256 header bytes, the offset of its first record and then
    // that of its last. For 0x0102 that is 256 + 258 * 8 = 2320.
    auto entry = [](uint32_t prefix) { return 256 + (size_t)prefix * 8; };
    /* 1.2.x.x: last record before the first: not found, no wrap-around */
    uint32_t s12 = xdb_get_uint(b.data(), entry(0x0102));
    xdb_fixture_put32(b, entry(0x0102) + 4, s12 - 14);
    /* 2.0.x.x: records beyond the end of the file */
    xdb_fixture_put32(b, entry(0x0200), (uint32_t)size + 100);
    xdb_fixture_put32(b, entry(0x0200) + 4, (uint32_t)size + 100);
    /* 3.0.x.x: first record at the very end, last far behind (huge range) */
    xdb_fixture_put32(b, entry(0x0300), 0xFFFFFF00u);
    xdb_fixture_put32(b, entry(0x0300) + 4, 0xFFFFFFF0u);
    /* 10.0.0.x: region text offset beyond the end */
    uint32_t r10 = xdb_get_uint(b.data(), entry(0x0A00));
    // Bytes 10 to 13 of a record hold the offset of its text. This one starts 3 bytes before the
    // end, so the 10 characters would run 7 bytes past it.
    xdb_fixture_put32(b, r10 + 10, (uint32_t)size - 3);
    std::string bad = t.path("bad.xdb");
    ASSERT_TRUE(xdb_fixture_save(bad, b));

    static const struct { uint32_t ip; int rc; } cases[] = {
        {ip4(1, 2, 3, 4), 0}, {ip4(2, 0, 0, 1), 20 + XDB_READ_SHORT},
        {ip4(3, 0, 0, 1), 20 + XDB_READ_SHORT}, {ip4(10, 0, 0, 1), 30 + XDB_READ_SHORT},
        {ip4(127, 0, 0, 1), 0},
    };
    xdb_searcher_t f;
    ASSERT_EQ(xdb_new_with_file_only(&f, bad.c_str()), 0);
    xdb_searcher_t c{};
    c.content = xdb_load_content_from_file(bad.c_str());
    ASSERT_NE(c.content, nullptr);
    // Both ways of reading must give the same codes: a lookup in memory needs its own bounds check
    // where a file read simply comes up short.
    for (xdb_searcher_t *s : {&f, &c}) {
        for (auto k : cases) {
            char out[32] = "junk";
            EXPECT_EQ(xdb_search(s, k.ip, out, sizeof(out)), k.rc) << std::hex << k.ip;
            if (k.ip == ip4(1, 2, 3, 4)) {
                EXPECT_STREQ(out, "");
            }
        }
    }
    xdb_close(&f);
    xdb_close_content(c.content);

    /* a truncated file: the vector entry itself cannot be read */
    std::string cut = t.path("cut.xdb");
    // The 300 bytes hold the header and only 44 bytes of the index, while the entry for 127.0
    // starts at 256 + 0x7F00 * 8 = 260352.
    ASSERT_TRUE(xdb_fixture_save(cut, std::vector<uint8_t>(b.begin(), b.begin() + 300)));
    ASSERT_EQ(xdb_new_with_file_only(&f, cut.c_str()), 0);
    char out[32];
    EXPECT_EQ(xdb_search(&f, ip4(127, 0, 0, 1), out, sizeof(out)), 10 + XDB_READ_SHORT);
    xdb_close(&f);
}

TEST_F(xdb_file, lookups_from_several_threads)
{
    ipregion_handle *h = ipregion_open(path.c_str());
    ASSERT_NE(h, nullptr);
    std::vector<std::thread> threads;
    // One counter for each thread, so they need no lock; they are read only after the joins.
    // Mismatches are counted in the threads and asserted in the main thread.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([h, t, &wrong] {
            for (int i = 0; i < 2000; i++) {
                // Adding t starts each thread at a different row, so different lookups run on the
                // shared handle at the same time.
                const lookup &l = sample_lookups[(size_t)(i + t) % 17]; /* the valid ones */
                char out[64];
                if (ipregion_search(h, l.ip, out, sizeof(out)) != l.rc || strcmp(out, l.region))
                    wrong[(size_t)t]++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int w : wrong)
        EXPECT_EQ(w, 0);
    ipregion_close(h);
}

TEST(xdb_now, microseconds)
{
    uint64_t a = xdb_now();
    // The bound is 1.6e15: a clock in milliseconds or seconds would stay far below it.
    EXPECT_GT(a, 1600000000ull * 1000000ull);
}
