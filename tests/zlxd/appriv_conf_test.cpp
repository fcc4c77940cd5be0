/* The daemon's settings: built-in defaults, the defaults of a loaded ini
 * file that lacks a key, the lockout clamps, refused numbers, and the
 * database list with its aliases and key digests (kept out of the log). The forbidden qsvp user ends the process,
 * so that case runs in a forked child. */
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fork_child.h"
#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/app.h"
#include "libqsvd/qsv.h"
#include "libqsvd/qsvd.h"
#include "libsh/libsh.h"
#include "zlxd/appriv.h"

namespace {

std::string text(const char *s)
{
    return s ? s : "(null)";
}

std::vector<std::string> qsv_list()
{
    std::vector<std::string> r;
    for (uint64_t i = 0; zlxd_conf.qsv_list && i < zlxd_conf.qsv_list->count; i++)
        r.push_back(zlxd_conf.qsv_list->items[i]);
    return r;
}

std::string alias(const char *name)
{
    return text((const char *)str_map_get(qsv_alias_map, name));
}

/* 1 when a warn line caught by cap holds part. */
bool warned(log_capture &cap, const std::string &part)
{
    for (const auto &e : cap.entries())
        if (e.level == LOG2_WARN && e.line.find(part) != std::string::npos)
            return true;
    return false;
}

class ZlxdConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.str().empty());
        app_priv_init();
    }
    void TearDown() override { app_priv_exit(); }
    /* Loads text as the ini file. */
    int load(const std::string &text)
    {
        EXPECT_TRUE(dir.write("zlxd.ini", text));
        return app_conf_file_init(dir.path("zlxd.ini").c_str());
    }
    tmp_dir dir;
};

TEST_F(ZlxdConf, BuiltInDefaultsStayWithoutFile)
{
    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
    EXPECT_EQ(app_conf_file_init(dir.path("none.ini").c_str()), -1);
    EXPECT_TRUE(cap.has("load [" + dir.path("none.ini") + "] error\n"));
    EXPECT_EQ(text(zlxd_conf.zlx_db_dir), "db");
    EXPECT_EQ(zlxd_conf.udp_syslog_port, 514u);
    EXPECT_EQ(zlxd_conf.udp_dbglog_port, 9514u);
    EXPECT_EQ(zlxd_conf.udp_syslog_addr, nullptr);
    EXPECT_EQ(zlxd_conf.udp_dbglog_addr, nullptr);
    EXPECT_EQ(zlxd_conf.qexpr_filter_file, nullptr);
    EXPECT_EQ(qsv_list(), std::vector<std::string>{});
    EXPECT_EQ(qsvd_conf.qsvp_server_port, 16690u);
    EXPECT_EQ(qsvd_conf.qsvp_server_user, nullptr);
    EXPECT_EQ(qsvd_conf.login_fail_count, 0);
    EXPECT_EQ(qsvd_conf.login_fail_wait_m, 0);
}

TEST_F(ZlxdConf, LoadedFileDefaults)
{
    ASSERT_EQ(load("[zlxd]\n"), 0);
    EXPECT_EQ(text(zlxd_conf.zlx_db_dir), "db");
    EXPECT_EQ(zlxd_conf.udp_syslog_port, 514u);
    EXPECT_EQ(text(zlxd_conf.udp_syslog_addr), "");
    EXPECT_EQ(zlxd_conf.udp_dbglog_port, 9514u);
    EXPECT_EQ(text(zlxd_conf.udp_dbglog_addr), "");
    EXPECT_EQ(text(zlxd_conf.qexpr_filter_file), "qfilt.conf");
    EXPECT_EQ(qsvd_conf.qsvp_server_port, 0u);
    EXPECT_EQ(text(qsvd_conf.qsvp_server_addr), "");
    EXPECT_EQ(text(qsvd_conf.qsvp_server_user), "");
    EXPECT_EQ(text(qsvd_conf.qsvp_server_pwd), "");
    EXPECT_EQ(qsvd_conf.login_fail_count, 3);
    EXPECT_EQ(qsvd_conf.login_fail_wait_m, 60);
    EXPECT_EQ(g_app_opt.shell_server_port, 0u);
    EXPECT_EQ(g_app_opt.http_server_port, 0u);
    EXPECT_EQ(text(g_app_opt.http_server_user), "");
    EXPECT_EQ(text(g_app_opt.panic_dump_dir), "");
}

/* A negative failure count turns the lockout off (0) with a warn line
 * naming the key and the value; 0 itself is the operator's choice and
 * needs no word. */
