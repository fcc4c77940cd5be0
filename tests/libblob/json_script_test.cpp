/* json_script_test.cpp -- the json_script engine as engine 1 of the filter
 * objects: the language's examples and operators, variables (string, typed
 * and from the callback), outside commands and their expansion, include
 * chains, errors that make the run fail, refused loads, and the script
 * shown as JSON. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/mem_bound.h"
#include "common/tmp_dir.h"
#include "libblob/blobmsg_json.h"
#include "libblob/json_script.h"
#include "libpal/env/malloc.h"
#include "libpal/qexpr/qscript.h"
#include "libpal/value/val_type.h"

namespace {

/* A json_script filter object with the string variables level and tag. */
struct jfilter {
    qscript *qs = nullptr;
    char err[QSCRIPT_ERR_SIZE] = {0};
    char result[QSCRIPT_ERR_SIZE] = {0};

    jfilter()
    {
        qscript_reg_driver(drv_json_init());
        qs = qscript_open(QSCRIPT_JSON);
        EXPECT_NE(qs, nullptr);
    }
    ~jfilter() { qscript_close(qs); }
    json_script_ctx *ctx() { return (json_script_ctx *)qscript_get_ctx(qs); }
    int load(const std::string &text) { return qscript_load_str(qs, text.c_str(), err); }
    int64_t run(const char *level, const char *tag)
    {
        qscript_set_vars(qs, "level", level, "tag", tag, (const char *)NULL);
        result[0] = 0;
        return qscript_run(qs, result);
    }
};

/* Each script with the variables level and tag gives its result (-1: an
 * error was reported). */
TEST(JsonScript, LanguageExamples)
{
    struct {
        const char *script, *level, *tag;
        int64_t want;
        const char *error;
    } cases[] = {
        {R"([["if", ["==", "level", "3"], [["return","1"]]], ["return","0"]])", "3", "a", 1, ""},
        {R"([["if", ["==", "level", "3"], [["return","1"]]], ["return","0"]])", "4", "a", 0, ""},
        {R"([["case", "tag", {"net": [["return", "2"]]}]])", "1", "net", 2, ""},
        {R"([["case", "tag", {"net": [["return", "2"]]}]])", "1", "disk", 0, ""},
        {R"([["return","5"],["return","6"]])", "1", "a", 5, ""},
        {R"([])", "1", "a", 0, ""},
        {R"([["return", 1]])", "1", "a", 0, ""},
        {R"(["return", "7"])", "1", "a", 7, ""},
        /* return leaves every enclosing block */
        {R"([[[["if", ["==","tag","a"], [[["return","3"]]]]]], ["return","4"]])", "1", "a", 3, ""},
        /* else block; a failing condition runs neither */
        {R"([["if", ["==","tag","b"], [["return","1"]], [["return","2"]]]])", "1", "a", 2, ""},
        {R"([["if", ["==","nosuch","b"], [["return","1"]], [["return","2"]]]])", "1", "a", -1,
         "unknown var"},
        /* has: a missing variable answers 0 without failing the run */
        {R"([["if", ["has","nosuch"], [["return","1"]], [["return","2"]]]])", "1", "a", 2, ""},
        {R"([["if", ["has",["nosuch","tag"]], [["return","1"]], [["return","2"]]]])", "1", "a", 1, ""},
        /* not inverts */
        {R"([["if", ["not", ["==","level","3"]], [["return","1"]], [["return","2"]]]])", "3", "a", 2, ""},
        {R"([["if", ["not", ["==","level","3"]], [["return","1"]], [["return","2"]]]])", "4", "a", 1, ""},
        {R"([["if", ["not"], [["return","1"]], [["return","2"]]]])", "4", "a", 0, ""},
        /* and / or */
        {R"([["if", ["and"], [["return","1"]]]])", "1", "a", 1, ""},
        {R"([["if", ["or"], [["return","1"]], [["return","2"]]]])", "1", "a", 2, ""},
        {R"([["if", ["and", ["==","tag","a"], ["==","level","1"]], [["return","1"]]]])", "1", "a", 1, ""},
        {R"([["if", ["and", ["==","tag","a"], ["==","level","2"]], [["return","1"]]]])", "1", "a", 0, ""},
        {R"([["if", ["or", ["==","tag","x"], ["==","level","1"]], [["return","1"]]]])", "1", "a", 1, ""},
        /* operators: value lists, case-free by default, text order */
        {R"([["if", ["==","tag",["x","NET"]], [["return","1"]]]])", "1", "net", 1, ""},
        {R"([["if", ["<","level","10"], [["return","1"]]]])", "9", "a", 0, ""},
        {R"([["if", ["find","tag","ror"], [["return","1"]]]])", "1", "an error", 1, ""},
        {R"([["if", ["startswith","tag","ab"], [["return","1"]]]])", "1", "abc", 1, ""},
        {R"([["if", ["match","tag","^e[0-9]+$"], [["return","1"]]]])", "1", "e42", 1, ""},
        /* an operator used as a command: its value is the command's result */
        {R"([["==", "tag", "a"]])", "1", "a", 0, ""},
        /* errors */
        {R"([["if", ["==","tag",[1]], [["return","1"]]]])", "1", "a", -1, "Unexpected element type"},
        {R"([["if", ["==","tag",{}], [["return","1"]]]])", "1", "a", -1, "Unexpected element type"},
        {R"([["if", ["bogus","tag"], [["return","1"]]]])", "1", "a", -1, "Unknown expression type"},
        {R"([["if", [1], [["return","1"]]]])", "1", "a", -1, "Unexpected element type"},
        {R"([1])", "1", "a", -1, "Unexpected element type"},
        {R"("text")", "1", "a", -1, "Unexpected element type"},
    };
    for (auto &c : cases) {
        jfilter f;
        ASSERT_EQ(f.load(c.script), 0) << c.script;
        EXPECT_EQ(f.run(c.level, c.tag), c.want) << c.script << " level=" << c.level << " tag=" << c.tag;
        EXPECT_STREQ(f.result, c.error) << c.script;
    }
}

