/* Tests of the shell sessions, the network shell server and its client:
 * the output slots' bytes, the prompt, a server on a port the system
 * chooses, the client's list mode with several replies per line, "q",
 * the one-command form, a refused connection, the server's session bound
 * and time limits, and the terminal shell with
 * a command list (in a child process, since it ends the process). */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/fork_child.h"
#include "common/log_capture.h"
#include "common/refusal_lines.h"
#include "common/sh_capture.h"
#include "libdbg/dbgcli.h"
#include "libdbg/dbgsrv.h"
#include "libdbg/shell.h"
#include "libdbg/zlx_pipe.h"
#include "libzlx/zlx_bus.h"
#include "libnet/sock_event.h"
#include "libpal/os/os_socket.h"
#include "libsh/alias.h"
#include "libsh/libsh.h"

namespace {

/* A connected socket pair; the session writes into a, the test reads b. */
struct sock_pair {
    os_socket s[2] = {0, 0};
    sock_pair() { os_socket_pair(OS_SOCK_STREAM, s); }
    ~sock_pair()
    {
        for (auto x : s)
            if (x)
                os_socket_exit(x);
    }
    std::string drain()
    {
        std::string got;
        char buf[4096];
        int64_t n;
        while ((n = os_socket_recv(s[1], buf, sizeof(buf))) > 0)
            got.append(buf, (size_t)n);
        return got;
    }
};

/* A write goes out with every "\n" as "\r\n" and every other byte as it
 * was written, blanks at its end included (a command may write one blank
 * at a time). */
TEST(DbgshSlots, WriteSendsCrLfKeepsBlanksAndEndSendsNul)
{
    struct {
        const char *text;
        std::string want;
    } cases[] = {
        {"a\nb\n", "a\r\nb\r\n"},
        {"x = 1 \t\v\f", "x = 1 \t\v\f"},
        {" ", " "},
        {"tail  \n", "tail  \r\n"},
        {"", ""},
    };
    for (auto &c : cases) {
        sock_pair sp;
        ASSERT_TRUE(sp.s[0]);
        net_t net;
        dbgsh_ctx ctx;
        ASSERT_EQ(dbgsh_srv_ctx_init(&ctx, &net, NET_MODE, (void *)(uintptr_t)sp.s[0]), 0);
        net.u.sock = sp.s[0];
        ctx.write(ctx.out, c.text, 1); /* the length is not used */
        EXPECT_EQ(sp.drain(), c.want) << c.text;
    }
    sock_pair sp;
    net_t net;
    dbgsh_ctx ctx;
    ASSERT_EQ(dbgsh_srv_ctx_init(&ctx, &net, NET_MODE, (void *)(uintptr_t)sp.s[0]), 0);
    std::string big(9000, 'y');
    ctx.printf(ctx.out, "%s|%d\n", "k", 7);
    ctx.end(ctx.out);
    ctx.printf(ctx.out, "%s", big.c_str()); /* cut to the formatting buffer */
    EXPECT_EQ(sp.drain(), std::string("k|7\r\n\0", 6) + std::string(DBGSH_PRINTF_SIZE - 1, 'y'));
    net.u.sock = 0; /* the pair closes it */
}

/* A network session knows whether its peer is on a loopback address: a
 * loopback TCP connection (IPv4 or IPv6) is, a socket without an address
 * is not. */
TEST(DbgshSlots, NetworkSessionKnowsALoopbackPeer)
{
    for (int family : {AF_INET, AF_INET6}) {
        struct sockaddr_storage ss = {};
        socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        ss.ss_family = (sa_family_t)family;
        if (family == AF_INET)
            ((sockaddr_in *)&ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        else
            ((sockaddr_in6 *)&ss)->sin6_addr = in6addr_loopback;
        int lis = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(lis, 0);
        if (bind(lis, (sockaddr *)&ss, len) != 0 || listen(lis, 1) != 0) {
            close(lis);
            continue; /* no such loopback here */
        }
        ASSERT_EQ(getsockname(lis, (sockaddr *)&ss, &len), 0);
        int cli = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(cli, (sockaddr *)&ss, len), 0);
        int srv = accept(lis, NULL, NULL);
        ASSERT_GE(srv, 0);
        net_t net;
        dbgsh_ctx ctx;
        os_socket sock = (os_socket)srv + 1; /* a handle is the descriptor + 1 */
        ASSERT_EQ(dbgsh_srv_ctx_init(&ctx, &net, NET_MODE, (void *)(uintptr_t)sock), 0);
        EXPECT_EQ(ctx.peer_local, 1u) << family;
        for (int fd : {srv, cli, lis})
            close(fd);
    }
    sock_pair sp;
    net_t net;
    dbgsh_ctx ctx;
    ASSERT_EQ(dbgsh_srv_ctx_init(&ctx, &net, NET_MODE, (void *)(uintptr_t)sp.s[0]), 0);
    EXPECT_EQ(ctx.peer_local, 0u);
    net.u.sock = 0; /* the pair closes it */
}

TEST(DbgshSlots, InvalidModeAndPromptBounds)
{
    net_t net;
    dbgsh_ctx ctx;
    EXPECT_EQ(dbgsh_srv_ctx_init(&ctx, &net, HTTP_MODE, NULL), -1);
    EXPECT_EQ(dbgsh_srv_ctx_init(&ctx, &net, 7, NULL), -1);
    ctx.mode = HTTP_MODE;
    EXPECT_EQ(dbgsh_srv_imp(&ctx), -1);

    debug_shell_param p = {"zlxd>"};
    EXPECT_EQ(debug_shell_init(&p), 0);
    EXPECT_STREQ(debug_shell_prompt(), "zlxd>");
    std::string long_prompt(DBGSH_PROMPT_SIZE, 'p');
    p.prompt = long_prompt.c_str();
    debug_shell_init(&p);
    EXPECT_STREQ(debug_shell_prompt(), "");
    p.prompt = NULL;
    debug_shell_init(&p);
    EXPECT_STREQ(debug_shell_prompt(), ">");
    EXPECT_EQ(debug_shell_init(NULL), 0);

    EXPECT_EQ(debug_zlx_pipe_srv_init("zlxd"), -1);
    EXPECT_STREQ(debug_zlx_pipe_get_name(), "");
    // The start registered the log record type: its bus can be opened.
    char err[ZLX_ERR_SIZE] = "";
    zlx_reader *r = zlx_open("log", err);
    EXPECT_NE(r, nullptr) << err;
    zlx_close(r);
    EXPECT_EQ(debug_zlx_pipe_srv_exit(), 0);
}

/* The server on a chosen port, with the client against it. */
class NetShell : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        libsh_init();
        ASSERT_EQ(sock_env_init(), 0);
    }
    static void TearDownTestSuite()
    {
        sock_env_stop();
        sock_env_exit();
    }
    void SetUp() override
    {
        ASSERT_EQ(debug_shell_server_init(NULL, &port), 0);
        ASSERT_NE(port, 0u);
    }
    void TearDown() override { EXPECT_EQ(debug_shell_server_exit(), 0); }

    /* Runs the client over list, collecting what it prints. */
    int run_client(const char *list, std::vector<std::string> &printed, const char *ip = "127.0.0.1")
    {
        debug_shell_client_opts o = {};
        g_printed = &printed;
        o.prompt = ">";
        o.commands = list;
        o.puts = [](const char *t) {
            g_printed->push_back(t);
            return 0;
        };
        int rc = debug_shell_connet_exec_cmd(ip, port, &o);
        EXPECT_EQ(o.state, (uint32_t)DBGCLI_IDLE);
        return rc;
    }

    static std::vector<std::string> *g_printed;
    uint32_t port = 0;
};
std::vector<std::string> *NetShell::g_printed;

