/* rand.cpp - xorshift64, rand()-composed values and random texts. */
#include "libpal/hash/rand.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "libpal/string/str_safe.h"

/* One word of state; relaxed loads and stores keep the single-thread
 * sequence exact and make concurrent use merely lossy, not undefined. */
static std::atomic<uint64_t> rand_state{0};

static const char rand_digits[] = "0123456789";
static const char rand_lower[] = "abcdefghijklmnopqrstuvwxyz";
static const char rand_upper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

void rand_seed(uint64_t seed)
{
    rand_state.store(seed - 1, std::memory_order_relaxed);
}

uint64_t rand_next(void)
{
    uint64_t x = rand_state.load(std::memory_order_relaxed);
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    rand_state.store(x, std::memory_order_relaxed);
    return x;
}

uint64_t rand_u64(void)
{
    return rand_next();
}

uint32_t rand_u32_libc(void)
{
    uint32_t r0 = (uint32_t)rand();
    uint32_t r1 = (uint32_t)rand();
    return (r0 << 16) | (r1 & 0xFFFF);
}

uint64_t rand_u64_libc(void)
{
    uint32_t r0 = (uint32_t)rand();
    uint32_t r1 = (uint32_t)rand();
    uint32_t r2 = (uint32_t)rand();
    uint32_t r3 = (uint32_t)rand();
    uint64_t hi = (r0 << 16) | (r1 & 0xFFFF);
    uint64_t lo = (r2 << 16) | (r3 & 0xFFFF);
    return (hi << 32) | lo;
}

uint32_t rand_range(uint32_t lo, uint32_t hi)
{
    if (lo >= hi)
        return lo;
    uint32_t span = hi - lo;
    /* Reject the top partial cycle so every value of the span is equally
     * likely: limit is the largest multiple of span that fits in 2^32. */
    uint64_t limit = (0x100000000ull / span) * span;
    uint32_t v;
    do {
        v = rand_u32_libc();
    } while (v >= limit);
    return lo + v % span;
}

/* Fills buf[0..size-2] from alphabet and ends it with NUL. */
static void rand_fill_text(char *buf, size_t size, const char *alphabet, size_t alen)
{
    for (size_t i = 0; i + 1 < size; i++)
        buf[i] = alphabet[(uint32_t)rand_next() % alen];
    buf[size - 1] = '\0';
}

char *str_random(char *buf, size_t size)
{
    static const char alphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    if (!buf || size < 2)
        return buf;
    rand_fill_text(buf, size, alphabet, sizeof alphabet - 1);
    return buf;
}

char *str_random_class(char *buf, size_t size, const char *extra, uint32_t flags)
{
    if (!buf || size < 2)
        return buf;
    if (extra && !*extra)
        extra = NULL;

    char alphabet[255];
    alphabet[0] = '\0';
    uint32_t want = flags & (RAND_CLASS_DIGIT | RAND_CLASS_LOWER | RAND_CLASS_UPPER);
    if (extra) {
        str_safecat_trunc(alphabet, sizeof alphabet, extra);
        want |= RAND_CLASS_EXTRA;
    }
    if (want & RAND_CLASS_DIGIT)
        str_safecat_trunc(alphabet, sizeof alphabet, rand_digits);
    if (want & RAND_CLASS_LOWER)
        str_safecat_trunc(alphabet, sizeof alphabet, rand_lower);
    if (want & RAND_CLASS_UPPER)
        str_safecat_trunc(alphabet, sizeof alphabet, rand_upper);
    /* A class whose characters were cut off the alphabet cannot be asked for. */
    if ((want & RAND_CLASS_DIGIT) && !strpbrk(alphabet, rand_digits))
        want &= ~RAND_CLASS_DIGIT;
    if ((want & RAND_CLASS_LOWER) && !strpbrk(alphabet, rand_lower))
        want &= ~RAND_CLASS_LOWER;
    if ((want & RAND_CLASS_UPPER) && !strpbrk(alphabet, rand_upper))
        want &= ~RAND_CLASS_UPPER;
    size_t alen = strlen(alphabet);
    if (alen == 0) {
        buf[0] = '\0';
        return buf;
    }

    /* Redraw until every requested class shows up. A text too short to
     * hold one character of each class is drawn once. */
    unsigned nclasses = __builtin_popcount(want);
    for (;;) {
        rand_fill_text(buf, size, alphabet, alen);
        if (size - 1 < nclasses)
            break;
        uint32_t have = 0;
        if ((want & RAND_CLASS_DIGIT) && strpbrk(buf, rand_digits))
            have |= RAND_CLASS_DIGIT;
        if ((want & RAND_CLASS_LOWER) && strpbrk(buf, rand_lower))
            have |= RAND_CLASS_LOWER;
        if ((want & RAND_CLASS_UPPER) && strpbrk(buf, rand_upper))
            have |= RAND_CLASS_UPPER;
        if (extra && strpbrk(buf, extra))
            have |= RAND_CLASS_EXTRA;
        if (have == want)
            break;
    }
    return buf;
}
