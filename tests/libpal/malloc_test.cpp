#include <gtest/gtest.h>
#include "libpal/env/malloc.h"
TEST(malloc_basic, counts) {
    os_malloc_stat a, b;
    os_malloc_stat_get(&a);
    void *p = os_malloc(100);
    ASSERT_NE(p, nullptr);
    os_malloc_stat_get(&b);
    EXPECT_EQ(b.malloc_count, a.malloc_count + 1);
    os_free(p);
}
