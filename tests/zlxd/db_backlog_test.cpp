// The writer's backlog: packing keeps every byte, the records come out in
// their order across chunks (taken, or read where they lie), and the bound
// is kept.
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/emulator.h"
#include "common/fork_child.h"
#include "common/mem_bound.h"
#include "libpal/memory/memory.h"
#include "libpal/memory/rbuf.h"
#include "zlxd/db_backlog.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A record as the writer queues it: a few texts in fixed fields, most of
// it zero.
std::vector<uint8_t> record_like(uint32_t seq)
{
    std::vector<uint8_t> r(900, 0);
    memcpy(r.data(), &seq, sizeof(seq));
    snprintf((char *)r.data() + 16, 64, "host-%u", seq % 7);
    snprintf((char *)r.data() + 400, 32, "tag");
    snprintf((char *)r.data() + 860, 40, "message %u", seq);
    return r;
}

} // namespace

TEST(DbBacklog, PackingKeepsEveryByteAndNeverGrowsMuch)
{
    std::vector<uint8_t> longest(DB_BACKLOG_REC_MAX, 0);
    longest[0] = 1;
    longest[DB_BACKLOG_REC_MAX - 1] = 2;
    std::vector<uint8_t> dense(5000);
    for (size_t i = 0; i < dense.size(); i++)
        dense[i] = (uint8_t)(i % 5 ? i : 0);  // zeros, but no run of four
    std::vector<uint8_t> runs_of_three, runs_of_four;
    for (int i = 0; i < 100; i++) {
        runs_of_three.insert(runs_of_three.end(), {'a', 0, 0, 0});
        runs_of_four.insert(runs_of_four.end(), {'a', 0, 0, 0, 0});
    }
    const struct {
        const char *name;
        std::vector<uint8_t> rec;
    } cases[] = {
        {"one byte", {7}},
        {"one zero", {0}},
        {"all zero", std::vector<uint8_t>(4096, 0)},
        {"no zero", bytes_of(std::string(3000, 'x'))},
        {"zeros first and last", {0, 0, 0, 0, 0, 'a', 'b', 0, 0, 0, 0}},
        {"short zero runs only", dense},
        {"runs of three", runs_of_three},
        {"runs of four", runs_of_four},
        {"a record", record_like(42)},
        {"the longest", longest},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packed(db_backlog_packed_max(c.rec.size()));
        size_t n = db_backlog_pack(c.rec.data(), c.rec.size(), packed.data());
        EXPECT_LE(n, c.rec.size() + 4);
        std::vector<uint8_t> out(c.rec.size(), 0xee);
        ASSERT_EQ(db_backlog_unpack(packed.data(), n, out.data(), out.size()), 0);
        EXPECT_EQ(out, c.rec);
    }
    // a record is mostly the zero tails of its fields
    std::vector<uint8_t> r = record_like(1), packed(db_backlog_packed_max(r.size()));
    EXPECT_LT(db_backlog_pack(r.data(), r.size(), packed.data()), r.size() / 4);
}

TEST(DbBacklog, UnpackRefusesWhatDoesNotFit)
{
    std::vector<uint8_t> rec = record_like(3), packed(db_backlog_packed_max(rec.size()));
    size_t n = db_backlog_pack(rec.data(), rec.size(), packed.data());
    std::vector<uint8_t> out(rec.size());
    EXPECT_EQ(db_backlog_unpack(packed.data(), n - 1, out.data(), out.size()), -1);  // cut short
    EXPECT_EQ(db_backlog_unpack(packed.data(), n, out.data(), out.size() - 1), -1);  // too long
    EXPECT_EQ(db_backlog_unpack(packed.data(), n, out.data(), out.size() + 1), -1);  // too short
    const uint8_t literal_past_end[] = {0xff, 0x00, 'a', 0, 0};
    EXPECT_EQ(db_backlog_unpack(literal_past_end, sizeof(literal_past_end), out.data(), out.size()), -1);
}

