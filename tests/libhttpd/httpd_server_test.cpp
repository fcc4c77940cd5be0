/* Raw requests over loopback sockets against a test server: methods,
 * paths, credentials, 404/401/414 replies, the header block, templates,
 * static and file entries and the default access list, byte for byte. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "common/tmp_dir.h"
#include "httpd_fixture.h"

using httpdtest::head;
using httpdtest::HttpdServer;

namespace {

const std::string k404Body = "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n"
                             "<BODY><H1>The request URL was not found!</H1>\n"
                             "</BODY></HTML>\n";
const std::string k403Body = "<HTML><HEAD><TITLE>403 Permission Denied</TITLE></HEAD>\n"
                             "<BODY><H1>Access to the request URL was denied!</H1>\n";

/* Echoes what the request holds. */
void echo_route(httpd *, httpd_request *r)
{
    // A missing variable is a null pointer, so its value is read only after the check. The version
    // prints as 1 for HTTP/1.0 and 2 for HTTP/1.1.
    httpd_var *cmd = httpdFindVariable(r, "command");
    std::string out = std::string("method=") + httpdMethodText(r) + " path=" + r->path +
                      " query=" + r->query + " command=" + (cmd ? cmd->value : "(none)") +
                      " version=" + std::to_string(r->version);
    httpdWriteText(r, out.c_str());
}

/* Basic credentials or a 401 reply. */
void auth_route(httpd *, httpd_request *r)
{
    // A length of zero means that no Basic credentials were decoded. The return keeps the route
    // from writing a second reply after the 401.
    if (r->credLen == 0) {
        httpdDemandCredentials(r, "kovra");
        return;
    }
    std::string out = std::string("user=[") + r->user + "] password=[" + r->password +
                      "] len=" + std::to_string(r->credLen);
    httpdWriteText(r, out.c_str());
}

/* The page: its own title wins over a query parameter of the same name. */
void page_route(httpd *, httpd_request *r)
{
    // The query has been parsed by now, so a "title" from the client is already in the list;
    // replacing overwrites that first value, the one the template finds.
    httpdReplaceVariable(r, "title", "ZLXD Web Debug Tool");
    // Only the first $title is filled. $nope has no variable, "$$" and the final '$' have no name,
    // and "$title_x" is looked up as one longer name, so these stay as text.
    httpdWriteTemplate(r, "<title>$title</title> $nope $$ $title_x US$");
}

std::string b64(const std::string &s)
{
    static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each round packs up to three bytes into 24 bits and emits four characters of six bits. "u:p"
    // gives "dTpw"; the remaining two bytes of "u:p:q" give "OnE=", where '=' stands for the
    // missing third byte.
    for (size_t i = 0; i < s.size(); i += 3) {
        // The cast keeps a byte above 127 from being sign-extended into the upper bits.
        uint32_t v = (uint8_t)s[i] << 16;
        if (i + 1 < s.size())
            v |= (uint8_t)s[i + 1] << 8;
        if (i + 2 < s.size())
            v |= (uint8_t)s[i + 2];
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += i + 1 < s.size() ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < s.size() ? abc[v & 63] : '=';
    }
    return out;
}

class Httpd : public HttpdServer {
protected:
    void SetUp() override
    {
        // The base set-up creates srv and the listener, so it has to run before entries can be
        // added. With directory "/" and name "cmd" the entry answers "/cmd"; the 0 means it is no
        // index entry and NULL that it has no preload.
        HttpdServer::SetUp();
        ASSERT_EQ(httpdAddCallbackEntry(srv, "/", "cmd", 0, NULL, echo_route), 0);
        ASSERT_EQ(httpdAddCallbackEntry(srv, "/", "auth", 0, NULL, auth_route), 0);
        ASSERT_EQ(httpdAddCallbackEntry(srv, "/", "page", 0, NULL, page_route), 0);
    }
};

} // namespace

// Without a Content-Length the body ends when the server closes the connection, which is also how
// exchange knows that the reply is complete.
TEST_F(Httpd, CallbackReplyHasTheHeaderBlockInOrderAndNoLength)
{
    EXPECT_EQ(get("GET /cmd HTTP/1.1\r\nHost: x\r\n\r\n"),
              head("200 Output Follows") + "\r\n" +
                  "method=GET path=/cmd query= command=(none) version=2");
}

