/* rfile.h - buffered streams.
 *
 * rfile is the platform library's stdio: open modes, full, line or no
 * buffering, formatted output, byte input with push-back, lines,
 * positions, end-of-file and error flags, over a stream driver
 * (libpal/vfile/rfile_comm.h) instead of a descriptor. Streams are opened
 * and closed with the calls of libpal/vfile/fopen.h.
 *
 * Every stream has a 256 KiB buffer behind an 8-byte push-back area (a
 * stream over a shorter text, rfile_open_str, one of the text's size). The
 * buffer holds either unread bytes (the read window rpos..rend) or bytes
 * written but not yet handed to the driver (the write window
 * wbase..wpos, room up to wend), never both; a write after reading drops
 * the unread bytes, so put a seek or flush between reading and writing,
 * as with stdio.
 *
 * Without the binary flag (modes without "b"), bytes read one at a time
 * (rfile_fgetc, rfile_fread) lose their CR bytes; rfile_fgets copies whole
 * runs from the buffer and so keeps them ("x\r\n" stays "x\r\n").
 *
 * Each stream has its own mutex and every call below holds it, except
 * rfile_setvbuf and the unlocked inner forms. Writable streams are kept in
 * a process-wide registry that rfile_fflush(NULL) and rfile_exit flush.
 */
#ifndef LIBPAL_VFILE_RFILE_H
#define LIBPAL_VFILE_RFILE_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/vfile/rfile_comm.h"

#define VFILE_MAGIC 0x5646494Cu /* "LIFV" */

#define RFILE_BUF_SIZE 0x40000 /* every stream's own buffer */
#define RFILE_UNGET    8       /* push-back bytes in front of the buffer */

/* Stream flags. */
#define RFILE_F_NORD  0x2   /* no reading allowed */
#define RFILE_F_NOWR  0x4   /* no writing allowed (not registered) */
#define RFILE_F_APP   0x8   /* append */
#define RFILE_F_BIN   0x10  /* binary: reading keeps CR bytes */
#define RFILE_F_TEXT  0x20  /* text output: CR written before every LF */
#define RFILE_F_EOF   0x100 /* end of file seen */
#define RFILE_F_ERR   0x200 /* error */
#define RFILE_F_SVB   0x400 /* rfile_setvbuf was called */

/* rfile_setvbuf modes. */
#define RFILE_IOFBF 0 /* full buffering */
#define RFILE_IOLBF 1 /* line buffering */
#define RFILE_IONBF 2 /* no buffering */

typedef struct rfile {
    uint32_t magic;          /* VFILE_MAGIC while open */
    uint32_t flags;          /* RFILE_F_* */
    const rfile_drv *ops;    /* the driver entries (drv below) */
    uint8_t *rpos, *rend;    /* read window: unread bytes */
    uint8_t *wend;           /* end of the room for written bytes */
    uint8_t *wpos, *wbase;   /* write window: bytes not yet passed on */
    uint8_t *buf;            /* the buffer, RFILE_UNGET bytes behind its block start */
    uint64_t buf_size;
    struct mutex *lock;      /* null when none could be made (runs unlocked) */
    int32_t lbf;             /* line end for line buffering (10), or -1 */
    void *handle;            /* the driver's handle */
    void *mount;             /* archive mount handle, or null */
    rfile_drv drv;           /* the driver entries the stream was opened with */
} rfile;

/* The standard streams, opened by rfile_init ("/dev/stdin" "r",
 * "/dev/stdout" and "/dev/stderr" "w"); NULL before it and after
 * rfile_exit. */
extern rfile *rfile_stdin;
extern rfile *rfile_stdout;
extern rfile *rfile_stderr;

/* Fills the default driver table and opens the standard streams; a second
 * call does nothing. 0. */
int rfile_init(void);

/* Flushes every registered stream, closes the standard streams and frees
 * the registry. Other streams stay open. */
void rfile_exit(void);

