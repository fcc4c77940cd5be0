/* os_file2.cpp (posix) - the local-file table and the path calls.
 *
 * Local files are plain descriptors: the handle is the descriptor plus one,
 * so 0 stays "no handle". Positional vectored I/O uses the system's preadv
 * and pwritv, which leave the shared position alone. */
#include "libpal/os/posix/os_file2.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "libpal/env/os_log.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/string/str_path.h"

// Turns file handles and path text into Linux system calls. The first half fills the table at
// os_local_file_ops: an opener returns descriptor plus one, the other entries check the handle and
// undo that offset, and local_ioctl sends numbered requests on to the info, times and lock
// helpers. The path calls in the second half need no handle; they normalise the path into a stack
// buffer and call the system. The halves meet where opening uses os_path_is_file and where a
// rename ends in os_path_touch, which goes back through the file layer. No state is kept here
// beyond the descriptors themselves.
#define OS_PATH_MAX 4096
// Undoes the offset of the openers: handle 1 is descriptor 0, handle 4 is descriptor 3. Handle 0
// would give -1, so callers test the handle first.
#define FD(h) ((int)((h) - 1))

/* ==== the local-file table ==== */

uint64_t os_local_file_init(const char *path, uint32_t flags)
{
    if (!OS_ASSERT("pal", path)) {
        errno = EINVAL;
        return 0;
    }
    // Bits above the low eight are dropped and cannot reach open.
    flags &= 0xFF;
    int oflag = O_RDONLY;
    mode_t mode = 0;
    // The first access bit found wins, so read-only together with read-write opens read-only.
    if (flags & OS_FILE_RDONLY)
        oflag = O_RDONLY;
    else if (flags & OS_FILE_WRONLY)
        oflag = O_WRONLY;
    else if (flags & OS_FILE_RDWR)
        oflag = O_RDWR;
    if (flags & OS_FILE_CREATE) {
        oflag |= O_CREAT;
        mode = 0644;
    }
    if (flags & OS_FILE_APPEND)
        oflag |= O_APPEND;
    if (flags & OS_FILE_TRUNC)
        oflag |= O_TRUNC;
    if (flags & OS_FILE_DIRECT)
        oflag |= O_DIRECT;
    // With O_NONBLOCK, opening a FIFO for reading does not wait for a writer; regular files are
    // not affected.
    oflag |= O_NONBLOCK | O_LARGEFILE;

    int fd = open(path, oflag, mode);
    // A missing parent directory is the case worth a second try. After EPERM or EACCES making
    // directories would not help, so that errno goes straight to the caller. The result of
    // os_mkdir_parent is not looked at: the second open decides, and its errno is what remains.
    if (fd < 0 && (flags & OS_FILE_CREATE) && errno != EPERM && errno != EACCES) {
        os_mkdir_parent(path);
        fd = open(path, oflag, mode);
    }
    return fd < 0 ? 0 : (uint64_t)fd + 1;
}

uint64_t os_local_file_open(const char *path, uint32_t access, uint32_t share,
                            uint32_t disposition, uint32_t attributes)
{
    if (!OS_ASSERT("pal", path)) {
        errno = EINVAL;
        return 0;
    }
    // Both 0 (a directory) and 1 (another existing path) count as existing; only -1 lets the open
    // go on.
    if (disposition == OS_FILE_CREATE_NEW && os_path_is_file(path) != -1) {
        errno = EEXIST;
        return 0;
    }
    return os_local_file_init(path, os_file_flag_from_disp(access, disposition));
}

// Takes the system's own open flags unchanged: unlike os_local_file_init it adds no O_NONBLOCK and
// makes no parent directories.
static uint64_t local_open_os(const char *path, int oflag, int mode)
{
    if (!OS_ASSERT("pal", path)) {
        errno = EINVAL;
        return 0;
    }
    int fd = open(path, oflag, (mode_t)mode);
    return fd < 0 ? 0 : (uint64_t)fd + 1;
}

// Here, as in sync and truncate, the system's 0 or -1 becomes 1 or 0, while the calls that return
// a count or position keep -1 for failure.
static int local_exit(uint64_t file)
{
    if (!OS_ASSERT("pal", file))
        return 0;
    return close(FD(file)) == 0;
}

