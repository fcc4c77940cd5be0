// Tests of the URL toolkit: the forgiving parser and its two forms, the
// text forms, query reads and the query editor with its refusals.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_url.h"

namespace {

struct Parsed {
    int rc;
    std::string protocol, user, passwd, host, path, query, hash;
    int port;
};

Parsed parse(const std::string &text)
{
    char buf[URL_BUF_SIZE];
    str_url u;
    Parsed p;
    p.rc = url_parse(&u, buf, text.c_str());
    p.protocol = u.protocol;
    p.user = u.user;
    p.passwd = u.passwd;
    p.host = u.host;
    p.port = u.port;
    p.path = u.path;
    p.query = u.query;
    p.hash = u.hash;
    return p;
}

struct ParseCase {
    const char *text;
    const char *protocol, *user, *passwd, *host;
    int port;
    const char *path, *query, *hash;
};

TEST(str_url, ParseTable)
{
    const ParseCase cases[] = {
        {"http://user@host:8080/a/b?x=1&y=2#top", "http", "user", "", "host", 8080, "/a/b", "x=1&y=2", "top"},
        {"http://user:pw:x@host/", "http", "user", "pw:x", "host", 0, "/", "", ""},
        {"http://host#top", "http", "", "", "host", 0, "/", "", "top"},
        {"http://host/p#f?x=1", "http", "", "", "host", 0, "/p", "", "f?x=1"},
        {"tcp://[::1]:9000", "tcp", "", "", "::1", 9000, "/", "", ""},
        {"tcp://[::1", "tcp", "", "", "::1", 0, "/", "", ""},
        {"/var/log/db.sqlite?a=1", "file", "", "", "", 0, "/var/log/db.sqlite", "a=1", ""},
        {"D:\\data\\x", "file", "", "", "", 0, "D:/data/x", "", ""},
        {"a b#c@d:e", "file", "", "", "", 0, "a b#c@d:e", "", ""},
        {"db?", "file", "", "", "", 0, "db", "", ""},
        {"///sess/dir", "name", "", "", "sess", 0, "/dir", "", ""},
        {"http://host/path?mail=a@b", "http", "host/path?mail=a", "", "b", 0, "/", "", ""},
        {"http://h:70000/", "http", "", "", "h", 4464, "/", "", ""},
        {"http://h:/x", "http", "", "", "h", 0, "/x", "", ""},
        {"http://h:80x", "http", "", "", "h", 80, "x", "", ""},
        {"http://h:1234567890123/", "http", "", "", "h", 123456789012 % 65536, "3/", "", ""},
        {"http://h/a b?? ?q=1", "http", "", "", "h", 0, "/a b", "q=1", ""},
        {"  \"'http://h/x'\"  ", "http", "", "", "h", 0, "/x", "", ""},
        {"://h", "", "", "", "h", 0, "/", "", ""},
        {"", "file", "", "", "", 0, "", "", ""},
        {"krp://u:p@10.0.0.1:7/a&b", "krp", "u", "p", "10.0.0.1", 7, "/a&b", "", ""},
        {"x://h&q", "x", "", "", "h", 0, "&q", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = parse(c.text);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.protocol, c.protocol);
        EXPECT_EQ(p.user, c.user);
        EXPECT_EQ(p.passwd, c.passwd);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(p.query, c.query);
        EXPECT_EQ(p.hash, c.hash);
    }
}

TEST(str_url, FieldsLieInTheBufferInOrder)
{
    char buf[URL_BUF_SIZE];
    str_url u;
    ASSERT_EQ(url_parse(&u, buf, "ftp://us:pw@h:21/p?q#f"), 0);
    const char *fields[] = {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash};
    const char *at = buf;
    for (const char *f : fields) {
        EXPECT_EQ(f, at);
        at = f + strlen(f) + 1;
    }
    // The plain form points the parts it lacks at one shared empty text.
    ASSERT_EQ(url_parse(&u, buf, "/x"), 0);
    EXPECT_EQ(u.user, u.host);
    EXPECT_EQ(u.user, u.hash);
    EXPECT_TRUE(u.user < buf || u.user >= buf + URL_BUF_SIZE);
}

TEST(str_url, NoFieldBufferFails)
{
    log_capture log;
    str_url u;
    EXPECT_EQ(url_parse(&u, NULL, "http://h/x"), -1);
    EXPECT_TRUE(log.has("expr[user && passwd && p]: assert failed"));
    EXPECT_TRUE(log.has("expr[host && p]: assert failed"));
    EXPECT_TRUE(log.has("expr[query && p]: assert failed"));
    EXPECT_TRUE(log.has("expr[p]: assert failed"));
    EXPECT_STREQ(u.path, "");
}

TEST(str_url, OverLongTextFails)
{
    // A text that does not fit the work buffer is refused, not read as an
    // empty URL that looks like success.
    log_capture log;
    std::string text = "/data/" + std::string(URL_BUF_SIZE, 'x') + ".db?key=k";
    Parsed p = parse(text);
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.protocol, "file");
    EXPECT_EQ(p.path, "");
    EXPECT_TRUE(log.has("need_size="));
    char out[URL_PART_SIZE];
    EXPECT_EQ(url_get_path(text.c_str(), out), -1);
    char big[URL_BUF_SIZE];
    EXPECT_STREQ(url_mask(text.c_str(), big), "url parser error");
    EXPECT_STREQ(url_hide_passwd(text.c_str(), big), "url parser error");
    EXPECT_STREQ(url_protocol_prefix(text.c_str(), out), "file://...");
    EXPECT_EQ(url_protocol_type(text.c_str()), 0);
}

