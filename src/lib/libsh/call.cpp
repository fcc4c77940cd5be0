/* call.cpp -- the built-in "show" texts and "call" functions. */
#include "libsh/call.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "liblog/liblog.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_host.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_opt.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/conv_num.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe2.h"
#include "libpal/tframe/app.h"
#include "libsh/sh_cmd.h"

// Two static tables bind names to functions: those in g_rvars return a text that the caller frees,
// those in g_fvars act when called. libsh_call_init hands the entries to the shell's managers, so
// it has to run before show and call can find these names. The call functions close the session's
// reply through end_reply before they exit or raise a signal, since nothing after that point is
// sure to run. Two of them go through run_on_thread to act on a thread other than the session's.
#define TAG "mish"

/* Stack the "stack_over" thread leaves unused. */
#define STACK_OVER_SPARE 40960

/* ---- show ---------------------------------------------------------------- */

char *libsh_info_get(void)
{
    // q is reused for several values, so each quoted text has to be printed before the next
    // str_squote_if call.
    char q[512], span[64];
    str_buf *b = str_buf_new();
    int64_t now = os_get_ms();
    // Seconds since the start. The comparison keeps the unsigned subtraction from wrapping when
    // the clock is behind start_ms: 1000 and 3500 give 2.5, the reverse gives 0.
    double up = now > 0 && (uint64_t)now >= g_app.start_ms ? (double)((uint64_t)now - g_app.start_ms) / 1000.0 : 0;

    if (b == NULL)
        return NULL;
    str_buf_printf(b, "ver=%s\n", g_app.app_ver ? g_app.app_ver : "");
    str_buf_printf(b, "ver_date=%s\n", str_squote_if(g_app.app_ver_date, q, sizeof(q)));
    // The value printed as start_time is a length of time, not a date.
    str_time_span(span, sizeof(span), up);
    str_buf_printf(b, "start_time=%s\n", str_squote_if(span, q, sizeof(q)));
    str_buf_printf(b, "is_root=%d\n", geteuid() == 0 ? 1 : 0);
    str_buf_printf(b, "log_level=%s\n", log_level_2_str(log2_get_ctx(NULL)->level));
    str_buf_printf(b, "zlx_pipe_name=%s\n", str_squote_if("", q, sizeof(q)));
    str_buf_printf(b, "cpu_endian=%s\n", "little");
    str_buf_printf(b, "os_info=%s\n", str_squote_if(os_info_cstr(), q, sizeof(q)));
    str_buf_printf(b, "hw_info=%s\n", os_mac_id_str());
    str_time_span(span, sizeof(span), (double)os_uptime_ms() / 1000.0);
    str_buf_printf(b, "os_start_time=%s\n", str_squote_if(span, q, sizeof(q)));
    return str_buf_detach0(b);
}

static char *memory_get(void)
{
    return os_malloc_show();
}

static char *llog_get(void)
{
    const char *text = log2_get_llog(NULL);
    // Copied because cmd_show frees the text it gets, while the log keeps its own.
    return os_strdup(text ? text : "");
}

static char *dvar_get(void)
{
    return dvar_mgr_dump(libsh_dvar_mgr());
}

static rvar g_rvars[] = {
    {"info", "View program running global info", libsh_info_get},
    {"memory", "View program memory stats", memory_get},
    {"llog", "show last log", llog_get},
    {"dvar", "View program Dynamic variable", dvar_get},
};

/* ---- call ---------------------------------------------------------------- */

/* Ends the calling session's reply, when there is a session. */
static void end_reply(void *ctx)
{
    dbgsh_ctx *s = (dbgsh_ctx *)ctx;
    if (s && s->end)
        s->end(s->out);
}

/* Ending the process is this command's purpose: exit(0) after the reply,
 * from the session's thread. */
static int call_kill(void *ctx, int argc, char **argv)
{
    log_warn(TAG, "user req exit!!\n");
    end_reply(ctx);
    // exit runs the atexit handlers and flushes stdio before the process ends; it does not return.
    exit(0);
}