// May return fewer bytes than asked, and 0 at the end of the file; the position moves by the count
// returned.
static int64_t local_read(uint64_t file, void *data, size_t len)
{
    if (!OS_ASSERT("pal", file && data))
        return -1;
    return read(FD(file), data, len);
}

static int64_t local_writ(uint64_t file, const void *data, size_t len)
{
    if (!OS_ASSERT("pal", file && data))
        return -1;
    return write(FD(file), data, len);
}

// Reads at offset without using or moving the position that local_read shares.
static int64_t local_pread(uint64_t file, void *data, size_t len, int64_t offset)
{
    if (!OS_ASSERT("pal", file && data))
        return -1;
    return pread(FD(file), data, len, offset);
}

static int64_t local_pwrit(uint64_t file, const void *data, size_t len, int64_t offset)
{
    if (!OS_ASSERT("pal", file && data))
        return -1;
    return pwrite(FD(file), data, len, offset);
}

// An empty list (size 0) is refused with -1 before the system is asked.
static int64_t local_readv(uint64_t file, const struct iovec *list, int size)
{
    if (!OS_ASSERT("pal", file && list && size))
        return -1;
    return readv(FD(file), list, size);
}

static int64_t local_writv(uint64_t file, const struct iovec *list, int size)
{
    if (!OS_ASSERT("pal", file && list && size))
        return -1;
    return writev(FD(file), list, size);
}

static int64_t local_preadv(uint64_t file, const struct iovec *list, int size, int64_t offset)
{
    if (!OS_ASSERT("pal", file && list && size))
        return -1;
    return preadv(FD(file), list, size, offset);
}

static int64_t local_pwritv(uint64_t file, const struct iovec *list, int size, int64_t offset)
{
    if (!OS_ASSERT("pal", file && list && size))
        return -1;
    return pwritev(FD(file), list, size, offset);
}

static int local_sync(uint64_t file)
{
    if (!OS_ASSERT("pal", file))
        return 0;
    return fsync(FD(file)) == 0;
}

static int local_truncate(uint64_t file, int64_t length)
{
    if (!OS_ASSERT("pal", file))
        return 0;
    return ftruncate(FD(file), length) == 0;
}

static int64_t local_seek(uint64_t file, int64_t offset, int whence)
{
    if (!OS_ASSERT("pal", file))
        return -1;
    return lseek(FD(file), offset, whence);
}

static int64_t local_offset(uint64_t file)
{
    if (!OS_ASSERT("pal", file))
        return -1;
    return lseek(FD(file), 0, SEEK_CUR);
}

/* 1 when the whole 4096-byte block at offset can be read. */
static int block_readable(int fd, char *buf, int64_t offset)
{
    // A partly filled block counts as unreadable, which is why the probed size is a multiple of
    // 4096.
    return pread(fd, buf, 4096, offset) == 4096;
}

