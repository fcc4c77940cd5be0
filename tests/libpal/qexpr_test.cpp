// Tests of qexpr rule sets: the operators, the keep/drop verdict with
// negation and modes, dumps and copies, the filter objects' variables, and
// evaluation while another thread swaps rule sets.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/crc.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/qexpr/qscript.h"

namespace {

// Stores just the pointer, so the text must outlive the value. Callers pass literals, strings held
// in a map, or field pointers that live as long as the evaluation. The type argument lets one text
// be tried as both string types.
qexpr_value text_value(const char *s, uint32_t type = VAL_TYPE_STR)
{
    qexpr_value v = {};
    v.type = type;
    v.value.str = s;
    return v;
}

// The number goes in as given, even when the type is narrower than 64 bits. The cut to the type's
// width that the number cases rely on happens later, on the operand: 260 compared with a one-byte
// 4 becomes 260 - 256 = 4.
qexpr_value num_value(uint32_t type, uint64_t n)
{
    qexpr_value v = {};
    v.type = type;
    v.value.num = n;
    return v;
}

// Operator results on one value; icase adds 2 to the code as the
// evaluation does for texts.
TEST(qexpr, OperatorTable)
{
    log_capture quiet;
    const qexpr_value hello = text_value("Hello World");
    const qexpr_value hello2 = text_value("Hello World", VAL_TYPE_STR2);
    const qexpr_value u8 = num_value(VAL_TYPE_U8, 4);
    // Two different bytes make the byte order visible. findhex searches the number as it lies in
    // memory, low byte first, so "3412" is found and "1234" is not.
    const qexpr_value u16 = num_value(VAL_TYPE_U16, 0x1234);
    const qexpr_value u32 = num_value(VAL_TYPE_U32, 0xdeadbeef);
    // Eight is the value that "010" yields when read as octal, and the one left of "8abc" when
    // parsing stops at the first non-digit. Both operands must therefore equal it.
    const qexpr_value u32_8 = num_value(VAL_TYPE_U32, 8);
    // All bits set is the largest unsigned value. A signed comparison would see -1 and call it
    // less than 1, which the "<" case rules out.
    const qexpr_value u64 = num_value(VAL_TYPE_U64, ~(uint64_t)0);
    const qexpr_value other = num_value(VAL_TYPE_BYTE, 4);
    struct {
        const qexpr_value *value;
        const char *op;
        const char *operand;
        bool icase;
        int r;
    } cases[] = {
        {&hello, "findhex", "48656c", false, 1},
        {&hello, "findhex", "48??6c", false, 1},
        {&hello, "findhex", "ff", false, 0},
        {&hello, "findhex", "zz", false, 0},
        {&hello, "!findhex", "ff", false, 1},
        {&hello, "!findhex", "48656c", false, 0},
        {&hello, "==", "Hello World", false, 1},
        {&hello, "==", "hello world", false, 0},
        {&hello, "==", "hello world", true, 1},
        {&hello2, "==", "hello world", true, 1},
        {&hello, "!=", "x", false, 1},
        {&hello, "!=", "HELLO WORLD", true, 0},
        {&hello, "<", "a", false, 1},
        {&hello, "<", "a", true, 0},
        {&hello, ">", "A", false, 1},
        {&hello, ">", "hello", true, 1},
        {&hello, "<=", "Hello World", false, 1},
        {&hello, "<=", "HELLO WORLD", true, 1},
        {&hello, ">=", "Hello Xorld", false, 0},
        {&hello, ">=", "HELLO", true, 1},
        {&hello, "find", "lo W", false, 1},
        {&hello, "find", "LO w", false, 0},
        {&hello, "find", "LO w", true, 1},
        {&hello, "!find", "xyz", false, 1},
        {&hello, "!find", "WORLD", true, 0},
        {&hello, "gfind", "World", false, 1},
        {&hello, "gfind", "Wor", false, 0},
        {&hello, "gfind", "world", true, 1},
        {&hello, "!gfind", "Wor", false, 1},
        {&hello, "!gfind", "hello", true, 0},
        {&hello, "startswith", "Hell", false, 1},
        {&hello, "startswith", "hell", false, 0},
        {&hello, "startswith", "hell", true, 1},
        {&hello, "!startswith", "World", false, 1},
        {&hello, "!startswith", "HELLO", true, 0},
        {&hello, "endswith", "World", false, 1},
        {&hello, "endswith", "world", false, 0},
        {&hello, "endswith", "world", true, 1},
        {&hello, "!endswith", "World", false, 0},
        {&hello, "!endswith", "x", true, 1},
        {&hello, "glob", "Hel*", false, 1},
        {&hello, "glob", "x*|H*d", false, 1},
        {&hello, "glob", "H?llo*", false, 1},
        {&hello, "glob", "hel*", false, 0},
        {&hello, "glob", "hel*", true, 1},
        {&hello, "!glob", "x*", false, 1},
        {&hello, "!glob", "*WORLD", true, 0},
        {&hello, "match", "^Hel+o W", false, 1},
        {&hello, "match", "^hello", false, 0},
        {&hello, "match", "^hello", true, 1},
        {&hello, "match", "o (W|X)", false, 1},
        {&hello, "!match", "^x", false, 1},
        {&hello, "!match", "WORLD$", true, 0},
        {&hello, "match", "(", false, 0},  // a pattern that does not compile never matches
        {&hello, "!match", "(", false, 1},
        {&hello, "!match", "(", true, 1},
        // numbers: the operand cut to the variable's width
        {&u8, "==", "260", false, 1},
        {&u8, "==", "4", false, 1},
        {&u8, "!=", "4", false, 0},
        {&u8, "<", "5", false, 1},
        {&u8, ">", "0x3", false, 1},
        {&u8, "<=", "4", false, 1},
        {&u8, ">=", "5", false, 0},
        {&u8, "find", "4", false, 0},
        {&u8, "glob", "*", false, 0},
        {&u8, "==", "4", true, 0},  // case-free codes never match numbers
        {&u8, "findhex", "04", false, 1},
        {&u16, "findhex", "3412", false, 1},
        {&u16, "findhex", "1234", false, 0},
        {&u16, "findhex", "34?", false, 1},
        {&u16, "findhex", "34??", false, 0},  // one byte per '?'
        {&u16, "!findhex", "1234", false, 1},
        {&u16, "==", "0x11234", false, 1},
        {&u32, "findhex", "efbeadde", false, 1},
        {&u32, ">", "0xdeadbeee", false, 1},
        {&u32_8, "==", "010", false, 1},
        {&u32_8, "==", "8abc", false, 1},
        {&u64, "==", "0xffffffffffffffff", false, 1},
        {&u64, "<", "1", false, 0},
        {&other, "==", "4", false, 0},  // other types never match
    };
    // Each case is judged three times: once with the operand's text and number alone, then twice
    // with the rule attached, so a state the rule keeps between calls can't change the answer.
    for (const auto &c : cases) {
        int code = qexpr_opcode_get(c.op);
        ASSERT_GE(code, 0) << c.op;
        // The variable name "v" plays no part here, because qexpr_operate is handed the value
        // directly. The rule serves to turn the operand text into the text and number pair that
        // the next line borrows.
        qexpr_rule *rule = qexpr_rule_new(1, "v", (uint32_t)code, c.operand, 0);
        ASSERT_NE(rule, nullptr);
        // The operand points into the rule's own text, so it must not be used after the rule is
        // freed at the end of the loop body.
        qexpr_operand op = {rule->value, rule->num, NULL};
        // "==" is 2 and its case-free form 4; "find" is 14 and becomes 16. findhex has no such
        // form: 0 + 2 would be "==" and 1 + 2 would be "!=", so its cases must keep icase false.
        int shifted = code + (c.icase ? 2 : 0);
        EXPECT_EQ(qexpr_operate(c.value, &op, shifted), c.r) << c.op << " " << c.operand << " icase " << c.icase;
        // The rule's compiled regex gives the same answer, twice.
        op.rule = rule;
        EXPECT_EQ(qexpr_operate(c.value, &op, shifted), c.r) << c.op << " " << c.operand;
        EXPECT_EQ(qexpr_operate(c.value, &op, shifted), c.r) << c.op << " " << c.operand;
        // Rules are released through a list, so a one-element list is built for this rule. The
        // list and the rule both pass to qexpr_rules_free, and neither may be touched afterwards.
        mem_ptr *l = (mem_ptr *)os_zalloc(sizeof(mem_ptr));
        mem_ptr_init(l);
        mem_ptr_add(l, rule);
        qexpr_rules_free(l);  // frees the compiled forms with the rule
    }
    qexpr_operand op = {"x", 0, NULL};
    // The last named code is 35, "!match", and its case-free form is 37, which makes 38 the first
    // code past the range. The -1 below is what a failed name lookup returns. Both must give 0,
    // not read outside the table of operators.
    EXPECT_EQ(qexpr_operate(&hello, &op, 38), 0);
    EXPECT_EQ(qexpr_operate(&hello, &op, -1), 0);
    EXPECT_EQ(qexpr_operate(NULL, &op, 2), 0);
    // The borrowed text comparison.
    EXPECT_EQ(expr_operate_str("Test", "test", QEXPR_OP_EQ, 1, 0), 1);
    // The fourth argument asks for case-free comparison, the fifth for a trace line in the log.
    EXPECT_EQ(expr_operate_str("Test", "test", QEXPR_OP_EQ, 0, 0), 0);
    EXPECT_EQ(expr_operate_str("a b c", "B", QEXPR_OP_GFIND, 1, 0), 1);
    EXPECT_EQ(expr_operate_str("abc", "^A", QEXPR_OP_MATCH, 1, 0), 1);
    EXPECT_EQ(expr_operate_str("abc", "^A", QEXPR_OP_MATCH, 0, 0), 0);
    // 0x62 is 'b', so the bytes are found although the case flag is set. If the flag shifted this
    // code by 2 as it does for the others, the call would turn into "abc" == "62" and give 0.
    EXPECT_EQ(expr_operate_str("abc", "62", QEXPR_OP_FINDHEX, 1, 0), 1);
    {
        log_capture log;
        auto *ctx = log2_get_ctx(NULL);
        // The level belongs to the log context reached through NULL, which other tests use too, so
        // it is saved here and put back at the end of the block.
        int level = ctx->level;
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
        // "abc" contains "b", so "!find" gives 0. The trace is written at debug level, which is
        // why the level is raised first.
        EXPECT_EQ(expr_operate_str("abc", "b", QEXPR_OP_NFIND, 1, 1), 0);
        EXPECT_TRUE(log.has("[abc !find b]")) << log.text();
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, level, 0);
    }
}

