/* shell.cpp -- shell sessions over net handles: the output slots of the
 * terminal, network and named-pipe modes, the session loop, the terminal
 * shell with its idle waits, the named-pipe shell and the prompt. */
#include "libdbg/shell.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/os/os_exe.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_safe2.h"
#include "libpal/string/str_tool.h"
#include "libsh/libsh.h"

#define TAG "dbg"

static char g_prompt[DBGSH_PROMPT_SIZE] = ">";
/* The terminal's command list and the index of its next field; written
 * during start-up, read by the terminal session alone. */
static const char *g_stdio_cmds;
static int g_stdio_cmd_idx;
static dbgsh_idle_fn g_stdio_idle;
/* Set on the terminal's thread when the idle procedure asked to end. */
static int g_stdio_stop;
static os_name_pipe_srv *g_pipe_srv;

/* ---- prompt ---------------------------------------------------------------- */

int debug_shell_init(const debug_shell_param *param)
{
    if (!OS_ASSERT_TXT(TAG, param != NULL, "param!=NULL"))
        return 0;
    /* The strict copy leaves the prompt empty when it does not fit. */
    str_safecopy_imp(g_prompt, sizeof(g_prompt), param->prompt ? param->prompt : ">", 1);
    return 0;
}

const char *debug_shell_prompt(void)
{
    return g_prompt;
}

/* ---- output slots -------------------------------------------------------------- */

int dbgsh_net_write(void *out, const char *text, int len)
{
    (void)len; /* the text goes up to its NUL */
    if (!text)
        return 0;
    char *crlf = str_replace_dup(text, "\n", "\r\n");
    if (!crlf) {
        log_dbg(TAG, "str_relace return failed\n");
        return -1;
    }
    /* No blank is dropped: a command may write one word or one blank at a
     * time (echo), so the blanks at the end of a piece belong to its line. */
    int rc = (int)net_write((net_t *)out, crlf, strlen(crlf));
    os_free(crlf);
    return rc;
}

int dbgsh_vprintf(int (*write)(void *out, const char *text, int len), void *out, const char *fmt,
                  va_list ap)
{
    char buf[DBGSH_PRINTF_SIZE];
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);

    if (n < 0)
        return -1;
    if (n > (int)sizeof(buf) - 1)
        n = (int)sizeof(buf) - 1; /* longer output is cut */
    return write(out, buf, n);
}

int dbgsh_net_printf(void *out, const char *fmt, ...)
{
    va_list ap;

    va_start(ap, fmt);
    int rc = dbgsh_vprintf(dbgsh_net_write, out, fmt, ap);
    va_end(ap);
    return rc;
}

/* Reply ends sent by this thread's session; lets the session loop see
 * whether a line ended any reply. */
static thread_local uint64_t t_net_ends;

int dbgsh_net_end(void *out)
{
    t_net_ends++;
    return (int)net_write_nul((net_t *)out);
}

/* ---- peers --------------------------------------------------------------------- */

int dbgsh_sock_peer_is_loopback(os_socket sock)
{
    os_ipaddr peer;

    os_ipaddr_clear(&peer);
    if (!os_socket_peer(sock, &peer))
        return 0;
    return os_ipaddr_ip_is_loopback(&peer);
}

/* ---- sessions ------------------------------------------------------------------ */

int dbgsh_srv_ctx_init(dbgsh_ctx *ctx, net_t *net, uint32_t mode, void *fd)
{
    uint32_t type;

    switch (mode) {
    case STDIO_MODE: type = NET_TYPE_STDIO; break;
    case NET_MODE: type = NET_TYPE_TCP; break;
    case PIPE_MODE: type = NET_TYPE_NPIPE; break;
    default:
        log_err(TAG, "mode=%d invalid\n", (int)mode);
        return -1;
    }
    if (mode == STDIO_MODE && g_stdio_cmds == NULL) {
        os_msleep(DBGSH_HINT_DELAY_MS);
        printf("\nType `help` to learn how to use prompt\n");
        fflush(stdout);
    }
    memset(net, 0, sizeof(*net));
    net->type = type;
    if (mode == NET_MODE)
        net->u.sock = (os_socket)(uintptr_t)fd;
    else if (mode == PIPE_MODE)
        net->u.npipe = (os_name_pipe_srv *)fd;
    net->timeout = DBGSH_NET_TIMEOUT_MS;
    memset(ctx, 0, sizeof(*ctx));
    ctx->mode = mode;
    if (mode == NET_MODE)
        ctx->peer_local = (uint32_t)dbgsh_sock_peer_is_loopback((os_socket)(uintptr_t)fd);
    ctx->out = net;
    ctx->printf = dbgsh_net_printf;
    ctx->write = dbgsh_net_write;
    ctx->end = dbgsh_net_end;
    return 0;
}

/* The wait hook of the line editor while the terminal waits for input. */
static int stdio_wait_hook(void)
{
    if (g_stdio_idle && g_stdio_idle(0))
        g_stdio_stop = 1;
    return g_stdio_stop;
}

