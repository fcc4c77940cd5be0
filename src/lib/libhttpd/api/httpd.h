/* httpd.h -- the embedded HTTP server.
 *
 * The server does not listen by itself: the application's TCP listener
 * accepts a connection and hands the socket over; one connection carries
 * exactly one request and is closed after the response. The library keeps
 * no thread of its own: each request is read and answered in the caller's
 * thread. Typical use by an application:
 *
 *   httpd *srv = httpdCreateServer();
 *   httpdAddCallbackEntry(srv, "/", "cmd", 0, NULL, cmd_route);
 *   ...
 *   // a TCP server of libnet (sock_srv.h) accepts on the event thread;
 *   // its accept_proc starts a thread per socket (or work_proc runs in
 *   // one), and that thread serves the connection:
 *   httpd_request *r = httpdAccpetConnection(sock, srv);
 *   if (r) {
 *       // r->clientAddr is already the peer's address; the caller may
 *       // overwrite it (at most 79 characters) before reading
 *       if (httpdReadRequest(srv, r) == 0)
 *           httpdProcessRequest(srv, r);
 *       httpdFreeRequest(r);          // closes the connection
 *   }
 *   ...
 *   httpdFreeServer(srv);
 *
 * Routes. A callback (httpd_func) gets the server and the request. It
 * reads the request's path, query, variables (query parameters, URL
 * decoded) and Basic credentials (r->user, r->password, r->credLen != 0
 * when any came), then answers:
 *   - optionally httpdSetStatus / httpdSetMimeType / httpdAppendHeader /
 *     httpdAddCookie before the first body byte (defaults: "200 Output
 *     Follows", "text/html", "Server: KOVRA Http Server");
 *   - the body with httpdWrite / httpdWriteText (no Content-Length; the
 *     closing connection ends the body) or httpdWriteTemplate, which fills
 *     "$name" with request variables (add them first with
 *     httpdAddRequestVariable, or httpdReplaceVariable so that a route's
 *     own value wins over a query parameter of the same name);
 *   - the first body write sends the status line and headers once.
 * Authentication hook: a route checks r->user / r->password itself and
 * answers httpdDemandCredentials(r, realm) (a 401 reply) when they do not
 * pass; a preload function (httpd_preload) on an entry runs first and
 * stops the request without a reply when it returns a negative value.
 *
 * A request is read with a 2000 ms wait for its first byte and 200 ms for
 * the rest of each 4096-byte refill, so a client that keeps its connection
 * open after the request waits those 200 ms before being served.
 *
 * Threads: requests are independent; the content tree and the server's
 * settings (callbacks, access list, log streams) are set up before the
 * first request and only read while requests run.
 */
#ifndef LIBHTTPD_API_HTTPD_H
#define LIBHTTPD_API_HTTPD_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "libnet/libnet.h"
#include "libpal/os/os_socket.h"

#define HTTP_MAX_LEN 1024       /* path, query, host, headers, status, type */
#define HTTP_MAX_URL 1024       /* file base */
#define HTTP_MAX_AUTH 128       /* user, password */
#define HTTP_IP_ADDR_LEN 80     /* client address */
#define HTTP_READ_BUF_LEN 4096  /* one refill of the read buffer */
#define HTTP_LINE_MAX 65536     /* request and header lines: 65535 characters */
#define HTTP_TEMPLATE_MAX 65536 /* template output */
#define HTTP_READ_TIMEOUT_MS 2000 /* the first byte of each refill */
#define HTTP_READ_REST_MS 200     /* the further bytes of a refill */
#define HTTP_REQUEST_MS 10000     /* the whole request line and headers */

/* Methods. */
#define HTTP_GET 1
#define HTTP_POST 2

/* Content entry kinds. */
#define HTTP_FILE 1
#define HTTP_FUNCTION 2
#define HTTP_STATIC 4
#define HTTP_WILDCARD 5 /* a file directory */
#define HTTP_C_WILDCARD 6 /* a function directory */

/* Access-list actions and results. */
#define HTTP_ACL_PERMIT 1
#define HTTP_ACL_DENY 2

/* Server last error values. */
#define HTTP_ERR_NO_MEMORY -3
#define HTTP_ERR_ACL_DENIED 2

typedef struct httpd httpd;
typedef struct httpd_request httpd_request;

/* A route: writes the reply of the request. */
typedef void (*httpd_func)(httpd *server, httpd_request *r);
/* Runs before an entry is served; a negative result stops the request
 * without a reply. */
