/* Tests of the debug web console: the bounded JSON escaping, command lines
 * in HTTP mode, the log feed, the icon, and the console on a port with
 * every route over real connections (authentication, the page's own
 * values, JSON replies that stay well formed). */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/free_port.h"
#include "common/http_get.h"
#include "common/log_capture.h"
#include "libdbg/http.h"
#include "libdbg/http_cmd.h"
#include "libdbg/http_log.h"
#include "libhttpd/api/httpd.h"
#include "libnet/net_fixture.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libnet/sock_event.h"
#include "libpwd/libpwd.h"
#include "liblog/liblog.h"
#include "libsh/alias.h"
#include "libsh/libsh.h"

namespace {

std::string esc_fit(const std::string &in, size_t room, size_t *taken = nullptr)
{
    std::string out(room + 8, '\0');
    size_t o = 0;
    size_t t = http_json_escape_fit(&out[0], room, in.data(), in.size(), &o);
    if (taken)
        *taken = t;
    out.resize(o);
    return out;
}

TEST(HttpJson, EscapesAndNeverCutsAnEscapeOrACharacter)
{
    struct {
        std::string in;
        size_t room;
        std::string want;
    } cases[] = {
        {"a\"b\\c\n", 100, "a\\\"b\\\\c\\n"},
        {std::string("x\0y", 3), 100, "x\\u0000y"},
        {"<a>&", 100, "\\u003Ca\\u003E\\u0026"},
        {"ab<", 7, "ab"},                      /* the escape would not fit whole */
        {"ab\n", 3, "ab"},
        {"a\xc3\xa9z", 2, "a"},                /* never half of "é" */
        {"a\xc3\xa9z", 3, "a\xc3\xa9"},
        {"\xe2\x82\xac", 2, ""},
    };
    for (auto &c : cases) {
        size_t taken = 0;
        std::string got = esc_fit(c.in, c.room, &taken);
        EXPECT_EQ(got, c.want) << c.in;
        EXPECT_LE(got.size(), c.room);
    }
}

TEST(HttpCmd, RepliesAreOneArrayElementWithEveryReplyNulEnded)
{
    char reply[HTTP_CMD_REPLY_SIZE];

    libsh_init();
    http_exec_cmd("echo a;echo b", NULL, reply, sizeof(reply));
    EXPECT_STREQ(reply, "[{\"resp\":\"a\\n\\u0000b\\n\\u0000\"}]");
    http_exec_cmd("# only a comment", NULL, reply, sizeof(reply));
    EXPECT_STREQ(reply, "[{\"resp\":\"\"}]");
    http_exec_cmd(NULL, NULL, reply, sizeof(reply));
    EXPECT_STREQ(reply, "[{\"resp\":\"\"}]");
    http_exec_cmd("echo <i>&", NULL, reply, sizeof(reply));
    EXPECT_STREQ(reply, "[{\"resp\":\"\\u003Ci\\u003E\\u0026\\n\\u0000\"}]");
    http_exec_cmd("nosuch", NULL, reply, sizeof(reply));
    EXPECT_STREQ(reply, "[{\"resp\":\"command not found: [nosuch]\\nType `help` to learn how to "
                        "use prompt\\n\\u0000\"}]");
}

/* An alias a console request defines lives for that request only: the
 * next request and the terminal's table never see it. */
TEST(HttpCmd, AliasesLastOneRequest)
{
    char reply[HTTP_CMD_REPLY_SIZE];

    libsh_init();
    http_exec_cmd("alias zq=pwd;alias \"zr=echo mine\";zr", NULL, reply, sizeof(reply));
    EXPECT_STREQ(reply, "[{\"resp\":\"\\u0000\\u0000mine\\n\\u0000\"}]");
    http_exec_cmd("zr", NULL, reply, sizeof(reply));
    EXPECT_STREQ(reply, "[{\"resp\":\"command not found: [zr]\\nType `help` to learn how to "
                        "use prompt\\n\\u0000\"}]");
    char v[64];
    EXPECT_EQ(alias_get("zq", v, sizeof(v)), 0);
    EXPECT_EQ(alias_get("zr", v, sizeof(v)), 0);
}

namespace {
int g_http_exits;
void http_count_exit(void) { g_http_exits++; }
} // namespace

/* A console command line runs debug commands as the policy says for the
 * request's peer address: "local" for loopback peers only, "no" for none;
 * refused, the reply is the one error line and nothing ran. */
TEST(HttpCmd, DebugCommandsFollowThePolicyForThePeer)
{
    char reply[HTTP_CMD_REPLY_SIZE];
    const std::string refused = "[{\"resp\":\"error: [exit] is a debug command, off on this session"
                                " (see enable_debug_commands in [debug])\\n\\u0000\"}]";
    const std::string ran = "[{\"resp\":\"\\u0000\\u0000\"}]";
    struct {
        const char *policy;
        const char *peer;
        bool runs;
    } cases[] = {
        {"no", "127.0.0.1", false},     {"no", "::1", false},
        {"local", "127.0.0.1", true},   {"local", "127.3.2.1", true},
        {"local", "::1", true},         {"local", "::ffff:127.0.0.1", true},
        {"local", "0000:0000:0000:0000:0000:0000:0000:0001", true},
        {"local", "192.0.2.7", false},  {"local", "::ffff:192.0.2.7", false},
        {"local", "2001:db8::1", false}, {"local", "128.0.0.1", false},
        {"local", "", false},           {"local", NULL, false},
        {"yes", "192.0.2.7", true},     {"yes", NULL, true},
    };
    libsh_init();
    libsh_set_exit_proc(http_count_exit);
    for (auto &c : cases) {
        ASSERT_EQ(libsh_set_debug_cmds(c.policy), 0);
        g_http_exits = 0;
        std::string where = std::string(c.policy) + " " + (c.peer ? c.peer : "(null)");
        EXPECT_EQ(http_exec_cmd("exit", c.peer, reply, sizeof(reply)), c.runs ? 0 : LIBSH_REFUSED)
            << where;
        EXPECT_EQ(reply, c.runs ? ran : refused) << where;
        EXPECT_EQ(g_http_exits, c.runs ? 1 : 0) << where;
        /* Commands on the program's own state run for every peer. */
        http_exec_cmd("echo ok", c.peer, reply, sizeof(reply));
        EXPECT_STREQ(reply, "[{\"resp\":\"ok\\n\\u0000\"}]") << where;
    }
    libsh_set_exit_proc(NULL);
    libsh_set_debug_cmds("no");
}

TEST(HttpCmd, OutputTooLongForTheReplyIsShortenedAndStaysWellFormed)
{
    libsh_init();
    /* A reply buffer of every size from the smallest: the array always
     * closes and no escape is cut. */
    for (size_t size = 14; size < 60; size++) {
        char reply[64];
        http_exec_cmd("echo \"x\";echo y", NULL, reply, size);
        std::string r = reply;
        ASSERT_LT(r.size(), size);
        ASSERT_EQ(r.rfind("[{\"resp\":\"", 0), 0u) << r;
        ASSERT_EQ(r.substr(r.size() - 3), "\"}]") << r;
        std::string body = r.substr(10, r.size() - 13);
        for (size_t i = 0; i < body.size(); i++) {
            if (body[i] != '\\')
                continue;
            ASSERT_LT(i + 1, body.size()) << r;
            if (body[i + 1] == 'u') {
                ASSERT_LE(i + 6, body.size()) << r;
            }
            i += body[i + 1] == 'u' ? 5 : 1;
        }
    }
}

TEST(HttpLog, FeedGivesEachLineOnceAndEmptyArrayWhenNothingIsPending)
{
    static char buf[HTTP_LOG_REPLY_SIZE];

    EXPECT_EQ(http_log_read_json("t", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "[]") << "closed feed";
    ASSERT_EQ(http_log_init(), 0);
    /* Drain what start-up left. */
    for (int i = 0; i < 100 && (http_log_read_json("t", buf, sizeof(buf)), strcmp(buf, "[]")); i++) {
    }
    log_warn("test", "mark <b> & \"q\"\n");
    http_log_read_json("t", buf, sizeof(buf));
    std::string got = buf;
    EXPECT_NE(got.find("mark \\u003Cb\\u003E \\u0026 \\\"q\\\"\\n\",\"level\":\"warning\"}]"),
              std::string::npos)
        << got;
    /* Many long lines: every reply is a closed array and fits. */
    std::string lng(3000, 'L');
    for (int i = 0; i < 40; i++)
        log_warn("test", "%s\n", lng.c_str());
    int lines = 0;
    for (int i = 0; i < 100; i++) {
        http_log_read_json("t", buf, sizeof(buf));
        got = buf;
        ASSERT_EQ(got.front(), '[');
        ASSERT_EQ(got.back(), ']');
        ASSERT_LT(got.size(), sizeof(buf));
        if (got == "[]")
            break;
        for (size_t at = got.find("{\"log\":"); at != std::string::npos; at = got.find("{\"log\":", at + 1))
            lines++;
    }
    EXPECT_EQ(lines, 40);
    char *stat = http_log_stat();
    EXPECT_NE(stat, nullptr);
    os_free(stat);
    EXPECT_EQ(http_log_exit(), 0);
    EXPECT_EQ(http_log_exit(), -1);
}

TEST(HttpIcon, IsAPngOfTheFixedSize)
{
    size_t len = 0;
    const uint8_t *p = dbg_http_icon(&len);
    ASSERT_EQ(len, (size_t)DBG_HTTP_ICON_SIZE);
    EXPECT_EQ(memcmp(p, "\x89PNG\r\n\x1a\n", 8), 0);
    EXPECT_EQ(memcmp(p + 12, "IHDR\0\0\1\0\0\0\1\0", 12), 0) << "256 by 256";
    EXPECT_EQ(memcmp(p + len - 8, "IEND", 4), 0);
}

/* ---- the console on a port ---- */

using reply = http_reply;

int free_port() { return free_tcp_port(); }

reply http_get(uint32_t port, const std::string &target, const std::string &auth = "")
{
    return loopback_http_get((int)port, target, auth, "1.0", "127.0.0.1");
}

/* A GET with the Host header host (none when empty) and extra header lines. */
reply http_get_from(uint32_t port, const std::string &target, const std::string &host, const std::string &extra)
{
    return loopback_http_get((int)port, target, "", "1.1", host, extra);
}

class HttpConsole : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        libsh_init();
        ASSERT_EQ(sock_env_init(), 0);
        dbg_http_conf conf = {0, "ZLXD Web Debug Tool", "", "", "zlxd>"};
        dbg_http_set_conf(&conf);
        g_port = (uint32_t)free_port();
        ASSERT_EQ(debug_http_server_init(NULL, g_port), 0);
        ASSERT_EQ(debug_http_server_port(), g_port);
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(dbg_http_server_stop(), 0);
        EXPECT_EQ(debug_http_server_port(), 0u);
        sock_env_stop();
        sock_env_exit();
    }
    void TearDown() override
    {
        dbg_http_conf conf = {0, "ZLXD Web Debug Tool", "", "", "zlxd>"};
        dbg_http_set_conf(&conf);
    }
    static uint32_t g_port;
};
uint32_t HttpConsole::g_port;

