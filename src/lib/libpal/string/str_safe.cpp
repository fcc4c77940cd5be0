/* str_safe.cpp -- bounded copies, concatenation and formatting.
 *
 * Two cores, str_safecopy_imp and str_safecat_imp, each with a strict mode
 * (a text that does not fit is refused: err line, empty destination, errno
 * ERANGE, result 34) and a truncating mode (the text is cut, result 0).
 * Bad arguments give result 22 with errno EINVAL and an err line that
 * passes through the assertion hook.
 */
#include "libpal/string/str_safe.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "libpal/comm/posix/verror.h"
#include "libpal/env/os_log.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_tool.h"

/* An argument check that failed: logged with the checked expression. */
#define STR_ARG_FAIL(text)                                                                   \
    os_assert_break(LOG2(LOG2_ERR, "pal", "expr[%s]: %s\n", "_Expr_val", (text)))

// Both cores check their arguments, then run one bounded loop that ends at the terminator or at
// the end of dest; a text that did not fit goes on to the strict or the truncating ending. The
// public copy and concatenation calls just choose the mode. The formatting calls do not use the
// cores, and they keep a cut text where a strict copy would empty dest.
#define STR_HEAD_SIZE 16

// Shared by both cores. A NULL src empties dest, so a concatenation loses its earlier text as
// well. errno is set after the log line, so that nothing done while logging can replace it.
static int str_safe_args(char *dest, size_t size, const char *src)
{
    if (!dest || size == 0) {
        STR_ARG_FAIL("(dest) != NULL && (size) > 0");
        errno = EINVAL;
        return EINVAL;
    }
    if (!src) {
        dest[0] = '\0';
        STR_ARG_FAIL("(src) != NULL");
        errno = EINVAL;
        return EINVAL;
    }
    return 0;
}

/* The strict refusal: log what was needed, empty dest. */
static int str_safe_range(char *dest, size_t size, size_t need, const char *src)
{
    char head[STR_HEAD_SIZE];
    LOG2(LOG2_ERR, "pal", "need_size=%d buf_size=%u head=[%s]\n", (int)need, (unsigned)size,
         str_get_head(src, head, sizeof(head)));
    dest[0] = '\0';
    errno = ERANGE;
    return ERANGE;
}

int str_safecopy_imp(char *dest, size_t size, const char *src, int strict)
{
    int rc = str_safe_args(dest, size, src);
    if (rc)
        return rc;
    // The loop may fill dest without a terminator, and both endings below repair that. With size 4
    // and "abcd" it stores all four letters; truncating then leaves "abc", while strict logs a
    // need of 5 and leaves "".
    for (size_t i = 0; i < size; i++) {
        if ((dest[i] = src[i]) == '\0')
            return 0;
    }
    if (!strict) {
        dest[size - 1] = '\0';
        return 0;
    }
    return str_safe_range(dest, size, strlen(src) + 1, src);
}

int str_safecat_imp(char *dest, size_t size, const char *src, int strict)
{
    int rc = str_safe_args(dest, size, src);
    if (rc)
        return rc;
    size_t len = os_strnlen(dest, size);
    // No terminator within size means the end of the text is unknown, so nothing can be appended.
    if (len == size) {
        dest[0] = '\0';
        STR_ARG_FAIL("(\"String is not null terminated\" && 0)");
        errno = EINVAL;
        return EINVAL;
    }
    // Writing starts on the old terminator. With size 6, "abc" plus "defg" stores d, e and f;
    // truncating leaves "abcde", strict reports a need of 3 + 4 + 1 = 8 and empties dest, the old
    // text included.
    for (size_t i = len; i < size; i++) {
        if ((dest[i] = src[i - len]) == '\0')
            return 0;
    }
    if (!strict) {
        dest[size - 1] = '\0';
        return 0;
    }
    return str_safe_range(dest, size, len + strlen(src) + 1, src);
}

int str_safecopy(char *dest, size_t size, const char *src)
{
    return str_safecopy_imp(dest, size, src, 1);
}

int str_safecopy_trunc(char *dest, size_t size, const char *src)
{
    return str_safecopy_imp(dest, size, src, 0);
}

size_t str_safecopy_len(char *dest, const char *src, size_t size)
{
    // A copied text has at most size - 1 characters, so a result equal to size can only mean bad
    // arguments.
    if (str_safecopy_imp(dest, size, src, 0) != 0)
        return size;
    return strlen(dest);
}

int str_safecat(char *dest, size_t size, const char *src)
{
    return str_safecat_imp(dest, size, src, 1);
}

int str_safecat_trunc(char *dest, size_t size, const char *src)
{
    return str_safecat_imp(dest, size, src, 0);
}

int str_safecat_chr(char *dest, size_t size, char c)
{
    // A c of '\0' makes an empty string, so nothing is appended and the result is 0.
    char s[2] = {c, '\0'};
    return str_safecat(dest, size, s);
}

int str_sprintf_s(char *dest, size_t size, const char *fmt, ...)
{
    if (!dest || size == 0) {
        STR_ARG_FAIL("(dest) != NULL && (size) > 0");
        errno = EINVAL;
        return EINVAL;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(dest, size, fmt, ap);
    va_end(ap);
    if (n < 0) {
        // errno is saved before anything else can change it, and dest is emptied because its
        // content after a format error is not reliable.
        int eno = errno;
        char eb[256];
        dest[0] = '\0';
        LOG2(LOG2_ERR, "pal", "buf_size=%u fmt=[%s] eno=[%d] [%s]\n", (unsigned)size, fmt, eno,
             os_errno_cstr(eno, eb, sizeof(eb)));
    } else if ((size_t)n >= size) {
        LOG2(LOG2_ERR, "pal", "need_size=%u buf_size=%u fmt=[%s]\n", (unsigned)n + 1,
             (unsigned)size, fmt);
    }
    return n;
}

int strcat_vprintf(char *dest, size_t size, const char *fmt, va_list ap)
{
    if (!dest || size == 0) {
        STR_ARG_FAIL("(dest) != NULL && (size) > 0");
        errno = EINVAL;
        return EINVAL;
    }
    size_t len = os_strnlen(dest, size);
    if (len >= size)
        return -1;
    size_t clen = size - len;
    int ret = vsnprintf(dest + len, clen, fmt, ap);
    // A cut text stays in dest and only the assertion reports it. With size 8, "abcde" and a
    // formatted "1234", clen is 3, dest becomes "abcde12" and the result is 5 + 4 = 9.
    OS_ASSERT_TXT("pal", ret >= 0 && (size_t)ret < clen, "ret<clen");
    return (int)len + ret;
}

int strcat_printf(char *dest, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = strcat_vprintf(dest, size, fmt, ap);
    va_end(ap);
    return n;
}
