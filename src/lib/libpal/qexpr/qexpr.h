/* qexpr: rule sets of the qexpr filter language and their evaluation.
 *
 * A qexpr holds the rules loaded from one rule text (qparser.h): the main
 * rules and the rules of an included file.  A load parses into pending
 * lists outside any lock and, when the whole text is good, swaps them in
 * under the rule set's mutex together with the rule mode the text asked
 * for; a rejected text changes nothing.  Evaluation, dump, walk and swap
 * are exclusive, so one thread may reload a rule set while others evaluate
 * it.  Two loads of one rule set at the same time are not allowed.
 *
 * qexpr_filter_drop decides one record: each enabled rule compares its
 * variable's current value (from a callback, or from the owner filter's
 * variables) with the rule's value through the rule's operator, and the
 * rule mode ("or" or "and") with the rule's negation turns the results into
 * keep (0) or drop (1).  With the ignore-case flag (the filter's default)
 * text comparisons ignore case.
 *
 * Operators (code; code + 2 is the same without regard to case):
 *   findhex 0  !findhex 1  == 2  != 3  < 6  > 7  <= 10  >= 11
 *   find 14  !find 15  gfind 18  !gfind 19  startswith 22  !startswith 23
 *   endswith 26  !endswith 27  glob 30  !glob 31  match 34  !match 35
 * Numbers (u8, u16, u32, u64) take findhex and the six comparisons, the
 * operand's number cut to the variable's width; texts take them all. */
#ifndef LIBPAL_QEXPR_QEXPR_H
#define LIBPAL_QEXPR_QEXPR_H

#include <stdint.h>

#include "libpal/env/os_lock.h"
#include "libpal/memory/mem_ptr.h"
#include "libpal/qexpr/qparser.h"
#include "libpal/qexpr/qscript.h"

/* Rule modes. */
#define QEXPR_MODE_OR  0
#define QEXPR_MODE_AND 1

/* Operator codes. */
#define QEXPR_OP_FINDHEX     0
#define QEXPR_OP_NFINDHEX    1
#define QEXPR_OP_EQ          2
#define QEXPR_OP_NE          3
#define QEXPR_OP_LT          6
#define QEXPR_OP_GT          7
#define QEXPR_OP_LE          10
#define QEXPR_OP_GE          11
#define QEXPR_OP_FIND        14
#define QEXPR_OP_NFIND       15
#define QEXPR_OP_GFIND       18
#define QEXPR_OP_NGFIND      19
#define QEXPR_OP_STARTSWITH  22
#define QEXPR_OP_NSTARTSWITH 23
#define QEXPR_OP_ENDSWITH    26
#define QEXPR_OP_NENDSWITH   27
#define QEXPR_OP_GLOB        30
#define QEXPR_OP_NGLOB       31
#define QEXPR_OP_MATCH       34
#define QEXPR_OP_NMATCH      35
#define QEXPR_OP_LAST        37 /* highest code, case-free ones included */

typedef struct qexpr {
    qscript *owner;         /* the filter it belongs to, or NULL */
    uint32_t mode;          /* QEXPR_MODE_OR (default) or _AND */
    mutex *lock;            /* guards the active lists and the mode */
    mem_ptr *main;          /* active main rules, or NULL */
    mem_ptr *include;       /* active included rules, or NULL */
    mem_ptr *pend_main;     /* filled by a load in progress */
    mem_ptr *pend_include;
    uint32_t loading_include; /* 1 while an included file is read */
    int32_t pend_mode;      /* mode asked for by the load in progress, or -1 */
    uint32_t no_include;    /* 1: a text with an enabled "@include" is refused */
} qexpr;

/* The right-hand side of a comparison: the rule's value text and its
 * number (str_parse_number).  rule, when given, lends its compiled regex
 * (the caller holds the rule set's mutex); without it a regex is compiled
 * for the one call. */
typedef struct qexpr_operand {
    const char *text;
    uint64_t num;
    qexpr_rule *rule;
} qexpr_operand;

/* Called for each active main rule by qexpr_walk; commands come with
 * is_cmd 1, code 0 and kind 0.  The result is ignored. */
typedef int (*qexpr_walk_proc)(int enabled, int is_cmd, const char *name, int code, const char *value, int kind,
                               void *arg);

