/* Black-box tests of Lua filters in the built zlxd: a ".lua" filter file
 * named in zlxd.ini keeps and drops records as its script says, and a
 * filter's require finds its module inside the "lua.zip" beside the
 * executable.  Each daemon runs on loopback ports with its database in a
 * temporary directory. */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/mem_bound.h"
#include "common/tmp_dir.h"
#include "intake_rows.h"
#include "common/zlx_test_pkt.h"
#include "zlxd_proc.h"

namespace {

zlx_send_pkt lua_pkt(const char *msg)
{
    return zlx_test_pkt(1, 0, msg);
}

class LuaFilterE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.str().empty());
        port = zlxd_free_udp_port();
        sys_port = zlxd_free_udp_port();
        ASSERT_GT(port, 0);
        ASSERT_GT(sys_port, 0);
    }

    /* zlxd.ini with the filter file name (a Lua filter by default) holding
     * script. */
    std::string write_ini(const std::string &script, const std::string &name = "f.lua")
    {
        EXPECT_TRUE(dir.write(name, script));
        std::string text = "[zlxd]\nzlx_db_dir=" + dir.path("db") +
                           "\nudp_dbglog_addr=127.0.0.1\nudp_syslog_addr=127.0.0.1\n" +
                           "udp_dbglog_port=" + std::to_string(port) + "\n" +
                           "udp_syslog_port=" + std::to_string(sys_port) + "\n" +
                           "qexpr_filter_file=" + dir.path(name) + "\n" + "[qsv_list]\nlua=" + db() + "\n";
        EXPECT_TRUE(dir.write("zlxd.ini", text));
        return dir.path("zlxd.ini");
    }

    std::string db() { return dir.path("db/lua.db"); }

    bool send(const char *msg)
    {
        return send_pkt(port, lua_pkt(msg));
    }

    std::set<std::string> msgs()
    {
        std::set<std::string> out;
        for (const row_t &r : stored_rows(db()))
            out.insert(row_msg(r));
        return out;
    }

    /* Sends probes until one is stored. */
    bool wait_ready()
    {
        /* a start under a sanitizer on a busy machine takes seconds */
        int64_t end = zlxd_now_ms() + 30000;
        while (zlxd_now_ms() < end) {
            send("probe");
            usleep(50000);
            if (msgs().count("probe"))
                return true;
        }
        return false;
    }

    /* Sends the kept and dropped messages, then a last kept one; once the
     * last is stored every earlier record has passed the filter. */
    void expect_filtered(const std::vector<std::string> &kept, const std::vector<std::string> &dropped)
    {
        for (size_t i = 0; i < kept.size() || i < dropped.size(); i++) {
            if (i < dropped.size()) {
                ASSERT_TRUE(send(dropped[i].c_str()));
            }
            if (i < kept.size()) {
                ASSERT_TRUE(send(kept[i].c_str()));
            }
        }
        ASSERT_TRUE(send("last one"));
        int64_t end = zlxd_now_ms() + 10000;
        while (!msgs().count("last one") && zlxd_now_ms() < end)
            usleep(20000);
        std::set<std::string> got = msgs();
        for (const std::string &m : kept)
            EXPECT_EQ(got.count(m), 1u) << m;
        for (const std::string &m : dropped)
            EXPECT_EQ(got.count(m), 0u) << m;
        EXPECT_EQ(got.count("last one"), 1u);
    }

    tmp_dir dir;
    int port = -1, sys_port = -1;
};

