/* The daemon's shell additions: "show config" (passwords masked outside the
 * terminal), "show status", "show rule",
 * "call db_cmd", the aliases "st" and "sr", and "exit" stopping the daemon
 * through its main loop while "help exit" leaves it running. */
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/fork_child.h"
#include "common/sh_capture.h"
#include "common/tmp_dir.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/tframe/app.h"
#include "libqsvd/qsvd.h"
#include "libsh/alias.h"
#include "libsh/libsh.h"
#include "zlxd/appriv.h"
#include "zlxd_proc.h"

namespace {

// Drives the daemon's shell commands through captured sessions and compares reply text and return
// codes with what the commands must print. The shell, the settings and the options are
// process-wide globals, so the fixture tears the shell down and sets both up again around its
// tests, and the tests write to those globals directly to choose what a command shows. The exit
// test does not use the fixture: it does the same set-up inside a forked child, where the main
// thread runs the daemon and a second thread plays the user.
class ZlxdShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        libsh_exit();
        libsh_init();
        app_priv_init();
        app_shell_cmd_init();
    }
    void TearDown() override
    {
        // Cleared before the shell goes, so no exit hook outlives the test that set it up.
        libsh_set_exit_proc(NULL);
        libsh_exit();
        app_priv_exit();
    }
    // Takes ownership of s: the text is copied, then freed with os_free. NULL gives an empty
    // string.
    std::string text_of(char *s)
    {
        std::string r = s ? s : "";
        os_free(s);
        return r;
    }
    sh_capture s;
};

// Compared byte for byte, so order and quoting count: numbers stand bare, while the empty time and
// the text with a blank, '0 B', are quoted.
const char *const kStatus =
    "db_insert_last_time=''\n"
    "db_day_insert_count=0\n"
    "db_all_insert_count=0\n"
    "db_insert_max_speed='0 B'\n"
    "db_insert_now_speed=0\n"
    "db_rbuf_drop_count=0\n"
    "db_filter_drop_count=0\n"
    "db_off_drop_count=0\n"
    "udp_syslog_recv_error_count=0\n"
    "udp_dbglog_recv_error_count=0\n";

} // namespace

