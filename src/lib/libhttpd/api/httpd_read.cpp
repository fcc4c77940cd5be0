/* httpd_read.cpp -- reading one HTTP request from its connection: the
 * buffered line reader, the request line, the headers the server uses,
 * Basic credentials, path cleaning and query variables. Every step checks
 * its lengths against the bytes it holds. */
#include "libhttpd/api/httpd.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <memory>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"

#define TAG "httpd"

#define HTTP_CRED_MAX 100 /* decoded Basic credentials buffer */

/* ---- line reading ---- */

/* The next byte of the request, refilling the buffer when it is empty;
 * 1 and *c, or 0 when nothing more comes. */
static int httpd_read_char(httpd_request *r, char *c)
{
    if (r->readBufRemain <= 0) {
        if (r->readExpired)
            return 0;
        if (r->readDeadline && (int64_t)os_mono_ms() >= r->readDeadline) {
            log_warn(TAG, "%s: request not in within its time, dropped\n", r->clientAddr);
            r->readExpired = 1;
            return 0;
        }
        int n = net_read_timeout(&r->net, r->readBuf, HTTP_READ_BUF_LEN, HTTP_READ_REST_MS);
        /* A client that ends its sending side after the request (a half
         * close) still reads the reply: its end of stream ends the request
         * only, and must not mark the connection closed for the writes. */
        r->net.disconnected = 0;
        if (n <= 0)
            return 0;
        r->readBuf[n] = 0;
        r->readBufRemain = n;
        r->readBufPtr = r->readBuf;
    }
    *c = *r->readBufPtr++;
    r->readBufRemain--;
    return 1;
}

/* One line into buf (size bytes): carriage returns dropped; it ends at a
 * line feed, at a byte above 127 or when full. The line's length, or -1
 * when no byte could be read. */
static int httpd_read_line(httpd_request *r, char *buf, int size)
{
    int len = 0;
    int got = 0;
    char c;

    while (len < size - 1) {
        if (!httpd_read_char(r, &c))
            break;
        got = 1;
        if (c == '\r')
            continue;
        if (c == '\n' || (unsigned char)c > 127)
            break;
        buf[len++] = c;
    }
    buf[len] = 0;
    return got ? len : -1;
}

/* ---- path cleaning ---- */

void httpd_sanitise_url(char *url)
{
    char *from, *to;

    /* Runs of '/' become one. */
    for (from = to = url; *from; from++)
        if (!(from[0] == '/' && from[1] == '/'))
            *to++ = *from;
    *to = 0;

    /* "/./" becomes "/". */
    for (from = to = url; *from;) {
        if (strncmp(from, "/./", 3) == 0)
            from += 2;
        else
            *to++ = *from++;
    }
    *to = 0;

    /* "/../" cuts back to the last '/' written; only that one position is
     * remembered. */
    char *last = NULL;
    for (from = to = url; *from;) {
        if (strncmp(from, "/../", 4) == 0) {
            if (last)
                to = last;
            from += 3;
            continue;
        }
        if (*from == '/')
            last = to;
        *to++ = *from++;
    }
    *to = 0;
}

/* ---- Basic credentials ---- */

int httpd_decode_base64(const char *text, char *out, int size)
{
    const char *end;
    size_t len;

    if (size <= 0)
        return 0;
    while (*text == ' ' || *text == '\t')
        text++;
    len = str_base64_decode_run(text, out, (size_t)size - 1, 1, &end);
    out[len] = 0;
    return (int)len;
}

/* The "Authorization: " header value: Basic credentials split at the
 * first ':'. */
static void httpd_read_credentials(httpd_request *r, const char *value)
{
    char cred[HTTP_CRED_MAX];

    if (strncmp(value, "Basic ", 6) != 0)
        return;
    httpd_decode_base64(strchr(value, ' ') + 1, cred, sizeof(cred));
    r->credLen = (int32_t)strlen(cred);
    char *colon = strchr(cred, ':');
    if (colon) {
        *colon = 0;
        str_safecopy_trunc(r->password, sizeof(r->password), colon + 1);
    }
    str_safecopy_trunc(r->user, sizeof(r->user), cred);
}

/* The value of header line when it is the header name (blanks after the
 * ':' skipped), else NULL. */
static const char *httpd_header_value(const char *line, const char *name)
{
    size_t n = strlen(name);

    if (strncasecmp(line, name, n) != 0 || line[n] != ':')
        return NULL;
    line += n + 1;
    while (*line == ' ' || *line == '\t')
        line++;
    return line;
}

/* One header line: the few the server uses, and the ones that tell where
 * a browser's request comes from (for the application to check); others
 * are ignored. */
