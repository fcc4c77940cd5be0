/* file.h - the virtual file system's local-file driver ("file", id 1).
 *
 * Mounts a directory of the local file system: the mount's root is the
 * URL's path (normalised), every name given to the mount is joined to it
 * and handed to the platform's file, directory and path calls. The driver
 * accepts every URL, so it is the mount of last resort after the archive
 * driver declined. URL parameters "read_timeout" (default 15) and
 * "write_timeout" (default 8), in seconds, are given to opened files.
 *
 * A name that does not fit the 4096-byte path buffer together with the
 * root is refused ("File name too long"), never cut to another path.
 * Failures leave the source position, the library code of errno and the
 * system's text in the mount's error record.
 */
#ifndef LIBVFS_FILE_H
#define LIBVFS_FILE_H

#include "libvfs/libvfs.h"

/* The driver's table (filled once, static). */
const vfs_drv *vfs_file_drv_get(void);

#endif