TEST_F(NetShell, ClientListRunsEachFieldAndStopsAtQ)
{
    std::vector<std::string> printed;
    EXPECT_EQ(run_client("echo a;echo b;;echo d;q;echo never", printed), 0);
    std::vector<std::string> want = {"a", "b", "d"};
    EXPECT_EQ(printed, want);
}

/* Interactive lines through a gets function: a line of two commands gets
 * both replies before the next line is sent, and the end of input ends the
 * client. */
TEST_F(NetShell, InteractiveClientKeepsRepliesWithTheirLines)
{
    static std::vector<std::string> lines;
    lines = {"echo a;echo b", "echo c", "quit"};
    static size_t next;
    next = 0;
    std::vector<std::string> printed;
    debug_shell_client_opts o = {};
    g_printed = &printed;
    o.gets = [](char *buf, int size) -> char * {
        if (next >= lines.size())
            return NULL;
        snprintf(buf, (size_t)size, "%s\n", lines[next++].c_str());
        return buf;
    };
    o.puts = [](const char *t) {
        g_printed->push_back(t);
        return 0;
    };
    EXPECT_EQ(debug_shell_connet_exec_cmd("127.0.0.1", port, &o), 0);
    EXPECT_EQ(printed, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(next, 3u);

    lines = {"echo e"}; /* then the end of input */
    next = 0;
    printed.clear();
    EXPECT_EQ(debug_shell_connet_exec_cmd("127.0.0.1", port, &o), 0);
    EXPECT_EQ(printed, (std::vector<std::string>{"e"}));
}

TEST_F(NetShell, OneCommandFormAndRefusedConnection)
{
    char reply[64];
    debug_shell_exec2_args a = {"echo hello", reply, sizeof(reply), 0};
    EXPECT_EQ(debug_shell_connet_exec2_cmd("127.0.0.1", port, &a), 6); /* CR removed */
    EXPECT_STREQ(reply, "hello\n");

    std::vector<std::string> printed;
    uint32_t saved = port;
    port = 1; /* nothing listens there */
    EXPECT_EQ(run_client("echo a", printed), -1);
    EXPECT_EQ(debug_shell_connet_exec2_cmd("127.0.0.1", port, &a), -1);
    port = saved;
    EXPECT_TRUE(printed.empty());
}

TEST_F(NetShell, ServerEndsWhileASessionIsOpen)
{
    os_ipaddr addr;
    os_ipaddr_clear(&addr);
    ASSERT_EQ(os_ipaddr_set(&addr, "127.0.0.1", (uint16_t)port, OS_AF_IPV4), 1);
    os_socket s = os_socket_init(OS_SOCK_TCP, OS_AF_IPV4);
    ASSERT_TRUE(s);
    os_socket_connect(s, &addr);
    ASSERT_EQ(os_sock_wait(s, OS_SOCK_WAIT_WRITE, 2000), OS_SOCK_WAIT_WRITE);
    ASSERT_EQ(os_sock_send_all(s, "echo x", 7), 1);
    char buf[8] = "";
    ASSERT_EQ(os_sock_recv_all(s, buf, 4), 1);
    EXPECT_EQ(std::string(buf, 4), std::string("x\r\n\0", 4));
    /* TearDown ends the server with this session waiting for its next line */
    os_socket_exit(s);
}

/* Every line a network peer sends is answered with at least one reply end,
 * also a line that runs no command; the reply after it is still the next
 * line's own. */
TEST_F(NetShell, LineThatRunsNoCommandGetsOneEmptyReply)
{
    os_ipaddr addr;
    os_ipaddr_clear(&addr);
    ASSERT_EQ(os_ipaddr_set(&addr, "127.0.0.1", (uint16_t)port, OS_AF_IPV4), 1);
    os_socket s = os_socket_init(OS_SOCK_TCP, OS_AF_IPV4);
    ASSERT_TRUE(s);
    os_socket_connect(s, &addr);
    ASSERT_EQ(os_sock_wait(s, OS_SOCK_WAIT_WRITE, 2000), OS_SOCK_WAIT_WRITE);
    /* One reply up to its NUL; "<none>" when nothing came in a long while. */
    auto reply = [&]() {
        std::string got;
        char c;
        while (os_sock_wait(s, OS_SOCK_WAIT_READ, 20000) == OS_SOCK_WAIT_READ &&
               os_socket_recv(s, &c, 1) == 1) {
            if (c == '\0')
                return got;
            got += c;
        }
        return std::string("<none>");
    };
    const char *lines[] = {"# only a comment", "nsh_var=1", "# a; # b", "nsh_a=1; # b",
                           "echo \"unbalanced"};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        ASSERT_EQ(os_sock_send_all(s, line, strlen(line) + 1), 1);
        ASSERT_EQ(os_sock_send_all(s, "echo next", 10), 1);
        EXPECT_EQ(reply(), "");
        EXPECT_EQ(reply(), "next\r\n");
    }
    os_socket_exit(s);
}

