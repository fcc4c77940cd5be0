// Tests of the qexpr rule text: the scanner's statements and exact error
// texts, value processing ($NAME expansion, quotes, escapes) and loading
// with its commands.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/qexpr/qparser.h"

namespace {

// Turns the formatter's result into a plain string. A refused text gives "<null>", so it can't be
// mistaken for a text without statements, which formats to an empty string.
std::string format(const char *text, std::string *err)
{
    // Starts empty so that a successful call has a defined error text to compare with "".
    char buf[QEXPR_ERR_SIZE] = "";
    char *out = qexpr_format_str(text, buf);
    *err = buf;
    if (out == NULL)
        return "<null>";
    // The text is copied first because the formatter hands over a heap string that the caller must
    // release with os_free.
    std::string s = out;
    os_free(out);
    return s;
}

// One table: a rule text gives its statements (as re-printed) or the exact
// error text.
TEST(qparser, StatementsAndErrors)
{
    log_capture quiet;  // escapes the decoder does not know are logged
    // These strings sit on the size limits. A name of 255 characters passes and the 256th is
    // refused at column 256. In long_value the prefix "v == " takes 5 columns, so the 256th x is
    // reported at column 5 + 256 = 261. The 64-character operator is refused with an empty opcode
    // text, while shorter unknown operators are quoted in the error.
    const std::string name256(256, 'a'), value256(256, 'x'), op64(64, '!');
    const std::string long_name = name256 + " == 1";
    const std::string long_value = "v == " + value256;
    const std::string long_op = "v " + op64 + " x";
    const std::string max_name = std::string(255, 'n') + " == 1";
    const std::string max_name_out = " " + std::string(255, 'n') + " == 1\n";
    // An error raised by a character gives line:column, the character and its hex code. In "tag
    // ==-1" the minus is the seventh character, hence 1:7 and 0x2d. Errors for an unknown operator
    // or a text that ends too early give column 0.
    struct {
        // Blanks matter around some operators: "tag==x" splits into name, operator and value, but
        // "tag!=x y" reads "!=x" as the operator and is refused.
        const char *text;
        // A plain rule is printed with a blank where "!" or "@" would stand, so a disabled plain
        // rule shows "~" and two blanks. Rule values get double quotes again if they hold a blank
        // or a tab, whichever quotes the input had. Command values are quoted even when they are
        // one word, as in @ rule_mode "and".
        const char *out;  // NULL: the text is refused with err
        // Line breaks count differently inside quotes. A quoted comment over two lines advances
        // the line number, so the 9 after 'x\ny' is at 3:1. A break inside a quoted value does
        // not: the 9 after "a\nb" is at 2:1, and an x on the same statement is at 1:16, with the
        // break counted as a column.
        const char *err;
    } cases[] = {
        // operators with and without blanks
        {"level>=4", " level >= 4\n", NULL},
        {"level >= 4", " level >= 4\n", NULL},
        {"level   >=    4 ", " level >= 4\n", NULL},
        {"tag==x", " tag == x\n", NULL},
        {"level<5", " level < 5\n", NULL},
        {"tag != x", " tag != x\n", NULL},
        {"tag!=x y", NULL, "1:0 opcode=[!=x] Unsupported"},
        {"tag!=x", NULL, "1:0 mode=7 Incomplete expression error"},
        {"level >=", NULL, "1:0 mode=7 Incomplete expression error"},
        {"level >= ", NULL, "1:0 mode=8 Incomplete expression error"},
        {"tag FIND x", NULL, "1:0 opcode=[FIND] Unsupported"},
        {"msg !find x", " msg !find x\n", NULL},
        {"tag == -1", " tag == -1\n", NULL},
        {"tag ==-1", NULL, "1:7 [--0x2d] syntax error=4"},
        {"tag x == 1", NULL, "1:0 opcode=[x] Unsupported"},
        {long_op.c_str(), NULL, "1:0 opcode=[] Unsupported"},
        // kinds
        {"!tag == x", "! tag == x\n", NULL},
        {"!  tag == x", "! tag == x\n", NULL},
        {"~ msg find x", "~  msg find x\n", NULL},
        {"~!tag == x", "~ ! tag == x\n", NULL},
        {"~ @rule_mode and", "~ @ rule_mode \"and\"\n", NULL},
        {"@rule_mode and", "@ rule_mode \"and\"\n", NULL},
        {"@rule_mode=and", "@ rule_mode \"and\"\n", NULL},
        {"@rule_mode = and", NULL, "1:14 [a-0x61] syntax error=6"},
        {"@include", NULL, "1:0 mode=5 Incomplete expression error"},
        {"@include\n", NULL, "1:9 [\n-0x a] syntax error=2"},
        // values: quotes, escapes, ends
        {"msg find \"a b;c\"", " msg find \"a b;c\"\n", NULL},
        {"msg find 'a\\tb'", " msg find a\\tb\n", NULL},
        {"msg find \"a\\tb\"", " msg find \"a\tb\"\n", NULL},
        {"msg find '  x'", " msg find x\n", NULL},
        {"msg find \"  x\"", " msg find \"  x\"\n", NULL},
        {"msg find \"\"", NULL, "1:0 mode=8 Incomplete expression error"},
        {"msg find \"abc", NULL, "1:0 mode=9 Incomplete expression error"},
        {"msg find \"a\\\"b\"", NULL, "1:14 [b-0x62] syntax error=6"},
        {"msg find \"it's\"", " msg find it's\n", NULL},
        {"msg find x # note", " msg find x\n", NULL},
        {"msg find x# note", " msg find x\n", NULL},
        {"a == 1;b == 2", " a == 1\n b == 2\n", NULL},
        {"a == 1 ; b == 2", " a == 1\n b == 2\n", NULL},
        {"a == 1\r\nb == 2\r\n", " a == 1\n b == 2\n", NULL},
        {"a == 1 x", NULL, "1:8 [x-0x78] syntax error=6"},
        {"tag glob 'web*|db?'", " tag glob web*|db?\n", NULL},
        {"tag == \n", NULL, "1:8 [\n-0x a] syntax error=5"},
        // comments
        {"# a; b == 1", " b == 1\n", NULL},
        {"# only a comment\n\n", "", NULL},
        {"'quoted\ncomment; a == 1' b == 2", " b == 2\n", NULL},
        {"'open comment", NULL, "1:0 mode=3 Incomplete expression error"},
        {"", "", NULL},
        // names
        {"a.b-c@d_1 == 2", " a.b-c@d_1 == 2\n", NULL},
        {"_x == 1", " _x == 1\n", NULL},
        {"level\t>= 4", NULL, "1:6 [\t-0x 9] syntax error=2"},
        {"le/vel == 4", NULL, "1:3 [/-0x2f] syntax error=2"},
        {"c ?= 3", NULL, "1:3 [?-0x3f] syntax error=3"},
        {max_name.c_str(), max_name_out.c_str(), NULL},
        {long_name.c_str(), NULL, "1:256 [a-0x61] syntax error=2"},
        {long_value.c_str(), NULL, "1:261 [x-0x78] syntax error=7"},
        // statement starts
        {"1", NULL, "1:1 [1-0x31] error: Var must start with letter or underscore"},
        {"a == b;;", NULL, "1:8 [;-0x3b] error: Var must start with letter or underscore"},
        {"! 9", NULL, "1:3 [9-0x39] error: Var must start with letter or underscore"},
        {"~ 1", NULL, "1:3 [1-0x31] error:  ban_cmd character cannot appear"},
        {"\xe9", NULL, "1:1 [\xe9-0xe9] error: Var must start with letter or underscore"},
        {"!", NULL, "1:0 mode=1 Incomplete expression error"},
        {"~", NULL, "1:0 mode=4 Incomplete expression error"},
        // lines and columns
        {"a == 1\nb == 2\n  c ?= 3", NULL, "3:5 [?-0x3f] syntax error=3"},
        {"'x\ny'\n9", NULL, "3:1 [9-0x39] error: Var must start with letter or underscore"},
        {"msg find \"a\nb\"\n9", NULL, "2:1 [9-0x39] error: Var must start with letter or underscore"},
        {"msg find \"a\nb\" x", NULL, "1:16 [x-0x78] syntax error=6"},
        {"a == 1\n\n!", NULL, "3:0 mode=1 Incomplete expression error"},
        {"a == 1\nb ==", NULL, "2:0 mode=7 Incomplete expression error"},
        {"a == 1\nb == \"x\ny", NULL, "2:0 mode=9 Incomplete expression error"},
    };
    // Runs both entry points on the same text, so the formatter and the bare syntax check can't
    // drift apart in what they accept.
    for (const auto &c : cases) {
        std::string err;
        std::string out = format(c.text, &err);
        if (c.out) {
            EXPECT_EQ(out, c.out) << "text: " << c.text << " err: " << err;
            EXPECT_EQ(err, "") << c.text;
        } else {
            // A refused text must give no partial output, even if earlier statements in it were
            // good.
            EXPECT_EQ(out, "<null>") << c.text;
            EXPECT_EQ(err, c.err) << "text: " << c.text;
        }
        // The syntax check alone agrees.
        char buf[QEXPR_ERR_SIZE];
        // Only the result code is compared here, as the message was already checked through the
        // formatter.
        EXPECT_EQ(qexpr_parse_str(c.text, buf), c.out ? 0 : -1) << c.text;
    }
}

// What the callback receives: names, codes, values and the expand flag.
TEST(qparser, CallbackArguments)
{
    // Collects one line per callback in the order enabled, name, code, value, expand, kind. The
    // order of the lines therefore also checks the order of the statements.
    std::string seen;
    // The lambda captures nothing, which lets it convert to the plain function pointer the parser
    // takes. Its state has to travel through arg.
    auto cb = [](void *arg, int enabled, const char *name, int code, const char *value, int expand,
                 int kind) -> int {
        std::string *s = (std::string *)arg;
        *s += std::to_string(enabled) + "|" + name + "|" + std::to_string(code) + "|" + value + "|" +
              std::to_string(expand) + "|" + std::to_string(kind) + "\n";
        // Zero lets the scan go on; any other result would end it, as the refuse callback below
        // shows.
        return 0;
    };
    char err[QEXPR_ERR_SIZE];
    ASSERT_EQ(qexpr_parse("a == 1\n!b find \"$X y\"\n~c match '$x'\n@include \"$F\"\nd >= x\n", cb, &seen, err), 0);
    // Names after $ arrive unexpanded; the flag tells the receiver whether to expand them. It is 1
    // for bare and double-quoted rule values and 0 for the single-quoted '$x'. It is also 0 for
    // the @include value, although that one has double quotes. The kind is 0 for a plain rule, 1
    // for "!" and 2 for "@", and "~" clears the enabled field.
    EXPECT_EQ(seen,
              "1|a|2|1|1|0\n"
              "1|b|14|$X y|1|1\n"
              "0|c|34|$x|0|0\n"
              "1|include|0|$F|0|2\n"
              "1|d|11|x|1|0\n");
    // A callback's refusal stops the scan with its own message.
    auto refuse = [](void *arg, int, const char *name, int, const char *, int, int) -> int {
        // Refuses only the name "bad", with the code the test put behind arg, so one callback
        // serves both refusal codes.
        return strcmp(name, "bad") == 0 ? *(int *)arg : 0;
    };
    int rc = -2;
    // The last line, "1", is a syntax error of its own. Getting the callback's code and message
    // instead shows that the scan stopped at "bad" and never reached it.
    EXPECT_EQ(qexpr_parse("ok == 1\nbad == 1\n1", refuse, &rc, err), -2);
    EXPECT_STREQ(err, "var [bad] does not exist");
    rc = -1;
    // The same refusal with -1 is reported as a failed allocation, so a callback must keep the two
    // codes apart.
    EXPECT_EQ(qexpr_parse("bad == 1", refuse, &rc, err), -1);
    EXPECT_STREQ(err, "expr malloc failed");
}

// The file variants must give the same statements and positions as the string variants, plus one
// error of their own for a file that can't be opened.
TEST(qparser, Files)
{
    tmp_dir dir;
    ASSERT_TRUE(dir.write("r.conf", "level>=4\n@rule_mode or\n"));
    ASSERT_TRUE(dir.write("bad.conf", "level\t>= 4\n"));
    char err[QEXPR_ERR_SIZE];
    EXPECT_EQ(qexpr_parse_file(dir.path("r.conf").c_str(), err), 0);
    EXPECT_EQ(qexpr_parse_file(dir.path("bad.conf").c_str(), err), -1);
    // The tab is the sixth character of the line, after the five letters of "level". It is refused
    // because only a blank may separate name and operator.
    EXPECT_STREQ(err, "1:6 [\t-0x 9] syntax error=2");
    EXPECT_EQ(qexpr_parse_file(dir.path("none.conf").c_str(), err), -1);
    EXPECT_STREQ(err, "file open failed");
    char *out = qexpr_format_file(dir.path("r.conf").c_str(), err);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, " level >= 4\n@ rule_mode \"or\"\n");
    os_free(out);
    EXPECT_EQ(qexpr_format_file(dir.path("none.conf").c_str(), err), nullptr);
    EXPECT_STREQ(err, "file open failed");
}

