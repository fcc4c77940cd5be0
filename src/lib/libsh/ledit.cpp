/* ledit.cpp -- stand-in line editor: a plain line read and a candidate
 * collector, until the interactive editor replaces it. */
#include "libsh/ledit.h"

#include <stdio.h>
#include <string.h>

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

char *ledit_readline(const char *prompt, char *buffer, size_t size)
{
    size_t n;

    (void)prompt;
    if (buffer == NULL || size < 2)
        return NULL;
    if (fgets(buffer, (int)size, stdin) == NULL)
        return NULL;
    n = strlen(buffer);
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r'))
        buffer[--n] = '\0';
    return buffer;
}
