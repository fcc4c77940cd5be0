/* ledit.h -- the line editor's interface to the command shell: reading a
 * line with a prompt, the prompt colour and the completion hook with its
 * candidate record.
 *
 * Until the interactive editor is in place the reader is a plain line read
 * from standard input and the candidate record only collects candidates.
 */
#ifndef LIBSH_LEDIT_H
#define LIBSH_LEDIT_H

#include <stddef.h>
#include <stdint.h>

#define LEDIT_COMPLETION_MAX 1024

/* The candidates a completion hook offers. */
typedef struct ledit_completions {
    size_t len;
    char *cvec[LEDIT_COMPLETION_MAX];     /* candidate words */
    char *help[LEDIT_COMPLETION_MAX];     /* their help texts or NULL */
    uint32_t color[LEDIT_COMPLETION_MAX]; /* word colour */
    uint32_t hcolor[LEDIT_COMPLETION_MAX];
} ledit_completions;

typedef void (*ledit_completion_fn)(const char *line, ledit_completions *lc);

/* Stores the completion hook (NULL: none). */
void ledit_completion_register(ledit_completion_fn fn);

/* Adds a copy of word (and of help) with colours; ignored for a NULL
 * record or word, or when LEDIT_COMPLETION_MAX candidates are held. */
void ledit_completion_add_color(ledit_completions *lc, const char *word, uint32_t color,
                                const char *help, uint32_t help_color);

/* ledit_completion_add_color with colours 0. */
void ledit_completion_add(ledit_completions *lc, const char *word, const char *help);

/* Frees the candidates held by lc (not lc itself) and empties it. */
void ledit_completions_free(ledit_completions *lc);

/* Sets the prompt colour. */
void ledit_prompt_color_set(uint32_t color);

/* The reader's wait hook: while the reader waits for standard input it
 * calls the hook at least every LEDIT_WAIT_SLICE_MS milliseconds, on the
 * reading thread; a non-zero result makes the read give up (NULL). */
#define LEDIT_WAIT_SLICE_MS 250
typedef int (*ledit_wait_fn)(void);

/* Stores the wait hook (NULL: the reader just waits). */
void ledit_wait_register(ledit_wait_fn fn);

/* Reads one line into buffer (at most size-1 characters, line end
 * removed); buffer, or NULL at end of input, when the wait hook gave up or
 * the line was abandoned. */
char *ledit_readline(const char *prompt, char *buffer, size_t size);

/* Non-zero once a read has found the end of standard input: later reads
 * return NULL at once. */
int ledit_input_ended(void);

#endif