// A rule set with an owner filter declaring variables, for loading tests.
struct owned {
    // Copying an owned would copy this pointer and close the same filter twice, so helpers take it
    // by reference.
    qscript *qs;
    // Points into the filter's context and is valid only while qs is open; it is not released on
    // its own.
    qexpr *rules;
    owned()
    {
        qs = qscript_open(QSCRIPT_QEXPR);
        // Empty values are enough, as loading checks only that a name is declared. The cast on the
        // closing NULL matters: a variadic call does no conversion, and a bare NULL may be passed
        // as an integer.
        qscript_set_vars(qs, "tag", "", "msg", "", "level", "", (const char *)NULL);
        rules = (qexpr *)qscript_get_ctx(qs);
    }
    ~owned() { qscript_close(qs); }
    std::string dump()
    {
        // Gives the active rules and mode as one text, so that a single string comparison can show
        // whether a load changed anything.
        char *d = qexpr_dump_rules_str(rules);
        std::string s = d ? d : "<null>";
        os_free(d);
        return s;
    }
};

// The value of the single rule a text loads into a fresh rule set.
std::string loaded_value(owned &o, const char *text)
{
    char err[QEXPR_ERR_SIZE];
    if (qexpr_load_str(o.rules, text, err) != 0)
        return std::string("<err ") + err + ">";
    // Failures come back as marker texts in angle brackets, so a mismatch in the calling loop
    // shows what went wrong and not just a wrong value.
    if (o.rules->main == NULL || o.rules->main->n != 1)
        return "<count>";
    // The list holds untyped pointers, hence the cast. The value is returned as a string of its
    // own because the next load replaces the rule.
    return ((qexpr_rule *)o.rules->main->p[0])->value;
}

