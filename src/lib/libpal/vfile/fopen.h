/* fopen.h - opening and closing streams.
 *
 * A stream is opened by path (through the archive driver when the path
 * runs through an archive file, else through the default driver), or by
 * driver kind: a memory string, a temporary file or a command's output.
 *
 * Modes are stdio's: "r" reads, "w" creates or truncates and writes, "a"
 * creates and appends; "+" adds the other direction, "b" keeps CR bytes
 * when reading. The share value is one of the Windows runtime's share
 * modes: 16 deny read and write, 32 deny write, 48 deny read, 64 deny none,
 * 128; it only sets share bits for the driver.
 *
 * Opening calls return NULL on any failure (bad mode or share, unknown
 * kind, a driver that cannot open, a failed archive mount, no memory) and
 * log nothing.
 */
#ifndef LIBPAL_VFILE_FOPEN_H
#define LIBPAL_VFILE_FOPEN_H

#include <stdint.h>

#include "libpal/vfile/rfile.h"
#include "libpal/vfile/rfile_comm.h"

#define RFILE_SH_DENYRW 16
#define RFILE_SH_DENYWR 32
#define RFILE_SH_DENYRD 48
#define RFILE_SH_DENYNO 64
#define RFILE_SH_SECURE 128

/* Parses mode and share into the driver's open flags and the stream flags.
 * 0, or -1 for a first character other than r, w, a or a bad share. */
int rfile_fmodeflags(const char *mode, int share, uint32_t *open_flags, uint32_t *stream_flags);

/* rfile_fopen2(path, mode, 48). */
rfile *rfile_fopen(const char *path, const char *mode);
/* Opens path: inside an archive when an archive driver is installed and
 * the path holds ".zip" or ".7z" (any case) followed by '/' or '\\' (the
 * first occurrence of each decides), else through the default driver. */
rfile *rfile_fopen2(const char *path, const char *mode, int share);
/* Opens arg (a path, a text or a command) through the driver of a kind. */
rfile *rfile_open_kind(int id, const char *arg, const char *mode, int share);
/* A read-only stream over a NUL-terminated text, which must outlive it. */
rfile *rfile_open_str(const char *text);
/* A temporary file opened for reading and writing ("w+"). */
rfile *rfile_tmpfile(void);
/* Runs command through the shell and makes its whole standard output the
 * stream's content (its standard error is read and dropped). A mode
 * without read access gives a stream that can be neither read nor
 * written. */
rfile *rfile_popen(const char *command, const char *mode);

/* Flushes, closes the driver's handle, releases an archive mount and frees
 * the stream. 0 when both the flush and the close succeeded, else -1; the
 * stream is gone either way. */
int rfile_fclose(rfile *f);
int rfile_pclose(rfile *f);

/* Reads three bytes: seeks to 3 when they are EF BB BF, else to 0. The
 * seek's result (0 or -1). */
int rfile_skip_bom(rfile *f);

/* Installs the archive driver, which must have mount and umount entries
 * (else the assertion is logged and nothing changes). The table must
 * outlive its use; streams copy its entries at open. */
void rfile_set_loc_vfs(const rfile_drv *drv);

/* The stream lock: refuses a null stream ("f!=NULL") and a stream whose
 * magic is wrong ("f->magic==VFILE_MAGIC") with a logged assertion and 0;
 * else locks the stream's mutex (when it has one) and returns 1. */
int rfile_lock(rfile *f);
void rfile_unlock(rfile *f);

#endif