TEST_F(ZlxdConf, LockoutClamps)
{
    const std::string off = " is below 0, taken as 0: the lockout is off\n";
    struct {
        const char *count, *wait;
        int32_t want_count, want_wait;
        std::string warn; /* "" when the count needs no word */
    } cases[] = {
        {"-5", "0", 0, 1, "qsvd:login_fail_count=[-5]" + off},
        {"-2147483648", "60", 0, 60, "qsvd:login_fail_count=[-2147483648]" + off},
        {"7", "-3", 7, 1, ""},
        {"0", "1", 0, 1, ""},
        {" 4 ", "+90", 4, 90, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.count) + "/" + c.wait);
        log_capture cap;
        ASSERT_EQ(load(std::string("[qsvd]\nlogin_fail_count=") + c.count +
                       "\nlogin_fail_wait_m=" + c.wait + "\n"),
                  0);
        EXPECT_EQ(qsvd_conf.login_fail_count, c.want_count);
        EXPECT_EQ(qsvd_conf.login_fail_wait_m, c.want_wait);
        if (c.warn.empty()) {
            EXPECT_FALSE(cap.has("the lockout is off")) << cap.text();
            continue;
        }
        EXPECT_TRUE(warned(cap, c.warn)) << cap.text();
    }
}

/* A number key that is not a whole number in its range ("2x" once read as
 * 2) is refused with a warn line naming the key, the value and the value
 * kept, which is the key's default, the one a missing key gives (for the
 * query server's port 0, not the built-in 16690). */
TEST_F(ZlxdConf, RefusedNumbersWarnAndKeepTheDefault)
{
    const std::string any32 = " is not a whole number from -2147483648 to 2147483647, kept ";
    const std::string clients = " is not a whole number from 0 to 2147483647, kept 64\n";
    struct {
        const char *ini;
        int32_t count, wait;
        uint32_t clients, port;
        std::string warn; /* "" when nothing may be refused */
    } cases[] = {
        {"[qsvd]\nlogin_fail_count=2x\n", 3, 60, 64, 0, "qsvd:login_fail_count=[2x]" + any32 + "3\n"},
        {"[qsvd]\nlogin_fail_count=abc\n", 3, 60, 64, 0, "qsvd:login_fail_count=[abc]" + any32 + "3\n"},
        {"[qsvd]\nlogin_fail_count=99999999999\n", 3, 60, 64, 0,
         "qsvd:login_fail_count=[99999999999]" + any32 + "3\n"},
        {"[qsvd]\nlogin_fail_wait_m=2x\n", 3, 60, 64, 0, "qsvd:login_fail_wait_m=[2x]" + any32 + "60\n"},
        {"[qsvd]\nlogin_fail_wait_m=\n", 3, 60, 64, 0, "qsvd:login_fail_wait_m=[]" + any32 + "60\n"},
        {"[qsvd]\nlogin_fail_wait_m=1.5\n", 3, 60, 64, 0, "qsvd:login_fail_wait_m=[1.5]" + any32 + "60\n"},
        {"[qsvd]\nmax_clients=10x\n", 3, 60, 64, 0, "qsvd:max_clients=[10x]" + clients},
        {"[qsvd]\nmax_clients=-1\n", 3, 60, 64, 0, "qsvd:max_clients=[-1]" + clients},
        {"[qsvd]\nmax_clients=2147483648\n", 3, 60, 64, 0, "qsvd:max_clients=[2147483648]" + clients},
        {"[qsvd]\nqsvp_server_port=7x\n", 3, 60, 64, 0,
         "qsvd:qsvp_server_port=[7x] is not a whole number from 0 to 65535, kept 0\n"},
        {"[qsvd]\nmax_clients=0\nlogin_fail_count=5\nlogin_fail_wait_m=2147483647\n", 5,
         2147483647, 0, 0, ""},
        {"[qsvd]\nmax_clients= 2147483647\nqsvp_server_port=65535\n", 3, 60, 2147483647, 65535, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ini);
        app_priv_exit();
        app_priv_init();
        log_capture cap;
        ASSERT_EQ(load(c.ini), 0);
        EXPECT_EQ(qsvd_conf.login_fail_count, c.count);
        EXPECT_EQ(qsvd_conf.login_fail_wait_m, c.wait);
        EXPECT_EQ(qsvd_conf.max_clients, c.clients);
        EXPECT_EQ(qsvd_conf.qsvp_server_port, c.port);
        if (c.warn.empty()) {
            EXPECT_FALSE(cap.has("is not a whole number")) << cap.text();
        } else {
            EXPECT_TRUE(warned(cap, c.warn)) << cap.text();
        }
    }
}