TEST(qparser, ValueExpansion)
{
    log_capture quiet;  // escapes the decoder does not know are logged
    owned o;
    // The dot is part of the macro name, so "$log.dbg" must look up all of "log.dbg" and not stop
    // at "log".
    qscript_set_macro(o.qs, "log.dbg", "7");
    // HOME is usually set in the environment too, which lets the "$HOME" case show that a macro
    // goes before an environment variable.
    qscript_set_macro(o.qs, "HOME", "macro-wins");
    setenv("QEXPR_TEST_ENV", "envval", 1);
    // Makes sure the name is unknown. It then expands to nothing, and as "-" ends the name,
    // "a$QEXPR_TEST_NONE-b" becomes "a-b".
    unsetenv("QEXPR_TEST_NONE");
    char today[16] = "", week[16] = "", mon[16] = "", year[16] = "";
    // The date names depend on the current day, so the expected texts are computed at run time and
    // not written into the table.
    os_date_range_start("today", today, sizeof(today));
    os_date_range_start("last_week", week, sizeof(week));
    os_date_range_start("last_mon", mon, sizeof(mon));
    os_date_range_start("last_year", year, sizeof(year));
    // Single quotes turn expansion off, and a $ at the end of a pattern stays as it is. In double
    // quotes, \x41 (hex) and \101 (octal) are both 65, the letter A, and an unknown escape such as
    // \q leaves the bare letter.
    struct {
        const char *text;
        std::string value;
    } cases[] = {
        {"msg == $today", today},
        {"msg == ${last_week}", week},
        {"msg == $last_mon", mon},
        {"msg == x$last_year/y", std::string("x") + year + "/y"},
        {"msg == $QEXPR_TEST_ENV", "envval"},
        {"msg == \"[${QEXPR_TEST_ENV}]\"", "[envval]"},
        {"msg == a$QEXPR_TEST_NONE-b", "a-b"},
        {"msg == $log.dbg", "7"},
        {"msg == $HOME", "macro-wins"},
        {"msg == '$QEXPR_TEST_ENV'", "$QEXPR_TEST_ENV"},
        {"msg match '^err[0-9]+$'", "^err[0-9]+$"},
        {"msg == \"a\\x41\\101\\n\"", "aAA\n"},
        {"msg == \"\\q\"", "q"},
    };
    // All cases use one rule set. loaded_value insists on exactly one rule, so this also shows
    // that each load replaces the rules of the one before.
    for (const auto &c : cases)
        EXPECT_EQ(loaded_value(o, c.text), c.value) << c.text;
    // The lookup itself.
    char *v = qexpr_macro_lookup("today", NULL);
    // Date names need no rule set, so the lookup works with NULL as its second argument. The
    // result is a heap string for the caller to free.
    EXPECT_STREQ(v, today);
    os_free(v);
    // The lookup itself reports an unknown name as null; only the expansion of a value turns that
    // into empty text.
    EXPECT_EQ(qexpr_macro_lookup("QEXPR_TEST_NONE", o.rules), nullptr);
    // The environment belongs to the whole process, so the name is removed before other tests run.
    unsetenv("QEXPR_TEST_ENV");
}

