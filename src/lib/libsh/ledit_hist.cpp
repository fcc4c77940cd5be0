/* ledit_hist.cpp -- the line editor's history ring, search patterns,
 * listings, load and save, and the help texts. */
#include "libsh/ledit_hist.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "libsh/ledit.h"
#include "libsh/ledit_term.h"

// Keeps added lines in a fixed ring, finds them again by number or by search pattern, exchanges
// them with a text file, and prints the help texts. A line's number comes from the running count
// of lines added since the last clear, and that number modulo LEDIT_HIST_LINES is its slot, so
// adding, fetching, listing and saving agree without moving text. Search text is parsed first; the
// parsed patterns then filter both the listing and the lookup by match number. Listings and help
// go out through the terminal's buffered output and, when paged, ask the pager after each row
// whether to go on.
static char g_hist[LEDIT_HIST_LINES][LEDIT_HIST_LINE_SIZE];
// Lines added since the last clear, not lines held: it keeps growing after the ring is full. The
// newest line is number g_hist_count - 1.
static uint32_t g_hist_count;

void ledit_history_add(const char *line)
{
    if (line == NULL || line[0] == '\0' || strcmp(line, "history") == 0)
        return;
    // Only the newest entry is compared, so a line repeated after a different one is kept again.
    // The count is tested first because with no entries g_hist_count - 1 would wrap.
    if (g_hist_count > 0 &&
        strncmp(g_hist[(g_hist_count - 1) % LEDIT_HIST_LINES], line, LEDIT_HIST_LINE_SIZE) == 0)
        return;
    // Once the ring is full this slot holds the oldest line: with 256 lines added, number 256 goes
    // to slot 0 and replaces number 0.
    char *slot = g_hist[g_hist_count % LEDIT_HIST_LINES];
    size_t n = strnlen(line, LEDIT_HIST_LINE_SIZE - 1);
    memcpy(slot, line, n);
    slot[n] = '\0';
    g_hist_count++;
}

uint32_t ledit_history_count(void)
{
    return g_hist_count;
}

// With 300 lines added, numbers 44 to 299 are held and 44 is returned. On an empty history the
// result is 0, equal to the count, so loops from here up to g_hist_count do not run.
uint32_t ledit_history_oldest(void)
{
    return g_hist_count > LEDIT_HIST_LINES ? g_hist_count - LEDIT_HIST_LINES : 0;
}

const char *ledit_history_get(uint32_t i)
{
    // Both bounds matter: an older number would map to a slot that now holds a newer line. The
    // returned pointer leads into the ring, so its text changes when the slot is reused or the
    // history is cleared.
    if (i >= g_hist_count || i < ledit_history_oldest())
        return NULL;
    return g_hist[i % LEDIT_HIST_LINES];
}

void ledit_history_clear(void)
{
    // Numbering starts again at 0, so a line number obtained before the clear must not be used
    // afterwards.
    memset(g_hist, 0, sizeof(g_hist));
    g_hist_count = 0;
}

/* ---- patterns ---------------------------------------------------------------- */

void ledit_patterns_parse(const char *text, ledit_patterns *p)
{
    // NULL is taken as empty text and gives zero patterns, which the matcher accepts for every
    // line.
    const char *s = text ? text : "";

    p->count = 0;
    while (p->count < LEDIT_PATTERNS_MAX) {
        while (*s == ' ')
            s++;
        if (*s == '\0')
            break;
        int exclude = 0;
        // The '-' counts only at the start of a pattern and directly before its word. In "- foo"
        // the dash stands alone and is dropped, so foo is an including pattern.
        if (*s == '-') {
            exclude = 1;
            s++;
        }
        const char *end;
        if (*s == '"') {
            s++;
            end = strchr(s, '"');
            // A quote that is not closed takes the rest of the text, blanks included.
            if (end == NULL)
                end = s + strlen(s);
        } else {
            // A quote inside an unquoted word is an ordinary character, since only a blank ends
            // the word.
            end = s + strcspn(s, " ");
        }
        size_t n = (size_t)(end - s);
        // An over-long pattern is cut to 4095 characters so that the terminating zero still fits
        // in word.
        if (n >= LEDIT_HIST_LINE_SIZE)
            n = LEDIT_HIST_LINE_SIZE - 1;
        char *w = p->word[p->count];
        // Stored in lower case because the matcher lowers only the line. The cast to unsigned char
        // keeps bytes above 127 within the range tolower accepts.
        for (size_t i = 0; i < n; i++)
            w[i] = (char)tolower((unsigned char)s[i]);
        w[n] = '\0';
        p->exclude[p->count] = exclude;
        // When the word is empty the count stays, and the next pattern overwrites this slot
        // together with its exclude flag.
        if (n > 0)
            p->count++; /* a lone '-' or "" asks for nothing */
        // Steps over a closing quote so that it does not open a new pattern. For -"order by" limit
        // this leaves s at the blank before limit, with "order by" stored as excluding.
        s = *end == '"' ? end + 1 : end;
    }
}

