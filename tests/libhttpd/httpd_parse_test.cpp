/* The request parsing helpers and response pieces without sockets: path
 * cleaning, base64 credentials, query variables, variable lists, text
 * escaping, header limits, the template writer's limits and the access
 * list. */
#include <gtest/gtest.h>

#include <string>

#include "libhttpd/api/httpd.h"
#include "libpal/env/malloc.h"

namespace {

/* A request record that is never connected. */
struct bare_request {
    // The zeroed record has an empty variable list and no header text, so each test starts from
    // nothing; its method reads as "INVALID".
    bare_request() { r = (httpd_request *)os_zalloc(sizeof(httpd_request)); }
    ~bare_request() { httpdFreeRequest(r); }
    httpd_request *r;
};

std::string clean(const char *path)
{
    // The path is cleaned in place, so the literal is first copied into a writable buffer;
    // snprintf cuts a longer path and terminates it.
    char buf[HTTP_MAX_LEN];
    snprintf(buf, sizeof(buf), "%s", path);
    httpd_sanitise_url(buf);
    return buf;
}

std::string vars(httpd_request *r)
{
    std::string out;
    // The outer loop walks the different names, the inner one the values chained under one name,
    // starting with the head's own. Two values for pre_a, 1 and then 4, print as "pre_a=1=4;",
    // which makes the chain order visible to the tests.
    for (httpd_var *v = r->variables; v; v = v->nextVariable) {
        out += v->name;
        for (httpd_var *val = v; val; val = val->nextValue)
            out += std::string("=") + val->value;
        out += ";";
    }
    return out;
}

std::string query(const char *text)
{
    bare_request b;
    // The parser takes a char pointer it may write through, so it gets a private copy of the text.
    // The result string is built before b is destroyed and its variables are freed.
    std::string copy = text;
    httpd_parse_query(b.r, copy.data());
    return vars(b.r);
}

} // namespace

// These rows pin down the exact result, which is not a full path resolution. A ".." straight after
// another removes no further directory, so "/a/b/../../c" gives "/a/c", and a ".." at the very end
// stays. A path without a leading slash is left as it is.
TEST(HttpdParse, PathCleaning)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"/a/b/../../c", "/a/c"}, {"//", "/"},         {"//cmd", "/cmd"},
        {"/a/./b", "/a/b"},       {"/a/../cmd", "/cmd"}, {"/../x", "/x"},
        {"/a/..", "/a/.."},       {"/a///b", "/a/b"},  {"/a/././b", "/a/b"},
        {"", ""},                 {"cmd", "cmd"},      {"/a/b/c/../d", "/a/b/d"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(clean(c.in), c.out) << c.in;
}

// Leading blanks are skipped and padding is optional: "YQ" gives "a" just as "YQ==" would. A lone
// "Y" carries only six bits, less than a byte, and so decodes to nothing. The return value counts
// the decoded bytes without the terminator.
TEST(HttpdParse, Base64StopsAtTheFirstCharacterOutsideTheAlphabet)
{
    struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"dTpwOnE=", "u:p:q"}, {" \tdTpw", "u:p"}, {"dTpw!junk", "u:p"},
        {"YQ", "a"},           {"YWI", "ab"},      {"", ""},
        {"=", ""},             {"Y", ""},
    };
    for (const auto &c : cases) {
        char out[100];
        EXPECT_EQ(httpd_decode_base64(c.in, out, sizeof(out)), (int)c.out.size()) << c.in;
        EXPECT_EQ(std::string(out), c.out) << c.in;
    }
    // The text decodes to the six bytes "abcdef", but four bytes of room hold three and the
    // terminator, so the output is cut there.
    char small[4];
    EXPECT_EQ(httpd_decode_base64("YWJjZGVm", small, sizeof(small)), 3);
    EXPECT_STREQ(small, "abc");
}

// A name without '=' is kept with an empty value only when an '&' follows: in "x=1&y&z" y is
// stored and z is dropped. The first '=' splits name from value, and a repeated name is chained.
// An escape that lacks two hex digits stays as text, while "%41" becomes 'A'.
TEST(HttpdParse, QueryVariables)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"x=1&y&z", "x=1;y=;"},
        {"command=show%20info", "command=show info;"},
        {"a=1+2&a=3&b=%41", "a=1 2=3;b=A;"},
        {"v=%", "v=%;"},                /* never reads past the end */
        {"v=ab%4", "v=ab%4;"},
        {"v=%zz%4G%41", "v=%zz%4GA;"},
        {"k=a=b", "k=a=b;"},
        {"=v", "=v;"},
        {"", ""},
        {"only", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(query(c.in), c.out) << c.in;
}