// Records come out in the order they went in while the ring of bytes
// wraps around many times, full or nearly empty.
TEST(DbBacklog, RecordsComeOutInTheirOrderAroundTheRing)
{
    db_backlog b;
    ASSERT_EQ(db_backlog_init(&b, 64 << 10), 0);
    ASSERT_EQ(db_backlog_set_cap(&b, 8 << 10), 0);  // about a hundred records
    std::deque<uint32_t> model;
    std::vector<uint8_t> out(DB_BACKLOG_REC_MAX);
    uint32_t next = 0, full = 0;
    for (int step = 0; step < 20000; step++) {
        // fill in bursts, drain in bursts: the ring is full at times and
        // empty at times, and records of differing length wrap at every
        // offset
        bool add = (step / 300) % 2 == 0 ? step % 5 != 0 : step % 5 == 0;
        if (add) {
            std::vector<uint8_t> r = record_like(next);
            int fits = db_backlog_fits(&b, r.size() - next % 13);
            int rc = db_backlog_push(&b, r.data(), r.size() - next % 13);
            ASSERT_GE(rc, 0);
            ASSERT_EQ(rc, fits) << next;
            if (rc == 0) {
                full++;
                continue;
            }
            model.push_back(next++);
        } else if (!model.empty()) {
            uint32_t seq = model.front();
            std::vector<uint8_t> want = record_like(seq);
            want.resize(want.size() - seq % 13);
            ASSERT_EQ(db_backlog_front(&b, out.data()), want.size()) << seq;
            ASSERT_EQ(memcmp(out.data(), want.data(), want.size()), 0) << seq;
            db_backlog_pop(&b);
            model.pop_front();
        } else {
            EXPECT_EQ(db_backlog_front(&b, out.data()), 0u);
        }
        ASSERT_EQ(b.count, model.size());
        ASSERT_LE(b.touched, b.region);
        if (step % 97 == 0) {
            // read in order without taking: the records of the model, then none
            db_backlog_pos pos;
            db_backlog_rewind(&b, &pos);
            for (uint32_t seq : model) {
                std::vector<uint8_t> want = record_like(seq);
                want.resize(want.size() - seq % 13);
                ASSERT_EQ(db_backlog_read(&b, &pos, out.data()), want.size()) << seq;
                ASSERT_EQ(memcmp(out.data(), want.data(), want.size()), 0) << seq;
            }
            ASSERT_EQ(db_backlog_read(&b, &pos, out.data()), 0u);
        }
    }
    EXPECT_GT(full, 0u);          // the bound was reached
    EXPECT_GT(next, 5000u);  // far more than the ring holds at once
    db_backlog_exit(&b);
}

// The bound refuses a record without a change; the region is the most a
// bound may be; a bound changes only while the backlog is empty; a drained
// backlog gives back what it touched beyond what it keeps.
TEST(DbBacklog, TheBoundAndTheMemory)
{
    if (mem_page_size() == 0) {
        ASSERT_EQ(mem_init(), 0);  // the page size, which the daemon's start reads
    }
    db_backlog b;
    std::vector<uint8_t> rec = record_like(0);
    EXPECT_EQ(db_backlog_push(&b, rec.data(), rec.size()), 0);  // no region
    ASSERT_EQ(db_backlog_init(&b, 1 << 20), 0);
    ASSERT_EQ(db_backlog_set_cap(&b, 4096), 0);
    uint64_t kept = 0;
    while (db_backlog_push(&b, rec.data(), rec.size()) == 1)
        kept++;
    EXPECT_GT(kept, 4u);
    EXPECT_LE(b.bytes, 4096u);
    EXPECT_EQ(b.count, kept);
    EXPECT_EQ(db_backlog_set_cap(&b, 1 << 20), -1);  // not while it holds records
    // a record is packed in place: room for it unpacked comes back after
    // a few records have gone
    uint64_t popped = 0;
    do {
        db_backlog_pop(&b);
        popped++;
    } while (db_backlog_push(&b, rec.data(), rec.size()) == 0 && popped < kept);
    EXPECT_LE(popped, rec.size() / (b.bytes / b.count) + 1);
    for (size_t size : {(size_t)0, (size_t)DB_BACKLOG_REC_MAX + 1})
        EXPECT_EQ(db_backlog_push(&b, rec.data(), size), -1);
    EXPECT_EQ(db_backlog_give_back(&b, 0), 0u);  // it holds records
    EXPECT_EQ(db_backlog_clear(&b), kept - popped + 1);
    EXPECT_EQ(b.count, 0u);

    ASSERT_EQ(db_backlog_set_cap(&b, 8u << 20), 0);
    EXPECT_EQ(b.cap, (size_t)1 << 20);  // the region is the most
    while (db_backlog_push(&b, rec.data(), rec.size()) == 1)
        ;
    EXPECT_GT(b.touched, (size_t)(1 << 20) - 4096);
    while (b.count)
        db_backlog_pop(&b);
    EXPECT_GT(db_backlog_give_back(&b, 100000), 0u);
    EXPECT_LT(b.touched, (size_t)110000);
    EXPECT_EQ(db_backlog_give_back(&b, 100000), 0u);  // nothing more
    EXPECT_EQ(db_backlog_push(&b, rec.data(), rec.size()), 1);  // and it goes on
    db_backlog_exit(&b);
    EXPECT_EQ(db_backlog_push(&b, rec.data(), rec.size()), 0);
}

