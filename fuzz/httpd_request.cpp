/* httpd_request -- fuzz target: the HTTP server reading, parsing and
 * serving one request.
 *
 * The input is sent through a connected socket pair whose sending end is
 * then closed, so the server reads exactly these bytes and sees the end;
 * the request is read, served from a small content tree (a callback that
 * fills a template from the request's variables, a static text, a callback
 * directory) and freed. The path cleaner, the credentials decoder and the
 * query parser also run on the raw input.
 */
// fuzz-deps: libhttpd
#include <stdint.h>
#include <string.h>

#include <string>

#include "libhttpd/api/httpd.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"

static httpd *g_server;

static void page(httpd *, httpd_request *r)
{
    httpdReplaceVariable(r, "title", "t");
    httpdWriteTemplate(r, "<p>$title $command $x$$</p>");
}

static void any(httpd *, httpd_request *r)
{
    httpdWriteText(r, r->user);
    httpdWriteText(r, r->password);
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_ERR, 0);
    g_server = httpdCreateServer();
    httpdAddCallbackEntry(g_server, "/", "cmd", 0, NULL, page);
    httpdAddTextEntry(g_server, "/s", "t", 1, NULL, "static $x");
    httpdAddCallbackDirEntry(g_server, "/d/e", NULL, any);
    return 0;
}

static void helpers(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size < HTTP_MAX_LEN - 1 ? size : HTTP_MAX_LEN - 1);
    text.resize(strlen(text.c_str()));
    std::string path = text;
    httpd_sanitise_url(path.data());
    char cred[100];
    httpd_decode_base64(text.c_str(), cred, sizeof(cred));
    httpd_request *r = (httpd_request *)os_zalloc(sizeof(httpd_request));
    if (!r)
        return;
    std::string query = text;
    httpd_parse_query(r, query.data());
    char *esc = httpdEscapeText(text.c_str());
    os_free(esc);
    httpdFreeRequest(r);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    os_socket pair[2];

    if (size > 100000)
        return 0;
    helpers(data, size);
    if (!os_socket_pair(OS_SOCK_STREAM, pair))
        return 0;
    size_t sent = 0;
    while (sent < size) {
        int64_t n = os_socket_send(pair[1], data + sent, size - sent);
        if (n <= 0)
            break;
        sent += (size_t)n;
    }
    os_socket_exit(pair[1]);
    httpd_request *r = httpdAccpetConnection(pair[0], g_server);
    if (!r)
        return 0;
    if (httpdReadRequest(g_server, r) == 0)
        httpdProcessRequest(g_server, r);
    httpdFreeRequest(r);
    return 0;
}
