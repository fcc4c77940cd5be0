/* qparser: the qexpr rule text, its scanner and the loading procedure (see
 * qparser.h).
 *
 * The scanner is a single pass over the bytes in eleven states:
 *
 *   0 between statements     4 after '~'        8 before VALUE
 *   1 after '!' or '@'       5 NAME             9 VALUE
 *   2 '#' comment            6 after NAME      10 after VALUE
 *   3 quoted comment         7 operator
 *
 * Blanks are space and TAB, a line break is LF; the line counts from 1 and
 * the column is the byte's place in its line, from 1.  A line break inside a
 * quoted value belongs to the value and is not counted. */
#include "libpal/qexpr/qparser.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/env/os_time.h"
#include "libpal/hash/dict.h"
#include "libpal/os/os_file3.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/string/conv_num.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

// Turns rule text into statements, and statements into a pending set of rule records. qexpr_parse
// gathers characters in one qparser_stmt, expr_check resolves the finished statement and hands it
// to a callback, and the callback decides what the text is for: NULL checks it, qexpr_rule_print
// reprints it, qexpr_rule_add loads it. A load has two phases: the whole text is parsed into
// pending lists, then its commands run in list order, and an include repeats both phases for one
// more text. Progress is kept in the qexpr object (pend_main, pend_include, pend_mode,
// loading_include) until qexpr_swap_pending takes the result over.
#define TAG "pal"

/* ---- the scanner ---- */

/* The statement being read. */
typedef struct qparser_stmt {
    int enabled;
    int kind;
    int line;                          /* where the statement began */
    // The three text buffers have one byte more than their limit, so the add functions can write a
    // closing 0 after each character and the text can be used as a C string at every step.
    char name[QEXPR_NAME_MAX + 1];
    size_t name_len;
    char op[QEXPR_OP_MAX + 1];
    size_t op_len;
    // Kept apart from op because op is emptied when it overflows, while state 7 still has to know
    // whether the operator began with a sign or a letter.
    char op_first;                     /* first operator character */
    bool op_long;                      /* longer than QEXPR_OP_MAX: empty */
    char value[QEXPR_VALUE_MAX + 1];
    size_t value_len;
    int quote;                         /* 0 none, 1 double, 2 single */
} qparser_stmt;

// These tests use fixed ASCII ranges, so they do not depend on the locale. The scanner passes
// bytes as 0 to 255, and a byte of 0x80 or more fails them all: UTF-8 text can stand in a value
// but not in a name or an operator.
static bool qp_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
static bool qp_digit(int c) { return c >= '0' && c <= '9'; }
static bool qp_opchr(int c) { return c == '=' || c == '!' || c == '<' || c == '>'; }
static bool qp_name_start(int c) { return qp_letter(c) || c == '_'; }
// A name may go on with characters it cannot start with: "a.b-1" is one name, while "1a" is
// refused at its first byte by qp_name_start.
static bool qp_name_chr(int c)
{
    return qp_letter(c) || qp_digit(c) || c == '.' || c == '@' || c == '_' || c == '-';
}

// Runs at the first character of a statement, so line stays the statement's own line even when a
// quoted value spans several. The full clear matters: a quote or op_long left from the statement
// before would change how the next one is scanned.
static void qp_stmt_start(qparser_stmt *st, int line)
{
    memset(st, 0, sizeof(*st));
    st->enabled = 1;
    st->kind = QEXPR_KIND_RULE;
    st->line = line;
}

/* Appends to NAME; false when it is full. */
static bool qp_name_add(qparser_stmt *st, int c)
{
    // The 256th character is refused, which state 5 reports as a syntax error. The calls that
    // store a first character ignore the result, because the name is empty at that point.
    if (st->name_len >= QEXPR_NAME_MAX)
        return false;
    st->name[st->name_len++] = (char)c;
    st->name[st->name_len] = 0;
    return true;
}

/* Appends to the operator; a text that grows too long becomes empty and
 * stays so. */