int ledit_patterns_match(const ledit_patterns *p, const char *line)
{
    // Static to keep 4096 bytes off the stack; it is shared by all calls, so two matches must not
    // run at once.
    static char low[LEDIT_HIST_LINE_SIZE];
    size_t n = strnlen(line, sizeof(low) - 1);

    for (size_t i = 0; i < n; i++)
        low[i] = (char)tolower((unsigned char)line[i]);
    low[n] = '\0';
    for (int i = 0; i < p->count; i++) {
        int found = strstr(low, p->word[i]) != NULL;
        // Both values are 0 or 1, so equality means failure either way: an including word not
        // found (0 and 0) or an excluding word found (1 and 1).
        if (found == p->exclude[i])
            return 0;
    }
    return 1;
}

/* ---- listings ------------------------------------------------------------------ */

int ledit_history_show(const ledit_patterns *p, int page)
{
    // counted numbers the matches from 1, not the ring entries. ledit_history_nth skips lines by
    // the same test, so a number shown here finds the same line there; change both tests together.
    int counted = 0, stopped = 0;

    if (page)
        ledit_page_start();
    for (uint32_t i = ledit_history_oldest(); i < g_hist_count; i++) {
        const char *line = g_hist[i % LEDIT_HIST_LINES];
        if (line[0] == '\0' || (p && !ledit_patterns_match(p, line)))
            continue;
        counted++;
        // After the pager stops the output, the loop goes on only to count, so the result is still
        // the total of matches.
        if (stopped)
            continue;
        ledit_term_printf("%4d  %s\n", counted, line);
        // The 6 is the width of the number and the two blanks before the line; the number needs at
        // most three digits because 256 lines are held.
        if (page && ledit_page_row(strlen(line) + 6))
            stopped = 1;
    }
    ledit_term_flush();
    return counted;
}

// which is written only on success. An nth of 0 or less matches nothing, because counting starts
// at 1.
int ledit_history_nth(const ledit_patterns *p, int nth, uint32_t *which)
{
    int counted = 0;

    for (uint32_t i = ledit_history_oldest(); i < g_hist_count; i++) {
        const char *line = g_hist[i % LEDIT_HIST_LINES];
        if (line[0] == '\0' || (p && !ledit_patterns_match(p, line)))
            continue;
        if (++counted == nth) {
            *which = i;
            return 0;
        }
    }
    return -1;
}

void ledit_history_list(void)
{
    ledit_history_show(NULL, ledit_term_in_tty());
}

int ledit_history_load(const char *path)
{
    // The two extra bytes let a line of 4095 characters, its "\n" and the terminating zero fit,
    // with one byte spare for a '\r'.
    static char line[LEDIT_HIST_LINE_SIZE + 2];
    FILE *f = path ? fopen(path, "r") : NULL;

    if (f == NULL)
        return -1;
    while (fgets(line, sizeof(line), f)) {
        size_t n = strlen(line);
        // Must be taken before the line end is stripped, since it tells a complete line from one
        // that filled the buffer.
        int whole = n > 0 && line[n - 1] == '\n';
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        // Goes through the usual add rule, so blank lines, "history" and adjacent repeats in the
        // file are not kept. Loaded lines are appended to what is already held.
        ledit_history_add(line);
        /* the rest of an over-long line is not a line of its own */
        while (!whole && fgets(line, sizeof(line), f)) {
            n = strlen(line);
            whole = n > 0 && line[n - 1] == '\n';
        }
    }
    fclose(f);
    return 0;
}

int ledit_history_save(const char *path)
{
    FILE *f = path ? fopen(path, "w") : NULL;
    int rc = 0;

    if (f == NULL)
        return -1;
    for (uint32_t i = ledit_history_oldest(); i < g_hist_count; i++) {
        const char *line = g_hist[i % LEDIT_HIST_LINES];
        if (line[0] != '\0' && fprintf(f, "%s\n", line) < 0)
            rc = -1;
    }
    // Output is buffered, so a full disk may show only when fclose writes the rest.
    if (fclose(f) != 0)
        rc = -1;
    return rc;
}

/* ---- help texts -------------------------------------------------------------- */

static const char *const g_search_help[] = {
    "Patterns are separated by ' ', patter match is case insensitive:",
    "  (Hint: use Ctrl-Y/Ctrl-V/Insert to paste last paterns)",
    "    select:   choose line including 'select'",
    "    -select:  choose line excluding 'select'",
    "    \"select from\":  choose line including \"select from\"",
    "    -\"select from\": choose line excluding \"select from\"",
    "Example:",
    "    \"select from\" where -\"order by\" -limit:  ",
    "         choose line including \"select from\" and 'where'",
    "         and excluding \"order by\" or 'limit'",
};

// Its columns must fit the field widths 23 and 48 in ledit_help_show; change them together.
#define HELP_BORDER " +-------------------------+--------------------------------------------------+"