bool has(const std::string &s, const std::string &part)
{
    return s.find(part) != std::string::npos;
}

TEST_F(HttpConsole, EveryRouteAnswersItsBody)
{
    reply r = http_get(g_port, "/");
    EXPECT_TRUE(has(r.head, "HTTP/1.1 200 Output Follows")) << r.head;
    EXPECT_TRUE(has(r.head, "Content-Type: text/html"));
    EXPECT_TRUE(has(r.body, "<title>ZLXD Web Debug Tool</title>"));
    EXPECT_TRUE(has(r.body, ">zlxd></div>"));
    EXPECT_TRUE(has(r.body, "value=\"19480527\""));
    EXPECT_FALSE(has(r.body, "$"));

    r = http_get(g_port, "/cmd?token=19480527&command=echo%20hi&v=123");
    EXPECT_TRUE(has(r.head, "Content-Type: application/json")) << r.head;
    EXPECT_EQ(r.body, "[{\"resp\":\"hi\\n\\u0000\"}]");
    r = http_get(g_port, "/cmd?token=1");
    EXPECT_EQ(r.body, "[{\"resp\":\"\"}]") << "no command runs nothing";

    r = http_get(g_port, "/config");
    EXPECT_TRUE(has(r.head, "Content-Type: application/json"));
    EXPECT_EQ(r.body.rfind("[{\"desc\":\"log.level\",\"name\":\"log.level\",\"value\":\"", 0), 0u)
        << r.body;
    r = http_get(g_port, "/update?name=nosuch&value=1");
    EXPECT_EQ(r.body, "{ \"success\" : false, \"msg\" : \"The set variable 'nosuch' does not exist\" }");
    r = http_get(g_port, "/metrics");
    EXPECT_EQ(r.body, std::string("#HELP xxxx \r\nTYPE xxx\r\ng_type=0"));
    r = http_get(g_port, "/favicon.ico");
    EXPECT_EQ(r.body.size(), (size_t)DBG_HTTP_ICON_SIZE);
    r = http_get(g_port, "/log?token=1");
    EXPECT_EQ(r.body.front(), '[');
    EXPECT_EQ(r.body.back(), ']');
    r = http_get(g_port, "/nosuch");
    EXPECT_TRUE(has(r.head, "404")) << r.head;
}