TEST(qexpr, OperatorNames)
{
    // The two arrays run in parallel: the name at an index belongs to the code at the same index,
    // and the loop takes its length from the codes. A new operator needs an entry in both.
    const char *names[] = {"findhex", "!findhex", "==", "!=", "<", ">", "<=", ">=", "find", "!find",
                           "gfind", "!gfind", "startswith", "!startswith", "endswith", "!endswith",
                           "glob", "!glob", "match", "!match"};
    // From 2 on the codes come in groups of four, two named ones followed by their two case-free
    // forms: 2 and 3 are named, 4 and 5 are not. findhex and its negation take 0 and 1 and have no
    // case-free forms.
    const int codes[] = {0, 1, 2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 22, 23, 26, 27, 30, 31, 34, 35};
    for (size_t i = 0; i < sizeof(codes) / sizeof(codes[0]); i++) {
        EXPECT_EQ(qexpr_opcode_get(names[i]), codes[i]);
        EXPECT_STREQ(qexpr_opcode_name(codes[i]), names[i]);
    }
    // The lookup is exact: swapped characters, upper case, an empty name and NULL all give -1,
    // which callers can tell from findhex, whose code is 0.
    EXPECT_EQ(qexpr_opcode_get("=<"), -1);
    EXPECT_EQ(qexpr_opcode_get("FIND"), -1);
    EXPECT_EQ(qexpr_opcode_get(""), -1);
    EXPECT_EQ(qexpr_opcode_get(NULL), -1);
    // Code 4 is the case-free form of "==", yet it has no name of its own, so it is printed like
    // an unknown code.
    EXPECT_STREQ(qexpr_opcode_name(4), "unkown(4)");
    // The subtraction spells the smallest int, which can't be written as one int literal. The text
    // is cut to 15 characters plus the terminator: seven up to the bracket, then eight of the
    // number.
    EXPECT_STREQ(qexpr_opcode_name(-2147483647 - 1), "unkown(-2147483");  // 16-byte buffer
}

