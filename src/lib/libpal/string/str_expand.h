/* str_expand.h - expansion of '$NAME', '${NAME}' and '%NAME%' references.
 *
 * A lookup callback takes the name and its context and returns a newly
 * allocated value (counted allocator), which the expander appends and
 * frees, or NULL. Results are new strings; free them with os_free. */
#ifndef LIBPAL_STRING_STR_EXPAND_H
#define LIBPAL_STRING_STR_EXPAND_H

#include <stddef.h>

typedef char *(*str_lookup_proc)(const char *name, void *ctx);

/* A copy of the environment variable's value, or NULL. */
char *env_get_dup(const char *name);

/* The text with '$NAME' and '${NAME}' references replaced. A bare name
 * ends at one of "$-/:=\\" (blanks and dots extend it); an unclosed
 * braced name stays as plain text without "${". Never NULL: an empty
 * result is an empty string. */
char *str_env_expand_imp(const char *text, str_lookup_proc lookup, void *ctx);
/* str_env_expand_imp with the environment. */
char *str_env_expand(const char *text);

/* The text with '%NAME%' references replaced; an unknown name is written
 * back as "%NAME%", "%%" gives nothing, an unclosed reference stays. */
char *str_pct_expand_imp(const char *text, str_lookup_proc lookup, void *ctx);
/* str_pct_expand_imp with the environment. */
char *str_pct_expand(const char *text);
/* str_pct_expand strictly copied into out. Returns out. */
char *str_pct_expand_buf(const char *text, char *out, size_t size);

#endif
