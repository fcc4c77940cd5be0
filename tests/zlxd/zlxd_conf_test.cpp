/* Black-box tests of zlxd's configuration: the "-p" dump with the defaults
 * of a loaded file that lacks keys, with every key set, with a file that
 * no backend takes; "-s" over the file; refused numbers on the command line
 * and in the file; a named file that cannot be read; a forbidden qsvp
 * user. Every run uses a temporary directory. */
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/list_memory.h"
#include "common/tmp_dir.h"
#include "zlxd_proc.h"

namespace {

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* The daemon's own lines of the dump: everything before the log block. */
std::string own_lines(const std::string &out)
{
    size_t at = out.find("log_level=");
    return at == std::string::npos ? out : out.substr(0, at);
}

/* The list memory budget's line when the file does not set it: it
 * follows the machine's memory. */
std::string list_mb_default()
{
    return "list_memory_mb=" + std::to_string(default_list_memory_mb()) + "\n";
}

const std::string kWithIni = std::string("zlx_out_dir=db\n"
                             "udp_syslog_port=514\n"
                             "udp_syslog_addr=''\n"
                             "udp_dbglog_port=9514\n"
                             "udp_dbglog_addr=''\n"
                             "qexpr_filter_file=qfilt.conf\n"
                             "qsvp_server_port=0\n"
                             "qsvp_server_addr=''\n"
                             "qsvp_server_user=''\n"
                             "qsvp_server_pwd=''\n"
                             "login_fail_count=3\n"
                             "login_fail_wait_m=60\n"
                             "max_clients=64\n") +
                             list_mb_default() +
                             "http_server_port=0\n"
                             "http_server_addr=''\n"
                             "http_server_user=''\n"
                             "http_server_pwd=''\n"
                             "debug_server_port=0\n"
                             "debug_server_addr=''\n"
                             "panic_dump_dir=''\n"
                             "enable_debug_commands=no\n";

const std::string kWithoutIni = std::string("zlx_out_dir=db\n"
                                "udp_syslog_port=514\n"
                                "udp_syslog_addr=''\n"
                                "udp_dbglog_port=9514\n"
                                "udp_dbglog_addr=''\n"
                                "qexpr_filter_file=''\n"
                                "qsvp_server_port=16690\n"
                                "qsvp_server_addr=''\n"
                                "qsvp_server_user=''\n"
                                "qsvp_server_pwd=''\n"
                                "login_fail_count=0\n"
                                "login_fail_wait_m=0\n"
                                "max_clients=64\n") +
                                list_mb_default() +
                                "http_server_port=9580\n"
                                "http_server_addr=''\n"
                                "http_server_user=''\n"
                                "http_server_pwd=''\n"
                                "debug_server_port=9581\n"
                                "debug_server_addr=''\n"
                                "panic_dump_dir=''\n"
                                "enable_debug_commands=no\n";

class ZlxdConfDump : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.str().empty()); }
    /* Runs "zlxd -c <name> <extra> -p" with the file text. */
    zlxd_result dump(const std::string &name, const std::string &text,
                     const std::vector<std::string> &extra = {})
    {
        EXPECT_TRUE(dir.write(name, text));
        std::vector<std::string> args = {"-c", dir.path(name)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("-p");
        return zlxd_run(args, dir.str());
    }
    tmp_dir dir;
};

