/*
 * Runs libpal's memory helpers on small inputs whose results can be worked out by hand: a pointer
 * array, a growing byte buffer, packing of strings and iovecs, byte loads, hex dumps, one-block
 * allocation and random fill. The array and buffer tests are single sequences in which later
 * checks depend on the contents and capacity left by earlier calls, so inserting or moving a step
 * changes the numbers after it. Refused calls are checked by their result and, in several tests,
 * by the assertion text that a log_capture picks up.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/log_capture.h"
#include "libpal/hash/rand.h"
#include "libpal/memory/mem_ptr.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/memory.h"
#include "libpal/memory/random.h"

TEST(mem_ptr, grow_unique_and_delete)
{
    mem_ptr mp = {};
    ASSERT_EQ(mem_ptr_init(&mp), 0);
    EXPECT_EQ(mp.cap, 16u);
    // The 17th add finds the 16 slots full and doubles the capacity to 32. Values 1 to 17 stand in
    // for pointers and are never dereferenced.
    for (uintptr_t i = 1; i <= 17; i++)
        ASSERT_EQ(mem_ptr_add(&mp, (void *)i), 0);
    EXPECT_EQ(mp.n, 17u);
    EXPECT_EQ(mp.cap, 32u);
    for (int i = 17; i <= 32; i++) /* cap + 1 entries, zeroed past n */
        EXPECT_EQ(mp.p[i], nullptr);

    // Deleting by value returns the index the entry had: 5 sat at index 4, and 6 moves down into
    // its place. A value that is absent gives -1.
    EXPECT_EQ(mem_ptr_del(&mp, (void *)5), 4);
    EXPECT_EQ(mem_ptr_del(&mp, (void *)5), -1);
    EXPECT_EQ(mp.p[4], (void *)6);
    // Index -1 means the last entry, so 17 goes and 15 entries stay. The freed slot must read NULL
    // again, and index 15 is now equal to n and refused.
    EXPECT_EQ(mem_ptr_del_at(&mp, -1), 0);
    EXPECT_EQ(mp.n, 15u);
    EXPECT_EQ(mp.p[15], nullptr);
    EXPECT_EQ(mem_ptr_del_at(&mp, 15), -1);
    EXPECT_EQ(mem_ptr_del_at(&mp, 0), 0);
    EXPECT_EQ(mp.p[0], (void *)2);
    // The range is taken from the front: 2, 3 and 4 go, and 6 comes first because 5 was deleted
    // earlier. That leaves 14 - 3 = 11 entries.
    EXPECT_EQ(mem_ptr_del_range(&mp, 3), 0);
    EXPECT_EQ(mp.p[0], (void *)6);
    EXPECT_EQ(mp.n, 11u);
    EXPECT_EQ(mp.p[11], nullptr);
    // A count larger than n empties the array instead of failing; on the empty array even index -1
    // has nothing to delete.
    EXPECT_EQ(mem_ptr_del_range(&mp, ~0ull), 0);
    EXPECT_EQ(mp.n, 0u);
    EXPECT_EQ(mem_ptr_del_at(&mp, -1), -1);

    // With the flag set, the second add of 7 leaves n at 1.
    mp.flags = MEM_PTR_UNIQUE;
    mem_ptr_add(&mp, (void *)7);
    mem_ptr_add(&mp, (void *)7);
    EXPECT_EQ(mp.n, 1u);
    mem_ptr_clear(&mp);
    EXPECT_EQ(mp.n, 0u);
    EXPECT_EQ(mp.p[0], nullptr);
    // Reset brings the grown capacity of 32 back to the initial 16 but keeps the flags, so the
    // array stays unique.
    EXPECT_EQ(mem_ptr_reset(&mp), 0);
    EXPECT_EQ(mp.cap, 16u);
    EXPECT_EQ(mp.flags, (uint32_t)MEM_PTR_UNIQUE);
    mem_ptr_exit(&mp);
    EXPECT_EQ(mp.p, nullptr);

    log_capture cap;
    EXPECT_EQ(mem_ptr_add(NULL, (void *)1), -1);
    EXPECT_TRUE(cap.has("expr[ctx!=NULL]: assert failed\n"));
}

