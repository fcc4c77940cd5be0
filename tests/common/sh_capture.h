/* sh_capture.h -- test helper: a shell session whose output slots append
 * to a string; the end slot appends the marker "<END>". By default it is a
 * terminal session; a network or web session (and its peer) may be asked
 * for.
 *
 *   sh_capture s;
 *   int rc = s.run("show nosuch");
 *   EXPECT_EQ(s.text, "error: The show variable 'nosuch' does not exist\n<END>");
 *   sh_capture remote(NET_MODE, 0); // a network session from another host
 */
#ifndef TESTS_COMMON_SH_CAPTURE_H
#define TESTS_COMMON_SH_CAPTURE_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <optional>
#include <string>

#include "libdbg/shell.h"
#include "libsh/alias.h"
#include "libsh/libsh.h"

/* The shared value of alias name, or none. */
inline std::optional<std::string> alias_value(const char *name)
{
    char v[4096];
    if (!alias_get(name, v, sizeof(v)))
        return std::nullopt;
    return std::string(v);
}

class sh_capture {
public:
    std::string text;
    dbgsh_ctx ctx;

    explicit sh_capture(uint32_t mode = STDIO_MODE, uint32_t peer_local = 0)
    {
        memset(&ctx, 0, sizeof(ctx));
        ctx.mode = mode;
        ctx.peer_local = peer_local;
        ctx.out = &text;
        ctx.printf = &sh_capture::cap_printf;
        ctx.write = &sh_capture::cap_write;
        ctx.end = &sh_capture::cap_end;
    }
    ~sh_capture() { libsh_session_end(&ctx); }
    sh_capture(const sh_capture &) = delete;
    sh_capture &operator=(const sh_capture &) = delete;

    /* Clears the captured text and runs one line; exec_commands' result. */
    int run(const std::string &line)
    {
        text.clear();
        return exec_commands(&ctx, line.c_str());
    }

    static int cap_printf(void *out, const char *fmt, ...)
    {
        char *s = NULL;
        va_list ap;
        va_start(ap, fmt);
        int n = vasprintf(&s, fmt, ap);
        va_end(ap);
        if (n >= 0)
            static_cast<std::string *>(out)->append(s, (size_t)n);
        free(s);
        return n;
    }
    static int cap_write(void *out, const char *t, int len)
    {
        size_t n = len < 0 ? strlen(t) : (size_t)len;
        static_cast<std::string *>(out)->append(t, n);
        return (int)n;
    }
    static int cap_end(void *out)
    {
        static_cast<std::string *>(out)->append("<END>");
        return 0;
    }
};

#endif