/* An empty command runs nothing, not even the line another request ran
 * before it. */
TEST_F(HttpConsole, EmptyCommandRunsNothing)
{
    EXPECT_EQ(http_get(g_port, "/cmd?command=echo%20earlier").body, "[{\"resp\":\"earlier\\n\\u0000\"}]");
    for (const char *target : {"/cmd?command=", "/cmd?command=%20%20", "/cmd?command=%09&v=1", "/cmd?token=1"})
        EXPECT_EQ(http_get(g_port, target).body, "[{\"resp\":\"\"}]") << target;
}

/* Requests that a browser sends for another site, or through a name that is
 * none of the console's addresses, get 403 on every route but the icon, are
 * logged, and run nothing; the page's own requests, curl and scripts go
 * through. */
TEST_F(HttpConsole, RequestsFromOtherSitesAreRefused)
{
    const std::string p = std::to_string(g_port), other = std::to_string(g_port == 65535 ? 1 : g_port + 1);
    const std::string self = "http://127.0.0.1:" + p;
    struct {
        std::string host, extra;
        bool refused;
    } cases[] = {
        /* curl, scripts and the console's own page */
        {"", "", false},
        {"127.0.0.1:" + p, "", false},
        {"127.0.0.1", "", false},
        {"localhost:" + p, "", false},
        {"LocalHost", "", false},
        {"[::1]:" + p, "", false},
        {"127.0.0.1:" + p, "Sec-Fetch-Site: same-origin\r\nReferer: " + self + "/\r\n", false},
        {"127.0.0.1:" + p, "Sec-Fetch-Site: none\r\n", false},
        {"127.0.0.1:" + p, "Origin: " + self + "\r\nReferer: " + self + "/?x=1#y\r\n", false},
        {"localhost:" + p, "Referer: http://LOCALHOST:" + p + "/\r\n", false},
        {"", "Origin: " + self + "\r\n", false},
        /* marked by the browser as sent for another site */
        {"127.0.0.1:" + p, "Sec-Fetch-Site: cross-site\r\n", true},
        {"127.0.0.1:" + p, "Sec-Fetch-Site: same-site\r\n", true},
        {"127.0.0.1:" + p, "sec-fetch-site:Cross-Site\r\n", true},
        /* Origin or Referer of another host or port */
        {"127.0.0.1:" + p, "Origin: http://127.0.0.1:" + other + "\r\n", true},
        {"127.0.0.1:" + p, "Origin: null\r\n", true},
        {"127.0.0.1:" + p, "Origin: http://evil.example:" + p + "\r\n", true},
        {"localhost:" + p, "Origin: " + self + "\r\n", true},
        {"127.0.0.1:" + p, "Referer: http://127.0.0.1:" + other + "/attack.html\r\n", true},
        {"127.0.0.1:" + p, "Referer: http://127.0.0.1/\r\n", true},
        {"127.0.0.1:" + p, "Referer: http://127.0.0.1:" + p + "@evil.example/\r\n", true},
        {"", "Origin: http://evil.example:" + p + "\r\n", true},
        /* a name of another site resolved to this machine (DNS rebinding) */
        {"evil.example:" + p, "", true},
        {"evil.example:" + p, "Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.example:" + p + "\r\n", true},
        {"127.0.0.2:" + p, "", true},
        {"[::2]:" + p, "", true},
        {"[::1", "", true},
    };
    /* The probe: a command whose effect outlives the request (the log
     * level, the one setting a web request may change). */
    const std::string level = log2_get_level_str(NULL);
    for (const auto &c : cases) {
        log_capture cap;
        ASSERT_EQ(log2_set_level_str(NULL, "info"), 0);
        reply r = http_get_from(g_port, "/cmd?command=set%20log.level%20noti", c.host, c.extra);
        const std::string what = "Host [" + c.host + "] " + c.extra;
        if (c.refused) {
            EXPECT_TRUE(has(r.head, "HTTP/1.1 403 ")) << what << r.head;
            EXPECT_TRUE(cap.has("request refused: ")) << what << cap.text();
            EXPECT_STREQ(log2_get_level_str(NULL), "info") << what << " ran";
        } else {
            EXPECT_TRUE(has(r.head, "HTTP/1.1 200 ")) << what << r.head;
            EXPECT_FALSE(cap.has("request refused")) << what << cap.text();
            EXPECT_STREQ(log2_get_level_str(NULL), "noti") << what;
        }
    }
    log2_set_level_str(NULL, level.c_str());
    const char *routes[] = {"/", "/log", "/config", "/update?name=log.level&value=info", "/metrics"};
    for (const char *route : routes) {
        reply r = http_get_from(g_port, route, "127.0.0.1:" + p, "Sec-Fetch-Site: cross-site\r\n");
        EXPECT_TRUE(has(r.head, "HTTP/1.1 403 ")) << route << r.head;
        r = http_get_from(g_port, route, "evil.example:" + p, "");
        EXPECT_TRUE(has(r.head, "HTTP/1.1 403 ")) << route << r.head;
    }
    EXPECT_TRUE(has(http_get_from(g_port, "/favicon.ico", "evil.example", "").head, "200 "));
}

