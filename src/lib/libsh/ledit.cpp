/* ledit.cpp -- the line editor: the choice between the interactive editor
 * and a plain line read, the key actions, the redraw of lines that wrap
 * across terminal rows, history browsing, the history search and
 * completion. */
#include "libsh/ledit.h"

#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "libpal/env/malloc.h"
#include "libpal/os/posix/os_system.h"
#include "libsh/ledit_hist.h"
#include "libsh/ledit_term.h"

// Reads one line, either through a key-driven editor or byte by byte when the input is not a
// suitable terminal. In ledit_readline_edit, ledit_term_key delivers a key, act changes the
// ledit_ed state, and the loop then redraws or only moves the cursor. cell and shown must match
// the screen, so other output has to be followed by redraw_fresh. The history search calls the
// same editor for its prompts, in a search mode that keeps it from starting again. Cut buffer,
// delimiters, hook, resize flag and end-of-input flag are shared by all calls.
#define LEDIT_CUT_SIZE 4096
#define LEDIT_SAVED_SIZE 4096
#define LEDIT_DELIMS_MAX 63
#define LEDIT_SEARCH_PROMPT "Input Patterns <F1> help: "
#define LEDIT_ID_PROMPT "Input history id: "
#define LEDIT_ID_SIZE 8

static const char g_default_delims[] = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

// Outlives a single read, so text cut from one line can be pasted into a later one.
static char g_cut[LEDIT_CUT_SIZE];
static uint32_t g_prompt_color;
static char g_delims[LEDIT_DELIMS_MAX + 1] = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
static std::atomic<int> g_winch; /* set by SIGWINCH (lock-free, so safe in a handler) */
static ledit_completion_fn g_complete_hook;
// Once 1 it stays 1, and ledit_readline_internal then returns NULL without reading.
static int g_input_ended;

/* The state of one editor call. */
typedef struct ledit_ed {
    // The caller's buffer, edited in place.
    char *buf;
    size_t size;           /* the caller's buffer size */
    // pos <= len <= size - 1 and buf[len] == '\0' hold between operations; the text functions rely
    // on both and keep them.
    size_t pos, len;       /* cursor and line length */
    const char *prompt;
    size_t plen;           /* the prompt's length */
    char saved[LEDIT_SAVED_SIZE]; /* the line before history browsing */
    // Cleared when the line becomes the user's own again, so that the next browse saves it anew.
    int has_saved;
    // Equal to the history count while the saved line is the one shown.
    uint32_t hidx;         /* the history line being shown */
    int search;            /* search mode: the nested reads of the search */
    // Counted as if prompt and line ran on without a break: with 80 columns, cell 85 is row 1,
    // column 5.
    size_t cell;           /* where the terminal cursor is, from the prompt's start */
    // Tells redraw how many old characters it has to blank out.
    size_t shown;          /* characters of the line on the screen */
} ledit_ed;

/* ---- settings and the completion record --------------------------------- */

void ledit_completion_register(ledit_completion_fn fn)
{
    g_complete_hook = fn;
}

/* A copy of at most max characters of s. */
static char *dup_max(const char *s, size_t max)
{
    // strnlen looks at no more than max bytes, so a long word costs no full scan.
    size_t n = strnlen(s, max);
    char *d = (char *)os_malloc(n + 1);

    if (d) {
        memcpy(d, s, n);
        d[n] = '\0';
    }
    return d;
}

void ledit_completion_add_color(ledit_completions *lc, const char *word, uint32_t color,
                                const char *help, uint32_t help_color)
{
    // Once the record is full, further words are dropped without notice.
    if (lc == NULL || word == NULL || lc->len >= LEDIT_COMPLETION_MAX)
        return;
    char *w = dup_max(word, LEDIT_WORD_MAX);
    char *h = help ? dup_max(help, LEDIT_HELP_MAX) : NULL;
    // A word goes in with its help or not at all. len is raised only after all four arrays are
    // filled, so the entries below len are complete.
    if (w == NULL || (help && h == NULL)) {
        os_free(w);
        os_free(h);
        return;
    }
    lc->cvec[lc->len] = w;
    lc->help[lc->len] = h;
    lc->color[lc->len] = color;
    lc->hcolor[lc->len] = help_color;
    lc->len++;
}

void ledit_completion_add(ledit_completions *lc, const char *word, const char *help)
{
    ledit_completion_add_color(lc, word, 0, help, 0);
}

void ledit_completion_hint_color(ledit_completions *lc, const char *hint, uint32_t color)
{
    if (lc == NULL)
        return;
    snprintf(lc->hint, sizeof(lc->hint), "%s", hint ? hint : "");
    lc->hint_color = color;
}

void ledit_completion_hint(ledit_completions *lc, const char *hint)
{
    ledit_completion_hint_color(lc, hint, 0);
}