/* A raw connection to the shell server. */
struct raw_conn {
    int fd = -1;
    raw_conn() = default;
    raw_conn(const raw_conn &) = delete;
    raw_conn &operator=(const raw_conn &) = delete;
    ~raw_conn() { drop(); }
    bool open(uint32_t port)
    {
        drop();
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
    }
    void drop()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    /* Sends line with its NUL; reads the reply up to its NUL ("<none>" when
     * the connection ends first). */
    std::string run(const std::string &line)
    {
        if (send(fd, line.c_str(), line.size() + 1, MSG_NOSIGNAL) != (ssize_t)line.size() + 1)
            return "<none>";
        std::string got;
        char c;
        for (;;) {
            struct pollfd pf = {fd, POLLIN, 0};
            if (poll(&pf, 1, 10000) != 1 || recv(fd, &c, 1, 0) != 1)
                return "<none>";
            if (c == 0)
                return got;
            got += c;
        }
    }
    /* True when the server closes the connection within 10 s. */
    bool closed()
    {
        char c;
        struct pollfd pf = {fd, POLLIN, 0};
        return poll(&pf, 1, 10000) == 1 && recv(fd, &c, 1, 0) <= 0;
    }
};

/* Each network session has its own aliases: one session's definition
 * never runs in another, and the terminal's table keeps its value. */