// Variables handed to the evaluation by a callback.
struct vars {
    // Text values in this map point into the strings held by texts, so copying a vars object would
    // leave the copy pointing at the original's strings.
    std::map<std::string, qexpr_value> values;
    // Owns the text behind the values. A map doesn't move its elements when others are added, so
    // setting one variable leaves the pointers of the others valid.
    std::map<std::string, std::string> texts;
    void set(const char *name, const char *text)
    {
        texts[name] = text;
        // The pointer is taken again after each assignment, because assigning a longer text may
        // move the string's buffer.
        values[name] = text_value(texts[name].c_str());
    }
    // Numbers are one byte wide here, so a rule such as "level == 260" holds for level 4.
    void set(const char *name, uint64_t n) { values[name] = num_value(VAL_TYPE_U8, n); }
    // Static so that it can be passed as a plain function pointer; the object arrives through arg.
    // An unknown name returns -1 and leaves out untouched, which the evaluation takes as a reason
    // to skip the rule.
    static int proc(const char *name, qexpr_value *out, void *arg)
    {
        auto *v = (vars *)arg;
        auto it = v->values.find(name);
        if (it == v->values.end())
            return -1;
        *out = it->second;
        return 0;
    }
};

// The verdict of one rule text for records (tag, level): 0 keep, 1 drop.
TEST(qexpr, VerdictTable)
{
    log_capture quiet;
    // In mode "or" a negated rule that hits drops, while one that misses merely sets the verdict
    // to keep and goes on. With tag z, "!tag == x" then "tag == y" ends on the second rule's miss
    // and drops; in the reverse order the last verdict is the negated miss, and the record is
    // kept.
    struct {
        const char *rules;
        const char *tag;
        int level;
        int drop;
    } cases[] = {
        // nothing to evaluate keeps
        {"", "a", 1, 0},
        {"@rule_mode and", "a", 1, 0},
        {"~ tag == a", "c", 1, 0},
        {"nosuch == 1", "c", 1, 0},
        // mode "or": a match keeps at once, else the last verdict
        {"tag == a\ntag == b", "a", 1, 0},
        {"tag == a\ntag == b", "b", 1, 0},
        {"tag == a\ntag == b", "c", 1, 1},
        {"tag == a\ntag == b", "B", 1, 0},
        {"tag == a\nnosuch == 1", "c", 1, 1},
        {"~ tag == a\ntag == b", "a", 1, 1},
        {"!tag == test", "test", 1, 1},
        {"!tag == test", "TEST", 1, 1},
        {"!tag == test", "x", 1, 0},
        {"!tag == x\ntag == y", "z", 1, 1},
        {"tag == y\n!tag == x", "z", 1, 0},
        {"!tag == x\ntag == y", "x", 1, 1},
        {"tag == TEST", "test", 1, 0},
        {"level find 4", "a", 4, 1},
        {"level == 260", "a", 4, 0},
        {"level > 3\ntag == x", "a", 2, 1},
        // mode "and": a miss drops at once (a negated miss keeps at once)
        {"@rule_mode and\nlevel >= 3\n!tag == test", "x", 2, 1},
        {"@rule_mode and\nlevel >= 3\n!tag == test", "test", 4, 1},
        {"@rule_mode and\nlevel >= 3\n!tag == test", "x", 4, 0},
        {"@rule_mode and\ntag == a\nlevel == 4", "a", 4, 0},
        {"@rule_mode and\ntag == a\nlevel == 4", "a", 5, 1},
        {"@rule_mode and\n!tag == x\nlevel == 99", "y", 4, 0},
        {"@rule_mode and\n!tag == x", "x", 4, 1},
        {"@rule_mode and\nnosuch == 1\ntag == a", "a", 1, 0},
        {"@rule_mode=and\n~ level == 1\ntag == a", "a", 4, 0},
    };
    vars v;
    qexpr *rules = qexpr_new(NULL);
    ASSERT_NE(rules, nullptr);
    char err[QEXPR_ERR_SIZE];
    for (const auto &c : cases) {
        // One rule set serves all cases, so the mode is put back each time. Otherwise a text
        // without @rule_mode could be judged under the mode an earlier case had set.
        qexpr_set_rule_mode(rules, QEXPR_MODE_OR);
        ASSERT_EQ(qexpr_load_str(rules, c.rules, err), 0) << c.rules << ": " << err;
        v.set("tag", c.tag);
        v.set("level", (uint64_t)c.level);
        EXPECT_EQ(qexpr_filter_drop(rules, vars::proc, &v), c.drop)
            << c.rules << " | tag=" << c.tag << " level=" << c.level;
    }
    // Included rules are evaluated after the main ones.
    tmp_dir dir;
    ASSERT_TRUE(dir.write("inc.conf", "tag == b\n"));
    std::string text = "@rule_mode or\ntag == a\n@include " + dir.path("inc.conf");
    ASSERT_EQ(qexpr_load_str(rules, text.c_str(), err), 0) << err;
    // Tag b is matched by no rule of the main text, so a keep proves that the included rule took
    // part. Tag c matches neither and drops.
    v.set("tag", "b");
    EXPECT_EQ(qexpr_filter_drop(rules, vars::proc, &v), 0);
    v.set("tag", "c");
    EXPECT_EQ(qexpr_filter_drop(rules, vars::proc, &v), 1);

    // Without includes: a text naming one is refused whole and the rules in
    // force stay; a disabled include is only kept.
    qexpr_set_no_include(rules, 1);
    // The first text puts a good rule before the include, to show that nothing of a refused text
    // is applied. /dev/zero has no end, so a load that did open it would not finish reading.
    for (const char *bad : {"tag == z\n@include /dev/zero\n", "@include \"a b\"\n"}) {
        EXPECT_EQ(qexpr_load_str(rules, bad, err), -1) << bad;
        EXPECT_NE(strstr(err, "] is not allowed"), nullptr) << err;
        v.set("tag", "b");
        // Tag b is still kept by the rule that came in through the earlier include, so the
        // included rules have survived the refusal as well.
        EXPECT_EQ(qexpr_filter_drop(rules, vars::proc, &v), 0);
        v.set("tag", "z");
        // Had "tag == z" from the first text slipped in, this record would be kept.
        EXPECT_EQ(qexpr_filter_drop(rules, vars::proc, &v), 1);
    }
    EXPECT_EQ(qexpr_load_str(rules, "tag == z\n~ @include /dev/zero\n", err), 0) << err;
    // The tag is still z from the loop above, and the newly loaded rule keeps it.
    EXPECT_EQ(qexpr_filter_drop(rules, vars::proc, &v), 0);
    qexpr_set_no_include(rules, 0);
    ASSERT_EQ(qexpr_load_str(rules, text.c_str(), err), 0) << err;
    qexpr_free(rules);
}