TEST_F(ZlxdConf, DatabaseListWithKeyDigests)
{
    std::string long_key(33, 'k');
    ASSERT_EQ(load("[qsv_list]\n"
                   "main=db/x.db?key=abc\n"
                   "plain=db/y.db\n"
                   "same=db/y.db\n"
                   "both=db/z.db?mode=r&key=abc&x=1\n"
                   "long=db/l.db?key=" + long_key + "\n"
                   "main=db/other.db\n"),
              0);
    const std::string md5_abc = "900150983cd24fb0d6963f7d28e17f72";
    EXPECT_EQ(qsv_list(), (std::vector<std::string>{"db/other.db", "db/y.db",
                                                    "db/z.db?mode=r&key=" + md5_abc + "&x=1",
                                                    "db/l.db?key=" + long_key}));
    EXPECT_EQ(alias("main"), "db/other.db");
    EXPECT_EQ(alias("plain"), "db/y.db");
    EXPECT_EQ(alias("same"), "db/y.db");
    EXPECT_EQ(alias("both"), "db/z.db?mode=r&key=" + md5_abc + "&x=1");
    EXPECT_EQ(alias("long"), "db/l.db?key=" + long_key);

    /* In file order, the first entry is the writer's database. */
    app_priv_exit();
    app_priv_init();
    ASSERT_EQ(load("[qsv_list]\nb=db/b.db?key=abc\na=db/a.db\n"), 0);
    EXPECT_EQ(qsv_list(), (std::vector<std::string>{"db/b.db?key=" + md5_abc, "db/a.db"}));
}

/* The start's verb line for a [qsv_list] entry names the alias and the
 * location with the database key's value shown as "***"; neither the key
 * nor its digest (the key the store is opened with) reaches the log. */
TEST_F(ZlxdConf, DatabaseKeyStaysOutOfTheLog)
{
    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    ASSERT_EQ(load("[qsv_list]\n"
                   "main=db/x.db?mode=r&key=S3cretKey&x=1\n"
                   "plain=db/y.db\n"
                   "far=sqlite://u:Pw0rd@h/z.db?key=0therKey\n"),
              0);
    EXPECT_TRUE(cap.has("key=main val=db/x.db?mode=r&key=***&x=1\n")) << cap.text();
    EXPECT_TRUE(cap.has("key=plain val=db/y.db\n")) << cap.text();
    EXPECT_TRUE(cap.has("key=far val=sqlite://u@h/z.db?key=***\n")) << cap.text();
    /* The store is opened with the key's digest: that stays out too. */
    ASSERT_EQ(qsv_list().size(), 3u);
    char digest[64];
    ASSERT_EQ(url_get_arg(qsv_list()[0].c_str(), "key", "", digest, sizeof(digest)), 0);
    ASSERT_EQ(strlen(digest), 32u);
    const std::string all = cap.text();
    for (const char *secret : {"S3cretKey", "0therKey", "Pw0rd", (const char *)digest})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
}

/* An alias registered twice keeps its first location. */
TEST_F(ZlxdConf, AliasKeepsItsFirstLocation)
{
    log_capture cap;
    EXPECT_EQ(qsv_add_file("a", "db/1.db"), 0);
    EXPECT_EQ(qsv_add_file("a", "db/2.db"), 0);
    EXPECT_EQ(alias("a"), "db/1.db");
    EXPECT_TRUE(cap.has("alias [a] is existing\n"));
}