TEST_F(LuaFilterE2e, ScriptKeepsAndDropsRecords)
{
    zlxd_proc p;
    ASSERT_TRUE(p.start({"-c", write_ini("return (msg:find('drop') and 1) or 0\n"), "-l", "dbg"}, dir.str()));
    ASSERT_TRUE(wait_ready()) << p.err();
    expect_filtered({"keep me", "also kept"}, {"please drop", "drop this too"});
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

/* The module comes from lua.zip beside the executable (a copy of zlxd in
 * the test's directory). */
TEST_F(LuaFilterE2e, RequireLoadsAModuleFromLuaZipBesideTheExecutable)
{
#if !ZLX_HAVE_PHYSFS
    GTEST_SKIP() << "this build has no archive mounts (static executable)";
#endif
    if (system("command -v zip >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "zip is not installed";
    ASSERT_EQ(mkdir(dir.path("src").c_str(), 0755), 0);
    ASSERT_TRUE(dir.write("src/mymod.lua", "return {bad=function(s) return s:find('x') ~= nil end}\n"));
    ASSERT_EQ(system(("cd " + dir.path("src") + " && zip -q ../lua.zip mymod.lua").c_str()), 0);
    std::string bin = zlxd_copy_to(dir.str());
    ASSERT_FALSE(bin.empty());
    zlxd_proc p;
    ASSERT_TRUE(p.start({"-c", write_ini("local m = require('mymod'); return m.bad(msg) and 1 or 0\n"), "-l", "dbg"},
                        dir.str(), bin));
    ASSERT_TRUE(wait_ready()) << p.err();
    expect_filtered({"keep me", "good"}, {"has an x", "xylophone"});
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

/* A script that fails at every run leaves the daemon running. */
TEST_F(LuaFilterE2e, FailingScriptLeavesTheDaemonRunning)
{
    zlxd_proc p;
    ASSERT_TRUE(p.start({"-c", write_ini("if msg == 'boom' then error('bad record') end return nil\n"), "-l", "dbg"},
                        dir.str()));
    ASSERT_TRUE(wait_ready()) << p.err();
    ASSERT_TRUE(send("boom"));
    expect_filtered({"fine"}, {});
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

/* A filter whose pattern would take gigabytes to compile (str.match in a
 * Lua filter, a "match" rule in a rule file): the pattern is refused and
 * logged, the filter answers as for a pattern that does not match, and the
 * daemon stays well within 64 MB. */
TEST_F(LuaFilterE2e, CostlyPatternsAreRefusedAndTheDaemonStaysSmall)
{
    const std::string costly = "x" + std::string(20, '+');
    struct {
        const char *file;
        std::string text;
        std::vector<std::string> kept, dropped;
    } cases[] = {
        {"f.lua", "return str.match(msg, '" + costly + "') and 1 or 0\n", {"xxxx kept"}, {}},
        {"f.conf", "msg match '" + costly + "'\nmsg find e\n", {"keep me"}, {"xxxx drop"}},
    };
    for (const auto &c : cases) {
        std::filesystem::remove_all(dir.path("db"));
        zlxd_proc p;
        ASSERT_TRUE(p.start({"-c", write_ini(c.text, c.file), "-l", "dbg"}, dir.str()));
        ASSERT_TRUE(wait_ready()) << c.file << ": " << p.err();
        expect_filtered(c.kept, c.dropped);
        long peak = proc_status_kb("VmHWM", p.pid());
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 64 * 1024 * MEM_BOUND_FACTOR) << c.file << ": peak resident kB";
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.wait_exit(), 0) << p.err();
        EXPECT_NE(p.err().find("adjacent repetition operators: regex '" + costly + "'"), std::string::npos)
            << c.file << ": " << p.err().substr(0, 2000);
    }
}

/* SIGTERM while the filter cannot finish a record: a loop that runs into
 * the instruction limit on every record, and a wait inside a C function,
 * which no instruction count reaches. Records wait in the event thread's
 * batch and in the socket behind the one in the filter. The stop ends
 * with status 0, tells in a warn line how many records were dropped
 * unfiltered, and stores none of them. */
TEST_F(LuaFilterE2e, StopBehindAFilterThatNeverEndsOnItsOwn)
{
    const std::string mark = dir.path("in_filter");
    const std::string enter = "io.open('" + mark + "', 'w'):close() ";
    struct {
        const char *what;
        std::string script;
        const char *told;
    } cases[] = {
        {"a loop", enter + "local i = 0 while true do i = i + 1 end\n",
         " records dropped unstored at the stop: the filter was interrupted before it had run "
         "on them"},
        {"a wait the hook cannot reach", enter + "require('socket').sleep(3600) return 0\n",
         " records dropped unstored at the stop: the intake had not ended, so nothing filtered "
         "them"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir.path("db"));
        std::filesystem::remove(mark);
        zlxd_proc p;
        ASSERT_TRUE(p.start({"-c", write_ini(c.script)}, dir.str()));
        ASSERT_TRUE(p.wait_err("receive buffer", ZLXD_READY_MS)) << p.err();
        for (int i = 0; i < 100; i++)
            ASSERT_TRUE(send(("unfiltered " + std::to_string(i)).c_str()));
        int64_t end = zlxd_now_ms() + ZLXD_READY_MS;
        while (!std::filesystem::exists(mark) && zlxd_now_ms() < end)
            usleep(20000);
        ASSERT_TRUE(std::filesystem::exists(mark)) << p.err();
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.wait_exit(ZLXD_READY_MS), 0) << p.err();
        EXPECT_NE(p.err().find(c.told), std::string::npos) << p.err();
        EXPECT_EQ(p.err().find("ERROR: AddressSanitizer"), std::string::npos) << p.err();
        EXPECT_TRUE(msgs().empty());
    }
}

}  // namespace
