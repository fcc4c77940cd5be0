/* httpd_reply.cpp -- the response side of the HTTP server: the status
 * line and header block (sent once, before the first body byte), the body
 * writers and the template writer, file, static and error replies, text
 * escaping and the access and error log lines. */
#include "libhttpd/api/httpd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"

#define TAG "httpd"

#define HTTP_HEADER_BLOCK_MAX 4096
#define HTTP_DATE_MAX 40
#define HTTP_FILE_PIECE (64 * 1024)
#define HTTP_VAR_NAME_MAX 80

typedef std::unique_ptr<char, void (*)(void *)> httpd_buf;

static httpd_buf httpd_alloc(size_t n)
{
    return httpd_buf((char *)os_malloc(n), os_free);
}

/* "%a, %d %b %Y %T GMT" of t in UTC. */
static void httpd_date(time_t t, char *buf, size_t size)
{
    struct tm tm;

    // An empty string is what callers see if the conversion fails, so buf can be printed or
    // compared without a check.
    buf[0] = 0;
    if (gmtime_r(&t, &tm))
        strftime(buf, size, "%a, %d %b %Y %T GMT", &tm);
}

// Sends no headers first and adds nothing to responseLength; a caller that writes body text has to
// see to both.
int httpd_net_write_text(httpd_request *r, const char *text)
{
    return net_write(&r->net, text, (int)strlen(text));
}

/* ---- headers ---- */

void httpdSetStatus(httpd_request *r, const char *text)
{
    str_safecopy_trunc(r->status, sizeof(r->status), text);
}

void httpdSetMimeType(httpd_request *r, const char *text)
{
    str_safecopy_trunc(r->contentType, sizeof(r->contentType), text);
}

// The line comes without its line end, which is added here. A line that does not fit is cut, and
// once the block is full further lines are dropped silently. A header added after
// httpd_send_headers has run has no effect.
void httpdAppendHeader(httpd_request *r, const char *line)
{
    size_t used = strlen(r->headers);
    const size_t limit = sizeof(r->headers) - 2; /* 1022 characters */

    if (used + 2 >= limit)
        return;
    // With 1000 characters stored, room is 1022 - 1000 - 2 = 20: a line of 30 is cut to 20, and
    // with its line end the block is exactly 1022 long.
    size_t room = limit - used - 2;
    size_t n = strlen(line);
    if (n > room)
        n = room;
    memcpy(r->headers + used, line, n);
    memcpy(r->headers + used + n, "\r\n", 3);
}

void httpdAddCookie(httpd_request *r, const char *name, const char *value)
{
    char line[HTTP_MAX_LEN];

    snprintf(line, sizeof(line), "Set-Cookie: %s=%s; path=/;", name, value);
    httpdAppendHeader(r, line);
}

// Content-Length and Last-Modified appear only for a positive contentLength; with 0 they are left
// out and the client finds the end of the body by the closing of the connection. A modified of 0
// stands for the current time.
void httpd_send_headers(httpd_request *r, int contentLength, int64_t modified)
{
    char block[HTTP_HEADER_BLOCK_MAX + 1];
    char date[HTTP_DATE_MAX];
    int len;

    r->headersSent = 1;
    httpd_date(time(NULL), date, sizeof(date));
    len = snprintf(block, sizeof(block),
                   "HTTP/1.1 %s\r\n%sDate: %s\r\nConnection: close\r\nContent-Type: %s\r\n"
                   "Cache-Control: no-store, must-revalidate\r\nExpires: 0\r\nPragma: no-cache\r\n",
                   r->status, r->headers, date, r->contentType);
    // snprintf returns the length it wanted, not the length it stored, so len may lie past the
    // block. Further text is added only while len is inside it; otherwise sizeof(block) - len
    // would wrap to a huge size.
    if (contentLength > 0 && len >= 0 && len < (int)sizeof(block)) {
        char mdate[HTTP_DATE_MAX];
        httpd_date(modified ? (time_t)modified : time(NULL), mdate, sizeof(mdate));
        len += snprintf(block + len, sizeof(block) - (size_t)len,
                        "Content-Length: %d\r\nLast-Modified: %s\r\n", contentLength, mdate);
    }
    if (len >= 0 && len < (int)sizeof(block))
        len += snprintf(block + len, sizeof(block) - (size_t)len, "\r\n");
    if (len < 0)
        return;
    // After a cut print len can exceed the text held, and net_write would read beyond block.
    if (len > HTTP_HEADER_BLOCK_MAX)
        len = HTTP_HEADER_BLOCK_MAX;
    net_write(&r->net, block, len);
}