TEST_F(NetShell, EachSessionHasItsOwnAliases)
{
    raw_conn a, b;
    ASSERT_TRUE(a.open(port));
    ASSERT_TRUE(b.open(port));
    EXPECT_EQ(a.run("alias \"si=echo from_a\""), "");
    EXPECT_EQ(a.run("si"), "from_a\r\n");
    EXPECT_EQ(b.run("alias si"), "si=show info\r\n");
    EXPECT_EQ(b.run("alias \"zq=echo from_b\""), "");
    EXPECT_EQ(a.run("zq"), "command not found: [zq]\r\nType `help` to learn how to use prompt\r\n");
    EXPECT_EQ(b.run("zq"), "from_b\r\n");
    EXPECT_EQ(alias_value("si"), "show info");
    EXPECT_EQ(alias_value("zq"), std::nullopt);
}

/* What the shell itself writes for line (a capturing terminal session),
 * with every "\n" as "\r\n", as a session's transport sends it. */
std::string shell_text(const std::string &line)
{
    sh_capture s;
    s.run(line);
    std::string out;
    for (char c : s.text.substr(0, s.text.size() - strlen("<END>")))
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

/* The terminal's replies to the command list lines (joined with ';'),
 * read from its standard output in a child process, one per NUL. */
std::vector<std::string> terminal_replies(const std::vector<std::string> &lines)
{
    std::string list;
    for (const auto &l : lines)
        list += (list.empty() ? "" : ";") + l;
    char path[] = "/tmp/dbgsh_outXXXXXX";
    int fd = mkstemp(path);
    std::vector<std::string> replies;
    if (fd < 0)
        return replies;
    int st = fork_child([fd, &list] {
        dup2(fd, 1);
        libsh_init();
        int rc = debug_shell_stdio_loop_cmds(list.c_str());
        fflush(stdout);
        return rc == 0 ? 0 : 3;
    });
    EXPECT_EQ(child_exit_code(st), 0);
    std::string all;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buf, sizeof(buf), at)) > 0; at += n)
        all.append(buf, (size_t)n);
    close(fd);
    unlink(path);
    for (size_t start = 0, nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
        replies.push_back(all.substr(start, nul - start));
    return replies;
}

/* Over the network shell an echo line answers the same text as on the
 * terminal, and that is what the shell wrote: blanks between words, quoted
 * blanks and tabs, blanks at the end of a line or of a reply kept. */
