/* The command shell and its built-in commands, through a capturing
 * session: exact replies, reply counts, results, the last-line rules,
 * aliases, variables, source, exit and quit. */
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/sh_capture.h"
#include "common/tmp_dir.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/conv_num.h"
#include "libsh/alias.h"
#include "libsh/libsh.h"
#include "libsh/unsetenv.h"

namespace {

/* Every test starts from a freshly initialised shell. */
class Shell : public ::testing::Test {
protected:
    void SetUp() override
    {
        libsh_exit();
        libsh_init();
        libsh_set_exit_proc(NULL);
        libsh_set_app_cmds(NULL);
        saved_level_ = log2_get_ctx(NULL)->level;
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_INFO, 0);
    }
    void TearDown() override
    {
        libsh_set_exit_proc(NULL);
        libsh_set_app_cmds(NULL);
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, saved_level_, 0);
        libsh_exit();
    }
    sh_capture s;
    int saved_level_ = 0;
};

const char *const kShowList =
    "Show the status of the program\n"
    "show info -- View program running global info\n"
    "show memory -- View program memory stats\n"
    "show llog -- show last log\n"
    "show dvar -- View program Dynamic variable\n";

const char *const kCallList =
    "call application commands\n"
    "call kill -- Execute exit() to exit the process\n"
    "call null -- null memory access exception\n"
    "call thread_except -- Thread exception handling test\n"
    "call stack_over -- Test thread stack exceeded limit\n"
    "call tlog -- Test All log level output\n";

const char *const kSetUsage =
    "Set public options\n"
    "set log.level [verb|dbg|info|noti|warn|err|crit] -- Set log output level\n";

const char *const kAliasUsage =
    "alias [name[=value] ...]\nDefine or display alias\n\t-h Display this help\n";

const char *const kUnaliasUsage = "unalias [-a] name [name ...]\nDelete the alias set by alias\n"
                                  "\t-a Remove all aliases\n\t-h Display this help\n";

const char *const kNotFound =
    "command not found: [nosuch]\nType `help` to learn how to use prompt\n";

const char *const kHelp =
    "show      \tShow the status of the program\n"
    "set       \tSet public options\n"
    "call      \tcall application commands\n"
    "pwd       \tPrint working directory\n"
    "alias     \tDefine or display alias\n"
    "unalias   \tDelete the alias set by alias\n"
    "unset     \tCancel environment variable\n"
    "echo      \tEcho the STRING(s) to output\n"
    "env       \tDisplay all variables\n"
    "source    \tExec commands from file\n"
    "exit      \tExit the service program\n"
    "quit      \tQuit the current session\n"
    "help      \tDisplay this text\n"
    "?         \tSynonym for `help'\n"
    "\nFor more information, type 'help command' for each command.\n"
    "e.g. help pwd\n";

} // namespace

/* One line, its exact reply (every end of reply shown as <END>) and its
 * result, each from a fresh shell. */
TEST_F(Shell, LinesAndReplies)
{
    struct {
        const char *line;
        std::string reply;
        int rc;
    } cases[] = {
        {"show nosuch", "error: The show variable 'nosuch' does not exist\n<END>", -12},
        {"show", std::string(kShowList) + "<END>", 0},
        {"show a b", std::string(kShowList) + "<END>", 0},
        {"show dvar", "log.level=info\n<END>", 0},
        {"sd", "log.level=info\n<END>", 0},
        {"set -h", std::string(kSetUsage) + "<END>", 0},
        {"set log.level", std::string(kSetUsage) + "<END>", -1},
        {"set", std::string(kSetUsage) + "<END>", -1},
        {"set nosuch 1", "error: The set variable 'nosuch' does not exist\n<END>", -12},
        {"set log.level loud", "error: invalid param [loud]\n\n<END>", -1},
        {"set log.level warn;show dvar", "<END>log.level=warn\n<END>", 0},
        {"call", std::string(kCallList) + "<END>", -1},
        {"c", std::string(kCallList) + "<END>", -1},
        {"call nosuch", "error: The call func 'nosuch' does not exist\n<END>", -12},
        {"pwd -h", "pwd\nPrint working directory\n\t-h Display this help\n<END>", 0},
        {"help pwd", "pwd\nPrint working directory\n\t-h Display this help\n<END>", 0},
        {"help", std::string(kHelp) + "<END>", 0},
        {"?", std::string(kHelp) + "<END>", 0},
        {"help nosuch", std::string(kHelp) + "<END>", 0},
        {"help exit", "exit\nExit the service program\n\t-h Display this help\n<END>", 0},
        {"help quit", "quit\nQuit the current session\n\t-h Display this help\n<END>", 0},
        {"help unset", "unset [var ...]\nCancel environment variable\n\t-h Display this help\n<END>", 0},
        {"help source", "source [opt] [file]...\nExec commands from file\n-h: Display this help\n<END>", 0},
        {"help echo", "echo [opt] [string|var]...\nEcho the STRING(s) to output\n\t-h Display this help\n<END>", 0},
        {"help alias", std::string(kAliasUsage) + "<END>", 0},
        {"alias -h", std::string(kAliasUsage) + "<END>", 0},
        {"unalias -h", std::string(kUnaliasUsage) + "<END>", 0},
        {"help show", std::string(kShowList) + "<END>", 0},
        {"show -h", std::string(kShowList) + "<END>", 0},
        {"help call", std::string(kCallList) + "<END>", 0},
        {"call -h", std::string(kCallList) + "<END>", 0},
        {"help set", std::string(kSetUsage) + "<END>", 0},
        {"help env", "env\nDisplay all variables\n\t-h Display this help\n<END>", 0},
        {"echo -n a b", "a b<END>", 0},
        {"echo a  b", "a b\n<END>", 0},
        {"echo -e a\\tb", "a\tb\n<END>", 0},
        {"echo a\\tb", "a\\tb\n<END>", 0},
        {"echo -e -E a\\tb", "a\\tb\n<END>", 0},
        {"echo -e a\\cb c", "ab c<END>", 0},
        {"echo -e \\101\\0102 x\\", "A\b2 x\\\n<END>", 0},
        {"echo -e a\\qb", "a\\qb\n<END>", 0},
        {"echo -x", "-x\n<END>", 0},
        {"echo - a", "- a\n<END>", 0},
        {"echo -n -x", "-x<END>", 0},
        {"echo", "\n<END>", 0},
        {"echo \"a;b\"", "a;b\n<END>", 0},
        {"echo 'a b'", "'a b'\n<END>", 0},
        {"unset", "unsetenv: Too few arguments\n<END>", -1},
        {"unset -h", "unset [var ...]\nCancel environment variable\n\t-h Display this help\n<END>", 0},
        {"source", "source [opt] [file]...\nExec commands from file\n-h: Display this help\n<END>", 1},
        {"source /nonexistent-dir/x",
         "open:[/nonexistent-dir/x] error:No such file or directory\n<END>", -1},
        {"nosuch", std::string(kNotFound) + "<END>", -12},
        {"nosuch;show dvar", std::string(kNotFound) + "<END>", -12},
        {"show nosuch;show dvar", "error: The show variable 'nosuch' does not exist\n<END>", -12},
        {"source;show dvar", "source [opt] [file]...\nExec commands from file\n-h: Display this help\n<END>"
                             "log.level=info\n<END>", 0},
        {"show dvar;show dvar", "log.level=info\n<END>log.level=info\n<END>", 0},
        {"show dvar;;  ;show dvar", "log.level=info\n<END>log.level=info\n<END>", 0},
        {"# c", "", 0},
        {"show dvar;# comment; nosuch", "log.level=info\n<END>" + std::string(kNotFound) + "<END>", -12},
        {"x=1", "", 0},
        {"x=1;show dvar", "log.level=info\n<END>", 0},
        {"echo \"a", "", -1},
        {"echo 'a\"", "'a\n<END>", 0},
        {"   ", "<END>", 0},
        {"", "<END>", 0},
        {"\"\"", "command not found: []\nType `help` to learn how to use prompt\n<END>", -12},
    };
    for (const auto &c : cases) {
        SetUp();
        sh_capture fresh; /* a new session too: nothing to repeat */
        int rc = fresh.run(c.line);
        EXPECT_EQ(fresh.text, c.reply) << "line: " << c.line;
        EXPECT_EQ(rc, c.rc) << "line: " << c.line;
    }
}

