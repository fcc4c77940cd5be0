/* Named variables: registration refusals, lookups, listings, the settings
 * JSON and value2-backed settings. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "libpal/env/malloc.h"
#include "libpal/value/dvar.h"
#include "libpal/value/fvar.h"
#include "libpal/value/rvar.h"
#include "libpal/value/value2.h"

namespace {

// Takes over an allocated text, copies it and frees it, so the pointer must not be used
// afterwards. A null turns into "<null>", which makes a failed comparison readable instead of
// crashing.
std::string take(char *s)
{
    std::string r = s ? s : "<null>";
    os_free(s);
    return r;
}

char *get_hello(void) { return os_strdup("hello"); }
// Encodes what it was given: tens for the argument count, and 1 more if the first argument starts
// with 'x'. It needs a non-null argv[0].
int f_count(void *ctx, int argc, char **argv) { return argc * 10 + (argv[0][0] == 'x'); }

// Shared by the tests that use make_level. Those that change it write "info" back at their end, so
// that the tests do not depend on their order.
char g_level[64] = "info";
// A refusal writes its reason into err, which must hold DVAR_ERR_SIZE bytes, and leaves g_level as
// it was.
int level_set(const char *text, char *err)
{
    if (strcmp(text, "bad") == 0) {
        snprintf(err, DVAR_ERR_SIZE, "invalid param [%s]\n", text);
        return -1;
    }
    snprintf(g_level, sizeof(g_level), "%s", text);
    return 0;
}
int level_get(char *buf, int size)
{
    snprintf(buf, (size_t)size, "%s", g_level);
    return 0;
}

dvar make_level()
{
    dvar d{};
    d.name = "log.level";
    d.type = DVAR_TYPE_ENUM;
    d.range = "verb|dbg|info|noti|warn|err|crit";
    d.help = "Set log output level";
    d.set = level_set;
    d.get = level_get;
    return d;
}

} // namespace

TEST(Rvar, AddFindCallShowAndRefusals)
{
    log_capture cap;
    rvar_mgr *m = rvar_mgr_new();
    ASSERT_NE(m, nullptr);
    rvar a{"info", "View info", get_hello};
    rvar dup{"info", "again", get_hello};
    rvar noget{"empty", "no getter", NULL};
    EXPECT_EQ(rvar_mgr_add(m, &a), 0);
    EXPECT_EQ(rvar_mgr_add(m, &dup), -1);
    EXPECT_TRUE(cap.has("error: var=info already exists\n"));
    EXPECT_EQ(rvar_mgr_add(m, &noget), -1);
    EXPECT_TRUE(cap.has("var=empty init error\n"));
    // The manager returns the caller's own descriptor, not a copy, so a registered descriptor must
    // outlive the manager's use of it.
    EXPECT_EQ(rvar_mgr_find(m, "info"), &a);
    EXPECT_EQ(rvar_mgr_find(m, "inf"), nullptr);
    EXPECT_EQ(rvar_mgr_exist(m, "empty"), 0);
    EXPECT_EQ(take(rvar_mgr_call(m, "info")), "hello");
    EXPECT_EQ(rvar_mgr_call(m, "nosuch"), nullptr);
    // Only the first "info" is listed; the refused entries leave no trace.
    EXPECT_EQ(take(rvar_mgr_show(m)), "show info -- View info\n");
    str_array *names = rvar_mgr_names(m);
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->count, 1u);
    EXPECT_STREQ(names->items[0], "info");
    str_array_free(names);
    rvar_mgr_free(m);
}

TEST(Fvar, CallPassesArgumentsAndUnknownGivesMinus12)
{
    log_capture cap;
    fvar_mgr *m = fvar_mgr_new();
    fvar a{"kill", "Execute exit()", f_count};
    fvar b{"tlog", "Test log", f_count};
    fvar nofunc{"x", "none", NULL};
    ASSERT_EQ(fvar_mgr_add(m, &a), 0);
    ASSERT_EQ(fvar_mgr_add(m, &b), 0);
    EXPECT_EQ(fvar_mgr_add(m, &nofunc), -1);
    EXPECT_TRUE(cap.has("var=x init error\n"));
    char w0[] = "xkill", w1[] = "1";
    char *argv[] = {w0, w1, NULL};
    // Two arguments and a first one starting with 'x' give 2 * 10 + 1 = 21, so both argc and argv
    // reached the function.
    EXPECT_EQ(fvar_mgr_call(m, "kill", NULL, 2, argv), 21);
    // An unknown name has its own code, -12, so it can be told from a function that returns -1.
    EXPECT_EQ(fvar_mgr_call(m, "nosuch", NULL, 2, argv), -12);
    EXPECT_EQ(take(fvar_mgr_show(m, "call")), "call kill -- Execute exit()\ncall tlog -- Test log\n");
    fvar_mgr_free(m);
}

TEST(Dvar, SetGetAndListings)
{
    log_capture cap;
    dvar_mgr *m = dvar_mgr_new();
    dvar level = make_level();
    dvar again = make_level();
    dvar none{};
    none.name = "none";
    ASSERT_EQ(dvar_mgr_add(m, &level), 0);
    EXPECT_EQ(dvar_mgr_add(m, &again), -1);
    EXPECT_TRUE(cap.has("error: var=log.level already exists\n"));
    // This descriptor has neither a setter nor a typed value2, so there would be no way to set it.
    EXPECT_EQ(dvar_mgr_add(m, &none), -1);
    EXPECT_TRUE(cap.has("var=none set error\n"));

    char err[DVAR_ERR_SIZE] = "";
    EXPECT_EQ(dvar_mgr_set(m, "nosuch", "1", err), -12);
    EXPECT_STREQ(err, "The set variable 'nosuch' does not exist");
    // The setter's own result and error text are passed through unchanged, apart from the -12 for
    // unknown names.
    EXPECT_EQ(dvar_mgr_set(m, "log.level", "bad", err), -1);
    EXPECT_STREQ(err, "invalid param [bad]\n");
    EXPECT_EQ(dvar_mgr_set(m, "log.level", "dbg", err), 0);
    EXPECT_EQ(take(dvar_mgr_dump(m)), "log.level=dbg\n");
    EXPECT_EQ(take(dvar_mgr_show(m)),
              "set log.level [verb|dbg|info|noti|warn|err|crit] -- Set log output level\n");
    // The '|' between the choices is written as '/' in the JSON range, while the listing above
    // keeps it.
    EXPECT_EQ(take(dvar_mgr_dump_json(m)),
              "[{\"desc\":\"log.level\",\"name\":\"log.level\",\"value\":\"dbg\",\"type\":\"enum\","
              "\"range\":\"verb/dbg/info/noti/warn/err/crit\"} ]");

    str_array *r = dvar_mgr_range(m, "log.level");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->count, 7u);
    EXPECT_STREQ(r->items[0], "verb");
    EXPECT_STREQ(r->items[6], "crit");
    str_array_free(r);
    EXPECT_EQ(dvar_mgr_range(m, "nosuch"), nullptr);

    char buf[DVAR_GET_SIZE];
    // Get works on the descriptor itself and needs no registration. Without a getter it returns -1
    // but still fills the buffer with a readable text.
    EXPECT_EQ(dvar_mgr_get(&none, buf), -1);
    EXPECT_STREQ(buf, "error: not support");
    EXPECT_TRUE(cap.has("error: var.name none get=NULL error\n"));
    snprintf(g_level, sizeof(g_level), "info");
    dvar_mgr_free(m);
}

TEST(Dvar, EmptyJsonAndQuotedDump)
{
    dvar_mgr *m = dvar_mgr_new();
    EXPECT_EQ(take(dvar_mgr_dump_json(m)), "[]");
    dvar level = make_level();
    ASSERT_EQ(dvar_mgr_add(m, &level), 0);
    char err[DVAR_ERR_SIZE];
    struct {
        const char *value, *dump;
    } cases[] = {
        {"a b", "log.level='a b'\n"},
        {"a\tb", "log.level='a\tb'\n"},
        {"a;b", "log.level='a;b'\n"},
        {"ab", "log.level=ab\n"},
    };
    // Values with a blank, tab or semicolon are quoted in the dump. None of these is in the range,
    // yet set accepts them: the range is descriptive, and the setter decides.
    for (const auto &c : cases) {
        ASSERT_EQ(dvar_mgr_set(m, "log.level", c.value, err), 0);
        EXPECT_EQ(take(dvar_mgr_dump(m)), c.dump) << c.value;
    }
    snprintf(g_level, sizeof(g_level), "info");
    dvar_mgr_free(m);
}

/* A value or name holding quotes, backslashes or control characters stays
 * valid JSON: every text is escaped. */