TEST(str_url, NearlyFullTextsNeverOverrunTheFieldBuffer)
{
    // Fields, terminators, "name" for "///" and "/" for an empty path need a
    // few bytes more than the text; the last fields are cut.
    struct {
        std::string text;
    } cases[] = {
        {"///" + std::string(URL_BUF_SIZE - 4, 'h')},
        {std::string(4000, 'p') + "?" + std::string(URL_BUF_SIZE - 4002, 'q')},
        {"a://u:p@h?" + std::string(URL_BUF_SIZE - 12, 'q')},
    };
    for (auto &c : cases) {
        ASSERT_LE(c.text.size(), (size_t)URL_BUF_SIZE - 1);
        std::vector<char> buf(URL_BUF_SIZE + 64, '#');
        str_url u;
        log_capture log;
        EXPECT_EQ(url_parse(&u, buf.data(), c.text.c_str()), 0);
        for (size_t i = URL_BUF_SIZE; i < buf.size(); i++)
            ASSERT_EQ(buf[i], '#');
        const char *fields[] = {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash};
        for (const char *f : fields)
            ASSERT_NE(f, nullptr);
    }
}

TEST(str_url, Parts)
{
    char out[URL_PART_SIZE];
    EXPECT_EQ(url_get_protocol("https://h/x", out), 0);
    EXPECT_STREQ(out, "https");
    EXPECT_EQ(url_get_host("https://h/x", out), 0);
    EXPECT_STREQ(out, "h");
    EXPECT_EQ(url_get_host("/just/a/path", out), -1);
    EXPECT_EQ(url_get_path("/db/log.db?key=abc", out), 0);
    EXPECT_STREQ(out, "/db/log.db");
    EXPECT_EQ(url_get_path("?key=abc", out), -1);
    // A path longer than the part buffer is a failure, not an empty success.
    {
        log_capture log;
        std::string longpath = "/" + std::string(URL_PART_SIZE, 'p');
        EXPECT_EQ(url_get_path(longpath.c_str(), out), -1);
    }
    EXPECT_STREQ(url_protocol_prefix("krp://h", out), "krp://...");
    EXPECT_STREQ(url_protocol_prefix("/x", out), "file://...");

    struct {
        const char *text;
        int type;
    } types[] = {{"/x", 1},        {"FILE://x", 1}, {"http://h", 3}, {"HTTPS://h", 3}, {"krp://h", 4},
                 {"krps://h", 4},  {"ftp://h", 5},  {"FtpS://h", 5}, {"///s", 8},      {"tcp://h", 0}};
    for (const auto &t : types)
        EXPECT_EQ(url_protocol_type(t.text), t.type) << t.text;
}

