/* str_secret.cpp -- the one rule for secret setting names and the masking
 * of their values in log lines (see str_secret.h). */
#include "libpal/string/str_secret.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "libpal/string/str_tool.h"

/* The last words of the names of secret settings. */
static const char *const g_secret_words[] = {"pwd", "passwd", "password", "key", "hexkey"};

/* 1 for the characters that cut a name into words. */
static int str_secret_is_cut(int c)
{
    return c == '_' || c == '.' || c == ':' || c == '-';
}

/* 1 for the characters of a name in a settings line. */
static int str_secret_is_name_chr(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           str_secret_is_cut(c);
}

/* 1 when word is one of the secret words, in any case. */
static int str_secret_word(std::string_view word)
{
    for (const char *w : g_secret_words)
        if (word.size() == strlen(w) && strncasecmp(word.data(), w, word.size()) == 0)
            return 1;
    return 0;
}

int str_name_is_secret(std::string_view name)
{
    name = str_trim_view(name, str_is_blank, 0);
    size_t cut = name.size();
    while (cut > 0 && !str_secret_is_cut((unsigned char)name[cut - 1]))
        cut--;
    return str_secret_word(name.substr(cut));
}

const char *str_secret_shown(const char *name, const char *value)
{
    if (!value)
        return "";
    return value[0] && name && str_name_is_secret(name) ? STR_SECRET_MASK : value;
}

/* The length of line up to the end of the first secret word of its first
 * name, or 0 when that name has none. */
static size_t str_secret_line_cut(const char *line)
{
    size_t at = strspn(line, " \t");
    size_t word = at;

    for (;; at++) {
        unsigned char c = (unsigned char)line[at];
        int in_name = c && str_secret_is_name_chr(c);
        if (!in_name || str_secret_is_cut(c)) {
            if (str_secret_word(std::string_view(line + word, at - word)))
                return at;
            word = at + 1;
        }
        if (!in_name)
            return 0;
    }
}

const char *str_secret_line(const char *line, char *out, size_t size)
{
    size_t cut;

    if (!size)
        return out;
    cut = line ? str_secret_line_cut(line) : 0;
    if (!cut) {
        snprintf(out, size, "%s", line ? line : "");
        return out;
    }
    int rest = line[cut + strspn(line + cut, " \t")] != '\0';
    snprintf(out, size, "%.*s%s", (int)cut, line, rest ? " " STR_SECRET_MASK : "");
    return out;
}

const char *str_secret_setting(const char *text, char *out, size_t size)
{
    const char *eq = text ? strchr(text, '=') : NULL;

    if (!size)
        return out;
    if (eq && eq[1] && str_name_is_secret(std::string_view(text, (size_t)(eq - text))))
        snprintf(out, size, "%.*s" STR_SECRET_MASK, (int)(eq - text + 1), text);
    else
        snprintf(out, size, "%s", text ? text : "");
    return out;
}