/* Room made at once holds every entry asked for without another copy;
 * room beyond the 4 GiB storage bound is refused and leaves the array;
 * most entries gone, the room is given back and the entries stay. */
TEST(mem_ptr, reserve_and_shrink)
{
    mem_ptr mp = {};
    ASSERT_EQ(mem_ptr_reserve(&mp, 1000), 0); /* storage made first */
    EXPECT_EQ(mp.cap, 1000u);
    void **before = mp.p;
    for (uintptr_t i = 1; i <= 1000; i++)
        ASSERT_EQ(mem_ptr_add(&mp, (void *)i), 0);
    // An unchanged storage address shows that the 1000 adds fitted in the reserved room; a pointer
    // taken before them would still be valid.
    EXPECT_EQ(mp.p, before);
    EXPECT_EQ(mp.p[1000], nullptr);
    // The count is room beyond the present entries, not a total: 1000 held plus 10 gives 1010. By
    // the same sum, 5 more needs only 1005 and changes nothing.
    EXPECT_EQ(mem_ptr_reserve(&mp, 10), 0);
    EXPECT_EQ(mp.cap, 1010u);
    for (int i = 1000; i <= 1010; i++)
        EXPECT_EQ(mp.p[i], nullptr);
    EXPECT_EQ(mem_ptr_reserve(&mp, 5), 0); /* room enough already */
    EXPECT_EQ(mp.cap, 1010u);

    // With 8-byte pointers this count alone comes to 8 bytes short of 4 GiB, so the 1000 entries
    // already held push it over the bound. A refusal must leave both n and cap as they were.
    EXPECT_EQ(mem_ptr_reserve(&mp, UINT32_MAX / sizeof(void *)), -1);
    EXPECT_EQ(mem_ptr_reserve(&mp, ~0ull), -1); /* n + count would wrap */
    EXPECT_EQ(mp.cap, 1010u);
    EXPECT_EQ(mp.n, 1000u);

    mem_ptr_shrink(&mp); /* 1010 is not more than twice 2048 */
    EXPECT_EQ(mp.cap, 1010u);
    // The oldest 990 entries go, so the survivors are 991 to 1000, and they must keep that order
    // when the shrink moves them to smaller storage.
    ASSERT_EQ(mem_ptr_del_range(&mp, 990), 0);
    mem_ptr_shrink(&mp); /* 10 entries: 32 */
    EXPECT_EQ(mp.cap, 32u);
    ASSERT_EQ(mp.n, 10u);
    for (uintptr_t i = 0; i < 10; i++)
        EXPECT_EQ(mp.p[i], (void *)(991 + i));
    for (int i = 10; i <= 32; i++)
        EXPECT_EQ(mp.p[i], nullptr);
    // A second shrink must change nothing, so calling it repeatedly does not keep moving the
    // entries.
    mem_ptr_shrink(&mp);
    EXPECT_EQ(mp.cap, 32u);
    mem_ptr_exit(&mp);
}

/* Room made aside takes the entries over: they keep their order, the
 * entries past them are NULL, the flags stay with the array, and the old
 * storage is left for freeing. Room beyond the storage bound is refused. */