void ledit_completions_free(ledit_completions *lc)
{
    // lc is tested in the condition, so NULL ends the loop before len is read.
    for (size_t i = 0; lc && i < lc->len; i++) {
        os_free(lc->cvec[i]);
        os_free(lc->help[i]);
        lc->cvec[i] = lc->help[i] = NULL;
    }
    if (lc) {
        lc->len = 0;
        lc->hint[0] = '\0';
    }
}

void ledit_prompt_color_set(uint32_t color)
{
    g_prompt_color = color;
}

void ledit_word_delims_set(const char *delims)
{
    // NULL brings the default set back. A list over 63 characters is cut, and an empty one makes
    // the entire line a single word.
    snprintf(g_delims, sizeof(g_delims), "%s", delims ? delims : g_default_delims);
}

void ledit_fds_set(int in_fd, int out_fd)
{
    ledit_term_fds_set(in_fd, out_fd);
}

void ledit_wait_register(ledit_wait_fn fn)
{
    ledit_term_wait_set(fn);
}

int ledit_input_ended(void)
{
    return g_input_ended;
}

void ledit_screen_clear(void)
{
    // Flushed first because clear runs as another process and writes to the terminal itself;
    // buffered text would otherwise appear after it.
    ledit_term_flush();
    os_system("clear");
}

int ledit_cursor_get(int *row, int *col)
{
    char ans[32];
    size_t n = 0;
    unsigned char c;
    int r, cl;

    // Asks the terminal where its cursor is. The answer comes back as input, for example
    // ESC[12;40R, which gives row 11 and column 39 counted from 0.
    ledit_term_puts("\033[6n");
    // Stops at the R, so later input stays unread, and keeps one byte for the terminator.
    while (n < sizeof(ans) - 1 && ledit_term_byte(1, &c) == LEDIT_READ_KEY) {
        ans[n++] = (char)c;
        if (c == 'R')
            break;
    }
    ans[n] = '\0';
    // Both numbers must be there; on -1 *row and *col are left untouched.
    if (sscanf(ans, "\033[%d;%dR", &r, &cl) != 2)
        return -1;
    *row = r - 1;
    *col = cl - 1;
    return 0;
}

/* ---- drawing ------------------------------------------------------------------ */

static void on_winch(int sig)
{
    (void)sig;
    // Only a flag is set here, because drawing is not allowed in a signal handler; the editor loop
    // does it later.
    g_winch = 1;
}

/* Moves the terminal cursor from cell e->cell to cell to. */
static void move_to(ledit_ed *e, size_t to)
{
    size_t cols = (size_t)ledit_term_cols();
    // Converted to signed before subtracting, as moves up or left are negative. With 80 columns,
    // going from cell 85 to cell 10 is one row up and five columns right.
    long dr = (long)(to / cols) - (long)(e->cell / cols);
    long dc = (long)(to % cols) - (long)(e->cell % cols);

    // A zero distance writes nothing, because terminals take a count of 0 as 1.
    if (dr < 0)
        ledit_term_printf("\033[%ldA", -dr);
    else if (dr > 0)
        ledit_term_printf("\033[%ldB", dr);
    if (dc > 0)
        ledit_term_printf("\033[%ldC", dc);
    else if (dc < 0)
        ledit_term_printf("\033[%ldD", -dc);
    e->cell = to;
}

/* Writes prompt and line from the prompt's row on, blanks out what is left
 * of a longer old line and puts the cursor at its position. */
static void redraw(ledit_ed *e)
{
    size_t cols = (size_t)ledit_term_cols();
    // The row is computed with the width the line was drawn with, before ledit_term_size_read can
    // change it.
    size_t up = e->cell / cols, end;

    ledit_term_size_read();
    cols = (size_t)ledit_term_cols();
    if (up > 0)
        ledit_term_printf("\033[%zuA", up);
    ledit_term_puts("\r");
    ledit_term_color(g_prompt_color);
    ledit_term_puts(e->prompt);
    ledit_term_color(0);
    ledit_term_write(e->buf, e->len);
    end = e->plen + e->len;
    // After writing in the last column a terminal holds the cursor there until the next character.
    // The newline takes it to the next row, where cell says it is; with 80 columns this happens at
    // 80, 160 and so on.
    if (end > 0 && end % cols == 0)
        ledit_term_puts("\n");
    // With shown 10 and len 7, three blanks are written. They move the cursor too, so end has to
    // count them before move_to works from it.
    if (e->shown > e->len) {
        for (size_t i = e->len; i < e->shown; i++)
            ledit_term_puts(" ");
        end = e->plen + e->shown;
        if (end % cols == 0)
            ledit_term_puts("\n");
    }
    e->cell = end;
    e->shown = e->len;
    move_to(e, e->plen + e->pos);
}

/* Draws prompt and line on a fresh row (after other output). */
static void redraw_fresh(ledit_ed *e)
{
    // A zero cell makes redraw start on the current row instead of going up, and a zero shown
    // makes it write no blanks.
    e->cell = 0;
    e->shown = 0;
    redraw(e);
}

