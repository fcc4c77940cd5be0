/* The application framework: the order of the start steps, the one-shot
 * modes, the identity checks, the configuration path and the log section,
 * the panic dump directory, the banner, the hand-over of signals to the
 * main thread, and the platform start and end. Every case runs in a forked
 * child (the framework changes process-wide state); the child reports
 * through a trace file, its standard output and error and its exit
 * status. */
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/fork_child.h"
#include "common/log_wiring.h"
#include "common/tmp_dir.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/libpal.h"
#include "libpal/os/os_opt.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/tframe/app.h"

namespace {

int g_trace_fd = -1;
int32_t g_setting;
int g_inst_result;

void tr(const std::string &s)
{
    std::string line = s + ";";
    if (write(g_trace_fd, line.data(), line.size()) < 0)
        _exit(99);
}

int cur_level()
{
    uint32_t level = 0;
    log2_ioctl(NULL, LOG2_IOCTL_GET_LEVEL, (intptr_t)&level, sizeof(level));
    return (int)level;
}

os_opt_row g_table[] = {{"setting", &g_setting, OS_OPT_INT, NULL}, {NULL, NULL, 0, NULL}};

int cb_opt(int, char **)
{
    tr("opt");
    os_opt_kv_get(g_table, "setting=2");
    return 0;
}
int cb_lib_init()
{
    tr("lib_init");
    return 0;
}
int cb_conf(const char *path)
{
    tr(std::string("conf:") + (path ? path : "(null)") + ":" + std::to_string(g_setting) +
       ":level" + std::to_string(cur_level()));
    g_setting = 1;
    return 0;
}
int cb_pre()
{
    tr("pre:" + std::to_string(g_setting));
    return 0;
}
int cb_inst()
{
    tr("inst");
    return g_inst_result;
}
char *cb_dump()
{
    tr("dump");
    return os_strdup("the dump\n");
}
int cb_stdio(const char *cmds)
{
    tr(std::string("stdio:") + cmds);
    return 0;
}
int cb_connect(const char *addr, uint32_t port, const char *cmds)
{
    tr(std::string("connect:") + addr + ":" + std::to_string(port) + ":" + cmds + ":level" +
       std::to_string(cur_level()));
    return 0;
}
void cb_sig(int signo)
{
    tr("sig" + std::to_string(signo));
}
int cb_lib_exit()
{
    tr(std::string("lib_exit:") + (g_app_opt.conf_path ? "texts" : "freed"));
    return 0;
}

const char *const kBanner = "app-linux-"
#if defined(ZLX_ARCH_ARM64)
                            "arm64"
#else
                            "x64"
#endif
                            " v1.0 (2024-01-01) - Test App";

struct child_result {
    int code;
    std::string trace, out, err;
};

class App : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.str().empty());
        ini = dir.path("app.ini");
        ASSERT_TRUE(dir.write("app.ini", "[x]\n"));
    }

    /* The identity, the callbacks and a configuration file that exists. */
    void basic_app()
    {
        g_app.app_name = "app";
        g_app.app_ver = "1.0";
        g_app.app_ver_date = "2024-01-01";
        g_app.app_desc = "Test App";
        g_app.app_notice = "the notice";
        g_app.app_conf_file = "app.ini";
        g_app.opt_proc = cb_opt;
        g_app.lib_init = cb_lib_init;
        g_app.conf_load_proc = cb_conf;
        g_app.conf_dump_proc = cb_dump;
        g_app.pre_start = cb_pre;
        g_app.check_instance = cb_inst;
        g_app.shell_stdio_loop = cb_stdio;
        g_app.shell_connet_cmd = cb_connect;
        g_app.sig_proc = cb_sig;
        g_app.lib_exit = cb_lib_exit;
        g_app_opt.settings = g_table;
        g_app_opt.conf_path = os_strdup(ini.c_str());
        g_app_opt.shell_server_port = 9581;
    }

    /* Runs fn in a child with its output in files; fn's result is the
     * child's exit status unless the framework ends the child first. */
    child_result run(const std::function<int()> &fn)
    {
        std::string tf = dir.path("trace"), of = dir.path("out"), ef = dir.path("err");
        int st = fork_child([&] {
            g_trace_fd = open(tf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
            int o = open(of.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(ef.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (g_trace_fd < 0 || o < 0 || e < 0)
                return 98;
            dup2(o, 1);
            dup2(e, 2);
            return fn();
        });
        return {child_exit_code(st), dir.read("trace"), dir.read("out"), dir.read("err")};
    }

    /* The command line app_opt_init joins of "prog" and args, read in a
     * child with the program's option string opts (NULL: none given). */
    child_result joined(const std::vector<const char *> &args, const char *opts)
    {
        std::vector<char *> argv = {(char *)"prog"};
        for (const char *a : args)
            argv.push_back((char *)a);
        return run([&] {
            basic_app();
            g_app.opt_proc = NULL;
            if (opts)
                g_app.opt_string = opts;
            app_opt_init((int)argv.size(), argv.data());
            tr(g_app.cmdline);
            return 0;
        });
    }

    char *argv_[4] = {(char *)"prog", (char *)"-x", (char *)"a b", nullptr};
    tmp_dir dir;
    std::string ini;
};

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* The joined command line (the log's "cmdline=" line) shows the value of a
 * "-s" setting whose name is a secret as "***", in every form getopt
 * takes; other words, an empty value and the words after "--" stay. */
TEST_F(App, CommandLineHidesSecretSettings)
{
    struct {
        std::vector<const char *> args;
        const char *cmdline;
    } cases[] = {
        {{"-s", "http_server_pwd=pa55"}, "prog -s http_server_pwd=*** "},
        {{"-shttp_server_pwd=pa55"}, "prog -shttp_server_pwd=*** "},
        {{"-d", "-qs", "qsvp_server_pwd=pa55", "-l", "dbg"}, "prog -d -qs qsvp_server_pwd=*** -l dbg "},
        {{"-dsdb_KEY=pa55"}, "prog -dsdb_KEY=*** "},
        {{"-s", "a b_passwd=pa 55"}, "prog -s \"a b_passwd=***\" "},
        {{"-s", "udp_syslog_port=514", "-s", "http_server_pwd="},
         "prog -s udp_syslog_port=514 -s http_server_pwd= "},
        {{"-c", "my_key=pa55.ini", "-o", "x"}, "prog -c my_key=pa55.ini -o x "},
        {{"--", "-s", "x_pwd=pa55"}, "prog -- -s x_pwd=pa55 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmdline);
        child_result r = joined(c.args, NULL);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.trace, std::string(c.cmdline) + ";");
    }
}

/* With the program's option string the joined command line is read as
 * getopt reads it: an option argument holding a URL is shown as the log
 * shows URLs (no password, "key=***") whether it is the next word, the
 * rest of its word or follows a cluster; a word that is the argument of
 * another option, an operand and the words after "--" are not options. */
TEST_F(App, CommandLineHidesUrlSecretsByTheOptionGrammar)
{
    const char *url = "udp://admin:PASSWORD@host:514?key=KEY";
    const std::string shown = "udp://admin@host:514/?key=***";
    struct {
        std::vector<const char *> args;
        std::string cmdline;
    } cases[] = {
        {{"-d", "-l", "dbg", "-n", url}, "prog -d -l dbg -n " + shown + " "},
        {{"-nudp://admin:PASSWORD@host:514?key=KEY"}, "prog -n" + shown + " "},
        {{"-dn", url, "-q"}, "prog -dn " + shown + " -q "},
        {{"-qdnudp://admin:PASSWORD@host:514?key=KEY"}, "prog -qdn" + shown + " "},
        {{"-o", url}, "prog -o " + shown + " "},
        {{"operand", "-n", url}, "prog operand -n " + shown + " "},
        {{"-n", "udp://u:PASSWORD@[::1/?key=KEY"}, "prog -n udp://u@::1***/ "},
        // a password with '@': nothing up to the authority's last '@'
        {{"-n", "udp://admin:PASS@WORD@127.0.0.1:21510?key=KEYSECRET"},
         "prog -n udp://admin@***@127.0.0.1:21510/?key=*** "},
        {{"-ntcp://admin:P@SSW@RD@h:601"}, "prog -ntcp://admin@***@h:601/ "},
        {{"-s", "x_pwd=pa55", "-sy=tcp://u:PASSWORD@h?key=KEY"},
         "prog -s x_pwd=*** -sy=tcp://u@h/?key=*** "},
        {{"-c", "-s", "-o", "zlxd.log"}, "prog -c -s -o zlxd.log "},
        {{"-e", "-n", "-l", "dbg"}, "prog -e -n -l dbg "},
        {{"-n"}, "prog -n "},
        {{"--", "-n", url}, "prog -- -n " + std::string(url) + " "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmdline);
        child_result r = joined(c.args, "c:o:n:l:dqpiue:vhs:w");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.trace, c.cmdline + ";");
    }
}

/* Once opt_proc has read the options, every option argument that the
 * joined line shows otherwise is overwritten in argv with that form, cut
 * to its length and blanks after it: the process list keeps no password
 * or key, opt_proc saw them whole, and the other words stay. */
TEST_F(App, OptionSecretsAreOverwrittenInArgv)
{
    const std::string url = "udp://admin:PA55@W0RD@h:514?key=K3Y";
    const std::string url_shown = "udp://admin@***@h:514/?key=***";
    std::vector<std::string> words = {"prog", "-l", "dbg", "-n", url, "-sx_pwd=pa55",
                                      "-ctcp://u:p@h:1?key=abcdefgh", "--", url};
    const std::vector<std::string> after = {
        "prog", "-l", "dbg", "-n", url_shown + std::string(url.size() - url_shown.size(), ' '),
        "-sx_pwd=*** ", "-ctcp://u@h:1/?key=***      ", "--", url};
    child_result r = run([&] {
        basic_app();
        g_app.opt_string = "c:o:n:l:dqpiue:vhs:w";
        g_app.opt_proc = [](int, char **argv) {
            tr(std::string("opt:") + argv[4]);
            return 0;
        };
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        app_opt_init((int)words.size(), argv.data());
        for (size_t i = 0; i < words.size(); i++)
            tr("argv:" + std::string(argv[i]));
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.err;
    std::string want = "opt:" + url + ";";
    EXPECT_TRUE(has(r.trace, want)) << r.trace;
    want.clear();
    for (const std::string &w : after)
        want += "argv:" + w + ";";
    EXPECT_TRUE(has(r.trace, want)) << r.trace;
}

/* The settings given on the command line are written after the file has
 * been loaded, and the start checks follow the banner. */
TEST_F(App, NormalStartOrder)
{
    child_result r = run([&] {
        basic_app();
        int rc = app_opt_init(3, argv_);
        tr("ret" + std::to_string(rc));
        tr(std::string("cmdline=") + g_app.cmdline);
        return 7;
    });
    EXPECT_EQ(r.code, 7) << r.err;
    EXPECT_EQ(r.trace, "opt;lib_init;conf:" + ini + ":0:level6;pre:2;inst;ret0;cmdline=prog -x \"a b\" ;");
    EXPECT_TRUE(has(r.err, std::string(kBanner) + "\nthe notice\n")) << r.err;
    EXPECT_EQ(r.out, "");
}

/* The one-shot modes: the first that is set ends the start before the
 * start checks, and app_opt_init hands the exit status to its caller (the
 * framework itself never ends the process); a missing callback is reported
 * and never called. */
TEST_F(App, OneShotModes)
{
    struct {
        const char *name;
        std::function<void()> setup;
        int code;
        const char *trace_tail;
        const char *err_part;
    } cases[] = {
        {"dump", [] { g_app_opt.conf_dump = 1; }, 0, "conf:@:0:level6;dump;", nullptr},
        {"dump without callback",
         [] {
             g_app_opt.conf_dump = 1;
             g_app.conf_dump_proc = NULL;
         },
         0, "conf:@:0:level6;", "g_app.conf_dump_proc = NULL!"},
        {"stdio", [] { g_app_opt.stdio_cmds = os_strdup("a;b"); }, 0, "conf:@:0:level6;stdio:a;b;",
         nullptr},
        {"stdio without callback",
         [] {
             g_app_opt.stdio_cmds = os_strdup("a;b");
             g_app.shell_stdio_loop = NULL;
         },
         1, "conf:@:0:level6;", "expr[g_app.shell_stdio_loop!=NULL]: assert failed"},
        {"connect at info whatever -l said",
         [] {
             g_app_opt.connect_cmds = os_strdup("show info");
             g_app_opt.log_level = os_strdup("dbg");
         },
         0, "conf:@:0:level7;connect:127.0.0.1:9581:show info:level6;", nullptr},
        {"connect without callback",
         [] {
             g_app_opt.connect_cmds = os_strdup("x");
             g_app.shell_connet_cmd = NULL;
         },
         1, "conf:@:0:level6;", "expr[g_app.shell_connet_cmd!=NULL]: assert failed"},
        {"instance refused", [] { g_inst_result = -1; }, 1, "conf:@:0:level6;pre:2;inst;", nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        child_result r = run([&] {
            basic_app();
            c.setup();
            int rc = app_opt_init(3, argv_);
            tr("returned");
            if (rc == APP_START_RUN)
                return 50;
            int status = app_start_exit_status(rc);
            return rc == (status == 0 ? APP_START_END : APP_START_FAILED) ? status : 51;
        });
        std::string tail = c.trace_tail;
        tail.replace(tail.find('@'), 1, ini);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.trace, "opt;lib_init;" + tail + "returned;");
        EXPECT_TRUE(has(r.err, kBanner)) << r.err;
        if (c.err_part) {
            EXPECT_TRUE(has(r.err, c.err_part)) << r.err;
        }
        EXPECT_EQ(r.out, std::string(c.trace_tail).find("dump;") != std::string::npos ? "the dump\n"
                                                                                         : "");
    }
}

/* Missing identity texts are reported and the start goes on; without an
 * option callback app_opt_init returns after the panic handler. */
TEST_F(App, MissingIdentityIsReported)
{
    child_result r = run([&] {
        int rc = app_opt_init(3, argv_);
        tr("ret" + std::to_string(rc));
        return 0;
    });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.trace, "ret0;");
    for (const char *e : {"g_app.app_name!=NULL", "g_app.app_desc!=NULL", "g_app.app_ver!=NULL",
                          "g_app.app_ver_date!=NULL"})
        EXPECT_TRUE(has(r.err, std::string("expr[") + e + "]: assert failed")) << e << r.err;
}

/* The "log" section of the configuration file is applied before "-l". */
TEST_F(App, LogSectionBeforeLevelOption)
{
    ASSERT_TRUE(dir.write("log.ini", "[log]\nlevel=warn\n"));
    struct {
        const char *file;
        const char *level;
        int want;
    } cases[] = {{"app.ini", nullptr, 6}, {"log.ini", nullptr, 4}, {"log.ini", "err", 3},
                 {"app.ini", "verb", 8}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + (c.level ? c.level : "-"));
        child_result r = run([&] {
            basic_app();
            os_free(g_app_opt.conf_path);
            g_app_opt.conf_path = os_strdup(dir.path(c.file).c_str());
            if (c.level)
                g_app_opt.log_level = os_strdup(c.level);
            app_opt_init(3, argv_);
            return 0;
        });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.trace, ":level" + std::to_string(c.want) + ";")) << r.trace;
    }
}

