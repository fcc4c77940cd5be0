/* Tests of the log configuration: the keys of a "log" section and their
 * order, which context a configuration call takes, the settings text, the
 * "log.level" setting, the accessors and the hex dumps. */
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/log_wiring.h"
#include "common/tmp_dir.h"
#include "liblog/liblog.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

std::string show(log2_ctx *ctx, char *(*text_of)(log2_ctx *) = log2_show_conf)
{
    char *t = text_of(ctx);
    std::string s = t ? t : "";
    os_free(t);
    return s;
}

TEST(log_conf, level_and_flags)
{
    log2_ctx *c = log2_init_str("[log]\nlevel=warn\nflags=time_ms|tid_name|file\n", NULL);
    ASSERT_EQ(c, log2_get_ctx(NULL));
    EXPECT_EQ(log2_get_level(NULL), 4);
    EXPECT_STREQ(log2_get_level_str(NULL), "warn");
    EXPECT_EQ(c->flags, 0xf8u);
}

TEST(log_conf, named_section_and_empty_keys)
{
    log2_ctx *c = log2_init_str("[log]\nlevel=err\n[log_net]\nlevel=noti\nflags=\n", "net");
    EXPECT_EQ(c->level, 5);
    EXPECT_EQ(c->flags, (uint32_t)LOG2_FLAGS_DEFAULT); /* empty value: unchanged */
}

/* A level that is no level name, or a file mode other than "a" and "w",
 * leaves the setting as it was (an unknown level once silenced the whole
 * log), with a warn line naming the key, the value and what is kept. */
TEST(log_conf, values_outside_their_choices_are_kept_with_a_warning)
{
    log2_ctx *g = log2_get_ctx(NULL);
    const int saved = g->level, state = log2_state_get();
    struct {
        const char *text;
        const char *line;
    } cases[] = {
        {"[log]\nlevel=loud\n",
         "log.level=[loud] is not one of verb|dbg|info|noti|warn|err|crit, kept warn\n"},
        {"[log]\nlevel=Warn\n",
         "log.level=[Warn] is not one of verb|dbg|info|noti|warn|err|crit, kept warn\n"},
        {"[log]\nlevel=-1\n",
         "log.level=[-1] is not one of verb|dbg|info|noti|warn|err|crit, kept warn\n"},
        {"[log]\nfile_mode=0644\n",
         "log.file_mode=[0644] is not a (append) or w (truncate), kept "},
        {"[log]\nfile_mode=append\n",
         "log.file_mode=[append] is not a (append) or w (truncate), kept "},
    };
    for (const auto &c : cases) {
        log2_init_ctx(NULL, "ini_str", "[log]\nlevel=warn\n", NULL);
        log_capture cap;
        log2_init_ctx(NULL, "ini_str", c.text, NULL);
        EXPECT_EQ(log2_get_level(NULL), 4) << c.text;
        EXPECT_TRUE(cap.has(c.line)) << c.text << cap.text();
        EXPECT_EQ(cap.size(), 1u) << c.text << cap.text();
    }
    log2_set_level(NULL, saved);
    log2_state_set(state); /* which context the next configuration takes */
}

/* A first call takes the process-wide context, a second makes a fresh one,
 * and that creation lets a third take the process-wide one again. */
TEST(log_conf, which_context_a_call_takes)
{
    log2_ctx *g = log2_get_ctx(NULL);
    log2_ctx *a = log2_init_str("[log]\nlevel=err\n", NULL);
    log2_ctx *b = log2_init_str("[log]\nlevel=noti\n", NULL);
    log2_ctx *c = log2_init_str("[log]\nlevel=verb\n", NULL);
    EXPECT_EQ(a, g);
    EXPECT_NE(b, g);
    EXPECT_EQ(c, g);
    EXPECT_EQ(b->level, 5);
    EXPECT_EQ(g->level, 8);
    log2_exit(b);
}

/* Reconfiguring the running process's log always reaches the process-wide
 * context, however often it is called, and makes nothing to leak. */
TEST(log_conf, init_ctx_targets_the_given_context)
{
    log2_ctx *g = log2_init_str("[log]\nlevel=err\n", NULL);
    ASSERT_EQ(log2_state_get(), 2);
    EXPECT_EQ(log2_init_ctx(NULL, "ini_str", "[log]\nlevel=noti\n", NULL), g);
    EXPECT_EQ(g->level, 5);
    EXPECT_EQ(log2_init_ctx(NULL, "ini_str", "[log]\nlevel=info\n", NULL), g);
    EXPECT_EQ(g->level, 6);
    log2_ctx *own = log2_create();
    EXPECT_EQ(log2_init_ctx(own, "ini_str", "[log]\nlevel=warn\n", NULL), own);
    EXPECT_EQ(own->level, 4);
    EXPECT_EQ(g->level, 6);
    log2_exit(own);
}