typedef int (*httpd_preload)(httpd *server);
/* Replaces the built-in reply for 304, 403 or 404. */
typedef void (*httpd_error_func)(httpd *server, httpd_request *r, int code);

/* A request variable: values of one name chain through nextValue; the
 * list (nextVariable) keeps the order of first appearance. */
typedef struct httpd_var {
    char *name;
    char *value;
    struct httpd_var *nextValue;
    struct httpd_var *nextVariable;
} httpd_var;

typedef struct httpd_entry {
    char *name;           /* NULL for the wildcard kinds */
    uint32_t type;        /* HTTP_FILE ... HTTP_C_WILDCARD */
    uint32_t indexFlag;   /* serves its directory's own path */
    httpd_func function;  /* HTTP_FUNCTION, HTTP_C_WILDCARD */
    char *data;           /* HTTP_STATIC text */
    char *path;           /* HTTP_FILE file, HTTP_WILDCARD directory */
    httpd_preload preload;
    struct httpd_entry *next;
} httpd_entry;

typedef struct httpd_dir {
    char *name;
    struct httpd_dir *children;
    struct httpd_dir *next;
    httpd_entry *entries;
} httpd_dir;

/* An IPv4 access-list entry; a list is a chain checked in order. */
typedef struct httpd_acl {
    uint32_t addr;  /* a.b.c.d with a in the top bits */
    uint8_t len;    /* prefix length 0..32 */
    uint8_t action; /* HTTP_ACL_PERMIT or HTTP_ACL_DENY */
    struct httpd_acl *next;
} httpd_acl;

struct httpd {
    int32_t port;       /* not used: listening belongs to the caller */
    int32_t serverSock; /* not used */
    int32_t startTime;  /* creation time; modification time of static texts */
    int32_t lastError;  /* HTTP_ERR_* of the last refused connection */
    char fileBasePath[HTTP_MAX_URL];
    char *host;
    httpd_dir *content;   /* root directory, name "" */
    httpd_acl *defaultAcl; /* checked for every new connection when set */
    FILE *accessLog;       /* access log lines when set */
    FILE *errorLog;        /* error log lines when set */
    httpd_error_func errorFunction304;
    httpd_error_func errorFunction403;
    httpd_error_func errorFunction404;
    uint32_t requestMs;    /* time for one request's lines; 0: HTTP_REQUEST_MS */
};

struct httpd_request {
    net_t net;                      /* the connection */
    char clientAddr[HTTP_IP_ADDR_LEN]; /* peer address without port */
    int32_t readBufRemain;          /* bytes left in readBuf */
    int32_t method;                 /* 0, HTTP_GET or HTTP_POST */
    int32_t credLen;                /* decoded Basic credentials; 0: none */
    int32_t version;                /* 1 for "HTTP/1.0", else 2 */
    int32_t gzip;                   /* Accept-Encoding starts with gzip */
    char path[HTTP_MAX_LEN];        /* cleaned, query removed */
    char query[HTTP_MAX_LEN];       /* raw text after '?' */
    char host[HTTP_MAX_LEN];
    char origin[HTTP_MAX_LEN];      /* "Origin:" header, "" without one */
    char referer[HTTP_MAX_LEN];     /* "Referer:" header, "" without one */
    char fetchSite[HTTP_MAX_AUTH];  /* "Sec-Fetch-Site:" header, "" without one */
    char ifModified[HTTP_MAX_LEN];
    char user[HTTP_MAX_AUTH];
    char password[HTTP_MAX_AUTH];
    uint32_t responseLength;        /* body bytes written so far */
    httpd_entry *matched;
    uint8_t headersSent;
    char headers[HTTP_MAX_LEN];     /* extra header lines, CR LF ended */
    char status[HTTP_MAX_LEN];      /* after "HTTP/1.1 " */
    char contentType[HTTP_MAX_LEN];
    httpd_var *variables;
    char readBuf[HTTP_READ_BUF_LEN + 1];
    char *readBufPtr;
    int64_t readDeadline;           /* os_mono_ms() by which the lines must be in */
    uint8_t readExpired;            /* the lines did not come in time */
};

/* ---- server and connections ---- */

/* A zeroed server record with the root directory and the start time;
 * NULL when memory is short. */
httpd *httpdCreateServer(void);

/* Frees the host text, the whole content tree and the record; it does not
 * free the access list or close the log streams (they stay the
 * application's). NULL is ignored. */
void httpdFreeServer(httpd *server);

/* A new request on the socket (read timeout 2000 ms), which it owns from
 * then on, with clientAddr set to the peer's address. With a default
 * access list the client is checked first: a refusal writes the 403 reply,
 * closes the socket, sets lastError 2 and gives NULL. Out of memory:
 * lastError -3, the socket closed, NULL. */