void httpdFlushHeaders(httpd_request *r)
{
    if (!r->headersSent)
        httpd_send_headers(r, 0, 0);
}

/* ---- body writers ---- */

void httpdWrite(httpd_request *r, const void *bytes, int len)
{
    // Cast to uint32_t, a negative length would add billions to responseLength. The headers still
    // go out.
    if (len < 0)
        len = 0;
    httpdFlushHeaders(r);
    r->responseLength += (uint32_t)len;
    net_write(&r->net, bytes, len);
}

void httpdWriteText(httpd_request *r, const char *text)
{
    httpdWrite(r, text, (int)strlen(text));
}

void httpdWriteSized(httpd_request *r, const void *bytes, int len)
{
    if (len < 0)
        len = 0;
    // The first write fixes the announced length, so bytes has to be the whole body: a second call
    // would send more than Content-Length promised.
    if (!r->headersSent)
        httpd_send_headers(r, len, 0);
    r->responseLength += (uint32_t)len;
    net_write(&r->net, bytes, len);
}

void httpdWriteTextSized(httpd_request *r, const char *text)
{
    httpdWriteSized(r, text, (int)strlen(text));
}

void httpdWriteFormat(httpd_request *r, const char *format, ...)
{
    httpd_buf buf = httpd_alloc(HTTP_TEMPLATE_MAX);
    va_list ap;

    if (!buf)
        return;
    va_start(ap, format);
    int n = vsnprintf(buf.get(), HTTP_TEMPLATE_MAX, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    // As vsnprintf reports the uncut length, n is brought back to the characters really in buf.
    if (n >= HTTP_TEMPLATE_MAX)
        n = HTTP_TEMPLATE_MAX - 1;
    httpdWrite(r, buf.get(), n);
}

/* ---- template writer ---- */

static int httpd_is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
}

// Returns the length written. The out buffer needs HTTP_TEMPLATE_MAX + 1 bytes, since len can
// reach the maximum before the closing zero is stored. Values are not scanned again, so a $ inside
// a value stays as it is.
int httpd_expand_template(httpd_request *r, const char *text, char *out)
{
    int len = 0;
    const char *p = text;

    while (*p && len < HTTP_TEMPLATE_MAX) {
        if (*p == '$') {
            char name[HTTP_VAR_NAME_MAX + 1];
            int n = 0;
            const char *q = p + 1;
            while (httpd_is_name_char(*q)) {
                // Name characters beyond 80 are not stored but are still passed over, so q ends
                // after the whole name and a match on the shortened name consumes all of it.
                if (n < HTTP_VAR_NAME_MAX)
                    name[n++] = *q;
                q++;
            }
            name[n] = 0;
            httpd_var *var = n ? httpdFindVariable(r, name) : NULL;
            if (var) {
                size_t vlen = strlen(var->value);
                // For an unknown name, a bare $ or a value that does not fit, the $ is copied as
                // text and the name follows it character by character. With cost set to 5, "$cost
                // USD" gives "5 USD"; without that variable it stays "$cost USD".
                if ((size_t)len + vlen <= HTTP_TEMPLATE_MAX - 1) {
                    memcpy(out + len, var->value, vlen);
                    len += (int)vlen;
                    p = q;
                    continue;
                }
            }
        }
        out[len++] = *p++;
    }
    out[len] = 0;
    return len;
}

