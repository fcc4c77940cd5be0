/* qexpr: rule sets, operators and the keep/drop decision (see qexpr.h).
 *
 * The active lists are only replaced whole, under the mutex, by
 * qexpr_swap_pending; everything that reads them (evaluation, dump, walk,
 * count, copy) holds the same mutex, so a reader sees either the old
 * complete set or the new one. */
#include "libpal/qexpr/qexpr.h"

#include <inttypes.h>
#include <regex.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file3.h"
#include "libpal/regex/regex_ex.h"
#include "libpal/string/mem_find.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_wildcard.h"

// Keeps or drops a record by running it through an ordered list of rules, and manages how those
// lists are built, replaced and freed. A load fills the pending lists, then qexpr_swap_pending
// publishes them; qexpr_copy_rules publishes duplicates of another set's lists in a similar way.
// For a decision, qexpr_filter_drop takes the main list and then the included one, fetches each
// rule's variable, adjusts the operator code for case and passes both to qexpr_operate, which
// splits into text and number comparison. qexpr_crc hashes the dump text, so a change to the dump
// format changes the checksum too.
#define TAG "pal"

/* ---- operators ---- */

static const struct {
    // Case-free codes (base code + 2, such as 4 for "==") have no entry, so they can't be looked
    // up by name and print as unknown. Callers resolve the base code and add 2 themselves.
    int code;
    const char *name;
} qexpr_ops[] = {
    {QEXPR_OP_FINDHEX, "findhex"},       {QEXPR_OP_NFINDHEX, "!findhex"},
    {QEXPR_OP_EQ, "=="},                 {QEXPR_OP_NE, "!="},
    {QEXPR_OP_LT, "<"},                  {QEXPR_OP_GT, ">"},
    {QEXPR_OP_LE, "<="},                 {QEXPR_OP_GE, ">="},
    {QEXPR_OP_FIND, "find"},             {QEXPR_OP_NFIND, "!find"},
    {QEXPR_OP_GFIND, "gfind"},           {QEXPR_OP_NGFIND, "!gfind"},
    {QEXPR_OP_STARTSWITH, "startswith"}, {QEXPR_OP_NSTARTSWITH, "!startswith"},
    {QEXPR_OP_ENDSWITH, "endswith"},     {QEXPR_OP_NENDSWITH, "!endswith"},
    {QEXPR_OP_GLOB, "glob"},             {QEXPR_OP_NGLOB, "!glob"},
    {QEXPR_OP_MATCH, "match"},           {QEXPR_OP_NMATCH, "!match"},
};

int qexpr_opcode_get(const char *name)
{
    if (name == NULL)
        return -1;
    for (const auto &op : qexpr_ops)
        if (strcmp(op.name, name) == 0)
            return op.code;
    return -1;
}

const char *qexpr_opcode_name(int code)
{
    // One buffer per thread: a second unknown code named in the same thread overwrites the first,
    // so two such results can't be used in one log call.
    static thread_local char unknown[16];

    for (const auto &op : qexpr_ops)
        if (op.code == code)
            return op.name;
    snprintf(unknown, sizeof(unknown), "unkown(%d)", code);
    return unknown;
}

/* 1 when the operand, a POSIX extended regular expression, matches
 * somewhere in s; 0 when it does not, does not compile or is refused as
 * too costly to compile (as regmatch).
 * A rule keeps its compiled forms (the caller holds the rule set's mutex),
 * so a pattern is compiled once per rule and case mode; without a rule it
 * is compiled for the one call. */
static int qexpr_regex(const char *s, const qexpr_operand *op, int icase)
{
    qexpr_rule *rule = op->rule;

    if (rule == NULL)
        return icase ? regmatch_icase(s, op->text) : regmatch(s, op->text);
    // re_state is 0 before the first try, 1 with a compiled form in re and 2 after a failed
    // compile. State 2 keeps a bad pattern from being compiled again for every record, while
    // running out of memory leaves 0, so the next call tries again.
    if (rule->re_state[icase] == 0) {
        regex_t *re = (regex_t *)os_malloc(sizeof(regex_t));
        if (re == NULL)
            return 0;
        // REG_NOSUB fits because regexec is asked for a yes or no and no match positions.
        if (regex_compile(re, op->text, REG_NOSUB | (icase ? REG_ICASE : 0)) != 0) {
            os_free(re);
            rule->re_state[icase] = 2;
        } else {
            rule->re[icase] = re;
            rule->re_state[icase] = 1;
        }
    }
    if (rule->re_state[icase] != 1)
        return 0;
    return regexec(rule->re[icase], s, 0, NULL, 0) == 0;
}