/* Rows of the key help: "keys\tdescription" is a table row, "=" a border,
 * anything else is written as it is. */
static const char *const g_key_help[] = {
    "", " Misc Commands", "=",
    "F1\tShow this help.",
    "F1 (in a search)\tShow how search patterns are written.",
    "Ctrl-L\tClear the screen.",
    "Ctrl-^\tKeyboard debug mode, Ctrl-C to leave it.",
    "=",
    "", " Move Commands", "=",
    "Ctrl-B, Left\tMove back one character.",
    "Ctrl-F, Right\tMove forward one character.",
    "Ctrl-A, Home\tMove to the start of the line.",
    "Ctrl-E, End\tMove to the end of the line.",
    "Alt-B, Alt/Ctrl-Left\tMove back to the start of the previous word.",
    "Alt-F, Alt/Ctrl-Right\tMove forward past the next word.",
    "Alt-Up, Ctrl-Up\tMove up one row of a wrapped line.",
    "Alt-Down, Ctrl-Down\tMove down one row of a wrapped line.",
    "=",
    "", " Edit Commands", "=",
    "Ctrl-H, Backspace\tDelete the character before the cursor.",
    "Ctrl-D, Delete\tDelete the character under the cursor.",
    "Alt-U\tUpper-case the word after the cursor.",
    "Alt-L\tLower-case the word after the cursor.",
    "Alt-C\tCapitalize the word after the cursor.",
    "Alt-\\\tDelete the blanks around the cursor.",
    "Ctrl-T\tSwap the two characters at the cursor.",
    "Alt-R\tEmpty the line.",
    "=",
    "", " Cut&Paste Commands", "=",
    "Ctrl-K, Alt/Ctrl-End\tCut from the cursor to the end of the line.",
    "Ctrl-U, Alt/Ctrl-Home\tCut from the start of the line to the cursor.",
    "Ctrl-X\tCut the whole line.",
    "Alt-Backspace, Ctrl-_\tCut the word before the cursor.",
    "Ctrl-W\tCut back to the previous blank.",
    "Alt-D, Alt/Ctrl-Delete\tCut the word after the cursor.",
    "Ctrl-Y, Ctrl-V, Insert\tPaste the text cut last.",
    "=",
    "", " Complete Commands", "=",
    "Tab\tComplete the command or list the candidates.",
    "Alt-=, Alt-?\tList the candidates.",
    "=",
    "", " History Commands", "=",
    "Ctrl-P, Up\tPrevious history line.",
    "Ctrl-N, Down\tNext history line.",
    "Alt-<, PgUp\tThe oldest history line.",
    "Alt->, PgDn\tBack to the line being typed.",
    "Ctrl-R, Ctrl-S\tSearch the history by patterns.",
    "F4\tSearch with the current line as the patterns.",
    "F2\tList the history.",
    "F3\tClear the history.",
    "=",
    "", " Control Commands", "=",
    "Enter, Ctrl-J\tAccept the line.",
    "Ctrl-D\tEOF on an empty line.",
    "Ctrl-C, Ctrl-G\tEOF and abort line.",
    "Ctrl-Z\tSuspend the program.",
    "=",
    "",
    "Note:",
    "  1. Where Alt-<key> does not work in the terminal, press ESC and then",
    "     the key: ESC b works as Alt-B, ESC ESC [A as Alt-Up.",
    "  2. Up and Down move the cursor between the rows of a line that wraps",
    "     across several rows of the screen; on the first row (Up), on the",
    "     last row (Down) or at the end of the line they move through the",
    "     history instead. Alt-Up/Down and Ctrl-Up/Down only move by rows.",
};

// Counted from the tables themselves, so a row can be added without updating a number elsewhere.
int ledit_help_lines(int search_mode)
{
    return search_mode ? (int)(sizeof(g_search_help) / sizeof(g_search_help[0]))
                       : (int)(sizeof(g_key_help) / sizeof(g_key_help[0]));
}

void ledit_help_show(int search_mode)
{
    const char *const *rows = search_mode ? g_search_help : g_key_help;
    int n = ledit_help_lines(search_mode);
    char line[256];

    ledit_page_start();
    for (int i = 0; i < n; i++) {
        const char *tab = strchr(rows[i], '\t');
        // The search help is never treated as a table, so its rows print unchanged. In a key row
        // the precision stops the first column at the tab; the description is padded to 48 but not
        // cut.
        if (!search_mode && strcmp(rows[i], "=") == 0)
            snprintf(line, sizeof(line), "%s", HELP_BORDER);
        else if (!search_mode && tab)
            snprintf(line, sizeof(line), " | %-23.*s | %-48s |", (int)(tab - rows[i]), rows[i],
                     tab + 1);
        else
            snprintf(line, sizeof(line), "%s", rows[i]);
        ledit_term_printf("%s\n", line);
        if (ledit_page_row(strlen(line)))
            break;
    }
    ledit_term_flush();
}