/* After the end of standard input: idles until the idle procedure ends the
 * shell. 0 when it did, -1 without an idle procedure. */
static int stdio_idle_to_stop(void)
{
    log_dbg(TAG, "stdin closed, waiting for the stop\n");
    if (!g_stdio_idle)
        return -1;
    while (!g_stdio_stop) {
        if (g_stdio_idle(1000))
            g_stdio_stop = 1;
    }
    return 0;
}

/* Reads the terminal's next line into line: its length, 0 for nothing to
 * run, -1 when the terminal session ends. */
static int stdio_read_line(char *line)
{
    if (g_stdio_cmds) {
        if (!str_kv_split_imp(g_stdio_cmds, ";", g_stdio_cmd_idx++, line, DBGSH_LINE_SIZE - 1))
            return -1; /* the list is done */
        return (int)strlen(line);
    }
    if (g_stdio_stop)
        return -1;
    int n = libsh_readline(g_prompt, line, DBGSH_LINE_SIZE - 1);
    if (n > 0)
        return n;
    if (g_stdio_stop)
        return -1;
    if (ledit_input_ended()) {
        stdio_idle_to_stop();
        return -1;
    }
    return 0; /* an empty or abandoned line */
}

/* Reads the next line of the session: as the session loop expects. */
static int session_read_line(dbgsh_ctx *ctx, char *line)
{
    if (ctx->mode == STDIO_MODE)
        return stdio_read_line(line);
    int n = net_readline((net_t *)ctx->out, line, DBGSH_LINE_SIZE - 1);
    if (n == 0 && ctx->mode == PIPE_MODE)
        os_msleep(DBGSH_NET_TIMEOUT_MS); /* a pipe reports no input without waiting */
    return n;
}

static int dbgsh_session_loop(dbgsh_ctx *ctx)
{
    char line[DBGSH_LINE_SIZE];

    for (;;) {
        memset(line, 0, sizeof(line));
        int n = session_read_line(ctx, line);
        log_verb(TAG, "ret=%d cmd=[%s]\n", n, line);
        if (n < 0) {
            log_verb(TAG, "gets return failed break\n");
            break;
        }
        if (n == 0)
            continue;
        uint64_t ends = t_net_ends;
        exec_commands(ctx, str_trim(line));
        /* A network peer waits for one reply per line: a line that ran no
         * command (comments, assignments, a split error) gets an empty one. */
        if (ctx->mode == NET_MODE && t_net_ends == ends)
            ctx->end(ctx->out);
        if (ctx->exit_flag) {
            log_verb(TAG, "ctx.exit_flag break\n");
            break;
        }
    }
    net_close((net_t *)ctx->out);
    libsh_session_end(ctx);
    return 0;
}

int dbgsh_srv_imp(dbgsh_ctx *ctx)
{
    static const char *const names[] = {"STDIO_MODE", "NET_MODE", "HTTP_MODE", "PIPE_MODE"};

    if (!ctx || (ctx->mode != STDIO_MODE && ctx->mode != NET_MODE && ctx->mode != PIPE_MODE))
        return -1;
    log_verb(TAG, "%s ==>\n", names[ctx->mode]);
    return dbgsh_session_loop(ctx);
}

/* ---- terminal and pipe shells ---------------------------------------------- */

void debug_shell_set_idle(dbgsh_idle_fn fn)
{
    g_stdio_idle = fn;
}

int debug_shell_stdio_loop(void)
{
    dbgsh_ctx ctx;
    net_t net;
    int rc;

    g_stdio_stop = 0;
    ledit_wait_register(stdio_wait_hook);
    rc = dbgsh_srv_ctx_init(&ctx, &net, STDIO_MODE, NULL);
    if (rc == 0)
        rc = dbgsh_srv_imp(&ctx);
    ledit_wait_register(NULL);
    log_dbg(TAG, "<==\n");
    return rc;
}

int debug_shell_stdio_loop_cmds(const char *cmds)
{
    g_stdio_cmds = cmds;
    g_stdio_cmd_idx = 0;
    return debug_shell_stdio_loop();
}

int debug_shell_pipe_loop(const char *path)
{
    dbgsh_ctx ctx;
    net_t net;

    g_pipe_srv = os_name_pipe_srv_open(path);
    if (!g_pipe_srv) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "os_name_pipe_srv_open [%s] error: ", path);
        return -1;
    }
    log_verb(TAG, "open [%s] ok\n", path);
    if (dbgsh_srv_ctx_init(&ctx, &net, PIPE_MODE, g_pipe_srv) == 0)
        dbgsh_srv_imp(&ctx);
    log_verb(TAG, "<==\n");
    return 0;
}

int debug_shell_pipe_close(void)
{
    if (g_pipe_srv) {
        os_name_pipe_srv_close(g_pipe_srv);
        g_pipe_srv = NULL;
    }
    return 0;
}
