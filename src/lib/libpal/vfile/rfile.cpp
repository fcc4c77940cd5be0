/* rfile.cpp - stream objects, their buffering and the registry of writable
 * streams.
 *
 * A stream's buffer is either a read window (rpos..rend, unread bytes
 * fetched from the driver) or a write window (wbase..wpos, bytes not yet
 * handed on; room up to wend), or neither. Writes land in the buffer and
 * go to the driver in one gather write of the buffered and the new bytes
 * when they do not fit, at an LF under line buffering, or at a flush. A
 * buffered read asks the driver for the caller's bytes and a whole buffer
 * more in one go.
 *
 * Lock order: the registry lock before a stream lock, never the other way
 * round (rfile_fflush(NULL) holds the registry while it flushes each
 * stream; closing leaves the registry before it takes the stream's lock).
 */
#include "libpal/vfile/rfile.h"

#include <stdarg.h>
#include <string.h>

#include <mutex>

#include "libpal/basic/cmp2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_lock.h"
#include "libpal/env/os_log.h"
#include "libpal/os/os_exe.h"
#include "libpal/vfile/fopen.h"

#define RFILE_TEXT_CHUNK 8192
#define RFILE_REG_CAP 8

rfile *rfile_stdin;
rfile *rfile_stdout;
rfile *rfile_stderr;

static std::mutex reg_lock;
static array_ptr *reg; /* writable streams; made on first use */

static void reg_add(rfile *f)
{
    std::lock_guard<std::mutex> g(reg_lock);
    if (!reg)
        reg = array_ptr_new(RFILE_REG_CAP);
    if (reg)
        array_ptr_push(reg, f);
}

void rfile_unregister(rfile *f)
{
    std::lock_guard<std::mutex> g(reg_lock);
    if (reg)
        array_ptr_del(reg, f);
}

/* ---- making and freeing ---- */

rfile *rfile_new(const rfile_drv *drv, void *handle, void *mount, uint32_t flags)
{
    return rfile_new_sized(drv, handle, mount, flags, RFILE_BUF_SIZE);
}

rfile *rfile_new_sized(const rfile_drv *drv, void *handle, void *mount, uint32_t flags,
                       size_t buf_size)
{
    if (buf_size < 1 || buf_size > RFILE_BUF_SIZE)
        buf_size = RFILE_BUF_SIZE;
    rfile *f = (rfile *)os_zalloc(sizeof(*f) + RFILE_UNGET + buf_size);
    if (!f)
        return NULL;
    f->magic = VFILE_MAGIC;
    f->flags = flags;
    f->drv = *drv;
    f->ops = &f->drv;
    f->buf = (uint8_t *)(f + 1) + RFILE_UNGET;
    f->buf_size = buf_size;
    f->lock = mutex_malloc();
    f->lbf = -1;
    f->handle = handle;
    f->mount = mount;
    if (!(flags & RFILE_F_NOWR))
        reg_add(f);
    return f;
}

void rfile_free(rfile *f)
{
    if (!(f->flags & RFILE_F_NOWR))
        rfile_unregister(f);
    mutex_free(f->lock);
    f->lock = NULL;
    f->magic = 0;
    os_free(f);
}

/* ---- buffering ---- */

int rfile_setvbuf(rfile *f, void *buf, int mode, size_t size)
{
    if (!OS_ASSERT_TXT("pal", f != NULL, "f!=NULL"))
        return -1;
    f->lbf = -1;
    if (mode == RFILE_IONBF) {
        f->buf_size = 0;
    } else if ((unsigned)mode > RFILE_IONBF) {
        return -1;
    } else {
        if (buf && size > RFILE_UNGET - 1) {
            f->buf = (uint8_t *)buf + RFILE_UNGET;
            f->buf_size = size - RFILE_UNGET;
        }
        if (mode == RFILE_IOLBF && f->buf_size)
            f->lbf = '\n';
    }
    f->flags |= RFILE_F_SVB;
    return 0;
}

/* ---- writing ---- */

