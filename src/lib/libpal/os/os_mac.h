/* os_mac.h -- hardware addresses of the machine's network interfaces.
 */
#ifndef LIBPAL_OS_OS_MAC_H
#define LIBPAL_OS_OS_MAC_H

#include "libpal/basic/cmp2.h"

/* The hardware addresses (six bytes read as a big-endian number) of the
 * interfaces that are up, from the last of the system's interface list
 * (the first 16 entries) to the first; addresses of 0xFFFFFF or below
 * (all zero, loopback) are left out. A new array (free it with
 * array_u64_free), possibly empty; NULL when the list cannot be read or
 * is empty. Each step is logged at verb. */
array_u64 *os_mac_get_all(void);

#endif