/* Width in bytes of a number type, or 0 for any other type. */
static int qexpr_num_width(uint32_t type)
{
    switch (type) {
    case VAL_TYPE_U8:
        return 1;
    case VAL_TYPE_U16:
        return 2;
    case VAL_TYPE_U32:
        return 4;
    case VAL_TYPE_U64:
        return 8;
    default:
        return 0;
    }
}

static bool qexpr_is_text(uint32_t type) { return type == VAL_TYPE_STR || type == VAL_TYPE_STR2; }

static int qexpr_operate_num(uint64_t num, int width, const qexpr_operand *op, int code)
{
    // Width 8 has its own branch because shifting a 64-bit value by 64 is undefined. Both sides
    // are cut to the width: for a u8 the mask is 0xFF, so an operand of 300 is compared as 44.
    uint64_t mask = width == 8 ? ~(uint64_t)0 : (((uint64_t)1 << (8 * width)) - 1);
    uint64_t a = num & mask, b = op->num & mask;
    uint8_t bytes[8];

    switch (code) {
    case QEXPR_OP_FINDHEX:
    case QEXPR_OP_NFINDHEX:
        /* The bytes as held in memory, least significant first. */
        for (int i = 0; i < width; i++)
            bytes[i] = (uint8_t)(a >> (8 * i));
        // Comparing the search result with the wanted form handles both operators at once. A u16
        // of 0x1234 is searched as the bytes 34 12, whatever the byte order of the host.
        return (mem_find_hexpattern(bytes, (size_t)width, op->text) != NULL) == (code == QEXPR_OP_FINDHEX);
    case QEXPR_OP_EQ:
        return a == b;
    case QEXPR_OP_NE:
        return a != b;
    case QEXPR_OP_LT:
        return a < b;
    case QEXPR_OP_GT:
        return a > b;
    case QEXPR_OP_LE:
        return a <= b;
    case QEXPR_OP_GE:
        return a >= b;
    // Text operators end here and give 0 for a number, their negated forms included: "!find" on a
    // number is no match rather than a match.
    default:
        return 0;
    }
}

static int qexpr_operate_text(const char *s, const qexpr_operand *op, int code)
{
    const char *t = op->text;
    // The parity rule holds for the cases that leave the switch by break. The ordering codes
    // return directly, because there an odd code is an operator of its own: 7 is ">", not the
    // negation of 6.
    int neg = code & 1; /* odd codes are the "not" forms */
    int r;

    switch (code) {
    // Each operator takes a pair of codes, plain and negated, and its case-free pair lies 2
    // higher: "==" and "!=" are 2 and 3, their case-free forms 4 and 5. findhex has no case-free
    // pair, since 0 + 2 would already be "==".
    case 0: case 1:
        r = mem_find_hexpattern(s, strlen(s), t) != NULL;
        break;
    case 2: case 3:
        r = strcmp(s, t) == 0;
        break;
    case 4: case 5:
        r = strcasecmp(s, t) == 0;
        break;
    case 6:
        return strcmp(s, t) < 0;
    case 7:
        return strcmp(s, t) > 0;
    case 10:
        return strcmp(s, t) <= 0;
    case 11:
        return strcmp(s, t) >= 0;
    case 8:
        return strcasecmp(s, t) < 0;
    case 9:
        return strcasecmp(s, t) > 0;
    case 12:
        return strcasecmp(s, t) <= 0;
    case 13:
        return strcasecmp(s, t) >= 0;
    case 14: case 15:
        r = strstr(s, t) != NULL;
        break;
    case 16: case 17:
        r = str_istr(s, t) != NULL;
        break;
    case 18: case 19:
        r = str_find_word(s, t) != NULL;
        break;
    case 20: case 21:
        r = str_ifind_word(s, t) != NULL;
        break;
    case 22: case 23:
        r = str_start_with(s, t);
        break;
    case 24: case 25:
        r = str_istart_with(s, t);
        break;
    case 26: case 27:
        r = str_end_with(s, t);
        break;
    case 28: case 29:
        r = str_iend_with(s, t);
        break;
    case 30: case 31:
        r = str_wildcard_match(s, t);
        break;
    case 32: case 33:
        r = str_wildcard_imatch(s, t);
        break;
    case 34: case 35: case 36: case 37:
        // 34 and 35 respect case, 36 and 37 ignore it. The flag also indexes the rule's two cached
        // regex slots, so it has to be 0 or 1.
        r = qexpr_regex(s, op, code >= 36);
        break;
    default:
        return 0;
    }
    return neg ? !r : r != 0;
}