TEST(log_conf, sources_that_cannot_be_read_change_nothing)
{
    tmp_dir dir;
    log2_ctx *g = log2_get_ctx(NULL);
    int level = g->level;
    EXPECT_EQ(log2_init_file(dir.path("missing.ini").c_str(), NULL), g);
    EXPECT_EQ(log2_init_ctx(NULL, "json", "{}", NULL), g);
    EXPECT_EQ(log2_init_ctx(NULL, "ini_str", NULL, NULL), g);
    EXPECT_EQ(g->level, level);
    ASSERT_TRUE(dir.write("l.ini", "[log]\nlevel=crit\n"));
    EXPECT_EQ(log2_init_ctx(NULL, "ini_file", dir.path("l.ini").c_str(), NULL), g);
    EXPECT_EQ(g->level, 2);
}

/* A reader that knows one text: its "level" key reads "err", other keys
 * are absent; it counts what it opened and closed. */
struct fake_conf {
    int loads = 0, closes = 0;
};
fake_conf g_fake_conf;
void *fake_conf_load(const char *) { return NULL; }
void *fake_conf_load_str(const char *text)
{
    g_fake_conf.loads++;
    return strcmp(text, "known") == 0 ? &g_fake_conf : NULL;
}
const char *fake_conf_get(void *, const char *section, const char *key)
{
    return strcmp(section, "log") == 0 && strcmp(key, "level") == 0 ? "err" : NULL;
}
void fake_conf_close(void *) { g_fake_conf.closes++; }
const log2_conf_ops kFakeConfOps = {.load = fake_conf_load,
                                    .load_str = fake_conf_load_str,
                                    .get = fake_conf_get,
                                    .close = fake_conf_close};

TEST(log_conf, sections_are_read_only_through_the_reader_handed_in)
{
    log2_ctx *own = log2_create();
    ASSERT_NE(own, nullptr);

    /* No reader: nothing can be read, the settings stay. */
    log2_set_conf_ops(NULL);
    EXPECT_EQ(log2_init_ctx(own, "ini_str", "[log]\nlevel=verb\n", NULL), own);
    EXPECT_EQ(log2_get_level(own), LOG2_DBG);

    /* A reader: the keys come from it, and what it opened it closes. */
    g_fake_conf = fake_conf();
    log2_set_conf_ops(&kFakeConfOps);
    EXPECT_EQ(log2_init_ctx(own, "ini_str", "known", NULL), own);
    EXPECT_EQ(log2_get_level(own), LOG2_ERR);
    EXPECT_EQ(g_fake_conf.loads, 1);
    EXPECT_EQ(g_fake_conf.closes, 1);
    /* A text it cannot read changes nothing and leaves nothing open. */
    log2_set_level(own, LOG2_INFO);
    EXPECT_EQ(log2_init_ctx(own, "ini_str", "other", NULL), own);
    EXPECT_EQ(log2_get_level(own), LOG2_INFO);
    EXPECT_EQ(g_fake_conf.closes, 1);

    log_wiring_install();
    log2_exit(own);
}

TEST(log_conf, debug_key_needs_one)
{
    if (getenv("KRDBGLOG"))
        GTEST_SKIP() << "KRDBGLOG is set";
    log2_dbg_set(0);
    log2_ctx *c = log2_init_str("[log]\ndebug=yes\n", NULL);
    EXPECT_EQ(log2_dbg_get(), 0);
    CaptureStderr();
    log2_init_ctx(c, "ini_str", "[log]\ndebug=1\n", NULL);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(log2_dbg_get(), 1);
    log2_dbg_set(0);
}

TEST(log_conf, file_size_at_least_2048)
{
    log2_ctx *g = log2_get_ctx(NULL);
    {
        log_capture cap;
        log2_init_ctx(NULL, "ini_str", "[log]\nfile_size=1k\n", NULL);
        EXPECT_TRUE(cap.has("log.file_size=[1k] is not a size of at least 2048 bytes (suffixes "
                            "k, m, g), kept 2097152\n"))
            << cap.text();
    }
    EXPECT_EQ(g->file.max_size, 0x200000u);
    log2_init_ctx(NULL, "ini_str", "[log]\nfile_size=2048\n", NULL);
    EXPECT_EQ(g->file.max_size, 2048u);
    {
        /* the limit in force is the one kept */
        log_capture cap;
        log2_init_ctx(NULL, "ini_str", "[log]\nfile_size=2047\n", NULL);
        EXPECT_TRUE(cap.has("log.file_size=[2047] is not a size of at least 2048 bytes (suffixes "
                            "k, m, g), kept 2048\n"))
            << cap.text();
    }
    EXPECT_EQ(g->file.max_size, 2048u);
    log2_init_ctx(NULL, "ini_str", "[log]\nfile_size=4k\n", NULL);
    EXPECT_EQ(g->file.max_size, 4096u);
}

