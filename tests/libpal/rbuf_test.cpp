#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "libpal/memory/rbuf.h"

namespace {

/* The daemon's ring: 512 slots of 4096 bytes, 2-byte headers. */
const uint64_t DB_ALL = 0x200000;
const uint64_t DB_BLOCK = 4094;

std::string item(int i)
{
    /* distinct contents and lengths (1..200 bytes) */
    std::string s = "item" + std::to_string(i) + ":";
    s.resize((size_t)(i % 200) + 1, (char)('a' + i % 26));
    return s;
}

/* Splits a raw batch into its payloads. */
std::vector<std::string> split_raw(const uint8_t *p, int n, uint32_t hdr)
{
    std::vector<std::string> out;
    int pos = 0;
    while (pos < n) {
        uint32_t len = p[pos] | p[pos + 1] << 8;
        if (hdr == 4)
            len |= (uint32_t)p[pos + 2] << 16 | (uint32_t)p[pos + 3] << 24;
        out.emplace_back((const char *)p + pos + hdr, len);
        pos += (int)(hdr + len);
    }
    EXPECT_EQ(pos, n);
    return out;
}

std::vector<std::string> g_cb_items;
void collect(const uint8_t *p, uint32_t n)
{
    g_cb_items.emplace_back((const char *)p, n);
}

} // namespace

static_assert(offsetof(rbuf_stats, write_byte) == 0 && offsetof(rbuf_stats, read_byte) == 8 &&
              offsetof(rbuf_stats, drop_byte) == 16 && offsetof(rbuf_stats, write_count) == 24 &&
              offsetof(rbuf_stats, read_count) == 32 && offsetof(rbuf_stats, drop_count) == 40 &&
              sizeof(rbuf_stats) == 48, "six u64 counters in their order");

TEST(rbuf_init, geometry_and_refusals)
{
    struct {
        uint64_t all, block;
        uint64_t block_size, max;
        uint32_t bs;
    } ok[] = {
        {DB_ALL, DB_BLOCK, 4096, 512, 2},
        {1 << 20, 65535, 65537, 15, 2},
        {1 << 20, 65536, 65540, 15, 4},
        {10, 3, 5, 2, 2},
    };
    for (auto &c : ok) {
        rbuf *rb = rbuf_init(c.all, c.block);
        ASSERT_NE(rb, nullptr) << c.block;
        EXPECT_EQ(rb->BlockSize, c.block_size);
        EXPECT_EQ(rb->MaxQueueSize, c.max);
        EXPECT_EQ(rb->bs_byte, c.bs);
        EXPECT_EQ(rb->wide, c.bs == 4 ? 1u : 0u);
        EXPECT_EQ(rbuf_isempty(rb), 1);
        EXPECT_EQ(rbuf_exit(rb), 0);
    }

    struct {
        uint64_t all, block;
        const char *line;
    } bad[] = {
        {100, 60, "MaxQueueSize=1 <2 error\n"},
        {2, 10, "expr[all_size>2]: assert failed\n"},
        {100, 2, "expr[block_size>2 && block_size<=UINT16_MAX]: assert failed\n"},
    };
    for (auto &c : bad) {
        log_capture cap;
        EXPECT_EQ(rbuf_init(c.all, c.block), nullptr) << c.line;
        EXPECT_TRUE(cap.has(c.line)) << cap.text();
    }

    log_capture cap;
    EXPECT_EQ(rbuf_exit(NULL), -1);
    EXPECT_TRUE(cap.has("expr[h!=NULL]: assert failed\n"));
    EXPECT_EQ(rbuf_get_drop_count(NULL), 0u);
}