int qexpr_operate(const qexpr_value *value, const qexpr_operand *operand, int code)
{
    int width;

    if (value == NULL || operand == NULL || operand->text == NULL || code < 0)
        return 0;
    // Text is tested first because value is read through a different member for each kind: str for
    // texts, num for numbers. A NULL string compares as empty text.
    if (qexpr_is_text(value->type))
        return qexpr_operate_text(value->value.str ? value->value.str : "", operand, code);
    width = qexpr_num_width(value->type);
    if (width == 0)
        return 0;
    return qexpr_operate_num(value->value.num, width, operand, code);
}

int expr_operate_str(const char *a, const char *b, int code, int ignore_case, int debug)
{
    qexpr_value value = {};
    // The number is 0 and there is no rule: the value is always text here, so num isn't read, and
    // a regex is compiled for this call alone.
    qexpr_operand op = {b ? b : "", 0, NULL};

    if (debug)
        log_dbg(TAG, "[%s %s %s]\n", a ? a : "", qexpr_opcode_name(code), op.text);
    value.type = VAL_TYPE_STR;
    value.value.str = a ? a : "";
    // Codes 0 and 1 are left as they are, because adding 2 would turn findhex into "==".
    if (ignore_case && code >= 2)
        code += 2;
    return qexpr_operate(&value, &op, code);
}

/* ---- rule sets ---- */

qexpr *qexpr_new(qscript *owner)
{
    qexpr *rules = (qexpr *)os_zalloc(sizeof(qexpr));

    if (rules == NULL)
        return NULL;
    rules->owner = owner;
    rules->mode = QEXPR_MODE_OR;
    // -1 means that no mode was asked for. 0 can't serve, as it is the valid mode "or".
    rules->pend_mode = -1;
    rules->lock = mutex_malloc();
    if (rules->lock == NULL) {
        os_free(rules);
        return NULL;
    }
    return rules;
}

// The mutex is destroyed along with the lists, so no other thread may still be using the rule set
// when this is called.
int qexpr_free(qexpr *rules)
{
    if (rules == NULL)
        return 0;
    qexpr_load_reset(rules);
    qexpr_rules_free(rules->main);
    qexpr_rules_free(rules->include);
    mutex_free(rules->lock);
    os_free(rules);
    return 0;
}

// Works without the mutex, because evaluation and the other readers here don't touch the pending
// fields. It must not run during a load of the same rule set.
int qexpr_load_reset(qexpr *rules)
{
    if (rules == NULL)
        return 0;
    rules->loading_include = 0;
    rules->pend_mode = -1;
    qexpr_rules_free(rules->pend_main);
    qexpr_rules_free(rules->pend_include);
    rules->pend_main = NULL;
    rules->pend_include = NULL;
    return 0;
}