TEST(qexpr, VariableSources)
{
    qexpr *bare = qexpr_new(NULL);
    char err[QEXPR_ERR_SIZE];
    ASSERT_EQ(qexpr_load_str(bare, "tag == a\ntag == b", err), 0);
    // A failing callback skips the rule with a log line.
    {
        log_capture log;
        vars none;
        // The empty vars object makes the callback return -1 for tag, so both rules are skipped.
        // With no rule evaluated the record is kept, although no tag matched.
        EXPECT_EQ(qexpr_filter_drop(bare, vars::proc, &none), 0);
        EXPECT_TRUE(log.has("var_proc get_arg1 [tag] failed")) << log.text();
    }
    // Neither callback nor owner: nothing can be read, the record is kept.
    EXPECT_EQ(qexpr_filter_drop(bare, NULL, NULL), 0);
    qexpr_free(bare);

    // The owner's typed variable wins over its string variable of the same name.
    qscript *qs = qscript_open(QSCRIPT_QEXPR);
    ASSERT_NE(qs, nullptr);
    // Sixteen bits are needed for 300; in one byte it would be cut to 44. The filter is given this
    // variable's address, so it must stay alive while the filter runs.
    qexpr_value level = num_value(VAL_TYPE_U16, 300);
    qscript_set_var(qs, "level", &level);
    qscript_set_var(qs, NULL, NULL);
    // The list of name and text pairs has no count and ends at the null pointer. The cast matters
    // because a bare NULL passed through variable arguments may be an integer of another size. The
    // text "1" given for level must lose to the typed 300.
    qscript_set_vars(qs, "level", "1", "tag", "test", (const char *)NULL);
    ASSERT_EQ(qscript_load_str(qs, "level == 300", err), 0);
    EXPECT_EQ(qscript_run(qs, err), 0);
    level.value.num = 301;  // updated in place, read at the next run
    EXPECT_EQ(qscript_run(qs, err), 1);
    // Case-free by default; the owner's flag turns it off.
    ASSERT_EQ(qscript_load_str(qs, "tag == TEST", err), 0);
    EXPECT_EQ(qscript_run(qs, err), 0);
    qscript_set_ignore_case(qs, 0);
    // The rules are not loaded again between the two runs, so the case setting takes effect at
    // evaluation and is not fixed at load.
    EXPECT_EQ(qscript_run(qs, err), 1);
    qscript_set_ignore_case(qs, 1);
    // The debug flag traces each evaluated rule.
    {
        log_capture log;
        auto *ctx = log2_get_ctx(NULL);
        int saved = ctx->level;
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
        qscript_set_debug(qs, 1);
        ASSERT_EQ(qscript_load_str(qs, "!tag == x\nlevel >= 0x100", err), 0);
        EXPECT_EQ(qscript_run(qs, err), 0);
        // The traced number is the bare comparison, before the negation is applied: test == x
        // gives 0, which for a negated rule is no reason to drop. The next rule compares 301 with
        // 0x100, or 256, gives 1 and keeps the record.
        EXPECT_TRUE(log.has("[ ! tag(test) == x ] = 0")) << log.text();
        EXPECT_TRUE(log.has("[  level(301) >= 0x100 ] = 1")) << log.text();
        qscript_set_debug(qs, 0);
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, saved, 0);
    }
    // A callback on the filter replaces its maps.
    vars v;
    v.set("tag", "x");
    // The cast selects the number overload. A bare 0 also converts to a null text pointer, and the
    // call would be ambiguous.
    v.set("level", (uint64_t)0);
    qscript_set_var_proc(qs, vars::proc, &v);
    // The rules are those loaded in the debug block. The callback's tag x hits the negated rule
    // and drops the record; with the filter's own variables, test and 301, the result would be 0.
    EXPECT_EQ(qscript_run(qs, err), 1);
    qscript_close(qs);
}