/* Writes data with a CR before every LF, in chunks of at most 8191 bytes
 * (8192 when a chunk ends on a CR LF pair). The bytes of data written, or
 * -1 when the driver failed; a short driver write ends the call. */
static int64_t text_write(rfile *f, const uint8_t *data, size_t len)
{
    uint8_t tmp[RFILE_TEXT_CHUNK];
    size_t done = 0;

    while (done < len) {
        size_t n = 0, from = done;
        while (done < len && n < RFILE_TEXT_CHUNK - 1) {
            if (data[done] == '\n')
                tmp[n++] = '\r';
            tmp[n++] = data[done++];
        }
        int64_t w = f->ops->write(f->handle, tmp, n);
        if (w < 0)
            return -1;
        if ((size_t)w < n) {
            /* A short write that split one of our CR LF pairs: pass the LF
             * too, or a retry from the LF would add a second CR. */
            if (w > 0 && tmp[w - 1] == '\r' && tmp[w] == '\n' && f->ops->write(f->handle, tmp + w, 1) == 1)
                w++;
            /* count the data bytes in the written part: a CR right before
             * an LF is one of ours (chunks never end between the two) */
            size_t added = 0;
            for (size_t i = 0; i < (size_t)w; i++)
                if (tmp[i] == '\r' && i + 1 < n && tmp[i + 1] == '\n')
                    added++;
            return (int64_t)(from + (size_t)w - added);
        }
    }
    return (int64_t)len;
}

/* Hands len bytes to the driver, retrying after short writes. The bytes
 * written, or -1 when the driver failed or made no progress. */
static int64_t writv_piece(rfile *f, const uint8_t *p, size_t len)
{
    size_t done = 0;
    while (done < len) {
        int64_t w = (f->flags & RFILE_F_TEXT) ? text_write(f, p + done, len - done)
                                              : f->ops->write(f->handle, p + done, len - done);
        /* no progress counts as a failure: a full backend would spin here */
        if (w <= 0)
            return done ? (int64_t)done : -1;
        done += (size_t)w;
    }
    return (int64_t)done;
}

/* Gather write of the buffered bytes and then data. len on success (the
 * window is reset); on failure the error flag is set, the window cleared
 * (pending bytes are dropped) and the part of data written returned (0 when
 * the buffered bytes did not all go). */
static size_t __file_writv(rfile *f, const uint8_t *data, size_t len)
{
    if (!OS_ASSERT_TXT("pal", f && (data || !len), "f && list && size"))
        return 0;
    size_t pend = (size_t)(f->wpos - f->wbase);
    size_t wrote_new = 0;
    int ok = f->ops->write != NULL;

    if (ok && pend) {
        int64_t w = writv_piece(f, f->wbase, pend);
        ok = w == (int64_t)pend;
    }
    if (ok && len) {
        int64_t w = writv_piece(f, data, len);
        if (w > 0)
            wrote_new = (size_t)w;
        ok = w == (int64_t)len;
    }
    if (!ok) {
        f->flags |= RFILE_F_ERR;
        f->wpos = f->wbase = f->wend = NULL;
        return wrote_new;
    }
    f->wpos = f->wbase = f->buf;
    f->wend = f->buf + f->buf_size;
    return len;
}

/* Opens the write window; -1 (error flag set) for a stream without write
 * access. */
static int rfile_towrite(rfile *f)
{
    if (f->flags & RFILE_F_NOWR) {
        f->flags |= RFILE_F_ERR;
        return -1;
    }
    f->rpos = f->rend = NULL;
    f->wpos = f->wbase = f->buf;
    f->wend = f->buf + f->buf_size;
    return 0;
}

size_t rfile_fwrite_imp(rfile *f, const uint8_t *data, size_t len)
{
    size_t total = len;

    if (!f->wend && rfile_towrite(f) < 0)
        return 0;
    if (len > (size_t)(f->wend - f->wpos))
        return __file_writv(f, data, len);
    if (f->lbf >= 0) {
        size_t i = len;
        while (i > 0 && data[i - 1] != (uint8_t)f->lbf)
            i--;
        if (i > 0) {
            size_t n = __file_writv(f, data, i);
            if (n < i)
                return n;
            data += i;
            len -= i;
        }
    }
    memcpy(f->wpos, data, len);
    f->wpos += len;
    return total;
}

