/* http_cmd.cpp -- the web console's command lines: an HTTP_MODE session
 * collecting into a growable buffer, and the bounded JSON escaping of the
 * console's replies. */
#include "libdbg/http_cmd.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "libdbg/shell.h"
#include "liblog/log2.h"
#include "libpal/network/ipaddr.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libsh/libsh.h"

#define TAG "dbg"

/* ---- bounded escaping -------------------------------------------------------- */

/* The escape of one byte into esc (at least 7 bytes); its length. */
static size_t json_escape_byte(uint8_t c, char *esc)
{
    switch (c) {
    case '<': memcpy(esc, "\\u003C", 6); return 6;
    case '>': memcpy(esc, "\\u003E", 6); return 6;
    case '&': memcpy(esc, "\\u0026", 6); return 6;
    default: return str_escape_json_imp(esc, &c, 1);
    }
}

size_t http_json_escape_fit(char *out, size_t room, const void *bytes, size_t n, size_t *written)
{
    const uint8_t *b = (const uint8_t *)bytes;
    size_t o = 0, i = 0;
    char esc[8];

    for (; i < n; i++) {
        size_t len = json_escape_byte(b[i], esc);
        if (o + len > room)
            break;
        memcpy(out + o, esc, len);
        o += len;
    }
    if (i < n && (b[i] & 0xC0) == 0x80) {
        /* Cut before the sequence's lead byte: bytes of 0x80 and above are
         * written as they are, one output byte each. */
        size_t j = i;
        while (j > 0 && i - j < 3 && (b[j] & 0xC0) == 0x80)
            j--;
        if ((b[j] & 0xC0) == 0xC0) {
            o -= i - j;
            i = j;
        }
    }
    *written = o;
    return i;
}

void http_json_escape_text(char *out, size_t size, const char *text)
{
    size_t o = 0;

    if (!out || size == 0)
        return;
    if (text)
        http_json_escape_fit(out, size - 1, text, strlen(text), &o);
    out[o] = '\0';
}

/* ---- the collecting session ----------------------------------------------------- */

static int http_sh_write(void *out, const char *text, int len)
{
    if (!text)
        return 0;
    if (len < 0)
        len = (int)strlen(text);
    str_buf_addn((str_buf *)out, text, (size_t)len);
    return len;
}

static int http_sh_printf(void *out, const char *fmt, ...)
{
    va_list ap;

    va_start(ap, fmt);
    int rc = dbgsh_vprintf(http_sh_write, out, fmt, ap);
    va_end(ap);
    return rc;
}

static int http_sh_end(void *out)
{
    str_buf_addn((str_buf *)out, "", 1);
    return 1;
}

/* Writes [{"resp":"<escaped bytes>"}] into reply (size bytes), shortening
 * the bytes to fit. */
static void http_cmd_reply(char *reply, size_t size, const char *bytes, size_t n)
{
    static const char head[] = "[{\"resp\":\"";
    static const char tail[] = "\"}]";
    size_t fixed = sizeof(head) - 1 + sizeof(tail) - 1;
    size_t o = 0;

    if (!reply || size == 0)
        return;
    if (size < fixed + 1) {
        reply[0] = '\0';
        return;
    }
    memcpy(reply, head, sizeof(head) - 1);
    size_t taken = http_json_escape_fit(reply + sizeof(head) - 1, size - 1 - fixed, bytes, n, &o);
    if (taken < n)
        log_dbg(TAG, "reply cut: %zu of %zu bytes\n", taken, n);
    memcpy(reply + sizeof(head) - 1 + o, tail, sizeof(tail));
}

int http_exec_cmd(const char *command, const char *peer, char *reply, size_t size)
{
    int ret = 0;

    log_verb(TAG, "==>\n");
    log_verb(TAG, "cmd=%s\n", command ? command : "");
    str_buf *buf = str_buf_new();
    if (!buf) {
        http_cmd_reply(reply, size, "", 0);
        return -1;
    }
    if (command) {
        dbgsh_ctx ctx;
        memset(&ctx, 0, sizeof(ctx));
        ctx.mode = HTTP_MODE;
        ctx.peer_local = (uint32_t)(peer && os_ipaddr_ip_cstr_is_loopback(peer));
        ctx.out = buf;
        ctx.printf = http_sh_printf;
        ctx.write = http_sh_write;
        ctx.end = http_sh_end;
        ret = exec_commands(&ctx, command);
        if (ret < 0)
            log_dbg(TAG, "exec [%s] failed\n", command);
        libsh_session_end(&ctx);
    }
    /* All collected bytes, the NULs that ended each reply included. */
    http_cmd_reply(reply, size, buf->data, (size_t)buf->len);
    str_buf_free(buf);
    log_verb(TAG, "<==\n");
    return ret;
}