/* Raw batch bytes, with both header widths, and the other read modes. */
TEST(rbuf_read, raw_layout_and_modes)
{
    rbuf *rb = rbuf_init(DB_ALL, DB_BLOCK);
    ASSERT_NE(rb, nullptr);
    uint8_t out[8192];
    ASSERT_EQ(rbuf_write(rb, "abc", 3), 0);
    ASSERT_EQ(rbuf_write(rb, "de", 2), 0);
    EXPECT_EQ(rb->pending.load(), 5u);
    ASSERT_EQ(rbuf_read(rb, out, 8192), 9);
    const uint8_t want[] = {3, 0, 'a', 'b', 'c', 2, 0, 'd', 'e'};
    EXPECT_EQ(memcmp(out, want, 9), 0);
    EXPECT_EQ(rb->pending.load(), 0u);
    EXPECT_EQ(rbuf_read(rb, out, 4096), 0); /* empty: at once */

    /* mode 1: one payload per call; mode 3: payloads back to back */
    for (const char *s : {"one", "two", "three"})
        rbuf_write(rb, s, (uint32_t)strlen(s));
    ASSERT_EQ(rbuf_read_cb(rb, out, 4094, 0), 3);
    EXPECT_EQ(std::string((char *)out, 3), "one");
    ASSERT_EQ(rbuf_read_imp(rb, out, sizeof out, 3, 0), 8);
    EXPECT_EQ(std::string((char *)out, 8), "twothree");

    /* mode 2: every payload to the callback, nothing copied */
    for (const char *s : {"x", "yy"})
        rbuf_write(rb, s, (uint32_t)strlen(s));
    g_cb_items.clear();
    EXPECT_EQ(rbuf_read_imp(rb, (void *)&collect, 0, 2, 0), 0);
    EXPECT_EQ(g_cb_items, (std::vector<std::string>{"x", "yy"}));
    EXPECT_EQ(rbuf_isempty(rb), 1);

    rbuf_stats s;
    ASSERT_EQ(rbuf_stat(rb, &s), 0);
    EXPECT_EQ(s.write_byte, 19u);
    EXPECT_EQ(s.read_byte, 19u);
    EXPECT_EQ(s.write_count, 7u);
    EXPECT_EQ(s.read_count, 4u); /* calls past the wait, not items */
    EXPECT_EQ(s.drop_count, 0u);
    rbuf_exit(rb);

    /* 4-byte headers */
    rb = rbuf_init(1 << 20, 70000);
    ASSERT_NE(rb, nullptr);
    std::vector<uint8_t> big(70000, 'z'), wide(2 * 70004);
    ASSERT_EQ(rbuf_write(rb, big.data(), 70000), 0);
    ASSERT_EQ(rbuf_write(rb, "q", 1), 0);
    ASSERT_EQ(rbuf_read(rb, wide.data(), (uint32_t)wide.size()), 70004 + 5);
    EXPECT_EQ(wide[0], 0x70);
    EXPECT_EQ(wide[1], 0x11);
    EXPECT_EQ(wide[2], 0x01);
    EXPECT_EQ(wide[3], 0x00);
    const uint8_t tail[] = {1, 0, 0, 0, 'q'};
    EXPECT_EQ(memcmp(wide.data() + 70004, tail, 5), 0);
    rbuf_exit(rb);
}

TEST(rbuf_read, size_limits)
{
    rbuf *rb = rbuf_init(DB_ALL, DB_BLOCK);
    ASSERT_NE(rb, nullptr);
    std::vector<uint8_t> data(5000, 7), out(5000);
    {
        log_capture cap;
        EXPECT_EQ(rbuf_write(rb, data.data(), 0), -1);
        EXPECT_EQ(rbuf_write(rb, data.data(), 4095), -1);
        EXPECT_TRUE(cap.has("expr[size>0 && size<=ctx->BlockSize-ctx->bs_byte]: assert failed\n"));
        EXPECT_EQ(rbuf_write(rb, NULL, 4), -1);
        EXPECT_TRUE(cap.has("expr[block!=NULL]: assert failed\n"));
        EXPECT_EQ(rbuf_alloc_lock(rb, 0), nullptr);
    }
    EXPECT_EQ(rbuf_isempty(rb), 1);
    EXPECT_EQ(rbuf_write(rb, data.data(), 4094), 0);
    EXPECT_EQ(rbuf_write(rb, "s", 1), 0);

    log_capture cap;
    EXPECT_EQ(rbuf_read(rb, out.data(), 4095), -1);
    EXPECT_TRUE(cap.has("expr[len>=ctx->BlockSize]: assert failed\n"));
    EXPECT_EQ(rbuf_read_cb(rb, out.data(), 4093, 0), -1);
    EXPECT_TRUE(cap.has("expr[len+ctx->bs_byte>=ctx->BlockSize]: assert failed\n"));
    EXPECT_EQ(rbuf_read(rb, NULL, 4096), -1);
    EXPECT_TRUE(cap.has("expr[buf!=NULL]: assert failed\n"));
    EXPECT_EQ(rbuf_read(rb, out.data(), 4096), 4096); /* the largest item fits */
    EXPECT_EQ(rbuf_read(rb, out.data(), 4096), 3);    /* one short item per 4096 */
    EXPECT_EQ(rb->pending.load(), 0u);
    rbuf_exit(rb);
}