size_t rfile_fwrite(const void *data, size_t size, size_t count, rfile *f)
{
    size_t len, k;

    if (!size || !count)
        return 0;
    if (count > SIZE_MAX / size)
        return 0;
    len = size * count;
    if (!rfile_lock(f))
        return 0;
    k = rfile_fwrite_imp(f, (const uint8_t *)data, len);
    rfile_unlock(f);
    return k == len ? count : k / size;
}

int rfile_fputs(const char *text, rfile *f)
{
    size_t len, k;

    if (!text || !rfile_lock(f))
        return -1;
    len = strlen(text);
    k = rfile_fwrite_imp(f, (const uint8_t *)text, len);
    rfile_unlock(f);
    return k == len ? 0 : -1;
}

int rfile_fputc(int c, rfile *f)
{
    uint8_t b = (uint8_t)c;
    int r = b;

    if (!rfile_lock(f))
        return -1;
    if (b != f->lbf && f->wpos < f->wend) {
        *f->wpos++ = b;
    } else if (!f->wend && rfile_towrite(f) < 0) {
        r = -1;
    } else if (b != f->lbf && f->wpos < f->wend) {
        *f->wpos++ = b;
    } else if (__file_writv(f, &b, 1) != 1) {
        r = -1;
    }
    rfile_unlock(f);
    return r;
}

int rfile_fprintf(rfile *f, const char *fmt, ...)
{
    va_list ap;
    char *text = NULL;
    int len;

    va_start(ap, fmt);
    len = os_vasprintf(&text, fmt, ap);
    va_end(ap);
    if (len < 0 || !text) {
        os_free(text);
        return len < 0 ? len : -1;
    }
    if (len > 0 && rfile_fwrite(text, (size_t)len, 1, f) != 1)
        len = -1;
    os_free(text);
    return len;
}

/* ---- flushing ---- */

int rfile_fflush_imp(rfile *f)
{
    if (f->wpos != f->wbase) {
        __file_writv(f, NULL, 0);
        if (!f->wend)
            return -1;
    }
    if (f->rpos < f->rend && f->ops->seek)
        f->ops->seek(f->handle, f->rpos - f->rend, 1);
    f->rpos = f->rend = NULL;
    f->wpos = f->wbase = f->wend = NULL;
    return 0;
}

int rfile_fflush(rfile *f)
{
    int r = 0;

    if (!f) {
        std::lock_guard<std::mutex> g(reg_lock);
        for (uint64_t i = 0; reg && i < reg->n; i++) {
            rfile *s = (rfile *)reg->p[i];
            if (!rfile_lock(s))
                continue;
            if (rfile_fflush_imp(s) < 0)
                r = -1;
            rfile_unlock(s);
        }
        return r;
    }
    if (!rfile_lock(f))
        return -1;
    r = rfile_fflush_imp(f);
    rfile_unlock(f);
    return r;
}

/* ---- reading ---- */

int rfile_toread(rfile *f)
{
    if (f->wpos != f->wbase)
        __file_writv(f, NULL, 0);
    f->wpos = f->wbase = f->wend = NULL;
    if (f->flags & RFILE_F_NORD) {
        f->flags |= RFILE_F_ERR;
        return -1;
    }
    f->rpos = f->rend = f->buf + f->buf_size;
    return (f->flags & RFILE_F_EOF) ? -1 : 0;
}

/* Reads into dest (all but its last byte when the stream has a buffer)
 * and then into the stream's buffer; a short read stops. The bytes stored
 * in dest: len when the rest went to the buffer (which then completes
 * dest's last byte and keeps the others as the read window); 0 at end of
 * file (flag set) or on an error (flag set). */