// With 20000 readable bytes, doubling finds the blocks ending at 8192 and 16384 readable and the
// one ending at 32768 not. Halving then rejects 24576 and 20480, and the result is 16384. Fewer
// than 4096 readable bytes give 0.
int64_t os_local_file_probe_size(int fd)
{
    // Direct I/O needs an aligned buffer, and the descriptor may have been opened with O_DIRECT.
    alignas(4096) char buf[4096];
    if (!block_readable(fd, buf, 0))
        return 0;
    int64_t lo = 4096, hi = 8192;   /* lo readable to its end, hi not yet known */
    // The bound stops the doubling at 2^62, before hi could overflow a signed 64-bit value.
    while (hi < ((int64_t)1 << 62) && block_readable(fd, buf, hi - 4096)) {
        lo = hi;
        hi *= 2;
    }
    // The block ending at lo has been read whole, and hi moves down to each end that fails. The
    // gap starts as a power of two times 4096 and halves each round, so mid stays on a block
    // boundary and the loop ends at exactly 4096.
    while (hi - lo > 4096) {
        int64_t mid = lo + (((hi - lo) / 2) & ~(int64_t)4095);
        if (block_readable(fd, buf, mid - 4096))
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

int64_t os_local_file_size(uint64_t file)
{
    if (!OS_ASSERT("pal", file))
        return -1;
    int fd = FD(file);
    int64_t size = -1;
    // Seeking to the end moves the shared position, so it is saved first and put back. A
    // descriptor that cannot seek leaves size at -1.
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos >= 0) {
        size = lseek(fd, 0, SEEK_END);
        lseek(fd, pos, SEEK_SET);
    }
    // Both 0 and -1 fall through: kernel text files report 0 although they hold data, so the
    // status and then a probe are tried.
    if (size != 0 && size != -1)
        return size;

    struct stat st;
    if (fstat(fd, &st) != 0) {
        LOG2(LOG2_DBG | LOG2_F_ERRNO, "pal", "fstat error: ");
        return -1;
    }
    // BLKGETSIZE counts 512-byte sectors, so 2048 sectors are 1048576 bytes. When neither request
    // works the device's size is reported as 0, not as an error.
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        unsigned long sectors = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0)
            return (int64_t)bytes;
        if (ioctl(fd, BLKGETSIZE, &sectors) == 0)
            return (int64_t)sectors * 512;
        return 0;
    }
    if (st.st_size != 0)
        return st.st_size;
    return os_local_file_probe_size(fd);
}

int os_local_file_info_ex(uint64_t file, os_file_info_ex *info)
{
    if (!OS_ASSERT("pal", file && info))
        return 0;
    int fd = FD(file);

    /* The smallest read the descriptor accepts whole (direct I/O refuses
     * reads below the device's block); pread keeps the position. */
    alignas(4096) char buf[4096];
    // Stays 512 when no read is filled, as for a 100-byte file. On a direct descriptor with
    // 4096-byte blocks the reads of 512, 1024 and 2048 are refused and 4096 is the result.
    uint32_t block_size = 512;
    for (uint32_t n = 512; n <= 4096; n *= 2) {
        if (pread(fd, buf, n, 0) == (ssize_t)n) {
            block_size = n;
            break;
        }
    }

    struct stat st;
    if (fstat(fd, &st) != 0) {
        LOG2(LOG2_DBG | LOG2_F_ERRNO, "pal", "fstat error: ");
        return 0;
    }
    // FIFOs, character devices and sockets are reported as plain files too.
    info->type = S_ISDIR(st.st_mode) ? OS_FILE_INFO_DIR
               : S_ISBLK(st.st_mode) ? OS_FILE_INFO_BLOCK : OS_FILE_INFO_FILE;
    info->block_size = block_size;
    // The status gives 0 for block devices and kernel text files, so only then is the longer
    // search in os_local_file_size made.
    int64_t size = st.st_size;
    if (size == 0)
        size = os_local_file_size(file);
    if (size == -1) {
        log_dbg("pal", "info->size == -1 get failed\n");
        return 0;
    }
    info->size = (uint64_t)size;
    info->offset = (uint64_t)lseek(fd, 0, SEEK_CUR);
    return 1;
}

/* Request 3: a time the record does not give is left alone. */
static int local_set_times(int fd, const os_file_times *rec)
{
    // The two times are chosen differently: the access time by its own flag, so 0 can be set, but
    // the modification time by being non-zero, so 0 there means "leave alone". Only the low 32
    // bits of the nanosecond fields are used.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (rec->set_atime) {
        ts[0].tv_sec = (time_t)rec->atime;
        ts[0].tv_nsec = (long)(uint32_t)rec->atime_ns;
    }
    if (rec->mtime) {
        ts[1].tv_sec = (time_t)rec->mtime;
        ts[1].tv_nsec = (long)(uint32_t)rec->mtime_ns;
    }
    if (futimens(fd, ts) == 0)
        return 1;

    /* futimes knows no "omit": keep the current value of an omitted time. */
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    // This fallback works in microseconds: 1500000 ns becomes 1500, and anything finer is lost.
    struct timeval tv[2];
    tv[0].tv_sec = rec->set_atime ? (time_t)rec->atime : st.st_atim.tv_sec;
    tv[0].tv_usec = rec->set_atime ? (suseconds_t)((uint32_t)rec->atime_ns / 1000)
                                   : st.st_atim.tv_nsec / 1000;
    tv[1].tv_sec = rec->mtime ? (time_t)rec->mtime : st.st_mtim.tv_sec;
    tv[1].tv_usec = rec->mtime ? (suseconds_t)((uint32_t)rec->mtime_ns / 1000)
                               : st.st_mtim.tv_nsec / 1000;
    return futimes(fd, tv) == 0;
}