// The daemon's eight text variables, with the sample rule files operators write.
TEST(qexpr, DaemonFilterFiles)
{
    // The null at the end stops the slot loop below and marks the end of the list when it is
    // passed to qscript_check_once, which gets no count.
    static const char *const names[] = {"wip", "sid", "hostname", "app_ver", "log_time", "tid_name", "func", "msg",
                                        NULL};
    struct {
        const char *rules;
        const char *hostname;
        const char *msg;
        int drop;
    } cases[] = {
        {"msg find timeout", "h", "Connection TIMEOUT after 3 s", 0},
        {"msg find timeout", "h", "ok", 1},
        {"!msg find heartbeat", "h", "heartbeat ok", 1},
        {"!msg find heartbeat", "h", "login", 0},
        {"@rule_mode and\nhostname == web1\n!msg find heartbeat", "web1", "x", 0},
        {"@rule_mode and\nhostname == web1\n!msg find heartbeat", "WEB1", "x", 0},
        {"@rule_mode and\nhostname == web1\n!msg find heartbeat", "web2", "x", 1},
        {"@rule_mode and\nhostname == web1\n!msg find heartbeat", "web1", "Heartbeat", 1},
        {"!msg find debug\nhostname == web1", "web1", "info", 0},
        {"!msg find debug\nhostname == web1", "web1", "DEBUG x", 1},
        {"!msg find debug\nhostname == web1", "web2", "info", 1},
        {"~ msg find x", "h", "y", 0},
        {"hostname glob 'web*|db?'", "web12", "", 0},
        {"hostname glob 'web*|db?'", "db1", "", 0},
        {"hostname glob 'web*|db?'", "dbxx", "", 1},
        {"msg match '^err[0-9]+$'", "h", "err12", 0},
        {"msg match '^err[0-9]+$'", "h", "ERR12", 0},
        {"msg match '^err[0-9]+$'", "h", "err12x", 1},
        {"@rule_mode and\nwip == 10.0.0.1\nsid == 7\napp_ver startswith 1.2\nlog_time >= 2024-06\n"
         "tid_name == main\nfunc endswith _init\nhostname == h",
         "h", "", 0},
        {"@rule_mode and\nwip == 10.0.0.1\nsid == 7\napp_ver startswith 1.3", "h", "", 1},
    };
    tmp_dir dir;
    for (const auto &c : cases) {
        ASSERT_TRUE(dir.write("qfilt.conf", c.rules));
        // As string variables...
        qscript *qs = qscript_open(qscript_type_by_ext("qfilt.conf"));
        ASSERT_NE(qs, nullptr);
        // The order must match names, since the typed slots pair the two by index. The log time is
        // compared as text: "2024-06-12 10:00:00" begins with "2024-06" and is longer, so it sorts
        // after it and ">=" holds.
        const char *fields[8] = {"10.0.0.1", "7", c.hostname, "1.2.8.6", "2024-06-12 10:00:00", "main",
                                 "db_init", c.msg};
        qscript_set_vars(qs, "wip", fields[0], "sid", fields[1], "hostname", fields[2], "app_ver", fields[3],
                         "log_time", fields[4], "tid_name", fields[5], "func", fields[6], "msg", fields[7],
                         (const char *)NULL);
        char err[QSCRIPT_ERR_SIZE] = "";
        ASSERT_EQ(qscript_load(qs, dir.path("qfilt.conf").c_str(), err), 0) << c.rules << ": " << err;
        EXPECT_EQ(qscript_is_loaded(qs), 1);
        EXPECT_EQ(qscript_run(qs, err), c.drop) << c.rules << " | " << c.hostname << " | " << c.msg;
        qscript_close(qs);
        // ...and as typed text slots pointed at the record's fields.
        qs = qscript_open(QSCRIPT_QEXPR);
        qexpr_value slots[8];
        for (int i = 0; names[i]; i++) {
            // Slots are declared with empty text before the load and get the real fields after it.
            // A correct verdict therefore proves that values are read at the run, so a caller can
            // load once and repoint the slots for each record.
            slots[i] = text_value("");
            qscript_set_var(qs, names[i], &slots[i]);
        }
        qscript_set_var(qs, NULL, NULL);
        ASSERT_EQ(qscript_load(qs, dir.path("qfilt.conf").c_str(), err), 0) << err;
        for (int i = 0; i < 8; i++)
            slots[i].value.str = fields[i];
        EXPECT_EQ(qscript_run(qs, err), c.drop) << c.rules << " (typed)";
        qscript_close(qs);
    }
    // Rejected at load: undeclared names and bad statements.
    char err[QSCRIPT_ERR_SIZE];
    const char *const *n = names;
    // The check returns -1 for a text it refuses and otherwise the verdict of one run, so 0 and 1
    // both mean that the text was accepted.
    EXPECT_EQ(qscript_check_once(QSCRIPT_QEXPR, 0, "tag == x", n, err), -1);
    EXPECT_STREQ(err, "var [tag] does not exist");
    EXPECT_EQ(qscript_check_once(QSCRIPT_QEXPR, 0, "1x == y", n, err), -1);
    // The message gives line and column, both counted from 1, then the offending character and its
    // hex code.
    EXPECT_STREQ(err, "1:1 [1-0x31] error: Var must start with letter or underscore");
    // Declared names compare against "".
    EXPECT_EQ(qscript_check_once(QSCRIPT_QEXPR, 0, "msg find x", n, err), 1);
    EXPECT_EQ(qscript_check_once(QSCRIPT_QEXPR, 0, "!msg find x", n, err), 0);
    // A missing rule file is a filter without rules.
    qscript *qs = qscript_open(QSCRIPT_QEXPR);
    qscript_set_vars(qs, "msg", "x", (const char *)NULL);
    EXPECT_EQ(qscript_load(qs, dir.path("none.conf").c_str(), err), 0);
    // The load itself succeeds, so a caller that must know whether a file was found has to ask
    // here.
    EXPECT_EQ(qscript_is_loaded(qs), 0);
    EXPECT_EQ(qscript_run(qs, err), 0);
    // A file with a syntax error is refused and keeps the rules in force.
    ASSERT_EQ(qscript_load_str(qs, "msg == y", err), 0);
    ASSERT_TRUE(dir.write("bad.conf", "msg == x\nmsg\t== x\n"));
    EXPECT_EQ(qscript_load(qs, dir.path("bad.conf").c_str(), err), -1);
    EXPECT_STREQ(err, "2:4 [\t-0x 9] syntax error=2");
    // msg is still "x", so the earlier rule "msg == y" drops it. If the good first line of the bad
    // file had been applied, the result would be 0.
    EXPECT_EQ(qscript_run(qs, err), 1);
    char *src = qscript_get_source(qs);
    EXPECT_STREQ(src, "# rule_mode=or\n#main----------------------\n msg == y\n#include-------------------\n"
                      "#end-----------------------\n");
    os_free(src);
    qscript_close(qs);
}

