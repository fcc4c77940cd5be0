/* Tests of record files: link types and byte orders by record type, one
 * packet per record, appending, and a capture tool reading the file. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libzlx/zlx_net.h"
#include "libzlxf/pcap.h"

// Copies the bytes in host order, so the value is little-endian only on a little-endian host.
// memcpy allows any alignment of off; the caller must make sure that off + 4 lies within s.
static uint32_t le32(const std::string &s, size_t off)
{
    uint32_t v;
    memcpy(&v, s.data() + off, 4);
    return v;
}

// Returns the record's length. The tests rely on its layout: 8 bytes of seconds, 4 of
// microseconds, then the part that becomes the packet's data.
static int build(uint8_t *rec, const char *msg)
{
    return zlx_build_log(rec, LOG2_INFO, "app", "src/a.c", 7, "fn", msg);
}

TEST(zlxf_pcap, link_type_and_byte_order_by_record_type)
{
    tmp_dir t;
    struct {
        int type;
        const char *magic;
        // The link type field as le32 reads it. Type 2 stores 148 as 00 00 00 94, which reads back
        // as 0x94000000.
        uint32_t dlt_le;
    } cases[] = {{1, "\xd4\xc3\xb2\xa1", 147}, {2, "\xa1\xb2\xc3\xd4", 0x94000000u}};
    for (auto &c : cases) {
        zlxf_pcap *f = zlxf_pcap_create(t.path("r.pcap").c_str(), c.type);
        ASSERT_NE(f, nullptr);
        zlxf_pcap_close(f);
        std::string s = t.read("r.pcap");
        ASSERT_EQ(s.size(), 24u);
        EXPECT_EQ(s.substr(0, 4), std::string(c.magic, 4));
        EXPECT_EQ(le32(s, 20), c.dlt_le);
    }
    // The link type is 146 plus the record type: 1 gives 147, 2 gives 148 and 15 gives 161.
    EXPECT_EQ(zlxf_type_2_dlt(15), 161);
    for (int bad : {0, 16}) {
        log_capture cap;
        EXPECT_EQ(zlxf_pcap_create(t.path("x.pcap").c_str(), bad), nullptr);
        EXPECT_TRUE(cap.has("type=" + std::to_string(bad) + " error"));
    }
}

TEST(zlxf_pcap, one_packet_per_record)
{
    tmp_dir t;
    uint8_t rec[ZLX_LOG_REC_MAX];
    int n = build(rec, "hello");
    // Later checks use n - 12 as an unsigned length, which would wrap for a shorter record.
    ASSERT_GT(n, 12);
    uint64_t sec;
    uint32_t usec;
    memcpy(&sec, rec, 8);
    memcpy(&usec, rec + 8, 4);

    zlxf_pcap *f = zlxf_pcap_create(t.path("r.pcap").c_str(), 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zlxf_pcap_write(f, rec, n), 1);
    {
        log_capture cap;
        // Twelve bytes hold only the time and leave no packet data, so the write must return 0 and
        // log the condition that failed.
        EXPECT_EQ(zlxf_pcap_write(f, rec, 12), 0);
        EXPECT_EQ(zlxf_pcap_write(f, rec, 0), 0);
        EXPECT_TRUE(cap.has("len > 12"));
    }
    EXPECT_EQ(zlxf_pcap_size(f), 0);
    EXPECT_EQ(zlxf_pcap_flush(f), -1);
    zlxf_pcap_close(f);

    std::string s = t.read("r.pcap");
    // The 12 time bytes move into the 16-byte packet header, so n = 60 gives 24 + 16 + 48 = 88
    // bytes. The exact size also proves that the two refused writes left nothing behind.
    ASSERT_EQ(s.size(), 24u + 16 + (size_t)(n - 12));
    // A packet header has only 32 bits for the seconds, so the record's 64-bit value is cut to its
    // low half.
    EXPECT_EQ(le32(s, 24), (uint32_t)sec);
    EXPECT_EQ(le32(s, 28), usec);
    EXPECT_EQ(le32(s, 32), (uint32_t)(n - 12));
    EXPECT_EQ(le32(s, 36), (uint32_t)(n - 12));
    EXPECT_EQ(le32(s, 40), (uint32_t)getpid());
    EXPECT_EQ(s.substr(40), std::string((const char *)rec + 12, n - 12));

    /* Appending adds packets behind the old ones, without a header. */
    f = zlxf_pcap_append(t.path("r.pcap").c_str(), 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zlxf_pcap_write(f, rec, n), 1);
    zlxf_pcap_close(f);
    std::string s2 = t.read("r.pcap");
    // The packet's time comes from the record and not from the moment of writing, so the same
    // record gives identical bytes twice.
    EXPECT_EQ(s2, s + s.substr(24));
}

