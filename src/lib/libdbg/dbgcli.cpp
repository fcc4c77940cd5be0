/* dbgcli.cpp -- the network debug shell client: list and interactive
 * modes (which connect again when the server has ended a session that
 * waited too long for the operator), the one-command form and the
 * connection to the server. */
#include "libdbg/dbgcli.h"

#include <stdio.h>
#include <string.h>

#include "libdbg/shell.h"
#include "liblog/log2.h"
#include "libnet/libnet.h"
#include "libnet/sock_cli.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_tool.h"
#include "libpal/tframe/app.h"
#include "libsh/libsh.h"

#define TAG "dbg"

/* Connects net to ip:port; 0, or -1 after the error line. */
static int dbgcli_open(net_t *net, const char *ip, uint32_t port)
{
    sock_connect_opts opts;
    verr_info err;

    memset(&opts, 0, sizeof(opts));
    memset(&err, 0, sizeof(err));
    opts.timeout = DBGCLI_CONNECT_TIMEOUT_MS;
    opts.buf_size = DBGCLI_SOCK_BUF_SIZE;
    memset(net, 0, sizeof(*net));
    net->type = NET_TYPE_TCP;
    net->u.sock = sock_tcp_connect(ip, port, &opts, &err);
    if (!net->u.sock) {
        log_err(TAG, "sock_connect %s:%u error: %s\n", ip, (unsigned)port, err.text);
        return -1;
    }
    return 0;
}

/* Reads one NUL-ended reply within timeout_ms: as net_read_str. */
static int dbgcli_read_reply(net_t *net, char *buf, size_t size, uint32_t timeout_ms)
{
    net->timeout = timeout_ms;
    return net_read_str(net, buf, size);
}

static void dbgcli_print(debug_shell_client_opts *opts, char *reply)
{
    size_t n = strlen(reply);
    if (n > 0 && reply[n - 1] == '\n')
        reply[n - 1] = '\0';
    if (opts->puts)
        opts->puts(reply);
    else
        puts(reply);
    fflush(stdout);
}

/* The next line into buf: 1 with a line, 0 when the input is done. */
static int dbgcli_next_line(debug_shell_client_opts *opts, int interactive, int *idx, char *buf)
{
    buf[0] = '\0';
    if (!interactive) {
        /* Empty fields of the list are skipped, as the terminal shell does. */
        do {
            if (!str_kv_split_imp(opts->commands, ";", (*idx)++, buf, DBGCLI_LINE_SIZE))
                return 0;
            str_trim(buf);
        } while (!buf[0]);
        return 1;
    }
    if (opts->use_libsh_readline) {
        libsh_readline(opts->prompt, buf, DBGCLI_LINE_SIZE);
        return !(buf[0] == '\0' && ledit_input_ended());
    }
    if (opts->gets)
        return opts->gets(buf, DBGCLI_LINE_SIZE) != NULL;
    printf("%s", opts->prompt ? opts->prompt : "");
    fflush(stdout);
    if (!fgets(buf, DBGCLI_LINE_SIZE, stdin))
        return 0; /* the end of input ends the client */
    return 1;
}

/* Interactive: true when the connection is not as an exchange left it
 * (every reply taken), i.e. the server has closed it while the operator
 * was typing: the server ends sessions that wait too long for a command. */
static bool dbgcli_server_gone(net_t *net)
{
    return os_sock_wait(net->u.sock, OS_SOCK_WAIT_READ, 0) != 0;
}