/* Sets the buffering (no lock; call it before any I/O). mode RFILE_IOFBF
 * or RFILE_IOLBF with a buffer of more than 7 bytes uses that buffer: its
 * first 8 bytes become the push-back area, the rest the buffer; RFILE_IOLBF
 * with a non-empty buffer flushes at each LF. RFILE_IONBF hands every write
 * straight to the driver. 0, or -1 for a mode above 2. */
int rfile_setvbuf(rfile *f, void *buf, int mode, size_t size);

/* Writes size * count bytes; the items written (0 when size or count is
 * 0). A stream without write access gets its error flag set. */
size_t rfile_fwrite(const void *data, size_t size, size_t count, rfile *f);
/* 0, or -1 when not all of text was written. */
int rfile_fputs(const char *text, rfile *f);
/* The byte written (0-255), or -1. */
int rfile_fputc(int c, rfile *f);
/* The formatted length; negative when formatting failed or the text could
 * not be written whole. */
int rfile_fprintf(rfile *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Hands pending bytes to the driver and gives unread bytes back (the
 * driver position moves back over them). NULL flushes every registered
 * stream. 0, or -1 when writing pending bytes failed (for NULL: for any
 * stream). */
int rfile_fflush(rfile *f);

/* The next byte (0-255), or -1 at end of file or on error. */
int rfile_fgetc(rfile *f);
int rfile_getc(rfile *f);
/* Reads up to size * count bytes into buf; the whole items read. */
size_t rfile_fread(void *buf, size_t size, size_t count, rfile *f);
/* Reads a line of at most size - 1 bytes, LF included, and terminates it.
 * buf, or NULL (size below 1, nothing read at end of file, or an error). */
char *rfile_fgets(char *buf, int size, rfile *f);
/* Pushes c back in front of the unread bytes (at least 8 fit) and clears
 * the end-of-file flag. c as a byte, or -1 (c -1, no room, or the stream
 * cannot be read). */
int rfile_ungetc(int c, rfile *f);

/* Writes pending bytes, then moves the driver position (whence 0 set,
 * 1 current, 2 end) and clears the end-of-file flag. 0, or -1. */
int rfile_seek(rfile *f, int64_t offset, int whence);
int rfile_seeko(rfile *f, int64_t offset, int whence);
/* Seeks to 0 and clears the error flag. */
void rfile_rewind(rfile *f);
/* The position, pending and unread bytes counted; negative on failure. */
int64_t rfile_ftell(rfile *f);
/* *pos = rfile_ftell(f). 0, or -1. */
int rfile_fgetpos(rfile *f, int64_t *pos);

/* 1 when the flag is set, else 0. */
int rfile_feof(rfile *f);
int rfile_ferror(rfile *f);
/* Clears the end-of-file and error flags. */
void rfile_clearerr(rfile *f);

/* ---- inner forms, for the stream layer's own modules ---- */

/* A new stream over an opened handle of drv (whose entries are copied),
 * registered unless flags hold RFILE_F_NOWR; NULL when memory runs out. */
rfile *rfile_new(const rfile_drv *drv, void *handle, void *mount, uint32_t flags);
/* rfile_new with a buffer of buf_size bytes (1..RFILE_BUF_SIZE; other
 * values: RFILE_BUF_SIZE), for streams whose content is known to be
 * small. */
rfile *rfile_new_sized(const rfile_drv *drv, void *handle, void *mount, uint32_t flags,
                       size_t buf_size);
/* Takes f out of the registry of writable streams (nothing when it is not
 * there). */
void rfile_unregister(rfile *f);
/* Removes f from the registry, destroys its mutex, clears its magic and
 * frees it. The caller holds no lock of f. */
void rfile_free(rfile *f);

/* Unlocked forms; the caller holds f's lock. */
size_t rfile_fwrite_imp(rfile *f, const uint8_t *data, size_t len);
int rfile_fflush_imp(rfile *f);
int rfile_fgetc_imp(rfile *f);
int rfile_toread(rfile *f);
int __file_seek(rfile *f, int64_t offset, int whence);

#endif