TEST(Dvar, JsonRowsAreEscaped)
{
    dvar_mgr *m = dvar_mgr_new();
    dvar level = make_level();
    level.range = "a\"b|c";
    dvar text{};
    int32_t backing = 7;
    text.name = "x\\y";
    text.type = 0;
    text.help = "a number";
    // With no setter or getter, the text is converted through this pointer, so the int32_t must
    // live as long as the descriptor is used. The range is null, so the JSON row has no "range"
    // entry.
    text.value2.type = VAL_TYPE_PI32;
    text.value2.v.p = &backing;
    ASSERT_EQ(dvar_mgr_add(m, &level), 0);
    ASSERT_EQ(dvar_mgr_add(m, &text), 0);
    char err[DVAR_ERR_SIZE];
    ASSERT_EQ(dvar_mgr_set(m, "log.level", "v\"1\n", err), 0);
    EXPECT_EQ(take(dvar_mgr_dump_json(m)),
              "[{\"desc\":\"log.level\",\"name\":\"log.level\",\"value\":\"v\\\"1\\n\",\"type\":\"enum\","
              "\"range\":\"a\\\"b/c\"},"
              "{\"desc\":\"x\\\\y\",\"name\":\"x\\\\y\",\"value\":\"7\",\"type\":\"string\"} ]");
    snprintf(g_level, sizeof(g_level), "info");
    dvar_mgr_free(m);
}