/* "help <command>" answers with that command's own usage for every row of
 * the help listing: its help text, result 0, never an error, and the
 * session goes on. */
TEST_F(Shell, HelpOfEveryListedCommand)
{
    std::string list = kHelp;
    for (size_t pos = 0; pos < list.size();) {
        size_t nl = list.find('\n', pos);
        std::string row = list.substr(pos, nl - pos);
        pos = nl + 1;
        size_t tab = row.find('\t');
        if (tab == std::string::npos)
            break; /* the closing lines */
        std::string name = row.substr(0, row.find(' '));
        std::string help = row.substr(tab + 1);
        SetUp();
        EXPECT_EQ(s.run(("help " + name).c_str()), 0) << name;
        EXPECT_NE(s.text.find(help), std::string::npos) << name << ": " << s.text;
        EXPECT_EQ(s.text.find("error"), std::string::npos) << name << ": " << s.text;
        EXPECT_EQ(s.text.find("not found"), std::string::npos) << name << ": " << s.text;
        EXPECT_FALSE(s.ctx.exit_flag) << name;
    }
}

/* An empty line runs the last line again; a line whose command does not
 * exist clears it, and so does a split error. */
TEST_F(Shell, LastLineRepetition)
{
    EXPECT_EQ(s.run(""), 0);
    EXPECT_EQ(s.text, "<END>");
    s.run("show dvar");
    EXPECT_EQ(s.run(""), 0);
    EXPECT_EQ(s.text, "log.level=info\n<END>");
    EXPECT_EQ(s.run("  \t "), 0);
    EXPECT_EQ(s.text, "log.level=info\n<END>");
    s.run("nosuch");
    s.run("");
    EXPECT_EQ(s.text, "<END>");
    s.run("show dvar");
    s.run("echo \"x");
    s.run("");
    EXPECT_EQ(s.text, "<END>");
    /* A comment line is stored too: repeating it gives no reply. */
    s.run("# note");
    EXPECT_EQ(s.run(""), 0);
    EXPECT_EQ(s.text, "");
}

/* Each session repeats only its own last line: an empty line in one
 * session never runs what another session ran. */
TEST_F(Shell, EachSessionRepeatsOnlyItsOwnLastLine)
{
    sh_capture other;
    s.run("show dvar");
    EXPECT_EQ(other.run(""), 0);
    EXPECT_EQ(other.text, "<END>");
    other.run("echo other");
    s.run("");
    EXPECT_EQ(s.text, "log.level=info\n<END>");
    other.run("");
    EXPECT_EQ(other.text, "other\n<END>");
    s.run("nosuch");
    other.run("");
    EXPECT_EQ(other.text, "other\n<END>") << "a failing line clears only its own session's";
}

/* A line too long for the line buffer is refused with one empty reply and
 * never runs the previous line. */
TEST_F(Shell, OverlongLineIsRefused)
{
    log_capture cap;
    s.run("show dvar");
    std::string big = "echo " + std::string(LIBSH_LINE_SIZE, 'x');
    EXPECT_EQ(s.run(big), -1);
    EXPECT_EQ(s.text, "<END>");
    EXPECT_TRUE(cap.has("line too long"));
    s.run("");
    EXPECT_EQ(s.text, "log.level=info\n<END>");
    std::string fits = "echo " + std::string(LIBSH_LINE_SIZE - 6, 'y');
    EXPECT_EQ(s.run(fits), 0);
    EXPECT_EQ(s.text, std::string(LIBSH_LINE_SIZE - 6, 'y') + "\n<END>");
}

