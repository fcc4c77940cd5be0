/* str_path.cpp - path normal form, separators, parts and path tests.
 *
 * Every step of the normal form shrinks the text in place, so a normalised
 * path is never longer than its input. */
#include "libpal/string/str_path.h"

#include <string.h>

#include "libpal/env/os_log.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_safe2.h"

// Edits path texts in place and answers questions about them from the text alone. path_normalize
// trims, unifies the separators and hands the result to fix_sep, the squeezing loop that
// path_fix_sep and path_fix_wide also run. The two comparisons work on local copies, so the
// caller's texts stay as they were, while path_dirname and path_quote change the buffer they are
// given.
#define TAG "pal"

static inline int is_sep(char c) { return c == '/' || c == '\\'; }
static inline int ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/* Turns every `from` into `to` and squeezes runs of `to`. */
template <class C> static C *fix_sep(C *path, C from, C to)
{
    if (path == NULL)
        return path;
    // w never runs ahead of r, so the text can be rewritten in place. A repeat is judged by the
    // last character written, so mixed runs collapse too: with '/' as to, "a\/b" becomes "a/b".
    C *w = path;
    for (const C *r = path; *r; r++) {
        C c = *r == from ? to : *r;
        if (c == to && w > path && w[-1] == to)
            continue;
        *w++ = c;
    }
    *w = 0;
    return path;
}

char *path_normalize(char *path)
{
    if (path == NULL)
        return path;
    str_trim_all(path);
    for (char *p = path; *p; p++)
        if (*p == '\\')
            *p = '/';
    if (strncmp(path, "file://", 7) == 0)
        memmove(path, path + 7, strlen(path + 7) + 1);
    return fix_sep(path, '/', '/');
}

char *path_normalize_copy(const char *path, char *out, size_t size)
{
    if (str_safecopy(out, size, path) != 0)
        return out;
    return path_normalize(out);
}

char *path_fix_sep(char *path, int sep)
{
    char to = (char)sep, from = to == '/' ? '\\' : '/';
    return fix_sep(path, from, to);
}

char *path_fix(char *path) { return path_fix_sep(path, '/'); }

// The template argument is spelled out because the char literals would conflict with the type
// deduced from path.
uint32_t *path_fix_wide(uint32_t *path) { return fix_sep<uint32_t>(path, '/', '\\'); }

int path_depth(const char *path)
{
    char buf[PATH_BUF_SIZE];
    if (path == NULL)
        return 0;
    str_safecopy_trunc(buf, sizeof buf, path);
    int n = 0;
    for (const char *p = buf; *p; p++)
        if (is_sep(*p))
            n++;
    return n;
}

const char *path_basename_ptr(const char *path)
{
    if (path == NULL)
        return NULL;
    const char *base = path;
    for (const char *p = path; *p; p++)
        if (is_sep(*p))
            base = p + 1;
    return base;
}

char *path_dirname(char *path)
{
    if (path == NULL)
        return path;
    char *base = (char *)path_basename_ptr(path);
    // Any separator puts base past path, so equality means there is none; without this test "name"
    // would be cut to "".
    if (base != path)
        *base = '\0';
    return path;
}

char *path_quote(char *path)
{
    char tmp[PATH_BUF_SIZE];
    if (path == NULL)
        return path;
    size_t len = os_strnlen(path, PATH_BUF_SIZE);
    if (len >= PATH_BUF_SIZE)
        return path;
    int needs = len == 0 || (path[0] != '"' && strpbrk(path, " \t;") != NULL);
    if (!needs)
        return path;
    // Two quotes and the terminator need three more bytes, so 4093 characters is the longest path
    // that can be quoted.
    if (len + 3 > PATH_BUF_SIZE) {
        /* Quoting would cut the path: keep it whole. */
        log_err(TAG, "path too long to quote len=%u\n", (unsigned)len);
        return path;
    }
    // The formatting call may not read and write the same buffer, so it reads from a copy.
    memcpy(tmp, path, len + 1);
    str_dquote_if(tmp, path, PATH_BUF_SIZE);
    return path;
}

int path_is_absolute(const char *path)
{
    if (!OS_ASSERT_TXT(TAG, path != NULL, "path"))
        return 0;
    if (path[0] == '~' || path[0] == '/' || path[0] == '\\')
        return 1;
    // No separator is asked for after the colon, so "C:name" counts as absolute too.
    if (ascii_alpha((unsigned char)path[0]) && path[1] == ':')
        return 1;
    return strstr(path, "://") != NULL || strstr(path, ":\\\\") != NULL;
}

int path_is_root(const char *path)
{
    static const char *const roots[] = {"\\\\.\\", "\\\\?\\", "\\\\\\", "\\\\", "\\"};
    if (path == NULL)
        return 0;
    for (const char *root : roots) {
        size_t i = 0;
        while (root[i] && path[i] && (path[i] == '/' ? '\\' : path[i]) == root[i])
            i++;
        // Both texts must end together: a root followed by a name, or an empty path, matches no
        // row.
        if (root[i] == '\0' && path[i] == '\0')
            return 1;
    }
    return 0;
}

int path_is_equal(const char *a, const char *b)
{
    char pa[PATH_BUF_SIZE], pb[PATH_BUF_SIZE];
    if (a == NULL || b == NULL)
        return 0;
    /* A path too long for its copy is equal to nothing. */
    if (str_safecopy(pa, sizeof pa, a) != 0 || str_safecopy(pb, sizeof pb, b) != 0)
        return 0;
    return strcmp(path_normalize(pa), path_normalize(pb)) == 0;
}

int path_is_same_dir(const char *a, const char *b)
{
    char pa[PATH_BUF_SIZE], pb[PATH_BUF_SIZE];
    if (a == NULL || b == NULL)
        return 0;
    if (str_safecopy(pa, sizeof pa, a) != 0 || str_safecopy(pb, sizeof pb, b) != 0)
        return 0;
    path_normalize(path_dirname(pa));
    path_normalize(path_dirname(pb));
    return strcmp(pa, pb) == 0;
}
