/* qexpr: the empty rule set that stands in for the qexpr language until its
 * parser and evaluation replace this file.  A text holding only blanks loads
 * as no rules; anything else is refused, so no filter is ever silently
 * ignored. */
#include "libpal/qexpr/qexpr.h"

#include <stdio.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file3.h"

#define TAG "pal"

qexpr *qexpr_new(qscript *owner)
{
    qexpr *rules = (qexpr *)os_zalloc(sizeof(qexpr));

    if (rules)
        rules->owner = owner;
    return rules;
}

int qexpr_free(qexpr *rules)
{
    os_free(rules);
    return 0;
}

int qexpr_load_str(qexpr *rules, const char *text, char *err)
{
    if (rules == NULL || text == NULL)
        return -1;
    if (text[strspn(text, " \t\r\n")] != 0) {
        if (err)
            snprintf(err, 4096, "qexpr rules are not supported by this build");
        return -1;
    }
    return 0;
}

int qexpr_load_file(qexpr *rules, const char *path, char *err)
{
    char *text;
    int rc;

    if (rules == NULL || path == NULL)
        return -1;
    /* A file that cannot be read (or is empty) loads nothing. */
    text = (char *)os_file_load(path, NULL, 1);
    if (text == NULL)
        return 0;
    rc = qexpr_load_str(rules, text, err);
    os_free(text);
    return rc;
}

int qexpr_set_rule_mode(qexpr *rules, uint32_t mode)
{
    if (rules)
        rules->mode = mode;
    return 0;
}

int qexpr_main_rule_count(qexpr *rules)
{
    return 0;
}

char *qexpr_dump_rules_str(qexpr *rules)
{
    if (!OS_ASSERT_TXT(TAG, rules != NULL, "h!=NULL"))
        return NULL;
    return os_asprintf("# rule_mode=%s\n#main----------------------\n#end-----------------------\n",
                       rules->mode ? "and" : "or");
}

int qexpr_filter_drop(qexpr *rules, qexpr_var_proc proc, void *arg)
{
    return 0;
}
