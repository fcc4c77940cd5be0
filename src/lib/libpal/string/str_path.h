/* str_path.h - path texts and their normal form.
 *
 * Every file operation of the system passes its path through
 * path_normalize first. The normal form uses '/' only, never two separators
 * in a row, has no surrounding blanks or quotes and no leading "file://".
 * A trailing '/' stays; "." and ".." are not resolved and case is kept, so
 * the normal form gives no confinement under a root directory. Paths are
 * handled in PATH_BUF_SIZE-byte buffers. Wide paths (strings of 32-bit characters ended by 0)
 * use '\\' as their separator. */
#ifndef LIBPAL_STRING_STR_PATH_H
#define LIBPAL_STRING_STR_PATH_H

#include <stddef.h>
#include <stdint.h>

#define PATH_BUF_SIZE 4096

/* In place: trims blanks, quotes and blanks from both ends, turns '\\' into
 * '/', drops a leading "file://" and makes every run of '/' a single '/'.
 * Never lengthens the text. Returns path. */
char *path_normalize(char *path);
/* Strict bounded copy of path into out (a path that does not fit leaves
 * out empty), normalised there. Returns out. */
char *path_normalize_copy(const char *path, char *out, size_t size);
/* Every occurrence of the other separator becomes sep ('/' or '\\') and
 * every run of sep a single one. Returns path. */
char *path_fix_sep(char *path, int sep);
/* path_fix_sep with '/'. */
char *path_fix(char *path);
/* Every '/' becomes '\\' and every run of '\\' a single one. */
uint32_t *path_fix_wide(uint32_t *path);
/* The number of separators ('/' or '\\'), counted in a PATH_BUF_SIZE copy. */
int path_depth(const char *path);
/* Just after the last '/' or '\\', or the path itself when it has none. */
const char *path_basename_ptr(const char *path);
/* In place: cut just after the last '/' or '\\' (the separator stays);
 * unchanged when there is none. Returns path. */
char *path_dirname(char *path);
/* In place, in a PATH_BUF_SIZE buffer: "" becomes two double quotes; a path
 * holding a blank, a tab or ';' and not starting with '"' is wrapped in
 * double quotes. A path too long for its quotes is left as it is (logged).
 * Returns path. */
char *path_quote(char *path);
/* 1 when the path starts with '~', '/' or '\\', with a letter and ':', or
 * holds "://" or ":\\\\"; else 0 (NULL is asserted and gives 0). */
int path_is_absolute(const char *path);
/* 1 when the path with '/' read as '\\' is exactly "\\\\.\\", "\\\\?\\",
 * "\\\\\\", "\\\\" or "\\"; else 0. */
int path_is_root(const char *path);
/* 1 when the normalised copies are equal, else 0. */
int path_is_equal(const char *a, const char *b);
/* 1 when the directory parts (path_dirname, then normalised) are equal. */
int path_is_same_dir(const char *a, const char *b);

#endif
