/* shell_line -- fuzz target: command lines run by the command shell.
 *
 * The input up to its first NUL is cut into lines at '\n', and each line
 * runs in a session whose output is only counted. Lines naming the test
 * functions that end the process or read files ("kill", "null",
 * "thread_except", "stack_over", "source") are skipped: everything else,
 * aliases, assignments, quoting, echo escapes, help and settings, runs.
 * The shell starts afresh for every input.
 */
// fuzz-deps: libsh
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "liblog/log2.h"
#include "libsh/libsh.h"

static volatile size_t sink;

static int out_printf(void *out, const char *fmt, ...)
{
    sink = sink + strlen(fmt);
    return 0;
}

static int out_write(void *out, const char *text, int len)
{
    sink = sink + (size_t)len;
    return len;
}

static int out_end(void *out)
{
    sink = sink + 1;
    return 0;
}

static bool risky(const std::string &line)
{
    static const char *const words[] = {"kill", "null", "thread_except", "stack_over", "source"};
    for (const char *w : words)
        if (line.find(w) != std::string::npos)
            return true;
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, 0, 0);
        return true;
    }();
    std::string text((const char *)data, strnlen((const char *)data, size));
    dbgsh_ctx ctx{};
    size_t pos = 0;

    (void)quiet;
    ctx.printf = out_printf;
    ctx.write = out_write;
    ctx.end = out_end;
    libsh_init();
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (!risky(line))
            exec_commands(&ctx, line.c_str());
        pos = nl + 1;
    }
    libsh_exit();
    return 0;
}
