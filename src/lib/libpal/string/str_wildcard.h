/* str_wildcard.h -- matching names against wildcard patterns.
 *
 * A pattern is a list of alternatives separated by '|'; a text matches when
 * it matches one alternative as a whole. Within an alternative '?' matches
 * exactly one character and '*' any run of characters, also an empty one.
 * Before the first '*' a backslash makes the next pattern character literal;
 * after a '*' a backslash is an ordinary character. The part after the last
 * '*' is anchored at the end of the text, so "*.txt" matches "a.txt.txt";
 * the parts between stars match at their first fit from the left. An empty
 * alternative matches only the empty text. A '|' always separates
 * alternatives, so a literal '|' cannot be matched.
 *
 * Used for configuration sections, directory listings, filter rules and Lua.
 */
#ifndef LIBPAL_STRING_STR_WILDCARD_H
#define LIBPAL_STRING_STR_WILDCARD_H

/* 1 when the whole text matches one of the patterns, else 0. */
int str_wildcard_match(const char *text, const char *patterns);

/* The same with letters compared after tolower. */
int str_wildcard_imatch(const char *text, const char *patterns);

#endif
