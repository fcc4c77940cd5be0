/* Tests of the log's record path and the record bus: which lines become
 * records, where they go (UDP hook, pcap hook, readers), reader slots,
 * ring sizes, filters and the text form of a record. */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libpal/env/malloc.h"
#include "libzlx/zlx_log.h"
#include "libzlx/zlx_net.h"
#include "libzlx/zlx_type.h"

namespace {

// What the hooks received, in call order; udp_words[i] belongs to udp[i].
struct seen {
    std::vector<uint32_t> udp_words;
    std::vector<std::string> udp;
    std::vector<std::string> pcap;
};
// Global because the tests pass no argument to the hooks. It has no lock, so lines must be logged
// from one thread while hooks are set.
seen g_seen;

void udp_hook(uint32_t lw, const void *p, int len, void *arg)
{
    (void)arg;
    g_seen.udp_words.push_back(lw);
    // Built with an explicit length, since a packet holds NUL bytes that would end a plain C
    // string copy.
    g_seen.udp.emplace_back((const char *)p, len);
}

void pcap_hook(uint32_t lw, const void *r, int len, void *arg)
{
    (void)lw;
    (void)arg;
    g_seen.pcap.emplace_back((const char *)r, len);
}

/* The messages of every record queued for h. */
std::vector<std::string> drain(zlx_log_reader *h)
{
    std::vector<std::string> out;
    zlx_value *lay = zlx_type_open_value(ZLX_TYPE_LOG);
    const uint8_t *rec;
    int n;
    // Reading consumes the records, so a second drain returns only what was logged in between. The
    // parsed strings are copied out before the next read, as they may point into the record.
    while ((n = zlx_read_raw_log(h, &rec)) > 0) {
        zlx_log_rec lr;
        if (zlx_parse_log(rec, n, lay, &lr) == 0)
            out.push_back(std::string(lr.tag) + ":" + lr.msg);
    }
    zlx_value_exit(lay);
    return out;
}

class zlx_log_test : public ::testing::Test {
protected:
    // Runs before each test, while nothing undoes zlx_reg_log afterwards, so registering again in
    // the same process must also return 0.
    void SetUp() override
    {
        g_seen = seen();
        log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, 0, 0);
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
        ASSERT_EQ(zlx_reg_log(), 0);
    }
    void TearDown() override
    {
        // Hooks left in place would keep filling g_seen from lines that later tests log.
        zlx_set_udp_hook(NULL, NULL);
        zlx_set_pcap_hook(NULL, NULL);
        log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, 1, 0);
    }
};

} // namespace

TEST_F(zlx_log_test, where_a_line_goes)
{
    // Opened before the first line, because a reader gets only what is logged after it was opened.
    zlx_log_reader *h = zlx_open_log();
    ASSERT_NE(h, nullptr);
    zlx_set_udp_hook(udp_hook, NULL);
    zlx_set_pcap_hook(pcap_hook, NULL);

    log_info("net", "not recorded");
    log_info("zlx", "not recorded either");
    log_info("app", "plain");                       /* pcap and bus only */
    LOG2(LOG2_INFO | LOG2_F_ZLX, "app", "sent");     /* and the UDP hook */
    LOG2(LOG2_DBG | LOG2_F_ZLX_ONLY, "app", "only"); /* no sink, still a record */
    log_verb("app", "verb passes the level");

    // Lines tagged "net" and "zlx" make no record. The verb line shows that the fixture's level
    // lets every level through.
    EXPECT_EQ(drain(h), (std::vector<std::string>{"app:plain", "app:sent", "app:only",
                                                   "app:verb passes the level"}));
    ASSERT_EQ(g_seen.pcap.size(), 4u);
    ASSERT_EQ(g_seen.udp.size(), 2u);
    // The hook gets the whole level word, flags included, not just the level.
    EXPECT_EQ(g_seen.udp_words[0], (uint32_t)(LOG2_INFO | LOG2_F_ZLX));
    EXPECT_EQ(g_seen.udp_words[1], (uint32_t)(LOG2_DBG | LOG2_F_ZLX_ONLY));

    /* The UDP hook gets a whole packet around the record the pcap hook got. */
    std::string pkt = g_seen.udp[0];
    // Goes before zlx_parse_net_log: it checks the packet and deciphers it in place when needed,
    // so it works on a copy of the captured bytes.
    ASSERT_EQ(zlx_parse_net_type(pkt.data(), (int)pkt.size()), ZLX_TYPE_NET_LOG);
    zlx_value *net = zlx_type_open_value(ZLX_TYPE_NET_LOG);
    zlx_net_header nh;
    ASSERT_EQ(zlx_parse_net_log(pkt.data(), (int)pkt.size(), net, &nh), 0);
    EXPECT_EQ(nh.type_id, 1);
    // "sent" is the first packet but the second record, after "plain", hence index 1.
    EXPECT_EQ(std::string((const char *)nh.data, nh.data_len), g_seen.pcap[1]);
    zlx_value_exit(net);

    /* Cleared hooks get nothing. */
    zlx_set_udp_hook(NULL, NULL);
    zlx_set_pcap_hook(NULL, NULL);
    LOG2(LOG2_INFO | LOG2_F_ZLX, "app", "after");
    EXPECT_EQ(g_seen.udp.size(), 2u);
    EXPECT_EQ(g_seen.pcap.size(), 4u);
    zlx_close_log(h);
}