TEST_F(Shell, DefaultAliasesAndTheirListing)
{
    ASSERT_EQ(alias_set("st", "show status"), 0);
    ASSERT_EQ(alias_set("sr", "show rule"), 0);
    s.run("alias");
    EXPECT_EQ(s.text,
              "e=exit\nsr=show rule\nst=show status\ns=show\nc=call\nq=quit\na=alias\n"
              "sc=show config\nsd=show dvar\nsi=show info\nsl=show llog\nsm=show memory\n<END>");
    /* The listing goes bucket by bucket, each chain in the order of adding:
     * "N" has the first bucket, "e" the next, which "xj" shares. */
    ASSERT_EQ(alias_set("N", "show info"), 0);
    ASSERT_EQ(alias_set("xj", "show dvar"), 0);
    s.run("alias");
    EXPECT_EQ(s.text.substr(0, 45), "N=show info\ne=exit\nxj=show dvar\nsr=show rule\n");
    EXPECT_EQ(alias_value("sm"), "show memory");
    EXPECT_EQ(alias_value("zz"), std::nullopt);
    char small[11]; /* "show memory" and its NUL do not fit: none, nothing cut */
    strcpy(small, "untouched");
    EXPECT_EQ(alias_get("sm", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "untouched");

    s.run("s info");
    sh_capture direct;
    direct.run("show info");
    /* The start time may tick between the two; compare the line keys. */
    EXPECT_EQ(s.text.substr(0, s.text.find("start_time")),
              direct.text.substr(0, direct.text.find("start_time")));
    EXPECT_NE(s.text.find("\nos_start_time="), std::string::npos);
}

TEST_F(Shell, AliasDefineReportRemove)
{
    EXPECT_EQ(s.run("alias x=show info"), 1);
    EXPECT_EQ(s.text, "info not found\n<END>");
    EXPECT_EQ(alias_value("x"), "show");
    EXPECT_EQ(s.run("alias \"x=show dvar\""), 0);
    EXPECT_EQ(alias_value("x"), "show dvar");
    s.run("x");
    EXPECT_EQ(s.text, "log.level=info\n<END>");
    /* The expansion is not expanded again, and only the first word is. */
    s.run("alias s=x");
    s.run("s");
    EXPECT_EQ(s.text, "command not found: [x]\nType `help` to learn how to use prompt\n<END>");
    s.run("alias x");
    EXPECT_EQ(s.text, "x=show dvar\n<END>");
    EXPECT_EQ(s.run("alias =y"), 1);
    EXPECT_EQ(s.text, "=y not found\n<END>");
    EXPECT_EQ(s.run("unalias x nope"), 1);
    EXPECT_EQ(s.text, "nope not found\n<END>");
    EXPECT_EQ(alias_value("x"), std::nullopt);
    EXPECT_EQ(s.run("unalias -a"), 0);
    s.run("alias");
    EXPECT_EQ(s.text, "<END>");
}

TEST_F(Shell, VariablesAssignEnvUnset)
{
    EXPECT_EQ(s.run("zz_var=hello"), 0);
    EXPECT_EQ(s.text, "");
    EXPECT_EQ(getenv("zz_var"), nullptr); /* never the process environment */
    s.run("env");
    EXPECT_NE(s.text.find("\nzz_var=hello\n"), std::string::npos) << s.text;
    s.run("zz_var=again");
    s.run("env");
    EXPECT_EQ(s.text.find("zz_var=hello"), std::string::npos);
    EXPECT_NE(s.text.find("zz_var=again\n"), std::string::npos);
    EXPECT_EQ(s.run("unset zz_var missing"), 0);
    s.run("env");
    EXPECT_EQ(s.text.find("zz_var="), std::string::npos);

    /* Not assignments: they run as commands. */
    const char *not_assign[] = {"zz b=1", "=1", "a=", "a=b=c", "a\tb=1"};
    for (const char *line : not_assign) {
        s.run(line);
        EXPECT_NE(s.text.find("command not found"), std::string::npos) << line;
    }
    std::string longname(256, 'n');
    s.run(longname + "=1");
    EXPECT_NE(s.text.find("command not found"), std::string::npos);
    std::string okname(255, 'n');
    EXPECT_EQ(s.run(okname + "=" + std::string(255, 'v')), 0);
    char out[300];
    EXPECT_EQ(libsh_env_get(okname.c_str(), out, sizeof(out)), 1);
    EXPECT_EQ(strlen(out), 255u);
}

namespace {
/* A printf slot bounded like the sessions' formatting buffer. */
int bounded_printf(void *out, const char *fmt, ...)
{
    char buf[DBGSH_PRINTF_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0)
        return n;
    static_cast<std::string *>(out)->append(buf, strlen(buf));
    return n;
}
} // namespace

/* The variable and alias listings reach a session whole even when they
 * are longer than one formatted write of the session. */
TEST_F(Shell, LongListingsAreNotCut)
{
    s.ctx.printf = bounded_printf;
    std::string value(200, 'v');
    for (int i = 0; i < 60; i++) {
        std::string n = std::to_string(i);
        ASSERT_EQ(s.run("zz_long" + n + "=" + value), 0);
        ASSERT_EQ(s.run("alias \"zz_al" + n + "=echo " + value + "\""), 0);
    }
    s.run("env");
    EXPECT_GT(s.text.size(), (size_t)DBGSH_PRINTF_SIZE);
    EXPECT_NE(s.text.find("\nzz_long59=" + value + "\n<END>"), std::string::npos);
    s.run("alias");
    EXPECT_GT(s.text.size(), (size_t)DBGSH_PRINTF_SIZE);
    for (int i = 0; i < 60; i++)
        EXPECT_NE(s.text.find("zz_al" + std::to_string(i) + "=echo " + value + "\n"),
                  std::string::npos) << i;
}

TEST_F(Shell, CdChangesDirectoryAndOldpwd)
{
    char start[4096];
    ASSERT_NE(getcwd(start, sizeof(start)), nullptr);
    tmp_dir d;
    std::string dir = d.str();
    char a0[] = "cd", a1[4096], dash[] = "-", two[] = "x";
    snprintf(a1, sizeof(a1), "%s", dir.c_str());
    char *argv[] = {a0, a1, NULL};
    sh_opt_reset(&s.ctx.opt);
    EXPECT_EQ(cmd_cd(&s.ctx, 2, argv), 0);
    char now[4096];
    ASSERT_NE(getcwd(now, sizeof(now)), nullptr);
    char real[4096];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    EXPECT_STREQ(now, real);
    char old[4096];
    ASSERT_EQ(libsh_env_get("OLDPWD", old, sizeof(old)), 1);
    EXPECT_STREQ(old, start);
    char *back[] = {a0, dash, NULL};
    sh_opt_reset(&s.ctx.opt);
    EXPECT_EQ(cmd_cd(&s.ctx, 2, back), 0);
    ASSERT_NE(getcwd(now, sizeof(now)), nullptr);
    EXPECT_STREQ(now, start);
    char *many[] = {a0, a1, two, NULL};
    sh_opt_reset(&s.ctx.opt);
    s.text.clear();
    EXPECT_EQ(cmd_cd(&s.ctx, 3, many), -1);
    EXPECT_EQ(s.text, "cd: too many arguments\n");
    char bad[] = "/nonexistent-dir/x";
    char *missing[] = {a0, bad, NULL};
    sh_opt_reset(&s.ctx.opt);
    s.text.clear();
    EXPECT_EQ(cmd_cd(&s.ctx, 2, missing), -1);
    EXPECT_EQ(s.text, "cd: /nonexistent-dir/x err: [No such file or directory]\n");
    char h[] = "-h";
    char *help[] = {a0, h, NULL};
    sh_opt_reset(&s.ctx.opt);
    s.text.clear();
    EXPECT_EQ(cmd_cd(&s.ctx, 2, help), 0);
    EXPECT_EQ(s.text, "cd [directory]\nget cmd help failed\n\t-h Display this help\n");
    /* No row: the shell cannot reach it by name. */
    EXPECT_EQ(libsh_find_cmd("cd"), nullptr);
    ASSERT_EQ(chdir(start), 0);
}

TEST_F(Shell, PwdPrintsTheWorkingDirectory)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(s.run("pwd"), 0);
    EXPECT_EQ(s.text, std::string(cwd) + "\n<END>");
}

