/*
 * Checks the key=value options against a small table whose rows point at variables of the fixture.
 * os_opt_kv_get parses a text and holds its value in the row, os_opt_kv_apply writes the held
 * values to the variables, and os_opt_kv_free drops them; os_opt_kv_set2 writes directly. Refusals
 * are checked by return code, log text and rows left without a held value. The host tests check
 * the form of the identity texts and how the host key is derived.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdio.h>
#include <string.h>

#include "common/log_capture.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/md5.h"
#include "libpal/os/os_opt.h"

struct os_opt_fixture : ::testing::Test {
    int32_t port = 514;
    int32_t flag = 0;
    char *name = NULL;
    // The row with a null key ends the table; the loops over it in the tests stop there.
    os_opt_row table[4] = {
        {"udp_dbglog_port", &port, OS_OPT_INT, NULL},
        {"check_qscript", &flag, OS_OPT_INT, NULL},
        {"db_name", &name, 20, NULL},
        {NULL, NULL, 0, NULL},
    };
    // Frees the string left in name as well as the held values. A test that frees name itself must
    // set it to NULL, or it would be freed twice here.
    void TearDown() override
    {
        os_opt_kv_free(table);
        os_free(name);
    }
};

TEST_F(os_opt_fixture, later_value_wins_and_waits_for_apply)
{
    EXPECT_EQ(os_opt_kv_get(table, "udp_dbglog_port=9600"), 0);
    // The key matches in either case, and this value replaces the held 9600.
    EXPECT_EQ(os_opt_kv_get(table, "UDP_DBGLOG_PORT=9601"), 0);
    EXPECT_EQ(os_opt_kv_get(table, "db_name=logs.db"), 0);
    EXPECT_EQ(port, 514); /* held until applied */
    EXPECT_EQ(name, nullptr);
    os_opt_kv_apply(table);
    EXPECT_EQ(port, 9601);
    EXPECT_STREQ(name, "logs.db");
    os_opt_kv_free(table);
    for (int i = 0; table[i].key; i++)
        EXPECT_EQ(table[i].pending, nullptr);
}

TEST_F(os_opt_fixture, integer_values_convert_like_atol)
{
    struct {
        const char *text;
        int32_t want;
    } cases[] = {{"check_qscript=12abc", 12}, {"check_qscript=abc", 0},
                 {"check_qscript=-7", -7}, {"check_qscript=", 0}};
    for (const auto &c : cases) {
        // Reset in each round, so that an expected 0 proves a write and is not left over from the
        // case before.
        flag = 99;
        ASSERT_EQ(os_opt_kv_get(table, c.text), 0) << c.text;
        os_opt_kv_apply(table);
        EXPECT_EQ(flag, c.want) << c.text;
    }
}

TEST_F(os_opt_fixture, bad_arguments_change_nothing)
{
    log_capture cap;
    EXPECT_EQ(os_opt_kv_get(table, "udp_dbglog_port"), -1);
    EXPECT_TRUE(cap.has("udp_dbglog_port syntax error Example: k=v\n")) << cap.text();
    EXPECT_EQ(os_opt_kv_get(table, "foo=1"), -1);
    EXPECT_TRUE(cap.has("unsupported key [foo]\n")) << cap.text();
    // A key of 300 characters must be refused like an unknown one, with nothing held for the apply
    // below.
    std::string long_key = std::string(300, 'k') + "=1";
    EXPECT_EQ(os_opt_kv_get(table, long_key.c_str()), -1);
    for (int i = 0; table[i].key; i++)
        EXPECT_EQ(table[i].pending, nullptr);
    os_opt_kv_apply(table);
    EXPECT_EQ(port, 514);
}

TEST_F(os_opt_fixture, set2_writes_at_once)
{
    log_capture cap;
    EXPECT_EQ(os_opt_kv_set2(table, "udp_dbglog_port", "777"), 0);
    EXPECT_EQ(port, 777);
    EXPECT_EQ(os_opt_kv_set2(table, "db_name", "x"), 0);
    EXPECT_STREQ(name, "x");
    os_free(name);
    name = NULL;
    EXPECT_EQ(os_opt_kv_set2(table, "nope", "1"), -1);
    EXPECT_TRUE(cap.has("unsupported key=[nope] val=[1]\n")) << cap.text();
}

/* "list" prints the keys and asks its caller to end the process. */
TEST_F(os_opt_fixture, list_prints_keys_and_asks_to_exit)
{
    // Runs in a child process, whose standard error must show the keys in table order. Exit status
    // 0 stands for the OS_OPT_LISTED answer, 3 for any other.
    EXPECT_EXIT(exit(os_opt_kv_get(table, "list") == OS_OPT_LISTED ? 0 : 3), ::testing::ExitedWithCode(0),
                "support the following key settings\nudp_dbglog_port\ncheck_qscript\ndb_name\n");
}

TEST(os_opt_host, identity_texts)
{
    const char *info = os_info_cstr();
    ASSERT_GT(strlen(info), 0u);
    EXPECT_FALSE(isspace((unsigned char)info[0]));
    EXPECT_FALSE(isspace((unsigned char)info[strlen(info) - 1]));
    // The same pointer comes back, so the text is kept between calls and is not the caller's to
    // free.
    EXPECT_EQ(os_info_cstr(), info);

    char want[32];
    snprintf(want, sizeof(want), "%llx", (unsigned long long)os_mac_id());
    EXPECT_STREQ(os_mac_id_str(), want);
}

TEST(os_opt_host, host_key_is_md5_of_text_and_id)
{
    /* Whether or not the host id text was filled before, the key is the
     * same. */
    std::string first = os_host_key("abc");
    char id_md5[33], joined[128], want[33];
    // Two rounds: the id text is hashed first, then "abc", a tab and those 32 hex digits are
    // hashed together.
    hash_md5_str(os_mac_id_str(), id_md5);
    snprintf(joined, sizeof(joined), "abc\t%s", id_md5);
    hash_md5_str(joined, want);
    EXPECT_EQ(first, want);
    EXPECT_STREQ(os_host_key("abc"), want);
    EXPECT_TRUE(std::regex_match(os_host_key(""), std::regex("[0-9a-f]{32}")));
}