int qexpr_swap_pending(qexpr *rules)
{
    mem_ptr *old_main, *old_include;

    if (rules == NULL)
        return -1;
    mutex_lock(rules->lock);
    old_main = rules->main;
    old_include = rules->include;
    // The pending lists replace the active ones even when they are NULL, so a swap with nothing
    // pending empties the rule set.
    rules->main = rules->pend_main;
    rules->include = rules->pend_include;
    // A load that asked for no mode keeps the current one, including one set through
    // qexpr_set_rule_mode.
    if (rules->pend_mode >= 0)
        rules->mode = (uint32_t)rules->pend_mode;
    mutex_unlock(rules->lock);
    rules->pend_main = NULL;
    rules->pend_include = NULL;
    rules->pend_mode = -1;
    rules->loading_include = 0;
    /* Nobody can reach the old lists any more. */
    qexpr_rules_free(old_main);
    // Both lists are freed after the unlock, so evaluation doesn't wait for the cleanup.
    qexpr_rules_free(old_include);
    return 0;
}

int qexpr_set_no_include(qexpr *rules, uint32_t flag)
{
    if (rules == NULL)
        return -1;
    rules->no_include = flag ? 1 : 0;
    return 0;
}

int qexpr_load_str(qexpr *rules, const char *text, char *err)
{
    return qexpr_load_rules(rules, text, 0, err);
}

int qexpr_load_file(qexpr *rules, const char *path, char *err)
{
    char *text;
    int rc;

    if (rules == NULL || path == NULL)
        return -1;
    /* A rule file that cannot be read leaves a filter without rules. */
    text = (char *)os_file_load(path, NULL, 1);
    // Returns before anything is swapped, so rules that were active before the call remain active.
    if (text == NULL)
        return 0;
    // The syntax check comes first, so a text that fails it never reaches the pending lists.
    rc = qexpr_parse_str(text, err);
    if (rc == 0)
        rc = qexpr_load_str(rules, text, err);
    os_free(text);
    return rc == 0 ? 0 : -1;
}

int qexpr_add_rules(qexpr *rules, int enabled, const char *name, const char *opname, const char *value, int kind)
{
    int code = 0;

    // A command has no operator: opname is ignored, the code stays 0 and the value is stored
    // unexpanded.
    if (kind != QEXPR_KIND_CMD) {
        code = qexpr_opcode_get(opname);
        if (code < 0) {
            log_err(TAG, "opcode=[%s] Unsupported", opname ? opname : "");
            return -1;
        }
    }
    return qexpr_rule_add(rules, enabled, name, code, value, kind != QEXPR_KIND_CMD, kind);
}

int qexpr_copy_rules(qexpr *target, qexpr *source)
{
    mem_ptr *main = NULL, *include = NULL, *old_main, *old_include;
    uint32_t mode;
    bool ok;

    if (target == NULL || source == NULL)
        return -1;
    if (target == source)
        return 0;
    // The two mutexes are taken one after the other, never together, so two threads copying in
    // opposite directions can't deadlock. The duplicates are private until the second lock.
    mutex_lock(source->lock);
    main = qexpr_rules_dup(source->main);
    include = qexpr_rules_dup(source->include);
    mode = source->mode;
    // A NULL duplicate is correct for a NULL source list and a failure for any other, so each pair
    // must agree on being NULL.
    ok = (main != NULL) == (source->main != NULL) && (include != NULL) == (source->include != NULL);
    mutex_unlock(source->lock);
    if (!ok) {
        qexpr_rules_free(main);
        qexpr_rules_free(include);
        return -1;
    }
    mutex_lock(target->lock);
    old_main = target->main;
    old_include = target->include;
    target->main = main;
    target->include = include;
    target->mode = mode;
    mutex_unlock(target->lock);
    qexpr_rules_free(old_main);
    qexpr_rules_free(old_include);
    return 0;
}

// Any nonzero mode acts as "and" in evaluation and in the dump. A later load whose text asks for a
// mode replaces this setting.
int qexpr_set_rule_mode(qexpr *rules, uint32_t mode)
{
    if (rules == NULL)
        return 0;
    mutex_lock(rules->lock);
    rules->mode = mode;
    mutex_unlock(rules->lock);
    return 0;
}

int qexpr_main_rule_count(qexpr *rules)
{
    int n;

    if (rules == NULL)
        return 0;
    mutex_lock(rules->lock);
    n = rules->main ? (int)rules->main->n : 0;
    mutex_unlock(rules->lock);
    return n;
}

