/* Tests of ".pcap" log files: every log record of the process becomes one
 * packet of the file, which stays a valid capture under its size limit. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "common/log_wiring.h"
#include "common/tmp_dir.h"
#include "liblog/log2.h"
#include "libzlx/zlx_log.h"
#include "libzlxf/pcap.h"

namespace {

/* The packets' incl_len values of a little-endian capture; empty when the
 * file is not one or its packets do not add up. */
std::vector<uint32_t> packets(const std::string &f)
{
    std::vector<uint32_t> out;
    if (f.size() < 24 || memcmp(f.data(), "\xd4\xc3\xb2\xa1", 4) != 0)
        return {};
    size_t off = 24;
    while (off + 16 <= f.size()) {
        uint32_t n;
        memcpy(&n, f.data() + off + 8, 4);
        if (off + 16 + n > f.size())
            return {};
        out.push_back(n);
        off += 16 + n;
    }
    return off == f.size() ? out : std::vector<uint32_t>{};
}

/* A log context writing only to the ".pcap" file path (size limit when
 * size is nonzero); NULL when the file cannot be opened. */
log2_ctx *pcap_ctx(const std::string &path, uint32_t size)
{
    log2_ctx *ctx = log2_create();
    if (ctx == nullptr)
        return nullptr;
    ctx->console_on = 0;
    if (size)
        log2_ioctl(ctx, LOG2_IOCTL_FILE_SIZE, size, 0);
    if (log2_ioctl(ctx, LOG2_IOCTL_FILE_OPEN, (intptr_t)path.c_str(), 0) != 0) {
        log2_exit(ctx);
        return nullptr;
    }
    log2_ioctl(ctx, LOG2_IOCTL_FILE_ON, 1, 0);
    return ctx;
}

} // namespace

TEST(log_pcap, log_lines_become_packets)
{
    tmp_dir t;
    log2_ctx *ctx = pcap_ctx(t.path("x.pcap"), 0);
    ASSERT_NE(ctx, nullptr);
    log2_printf(ctx, LOG2_INFO, "app", "a.c", 1, "fn", "one");
    log2_printf(ctx, LOG2_WARN, "app", "a.c", 2, "fn", "two");
    log2_printf(ctx, LOG2_INFO, "net", "a.c", 3, "fn", "not a record");
    std::string f = t.read("x.pcap");
    uint32_t dlt;
    memcpy(&dlt, f.data() + 20, 4);
    EXPECT_EQ(dlt, 147u);
    std::vector<uint32_t> p = packets(f);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_NE(f.find(std::string("fn\0two\0", 7)), std::string::npos);
    EXPECT_EQ(f.find("text"), std::string::npos);
    log2_exit(ctx);
}

TEST(log_pcap, many_threads_keep_the_file_whole_under_its_limit)
{
    tmp_dir t;
    log2_ctx *ctx = pcap_ctx(t.path("x.pcap"), 8192);
    ASSERT_NE(ctx, nullptr);
    std::vector<std::thread> th;
    for (int i = 0; i < 4; i++)
        th.emplace_back([ctx, i] {
            for (int k = 0; k < 200; k++)
                log2_printf(ctx, LOG2_INFO, "app", "a.c", k, "fn", "thread %d line %d", i, k);
        });
    for (auto &x : th)
        x.join();
    log2_exit(ctx);
    std::string f = t.read("x.pcap");
    EXPECT_LT(f.size(), 8192u);
    EXPECT_GT(packets(f).size(), 10u);
}

TEST(log_pcap, damaged_file_reports_without_hanging_the_log)
{
    tmp_dir t;
    log2_ctx *ctx = pcap_ctx(t.path("x.pcap"), 2048);
    ASSERT_NE(ctx, nullptr);
    log2_printf(ctx, LOG2_INFO, "app", "a.c", 1, "fn", "before");
    /* The first packet's length now runs far past the end of the file: the
     * size limit cannot walk the packets and reports it through the log. */
    FILE *f = fopen(t.path("x.pcap").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const uint32_t bad = 0x7fffffff;
    fseek(f, 24 + 8, SEEK_SET);
    fwrite(&bad, sizeof(bad), 1, f);
    fclose(f);
    for (int k = 0; k < 40; k++)
        log2_printf(ctx, LOG2_INFO, "app", "a.c", k, "fn", "line %d of the damaged file", k);
    log2_exit(ctx);
    std::string s = t.read("x.pcap");
    EXPECT_GE(s.size(), 2048u);
    EXPECT_NE(s.find("line 39 of the damaged file"), std::string::npos);
}
