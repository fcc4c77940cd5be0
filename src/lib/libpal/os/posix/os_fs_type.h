/* os_fs_type.h - names of file-system types.
 *
 * The magic number that statfs reports for a file system, turned into a
 * short upper-case name ("EXT4", "TMPFS", ...). */
#ifndef LIBPAL_OS_POSIX_OS_FS_TYPE_H
#define LIBPAL_OS_POSIX_OS_FS_TYPE_H

#include <stdint.h>

/* The name of the file-system type with this magic (a static text). An
 * unknown magic logs "unkown fs_type=0x%x\n" at the verb level and gives
 * "UNKOWN". */
const char *os_fs_type(uint32_t magic);

#endif