static void qp_op_add(qparser_stmt *st, int c)
{
    // Set while the text is still empty and not yet overflowed, so clearing op_len below cannot
    // make a later character pass for the first one.
    if (st->op_len == 0 && !st->op_long)
        st->op_first = (char)c;
    if (st->op_long)
        return;
    // The 64th character empties the text and sets op_long. Without the flag the 65th would start
    // a new text, and the tail of an overlong operator could be looked up as if it were the whole
    // one.
    if (st->op_len >= QEXPR_OP_MAX) {
        st->op_long = true;
        st->op_len = 0;
        st->op[0] = 0;
        return;
    }
    st->op[st->op_len++] = (char)c;
    st->op[st->op_len] = 0;
}

/* Appends to VALUE; false when it is full. */
static bool qp_value_add(qparser_stmt *st, int c)
{
    if (st->value_len >= QEXPR_VALUE_MAX)
        return false;
    st->value[st->value_len++] = (char)c;
    st->value[st->value_len] = 0;
    return true;
}

/* Writes a positioned error; -1. */
static int qp_error(char *err, int line, int col, int c, const char *what)
{
    if (err)
        snprintf(err, QEXPR_ERR_SIZE, "%d:%d [%c-0x%2x] %s", line, col, c, (unsigned)c, what);
    return -1;
}

// The number n tells where the scanner stood: 2 in a name, 3 before the operator, 4 in the
// operator, 5 before the value, 6 after the value, 7 a value that is too long. It is not the state
// number, which the message for an incomplete text prints instead.
static int qp_syntax(char *err, int line, int col, int c, int n)
{
    char what[32];

    snprintf(what, sizeof(what), "syntax error=%d", n);
    return qp_error(err, line, col, c, what);
}

/* A statement is complete: look up its operator, unescape a double-quoted
 * value and hand it to the callback. */
static int expr_check(qparser_stmt *st, qexpr_add_proc cb, void *arg, char *err)
{
    int code = 0;
    int expand;
    int rc;

    // A command has no operator, so its code stays 0. The lookup comes before the callback test,
    // so a mere syntax check reports unknown operators too. Column 0 in the message means the
    // statement as a whole.
    if (st->kind != QEXPR_KIND_CMD) {
        code = qexpr_opcode_get(st->op);
        if (code < 0) {
            if (err)
                snprintf(err, QEXPR_ERR_SIZE, "%d:0 opcode=[%s] Unsupported", st->line, st->op);
            return -1;
        }
    }
    // Unescaping waits until the value is complete and writes back into the same buffer, cut to
    // its size if need be. If it fails, the raw text is logged and used as it stands; the
    // statement is not rejected.
    if (st->quote == 1) {
        char *plain = str_unescape_cstr(st->value);
        if (plain == NULL) {
            log_dbg(TAG, "avg2=%s escape fail\n", st->value);
        } else {
            str_safecopy_trunc(st->value, sizeof(st->value), plain);
            os_free(plain);
        }
    }
    // Single quotes keep a '$' literal. A command value is passed on as written too;
    // qexpr_load_include expands the path of an include itself.
    expand = st->kind != QEXPR_KIND_CMD && st->quote != 2;
    if (cb == NULL)
        return 0;
    rc = cb(arg, st->enabled, st->name, code, st->value, expand, st->kind);
    // The callback gives no text of its own, so the message is chosen from its code. Any negative
    // result other than QEXPR_NO_VAR is worded as a failed allocation.
    if (rc < 0 && err) {
        if (rc == QEXPR_NO_VAR)
            snprintf(err, QEXPR_ERR_SIZE, "var [%s] does not exist", st->name);
        else
            snprintf(err, QEXPR_ERR_SIZE, "expr malloc failed");
    }
    // A positive callback result counts as success and becomes 0, so callers can test the parse
    // result with != 0.
    return rc < 0 ? rc : 0;
}