/* Sends line and prints its replies; 0 to go on, -1 to end the client. */
static int dbgcli_exchange(net_t *net, debug_shell_client_opts *opts, const char *line,
                           char *reply)
{
    net->timeout = DBGCLI_REPLY_TIMEOUT_MS;
    if (net_write(net, line, strlen(line) + 1) != (int64_t)strlen(line) + 1) {
        log_err(TAG, "error: execution command failed\n");
        return -1;
    }
    opts->state = DBGCLI_WAIT;
    int n = dbgcli_read_reply(net, reply, DBGCLI_LINE_SIZE, DBGCLI_REPLY_TIMEOUT_MS);
    log_verb(TAG, "ret=%d\n", n);
    if (n < 0) {
        log_dbg(TAG, "error: read command returns error\n");
        return -1;
    }
    if (n == 0) {
        log_err(TAG, "error: read command returns timeout\n");
        return 0;
    }
    dbgcli_print(opts, reply);
    /* A line of several commands gets one reply each: take those that
     * follow at once, so the next line's reply is its own. */
    while ((n = dbgcli_read_reply(net, reply, DBGCLI_LINE_SIZE, DBGCLI_MORE_TIMEOUT_MS)) > 0) {
        if (reply[0])
            dbgcli_print(opts, reply);
    }
    return n < 0 ? -1 : 0;
}

int debug_shell_connet_exec_cmd(const char *ip, uint32_t port, debug_shell_client_opts *opts)
{
    char line[DBGCLI_LINE_SIZE];
    char reply[DBGCLI_LINE_SIZE];
    net_t net;
    int idx = 0;

    if (!opts || !ip)
        return -1;
    opts->state = DBGCLI_IDLE;
    log_verb(TAG, "ip=%s port=%d cmd=[%s]\n", ip, (int)port,
             opts->commands ? opts->commands : "");
    if (dbgcli_open(&net, ip, port) != 0)
        return -1;
    int interactive = opts->commands == NULL || strcmp(opts->commands, "sh") == 0;
    for (;;) {
        opts->state = DBGCLI_INPUT;
        if (!dbgcli_next_line(opts, interactive, &idx, line))
            break;
        str_trim(line);
        if (strcmp(line, "quit") == 0 || strcmp(line, "q") == 0)
            break;
        if (interactive && dbgcli_server_gone(&net)) {
            log_dbg(TAG, "the server ended the session, connecting again\n");
            net_close(&net);
            if (dbgcli_open(&net, ip, port) != 0)
                break;
        }
        if (dbgcli_exchange(&net, opts, line, reply) != 0)
            break;
    }
    opts->state = DBGCLI_IDLE;
    net_close(&net);
    return 0;
}

int debug_shell_connect_prompt(const char *ip, uint32_t port, const char *commands)
{
    char prompt[128];
    debug_shell_client_opts opts = {};

    snprintf(prompt, sizeof(prompt), "%s>", g_app.app_name ? g_app.app_name : "");
    opts.prompt = prompt;
    opts.commands = commands;
    opts.use_libsh_readline = 1;
    return debug_shell_connet_exec_cmd(ip, port, &opts);
}

int debug_shell_connet_exec2_cmd(const char *ip, uint32_t port, debug_shell_exec2_args *args)
{
    net_t net;
    int n;

    if (!ip || !args || !args->cmd || !args->reply || args->reply_size == 0)
        return -1;
    if (dbgcli_open(&net, ip, port) != 0)
        return -1;
    log_verb(TAG, "cmd=[%s]\n", args->cmd);
    net.timeout = DBGCLI_CONNECT_TIMEOUT_MS;
    int64_t sent = net_write(&net, args->cmd, strlen(args->cmd) + 1);
    if (sent != (int64_t)strlen(args->cmd) + 1) {
        log_err(TAG, "error: execution command failed\n");
        net_close(&net);
        return sent < 0 ? (int)sent : -1;
    }
    n = dbgcli_read_reply(&net, args->reply, args->reply_size,
                          args->timeout_ms ? args->timeout_ms : DBGCLI_EXEC2_TIMEOUT_MS);
    log_verb(TAG, "ret=%d\n", n);
    if (n < 0) {
        log_err(TAG, "error: read command returns timeout\n");
        net_close(&net);
        return n;
    }
    net_close(&net);
    return n == 0 ? 0 : (int)strlen(args->reply);
}