/* A "match" whose pattern the library would expand into gigabytes is
 * refused before it is compiled: the condition is false, the log names the
 * pattern, and the run stays well within 64 MB. */
TEST(JsonScript, CostlyMatchPatternIsRefused)
{
    int rc = run_within_memory(64, [] {
        log_capture cap;
        const std::string pats[] = {"x" + std::string(24, '+'), "((a{100}){100}){100}"};
        for (const auto &p : pats) {
            jfilter f;
            if (f.load(R"([["if", ["match","tag",")" + p + R"("], [["return","1"]]], ["return","2"]])") != 0)
                return 1;
            if (f.run("1", "xxxx") != 2)
                return 2;
            if (!cap.has(": regex '" + p + "'"))
                return 3;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

/* Ignore-case off: "==" compares bytes. */
TEST(JsonScript, CaseFlagOfTheOwner)
{
    jfilter f;
    ASSERT_EQ(f.load(R"([["if", ["==","tag","NET"], [["return","1"]]]])"), 0);
    EXPECT_EQ(f.run("1", "net"), 1);
    qscript_set_ignore_case(f.qs, 0);
    EXPECT_EQ(f.run("1", "net"), 0);
    EXPECT_EQ(f.run("1", "NET"), 1);
}

/* Typed variables are seen after the string ones: texts as they are,
 * numbers in decimal cut to their width. */
TEST(JsonScript, TypedVariablesAreSeen)
{
    jfilter f;
    qexpr_value host = {VAL_TYPE_STR, {0}, NULL};
    qexpr_value port = {VAL_TYPE_U16, {0x10000 + 8080}, NULL};
    host.value.str = "web1";
    qscript_set_var(f.qs, "hostname", &host);
    qscript_set_var(f.qs, "port", &port);
    qscript_set_var(f.qs, NULL, NULL);
    ASSERT_EQ(f.load(R"([["if", ["==","hostname","web1"], [["return","1"]]],
                         ["if", ["==","port","8080"], [["return","2"]]], ["return","0"]])"),
              0);
    EXPECT_EQ(f.run("1", "a"), 1);
    host.value.str = "web2";
    EXPECT_EQ(f.run("1", "a"), 2);
    port.value.num = 80;
    EXPECT_EQ(f.run("1", "a"), 0);
    EXPECT_STREQ(f.result, "");
}

struct captured {
    std::string name;
    std::vector<std::string> args;
    int calls = 0;
};
captured g_cap;

void capture_cmd(json_script_ctx *, const char *name, struct blob_attr *args)
{
    blob_attr *pos;
    size_t rem;
    g_cap.calls++;
    g_cap.name = name;
    g_cap.args.clear();
    blobmsg_for_each_attr(pos, args, rem) g_cap.args.push_back(blobmsg_get_string(pos));
}

/* Outside commands: %var% references expanded, the callback gets the name
 * and the strings; a bad argument or an odd '%' fails the run. */
TEST(JsonScript, OutsideCommands)
{
    struct {
        const char *script;
        int64_t want;
        const char *error;
        std::vector<std::string> args;
    } cases[] = {
        {R"([["foo", "%tag%x"]])", 0, "", {"ax"}},
        {R"([["foo", "l=%level% t=%tag%", "%%", "plain", ""]])", 0, "", {"l=3 t=a", "", "plain", ""}},
        {R"([["foo"]])", 0, "", {}},
        {R"([["foo", "%tag"]])", -1, "Unterminated variable reference in string", {}},
        {R"([["foo", 1]])", -1, "Invalid argument in command", {}},
        {R"([["foo", "%nosuch%"]])", -1, "unknown var", {""}},
    };
    for (auto &c : cases) {
        jfilter f;
        f.ctx()->handle_command = capture_cmd;
        g_cap = captured();
        ASSERT_EQ(f.load(c.script), 0);
        EXPECT_EQ(f.run("3", "a"), c.want) << c.script;
        EXPECT_STREQ(f.result, c.error) << c.script;
        if (c.error[0] == 0 || !c.args.empty()) {
            EXPECT_EQ(g_cap.calls, 1) << c.script;
            EXPECT_EQ(g_cap.name, "foo");
            EXPECT_EQ(g_cap.args, c.args) << c.script;
        } else {
            EXPECT_EQ(g_cap.calls, 0) << c.script;
        }
    }
}

/* The owner's interrupt (qscript_interrupt, another thread's at the
 * stop) ends the run before its next command, wherever it is: in a block,
 * inside an "if", in an included file; and every later run without
 * running anything. */
qscript *g_interrupt_owner;

void interrupt_cmd(json_script_ctx *ctx, const char *name, struct blob_attr *args)
{
    capture_cmd(ctx, name, args);
    if (std::string(name) == "stop")
        qscript_interrupt(g_interrupt_owner);
}

TEST(JsonScript, TheOwnersInterruptEndsTheRunAtTheNextCommand)
{
    tmp_dir dir;
    ASSERT_TRUE(dir.write("inc.json", R"([["stop"], ["after"]])"));
    const std::string inc = dir.path("inc.json");
    struct {
        std::string script;
    } cases[] = {
        {R"([["stop"], ["after"], ["return", "0"]])"},
        {R"([["if", ["==", "level", "3"], [["stop"], ["after"]]], ["after"]])"},
        {R"([["include", ")" + inc + R"("], ["after"]])"},
    };
    for (auto &c : cases) {
        jfilter f;
        g_interrupt_owner = f.qs;
        f.ctx()->handle_command = interrupt_cmd;
        g_cap = captured();
        ASSERT_EQ(f.load(c.script), 0) << c.script;
        EXPECT_EQ(f.run("3", "a"), QSCRIPT_INTERRUPTED) << c.script;
        EXPECT_STREQ(f.result, "interrupted");
        EXPECT_EQ(g_cap.calls, 1) << c.script;
        EXPECT_EQ(g_cap.name, "stop") << c.script;
        EXPECT_EQ(f.run("3", "a"), QSCRIPT_INTERRUPTED) << c.script;
        EXPECT_EQ(g_cap.calls, 1) << c.script;
    }
}

/* include: loaded once and kept; a file already running is refused with
 * "Recursive include" and the run does not loop; an unloadable file is
 * skipped; a "return" inside an included file ends the whole run. */
TEST(JsonScript, IncludeChains)
{
    tmp_dir dir;
    std::string self = dir.path("self.json"), ret3 = dir.path("ret3.json");
    ASSERT_TRUE(dir.write("self.json", "[[\"include\", \"" + self + "\"], [\"return\", \"9\"]]"));
    ASSERT_TRUE(dir.write("ret3.json", R"([["if", ["==","tag","a"], [["return","3"]]]])"));

    jfilter f;
    ASSERT_EQ(f.load("[[\"include\", \"" + self + "\"]]"), 0);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(f.run("1", "a"), -1);
        EXPECT_STREQ(f.result, "Recursive include");
    }

    jfilter g;
    ASSERT_EQ(g.load("[[\"include\", \"" + dir.path("none.json") + "\"], [\"include\", \"" + ret3 +
                     "\"], [\"return\", \"0\"]]"),
              0);
    EXPECT_EQ(g.run("1", "a"), 3);
    EXPECT_EQ(g.run("1", "b"), 0);
    /* kept after the first load: changing the file changes nothing */
    ASSERT_TRUE(dir.write("ret3.json", R"([["return","8"]])"));
    EXPECT_EQ(g.run("1", "a"), 3);
    EXPECT_STREQ(g.result, "");
}

/* A script with a value the engine cannot hold, or no JSON at all, is
 * refused whole and the loaded script stays. */
TEST(JsonScript, RefusedLoadsKeepTheLoadedScript)
{
    jfilter f;
    ASSERT_EQ(f.load(R"([["return","4"]])"), 0);
    for (const char *bad : {R"([["return","1"], ["if", ["==","tag",null], [["return","2"]]]])",
                            R"([["return","1"], ["return", 1.5]])", "[[\"return\"", ""}) {
        f.err[0] = 0;
        EXPECT_NE(f.load(bad), 0) << bad;
        EXPECT_NE(f.err[0], 0) << bad;
        EXPECT_EQ(f.run("1", "a"), 4) << bad;
    }
    tmp_dir dir;
    ASSERT_TRUE(dir.write("f.json", R"([["return","1"], ["return", null]])"));
    EXPECT_NE(qscript_load(f.qs, dir.path("f.json").c_str(), f.err), 0);
    EXPECT_NE(qscript_load(f.qs, dir.path("missing.json").c_str(), f.err), 0);
    ASSERT_TRUE(dir.write("g.json", R"([["return","6"]])"));
    EXPECT_EQ(qscript_load(f.qs, dir.path("g.json").c_str(), f.err), 0);
    EXPECT_EQ(f.run("1", "a"), 6);
}

/* The loaded script shown as indented JSON; the driver's table. */
TEST(JsonScript, SourceAndDriver)
{
    jfilter f;
    EXPECT_EQ(qscript_get_source(f.qs), nullptr);
    EXPECT_EQ(qscript_is_loaded(f.qs), 1);
    EXPECT_EQ(f.run("1", "a"), 0);
    ASSERT_EQ(f.load(R"([["return","1"]])"), 0);
    char *src = qscript_get_source(f.qs);
    ASSERT_NE(src, nullptr);
    EXPECT_STREQ(src, "{\n\t[\n\t\t\"return\",\n\t\t\"1\"\n\t]\n}\n");
    os_free(src);
    EXPECT_EQ(qscript_type_by_ext("f.JSON"), QSCRIPT_JSON);

    char err[QSCRIPT_ERR_SIZE];
    const char *names[] = {"level", "tag", NULL};
    EXPECT_EQ(qscript_check_once(QSCRIPT_JSON, 0, R"([["if", ["==","tag",""], [["return","1"]]]])",
                                 names, err),
              1);
}

/* Without an owner the variable callback supplies the values. */
TEST(JsonScript, ContextWithoutOwner)
{
    json_script_ctx ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.handle_var = [](json_script_ctx *, const char *name) -> const char * {
        return strcmp(name, "tag") == 0 ? "net" : nullptr;
    };
    ASSERT_EQ(json_script_init(&ctx), 0);
    EXPECT_EQ(json_script_run(&ctx), 0);
    ASSERT_EQ(json_script_load_string_doc(&ctx, R"([["case","tag",{"net":[["return","2"]]}]])"), 0);
    EXPECT_EQ(json_script_run(&ctx), 2);
    EXPECT_EQ(json_script_load_string_doc(&ctx, "[null]"), -1);
    EXPECT_EQ(json_script_run(&ctx), 2);
    json_script_free(&ctx);
}

/* The default command callback logs the name with its expanded arguments
 * inside one "cmd=[...]". */
TEST(JsonScript, DefaultCommandLogsNameAndArguments)
{
    struct {
        const char *script;
        const char *line;
    } cases[] = {
        {R"([["note", "host=%tag%", "tid=exp-tid"]])", "cmd=[note host=net tid=exp-tid]"},
        {R"([["note"]])", "cmd=[note]"},
    };
    for (auto &c : cases) {
        json_script_ctx ctx;
        memset(&ctx, 0, sizeof(ctx));
        ctx.handle_var = [](json_script_ctx *, const char *name) -> const char * {
            return strcmp(name, "tag") == 0 ? "net" : nullptr;
        };
        ASSERT_EQ(json_script_init(&ctx), 0);
        ASSERT_EQ(json_script_load_string_doc(&ctx, c.script), 0);
        log_capture cap;
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL_STR, (intptr_t) "dbg", 0);
        EXPECT_EQ(json_script_run(&ctx), 0);
        EXPECT_TRUE(log_capture::has(c.line)) << c.script;
        json_script_free(&ctx);
    }
}

}  // namespace