TEST(mem_ptr, room_made_aside)
{
    mem_ptr mp = {}, room = {};
    mp.flags = MEM_PTR_UNIQUE;
    ASSERT_EQ(mem_ptr_init(&mp), 0);
    for (uintptr_t i = 1; i <= 10; i++)
        ASSERT_EQ(mem_ptr_add(&mp, (void *)i), 0);
    void **old = mp.p;
    // The room's own flags are zero, which lets the later check tell flags that stayed with the
    // array from flags taken over from the room.
    ASSERT_EQ(mem_ptr_init_cap(&room, 1000), 0);
    EXPECT_EQ(room.cap, 1000u);
    EXPECT_EQ(room.n, 0u);
    mem_ptr_move_into(&mp, &room);
    EXPECT_EQ(mp.cap, 1000u);
    ASSERT_EQ(mp.n, 10u);
    for (uintptr_t i = 0; i < 10; i++)
        EXPECT_EQ(mp.p[i], (void *)(i + 1));
    for (int i = 10; i <= 1000; i++)
        EXPECT_EQ(mp.p[i], nullptr);
    EXPECT_EQ(mp.flags, (uint32_t)MEM_PTR_UNIQUE);
    // After the move the room owns the old storage, so mem_ptr_exit on the room is what frees it;
    // the array's new storage is not touched by that.
    EXPECT_EQ(room.p, old);
    EXPECT_EQ(room.n, 0u);
    mem_ptr_exit(&room);
    mem_ptr_add(&mp, (void *)3); /* still unique */
    EXPECT_EQ(mp.n, 10u);
    mem_ptr_exit(&mp);

    // With 8-byte pointers, 536870911 entries would nearly fit, but the extra NULL slot past them
    // brings the storage to exactly 4 GiB, one byte over UINT32_MAX.
    EXPECT_EQ(mem_ptr_init_cap(&room, UINT32_MAX / sizeof(void *)), -1);
    EXPECT_EQ(room.p, nullptr);
}

TEST(mem_buf, page_multiples_and_doubling)
{
    mem_buf mb;
    ASSERT_EQ(mem_buf_init(&mb, 0), 0);
    EXPECT_EQ(mb.cap, 0u);
    std::string data(5000, 'd');
    ASSERT_EQ(mem_buf_append(&mb, data.data(), data.size()), 0);
    // Three pages of 4096, although 5000 bytes need only two: append leaves spare room, and the
    // next 3 bytes go in without growth.
    EXPECT_EQ(mb.cap, 12288u);
    EXPECT_EQ(mb.len, 5000u);
    ASSERT_EQ(mem_buf_append(&mb, "xyz", 3), 0);
    EXPECT_EQ(mb.cap, 12288u);
    EXPECT_EQ(memcmp(mb.p + 5000, "xyz", 3), 0);
    // Here the argument is a total size, unlike the count in mem_ptr_reserve: 12289 is one byte
    // over three pages and rounds up to four. Shrinking the length afterwards keeps that capacity.
    EXPECT_EQ(mem_buf_reserve(&mb, 12289), 0);
    EXPECT_EQ(mb.cap, 16384u);
    EXPECT_EQ(mem_buf_resize(&mb, 100), 0);
    EXPECT_EQ(mb.len, 100u);
    EXPECT_EQ(mb.cap, 16384u);
    mem_buf_exit(&mb);
    EXPECT_EQ(mb.p, nullptr);
    EXPECT_EQ(mb.cap, 0u);
    ASSERT_EQ(mem_buf_init(&mb, 1), 0);
    EXPECT_EQ(mb.cap, 4096u);
    mem_buf_exit(&mb);
}

TEST(mem_pack, strings_strict_and_cut)
{
    log_capture cap;
    char b[8];
    // Strings are packed with their terminating zeros, so "ab" and "cd" need 3 + 3 = 6 bytes. An
    // empty string still costs one byte, which makes the third call need 7 and fail.
    EXPECT_EQ(mem_add_strs(b, 6, "ab", "cd", NULL), 6);
    EXPECT_EQ(memcmp(b, "ab\0cd\0", 6), 0);
    EXPECT_EQ(mem_add_strs(b, 5, "ab", "cd", NULL), -1);
    EXPECT_TRUE(cap.has("expr[slen <= blen]: assert failed\n"));
    EXPECT_EQ(mem_add_strs(b, 6, "ab", "cd", "", NULL), -1);

    memset(b, '#', sizeof b);
    // The cut form fills the 5 bytes and makes the last one a zero, losing the "d". The '#' fill
    // shows that nothing is written past the given size.
    EXPECT_EQ(mem_add_strs_trunc(b, 5, "ab", "cd", NULL), 5);
    EXPECT_EQ(memcmp(b, "ab\0c\0", 5), 0);
    EXPECT_EQ(b[5], '#');
    EXPECT_EQ(mem_add_strs_trunc(b, 3, "ab", "cd", NULL), 3);
    EXPECT_EQ(mem_add_strs_trunc(b, 8, NULL), 0);
}

