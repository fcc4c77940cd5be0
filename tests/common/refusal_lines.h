/* refusal_lines.h -- test helper: the log lines of one refusal message of
 * a listener, which logs it at most once a second and appends
 * " (N refused since the last line)" when it counted others in between.
 *
 *   refusal_lines r = refusal_lines::of(log_capture::entries(), "There are too many");
 *   EXPECT_EQ(r.refused, 40u);  // what the lines account for together
 *   EXPECT_LE(r.lines, 2u);
 */
#ifndef TESTS_COMMON_REFUSAL_LINES_H
#define TESTS_COMMON_REFUSAL_LINES_H

#include <stdlib.h>

#include <string>
#include <vector>

#include "common/log_capture.h"

struct refusal_lines {
    size_t lines = 0;     /* lines holding the text */
    uint64_t refused = 0; /* refusals they account for: N, or 1 without a count */
    bool intact = true;   /* each holds the text whole, then the end of the
                           * line or the count */

    static refusal_lines of(const std::vector<log_capture::entry> &entries, const std::string &text)
    {
        static const std::string mark = " refused since the last line)";
        refusal_lines r;
        for (const auto &e : entries) {
            size_t at = e.line.find(text);
            if (at == std::string::npos)
                continue;
            r.lines++;
            std::string rest = e.line.substr(at + text.size());
            while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
                rest.pop_back();
            if (rest.empty()) {
                r.refused++;
            } else if (rest.rfind(" (", 0) == 0 && rest.size() > mark.size() + 2 &&
                       rest.compare(rest.size() - mark.size(), mark.size(), mark) == 0) {
                r.refused += strtoull(rest.c_str() + 2, NULL, 10);
            } else {
                r.intact = false;
            }
        }
        return r;
    }
};

#endif