/* A relative "-c" file found where the program started is read from
 * there, though the process then works from the executable's directory;
 * one not found there keeps its name. */
TEST_F(App, RelativeConfigurationPathFromTheStartDirectory)
{
    ASSERT_TRUE(dir.write("rel.ini", "[log]\nlevel=warn\n"));
    for (const char *name : {"rel.ini", "absent_rel.ini"}) {
        SCOPED_TRACE(name);
        child_result r = run([&] {
            basic_app();
            if (chdir(dir.path("").c_str()) != 0)
                return 2;
            os_free(g_app_opt.conf_path);
            g_app_opt.conf_path = os_strdup(name);
            g_app_opt.chdir_exe = 1;
            app_opt_init(3, argv_);
            return 0;
        });
        EXPECT_EQ(r.code, 0) << r.err;
        if (std::string(name) == "rel.ini")
            EXPECT_TRUE(has(r.trace, "conf:" + dir.path("rel.ini") + ":0:level4;")) << r.trace;
        else
            EXPECT_TRUE(has(r.trace, ":level6;")) << r.trace;
    }
}

/* Without "-c" the file beside the executable is tried; when it is missing
 * the bare name is handed on, and the process works from the executable's
 * directory. */
TEST_F(App, DefaultConfigurationPath)
{
    child_result r = run([&] {
        basic_app();
        os_free(g_app_opt.conf_path);
        g_app_opt.conf_path = NULL;
        g_app.app_conf_file = "absent_app_test.ini";
        g_app_opt.chdir_exe = 1;
        g_app_opt.log_level = os_strdup("verb");
        app_opt_init(3, argv_);
        char cwd[PATH_MAX], exe[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        exe[n > 0 ? n : 0] = '\0';
        *strrchr(exe, '/') = '\0';
        tr(getcwd(cwd, sizeof(cwd)) && strcmp(cwd, exe) == 0 ? "cwd=exe" : "cwd?");
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.trace, "conf:absent_app_test.ini:0:level8;")) << r.trace;
    EXPECT_TRUE(has(r.trace, "cwd=exe;")) << r.trace;
    EXPECT_TRUE(has(r.err, "Load default absent_app_test.ini")) << r.err;
}

/* A relative dump directory is taken beside the executable; an absolute
 * one stays. As root the core pattern names the directory. */
TEST_F(App, PanicDumpDirectory)
{
    std::string pattern = dir.path("core_pattern");
    for (std::string given : {std::string("dump"), dir.path("abs")}) {
        SCOPED_TRACE(given);
        child_result r = run([&] {
            os_panic_set_core_pattern_file(pattern.c_str());
            basic_app();
            g_app_opt.panic_dump_dir = os_strdup(given.c_str());
            app_opt_init(3, argv_);
            tr(std::string("dir=") + g_app_opt.panic_dump_dir);
            return 0;
        });
        EXPECT_EQ(r.code, 0) << r.err;
        std::string want = given;
        if (given == "dump") {
            char exe[PATH_MAX];
            ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
            ASSERT_GT(n, 0);
            exe[n] = '\0';
            *strrchr(exe, '/') = '\0';
            want = std::string(exe) + "/dump";
        }
        EXPECT_TRUE(has(r.trace, "dir=" + want + ";")) << r.trace;
        if (geteuid() == 0) {
            EXPECT_EQ(dir.read("core_pattern"), want + "/%e-%p-%t-%c.core");
        }
    }
}

/* log_banner logs the banner and, with log_cmdline, the command line;
 * quiet keeps both off standard error as bare lines. */
TEST_F(App, BannerLoggedAndQuiet)
{
    child_result r = run([&] {
        basic_app();
        g_app_opt.log_banner = 1;
        g_app_opt.log_cmdline = 1;
        g_app_opt.quiet = 1;
        g_app_opt.log_level = os_strdup("dbg");
        app_opt_init(3, argv_);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, std::string("app_baner(): ") + kBanner)) << r.err;
    EXPECT_TRUE(has(r.err, "cmdline=[prog -x \"a b\" ] os=[")) << r.err;
    EXPECT_FALSE(has(r.err, "\n" + std::string(kBanner) + "\n")) << r.err;
    EXPECT_FALSE(has(r.err, "the notice")) << r.err;
}

/* The handler only records; the main thread hands the signal to sig_proc
 * from app_sig_wait. A second signal of a kind that has been received ends
 * the process with the default action. */
TEST_F(App, SignalsReachTheMainThread)
{
    child_result r = run([&] {
        basic_app();
        app_opt_init(3, argv_);
        raise(SIGTERM);
        tr("raised");
        tr("ret" + std::to_string(app_sig_wait(0)));
        raise(SIGINT);
        tr("ret" + std::to_string(app_sig_wait(10000)));
        tr("nothing" + std::to_string(app_sig_wait(0)));
        raise(SIGTERM);
        tr("survived");
        return 0;
    });
    EXPECT_EQ(r.code, -1000 - SIGTERM) << r.err;
    EXPECT_TRUE(has(r.trace, "inst;raised;sig15;ret15;sig2;ret2;nothing0;")) << r.trace;
    EXPECT_FALSE(has(r.trace, "survived")) << r.trace;
}

/* No handler has to run for a signal to reach the main thread: a process
 * forked while another thread was alive (a daemon forked by a program
 * that has started threads) gets its signals too, and the signal ends the
 * wait (ThreadSanitizer, for one, holds the handlers of such a copy back
 * until the wait has run out, or for good). */
TEST_F(App, SignalsReachTheMainThreadOfACopyForkedBesideAThread)
{
    std::atomic<bool> done{false};
    std::thread beside([&] {
        while (!done.load())
            usleep(1000);
    });
    child_result r = run([&] {
        basic_app();
        app_opt_init(3, argv_);
        /* from another process, as a stop comes */
        pid_t me = getpid();
        pid_t sender = fork();
        if (sender == 0) {
            kill(me, SIGTERM);
            _exit(0);
        }
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        tr("ret" + std::to_string(app_sig_wait(60000)));
        clock_gettime(CLOCK_MONOTONIC, &t1);
        tr(t1.tv_sec - t0.tv_sec < 60 ? "woken" : "ran out");
        waitpid(sender, NULL, 0);
        return 0;
    });
    done.store(true);
    beside.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.trace, "inst;sig15;ret15;woken;")) << r.trace;
}