httpd_request *httpdAccpetConnection(os_socket sock, httpd *server);

/* Reads and parses one request: request line, headers, Basic credentials,
 * cleaned path, query variables. 0; -1 for a method other than GET and
 * POST (the "Method Not Implemented" text has been written) and for a
 * request target over 1023 characters (a "414 Request-URI Too Long" reply
 * has been written). Nothing received gives 0 and an empty path, and so
 * does a request whose lines are not all in within the server's request
 * time (HTTP_REQUEST_MS unless set): a client trickling bytes cannot hold
 * a serving thread, and a cut request is never served. */
int httpdReadRequest(httpd *server, httpd_request *r);

/* Serves a read request: finds the directory and entry of its path and
 * lets the entry reply (404 when none), then writes the access log line.
 * A path without '/' gets no reply at all. */
void httpdProcessRequest(httpd *server, httpd_request *r);

/* Frees the variables, closes the connection and frees the request. The
 * close is graceful: after the reply it reads what the client still sends
 * until the client closes, for at most a second, so that unread request
 * bytes never reset the connection under the reply. NULL is ignored. */
void httpdFreeRequest(httpd_request *r);

/* Installs the default access list, the access log and the error log
 * stream (NULL removes). The server never frees or closes them. */
void httpdSetDefaultAcl(httpd *server, httpd_acl *acl);
void httpdSetAccessLog(httpd *server, FILE *fp);
void httpdSetErrorLog(httpd *server, FILE *fp);

/* The time one request's line and headers may take, in ms; 0 restores
 * HTTP_REQUEST_MS. */
void httpdSetRequestTime(httpd *server, uint32_t ms);

/* ---- content ----
 * dir is a "/"-separated directory path ("/" is the root); missing
 * directories are created; the new entry goes in front of its directory's
 * entries (the newest entry wins a lookup). 0, or -1 when memory is short.
 * A relative file path is stored as file base + "/" + path. */
int httpdAddFileEntry(httpd *server, const char *dir, const char *name, int indexFlag,
                      httpd_preload preload, const char *path);
int httpdAddCallbackEntry(httpd *server, const char *dir, const char *name, int indexFlag,
                          httpd_preload preload, httpd_func function);
int httpdAddTextEntry(httpd *server, const char *dir, const char *name, int indexFlag,
                      httpd_preload preload, const char *text);
/* Any name in dir is served from the file path + "/" + name. */
int httpdAddFileDirEntry(httpd *server, const char *dir, httpd_preload preload,
                         const char *path);
/* Any name in dir is served by the function. */
int httpdAddCallbackDirEntry(httpd *server, const char *dir, httpd_preload preload,
                             httpd_func function);
/* Sets the file base (at most 1023 characters; a longer one is refused
 * with -1). 0. */
int httpdSetFileRoot(httpd *server, const char *path);

/* ---- request variables ---- */

/* Appends copies of name (leading blanks and tabs skipped) and value as a
 * new value of that variable, or as a new variable at the end. 0, or -1
 * when memory is short. */
int httpdAddRequestVariable(httpd_request *r, const char *name, const char *value);
/* Replaces the first value of the variable, or adds it. 0 or -1. */
int httpdReplaceVariable(httpd_request *r, const char *name, const char *value);
/* The variable of exactly that name, or NULL. */
httpd_var *httpdFindVariable(httpd_request *r, const char *name);
/* The first variable whose name starts with prefix (the first variable for
 * a NULL prefix), or NULL. */
httpd_var *httpdFindVariableByPrefix(httpd_request *r, const char *prefix);
/* The first variable named prefix + name (the first variable for a NULL
 * prefix), or NULL. */
httpd_var *httpdFindPrefixedVariable(httpd_request *r, const char *prefix, const char *name);
/* The next variable after var whose name starts with prefix, or NULL. */
httpd_var *httpdNextVariableByPrefix(httpd_var *var, const char *prefix);
/* Prints every variable and its values on standard output. */
void httpdPrintVariables(httpd_request *r);
/* "GET", "POST" or "INVALID". */
const char *httpdMethodText(httpd_request *r);

/* ---- authentication ---- */

/* 1 when Basic credentials came; else writes the 401 reply ("401 Please
 * Authenticate", "WWW-Authenticate: Basic realm=..." and an empty line)
 * and gives 0. */
int httpdRequireCredentials(httpd_request *r, const char *realm);
/* Always writes that 401 reply (body one line feed). */
void httpdDemandCredentials(httpd_request *r, const char *realm);

