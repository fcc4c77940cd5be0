/* text_lines.h -- test helper: the lines of a text, without their line
 * feeds (a last line without one counts too). */
#ifndef TESTS_COMMON_TEXT_LINES_H
#define TESTS_COMMON_TEXT_LINES_H

#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

#endif