/* A full ring drops its oldest item and counts it; every counter adds up. */
TEST(rbuf_drop, oldest_item_dropped_and_counted)
{
    rbuf *rb = rbuf_init(DB_ALL, DB_BLOCK);
    ASSERT_NE(rb, nullptr);
    uint64_t all_bytes = 0;
    for (int i = 1; i <= 511; i++) {
        ASSERT_EQ(rbuf_write(rb, item(i).data(), (uint32_t)item(i).size()), 0);
        all_bytes += item(i).size();
    }
    EXPECT_EQ(rbuf_isfull(rb), 1); /* 511 of 512: full with one slot free */
    for (int i = 512; i <= 513; i++) {
        ASSERT_EQ(rbuf_write(rb, item(i).data(), (uint32_t)item(i).size()), 0);
        all_bytes += item(i).size();
    }
    EXPECT_EQ(rb->count, 512u);
    EXPECT_EQ(rbuf_get_drop_count(rb), 1u);

    /* mode-0 reads into 64 KiB, as many items as fit */
    std::vector<uint8_t> out(65536);
    std::vector<std::string> got;
    int calls = 0, r;
    while ((r = rbuf_read(rb, out.data(), (uint32_t)out.size())) > 0) {
        calls++;
        auto part = split_raw(out.data(), r, 2);
        got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_EQ(got.size(), 512u);
    for (int i = 2; i <= 513; i++)
        ASSERT_EQ(got[(size_t)i - 2], item(i)) << i;
    EXPECT_EQ(rb->pending.load(), 0u);
    EXPECT_EQ(rbuf_isfull(rb), 0);

    rbuf_stats s;
    rbuf_stat(rb, &s);
    EXPECT_EQ(s.write_byte, all_bytes);
    EXPECT_EQ(s.drop_byte, item(1).size());
    EXPECT_EQ(s.read_byte, all_bytes - item(1).size());
    EXPECT_EQ(s.write_count, 513u);
    EXPECT_EQ(s.read_count, (uint64_t)calls);
    EXPECT_EQ(s.drop_count, 1u);

    /* many more drops: pending still settles at 0 */
    for (int i = 0; i < 2000; i++)
        rbuf_write(rb, item(i).data(), (uint32_t)item(i).size());
    EXPECT_EQ(rbuf_get_drop_count(rb), 1u + 2000 - 512);
    while (rbuf_read(rb, out.data(), (uint32_t)out.size()) > 0) {
    }
    EXPECT_EQ(rb->pending.load(), 0u);

    EXPECT_EQ(rbuf_clear(rb), 0);
    rbuf_stat(rb, &s);
    EXPECT_EQ(s.write_byte + s.read_byte + s.drop_byte + s.write_count + s.read_count + s.drop_count, 0u);
    EXPECT_EQ(rbuf_isempty(rb), 1);
    EXPECT_EQ(rbuf_write(rb, "again", 5), 0);
    EXPECT_EQ(rbuf_read(rb, out.data(), 4096), 7);
    rbuf_exit(rb);
}

TEST(rbuf_drop, wait_notfull)
{
    rbuf *rb = rbuf_init(10 * 8, 6); /* 10 slots of 8 */
    ASSERT_NE(rb, nullptr);
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(rbuf_wait_notfull(rb, "abcd", 4, 0), 0);
    EXPECT_EQ(rbuf_isfull(rb), 1);
    EXPECT_EQ(rbuf_wait_notfull(rb, "abcd", 4, 0), -2); /* nobody reads */
    EXPECT_EQ(rb->count, 9u);

    /* a read elsewhere lets the waiting writer through */
    std::atomic<bool> wrote{false};
    std::thread w([&] {
        EXPECT_EQ(rbuf_wait_notfull(rb, "wxyz", 4, 60000), 0);
        wrote = true;
    });
    uint8_t out[64];
    while (!wrote) {
        EXPECT_GE(rbuf_read_cb(rb, out, sizeof out, 0), 0);
        std::this_thread::yield();
    }
    w.join();
    EXPECT_EQ(rbuf_get_drop_count(rb), 0u);
    rbuf_exit(rb);
}

/* A write unless full stops where rbuf_isfull says full: nothing is
 * dropped, the refused item leaves the ring as it was, and after a read it
 * goes in; bad arguments change nothing. */
TEST(rbuf_drop, write_unless_full)
{
    rbuf *rb = rbuf_init(10 * 8, 6); /* 10 slots of 8 */
    ASSERT_NE(rb, nullptr);
    const std::string w[9] = {"w000", "w001", "w002", "w003", "w004", "w005", "w006", "w007", "w008"};
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(rbuf_write_unless_full(rb, w[i].data(), 4), 1) << i;
    EXPECT_EQ(rbuf_isfull(rb), 1);
    EXPECT_EQ(rbuf_write_unless_full(rb, "full", 4), 0);
    EXPECT_EQ(rb->count, 9u);
    EXPECT_EQ(rb->pending.load(), 36u);
    EXPECT_EQ(rbuf_get_drop_count(rb), 0u);
    EXPECT_EQ(rbuf_write_unless_full(rb, "abcd", 0), -1);
    EXPECT_EQ(rbuf_write_unless_full(rb, "abcdefgh", 7), -1); /* above the block */
    EXPECT_EQ(rb->count, 9u);

    uint8_t out[64];
    ASSERT_EQ(rbuf_read_cb(rb, out, sizeof out, 0), 4);
    EXPECT_EQ(std::string((char *)out, 4), w[0]);
    EXPECT_EQ(rbuf_write_unless_full(rb, "last", 4), 1);
    std::string got;
    int n;
    while ((n = rbuf_read_cb(rb, out, sizeof out, 0)) > 0)
        got.assign((char *)out, (size_t)n);
    EXPECT_EQ(got, "last");
    rbuf_stats st;
    rbuf_stat(rb, &st);
    EXPECT_EQ(st.write_count, 10u);
    EXPECT_EQ(st.drop_count, 0u);
    rbuf_exit(rb);
}

/* Items handed out by the stream stay valid until the batch is used up;
 * the ring is read again only then. */
TEST(rbuf_stream, batches_and_item_lifetime)
{
    rbuf_stream *st = rbuf_stream_new(DB_ALL, DB_BLOCK);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->local_size, DB_ALL);
    EXPECT_EQ(st->header, 2u);
    uint8_t *p = NULL;
    EXPECT_EQ(rbuf_stream_next(st, &p), 0);

    for (int i = 1; i <= 3; i++)
        ASSERT_EQ(rbuf_stream_write(st, item(i).data(), (uint32_t)item(i).size()), 0);
    std::vector<std::pair<uint8_t *, int>> held;
    int n = rbuf_stream_next(st, &p);
    ASSERT_EQ(n, (int)item(1).size());
    held.push_back({p, n});
    EXPECT_EQ(rbuf_isempty(st->rb), 1); /* the whole batch was taken */

    /* writes while the batch is in use go to the ring, not the batch */
    for (int i = 4; i <= 5; i++)
        ASSERT_EQ(rbuf_stream_write(st, item(i).data(), (uint32_t)item(i).size()), 0);
    for (int i = 2; i <= 3; i++) {
        n = rbuf_stream_next(st, &p);
        ASSERT_EQ(n, (int)item(i).size());
        held.push_back({p, n});
    }
    EXPECT_EQ(rbuf_isempty(st->rb), 0);
    for (size_t k = 0; k < held.size(); k++)
        EXPECT_EQ(std::string((char *)held[k].first, (size_t)held[k].second), item((int)k + 1));

    for (int i = 4; i <= 5; i++) {
        n = rbuf_stream_next(st, &p);
        ASSERT_EQ(n, (int)item(i).size());
        EXPECT_EQ(std::string((char *)p, (size_t)n), item(i));
    }
    EXPECT_EQ(rbuf_stream_next(st, &p), 0);

    rbuf_stats s;
    ASSERT_EQ(rbuf_stream_stat(st, &s), 0);
    EXPECT_EQ(s.read_count, 2u); /* two refills */
    EXPECT_EQ(s.write_count, 5u);
    EXPECT_EQ(rbuf_stream_isfull(st), 0);
    rbuf_stream_free(st);
    rbuf_stream_free(NULL);
}