TEST_F(Httpd, MethodsAndPaths)
{
    // The method is matched without regard to case and reported in capitals. An unsupported one
    // gets a bare text with no status line, and a target without a leading slash gets nothing at
    // all. "/a/b/../../cmd" is cleaned to "/a/cmd", where no entry exists, hence the 404. The POST
    // with 20000 body bytes must still get a whole reply, though the route never looks at the
    // body.
    struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"get /cmd HTTP/1.0\r\n\r\n",
         head("200 Output Follows") + "\r\nmethod=GET path=/cmd query= command=(none) version=1"},
        {"POST /cmd HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         head("200 Output Follows") + "\r\nmethod=POST path=/cmd query= command=(none) version=2"},
        {"POST /cmd HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'b'),
         head("200 Output Follows") + "\r\nmethod=POST path=/cmd query= command=(none) version=2"},
        {"PUT / HTTP/1.1\r\n\r\n", "\n<B>ERROR : Method Not Implemented</B>\n\nPUT"},
        {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
         "\n<B>ERROR : Method Not Implemented</B>\n\nOPTIONS"},
        {"GET //cmd?command=show%20info HTTP/1.1\r\n\r\n",
         head("200 Output Follows") +
             "\r\nmethod=GET path=/cmd query=command=show%20info command=show info version=2"},
        {"GET /a/../cmd?command=a+b HTTP/1.1\r\n\r\n",
         head("200 Output Follows") +
             "\r\nmethod=GET path=/cmd query=command=a+b command=a b version=2"},
        /* the path is cleaned, the query text never */
        {"GET //cmd?command=a//b/./c/../d HTTP/1.1\r\n\r\n",
         head("200 Output Follows") + "\r\nmethod=GET path=/cmd query=command=a//b/./c/../d "
                                      "command=a//b/./c/../d version=2"},
        {"GET /./cmd HTTP/1.1\r\n\r\n",
         head("200 Output Follows") + "\r\nmethod=GET path=/cmd query= command=(none) version=2"},
        {"GET cmd HTTP/1.1\r\n\r\n", ""},
        {"GET /nope HTTP/1.1\r\n\r\n", head("404 Not Found") + "\r\n" + k404Body},
        {"GET /cmd/ HTTP/1.1\r\n\r\n", head("404 Not Found") + "\r\n" + k404Body},
        {"GET /a/b/../../cmd HTTP/1.1\r\n\r\n", head("404 Not Found") + "\r\n" + k404Body},
        {"GET / HTTP/1.1\r\n\r\n", head("404 Not Found") + "\r\n" + k404Body},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get(c.request), c.reply) << c.request;
}