TEST(qparser, LoadErrorsKeepTheActiveRules)
{
    tmp_dir dir;
    ASSERT_TRUE(dir.write("inc.conf", "msg find inc\n"));
    // The path in this nested include need not exist: the load is refused for the second level
    // before the file matters.
    ASSERT_TRUE(dir.write("nested.conf", "msg find a\n@include /x.conf\n"));
    ASSERT_TRUE(dir.write("badinc.conf", "msg find a\nmsg <> b\n"));
    ASSERT_TRUE(dir.write("undecl.conf", "foo == 1\n"));
    setenv("QEXPR_TEST_DIR", dir.c_str(), 1);
    owned o;
    char err[QEXPR_ERR_SIZE];
    // The baseline uses mode "and", the opposite of what the failing texts below ask for.
    ASSERT_EQ(qexpr_load_str(o.rules, "@rule_mode and\ntag == a\n", err), 0);
    const std::string good = o.dump();
    const uint64_t crc = qexpr_crc(o.rules);
    EXPECT_EQ(good, "# rule_mode=and\n#main----------------------\n@ rule_mode and\n tag == a\n"
                    "#include-------------------\n#end-----------------------\n");
    const std::string missing = dir.path("none.conf");
    // Each text first asks for mode "or" and fails later. If a load applied commands directly to
    // the active set, the dump would show rule_mode=or, so the comparison with the baseline
    // catches a half-applied load.
    struct {
        std::string text;
        std::string err;
    } cases[] = {
        {"@rule_mode or\nfoo == 1", "var [foo] does not exist"},
        {"@rule_mode or\n~ foo == 1", "var [foo] does not exist"},
        {"@rule_mode or\ntag == a\n@rule_mode xor", "rule_mode = xor error, [or and]"},
        {"@rule_mode or\n@reload x", "unsupprot cmd [reload] error"},
        {"@rule_mode or\n@include " + missing, "include [" + missing + "][" + missing +
                                                    "] error: No such file or directory"},
        {"@rule_mode or\n@include $QEXPR_TEST_DIR/nested.conf", "Only one level of include is supported"},
        {"@rule_mode or\n@include ${QEXPR_TEST_DIR}/badinc.conf", "2:0 opcode=[<>] Unsupported"},
        {"@rule_mode or\n@include $QEXPR_TEST_DIR/undecl.conf", "var [foo] does not exist"},
        {"@rule_mode or\ntag == b\n1", "3:1 [1-0x31] error: Var must start with letter or underscore"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qexpr_load_str(o.rules, c.text.c_str(), err), -1) << c.text;
        EXPECT_EQ(std::string(err), c.err) << c.text;
        // Neither the rules nor the mode changed, and nothing is left pending.
        EXPECT_EQ(o.dump(), good) << c.text;
        // The checksum must stay the same as well, so a refused load does not look like a changed
        // rule set.
        EXPECT_EQ(qexpr_crc(o.rules), crc);
        EXPECT_EQ(o.rules->pend_main, nullptr);
        EXPECT_EQ(o.rules->pend_include, nullptr);
    }
    // A disabled command is kept but not run.
    ASSERT_EQ(qexpr_load_str(o.rules, "~ @rule_mode xor\n~ @include /none\ntag == b", err), 0);
    // Either command would be refused if it ran, "xor" as a mode and /none as a file. Being
    // disabled excuses commands only: a disabled rule on an undeclared name is still an error, as
    // the "~ foo == 1" case above shows.
    EXPECT_EQ(o.dump(), "# rule_mode=and\n#main----------------------\n~ @ rule_mode xor\n~ @ include /none\n"
                        " tag == b\n#include-------------------\n#end-----------------------\n");
    // Included rules go to the include list; the include's own mode command counts.
    ASSERT_TRUE(dir.write("mode.conf", "@rule_mode or\n!msg find 'x y'\n"));
    ASSERT_EQ(qexpr_load_str(o.rules, "@include $QEXPR_TEST_DIR/inc.conf\nlevel >= 3\n"
                                      "@include \"$QEXPR_TEST_DIR/mode.conf\"",
                             err),
              0)
        << err;
    // Command values are kept as written; the path is expanded when it is read.
    EXPECT_EQ(o.dump(), "# rule_mode=or\n#main----------------------\n@ include $QEXPR_TEST_DIR/inc.conf\n"
                        " level >= 3\n@ include $QEXPR_TEST_DIR/mode.conf\n"
                            "#include-------------------\n msg find inc\n@ rule_mode or\n! msg find \"x y\"\n"
                            "#end-----------------------\n");
    // Counts the entries of the main list: the two include commands and the level rule. The three
    // entries that came from the files are not counted.
    EXPECT_EQ(qexpr_main_rule_count(o.rules), 3);
    // An empty text loads no rules; the mode stays.
    ASSERT_EQ(qexpr_load_str(o.rules, "", err), 0);
    // The include section disappears from the dump with the old rules, while "or" remains from the
    // previous load.
    EXPECT_EQ(o.dump(), "# rule_mode=or\n#main----------------------\n#end-----------------------\n");
    EXPECT_EQ(qexpr_main_rule_count(o.rules), 0);
    unsetenv("QEXPR_TEST_DIR");
}