TEST(rbuf_stream, local_size_and_read)
{
    {
        log_capture cap;
        EXPECT_EQ(rbuf_stream_new2(DB_ALL, DB_BLOCK, 4095), nullptr);
        EXPECT_TRUE(cap.has("local_size>=BlockSize"));
        EXPECT_EQ(rbuf_stream_new2(100, 60, 0), nullptr);
    }

    /* a batch buffer of one slot holds one item per refill */
    rbuf_stream *st = rbuf_stream_new2(DB_ALL, DB_BLOCK, 4096);
    ASSERT_NE(st, nullptr);
    rbuf_stream_write(st, "ab", 2);
    rbuf_stream_write(st, "cd", 2);
    uint8_t *p;
    ASSERT_EQ(rbuf_stream_next(st, &p), 2);
    EXPECT_EQ(rbuf_isempty(st->rb), 0);
    ASSERT_EQ(rbuf_stream_next(st, &p), 2);
    EXPECT_EQ(memcmp(p, "cd", 2), 0);
    rbuf_stream_free(st);

    /* rbuf_stream_read: payload bytes across item borders */
    st = rbuf_stream_new(DB_ALL, DB_BLOCK);
    ASSERT_NE(st, nullptr);
    rbuf_stream_write(st, "abc", 3);
    rbuf_stream_write(st, "defg", 4);
    char out[16] = {0};
    EXPECT_EQ(rbuf_stream_read(st, out, 5, 0), 5);
    EXPECT_EQ(std::string(out, 5), "abcde");
    EXPECT_EQ(rbuf_stream_read(st, out, 10, 0), 2); /* stops when nothing more comes */
    EXPECT_EQ(std::string(out, 2), "fg");
    EXPECT_EQ(rbuf_stream_read(st, out, 10, 0), 0);
    rbuf_stream_free(st);
}