/* After a window change: back to the line's first row, clear below and
 * draw again. */
static void redraw_resized(ledit_ed *e)
{
    size_t up = e->cell / (size_t)ledit_term_cols();

    if (up > 0)
        ledit_term_printf("\033[%zuA", up);
    ledit_term_puts("\r\033[J");
    // Cleared before the drawing, so a change that arrives meanwhile is seen after the next key
    // read.
    g_winch = 0;
    redraw_fresh(e);
}

/* Moves the cursor to the end and leaves the line's rows. */
static void leave_line(ledit_ed *e)
{
    // The cursor position is given up: when the line is drawn again, the cursor stands at its end.
    e->pos = e->len;
    move_to(e, e->plen + e->len);
    ledit_term_puts(" \b\n");
    ledit_term_flush();
}

/* ---- text changes ---------------------------------------------------------- */

static int is_delim(char c)
{
    return c == '\0' || strchr(g_delims, c) != NULL;
}

/* Replaces the line by text (cut to size-1 characters), cursor at the end. */
static void set_line(ledit_ed *e, const char *text)
{
    size_t n = strnlen(text, e->size - 1);

    // memmove because text can be e->buf itself, as it is for a preloaded line.
    memmove(e->buf, text, n);
    e->buf[n] = '\0';
    e->len = e->pos = n;
}

/* Inserts n characters at the cursor when the line stays below size. */
static int insert_text(ledit_ed *e, const char *s, size_t n)
{
    // Text that does not fit is refused whole, not cut. With size 8 and len 5, two characters fit
    // and three do not.
    if (n == 0 || e->len + n > e->size - 1)
        return -1;
    // The + 1 takes the terminator along; the ranges overlap, hence memmove.
    memmove(e->buf + e->pos + n, e->buf + e->pos, e->len - e->pos + 1);
    memcpy(e->buf + e->pos, s, n);
    e->pos += n;
    e->len += n;
    return 0;
}

/* Removes from..to from the line; the cursor goes to from. */
static void delete_span(ledit_ed *e, size_t from, size_t to)
{
    // Callers pass empty spans at either end of the line and count on nothing happening.
    if (to <= from)
        return;
    memmove(e->buf + from, e->buf + to, e->len - to + 1);
    e->len -= to - from;
    e->pos = from;
}

/* Cuts from..to into the cut buffer (an empty span leaves it as it is). */
static void cut_span(ledit_ed *e, size_t from, size_t to)
{
    if (to <= from)
        return;
    // At most 4095 characters are kept for pasting, while the span is removed in full.
    size_t n = to - from < LEDIT_CUT_SIZE - 1 ? to - from : LEDIT_CUT_SIZE - 1;
    memcpy(g_cut, e->buf + from, n);
    g_cut[n] = '\0';
    delete_span(e, from, to);
}

/* Where the word before p starts (delimiters right before p skipped). */
static size_t word_back(const ledit_ed *e, size_t p)
{
    // In "set log.level" this goes from the end to 8, the start of level, and from there over the
    // dot to 4.
    while (p > 0 && is_delim(e->buf[p - 1]))
        p--;
    while (p > 0 && !is_delim(e->buf[p - 1]))
        p--;
    return p;
}

/* Just past the word after p (delimiters at p skipped). */
static size_t word_fwd(const ledit_ed *e, size_t p)
{
    // In "set log.level" this goes from 0 to 3, and from there over the blank to 7.
    while (p < e->len && is_delim(e->buf[p]))
        p++;
    while (p < e->len && !is_delim(e->buf[p]))
        p++;
    return p;
}

/* Alt-u, Alt-l, Alt-c: how 'u', 'l' or 'c'. */
static void change_case(ledit_ed *e, int how)
{
    size_t p = e->pos;

    while (p < e->len && is_delim(e->buf[p]))
        p++;
    // 'c' raises the first letter and leaves the others as they are, so fOO becomes FOO.
    for (size_t first = p; p < e->len && !is_delim(e->buf[p]); p++) {
        // toupper and tolower are defined only for unsigned char values and EOF, so a negative
        // char must not reach them.
        unsigned char c = (unsigned char)e->buf[p];
        if (how == 'u' || (how == 'c' && p == first))
            e->buf[p] = (char)toupper(c);
        else if (how == 'l')
            e->buf[p] = (char)tolower(c);
    }
    e->pos = p;
}

static void swap_chars(ledit_ed *e, size_t a)
{
    char t = e->buf[a];
    e->buf[a] = e->buf[a + 1];
    e->buf[a + 1] = t;
}

