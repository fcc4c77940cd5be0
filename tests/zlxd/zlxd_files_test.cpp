/* Black-box tests of the modes of what the built zlxd creates: its store
 * folder and the store with its write-ahead log and shared-memory file,
 * its "-o" log file when detached, and a pcap log file in a folder of its
 * own. Each daemon starts with a file-creation mask of 0 inherited from
 * the test, so only the daemon's own mask can keep its files from other
 * users: every file it made is 0640 and every folder 0750. */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zlxd_store.h"

namespace {

/* The permission bits of every file and folder below root (root itself
 * left out) whose path relative to root is not in skip. */
std::map<std::string, mode_t> modes_below(const std::string &root,
                                          const std::set<std::string> &skip)
{
    std::map<std::string, mode_t> r;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = std::filesystem::relative(it->path(), root).string();
        struct stat st;
        if (skip.count(rel) || lstat(it->path().c_str(), &st) != 0)
            continue;
        r[rel] = st.st_mode & 07777;
    }
    return r;
}

/* Every entry: folders 0750, anything else 0640. */
void expect_own_modes(const std::map<std::string, mode_t> &modes, const std::string &root)
{
    for (const auto &[rel, mode] : modes) {
        bool dir = std::filesystem::is_directory(root + "/" + rel);
        EXPECT_EQ(mode, dir ? 0750u : 0640u) << rel << " is 0" << std::oct << mode;
    }
}

/* Runs the rest of the scope with the file-creation mask m. */
class umask_scope {
public:
    explicit umask_scope(mode_t m) : old_(umask(m)) {}
    ~umask_scope() { umask(old_); }

private:
    mode_t old_;
};

class ZlxdFiles : public zlxd_store_test {};

/* "zlxd -d -o file": the detached daemon's log file, its store folders
 * and its store. */
TEST_F(ZlxdFiles, DetachedDaemonLogFileAndStoreAreItsOwn)
{
    ASSERT_TRUE(zlxd_proc::become_subreaper());
    std::string ini = write_ini("");
    zlxd_proc p;
    {
        umask_scope open_mask(0);
        ASSERT_TRUE(p.start(std::vector<std::string>{"-c", ini, "-d", "-o", dir.path("zlxd.log"),
                                                     "-l", "dbg"} +
                                ports(0),
                            dir.str()));
    }
    EXPECT_EQ(p.wait_exit(ZLXD_READY_MS), 0) << p.err();
    std::vector<pid_t> daemons = p.take_orphans();
    ASSERT_EQ(daemons.size(), 1u);
    ASSERT_TRUE(stored("made by the daemon")) << dir.read("zlxd.log");

    std::map<std::string, mode_t> modes = modes_below(dir.str(), {"zlxd.ini", "qfilt.conf"});
    for (const char *made : {"zlxd.log", "var", "var/db", "var/db/files.db"})
        EXPECT_EQ(modes.count(made), 1u) << made;
    expect_own_modes(modes, dir.str());
    ASSERT_EQ(kill(daemons[0], SIGTERM), 0);
    EXPECT_EQ(p.wait_orphan(daemons[0]), 0);
}

/* A pcap log file in a folder the daemon makes, and the store's
 * write-ahead log and shared-memory file (the store switched to that
 * journal through the shell). */
TEST_F(ZlxdFiles, PcapLogAndStoreJournalsAreItsOwn)
{
    int shell_port = zlxd_free_port();
    ASSERT_GT(shell_port, 0);
    std::string ini = write_ini("[log]\nfile_dir=" + dir.path("logs/pcap") +
                                "\nfile=zlxd.pcap\n[debug]\nenable_debug_commands=local\n");
    zlxd_proc p;
    {
        umask_scope open_mask(0);
        ASSERT_TRUE(p.start(std::vector<std::string>{"-c", ini, "-l", "dbg"} + ports(shell_port),
                            dir.str()));
    }
    ASSERT_TRUE(stored("before the journal")) << p.err();
    int fd = shell_connect(shell_port);
    ASSERT_GE(fd, 0) << p.err();
    std::string reply = shell_ask(fd, "call db_cmd \"PRAGMA journal_mode=WAL;\"", 1);
    close(fd);
    EXPECT_EQ(reply.find("failed"), std::string::npos) << reply;
    ASSERT_TRUE(stored("in the write-ahead log")) << p.err();

    std::map<std::string, mode_t> modes = modes_below(dir.str(), {"zlxd.ini", "qfilt.conf"});
    for (const char *made : {"logs", "logs/pcap", "logs/pcap/zlxd.pcap", "var", "var/db",
                             "var/db/files.db", "var/db/files.db-wal", "var/db/files.db-shm"})
        EXPECT_EQ(modes.count(made), 1u) << made;
    expect_own_modes(modes, dir.str());
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

} // namespace
