// Tests of the filter objects: engine choice, variables, macros, the driver
// registry and the one-shot check.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libpal/env/malloc.h"
#include "libpal/qexpr/qscript.h"

namespace {

// Number of heap blocks in use according to the library's allocator. Tests take it before and
// after their work, and equal numbers mean that everything allocated in between was released.
uint64_t blocks()
{
    os_malloc_stat st;
    os_malloc_stat_get(&st);
    return st.malloc_count;
}

TEST(qscript, TypeByExtension)
{
    // The match ignores case and looks at the last extension only, so "a.lua.bak" falls back to 0.
    // The dot is required: ".lua" counts and "lua" does not. An empty or null name also gives 0.
    struct {
        const char *name;
        int type;
    } cases[] = {{"x.JSON", 1}, {"f.Lua", 2},    {"qfilt.conf", 0}, {"rules.json", 1}, {".lua", 2},
                 {"lua", 0},    {"a.lua.bak", 0}, {"", 0},          {NULL, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(qscript_type_by_ext(c.name), c.type) << (c.name ? c.name : "NULL");
}

TEST(qscript, UnknownEnginesFailCleanly)
{
    uint64_t before = blocks();
    EXPECT_EQ(qscript_open(7), nullptr);
    EXPECT_EQ(qscript_open(-1), nullptr);
    // Holds only while no test in this program registers a Lua driver; the fake driver further
    // down takes the JSON slot for that reason.
    EXPECT_EQ(qscript_open(QSCRIPT_LUA), nullptr);  // no Lua driver registered
    EXPECT_EQ(blocks(), before);

    // Starts with old text so that the check below proves the message was really written.
    char err[QSCRIPT_ERR_SIZE] = "old";
    const char *names[] = {"msg", NULL};
    // The second argument says that the third is a file path. The engine is then chosen by
    // extension and not by the type passed, so ".lua" leads to the missing driver although the
    // type is 0.
    EXPECT_EQ(qscript_check_once(0, 1, "/nonexistent/filter.lua", names, err), -1);
    EXPECT_STREQ(err, "qscript_open failed");
    EXPECT_EQ(qscript_check_once(9, 0, "x", names, err), -1);
    EXPECT_EQ(blocks(), before);

    // Operations on an object whose type is out of range take their failure values.
    qscript *qs = qscript_open(QSCRIPT_QEXPR);
    ASSERT_NE(qs, nullptr);
    // The real type is kept and put back before the close, so that the object is closed by the
    // engine that opened it.
    int32_t type = qs->type;
    qs->type = 7;
    EXPECT_EQ(qscript_load(qs, "x", err), -1);
    EXPECT_EQ(qscript_load_str(qs, "x", err), -1);
    EXPECT_EQ(qscript_get_source(qs), nullptr);
    EXPECT_EQ(qscript_is_loaded(qs), 0);
    EXPECT_EQ(qscript_set_rule_mode(qs, 1), -1);
    EXPECT_EQ(qscript_run(qs, err), -1);
    qs->type = type;
    qscript_close(qs);
    EXPECT_EQ(qscript_close(NULL), 0);
}

TEST(qscript, OpenSetsTheDefaults)
{
    uint64_t before = blocks();
    qscript *qs = qscript_open(QSCRIPT_QEXPR);
    ASSERT_NE(qs, nullptr);
    EXPECT_EQ(qs->var_proc, nullptr);
    EXPECT_EQ(qs->debug, 0u);
    EXPECT_EQ(qs->ignore_case, 1u);
    EXPECT_EQ(qs->vars_reset, 1u);
    EXPECT_NE(qscript_get_ctx(qs), nullptr);
    char err[QSCRIPT_ERR_SIZE];
    // Text made only of blanks loads without error but leaves the filter not loaded, so callers
    // must not take a successful load as proof that there are rules.
    EXPECT_EQ(qscript_load_str(qs, "  \n", err), 0);
    EXPECT_EQ(qscript_is_loaded(qs), 0);
    EXPECT_EQ(qscript_run(qs, err), 0);  // an empty rule set keeps
    // Mode 1 is "and", as the first line of the source text confirms.
    EXPECT_EQ(qscript_set_rule_mode(qs, 1), 0);
    char *src = qscript_get_source(qs);
    ASSERT_NE(src, nullptr);
    // Compares just the 16 characters of the mode line, line break included, so the rest of the
    // dump may vary.
    EXPECT_EQ(strncmp(src, "# rule_mode=and\n", 16), 0);
    os_free(src);
    qscript_set_debug(qs, 1);
    qscript_set_ignore_case(qs, 0);
    EXPECT_EQ(qs->debug, 1u);
    EXPECT_EQ(qs->ignore_case, 0u);
    EXPECT_EQ(qscript_close(qs), 0);
    // Covers the source text as well as the object: both must have been released by now.
    EXPECT_EQ(blocks(), before);
}

TEST(qscript, StringVariables)
{
    qscript *qs = qscript_open(QSCRIPT_QEXPR);
    ASSERT_NE(qs, nullptr);
    // Named pointers let the test compare addresses below and so tell a borrowed value from a
    // copied one.
    const char *b1 = "b1", *a1 = "a1";
    // Within one call the first value of a repeated name wins, so "dup" is dropped and two
    // variables remain.
    qscript_set_vars(qs, "b", b1, "a", a1, "b", "dup", (const char *)NULL);
    EXPECT_EQ(qs->vars_reset, 0u);
    EXPECT_EQ(qs->vars.count, 2u);
    EXPECT_STREQ(str_map_key(&qs->vars, 0), "a");  // sorted
    EXPECT_EQ(str_map_get(&qs->vars, "b"), b1);  // borrowed, first value kept
    // A later call does replace a value: "a" becomes "a2". Names it does not mention stay, which
    // gives a, b and c, three in all.
    qscript_set_vars(qs, "a", "a2", "c", "c1", (const char *)NULL);
    EXPECT_STREQ((const char *)str_map_get(&qs->vars, "a"), "a2");
    EXPECT_STREQ((const char *)str_map_get(&qs->vars, "c"), "c1");
    EXPECT_EQ(qs->vars.count, 3u);
    qscript_close(qs);
}

TEST(qscript, TypedVariables)
{
    qscript *qs = qscript_open(QSCRIPT_QEXPR);
    ASSERT_NE(qs, nullptr);
    qexpr_value level = {VAL_TYPE_U8, {4}, NULL};
    qexpr_value tag = {VAL_TYPE_STR, {0}, NULL};
    // Set separately because the braces above fill only the first member of the value.
    tag.value.str = "x";
    qexpr_value other = level;
    qscript_set_var(qs, "tag", &tag);
    qscript_set_var(qs, "level", &level);
    // Unlike a later qscript_set_vars call, a second qscript_set_var for the same name is ignored,
    // and the map still points to the first object.
    qscript_set_var(qs, "tag", &other);
    qscript_set_var(qs, NULL, NULL);
    EXPECT_EQ(qs->tvars.count, 2u);
    EXPECT_STREQ(str_map_key(&qs->tvars, 0), "level");
    // The map holds the caller's address, so a typed variable has to outlive its use by the
    // filter. Here the locals live until after the close.
    EXPECT_EQ(str_map_get(&qs->tvars, "tag"), &tag);
    // Guards the two reads below. The names list keeps the order of declaration, while the map is
    // sorted.
    ASSERT_GE(qs->names.count, 2u);
    EXPECT_STREQ(qs->names.items[0], "tag");
    EXPECT_STREQ(qs->names.items[1], "level");
    qscript_close(qs);
}

TEST(qscript, Macros)
{
    log_capture log;  // the log context exists before counting starts
    uint64_t before = blocks();
    qscript *qs = qscript_open(QSCRIPT_QEXPR);
    ASSERT_NE(qs, nullptr);
    // The first "=" divides name and value, so "c=x=y" gives "x=y". A line without "=" gives an
    // empty value, and the repeated "a" adds no entry, which makes three.
    EXPECT_EQ(qscript_set_macros(qs, "a=1\nb\nc=x=y\na=1\n"), 0);
    EXPECT_EQ(dict_count(qs->macros), 3u);
    EXPECT_STREQ((const char *)dict_get(qs->macros, "a", NULL), "1");
    EXPECT_STREQ((const char *)dict_get(qs->macros, "b", NULL), "");
    EXPECT_STREQ((const char *)dict_get(qs->macros, "c", NULL), "x=y");
    // A null value is accepted and differs from an empty one: the dump shows "d=UNDEF" but "b=". A
    // null name is refused.
    EXPECT_EQ(qscript_set_macro(qs, "d", NULL), 0);
    EXPECT_EQ(qscript_set_macro(qs, NULL, "v"), -1);
    {
        // Drops earlier log lines so that the matches can come only from the dump.
        log.clear();
        qscript_dump_macro(qs);
        EXPECT_TRUE(log.has("a=1"));
        EXPECT_TRUE(log.has("b="));
        EXPECT_TRUE(log.has("c=x=y"));
        EXPECT_TRUE(log.has("d=UNDEF"));
    }
    qscript_close(qs);
    EXPECT_EQ(blocks(), before);
}

// A driver that records what the filter object asks of it.
struct FakeCtx {
    // Lets fake_run reach the variables of the filter that created the context.
    qscript *owner;
    std::string loaded;
};
// Counts destroyed contexts over the whole program, so tests compare it with an earlier reading
// and not with zero.
int fake_destroyed;

void *fake_create(qscript *qs) { return new FakeCtx{qs, ""}; }
void fake_destroy(void *ctx)
{
    delete (FakeCtx *)ctx;
    fake_destroyed++;
}
// Fails on purpose with the path in its message, so a test can see that both the code and the text
// reach the caller.
int fake_load_file(void *ctx, const char *path, char *err)
{
    snprintf(err, QSCRIPT_ERR_SIZE, "cannot read %s", path);
    return -1;
}
int fake_load_string(void *ctx, const char *text, char *err)
{
    ((FakeCtx *)ctx)->loaded = text;
    return 0;
}
// Returns a copy from the library's allocator because the caller releases it with os_free.
char *fake_get_source(void *ctx) { return os_strdup(((FakeCtx *)ctx)->loaded.c_str()); }
// Empty text counts as not loaded, so a new context reports 0.
int fake_is_loaded(void *ctx) { return !((FakeCtx *)ctx)->loaded.empty(); }
// Gives 0 if the variable msg equals the loaded text, 1 if it differs and -1 with a message if msg
// is not declared. That is enough to tell the three outcomes apart.
int64_t fake_run(void *ctx, char *result)
{
    auto *c = (FakeCtx *)ctx;
    const char *v = (const char *)str_map_get(&c->owner->vars, "msg");
    if (v == NULL) {
        snprintf(result, QSCRIPT_ERR_SIZE, "no msg");
        return -1;
    }
    return strcmp(v, c->loaded.c_str()) == 0 ? 0 : 1;
}
// The entries are matched by position, so their order must follow the fields of qscript_drv.
const qscript_drv fake_drv = {QSCRIPT_JSON,   fake_create,    fake_destroy, fake_load_file,
                              fake_load_string, fake_get_source, fake_is_loaded, fake_run};

TEST(qscript, RegisteredDriverIsCalled)
{
    {
        log_capture log;
        // A null driver is only logged as a failed assertion; the call returns and the registry
        // can still be used.
        qscript_reg_driver(NULL);
        EXPECT_TRUE(log.has("expr[drv!=NULL]: assert failed"));
    }
    qscript_reg_driver(&fake_drv);
    int destroyed = fake_destroyed;
    qscript *qs = qscript_open(qscript_type_by_ext("f.json"));
    ASSERT_NE(qs, nullptr);
    char err[QSCRIPT_ERR_SIZE];
    EXPECT_EQ(qscript_is_loaded(qs), 0);
    EXPECT_EQ(qscript_load(qs, "/x.json", err), -1);
    EXPECT_STREQ(err, "cannot read /x.json");
    EXPECT_EQ(qscript_load_str(qs, "hello", err), 0);
    EXPECT_EQ(qscript_is_loaded(qs), 1);
    char *src = qscript_get_source(qs);
    EXPECT_STREQ(src, "hello");
    os_free(src);
    // The driver table has no entry for a rule mode, so the request fails for this engine.
    EXPECT_EQ(qscript_set_rule_mode(qs, 1), -1);
    EXPECT_EQ(qscript_run(qs, err), -1);
    EXPECT_STREQ(err, "no msg");
    qscript_set_vars(qs, "msg", "hello", (const char *)NULL);
    EXPECT_EQ(qscript_run(qs, err), 0);
    qscript_set_vars(qs, "msg", "other", (const char *)NULL);
    EXPECT_EQ(qscript_run(qs, err), 1);
    qscript_close(qs);
    EXPECT_EQ(fake_destroyed, destroyed + 1);

    const char *names[] = {"host", "msg", NULL};
    EXPECT_EQ(qscript_check_once(QSCRIPT_JSON, 0, "", names, err), 0);  // msg "" equals ""
    // The one-shot check declares its names with empty values, so msg is "" and differs from "x".
    EXPECT_EQ(qscript_check_once(QSCRIPT_JSON, 0, "x", names, err), 1);
    // The type says qexpr, but the ".json" extension decides for a file, and the error text is
    // that of the fake driver.
    EXPECT_EQ(qscript_check_once(QSCRIPT_QEXPR, 1, "rules.json", names, err), -1);
    EXPECT_STREQ(err, "cannot read rules.json");
    // One context from the close above and one from each of the three one-shot checks, including
    // the one whose load failed.
    EXPECT_EQ(fake_destroyed, destroyed + 4);
}

TEST(qscript, CheckOnceForQexpr)
{
    uint64_t before = blocks();
    // Success has to clear this old text, as the check after the first call shows.
    char err[QSCRIPT_ERR_SIZE] = "old";
    const char *names[] = {"wip", "msg", NULL};
    // A rule file that does not exist loads as a filter without rules.
    EXPECT_EQ(qscript_check_file("/nonexistent/qfilt.conf", names, err), 0);
    EXPECT_STREQ(err, "");
    EXPECT_EQ(qscript_check_once(QSCRIPT_QEXPR, 0, "", names, err), 0);
    // Null is refused, whereas an empty text is a valid filter without rules.
    EXPECT_EQ(qscript_check_once(QSCRIPT_QEXPR, 0, NULL, names, err), -1);
    EXPECT_EQ(blocks(), before);
}

}  // namespace

namespace {

TEST(qscript, QexprFileLoads)
{
    tmp_dir dir;
    ASSERT_TRUE(dir.write("empty.conf", " \n\t\n"));
    ASSERT_TRUE(dir.write("rules.conf", "msg find timeout\n"));
    qscript *qs = qscript_open(qscript_type_by_ext("rules.conf"));
    ASSERT_NE(qs, nullptr);
    char err[QSCRIPT_ERR_SIZE] = "";
    EXPECT_EQ(qscript_load(qs, dir.path("empty.conf").c_str(), err), 0);
    EXPECT_EQ(qscript_load(qs, "/nonexistent/x.conf", err), 0);
    EXPECT_EQ(qscript_is_loaded(qs), 0);
    // Rules on undeclared variables are refused, never silently ignored.
    EXPECT_NE(qscript_load(qs, dir.path("rules.conf").c_str(), err), 0);
    // The same file loads below once msg is declared, so variables have to be set before the rules
    // are loaded.
    EXPECT_STREQ(err, "var [msg] does not exist");
    qscript_set_vars(qs, "msg", "a timeout", (const char *)NULL);
    EXPECT_EQ(qscript_load(qs, dir.path("rules.conf").c_str(), err), 0);
    EXPECT_EQ(qscript_is_loaded(qs), 1);
    // The value "a timeout" contains "timeout", so the find rule matches and the run gives 0,
    // which means keep.
    EXPECT_EQ(qscript_run(qs, err), 0);
    qscript_close(qs);
}

}  // namespace
