/* regex_ex.h - POSIX extended regular expressions.
 *
 * Searching, testing and replacing with the C library's regcomp/regexec in
 * the extended syntax. Every call compiles a fresh expression and keeps
 * nothing between calls, so all calls are reentrant. Texts handed out are
 * blocks of the counted allocator; free them with os_free. */
#ifndef LIBPAL_REGEX_REGEX_EX_H
#define LIBPAL_REGEX_REGEX_EX_H

#include <stdint.h>

/* Result of cns_reg: status 0 when the pattern matched, 1 for no match or
 * an error; start and end bound the whole match (-1 and -1 without one). */
typedef struct cns_reg_t {
    uint32_t status;
    int32_t start;
    int32_t end;
} cns_reg_t;

/* Searches text for the first match of pattern. A pattern that does not
 * compile is logged ("%s: regex '%s'\n") and gives {1, -1, -1}, as do no
 * match, an execution error (logged) and a NULL argument. */
cns_reg_t cns_reg(const char *text, const char *pattern);

/* 1 when pattern matches somewhere in text, else 0 (also for a pattern that
 * does not compile, which is logged, and for a NULL argument). The _icase
 * form ignores case. */
int regmatch(const char *text, const char *pattern);
int regmatch_icase(const char *text, const char *pattern);

/* A new text: text with every match of pattern replaced by the literal
 * replacement, matches searched left to right without overlapping. After
 * the first match the search goes on in the same text, so start anchors
 * ("^") match only at its real start. An empty match inserts the
 * replacement and steps one character on. A pattern equal to the
 * replacement, a pattern that does not compile and a text without a match
 * give a copy; a NULL pattern or replacement gives a copy too. NULL for a
 * NULL text or when memory runs out. */
char *regex_replace_all(const char *text, const char *pattern, const char *replacement);

#endif