int qexpr_walk(qexpr *rules, qexpr_walk_proc fn, void *arg)
{
    if (rules == NULL || fn == NULL)
        return 0;
    // fn runs with the mutex held, so a slow callback holds up evaluation and reloads. The strings
    // it gets belong to the rule and may be freed by a later swap; copy what has to outlast the
    // call.
    mutex_lock(rules->lock);
    for (uint64_t i = 0; rules->main && i < rules->main->n; i++) {
        const qexpr_rule *r = (const qexpr_rule *)rules->main->p[i];
        int is_cmd = r->kind == QEXPR_KIND_CMD;
        fn(r->enabled, is_cmd, r->name, is_cmd ? 0 : (int)r->code, r->value, is_cmd ? 0 : (int)r->kind, arg);
    }
    mutex_unlock(rules->lock);
    return 0;
}

/* One dump line per rule of the list. */
static void qexpr_dump_list(str_buf *out, const mem_ptr *list)
{
    for (uint64_t i = 0; list && i < list->n; i++) {
        const qexpr_rule *r = (const qexpr_rule *)list->p[i];
        const char *dis = r->enabled ? "" : "~ ";
        // A value holding a space or tab is quoted, so that it stays one piece in the line: double
        // quotes for comparisons, single quotes for commands.
        bool spaced = strpbrk(r->value, " \t") != NULL;
        if (r->kind == QEXPR_KIND_CMD)
            str_buf_printf(out, spaced ? "%s@ %s '%s'\n" : "%s@ %s %s\n", dis, r->name, r->value);
        else
            str_buf_printf(out, spaced ? "%s%s %s %s \"%s\"\n" : "%s%s %s %s %s\n", dis,
                           r->kind == QEXPR_KIND_NOT ? "!" : "", r->name, qexpr_opcode_name((int)r->code),
                           r->value);
    }
}

char *qexpr_dump(qexpr *rules, int with_include)
{
    str_buf *out;

    if (!OS_ASSERT_TXT(TAG, rules != NULL, "h!=NULL"))
        return NULL;
    out = str_buf_new();
    if (out == NULL)
        return NULL;
    mutex_lock(rules->lock);
    str_buf_printf(out, "# rule_mode=%s\n", rules->mode ? "and" : "or");
    str_buf_add(out, "#main----------------------\n");
    qexpr_dump_list(out, rules->main);
    if (with_include && rules->main) {
        str_buf_add(out, "#include-------------------\n");
        qexpr_dump_list(out, rules->include);
    }
    str_buf_add(out, "#end-----------------------\n");
    mutex_unlock(rules->lock);
    return str_buf_detach0(out);
}

char *qexpr_dump_main_rules(qexpr *rules) { return qexpr_dump(rules, 0); }

char *qexpr_dump_rules_str(qexpr *rules) { return qexpr_dump(rules, 1); }

uint64_t qexpr_crc(qexpr *rules)
{
    // The NULL test comes before the dump to avoid its assertion. The text covers mode, order,
    // disabled rules and included rules, so a change in any of them feeds into the checksum.
    char *text = rules ? qexpr_dump(rules, 1) : NULL;
    uint64_t crc;

    if (text == NULL)
        return 0;
    crc = hash_crc64(text, strlen(text), 0);
    os_free(text);
    return crc;
}

/* ---- evaluation ---- */

/* The owner filter's variable as a value: its typed variable, else its
 * string variable as text.  false when it has neither. */
static bool qexpr_owner_var(const qscript *owner, const char *name, qexpr_value *out)
{
    // A typed variable hides a string variable of the same name. The string found further down is
    // borrowed from the owner's map, not copied, so it has to stay in place while the rule is
    // evaluated.
    const qexpr_value *typed = (const qexpr_value *)str_map_get(&owner->tvars, name);
    int64_t i;

    if (typed) {
        *out = *typed;
        return true;
    }
    i = str_map_find(&owner->vars, name);
    if (i < 0)
        return false;
    out->type = VAL_TYPE_STR;
    out->value.str = (const char *)str_map_val(&owner->vars, (uint64_t)i);
    if (out->value.str == NULL)
        out->value.str = "";
    out->text = NULL;
    return true;
}

