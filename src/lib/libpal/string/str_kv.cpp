/* str_kv.cpp -- key/value text, tokens and fields. */
#include "libpal/string/str_kv.h"

#include <string.h>
#include <strings.h>

#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vector.h"

// Looks up, splits and rewrites delimited text. The key lookups run through kv_walk, which copies
// one token at a time to a stack buffer and cuts it there, and the query, bracket and unquote
// variants post-process what it returns. The line lookups share lines_first, which offers each
// line to a callback until one yields a new string. str_kv_set builds its result in a separate
// buffer and copies it over the text only once it is known to fit.
#define TAG "pal"

char *str_substr(const char *text, size_t offset, size_t length)
{
    size_t len;

    if (text == NULL)
        return NULL;
    if (!OS_ASSERT_TXT(TAG, length > 0, "length > 0"))
        return os_strdup("");
    len = strlen(text);
    // An offset past the end gives an empty string. Comparing length with len - offset below
    // avoids adding offset and length, which could wrap: "abcdef" from 4 for 10 gives "ef".
    if (offset > len)
        offset = len;
    return os_strndup(text + offset, length < len - offset ? length : len - offset);
}

int str_to_bool(const char *text)
{
    static const char *const yes[] = {"true", "t", "yes", "y", "on", "up", "running", "enabled", "available"};
    static const char *const no[] = {"false", "f", "no", "n", "off", "down", "unused", "disabled", "unavailable"};

    if (text == NULL || strlen(text) > 15)
        return -1;
    for (const char *w : yes) {
        if (strcasecmp(text, w) == 0)
            return 1;
    }
    for (const char *w : no) {
        if (strcasecmp(text, w) == 0)
            return 0;
    }
    return -1;
}

int str_list_find(const char *text, const char *delimiters, const char *word)
{
    char tok[STR_KV_TOKEN_SIZE];

    if (text == NULL || delimiters == NULL || word == NULL)
        return -1;
    for (const char *p = text; *p;) {
        size_t len = strcspn(p, delimiters);
        // A token too long for tok is passed over rather than ending the search. Trimming happens
        // in the copy, so text is unchanged.
        if (len > 0 && len < sizeof(tok)) {
            memcpy(tok, p, len);
            tok[len] = '\0';
            char *t = str_trim(tok);
            // Blank tokens are rejected first, so an empty word is never found.
            if (*t != '\0' && strcmp(t, word) == 0)
                return 0;
        }
        p += len;
        if (*p)
            p++;
    }
    return -1;
}

// strtok_r writes NULs into text and the result points into it. Runs of delimiters count as one,
// so token 1 of "a,,b" is "b", where str_kv_split_imp gives an empty field.
char *str_nth_token(char *text, const char *delimiters, int n)
{
    char *save = NULL, *tok;

    if (text == NULL || delimiters == NULL || n < 0)
        return NULL;
    tok = strtok_r(text, delimiters, &save);
    for (int i = 0; tok != NULL && i < n; i++)
        tok = strtok_r(NULL, delimiters, &save);
    return tok;
}

char *str_nth_token_dup(const char *text, const char *delimiters, int n)
{
    char *copy = os_strdup(text), *tok, *r = NULL;

    if (copy == NULL)
        return NULL;
    if ((tok = str_nth_token(copy, delimiters, n)) != NULL)
        r = os_strdup(tok);
    os_free(copy);
    return r;
}

char *str_kv_split_imp(const char *text, const char *separators, int n, char *output, size_t size)
{
    const char *s = text;
    size_t len;

    if (text == NULL || separators == NULL || output == NULL || n < 0)
        return NULL;
    // Each pass steps just beyond one separator; with n separators passed, s is the start of field
    // n. For "a==b" and n = 1, s is at the second '=', and the field is empty.
    for (int i = 0; i < n; i++) {
        if ((s = strpbrk(s, separators)) == NULL)
            return NULL;
        s++;
    }
    len = strcspn(s, separators);
    if (len + 1 > size)
        return NULL;
    memcpy(output, s, len);
    output[len] = '\0';
    return output;
}

int str_get_key_and_val(const char *text, const char *separators, char *key, size_t key_size,
                        char *value, size_t value_size)
{
    if (str_kv_split_imp(text, separators, 0, key, key_size) == NULL ||
        str_kv_split_imp(text, separators, 1, value, value_size) == NULL)
        return -1;
    return 0;
}

/* A new trimmed copy of token col of one line (strtok rules), or NULL. */
static char *line_token(const char *line, size_t len, const char *delimiters, int col)
{
    // Tokenizing changes its input and needs a NUL at the line's end, so it runs on a copy of the
    // line alone.
    char *copy = os_strndup(line, len), *tok, *r = NULL;

    if (copy == NULL)
        return NULL;
    if ((tok = str_nth_token(copy, delimiters, col)) != NULL)
        r = os_strdup(str_trim(tok));
    os_free(copy);
    return r;
}

