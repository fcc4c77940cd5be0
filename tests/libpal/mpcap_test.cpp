/* Tests of the pcap file writer: header bytes in both byte orders,
 * appending, and the size limit that drops the oldest packets. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libpal/mpcap/mpcap.h"

// Gives at most n bytes of s as two-digit hex with blanks between them. The cast to unsigned char
// matters where char is signed: 0xd4 would otherwise be widened to ffffffd4 and cut by the 4-byte
// buffer.
static std::string hex(const std::string &s, size_t n)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < n && i < s.size(); i++) {
        snprintf(b, sizeof(b), i ? " %02x" : "%02x", (unsigned char)s[i]);
        out += b;
    }
    return out;
}

/* Ten packets of 84 bytes: packet i is filled with byte i. */
static void write_ten(pcap_dumper *d)
{
    // A packet takes a 16-byte header and 84 data bytes, so the ten add 1000 bytes to the 24-byte
    // file header. The size limit test relies on this sum.
    for (int i = 0; i < 10; i++) {
        std::string data(84, (char)i);
        pcap_pkthdr ph = {(uint32_t)(1000 + i), (uint32_t)i, 84, 84};
        ASSERT_EQ(pcap_dump_write(d, &ph, data.data()), 1);
    }
    // The tests read the file by path while the dumper is still open, so buffered packets have to
    // reach it first.
    pcap_dump_flush(d);
}

TEST(mpcap, header_bytes_in_both_orders)
{
    tmp_dir t;
    struct {
        int swap;
        const char *head;
        const char *pkt;
    } cases[] = {
        {0,
         "d4 c3 b2 a1 02 00 04 00 00 00 00 00 00 00 00 00 00 00 01 00 93 00 00 00",
         "05 00 00 00 07 00 00 00 03 00 00 00 03 00 00 00 61 62 63"},
        {1,
         "a1 b2 c3 d4 00 02 00 04 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 93",
         "00 00 00 05 00 00 00 07 00 00 00 03 00 00 00 03 61 62 63"},
    };
    for (auto &c : cases) {
        // Link type 147 is 0x93 and the snapshot length 65536 is 0x00010000; they are the last two
        // fields of the expected header, in reverse order.
        pcap_hdr *h = pcap_open_dead(147, 65536, c.swap);
        ASSERT_NE(h, nullptr);
        pcap_dumper *d = pcap_dump_open(h, t.path("a.pcap").c_str());
        ASSERT_NE(d, nullptr);
        pcap_pkthdr ph = {5, 7, 3, 3};
        EXPECT_EQ(pcap_dump_write(d, &ph, "abc"), 1);
        EXPECT_EQ(pcap_dump_stop(d), -1);
        pcap_dump_close(d);
        pcap_close(h);
        std::string f = t.read("a.pcap");
        ASSERT_EQ(f.size(), 24u + 16 + 3);
        EXPECT_EQ(hex(f, 24), c.head) << c.swap;
        // Only the header fields change their byte order; the packet data 61 62 63 is the same in
        // both cases.
        EXPECT_EQ(hex(f.substr(24), 19), c.pkt) << c.swap;
    }
}

TEST(mpcap, append_writes_the_header_once)
{
    tmp_dir t;
    std::string p = t.path("a.pcap");
    pcap_hdr *h = pcap_open_dead(147, 65536, 0);
    // The file exists but is empty, so opening it for append still has to write the 24-byte header
    // before the first packet.
    t.write("a.pcap", "");
    pcap_dumper *d = pcap_dump_open_append(h, p.c_str());
    ASSERT_NE(d, nullptr);
    pcap_pkthdr ph = {1, 2, 4, 4};
    pcap_dump_write(d, &ph, "wxyz");
    pcap_dump_close(d);
    std::string first = t.read("a.pcap");
    ASSERT_EQ(first.size(), 24u + 20);

    d = pcap_dump_open_append(h, p.c_str());
    ASSERT_NE(d, nullptr);
    pcap_dump_write(d, &ph, "wxyz");
    pcap_dump_close(d);
    std::string second = t.read("a.pcap");
    // The second open finds a header and adds only the packet, 16 + 4 = 20 bytes. Since the same
    // packet is written again, the new bytes must equal those behind the first header.
    ASSERT_EQ(second.size(), first.size() + 20);
    EXPECT_EQ(second.substr(0, first.size()), first);
    EXPECT_EQ(second.substr(first.size()), first.substr(24));
    /* A missing file is created with its header. */
    d = pcap_dump_open_append(h, t.path("new.pcap").c_str());
    ASSERT_NE(d, nullptr);
    pcap_dump_close(d);
    EXPECT_EQ(t.read("new.pcap").size(), 24u);
    pcap_close(h);
}