TEST(Value2, InPlaceAndThroughPointer)
{
    log_capture cap;
    char buf[32];
    int32_t target = 5;
    value2 p{};
    // The PI32 type writes to the target it points at; the I32 type below keeps the number in the
    // value2 itself.
    p.type = VAL_TYPE_PI32;
    p.v.p = &target;
    EXPECT_EQ(value2_set_str(&p, "-42"), 0);
    EXPECT_EQ(target, -42);
    EXPECT_EQ(value2_get_str(&p, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "-42");

    value2 i{};
    i.type = VAL_TYPE_I32;
    // 4294967297 is 2^32 + 1, so the low 32 bits hold 1, and the call still returns 0.
    EXPECT_EQ(value2_set_str(&i, "4294967297"), 0); /* cut to 32 bits */
    EXPECT_EQ(value2_get_str(&i, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "1");

    value2 bad{};
    bad.type = VAL_TYPE_U64;
    bad.v.word = 1;
    EXPECT_EQ(value2_set_str(&bad, "1"), -1);
    EXPECT_EQ(value2_get_str(&bad, buf, sizeof(buf)), -1);
    EXPECT_TRUE(cap.has("unsupport type=6\n"));
}

/* A value2-backed setting is recognised by its type, so an integer that is
 * 0 is still readable and settable; a type-15 one without a pointer is
 * refused. */
TEST(Value2, BackedSettingWithZeroValue)
{
    log_capture cap;
    dvar_mgr *m = dvar_mgr_new();
    dvar zero{};
    zero.name = "n";
    zero.help = "a counter";
    // Only the type is set, and the stored integer stays 0. A check for a non-zero value would
    // wrongly take this setting for an empty one.
    zero.value2.type = VAL_TYPE_I32;
    dvar nullp{};
    nullp.name = "p";
    nullp.value2.type = VAL_TYPE_PI32;
    ASSERT_EQ(dvar_mgr_add(m, &zero), 0);
    EXPECT_EQ(dvar_mgr_add(m, &nullp), -1);
    char buf[DVAR_GET_SIZE], err[DVAR_ERR_SIZE];
    EXPECT_EQ(dvar_mgr_get(&zero, buf), 0);
    EXPECT_STREQ(buf, "0");
    EXPECT_EQ(dvar_mgr_set(m, "n", "12", err), 0);
    // The new number is found in the caller's descriptor, as the manager works on it directly.
    EXPECT_EQ(zero.value2.v.i, 12);
    EXPECT_EQ(take(dvar_mgr_show(m)), "set n [] -- a counter\n");
    str_array *r = dvar_mgr_range(m, "n");
    ASSERT_NE(r, nullptr);
    // A known setting without a range gives an empty array that must be freed; an unknown name
    // gives null.
    EXPECT_EQ(r->count, 0u);
    str_array_free(r);
    dvar_mgr_free(m);
}

/* Registrations and lookups from several threads at once keep every
 * descriptor exactly once. */
TEST(Rvar, ConcurrentAddAndFind)
{
    rvar_mgr *m = rvar_mgr_new();
    // Sized up front and not grown later: the descriptors keep c_str() pointers into these
    // strings, and a reallocation could leave them dangling.
    std::vector<std::string> names(400);
    std::vector<rvar> ds(400);
    for (size_t i = 0; i < ds.size(); i++) {
        // Indexes i and i + 200 share a name, so 200 of the 400 registrations must be refused.
        names[i] = "v" + std::to_string(i % 200);
        ds[i] = rvar{names[i].c_str(), "h", get_hello};
    }
    log_capture cap;
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++) {
        th.emplace_back([&, t] {
            // The threads take every fourth index, for example 1, 5, 9 for thread 1, so no
            // descriptor is added twice.
            for (size_t i = (size_t)t; i < ds.size(); i += 4) {
                rvar_mgr_add(m, &ds[i]);
                rvar_mgr_find(m, "v0");
                // Builds the listing while other threads register, so reading the whole list is
                // tested against concurrent changes too.
                os_free(rvar_mgr_show(m));
            }
        });
    }
    for (auto &x : th)
        x.join();
    str_array *a = rvar_mgr_names(m);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->count, 200u);
    str_array_free(a);
    rvar_mgr_free(m);
}
