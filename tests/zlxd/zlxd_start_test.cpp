/* Black-box tests of how the built zlxd's start ends and what it names on
 * the way: "-d" ends with the daemon's start result (status 1 with the
 * reason when the daemon dies in its start, status 0 once its servers
 * run), a "-l" that names no level refused, a daemon that closes every
 * descriptor still logging, storing and answering, a second start that
 * leaves the running daemon's log alone, and what an operator configured
 * but the start cannot use is named (a configuration "file" that is a
 * folder, ini lines that are neither a key nor a section, a log file that
 * cannot be opened, a filter file that is not there). Every run uses a
 * temporary directory and free loopback ports, and every daemon is
 * stopped. */
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/sanitizer.h"
#include "zlxd_store.h"

namespace {

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

const char *const kDaemonLine = "daemon startup is complete, press any key to continue\n";

class ZlxdStart : public zlxd_store_test {};

/* The daemon dies in its start (its dbglog channel has no usable address:
 * a crit line; a port another process holds ends the start before the
 * daemon leaves): the starting process ends with status 1, and after the
 * banner and the daemon line its standard error says why; no process is
 * left. */
TEST_F(ZlxdStart, DaemonThatDiesInItsStartEndsWithStatusOne)
{
    ASSERT_TRUE(zlxd_proc::become_subreaper());
    zlxd_proc p;
    ASSERT_TRUE(p.start(std::vector<std::string>{"-c", write_ini("udp_dbglog_addr=1.2.3\n"), "-d",
                                                 "-o",
                                                 dir.path("zlxd.log")} +
                            ports(0),
                        dir.str()));
    EXPECT_EQ(p.wait_exit(ZLXD_READY_MS), 1) << p.err();
    std::string err = p.err();
    size_t banner = err.find("KOVRA ZLXD Server\n"), daemon = err.find(kDaemonLine);
    size_t failed = err.find("daemon startup failed: ");
    ASSERT_NE(banner, std::string::npos) << err;
    ASSERT_NE(daemon, std::string::npos) << err;
    ASSERT_NE(failed, std::string::npos) << err;
    EXPECT_LT(banner, daemon);
    EXPECT_LT(daemon, failed);
    std::string why = err.substr(failed, err.find('\n', failed) - failed);
    EXPECT_TRUE(has(why, "udp_bind dbglog_[1.2.3]:" + std::to_string(dbg_port) + " failed"))
        << why;
    /* A daemon that was still ending is reaped with its status; one left
     * running would not end by itself. */
    for (pid_t left : p.take_orphans(2000))
        EXPECT_EQ(p.wait_orphan(left), 1);
}

/* "-l" with a name that is no level is refused as a bad "-s" value is:
 * status 1 and a line naming the value and the names allowed, before any
 * daemon is made. With "-d" and the dbglog port taken, a level that is
 * allowed still lets the single-instance check end the start: status 1
 * (its err line filtered out at "crit"), no process left. */
TEST_F(ZlxdStart, LevelOptionTakesOnlyLevelNames)
{
    ASSERT_TRUE(zlxd_proc::become_subreaper());
    udp_holder taken(dbg_port);
    ASSERT_TRUE(taken.ok());
    std::string ini = write_ini("");
    const std::string names = "verb|dbg|info|noti|warn|err|crit";
    struct {
        std::string level;
        std::string line; /* on standard error */
    } cases[] = {
        {"debug", "-l [debug]: not one of " + names + "\n"},
        {"bogus", "-l [bogus]: not one of " + names + "\n"},
        {"DBG", "-l [DBG]: not one of " + names + "\n"},
        {"", "-l []: not one of " + names + "\n"},
        {"err", "Can only run one instance\n"},
        {"crit", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("-l [" + c.level + "]");
        zlxd_proc p;
        ASSERT_TRUE(p.start(std::vector<std::string>{"-c", ini, "-d", "-o", dir.path("zlxd.log"),
                                                     "-l", c.level} +
                                ports(0),
                            dir.str()));
        EXPECT_EQ(p.wait_exit(ZLXD_READY_MS), 1) << p.err();
        EXPECT_TRUE(has(p.err(), c.line)) << p.err();
        /* A daemon that was still ending is reaped with its status; one
         * left running would not end by itself. */
        for (pid_t left : p.take_orphans(2000))
            EXPECT_EQ(p.wait_orphan(left), 1);
    }
}

/* The starting process ends with status 0 only once the daemon's servers
 * run: its network shell listens as soon as the status is known, the
 * daemon stores a record, and SIGTERM ends it with status 0. */
TEST_F(ZlxdStart, DaemonWhoseServersRunEndsWithStatusZero)
{
    ASSERT_TRUE(zlxd_proc::become_subreaper());
    int shell_port = zlxd_free_port();
    ASSERT_GT(shell_port, 0);
    zlxd_proc p;
    ASSERT_TRUE(p.start(std::vector<std::string>{"-c", write_ini(""), "-d", "-o",
                                                 dir.path("zlxd.log")} +
                            ports(shell_port),
                        dir.str()));
    EXPECT_EQ(p.wait_exit(ZLXD_READY_MS), 0) << p.err();
    EXPECT_FALSE(proc_net_tcp_listen_addrs(shell_port).empty());
    EXPECT_TRUE(has(p.err(), kDaemonLine)) << p.err();
    EXPECT_FALSE(has(p.err(), "daemon startup failed")) << p.err();
    std::vector<pid_t> daemons = p.take_orphans();
    ASSERT_EQ(daemons.size(), 1u);
    EXPECT_TRUE(stored("stored by the daemon")) << dir.read("zlxd.log");
    ASSERT_EQ(kill(daemons[0], SIGTERM), 0);
    EXPECT_EQ(p.wait_orphan(daemons[0]), 0);
}

/* A daemon that closes every descriptor at its start
 * (daemon_close_all_fd=1) runs as one that closes only the standard
 * ones: it writes its lines into its log file after the fork, stores what
 * it is sent and answers on its network shell. */
TEST_F(ZlxdStart, DaemonClosingEveryDescriptorLogsStoresAndAnswers)
{
    ASSERT_TRUE(zlxd_proc::become_subreaper());
    for (const char *close_all : {"0", "1"}) {
        SCOPED_TRACE(std::string("daemon_close_all_fd=") + close_all);
        std::string log = dir.path(std::string("close_all_") + close_all + ".log");
        int shell_port = zlxd_free_port();
        ASSERT_GT(shell_port, 0);
        zlxd_proc p;
        ASSERT_TRUE(p.start(std::vector<std::string>{"-c", write_ini(""), "-d", "-o", log, "-s",
                                                     std::string("daemon_close_all_fd=") + close_all} +
                                ports(shell_port),
                            dir.str()));
        EXPECT_EQ(p.wait_exit(ZLXD_READY_MS), 0) << p.err();
        std::vector<pid_t> daemons = p.take_orphans();
        ASSERT_EQ(daemons.size(), 1u);
        EXPECT_TRUE(stored(std::string("stored with close_all ") + close_all));
        int fd = shell_connect(shell_port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(has(shell_ask(fd, "show status", 1), "db_all_insert_count="));
        close(fd);
        /* the daemon's own lines, after the fork, are in the file */
        std::string text = dir.read(std::string("close_all_") + close_all + ".log");
        EXPECT_TRUE(has(text, " " + std::to_string(daemons[0]) + " --- [")) << text;
        ASSERT_EQ(kill(daemons[0], SIGTERM), 0);
        EXPECT_EQ(p.wait_orphan(daemons[0]), 0);
    }
}

/* A second start on a running daemon's log file fails on the daemon's
 * ports and leaves the daemon's log as it was: nothing of it is erased,
 * the start says that it appends, and the daemon's next line follows its
 * last one (no run of NUL bytes in between). */
TEST_F(ZlxdStart, SecondStartLeavesTheRunningDaemonsLog)
{
    ASSERT_TRUE(zlxd_proc::become_subreaper());
    std::string ini = write_ini("");
    std::string log = dir.path("zlxd.log");
    zlxd_proc first;
    ASSERT_TRUE(first.start(std::vector<std::string>{"-c", ini, "-d", "-o", log, "-l", "dbg"} +
                                ports(0),
                            dir.str()));
    ASSERT_EQ(first.wait_exit(ZLXD_READY_MS), 0) << first.err();
    std::vector<pid_t> daemons = first.take_orphans();
    ASSERT_EQ(daemons.size(), 1u);
    ASSERT_TRUE(stored("before the second start"));
    std::string before = dir.read("zlxd.log");
    ASSERT_FALSE(before.empty());

    zlxd_proc second;
    ASSERT_TRUE(second.start(std::vector<std::string>{"-c", ini, "-d", "-o", log} + ports(0),
                             dir.str()));
    EXPECT_EQ(second.wait_exit(ZLXD_READY_MS), 1) << second.err();
    EXPECT_TRUE(has(second.err(), "warn: the log file " + log +
                                      " is held by another writer; appending to it\n"))
        << second.err();
    EXPECT_TRUE(second.take_orphans(2000, daemons).empty());

    /* a datagram with a wrong magic: the daemon logs a line naming it */
    unsigned char bad[16] = {0xee, 0x01, 0x02};
    const std::string named = "magic 0xee-0x1-0x2 error";
    std::string after;
    for (int i = 0; i < 500 && !has(after, named); i++) {
        if (i % 50 == 0) {
            ASSERT_TRUE(zlxd_udp_send(dbg_port, bad, sizeof(bad)));
        }
        usleep(10000);
        after = dir.read("zlxd.log");
    }
    EXPECT_EQ(after.rfind(before, 0), 0u) << after;
    EXPECT_TRUE(has(after, named)) << after;
    EXPECT_EQ(after.find('\0'), std::string::npos);
    ASSERT_EQ(kill(daemons[0], SIGTERM), 0);
    EXPECT_EQ(first.wait_orphan(daemons[0]), 0);
}

/* What the start cannot use is named on standard error, and the start
 * goes on as before (a check of a filter file that is not there fails). */
TEST_F(ZlxdStart, WhatTheStartCannotUseIsNamed)
{
    /* A copy without a zlxd.ini beside it: a file that cannot be read
     * gives way to the defaults. */
    std::string bin = zlxd_copy_to(dir.str());
    ASSERT_FALSE(bin.empty());
    std::string x_ini = dir.path("x.ini");
    ASSERT_EQ(mkdir(dir.path("conf").c_str(), 0700), 0);
    std::string typo = dir.path("qfilt.cnf");
    struct {
        std::string ini; /* written as x.ini */
        std::vector<std::string> args;
        int code;
        std::string line;
    } cases[] = {
        {"", {"-c", dir.path("conf"), "-p"}, 0,
         "cannot read the configuration file " + dir.path("conf") +
             ": Is a directory; starting with the defaults\n"},
        {"[zlxd]\nudp_dbglog_port 7777\n", {"-c", x_ini, "-p"}, 0,
         x_ini + ": line 2 is neither a key nor a section, ignored: udp_dbglog_port 7777\n"},
        {"; the port\n= bar\n", {"-c", x_ini, "-p"}, 0,
         x_ini + ": line 2 is neither a key nor a section, ignored: = bar\n"},
        {"[zlxd\nudp_dbglog_port=7777\n", {"-c", x_ini, "-p"}, 0,
         x_ini + ": line 1 is neither a key nor a section, ignored: [zlxd\n"},
        {"", {"-c", x_ini, "-o", "/proc/nope/x.log", "-p"}, 0,
         "warn: cannot open the log file /proc/nope/x.log: No such file or directory\n"},
        {"[log]\nfile_dir=/proc/nope/logs\nfile=x.log\n", {"-c", x_ini, "-p"}, 0,
         "warn: cannot open the log file /proc/nope/logs/x.log: No such file or directory\n"},
        {"[zlxd]\nqexpr_filter_file=" + typo + "\n", {"-c", x_ini, "-s", "check_qscript=1"}, 1,
         "[the filter file " + typo + " cannot be read: No such file or directory]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ini + c.args[1]);
        ASSERT_TRUE(dir.write("x.ini", c.ini));
        zlxd_result r = zlxd_run(c.args, dir.str(), bin);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(has(r.err, c.line)) << r.err;
        if (c.code == 0) { /* the ignored lines left the defaults */
            EXPECT_TRUE(has(r.out, "udp_dbglog_port=9514\n")) << r.out;
        }
    }
}

/* A filter file that is not there still stores every record, and the
 * start says so. */
TEST_F(ZlxdStart, MissingFilterFileStoresEveryRecord)
{
    std::string typo = dir.path("qfilt.cnf");
    zlxd_proc p;
    ASSERT_TRUE(p.start(std::vector<std::string>{"-c", write_ini("", "qfilt.cnf")} + ports(0),
                        dir.str()));
    EXPECT_TRUE(p.wait_err("the filter file " + typo +
                           " cannot be read: No such file or directory; every record is stored\n",
                           ZLXD_READY_MS))
        << p.err();
    EXPECT_TRUE(stored("kept without rules")) << p.err();
    EXPECT_TRUE(stored("kept as well")) << p.err();
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

/* Under a limit on the address space below the least the daemon runs in
 * (its threads, the least backlog and lists' region, what it has in use
 * and a margin), the start is refused, in the foreground and with "-d"
 * alike: a crit line naming the limit and the least, status 1, no daemon
 * left and no store made. 150 MiB is enough: the daemon stores what it is
 * sent and stops with status 0. */
TEST_F(ZlxdStart, AddressSpaceBelowTheLeastRefusesTheStart)
{
    if (under_emulator() || under_asan || under_tsan)
        GTEST_SKIP() << "the emulator and the sanitizers take address space far beyond such limits";
    ASSERT_TRUE(zlxd_proc::become_subreaper());
    const struct {
        uint64_t mb;
        bool daemon;
        bool starts;
    } cases[] = {
        {20, false, false}, {20, true, false}, {32, false, false},
        {32, true, false},  {150, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mb) + " MiB" + (c.daemon ? " -d" : ""));
        std::vector<std::string> args = {"-c", write_ini("")};
        if (c.daemon)
            args = args + std::vector<std::string>{"-d", "-o", dir.path("zlxd.log")};
        zlxd_proc p;
        p.limit_address_space(c.mb << 20);
        ASSERT_TRUE(p.start(args + ports(0), dir.str()));
        if (c.starts) {
            for (int i = 0; i < 3; i++)
                EXPECT_TRUE(stored("under the limit " + std::to_string(i))) << p.err();
            ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
            EXPECT_EQ(p.wait_exit(), 0) << p.err();
            EXPECT_FALSE(has(p.err(), "out of memory")) << p.err();
            continue;
        }
        EXPECT_EQ(p.wait_exit(ZLXD_READY_MS), 1) << p.err();
        const std::string line = "the address space is limited to " + std::to_string(c.mb) +
                                 ".0 MiB (RLIMIT_AS), less than the least the daemon runs in, ";
        size_t at = p.err().find(line);
        ASSERT_NE(at, std::string::npos) << p.err();
        std::string rest = p.err().substr(at, p.err().find('\n', at) - at);
        EXPECT_TRUE(has(rest, " MiB or more")) << rest;
        if (c.daemon) {
            EXPECT_TRUE(has(p.err(), "daemon startup failed: ")) << p.err();
            for (pid_t left : p.take_orphans(2000))
                EXPECT_EQ(p.wait_orphan(left), 1);
        }
        EXPECT_NE(access(store().c_str(), F_OK), 0);
    }
}

/* The process's command line as the system shows it to every user
 * (/proc/PID/cmdline, its NUL bytes as blanks). */
std::string process_cmdline(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (char &ch : text)
        if (ch == '\0')
            ch = ' ';
    return text;
}

/* A "-n" URL whose password holds an '@', with a key: once the start has
 * read it, the process list no longer holds the password or the key
 * (the argument is overwritten in place with the form the log shows), in
 * the foreground and as a daemon; "show config", the sink's failure line
 * on standard error (the host read after the first '@' holds the
 * password's rest) and the "-d" start's command-line line show nothing
 * before the last '@' of the authority. */
TEST_F(ZlxdStart, LogUrlSecretsLeaveTheProcessListAndTheLines)
{
    ASSERT_TRUE(zlxd_proc::become_subreaper());
    const std::string port = std::to_string(zlxd_free_udp_port());
    const struct {
        std::string url, shown;
        std::vector<std::string> secrets;
    } urls[] = {
        {"udp://admin:PA5S@W0RD@127.0.0.1:" + port + "?key=K3YSECRET",
         "udp://admin@***@127.0.0.1:" + port + "/?key=***", {"PA5S", "W0RD", "K3YSECRET"}},
        {"tcp://admin:P@55W@RD@127.0.0.1:" + port, "tcp://admin@***@127.0.0.1:" + port + "/",
         {"P@55", "55W", "W@RD"}},
    };
    for (const auto &u : urls)
        for (bool daemon : {false, true}) {
            SCOPED_TRACE(u.url + (daemon ? " -d" : ""));
            int shell_port = zlxd_free_port();
            ASSERT_GT(shell_port, 0);
            std::string log = dir.path("secrets.log");
            std::vector<std::string> args = {"-c", write_ini(""), "-n", u.url};
            if (daemon)
                args = args + std::vector<std::string>{"-d", "-l", "dbg", "-o", log};
            zlxd_proc p;
            ASSERT_TRUE(p.start(args + ports(shell_port), dir.str()));
            pid_t pid = p.pid();
            if (daemon) {
                ASSERT_EQ(p.wait_exit(ZLXD_READY_MS), 0) << p.err();
                std::vector<pid_t> daemons = p.take_orphans();
                ASSERT_EQ(daemons.size(), 1u);
                pid = daemons[0];
            }
            int fd = shell_connect(shell_port, ZLXD_READY_MS);
            ASSERT_GE(fd, 0) << p.err();
            std::string config = shell_ask(fd, "show config", 1);
            close(fd);
            std::string cmdline = process_cmdline(pid);
            ASSERT_EQ(kill(pid, SIGTERM), 0);
            EXPECT_EQ(daemon ? p.wait_orphan(pid) : p.wait_exit(), 0) << p.err();

            EXPECT_TRUE(has(config, "log_syslog_url=" + u.shown + "\r\n")) << config;
            std::string lines = config + p.err();
            if (daemon) {
                std::string text = dir.read("secrets.log");
                EXPECT_TRUE(has(text, " -n " + u.shown + " ")) << text;
                lines += text;
            } else {
                EXPECT_TRUE(has(p.err(), "syslog sink: failed to resolve name ***@127.0.0.1 port " +
                                             port + ": "))
                    << p.err();
            }
            /* Under an emulator the system shows the emulator's own
             * command line, which the program cannot change. */
            if (!under_emulator()) {
                EXPECT_TRUE(has(cmdline, " -n " + u.shown)) << cmdline;
                for (const std::string &secret : u.secrets)
                    EXPECT_FALSE(has(cmdline, secret)) << secret << ": " << cmdline;
            }
            for (const std::string &secret : u.secrets)
                EXPECT_FALSE(has(lines, secret)) << secret << ":\n" << lines;
            std::remove(log.c_str());
        }
}

} // namespace
