/* builtin.cpp -- the built-in commands show, set, call, pwd, echo, exit
 * and quit, and the completion of show, set and call. */
#include "libsh/builtin.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_escape.h"

// Each cmd_ function is a handler that gets the session and the split words, with argv[0] the
// command itself, writes through the session's slots and reports by its return value. show, set
// and call look a name up in the rvar, dvar or fvar manager and hand the work over; pwd, echo,
// exit and quit do theirs here. The complete_ functions fetch a list of names or range values from
// the same managers and pass its ownership down to complete_array. A thread-local pointer set
// around a show lets the code that builds the text ask libsh_secrets_shown which session it writes
// for.
#define TAG "mish"

/* The session whose "show" runs in the calling thread, NULL outside one. */
static thread_local const dbgsh_ctx *t_show_session;

/* Prints "%s\n%s" with the command's help and a listing (freed here). */
static void print_usage_list(dbgsh_ctx *ctx, const char *help, char *list)
{
    // A NULL list prints as empty text, so the help still reaches the user.
    ctx->printf(ctx->out, "%s\n%s", help, list ? list : "");
    os_free(list);
}

int32_t cmd_show(dbgsh_ctx *ctx, int argc, char **argv)
{
    rvar_mgr *m = libsh_rvar_mgr();

    // argc counts the command word, so exactly one name is expected. A bare show, -h and surplus
    // words all get the help and count as success.
    if (argc != 2 || strcmp(argv[1], "-h") == 0) {
        print_usage_list(ctx, SHOW_HELP, rvar_mgr_show(m));
        return 0;
    }
    // Checked apart from the call, since a NULL text below prints nothing and would leave a
    // mistyped name without a message.
    if (!rvar_mgr_exist(m, argv[1])) {
        ctx->printf(ctx->out, "error: The show variable '%s' does not exist\n", argv[1]);
        return VERR_NOT_IMPLEMENTED;
    }
    // The former value is put back rather than NULL, so a show that runs inside another one on
    // this thread leaves the outer session in force. The pointer has to be set before
    // rvar_mgr_call, because the text is built during that call.
    const dbgsh_ctx *outer = t_show_session;
    t_show_session = ctx;
    char *text = rvar_mgr_call(m, argv[1]);
    t_show_session = outer;
    // write takes the length and no format, so percent signs in the text come out as they are.
    if (text)
        ctx->write(ctx->out, text, (int)strlen(text));
    os_free(text);
    return 0;
}

int libsh_secrets_shown(void)
{
    return !t_show_session || t_show_session->mode == STDIO_MODE;
}

int32_t cmd_set(dbgsh_ctx *ctx, int argc, char **argv)
{
    char err[DVAR_ERR_SIZE];
    int rc;

    if (argc == 3) {
        // Emptied first, so the message prints as nothing should the manager fail without filling
        // it in.
        err[0] = '\0';
        rc = dvar_mgr_set(libsh_dvar_mgr(), argv[1], argv[2], err);
        if (rc < 0)
            ctx->printf(ctx->out, "error: %s\n", err);
        return rc;
    }
    print_usage_list(ctx, SET_HELP, dvar_mgr_show(libsh_dvar_mgr()));
    // The same help is printed in each case, but only an explicit -h is a success; a bare set or a
    // wrong number of words gives -1.
    return argc == 2 && strcmp(argv[1], "-h") == 0 ? 0 : -1;
}

int32_t cmd_call(dbgsh_ctx *ctx, int argc, char **argv)
{
    fvar_mgr *m = libsh_fvar_mgr();

    // argv[1] is read only once argc is known to be at least 2.
    if (argc < 2 || strcmp(argv[1], "-h") == 0) {
        print_usage_list(ctx, CALL_HELP, fvar_mgr_show(m, "call"));
        return argc < 2 ? -1 : 0;
    }
    fvar *f = fvar_mgr_find(m, argv[1]);
    if (f == NULL) {
        ctx->printf(ctx->out, "error: The call func '%s' does not exist\n", argv[1]);
        return VERR_NOT_IMPLEMENTED;
    }
    // A function flagged FVAR_F_DEBUG runs only when libsh_debug_allowed accepts the session;
    // otherwise the refusal's result becomes that of the command.
    if ((f->flags & FVAR_F_DEBUG) && !libsh_debug_allowed(ctx)) {
        char what[LIBSH_WORD_SIZE];
        snprintf(what, sizeof(what), "call %s", f->name);
        return libsh_debug_refuse(ctx, what);
    }
    // Shifted by one word, so the function finds its own name in argv[0]: "call tlog x" arrives as
    // argc 2 with tlog and x.
    return fvar_mgr_call(m, argv[1], ctx, argc - 1, argv + 1);
}

int32_t cmd_pwd(dbgsh_ctx *ctx, int argc, char **argv)
{
    char dir[4096];

    if (sh_opt_help(&ctx->opt, argc, argv)) {
        ctx->printf(ctx->out, "pwd\n%s\n\t-h Display this help\n", PWD_HELP);
        return 0;
    }
    // getcwd also fails when the path and its terminator do not fit in dir.
    if (getcwd(dir, sizeof(dir)) == NULL) {
        ctx->printf(ctx->out, "os_getcwd err: [%s]\n", strerror(errno));
        return -1;
    }
    ctx->printf(ctx->out, "%s\n", dir);
    return 0;
}

/* 1 when word is an echo option: '-' and one or more of n, e, E, h. */
static int echo_is_option(const char *word)
{
    // A lone '-' is text to print. One letter outside the set turns the entire word into text: -ne
    // is two options, -nx is echoed.
    if (word[0] != '-' || word[1] == '\0')
        return 0;
    return strspn(word + 1, "neEh") == strlen(word + 1);
}