static void transpose(ledit_ed *e)
{
    size_t p = e->pos;

    // Inside a word the characters around the cursor change places and the cursor moves on: ab|cd
    // becomes acb|d. At the end of a word the two before it are swapped and it stays: abc| becomes
    // acb|. At the start of a word nothing changes.
    if (p > 0 && p < e->len && !is_delim(e->buf[p - 1]) && !is_delim(e->buf[p])) {
        swap_chars(e, p - 1);
        e->pos++;
    } else if (p >= 2 && !is_delim(e->buf[p - 2]) && !is_delim(e->buf[p - 1])) {
        swap_chars(e, p - 2);
    }
}

static void delete_blanks(ledit_ed *e)
{
    size_t a = e->pos, b = e->pos;

    // Only blanks count here, not the other delimiters, and they go on both sides of the cursor.
    while (a > 0 && e->buf[a - 1] == ' ')
        a--;
    while (b < e->len && e->buf[b] == ' ')
        b++;
    delete_span(e, a, b);
}

/* Ctrl-W: back over delimiters, then to just after the previous blank. */
static void cut_to_blank(ledit_ed *e)
{
    size_t s = e->pos;

    while (s > 0 && is_delim(e->buf[s - 1]))
        s--;
    // Other delimiters do not stop this loop: at the end of "cp /a/b.c" it cuts /a/b.c, where
    // word_back would take only the last c.
    while (s > 0 && e->buf[s - 1] != ' ')
        s--;
    cut_span(e, s, e->pos);
}

/* ---- rows of a wrapped line ------------------------------------------------ */

/* Up (dir -1) or down (+1) one terminal row; 0 when it moved. */
static int row_move(ledit_ed *e, int dir)
{
    size_t cols = (size_t)ledit_term_cols();
    // Rows include the prompt, because it shares the first row with the text.
    size_t row = (e->plen + e->pos) / cols, last = (e->plen + e->len) / cols;

    if (dir < 0) {
        if (row == 0)
            return -1;
        // With a 10-character prompt and 80 columns, pos 75 is already in row 1; going up then
        // gives 0 instead of an unsigned wrap.
        e->pos = e->pos >= cols ? e->pos - cols : 0;
        return 0;
    }
    if (row >= last)
        return -1;
    // When the row below is too short, the cursor goes to the last character of the line.
    e->pos = e->pos + cols > e->len ? (e->len > 0 ? e->len - 1 : 0) : e->pos + cols;
    return 0;
}

/* ---- history browsing ------------------------------------------------------ */

static void hist_save(ledit_ed *e)
{
    // Saved once per browse, so that a history line does not replace what the user typed.
    if (e->has_saved)
        return;
    snprintf(e->saved, sizeof(e->saved), "%s", e->buf);
    e->has_saved = 1;
    e->hidx = ledit_history_count();
}

static void hist_prev(ledit_ed *e)
{
    hist_save(e);
    if (e->hidx > 0 && e->hidx > ledit_history_oldest()) {
        const char *line = ledit_history_get(--e->hidx);
        set_line(e, line ? line : "");
    }
}

static void hist_next(ledit_ed *e)
{
    hist_save(e);
    // hidx may reach the count, where the saved line is shown again, but does not pass it.
    if (e->hidx < ledit_history_count())
        e->hidx++;
    const char *line = ledit_history_get(e->hidx);
    set_line(e, e->hidx >= ledit_history_count() || line == NULL ? e->saved : line);
}

static void hist_oldest(ledit_ed *e)
{
    hist_save(e);
    if (ledit_history_count() == 0)
        return;
    e->hidx = ledit_history_oldest();
    const char *line = ledit_history_get(e->hidx);
    set_line(e, line ? line : "");
}

static void hist_back(ledit_ed *e)
{
    hist_save(e);
    e->hidx = ledit_history_count();
    set_line(e, e->saved);
}

/* ---- history search ---------------------------------------------------------- */

/* Ctrl-R, Ctrl-S, F4: patterns, the matching lines, and a choice by id. */
static void history_search(ledit_ed *e, int from_line)
{
    // static keeps these buffers off the stack. They can serve each search because search mode
    // keeps a nested one from starting.
    static char saved[LEDIT_SAVED_SIZE];
    static char pat[LEDIT_HIST_LINE_SIZE];
    static ledit_patterns pats;
    char id[LEDIT_ID_SIZE];
    uint32_t which = 0;
    int matches;

    // Kept for each way out that ends without a chosen line.
    snprintf(saved, sizeof(saved), "%s", e->buf);
    leave_line(e);
    snprintf(pat, sizeof(pat), "%s", from_line ? e->buf : "");
    // A nested editor call with its own state works on pat. Ctrl-G, or Ctrl-D on an empty pattern,
    // returns NULL and drops the search.
    if (ledit_readline_edit(pat, sizeof(pat), LEDIT_SEARCH_PROMPT, from_line, 1) == NULL)
        goto restore;
    // The pattern can be pasted afterwards; it is copied before the parser gets the writable pat.
    snprintf(g_cut, sizeof(g_cut), "%s", pat);
    ledit_patterns_parse(pat, &pats);
    matches = ledit_history_show(&pats, 1);
    if (matches == 0)
        goto restore;
    // A single match is filled in as id 1, so Enter alone takes it.
    snprintf(id, sizeof(id), "%s", matches == 1 ? "1" : "");
    if (ledit_readline_edit(id, sizeof(id), LEDIT_ID_PROMPT, matches == 1, 1) == NULL)
        goto restore;
    if (id[0] == '\0')
        goto restore; /* nothing chosen */
    {
        char *end;
        long n = strtol(id, &end, 10);
        // The text must be a number from 1 to matches and nothing more: 3x leaves end at the x and
        // is refused. ledit_history_nth comes last, so it sees only ids in range, and it fills
        // which.
        if (*end != '\0' || n < 1 || n > matches || ledit_history_nth(&pats, (int)n, &which)) {
            ledit_term_printf("Invalid history id: %s\n", id);
            goto restore;
        }
    }
    set_line(e, ledit_history_get(which));
    // The chosen line now counts as the user's own, so the next browse saves it.
    e->has_saved = 0;
    redraw_fresh(e);
    return;
restore:
    set_line(e, saved);
    redraw_fresh(e);
}

