/* hex_bytes.h -- test helper: bytes written by hand as hexadecimal pairs
 * with quoted text between them.
 *
 *   hx("84 00 00 0b 0001 's' 00")   -> 84 00 00 0b 00 01 73 00
 *
 * Two hex digits make one byte; 'text' stands for its characters; every
 * other character (blanks, '|') only separates.
 */
#ifndef TESTS_COMMON_HEX_BYTES_H
#define TESTS_COMMON_HEX_BYTES_H

#include <ctype.h>
#include <stdint.h>

#include <string>
#include <vector>

inline std::vector<uint8_t> hx(const std::string &s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '\'') {
            size_t j = s.find('\'', i + 1);
            out.insert(out.end(), s.begin() + (long)i + 1, s.begin() + (long)j);
            i = j + 1;
        } else if (isxdigit((unsigned char)s[i])) {
            out.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
            i += 2;
        } else {
            i++;
        }
    }
    return out;
}

#endif
