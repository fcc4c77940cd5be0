/* rfile_fake.h -- test helper: a stream driver over memory that records
 * what the stream layer asks of it and can be told to fail.
 *
 *   rfile_fake fk;                 // installs itself as the default driver
 *   rfile *f = rfile_fopen("x", "w");
 *   fk.write_mode = rfile_fake::WR_FAIL;
 *   ...                            // destructor restores the local driver
 */
#ifndef TESTS_LIBPAL_RFILE_FAKE_H
#define TESTS_LIBPAL_RFILE_FAKE_H

#include <string.h>

#include <string>
#include <vector>

#include "libpal/vfile/fopen.h"
#include "libpal/vfile/rfile_comm.h"

struct rfile_fake {
    enum { WR_OK, WR_FAIL, WR_ZERO, WR_SHORT };

    std::string data;               /* the file's bytes */
    int64_t pos = 0;
    int write_mode = WR_OK;
    size_t short_max = 3;           /* WR_SHORT: bytes taken per call */
    int ok_calls = -1;              /* >= 0: writes after that many fail */
    std::vector<size_t> write_calls; /* length of every write call */
    std::vector<std::string> events;  /* "open <path> <flags>", "close", ... */
    int close_result = 0;
    rfile_drv drv;

    explicit rfile_fake(bool install = true)
    {
        drv = rfile_drv{nullptr, nullptr, f_open, f_close, f_read, f_write, f_seek, nullptr, this};
        if (install)
            rfile_drv_set(&drv);
    }
    ~rfile_fake() { rfile_drv_set(nullptr); }

    static rfile_fake *me(void *h) { return (rfile_fake *)h; }
    static void *f_open(void *ctx, const char *path, uint32_t flags)
    {
        char b[32];
        snprintf(b, sizeof(b), " 0x%x", flags);
        me(ctx)->events.push_back(std::string("open ") + path + b);
        return ctx;
    }
    static int f_close(void *h)
    {
        me(h)->events.push_back("close");
        return me(h)->close_result;
    }
    static int64_t f_read(void *h, void *buf, size_t len)
    {
        rfile_fake *k = me(h);
        if (k->pos >= (int64_t)k->data.size())
            return 0;
        size_t n = std::min(len, k->data.size() - (size_t)k->pos);
        memcpy(buf, k->data.data() + k->pos, n);
        k->pos += (int64_t)n;
        return (int64_t)n;
    }
    static int64_t f_write(void *h, const void *p, size_t len)
    {
        rfile_fake *k = me(h);
        k->write_calls.push_back(len);
        if (k->ok_calls == 0)
            return -1;
        if (k->ok_calls > 0)
            k->ok_calls--;
        if (k->write_mode == WR_FAIL)
            return -1;
        if (k->write_mode == WR_ZERO)
            return 0;
        if (k->write_mode == WR_SHORT && len > k->short_max)
            len = k->short_max;
        if ((size_t)k->pos > k->data.size())
            k->data.resize((size_t)k->pos);
        k->data.replace((size_t)k->pos, len, (const char *)p, len);
        k->pos += (int64_t)len;
        return (int64_t)len;
    }
    static int64_t f_seek(void *h, int64_t off, int whence)
    {
        rfile_fake *k = me(h);
        int64_t p = whence == 0 ? off : whence == 1 ? k->pos + off : (int64_t)k->data.size() + off;
        if (p < 0)
            return -1;
        k->pos = p;
        return p;
    }
};

#endif