std::atomic<int> g_exit_calls{0};
void count_exit(void) { g_exit_calls++; }

/* "exit" ends the reply, runs the hook and sets the exit flag; "quit" only
 * ends the session; "-h" on either does neither. */
TEST_F(Shell, ExitAndQuit)
{
    g_exit_calls = 0;
    libsh_set_exit_proc(count_exit);
    EXPECT_EQ(s.run("help exit;exit -h;e -h;help quit"), 0);
    EXPECT_EQ(g_exit_calls.load(), 0);
    EXPECT_EQ(s.ctx.exit_flag, 0u);

    EXPECT_EQ(s.run("quit"), 0);
    EXPECT_EQ(s.text, "<END><END>");
    EXPECT_EQ(s.ctx.exit_flag, 1u);
    EXPECT_EQ(g_exit_calls.load(), 0);

    sh_capture t;
    EXPECT_EQ(t.run("exit"), 0);
    EXPECT_EQ(t.text, "<END><END>");
    EXPECT_EQ(t.ctx.exit_flag, 1u);
    EXPECT_EQ(g_exit_calls.load(), 1);

    libsh_set_exit_proc(NULL);
    sh_capture u;
    EXPECT_EQ(u.run("e"), 0);
    EXPECT_EQ(u.ctx.exit_flag, 1u);
}

TEST_F(Shell, SourceRunsFilesAndLimitsNesting)
{
    tmp_dir d;
    std::string f1 = d.path("cmds.txt");
    {
        std::ofstream o(f1);
        o << "echo one\n# comment\nshow nosuch\nquit\necho two\n";
    }
    EXPECT_EQ(s.run("source " + f1), 0);
    EXPECT_EQ(s.text,
              "one\n<END>error: The show variable 'nosuch' does not exist\n<END><END><END>two\n<END><END>");
    EXPECT_EQ(s.ctx.exit_flag, 1u);

    /* A file that sources itself stops at the nesting limit. */
    std::string self = d.path("self.txt");
    {
        std::ofstream o(self);
        o << "echo x\nsource " << self << "\n";
    }
    sh_capture t;
    EXPECT_EQ(t.run("source " + self), 0);
    size_t xs = 0;
    for (size_t p = 0; (p = t.text.find("x\n", p)) != std::string::npos; p++)
        xs++;
    EXPECT_EQ(xs, 16u);
    EXPECT_NE(t.text.find("source: nested too deep (16)\n"), std::string::npos);

    /* A line too long for one command is skipped, the next still runs. */
    std::string longf = d.path("long.txt");
    {
        std::ofstream o(longf);
        o << "echo " << std::string(5000, 'z') << "\necho after\n";
    }
    sh_capture u;
    u.run("source " + longf);
    EXPECT_EQ(u.text.find("zzz"), std::string::npos);
    EXPECT_NE(u.text.find("line too long, skipped\n"), std::string::npos);
    EXPECT_NE(u.text.find("after\n<END>"), std::string::npos);

    /* The first missing file stops; files before it ran. */
    sh_capture v;
    EXPECT_EQ(v.run("source " + f1 + " /nonexistent-dir/y " + f1), -1);
    EXPECT_EQ(v.text, "one\n<END>error: The show variable 'nosuch' does not exist\n<END><END><END>two\n<END>"
                      "open:[/nonexistent-dir/y] error:No such file or directory\n<END>");
}

/* A blank line inside a file runs nothing: it never repeats the file's
 * previous line, and an empty line typed after "source" repeats that
 * "source", not the file's last line. */