/* A new rule set (mode "or", no rules) of the owner filter (or NULL: any
 * variable name is accepted and values come from the callback), or NULL. */
qexpr *qexpr_new(qscript *owner);

/* Frees the rule set with all its rules. 0. */
int qexpr_free(qexpr *rules);

/* Loads a rule text and, when all of it is good, swaps it in.  0, or -1
 * with the reason in err (QEXPR_ERR_SIZE bytes); a rejected text leaves the
 * active rules and the mode untouched. */
int qexpr_load_str(qexpr *rules, const char *text, char *err);

/* Loads a rule file: a file that cannot be read loads nothing and gives 0
 * (a filter without rules); otherwise a syntax check, then qexpr_load_str. */
int qexpr_load_file(qexpr *rules, const char *path, char *err);

/* With flag 1 every later load refuses a text holding an enabled
 * "include" command ("include [%s] is not allowed" in err, the active rules
 * untouched): for rule texts from outside the host, whose includes could
 * read any file the process can. 0 (-1 for NULL). */
int qexpr_set_no_include(qexpr *rules, uint32_t flag);

/* Clears the include flag and frees the pending lists. 0. */
int qexpr_load_reset(qexpr *rules);

/* Adds one rule to the pending lists from outside a text (the next
 * successful load swaps it in with the rest).  opname must be an operator
 * name unless kind is QEXPR_KIND_CMD ("opcode=[%s] Unsupported" is logged
 * and -1 returned); the value is expanded unless kind is QEXPR_KIND_CMD.
 * As qexpr_rule_add. */
int qexpr_add_rules(qexpr *rules, int enabled, const char *name, const char *opname, const char *value, int kind);

/* Gives target deep copies of source's active lists and its mode (the old
 * active lists of target are freed).  0, or -1 when a copy fails (target
 * unchanged). */
int qexpr_copy_rules(qexpr *target, qexpr *source);

/* Sets the combining mode (1 "and", 0 "or"). 0. */
int qexpr_set_rule_mode(qexpr *rules, uint32_t mode);

/* Number of rules in the active main list, commands included. */
int qexpr_main_rule_count(qexpr *rules);

/* Calls fn for each active main rule, under the mutex. 0. */
int qexpr_walk(qexpr *rules, qexpr_walk_proc fn, void *arg);

/* The rules as text (os_free):
 *     # rule_mode=or
 *     #main----------------------
 *      level >= 4
 *     #include-------------------     (with_include, and main rules exist)
 *     #end-----------------------
 * NULL (with the assertion "h!=NULL") for a NULL rule set. */
char *qexpr_dump(qexpr *rules, int with_include);
char *qexpr_dump_main_rules(qexpr *rules);  /* qexpr_dump(rules, 0) */
char *qexpr_dump_rules_str(qexpr *rules);   /* qexpr_dump(rules, 1) */

/* CRC-64 (initial 0) of qexpr_dump(rules, 1); 0 without a dump. */
uint64_t qexpr_crc(qexpr *rules);

/* Code of an operator name, or -1. */
int qexpr_opcode_get(const char *name);

/* Name of an operator code, or "unkown(%d)" (a buffer of the calling
 * thread, valid until its next call). */
const char *qexpr_opcode_name(int code);

/* 1 when the value matches the operand under the operator code, else 0.
 * Value types other than u8/u16/u32/u64 and the texts never match. */
int qexpr_operate(const qexpr_value *value, const qexpr_operand *operand, int code);

/* Compares text a with the operand text b; with ignore_case a code of 2 or
 * more takes its case-free form; with debug "[a op b]" is logged.  1 or 0. */
int expr_operate_str(const char *a, const char *b, int code, int ignore_case, int debug);

/* Decides one record: 1 drop, 0 keep.  Variables come from proc (when
 * given) or from the owner filter. */
int qexpr_filter_drop(qexpr *rules, qexpr_var_proc proc, void *arg);

/* Makes the pending lists of a finished top-level load (and the mode it
 * asked for) active, under the mutex, freeing the old ones.  0.  The last
 * step of qexpr_load_rules. */
int qexpr_swap_pending(qexpr *rules);

#endif