static void httpd_read_header(httpd_request *r, const char *line)
{
    const char *v;

    if ((v = httpd_header_value(line, "Origin")) != NULL) {
        str_safecopy_trunc(r->origin, sizeof(r->origin), v);
    } else if ((v = httpd_header_value(line, "Referer")) != NULL) {
        str_safecopy_trunc(r->referer, sizeof(r->referer), v);
    } else if ((v = httpd_header_value(line, "Sec-Fetch-Site")) != NULL) {
        str_safecopy_trunc(r->fetchSite, sizeof(r->fetchSite), v);
    } else if (strncasecmp(line, "Authorization: ", 15) == 0) {
        httpd_read_credentials(r, line + 15);
    } else if (strncasecmp(line, "Host: ", 6) == 0) {
        str_safecopy_trunc(r->host, sizeof(r->host), line + 6);
    } else if (strncasecmp(line, "Accept-Encoding:", 16) == 0) {
        const char *v = line + 16;
        while (*v == ' ' || *v == '\t')
            v++;
        if (strncasecmp(v, "gzip", 4) == 0)
            r->gzip = 1;
    }
}

/* ---- query variables ---- */

/* Decodes a query value in place. */
static void httpd_unescape_value(char *value)
{
    str_unescape_form(value, value, strlen(value) + 1);
}

void httpd_parse_query(httpd_request *r, char *text)
{
    char *name = text;
    char *value = NULL;

    for (char *p = text; *p; p++) {
        if (*p == '=' && !value) {
            *p = 0;
            value = p + 1;
        } else if (*p == '&') {
            *p = 0;
            if (value)
                httpd_unescape_value(value);
            httpdAddRequestVariable(r, name, value ? value : "");
            name = p + 1;
            value = NULL;
        }
    }
    /* A last pair without '=' is not added. */
    if (value) {
        httpd_unescape_value(value);
        httpdAddRequestVariable(r, name, value);
    }
}

void httpd_reply_defaults(httpd_request *r)
{
    httpdSetStatus(r, "200 Output Follows");
    httpdSetMimeType(r, "text/html");
    str_safecopy_trunc(r->headers, sizeof(r->headers), "Server: KOVRA Http Server\r\n");
    r->headersSent = 0;
}

/* ---- the request line ---- */

/* Refuses a method other than GET and POST: the error text straight to the
 * connection, no status line. */
static int httpd_bad_method(httpd *server, httpd_request *r, const char *method)
{
    log_verb(TAG, "r->request.method [%s] invalid\n", method);
    httpd_net_write_text(r, "\n<B>ERROR : Method Not Implemented</B>\n\n");
    httpd_net_write_text(r, method);
    httpd_write_error_log(server, r, "error", "Invalid method received");
    return -1;
}

/* A request target that does not fit is refused whole, never cut. */
static int httpd_target_too_long(httpd *server, httpd_request *r)
{
    log_dbg(TAG, "request target too long\n");
    httpdSetStatus(r, "414 Request-URI Too Long");
    httpdFlushHeaders(r);
    httpd_write_error_log(server, r, "error", "Request-URI Too Long");
    return -1;
}

static int httpd_parse_request_line(httpd *server, httpd_request *r, char *line)
{
    char *p = line;

    while (isalpha((unsigned char)*p))
        p++;
    size_t mlen = (size_t)(p - line);
    if (mlen == 3 && strncasecmp(line, "GET", 3) == 0) {
        r->method = HTTP_GET;
    } else if (mlen == 4 && strncasecmp(line, "POST", 4) == 0) {
        r->method = HTTP_POST;
    } else {
        *p = 0;
        return httpd_bad_method(server, r, line);
    }
    if (*p)
        p++;
    while (*p == ' ')
        p++;
    char *target = p;
    while (*p && *p != ' ')
        p++;
    size_t tlen = (size_t)(p - target);
    if (tlen >= sizeof(r->path))
        return httpd_target_too_long(server, r);
    memcpy(r->path, target, tlen);
    r->path[tlen] = 0;
    if (*p)
        p++;
    r->version = strncmp(p, "HTTP/1.0", 8) == 0 ? 1 : 2;

    char *q = strchr(r->path, '?');
    if (q) {
        *q = 0;
        str_safecopy_trunc(r->query, sizeof(r->query), q + 1);
    }
    httpd_sanitise_url(r->path);
    if (q) {
        char copy[HTTP_MAX_LEN];
        memcpy(copy, r->query, sizeof(copy));
        httpd_parse_query(r, copy);
    }
    return 0;
}

int httpdReadRequest(httpd *server, httpd_request *r)
{
    std::unique_ptr<char, void (*)(void *)> first((char *)os_malloc(HTTP_LINE_MAX), os_free);
    std::unique_ptr<char, void (*)(void *)> line((char *)os_malloc(HTTP_LINE_MAX), os_free);

    httpd_reply_defaults(r);
    if (!first || !line) {
        log_err(TAG, "no memory for the request lines\n");
        return -1;
    }
    r->readDeadline = (int64_t)os_mono_ms() + (server->requestMs ? server->requestMs : HTTP_REQUEST_MS);
    r->readExpired = 0;
    /* Every line is read before the request line is answered, so that no
     * unread bytes are left when a refused connection closes. */
    int n = httpd_read_line(r, first.get(), HTTP_LINE_MAX);
    if (n <= 0 || r->readExpired)
        return 0;
    while (httpd_read_line(r, line.get(), HTTP_LINE_MAX) > 0)
        httpd_read_header(r, line.get());
    if (r->readExpired)
        return 0;
    return httpd_parse_request_line(server, r, first.get());
}