static size_t __file_readv(rfile *f, uint8_t *dest, size_t len)
{
    size_t l1 = len - (f->buf_size ? 1 : 0);
    int64_t r1, r2 = 0;

    if (!f->ops->read) {
        f->flags |= RFILE_F_ERR;
        return 0;
    }
    if (l1 == 0) {
        r1 = 0;
        r2 = f->ops->read(f->handle, f->buf, f->buf_size);
        if (r2 < 0) {
            f->flags |= RFILE_F_ERR;
            return 0;
        }
    } else {
        r1 = f->ops->read(f->handle, dest, l1);
        if (r1 < 0) {
            f->flags |= RFILE_F_ERR;
            return 0;
        }
        if ((size_t)r1 == l1 && f->buf_size) {
            r2 = f->ops->read(f->handle, f->buf, f->buf_size);
            if (r2 < 0)
                r2 = 0; /* what was read stands; the error comes back next time */
        }
    }
    if (r1 + r2 == 0) {
        f->flags |= RFILE_F_EOF;
        return 0;
    }
    if (r2 == 0)
        return (size_t)r1;
    f->rpos = f->buf;
    f->rend = f->buf + r2;
    dest[len - 1] = *f->rpos++;
    return len;
}

/* One raw byte from the window, or through a buffered read. */
static int rfile_uflow(rfile *f)
{
    uint8_t b;

    if (f->rpos < f->rend)
        return *f->rpos++;
    if (rfile_toread(f) != 0 || __file_readv(f, &b, 1) != 1)
        return -1;
    return b;
}

int rfile_fgetc_imp(rfile *f)
{
    int c;

    do
        c = rfile_uflow(f);
    while (c == '\r' && !(f->flags & RFILE_F_BIN));
    return c;
}

int rfile_fgetc(rfile *f)
{
    int c;

    if (!rfile_lock(f))
        return -1;
    c = rfile_fgetc_imp(f);
    rfile_unlock(f);
    return c;
}

int rfile_getc(rfile *f)
{
    return rfile_fgetc(f);
}

size_t rfile_fread(void *buf, size_t size, size_t count, rfile *f)
{
    uint8_t *d = (uint8_t *)buf;
    size_t len, l;

    if (!size || !count || count > SIZE_MAX / size)
        return 0;
    len = l = size * count;
    if (!rfile_lock(f))
        return 0;
    if (!(f->flags & RFILE_F_BIN)) {
        int c;
        while (l && (c = rfile_fgetc_imp(f)) >= 0) {
            *d++ = (uint8_t)c;
            l--;
        }
    } else {
        if (f->rpos < f->rend) {
            size_t k = (size_t)(f->rend - f->rpos);
            if (k > l)
                k = l;
            memcpy(d, f->rpos, k);
            f->rpos += k;
            d += k;
            l -= k;
        }
        while (l) {
            size_t k = rfile_toread(f) ? 0 : __file_readv(f, d, l);
            if (!k)
                break;
            d += k;
            l -= k;
        }
    }
    rfile_unlock(f);
    return l == 0 ? count : (len - l) / size;
}

char *rfile_fgets(char *buf, int size, rfile *f)
{
    char *p = buf;
    size_t n;

    if (size < 1 || !buf)
        return NULL;
    if (size == 1) {
        buf[0] = '\0';
        return buf;
    }
    if (!rfile_lock(f))
        return NULL;
    n = (size_t)size - 1;
    while (n) {
        if (f->rpos < f->rend) {
            size_t avail = (size_t)(f->rend - f->rpos);
            uint8_t *z = (uint8_t *)memchr(f->rpos, '\n', avail);
            size_t k = z ? (size_t)(z - f->rpos) + 1 : avail;
            if (k > n)
                k = n;
            memcpy(p, f->rpos, k);
            f->rpos += k;
            p += k;
            n -= k;
            if (z || !n)
                break;
        }
        int c = rfile_fgetc_imp(f);
        if (c < 0) {
            if (p == buf || !(f->flags & RFILE_F_EOF))
                buf = NULL;
            break;
        }
        n--;
        if ((*p++ = (char)c) == '\n')
            break;
    }
    if (buf)
        *p = '\0';
    rfile_unlock(f);
    return buf;
}

