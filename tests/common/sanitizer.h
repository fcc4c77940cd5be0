/* sanitizer.h -- test helper: tells a test whether it runs in the
 * ThreadSanitizer build, for the few tests that cannot run there (they are
 * skipped with the reason) or must pace themselves to its slower threads,
 * and whether it runs in the AddressSanitizer build, whose unoptimised
 * daemon answers more slowly too.
 */
#ifndef TESTS_COMMON_SANITIZER_H
#define TESTS_COMMON_SANITIZER_H

#if defined(__SANITIZE_THREAD__)
#define ZLX_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZLX_TEST_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ZLX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZLX_TEST_ASAN 1
#endif
#endif

/* true in the ThreadSanitizer build */
#ifdef ZLX_TEST_TSAN
constexpr bool under_tsan = true;
#else
constexpr bool under_tsan = false;
#endif

/* true in the AddressSanitizer build */
#ifdef ZLX_TEST_ASAN
constexpr bool under_asan = true;
#else
constexpr bool under_asan = false;
#endif

#endif