TEST_F(NetShell, EchoRepliesKeepTheirBlanksAsOnTheTerminal)
{
    const std::vector<std::string> lines = {
        "echo from a",
        "echo 'from a'",
        "echo \"a  b  \"",
        "echo one two three",
        "echo \"tab\there\"",
        "echo 'tab\there'",
        "echo -n \"no newline \"",
        "echo -n a b",
        "echo -e \"a\\tb \\nc  \"",
        "echo \"  lead\"",
        "echo \" \"",
    };
    /* Single quotes are no quotes to this shell: they stay in the words. */
    const std::vector<std::string> want = {
        "from a\r\n",        "'from a'\r\n",   "a  b  \r\n", "one two three\r\n",
        "tab\there\r\n",     "'tab here'\r\n", "no newline ", "a b",
        "a\tb \r\nc  \r\n", "  lead\r\n",     " \r\n",
    };
    ASSERT_EQ(lines.size(), want.size());
    std::vector<std::string> term = terminal_replies(lines);
    ASSERT_EQ(term.size(), lines.size());
    raw_conn c;
    ASSERT_TRUE(c.open(port));
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(shell_text(lines[i]), want[i]) << lines[i];
        EXPECT_EQ(term[i], want[i]) << lines[i];
        EXPECT_EQ(c.run(lines[i]), want[i]) << lines[i];
    }
}

/* Opens c and runs a command in it; retries while the server is full (a
 * session's end is its own thread's, so its place may still be taken just
 * after the peer saw it closed). */
bool join(raw_conn &c, uint32_t port)
{
    for (int i = 0; i < 100; i++) {
        if (c.open(port) && c.run("echo in") == "in\r\n")
            return true;
        usleep(50000);
    }
    return false;
}

/* A session must send its first command within first_ms of its accept
 * and each next one within idle_ms of the last; by default 16 sessions run
 * at once and a connection beyond them is closed. */
TEST_F(NetShell, SessionsAreBoundedAndWaitingOnesEnd)
{
    struct guard {
        dbgsrv_limits saved = debug_shell_get_limits();
        ~guard() { debug_shell_set_limits(&saved); }
    } restore;

    dbgsrv_limits lim = restore.saved;
    lim.first_ms = 1500;
    lim.idle_ms = 60000;
    debug_shell_set_limits(&lim);
    raw_conn silent, busy;
    ASSERT_TRUE(silent.open(port));
    ASSERT_TRUE(busy.open(port));
    ASSERT_EQ(busy.run("echo first"), "first\r\n");
    EXPECT_TRUE(silent.closed());
    /* Past first_ms, a session that ran a command may wait up to idle_ms. */
    EXPECT_EQ(busy.run("echo second"), "second\r\n");
    lim.idle_ms = 300;
    debug_shell_set_limits(&lim);
    EXPECT_TRUE(busy.closed());

    /* The interactive client connects again when its session was ended
     * while the operator was typing. */
    static std::vector<std::string> typed;
    typed = {"echo one", "echo two"};
    static size_t next_line;
    next_line = 0;
    std::vector<std::string> printed;
    debug_shell_client_opts o = {};
    g_printed = &printed;
    o.gets = [](char *buf, int size) -> char * {
        if (next_line >= typed.size())
            return NULL;
        if (next_line == 1)
            usleep(1000000); /* the operator pauses past idle_ms */
        snprintf(buf, (size_t)size, "%s\n", typed[next_line++].c_str());
        return buf;
    };
    o.puts = [](const char *t) {
        g_printed->push_back(t);
        return 0;
    };
    EXPECT_EQ(debug_shell_connet_exec_cmd("127.0.0.1", port, &o), 0);
    EXPECT_EQ(printed, (std::vector<std::string>{"one", "two"}));
    debug_shell_set_limits(&restore.saved);

    raw_conn held[16];
    for (raw_conn &c : held)
        ASSERT_TRUE(join(c, port));
    raw_conn over;
    ASSERT_TRUE(over.open(port));
    EXPECT_TRUE(over.closed());
    held[0].drop();
    raw_conn next;
    EXPECT_TRUE(join(next, port));
}

/* A session ended for sending no command in time logs that one line and
 * nothing else at warn or above (no conversion of its cancelled read into
 * an unknown error code). */
