/* os_file3.cpp - whole files: load, save and copy through the C library's
 * streams, in 4096-byte pieces. */
#include "libpal/os/os_file3.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/posix/os_file2.h"
#include "libpal/string/str_path.h"

// Loads, saves and copies whole files over stdio streams, and probes whether a file may reach a
// given length. The two loaders share a growing block: they reserve room, read into it, then give
// the stream to finish, which closes it and decides whether the caller receives the block or
// nullptr. Both savers run through one helper that also treats a failed close as a failed write.
// The space check uses a descriptor instead, and the byte-order-mark helpers work on the caller's
// stream and leave it open.
#define PIECE 4096

/* A growing byte block. */
struct grow_buf {
    char *data = nullptr;
    size_t len = 0;
    size_t cap = 0;

    /* Room for n more bytes; false when the allocation fails. */
    bool reserve(size_t n)
    {
        // len never exceeds cap, so this unsigned subtraction cannot wrap.
        if (cap - len >= n)
            return true;
        // The first block is 4097 bytes, a full piece plus a NUL. With cap 4097 and len 4096, a
        // request for 4096 more doubles to 8194, which leaves 4098 free.
        size_t want = cap ? cap * 2 : PIECE + 1;
        while (want - len < n)
            want *= 2;
        char *p = (char *)os_realloc(data, want);
        // data keeps the old pointer when this fails, so release still has the block to free.
        if (!p)
            return false;
        data = p;
        cap = want;
        return true;
    }
    void release()
    {
        os_free(data);
        data = nullptr;
        len = cap = 0;
    }
    /* Closes f, which the block was read from: the data when ok and not
     * empty, else nullptr with the block freed and errno as it was before
     * the close. */
    char *finish(FILE *f, bool ok)
    {
        int err = errno;
        fclose(f);
        // An empty result is refused even when ok is true; errno then says nothing about the
        // cause.
        if (!ok || len == 0) {
            release();
            errno = err;
            return nullptr;
        }
        return data;
    }
};

void *os_file_load(const char *path, size_t *length, int add_nul)
{
    // Cleared before anything can fail, so each early or failed return reports 0.
    if (length)
        *length = 0;
    FILE *f = os_fopen(path, "rb");
    if (!f)
        return nullptr;
    grow_buf b;
    bool ok = true;
    for (;;) {
        if (!b.reserve(PIECE)) {
            ok = false;
            break;
        }
        // A short count does not end the loop; only 0 does, and ferror then tells a read error
        // from the end of the file.
        size_t n = fread(b.data + b.len, 1, PIECE, f);
        if (n == 0)
            break;
        b.len += n;
    }
    if (ok && ferror(f))
        ok = false;      /* a read error is no end of file */
    // The NUL counts in len, so an empty file loaded with add_nul yields a one-byte block instead
    // of nullptr.
    if (ok && add_nul) {
        if (b.reserve(1))
            b.data[b.len++] = '\0';
        else
            ok = false;
    }
    char *data = b.finish(f, ok);
    if (data && length)
        *length = b.len;
    return data;
}

void *os_file_load0(const char *path, size_t *length)
{
    return os_file_load(path, length, 0);
}

char *os_cat(const char *path)
{
    FILE *f = os_fopen(path, "r");
    if (!f)
        return nullptr;
    grow_buf b;
    bool ok = b.reserve(PIECE + 1);
    while (ok) {
        char piece[PIECE];
        size_t n = fread(piece, 1, PIECE, f);
        // Only the bytes before the first NUL of this piece are kept, but reading goes on: a piece
        // starting "ab", NUL, "cd" adds 2 bytes, and the next piece is joined right behind them.
        size_t keep = strnlen(piece, n);
        if (!b.reserve(keep + 1)) {
            ok = false;
            break;
        }
        memcpy(b.data + b.len, piece, keep);
        b.len += keep;
        // The terminator is not counted in len, so the next piece overwrites it.
        b.data[b.len] = '\0';
        if (n < PIECE)
            break;
    }
    if (ok && ferror(f))
        ok = false;
    return b.finish(f, ok);
}

/* Writes one item and closes; a buffered write that fails at close is a
 * failed write too. */
static int save_with_mode(const char *path, const void *data, size_t length, const char *mode)
{
    os_mkdir_parent(path);
    FILE *f = os_fopen(path, mode);
    if (!f)
        return -1;
    // The data is one item, so fwrite gives 1 only when all of it was taken. Length 0 skips the
    // call, and data may then be null.
    int ok = length > 0 && fwrite(data, length, 1, f) == 1;
    if (fclose(f) != 0)
        ok = 0;
    return ok ? 0 : -1;
}

int os_file_save(const char *path, const void *data, size_t length)
{
    return save_with_mode(path, data, length, "wb");
}

int os_file_save_str(const char *path, const char *text)
{
    return save_with_mode(path, text, text ? strlen(text) : 0, "w");
}

int os_file_copy(const char *src, const char *dst)
{
    FILE *in = os_fopen(src, "rb");
    if (!in)
        return -1;
    /* Opening dst truncates it: refuse when it is src itself. */
    struct stat sst;
    os_file_infos dinfo;
    // Device and inode are compared, not names, so a hard link to src is caught too. When dst has
    // no information to compare, the copy goes ahead.
    if (fstat(fileno(in), &sst) == 0 && os_path_info(dst, &dinfo) == 0 &&
        dinfo.dev == (uint64_t)sst.st_dev && dinfo.ino == (uint64_t)sst.st_ino) {
        fclose(in);
        errno = EINVAL;
        return -1;
    }
    os_mkdir_parent(dst);
    FILE *out = os_fopen(dst, "wb+");
    if (!out) {
        int err = errno;
        fclose(in);
        errno = err;
        return -1;
    }
    char piece[PIECE];
    int ok = 1;
    for (;;) {
        size_t n = fread(piece, 1, sizeof(piece), in);
        if (n == 0)
            break;
        if (fwrite(piece, 1, n, out) != n) {
            ok = 0;
            break;
        }
    }
    if (ferror(in))
        ok = 0;
    // Saved because the closes may change errno. A failed close of out replaces it, since that is
    // where the last buffered bytes are flushed.
    int err = errno;
    fclose(in);
    if (fclose(out) != 0) {
        ok = 0;
        err = errno;
    }
    errno = err;
    return ok ? 0 : -1;
}

int os_file_save_space_check(const char *path, uint64_t size)
{
    char p[4096];
    path_normalize_copy(path ? path : "", p, sizeof(p));
    int fd = open(p, O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    int ret = 0;
    if (fstat(fd, &st) != 0) {
        ret = -1;
    } else if ((uint64_t)st.st_size < size) {
        // A 100-byte file checked for 1000 is extended to 1000 and cut back to 100; its first 100
        // bytes are untouched. A file already long enough is left alone.
        if (ftruncate(fd, (off_t)size) != 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        if (ftruncate(fd, st.st_size) != 0)
            LOG2(LOG2_ERR | LOG2_F_ERRNO, "pal", "ftruncate error:");
    }
    close(fd);
    return ret;
}

int os_file_skip_bom(FILE *stream)
{
    unsigned char bom[3];
    // A stream with fewer than three bytes fails the count test and is rewound. The stream must be
    // seekable.
    if (fread(bom, 1, 3, stream) == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF)
        return fseek(stream, 3, SEEK_SET);
    return fseek(stream, 0, SEEK_SET);
}

int os_file_write_bom(FILE *stream)
{
    static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
    return fwrite(bom, sizeof(bom), 1, stream) == 1 ? 1 : 0;
}