// Takes ownership of the text: it is copied into a string and released with os_free, so dumps can
// be compared inline without leaking. A null pointer turns into a visible marker.
std::string take(char *text)
{
    std::string s = text ? text : "<null>";
    os_free(text);
    return s;
}

TEST(qexpr, DumpWalkCopyAndAdd)
{
    qexpr *a = qexpr_new(NULL);
    qexpr *b = qexpr_new(NULL);
    char err[QEXPR_ERR_SIZE];
    EXPECT_EQ(take(qexpr_dump_rules_str(a)),
              "# rule_mode=or\n#main----------------------\n#end-----------------------\n");
    // The checksum is taken over the full dump text with a start value of 0, so two rule sets that
    // dump alike have the same checksum.
    EXPECT_EQ(qexpr_crc(a), hash_crc64("# rule_mode=or\n#main----------------------\n#end-----------------------\n",
                                       strlen("# rule_mode=or\n#main----------------------\n"
                                              "#end-----------------------\n"),
                                       0));
    // This text mixes missing spaces, disabled statements, a quoted space and a quoted tab, so the
    // dump has to normalise them. The disabled include is kept but no file is read. The mode
    // command comes last and still shows in the dump's first line.
    ASSERT_EQ(qexpr_load_str(a, "level>=4\n~ !tag == x\n~ @include \"p q\"\nmsg find \"a\tb\"\n@rule_mode and", err),
              0)
        << err;
    const std::string dump = "# rule_mode=and\n#main----------------------\n level >= 4\n~ ! tag == x\n"
                             "~ @ include 'p q'\n msg find \"a\tb\"\n@ rule_mode and\n";
    // The main dump leaves out the include section, which the full dump prints after a load even
    // when it is empty. The checksum follows the full one.
    EXPECT_EQ(take(qexpr_dump_main_rules(a)), dump + "#end-----------------------\n");
    EXPECT_EQ(take(qexpr_dump_rules_str(a)), dump + "#include-------------------\n#end-----------------------\n");
    const std::string full = dump + "#include-------------------\n#end-----------------------\n";
    EXPECT_EQ(qexpr_crc(a), hash_crc64(full.c_str(), full.size(), 0));
    {
        log_capture log;
        EXPECT_EQ(qexpr_dump(NULL, 1), nullptr);
        EXPECT_TRUE(log.has("expr[h!=NULL]: assert failed"));
    }
    EXPECT_EQ(qexpr_crc(NULL), 0u);

    std::string walked;
    // The lambda captures nothing so that it converts to a plain function pointer; the string it
    // appends to travels through the last argument.
    qexpr_walk(
        a,
        [](int enabled, int is_cmd, const char *name, int code, const char *value, int kind, void *arg) -> int {
            *(std::string *)arg += std::to_string(enabled) + std::to_string(is_cmd) + " " + name + " " +
                                   std::to_string(code) + " " + value + " " + std::to_string(kind) + "\n";
            return 0;
        },
        &walked);
    // Each row holds enabled, command flag, name, operator code, value and kind. "10 level 11 4 0"
    // is an enabled rule with code 11, ">=", and value 4. Commands have no operator and show code
    // 0, which must not be taken for findhex.
    EXPECT_EQ(walked, "10 level 11 4 0\n00 tag 2 x 1\n01 include 0 p q 0\n10 msg 14 a\tb 0\n11 rule_mode 0 and 0\n");

    // Copies are deep and carry the mode.
    EXPECT_EQ(qexpr_copy_rules(b, a), 0);
    // The mode is part of the dump, so equal checksums cover it too.
    EXPECT_EQ(qexpr_crc(b), qexpr_crc(a));
    ASSERT_EQ(qexpr_load_str(a, "x == 1", err), 0);
    // Loading new rules into the source must not show in the copy.
    EXPECT_EQ(take(qexpr_dump_main_rules(b)), dump + "#end-----------------------\n");
    EXPECT_EQ(qexpr_copy_rules(b, b), 0);
    EXPECT_EQ(qexpr_copy_rules(NULL, a), -1);

    // Rules added from outside a text wait for the next load.
    {
        log_capture log;
        EXPECT_EQ(qexpr_add_rules(b, 1, "tag", "=~", "x", 0), -1);
        EXPECT_TRUE(log.has("opcode=[=~] Unsupported")) << log.text();
    }
    setenv("QEXPR_TEST_ADD", "v", 1);
    EXPECT_EQ(qexpr_add_rules(b, 1, "tag", "find", "$QEXPR_TEST_ADD", QEXPR_KIND_NOT), 0);
    // For a command the operator isn't looked up: "ignored" is no known operator, yet the call
    // succeeds. The value isn't expanded either, as the load error below shows by quoting the
    // variable's name.
    EXPECT_EQ(qexpr_add_rules(b, 1, "rule_mode", "ignored", "$QEXPR_TEST_ADD", QEXPR_KIND_CMD), 0);
    // The five are those copied from the other set; the two waiting ones aren't counted until a
    // load takes them in.
    EXPECT_EQ(qexpr_main_rule_count(b), 5);
    EXPECT_EQ(qexpr_load_str(b, "", err), -1);  // the added command runs with the load
    EXPECT_STREQ(err, "rule_mode = $QEXPR_TEST_ADD error, [or and]");
    EXPECT_EQ(qexpr_main_rule_count(b), 5);
    // The failed load has discarded the waiting rules, so both are added again. The dump after the
    // next load lists each of them once, not twice.
    EXPECT_EQ(qexpr_add_rules(b, 1, "tag", "find", "$QEXPR_TEST_ADD", QEXPR_KIND_NOT), 0);
    EXPECT_EQ(qexpr_add_rules(b, 1, "rule_mode", NULL, "or", QEXPR_KIND_CMD), 0);
    ASSERT_EQ(qexpr_load_str(b, "", err), 0);
    // In a rule, unlike in a command, the variable has been replaced by its value v.
    EXPECT_EQ(take(qexpr_dump_main_rules(b)), "# rule_mode=or\n#main----------------------\n! tag find v\n"
                                              "@ rule_mode or\n#end-----------------------\n");
    EXPECT_EQ(qexpr_add_rules(b, 1, "tag", "==", "y", 0), 0);
    qexpr_load_reset(b);
    ASSERT_EQ(qexpr_load_str(b, "", err), 0);
    // The reset threw away the waiting rule, so loading an empty text leaves no rules at all.
    EXPECT_EQ(qexpr_main_rule_count(b), 0);
    unsetenv("QEXPR_TEST_ADD");
    qexpr_free(a);
    qexpr_free(b);
}