/* ---- completion -------------------------------------------------------------- */

/* Writes the candidates: one per row with their helps, or in columns. */
static void completion_list(const ledit_completions *lc)
{
    size_t longest = 0, cols = (size_t)ledit_term_cols();
    int has_help = 0;

    for (size_t i = 0; i < lc->len; i++) {
        size_t n = strlen(lc->cvec[i]);
        longest = n > longest ? n : longest;
        has_help |= lc->help[i] != NULL;
    }
    // Starts the paging before the first row; a nonzero result of ledit_page_row ends the listing
    // early.
    ledit_page_start();
    if (has_help) {
        for (size_t i = 0; i < lc->len; i++) {
            const char *h = lc->help[i] ? lc->help[i] : "";
            ledit_term_color(lc->color[i]);
            ledit_term_printf("%-*s", (int)(longest + 4), lc->cvec[i]);
            ledit_term_color(lc->hcolor[i]);
            ledit_term_puts(h);
            ledit_term_color(0);
            ledit_term_puts("\n");
            if (ledit_page_row(longest + 4 + strlen(h)))
                return;
        }
        return;
    }
    // Columns are longest + 4 wide, the last one without the gap. With 80 columns and a longest
    // word of 10, (79 - 10) / 14 + 1 gives 5 per row, 66 cells wide. The arithmetic is signed
    // because a word can be wider than the screen: 90 gives -11 / 94 = 0, so one per row.
    long per = ((long)cols - 1 - (long)longest) / (long)(longest + 4) + 1;
    size_t per_row = per < 1 ? 1 : (size_t)per;
    for (size_t i = 0; i < lc->len; i++) {
        int row_end = (i + 1) % per_row == 0;
        ledit_term_color(lc->color[i]);
        ledit_term_printf("%-*s", (int)(row_end ? longest : longest + 4), lc->cvec[i]);
        ledit_term_color(0);
        if (row_end) {
            ledit_term_puts("\n");
            if (ledit_page_row(per_row * (longest + 4) - 4))
                return;
        }
    }
    // A last row that is not full has had no line end yet.
    if (lc->len % per_row != 0)
        ledit_term_puts("\n");
}

/* Tab (list_only 0), Alt-= and Alt-? (1). */
static void complete(ledit_ed *e, int list_only)
{
    ledit_completions *lc;

    // Candidates are joined to the end of the line, so the cursor has to be there. Search prompts
    // have no completion.
    if (e->search || g_complete_hook == NULL || e->pos != e->len)
        return;
    // Zeroed, so a hook that adds nothing leaves len at 0 and the hint empty.
    lc = (ledit_completions *)os_calloc(1, sizeof(*lc));
    if (lc == NULL)
        return;
    g_complete_hook(e->buf, lc);
    if (!list_only && lc->len > 0) {
        const char *w0 = lc->cvec[0];
        // Shrinks to the start that all candidates share: info and init leave in. A shorter
        // candidate stops the inner loop at its terminator.
        size_t common = strlen(w0);
        for (size_t i = 1; i < lc->len; i++) {
            size_t k = 0;
            while (k < common && lc->cvec[i][k] == w0[k])
                k++;
            common = k;
        }
        if (common > 0) {
            // Finds the longest end of the line that is also a start of w0. For "show in" and
            // info, tail goes from 4 down to 2, where in matches, so only that part is written
            // over.
            size_t tail = strlen(w0) < e->len ? strlen(w0) : e->len;
            while (tail > 0 && strncmp(e->buf + e->len - tail, w0, tail) != 0)
                tail--;
            // A single candidate is final, so a blank follows it for the next word.
            size_t extra = lc->len == 1 ? 1 : 0;
            // The new length, with the blank, must leave room for the terminator; otherwise the
            // line stays as it is.
            if (e->len - tail + common + extra <= e->size - 1) {
                memcpy(e->buf + e->len - tail, w0, common);
                e->len = e->len - tail + common;
                if (extra)
                    e->buf[e->len++] = ' ';
                e->buf[e->len] = '\0';
            }
        }
        e->pos = e->len;
        redraw(e);
        // Nothing is left to choose. With several candidates the shared part is drawn first and
        // the list follows.
        if (lc->len == 1)
            goto done;
    }
    if (lc->hint[0] != '\0' || lc->len > 0) {
        leave_line(e);
        if (lc->hint[0] != '\0') {
            ledit_term_puts("Please input: ");
            ledit_term_color(lc->hint_color);
            ledit_term_puts(lc->hint);
            ledit_term_color(0);
            ledit_term_puts("\n");
        }
        completion_list(lc);
        redraw_fresh(e);
    }
done:
    ledit_completions_free(lc);
    os_free(lc);
}