/* Request 4: record locks. An unlock never has to wait; a lock with
 * OS_FILE_LOCK_NOWAIT fails at once on a conflicting lock. */
static int local_lock(int fd, const os_file_lock_rec *rec)
{
    struct flock fl;
    int cmd;
    memset(&fl, 0, sizeof(fl));
    // The offset counts from the start of the file, wherever the position is. A length of 0
    // reaches to the end of the file, however far it grows.
    fl.l_whence = SEEK_SET;
    fl.l_start = (off_t)rec->offset;
    fl.l_len = (off_t)rec->length;
    // The low four bits give the kind of lock; a kind that is neither unlock nor shared is taken
    // as exclusive.
    if ((rec->type & 0xF) == OS_FILE_LOCK_UNLOCK) {
        fl.l_type = F_UNLCK;
        cmd = F_SETLKW;
    } else {
        fl.l_type = (rec->type & 0xF) == OS_FILE_LOCK_SHARED ? F_RDLCK : F_WRLCK;
        cmd = (rec->type & OS_FILE_LOCK_NOWAIT) ? F_SETLK : F_SETLKW;
    }
    int ret;
    // A signal can interrupt a waiting lock, so EINTR starts the wait again instead of being
    // reported as a failure.
    do {
        ret = fcntl(fd, cmd, &fl);
    } while (ret != 0 && errno == EINTR);
    return ret == 0;
}

// What data points to depends on code, and the caller must pass the matching record, as nothing
// here checks size. Requests return 1 for success and 0 for failure.
static int local_ioctl(uint64_t file, uint32_t code, void *data, size_t size)
{
    if (!OS_ASSERT("pal", file))
        return 0;
    int fd = FD(file);
    switch (code) {
    case OS_FILE_IOCTL_INFO:
        if (!OS_ASSERT("pal", file && data))
            return 0;
        return os_local_file_info_ex(file, (os_file_info_ex *)data);
    case OS_FILE_IOCTL_STATUS: {
        // Reports on the calling thread's last error, not on the handle, so errno is copied before
        // anything else can change it. EIO gives 1, ENXIO 2 and other errors 3.
        int err = errno;
        if (!OS_ASSERT("pal", file && data))
            return 0;
        *(uint64_t *)data = err == 0 ? 0 : err == EIO ? 1 : err == ENXIO ? 2 : 3;
        return 1;
    }
    case OS_FILE_IOCTL_STAT: {
        if (!OS_ASSERT("pal", file && data))
            return 0;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            LOG2(LOG2_DBG | LOG2_F_ERRNO, "pal", "fstat error: ");
            return 0;
        }
        os_file_infos_from_stat(&st, (os_file_infos *)data);
        return 1;
    }
    case OS_FILE_IOCTL_TIMES:
        if (!OS_ASSERT("pal", file && data))
            return 0;
        return local_set_times(fd, (const os_file_times *)data);
    case OS_FILE_IOCTL_LOCK:
        if (!OS_ASSERT("pal", file && data))
            return 0;
        return local_lock(fd, (const os_file_lock_rec *)data);
    // Accepted without effect, and data is not read.
    case OS_FILE_IOCTL_RTIMEOUT:
    case OS_FILE_IOCTL_WTIMEOUT:
        return 1;
    // The mode travels in the pointer value itself, so data is not tested for null: null means
    // mode 0.
    case OS_FILE_IOCTL_CHMOD:
        return fchmod(fd, (mode_t)(uintptr_t)data) == 0;
    case OS_FILE_IOCTL_CHOWN: {
        if (!OS_ASSERT("pal", file && data))
            return 0;
        const os_file_owner *own = (const os_file_owner *)data;
        return fchown(fd, own->uid, own->gid) == 0;
    }
    default:
        errno = EPERM;
        return 0;
    }
}