int rfile_ungetc(int c, rfile *f)
{
    int r = -1;

    if (c == -1 || !rfile_lock(f))
        return -1;
    if (!f->rend)
        rfile_toread(f);
    if (f->rpos && f->rpos > f->buf - RFILE_UNGET) {
        *--f->rpos = (uint8_t)c;
        f->flags &= ~RFILE_F_EOF;
        r = (uint8_t)c;
    }
    rfile_unlock(f);
    return r;
}

/* ---- positions ---- */

int __file_seek(rfile *f, int64_t offset, int whence)
{
    if (whence == 1 && f->rend)
        offset -= f->rend - f->rpos;
    if (f->wpos != f->wbase) {
        __file_writv(f, NULL, 0);
        if (!f->wend)
            return -1;
    }
    f->wpos = f->wbase = f->wend = NULL;
    if (!f->ops->seek || f->ops->seek(f->handle, offset, whence) < 0)
        return -1;
    f->rpos = f->rend = NULL;
    f->flags &= ~RFILE_F_EOF;
    return 0;
}

int rfile_seek(rfile *f, int64_t offset, int whence)
{
    int r;

    if (!rfile_lock(f))
        return -1;
    r = __file_seek(f, offset, whence);
    rfile_unlock(f);
    return r;
}

int rfile_seeko(rfile *f, int64_t offset, int whence)
{
    return rfile_seek(f, offset, whence);
}

void rfile_rewind(rfile *f)
{
    if (!rfile_lock(f))
        return;
    __file_seek(f, 0, 0);
    f->flags &= ~RFILE_F_ERR;
    rfile_unlock(f);
}

int64_t rfile_ftell(rfile *f)
{
    int64_t pos;

    if (!rfile_lock(f))
        return -1;
    if (!f->ops->seek) {
        rfile_unlock(f);
        return -1;
    }
    pos = f->ops->seek(f->handle, 0, ((f->flags & RFILE_F_APP) && f->wpos != f->wbase) ? 2 : 1);
    if (pos >= 0) {
        if (f->rend)
            pos += f->rpos - f->rend;
        else if (f->wbase)
            pos += f->wpos - f->wbase;
    }
    rfile_unlock(f);
    return pos;
}

int rfile_fgetpos(rfile *f, int64_t *pos)
{
    int64_t p = rfile_ftell(f);

    if (p < 0)
        return -1;
    if (pos)
        *pos = p;
    return 0;
}

/* ---- flags ---- */

static int rfile_flag(rfile *f, uint32_t flag)
{
    int r;

    if (!rfile_lock(f))
        return 0;
    r = (f->flags & flag) ? 1 : 0;
    rfile_unlock(f);
    return r;
}

int rfile_feof(rfile *f)
{
    return rfile_flag(f, RFILE_F_EOF);
}

int rfile_ferror(rfile *f)
{
    return rfile_flag(f, RFILE_F_ERR);
}

void rfile_clearerr(rfile *f)
{
    if (!rfile_lock(f))
        return;
    f->flags &= ~(RFILE_F_EOF | RFILE_F_ERR);
    rfile_unlock(f);
}

/* ---- start and end ---- */

int rfile_init(void)
{
    rfile_drv_get();
    {
        std::lock_guard<std::mutex> g(reg_lock);
        if (!reg)
            reg = array_ptr_new(RFILE_REG_CAP);
    }
    if (!rfile_stdin)
        rfile_stdin = rfile_fopen("/dev/stdin", "r");
    if (!rfile_stdout)
        rfile_stdout = rfile_fopen("/dev/stdout", "w");
    if (!rfile_stderr)
        rfile_stderr = rfile_fopen("/dev/stderr", "w");
    return 0;
}

void rfile_exit(void)
{
    rfile_fflush(NULL);
    rfile *s[3] = {rfile_stdin, rfile_stdout, rfile_stderr};
    rfile_stdin = rfile_stdout = rfile_stderr = NULL;
    for (rfile *f : s)
        if (f)
            rfile_fclose(f);
    std::lock_guard<std::mutex> g(reg_lock);
    array_ptr_free(reg);
    reg = NULL;
}