/* The first token that take(line, len) gives for a line of text (lines end
 * at '\n'), or NULL. */
template <typename Take>
static char *lines_first(const char *text, Take take)
{
    for (const char *line = text; *line;) {
        size_t len = strcspn(line, "\n");
        // NULL sends the search on to the next line, whatever the cause; a string is handed on to
        // the caller, who frees it.
        char *v = take(line, len);
        if (v != NULL)
            return v;
        line += len;
        if (*line)
            line++;
    }
    return NULL;
}

char *str_lines_find(const char *text, const char *delimiters, const char *key, int key_col,
                     int val_col)
{
    if (text == NULL || delimiters == NULL || key == NULL)
        return NULL;
    return lines_first(text, [&](const char *line, size_t len) -> char * {
        char *k = line_token(line, len, delimiters, key_col);
        if (k == NULL)
            return NULL;
        int hit = strcmp(k, key) == 0;
        os_free(k);
        // A matching line that lacks val_col gives NULL too, so a later line with the same key can
        // still answer.
        return hit ? line_token(line, len, delimiters, val_col) : NULL;
    });
}

char *str_lines_get(const char *text, const char *part, const char *delimiters, int column)
{
    if (text == NULL || part == NULL || delimiters == NULL)
        return NULL;
    return lines_first(text, [&](const char *line, size_t len) -> char * {
        const char *hit = strstr(line, part);
        // strstr searches to the end of the whole text, so a hit counts only if it ends within
        // this line: in a line of length 5, a 3-character part may start at 2 at the latest.
        if (hit == NULL || (size_t)(hit - line) + strlen(part) > len)
            return NULL;
        return line_token(line, len, delimiters, column);
    });
}

/* Walks the pairs of text. find_key 0 looks up want as a key and copies its
 * value; 1 looks up want as a value and copies its key. */
static int kv_walk(const char *text, const char *pair_seps, char key_sep, const char *want,
                   char *output, size_t size, int find_key)
{
    char tok[STR_KV_TOKEN_SIZE];

    if (text == NULL || pair_seps == NULL || want == NULL)
        return -1;
    for (const char *p = text; *p;) {
        size_t len = strcspn(p, pair_seps);
        if (len == 0) {
            p++; /* empty token */
            continue;
        }
        if (len >= sizeof(tok))
            return -1;
        memcpy(tok, p, len);
        tok[len] = '\0';
        p += len;
        if (*p)
            p++;
        // Only the first key_sep splits, so "k=v=w" has the value "v=w".
        char *sep = strchr(tok, key_sep);
        if (sep == NULL) {
            if (find_key)
                continue;
            return -1;
        }
        *sep = '\0';
        char *k = str_trim(tok), *v = str_trim(sep + 1);
        if (strcmp(find_key ? v : k, want) == 0) {
            str_safecopy(output, size, find_key ? k : v);
            return 0;
        }
    }
    return -1;
}

int str_kv_get_sep(const char *text, const char *pair_seps, char key_sep, const char *key,
                   char *output, size_t size)
{
    return kv_walk(text, pair_seps, key_sep, key, output, size, 0);
}

int str_kv_find_key(const char *text, const char *pair_seps, char key_sep, const char *value,
                    char *output, size_t size)
{
    return kv_walk(text, pair_seps, key_sep, value, output, size, 1);
}

int str_kv_get(const char *text, const char *pair_seps, const char *key, char *output, size_t size)
{
    return str_kv_get_sep(text, pair_seps, '=', key, output, size);
}

int str_kv_get_url_arg(const char *query, const char *key, char *output, size_t size)
{
    // As large as the walker's token buffer, so any value it finds fits.
    char raw[STR_KV_TOKEN_SIZE];

    if (str_kv_get(query, "&", key, raw, sizeof(raw)) != 0)
        return -1;
    // Decoding comes after the split, so a %26 in the value becomes '&' without ending the pair.
    return str_unescape_url_args(raw, output, size) == 0 ? 0 : -1;
}

