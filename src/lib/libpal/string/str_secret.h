/* str_secret.h -- which settings hold secrets, and how log lines show them.
 *
 * A setting, ini key or URL parameter holds a secret (a password or a
 * database key) when the last word of its name is one of "pwd", "passwd",
 * "password", "key" or "hexkey", in any case; the words of a name are cut
 * at '_', '.', ':' and '-' ("qsvp_server_pwd", "qsvd:qsvp_server_pwd",
 * "http_server_pwd", "key"). Every line that would carry the value of such
 * a setting shows "***" in its place; the operator's own dump ("-p") and
 * the terminal's "show config" are the only places that show it in clear.
 */
#ifndef LIBPAL_STRING_STR_SECRET_H
#define LIBPAL_STRING_STR_SECRET_H

#include <stddef.h>

#include <string_view>

/* What a log line shows in place of a secret. */
#define STR_SECRET_MASK "***"

/* 1 when name (blanks around it do not count) names a setting whose value
 * is a secret, else 0. */
int str_name_is_secret(std::string_view name);

/* The value as a log line may show it for the setting name: STR_SECRET_MASK
 * for a non-empty value of a secret setting, else the value itself ("" for
 * NULL). */
const char *str_secret_shown(const char *name, const char *value);

/* A line of a settings file as a log line may show it, in out (size bytes,
 * the line cut to fit): when a word of its first name (the leading run of
 * letters, digits and '_', '.', ':', '-' after any blanks) is one that
 * str_name_is_secret takes, the line up to the end of that word, then
 * " ***" when anything but blanks followed; any other line unchanged.
 * Returns out. */
const char *str_secret_line(const char *line, char *out, size_t size);

/* A setting "name=value" as a log line may show it, in out (size bytes,
 * cut to fit): when str_name_is_secret takes the text before the first '='
 * and the value after it is not empty, that text, '=' and STR_SECRET_MASK;
 * any other text unchanged. Returns out. */
const char *str_secret_setting(const char *text, char *out, size_t size);

#endif
