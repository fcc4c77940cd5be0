/* qparser: the qexpr rule text and its parser.
 *
 * A qexpr rule text is a list of short statements, each comparing one named
 * variable with a value through an operator, plus commands:
 *
 *     level >= 4              # plain rule; '#' comments end at ';' or LF
 *     !msg find "a b;c"       # negated rule, double-quoted value (escapes)
 *     ~ tag == x              # disabled rule: parsed, kept, never evaluated
 *     @rule_mode and          # command: how rules combine ("or", "and")
 *     @include $HOME/f.conf   # command: rules of one more file
 *
 * The scanner reads one byte at a time in one of eleven states and stops at
 * the first error with a "line:column" message in the caller's error text
 * (QEXPR_ERR_SIZE bytes).  Each complete statement goes to an add callback;
 * qexpr_rule_add is the one used while loading a rule set: it expands
 * $NAME / ${NAME} in values (macros of the owner filter, the date keywords
 * today, last_week, last_mon and last_year, then the environment), checks
 * that the variable is declared, and appends a qexpr_rule to the pending
 * lists of the rule set.  qexpr_load_rules then runs the commands and, for
 * a top-level text, swaps the new rules in (qexpr.h).
 *
 * Names and values hold at most 255 characters, operators 63; a longer
 * name or value is a syntax error, a longer operator is unsupported. */
#ifndef LIBPAL_QEXPR_QPARSER_H
#define LIBPAL_QEXPR_QPARSER_H

#include <regex.h>
#include <stdint.h>

#include "libpal/memory/mem_ptr.h"

typedef struct qexpr qexpr;

/* Size of the error texts handed to the parser and the loader. */
#define QEXPR_ERR_SIZE 4096

/* Longest NAME and VALUE, and longest operator text. */
#define QEXPR_NAME_MAX 255
#define QEXPR_VALUE_MAX 255
#define QEXPR_OP_MAX 63

/* Statement kinds. */
#define QEXPR_KIND_RULE 0
#define QEXPR_KIND_NOT  1 /* "!" */
#define QEXPR_KIND_CMD  2 /* "@" */

/* One parsed statement, owned by a rule list (a mem_ptr of rules). */
typedef struct qexpr_rule {
    uint8_t enabled; /* 0 when the statement began with '~' */
    char *name;      /* the variable (or command) name */
    uint32_t code;   /* operator code (0 for a command) */
    char *value;     /* after unescaping and expansion */
    uint32_t kind;   /* QEXPR_KIND_xxx */
    /* Kept with the rule because rules never change once made: */
    uint64_t num;        /* the value read as a number */
    regex_t *re[2];      /* the value compiled as a regex (exact, no case) */
    uint8_t re_state[2]; /* 0 not tried, 1 compiled, 2 does not compile */
} qexpr_rule;

/* Result of an add callback for a variable that does not exist (minus
 * ENOENT). */
#define QEXPR_NO_VAR (-2)

/* The add callback: one call per complete statement.  expand is 1 when the
 * value may be expanded (plain and negated rules whose value is unquoted or
 * double-quoted).  0 or more goes on; a negative result stops the parse and
 * is returned by it (QEXPR_NO_VAR: the variable does not exist). */
typedef int (*qexpr_add_proc)(void *arg, int enabled, const char *name, int code, const char *value, int expand,
                              int kind);

/* Scans text and calls cb for every statement (cb NULL: syntax check
 * only).  0; -1 on a syntax error or unknown operator, with the message in
 * err; or the callback's negative result ("var [%s] does not exist" for
 * QEXPR_NO_VAR, "expr malloc failed" for the others). */
int qexpr_parse(const char *text, qexpr_add_proc cb, void *arg, char *err);

/* Syntax check of a text. */
int qexpr_parse_str(const char *text, char *err);

/* Syntax check of a whole file; -1 with "file open failed" when it cannot
 * be read. */
int qexpr_parse_file(const char *path, char *err);

/* The statements of the text re-printed one per line (qexpr_rule_print),
 * as a new text (os_free; "" for a text without statements), or NULL with
 * the parse error in err. */
char *qexpr_format_str(const char *text, char *err);

/* qexpr_format_str on a whole file; NULL with "file open failed" when it
 * cannot be read. */
char *qexpr_format_file(const char *path, char *err);

/* Add callback of qexpr_format_str: appends one statement to the str_buf
 * buf: rules as "%s%s %s %s %s\n" (value in double quotes when it holds a
 * space or TAB), commands as "%s@ %s \"%s\"\n".  0. */
int qexpr_rule_print(void *buf, int enabled, const char *name, int code, const char *value, int expand, int kind);

/* A new rule with copies of name and value (its number read from the
 * value), or NULL. */
qexpr_rule *qexpr_rule_new(int enabled, const char *name, uint32_t code, const char *value, uint32_t kind);

/* A deep copy of a rule list, or NULL (also for a NULL list). */
mem_ptr *qexpr_rules_dup(const mem_ptr *list);

/* Frees every rule of the list and the list (NULL ignored). */
void qexpr_rules_free(mem_ptr *list);

/* Add callback of a load; rules is the qexpr rule set.  Expands the value
 * when asked, checks that the owner filter declares the variable (not for
 * commands), and appends the rule to the pending main list, or to the
 * pending include list while an included file is read.  0; QEXPR_NO_VAR
 * for an undeclared variable; -1 when memory runs out. */
int qexpr_rule_add(void *rules, int enabled, const char *name, int code, const char *value, int expand, int kind);

/* The text of $name for expansion, first hit wins: the owner filter's
 * macro, the date keywords ("today", "last_week", "last_mon", "last_year"
 * as local "YYYY-MM-DD"), the environment variable.  A new text (os_free)
 * or NULL.  rules is the qexpr rule set (may be NULL). */
char *qexpr_macro_lookup(const char *name, void *rules);

/* Loads a rule text into the pending lists of the rule set and runs its
 * commands; level 0 for a top-level text (which is then swapped in), 1 for
 * an included file.  0, or -1 with the reason in err; a failed load frees
 * the pending lists and leaves the active rules and the mode untouched. */
int qexpr_load_rules(qexpr *rules, const char *text, int level, char *err);

#endif