TEST_F(zlx_log_test, reader_names_and_ring_sizes)
{
    char err[ZLX_ERR_SIZE];
    // 64k is 64 * 1024 = 65536. A missing, empty or zero size falls back to 0x100000, which is 1
    // MiB.
    struct {
        const char *name;
        uint64_t ring;
    } ok[] = {{"log?zlx_rbuf_size=64k", 65536}, {"log", 0x100000},
              {"log?zlx_rbuf_size=", 0x100000}, {"log?zlx_rbuf_size=0", 0x100000}};
    for (auto &c : ok) {
        zlx_reader *r = zlx_open(c.name, err);
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(r->ring->all_size, c.ring) << c.name;
        EXPECT_EQ(zlx_is_open(r), 0);
        zlx_info info;
        ASSERT_EQ(zlx_get_info(r, &info), 0);
        EXPECT_STREQ(info.layout, ZLX_LAYOUT_LOG);
        EXPECT_EQ(info.type, 1u);
        EXPECT_EQ(info.max_len, 1472u);
        zlx_close(r);
    }
    std::string long_name(200, 'l');
    for (const char *bad : {"nosuch", "nosuch?zlx_rbuf_size=1k", long_name.c_str()}) {
        // Cleared so that the message of the previous name cannot satisfy the check.
        err[0] = '\0';
        EXPECT_EQ(zlx_open(bad, err), nullptr) << bad;
        EXPECT_STREQ(err, "name does not exist");
    }
}

TEST_F(zlx_log_test, readers_beyond_the_slots_receive_nothing)
{
    char err[ZLX_ERR_SIZE];
    std::vector<zlx_log_reader *> eight;
    for (int i = 0; i < 8; i++) {
        eight.push_back(zlx_open_log());
        ASSERT_NE(eight.back(), nullptr);
    }
    zlx_reader *ninth = zlx_open("log", err);
    ASSERT_NE(ninth, nullptr);
    // Opening succeeds even with all eight slots taken; only zlx_is_open reveals that the reader
    // is not attached, and reading it gives 0 rather than an error.
    EXPECT_EQ(zlx_is_open(ninth), -1);
    log_info("app", "one");
    uint8_t buf[4096];
    EXPECT_EQ(zlx_read(ninth, buf, sizeof(buf)), 0);
    /* Closing a reader without a slot leaves every slotted reader served. */
    zlx_close(ninth);
    log_info("app", "two");
    for (auto *h : eight)
        EXPECT_EQ(drain(h), (std::vector<std::string>{"app:one", "app:two"}));
    /* A freed slot goes to the next reader. */
    zlx_close_log(eight.back());
    eight.pop_back();
    zlx_reader *next = zlx_open("log", err);
    EXPECT_EQ(zlx_is_open(next), 0);
    zlx_close(next);
    for (auto *h : eight)
        zlx_close_log(h);
}

