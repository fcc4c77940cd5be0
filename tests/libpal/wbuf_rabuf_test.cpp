/* Tests of the write-behind and read-ahead caches with recording
 * callbacks over an in-memory file. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/os/rabuf.h"
#include "libpal/os/wbuf.h"

namespace {

struct call {
    uint64_t length, offset;
    bool operator==(const call &o) const { return length == o.length && offset == o.offset; }
};

/* A file in memory; the callback writes at most max_write bytes a call and
 * fails (-1) while fail is set, or after fail_after calls. */
struct mem_file {
    std::string data;
    std::vector<call> calls;
    uint64_t max_write = UINT64_MAX;
    bool fail = false;
    int fail_after = -1;

    static int64_t flush(void *ctx, const void *p, uint64_t len, uint64_t off)
    {
        mem_file *f = (mem_file *)ctx;
        f->calls.push_back({len, off});
        if (f->fail || (f->fail_after >= 0 && (int)f->calls.size() > f->fail_after))
            return -1;
        if (len > f->max_write)
            len = f->max_write;
        if (f->data.size() < off + len)
            f->data.resize(off + len, '\0');
        f->data.replace(off, len, (const char *)p, len);
        return (int64_t)len;
    }
    static int64_t fill(void *ctx, void *p, uint64_t len, uint64_t off)
    {
        mem_file *f = (mem_file *)ctx;
        f->calls.push_back({len, off});
        if (f->fail)
            return -1;
        if (off >= f->data.size())
            return 0;
        uint64_t n = std::min<uint64_t>(len, f->data.size() - off);
        memcpy(p, f->data.data() + off, n);
        return (int64_t)n;
    }
};

std::string pattern(size_t n, char base)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char)(base + i % 26);
    return s;
}

} // namespace

TEST(wbuf, gathers_consecutive_writes)
{
    mem_file f;
    wbuf_desc d = {64, &f, mem_file::flush};
    wbuf *wb = wbuf_new(&d);
    ASSERT_NE(wb, nullptr);
    std::string a = pattern(10, 'a'), b = pattern(10, 'k'), c = pattern(10, 'u');
    EXPECT_EQ(wbuf_write(wb, a.data(), 10, 0), 10);
    EXPECT_EQ(wbuf_write(wb, b.data(), 10, 10), 10);
    EXPECT_EQ(wbuf_write(wb, c.data(), 10, 20), 10);
    EXPECT_TRUE(f.calls.empty());
    EXPECT_EQ(wbuf_flush(wb), 30);
    EXPECT_EQ(f.calls, (std::vector<call>{{30, 0}}));
    EXPECT_EQ(f.data, a + b + c);
    EXPECT_EQ(wbuf_flush(wb), 0); /* nothing held */
    EXPECT_EQ(f.calls.size(), 1u);
    wbuf_free(wb);
}

TEST(wbuf, gap_overflow_and_direct_writes)
{
    mem_file f;
    wbuf_desc d = {64, &f, mem_file::flush};
    wbuf *wb = wbuf_new(&d);
    std::string x = pattern(40, 'a'), big = pattern(64, 'A');

    /* A write elsewhere flushes what is held first. */
    EXPECT_EQ(wbuf_write(wb, x.data(), 10, 0), 10);
    EXPECT_EQ(wbuf_write(wb, x.data(), 10, 100), 10);
    EXPECT_EQ(f.calls, (std::vector<call>{{10, 0}}));
    EXPECT_EQ(wb->offset, 100u);
    EXPECT_EQ(wb->len, 10u);

    /* A continuing write that does not fit flushes too. */
    EXPECT_EQ(wbuf_write(wb, x.data(), 40, 110), 40);
    EXPECT_EQ(wbuf_write(wb, x.data(), 20, 150), 20);
    EXPECT_EQ(f.calls.back(), (call{50, 100}));
    EXPECT_EQ(wb->offset, 150u);

    /* Data of the cache's size goes straight through after a flush. */
    EXPECT_EQ(wbuf_write(wb, big.data(), 64, 500), 64);
    ASSERT_GE(f.calls.size(), 2u);
    EXPECT_EQ(f.calls[f.calls.size() - 2], (call{20, 150}));
    EXPECT_EQ(f.calls.back(), (call{64, 500}));
    EXPECT_EQ(wb->len, 0u);
    EXPECT_EQ(f.data.substr(500), big);
    wbuf_free(wb);
}

TEST(wbuf, short_flush_keeps_going_and_failure_keeps_the_tail)
{
    mem_file f;
    f.max_write = 7;
    wbuf_desc d = {64, &f, mem_file::flush};
    wbuf *wb = wbuf_new(&d);
    std::string x = pattern(30, 'a');

    /* Short writes: called again for the rest, nothing dropped. */
    EXPECT_EQ(wbuf_write(wb, x.data(), 30, 0), 30);
    EXPECT_EQ(wbuf_flush(wb), 30);
    EXPECT_EQ(f.data, x);
    EXPECT_EQ(f.calls, (std::vector<call>{{30, 0}, {23, 7}, {16, 14}, {9, 21}, {2, 28}}));

    /* A failure after some progress keeps the unwritten tail. */
    f = mem_file();
    f.max_write = 7;
    f.fail_after = 1;
    EXPECT_EQ(wbuf_write(wb, x.data(), 30, 1000), 30);
    EXPECT_EQ(wbuf_flush(wb), -1);
    EXPECT_EQ(wb->len, 23u);
    EXPECT_EQ(wb->offset, 1007u);

    /* A write elsewhere cannot flush: refused, the held bytes stay. */
    EXPECT_EQ(wbuf_write(wb, x.data(), 5, 0), -1);
    EXPECT_EQ(wb->len, 23u);

    /* The retry writes exactly the tail. */
    f.fail_after = -1;
    f.max_write = UINT64_MAX;
    f.calls.clear();
    EXPECT_EQ(wbuf_flush(wb), 23);
    EXPECT_EQ(f.calls, (std::vector<call>{{23, 1007}}));
    EXPECT_EQ(f.data.substr(1000), x);
    wbuf_free(wb);
}

