/* rand.h - pseudo-random numbers and random texts.
 *
 * A process-wide xorshift64 generator (seeded by the platform start-up with
 * the current time) fills memory and makes random texts; a second family
 * composes wider values from the C library's rand. Neither is meant for
 * cryptographic randomness.
 */
#ifndef LIBPAL_HASH_RAND_H
#define LIBPAL_HASH_RAND_H

#include <stddef.h>
#include <stdint.h>

/* Class flags of str_random_class. */
#define RAND_CLASS_DIGIT 1
#define RAND_CLASS_LOWER 2
#define RAND_CLASS_UPPER 4
#define RAND_CLASS_EXTRA 8

/* Sets the generator's state to seed - 1 (so seed 1 gives a generator that
 * returns 0 forever). */
void rand_seed(uint64_t seed);

/* One xorshift64 step (13, 7, 17); returns the new state. Threads share
 * the state without a lock: concurrent callers may draw the same value. */
uint64_t rand_next(void);

/* rand_next(). */
uint64_t rand_u64(void);

/* 32 bits from two rand() calls: (r0 << 16) | (r1 & 0xFFFF). */
uint32_t rand_u32_libc(void);

/* 64 bits from four rand() calls, the first two giving the high word. */
uint64_t rand_u64_libc(void);

/* A value drawn uniformly from [lo, hi) with rand_u32_libc. Needs lo < hi;
 * gives lo otherwise. */
uint32_t rand_range(uint32_t lo, uint32_t hi);

/* size - 1 random characters of [0-9a-zA-Z] and a NUL; nothing is written
 * for a size below 2. Returns buf. */
char *str_random(char *buf, size_t size);

/* size - 1 random characters drawn from the classes in flags (digits,
 * lower-case, upper-case letters) plus the characters of extra (when not
 * NULL or empty), each chosen class present at least once, and a NUL.
 * Nothing is written for a size below 2; an empty alphabet gives an empty
 * text. Returns buf. */
char *str_random_class(char *buf, size_t size, const char *extra, uint32_t flags);

#endif
