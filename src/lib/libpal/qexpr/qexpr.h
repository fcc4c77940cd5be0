/* qexpr: rule sets of the qexpr filter language.
 *
 * For now this is the least the filter objects need: a rule set that holds
 * no rules, keeps every record, and refuses any rule text with a clear
 * error.  The rule language itself (parser, operators, evaluation) replaces
 * this module in place. */
#ifndef LIBPAL_QEXPR_QEXPR_H
#define LIBPAL_QEXPR_QEXPR_H

#include <stdint.h>

#include "libpal/qexpr/qscript.h"

typedef struct qexpr {
    qscript *owner; /* the filter object it belongs to, or NULL */
    uint32_t mode;  /* 0 "or", 1 "and" */
} qexpr;

/* A new empty rule set (mode "or"), or NULL. */
qexpr *qexpr_new(qscript *owner);

/* Frees the rule set. 0. */
int qexpr_free(qexpr *rules);

/* Loads a rule text; 0, or -1 with the reason in err (4096 bytes). */
int qexpr_load_str(qexpr *rules, const char *text, char *err);

/* Loads a rule file; a file that cannot be read loads nothing and gives 0. */
int qexpr_load_file(qexpr *rules, const char *path, char *err);

/* Sets the combining mode (1 "and", 0 "or"). 0. */
int qexpr_set_rule_mode(qexpr *rules, uint32_t mode);

/* Number of rules in the active main list. */
int qexpr_main_rule_count(qexpr *rules);

/* The rule dump with the include rules, as a new text (os_free). */
char *qexpr_dump_rules_str(qexpr *rules);

/* 1 drops the record, 0 keeps it. */
int qexpr_filter_drop(qexpr *rules, qexpr_var_proc proc, void *arg);

#endif
