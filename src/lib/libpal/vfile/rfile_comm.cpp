/* rfile_comm.cpp - the built-in stream drivers: local files (the default
 * table, whose entries can be swapped), memory strings, temporary files and
 * command output, and the table of driver kinds.
 *
 * A memory string and a command's output share one reader: a record of
 * {text, position, length} whose position may be set anywhere at or
 * above 0; beyond the end nothing is read. */
#include "libpal/vfile/rfile_comm.h"

#include <stdio.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_buf.h"

/* ---- local files ---- */

static void *loc_open(void *ctx, const char *path, uint32_t flags)
{
    (void)ctx;
    return os_file_open(path, flags);
}

static int loc_close(void *h)
{
    return os_file_close((os_file *)h) == 1 ? 0 : -1;
}

static int64_t loc_read(void *h, void *buf, size_t len)
{
    return os_file_read((os_file *)h, buf, len);
}

static int64_t loc_write(void *h, const void *data, size_t len)
{
    return os_file_write((os_file *)h, data, len);
}

static int64_t loc_seek(void *h, int64_t offset, int whence)
{
    return os_file_seek((os_file *)h, offset, whence);
}

static int loc_sync(void *h)
{
    return os_file_fsync((os_file *)h) == 1 ? 0 : -1;
}

static const rfile_drv loc_drv = {
    .open = loc_open,
    .close = loc_close,
    .read = loc_read,
    .write = loc_write,
    .seek = loc_seek,
    .sync = loc_sync,
};

/* The default table; streams opened by path use it. */
static rfile_drv def_drv = loc_drv;

/* ---- memory strings ---- */

typedef struct mem_rec {
    const char *text;
    int64_t pos;
    int64_t len;
} mem_rec;

static void *mem_open(void *ctx, const char *text, uint32_t flags)
{
    (void)ctx;
    (void)flags;
    if (!text)
        return NULL;
    mem_rec *m = (mem_rec *)os_zalloc(sizeof(*m));
    if (!m)
        return NULL;
    m->text = text;
    m->len = (int64_t)strlen(text);
    return m;
}

static int mem_close(void *h)
{
    os_free(h);
    return 0;
}

static int64_t mem_read(void *h, void *buf, size_t len)
{
    mem_rec *m = (mem_rec *)h;
    if (m->pos < 0 || m->pos >= m->len)
        return 0;
    size_t n = (size_t)(m->len - m->pos);
    if (n > len)
        n = len;
    memcpy(buf, m->text + m->pos, n);
    m->pos += (int64_t)n;
    return (int64_t)n;
}

/* A position below 0 is refused and leaves the position as it was. */
static int64_t mem_seek(void *h, int64_t offset, int whence)
{
    mem_rec *m = (mem_rec *)h;
    int64_t pos = m->pos;
    if (whence == 0)
        pos = offset;
    else if (whence == 1)
        pos = m->pos + offset;
    else if (whence == 2)
        pos = m->len + offset;
    if (pos < 0)
        return -1;
    m->pos = pos;
    return pos;
}

static const rfile_drv str_drv = {
    .open = mem_open,
    .close = mem_close,
    .read = mem_read,
    .seek = mem_seek,
};

/* ---- temporary files ---- */

/* The C library requires a positioning call between reading and writing
 * one FILE; the record remembers the last direction to put one in. */
typedef struct tmp_rec {
    FILE *fp;
    int last; /* 0 none, 1 read, 2 write */
} tmp_rec;

static void *tmp_open(void *ctx, const char *path, uint32_t flags)
{
    (void)ctx;
    (void)path;
    (void)flags;
    tmp_rec *t = (tmp_rec *)os_zalloc(sizeof(*t));
    if (!t)
        return NULL;
    t->fp = tmpfile();
    if (!t->fp) {
        os_free(t);
        return NULL;
    }
    return t;
}

static int tmp_close(void *h)
{
    tmp_rec *t = (tmp_rec *)h;
    int r = fclose(t->fp);
    os_free(t);
    return r == 0 ? 0 : -1;
}