// A region the system refuses is asked for again at half the size, down
// to the least; below that the backlog has none and keeps no record. An
// address-space limit refuses it here, in a child process.
TEST(DbBacklog, ARefusedReservationIsHalvedDownToTheLeast)
{
    if (under_emulator())
        GTEST_SKIP() << "the emulator applies no address-space limit";
    const size_t mib = 1 << 20;
    const struct {
        size_t room;  // beside the address space in use
        size_t got;
    } cases[] = {
        {300 * mib, 256 * mib},
        {100 * mib, 64 * mib},  // 256 and 128 MiB refused
        {6 * mib, 4 * mib},
        {2 * mib, 0},           // not even the least
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.room / mib);
        int st = fork_child([&] {
            db_backlog b;
            size_t got;
            {
                address_space_room lim(c.room);
                if (!lim.set)
                    return 4;
                got = db_backlog_reserve(&b, 256 * mib, 4 * mib);
            }
            uint8_t rec[16] = {1};
            int kept = db_backlog_push(&b, rec, sizeof(rec));
            if (got != c.got || b.region != got || kept != (got ? 1 : 0)) {
                fprintf(stderr, "reserved %zu MiB, region %zu MiB, push %d\n", got / mib,
                        b.region / mib, kept);
                return 1;
            }
            return 0;
        });
        EXPECT_EQ(child_exit_code(st), 0);
    }
}

// One bound for a record, the ring's slot: a record as large as a slot
// waits in the backlog and moves on into a ring of the writer's slots
// whole; one byte more is refused by both alike, so no record the
// backlog keeps can stay at its head for want of a slot.
TEST(DbBacklog, TheLargestRecordIsTheRingSlots)
{
    rbuf_stream *ring = rbuf_stream_new(64 * (DB_BACKLOG_REC_MAX + 2), DB_BACKLOG_REC_MAX);
    ASSERT_NE(ring, nullptr);
    db_backlog b;
    ASSERT_EQ(db_backlog_init(&b, 1 << 20), 0);
    std::vector<uint8_t> rec(DB_BACKLOG_REC_MAX + 1, 0);
    for (size_t i = 0; i < rec.size(); i += 7)
        rec[i] = (uint8_t)(i | 1);
    EXPECT_EQ(db_backlog_push(&b, rec.data(), rec.size()), -1);
    EXPECT_EQ(rbuf_write_unless_full(ring->rb, rec.data(), (uint32_t)rec.size()), -1);
    rec.pop_back();
    ASSERT_EQ(db_backlog_push(&b, rec.data(), rec.size()), 1);
    std::vector<uint8_t> out(DB_BACKLOG_REC_MAX);
    ASSERT_EQ(db_backlog_front(&b, out.data()), rec.size());
    ASSERT_EQ(rbuf_write_unless_full(ring->rb, out.data(), (uint32_t)rec.size()), 1);
    db_backlog_pop(&b);
    EXPECT_EQ(b.count, 0u);
    uint8_t *p = nullptr;
    ASSERT_EQ(rbuf_stream_next(ring, &p), (int)rec.size());
    EXPECT_EQ(memcmp(p, rec.data(), rec.size()), 0);
    db_backlog_exit(&b);
    rbuf_stream_free(ring);
}