TEST(mem_pack, iov_strict_and_cut)
{
    char b[8];
    struct iovec iov[3] = {{(void *)"abc", 3}, {(void *)"", 0}, {(void *)"defg", 4}};
    EXPECT_EQ(mem_iov_gather(b, 8, iov, 3), 7);
    EXPECT_EQ(memcmp(b, "abcdefg", 7), 0);
    // The strict gather adds no terminator, so 7 bytes fit a size of 7 exactly. The cut form below
    // gives up a data byte for a closing zero: 5 bytes and the zero fill 6.
    EXPECT_EQ(mem_iov_gather(b, 7, iov, 3), 7);
    log_capture cap;
    EXPECT_EQ(mem_iov_gather(b, 6, iov, 3), -1);
    EXPECT_TRUE(cap.has("expr[slen <= blen]: assert failed\n"));
    memset(b, '#', sizeof b);
    EXPECT_EQ(mem_iov_gather_trunc(b, 6, iov, 3), 6);
    EXPECT_EQ(memcmp(b, "abcde\0", 6), 0);
    EXPECT_EQ(b[6], '#');
}

TEST(mem_bytes, swapped_loads)
{
    // The loads start at offset 1, so 0xEE must not show up in a result and the addresses need not
    // be aligned. With a first argument of 1 the byte at the lowest address is the most
    // significant.
    const uint8_t d[] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(mem_get_u32(1, d, 1), 0x01020304u);
    EXPECT_EQ(mem_get_u32(0, d, 1), 0x04030201u);
    EXPECT_EQ(mem_get_u16(1, d, 1), 0x0102);
    EXPECT_EQ(mem_get_u16(0, d, 1), 0x0201);
    EXPECT_EQ(mem_get_u64(1, d, 1), 0x0102030405060708ull);
    EXPECT_EQ(mem_get_u64(0, d, 1), 0x0807060504030201ull);
}

TEST(mem_bytes, hexdump_lines)
{
    uint8_t d[20];
    for (int i = 0; i < 20; i++)
        d[i] = (uint8_t)(0x3C + i * 3);
    d[0] = 0x00;
    d[1] = 0x7F;
    d[2] = 0x20;
    char line[256];
    // The result is the offset where the next line starts, 16 and then 20, so a caller can loop
    // until it gets 0 at the end of the data.
    EXPECT_EQ(mem_hexdump_line(d, 20, 0, line, sizeof line), 16u);
    const char *l1 = "00000000  00 7f 20 45 48 4b 4e 51  54 57 5a 5d 60 63 66 69  |.. EHKNQTWZ]`cfi|\n";
    EXPECT_STREQ(line, l1);
    EXPECT_EQ(strlen(line), 79u);
    EXPECT_EQ(mem_hexdump_line(d, 20, 16, line, sizeof line), 20u);
    // The 39 blanks stand for the missing bytes: 21 characters plus 39 put the bar at column 60,
    // the same as in a full line.
    const std::string l2 = "00000010  6c 6f 72 75" + std::string(39, ' ') + "|loru|\n";
    EXPECT_EQ(line, l2);
    EXPECT_EQ(strlen(line), 67u);
    EXPECT_EQ(mem_hexdump_line(d, 20, 20, line, sizeof line), 0u);

    /* Nine bytes: the extra blank after the 8th byte, as more follow. */
    mem_hexdump_line(d, 9, 0, line, sizeof line);
    EXPECT_EQ(line, "00000000  00 7f 20 45 48 4b 4e 51  54" + std::string(23, ' ') + "|.. EHKNQT|\n");
    /* Eight bytes: no extra blank. */
    mem_hexdump_line(d, 8, 0, line, sizeof line);
    EXPECT_EQ(line, "00000000  00 7f 20 45 48 4b 4e 51" + std::string(27, ' ') + "|.. EHKNQ|\n");

    char *all = mem_hexdump(d, 20);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(std::string(all), l1 + l2);
    os_free(all);
    EXPECT_EQ(mem_hexdump(d, 0), nullptr);

    /* A short output keeps what fits. */
    char small[12];
    // Eleven characters and the terminator fill the 12 bytes, yet the result is still 16, so a
    // short output does not change how far the walk advances.
    EXPECT_EQ(mem_hexdump_line(d, 20, 0, small, sizeof small), 16u);
    EXPECT_STREQ(small, "00000000  0");
}