TEST_F(HttpConsole, UpdateChangesTheSettingAndItsErrorsAreWellFormedJson)
{
    std::string old = log2_get_level_str(NULL);
    reply r = http_get(g_port, "/update?name=log.level&value=dbg");
    EXPECT_EQ(r.body, "{ \"success\" : true, \"msg\" : \"ok\" }");
    EXPECT_TRUE(has(http_get(g_port, "/config").body, "\"value\":\"dbg\""));
    r = http_get(g_port, "/update?name=log.level&value=%22%3Cx%3E");
    EXPECT_EQ(r.body, "{ \"success\" : false, \"msg\" : \"invalid param [\\\"\\u003Cx\\u003E]\\n\" }");
    http_get(g_port, std::string("/update?name=log.level&value=") + old);
}

TEST_F(HttpConsole, QueryParametersNeverReplaceThePagesOwnValues)
{
    reply r = http_get(g_port, "/?title=%3Cscript%3E&sh_psa=x&token_value=y&z=%24title");
    EXPECT_TRUE(has(r.body, "<title>ZLXD Web Debug Tool</title>")) << r.body.substr(0, 200);
    EXPECT_FALSE(has(r.body, "<script>x"));
    EXPECT_TRUE(has(r.body, "value=\"19480527\""));
}