// Without a filter there are no declared variables to check against, so an undeclared name is no
// error here.
TEST(qparser, RuleSetWithoutOwnerAcceptsAnyName)
{
    qexpr *rules = qexpr_new(NULL);
    ASSERT_NE(rules, nullptr);
    char err[QEXPR_ERR_SIZE];
    EXPECT_EQ(qexpr_load_str(rules, "anything == 1\n@rule_mode and", err), 0);
    // The rule_mode command counts as an entry beside the rule.
    EXPECT_EQ(qexpr_main_rule_count(rules), 2);
    EXPECT_EQ(rules->mode, 1u);
    // No filter owns this rule set, so the test frees it directly and not through qscript_close.
    qexpr_free(rules);
}

TEST(qparser, RuleCopies)
{
    // A disabled, negated rule is used so that a copy which fell back to default fields would
    // show. The value "0x10" is also read as a number in hex: 1 * 16 + 0 = 16.
    qexpr_rule *r = qexpr_rule_new(0, "level", QEXPR_OP_GE, "0x10", QEXPR_KIND_NOT);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->num, 16u);
    mem_ptr list = {};
    mem_ptr_init(&list);
    mem_ptr_add(&list, r);
    mem_ptr *copy = qexpr_rules_dup(&list);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->n, 1u);
    qexpr_rule *c = (qexpr_rule *)copy->p[0];
    EXPECT_NE(c, r);
    // The strings must be duplicated too; a shared name would be freed once with the copy and
    // again with the original.
    EXPECT_NE(c->name, r->name);
    EXPECT_EQ(c->enabled, 0);
    EXPECT_STREQ(c->name, "level");
    EXPECT_EQ(c->code, (uint32_t)QEXPR_OP_GE);
    EXPECT_STREQ(c->value, "0x10");
    EXPECT_EQ(c->kind, (uint32_t)QEXPR_KIND_NOT);
    // Frees the copied list with its rules. The original r must survive this, as it is copied
    // again below.
    qexpr_rules_free(copy);
    EXPECT_EQ(qexpr_rules_dup(NULL), nullptr);
    qexpr_rules_free(NULL);
    // qexpr_rules_free owns the rules it holds.
    mem_ptr *owned_list = qexpr_rules_dup(&list);
    // Releases only the list's own storage, not the rule in it, which is why r and its strings are
    // freed by hand next.
    mem_ptr_exit(&list);
    os_free(r->name);
    os_free(r->value);
    os_free(r);
    // The originals are gone by now, so this works only if the second copy shares nothing with
    // them.
    qexpr_rules_free(owned_list);
}

}  // namespace