static void tmp_turn(tmp_rec *t, int dir)
{
    if (t->last && t->last != dir)
        fseeko(t->fp, 0, SEEK_CUR);
    t->last = dir;
}

static int64_t tmp_read(void *h, void *buf, size_t len)
{
    tmp_rec *t = (tmp_rec *)h;
    tmp_turn(t, 1);
    size_t n = fread(buf, 1, len, t->fp);
    if (n == 0 && ferror(t->fp)) {
        clearerr(t->fp);
        return -1;
    }
    return (int64_t)n;
}

static int64_t tmp_write(void *h, const void *data, size_t len)
{
    tmp_rec *t = (tmp_rec *)h;
    tmp_turn(t, 2);
    size_t n = fwrite(data, 1, len, t->fp);
    if (n == 0 && len) {
        clearerr(t->fp);
        return -1;
    }
    return (int64_t)n;
}

static int64_t tmp_seek(void *h, int64_t offset, int whence)
{
    tmp_rec *t = (tmp_rec *)h;
    if (fseeko(t->fp, (off_t)offset, whence) != 0)
        return -1;
    t->last = 0;
    return (int64_t)ftello(t->fp);
}

static int tmp_sync(void *h)
{
    return fflush(((tmp_rec *)h)->fp) == 0 ? 0 : -1;
}

static const rfile_drv tmp_drv = {
    .open = tmp_open,
    .close = tmp_close,
    .read = tmp_read,
    .write = tmp_write,
    .seek = tmp_seek,
    .sync = tmp_sync,
};

/* ---- command output ---- */

typedef struct cmd_rec {
    mem_rec mem; /* first: the memory reader works on it */
    os_popen_t *proc;
    char *text;
} cmd_rec;

/* Runs the command and reads its whole standard output, every byte kept,
 * while its standard error is read and dropped: a command that writes
 * more than a pipe holds to standard error never stalls. */
static void *cmd_open(void *ctx, const char *command, uint32_t flags)
{
    (void)ctx;
    (void)flags;
    if (!command)
        return NULL;
    cmd_rec *c = (cmd_rec *)os_zalloc(sizeof(*c));
    str_buf *out = str_buf_new();
    if (!c || !out)
        goto fail;
    c->proc = os_popen(command, "r");
    if (!c->proc)
        goto fail;
    os_popen_read_all(c->proc, out, NULL);
    c->mem.len = (int64_t)out->len;
    c->text = str_buf_detach0(out);
    c->mem.text = c->text;
    return c;
fail:
    str_buf_free(out);
    os_free(c);
    return NULL;
}

static int cmd_close(void *h)
{
    cmd_rec *c = (cmd_rec *)h;
    os_pclose(c->proc);
    os_free(c->text);
    os_free(c);
    return 0;
}

static const rfile_drv cmd_drv = {
    .open = cmd_open,
    .close = cmd_close,
    .read = mem_read,
    .seek = mem_seek,
};

/* ---- tables ---- */

static const struct {
    int id;
    const rfile_drv *drv;
} kind_tab[] = {
    {RFILE_KIND_FILE, &def_drv},
    {RFILE_KIND_STR, &str_drv},
    {RFILE_KIND_TMP, &tmp_drv},
    {RFILE_KIND_CMD, &cmd_drv},
    {-1, NULL},
};

rfile_drv *rfile_drv_get(void)
{
    if (!def_drv.open)
        def_drv = loc_drv;
    return &def_drv;
}

void rfile_drv_set(const rfile_drv *drv)
{
    const rfile_drv *src = drv ? drv : &loc_drv;
    def_drv.open = src->open;
    def_drv.close = src->close;
    def_drv.read = src->read;
    def_drv.write = src->write;
    def_drv.seek = src->seek;
    def_drv.sync = src->sync;
    def_drv.ctx = src->ctx;
}

const rfile_drv *rfile_drv_get_kind(int id)
{
    for (int i = 0; kind_tab[i].drv; i++)
        if (kind_tab[i].id == id)
            return id == RFILE_KIND_FILE ? rfile_drv_get() : kind_tab[i].drv;
    return NULL;
}
