/* regex_ex.h - POSIX extended regular expressions.
 *
 * Searching, testing and replacing with the C library's regcomp/regexec in
 * the extended syntax. Every call compiles a fresh expression and keeps
 * nothing between calls, so all calls are reentrant. Texts handed out are
 * blocks of the counted allocator; free them with os_free.
 *
 * The C library expands repetitions while compiling, so a short pattern
 * such as "x" followed by twenty '+' can ask for gigabytes. Every pattern
 * is therefore weighed before it reaches regcomp, here and for callers
 * that keep a compiled expression (regex_compile), and one whose
 * compilation could take more than a few MB is refused. */
#ifndef LIBPAL_REGEX_REGEX_EX_H
#define LIBPAL_REGEX_REGEX_EX_H

#include <regex.h>
#include <stddef.h>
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

/* NULL when pattern may be compiled; otherwise why it is refused (a
 * static text): repetition operators right after one another ("a++",
 * "a*+", "a{2}{3}"), repetitions nested more than three deep, groups
 * nested more than 64 deep, or repetition counts and length whose
 * expansion would take more than a few MB. Compiles nothing. */
const char *regex_refusal(const char *pattern);

/* regcomp of pattern in the extended syntax (cflags added) once
 * regex_refusal lets it through. A refused pattern and a compile error are
 * logged as "%s: regex '%s'\n" (reason or error text, pattern) and give -1
 * with nothing to free; 0 when re holds the expression (regfree it). */
int regex_compile(regex_t *re, const char *pattern, int cflags);

#endif