/* file_dir and file_mode are in force when "file" opens the file. */
TEST(log_conf, file_keys_in_order)
{
    tmp_dir dir;
    std::string logs = dir.path("logs");
    std::string ini = "[log]\nfile=x.log\nfile_mode=a\nfile_dir=" + logs + "\n";
    log2_ctx *c = log2_create();
    ASSERT_NE(c, nullptr);
    log2_ioctl(c, LOG2_IOCTL_CONSOLE_ON, 0, 0);
    ASSERT_EQ(log2_init_ctx(c, "ini_str", ini.c_str(), NULL), c);
    EXPECT_EQ(c->file_on, 1);
    std::string name = log2_get_file_name(c);
    EXPECT_EQ(name.size() > 11 ? name.substr(name.size() - 11) : name, "/logs/x.log");
    EXPECT_GE(log2_get_file_fd(c), 0);
    log2_printf(c, LOG2_INFO, "t", __FILE__, __LINE__, "f", "first");
    log2_exit(c);

    /* a second run appends */
    c = log2_create();
    log2_ioctl(c, LOG2_IOCTL_CONSOLE_ON, 0, 0);
    log2_init_ctx(c, "ini_str", ini.c_str(), NULL);
    log2_printf(c, LOG2_INFO, "t", __FILE__, __LINE__, "f", "second");
    log2_conf conf;
    ASSERT_EQ(log2_get_conf(c, &conf), 0);
    EXPECT_EQ(conf.file_on, 1);
    EXPECT_EQ(std::string(conf.file_path), name);
    EXPECT_EQ(conf.file_max_size, 0x200000);
    EXPECT_EQ(conf.level, c->level);
    log2_exit(c);
    std::string text = dir.read("logs/x.log");
    EXPECT_NE(text.find("f(): first\n"), std::string::npos) << text;
    EXPECT_NE(text.find("f(): second\n"), std::string::npos) << text;
}

TEST(log_conf, settings_text)
{
    log2_ctx *c = log2_create();
    ASSERT_NE(c, nullptr);
    log2_ioctl(c, LOG2_IOCTL_SET_LEVEL, LOG2_INFO, 0);
    EXPECT_EQ(show(c), "log_level=info\n"
                       "log_shell_enale_out=1\n"
                       "log_file_enale_out=0\n"
                       "log_file_name=''\n"
                       "log_file_max_size=2097152\n"
                       "log_syslog_enale_out=0\n"
                       "log_syslog_url=''\n"
                       "log_zlxlog_url=''\n");
    tmp_dir dir;
    ASSERT_EQ(system(("mkdir -p '" + dir.path("a b") + "'").c_str()), 0);
    std::string ini = "[log]\nlevel=warn\nfile=" + dir.path("a b/x.log") +
                      "\nfile_size=4k\nsyslog=udp://logger:L0gPass@127.0.0.1:9?key=S1sKey\n";
    log2_init_ctx(c, "ini_str", ini.c_str(), NULL);
    std::string s = show(c);
    EXPECT_NE(s.find("log_level=warn\n"), std::string::npos) << s;
    EXPECT_NE(s.find("log_file_enale_out=1\n"), std::string::npos) << s;
    EXPECT_NE(s.find("log_file_name='/"), std::string::npos) << s; /* a blank: quoted */
    EXPECT_NE(s.find("/a b/x.log'\n"), std::string::npos) << s;
    EXPECT_NE(s.find("log_file_max_size=4096\n"), std::string::npos) << s;
    EXPECT_NE(s.find("log_syslog_url=udp://logger:L0gPass@127.0.0.1:9?key=S1sKey\n"), std::string::npos)
        << s;
    /* the text for readers other than the operator's terminal: the URL
     * without its password and its key, the rest alike */
    std::string hidden = show(c, log2_show_conf_hidden);
    EXPECT_NE(hidden.find("log_syslog_url=udp://logger@127.0.0.1:9/?key=***\n"), std::string::npos)
        << hidden;
    EXPECT_EQ(hidden.find("L0gPass"), std::string::npos) << hidden;
    EXPECT_EQ(hidden.find("S1sKey"), std::string::npos) << hidden;
    EXPECT_EQ(hidden.substr(0, hidden.find("log_syslog_url=")), s.substr(0, s.find("log_syslog_url=")));
    EXPECT_NE(hidden.find("log_zlxlog_url=''\n"), std::string::npos) << hidden;
    log2_exit(c);
}