static int call_null(void *ctx, int argc, char **argv)
{
    log_warn(TAG, "user req null=0 !!\n");
    end_reply(ctx);
    // raise signals the calling thread, so the session's own thread takes it. The return is
    // reached only when a handler comes back or the signal is ignored.
    raise(SIGSEGV);
    return 0;
}

static int32_t panic_thread(void *arg)
{
    log_dbg(TAG, "==>\n");
    raise(SIGSEGV);
    return 0;
}

/* Runs fn on a new thread called name and waits for its end. 0. */
static int run_on_thread(const char *name, os_thread_func fn)
{
    // A thread that could not be created is passed over, and the result is still 0.
    os_thread *t = os_thread_init(name, fn, NULL, 0);

    if (t)
        os_thread_exit(t);
    return 0;
}

static int call_thread_except(void *ctx, int argc, char **argv)
{
    log_warn(TAG, "test thread_panic\n");
    // Done before the thread starts, as its signal can end the process while this thread is still
    // waiting.
    end_reply(ctx);
    return run_on_thread("panic_thread", panic_thread);
}

/* Uses all but STACK_OVER_SPARE bytes of the thread's default stack. */
static int32_t stack_over_thread(void *arg)
{
    uint32_t stack = (uint32_t)os_getenv_int("KR_THREAD_STACK_SIZE");
    uint32_t n;

    if (stack == 0)
        stack = OS_THREAD_STACK_DEFAULT;
    // Above 81920 bytes the spare part is left free: 131072 gives 90112. A smaller stack is used
    // by half, which keeps the unsigned subtraction from wrapping: 65536 gives 32768.
    n = stack > 2 * STACK_OVER_SPARE ? stack - STACK_OVER_SPARE : stack / 2;
    log_dbg(TAG, "stack_size=%d n_size=%d\n", (int)stack, (int)n);
    // volatile makes the compiler keep writes whose values are never read.
    volatile char *p = (volatile char *)__builtin_alloca(n);
    // One write every 4096 bytes touches each page of that size without filling them all; the last
    // byte is written separately because the steps can miss it.
    for (uint32_t i = 0; i < n; i += 4096)
        p[i] = (char)i;
    p[n - 1] = 0;
    log_dbg(TAG, "<==\n");
    return 0;
}

static int call_stack_over(void *ctx, int argc, char **argv)
{
    log_warn(TAG, "stack_over pass!\n");
    end_reply(ctx);
    return run_on_thread("stack_over", stack_over_thread);
}

static int call_tlog(void *ctx, int argc, char **argv)
{
    log_verb(TAG, "log_verb\n");
    log_dbg(TAG, "log_debug\n");
    log_info(TAG, "log_info\n");
    log_noti(TAG, "log_notice\n");
    log_warn(TAG, "log_warn\n");
    log_err(TAG, "log_error\n");
    LOG2(LOG2_CRIT | LOG2_F_NOEXIT, TAG, "log_crit2\n");
    end_reply(ctx);
    return 0;
}

// The four entries with FVAR_F_DEBUG face the permission check in cmd_call. tlog leaves flags at
// zero and passes it.
static fvar g_fvars[] = {
    {"kill", "Execute exit() to exit the process", call_kill, FVAR_F_DEBUG},
    {"null", "null memory access exception", call_null, FVAR_F_DEBUG},
    {"thread_except", "Thread exception handling test", call_thread_except, FVAR_F_DEBUG},
    {"stack_over", "Test thread stack exceeded limit", call_stack_over, FVAR_F_DEBUG},
    {"tlog", "Test All log level output", call_tlog},
};

int libsh_call_init(void)
{
    // The loop variable is a reference so that the address points into the static table; a copy
    // would be gone after its step.
    for (auto &d : g_rvars)
        libsh_rvar_add(&d);
    for (auto &d : g_fvars)
        libsh_fvar_add(&d);
    return 0;
}
