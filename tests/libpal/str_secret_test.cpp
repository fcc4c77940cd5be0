/* Secret setting names and the masking of their values in log lines. */
#include <gtest/gtest.h>

#include <string>

#include "libpal/string/str_secret.h"

namespace {

TEST(str_secret, NamesWhoseLastWordIsASecret)
{
    struct {
        const char *name;
        int secret;
    } cases[] = {
        {"qsvp_server_pwd", 1}, {"http_server_pwd", 1}, {"qsvd:qsvp_server_pwd", 1},
        {"key", 1},             {" KEY\t", 1},          {"hexkey", 1},
        {"passwd", 1},          {"log.password", 1},    {"db-key", 1},
        {"qsvp_server_user", 0}, {"http_server_port", 0}, {"mykey", 0},
        {"keys", 0},            {"pwd_file", 0},        {"", 0},
        {"_", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str_name_is_secret(c.name), c.secret) << "[" << c.name << "]";
}

TEST(str_secret, ShownValue)
{
    EXPECT_STREQ(str_secret_shown("qsvp_server_pwd", "pa55@word"), "***");
    EXPECT_STREQ(str_secret_shown("qsvd:qsvp_server_pwd", "x"), "***");
    EXPECT_STREQ(str_secret_shown("qsvp_server_pwd", ""), "");
    EXPECT_STREQ(str_secret_shown("qsvp_server_pwd", NULL), "");
    EXPECT_STREQ(str_secret_shown("qsvd:max_clients", "10x"), "10x");
    EXPECT_STREQ(str_secret_shown(NULL, "v"), "v");
}

/* A line whose first name holds a secret word keeps that name and hides
 * everything after it; any other line stays as it is. */
TEST(str_secret, SettingsLineShown)
{
    struct {
        const char *line, *shown;
    } cases[] = {
        {"http_server_pwd pa55@word", "http_server_pwd ***"},
        {"  qsvp_server_pwd\tpa55 word", "  qsvp_server_pwd ***"},
        {"qsvp_server_pwd:pa55", "qsvp_server_pwd ***"},
        {"qsvd:qsvp_server_pwd pa55", "qsvd:qsvp_server_pwd ***"},
        {"key pa55", "key ***"},
        {"qsvp_server_pwd", "qsvp_server_pwd"},
        {"qsvp_server_pwd   ", "qsvp_server_pwd"},
        {"udp_dbglog_port 7777", "udp_dbglog_port 7777"},
        {"= bar", "= bar"},
        {"[zlxd", "[zlxd"},
        {"keyboard pa55", "keyboard pa55"},
        {"", ""},
    };
    char out[64];
    for (const auto &c : cases)
        EXPECT_STREQ(str_secret_line(c.line, out, sizeof(out)), c.shown) << "[" << c.line << "]";
    /* cut to the buffer, never past it */
    char small[8];
    EXPECT_STREQ(str_secret_line("udp_dbglog_port 7777", small, sizeof(small)), "udp_dbg");
    EXPECT_STREQ(str_secret_line("qsvp_server_pwd x", small, sizeof(small)), "qsvp_se");
}

/* A "name=value" setting keeps its name and shows "***" for a set secret;
 * any other text stays as it is. */
TEST(str_secret, SettingShown)
{
    struct {
        const char *text, *shown;
    } cases[] = {
        {"http_server_pwd=pa55@word", "http_server_pwd=***"},
        {"db_KEY=a=b", "db_KEY=***"},
        {"qsvd:qsvp_server_pwd=x", "qsvd:qsvp_server_pwd=***"},
        {"http_server_pwd=", "http_server_pwd="},
        {"udp_syslog_port=514", "udp_syslog_port=514"},
        {"keyboard=pa55", "keyboard=pa55"},
        {"pwd", "pwd"},
        {"", ""},
    };
    char out[64];
    for (const auto &c : cases)
        EXPECT_STREQ(str_secret_setting(c.text, out, sizeof(out)), c.shown) << "[" << c.text << "]";
    EXPECT_STREQ(str_secret_setting(NULL, out, sizeof(out)), "");
    char small[8];
    EXPECT_STREQ(str_secret_setting("http_server_pwd=x", small, sizeof(small)), "http_se");
}

} // namespace
