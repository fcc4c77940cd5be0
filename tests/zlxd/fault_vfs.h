/* fault_vfs.h -- test helper: a file layer under SQLite that fails the
 * writes of every connection on demand, as a full disk or a file that
 * cannot be written does, without privilege or a file system of its own
 * (so under qemu-user and the sanitizers alike).
 *
 *   fault_vfs vfs;                  (the default layer while it lives)
 *   vfs.fail(fault_vfs::FULL);      (writes fail: SQLITE_FULL)
 *   vfs.fail(fault_vfs::READONLY);  (writes fail: SQLITE_IOERR_WRITE, EROFS)
 *   vfs.fail(fault_vfs::NONE);
 *
 * It stands in front of the layer that was the default (the cipher layer
 * in front of the system's) for connections opened while it lives; reads,
 * locks and shared memory go to that layer unchanged.
 */
#ifndef TESTS_ZLXD_FAULT_VFS_H
#define TESTS_ZLXD_FAULT_VFS_H

#include <errno.h>
#include <string.h>

#include <atomic>

#include "sqlite3.h"

class fault_vfs {
public:
    enum fault { NONE, FULL, READONLY };

    fault_vfs()
    {
        base_ = sqlite3_vfs_find(NULL);
        vfs_ = sqlite3_vfs();
        vfs_.iVersion = 2;
        vfs_.szOsFile = (int)sizeof(file) + base_->szOsFile;
        vfs_.mxPathname = base_->mxPathname;
        vfs_.zName = "zlx_fault_vfs";
        vfs_.pAppData = this;
        vfs_.xOpen = open;
        /* the rest is the base layer's, called with the base layer (a
         * layer may read its own record behind the pointer it is given) */
        vfs_.xDelete = [](sqlite3_vfs *v, const char *n, int s) {
            return b(v)->xDelete(b(v), n, s);
        };
        vfs_.xAccess = [](sqlite3_vfs *v, const char *n, int fl, int *r) {
            return b(v)->xAccess(b(v), n, fl, r);
        };
        vfs_.xFullPathname = [](sqlite3_vfs *v, const char *n, int sz, char *out) {
            return b(v)->xFullPathname(b(v), n, sz, out);
        };
        vfs_.xRandomness = [](sqlite3_vfs *v, int n, char *out) {
            return b(v)->xRandomness(b(v), n, out);
        };
        vfs_.xSleep = [](sqlite3_vfs *v, int us) { return b(v)->xSleep(b(v), us); };
        vfs_.xCurrentTime = [](sqlite3_vfs *v, double *t) { return b(v)->xCurrentTime(b(v), t); };
        vfs_.xGetLastError = [](sqlite3_vfs *v, int n, char *out) {
            return b(v)->xGetLastError(b(v), n, out);
        };
        vfs_.xCurrentTimeInt64 = [](sqlite3_vfs *v, sqlite3_int64 *t) {
            return b(v)->xCurrentTimeInt64(b(v), t);
        };
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~fault_vfs()
    {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(base_, 1);
    }
    fault_vfs(const fault_vfs &) = delete;
    fault_vfs &operator=(const fault_vfs &) = delete;

    void fail(fault f) { fault_ = f; }
    /* Writes refused so far. */
    unsigned refused() const { return refused_.load(); }

private:
    /* One open file; the base layer's file follows it in the same block. */
    struct file {
        sqlite3_file head;
        fault_vfs *vfs;
        sqlite3_io_methods methods;
    };
    static sqlite3_vfs *b(sqlite3_vfs *v) { return ((fault_vfs *)v->pAppData)->base_; }
    static sqlite3_file *real(sqlite3_file *f) { return (sqlite3_file *)((file *)f + 1); }
    static const sqlite3_io_methods *m(sqlite3_file *f) { return real(f)->pMethods; }

    /* A write refused as the fault says. */
    static int refuse(sqlite3_file *f)
    {
        fault_vfs *self = ((file *)f)->vfs;
        self->refused_++;
        if (self->fault_ == FULL)
            return SQLITE_FULL;
        errno = EROFS; /* read back by SQLite as the call's system error */
        return SQLITE_IOERR_WRITE;
    }
    static bool failing(sqlite3_file *f) { return ((file *)f)->vfs->fault_ != NONE; }

    static int open(sqlite3_vfs *v, sqlite3_filename name, sqlite3_file *f, int flags, int *out)
    {
        fault_vfs *self = (fault_vfs *)v->pAppData;
        file *x = (file *)f;
        memset(x, 0, sizeof(*x));
        int rc = self->base_->xOpen(self->base_, name, real(f), flags, out);
        if (m(f) == NULL)
            return rc;
        x->vfs = self;
        x->methods = *m(f);
        sqlite3_io_methods &w = x->methods;
        w.xClose = [](sqlite3_file *f) { return m(f)->xClose(real(f)); };
        w.xRead = [](sqlite3_file *f, void *p, int n, sqlite3_int64 o) {
            return m(f)->xRead(real(f), p, n, o);
        };
        w.xWrite = [](sqlite3_file *f, const void *p, int n, sqlite3_int64 o) {
            return failing(f) ? refuse(f) : m(f)->xWrite(real(f), p, n, o);
        };
        w.xTruncate = [](sqlite3_file *f, sqlite3_int64 n) {
            return failing(f) ? refuse(f) : m(f)->xTruncate(real(f), n);
        };
        w.xSync = [](sqlite3_file *f, int fl) { return m(f)->xSync(real(f), fl); };
        w.xFileSize = [](sqlite3_file *f, sqlite3_int64 *n) { return m(f)->xFileSize(real(f), n); };
        w.xLock = [](sqlite3_file *f, int l) { return m(f)->xLock(real(f), l); };
        w.xUnlock = [](sqlite3_file *f, int l) { return m(f)->xUnlock(real(f), l); };
        w.xCheckReservedLock = [](sqlite3_file *f, int *r) {
            return m(f)->xCheckReservedLock(real(f), r);
        };
        w.xFileControl = [](sqlite3_file *f, int op, void *a) {
            return m(f)->xFileControl(real(f), op, a);
        };
        w.xSectorSize = [](sqlite3_file *f) { return m(f)->xSectorSize(real(f)); };
        w.xDeviceCharacteristics = [](sqlite3_file *f) {
            return m(f)->xDeviceCharacteristics(real(f));
        };
        if (w.iVersion >= 2) {
            w.xShmMap = [](sqlite3_file *f, int pg, int sz, int ext, void volatile **p) {
                return m(f)->xShmMap(real(f), pg, sz, ext, p);
            };
            w.xShmLock = [](sqlite3_file *f, int o, int n, int fl) {
                return m(f)->xShmLock(real(f), o, n, fl);
            };
            w.xShmBarrier = [](sqlite3_file *f) { m(f)->xShmBarrier(real(f)); };
            w.xShmUnmap = [](sqlite3_file *f, int del) { return m(f)->xShmUnmap(real(f), del); };
        }
        if (w.iVersion >= 3) {
            w.xFetch = [](sqlite3_file *f, sqlite3_int64 o, int n, void **p) {
                return m(f)->xFetch(real(f), o, n, p);
            };
            w.xUnfetch = [](sqlite3_file *f, sqlite3_int64 o, void *p) {
                return m(f)->xUnfetch(real(f), o, p);
            };
        }
        x->head.pMethods = &w;
        return rc;
    }

    sqlite3_vfs *base_;
    sqlite3_vfs vfs_;
    std::atomic<fault> fault_{NONE};
    std::atomic<unsigned> refused_{0};
};

#endif