/* Ping-pong between a writer and a reader that waits up to 20 s per item:
 * the writer writes right as the reader goes to wait, the window where a
 * lost wake-up would leave the reader sitting out its whole wait. Every
 * read must return its item well before that. */
TEST(rbuf_threads, reader_woken_by_each_write)
{
    rbuf *rb = rbuf_init(DB_ALL, DB_BLOCK);
    ASSERT_NE(rb, nullptr);
    const int rounds = 2000;
    const uint32_t wait_ms = 20000;
    std::atomic<int> turn{0};
    std::thread w([&] {
        for (int i = 1; i <= rounds; i++) {
            while (turn.load() < i)
                std::this_thread::yield();
            if (turn.load() > rounds)
                break;
            if (i % 2)
                std::this_thread::yield(); /* let the reader reach its wait, or not */
            rbuf_write(rb, &i, sizeof i);
        }
    });
    using clk = std::chrono::steady_clock;
    clk::duration worst{0};
    for (int i = 1; i <= rounds; i++) {
        int got = 0;
        turn.store(i);
        auto t0 = clk::now();
        int r = rbuf_read_cb(rb, &got, 4094, wait_ms);
        auto dt = clk::now() - t0;
        if (dt > worst)
            worst = dt;
        /* far below one wait: the write woke the reader */
        bool ok = r == (int)sizeof got && got == i && dt < std::chrono::milliseconds(wait_ms / 2);
        EXPECT_TRUE(ok) << "round " << i << " r=" << r << " got=" << got << " took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(dt).count() << " ms";
        if (!ok) {
            turn.store(rounds + 1); /* let the writer finish */
            break;
        }
    }
    w.join();
    RecordProperty("worst_wake_us",
                   (int)std::chrono::duration_cast<std::chrono::microseconds>(worst).count());
    rbuf_exit(rb);
}

/* Several writers into a small ring with one reader: per writer the items
 * arrive in order, and written = read + dropped, in items and bytes. */
TEST(rbuf_threads, writers_with_drops_add_up)
{
    rbuf *rb = rbuf_init(64 * 40, 38); /* 64 slots */
    ASSERT_NE(rb, nullptr);
    const int writers = 4, per = 20000;
    std::atomic<int> done{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; w++)
        ts.emplace_back([&, w] {
            for (int i = 0; i < per; i++) {
                int rec[2] = {w, i};
                rbuf_write(rb, rec, sizeof rec);
            }
            done++;
        });
    std::vector<int> last(writers, -1);
    uint64_t items = 0, bytes = 0;
    std::vector<uint8_t> out(64 * 40);
    for (;;) {
        bool finished = done.load() == writers;
        int r = rbuf_read_imp(rb, out.data(), (uint32_t)out.size(), 0, 5);
        ASSERT_GE(r, 0);
        for (auto &s : split_raw(out.data(), r, 2)) {
            ASSERT_EQ(s.size(), 8u);
            int rec[2];
            memcpy(rec, s.data(), 8);
            ASSERT_GT(rec[1], last[(size_t)rec[0]]);
            last[(size_t)rec[0]] = rec[1];
            items++;
            bytes += s.size();
        }
        if (finished && r == 0)
            break;
    }
    for (auto &t : ts)
        t.join();
    rbuf_stats s;
    rbuf_stat(rb, &s);
    EXPECT_EQ(s.write_count, (uint64_t)writers * per);
    EXPECT_EQ(items + s.drop_count, s.write_count);
    EXPECT_EQ(bytes, s.read_byte);
    EXPECT_EQ(s.read_byte + s.drop_byte, s.write_byte);
    EXPECT_EQ(rb->pending.load(), 0u);
    rbuf_exit(rb);
}
