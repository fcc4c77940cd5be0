/* loadavg.h -- the machine's load averages for the load runs to print
 * beside their figures, which depend on what else runs. */
#ifndef BENCH_COMMON_LOADAVG_H
#define BENCH_COMMON_LOADAVG_H

#include <stdio.h>

#include <string>

/* The 1, 5 and 15 minute load averages as /proc/loadavg gives them
 * ("1.23 2.36 4.10"); empty when it cannot be read. */
static inline std::string bench_loadavg(void)
{
    char buf[128] = "";
    FILE *f = fopen("/proc/loadavg", "r");
    if (f) {
        if (!fgets(buf, sizeof(buf), f))
            buf[0] = '\0';
        fclose(f);
    }
    std::string s(buf);
    size_t sp = s.find(' ');
    sp = sp == std::string::npos ? sp : s.find(' ', sp + 1);
    sp = sp == std::string::npos ? sp : s.find(' ', sp + 1);
    return s.substr(0, sp);
}

#endif