/* app_exit runs lib_exit first, then frees the option texts. */
TEST_F(App, ExitFreesTheOptionTexts)
{
    child_result r = run([&] {
        basic_app();
        app_opt_init(3, argv_);
        int rc = app_exit();
        tr("exit" + std::to_string(rc) + (g_app_opt.conf_path ? ":kept" : ":freed"));
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.trace, "inst;lib_exit:texts;exit0:freed;")) << r.trace;
}

/* pl_init and pl_exit pair through the start flag; the platform fields
 * are filled. */
TEST_F(App, PlatformStartAndEnd)
{
    child_result r = run([&] {
        int a = pl_init(), b = pl_init();
        tr(std::string(g_app.os_name) + "/" + g_app.arch_name + "/" + std::to_string(g_app.os_id) +
           "/" + std::to_string(g_app.arch_id));
        tr(g_app.hostname[0] && g_app.stime > 0 && g_app.start_ms / 1000 >= g_app.stime - 1 &&
                   g_app.bid <= g_app.stime
               ? "fields"
               : "fields?");
        int c = pl_exit(), d = pl_exit();
        tr(std::to_string(a) + std::to_string(b) + std::to_string(c) + std::to_string(d));
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.err;
#if defined(ZLX_ARCH_ARM64)
    EXPECT_TRUE(has(r.trace, "linux/arm64/2/10;")) << r.trace;
#else
    EXPECT_TRUE(has(r.trace, "linux/x64/2/2;")) << r.trace;
#endif
    EXPECT_TRUE(has(r.trace, "fields;0000;")) << r.trace;
}

} // namespace