/* ---- the other listings ----------------------------------------------------- */

static void show_help(ledit_ed *e)
{
    leave_line(e);
    ledit_help_show(e->search);
    redraw_fresh(e);
}

static void show_history(ledit_ed *e)
{
    if (e->search || ledit_history_count() == 0)
        return;
    leave_line(e);
    ledit_history_show(NULL, 1);
    redraw_fresh(e);
}

static void confirm_clear(ledit_ed *e)
{
    int how;

    if (e->search)
        return;
    // pos is left alone, unlike in leave_line, so the cursor returns to its place after the
    // question.
    move_to(e, e->plen + e->len);
    ledit_term_puts(" \b\n!!! Confirm to clear history [y]: ");
    if (ledit_term_key(&how) == 'y') {
        ledit_term_puts(" \b\nHistory are cleared!");
        ledit_history_clear();
    }
    ledit_term_puts(" \b\n");
    redraw_fresh(e);
}

static void key_debug(ledit_ed *e)
{
    unsigned char c;
    int how;

    leave_line(e);
    ledit_term_puts("Enter keyboard debug mode, <Ctrl-C> to exit debug\n");
    for (;;) {
        // Bytes are read raw, not as decoded keys, so a function key shows its sequence with one
        // row per byte. Ctrl-C is just a byte here and ends the loop without a signal.
        how = ledit_term_byte(1, &c);
        if (how == LEDIT_READ_AGAIN)
            continue;
        if (how != LEDIT_READ_KEY || c == LK_CTRL_C)
            break;
        ledit_term_printf("%3d 0x%02x (%c)\n", c, c, isprint(c) ? c : ' ');
    }
    redraw_fresh(e);
}

/* ---- the editor -------------------------------------------------------------- */

/* Keys that only move the cursor (no redraw of the text). */
static int is_motion(uint32_t k)
{
    // The loop skips the redraw for these keys when the length is unchanged, so a key that can
    // alter the text must not be listed. Up and Down are left out because they can bring in a
    // history line.
    static const uint32_t moves[] = {
        LK_CTRL_B, LK_LEFT, LK_CTRL_F, LK_RIGHT, LK_CTRL_A, LK_HOME, LK_CTRL_E, LK_END,
        LK_ALT('b'), LK_ALT('B'), LK_ALT_LEFT, LK_CTRL_LEFT, LK_ALT('f'), LK_ALT('F'),
        LK_ALT_RIGHT, LK_CTRL_RIGHT, LK_ALT_UP, LK_CTRL_UP, LK_ALT_DOWN, LK_CTRL_DOWN,
    };
    for (uint32_t m : moves)
        if (k == m)
            return 1;
    return 0;
}

/* The result of acting on a key. */
enum { ACT_GO_ON, ACT_ENTER, ACT_NULL };