// The client shuts down its sending side right after the request, so the server meets the end of
// stream while it still has to answer. It must not take that for a lost connection. The second row
// lacks the blank line after the headers and is served all the same.
TEST_F(Httpd, AClientThatEndsItsSendingSideStillGetsTheReply)
{
    struct {
        std::string request, reply;
    } cases[] = {
        {"GET /cmd?command=x HTTP/1.0\r\n\r\n",
         head("200 Output Follows") + "\r\nmethod=GET path=/cmd query=command=x command=x version=1"},
        {"GET /cmd HTTP/1.0\r\n", /* the end of stream ends the headers too */
         head("200 Output Follows") + "\r\nmethod=GET path=/cmd query= command=(none) version=1"},
        {"GET /nope HTTP/1.0\r\n\r\n", head("404 Not Found") + "\r\n" + k404Body},
        {"PUT / HTTP/1.0\r\n\r\n", "\n<B>ERROR : Method Not Implemented</B>\n\nPUT"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get(c.request, true), c.reply) << c.request;
}

/* A client trickling its header bytes cannot hold the serving thread: once
 * the request time is over the request is dropped unanswered, cut as it
 * is, and the next request is served as usual. */
TEST_F(Httpd, ARequestNotInWithinItsTimeIsDroppedUnanswered)
{
    httpdSetRequestTime(srv, 300);
    // The socket is driven by hand because get sends its request in one piece and could not
    // trickle it.
    os_socket c = nettest::tcp_connect("127.0.0.1", port);
    ASSERT_TRUE(c);
    const std::string start = "GET /cmd?command=x HTTP/1.0\r\nX-Slow: ";
    ASSERT_TRUE(os_sock_send_all(c, start.data(), start.size()));
    int sent = 0;
    bool closed = false;
    std::string reply;
    // Each 100 ms without an answer sends one more header byte, so the server never sees a long
    // silence and only a limit on the whole request can end it. With 300 ms allowed, that should
    // take a few rounds; the cap of 100 bytes ends the loop after about ten seconds if the server
    // never closes.
    while (sent < 100 && !closed) {
        if (os_sock_wait(c, OS_SOCK_WAIT_READ, 100) > 0) {
            char buf[256];
            int64_t n = os_socket_recv(c, buf, sizeof(buf));
            // Readable with nothing to read means that the server closed. Bytes that do arrive are
            // kept, so the check for an empty reply below can show them.
            if (n <= 0)
                closed = true;
            else
                reply.append(buf, (size_t)n);
            continue;
        }
        // A failed send is the other way to notice that the server has closed.
        closed = !os_sock_send_all(c, "a", 1);
        sent++;
    }
    // The client closes before the join: a server still reading would otherwise wait for more
    // bytes while the test waits for its thread.
    os_socket_exit(c);
    join_served();
    EXPECT_TRUE(closed) << "the server still read after " << sent << " bytes";
    EXPECT_EQ(reply, "");
    // The serving thread has been joined, so the setting can change without a request in progress.
    // The next request uses y instead of x, so its reply cannot be mistaken for the dropped one.
    httpdSetRequestTime(srv, 0);
    EXPECT_EQ(get("GET /cmd?command=y HTTP/1.0\r\n\r\n"),
              head("200 Output Follows") + "\r\nmethod=GET path=/cmd query=command=y command=y version=1");
}

TEST_F(Httpd, AConnectionThatSendsNothingGetsNoReply)
{
    // For an empty request exchange skips the send and just reads. It returns when the server
    // closes or after five seconds without a byte, with an empty string in both cases.
    EXPECT_EQ(get(""), "");
}

TEST_F(Httpd, BasicCredentialsSplitAtTheFirstColon)
{
    std::string req = "GET /auth HTTP/1.1\r\nauthorization: Basic " + b64("u:p:q") + "\r\n\r\n";
    // The header name is matched without regard to case. The password keeps the second colon, and
    // the length 5 counts the whole decoded text, colons included.
    EXPECT_EQ(get(req), head("200 Output Follows") + "\r\nuser=[u] password=[p:q] len=5");
    /* Only "Basic " in that case counts. */
    req = "GET /auth HTTP/1.1\r\nAuthorization: basic " + b64("u:p") + "\r\n\r\n";
    // The scheme in lower case leaves credLen at zero, so the route demands credentials; the body
    // after the blank line is a single newline.
    EXPECT_EQ(get(req),
              head("401 Please Authenticate", "WWW-Authenticate: Basic realm=\"kovra\"\r\n") +
                  "\r\n\n");
    /* Credentials longer than the 99-byte buffer are cut. */
    req = "GET /auth HTTP/1.1\r\nAuthorization: Basic " + b64("u:" + std::string(200, 'p')) +
          "\r\n\r\n";
    // Of the 99 bytes kept, "u:" takes two, which leaves 97 for the password.
    EXPECT_EQ(get(req), head("200 Output Follows") + "\r\nuser=[u] password=[" +
                            std::string(97, 'p') + "] len=99");
}

TEST_F(Httpd, MissingCredentialsGetThe401Reply)
{
    EXPECT_EQ(get("GET /auth HTTP/1.1\r\n\r\n"),
              head("401 Please Authenticate", "WWW-Authenticate: Basic realm=\"kovra\"\r\n") +
                  "\r\n\n");
}

TEST_F(Httpd, ARequestTargetOver1023CharactersIsRefusedWhole)
{
    // "/cmd?command=" is 13 characters long, so 1010 more reach the limit exactly. In the expected
    // reply substr(5) drops "/cmd?" to leave the query, and substr(13) leaves the value alone.
    std::string q = "/cmd?command=" + std::string(1023 - 13, 'x');
    ASSERT_EQ(q.size(), 1023u);
    EXPECT_EQ(get("GET " + q + " HTTP/1.1\r\n\r\n"),
              head("200 Output Follows") + "\r\nmethod=GET path=/cmd query=" + q.substr(5) +
                  " command=" + q.substr(13) + " version=2");
    // One more character makes 1024. The reply is a 414 with an empty body, not a request served
    // with a shortened value.
    EXPECT_EQ(get("GET " + q + "y HTTP/1.1\r\n\r\n"), head("414 Request-URI Too Long") + "\r\n");
}

TEST_F(Httpd, LongHeaderLinesAndManyHeadersAreRead)
{
    // The header line is far longer than the 1023 characters allowed for a target, and 200 more
    // headers follow. None of them may disturb the target read before them or keep the reply from
    // being sent.
    std::string req = "GET /cmd?command=ok HTTP/1.1\r\nX-Long: " + std::string(70000, 'a') +
                      "\r\n";
    for (int i = 0; i < 200; i++)
        req += "X-" + std::to_string(i) + ": v\r\n";
    req += "\r\n";
    EXPECT_EQ(get(req), head("200 Output Follows") +
                            "\r\nmethod=GET path=/cmd query=command=ok command=ok version=2");
}

TEST_F(Httpd, TemplateFillsVariablesAndRouteValuesWin)
{
    // The "<script>" from the query must not reach the page, since the route has put its own title
    // in its place.
    EXPECT_EQ(get("GET /page?title=<script> HTTP/1.1\r\n\r\n"),
              head("200 Output Follows") +
                  "\r\n<title>ZLXD Web Debug Tool</title> $nope $$ $title_x US$");
}

TEST_F(Httpd, StaticEntryAndIndexFlag)
{
    // The 1 marks the entry as the index of its directory, so "/s/" and "/s/t.txt" both reach it.
    ASSERT_EQ(httpdAddTextEntry(srv, "/s", "t.txt", 1, NULL, "hello $who"), 0);
    std::string reply = get("GET /s/ HTTP/1.1\r\n\r\n");
    // The length is counted after the variables are filled in. Without "who" the text keeps "$who"
    // and has 10 characters; with who=you it becomes "hello you" with 9.
    EXPECT_EQ(reply, head("200 Output Follows") +
                         "Content-Length: 10\r\nLast-Modified: *\r\n\r\nhello $who");
    EXPECT_EQ(get("GET /s/t.txt?who=you HTTP/1.1\r\n\r\n"),
              head("200 Output Follows") +
                  "Content-Length: 9\r\nLast-Modified: *\r\n\r\nhello you");
}

namespace {

// A preload result other than 0 stops the request before its route runs, and the client sees the
// connection close without a byte.
int refuse_preload(httpd *)
{
    return -1;
}

void custom_404(httpd *, httpd_request *r, int code)
{
    // The status set here replaces the default 404 line in the header block; the code passed in is
    // echoed to show which error led to the call.
    httpdSetStatus(r, "404 Gone Fishing");
    httpdWriteText(r, ("custom " + std::to_string(code)).c_str());
}

} // namespace

TEST_F(Httpd, PreloadStopsWithoutReplyAndCustom404Replaces)
{
    ASSERT_EQ(httpdAddCallbackEntry(srv, "/", "stop", 0, refuse_preload, echo_route), 0);
    EXPECT_EQ(get("GET /stop HTTP/1.1\r\n\r\n"), "");
    // The callback takes over the whole 404 reply, so the standard page does not appear beside the
    // custom text.
    ASSERT_EQ(httpdSetErrorCallback(srv, 404, custom_404), 0);
    EXPECT_EQ(get("GET /none HTTP/1.1\r\n\r\n"), head("404 Gone Fishing") + "\r\ncustom 404");
}

TEST_F(Httpd, FileEntriesServeFilesWithTypeAndLength)
{
    tmp_dir dir;
    // The type comes from the extension of the file on disk, compared without regard to case, and
    // not from the URL name "img", which has none.
    std::string png = dir.path("X.PNG");
    ASSERT_TRUE(dir.write("X.PNG", "PNGDATA"));
    ASSERT_TRUE(dir.write("a.txt", "plain"));
    ASSERT_EQ(httpdAddFileEntry(srv, "/f", "img", 0, NULL, png.c_str()), 0);
    // An entry for a file that does not exist can still be added; its absence shows only when it
    // is requested, as a 404.
    ASSERT_EQ(httpdAddFileEntry(srv, "/f", "gone", 0, NULL, dir.path("nope").c_str()), 0);
    ASSERT_EQ(httpdAddFileDirEntry(srv, "/d", NULL, dir.str().c_str()), 0);

    EXPECT_EQ(get("GET /f/img HTTP/1.1\r\n\r\n"),
              head("200 Output Follows", "", "image/png") +
                  "Content-Length: 7\r\nLast-Modified: *\r\n\r\nPNGDATA");
    EXPECT_EQ(get("GET /d/a.txt HTTP/1.1\r\n\r\n"),
              head("200 Output Follows") + "Content-Length: 5\r\nLast-Modified: *\r\n\r\nplain");
    // Path cleaning leaves a final ".." alone, so "/d/.." reaches the server's lookup as it is and
    // has to be refused there. The directory itself is not listed either.
    for (const char *req : {"GET /f/gone HTTP/1.1\r\n\r\n", "GET /d/.. HTTP/1.1\r\n\r\n",
                            "GET /d/. HTTP/1.1\r\n\r\n", "GET /d/ HTTP/1.1\r\n\r\n",
                            "GET /d/missing HTTP/1.1\r\n\r\n"})
        EXPECT_EQ(get(req), head("404 Not Found") + "\r\n" + k404Body) << req;
}

namespace {

// A route receives just the server and the request, so the test hands it the file path through
// this global, set before the first request.
std::string g_cond_file;

/* Takes the if-modified-since text from the query variable "since" (no
 * header fills it), then serves the file or, for "static", a static text. */
void cond_route(httpd *server, httpd_request *r)
{
    httpd_var *since = httpdFindVariable(r, "since");
    // Without "since" the field becomes an empty string, which makes the request unconditional.
    snprintf(r->ifModified, sizeof(r->ifModified), "%s", since ? since->value : "");
    if (httpdFindVariable(r, "static"))
        httpd_send_static(server, r, "text");
    else
        httpdServeFile(server, r, g_cond_file.c_str());
}

std::string http_date(time_t t)
{
    char buf[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    // A real blank would end the target in the request line. The query parser turns each '+' back
    // into a blank, so the route sees the usual HTTP date form.
    strftime(buf, sizeof(buf), "%a,+%d+%b+%Y+%T+GMT", &tm); /* '+' for the blanks */
    return buf;
}

} // namespace

TEST_F(Httpd, NotModifiedWhenTheModificationTimeMatches)
{
    tmp_dir dir;
    ASSERT_TRUE(dir.write("f.css", "body{}"));
    g_cond_file = dir.path("f.css");
    struct stat st;
    // The time is read back from the file after it was written, so the first row holds exactly the
    // value the server will find.
    ASSERT_EQ(stat(g_cond_file.c_str(), &st), 0);
    ASSERT_EQ(httpdAddCallbackEntry(srv, "/", "cond", 0, NULL, cond_route), 0);

    // Only an equal time gives a 304: a date one second later still gets the full file. A static
    // text has no file time and is compared with the server's start time. The 304 keeps its
    // content type but carries neither length nor body.
    struct {
        std::string query, reply;
    } cases[] = {
        {"since=" + http_date(st.st_mtime), head("304 Not Modified", "", "text/css") + "\r\n"},
        {"since=" + http_date(st.st_mtime + 1),
         head("200 Output Follows", "", "text/css") +
             "Content-Length: 6\r\nLast-Modified: *\r\n\r\nbody{}"},
        {"static=1&since=" + http_date(srv->startTime), head("304 Not Modified") + "\r\n"},
        {"static=1", head("200 Output Follows") + "Content-Length: 4\r\nLast-Modified: *\r\n\r\ntext"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get("GET /cond?" + c.query + " HTTP/1.1\r\n\r\n"), c.reply) << c.query;
}

TEST_F(Httpd, DefaultAccessListRefusesAtAccept)
{
    httpd_acl *acl = httpdAclAdd(srv, NULL, "10.0.0.0/8", HTTP_ACL_PERMIT);
    ASSERT_NE(acl, nullptr);
    httpdSetDefaultAcl(srv, acl);
    EXPECT_EQ(get("GET /cmd HTTP/1.1\r\n\r\n"), head("403 Permission Denied") + "\r\n" + k403Body);
    EXPECT_TRUE(wait_until([&] { return srv->lastError == HTTP_ERR_ACL_DENIED; }));
    // The server uses the list itself and not a snapshot, so an entry appended to it counts for
    // the next request. get has joined the serving threads, so none is reading the list meanwhile.
    ASSERT_NE(httpdAclAdd(srv, acl, "127.0.0.1", HTTP_ACL_PERMIT), nullptr);
    EXPECT_EQ(get("GET /cmd HTTP/1.1\r\n\r\n"),
              head("200 Output Follows") + "\r\nmethod=GET path=/cmd query= command=(none) version=2");
    // The server keeps pointing at the list until the default is cleared, so this comes before the
    // free.
    httpdSetDefaultAcl(srv, NULL);
    httpdAclFree(acl);
}

TEST_F(Httpd, AccessAndErrorLogLines)
{
    char *abuf = nullptr, *ebuf = nullptr;
    size_t alen = 0, elen = 0;
    FILE *afp = open_memstream(&abuf, &alen);
    FILE *efp = open_memstream(&ebuf, &elen);
    httpdSetAccessLog(srv, afp);
    httpdSetErrorLog(srv, efp);
    get("GET /cmd HTTP/1.1\r\n\r\n");
    get("GET /nope HTTP/1.1\r\n\r\n");
    get("DELETE /x HTTP/1.1\r\n\r\n");
    // The server lets go of both streams before they are closed, so that no later log line goes to
    // a closed FILE.
    httpdSetAccessLog(srv, NULL);
    httpdSetErrorLog(srv, NULL);
    fclose(afp);
    fclose(efp);
    // The buffers and lengths are final only after fclose, and the strings copy the text before
    // the buffers are freed.
    std::string alog(abuf, alen), elog(ebuf, elen);
    free(abuf);
    free(ebuf);
    // The last number is the size of the body alone: the echo text for a plain "/cmd" has 52
    // characters. The DELETE request leaves no line here, just one in the error log.
    std::regex access("127\\.0\\.0\\.1 - - \\[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9:]{8} [A-Z+0-9-]+\\] "
                      "GET \"/cmd\" 200 52\n"
                      "127\\.0\\.0\\.1 - - \\[[^\\]]+\\] GET \"/nope\" 404 [0-9]+\n");
    // regex_match has to cover the whole log, so an extra or missing line fails the test as well
    // as a wrong one.
    EXPECT_TRUE(std::regex_match(alog, access)) << alog;
    // A 404 appears in both logs; its line here is followed by an empty one, which the pattern
    // expects.
    std::regex error("\\[[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9:]{8} [0-9]{4}\\] \\[error\\] "
                     "\\[client 127\\.0\\.0\\.1\\] File does not exist: /nope\n\n"
                     "\\[[^\\]]+\\] \\[error\\] \\[client 127\\.0\\.0\\.1\\] Invalid method received\n");
    EXPECT_TRUE(std::regex_match(elog, error)) << elog;
}

TEST_F(Httpd, CurlSeesTheSameReplies)
{
    if (system("command -v curl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "curl not installed";
    // The single quote before the URL stays open here, and each call closes it after adding its
    // path. --path-as-is keeps curl from tidying dot segments itself, and -i prints the headers so
    // that the whole reply can be compared.
    std::string base = "curl -s -i --path-as-is -u 'u:p:q' 'http://127.0.0.1:" +
                       std::to_string(port);
    auto run = [this](const std::string &cmd) {
        std::string out;
        {
            std::lock_guard<std::mutex> g(mu); /* orders the set-up before the serving thread */
        }
        // If the command cannot be started the result is an empty string, which fails the
        // comparison in the caller.
        FILE *p = popen(cmd.c_str(), "r");
        if (!p)
            return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
        // curl has ended by now, so the threads that served it can be joined before the next
        // command starts.
        join_served();
        return httpdtest::mask_dates(out);
    };
    EXPECT_EQ(run(base + "/auth'"), head("200 Output Follows") +
                                        "\r\nuser=[u] password=[p:q] len=5");
    // The same -u credentials go along with this request too, and a route that does not ask for
    // them is not affected.
    EXPECT_EQ(run(base + "//cmd?command=show%20info'"),
              head("200 Output Follows") +
                  "\r\nmethod=GET path=/cmd query=command=show%20info command=show info version=2");
    EXPECT_EQ(run(base + "/nope'"), head("404 Not Found") + "\r\n" + k404Body);
}