// C++ wants designated initialisers in the order the members are declared, so a new entry must go
// in its declared place.
const os_file_ops os_local_file_ops = {
    .name = "file",
    .init = os_local_file_init,
    .open_ex = os_local_file_open,
    .open_os = local_open_os,
    .exit = local_exit,
    .read = local_read,
    .writ = local_writ,
    .pread = local_pread,
    .pwrit = local_pwrit,
    .readv = local_readv,
    .writv = local_writv,
    .preadv = local_preadv,
    .pwritv = local_pwritv,
    .sync = local_sync,
    .truncate = local_truncate,
    .seek = local_seek,
    .offset = local_offset,
    .size = os_local_file_size,
    .ioctl = local_ioctl,
};

/* ==== path calls ==== */

#define FIX(var, path)          \
    char var[OS_PATH_MAX];      \
    path_normalize_copy((path) ? (path) : "", var, sizeof(var))

// Follows links, so a dangling link gives -1 like a missing path. os_local_file_open and
// os_path_rename rely on this to decide whether a target exists.
int os_path_is_file(const char *path)
{
    // FIX declares p as a 4096-byte local array; a null path is treated as empty text.
    FIX(p, path);
    struct stat st;
    if (stat(p, &st) != 0)
        return -1;
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

int os_path_readable(const char *path)
{
    FIX(p, path);
    struct stat st;
    if (access(p, R_OK) != 0)
        return errno;
    // Directories can pass the access test, so they are sorted out separately.
    if (stat(p, &st) == 0 && S_ISDIR(st.st_mode))
        return EISDIR;
    return 0;
}

int os_path_ensure_file(const char *path)
{
    FIX(p, path);
    struct stat st;
    if (stat(p, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EACCES;
            return -1;
        }
        return 0;
    }
    os_mkdir_parent(p);
    // Without O_EXCL, a file that another process creates after the stat is simply accepted. The
    // process mask still reduces 0755.
    int fd = open(p, O_WRONLY | O_CREAT, 0755);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

int os_path_touch(const char *path)
{
    os_file *file = os_file_open(path, OS_FILE_RDONLY);
    if (!file)
        return -1;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    os_file_times rec = {(uint64_t)now.tv_sec, (uint64_t)now.tv_nsec,
                         (uint64_t)now.tv_sec, (uint64_t)now.tv_nsec, 1, 0};
    int ok = os_file_set_times(file, &rec);
    // Closing may change errno, so the value left by setting the times is kept for the caller.
    int err = errno;
    os_file_close(file);
    errno = err;
    return ok == 1 ? 0 : -1;
}

int os_path_truncate(const char *path, int64_t length)
{
    FIX(p, path);
    return truncate(p, length);
}

// Unlike local_set_times, a record sets both times, so a time of 0 here means the epoch and not
// "leave alone".
static int path_utimes(const char *path, const os_path_times *t, int flags)
{
    FIX(p, path);
    if (!t)
        return utimensat(AT_FDCWD, p, nullptr, flags);
    struct timespec ts[2];
    ts[0].tv_sec = (time_t)t->atime;
    ts[0].tv_nsec = (long)(uint32_t)t->atime_ns;
    ts[1].tv_sec = (time_t)t->mtime;
    ts[1].tv_nsec = (long)(uint32_t)t->mtime_ns;
    return utimensat(AT_FDCWD, p, ts, flags);
}

int os_path_utimes(const char *path, const os_path_times *times)
{
    return path_utimes(path, times, 0);
}

int os_path_lutimes(const char *path, const os_path_times *times)
{
    return path_utimes(path, times, AT_SYMLINK_NOFOLLOW);
}

int os_path_info(const char *path, os_file_infos *infos)
{
    FIX(p, path);
    struct stat st;
    // When both calls fail, the errno the caller sees is that of lstat.
    if (stat(p, &st) != 0 && lstat(p, &st) != 0)
        return -1;
    os_file_infos_from_stat(&st, infos);
    return 0;
}

int os_path_info2(const char *path, os_file_infos *infos)
{
    FIX(p, path);
    struct stat st;
    if (lstat(p, &st) != 0)
        return -1;
    os_file_infos_from_stat(&st, infos);
    return 0;
}

int os_path_rename(const char *oldpath, const char *newpath, int replace)
{
    FIX(o, oldpath);
    FIX(n, newpath);
    int ret;
    if (replace) {
        ret = rename(o, n);
    } else {
        /* Refuse an existing target in the same step as the rename, so a
         * file that appears meanwhile is never overwritten. */
        ret = renameat2(AT_FDCWD, o, AT_FDCWD, n, RENAME_NOREPLACE);
        if (ret != 0 && (errno == EINVAL || errno == ENOSYS)) {
            /* the file system cannot refuse for us: check, then rename */
            if (os_path_is_file(n) != -1) {
                errno = EEXIST;
                return -1;
            }
            ret = rename(o, n);
        } else if (ret != 0 && errno == EEXIST && os_path_is_file(n) == -1) {
            /* a dangling link counts as missing */
            ret = rename(o, n);
        }
    }
    if (ret == 0) {
        // Setting the times is an extra: if it fails, the rename still counts as done, and errno
        // is put back so that no stray error shows.
        int err = errno;
        os_path_touch(n);
        errno = err;
    }
    return ret;
}

int os_path_unlink(const char *path)
{
    FIX(p, path);
    // A symbolic link is removed itself, not its target.
    return remove(p);
}

int os_path_mknod(const char *path, uint32_t mode, uint64_t dev)
{
    FIX(p, path);
    return mknod(p, mode, dev);
}

int os_path_mkfifo(const char *path, uint32_t mode)
{
    FIX(p, path);
    return mkfifo(p, mode);
}

int os_path_symlink(const char *target, const char *linkpath)
{
    // The link stores the normalised text, so reading it back can differ from what was passed in.
    // A relative target is resolved from the link's directory, not from the current one.
    FIX(t, target);
    FIX(l, linkpath);
    return symlink(t, l);
}

int os_path_link(const char *existing, const char *newpath)
{
    FIX(e, existing);
    FIX(n, newpath);
    return link(e, n);
}

int os_path_chmod(const char *path, uint32_t mode)
{
    FIX(p, path);
    return chmod(p, mode);
}

int os_path_lchmod(const char *path, uint32_t mode)
{
    FIX(p, path);
    // Where the system cannot change a link's own mode, this fails with EOPNOTSUPP.
    return fchmodat(AT_FDCWD, p, mode, AT_SYMLINK_NOFOLLOW);
}

int os_path_chown(const char *path, uint32_t uid, uint32_t gid)
{
    FIX(p, path);
    // An id of 0xFFFFFFFF, which is -1 to the system, leaves that owner or group unchanged.
    return chown(p, uid, gid);
}

int os_path_lchown(const char *path, uint32_t uid, uint32_t gid)
{
    FIX(p, path);
    return lchown(p, uid, gid);
}

char *os_path_realpath(const char *path, char *out)
{
    FIX(p, path);
    // A failed realpath may leave a partial path in out, so it is emptied. out must not be null,
    // because it is written to here.
    if (!realpath(p, out))
        out[0] = '\0';
    return out;
}

int os_path_stub(const char *path, uint64_t value)
{
    return 0;
}

int os_access(const char *path, int mode)
{
    FIX(p, path);
    // Tests with the real user and group ids, not the effective ones that opening a file would
    // use.
    return access(p, mode);
}

FILE *os_fopen(const char *path, const char *mode)
{
    FIX(p, path);
    return fopen(p, mode);
}

FILE *os_fopen2(const char *path, const char *mode)
{
    return os_fopen(path, mode);
}

int os_chdir(const char *path)
{
    FIX(p, path);
    // The current directory belongs to the whole process, so relative paths in other threads
    // change meaning too.
    return chdir(p);
}

uint32_t os_umask(uint32_t mask)
{
    // The mask also cuts the 0644 and 0755 given to files created above.
    return umask((mode_t)mask);
}