TEST(str_url, PortTlsAndAbsolute)
{
    char buf[URL_BUF_SIZE];
    str_url u;
    struct {
        const char *text;
        int port, tls;
    } cases[] = {{"http://h/", 80, 0},   {"HTTP://h/", 80, 0},   {"https://h/", 443, 1}, {"Https://h/", 443, 0},
                 {"tcps://h:9/", 9, 1}, {"tcp://h/", 0, 0},     {"http://h:81/", 81, 0}};
    for (const auto &c : cases) {
        ASSERT_EQ(url_parse(&u, buf, c.text), 0);
        EXPECT_EQ(url_port(&u), c.port) << c.text;
        EXPECT_EQ(url_is_tls(&u), c.tls) << c.text;
    }
    struct {
        const char *text;
        int abs, rel;
    } paths[] = {{"http://x", 1, 0}, {"/a", 1, 1}, {"c:\\x", 1, 1}, {" '/a' ", 1, 1}, {"a/b", 0, 1}, {"", 0, 1}};
    for (const auto &p : paths) {
        EXPECT_EQ(url_is_absolute(p.text), p.abs) << p.text;
        EXPECT_EQ(url_is_relative(p.text), p.rel) << p.text;
    }
    char t[] = "  \"C:\\a\\b\"  ";
    EXPECT_STREQ(url_trim(t), "C:/a/b");
}