TEST(mem_bytes, calloc_a_parts)
{
    char *p = (char *)0x1;
    uint32_t *q = (uint32_t *)0x1;
    // After the first part's size come pairs of a pointer's address and a size, ended by NULL. The
    // parts lie back to back in one zeroed block, so a single os_free of the base releases them.
    char *base = (char *)mem_calloc_a(10, &p, 6, NULL);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(p, base + 10);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(base[i], 0);
    os_free(base);

    // No padding is added between parts: 3 + 5 = 8 is what puts q on an aligned offset, so the
    // order and sizes of the parts decide alignment.
    base = (char *)mem_calloc_a(3, &p, 5, &q, 8u, NULL);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(p, base + 3);
    EXPECT_EQ((char *)q, base + 8);
    os_free(base);

    // 1 + 4294967295 is 2^32, more than 32 bits hold. On failure p is set to NULL too, replacing
    // the 0x1 it held.
    base = (char *)mem_calloc_a(1, &p, (size_t)UINT32_MAX, NULL);
    EXPECT_EQ(base, nullptr);
    EXPECT_EQ(p, nullptr);
}

TEST(mem_bytes, init_reads_page_size)
{
    log_capture cap;
    // The level goes to verbose before mem_init, whose page size line is expected in the capture.
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    EXPECT_EQ(mem_init(), 0);
    long ps = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(mem_page_size(), (uint32_t)ps);
    EXPECT_EQ(1u << mem_page_shift(), (uint32_t)ps);
    EXPECT_GT(os_phys_mem_size(), 1u << 20);
    EXPECT_TRUE(cap.has("pagesize=" + std::to_string(ps) + "\n")) << cap.text();
}

TEST(mem_random, fills_from_generators)
{
    uint8_t b[13];
    rand_seed(2);
    EXPECT_EQ(memory_random(b, sizeof b), 13);
    // Seeding with 2 again replays the same sequence, so the 13 bytes can be compared: 8 from the
    // first value, then the first 5 in memory of the second.
    rand_seed(2);
    uint64_t v0 = rand_next(), v1 = rand_next();
    EXPECT_EQ(memcmp(b, &v0, 8), 0);
    EXPECT_EQ(memcmp(b + 8, &v1, 5), 0);
    EXPECT_EQ(memory_random(b, 0), 0);

    log_capture cap;
    EXPECT_EQ(memory_random(NULL, 4), -1);
    EXPECT_TRUE(cap.has("expr[buf]: assert failed\n"));

    uint8_t big[128] = {0};
    EXPECT_EQ(memory_random_seed(big, sizeof big), 128);
    // Random bytes are zero once in 256, about half a byte in 128, so asking for more than 64
    // nonzero ones will practically not fail by chance.
    int nonzero = 0;
    for (uint8_t x : big)
        nonzero += x != 0;
    EXPECT_GT(nonzero, 64);
}