TEST_F(HttpConsole, CredentialsAreAskedForOnEveryRouteButTheIcon)
{
    dbg_http_conf conf = {0, "ZLXD Web Debug Tool", "u", "p", "zlxd>"};
    dbg_http_set_conf(&conf);
    const char *routes[] = {"/", "/cmd?command=echo%20x", "/log", "/config",
                            "/update?name=log.level&value=info", "/metrics"};
    for (const char *route : routes) {
        reply r = http_get(g_port, route);
        EXPECT_TRUE(has(r.head, "HTTP/1.1 401 Please Authenticate")) << route << r.head;
        EXPECT_TRUE(has(r.head, "WWW-Authenticate: Basic realm=\"kovra\"")) << route;
        EXPECT_EQ(r.body, "\n");
        r = http_get(g_port, route, "dTp4"); /* u:x */
        EXPECT_TRUE(has(r.head, "401")) << route;
        r = http_get(g_port, route, "dTpw"); /* u:p */
        EXPECT_TRUE(has(r.head, "200 Output Follows")) << route;
    }
    EXPECT_TRUE(has(http_get(g_port, "/favicon.ico").head, "200 Output Follows"));
    /* An empty password opens every route. */
    conf.pwd = "";
    dbg_http_set_conf(&conf);
    EXPECT_TRUE(has(http_get(g_port, "/config").head, "200 Output Follows"));
}

