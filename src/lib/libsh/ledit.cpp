/* ledit.cpp -- stand-in line editor: a plain line read and a candidate
 * collector, until the interactive editor replaces it. */
#include "libsh/ledit.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "libpal/env/malloc.h"

// stand-in until the interactive line editor lands
static ledit_completion_fn g_complete_hook;

void ledit_completion_register(ledit_completion_fn fn)
{
    g_complete_hook = fn;
}

void ledit_completion_add_color(ledit_completions *lc, const char *word, uint32_t color,
                                const char *help, uint32_t help_color)
{
    if (lc == NULL || word == NULL || lc->len >= LEDIT_COMPLETION_MAX)
        return;
    lc->cvec[lc->len] = os_strdup(word);
    lc->help[lc->len] = help ? os_strdup(help) : NULL;
    lc->color[lc->len] = color;
    lc->hcolor[lc->len] = help_color;
    lc->len++;
}

void ledit_completion_add(ledit_completions *lc, const char *word, const char *help)
{
    ledit_completion_add_color(lc, word, 0, help, 0);
}

void ledit_completions_free(ledit_completions *lc)
{
    for (size_t i = 0; lc && i < lc->len; i++) {
        os_free(lc->cvec[i]);
        os_free(lc->help[i]);
        lc->cvec[i] = lc->help[i] = NULL;
    }
    if (lc)
        lc->len = 0;
}

void ledit_prompt_color_set(uint32_t color)
{
    (void)color;
}

static ledit_wait_fn g_wait_hook;
static int g_input_ended;
/* Bytes read from standard input and not yet handed out. */
static char g_in[4096];
static size_t g_in_len, g_in_pos;

void ledit_wait_register(ledit_wait_fn fn)
{
    g_wait_hook = fn;
}

int ledit_input_ended(void)
{
    return g_input_ended;
}

/* Refills the input buffer, waiting in slices and asking the wait hook
 * between them: 1 with bytes, 0 at end of input, -1 when the hook gave up
 * or the read failed. */
static int ledit_fill(void)
{
    for (;;) {
        struct pollfd pf = {0, POLLIN, 0};
        int r = poll(&pf, 1, LEDIT_WAIT_SLICE_MS);
        if (r > 0) {
            ssize_t n = read(0, g_in, sizeof(g_in));
            if (n > 0) {
                g_in_len = (size_t)n;
                g_in_pos = 0;
                return 1;
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                g_input_ended = 1;
                return 0;
            }
        } else if (r < 0 && errno != EINTR) {
            g_input_ended = 1;
            return 0;
        }
        if (g_wait_hook && g_wait_hook())
            return -1;
    }
}

char *ledit_readline(const char *prompt, char *buffer, size_t size)
{
    size_t n = 0;

    (void)prompt;
    if (buffer == NULL || size < 2)
        return NULL;
    buffer[0] = '\0';
    if (g_input_ended)
        return NULL;
    for (;;) {
        if (g_in_pos >= g_in_len) {
            int r = ledit_fill();
            if (r < 0)
                return NULL;
            if (r == 0)
                break; /* a last line without its line feed still counts */
        }
        char c = g_in[g_in_pos++];
        if (c == '\n')
            break;
        if (c != '\r' && n + 1 < size)
            buffer[n++] = c;
    }
    buffer[n] = '\0';
    if (g_input_ended && n == 0)
        return NULL;
    return buffer;
}