char *str_kv_add_url_arg(char *text, size_t size, const char *key, const char *value)
{
    size_t len, vlen, need;
    char *esc;

    if (text == NULL || key == NULL)
        return text;
    if (value == NULL)
        value = "";
    len = strlen(text);
    vlen = strlen(value);
    // need includes the terminator, so it is both the allocation size and the last term of the fit
    // test below: adding b=2 to "a=1" takes 3 + 1 + 1 + 1 + 2 = 8 bytes.
    need = (size_t)str_escape_by_class(NULL, value, vlen, 1);
    if ((esc = (char *)os_malloc(need)) == NULL)
        return text;
    str_escape_by_class(esc, value, vlen, 1);
    if (OS_ASSERT_TXT(TAG, len + (len ? 1 : 0) + strlen(key) + 1 + need <= size, "rlen<=bsize"))
        strcat_printf(text, size, "%s%s=%s", len ? "&" : "", key, esc);
    os_free(esc);
    return text;
}

int str_kv_get_bracket(const char *text, const char *key, char *output, size_t size)
{
    char val[STR_KV_TOKEN_SIZE];
    const char *open, *close;

    if (output == NULL || str_kv_get_sep(text, "\n", '=', key, val, sizeof(val)) != 0)
        return -1;
    // The outermost brackets are taken; close < open rejects a value such as "][" before the
    // subtraction below. For "[1,[2]]" the positions 0 and 6 leave 5 characters.
    if ((open = strchr(val, '[')) == NULL || (close = strrchr(val, ']')) == NULL || close < open)
        return -1;
    size_t n = (size_t)(close - open - 1);
    if (n + 1 > size)
        return -1;
    memcpy(output, open + 1, n);
    output[n] = '\0';
    return 0;
}

int str_kv_get_unquote(const char *text, const char *pair_seps, char key_sep, const char *key,
                       char *output, size_t size)
{
    size_t n;

    if (str_kv_get_sep(text, pair_seps, key_sep, key, output, size) != 0)
        return -1;
    n = strlen(output);
    // At least two characters are needed so that a lone quote is not taken as its own pair.
    if (n > 1 && ((output[0] == '\'' && output[n - 1] == '\'') || (output[0] == '"' && output[n - 1] == '"') ||
                  (output[0] == '[' && output[n - 1] == ']'))) {
        // The ranges overlap, hence memmove; "'ab'" moves 2 characters and ends at index 2.
        memmove(output, output + 1, n - 2);
        output[n - 2] = '\0';
    }
    return 0;
}

int str_kv_set(char *text, size_t size, const char *separators, int mode, const char *key,
               const char *value)
{
    str_vector items;
    size_t klen, slen, len, bsize;
    char *buf;
    int matched = 0, cut = 0;

    if (text == NULL || size == 0 || separators == NULL || key == NULL)
        return -1;
    if (value == NULL)
        value = "";
    /* The work buffer has room for the separators that end the last item
     * and are removed at the end. */
    slen = strlen(separators);
    // With size 8, "a=1;b=2" fills the buffer as "a=1;b=2;" plus NUL, 9 bytes, before the last
    // separator goes.
    bsize = size + slen;
    str_vector_init(&items, STR_VEC_SKIP_EMPTY);
    if (str_vector_split(text, separators, &items) != 0 || (buf = (char *)os_malloc(bsize)) == NULL) {
        str_vector_clear(&items);
        return -1;
    }
    buf[0] = '\0';
    klen = strlen(key);
    /* strcat_printf returns the length it needed: at or above the buffer's
     * size means the text was cut. */
    auto put = [&](int r) { cut |= r < 0 || (size_t)r >= bsize; };
    for (uint64_t i = 0; i < items.count; i++) {
        const char *item = items.items[i];
        // The '=' test keeps key "a" from matching "ab=1". Each item that matches is handled, so
        // duplicates are all replaced or all dropped.
        if (strncmp(item, key, klen) == 0 && item[klen] == '=') {
            matched = 1;
            if (mode == STR_SET_ALWAYS || mode == STR_SET_EXIST) {
                put(strcat_printf(buf, bsize, "%s=%s%s", key, value, separators));
                continue;
            }
            if (mode == STR_DEL_EXIST)
                continue;
        }
        // Reached by unrelated items and by a matching one in STR_SET_NOT_EXIST, where matched
        // then stops the append below.
        put(strcat_printf(buf, bsize, "%s%s", item, separators));
    }
    if (!matched && (mode == STR_SET_ALWAYS || mode == STR_SET_NOT_EXIST))
        put(strcat_printf(buf, bsize, "%s=%s%s", key, value, separators));
    str_vector_clear(&items);
    len = strlen(buf);
    // Deleting the only item leaves buf empty, which the length test lets through unchanged.
    if (slen > 0 && len >= slen && strcmp(buf + len - slen, separators) == 0)
        buf[len -= slen] = '\0';
    if (cut || !OS_ASSERT_TXT(TAG, len < size, "len<size")) {
        os_free(buf); /* never a cut text: the old one stays */
        return -1;
    }
    memcpy(text, buf, len + 1);
    os_free(buf);
    return 0;
}
