/* random.h - filling memory with pseudo-random bytes. */
#ifndef LIBPAL_MEMORY_RANDOM_H
#define LIBPAL_MEMORY_RANDOM_H

#include <stddef.h>
#include <stdint.h>

/* Fills buf with bytes of the process-wide xorshift generator, 8 at a
 * time. Returns len, or -1 (with an assertion line) for a NULL buf. */
int64_t memory_random(void *buf, size_t len);

/* Seeds the C library's generator with the current time in milliseconds,
 * then fills buf from 64-bit values composed of rand(). Returns len, or -1
 * for a NULL buf. The C library's generator is shared by every thread. */
int64_t memory_random_seed(void *buf, size_t len);

#endif