/* Writes one word, decoding escapes when asked; clears *newline on \c. */
static void echo_word(dbgsh_ctx *ctx, const char *w, int escapes, int *newline)
{
    while (*w) {
        if (!escapes || w[0] != '\\') {
            ctx->printf(ctx->out, "%c", *w++);
            continue;
        }
        // A backslash that ends the word has nothing to escape and is printed itself.
        if (w[1] == '\0') {
            ctx->printf(ctx->out, "%c", '\\');
            w++;
        } else if (w[1] == 'c') {
            *newline = 0;
            // Only the closing newline is dropped and the loop goes on, so a\cb prints ab.
            w += 2;
        } else {
            // p starts past the backslash and the decoder can move it further; w then continues
            // from p, at least one character on, so the loop comes to an end.
            const char *p = w + 1;
            int c = str_unescape_char(&p);
            ctx->printf(ctx->out, "%c", c);
            w = p == w + 1 ? w + 1 : p;
        }
    }
}

int32_t cmd_echo(dbgsh_ctx *ctx, int argc, char **argv)
{
    int newline = 1, escapes = 0, i = 1;

    // The first word that is no option ends the options: "echo -n a -e" prints "a -e".
    for (; i < argc && echo_is_option(argv[i]); i++) {
        // Letters act from left to right, so of e and E the last one wins.
        for (const char *o = argv[i] + 1; *o; o++) {
            if (*o == 'n') {
                newline = 0;
            } else if (*o == 'e') {
                escapes = 1;
            } else if (*o == 'E') {
                escapes = 0;
            } else {
                ctx->printf(ctx->out, "echo [opt] [string|var]...\n%s\n\t-h Display this help\n",
                            ECHO_HELP);
                return 1;
            }
        }
    }
    // first keeps the blank between words and off the front of the text.
    for (int first = i; i < argc; i++) {
        if (i > first)
            ctx->printf(ctx->out, "%c", ' ');
        echo_word(ctx, argv[i], escapes, &newline);
    }
    if (newline)
        ctx->printf(ctx->out, "\n");
    return 0;
}

int32_t cmd_exit(dbgsh_ctx *ctx, int argc, char **argv)
{
    libsh_exit_fn hook;

    if (sh_opt_help(&ctx->opt, argc, argv)) {
        ctx->printf(ctx->out, "exit\n%s\n\t-h Display this help\n", EXIT_HELP);
        return 0;
    }
    // The reply is ended before the hook runs, because the hook may not return. The flag after it
    // matters only when it does.
    ctx->end(ctx->out);
    hook = libsh_get_exit_proc();
    if (hook)
        hook();
    ctx->exit_flag = 1;
    return 0;
}

int32_t cmd_quit(dbgsh_ctx *ctx, int argc, char **argv)
{
    if (sh_opt_help(&ctx->opt, argc, argv)) {
        ctx->printf(ctx->out, "quit\n%s\n\t-h Display this help\n", QUIT_HELP);
        return 0;
    }
    // No exit hook is called here, so only this session is marked as over.
    ctx->end(ctx->out);
    ctx->exit_flag = 1;
    return 0;
}

/* Offers the entries of a (freed here) that start with prefix. */
static void complete_array(libsh_complete_ctx *cc, const char *prefix, str_array *a)
{
    char **words;

    if (a == NULL)
        return;
    // The extra zeroed slot is the NULL that ends the array, and it gives an empty list a valid
    // array too.
    words = (char **)os_calloc(a->count + 1, sizeof(char *));
    if (words) {
        for (uint64_t i = 0; i < a->count; i++)
            words[i] = a->items[i];
        libsh_complete_words(cc->lc, prefix, words, NULL);
    }
    // words only borrows the strings, so the list that owns them is freed after the matching, and
    // also when the allocation failed.
    os_free(words);
    str_array_free(a);
}

/* The second word: after the command and a blank, or while it is typed. */
static void complete_names(libsh_complete_ctx *cc, str_array *names)
{
    // last_chr tells whether the last word is finished. "show " has count 1 and offers all names,
    // "show in" has count 2 and offers those starting with in, and "show info " fits neither case,
    // where the list still has to be freed.
    if (cc->count == 1 && cc->last_chr == ' ')
        complete_array(cc, "", names);
    else if (cc->count == 2 && cc->last_chr != ' ')
        complete_array(cc, cc->words[1], names);
    else
        str_array_free(names);
}

void complete_show(libsh_complete_ctx *cc)
{
    complete_names(cc, rvar_mgr_names(libsh_rvar_mgr()));
}

void complete_call(libsh_complete_ctx *cc)
{
    complete_names(cc, fvar_mgr_names(libsh_fvar_mgr()));
}

void complete_set(libsh_complete_ctx *cc)
{
    // Names are fetched only where complete_names can take them over. After that words[1] selects
    // the range: "set x " offers all its values, "set x 1" those starting with 1, and a further
    // word nothing.
    if (cc->count == 1 || (cc->count == 2 && cc->last_chr != ' ')) {
        complete_names(cc, dvar_mgr_names(libsh_dvar_mgr()));
    } else if (cc->count == 2) {
        complete_array(cc, "", dvar_mgr_range(libsh_dvar_mgr(), cc->words[1]));
    } else if (cc->count == 3 && cc->last_chr != ' ') {
        complete_array(cc, cc->words[2], dvar_mgr_range(libsh_dvar_mgr(), cc->words[1]));
    }
}