void httpdWriteTemplate(httpd_request *r, const char *text)
{
    httpd_buf out = httpd_alloc(HTTP_TEMPLATE_MAX + 1);

    if (!out)
        return;
    int len = httpd_expand_template(r, text, out.get());
    r->responseLength += (uint32_t)len;
    httpdFlushHeaders(r);
    net_write(&r->net, out.get(), len);
}

/* ---- static, file and error replies ---- */

void httpd_send_static(httpd *server, httpd_request *r, const char *text)
{
    char date[HTTP_DATE_MAX];

    httpd_date((time_t)server->startTime, date, sizeof(date));
    // The dates are compared as text, so a 304 needs the very string sent as Last-Modified; any
    // other date, even a later one, gets the full reply.
    if (strcmp(date, r->ifModified) == 0) {
        httpdSendErrorReply(server, r, 304);
        return;
    }
    /* The length sent is the expanded text's, so that it matches the body. */
    httpd_buf out = httpd_alloc(HTTP_TEMPLATE_MAX + 1);
    if (!out)
        return;
    int len = httpd_expand_template(r, text, out.get());
    if (!r->headersSent)
        httpd_send_headers(r, len, server->startTime);
    r->responseLength += (uint32_t)len;
    net_write(&r->net, out.get(), len);
}

/* The content type for a file name's suffix, or NULL. */
static const char *httpd_mime_type(const char *path)
{
    static const struct {
        const char *suffix;
        const char *type;
    } types[] = {
        {"gif", "image/gif"}, {"jpg", "image/jpeg"}, {"xbm", "image/xbm"},
        {"png", "image/png"}, {"css", "text/css"},
    };
    const char *dot = strrchr(path, '.');

    if (!dot)
        return NULL;
    for (const auto &t : types)
        if (strcasecmp(dot + 1, t.suffix) == 0)
            return t.type;
    return NULL;
}

/* Copies the open file to the connection in pieces. */
static void httpd_send_file_body(httpd_request *r, int fd)
{
    httpd_buf buf = httpd_alloc(HTTP_FILE_PIECE);

    if (!buf)
        return;
    for (;;) {
        ssize_t n = read(fd, buf.get(), HTTP_FILE_PIECE);
        // A read interrupted by a signal is repeated; end of file and a real error both end the
        // copy.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        r->responseLength += (uint32_t)n;
        if (net_write(&r->net, buf.get(), (int)n) != (int)n)
            break;
    }
}

void httpdServeFile(httpd *server, httpd_request *r, const char *path)
{
    struct stat st;
    char date[HTTP_DATE_MAX];

    const char *type = httpd_mime_type(path);
    if (type)
        httpdSetMimeType(r, type);
    /* The file is opened before anything is sent, so that a file that
     * cannot be read never gets a 200 header without its body. */
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        httpdSendErrorReply(server, r, errno == EACCES ? 403 : 404);
        return;
    }
    // A directory can be opened for reading, so this test is what turns it away. The descriptor is
    // closed before each error reply, as nothing closes it later.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        httpdSendErrorReply(server, r, 404);
        return;
    }
    httpd_date(st.st_mtime, date, sizeof(date));
    if (strcmp(date, r->ifModified) == 0) {
        close(fd);
        httpdSendErrorReply(server, r, 304);
        return;
    }
    if (!r->headersSent)
        httpd_send_headers(r, (int)st.st_size, (int64_t)st.st_mtime);
    httpd_send_file_body(r, fd);
    close(fd);
}

static void httpd_write_body_text(httpd_request *r, const char *text)
{
    r->responseLength += (uint32_t)strlen(text);
    httpd_net_write_text(r, text);
}

