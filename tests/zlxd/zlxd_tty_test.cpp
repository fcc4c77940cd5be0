/* Black-box test of the terminal shell's line editor: a foreground zlxd
 * runs inside a private tmux server, keys are typed with send-keys and the
 * screen is read with capture-pane. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "zlxd_proc.h"

namespace {

/* Quotes s for /bin/sh. */
std::string sq(const std::string &s)
{
    std::string r = "'";
    for (char c : s)
        r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

/* Runs cmd with /bin/sh; its standard output. */
std::string sh_out(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

class ZlxdTty : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (system("command -v tmux >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "tmux is not installed: the terminal test needs it";
        ASSERT_FALSE(dir.str().empty());
        sock = dir.path("tmux.sock");
        ASSERT_TRUE(dir.write("zlxd.ini", "[zlxd]\nzlx_db_dir=" + dir.path("db") + "\n"));
    }

    void TearDown() override
    {
        if (!sock.empty())
            sh_out(tmux() + " kill-server 2>/dev/null");
    }

    std::string tmux() { return "unset TMUX; tmux -S " + sq(sock) + " -f /dev/null"; }

    /* The pane's text. */
    std::string screen() { return sh_out(tmux() + " capture-pane -p -t zt 2>/dev/null"); }

    /* Waits (at most 20 s) until the pane shows part. */
    bool shows(const std::string &part)
    {
        for (int i = 0; i < 400; i++) {
            if (screen().find(part) != std::string::npos)
                return true;
            usleep(50000);
        }
        return false;
    }

    void keys(const std::string &k) { sh_out(tmux() + " send-keys -t zt " + k); }

    tmp_dir dir;
    std::string sock;
};

/* The prompt "zlxd>" comes up, a typed command runs and its output shows;
 * Tab completes "sh" to "show "; "exit" ends the daemon. */
TEST_F(ZlxdTty, PromptCommandAndCompletion)
{
    std::string cmd = "TERM=xterm exec " + build_program_shell(zlxd_bin());
    for (const std::string &a : std::vector<std::string>{
             "-c", dir.path("zlxd.ini"),
             "-s", "udp_syslog_port=" + std::to_string(zlxd_free_port()),
             "-s", "udp_dbglog_port=" + std::to_string(zlxd_free_port()),
             "-s", "qsvp_server_port=0",
             "-s", "http_server_port=0",
             "-s", "debug_server_port=" + std::to_string(zlxd_free_port()),
             "-q"})
        cmd += " " + sq(a);
    ASSERT_EQ(system((tmux() + " new-session -d -s zt -x 160 -y 24 " + sq(cmd)).c_str()), 0);
    ASSERT_TRUE(shows("zlxd>")) << screen();

    keys("'echo hello-from-tmux' Enter");
    ASSERT_TRUE(shows("zlxd>echo hello-from-tmux\nhello-from-tmux")) << screen();

    keys("sh Tab");
    ASSERT_TRUE(shows("zlxd>show")) << screen();
    keys("info Enter");
    EXPECT_TRUE(shows("zlxd>show info")) << screen();

    keys("exit Enter");
    bool gone = false;
    for (int i = 0; i < 400 && !gone; i++) {
        gone = system((tmux() + " has-session -t zt 2>/dev/null").c_str()) != 0;
        if (!gone)
            usleep(50000);
    }
    EXPECT_TRUE(gone) << screen();
}

} // namespace
