#include <gtest/gtest.h>

#include <string.h>

#include "libpal/hash/crc.h"

/* Check values of the published algorithm, the swapped initial value and
 * piecewise continuation. */
TEST(crc_crc16, check_values)
{
    const char *s = "123456789";
    EXPECT_EQ(hash_crc16(s, 9, 0), 0xE8FE);
    EXPECT_EQ(hash_crc16(s, 9, 0x1234), 0x026D);
    EXPECT_EQ(hash_crc16(s, 0, 0), 0);
    EXPECT_EQ(hash_crc16(s, 0, 0xBEEF), 0xBEEF);
    for (size_t cut = 0; cut <= 9; cut++) {
        uint16_t a = hash_crc16(s, cut, 0);
        EXPECT_EQ(hash_crc16(s + cut, 9 - cut, a), 0xE8FE) << cut;
    }
}
