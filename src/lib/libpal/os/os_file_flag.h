/* os_file_flag.h - the file layer's flag sets and their conversions.
 *
 * Three flag sets reach the file layer: the library's file flags
 * (OS_FILE_*, os_file2.h), the library's open flags below (os_file_open_mode),
 * and the Windows-style access and disposition values (os_file_open_ex).
 * These calls turn one set into another, and flag words such as
 * "readonly,direct" into file flags. */
#ifndef LIBPAL_OS_OS_FILE_FLAG_H
#define LIBPAL_OS_OS_FILE_FLAG_H

#include <stdint.h>

/* Open flags: access in the two low bits (3 counts as read only). */
#define OS_O_RDONLY     0x0
#define OS_O_WRONLY     0x1
#define OS_O_RDWR       0x2
#define OS_O_ACCMODE    0x3
#define OS_O_CREAT      0x4
#define OS_O_APPEND     0x8
#define OS_O_TRUNC      0x10
#define OS_O_DIRECT     0x20
#define OS_O_EXCL       0x40
#define OS_O_NOFOLLOW   0x80
#define OS_O_NONBLOCK   0x100
#define OS_O_SYNC       0x200
#define OS_O_DIRECTORY  0x800
#define OS_O_CLOEXEC    0x1000
#define OS_O_LARGEFILE  0x80000

/* Windows-style access bits and dispositions. */
#define OS_FILE_ACCESS_READ     0x80000000u
#define OS_FILE_ACCESS_WRITE    0x40000000u
#define OS_FILE_ACCESS_EXECUTE  0x20000000u
#define OS_FILE_CREATE_NEW      1
#define OS_FILE_CREATE_ALWAYS   2
#define OS_FILE_OPEN_EXISTING   3
#define OS_FILE_OPEN_ALWAYS     4
#define OS_FILE_TRUNCATE_EXISTING 5

/* Open flags to the system's open(2) flags; other bits are ignored. */
int os_pflag2oflag(uint32_t open_flags);

/* Open flags to file flags, for tables without open_os. */
uint32_t os_file_flag_to_mode(uint32_t open_flags);

/* Access and disposition to file flags, for tables without open_ex. */
uint32_t os_file_flag_from_disp(uint32_t access, uint32_t disposition);

/* Flag words separated by ',', '.' or '-' (any case) to file flags: "rw"
 * selects 0x4, "readonly" 0x1 (the last of the two wins), "direct" adds
 * 0x40, "vss" 0x10000, "sync" nothing; other words are logged at dbg and
 * skipped. NULL gives 0. */
uint32_t os_sflag2pf(const char *words);

#endif