/* Acts on one key code; changes are drawn by the caller. */
static int act(ledit_ed *e, uint32_t k)
{
    size_t p;

    // In a full line insert_text refuses the character and the key has no visible effect.
    if (k >= 32 && k <= 126) {
        char c = (char)k;
        insert_text(e, &c, 1);
        e->has_saved = 0;
        return ACT_GO_ON;
    }
    switch (k) {
    case LK_ENTER:
    case LK_CTRL_J:
        return ACT_ENTER;
    case LK_CTRL_B:
    case LK_LEFT:
        // Subtracts 0 at the start of the line, so the unsigned pos does not wrap.
        e->pos -= e->pos > 0;
        break;
    case LK_CTRL_F:
    case LK_RIGHT:
        e->pos += e->pos < e->len;
        break;
    case LK_CTRL_A:
    case LK_HOME:
        e->pos = 0;
        break;
    case LK_CTRL_E:
    case LK_END:
        e->pos = e->len;
        break;
    case LK_ALT('b'): case LK_ALT('B'): case LK_ALT_LEFT: case LK_CTRL_LEFT:
        e->pos = word_back(e, e->pos);
        break;
    case LK_ALT('f'): case LK_ALT('F'): case LK_ALT_RIGHT: case LK_CTRL_RIGHT:
        e->pos = word_fwd(e, e->pos);
        break;
    case LK_UP:
        // At the end of the line Up goes straight to the history; elsewhere it does so only from
        // the top row. set_line leaves the cursor at the end, so repeated Up keeps browsing.
        if (e->pos == e->len || row_move(e, -1) != 0)
            if (!e->search)
                hist_prev(e);
        break;
    case LK_DOWN:
        if (e->pos == e->len || row_move(e, 1) != 0)
            if (!e->search)
                hist_next(e);
        break;
    case LK_ALT_UP: case LK_CTRL_UP:
        row_move(e, -1);
        break;
    case LK_ALT_DOWN: case LK_CTRL_DOWN:
        row_move(e, 1);
        break;
    case LK_BACKSPACE:
        if (e->pos > 0)
            delete_span(e, e->pos - 1, e->pos);
        break;
    case LK_CTRL_D:
        // The caller gets NULL, but g_input_ended stays unset, so later reads still work.
        if (e->len == 0)
            return ACT_NULL;
        /* fall through */
    case LK_DELETE:
        if (e->pos < e->len)
            delete_span(e, e->pos, e->pos + 1);
        break;
    case LK_ALT('u'): case LK_ALT('U'):
        change_case(e, 'u');
        break;
    case LK_ALT('l'): case LK_ALT('L'):
        change_case(e, 'l');
        break;
    case LK_ALT('c'): case LK_ALT('C'):
        change_case(e, 'c');
        break;
    case LK_ALT('\\'):
        delete_blanks(e);
        break;
    case LK_CTRL_T:
        transpose(e);
        break;
    case LK_CTRL_K: case LK_ALT_END: case LK_CTRL_END:
        cut_span(e, e->pos, e->len);
        break;
    case LK_CTRL_U: case LK_ALT_HOME: case LK_CTRL_HOME:
        p = e->pos;
        cut_span(e, 0, p);
        e->pos = 0;
        break;
    case LK_CTRL_X:
        cut_span(e, 0, e->len);
        break;
    case LK_ALT_BACKSPACE: case LK_CTRL_UNDERSCORE:
        cut_span(e, word_back(e, e->pos), e->pos);
        break;
    case LK_CTRL_W:
        cut_to_blank(e);
        break;
    case LK_ALT('d'): case LK_ALT('D'): case LK_ALT_DELETE: case LK_CTRL_DELETE:
        p = e->pos;
        cut_span(e, p, word_fwd(e, p));
        break;
    case LK_CTRL_Y: case LK_CTRL_V: case LK_INSERT:
        // The cut buffer keeps its text, so it can be pasted again.
        insert_text(e, g_cut, strlen(g_cut));
        break;
    case LK_ALT('r'): case LK_ALT('R'):
        // Clears the line without touching the cut buffer, unlike Ctrl-X.
        e->buf[0] = '\0';
        e->len = e->pos = 0;
        break;
    case LK_TAB:
        complete(e, 0);
        break;
    case LK_ALT('='): case LK_ALT('?'):
        complete(e, 1);
        break;
    case LK_CTRL_P:
        if (!e->search)
            hist_prev(e);
        break;
    case LK_CTRL_N:
        if (!e->search)
            hist_next(e);
        break;
    case LK_ALT('<'): case LK_PGUP:
        if (!e->search)
            hist_oldest(e);
        break;
    case LK_ALT('>'): case LK_PGDN:
        if (!e->search)
            hist_back(e);
        break;
    case LK_CTRL_R: case LK_CTRL_S:
        if (!e->search)
            history_search(e, 0);
        break;
    case LK_F4:
        if (!e->search)
            history_search(e, 1);
        break;
    case LK_F1:
        show_help(e);
        break;
    case LK_F2:
        show_history(e);
        break;
    case LK_F3:
        confirm_clear(e);
        break;
    case LK_CTRL_L:
        ledit_screen_clear();
        redraw_fresh(e);
        break;
    case LK_CTRL_C:
        // What happens depends on the program's SIGINT action; if raise returns, editing goes on
        // with the line intact.
        raise(SIGINT);
        break;
    case LK_CTRL_G:
        leave_line(e);
        e->buf[0] = '\0';
        e->len = e->pos = 0;
        // Lets the caller tell a dropped line from Ctrl-D, as both return NULL. Set after
        // leave_line, whose output could change errno.
        errno = EAGAIN;
        return ACT_NULL;
    case LK_CTRL_Z:
        // Pending output has to be out before the process stops. Once continued, the line is drawn
        // on a fresh row, since others may have written meanwhile.
        ledit_term_flush();
        raise(SIGTSTP);
        redraw_fresh(e);
        break;
    case LK_CTRL_CARET:
        key_debug(e);
        break;
    default:
        break;
    }
    return ACT_GO_ON;
}