TEST(HttpdParse, VariableLookups)
{
    bare_request b;
    httpd_request *r = b.r;
    httpdAddRequestVariable(r, " \tpre_a", "1");
    httpdAddRequestVariable(r, "other", "2");
    httpdAddRequestVariable(r, "pre_b", "3");
    httpdAddRequestVariable(r, "pre_a", "4");
    EXPECT_EQ(vars(r), "pre_a=1=4;other=2;pre_b=3;");
    // Replacing changes just the first value of the chain, so 1 becomes 9 and the later 4 remains;
    // an unknown name is added at the end.
    httpdReplaceVariable(r, "pre_a", "9");
    httpdReplaceVariable(r, "new", "n");
    EXPECT_EQ(vars(r), "pre_a=9=4;other=2;pre_b=3;new=n;");
    // The plain lookup needs the whole name, so "pre" finds nothing here although it is a prefix
    // of two names.
    EXPECT_EQ(httpdFindVariable(r, "pre"), nullptr);
    EXPECT_STREQ(httpdFindVariableByPrefix(r, "pre")->name, "pre_a");
    EXPECT_STREQ(httpdFindVariableByPrefix(r, NULL)->name, "pre_a");
    // The search goes on after the given variable and steps over "other" to reach "pre_b".
    EXPECT_STREQ(httpdNextVariableByPrefix(httpdFindVariableByPrefix(r, "pre"), "pre")->name,
                 "pre_b");
    EXPECT_EQ(httpdNextVariableByPrefix(httpdFindVariable(r, "pre_b"), "pre"), nullptr);
    EXPECT_STREQ(httpdFindPrefixedVariable(r, "pre_", "b")->value, "3");
    EXPECT_EQ(httpdFindPrefixedVariable(r, "pre_", "c"), nullptr);
    EXPECT_STREQ(httpdMethodText(r), "INVALID");
}

TEST(HttpdReply, EscapeText)
{
    // '%' is escaped itself, so the text can be decoded without ambiguity. The last byte, 0xff,
    // must come out as two digits even where char is signed. The caller owns the result.
    char *s = httpdEscapeText("a Z9!\"$'()*+,-.@_&/%~\xff");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "a%20Z9!\"$'()*+,-.@_%26%2F%25%7E%FF");
    os_free(s);
}

TEST(HttpdReply, HeaderLinesStayWithinTheirLimit)
{
    bare_request b;
    httpd_request *r = b.r;
    httpdAddCookie(r, "sid", "42");
    EXPECT_STREQ(r->headers, "Set-Cookie: sid=42; path=/;\r\n");
    // The cookie line takes 29 bytes and 40 lines of 52 bytes with their line ends would make 2109
    // in all. The text must stop by 1022 and still end in CRLF, or the next header would run into
    // it.
    for (int i = 0; i < 40; i++)
        httpdAppendHeader(r, std::string(50, 'h').c_str());
    size_t n = strlen(r->headers);
    EXPECT_LE(n, 1022u);
    EXPECT_EQ(r->headers[n - 2], '\r');
    EXPECT_EQ(r->headers[n - 1], '\n');
}

TEST(HttpdReply, TemplateOutputIsCutAt65536)
{
    bare_request b;
    httpd_request *r = b.r;
    std::string big(40000, 'v');
    httpdAddRequestVariable(r, "big", big.c_str());
    // One byte more than the limit leaves room for the terminator.
    std::string out(HTTP_TEMPLATE_MAX + 1, '\0');
    /* the second value no longer fits, so its '$' and name stay */
    std::string tpl = "$big$big" + std::string(70000, 't');
    int len = httpd_expand_template(r, tpl.c_str(), out.data());
    EXPECT_EQ(len, HTTP_TEMPLATE_MAX);
    EXPECT_EQ(out.substr(0, 40000), big);
    // After 40000 bytes of value and the four of "$big", the filler 't' takes the remaining 25532
    // bytes up to 65536.
    EXPECT_EQ(out.substr(40000, 8), "$bigtttt");
    /* a name longer than 80 characters is cut for the lookup */
    httpdAddRequestVariable(r, std::string(80, 'n').c_str(), "X");
    // The five characters beyond the 80 are consumed with the name, so only "X" and the "!" come
    // out.
    len = httpd_expand_template(r, ("$" + std::string(85, 'n') + "!").c_str(), out.data());
    EXPECT_EQ(std::string(out.c_str(), len), "X!");
}

