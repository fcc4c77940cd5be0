/*
 * crc.h - table-driven cyclic redundancy checks.
 *
 * Every CRC here takes the data, its length and an initial value, and
 * returns the register after the data. Passing a previous result as the
 * initial value continues the computation, so a CRC may be computed
 * piecewise over several buffers.
 */
#ifndef LIBPAL_HASH_CRC_H
#define LIBPAL_HASH_CRC_H

#include <stddef.h>
#include <stdint.h>

/*
 * CRC-16/UMTS (polynomial 0x8005, not reflected, no final XOR) computed on
 * a byte-swapped register: `init` is taken, and the result returned, with
 * its two bytes swapped. From init 0 the nine bytes "123456789" give
 * 0xE8FE (CRC-16/UMTS's 0xFEE8, swapped). A zero length returns init.
 */
uint16_t hash_crc16(const void *data, size_t len, uint16_t init);

#endif
