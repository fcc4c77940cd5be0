/* physfs.h - the virtual file system's archive driver ("physfs", id 4).
 *
 * Mounts an archive file (zip, 7z or another type PhysicsFS reads) as a
 * read-only tree. A URL is accepted when its path ends with "." and the
 * extension of a supported archive type (any case). Each mount is a
 * PhysicsFS mount point of its own, "/0", "/1", ... (a number never
 * reused), and names inside it are read through that mount point; files
 * open for reading only, seek from the start only (whence 0), and the
 * driver has no fstat, directory listing, fsync or truncation. Unmounting
 * removes the archive from PhysicsFS's search path.
 *
 * Builds without PhysicsFS (CMake option ZLX_PHYSFS off) keep a driver of
 * the same id and name that accepts ".zip" and ".7z" URLs and refuses to
 * mount them with code VERR_NOT_SUPPORTED (-37) and a text saying that
 * archives are not supported by the build.
 */
#ifndef LIBVFS_PHYSFS_H
#define LIBVFS_PHYSFS_H

#include "libvfs/libvfs.h"

/* The driver's table (filled once, static). */
const vfs_drv *vfs_phy_drv_get(void);

#endif