TEST_F(NetShell, SessionEndedForWaitingLogsOnlyItsOwnLine)
{
    struct guard {
        dbgsrv_limits saved = debug_shell_get_limits();
        ~guard() { debug_shell_set_limits(&saved); }
    } restore;
    dbgsrv_limits lim = restore.saved;
    lim.first_ms = 200;
    debug_shell_set_limits(&lim);
    log_capture cap;
    raw_conn silent;
    ASSERT_TRUE(silent.open(port));
    ASSERT_TRUE(silent.closed());
    /* The session closes its socket after its last log line. */
    const std::string text = "no command within 200 ms, session ended\n";
    size_t lines = 0;
    for (const auto &e : cap.entries()) {
        if (e.level < LOG2_WARN)
            continue;
        lines++;
        EXPECT_EQ(e.line.substr(e.line.size() - std::min(e.line.size(), text.size())), text);
    }
    EXPECT_EQ(lines, 1u) << cap.text();
}

/* Connections beyond the bound are logged at most once a second, each
 * line with the number refused since the last one; the server's end logs
 * what no line has counted yet, so the lines account for every refusal. */
TEST_F(NetShell, RefusalsAreLoggedOnceASecondWithTheirCount)
{
    const char *text = "There are too many connected users please try later [max_clients = 1]";
    struct guard {
        dbgsrv_limits saved = debug_shell_get_limits();
        ~guard() { debug_shell_set_limits(&saved); }
    } restore;
    dbgsrv_limits lim = restore.saved;
    lim.max_clients = 1;
    debug_shell_set_limits(&lim);
    log_capture cap;
    raw_conn held;
    ASSERT_TRUE(join(held, port));
    const int refused = 40;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < refused; i++) {
        raw_conn over;
        ASSERT_TRUE(over.open(port)) << i;
        ASSERT_TRUE(over.closed()) << i;
    }
    uint64_t ms = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
    refusal_lines during = refusal_lines::of(cap.entries(), text);
    EXPECT_GE(during.lines, 1u);
    EXPECT_LE(during.lines, 1 + ms / 1000) << cap.text();
    held.drop();
    EXPECT_EQ(debug_shell_server_exit(), 0);
    refusal_lines all = refusal_lines::of(cap.entries(), text);
    EXPECT_TRUE(all.intact) << cap.text();
    EXPECT_EQ(all.refused, (uint64_t)refused) << cap.text();
    EXPECT_LE(all.lines, during.lines + 1);
    port = 0; /* a new listener for TearDown */
    ASSERT_EQ(debug_shell_server_init(NULL, &port), 0);
}

/* The terminal shell with a command list runs every field (empty ones
 * skipped) and ends the session after the last, with result 0. */
TEST(DbgshStdio, CommandListRunsThenEndsTheSession)
{
    char path[] = "/tmp/dbgsh_outXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    int st = fork_child([fd] {
        dup2(fd, 1);
        libsh_init();
        int rc = debug_shell_stdio_loop_cmds("echo one;;echo two");
        fflush(stdout);
        return rc == 0 ? 0 : 3;
    });
    EXPECT_EQ(child_exit_code(st), 0);
    char buf[256];
    ssize_t n = pread(fd, buf, sizeof(buf), 0);
    close(fd);
    unlink(path);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, (size_t)n), std::string("one\r\n\0two\r\n\0", 12));
}

/* Without a command list the terminal prints the hint, runs the lines of
 * standard input and, without an idle procedure, ends at its end. */
TEST(DbgshStdio, StandardInputLinesUntilItsEnd)
{
    char path[] = "/tmp/dbgsh_outXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    int st = fork_child([fd] {
        int p[2];
        if (pipe(p) != 0)
            return 4;
        const char in[] = "echo one\r\n\nquit\n";
        if (write(p[1], in, sizeof(in) - 1) != (ssize_t)sizeof(in) - 1)
            return 5;
        close(p[1]);
        dup2(p[0], 0);
        dup2(fd, 1);
        libsh_init();
        return debug_shell_stdio_loop() == 0 ? 0 : 6;
    });
    EXPECT_EQ(child_exit_code(st), 0);
    char buf[256];
    ssize_t n = pread(fd, buf, sizeof(buf), 0);
    close(fd);
    unlink(path);
    ASSERT_GT(n, 0);
    std::string want = "\nType `help` to learn how to use prompt\n";
    want += std::string("one\r\n\0", 6) + std::string("\0\0", 2);
    EXPECT_EQ(std::string(buf, (size_t)n), want);
}

} // namespace
