/* str_buf.cpp - growable text in fixed 4096-byte steps (geometric growth
 * only where a caller asks for it with str_buf_reserve).
 *
 * Growth keeps every unused byte zeroed, so the text is always terminated
 * and a later cut or reset leaves no stale characters. */
#include "libpal/string/str_buf.h"

#include <stdarg.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/string/str_safe2.h"

str_buf *str_buf_new(void)
{
    str_buf *buf = (str_buf *)os_zalloc(sizeof(*buf));
    if (buf == NULL)
        return NULL;
    buf->data = (char *)os_zalloc(STR_BUF_STEP);
    if (buf->data == NULL) {
        os_free(buf);
        return NULL;
    }
    buf->cap = STR_BUF_STEP;
    return buf;
}

void str_buf_reset(str_buf *buf)
{
    if (buf == NULL)
        return;
    memset(buf->data, 0, (size_t)buf->cap);
    buf->len = 0;
}

void str_buf_free(str_buf *buf)
{
    if (buf == NULL)
        return;
    os_free(buf->data);
    os_free(buf);
}

char *str_buf_detach(str_buf *buf)
{
    if (buf == NULL)
        return NULL;
    char *text = buf->data;
    if (buf->len == 0) {
        os_free(text);
        text = NULL;
    }
    os_free(buf);
    return text;
}

char *str_buf_detach0(str_buf *buf)
{
    char *text = str_buf_detach(buf);
    return text != NULL ? text : os_strdup("");
}

const char *str_buf_cstr(const str_buf *buf)
{
    return (buf == NULL || buf->len == 0) ? NULL : buf->data;
}

/* Grows the buffer to at least want bytes, rounded up to STR_BUF_STEP, in
 * one reallocation; the new bytes are zeroed. A size that the allocator
 * cannot hold ends the process like any other failed growth. */
static void buf_grow_to(str_buf *buf, uint64_t want)
{
    uint64_t ncap = buf->cap + (want - buf->cap + STR_BUF_STEP - 1) / STR_BUF_STEP * STR_BUF_STEP;
    if (want > UINT32_MAX || ncap > UINT32_MAX)
        ncap = (uint64_t)UINT32_MAX + 1; /* refused by the allocator: fatal below */
    char *data = (char *)safe_realloc(buf->data, (size_t)ncap);
    if (data == NULL)
        return;
    memset(data + buf->cap, 0, (size_t)(ncap - buf->cap));
    buf->data = data;
    buf->cap = ncap;
}

/* Grows in STR_BUF_STEP steps until len + n + 1 <= cap. */
static void buf_reserve(str_buf *buf, size_t n)
{
    uint64_t need = buf->len + (uint64_t)n + 1;
    if (need > buf->cap)
        buf_grow_to(buf, n > UINT32_MAX ? (uint64_t)UINT32_MAX + 1 : need);
}

void str_buf_reserve(str_buf *buf, size_t n, size_t limit)
{
    if (buf == NULL)
        return;
    uint64_t need = buf->len + (uint64_t)n + 1;
    if (need <= buf->cap)
        return;
    uint64_t want = buf->cap * 2 < (uint64_t)limit ? buf->cap * 2 : (uint64_t)limit;
    buf_grow_to(buf, want > need ? want : need);
}

void str_buf_addn(str_buf *buf, const void *bytes, size_t n)
{
    if (buf == NULL || bytes == NULL || n == 0)
        return;
    buf_reserve(buf, n);
    if (buf->len + n + 1 > buf->cap)
        return; /* growth refused and the process goes on: drop the append */
    memcpy(buf->data + buf->len, bytes, n);
    buf->len += n;
    buf->data[buf->len] = '\0';
}

void str_buf_add(str_buf *buf, const char *text)
{
    if (text != NULL)
        str_buf_addn(buf, text, strlen(text));
}

void str_buf_add_chr(str_buf *buf, int c)
{
    char ch = (char)c;
    str_buf_addn(buf, &ch, 1);
}

void str_buf_cut(str_buf *buf, size_t n)
{
    if (buf == NULL)
        return;
    if (n > buf->len)
        n = (size_t)buf->len;
    buf->len -= n;
    memset(buf->data + buf->len, 0, n);
}

int str_buf_printf(str_buf *buf, const char *fmt, ...)
{
    char *text = NULL;
    va_list ap;
    va_start(ap, fmt);
    int n = safe_vasprintf(&text, fmt, ap);
    va_end(ap);
    if (n > 0)
        str_buf_addn(buf, text, (size_t)n);
    os_free(text);
    return n;
}