// One thread reloads while others evaluate, dump and count: every reader
// sees one complete rule set, old or new, with its own mode.
TEST(qexpr, EvaluationDuringSwap)
{
    log_capture quiet;
    // Both texts hold one command and three rules. The equal count of four lets a reader recognise
    // a half-built set without knowing which of the two is in force.
    const char *texts[2] = {
        "@rule_mode and\ntag match '^a+$'\n!tag find zzz\nlevel == 1",
        "@rule_mode or\n!tag glob 'a*'\ntag startswith b\nlevel == 2\n",
    };
    qexpr *rules = qexpr_new(NULL);
    ASSERT_NE(rules, nullptr);
    char err[QEXPR_ERR_SIZE];
    std::string dumps[2];
    uint64_t crcs[2];
    // Each text is loaded once before any thread starts, to record the dump and checksum that the
    // readers will accept.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(qexpr_load_str(rules, texts[i], err), 0) << err;
        dumps[i] = take(qexpr_dump_rules_str(rules));
        crcs[i] = qexpr_crc(rules);
    }
    // For tag "aaa" and level 1, set 0 keeps and set 1 drops.
    std::atomic<bool> stop{false};
    // The threads count failures here, and the total is checked once after they have all ended.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        // The index is captured by value because the loop goes on changing it; the rest is shared
        // by reference and must live until the threads are joined.
        readers.emplace_back([&, t] {
            vars v;
            v.set("tag", "aaa");
            v.set("level", (uint64_t)1);
            int seen = 0;
            // Each reader makes at least 50 rounds, even if the writer finishes before the thread
            // gets going.
            while (!stop.load() || seen < 50) {
                // Either verdict is right, since either set may be in force at this moment; what
                // is ruled out is an error code.
                int r = qexpr_filter_drop(rules, vars::proc, &v);
                if (r != 0 && r != 1)
                    bad++;
                if (t == 0) {
                    std::string d = take(qexpr_dump_rules_str(rules));
                    if (d != dumps[0] && d != dumps[1])
                        bad++;
                    // A swap may fall between the dump and this call, so the checksum is compared
                    // with both known values and not with the dump just taken.
                    uint64_t c = qexpr_crc(rules);
                    if (c != crcs[0] && c != crcs[1])
                        bad++;
                }
                int n = qexpr_main_rule_count(rules);
                if (n != 4)
                    bad++;
                seen++;
            }
        });
    }
    // Each round loads a good text and then a broken one. The last index is 299, which is odd, so
    // texts[1] is left in force.
    for (int i = 0; i < 300; i++) {
        char e[QEXPR_ERR_SIZE];
        if (qexpr_load_str(rules, texts[i % 2], e) != 0)
            bad++;
        // The first two lines are valid and the third is not. If they leaked into the live set,
        // readers would see a count other than four.
        if (qexpr_load_str(rules, "@rule_mode or\nlevel == 3\n1", e) != -1)  // refused, nothing changes
            bad++;
    }
    // Must come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    vars v;
    v.set("tag", "aaa");
    v.set("level", (uint64_t)1);
    EXPECT_EQ(qexpr_filter_drop(rules, vars::proc, &v), 1);  // texts[1] was loaded last
    // Freed after the joins, when no reader can still be using the rule set.
    qexpr_free(rules);
}

}  // namespace