char *ledit_readline_edit(char *buffer, size_t size, const char *prompt, int preload,
                          int search_mode)
{
    ledit_ed *e;
    struct sigaction sa, old_sa;
    char *ret = NULL;
    int how;

    // Two bytes are the least that hold a character and the terminator.
    if (buffer == NULL || size < 2)
        return NULL;
    // On the heap, since the state holds a 4096-byte copy and the search nests a second call.
    e = (ledit_ed *)os_calloc(1, sizeof(*e));
    if (e == NULL)
        return NULL;
    e->buf = buffer;
    e->size = size;
    e->prompt = prompt ? prompt : "";
    e->plen = strlen(e->prompt);
    e->search = search_mode;
    if (preload) {
        set_line(e, buffer);
        snprintf(e->saved, sizeof(e->saved), "%s", buffer);
    } else {
        buffer[0] = '\0';
    }
    redraw_fresh(e);
    // The zeroed flags leave out SA_RESTART, so a window change interrupts a waiting read instead
    // of resuming it.
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    // The former action is restored on the way out, so a nested read hands SIGWINCH back to the
    // outer one.
    sigaction(SIGWINCH, &sa, &old_sa);
    g_winch = 0;
    for (;;) {
        uint32_t k = ledit_term_key(&how);
        // Tested before the read's result, so a resize is drawn even when no key came.
        if (g_winch)
            redraw_resized(e);
        if (how == LEDIT_READ_END || how == LEDIT_READ_GIVE_UP) {
            /* a terminal that is gone ends the line as Ctrl-D would */
            if (how == LEDIT_READ_END)
                g_input_ended = 1;
            leave_line(e);
            break;
        }
        if (how != LEDIT_READ_KEY)
            continue;
        size_t old_pos = e->pos, old_len = e->len;
        int r = act(e, k);
        if (r == ACT_ENTER) {
            // Has to come before the trim, because it works with the length still on the screen.
            leave_line(e);
            // Drops one trailing blank, such as the one completion adds.
            if (e->len > 0 && e->buf[e->len - 1] == ' ')
                e->buf[--e->len] = '\0';
            // Patterns and ids typed in a search stay out of the history.
            if (!search_mode)
                ledit_history_add(e->buf);
            ret = buffer;
            break;
        }
        if (r == ACT_NULL) {
            // Ctrl-G has already left the line in act; doing it twice would add an empty row.
            if (k == LK_CTRL_D)
                leave_line(e);
            break;
        }
        // A pure move needs only a cursor sequence, or nothing when the cursor was already at the
        // edge.
        if (is_motion(k) && e->len == old_len) {
            if (e->pos != old_pos)
                move_to(e, e->plen + e->pos);
        } else {
            redraw(e);
        }
        ledit_term_flush();
    }
    ledit_term_flush();
    sigaction(SIGWINCH, &old_sa, NULL);
    os_free(e);
    return ret;
}

/* One line without editing: the prompt is not shown, line ends go. */
static char *plain_read(char *buffer, size_t size)
{
    size_t n = 0;
    unsigned char c;
    int how;

    for (;;) {
        how = ledit_term_byte(0, &c);
        if (how == LEDIT_READ_AGAIN)
            continue;
        if (how == LEDIT_READ_GIVE_UP)
            return NULL;
        // Bytes read before the end still count: a last line without a newline is returned, and
        // the following read gives NULL.
        if (how == LEDIT_READ_END) {
            g_input_ended = 1;
            break;
        }
        if (c == '\n')
            break;
        buffer[n++] = (char)c;
        // A full buffer ends the read and the next call goes on from there: with size 4, abcdef
        // gives abc first.
        if (n == size - 1)
            break;
    }
    buffer[n] = '\0';
    // NULL marks the end of input; an empty line comes back as an empty string.
    if (g_input_ended && n == 0)
        return NULL;
    // Takes off the carriage return of a CR LF line end.
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r'))
        buffer[--n] = '\0';
    return buffer;
}

char *ledit_readline_internal(const char *prompt, char *buffer, size_t size, int preload)
{
    const char *term = getenv("TERM");

    if (buffer == NULL || size < 2)
        return NULL;
    // The buffer is emptied so that a caller who uses it despite the NULL finds no old line.
    if (g_input_ended) {
        buffer[0] = '\0';
        return NULL;
    }
    // A missing TERM still gets the editor, and testing it first keeps NULL from strcmp. The three
    // named types and input that is no terminal get the plain read.
    if (ledit_term_in_tty() &&
        (term == NULL ||
         (strcmp(term, "dumb") != 0 && strcmp(term, "cons25") != 0 && strcmp(term, "emacs") != 0)))
        return ledit_readline_edit(buffer, size, prompt, preload, 0);
    return plain_read(buffer, size);
}

char *ledit_readline(const char *prompt, char *buffer, size_t size)
{
    return ledit_readline_internal(prompt, buffer, size, 0);
}
