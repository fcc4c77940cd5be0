/* str_expand.cpp - '$NAME' and '%NAME%' expansion.
 *
 * Both expanders read the text once, collecting a name or a literal run in a
 * 4096-byte buffer on the stack and writing to a str_buf. A literal run
 * longer than the buffer is flushed in pieces; a name longer than the buffer
 * is not looked up but written back as it was written, and the rest of the
 * text goes on as literal text. */
#include "libpal/string/str_expand.h"

#include <stdlib.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe.h"

#define ACC_SIZE 4096

/* The name-or-literal accumulator. */
struct expand_acc {
    char text[ACC_SIZE];
    size_t len = 0;
    int full() const { return len + 1 >= ACC_SIZE; }
    void add(char c) { text[len++] = c; text[len] = '\0'; }
    void clear() { len = 0; text[0] = '\0'; }
};

static void flush(str_buf *out, expand_acc &acc)
{
    str_buf_addn(out, acc.text, acc.len);
    acc.clear();
}

/* Looks name up and appends its value; 1 when the lookup gave one. */
static int put_value(str_buf *out, const expand_acc &name, str_lookup_proc lookup, void *ctx)
{
    char *value = lookup != NULL ? lookup(name.text, ctx) : NULL;
    if (value == NULL)
        return 0;
    str_buf_add(out, value);
    os_free(value);
    return 1;
}

/* Literal text: c joins the run, which is flushed first when full. */
static void add_literal(str_buf *out, expand_acc &acc, char c)
{
    if (acc.full())
        flush(out, acc);
    acc.add(c);
}

/* A name grew too long: it is written back behind its opening, and c
 * starts literal text again. */
static void name_too_long(str_buf *out, expand_acc &acc, const char *opening, char c)
{
    str_buf_add(out, opening);
    flush(out, acc);
    acc.add(c);
}

static char *env_lookup(const char *name, void *ctx) { return env_get_dup(name); }

char *env_get_dup(const char *name)
{
    if (name == NULL)
        return NULL;
    const char *v = getenv(name);
    return v != NULL ? os_strdup(v) : NULL;
}

char *str_env_expand_imp(const char *text, str_lookup_proc lookup, void *ctx)
{
    enum { LIT, BARE, BRACE } state = LIT;
    expand_acc acc;
    str_buf *out = str_buf_new();
    if (out == NULL)
        return NULL;
    /* The name ends: its value, when it has one, is written. */
    auto end_name = [&]() {
        if (acc.len > 0)
            put_value(out, acc, lookup, ctx);
        acc.clear();
    };
    acc.clear();
    for (const char *p = text != NULL ? text : ""; *p; p++) {
        char c = *p;
        switch (state) {
        case LIT:
            if (c == '$') {
                flush(out, acc);
                state = BARE;
            } else {
                add_literal(out, acc, c);
            }
            break;
        case BARE:
            if (c == '{') {
                state = BRACE;
            } else if (strchr("$-/:=\\", c) != NULL) {
                end_name();
                if (c != '$') {
                    acc.add(c);
                    state = LIT;
                }
            } else if (acc.full()) {
                name_too_long(out, acc, "$", c);
                state = LIT;
            } else {
                acc.add(c);
            }
            break;
        case BRACE:
            if (c == '}') {
                end_name();
                state = LIT;
            } else if (acc.full()) {
                name_too_long(out, acc, "${", c);
                state = LIT;
            } else {
                acc.add(c);
            }
            break;
        }
    }
    if (state == BARE) {
        end_name();
    } else {
        flush(out, acc); /* literal text, or an unclosed braced name */
    }
    return str_buf_detach0(out);
}

char *str_env_expand(const char *text) { return str_env_expand_imp(text, env_lookup, NULL); }

char *str_pct_expand_imp(const char *text, str_lookup_proc lookup, void *ctx)
{
    int in_ref = 0;
    expand_acc acc;
    str_buf *out = str_buf_new();
    if (out == NULL)
        return NULL;
    acc.clear();
    for (const char *p = text != NULL ? text : ""; *p; p++) {
        char c = *p;
        if (!in_ref) {
            if (c == '%') {
                flush(out, acc);
                in_ref = 1;
            } else {
                add_literal(out, acc, c);
            }
        } else if (c == '%') {
            if (acc.len > 0 && !put_value(out, acc, lookup, ctx)) {
                str_buf_add_chr(out, '%');
                str_buf_addn(out, acc.text, acc.len);
                str_buf_add_chr(out, '%');
            }
            acc.clear();
            in_ref = 0;
        } else if (acc.full()) {
            name_too_long(out, acc, "%", c);
            in_ref = 0;
        } else {
            acc.add(c);
        }
    }
    if (in_ref)
        str_buf_add_chr(out, '%');
    flush(out, acc);
    return str_buf_detach0(out);
}

char *str_pct_expand(const char *text) { return str_pct_expand_imp(text, env_lookup, NULL); }

char *str_pct_expand_buf(const char *text, char *out, size_t size)
{
    char *r = str_pct_expand(text);
    str_safecopy(out, size, r != NULL ? r : "");
    os_free(r);
    return out;
}