TEST_F(ZlxdConf, EveryKeyRead)
{
    ASSERT_EQ(load("[zlxd]\nzlx_db_dir=my db\nudp_syslog_port=1514\nudp_syslog_addr=127.0.0.1\n"
                   "udp_dbglog_port=19514\nudp_dbglog_addr=::1\nqexpr_filter_file=f.conf\n"
                   "[qsvd]\nqsvp_server_port=26690\nqsvp_server_addr=0.0.0.0\n"
                   "qsvp_server_user=admin\nqsvp_server_pwd=secret\n"
                   "[debug]\nshell_server_port=1\nshell_server_addr=a\nhttp_server_port=2\n"
                   "http_server_addr=b\nhttp_server_user=u\nhttp_server_pwd=p\npanic_dump_dir=/tmp/x\n"),
              0);
    EXPECT_EQ(text(zlxd_conf.zlx_db_dir), "my db");
    EXPECT_EQ(zlxd_conf.udp_syslog_port, 1514u);
    EXPECT_EQ(text(zlxd_conf.udp_syslog_addr), "127.0.0.1");
    EXPECT_EQ(zlxd_conf.udp_dbglog_port, 19514u);
    EXPECT_EQ(text(zlxd_conf.udp_dbglog_addr), "::1");
    EXPECT_EQ(text(zlxd_conf.qexpr_filter_file), "f.conf");
    EXPECT_EQ(qsvd_conf.qsvp_server_port, 26690u);
    EXPECT_EQ(text(qsvd_conf.qsvp_server_addr), "0.0.0.0");
    EXPECT_EQ(text(qsvd_conf.qsvp_server_user), "admin");
    EXPECT_EQ(text(qsvd_conf.qsvp_server_pwd), "secret");
    EXPECT_EQ(g_app_opt.shell_server_port, 1u);
    EXPECT_EQ(text(g_app_opt.shell_server_addr), "a");
    EXPECT_EQ(g_app_opt.http_server_port, 2u);
    EXPECT_EQ(text(g_app_opt.http_server_addr), "b");
    EXPECT_EQ(text(g_app_opt.http_server_user), "u");
    EXPECT_EQ(text(g_app_opt.http_server_pwd), "p");
    EXPECT_EQ(text(g_app_opt.panic_dump_dir), "/tmp/x");
}

/* A forbidden character in the qsvp user or password ends the process with
 * status 1 (the crit line itself is checked by the black-box tests). */
/* "debug:enable_debug_commands" sets the shell's debug-command policy; a
 * file without it, or with another value (a warn line naming the key, the
 * value, the rule and the "no" kept), turns them off. */
TEST_F(ZlxdConf, DebugCommandsPolicy)
{
    struct {
        const char *ini;
        int policy;
        const char *refused; /* the value a warn line names, or NULL */
    } cases[] = {
        {"[debug]\nenable_debug_commands=local\n", LIBSH_DEBUG_CMDS_LOCAL, NULL},
        {"[debug]\nenable_debug_commands = yes\n", LIBSH_DEBUG_CMDS_YES, NULL},
        {"[debug]\nenable_debug_commands=no\n", LIBSH_DEBUG_CMDS_NO, NULL},
        {"[debug]\nshell_server_port=1\n", LIBSH_DEBUG_CMDS_NO, NULL},
        {"", LIBSH_DEBUG_CMDS_NO, NULL},
        {"[debug]\nenable_debug_commands=Yes\n", LIBSH_DEBUG_CMDS_NO, "Yes"},
        {"[debug]\nenable_debug_commands = maybe\n", LIBSH_DEBUG_CMDS_NO, "maybe"},
        {"[debug]\nenable_debug_commands=\n", LIBSH_DEBUG_CMDS_NO, ""},
    };
    for (const auto &c : cases) {
        libsh_set_debug_cmds("yes");
        log_capture cap;
        ASSERT_EQ(load(c.ini), 0) << c.ini;
        EXPECT_EQ(libsh_get_debug_cmds(), c.policy) << c.ini;
        EXPECT_EQ(cap.has(" is not one of no, local, yes"), c.refused != NULL) << c.ini;
        if (c.refused) {
            EXPECT_TRUE(cap.has(std::string("debug:enable_debug_commands=[") + c.refused +
                                "] is not one of no, local, yes, kept no\n"))
                << c.ini << cap.text();
        }
    }
    libsh_set_debug_cmds("no");
}

TEST_F(ZlxdConf, ForbiddenCredentialsEndTheProcess)
{
    struct {
        const char *lines;
        int status;
    } cases[] = {
        {"qsvp_server_user=a b\n", 1},
        {"qsvp_server_user=a@b\n", 1},
        {"qsvp_server_user=ok\nqsvp_server_pwd=p:w\n", 1},
        {"qsvp_server_pwd=\"p;w\"\n", 1},
        {"qsvp_server_user=admin_1\nqsvp_server_pwd=p-w.x!\n", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.lines);
        ASSERT_TRUE(dir.write("zlxd.ini", std::string("[qsvd]\n") + c.lines));
        int st = fork_child([&] {
            log_capture cap;
            return app_conf_file_init(dir.path("zlxd.ini").c_str()) == 0 ? 0 : 2;
        });
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.status) << st;
    }
}

} // namespace