// Feeds each byte to the switch on the current state. Most cases store the byte or change the
// state; a finished statement leaves the switch in state 9 through expr_check. Since callbacks run
// during the scan, statements before a syntax error have already been delivered when -1 is
// returned, and the caller has to discard them.
int qexpr_parse(const char *text, qexpr_add_proc cb, void *arg, char *err)
{
    qparser_stmt st;
    int state = 0;
    int line = 1, col = 0;
    int rc;

    if (err)
        err[0] = 0;
    if (text == NULL)
        return -1;
    qp_stmt_start(&st, line);
    // Reading unsigned bytes keeps c non-negative, so a byte of 0x80 or more is printed as two hex
    // digits in an error and not as a sign-extended number.
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        int c = *p;
        bool newline = false;

        col++;
        switch (state) {
        case 0: /* between statements */
            if (str_is_blank(c) || c == '\r' || c == '\n') {
                newline = c == '\n';
            } else if (c == '#') {
                state = 2;
            } else if (c == '\'') {
                state = 3;
            } else {
                // Reset here and not at the end of the previous statement, so that blank lines and
                // comments in between do not leave the statement with an outdated line number.
                qp_stmt_start(&st, line);
                if (c == '!') {
                    st.kind = QEXPR_KIND_NOT;
                    state = 1;
                } else if (c == '@') {
                    st.kind = QEXPR_KIND_CMD;
                    state = 1;
                } else if (c == '~') {
                    st.enabled = 0;
                    state = 4;
                } else if (qp_name_start(c)) {
                    qp_name_add(&st, c);
                    state = 5;
                } else {
                    return qp_error(err, line, col, c, "error: Var must start with letter or underscore");
                }
            }
            break;
        case 1: /* after '!' or '@' */
            if (str_is_blank(c))
                break;
            if (!qp_name_start(c))
                return qp_error(err, line, col, c, "error: Var must start with letter or underscore");
            qp_name_add(&st, c);
            state = 5;
            break;
        case 2: /* '#' comment, up to ';' or LF */
            if (c == ';' || c == '\n') {
                newline = c == '\n';
                state = 0;
            }
            break;
        case 3: /* quoted comment, up to the next quote */
            if (c == '\'')
                state = 0;
            else
                newline = c == '\n';
            break;
        case 4: /* after '~' */
            if (str_is_blank(c))
                break;
            // '~' comes before the kind mark: "~!msg find x" is a disabled negated rule. The kind
            // is set without another qp_stmt_start, which would set enabled back to 1.
            if (c == '!' || c == '@') {
                st.kind = c == '!' ? QEXPR_KIND_NOT : QEXPR_KIND_CMD;
                state = 1;
            } else if (qp_name_start(c)) {
                st.kind = QEXPR_KIND_RULE;
                qp_name_add(&st, c);
                state = 5;
            } else {
                return qp_error(err, line, col, c, "error:  ban_cmd character cannot appear");
            }
            break;
        case 5: /* NAME */
            if (c == '\r')
                break;
            if (qp_name_chr(c)) {
                if (!qp_name_add(&st, c))
                    return qp_syntax(err, line, col, c, 2);
            } else if (c == ' ') {
                // A command goes straight to its value, as in "@rule_mode and". A rule still needs
                // its operator and goes to state 6.
                state = st.kind == QEXPR_KIND_CMD ? 8 : 6;
            } else if (qp_opchr(c)) {
                // A sign ends the name without a blank: in "level>=4" the '>' ends "level" and
                // becomes the first operator character.
                qp_op_add(&st, c);
                state = 7;
            } else {
                return qp_syntax(err, line, col, c, 2);
            }
            break;
        case 6: /* after NAME and a space */
            if (str_is_blank(c))
                break;
            // An operator starts with a sign or a letter; a digit is accepted later, within the
            // operator.
            if (!qp_opchr(c) && !qp_letter(c))
                return qp_syntax(err, line, col, c, 3);
            qp_op_add(&st, c);
            state = 7;
            break;
        case 7: /* operator */
            if (str_is_blank(c)) {
                state = 8;
            } else if (qp_opchr(c)) {
                qp_op_add(&st, c);
            } else if (qp_letter(c) || qp_digit(c)) {
                // After an operator that began with one of these signs, a letter or digit already
                // belongs to the value: "level>=4" gives the operator ">=" and the value "4". A
                // word operator such as "find" takes further letters as its own and ends at a
                // blank.
                if (st.op_first == '=' || st.op_first == '<' || st.op_first == '>') {
                    qp_value_add(&st, c);
                    state = 9;
                } else {
                    qp_op_add(&st, c);
                }
            } else {
                return qp_syntax(err, line, col, c, 4);
            }
            break;
        case 8: /* before VALUE */
            if (str_is_blank(c)) {
                if (st.quote == 1) {
                    qp_value_add(&st, c);
                    state = 9;
                }
            } else if (c == '"') {
                st.quote = 1;
            } else if (c == '\'') {
                st.quote = 2;
            } else if (c == '\r' || c == '\n') {
                return qp_syntax(err, line, col, c, 5);
            } else {
                // The value is still empty here, so the add cannot fail and its result is not
                // tested.
                qp_value_add(&st, c);
                state = 9;
            }
            break;
        case 9: /* VALUE */
            if (st.quote != 0) {
                if ((st.quote == 1 && c == '"') || (st.quote == 2 && c == '\'')) {
                    // The closing quote completes the statement at once, and state 10 then just
                    // checks what follows it. State 10 must not call expr_check again, or the
                    // statement would be delivered twice.
                    state = 10;
                } else {
                    // In a quoted value ';', '#' and LF are ordinary characters. The newline flag
                    // stays false for such an LF, so the line count does not move.
                    if (!qp_value_add(&st, c))
                        return qp_syntax(err, line, col, c, 7);
                    break;
                }
            } else if (str_is_blank(c) || c == '\r') {
                state = 10;
            } else if (c == ';' || c == '\n') {
                newline = c == '\n';
                state = 0;
            } else if (c == '#') {
                // '#' ends an unquoted value even without a blank before it: "tag == a#b" has the
                // value "a" and the comment "b".
                state = 2;
            } else {
                if (!qp_value_add(&st, c))
                    return qp_syntax(err, line, col, c, 7);
                break;
            }
            // Reached just when the value has ended; the branches that store a character leave the
            // switch before this point. state is already set for the next byte, so the scan goes
            // on if the callback accepts.
            rc = expr_check(&st, cb, arg, err);
            if (rc < 0)
                return rc;
            break;
        case 10: /* after VALUE */
            if (str_is_blank(c) || c == '\r')
                break;
            if (c == ';' || c == '\n') {
                newline = c == '\n';
                state = 0;
            } else if (c == '#') {
                state = 2;
            } else {
                return qp_syntax(err, line, col, c, 6);
            }
            break;
        }
        // Counted after the switch, so an error raised by the LF itself, or by the statement it
        // ends, still names the old line.
        if (newline) {
            line++;
            col = 0;
        }
    }
    /* An unquoted value ends with the text; a quote left open is an
     * incomplete statement, not a value that swallows the rest. */
    if (state == 9 && st.quote == 0)
        return expr_check(&st, cb, arg, err);
    // States 0, 2 and 10 are the places where a text may stop: between statements, in a '#'
    // comment, or after a finished value. "level >=" stops in state 7 and gives mode=7; a quoted
    // comment left open gives mode=3.
    if (state != 0 && state != 2 && state != 10) {
        if (err)
            snprintf(err, QEXPR_ERR_SIZE, "%d:0 mode=%d Incomplete expression error", line, state);
        return -1;
    }
    return 0;
}