TEST_F(ZlxdShell, ShowAndCallAdditions)
{
    std::string config = text_of(app_conf_dump_proc());
    // rfind from position 0 can match only at the start, so this is a prefix test. It pins three
    // lines literally; the rest of the config is checked only as being equal to the dump.
    ASSERT_EQ(config.rfind("zlx_out_dir=db\nudp_syslog_port=514\nudp_syslog_addr=''\n", 0), 0u) << config;
    struct {
        const char *line;
        std::string reply;
        // A failed db_cmd still returns 0 and tells its error only in the text. Bare "show" and
        // "call" both print a list, yet "call" returns -1.
        int rc;
    } cases[] = {
        {"show config", config + "<END>", 0},
        {"sc", config + "<END>", 0},
        {"show status", std::string(kStatus) + "<END>", 0},
        {"st", std::string(kStatus) + "<END>", 0},
        {"show rule", "<END>", 0},
        {"sr", "<END>", 0},
        {"call db_cmd", "error: need sql\n<END>", 0},
        {"c db_cmd \"select 1\"", "error: open db failed\n<END>", 0},
        {"show",
         "Show the status of the program\n"
         "show info -- View program running global info\n"
         "show memory -- View program memory stats\n"
         "show llog -- show last log\n"
         "show dvar -- View program Dynamic variable\n"
         "show config -- View configuration parameters\n"
         "show rule -- Show the status of the program\n"
         "show status -- Show the status of the program\n<END>",
         0},
        {"call",
         "call application commands\n"
         "call kill -- Execute exit() to exit the process\n"
         "call null -- null memory access exception\n"
         "call thread_except -- Thread exception handling test\n"
         "call stack_over -- Test thread stack exceeded limit\n"
         "call tlog -- Test All log level output\n"
         "call db_cmd -- Execute db sql command\n<END>",
         -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(s.run(c.line), c.rc) << c.line;
        EXPECT_EQ(s.text, c.reply) << c.line;
    }
    // The replies alone would not prove the aliases: "show rule" answers just "<END>", as another
    // silent command might.
    EXPECT_EQ(alias_value("st"), "show status");
    EXPECT_EQ(alias_value("sr"), "show rule");
}

TEST_F(ZlxdShell, ShowConfigQuotesTexts)
{
    // The setting holds heap text, so the old value is freed and the new one is a copy made with
    // os_strdup, not a literal.
    os_free(zlxd_conf.zlx_db_dir);
    zlxd_conf.zlx_db_dir = os_strdup("my db");
    s.run("sc");
    EXPECT_EQ(s.text.rfind("zlx_out_dir='my db'\n", 0), 0u) << s.text;
}

/* "show config" shows a set password in clear only to the terminal (and
 * the "-p" dump, made outside any session); network shell, web console and
 * named-pipe sessions see '***'. An unset password is two single quotes
 * everywhere. */
TEST_F(ZlxdShell, ShowConfigMasksPasswordsOutsideTheTerminal)
{
    struct {
        uint32_t mode;
        const char *qsvp_pwd, *http_pwd;
        // The newlines at both ends make find match a whole line, so a longer value or a key with
        // a prefix cannot pass.
        const char *qsvp_line, *http_line;
    } cases[] = {
        {STDIO_MODE, "S3cretPass", "W3bPass", "\nqsvp_server_pwd=S3cretPass\n", "\nhttp_server_pwd=W3bPass\n"},
        {NET_MODE, "S3cretPass", "W3bPass", "\nqsvp_server_pwd='***'\n", "\nhttp_server_pwd='***'\n"},
        {HTTP_MODE, "S3cretPass", "W3bPass", "\nqsvp_server_pwd='***'\n", "\nhttp_server_pwd='***'\n"},
        {PIPE_MODE, "S3cretPass", "W3bPass", "\nqsvp_server_pwd='***'\n", "\nhttp_server_pwd='***'\n"},
        {NET_MODE, "", NULL, "\nqsvp_server_pwd=''\n", "\nhttp_server_pwd=''\n"},
        {STDIO_MODE, NULL, "", "\nqsvp_server_pwd=''\n", "\nhttp_server_pwd=''\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + (c.qsvp_pwd ? c.qsvp_pwd : "(null)"));
        os_free(qsvd_conf.qsvp_server_pwd);
        qsvd_conf.qsvp_server_pwd = c.qsvp_pwd ? os_strdup(c.qsvp_pwd) : NULL;
        os_free(g_app_opt.http_server_pwd);
        g_app_opt.http_server_pwd = c.http_pwd ? os_strdup(c.http_pwd) : NULL;
        for (const char *line : {"show config", "sc"}) {
            sh_capture session(c.mode, 1);
            EXPECT_EQ(session.run(line), 0);
            EXPECT_NE(session.text.find(c.qsvp_line), std::string::npos) << session.text;
            EXPECT_NE(session.text.find(c.http_line), std::string::npos) << session.text;
            // Searches the whole reply, so a password leaking on some other line fails too.
            if (c.mode != STDIO_MODE) {
                EXPECT_EQ(session.text.find("S3cretPass"), std::string::npos) << session.text;
                EXPECT_EQ(session.text.find("W3bPass"), std::string::npos) << session.text;
            }
        }
        /* The dump outside a session ("-p") keeps the value. */
        std::string dump = text_of(app_conf_dump_proc());
        // The loop's sessions are already destroyed, so a masking mode from this row must not
        // carry over into the dump.
        EXPECT_EQ(dump.find("'***'"), std::string::npos) << dump;
    }
    // The option outlives this test, so it is reset to NULL rather than left pointing at freed
    // text.
    os_free(g_app_opt.http_server_pwd);
    g_app_opt.http_server_pwd = NULL;
}

/* "help exit" only prints the usage; "exit" from a session on another
 * thread makes the main loop run the stop sequence. Runs in a child. */
TEST(ZlxdShellExit, ExitStopsTheDaemonHelpExitDoesNot)
{
    // The child reports by exit code: 2 for a wrong help text, 3 for a stop after "help exit", 4
    // for a bad end of the main loop.
    int st = fork_child([] {
        tmp_dir dir;
        g_app_opt.daemon = 1;
        g_app_opt.shell_server_port = 0;
        g_app_opt.http_server_port = 0;
        libsh_init();
        app_priv_init();
        app_shell_cmd_init();
        os_free(zlxd_conf.zlx_db_dir);
        zlxd_conf.zlx_db_dir = os_strdup(dir.path("db").c_str());
        zlxd_conf.udp_dbglog_addr = os_strdup("127.0.0.1");
        zlxd_conf.udp_syslog_addr = os_strdup("127.0.0.1");
        // The built-in syslog port 514 needs privileges on Linux, and a fixed port could be taken.
        zlxd_conf.udp_dbglog_port = (uint32_t)zlxd_free_udp_port();
        zlxd_conf.udp_syslog_port = (uint32_t)zlxd_free_udp_port();
        // Starts nonzero, so the check below fails unless the session really stored its reading.
        int after_help = -1;
        std::string help_reply;
        std::thread session([&] {
            sh_capture s;
            os_msleep(50);
            s.run("help exit");
            help_reply = s.text;
            os_msleep(1500); /* the main loop polls at least once a second */
            // The sum is 0 only while neither the daemon nor the session was told to stop. It must
            // be read before "exit" is run, which sets the stop.
            after_help = g_app.stop_flag + (int)s.ctx.exit_flag;
            s.run("exit");
        });
        // Blocks until the session's "exit" ends the main loop. The join after it makes help_reply
        // and after_help readable here without a lock.
        int rc = app_start_server();
        session.join();
        if (help_reply != "exit\nExit the service program\n\t-h Display this help\n<END>")
            return 2;
        if (after_help != 0)
            return 3;
        return rc == 0 && g_app.stop_flag == 1 ? 0 : 4;
    });
    EXPECT_EQ(child_exit_code(st), 0);
}