TEST(zlxf_pcap, big_endian_packet_headers)
{
    tmp_dir t;
    uint8_t rec[ZLX_LOG_REC_MAX];
    int n = build(rec, "be");
    zlxf_pcap *f = zlxf_pcap_create(t.path("r.pcap").c_str(), 2);
    ASSERT_NE(f, nullptr);
    /* A type-2 record is big-endian: its sec reads byte-swapped. */
    EXPECT_EQ(zlxf_pcap_write(f, rec, n), 1);
    zlxf_pcap_close(f);
    std::string s = t.read("r.pcap");
    // A length of 48 is stored as 00 00 00 30, read as 0x30000000 and swapped back to 48.
    EXPECT_EQ(__builtin_bswap32(le32(s, 32)), (uint32_t)(n - 12));
}

/* tcpdump reads the file and sees one packet per record. */
TEST(zlxf_pcap, capture_tool_reads_the_file)
{
    if (access("/usr/bin/tcpdump", X_OK) != 0 && access("/usr/sbin/tcpdump", X_OK) != 0)
        GTEST_SKIP() << "tcpdump is not installed";
    tmp_dir t;
    std::string p = t.path("r.pcap");
    zlxf_pcap *f = zlxf_pcap_create(p.c_str(), 1);
    ASSERT_NE(f, nullptr);
    uint8_t rec[ZLX_LOG_REC_MAX];
    for (int i = 0; i < 3; i++) {
        int n = build(rec, ("line " + std::to_string(i)).c_str());
        ASSERT_EQ(zlxf_pcap_write(f, rec, n), 1);
    }
    zlxf_pcap_close(f);
    // tcpdump prints its "reading from file" line to stderr, so both streams are merged for the
    // search below.
    std::string cmd = "PATH=/usr/sbin:/usr/bin:$PATH tcpdump -n -r '" + p + "' 2>&1";
    FILE *pp = popen(cmd.c_str(), "r");
    ASSERT_NE(pp, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), pp))
        out += buf;
    EXPECT_EQ(pclose(pp), 0) << out;
    /* "reading from file ..., link-type 147, ...", then per packet one
     * line with its time and indented lines of its bytes. */
    EXPECT_NE(out.find("link-type 147"), std::string::npos) << out;
    int packets = 0;
    size_t pos = 0;
    std::string text; /* the dumps' character columns, joined */
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string l = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Only a packet's summary line starts with a digit, that of its time; dump rows start with
        // a tab.
        if (!l.empty() && l[0] >= '0' && l[0] <= '9')
            packets++;
        else if (l.rfind("\t0x", 0) == 0 && l.rfind("  ") != std::string::npos)
            text += l.substr(l.rfind("  ") + 2);
        // A last line without a newline moves pos to the end, which stops the loop.
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    EXPECT_EQ(packets, 3) << out;
    /* Where the message falls in the rows depends on the pid's length. */
    for (const char *msg : {"fn.line.0.", "fn.line.1.", "fn.line.2."})
        EXPECT_NE(text.find(msg), std::string::npos) << msg << "\n" << out;
}