TEST(log_level_setting, set_get_and_refuse)
{
    char err[LOG2_OPT_ERR_SIZE] = "";
    char buf[64];
    ASSERT_EQ(log_opt_level_set("dbg", err), 0);
    log_opt_level_get(buf, sizeof(buf));
    EXPECT_STREQ(buf, "dbg");
    EXPECT_EQ(log_opt_level_set("bogus", err), -1);
    EXPECT_STREQ(err, "invalid param [bogus]\n");
    EXPECT_EQ(log_opt_level_set("", err), -1);
    EXPECT_STREQ(err, "invalid param []\n");
    EXPECT_EQ(log2_get_level(NULL), LOG2_DBG);
    EXPECT_EQ(log_opt_level_set("warn", NULL), 0);
    EXPECT_EQ(log2_get_level(NULL), LOG2_WARN);

    const log2_dvar_desc *d = log2_level_dvar();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "log.level");
    EXPECT_EQ(d->type, 1u);
    EXPECT_STREQ(d->range, "verb|dbg|info|noti|warn|err|crit");
    EXPECT_STREQ(d->help, "Set log output level");
    EXPECT_EQ(d->set, &log_opt_level_set);
    EXPECT_EQ(d->get, &log_opt_level_get);
    EXPECT_EQ(log2_level_dvar(), d);
}

TEST(log_accessors, levels)
{
    log2_ctx *c = log2_create();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(log2_set_level(c, 3), 3);
    EXPECT_STREQ(log2_get_level_str(c), "err");
    EXPECT_EQ(log2_set_level_str(c, "verb"), 0);
    EXPECT_EQ(log2_get_level(c), 8);
    EXPECT_EQ(log2_set_level_str(c, "VERB"), -1);
    EXPECT_EQ(log2_set_level_str(c, "ver"), -1);
    EXPECT_EQ(log2_set_level_str(c, NULL), -1);
    EXPECT_EQ(log2_get_level(c), 8);
    EXPECT_STREQ(log2_get_file_name(c), "");
    EXPECT_EQ(log2_get_file_fd(c), -1);
    log2_exit(c);
}

/* ---- hex dumps ---- */

std::vector<std::string> g_dump;
void dump_cb(int, const char *, const char *line, int) { g_dump.push_back(line); }

class hexdump_test : public testing::Test {
protected:
    void SetUp() override
    {
        g_dump.clear();
        c = log2_create();
        ASSERT_NE(c, nullptr);
        log2_ioctl(c, LOG2_IOCTL_SET_FLAGS, 0, 0);
        log2_ioctl(c, LOG2_IOCTL_CONSOLE_ON, 0, 0);
        log2_ioctl(c, LOG2_IOCTL_SET_OUT_CB, (intptr_t)dump_cb, 0);
        log2_ioctl(c, LOG2_IOCTL_SET_ERR_CB, (intptr_t)dump_cb, 0);
    }
    void TearDown() override { log2_exit(c); }
    log2_ctx *c = nullptr;
};

TEST_F(hexdump_test, one_line_per_16_bytes)
{
    errno = EAGAIN;
    log2_trace_hexdump(c, LOG2_INFO, "t", __FILE__, __LINE__, "f", "0123456789abcdefXYZ", -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(g_dump.size(), 2u);
    EXPECT_EQ(g_dump[0].rfind("00000000 ", 0), 0u) << g_dump[0];
    EXPECT_NE(g_dump[0].find("|0123456789abcdef|"), std::string::npos) << g_dump[0];
    EXPECT_EQ(g_dump[1].rfind("00000010 ", 0), 0u) << g_dump[1];
    EXPECT_NE(g_dump[1].find("|XYZ|"), std::string::npos) << g_dump[1];
    g_dump.clear();
    log2_trace_hexdump(c, LOG2_INFO, "t", __FILE__, __LINE__, "f", "", 0);
    EXPECT_TRUE(g_dump.empty());
}

TEST_F(hexdump_test, whole_dump_as_one_line)
{
    const unsigned char data[20] = {0, 1, 2, 0x41};
    errno = ENOENT;
    log2_hexdump_ex(c, LOG2_WARN, "t", __FILE__, __LINE__, "f", data, 20, "pkt %d:\n", 7);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(g_dump.size(), 1u);
    EXPECT_EQ(g_dump[0].rfind("pkt 7:\n00000000 ", 0), 0u) << g_dump[0];
    EXPECT_NE(g_dump[0].find("\n00000010 "), std::string::npos) << g_dump[0];

    CaptureStderr();
    log_hexdump_stderr("AB", -1);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("00000000  41 42", 0), 0u) << err;
    EXPECT_NE(err.find("|AB|\n"), std::string::npos) << err;
}

} // namespace