TEST(HttpdAcl, PermitDenyAndAddressForms)
{
    httpd *srv = httpdCreateServer();
    ASSERT_NE(srv, nullptr);
    for (const char *bad : {"10.0.0", "256.0.0.1", "10.0.0.0/33", "::1", "", "a.b.c"})
        EXPECT_EQ(httpdAclAdd(srv, NULL, bad, HTTP_ACL_PERMIT), nullptr) << bad;
    EXPECT_EQ(httpdAclAdd(srv, NULL, "10.0.0.0/8", 3), nullptr);

    httpd_acl *acl = httpdAclAdd(srv, NULL, "10.0.0.0/8", HTTP_ACL_PERMIT);
    ASSERT_NE(acl, nullptr);
    // The address is kept as a number with the first octet on top: 10 << 24 is 0x0a000000.
    EXPECT_EQ(acl->addr, 0x0a000000u);
    EXPECT_EQ(acl->len, 8);
    httpd_acl *deny_all = httpdAclAdd(srv, NULL, "0.0.0.0/0", HTTP_ACL_DENY);
    ASSERT_NE(deny_all, nullptr);
    // Adding to an existing list appends to its end and returns the head, so the caller's pointer
    // stays valid.
    ASSERT_EQ(httpdAclAdd(srv, deny_all, "1.2.3.4", HTTP_ACL_PERMIT), deny_all);
    ASSERT_NE(deny_all->next, nullptr);

    struct {
        httpd_acl *list;
        const char *client;
        int result;
    } cases[] = {
        {acl, "10.1.2.3", HTTP_ACL_PERMIT}, {acl, "11.0.0.1", HTTP_ACL_DENY},
        {acl, "", HTTP_ACL_DENY},           {acl, "::1", HTTP_ACL_DENY},
        {deny_all, "1.2.3.4", HTTP_ACL_DENY}, {deny_all, "10.1.2.3", HTTP_ACL_DENY},
    };
    for (const auto &c : cases) {
        bare_request b;
        snprintf(b.r->clientAddr, sizeof(b.r->clientAddr), "%s", c.client);
        EXPECT_EQ(httpdAclCheck(srv, b.r, c.list), c.result) << c.client;
        if (c.result == HTTP_ACL_DENY) {
            EXPECT_STREQ(b.r->status, "403 Permission Denied");
        }
    }
    httpdAclFree(acl);
    httpdAclFree(deny_all);
    httpdFreeServer(srv);
}

TEST(HttpdServerRecord, ErrorCallbackCodesAndFileRoot)
{
    httpd *srv = httpdCreateServer();
    ASSERT_NE(srv, nullptr);
    char *ebuf = nullptr;
    size_t elen = 0;
    FILE *efp = open_memstream(&ebuf, &elen);
    httpdSetErrorLog(srv, efp);
    EXPECT_EQ(httpdSetErrorCallback(srv, 500, NULL), -1);
    EXPECT_EQ(httpdSetErrorCallback(srv, 403, NULL), 0);
    // Closing the stream flushes it and makes ebuf and elen valid; the buffer then has to go back
    // through free.
    fclose(efp);
    EXPECT_NE(std::string(ebuf, elen).find("] [error] Invalid error code (500) for custom callback\n"),
              std::string::npos);
    free(ebuf);
    EXPECT_EQ(httpdSetFileRoot(srv, "/srv/www"), 0);
    // The refused root must leave the earlier one in place, which the "/srv/www/rel.txt" path
    // below shows.
    EXPECT_EQ(httpdSetFileRoot(srv, std::string(1024, 'x').c_str()), -1);
    ASSERT_EQ(httpdAddFileEntry(srv, "/a/b", "f", 0, NULL, "rel.txt"), 0);
    // Adding "/a/b" creates a node for each path part, so the entry hangs two levels below the
    // root.
    EXPECT_STREQ(srv->content->children->name, "a");
    EXPECT_STREQ(srv->content->children->children->entries->path, "/srv/www/rel.txt");
    httpdFreeServer(srv);
    httpdFreeServer(NULL);
}