// Without a callback no variable is looked up and no command runs. A text that passes here can
// still fail to load, for instance on an undeclared variable or an unknown command name.
int qexpr_parse_str(const char *text, char *err)
{
    return qexpr_parse(text, NULL, NULL, err);
}

/* A rule file as a new text, or NULL with "file open failed" in err. */
static char *qp_file_text(const char *path, char *err)
{
    char *text = path ? (char *)os_file_load(path, NULL, 1) : NULL;

    if (text == NULL && err)
        snprintf(err, QEXPR_ERR_SIZE, "file open failed");
    return text;
}

int qexpr_parse_file(const char *path, char *err)
{
    char *text = qp_file_text(path, err);
    int rc;

    if (text == NULL)
        return -1;
    rc = qexpr_parse_str(text, err);
    // The statements were copied into the scanner's own buffers, so the text can go as soon as the
    // parse returns.
    os_free(text);
    return rc;
}

/* ---- formatting ---- */

int qexpr_rule_print(void *buf, int enabled, const char *name, int code, const char *value, int expand, int kind)
{
    str_buf *out = (str_buf *)buf;
    const char *dis = enabled ? "" : "~ ";

    (void)expand;
    // The blank after '@' or '~' does no harm when the output is parsed again, since states 1 and
    // 4 skip blanks. For example, "@rule_mode and" is printed as '@ rule_mode "and"'.
    if (kind == QEXPR_KIND_CMD) {
        str_buf_printf(out, "%s@ %s \"%s\"\n", dis, name, value);
    } else if (strpbrk(value, " \t") != NULL) {
        str_buf_printf(out, "%s%s %s %s \"%s\"\n", dis, kind == QEXPR_KIND_NOT ? "!" : "", name,
                       qexpr_opcode_name(code), value);
    } else {
        str_buf_printf(out, "%s%s %s %s %s\n", dis, kind == QEXPR_KIND_NOT ? "!" : "", name,
                       qexpr_opcode_name(code), value);
    }
    return 0;
}