/* A loaded file without the keys: each takes the loaded-file default. */
TEST_F(ZlxdConfDump, LoadedFileDefaults)
{
    struct {
        const char *name, *text;
    } cases[] = {
        {"x.ini", "[zlxd]\n"},
        {"x.ini", ""},
        {"x.INI", "; nothing here\n"},
        {"x.cfg", "[ZLXD]\nudp_syslog_port=1\n[QSVD]\nqsvp_server_port=2\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.text);
        zlxd_result r = dump(c.name, c.text);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(own_lines(r.out), kWithIni);
        EXPECT_TRUE(has(r.out, "\nlog_level=")) << r.out;
    }
}

/* A file that no backend takes counts as no file. */
TEST_F(ZlxdConfDump, FileOfOtherKindIsNotLoaded)
{
    zlxd_result r = dump("x.txt", "[zlxd]\nudp_syslog_port=1\n", {"-l", "dbg"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(own_lines(r.out), kWithoutIni);
    EXPECT_TRUE(has(r.err, "load [" + dir.path("x.txt") + "] error")) << r.err;
}

TEST_F(ZlxdConfDump, EveryKeyShown)
{
    zlxd_result r = dump("x.ini", "\xEF\xBB\xBF"
                                  "# the daemon\n"
                                  "[zlxd]\nzlx_db_dir = my db\nudp_syslog_port = 1514\n"
                                  "udp_syslog_addr = \"127.0.0.1;::1\"\nudp_dbglog_port = 9600x\n"
                                  "udp_dbglog_addr = \"0.0.0.0\"\nqexpr_filter_file = rules.conf ; the filter\n"
                                  "[qsvd]\nqsvp_server_port=26690\nqsvp_server_addr=::\n"
                                  "qsvp_server_user=admin\nqsvp_server_pwd=s3cret\n"
                                  "login_fail_count=5\nlogin_fail_wait_m=15\nmax_clients=8\n"
                                  "list_memory_mb=300\n"
                                  "[debug]\nshell_server_port=19581\nshell_server_addr=127.0.0.1\n"
                                  "http_server_port=19580\nhttp_server_addr=localhost\n"
                                  "http_server_user=web\nhttp_server_pwd=pw\npanic_dump_dir=dumps\n"
                                  "enable_debug_commands=local\n");
    EXPECT_EQ(r.code, 0) << r.err;
    /* "9600x" is no whole number: refused, the default stays */
    EXPECT_TRUE(has(r.err, "zlxd:udp_dbglog_port=[9600x]")) << r.err;
    EXPECT_EQ(own_lines(r.out), "zlx_out_dir='my db'\n"
                                "udp_syslog_port=1514\n"
                                "udp_syslog_addr='127.0.0.1;::1'\n"
                                "udp_dbglog_port=9514\n"
                                "udp_dbglog_addr=0.0.0.0\n"
                                "qexpr_filter_file=rules.conf\n"
                                "qsvp_server_port=26690\n"
                                "qsvp_server_addr=::\n"
                                "qsvp_server_user=admin\n"
                                "qsvp_server_pwd=s3cret\n"
                                "login_fail_count=5\n"
                                "login_fail_wait_m=15\n"
                                "max_clients=8\n"
                                "list_memory_mb=300\n"
                                "http_server_port=19580\n"
                                "http_server_addr=localhost\n"
                                "http_server_user=web\n"
                                "http_server_pwd=pw\n"
                                "debug_server_port=19581\n"
                                "debug_server_addr=127.0.0.1\n"
                                "panic_dump_dir=dumps\n"
                                "enable_debug_commands=local\n");
}

/* "-s" values are applied after the file and win over it. */
TEST_F(ZlxdConfDump, SettingsWinOverTheFile)
{
    zlxd_result r = dump("x.ini",
                         "[zlxd]\nudp_syslog_port=1514\nudp_dbglog_port=19514\n"
                         "[qsvd]\nqsvp_server_port=26690\n"
                         "[debug]\nshell_server_port=19581\nhttp_server_port=19580\n",
                         {"-s", "udp_syslog_port=2514", "-s", "udp_dbglog_port=29514", "-s",
                          "qsvp_server_port=36690", "-s", "debug_server_port=29581", "-s",
                          "http_server_port=29580"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char *w : {"udp_syslog_port=2514\n", "udp_dbglog_port=29514\n",
                          "qsvp_server_port=36690\n", "debug_server_port=29581\n",
                          "http_server_port=29580\n"})
        EXPECT_TRUE(has(r.out, w)) << w << " in\n" << r.out;

    /* ... and over the built-in defaults when there is no file. */
    tmp_dir elsewhere;
    zlxd_result n = zlxd_run({"-c", elsewhere.path("none.ini"), "-s", "qsvp_server_port=1", "-p"},
                             elsewhere.str());
    EXPECT_EQ(n.code, 0) << n.err;
    EXPECT_TRUE(has(n.out, "qsvp_server_port=1\n")) << n.out;
    EXPECT_TRUE(has(n.out, "http_server_port=9580\n")) << n.out;
}

/* A "-s" number that is not a whole number in its key's range ends the
 * start with status 1 and a message naming the key and the value, before
 * the dump (or anything else) runs. */
TEST_F(ZlxdConfDump, RefusedSettingNumberEndsTheStart)
{
    struct {
        const char *setting;
        const char *named;
    } cases[] = {
        {"udp_dbglog_port=abc", "udp_dbglog_port=[abc]"},
        {"udp_dbglog_port=12abc", "udp_dbglog_port=[12abc]"},
        {"udp_dbglog_port=9600=9700", "udp_dbglog_port=[9600=9700]"},
        {"UDP_SYSLOG_PORT=65536", "udp_syslog_port=[65536]"},
        {"qsvp_server_port=-1", "qsvp_server_port=[-1]"},
        {"debug_server_port=", "debug_server_port=[]"},
        {"http_server_port=99999999999", "http_server_port=[99999999999]"},
        {"daemon_close_all_fd=1x",
         "-s daemon_close_all_fd=[1x]: not a whole number from -2147483648 to 2147483647\n"},
        {"check_qscript=2147483648",
         "-s check_qscript=[2147483648]: not a whole number from -2147483648 to 2147483647\n"},
        {"Debug_Server_Port=65536",
         "-s debug_server_port=[65536]: not a whole number from 0 to 65535\n"},
    };
    for (const auto &c : cases) {
        zlxd_result r = dump("x.ini", "[zlxd]\n", {"-s", c.setting});
        EXPECT_EQ(r.code, 1) << c.setting;
        EXPECT_EQ(r.out, "") << c.setting;
        EXPECT_TRUE(has(r.err, c.named)) << c.setting << ": " << r.err;
    }
    /* The range's ends are taken. */
    zlxd_result r = dump("x.ini", "[zlxd]\n", {"-s", "udp_dbglog_port=65535", "-s", "udp_syslog_port= 0"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "udp_dbglog_port=65535\n")) << r.out;
    EXPECT_TRUE(has(r.out, "udp_syslog_port=0\n")) << r.out;
}

/* The same values in the file are refused with a warn line naming the key,
 * the value and what is kept, which is what the missing key gives: for the
 * intake's ports the built-in port, for the query server and the consoles
 * 0 (the consoles stay off), for the other numbers the key's default; the
 * start goes on. */
TEST_F(ZlxdConfDump, RefusedFileNumberKeepsTheDefault)
{
    struct {
        const char *file;
        const char *named;
        const char *shown;
    } cases[] = {
        {"[zlxd]\nudp_dbglog_port=abc\n", "zlxd:udp_dbglog_port=[abc]", "udp_dbglog_port=9514\n"},
        {"[zlxd]\nudp_syslog_port=12abc\n", "zlxd:udp_syslog_port=[12abc]", "udp_syslog_port=514\n"},
        {"[qsvd]\nqsvp_server_port=70000\n", "qsvd:qsvp_server_port=[70000]", "qsvp_server_port=0\n"},
        {"[debug]\nshell_server_port=9600=9700\n", "debug:shell_server_port=[9600=9700]",
         "debug_server_port=0\n"},
        {"[debug]\nhttp_server_port=-5\n", "debug:http_server_port=[-5]", "http_server_port=0\n"},
        {"[debug]\nhttp_server_port=1e3\n",
         "debug:http_server_port=[1e3] is not a whole number from 0 to 65535, kept 0\n",
         "http_server_port=0\n"},
        {"[qsvd]\nlogin_fail_count=2x\n", "qsvd:login_fail_count=[2x]", "login_fail_count=3\n"},
        {"[qsvd]\nlogin_fail_wait_m=1O\n", "qsvd:login_fail_wait_m=[1O]", "login_fail_wait_m=60\n"},
        {"[qsvd]\nmax_clients=-1\n", "qsvd:max_clients=[-1]", "max_clients=64\n"},
    };
    for (const auto &c : cases) {
        zlxd_result r = dump("x.ini", c.file);
        EXPECT_EQ(r.code, 0) << c.file << r.err;
        EXPECT_TRUE(has(r.err, c.named)) << c.file << ": " << r.err;
        EXPECT_TRUE(has(r.out, c.shown)) << c.file << ": " << r.out;
    }
}

/* A key that nothing reads is named with the file and its section in a
 * warn line and stays ignored; a name that the dump shows, or a key of
 * another section, is answered with the file's key to use, and a setting
 * that only the command line takes with "-s". */
TEST_F(ZlxdConfDump, KeysThatNothingReadsAreNamed)
{
    struct {
        const char *file;
        std::string line;
    } cases[] = {
        {"[zlxd]\nzlx_out_dir = xx\n",
         "[zlxd] zlx_out_dir is not a setting, ignored: zlx_out_dir is the name the dump shows, "
         "the file's key is zlx_db_dir in [zlxd]\n"},
        {"[debug]\ndebug_server_port = 9999\n",
         "[debug] debug_server_port is not a setting, ignored: debug_server_port is the name the "
         "dump shows, the file's key is shell_server_port in [debug]\n"},
        {"[zlxd]\ndebug_server_addr = ::1\n",
         "[zlxd] debug_server_addr is not a setting, ignored: debug_server_addr is the name the "
         "dump shows, the file's key is shell_server_addr in [debug]\n"},
        {"[zlxd]\nhttp_server_port = 1\n",
         "[zlxd] http_server_port is not a setting, ignored: it belongs in [debug]\n"},
        {"[ZLXD]\nudp_syslog_port = 1\n",
         "[ZLXD] udp_syslog_port is not a setting, ignored: it belongs in [zlxd]\n"},
        {"[zlxd]\ndaemon_close_all_fd = 1\n",
         "[zlxd] daemon_close_all_fd is not a setting, ignored: it is a command-line setting "
         "(-s daemon_close_all_fd=...)\n"},
        {"[debug]\ncheck_qscript = 1\n",
         "[debug] check_qscript is not a setting, ignored: it is a command-line setting "
         "(-s check_qscript=...)\n"},
        {"[qsvd]\nmax_client = 3\n", "[qsvd] max_client is not a setting, ignored\n"},
        {"[log]\nfile_name = x.log\n", "[log] file_name is not a setting, ignored\n"},
        {"[other]\nk = v\n", "[other] k is not a setting, ignored\n"},
    };
    for (const auto &c : cases) {
        zlxd_result r = dump("x.ini", c.file);
        EXPECT_EQ(r.code, 0) << c.file << r.err;
        EXPECT_TRUE(has(r.err, dir.path("x.ini") + ": " + c.line)) << c.file << ": " << r.err;
        EXPECT_EQ(own_lines(r.out), kWithIni) << c.file; /* still ignored */
    }
    /* What is read gets no such line: the sections' keys, the log's keys,
     * any alias of the database list. */
    zlxd_result r = dump("x.ini", "[zlxd]\nzlx_db_dir = db\n[debug]\nshell_server_port = 0\n"
                                  "[log]\nlevel = info\nfile_size = 2m\n"
                                  "[qsv_list]\nanything = db/x.db\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(has(r.err, "is not a setting")) << r.err;
}

/* A refused value is named with its key, the rule and what is kept
 * instead, in one form for every section (an unknown level no longer sets
 * an invalid one); the dump shows the value kept. */
TEST_F(ZlxdConfDump, RefusedValuesAreNamedWithWhatIsKept)
{
    struct {
        const char *file;
        const char *line;
        const char *shown;
    } cases[] = {
        {"[log]\nfile_mode = 0644\n",
         "log.file_mode=[0644] is not a (append) or w (truncate), kept w\n", "log_level=info\n"},
        {"[log]\nlevel = loud\n",
         "log.level=[loud] is not one of verb|dbg|info|noti|warn|err|crit, kept info\n",
         "log_level=info\n"},
        {"[log]\nlevel = Warn\n",
         "log.level=[Warn] is not one of verb|dbg|info|noti|warn|err|crit, kept info\n",
         "log_level=info\n"},
        {"[log]\nfile_size = 10\n",
         "log.file_size=[10] is not a size of at least 2048 bytes (suffixes k, m, g), kept 2097152\n",
         "log_file_max_size=2097152\n"},
        {"[log]\nfile_size = lots\n",
         "log.file_size=[lots] is not a size of at least 2048 bytes (suffixes k, m, g), kept 2097152\n",
         "log_file_max_size=2097152\n"},
        {"[log]\ndebug = yes\n", "log.debug=[yes] is not 0 or 1, kept 0\n", "log_level=info\n"},
        {"[debug]\nenable_debug_commands = maybe\n",
         "debug:enable_debug_commands=[maybe] is not one of no, local, yes, kept no\n",
         "enable_debug_commands=no\n"},
        {"[qsvd]\nlogin_fail_count = 2x\n",
         "qsvd:login_fail_count=[2x] is not a whole number from -2147483648 to 2147483647, kept 3\n",
         "login_fail_count=3\n"},
        {"[log]\nlevel = warn\nfile_mode = a\nfile_size = 4k\ndebug = 0\n", NULL,
         "log_file_max_size=4096\n"},
    };
    for (const auto &c : cases) {
        zlxd_result r = dump("x.ini", c.file);
        EXPECT_EQ(r.code, 0) << c.file << r.err;
        if (c.line)
            EXPECT_TRUE(has(r.err, c.line)) << c.file << ": " << r.err;
        else
            EXPECT_FALSE(has(r.err, ", kept ")) << c.file << ": " << r.err;
        EXPECT_TRUE(has(r.out, c.shown)) << c.file << ": " << r.out;
    }
}

/* A file named with -c that cannot be read gives way to the zlxd.ini
 * beside the executable, its log section included, and the warn line
 * names that file; without one it says the defaults are used. */
TEST_F(ZlxdConfDump, UnreadableNamedFileStartsWithTheOneBesideTheExecutable)
{
    std::string bin = zlxd_copy_to(dir.str());
    ASSERT_FALSE(bin.empty());
    ASSERT_TRUE(dir.write("zlxd.ini", "[zlxd]\nudp_syslog_port = 7777\n[log]\nlevel = warn\n"));
    ASSERT_TRUE(dir.write("locked.ini", "[zlxd]\nudp_syslog_port = 1\n"));
    ASSERT_EQ(chmod(dir.path("locked.ini").c_str(), 0), 0);
    tmp_dir elsewhere;
    std::vector<std::string> named = {elsewhere.path("missing.ini")};
    if (geteuid() != 0) /* root reads any file */
        named.push_back(dir.path("locked.ini"));
    for (const std::string &file : named) {
        zlxd_result r = zlxd_run({"-c", file, "-p"}, elsewhere.str(), bin);
        EXPECT_EQ(r.code, 0) << r.err;
        size_t at = r.err.find("cannot read the configuration file " + file + ": ");
        ASSERT_NE(at, std::string::npos) << r.err;
        std::string line = r.err.substr(at, r.err.find('\n', at) - at);
        EXPECT_TRUE(has(line, "; starting with /")) << line;
        EXPECT_TRUE(has(line, "/zlxd.ini")) << line;
        EXPECT_TRUE(has(r.out, "udp_syslog_port=7777\n")) << r.out;
        EXPECT_TRUE(has(r.out, "log_level=warn\n")) << r.out;
    }
    ASSERT_EQ(remove(dir.path("zlxd.ini").c_str()), 0);
    zlxd_result r = zlxd_run({"-c", named[0], "-p"}, elsewhere.str(), bin);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "cannot read the configuration file " + named[0] +
                               ": No such file or directory; starting with the defaults\n"))
        << r.err;
    EXPECT_EQ(own_lines(r.out), kWithoutIni);
}

/* The shipped conf/zlxd.ini lists every key the daemon reads, each set or
 * commented out with its default: with every key uncommented the daemon
 * reads them all (and every line) without a warning and shows what it
 * shows for the shipped file. */
TEST_F(ZlxdConfDump, ShippedFileListsEveryKeyWithItsDefault)
{
    const std::map<std::string, std::set<std::string>> read = {
        {"zlxd", {"zlx_db_dir", "udp_syslog_port", "udp_syslog_addr", "udp_dbglog_port",
                  "udp_dbglog_addr", "qexpr_filter_file"}},
        {"qsvd", {"qsvp_server_port", "qsvp_server_addr", "qsvp_server_user", "qsvp_server_pwd",
                  "login_fail_count", "login_fail_wait_m", "max_clients", "list_memory_mb"}},
        {"debug", {"shell_server_port", "shell_server_addr", "http_server_port",
                   "http_server_addr", "http_server_user", "http_server_pwd", "panic_dump_dir",
                   "enable_debug_commands"}},
        {"log", {"debug", "level", "flags", "syslog", "zlxlog", "file_dir", "file_mode", "file",
                 "file_size"}},
    };
    std::ifstream in(std::string(ZLX_TEST_SRC_DIR) + "/../../conf/zlxd.ini");
    ASSERT_TRUE(in.good());
    std::map<std::string, std::set<std::string>> listed;
    std::string line, section, shipped, open;
    while (std::getline(in, line)) {
        shipped += line + "\n";
        if (line.size() > 2 && line[0] == '[')
            section = line.substr(1, line.find(']') - 1);
        /* A commented key: ';' right before the name (prose has a blank). */
        size_t eq = line.find(" =");
        bool key = eq != std::string::npos && line[0] != '#' && line[0] != ' ' &&
                   line.find_first_of(" ", line[0] == ';' ? 1 : 0) == eq &&
                   !(line[0] == ';' && line.size() > 1 && line[1] == ' ');
        if (key && section != "qsv_list")
            listed[section].insert(line.substr(line[0] == ';' ? 1 : 0, eq - (line[0] == ';')));
        open += (key && line[0] == ';' ? line.substr(1) : line) + "\n";
    }
    EXPECT_EQ(listed, read);
    zlxd_result as_shipped = dump("shipped.ini", shipped);
    zlxd_result all_set = dump("open.ini", open);
    EXPECT_EQ(as_shipped.code, 0) << as_shipped.err;
    EXPECT_EQ(all_set.code, 0) << all_set.err;
    EXPECT_FALSE(has(as_shipped.err + all_set.err, "is not a setting")) << all_set.err;
    EXPECT_FALSE(has(as_shipped.err + all_set.err, "neither a key nor a section")) << all_set.err;
    EXPECT_FALSE(has(as_shipped.err + all_set.err, "log.")) << all_set.err;
    std::string want = as_shipped.out, got = all_set.out;
    if (default_list_memory_mb() != 1024) { /* that default follows the machine */
        size_t at = got.find("list_memory_mb=1024\n");
        ASSERT_NE(at, std::string::npos) << got;
        got.replace(at, strlen("list_memory_mb=1024\n"), list_mb_default());
    }
    EXPECT_EQ(got, want);
}

/* A configuration file named with -c that cannot be read is named in a
 * warning; the unnamed default file may be missing without one. One-shot
 * runs never read the region file. */
TEST_F(ZlxdConfDump, UnreadableNamedFileIsReportedAndOneShotsSkipTheRegionFile)
{
    std::string missing = dir.path("missing.ini");
    zlxd_result r = zlxd_run({"-c", missing, "-p"}, dir.str());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "cannot read the configuration file " + missing)) << r.err;
    EXPECT_FALSE(has(r.err, "vector index")) << r.err;

    std::string bin = zlxd_copy_to(dir.str());
    ASSERT_FALSE(bin.empty());
    r = zlxd_run({"-p"}, dir.str(), bin);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(has(r.err, "cannot read")) << r.err;
    EXPECT_FALSE(has(r.err, "vector index")) << r.err;

    r = zlxd_run({"-c", missing, "-s", "debug_server_port=1", "-e", "show status"}, dir.str(), bin);
    EXPECT_EQ(r.code, 1) << r.err; /* nothing listens there */
    EXPECT_FALSE(has(r.err, "vector index")) << r.err;

    if (geteuid() != 0) { /* root reads any file */
        ASSERT_TRUE(dir.write("locked.ini", "[zlxd]\n"));
        ASSERT_EQ(chmod(dir.path("locked.ini").c_str(), 0), 0);
        r = zlxd_run({"-c", dir.path("locked.ini"), "-p"}, dir.str());
        EXPECT_TRUE(has(r.err, "cannot read the configuration file " + dir.path("locked.ini")))
            << r.err;
    }
}

TEST_F(ZlxdConfDump, ForbiddenQsvpUserEndsTheStart)
{
    zlxd_result r = dump("x.ini", "[qsvd]\nqsvp_server_user=a b\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "User=[a b] is invalid, Cannot use [;/\\\"'?:@# ]\n")) << r.err;

    /* the password's line names the key and the rule, never the value */
    r = dump("x.ini", "[qsvd]\nqsvp_server_pwd=\"x#y\"\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "qsvd:qsvp_server_pwd=[***] is invalid, Cannot use [;/\\\"'?:@# ]\n"))
        << r.err;
    EXPECT_FALSE(has(r.err, "x#y")) << r.err;
}

} // namespace
