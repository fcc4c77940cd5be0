/* Tests of reconfiguring the sinks of a log context while other threads log
 * through it: the file sink redirected between text and pcap files and
 * resized, the syslog and zlx sinks reopened, from two threads at once.
 * Every line that reaches a file or the syslog listener must be whole, no
 * line may land in a stream of the other sink, and nothing may touch a
 * closed or freed stream (the sanitizer builds report that). */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_listener.h"
#include "common/text_lines.h"
#include "common/tmp_dir.h"
#include "liblog/log2.h"

namespace {

const char *const kFileLine =
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} INFO  \d+ --- \[[^\]]*\] w (writer \d+ line \d+|last))";

/* A UDP collector with room for what the writers send at once. */
struct udp_collector : loopback_listener {
    udp_collector() : loopback_listener(SOCK_DGRAM, 4 << 20) {}
    std::string url() const { return "udp://127.0.0.1:" + std::to_string(port); }
};

} // namespace

TEST(log2_reopen, sinks_reopened_while_threads_log)
{
    tmp_dir dir;
    udp_collector syslog_srv, zlx_srv;
    log2_ctx *ctx = log2_create();
    ASSERT_NE(ctx, nullptr);
    log2_ioctl(ctx, LOG2_IOCTL_CONSOLE_ON, 0, 0);
    log2_ioctl(ctx, LOG2_IOCTL_SET_FLAGS, 0, 0);
    ASSERT_EQ(log2_ioctl(ctx, LOG2_IOCTL_FILE_OPEN, (intptr_t)dir.path("a.log").c_str(), 0), 0);
    log2_ioctl(ctx, LOG2_IOCTL_FILE_ON, 1, 0);
    std::string surl = syslog_srv.url(), zurl = zlx_srv.url();
    ASSERT_EQ(log2_ioctl(ctx, LOG2_IOCTL_SYSLOG_OPEN, (intptr_t)surl.c_str(), 0), 0);
    log2_ioctl(ctx, LOG2_IOCTL_SYSLOG_ON, 1, 0);

    /* Every datagram the syslog sink sends must be one whole message. */
    std::vector<std::string> bad_dgrams;
    std::atomic<int> dgrams{0};
    std::thread drain([&] {
        std::regex re(R"(<14>.*\]: (writer \d+ line \d+|last)\n)");
        for (std::string m; !(m = syslog_srv.recv_within(5000)).empty();) {
            dgrams++;
            if (m.back() != '\0' || !std::regex_match(m.substr(0, m.size() - 1), re))
                bad_dgrams.push_back(m);
            if (m.find("]: last\n") != std::string::npos)
                break;
        }
    });

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; w++)
        writers.emplace_back([ctx, w, &stop] {
            for (int i = 0; !stop.load(); i++)
                log2_printf(ctx, LOG2_INFO | (i % 4 == 0 ? LOG2_F_ZLX : 0), "w", __FILE__,
                            __LINE__, NULL, "writer %d line %d", w, i);
        });

    /* Two threads reconfigure at once: text and pcap files in turn, small
     * and large size limits (the small one cuts the file while it is
     * written), the syslog socket and the zlx opener anew. */
    const std::string files[] = {dir.path("a.log"), dir.path("b.log"), dir.path("c.pcap")};
    std::vector<std::thread> conf;
    for (int t = 0; t < 2; t++)
        conf.emplace_back([&, t] {
            for (int i = 0; i < 150; i++) {
                log2_ioctl(ctx, LOG2_IOCTL_FILE_OPEN, (intptr_t)files[(i + t) % 3].c_str(), 0);
                log2_ioctl(ctx, LOG2_IOCTL_FILE_SIZE, i % 2 ? 1024 : 0x200000, 0);
                log2_ioctl(ctx, LOG2_IOCTL_SYSLOG_OPEN, (intptr_t)surl.c_str(), 0);
                if (i % 10 == t)
                    log2_ioctl(ctx, LOG2_IOCTL_ZLX_OPEN, (intptr_t)zurl.c_str(), 0);
            }
        });
    for (auto &c : conf)
        c.join();
    stop = true;
    for (auto &w : writers)
        w.join();

    /* The sinks still work after the storm. */
    ASSERT_EQ(log2_ioctl(ctx, LOG2_IOCTL_FILE_OPEN, (intptr_t)dir.path("last.log").c_str(), 0), 0);
    ASSERT_EQ(log2_ioctl(ctx, LOG2_IOCTL_SYSLOG_OPEN, (intptr_t)surl.c_str(), 0), 0);
    log2_printf(ctx, LOG2_INFO, "w", __FILE__, __LINE__, NULL, "last");
    drain.join();
    EXPECT_TRUE(bad_dgrams.empty()) << bad_dgrams.size() << " bad, first: " << bad_dgrams[0];
    EXPECT_GT(dgrams.load(), 1);

    std::regex re(std::string("^") + kFileLine + "$");
    for (const char *name : {"a.log", "b.log", "last.log"}) {
        std::string text = dir.read(name);
        EXPECT_EQ(text.find('\0'), std::string::npos) << name;
        EXPECT_TRUE(text.empty() || text.back() == '\n') << name;
        for (const std::string &l : lines_of(text))
            ASSERT_TRUE(std::regex_match(l, re)) << name << ": " << l;
    }
    EXPECT_EQ(lines_of(dir.read("last.log")).size(), 1u);
    log2_exit(ctx);
}