char *qexpr_format_str(const char *text, char *err)
{
    str_buf *out = str_buf_new();

    if (out == NULL) {
        if (err)
            snprintf(err, QEXPR_ERR_SIZE, "expr malloc failed");
        return NULL;
    }
    // On an error the statements printed so far are dropped with the buffer, so the caller gets
    // the whole text or NULL.
    if (qexpr_parse(text, qexpr_rule_print, out, err) != 0) {
        str_buf_free(out);
        return NULL;
    }
    return str_buf_detach0(out);
}

char *qexpr_format_file(const char *path, char *err)
{
    char *text = qp_file_text(path, err);
    char *out;

    if (text == NULL)
        return NULL;
    out = qexpr_format_str(text, err);
    os_free(text);
    return out;
}

/* ---- rule records ---- */

static void qexpr_rule_free(qexpr_rule *rule)
{
    if (rule == NULL)
        return;
    // regfree releases what the compiled regex holds, and os_free then releases the regex_t
    // itself. A slot that is not NULL must therefore hold a compiled regex; one that failed to
    // compile has to be NULL.
    for (int i = 0; i < 2; i++) {
        if (rule->re[i]) {
            regfree(rule->re[i]);
            os_free(rule->re[i]);
        }
    }
    os_free(rule->name);
    os_free(rule->value);
    os_free(rule);
}

qexpr_rule *qexpr_rule_new(int enabled, const char *name, uint32_t code, const char *value, uint32_t kind)
{
    // The zeroed memory leaves both regex slots NULL and both re_state entries at "not tried", so
    // creating a rule compiles nothing.
    qexpr_rule *rule = (qexpr_rule *)os_zalloc(sizeof(qexpr_rule));

    if (rule == NULL)
        return NULL;
    rule->enabled = enabled ? 1 : 0;
    rule->code = code;
    rule->kind = kind;
    rule->name = os_strdup(name ? name : "");
    rule->value = os_strdup(value ? value : "");
    // One of the two copies may exist while the other is missing; qexpr_rule_free copes with such
    // a half-built rule.
    if (rule->name == NULL || rule->value == NULL) {
        qexpr_rule_free(rule);
        return NULL;
    }
    // Read from the stored copy, after unescaping and expansion. A change to value elsewhere would
    // leave num and the regexes out of step with it.
    rule->num = str_parse_number(rule->value);
    return rule;
}

/* A new empty rule list, or NULL. */
static mem_ptr *qexpr_rules_new(void)
{
    mem_ptr *list = (mem_ptr *)os_zalloc(sizeof(mem_ptr));

    if (list && mem_ptr_init(list) != 0) {
        os_free(list);
        list = NULL;
    }
    return list;
}

void qexpr_rules_free(mem_ptr *list)
{
    if (list == NULL)
        return;
    // The list owns its rules, so a rule must not be in two lists that are both freed;
    // qexpr_rules_dup makes new records for this reason.
    for (uint64_t i = 0; i < list->n; i++)
        qexpr_rule_free((qexpr_rule *)list->p[i]);
    mem_ptr_exit(list);
    os_free(list);
}