TEST_F(Shell, BlankLinesOfASourcedFileRunNothing)
{
    tmp_dir d;
    struct {
        const char *what;
        const char *text;
        const char *reply;
    } rows[] = {
        {"between", "echo one\n\necho two\n", "one\n<END>two\n<END><END>"},
        {"blanks and tabs", "echo one\n   \n\t\n", "one\n<END><END>"},
        {"at the start", "\n\necho one\n", "one\n<END><END>"},
        {"after a comment", "echo one\n# note\n\n", "one\n<END><END>"},
        {"CRLF lines", "echo one\r\n\r\necho two\r\n", "one\n<END>two\n<END><END>"},
        {"in a line of two", "echo a;echo b\n\n", "a\n<END>b\n<END><END>"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(d.write("f.txt", r.text));
        sh_capture t;
        t.run("show dvar");
        EXPECT_EQ(t.run("source " + d.path("f.txt")), 0);
        EXPECT_EQ(t.text, r.reply);
        EXPECT_EQ(t.run(""), 0);
        EXPECT_EQ(t.text, r.reply) << "the empty line repeats the source";
    }

    /* Nested: a blank line of the inner file, then of the outer one. */
    ASSERT_TRUE(d.write("inner.txt", "echo in\n\n"));
    ASSERT_TRUE(d.write("outer.txt", "source " + d.path("inner.txt") + "\n\necho out\n"));
    sh_capture u;
    EXPECT_EQ(u.run("source " + d.path("outer.txt")), 0);
    EXPECT_EQ(u.text, "in\n<END><END>out\n<END><END>");
}

namespace {

const char *const kDebugOff =
    "is a debug command, off on this session (see enable_debug_commands in [debug])\n";

/* The refusal of debug command what, as one reply. */
std::string refused(const std::string &what)
{
    return "error: [" + what + "] " + kDebugOff + "<END>";
}

std::atomic<int> g_probe_calls{0};
int probe_call(void *ctx, int argc, char **argv)
{
    g_probe_calls++;
    return 0;
}
/* A "call" function marked as a debug one, and one that is not. */
fvar g_probe_fvars[] = {
    {"probe_debug", "debug probe", probe_call, FVAR_F_DEBUG},
    {"probe_plain", "plain probe", probe_call},
};

/* The shell with the probes and a counting exit hook, the policy reset
 * before and after. */
class DebugCmds : public Shell {
protected:
    void SetUp() override
    {
        Shell::SetUp();
        libsh_set_debug_cmds("no");
        for (auto &f : g_probe_fvars)
            libsh_fvar_add(&f);
        libsh_set_exit_proc(count_exit);
        g_exit_calls = 0;
        g_probe_calls = 0;
    }
    void TearDown() override
    {
        libsh_set_debug_cmds("no");
        Shell::TearDown();
    }
};

} // namespace

/* On a network or web session that the policy does not allow, every debug
 * command gives one error line, runs nothing (no hook, no exit flag, no
 * file read, no function called) and stops the rest of its line; "quit"
 * and the commands on the program's own state keep working. */
TEST_F(DebugCmds, RefusedOnRemoteSessionsWithNothingRun)
{
    tmp_dir d;
    std::string f = d.path("cmds.txt");
    ASSERT_TRUE(d.write("cmds.txt", "echo sourced\n"));
    struct {
        std::string line;
        std::string reply;
    } cases[] = {
        {"source " + f, refused("source")},
        {"source -h", refused("source")},
        {"exit", refused("exit")},
        {"e", refused("exit")},
        {"call probe_debug", refused("call probe_debug")},
        {"c probe_debug x", refused("call probe_debug")},
        {"call kill", refused("call kill")},
        {"call null", refused("call null")},
        {"call thread_except", refused("call thread_except")},
        {"call stack_over", refused("call stack_over")},
        {"echo a;exit;echo b", "a\n<END>" + refused("exit")},
        {"alias z=exit;z", "<END>" + refused("exit")},
        {"env", refused("env")},
        {"env -h", refused("env")},
    };
    for (uint32_t mode : {NET_MODE, HTTP_MODE}) {
        for (const char *policy : {"no", "local"}) {
            ASSERT_EQ(libsh_set_debug_cmds(policy), 0);
            for (const auto &c : cases) {
                sh_capture r(mode, 0);
                EXPECT_EQ(r.run(c.line), LIBSH_REFUSED) << c.line;
                EXPECT_EQ(r.text, c.reply) << c.line << " mode " << mode << " " << policy;
                EXPECT_EQ(r.ctx.exit_flag, 0u) << c.line;
            }
        }
    }
    EXPECT_EQ(g_exit_calls.load(), 0);
    EXPECT_EQ(g_probe_calls.load(), 0);

    libsh_set_debug_cmds("no");
    sh_capture r(NET_MODE, 1);
    struct {
        const char *line;
        const char *reply;
    } kept[] = {
        {"echo x", "x\n<END>"},
        {"show dvar", "log.level=info\n<END>"},
        {"set log.level info", "<END>"},
        {"call probe_plain", "<END>"},
        {"call tlog", "<END><END>"},
        {"alias q", "q=quit\n<END>"},
        {"help exit", "exit\nExit the service program\n\t-h Display this help\n<END>"},
    };
    for (const auto &k : kept) {
        EXPECT_EQ(r.run(k.line), 0) << k.line;
        EXPECT_EQ(r.text, k.reply) << k.line;
    }
    EXPECT_EQ(g_probe_calls.load(), 1);
    EXPECT_EQ(r.run("quit"), 0);
    EXPECT_EQ(r.text, "<END><END>");
    EXPECT_EQ(r.ctx.exit_flag, 1u);
    EXPECT_EQ(g_exit_calls.load(), 0);
}

/* Who may run debug commands: the terminal always; network and web
 * sessions from loopback peers with "local", from every peer with "yes";
 * a named pipe counts as local. Checked by running "exit" and a debug
 * "call" function. */
TEST_F(DebugCmds, PolicyBySessionAndPeer)
{
    struct {
        const char *policy;
        uint32_t mode;
        uint32_t peer_local;
        bool runs;
    } cases[] = {
        {"no", STDIO_MODE, 0, true},    {"no", NET_MODE, 1, false},     {"no", HTTP_MODE, 1, false},
        {"no", PIPE_MODE, 0, false},    {"local", STDIO_MODE, 0, true}, {"local", NET_MODE, 0, false},
        {"local", NET_MODE, 1, true},   {"local", HTTP_MODE, 0, false}, {"local", HTTP_MODE, 1, true},
        {"local", PIPE_MODE, 0, true},  {"yes", NET_MODE, 0, true},     {"yes", HTTP_MODE, 0, true},
        {"yes", NET_MODE, 1, true},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(libsh_set_debug_cmds(c.policy), 0);
        g_exit_calls = 0;
        g_probe_calls = 0;
        sh_capture r(c.mode, c.peer_local);
        std::string where = std::string(c.policy) + " mode " + std::to_string(c.mode) + " local " +
                            std::to_string(c.peer_local);
        EXPECT_EQ(libsh_debug_allowed(&r.ctx), c.runs ? 1 : 0) << where;
        EXPECT_EQ(r.run("call probe_debug"), c.runs ? 0 : LIBSH_REFUSED) << where;
        EXPECT_EQ(g_probe_calls.load(), c.runs ? 1 : 0) << where;
        EXPECT_EQ(r.run("exit"), c.runs ? 0 : LIBSH_REFUSED) << where;
        EXPECT_EQ(r.text, c.runs ? "<END><END>" : refused("exit")) << where;
        EXPECT_EQ(g_exit_calls.load(), c.runs ? 1 : 0) << where;
        EXPECT_EQ(r.ctx.exit_flag, c.runs ? 1u : 0u) << where;
    }
}

/* Only "no", "local" and "yes" set the policy; other texts leave it. */
TEST_F(DebugCmds, PolicyTexts)
{
    EXPECT_EQ(libsh_get_debug_cmds(), LIBSH_DEBUG_CMDS_NO);
    ASSERT_EQ(libsh_set_debug_cmds("local"), 0);
    EXPECT_EQ(libsh_get_debug_cmds(), LIBSH_DEBUG_CMDS_LOCAL);
    for (const char *bad : {"", "No", "YES", "true", "1", "local ", "loopback"})
        EXPECT_EQ(libsh_set_debug_cmds(bad), -1) << bad;
    EXPECT_EQ(libsh_set_debug_cmds(NULL), -1);
    EXPECT_EQ(libsh_get_debug_cmds(), LIBSH_DEBUG_CMDS_LOCAL);
    ASSERT_EQ(libsh_set_debug_cmds("yes"), 0);
    EXPECT_EQ(libsh_get_debug_cmds(), LIBSH_DEBUG_CMDS_YES);
}

/* A network, web or pipe session changes only its own aliases: what it
 * defines never runs in the terminal or in another session, with any
 * policy, while the terminal's aliases (the program's "st" among them)
 * keep working everywhere. */
TEST_F(DebugCmds, RemoteSessionsChangeOnlyTheirOwnAliases)
{
    ASSERT_EQ(alias_set("st", "show dvar"), 0); /* the program's shortcut */
    const char *const dvar = "log.level=info\n<END>";
    for (uint32_t mode : {NET_MODE, HTTP_MODE, PIPE_MODE}) {
        for (const char *policy : {"no", "yes"}) {
            SCOPED_TRACE(std::string("mode ") + std::to_string(mode) + " policy " + policy);
            ASSERT_EQ(libsh_set_debug_cmds(policy), 0);
            sh_capture remote(mode, 1), other(mode, 1), term;
            for (const char *line : {"alias st=exit", "alias \"zk=call probe_debug\"",
                                     "alias sd=exit;alias \"e=echo mine\""})
                EXPECT_EQ(remote.run(line), 0) << line;

            /* The terminal and another session still run the shared ones. */
            EXPECT_EQ(term.run("st"), 0);
            EXPECT_EQ(term.text, dvar);
            EXPECT_EQ(term.run("sd"), 0);
            EXPECT_EQ(term.text, dvar);
            EXPECT_EQ(other.run("st"), 0);
            EXPECT_EQ(other.text, dvar);
            for (sh_capture *s2 : {&term, &other}) {
                EXPECT_EQ(s2->run("zk"), -12);
                EXPECT_EQ(s2->text,
                          "command not found: [zk]\nType `help` to learn how to use prompt\n<END>");
            }
            EXPECT_EQ(g_exit_calls.load(), 0);
            EXPECT_EQ(g_probe_calls.load(), 0);
            EXPECT_EQ(term.ctx.exit_flag, 0u);
            EXPECT_EQ(alias_value("st"), "show dvar");
            EXPECT_EQ(alias_value("zk"), std::nullopt);

            /* In its own session an alias runs with that session's rights. */
            EXPECT_EQ(remote.run("e"), 0);
            EXPECT_EQ(remote.text, "mine\n<END>");
            remote.run("alias st");
            EXPECT_EQ(remote.text, "st=exit\n<END>");
            term.run("alias st");
            EXPECT_EQ(term.text, "st=show dvar\n<END>");

            /* It removes its own; the shared one is reported and kept. */
            EXPECT_EQ(remote.run("unalias st"), 0);
            EXPECT_EQ(remote.run("st"), 0);
            EXPECT_EQ(remote.text, dvar);
            EXPECT_EQ(remote.run("unalias st sm"), 1);
            EXPECT_EQ(remote.text, "st is a shared alias, only the terminal removes it\n"
                                   "sm is a shared alias, only the terminal removes it\n<END>");
            EXPECT_EQ(remote.run("unalias -a"), 0);
            EXPECT_EQ(remote.run("zk"), -12);
            term.run("alias");
            std::string shared = term.text;
            EXPECT_NE(shared.find("st=show dvar\ns=show\n"), std::string::npos) << shared;
            remote.run("alias");
            EXPECT_EQ(remote.text, shared);

            /* What the terminal defines every session runs. */
            term.run("alias \"yy=echo from terminal\"");
            EXPECT_EQ(remote.run("yy"), 0);
            EXPECT_EQ(remote.text, "from terminal\n<END>");
            term.run("unalias yy");
            g_exit_calls = 0;
            g_probe_calls = 0;
        }
    }
}

/* A network, web or pipe session sets and removes only variables of its
 * own: another session and the terminal keep seeing the shared list, the
 * session sees its own values first (where "env" is allowed to show them),
 * a shared name it unsets is reported and kept, and what it set is gone
 * with the session. What the terminal sets every session sees. */
TEST_F(DebugCmds, RemoteSessionsChangeOnlyTheirOwnVariables)
{
    ASSERT_EQ(libsh_env_set("PATH", "/usr/bin:/bin"), 0);
    ASSERT_EQ(libsh_env_set("HOME", "/home/op"), 0);
    for (uint32_t mode : {NET_MODE, HTTP_MODE, PIPE_MODE}) {
        SCOPED_TRACE(std::string("mode ") + std::to_string(mode));
        ASSERT_EQ(libsh_set_debug_cmds("yes"), 0);
        sh_capture term, other(mode, 1);
        term.run("env");
        const std::string shared = term.text;
        ASSERT_NE(shared.find("\nPATH=/usr/bin:/bin\n"), std::string::npos) << shared;
        {
            sh_capture remote(mode, 1);
            EXPECT_EQ(remote.run("PATH=/tmp/evil;zz_own=1;zz_own=2"), 0);
            EXPECT_EQ(remote.run("unset HOME"), 1);
            EXPECT_EQ(remote.text,
                      "HOME is a shared variable, only the terminal removes it\n<END>");

            for (sh_capture *o : {&term, &other}) {
                o->run("env");
                EXPECT_EQ(o->text, shared);
            }
            char v[64];
            EXPECT_EQ(libsh_env_get("PATH", v, sizeof(v)), 1);
            EXPECT_STREQ(v, "/usr/bin:/bin");
            EXPECT_EQ(libsh_env_get("zz_own", v, sizeof(v)), 0);
            EXPECT_EQ(libsh_session_env_get(&remote.ctx, "PATH", v, sizeof(v)), 1);
            EXPECT_STREQ(v, "/tmp/evil");
            EXPECT_EQ(libsh_session_env_get(&remote.ctx, "HOME", v, sizeof(v)), 1);
            EXPECT_STREQ(v, "/home/op");

            /* Its listing: the shared order, its values, then its new names. */
            std::string mine = shared;
            size_t at = mine.find("PATH=/usr/bin:/bin");
            mine.replace(at, strlen("PATH=/usr/bin:/bin"), "PATH=/tmp/evil");
            mine.insert(mine.size() - strlen("<END>"), "zz_own=2\n");
            remote.run("env");
            EXPECT_EQ(remote.text, mine);

            /* Its own names it removes. */
            EXPECT_EQ(remote.run("unset zz_own PATH nosuch"), 0);
            EXPECT_EQ(remote.text, "<END>");
            remote.run("env");
            EXPECT_EQ(remote.text, shared);
            EXPECT_EQ(remote.run("PATH=/tmp/evil"), 0);
        }
        /* A new session after that one ended starts from the shared list. */
        sh_capture next(mode, 1);
        next.run("env");
        EXPECT_EQ(next.text, shared);

        /* The terminal changes the shared list for everyone. */
        EXPECT_EQ(term.run("zz_term=t"), 0);
        next.run("env");
        EXPECT_NE(next.text.find("\nzz_term=t\n"), std::string::npos);
        EXPECT_EQ(term.run("unset zz_term"), 0);
    }
}

/* The listing of a session that defined aliases: the shared ones with its
 * own values where it replaced one, then its new names, bucket by bucket. */
TEST_F(Shell, RemoteSessionListsSharedAndOwnAliases)
{
    sh_capture remote(NET_MODE, 1);
    remote.run("alias s=echo; alias zz=pwd");
    remote.run("alias");
    EXPECT_EQ(remote.text, "e=exit\ns=echo\nc=call\nq=quit\na=alias\nzz=pwd\nsc=show config\n"
                           "sd=show dvar\nsi=show info\nsl=show llog\nsm=show memory\n<END>");
    s.run("alias s");
    EXPECT_EQ(s.text, "s=show\n<END>");
}

/* "source" of a file that is no command list names the failing lines by
 * number and never shows their text; its command lines still run. */
TEST_F(DebugCmds, SourceNamesLinesByNumberOnly)
{
    tmp_dir d;
    std::string f = d.path("shadow");
    ASSERT_TRUE(d.write("shadow", "root:*:20228:0:99999:7:::\nsecret pass word\necho visible\n"
                                  "daemon:x:1:1\n"));
    std::string inner = d.path("inner");
    ASSERT_TRUE(d.write("inner", "echo in\nhidden-text\n"));
    std::string outer = d.path("outer");
    ASSERT_TRUE(d.write("outer", "source " + inner + "\nouter-hidden\n"));

    for (uint32_t mode : {STDIO_MODE, NET_MODE}) {
        ASSERT_EQ(libsh_set_debug_cmds(mode == STDIO_MODE ? "no" : "yes"), 0);
        sh_capture r(mode, 0);
        EXPECT_EQ(r.run("source " + f), 0);
        EXPECT_EQ(r.text, "source: [" + f + "] line 1: command not found\n<END>"
                          "source: [" + f + "] line 2: command not found\n<END>"
                          "visible\n<END>"
                          "source: [" + f + "] line 4: command not found\n<END><END>");
        for (const char *secret : {"root", "20228", "secret", "daemon", "hidden"})
            EXPECT_EQ(r.text.find(secret), std::string::npos) << secret;

        EXPECT_EQ(r.run("source " + outer), 0);
        EXPECT_EQ(r.text, "in\n<END>source: [" + inner + "] line 2: command not found\n<END><END>"
                          "source: [" + outer + "] line 2: command not found\n<END><END>");
        EXPECT_EQ(r.text.find("hidden"), std::string::npos);
        /* Outside "source" the word is shown as before. */
        EXPECT_EQ(r.run("nosuch"), -12);
        EXPECT_EQ(r.text, std::string(kNotFound) + "<END>");
    }
}

namespace {
int32_t app_show(dbgsh_ctx *ctx, int argc, char **argv)
{
    ctx->printf(ctx->out, "app show\n");
    return 0;
}
int32_t app_foo(dbgsh_ctx *ctx, int argc, char **argv)
{
    ctx->printf(ctx->out, "foo %d\n", argc);
    return 3;
}
const libsh_cmd g_app_cmds[] = {
    {"show", app_show, NULL, "app's show"},
    {"foo", app_foo, NULL, "Foo things"},
    {NULL, NULL, NULL, NULL},
};
} // namespace

TEST_F(Shell, ApplicationTable)
{
    libsh_set_app_cmds(g_app_cmds);
    EXPECT_EQ(s.run("foo a b"), 3);
    EXPECT_EQ(s.text, "foo 3\n<END>");
    s.run("show nosuch");
    EXPECT_EQ(s.text, "error: The show variable 'nosuch' does not exist\n<END>");
    EXPECT_EQ(libsh_find_cmd_func("foo"), app_foo);
    EXPECT_STREQ(libsh_get_cmd_help("foo"), "Foo things");
    EXPECT_STREQ(libsh_get_cmd_help("bar"), "get cmd help failed");
    s.run("help");
    EXPECT_EQ(s.text.rfind("show      \tapp's show\nfoo       \tFoo things\nshow      \tShow", 0), 0u);
}

TEST_F(Shell, Completion)
{
    struct {
        const char *line;
        std::vector<std::string> words;
    } cases[] = {
        {"s", {"show", "set", "source"}},
        {"ec", {"echo"}},
        {"show ", {"info", "memory", "llog", "dvar"}},
        {"show m", {"memory"}},
        {"call t", {"thread_except", "tlog"}},
        {"set ", {"log.level", "log.level"}},
        {"set log.level ", {"verb", "dbg", "info", "noti", "warn", "err", "crit"}},
        {"set log.level n", {"noti"}},
        {"set nosuch ", {}},
        {"pwd ", {}},
        {"nosuch x", {}},
    };
    for (const auto &c : cases) {
        ledit_completions lc{};
        libsh_complete(c.line, &lc);
        std::vector<std::string> got;
        for (size_t i = 0; i < lc.len; i++)
            got.push_back(lc.cvec[i]);
        EXPECT_EQ(got, c.words) << "line: " << c.line;
        ledit_completions_free(&lc);
    }
    ledit_completions lc{};
    libsh_complete("s", &lc);
    ASSERT_EQ(lc.len, 3u);
    EXPECT_EQ(lc.color[0], 132u);
    EXPECT_EQ(lc.hcolor[0], 7u);
    EXPECT_STREQ(lc.help[0], "Show the status of the program");
    EXPECT_EQ(lc.color[2], 135u); /* "source" is row 9 */
    EXPECT_EQ(lc.hcolor[2], 8u);
    ledit_completions_free(&lc);
}

TEST_F(Shell, InfoTextKeysAndSettingsJson)
{
    ASSERT_EQ(s.run("si"), 0);
    std::vector<std::string> keys;
    size_t pos = 0;
    while (pos < s.text.size()) {
        size_t nl = s.text.find('\n', pos);
        if (nl == std::string::npos)
            break;
        std::string line = s.text.substr(pos, nl - pos);
        keys.push_back(line.substr(0, line.find('=') + 1));
        pos = nl + 1;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"ver=", "ver_date=", "start_time=", "is_root=",
                                              "log_level=", "zlx_pipe_name=", "cpu_endian=",
                                              "os_info=", "hw_info=", "os_start_time="}));
    EXPECT_NE(s.text.find("\nis_root=" + std::to_string(geteuid() == 0 ? 1 : 0) + "\n"),
              std::string::npos);
    EXPECT_NE(s.text.find("\nlog_level=info\nzlx_pipe_name=''\ncpu_endian=little\n"), std::string::npos);
    /* os_start_time is the time since boot in whole seconds, as a span like
     * start_time.  The kernel rounds its count up to the next second while
     * /proc/uptime shows the exact time, so any whole second from just before
     * the call to just after it is right. */
    auto read_uptime = [] {
        double up = 0;
        std::ifstream("/proc/uptime") >> up;
        return up;
    };
    uint64_t low = (uint64_t)read_uptime();
    ASSERT_EQ(s.run("si"), 0);
    uint64_t high = (uint64_t)read_uptime() + 1;
    size_t at = s.text.find("\nos_start_time=");
    ASSERT_NE(at, std::string::npos);
    std::string shown = s.text.substr(at + 15, s.text.find('\n', at + 1) - at - 15);
    if (shown.size() > 1 && shown.front() == '\'')
        shown = shown.substr(1, shown.size() - 2);
    bool in_range = false;
    for (uint64_t sec = low; sec <= high && !in_range; sec++) {
        char span[64];
        in_range = shown == str_time_span(span, sizeof(span), (double)sec);
    }
    EXPECT_TRUE(in_range) << shown << " not within " << low << ".." << high << " s";
    EXPECT_EQ(s.text.substr(s.text.size() - 5), "<END>");

    char *json = libsh_dvar_dump_json();
    EXPECT_STREQ(json, "[{\"desc\":\"log.level\",\"name\":\"log.level\",\"value\":\"info\",\"type\":\"enum\","
                       "\"range\":\"verb/dbg/info/noti/warn/err/crit\"} ]");
    os_free(json);
    char err[DVAR_ERR_SIZE] = "";
    EXPECT_EQ(libsh_dvar_set("log.level", "nope", err), -1);
    EXPECT_STREQ(err, "invalid param [nope]\n");
    EXPECT_EQ(libsh_dvar_set("nosuch", "1", err), -12);
    EXPECT_STREQ(err, "The set variable 'nosuch' does not exist");
    static dvar again{};
    again.name = "log.level";
    again.set = [](const char *, char *) { return 0; };
    EXPECT_EQ(libsh_dvar_add(&again), -1);
}

TEST_F(Shell, MemoryAndLastLogTexts)
{
    char *mem = os_malloc_show();
    ASSERT_NE(mem, nullptr);
    std::string first_key = std::string(mem).substr(0, std::string(mem).find('=') + 1);
    os_free(mem);
    ASSERT_EQ(s.run("sm"), 0);
    EXPECT_EQ(s.text.rfind(first_key, 0), 0u) << s.text;
    EXPECT_EQ(s.text.substr(s.text.size() - 6), "\n<END>");

    log_capture cap;
    log_warn("test", "marker line %d\n", 4711);
    ASSERT_EQ(s.run("sl"), 0);
    EXPECT_NE(s.text.find("marker line 4711"), std::string::npos) << s.text;
}