static void qexpr_trace(const qexpr_rule *rule, const qexpr_value *value, int r)
{
    // 24 bytes hold the longest unsigned 64-bit number, 20 digits, and its terminator.
    char num[24];
    const char *text;

    if (qexpr_is_text(value->type)) {
        text = value->value.str ? value->value.str : "";
    } else if (qexpr_num_width(value->type)) {
        snprintf(num, sizeof(num), "%" PRIu64, value->value.num);
        text = num;
    } else {
        text = value->text ? value->text : "";
    }
    log_dbg(TAG, "[ %s %s(%s) %s %s ] = %d\n", rule->kind == QEXPR_KIND_NOT ? "!" : "", rule->name, text,
            qexpr_opcode_name((int)rule->code), rule->value, r);
}

int qexpr_filter_drop(qexpr *rules, qexpr_var_proc proc, void *arg)
{
    const qscript *owner;
    // These defaults apply without an owner: no tracing, and text compared without regard to case.
    uint32_t debug = 0, icase = 1;
    // The starting value is also the answer when no rule is evaluated: an empty, fully disabled or
    // commands-only set keeps the record.
    int v = 0;

    if (rules == NULL)
        return 0;
    owner = rules->owner;
    if (owner) {
        debug = owner->debug;
        icase = owner->ignore_case;
    }
    mutex_lock(rules->lock);
    const bool and_mode = rules->mode != QEXPR_MODE_OR;
    // Both lists act as one sequence: a result in main can end the evaluation before an included
    // rule is looked at.
    mem_ptr *lists[2] = {rules->main, rules->include};
    for (mem_ptr *list : lists) {
        for (uint64_t i = 0; list && i < list->n; i++) {
            qexpr_rule *rule = (qexpr_rule *)list->p[i];
            qexpr_value value = {};
            if (!rule->enabled || rule->kind == QEXPR_KIND_CMD)
                continue;
            if (proc) {
                // A variable that can't be fetched skips its rule and leaves v as the previous
                // rule set it, so it counts neither as a match nor as a mismatch.
                if (proc(rule->name, &value, arg) < 0) {
                    log_err(TAG, "var_proc get_arg1 [%s] failed\n", rule->name);
                    continue;
                }
            } else if (owner == NULL) {
                // Ends the current list only; the included list then stops at the same place, and
                // the record is kept.
                break;
            } else if (!qexpr_owner_var(owner, rule->name, &value)) {
                continue;
            }
            int code = (int)rule->code;
            // Text shifts from code 2 up, numbers from "find" up. Shifting a number comparison
            // would break it: "<" is 6, and 8 has no number case, so it would always give 0.
            if (icase && ((qexpr_is_text(value.type) && code >= 2) ||
                          (qexpr_num_width(value.type) && code >= QEXPR_OP_FIND)))
                code += 2;
            qexpr_operand op = {rule->value, rule->num, rule};
            int r = qexpr_operate(&value, &op, code);
            if (debug)
                qexpr_trace(rule, &value, r);
            bool neg = rule->kind == QEXPR_KIND_NOT;
            // In "or" mode the first match decides: a plain rule keeps, a negated one drops.
            // Without a match the last evaluated rule sets the result. With "level >= 4" followed
            // by a negated rule, level 5 keeps at once; level 2 sets 1, and if the negated rule
            // doesn't match either, v becomes 0 and the record is kept.
            if (!and_mode) {
                if (r) {
                    v = neg ? 1 : 0;
                    goto done;
                }
                v = neg ? 0 : 1;
            } else {
                // In "and" mode the first mismatch decides: a plain rule drops, a negated one
                // keeps. When all evaluated rules match, the last one sets the result, 0 if plain
                // and 1 if negated.
                if (!r) {
                    v = neg ? 0 : 1;
                    goto done;
                }
                v = neg ? 1 : 0;
            }
        }
    }
// Early decisions jump here instead of returning, so that the mutex is released on every path.
done:
    mutex_unlock(rules->lock);
    return v;
}