mem_ptr *qexpr_rules_dup(const mem_ptr *list)
{
    mem_ptr *copy;

    if (list == NULL)
        return NULL;
    copy = qexpr_rules_new();
    if (copy == NULL)
        return NULL;
    for (uint64_t i = 0; i < list->n; i++) {
        const qexpr_rule *r = (const qexpr_rule *)list->p[i];
        // Goes through qexpr_rule_new, so the copy gets its own strings and a newly read number,
        // and starts with no compiled regexes. Neither list depends on the other's lifetime.
        qexpr_rule *d = qexpr_rule_new(r->enabled, r->name, r->code, r->value, r->kind);
        // When the add fails, d is not in the copy yet and has to be freed on its own; freeing the
        // copy takes care of the rules added before it.
        if (d == NULL || mem_ptr_add(copy, d) != 0) {
            qexpr_rule_free(d);
            qexpr_rules_free(copy);
            return NULL;
        }
    }
    return copy;
}

/* ---- loading ---- */

char *qexpr_macro_lookup(const char *name, void *arg)
{
    static const char *const dates[] = {"today", "last_week", "last_mon", "last_year"};
    qexpr *rules = (qexpr *)arg;

    if (name == NULL)
        return NULL;
    // Macros come first, so a macro named "today" hides the date keyword. A rule set without an
    // owner starts with the keywords.
    if (rules && rules->owner && rules->owner->macros) {
        const char *v = (const char *)dict_get(rules->owner->macros, name, NULL);
        if (v)
            return os_strdup(v);
    }
    for (const char *d : dates) {
        if (strcmp(name, d) == 0) {
            // Ten characters of "YYYY-MM-DD" and the closing 0 fit with room to spare. The text is
            // duplicated because the caller frees the result, whichever source it came from.
            char date[16] = "";
            os_date_range_start(name, date, sizeof(date));
            return os_strdup(date);
        }
    }
    return env_get_dup(name);
}

/* True when the owner filter declares the variable. */
static bool qexpr_var_declared(const qscript *owner, const char *name)
{
    return str_map_find(&owner->tvars, name) >= 0 || str_map_find(&owner->vars, name) >= 0;
}

int qexpr_rule_add(void *arg, int enabled, const char *name, int code, const char *value, int expand, int kind)
{
    qexpr *rules = (qexpr *)arg;
    mem_ptr **list;
    char *expanded = NULL;
    qexpr_rule *rule;
    // Failure is the default, so the jumps to out need not set rc; just the undeclared variable
    // and the success path change it.
    int rc = -1;

    if (rules == NULL || name == NULL || value == NULL)
        return -1;
    if (expand) {
        // The expanded text replaces value for the rest of the function and is freed at out, after
        // qexpr_rule_new has made its copy. The scanner's 255-character limit applies to the text
        // as written; nothing here cuts the expanded value to it.
        expanded = str_env_expand_imp(value, qexpr_macro_lookup, rules);
        if (expanded == NULL)
            return -1;
        value = expanded;
    }
    // Checked while loading, so variables have to be declared before the text is loaded. A
    // command's name is not a variable, and a rule set without an owner accepts any name.
    if (rules->owner && kind != QEXPR_KIND_CMD && !qexpr_var_declared(rules->owner, name)) {
        rc = QEXPR_NO_VAR;
        goto out;
    }
    // The lists are created with their first statement, so a text without statements leaves its
    // list NULL. The loader has to allow for that.
    list = rules->loading_include ? &rules->pend_include : &rules->pend_main;
    if (*list == NULL && (*list = qexpr_rules_new()) == NULL)
        goto out;
    rule = qexpr_rule_new(enabled, name, (uint32_t)code, value, (uint32_t)kind);
    if (rule == NULL)
        goto out;
    // The list takes ownership when the add succeeds; until then the rule has to be freed here.
    if (mem_ptr_add(*list, rule) != 0) {
        qexpr_rule_free(rule);
        goto out;
    }
    rc = 0;
out:
    os_free(expanded);
    return rc;
}

/* Fails a load: frees the pending lists; -1. */
static int qexpr_load_fail(qexpr *rules)
{
    qexpr_load_reset(rules);
    return -1;
}