TEST(wbuf, failing_callback_and_free_flushes)
{
    mem_file f;
    f.fail = true;
    wbuf_desc d = {16, &f, mem_file::flush};
    wbuf *wb = wbuf_new(&d);
    std::string x = pattern(16, 'a');
    EXPECT_EQ(wbuf_write(wb, x.data(), 16, 0), -1); /* direct write fails */
    EXPECT_EQ(wbuf_write(wb, x.data(), 5, 0), 5);
    EXPECT_EQ(wbuf_flush(wb), -1);
    EXPECT_EQ(wbuf_flush(wb), -1);
    EXPECT_EQ(f.calls.back(), (call{5, 0}));
    f.fail = false;
    EXPECT_EQ(wbuf_free(wb), 0);
    EXPECT_EQ(f.data, x.substr(0, 5));

    wbuf_desc bad = {0, &f, mem_file::flush};
    EXPECT_EQ(wbuf_new(&bad), nullptr);
    wbuf_desc nocb = {16, &f, nullptr};
    EXPECT_EQ(wbuf_new(&nocb), nullptr);
}

TEST(rabuf, reads_ahead_and_stops_at_the_end)
{
    mem_file f;
    f.data = pattern(25, 'a');
    rabuf_desc d = {16, 25, &f, mem_file::fill};
    rabuf *rb = rabuf_new(&d);
    ASSERT_NE(rb, nullptr);
    char out[64];

    EXPECT_EQ(rabuf_read(rb, out, 10, 0), 10);
    EXPECT_EQ(std::string(out, 10), f.data.substr(0, 10));
    EXPECT_EQ(f.calls, (std::vector<call>{{16, 0}}));

    EXPECT_EQ(rabuf_read(rb, out, 10, 10), 10);
    EXPECT_EQ(std::string(out, 10), f.data.substr(10, 10));
    EXPECT_EQ(f.calls, (std::vector<call>{{16, 0}, {9, 16}}));

    /* The rest of the second fill is served without a call. */
    EXPECT_EQ(rabuf_read(rb, out, 10, 20), 5);
    EXPECT_EQ(std::string(out, 5), f.data.substr(20));
    EXPECT_EQ(f.calls.size(), 2u);

    EXPECT_EQ(rabuf_read(rb, out, 10, 25), 0);
    EXPECT_EQ(rabuf_read(rb, out, 10, 30), 0);
    EXPECT_EQ(rabuf_read(rb, out, 0, 0), 0);
    EXPECT_EQ(f.calls.size(), 2u);
    rabuf_free(rb);
}

TEST(rabuf, jumps_direct_reads_reset_and_failure)
{
    mem_file f;
    f.data = pattern(100, 'a');
    rabuf_desc d = {16, 100, &f, mem_file::fill};
    rabuf *rb = rabuf_new(&d);
    char out[64];

    EXPECT_EQ(rabuf_read(rb, out, 4, 0), 4);
    /* A read elsewhere starts over. */
    EXPECT_EQ(rabuf_read(rb, out, 4, 50), 4);
    EXPECT_EQ(std::string(out, 4), f.data.substr(50, 4));
    EXPECT_EQ(f.calls.back(), (call{16, 50}));
    /* A read of the cache's size goes straight to the callback. */
    EXPECT_EQ(rabuf_read(rb, out, 16, 54), 16);
    EXPECT_EQ(f.calls.back(), (call{16, 54}));
    EXPECT_EQ(std::string(out, 16), f.data.substr(54, 16));
    EXPECT_EQ(rb->avail, 0u);

    /* Reset drops the buffer: the next read fills again. */
    EXPECT_EQ(rabuf_read(rb, out, 4, 0), 4);
    size_t n = f.calls.size();
    f.data[4] = 'Z';
    rabuf_reset(rb);
    EXPECT_EQ(rabuf_read(rb, out, 1, 4), 1);
    EXPECT_EQ(out[0], 'Z');
    EXPECT_EQ(f.calls.size(), n + 1);

    f.fail = true;
    EXPECT_EQ(rabuf_read(rb, out, 4, 60), -1);
    EXPECT_EQ(rabuf_read(rb, out, 32, 60), -1);
    rabuf_free(rb);
}

TEST(rabuf, sequential_scan_matches_the_file)
{
    /* Reads of every length from 1 to 15 in turn reassemble the file, and
     * read-ahead never asks past its end. */
    mem_file f;
    f.data = pattern(1000, 'a');
    rabuf_desc d = {16, 1000, &f, mem_file::fill};
    rabuf *rb = rabuf_new(&d);
    std::string got;
    char out[32];
    uint64_t off = 0;
    for (int len = 1; off < 1000; len = len % 15 + 1) {
        int64_t r = rabuf_read(rb, out, len, off);
        ASSERT_GT(r, 0);
        got.append(out, r);
        off += r;
    }
    EXPECT_EQ(got, f.data);
    for (const call &c : f.calls)
        EXPECT_LE(c.offset + c.length, 1000u);
    rabuf_free(rb);
}
