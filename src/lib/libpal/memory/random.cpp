/* random.cpp - random fill of memory from the library's generators. */
#include "libpal/memory/random.h"

#include <stdlib.h>
#include <string.h>

#include "libpal/env/os_time.h"
#include "libpal/hash/rand.h"
#include "libpal/os/os_exe.h"

/* Fills buf from next(), 8 bytes a value, the tail from one more value. */
static int64_t fill(void *buf, size_t len, uint64_t (*next)(void))
{
    if (len == 0)
        return 0;
    if (!OS_ASSERT("pal", buf))
        return -1;
    uint8_t *p = (uint8_t *)buf;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t v = next();
        memcpy(p + i, &v, 8);
    }
    if (i < len) {
        uint64_t v = next();
        memcpy(p + i, &v, len - i);
    }
    return (int64_t)len;
}

int64_t memory_random(void *buf, size_t len)
{
    return fill(buf, len, rand_next);
}

int64_t memory_random_seed(void *buf, size_t len)
{
    srand((unsigned)os_get_ms());
    return fill(buf, len, rand_u64_libc);
}
