/* ledit.h -- the line editor of the terminal shell: reading one line with
 * a prompt, in place editing with the keys of a terminal (wrapped lines
 * kept right), a cut buffer, the history with browsing and a search by
 * patterns, completion through the shell's hook, the key help and a pager.
 *
 * When the input is not a terminal, or TERM is "dumb", "cons25" or
 * "emacs", a plain line is read instead. The editor reads descriptor 0 and
 * writes descriptor 1 unless ledit_fds_set replaces them. It is used by one
 * thread at a time (the terminal session); its process-wide state (cut
 * buffer, history, colours, delimiters) has no lock.
 */
#ifndef LIBSH_LEDIT_H
#define LIBSH_LEDIT_H

#include <stddef.h>
#include <stdint.h>

#define LEDIT_COMPLETION_MAX 1024
#define LEDIT_WORD_MAX 63  /* longest candidate word */
#define LEDIT_HELP_MAX 255 /* longest candidate help */
#define LEDIT_HINT_MAX 127 /* longest hint */

/* The candidates a completion hook offers. Colour codes: bits 0-6 the
 * foreground (1-8), bit 7 bright, bits 8-14 the background, bit 15 bright,
 * bit 16 underline; 0 the terminal's default. */
typedef struct ledit_completions {
    size_t len;
    char *cvec[LEDIT_COMPLETION_MAX];     /* candidate words */
    char *help[LEDIT_COMPLETION_MAX];     /* their help texts or NULL */
    uint32_t color[LEDIT_COMPLETION_MAX]; /* word colour */
    uint32_t hcolor[LEDIT_COMPLETION_MAX];
    char hint[LEDIT_HINT_MAX + 1];        /* shown after "Please input: " */
    uint32_t hint_color;
} ledit_completions;

typedef void (*ledit_completion_fn)(const char *line, ledit_completions *lc);

/* Stores the completion hook (NULL: none). The hook gets the line and an
 * empty record and adds candidates (and perhaps a hint). */
void ledit_completion_register(ledit_completion_fn fn);

/* Adds a copy of word (at most 63 characters) and of help (at most 255)
 * with colours; ignored for a NULL record or word, or when
 * LEDIT_COMPLETION_MAX candidates are held. */
void ledit_completion_add_color(ledit_completions *lc, const char *word, uint32_t color,
                                const char *help, uint32_t help_color);

/* ledit_completion_add_color with colours 0. */
void ledit_completion_add(ledit_completions *lc, const char *word, const char *help);

/* Sets the record's hint (at most 127 characters) and its colour. */
void ledit_completion_hint_color(ledit_completions *lc, const char *hint, uint32_t color);
void ledit_completion_hint(ledit_completions *lc, const char *hint);

/* Frees the candidates held by lc (not lc itself) and empties it. */
void ledit_completions_free(ledit_completions *lc);

/* Sets the prompt colour (the shell sets 131, bright green). */
void ledit_prompt_color_set(uint32_t color);

/* Replaces the characters that separate words for the word-wise keys (at
 * most 63 are kept; NULL restores the blank and ASCII punctuation). */
void ledit_word_delims_set(const char *delims);

/* Replaces the descriptors keys are read from and the editor writes to
 * (negative: keep the current one). 0 and 1 at start. */
void ledit_fds_set(int in_fd, int out_fd);

/* Reads one line into buffer (at most size-1 characters); buffer, or NULL
 * at end of input, on Ctrl-D on an empty line, on Ctrl-G (errno EAGAIN) or
 * when the wait hook gave up. */
char *ledit_readline(const char *prompt, char *buffer, size_t size);

/* ledit_readline that starts from the buffer's text when preload is set. */
char *ledit_readline_internal(const char *prompt, char *buffer, size_t size, int preload);

/* The interactive editor on a terminal; search_mode is set for the nested
 * reads of the history search (no history, search or completion keys). */
char *ledit_readline_edit(char *buffer, size_t size, const char *prompt, int preload,
                          int search_mode);

/* Clears the terminal screen with the command "clear". */
void ledit_screen_clear(void);

/* Asks the terminal where the cursor is ("\033[6n"): 0 with the row and
 * column counted from 0, or -1. */
int ledit_cursor_get(int *row, int *col);

/* Switches the pager on or off; returns whether it was on. */
int ledit_paging_set(int on);

/* Empties the history. */
void ledit_history_clear(void);

/* Writes the whole history numbered, paged when the input is a terminal. */
void ledit_history_list(void);

/* Adds the lines of a text file to the history (line ends removed): 0, or
 * -1 when it cannot be opened. */
int ledit_history_load(const char *path);

/* Writes the kept history to a file, one line per entry: 0 or -1. */
int ledit_history_save(const char *path);

/* The reader's wait hook: while the reader waits for input it calls the
 * hook at least every LEDIT_WAIT_SLICE_MS milliseconds, on the reading
 * thread; a non-zero result makes the read give up (NULL). */
#define LEDIT_WAIT_SLICE_MS 250
typedef int (*ledit_wait_fn)(void);

/* Stores the wait hook (NULL: the reader just waits). */
void ledit_wait_register(ledit_wait_fn fn);

/* Non-zero once a read has found the end of the input: later reads return
 * NULL at once. */
int ledit_input_ended(void);

#endif