// A callback set for the code takes over the whole reply: it runs before any status is set, so
// status, headers and body are its task. Without one the built-in reply goes out, and a code other
// than 304, 403 and 404 sends nothing.
void httpdSendErrorReply(httpd *server, httpd_request *r, int code)
{
    httpd_error_func fn = NULL;

    if (code == 404) {
        char msg[HTTP_MAX_LEN + 32];
        snprintf(msg, sizeof(msg), "File does not exist: %s\n", r->path);
        httpd_write_error_log(server, r, "error", msg);
        fn = server->errorFunction404;
    } else if (code == 403) {
        fn = server->errorFunction403;
    } else if (code == 304) {
        fn = server->errorFunction304;
    }
    if (fn) {
        fn(server, r, code);
        return;
    }
    switch (code) {
    case 304:
        httpdSetStatus(r, "304 Not Modified");
        httpdFlushHeaders(r);
        break;
    case 403:
        httpdSetStatus(r, "403 Permission Denied");
        httpdFlushHeaders(r);
        httpd_write_body_text(r, "<HTML><HEAD><TITLE>403 Permission Denied</TITLE></HEAD>\n");
        httpd_write_body_text(r, "<BODY><H1>Access to the request URL was denied!</H1>\n");
        break;
    case 404:
        httpdSetStatus(r, "404 Not Found");
        httpdFlushHeaders(r);
        httpd_write_body_text(r, "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n");
        httpd_write_body_text(r, "<BODY><H1>The request URL was not found!</H1>\n");
        httpd_write_body_text(r, "</BODY></HTML>\n");
        break;
    default:
        break;
    }
}

// A NULL function brings the built-in reply back. An unsupported code is logged and gives -1.
int httpdSetErrorCallback(httpd *server, int code, httpd_error_func function)
{
    char msg[64];

    switch (code) {
    case 304:
        server->errorFunction304 = function;
        return 0;
    case 403:
        server->errorFunction403 = function;
        return 0;
    case 404:
        server->errorFunction404 = function;
        return 0;
    default:
        snprintf(msg, sizeof(msg), "Invalid error code (%d) for custom callback", code);
        httpd_write_error_log(server, NULL, "error", msg);
        return -1;
    }
}

/* ---- escaping ---- */

char *httpdEscapeText(const char *text)
{
    size_t n = strlen(text);
    // In the worst case each byte becomes a three character %XX, so 4 bytes of text need 4 * 3 + 1
    // = 13. The result belongs to the caller, who releases it with os_free.
    char *out = (char *)os_malloc(n * 3 + 1);

    if (!out)
        return NULL;
    str_escape_except(out, text, n, "!\"$'()*+,-.@_");
    return out;
}

/* ---- log lines ---- */

static void httpd_local_time(const char *format, char *buf, size_t size)
{
    time_t now = time(NULL);
    struct tm tm;

    buf[0] = 0;
    if (localtime_r(&now, &tm))
        strftime(buf, size, format, &tm);
}

void httpd_write_error_log(httpd *server, httpd_request *r, const char *level,
                           const char *message)
{
    char date[HTTP_DATE_MAX];

    // Both server and r may be NULL; httpdSetErrorCallback, for one, logs without a request, and
    // the client part is then left out.
    if (!server || !server->errorLog)
        return;
    httpd_local_time("%a %b %d %T %Y", date, sizeof(date));
    if (r && r->clientAddr[0])
        fprintf(server->errorLog, "[%s] [%s] [client %s] %s\n", date, level, r->clientAddr,
                message);
    else
        fprintf(server->errorLog, "[%s] [%s] %s\n", date, level, message);
    fflush(server->errorLog);
}

// Belongs after the reply, when status and responseLength are final. The code is the number that
// starts the status text, so "404 Not Found" logs 404; the size counts body bytes only, as sending
// the headers does not add to it.
void httpd_write_access_log(httpd *server, httpd_request *r)
{
    char date[HTTP_DATE_MAX];

    if (!server->accessLog)
        return;
    httpd_local_time("%d/%b/%Y:%T %Z", date, sizeof(date));
    fprintf(server->accessLog, "%s - - [%s] %s \"%s\" %d %d\n", r->clientAddr, date,
            httpdMethodText(r), r->path, atoi(r->status), (int)r->responseLength);
    fflush(server->accessLog);
}