TEST_F(zlx_log_test, text_lines_stats_and_late_readers)
{
    log_info("app", "before the reader");
    zlx_log_reader *h = zlx_open_log();
    ASSERT_NE(h, nullptr);
    char line[512];
    int level = -1;
    EXPECT_EQ(zlx_read_log(h, &level, line, sizeof(line)), 0);

    log_info("app", "hello %d", 5);
    int n = zlx_read_log(h, &level, line, sizeof(line));
    ASSERT_GT(n, 0);
    EXPECT_EQ(level, LOG2_INFO);
    std::string s(line, n);
    // TestBody is the method that the test macro puts this code in, so it is the function name the
    // log records. The thread name in brackets may be anything without a closing bracket.
    std::regex re("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} INFO  " +
                  std::to_string(getpid()) + " --- \\[[^\\]]*\\] app " +
                  "TestBody\\(\\): hello 5");
    EXPECT_TRUE(std::regex_match(s, re)) << s;

    /* A line cut to the buffer. */
    log_warn("app", "%s", std::string(300, 'x').c_str());
    char small[40];
    // A 40-byte buffer holds 39 characters and the NUL; the result is the length after the cut,
    // and the level is still delivered.
    EXPECT_EQ(zlx_read_log(h, &level, small, sizeof(small)), 39);
    EXPECT_EQ(strlen(small), 39u);
    EXPECT_EQ(level, LOG2_WARN);

    // The text is allocated for the caller, who releases it with os_free. write_count is 2 because
    // the line logged before the reader opened is not counted.
    char *st = zlx_stats(h->r);
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(std::regex_match(std::string(st),
                                 std::regex("write_byte=\\d+\nread_byte=\\d+\ndrop_byte=0\n"
                                            "write_count=2\nread_count=\\d+\ndrop_count=0\n")))
        << st;
    os_free(st);
    {
        log_capture cap;
        EXPECT_EQ(zlx_read_log(NULL, &level, line, sizeof(line)), -1);
        EXPECT_EQ(zlx_read_log(h, NULL, line, sizeof(line)), -1);
        EXPECT_TRUE(cap.has("h != NULL"));
        EXPECT_TRUE(cap.has("log_level != NULL"));
    }
    zlx_close_log(h);
}

TEST_F(zlx_log_test, small_ring_drops_the_oldest)
{
    char err[ZLX_ERR_SIZE];
    zlx_reader *r = zlx_open("log?zlx_rbuf_size=4k", err);
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 10; i++)
        log_info("app", "line %d", i);
    rbuf_stats s;
    ASSERT_EQ(zlx_rbuf_stat(r, &s), 0);
    // Counts all ten writes, including records dropped later to make room; the test does not check
    // which ones were dropped.
    EXPECT_EQ(s.write_count, 10u);
    EXPECT_GT(s.drop_count, 0u);
    zlx_close(r);
}

TEST_F(zlx_log_test, filters_keep_matching_records_and_may_log)
{
    char err[ZLX_ERR_SIZE];
    zlx_log_reader *h = zlx_open_log();
    ASSERT_NE(h, nullptr);
    // The value is compared without regard to case, so "KEEP" passes as well. Records that do not
    // match never reach this reader.
    ASSERT_EQ(zlx_set_filter(h->r, "@rule_mode and\ntag == keep"), 0);
    log_info("keep", "a");
    log_info("other", "b");
    log_info("KEEP", "c");
    EXPECT_EQ(drain(h), (std::vector<std::string>{"keep:a", "KEEP:c"}));

    /* A filter whose evaluation logs (unknown field): the nested log call
     * must not wait on the bus it is being written from. */
    zlx_reader *r2 = zlx_open("log", err);
    ASSERT_NE(r2, nullptr);
    ASSERT_EQ(zlx_set_filter(r2, "nosuch == 1"), 0);
    log_info("app", "still fine");
    // Empty because h still has its "keep" filter and the line is tagged "app". What matters is
    // that log_info returned: had the nested call waited on the bus, the test would hang there.
    EXPECT_EQ(drain(h), std::vector<std::string>{});
    zlx_close(r2);
    zlx_close_log(h);
}