TEST(str_url, TextForms)
{
    char buf[URL_BUF_SIZE], out[URL_BUF_SIZE];
    str_url u;
    struct {
        const char *text, *cstr, *hidden, *masked;
    } cases[] = {
        {"http://u:p@h:80/x?q=1#f", "http://u:p@h:80/x?q=1#f", "http://u@h:80/x?q=1#f",
         "http://user:pwd@host:port/x?q=1#hash"},
        {"tcp://[::1]:9000", "tcp://::1:9000/", "tcp://::1:9000/", "tcp://host:port/"},
        {"http://u@h/x", "http://u@h/x", "http://u@h/x", "http://user@host/x"},
        {"/db/a.db?key=secret", "file:///db/a.db", "/db/a.db?key=***", "/db/a.db?key=***"},
        // A database key never reaches a log line; other items and names
        // that only end in "key" stay.
        {"sqlite://u:pw@h/a.db?cipher=rc4&key=s3&mykey=v&key=&x", "sqlite://u:pw@h/a.db?cipher=rc4&key=s3&mykey=v&key=&x",
         "sqlite://u@h/a.db?cipher=rc4&key=***&mykey=v&key=***&x",
         "sqlite://user:pwd@host/a.db?cipher=rc4&key=***&mykey=v&key=***&x"},
        // Readers take a name with blanks around it as "key", and items
        // behind the hash too.
        {"/db/a.db? key\t=s3&x=1", "file:///db/a.db", "/db/a.db? key\t=***&x=1", "/db/a.db? key\t=***&x=1"},
        {"sqlite://h/a.db?a=1#x&key=s3", "sqlite://h/a.db?a=1#x&key=s3", "sqlite://h/a.db?a=1#x&key=***",
         "sqlite://host/a.db?a=1#hash"},
        {"sqlite://h/a.db#?key=s3", "sqlite://h/a.db#?key=s3", "sqlite://h/a.db#?key=***", "sqlite://host/a.db#hash"},
        // Every item that sets a secret (str_secret.h) is hidden alike.
        {"/db/a.db?hexkey=ab&PWD=x&my_key=v&keys=1", "file:///db/a.db",
         "/db/a.db?hexkey=***&PWD=***&my_key=***&keys=1",
         "/db/a.db?hexkey=***&PWD=***&my_key=***&keys=1"},
        {"///sess/dir", "name://sess/dir", "///sess/dir", "///host/dir"},
        {"x:///p", "x:///p", "x:///p", "x:///p"},
        // A host after an unclosed '[' and user information that runs into
        // the query carry no key: they are cut where the query begins.
        {"udp://u:p@[::1/?key=K", "udp://u:p@::1/?key=K/", "udp://u@::1***/", "udp://user:pwd@host/"},
        {"udp://h:514?key=a@b", "udp://h:514?key=a@b/", "udp://h@b/", "udp://user:pwd@host/"},
        {"udp://h?key=a@b", "udp://h?key=a@b/", "udp://h***@b/", "udp://user@host/"},
        // A password with an '@': the parser reads the user information up
        // to the first one, the masks hide everything up to the last one of
        // the authority, whether the host took the password's rest or its
        // reading stopped short of it (the path then holds the rest).
        {"udp://admin:PASS@WORD@127.0.0.1:21510?key=KEYSECRET",
         "udp://admin:PASS@WORD@127.0.0.1:21510/?key=KEYSECRET",
         "udp://admin@***@127.0.0.1:21510/?key=***", "udp://user@host:port/?key=***"},
        {"tcp://admin:P@SSW@RD@127.0.0.1:601", "tcp://admin:P@SSW@RD@127.0.0.1:601/",
         "tcp://admin@***@127.0.0.1:601/", "tcp://user@host:port/"},
        {"udp://u:pa@ss:wo@rd@h:514/p", "udp://u:pa@sswo@rd@h:514/p", "udp://u@***@h:514/p",
         "udp://user@host:port/p"},
        {"udp://u:p&w@rd@h/", "udp://u:p&w@rd@h/", "udp://u@***@h/", "udp://user@host/"},
        {"udp://a@b@h", "udp://a@b@h/", "udp://a@***@h/", "udp://user@host/"},
        {"///s:p@w@name/dir", "name://s:p@w@name/dir", "///s@***@name/dir", "///user@host/dir"},
        // An '@' behind the authority is the path's.
        {"udp://u:p@h/a@b", "udp://u:p@h/a@b", "udp://u@h/a@b", "udp://user:pwd@host/a@b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(url_parse(&u, buf, c.text), 0);
        EXPECT_STREQ(url_to_cstr(&u, out), c.cstr);
        EXPECT_STREQ(url_hide_passwd(c.text, out), c.hidden);
        EXPECT_STREQ(url_mask(c.text, out), c.masked);
    }
}

// A part that ran past its end is cut where a query or path begins, and
// whatever lies before its last '@' is hidden: a host read after the
// first '@' of a password with '@' in it holds the password's rest.
TEST(str_url, PartShown)
{
    const struct {
        const char *part, *shown;
    } cases[] = {
        {"host", "host"},
        {"WORD@127.0.0.1", "***@127.0.0.1"},
        {"SSW@RD@127.0.0.1", "***@127.0.0.1"},
        {"::1/?key=K", "::1***"},
        {"h?key=a", "h***"},
        {"x@h/?key=a@b", "***@h***"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[URL_PART_SIZE];
        EXPECT_STREQ(url_part_shown(c.part, out, sizeof(out)), c.shown) << c.part;
    }
    char small[6];
    EXPECT_STREQ(url_part_shown("WORD@127.0.0.1", small, sizeof(small)), "***@1");
}

// The mask of a password with '@' is longer than "@x": on a text that
// fills the buffer the rest is cut at its end (the mask too, behind a
// user that fills it), and nothing is written past the output.
TEST(str_url, PasswordMaskOnAFullText)
{
    const struct {
        std::string text, head;
    } cases[] = {
        {"udp://a@@" + std::string(URL_BUF_SIZE - 10, 'h'), "udp://a@***@hhh"},
        {"udp://" + std::string(URL_BUF_SIZE - 10, 'u') + "@@h", "udp://uuu"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(c.text.size(), (size_t)URL_BUF_SIZE - 1);
        std::vector<char> out(URL_BUF_SIZE + 64, '#');
        log_capture log;
        const char *shown = url_hide_passwd(c.text.c_str(), out.data());
        EXPECT_EQ(std::string(shown).rfind(c.head, 0), 0u) << shown;
        EXPECT_LT(strlen(shown), (size_t)URL_BUF_SIZE);
        for (size_t i = URL_BUF_SIZE; i < out.size(); i++)
            ASSERT_EQ(out[i], '#');
    }
}

TEST(str_url, Dump)
{
    char buf[URL_BUF_SIZE];
    str_url u;
    ASSERT_EQ(url_parse(&u, buf, "http://u@h:8/p?q"), 0);
    testing::internal::CaptureStdout();
    url_dump(&u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "protocol=http\nuser=u\nhost=h\nport=8\npath=/p\nquery=q\n");
}

TEST(str_url, Quote)
{
    struct {
        const char *in, *dq, *sq;
    } cases[] = {{"", "\"\"", "''"},
                 {"a b", "\"a b\"", "'a b'"},
                 {"a;b", "\"a;b\"", "'a;b'"},
                 {"\"a b\"", "\"a b\"", "'\"a b\"'"},
                 {"plain", "plain", "plain"}};
    for (const auto &c : cases) {
        char t[URL_BUF_SIZE];
        strcpy(t, c.in);
        EXPECT_STREQ(url_quote(t), c.dq) << c.in;
        strcpy(t, c.in);
        EXPECT_STREQ(url_quote1(t), c.sq) << c.in;
    }
}

TEST(str_url, GetArg)
{
    struct {
        const char *text, *key, *def, *want;
        int rc;
    } cases[] = {
        {"db?a=1&b=2", "b", "d", "2", 0},
        {"db?a&b=1", "b", "d", "d", 0},       // an item without '=' ends the search
        {"x?k=%41+%2", "k", "d", "A+", 0},    // a cut escape is dropped, '+' stays
        {"x?k=%zz", "k", "d", "zz", 0},
        {"x?&&k= v ", "k", "d", "v", 0},      // empty items skipped, value trimmed
        {"x? k =1", "k", "d", "1", 0},
        {"x?K=1", "k", "d", "d", 0},          // keys compare exactly
        {"k=5", "k", "d", "5", 0},            // no '?': from the start
        {"x?k=1#f", "k", "d", "1#f", 0},
        {"x?k=", "k", "d", "", 0},
        {"x?a=1", "k", NULL, "", 0},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(url_get_arg(c.text, c.key, c.def, out, sizeof out), c.rc) << c.text;
        EXPECT_STREQ(out, c.want) << c.text;
    }
    char out[8];
    EXPECT_EQ(url_get_arg(NULL, "k", "def", out, sizeof out), 0);
    EXPECT_STREQ(out, "def");
    {
        log_capture log;
        EXPECT_EQ(url_get_arg("x?k=0123456789", "k", "d", out, sizeof out), 34);
        EXPECT_STREQ(out, "");
    }
    EXPECT_STREQ(url_get_arg_buf("x?k=v", "k", "d", out, sizeof out), "v");

    char *d = url_get_arg_dup("x?k=a%20b", "k", NULL);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "a b");
    os_free(d);
    EXPECT_EQ(url_get_arg_dup("x?j=1", "k", NULL), nullptr);
    d = url_get_arg_dup("x?j=1", "k", "dflt");
    EXPECT_STREQ(d, "dflt");
    os_free(d);

    EXPECT_EQ(url_get_arg_int("x?n=42&e=", "n", 7), 42);
    EXPECT_EQ(url_get_arg_int("x?n=42&e=", "e", 7), 7);
    EXPECT_EQ(url_get_arg_int("x?n=-3", "n", 7), -3);
    EXPECT_EQ(url_get_arg_int("x?n=12abc", "n", 7), 12);
    EXPECT_EQ(url_get_arg_int("x", "n", 7), 7);
    EXPECT_EQ(url_get_arg_u64("x?n=8589934592", "n", 1), 8589934592ull);
    EXPECT_EQ(url_get_arg_u64("x", "n", 1), 1u);
}

TEST(str_url, SetQueryTable)
{
    struct {
        const char *url, *key, *val;
        int escape, mode;
        const char *want;
    } cases[] = {
        {"db", "k", "a b", 1, 1, "db?k=a%20b"},
        {"db?", "k", "a b", 1, 1, "db?k=a%20b"},
        {"db?k=1&j=2", "k", "a b", 1, 1, "db?k=a%20b&j=2"},
        {"db?j=2", "k", "v", 1, 1, "db?j=2&k=v"},
        {"db", "k", "v", 1, 3, "db"},
        {"db?", "k", "v", 1, 4, "db?"},
        {"db?j=2", "k", "v", 1, 3, "db?j=2"},
        {"db?k=1&j=2", "k", "v", 1, 3, "db?k=v&j=2"},
        {"db?k=1&j=2", "k", "", 1, 4, "db?j=2"},
        {"db?k=1", "k", "", 1, 4, "db"},
        {"db?k=1&j=2", "k", "v", 1, 2, "db?k=1&j=2"},
        {"db?j=2", "k", "v", 1, 2, "db?j=2&k=v"},
        {"db?j=2&j=2", "x", "1", 1, 3, "db?j=2"},
        {"db?j=2&j=2", "x", "1", 1, 1, "db?j=2&x=1"},
        {"db?a=1&&b=2", "b", "3", 1, 1, "db?a=1&&b=3"},
        {"db?kk=1", "k", "2", 1, 1, "db?kk=1&k=2"},
        {"db", "k", "a=b/c", 0, 1, "db?k=a=b/c"},
        {"db", "k", "a=b+c", 1, 1, "db?k=a%3Db%2Bc"},
        {"db?k=1#f", "k", "2", 1, 1, "db?k=2"},
        {"db", "k", "v", 1, 9, "db?k=v"},
        {"db?k=1", "k", "v", 1, 9, "db?k=1"},
    };
    for (const auto &c : cases) {
        char url[URL_BUF_SIZE];
        strcpy(url, c.url);
        EXPECT_EQ(url_set_query(url, c.key, c.val, c.escape, c.mode), 0) << c.url << " " << c.key;
        EXPECT_STREQ(url, c.want) << c.url << " " << c.key << " mode " << c.mode;
    }
}

TEST(str_url, SetQueryRefusals)
{
    struct {
        const char *key, *val;
        int escape, mode;
        const char *line;
    } cases[] = {
        {NULL, "v", 1, 1, "error: key or val cannot be null"},
        {"k", NULL, 1, 1, "error: key or val cannot be null"},
        {"", "v", 1, 1, "error: key cannot be empty"},
        {"a=b", "x", 1, 1,
         "url=[db?j=2] key=[a=b] val=[x] escape=[1] mode=[set_always] error: key cannot contain [;/\\\"'?:@# &=]"},
        {"a b", "x", 1, 2, "mode=[set_not_exist] error: key cannot contain"},
        {"k", "a&b", 0, 1, "escape=[0] mode=[set_always] error: escape_val cannot contain [&]"},
        {"k", "", 1, 3, "mode=[set_exist] error: val cannot be empty"},
        {"k", "", 1, 7, "mode=[unkown(7)] error: val cannot be empty"},
    };
    for (const auto &c : cases) {
        log_capture log;
        char url[URL_BUF_SIZE] = "db?j=2";
        EXPECT_EQ(url_set_query(url, c.key, c.val, c.escape, c.mode), -1) << c.line;
        EXPECT_STREQ(url, "db?j=2");
        EXPECT_TRUE(log.has(c.line)) << c.line;
    }
}

TEST(str_url, OverLongRebuildLeavesTheUrlUnchanged)
{
    // A result longer than the URL buffer is refused with -1, never written
    // as an empty URL reported as success.
    std::string base = "/db/log.db?key=secret&pad=" + std::string(URL_BUF_SIZE - 40, 'p');
    std::string big(100, 'v');
    for (int variant = 0; variant < 3; variant++) {
        log_capture log;
        char url[URL_BUF_SIZE];
        const char *src = variant == 2 ? "/db/log.db" : base.c_str();
        snprintf(url, sizeof url, "%s", src);
        std::string val = variant == 2 ? std::string(URL_BUF_SIZE, 'v') : big;
        int rc = variant == 0 ? url_set_arg(url, "extra", val.c_str()) : url_set_arg(url, "key", val.c_str());
        EXPECT_EQ(rc, -1) << variant;
        EXPECT_STREQ(url, src) << variant;
        EXPECT_TRUE(log.has("url=[")) << variant;
    }
    {
        log_capture log;
        char url[URL_BUF_SIZE] = "db";
        std::string v(URL_BUF_SIZE - 5, 'v');  // fits as a value, not with "db?k="
        EXPECT_EQ(url_add_arg(url, "k", v.c_str()), -1);
        EXPECT_STREQ(url, "db");
        v.pop_back();
        EXPECT_EQ(url_add_arg(url, "k", v.c_str()), 0);
        EXPECT_EQ(strlen(url), (size_t)URL_BUF_SIZE - 1);
    }
    {
        // Escaping makes the value three times longer than given.
        log_capture log;
        char url[URL_BUF_SIZE] = "db";
        std::string v(2730, ' ');
        EXPECT_EQ(url_set_arg(url, "k", v.c_str()), -1);
        EXPECT_STREQ(url, "db");
        EXPECT_TRUE(log.has("escape=[1] mode=[set_always] error: url too long"));
        v.resize(2728);
        EXPECT_EQ(url_set_arg(url, "k", v.c_str()), 0);
        EXPECT_EQ(strlen(url), 5u + 3 * 2728);
    }
}

TEST(str_url, SetArgWrappers)
{
    char url[URL_BUF_SIZE] = "db";
    EXPECT_EQ(url_add_arg(url, "a", "x%20y"), 0);
    EXPECT_EQ(url_set_arg_ex(url, "b", "1 2", 2), 0);
    EXPECT_EQ(url_set_arg_int(url, "n", -5, 1), 0);
    EXPECT_EQ(url_set_arg_long(url, "l", 8589934592LL, 1), 0);
    EXPECT_EQ(url_set_arg_int(url, "n", 6, 2), 0);
    EXPECT_STREQ(url, "db?a=x%20y&b=1%202&n=-5&l=8589934592");

    strcpy(url, "db");
    EXPECT_EQ(url_set_arg_esc(url, "s", "abc"), 0);  // base64 of "abc\0" is YWJjAA==
    EXPECT_STREQ(url, "db?s=YWJjAA%3D%3D");
    strcpy(url, "db");
    EXPECT_EQ(url_set_arg_esc2(url, "s", "\xfb\xff"), 0);
    EXPECT_STREQ(url, "db?s=-_8A");
    strcpy(url, "db");
    EXPECT_EQ(url_set_arg_esc(url, "s", "\xfb\xff"), 0);
    EXPECT_STREQ(url, "db?s=%2B/8A");
    std::string huge(URL_BUF_SIZE, 'a');
    strcpy(url, "db");
    EXPECT_EQ(url_set_arg_esc(url, "s", huge.c_str()), -1);
    EXPECT_STREQ(url, "db");

    strcpy(url, "db?k=1");
    EXPECT_EQ(url_set_kv(url, "k=a b=c"), 0);
    EXPECT_STREQ(url, "db?k=a%20b");
    EXPECT_EQ(url_add_kv(url, "j=%41"), 0);
    EXPECT_STREQ(url, "db?k=a%20b&j=%41");
    EXPECT_EQ(url_set_kv(url, "novalue"), -1);
    EXPECT_STREQ(url, "db?k=a%20b&j=%41");
}

TEST(str_url, AddQueryAndPath)
{
    struct {
        const char *url, *query, *path, *want;
    } cases[] = {
        {"krp://h", "a=1", "dir", "krp://h/dir?a=1"},
        {"krp://h", "a=1", "/dir", "krp://h/dir?a=1"},
        {"krp://h", "a=1", "\\dir", "krp://h\\dir?a=1"},
        {"krp://h?x=1", "a=1", "dir", "krp://h/dir?x=1&a=1"},
    };
    for (const auto &c : cases) {
        char url[URL_BUF_SIZE];
        strcpy(url, c.url);
        EXPECT_EQ(url_add_query(url, c.query), 0);
        EXPECT_EQ(url_add_path(url, c.path), 0);
        EXPECT_STREQ(url, c.want) << c.url;
    }
    char url[URL_BUF_SIZE] = "k://h/";
    EXPECT_EQ(url_add_path(url, "x"), 0);
    EXPECT_STREQ(url, "k://h/x");

    log_capture log;
    std::string big(URL_BUF_SIZE - 4, 'q');
    strcpy(url, "db?a");
    EXPECT_EQ(url_add_query(url, big.c_str()), -1);
    EXPECT_STREQ(url, "db?a");
    EXPECT_EQ(url_add_path(url, big.c_str()), -1);
    EXPECT_STREQ(url, "db?a");
}

}  // namespace

namespace {

TEST(str_url, QueryMap)
{
    str_map *m = url_get_query_map("http://h/p?b=2&a=x%20y&b=3&a=x%20y&c=");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->count, 3u);
    EXPECT_STREQ(str_map_key(m, 0), "b");  // insertion order, first value kept
    EXPECT_STREQ((const char *)str_map_get(m, "b"), "2");
    EXPECT_STREQ((const char *)str_map_get(m, "a"), "x y");
    EXPECT_STREQ((const char *)str_map_get(m, "c"), "");
    str_map_free(m);

    EXPECT_EQ(url_get_query_map("http://h/p"), nullptr);
    EXPECT_EQ(url_get_query_map("db?"), nullptr);

    log_capture log;
    m = url_get_query_map("db?a=1&junk&b=2");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 1u);  // items after the one that does not split are skipped
    EXPECT_TRUE(log.has("str_get_key_and_val [junk] failed"));
    str_map_free(m);
}

}  // namespace