TEST(mpcap, size_limit_keeps_the_newest_packets)
{
    // Both byte orders are tried because the cut has to read the packet lengths back from the
    // file, and both ways of opening because the file is rewritten under an open dumper.
    for (int swap = 0; swap <= 1; swap++) {
        for (int append = 0; append <= 1; append++) {
            tmp_dir t;
            std::string p = t.path("a.pcap");
            pcap_hdr *h = pcap_open_dead(148, 65536, swap);
            pcap_dumper *d = append ? pcap_dump_open_append(h, p.c_str())
                                    : pcap_dump_open(h, p.c_str());
            ASSERT_NE(d, nullptr);
            write_ten(d);
            std::string before = t.read("a.pcap");
            ASSERT_EQ(before.size(), 1024u);

            pcap_dump_set_fsize(d, 2000); /* below the limit: untouched */
            EXPECT_EQ(t.read("a.pcap"), before);

            // Dropping one packet would already give 924 bytes, but the five oldest go, leaving 24
            // + 5 * 100 = 524. The file thus has room to grow before it meets the limit again.
            pcap_dump_set_fsize(d, 1000);
            std::string after = t.read("a.pcap");
            ASSERT_EQ(after.size(), 524u) << "swap " << swap << " append " << append;
            EXPECT_EQ(after.substr(0, 24), before.substr(0, 24));
            // Offset 524 in the old file is where the sixth packet starts: 24 + 5 * 100. The kept
            // packets must be copied unchanged.
            EXPECT_EQ(after.substr(24), before.substr(524));

            /* Writing goes on behind the kept packets. */
            pcap_pkthdr ph = {1, 1, 2, 2};
            EXPECT_EQ(pcap_dump_write(d, &ph, "zz"), 1);
            pcap_dump_flush(d);
            // The new packet adds 16 + 2 = 18 bytes right at the shortened end; a write position
            // left at the old end would leave a gap.
            EXPECT_EQ(t.read("a.pcap").size(), 524u + 18);
            pcap_dump_close(d);
            pcap_close(h);
        }
    }
}

TEST(mpcap, damaged_file_is_left_alone)
{
    tmp_dir t;
    std::string p = t.path("a.pcap");
    pcap_hdr *h = pcap_open_dead(147, 65536, 0);
    pcap_dumper *d = pcap_dump_open(h, p.c_str());
    ASSERT_NE(d, nullptr);
    /* A packet header that promises more bytes than follow. */
    pcap_pkthdr ph = {1, 1, 5000, 5000};
    std::string data(100, 'x');
    // Writing straight to the dumper's stream puts in a header that claims 5000 bytes with only
    // 100 behind it.
    fwrite(&ph, sizeof(ph), 1, d->fp);
    fwrite(data.data(), data.size(), 1, d->fp);
    pcap_dump_flush(d);
    std::string before = t.read("a.pcap");
    {
        log_capture cap;
        pcap_dump_set_fsize(d, 100);
        // The next packet would start at 24 + 16 + 5000 = 5040, but the file ends at 24 + 16 + 100
        // = 140. The limit of 100 is below that size, so the cut is attempted and must give up
        // without changing a byte.
        EXPECT_TRUE(cap.has("file error offset=5040 fsize=140"));
    }
    EXPECT_EQ(t.read("a.pcap"), before);
    pcap_dump_close(d);
    pcap_close(h);
}