/* A connection to the console that sends nothing; -1 when it fails. */
int idle_connection(uint32_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

TEST_F(HttpConsole, ConnectionsBeyondTheRequestCapAreClosedUnanswered)
{
    const std::string metrics = "#HELP xxxx \r\nTYPE xxx\r\ng_type=0";
    /* Every request thread waits for its idle client, for at most
     * HTTP_READ_TIMEOUT_MS from its start: when the 64 connections and the
     * one more are made within that time, every place is taken and the one
     * more is closed without a reply. A busy machine may take longer to
     * make them (a place then comes free), so the attempt is repeated. */
    bool held = false;
    for (int attempt = 0; attempt < 5 && !held; attempt++) {
        std::vector<int> idle;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < DBG_HTTP_MAX_REQUESTS; i++) {
            int fd = idle_connection(g_port);
            ASSERT_GE(fd, 0) << i;
            idle.push_back(fd);
        }
        reply r = http_get(g_port, "/metrics");
        auto took = std::chrono::steady_clock::now() - start;
        held = took < std::chrono::milliseconds(HTTP_READ_TIMEOUT_MS);
        if (held) {
            EXPECT_EQ(r.head + r.body, "");
        }
        for (int fd : idle)
            close(fd);
        /* The threads end with their clients, and the console serves again. */
        EXPECT_TRUE(wait_until([&] { return http_get(g_port, "/metrics").body == metrics; }));
    }
    EXPECT_TRUE(held) << "64 connections were never made within " << HTTP_READ_TIMEOUT_MS
                      << " ms";
}

TEST_F(HttpConsole, LoginLibraryChecksTheCredentialsWhenAsked)
{
    libpwd_conf pc = {"u", "p", NULL, 0, 0, 0, 0};
    ASSERT_EQ(libpwd_init(&pc), 0);
    dbg_http_conf conf = {1, "ZLXD Web Debug Tool", "", "", "zlxd>"};
    dbg_http_set_conf(&conf);
    reply r = http_get(g_port, "/metrics");
    EXPECT_TRUE(has(r.head, "401 Please Authenticate")) << "no credentials";
    EXPECT_TRUE(has(http_get(g_port, "/metrics", "dTp4").head, "401")); /* u:x */
    r = http_get(g_port, "/metrics", "dTpw");                            /* u:p */
    EXPECT_TRUE(has(r.head, "200 Output Follows")) << r.head;
    libpwd_exit();
}

} // namespace