/* ---- response headers (before the first body byte) ---- */

/* Status text after "HTTP/1.1 " (at most 1023 characters). */
void httpdSetStatus(httpd_request *r, const char *text);
/* Content type (at most 1023 characters). */
void httpdSetMimeType(httpd_request *r, const char *text);
/* Appends a header line (sent with CR LF) while the extra headers stay
 * within 1022 characters; a line that does not fit is cut. */
void httpdAppendHeader(httpd_request *r, const char *line);
/* Appends "Set-Cookie: name=value; path=/;". */
void httpdAddCookie(httpd_request *r, const char *name, const char *value);
/* Writes the header block without a length unless already sent. */
void httpdFlushHeaders(httpd_request *r);

/* ---- body writers: each sends the header block first when needed and
 * adds what it writes to the response length ---- */

/* The bytes; the header block has no Content-Length. */
void httpdWrite(httpd_request *r, const void *bytes, int len);
void httpdWriteText(httpd_request *r, const char *text);
/* The bytes with Content-Length = len and Last-Modified = now. */
void httpdWriteSized(httpd_request *r, const void *bytes, int len);
void httpdWriteTextSized(httpd_request *r, const char *text);
/* Formatted text (at most 65535 characters). */
void httpdWriteFormat(httpd_request *r, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* The template with every "$name" (letters, digits, '_') replaced by the
 * first value of the request variable of that name; a '$' naming no
 * variable stays. The output is cut at 65536 characters. */
void httpdWriteTemplate(httpd_request *r, const char *text);

/* ---- replies ---- */

/* A file: content type by suffix, 404 when it cannot be opened (403 when
 * access is denied) or is no regular file, else the header block with its
 * length and modification time and the file's bytes. */
void httpdServeFile(httpd *server, httpd_request *r, const char *path);
/* The built-in reply for 304, 403 or 404, or the installed callback. */
void httpdSendErrorReply(httpd *server, httpd_request *r, int code);
/* Installs a callback for 304, 403 or 404: 0; another code: error log line
 * and -1. */
int httpdSetErrorCallback(httpd *server, int code, httpd_error_func function);
/* A new text with every byte but letters, digits and !"$'()*+,-.@_ as
 * "%XX" (upper-case hex); NULL when memory is short. Free with os_free. */
char *httpdEscapeText(const char *text);

/* ---- access list ---- */

/* Appends an entry for "a.b.c.d[/len]" with the action to list (a new list
 * when NULL); the list's first entry, or NULL (error log line) for a bad
 * address or action. */
httpd_acl *httpdAclAdd(httpd *server, httpd_acl *list, const char *text, int action);
/* Checks the request's client address against list: 1 permitted; 2
 * refused, after the 403 reply and the "Access denied by ACL" error line. */
int httpdAclCheck(httpd *server, httpd_request *r, httpd_acl *list);
/* Frees a list. */
void httpdAclFree(httpd_acl *list);

/* ---- library-internal, shared by its modules, tests and fuzz targets ---- */

/* Cleans a path in place: runs of '/' become one, "/./" becomes "/",
 * "/../" cuts back to the last '/' written. */
void httpd_sanitise_url(char *url);
/* Decodes standard base64 (leading blanks and tabs skipped, ending at the
 * first character outside the alphabet) into out (size bytes, NUL ended,
 * cut to fit). The decoded length. */
int httpd_decode_base64(const char *text, char *out, int size);
/* Parses a query into request variables (text is a copy it may change). */
void httpd_parse_query(httpd_request *r, char *text);
/* Sets the reply's defaults: status "200 Output Follows", type
 * "text/html", the Server header, headers not sent. */
void httpd_reply_defaults(httpd_request *r);
/* Sends the header block: with a length above 0 also Content-Length and
 * Last-Modified (modified, or now when 0). */
void httpd_send_headers(httpd_request *r, int contentLength, int64_t modified);
/* Writes an error log line (nothing without an error log stream). */
void httpd_write_error_log(httpd *server, httpd_request *r, const char *level,
                           const char *message);
/* Writes the access log line of a processed request. */
void httpd_write_access_log(httpd *server, httpd_request *r);
/* Writes text straight to the connection. */
int httpd_net_write_text(httpd_request *r, const char *text);
/* Expands a template into out (HTTP_TEMPLATE_MAX + 1 bytes); its length. */
int httpd_expand_template(httpd_request *r, const char *text, char *out);
/* The reply for a static text entry. */
void httpd_send_static(httpd *server, httpd_request *r, const char *text);

#endif