/* "@include": the rules of one more file, read at level 1. */
static int qexpr_load_include(qexpr *rules, const char *value, char *err)
{
    // value belongs to a rule in the pending main list. The nested load below frees that list when
    // it fails, so value must not be used after that call.
    char *path = str_env_expand(value);
    char *text;
    int rc;

    if (path == NULL) {
        if (err)
            snprintf(err, QEXPR_ERR_SIZE, "expr malloc failed");
        return -1;
    }
    // errno has to be read before os_free(path) or another call can change it, so the message is
    // built first.
    text = (char *)os_file_load(path, NULL, 1);
    if (text == NULL) {
        if (err)
            snprintf(err, QEXPR_ERR_SIZE, "include [%s][%s] error: %s", value, path, os_errno_str(errno));
        os_free(path);
        return -1;
    }
    rc = qexpr_load_rules(rules, text, 1, err);
    os_free(text);
    os_free(path);
    return rc;
}

// The text is parsed in full before a command runs, so a syntax error on the last line means that
// no include was opened. Callback results such as QEXPR_NO_VAR come back as -1 here; the reason is
// in err.
int qexpr_load_rules(qexpr *rules, const char *text, int level, char *err)
{
    mem_ptr *list;
    uint64_t first;

    if (err)
        err[0] = 0;
    if (rules == NULL || text == NULL)
        return -1;
    // -1 stands for no mode chosen. It is reset for the top-level text alone, so an include does
    // not wipe a mode set before it. The last rule_mode run wins: "or" in the main text, then an
    // include that says "and", gives "and".
    if (level == 0)
        rules->pend_mode = -1;
    // Several includes share pend_include, so the length before the parse marks where this text's
    // statements start. If a first include added 3 rules, the second runs its commands from index
    // 3 and does not repeat those of the first.
    list = level ? rules->pend_include : rules->pend_main;
    /* An included text runs its own commands only. */
    first = level && list ? list->n : 0;
    // Tells qexpr_rule_add which list to fill. It goes back to 0 before the commands run, and an
    // include sets it again for its own parse.
    rules->loading_include = level ? 1 : 0;
    if (qexpr_parse(text, qexpr_rule_add, rules, err) != 0)
        return qexpr_load_fail(rules);
    rules->loading_include = 0;
    // Fetched again because the list may have been NULL before the parse and created during it.
    list = level ? rules->pend_include : rules->pend_main;
    for (uint64_t i = first; list && i < list->n; i++) {
        const qexpr_rule *r = (const qexpr_rule *)list->p[i];
        // Plain rules and disabled commands stay in the list but do nothing here, so "~@include x"
        // opens no file.
        if (r->kind != QEXPR_KIND_CMD || !r->enabled)
            continue;
        if (strcmp(r->name, "rule_mode") == 0) {
            /* Takes effect with the rules, at swap-in. */
            if (strcmp(r->value, "or") == 0) {
                rules->pend_mode = QEXPR_MODE_OR;
            } else if (strcmp(r->value, "and") == 0) {
                rules->pend_mode = QEXPR_MODE_AND;
            } else {
                if (err)
                    snprintf(err, QEXPR_ERR_SIZE, "rule_mode = %s error, [or and]", r->value);
                return qexpr_load_fail(rules);
            }
        } else if (strcmp(r->name, "include") == 0) {
            if (rules->no_include) {
                if (err)
                    snprintf(err, QEXPR_ERR_SIZE, "include [%s] is not allowed", r->value);
                return qexpr_load_fail(rules);
            }
            // The main text runs at level 0 and its includes at level 1, so an include inside an
            // included file ends here. This also stops a file that includes itself.
            if (level != 0) {
                if (err)
                    snprintf(err, QEXPR_ERR_SIZE, "Only one level of include is supported");
                return qexpr_load_fail(rules);
            }
            /* A failed include has freed the pending lists already. */
            if (qexpr_load_include(rules, r->value, err) != 0)
                return qexpr_load_fail(rules);
            // Included rules went to pend_include, so the main list being walked has not grown and
            // i still points at the include command.
            list = rules->pend_main;
        } else {
            if (err)
                snprintf(err, QEXPR_ERR_SIZE, "unsupprot cmd [%s] error", r->name);
            return qexpr_load_fail(rules);
        }
    }
    // An included text stops at the pending lists. The swap waits for the top-level call, which
    // may still fail on a later command.
    if (level != 0)
        return 0;
    return qexpr_swap_pending(rules);
}
