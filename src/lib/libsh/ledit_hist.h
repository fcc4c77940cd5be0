/* ledit_hist.h -- the line editor's history: a ring of the last 256 lines,
 * the add rule, the numbered listing (optionally filtered by search
 * patterns), load and save, and the help texts F1 shows.
 *
 * Used by one thread at a time (the terminal session); no lock.
 */
#ifndef LIBSH_LEDIT_HIST_H
#define LIBSH_LEDIT_HIST_H

#include <stddef.h>
#include <stdint.h>

#define LEDIT_HIST_LINES 256
#define LEDIT_HIST_LINE_SIZE 4096
#define LEDIT_PATTERNS_MAX 16

/* Parsed search patterns: words (lower case) that must or must not occur. */
typedef struct ledit_patterns {
    int count;
    int exclude[LEDIT_PATTERNS_MAX];
    char word[LEDIT_PATTERNS_MAX][LEDIT_HIST_LINE_SIZE];
} ledit_patterns;

/* Offers line to the history: a non-empty line other than "history" that
 * differs from the newest entry is kept (at most 4095 characters). */
void ledit_history_add(const char *line);

/* The count of lines ever added, and line number i (NULL when it is no
 * longer kept or was never filled). */
uint32_t ledit_history_count(void);
const char *ledit_history_get(uint32_t i);

/* The number of the oldest kept line. */
uint32_t ledit_history_oldest(void);

/* Splits text into at most 16 patterns: blanks separate them, a double
 * quote starts one that runs to the next quote, a leading '-' excludes. */
void ledit_patterns_parse(const char *text, ledit_patterns *p);

/* Non-zero when line holds every including pattern and no excluding one
 * (compared in lower case). */
int ledit_patterns_match(const ledit_patterns *p, const char *line);

/* Writes the kept lines (those matching p when p is not NULL), oldest
 * first, as "%4d  %s\n" numbered from 1 through the editor's output, paged
 * when page is set (the listing stops where the pager says so). Returns
 * the number of lines that match, listed or not. */
int ledit_history_show(const ledit_patterns *p, int page);

/* The line number of match number nth (from 1) of p: 0, or -1 when there
 * is no such match. */
int ledit_history_nth(const ledit_patterns *p, int nth, uint32_t *which);

/* Writes the search help (search_mode) or the key help, one line at a time
 * with the pager. */
void ledit_help_show(int search_mode);

/* The number of lines of the key help and of the search help. */
int ledit_help_lines(int search_mode);

#endif
