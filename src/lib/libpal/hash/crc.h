/*
 * crc.h - table-driven cyclic redundancy checks.
 *
 * Every CRC here takes the data, its length and an initial value, and
 * returns the register after the data. Passing a previous result as the
 * initial value continues the computation, so a CRC may be computed
 * piecewise over several buffers. A zero length returns the initial value.
 *
 * Check values over the nine bytes "123456789" from init 0: CRC-8 0xF4,
 * CRC-16 0xE8FE, CRC-32 0xCBF43926, CRC-64 0xE9C6D914C4B8D9CA.
 */
#ifndef LIBPAL_HASH_CRC_H
#define LIBPAL_HASH_CRC_H

#include <stddef.h>
#include <stdint.h>

/*
 * CRC-8/SMBUS from init 0 (polynomial 0x07, not reflected, no final XOR);
 * the check byte of every zlx packet. A NULL data pointer logs an
 * assertion and gives 0.
 */
uint8_t hash_crc8(const void *data, size_t len, uint8_t init);

/*
 * CRC-16/UMTS (polynomial 0x8005, not reflected, no final XOR) computed on
 * a byte-swapped register: `init` is taken, and the result returned, with
 * its two bytes swapped. From init 0 the nine bytes "123456789" give
 * 0xE8FE (CRC-16/UMTS's 0xFEE8, swapped).
 */
uint16_t hash_crc16(const void *data, size_t len, uint16_t init);

/*
 * CRC-32/ISO-HDLC (zlib's crc32). `init` is 0 or a previous result: it is
 * inverted before use and the result is inverted again.
 */
uint32_t hash_crc32(const void *data, size_t len, uint32_t init);

/*
 * CRC-64/REDIS from init 0 (reflected polynomial 0xAD93D23594C935A9, no
 * final XOR); the checksum of a loaded rule set.
 */
uint64_t hash_crc64(const void *data, size_t len, uint64_t init);

/*
 * CRC-32 from init 0 as lower-case hex without leading zeros ("%x"). The
 * text lives in a 9-byte buffer of the calling thread, overwritten by the
 * thread's next call.
 */
const char *hash_crc32_str(const void *data, size_t len);

#endif
