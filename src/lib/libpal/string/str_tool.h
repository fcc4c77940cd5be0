/* str_tool.h - small text operations used everywhere.
 *
 * Texts are NUL-terminated byte strings; letters and digits are ASCII only
 * and case folding touches only the ASCII letters. The in-place operations
 * change the text where it lies and return it unless stated. The search
 * operations return a pointer into the searched text (non-const, as the C
 * library's strstr does) or NULL. */
#ifndef LIBPAL_STRING_STR_TOOL_H
#define LIBPAL_STRING_STR_TOOL_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

/* A character predicate: non-zero when c belongs to the class. */
typedef int (*str_chr_pred)(int c);

/* 1 for space, '\t', '\n', '\v', '\f' and '\r'. */
int str_is_space(int c);
/* 1 for a space or a '\t'. */
int str_is_blank(int c);
/* 1 for a single or a double quote. */
int str_is_quote(int c);

/* Removes, from the end and then from the start, the characters for which
 * pred (may be NULL) holds or which equal c. A byte of 0x80 or above stops
 * the trimming at that end. */
char *str_trim_by(char *s, str_chr_pred pred, int c);
/* The part of text that str_trim_by keeps, as a view into text. */
std::string_view str_trim_view(std::string_view text, str_chr_pred pred, int c);
/* str_trim_by with str_is_space. */
char *str_trim(char *s);
/* Every single and double quote at either end goes, paired or not. */
char *str_trim_quote(char *s);
/* Removes trailing space, '\t', '\v' and '\f' (not '\r' or '\n'). */
char *str_rtrim_blank(char *s);
/* Removes trailing copies of c. */
char *str_rtrim_chr(char *s, int c);

/* The buffer becomes prefix followed by its old text; a result that does
 * not fit in size bytes leaves the buffer empty (and is logged). 0. */
int str_add_head(char *buf, size_t size, const char *prefix);
/* Appends c unless the text already ends with c; when the buffer is full
 * (length + 1 == size) the last character is replaced by c instead.
 * -1 for a buffer of fewer than 2 bytes (nothing changes), else 0. */
int str_add_chr_not_exist_tail(char *buf, size_t size, int c);

/* Overwrites the characters with zeros (NULL ignored). */
char *str_clear(char *s);
/* ASCII case change. */
char *str_tolower(char *s);
char *str_toupper(char *s);
/* Removes every character that belongs to set. */
char *str_del_chrs(char *s, const char *set);
/* Removes every copy of c. */
char *str_del_chr(char *s, int c);
/* Removes the last copy of c. */
char *str_rdelchar(char *s, int c);
/* Every run of c becomes a single c. */
char *str_squeeze_chr(char *s, int c);
/* Drops the first and the last character; 2 characters or fewer give "". */
char *str_strip_ends(char *s);
/* Removes suffix once when the text ends with it. */
char *str_del_suffix(char *s, const char *suffix);
/* Removes min(n, length - pos) characters at pos; nothing when pos is at or
 * past the end. */
char *str_erase(char *s, size_t pos, size_t n);
/* out receives s without that range (the whole of s when pos is at or past
 * its end); out needs strlen(s) + 1 bytes and may be s. Returns out. */
char *str_copy_erase(char *out, const char *s, size_t pos, size_t n);
/* Removes the first occurrence of part: 1 when it did (or part is empty),
 * 0 when part does not occur. */
int str_del_substr(char *s, const char *part);
/* Reverses the characters. */
char *str_reverse(char *s);
/* Splits s at the separator characters (empty pieces kept) and writes the
 * pieces back, each followed by the separator text, with strict bounded
 * appends inside strlen(s) + 1 bytes, stopping once the text fills them.
 * -1 when the split fails, else 0. */
int str_collapse_sep(char *s, const char *seps);

/* 1 when s starts with prefix (always for ""), else 0. */
int str_start_with(const char *s, const char *prefix);
/* The same, ASCII letters compared without regard to case. */
int str_istart_with(const char *s, const char *prefix);
/* 1 when s ends with suffix; 0 when suffix is longer. */
int str_end_with(const char *s, const char *suffix);
int str_iend_with(const char *s, const char *suffix);
/* 1 when s starts with c1, ends with c2 and is longer than one character. */
int str_is_enclosed(const char *s, int c1, int c2);

/* First occurrence of part ignoring case, or NULL. */
char *str_istr(const char *s, const char *part);
/* Last occurrence of part, or NULL; an empty part gives the last character. */
char *str_rstr(const char *s, const char *part);
/* First occurrence of word as a whole word: the characters around it are
 * neither letters nor digits (or the text's ends). NULL when none. */
char *str_find_word(const char *s, const char *word);
char *str_ifind_word(const char *s, const char *word);
/* For each character of set in the set's order, its first occurrence in s;
 * the first such hit is returned (the set's order decides), or NULL. */
char *str_pbrk(const char *s, const char *set);
/* The last character of s that belongs to set, or NULL. */
char *str_rpbrk(const char *s, const char *set);
/* Copies of c; characters that belong to set. */
int str_count_chr(const char *s, int c);
int str_count_chrs(const char *s, const char *set);
/* 0 when word equals one of the items of list cut at sep (exact; empty
 * items possible), else -1. */
int str_in_list(const char *word, const char *list, int sep);
/* Index of word in a list of NUL-terminated strings ended by an empty
 * string ("a\0b\0\0"), or -1. */
int str_multi_index(const char *list, const char *word);
/* Copies s up to its first delimiter (or its end) into out when that and a
 * NUL fit; returns the position of that delimiter (or of s's NUL), or NULL
 * when it does not fit. */
char *str_token(const char *s, const char *delims, char *out, size_t size);
/* Copies at most size - 1 characters of s into buf and removes '\r' and
 * '\n' from the copy; quotes the head of a text in messages. Returns buf. */
char *str_get_head(const char *s, char *buf, size_t size);
/* 1 when every character is a letter (flags & 1) or a digit (flags & 2) as
 * the flags allow; 1 for "". */
int str_is_alnum_class(const char *s, int flags);
/* Logs "off=%u %c=%c\n" (err) for every offset below strlen(a) at which
 * the texts differ; b is not read past its terminator. */
void str_cmp_show_dbg(const char *a, const char *b);

/* a followed by b (a copy of a when b is NULL); NULL when a is NULL or
 * memory runs out. Free with os_free. */
char *str_concat_dup(const char *a, const char *b);
/* s followed by c; NULL when s is NULL, c is NUL or memory runs out. */
char *str_dup_add_chr(const char *s, int c);

/* Transfer rate text into out: "%0.3fGB/S", "%0.2fMB/S", "%0.1fKB/S" or
 * "%0.0fB/S" above 1073741824, 1048576, 1024 and otherwise. Returns out. */
char *str_speed_text(char *out, size_t size, double bytes_per_second);
/* Count text into out: "%0.2f Y" (count / 100000000) above 100000000,
 * "%0.2f W" (/ 10000) above 10000, "%0.2f Q" (/ 1000) above 1000, else
 * the count and " B". Returns out. */
char *str_size_text(uint64_t count, char *out, size_t size);

#endif
