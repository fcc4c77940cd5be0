/* told_counts.h -- test helper: the counts a log tells with a message
 * that begins with its number ("N records lost in ..."): for each place
 * where text stands in log, in order, the number written just before it
 * (0 when there is none).
 *
 *   std::vector<uint64_t> n = told_counts(p.err(), " records lost in the full receive buffer");
 */
#ifndef TESTS_COMMON_TOLD_COUNTS_H
#define TESTS_COMMON_TOLD_COUNTS_H

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

inline std::vector<uint64_t> told_counts(const std::string &log, const std::string &text)
{
    std::vector<uint64_t> n;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        size_t b = at;
        while (b > 0 && isdigit((unsigned char)log[b - 1]))
            b--;
        n.push_back(b < at ? strtoull(log.c_str() + b, NULL, 10) : 0);
    }
    return n;
}

#endif
