/* qexpr_parser -- fuzz target: a rule file as an operator might write it.
 *
 * The input is the whole rule text. It is checked, re-printed, loaded into
 * a rule set whose owner declares a few variables, dumped and evaluated
 * against one text and one number variable in both rule modes. The text
 * lies in a buffer of exactly its length plus the NUL, so the sanitizer
 * sees any read behind it. Texts that name "include" are parsed but not
 * loaded (an include reads whatever file the text names), and rule sets
 * holding a regex are not evaluated (the C library's regex compiler, not
 * this parser, decides how long a pathological pattern takes).
 */
// fuzz-deps: libpal
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/qexpr/qscript.h"

static int has_regex(int enabled, int is_cmd, const char *name, int code, const char *value, int kind, void *arg)
{
    (void)enabled, (void)is_cmd, (void)name, (void)value, (void)kind;
    if (code == QEXPR_OP_MATCH || code == QEXPR_OP_NMATCH)
        *(int *)arg = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = false;
    if (!quiet) {
        log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, 0, 0);
        quiet = true;
    }
    char *text = (char *)malloc(size + 1);
    if (text == NULL)
        return 0;
    memcpy(text, data, size);
    text[size] = 0;

    char err[QSCRIPT_ERR_SIZE];
    qexpr_parse_str(text, err);
    os_free(qexpr_format_str(text, err));

    if (memmem(text, size, "include", 7) == NULL) {
        qscript *qs = qscript_open(QSCRIPT_QEXPR);
        qexpr_value level = {};
        level.type = VAL_TYPE_U16;
        level.value.num = 0x1234;
        qscript_set_var(qs, "level", &level);
        qscript_set_var(qs, NULL, NULL);
        qscript_set_vars(qs, "msg", "Hello World 42", "tag", "", (const char *)NULL);
        qscript_set_macro(qs, "m", "macro value");
        if (qscript_load_str(qs, text, err) == 0) {
            qexpr *rules = (qexpr *)qscript_get_ctx(qs);
            int regex = 0;
            qexpr_walk(rules, has_regex, &regex);
            if (!regex) {
                qscript_run(qs, err);
                qscript_set_rule_mode(qs, 1);
                qscript_run(qs, err);
            }
            os_free(qscript_get_source(qs));
            qexpr_crc(rules);
        }
        qscript_close(qs);
    }
    free(text);
    return 0;
}
