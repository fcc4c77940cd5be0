/* The virtual file system core and its local-file driver: mounting and
 * driver choice, handles and their checks, the caches (seen through a
 * recording in-memory driver), unmounting with open files, the stream
 * layer's default backend, and the path commands on a temporary
 * directory. */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/vfile/fopen.h"
#include "libvfs/libvfs.h"

namespace {

/* ---- a recording in-memory driver for "mem://" URLs ---- */

struct mem_store {
    // Contents keyed by file name. The functions below look names up with operator[], so reading
    // or statting an unknown name creates an empty entry rather than failing.
    std::map<std::string, std::string> files;
    // The trace the cache tests compare against. mem_umount also adds "umount" to it, while
    // opening and statting a file leave no entry.
    std::vector<std::string> calls; /* "read <off> <len>", "write <off> <len>", "close" */
};
mem_store g_mem;

struct mem_file {
    std::string name;
    // Driver position, used and advanced only by calls with a negative offset; positioned calls
    // leave it alone.
    int64_t pos;
};

int mem_accept(const char *url)
{
    return strncmp(url, "mem://", 6) == 0 ? 0 : -1;
}

void *mem_mount(const char *, void *, verr_info *, vfs_mnt *)
{
    return &g_mem;
}

int mem_umount(void *)
{
    g_mem.calls.push_back("umount");
    return 0;
}

void *mem_open(void *, const char *name, uint32_t)
{
    // Opening cannot fail here and ignores the flags. The block belongs to the handle until
    // mem_close deletes it, so each successful open needs exactly one close.
    return new mem_file{name, 0};
}

int mem_close(void *fctx)
{
    g_mem.calls.push_back("close");
    delete static_cast<mem_file *>(fctx);
    return 0;
}

int64_t mem_read(void *fctx, void *buf, uint64_t len, int64_t offset)
{
    auto *f = static_cast<mem_file *>(fctx);
    const std::string &d = g_mem.files[f->name];
    int64_t at = offset < 0 ? f->pos : offset;
    // Logs the length that was asked for, before it is clipped to the file size, so a read-ahead
    // shows up with its full request size.
    g_mem.calls.push_back("read " + std::to_string(at) + " " + std::to_string(len));
    // Clips at the end of the file: with 13 bytes stored, 20 asked at offset 0 gives 13, and any
    // offset from 13 on gives 0.
    int64_t n = at >= (int64_t)d.size() ? 0 : std::min<int64_t>(len, d.size() - at);
    memcpy(buf, d.data() + at, n);
    if (offset < 0)
        f->pos += n;
    return n;
}

int64_t mem_write(void *fctx, const void *buf, uint64_t len, int64_t offset)
{
    auto *f = static_cast<mem_file *>(fctx);
    std::string &d = g_mem.files[f->name];
    int64_t at = offset < 0 ? f->pos : offset;
    g_mem.calls.push_back("write " + std::to_string(at) + " " + std::to_string(len));
    // Grows the file to the end of the write, and resize fills any gap with zero bytes. With 35
    // bytes stored, 5 bytes at offset 100 make the size 105.
    if (d.size() < (size_t)at + len)
        d.resize(at + len);
    memcpy(&d[at], buf, len);
    if (offset < 0)
        f->pos += len;
    return len;
}

int mem_fstat(void *fctx, os_file_infos *out)
{
    out->size = g_mem.files[static_cast<mem_file *>(fctx)->name].size();
    return 0;
}

// The initialisers are positional, so their order must follow the members of vfs_drv. A null slot
// is an operation this driver lacks; the write-behind test relies on the missing fsync.
const vfs_drv mem_drv = {
    3, "mem", nullptr, nullptr, mem_accept, mem_mount, mem_umount, nullptr, nullptr, mem_open,
    nullptr, nullptr, mem_close, mem_read, mem_write, nullptr /* fsync */, nullptr, mem_fstat,
};

/* Every test starts from a freshly initialised library with the memory
 * driver in slot 2 (this also cycles init and exit). */
class Vfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The previous test's TearDown has normally called this already, so libvfs_exit has to
        // tolerate being called again.
        libvfs_exit();
        libvfs_init();
        vfs_add_drv(&mem_drv);
        // Assigning a new value empties the files and the trace but keeps the address of g_mem,
        // which mem_mount hands out as the context.
        g_mem = mem_store{};
    }
    void TearDown() override { libvfs_exit(); }

    // Built anew with the fixture object of each test, and destroyed after TearDown, when the
    // library has already been shut down.
    tmp_dir t;
};

// Copies the text into a std::string so that EXPECT_EQ compares characters and not pointers.
std::string errtext(void *h)
{
    return vfs_strerror(h);
}

} // namespace

/* ---- mounting ---- */

TEST_F(Vfs, MountPicksDriverAndLogsUrls)
{
    log_capture cap;
    // The level has to be raised before the mount, because the lines checked below are logged
    // while mounting.
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    verr_info err;
    vfs_mnt *m = vfs_mount(t.c_str(), &err);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->drv->name, "file");
    uint32_t kind = 0;
    EXPECT_EQ(vfs_get_kind(m, &kind), 0);
    EXPECT_EQ(kind, 2u);
    // turl is the URL after the default timeouts have been appended as a query part.
    EXPECT_TRUE(cap.has("url=[" + t.str() + "] turl=[" + t.str() +
                        "?connect_timeout=6&read_timeout=15&write_timeout=8]\n"));
    // Without cache sizes in the URL both caches default to 2 MiB, 2 * 1024 * 1024 = 2097152.
    EXPECT_TRUE(cap.has("rcache_bsize=2097152 wcache_bsize=2097152\n"));
    EXPECT_EQ(vfs_umount(m), 0);

    m = vfs_mount("mem://x?rcache_size=64K&wcache_size=0", &err);
    ASSERT_NE(m, nullptr);
    // The K suffix counts in units of 1024: 64 * 1024 = 65536. A size of 0 is kept as 0 and not
    // replaced by the default.
    EXPECT_EQ(m->rcache_size, 65536u);
    EXPECT_EQ(m->wcache_size, 0u);
    vfs_umount(m);
}

TEST_F(Vfs, IndirectUrlThatDoesNotResolve)
{
    verr_info err;
    EXPECT_EQ(vfs_mount("///nosession/x", &err), nullptr);
    EXPECT_EQ(err.code, -2);
    EXPECT_STREQ(err.text, "url_conf_2_real [///nosession/x] failed\n");
}

TEST_F(Vfs, InitExitCycleKeepsTheRegistry)
{
    // Exit comes first in each round because SetUp has already initialised the library, so the
    // calls stay paired and the last one leaves it ready for the mount.
    for (int i = 0; i < 4; i++) {
        libvfs_exit();
        libvfs_init();
    }
    vfs_mnt *m = vfs_mount(t.c_str(), NULL);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->drv->name, "file");
    vfs_umount(m);
}

/* ---- handles ---- */

TEST_F(Vfs, HandleChecks)
{
    // Four words give the handle check real memory to read, with a first word that does not mark a
    // handle.
    uint64_t not_a_handle[4] = {0x1234, 0, 0, 0};
    EXPECT_STREQ(vfs_strerror(not_a_handle), "invalid handle error");
    EXPECT_STREQ(vfs_strerror(nullptr), "invalid handle error");
    EXPECT_EQ(vfs_errno(not_a_handle), -1);
    EXPECT_EQ(vfs_get_mount(not_a_handle), nullptr);
    EXPECT_EQ(vfs_umount((vfs_mnt *)not_a_handle), -1);

    vfs_mnt *m = vfs_mount(t.c_str(), NULL);
    ASSERT_NE(m, nullptr);
    vfs_fh *f = vfs_open(m, "a.txt", OS_FILE_WRONLY | OS_FILE_CREATE);
    ASSERT_NE(f, nullptr);
    /* A file handle is not a mount, a mount not a file. */
    EXPECT_EQ(vfs_open((vfs_mnt *)f, "b", OS_FILE_RDONLY), nullptr);
    // Both wrong-kind calls must leave their handle open, since f and m are used by the checks
    // that follow.
    EXPECT_EQ(vfs_close((vfs_fh *)m), -1);
    EXPECT_EQ(vfs_readdir(f), nullptr);
    EXPECT_EQ(vfs_get_mount(f), m);
    EXPECT_EQ(vfs_get_mount(m), m);

    char *dump = vfs_dump_handles(m);
    char want[128];
    // The dump prints only the low 32 bits of the handle's address, hence the cast to unsigned:
    // 0x7f0012345678 would appear as h=12345678.
    snprintf(want, sizeof(want), "file_name=a.txt h=%x\n", (unsigned)(uintptr_t)f);
    ASSERT_NE(dump, nullptr);
    EXPECT_STREQ(dump, want);
    // The dump is a block that the caller owns and releases with os_free. With no handles open the
    // result is null, as checked at the end.
    os_free(dump);
    vfs_fh *d = vfs_opendir(m, ".");
    ASSERT_NE(d, nullptr);
    dump = vfs_dump_handles(m);
    // The file is still open and listed too, so this searches for the directory's entry instead of
    // comparing the whole text.
    EXPECT_NE(strstr(dump, "dir_name=. h="), nullptr);
    os_free(dump);
    EXPECT_EQ(vfs_closedir(d), 0);
    EXPECT_EQ(vfs_close(f), 0);
    EXPECT_EQ(vfs_dump_handles(m), nullptr);
    vfs_umount(m);
}

/* ---- caches ---- */

TEST_F(Vfs, WriteBehindMergesWritesUntilFsyncOrClose)
{
    vfs_mnt *m = vfs_mount("mem://", NULL);
    ASSERT_NE(m, nullptr);
    vfs_fh *f = vfs_open(m, "w", OS_FILE_WRONLY);
    ASSERT_NE(f, nullptr);
    char ten[10];
    memset(ten, 'a', sizeof(ten));
    for (int off : {0, 10, 20})
        EXPECT_EQ(vfs_write(f, ten, 10, off), 10);
    // Three adjacent writes, 0-9, 10-19 and 20-29, are all still pending. The fsync below sends
    // them as a single write of 30 bytes at offset 0.
    EXPECT_TRUE(g_mem.calls.empty());
    /* the driver has no fsync: -1, but the bytes were written out first */
    EXPECT_EQ(vfs_fsync(f), -1);
    EXPECT_EQ(g_mem.calls, std::vector<std::string>({"write 0 30"}));

    // Starts a new pending run covering 30-34. The next write begins at 100 and not at 35, so it
    // pushes this run out and waits itself until the close.
    EXPECT_EQ(vfs_write(f, ten, 5, 30), 5);
    EXPECT_EQ(vfs_write(f, ten, 5, 100), 5); /* not contiguous: the first goes out */
    EXPECT_EQ(vfs_close(f), 0);
    EXPECT_EQ(g_mem.calls,
              std::vector<std::string>({"write 0 30", "write 30 5", "write 100 5", "close"}));
    // 100 + 5 bytes; the gap from 35 to 99 was filled by the driver's resize.
    EXPECT_EQ(g_mem.files["w"].size(), 105u);
    vfs_umount(m);
}

TEST_F(Vfs, ReadCacheSizeZeroReadsFromTheDriver)
{
    g_mem.files["r"] = std::string(100, 'x');
    vfs_mnt *m = vfs_mount("mem://?rcache_size=0", NULL);
    ASSERT_NE(m, nullptr);
    vfs_fh *f = vfs_open(m, "r", OS_FILE_RDONLY);
    char buf[10];
    for (int off = 0; off < 30; off += 10)
        EXPECT_EQ(vfs_read(f, buf, 10, off), 10);
    EXPECT_EQ(g_mem.calls, std::vector<std::string>({"read 0 10", "read 10 10", "read 20 10"}));
    // With a size of 0 the handle gets no cache buffer at all, so each read reaches the driver
    // with its own offset and length.
    EXPECT_EQ(f->rcache, nullptr);
    vfs_umount(m);
}

TEST_F(Vfs, ReadAheadServesConsecutiveReads)
{
    g_mem.files["r"] = std::string(100, 'x');
    vfs_mnt *m = vfs_mount("mem://?rcache_size=4k", NULL);
    vfs_fh *f = vfs_open(m, "r", OS_FILE_RDONLY);
    char buf[10];
    // The first read fetches the whole 100-byte file, as it is smaller than the 4k cache. The
    // other nine are served from memory, and so is the end of file at offset 100, which leaves one
    // driver call in the trace.
    for (int off = 0; off < 100; off += 10)
        EXPECT_EQ(vfs_read(f, buf, 10, off), 10);
    EXPECT_EQ(vfs_read(f, buf, 10, 100), 0);
    EXPECT_EQ(g_mem.calls.size(), 1u);
    vfs_umount(m);
}

TEST_F(Vfs, ReadWriteHandleNeverReadsStaleData)
{
    g_mem.files["rw"] = "0123456789";
    vfs_mnt *m = vfs_mount("mem://", NULL);
    vfs_fh *f = vfs_open(m, "rw", OS_FILE_RDWR);
    char buf[32] = {};
    // This read fills the cache, so the write at offset 2 lands on bytes that are already cached;
    // the next read has to show "AB" in place of "23".
    ASSERT_EQ(vfs_read(f, buf, 4, 0), 4);
    ASSERT_NE(f->rcache, nullptr);
    EXPECT_EQ(vfs_write(f, "AB", 2, 2), 2);
    ASSERT_EQ(vfs_read(f, buf, 10, 0), 10);
    EXPECT_EQ(std::string(buf, 10), "01AB456789");
    /* bytes written past the size the cache was made with are readable */
    EXPECT_EQ(vfs_write(f, "XYZ", 3, 10), 3);
    memset(buf, 0, sizeof(buf));
    // 10 original bytes plus 3 appended make 13, so a request for 20 comes back short.
    ASSERT_EQ(vfs_read(f, buf, 20, 0), 13);
    EXPECT_EQ(std::string(buf, 13), "01AB456789XYZ");
    /* the same through the stream layer's unpositioned write */
    EXPECT_EQ(vfs_raw_write(f, "!", 1), 1); /* driver position 0 */
    ASSERT_EQ(vfs_read(f, buf, 2, 0), 2);
    // The earlier reads and writes carried explicit offsets, so the driver position was still 0
    // and "!" replaced the leading "0".
    EXPECT_EQ(std::string(buf, 2), "!1");
    vfs_umount(m);
}

TEST_F(Vfs, UnmountWritesPendingBytesBeforeClosing)
{
    vfs_mnt *m = vfs_mount("mem://", NULL);
    vfs_fh *f = vfs_open(m, "p", OS_FILE_WRONLY);
    ASSERT_EQ(vfs_write(f, "abc", 3, 0), 3);
    vfs_fh *g = vfs_open(m, "q", OS_FILE_RDONLY);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(vfs_umount(m), 0);
    // The pending write must precede the closes, and both closes must precede the driver's
    // unmount, whose context the open files depend on. The trace does not tell which file closed
    // first.
    EXPECT_EQ(g_mem.calls, std::vector<std::string>({"write 0 3", "close", "close", "umount"}));
    EXPECT_EQ(g_mem.files["p"], "abc");
}

/* ---- the local-file driver ---- */

TEST_F(Vfs, LocalFilesJoinTheRootAndKeepPositions)
{
    mkdir(t.path("a").c_str(), 0755);
    vfs_mnt *m = vfs_mount(t.c_str(), NULL);
    ASSERT_NE(m, nullptr);
    vfs_fh *f = vfs_open(m, "a/b.txt", OS_FILE_RDWR | OS_FILE_CREATE);
    ASSERT_NE(f, nullptr);
    std::string data;
    for (int i = 0; i < 200; i++)
        data += (char)('a' + i % 26);
    EXPECT_EQ(vfs_raw_write(f, data.data(), data.size()), 200);
    // The raw write left the position at 200, so it has to go back before the raw reads.
    EXPECT_EQ(vfs_lseek(f, 0, SEEK_SET), 0);
    char buf[16] = {};
    EXPECT_EQ(vfs_raw_read(f, buf, 5), 5);
    EXPECT_EQ(vfs_read(f, buf, 10, 100), 10); /* positional: position stays */
    EXPECT_EQ(std::string(buf, 10), data.substr(100, 10));
    // Continues at 5, where the first raw read stopped, and gives "fghij"; had the positional read
    // moved the position, this would start at 110.
    EXPECT_EQ(vfs_raw_read(f, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), data.substr(5, 5));
    EXPECT_EQ(vfs_fsize(f), 200);
    EXPECT_EQ(vfs_ftruncate(f, 50), 0);
    // Only bytes 45 to 49 remain after the cut to 50, so 10 asked gives 5.
    EXPECT_EQ(vfs_read(f, buf, 10, 45), 5);
    EXPECT_EQ(vfs_fsync(f), 0);
    EXPECT_EQ(vfs_flock(f, OS_FILE_LOCK_EXCL), 0);
    EXPECT_EQ(vfs_funlock(f, 0, (uint64_t)-1), 0);
    vfs_times tm = {1000000, 0, 2000000, 0, 0, 0};
    // Set after the last write and truncation, which would otherwise move the modification time.
    // The third value is the one that comes back as st_mtime.
    EXPECT_EQ(vfs_futime(f, &tm), 0);
    EXPECT_EQ(vfs_close(f), 0);
    struct stat st;
    ASSERT_EQ(stat(t.path("a/b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 50);
    EXPECT_EQ(st.st_mtime, 2000000);

    f = vfs_open2(m, "c.txt", OS_O_WRONLY | OS_O_CREAT, 0600);
    ASSERT_NE(f, nullptr);
    // vfs_open2 takes OS_O_ flags, but the handle stores them translated to the OS_FILE_ form.
    EXPECT_EQ(f->flags & OS_FILE_WRONLY, (uint32_t)OS_FILE_WRONLY);
    vfs_close(f);
    f = vfs_wopen(m, "c.txt", OS_FILE_ACCESS_READ, 0, NULL, OS_FILE_OPEN_EXISTING, 0, NULL);
    ASSERT_NE(f, nullptr);
    vfs_close(f);
    // OS_FILE_CREATE_NEW demands that the file not exist yet, and c.txt was made by vfs_open2
    // above.
    EXPECT_EQ(vfs_wopen(m, "c.txt", OS_FILE_ACCESS_WRITE, 0, NULL, OS_FILE_CREATE_NEW, 0, NULL),
              nullptr);
    vfs_umount(m);
}

TEST_F(Vfs, LocalErrorsAreRecorded)
{
    vfs_mnt *m = vfs_mount(t.c_str(), NULL);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(vfs_open(m, "missing.txt", OS_FILE_RDONLY), nullptr);
    // A failed open returns no file handle, so its error is recorded on the mount.
    EXPECT_EQ(errtext(m), "No such file or directory");
    verr_info e;
    ASSERT_EQ(vfs_get_error(m, &e), 0);
    EXPECT_STREQ(e.func, "vfs_file_open");
    EXPECT_EQ(vfs_errno_to_sys(m), ENOENT);

    EXPECT_EQ(vfs_ioctl(m, 99, &e, 0), -1);
    EXPECT_EQ(vfs_errno(m), -2);
    // The unknown command replaces the earlier error completely: the code is -2 and the old "No
    // such file" text is gone.
    EXPECT_STREQ(vfs_get_mount(m)->err.text, "");
    EXPECT_EQ(vfs_ioctl_query1(m), 0u);
    EXPECT_EQ(vfs_ioctl_query2(m), 0u);

    log_capture cap;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
    // Starts at a non-zero value so that the 0 below proves the call resets it on failure.
    uint32_t type = 7;
    EXPECT_EQ(vfs_get_ftype(m, "nope", &type), -1);
    EXPECT_EQ(type, 0u);
    EXPECT_TRUE(cap.has("stat(nope) error: No such file or directory\n"));
    vfs_umount(m);
}

TEST_F(Vfs, OverlongNamesAreRefusedNotCut)
{
    mkdir(t.path("sub").c_str(), 0755);
    t.write("victim", "keep");
    vfs_mnt *m = vfs_mount(t.c_str(), NULL);
    ASSERT_NE(m, nullptr);
    /* Cut to 4095 bytes, each of these would name "sub/" or "victim/". */
    std::string dir_name = "sub" + std::string(5000, '/') + "x";
    std::string file_name = "victim" + std::string(5000, '/') + "x";
    // The name is 3 + 5000 + 1 = 5004 bytes long. Cut short it would name the empty directory
    // "sub", which a remove could really delete.
    EXPECT_EQ(vfs_remove(m, dir_name.c_str()), -1);
    EXPECT_EQ(errtext(m), "File name too long");
    EXPECT_EQ(vfs_truncate(m, file_name.c_str(), 0), -1);
    EXPECT_EQ(vfs_rename(m, "victim", dir_name.c_str(), 1), -1);
    // With OS_FILE_TRUNC a shortened name could empty "victim", which is why its content is read
    // back below.
    EXPECT_EQ(vfs_open(m, file_name.c_str(), OS_FILE_WRONLY | OS_FILE_TRUNC), nullptr);
    EXPECT_EQ(vfs_opendir(m, dir_name.c_str()), nullptr);
    struct stat st;
    EXPECT_EQ(stat(t.path("sub").c_str(), &st), 0);
    EXPECT_EQ(t.read("victim"), "keep");
    vfs_umount(m);
}

TEST_F(Vfs, PathCommands)
{
    vfs_mnt *m = vfs_mount(t.c_str(), NULL);
    ASSERT_NE(m, nullptr);
    os_file_infos inf = {};
    EXPECT_EQ(vfs_mkdir0(m, "d"), 0);
    // Three results: 1 for empty, 0 for not empty, -1 when the directory cannot be read.
    EXPECT_EQ(vfs_dir_is_empty(m, "d"), 1);
    // Also creates the missing parent "d/e", which is what makes "d" non-empty in the next check.
    EXPECT_EQ(vfs_ensure_file(m, "d/e/f.txt"), 0);
    EXPECT_EQ(vfs_dir_is_empty(m, "d"), 0);
    EXPECT_EQ(vfs_dir_is_empty(m, "nodir"), -1);
    EXPECT_EQ(vfs_stat(m, "d/e/f.txt", &inf), 0);
    EXPECT_EQ(inf.type, (uint32_t)OS_FILE_TYPE_FILE);
    uint32_t type = 0;
    EXPECT_EQ(vfs_get_ftype(m, "d", &type), 0);
    EXPECT_EQ(type, (uint32_t)OS_FILE_TYPE_DIR);
    EXPECT_EQ(vfs_access(m, "d/e/f.txt", F_OK), 0);
    EXPECT_EQ(vfs_mkdir(m, "m", 0700), 0);
    EXPECT_EQ(vfs_mkfifo(m, "fifo", 0600), 0);
    EXPECT_EQ(vfs_chmod(m, "m", 0750), 0);
    EXPECT_EQ(vfs_truncate(m, "d/e/f.txt", 7), 0);
    EXPECT_EQ(vfs_stat(m, "d/e/f.txt", &inf), 0);
    EXPECT_EQ(inf.size, 7u);
    vfs_times tm = {3000000, 0, 4000000, 0, 0, 0};
    EXPECT_EQ(vfs_utimes(m, "d/e/f.txt", &tm), 0);
    EXPECT_EQ(vfs_stat(m, "d/e/f.txt", &inf), 0);
    EXPECT_EQ(inf.mtime, 4000000u);
    EXPECT_EQ(vfs_path_stub(m, "anything", 1), 0);

    /* rename without replace keeps both files */
    t.write("one", "1");
    t.write("two", "2");
    EXPECT_EQ(vfs_rename(m, "one", "two", 0), -1);
    EXPECT_EQ(t.read("one"), "1");
    EXPECT_EQ(t.read("two"), "2");
    EXPECT_EQ(vfs_rename(m, "one", "two", 1), 0);
    EXPECT_EQ(t.read("two"), "1");
    EXPECT_EQ(vfs_link(m, "two", "three"), 0);
    EXPECT_EQ(t.read("three"), "1");

    /* symbolic links need a mount directory */
    log_capture cap;
    EXPECT_EQ(vfs_symlink(m, "two", "ln"), -1);
    EXPECT_TRUE(cap.has("error:mnt_dir not set\n"));
    EXPECT_EQ(vfs_set_mnt_dir(m, t.c_str()), 0);
    EXPECT_EQ(vfs_symlink(m, "two", "ln"), 0);
    char buf[64] = {};
    // Returns the length of the target without a terminator; buf was zeroed, so it can still be
    // compared as a string.
    EXPECT_EQ(vfs_readlink(m, "ln", buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "two");
    EXPECT_EQ(vfs_lstat(m, "ln", &inf), 0);
    // A bit test, because the type of a link may carry further bits beside OS_FILE_TYPE_LINK.
    EXPECT_TRUE(inf.type & OS_FILE_TYPE_LINK);
    EXPECT_EQ(vfs_symlink(m, "gone", "dangling"), 0);
    EXPECT_EQ(vfs_stat(m, "dangling", &inf), 0); /* falls back to the link */

    EXPECT_EQ(vfs_unlink(m, "three"), 0);
    // vfs_remove takes a directory here and a plain file on the next line.
    EXPECT_EQ(vfs_remove(m, "m"), 0);
    EXPECT_EQ(vfs_remove(m, "two"), 0);
    EXPECT_EQ(vfs_unlink(m, "three"), -1);

    uint64_t values[OS_STATVFS_COUNT] = {};
    EXPECT_EQ(vfs_statvfs(m, ".", values), 0);
    EXPECT_GT(values[OS_STATVFS_BSIZE], 0u);
    os_disk_info di = {};
    EXPECT_EQ(vfs_get_disk_info(m, ".", &di), 0);
    EXPECT_GT(di.total, 0u);
    uint32_t q = 9;
    EXPECT_EQ(vfs_query(m, &q), 0);
    EXPECT_EQ(q, 0u);

    /* extended attributes, where the file system has them */
    t.write("x", "");
    // Not every file system accepts user attributes, so a failed set skips the block instead of
    // failing the test. The length 2 leaves out the terminator.
    if (vfs_setxattr(m, "x", "user.k", "v1", 2, 0) == 0) {
        char v[8] = {};
        EXPECT_EQ(vfs_getxattr(m, "x", "user.k", v, sizeof(v)), 2);
        EXPECT_STREQ(v, "v1");
        EXPECT_GT(vfs_listxattr(m, "x", buf, sizeof(buf)), 0);
        EXPECT_EQ(vfs_removexattr(m, "x", "user.k"), 0);
    }
    vfs_umount(m);
}

TEST_F(Vfs, DirectoryListing)
{
    t.write("a", "");
    t.write("b", "");
    vfs_mnt *m = vfs_mount(t.c_str(), NULL);
    vfs_fh *d = vfs_opendir(m, "");
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    for (os_dir_entry *e; (e = vfs_readdir(d)) != NULL;)
        names.push_back(e->name);
    // "a" and "b" plus the "." and ".." entries. vfs_telldir then gives 4, the number of entries
    // read.
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(vfs_telldir(d), 4);
    EXPECT_EQ(vfs_seekdir(d, 0), 0);
    EXPECT_NE(vfs_readdir(d), nullptr);
    vfs_umount(m); /* closes the listing */
}

TEST_F(Vfs, ChdirCommandIsRelativeToTheProcess)
{
    char old[4096];
    // The working directory belongs to the whole process, so it is saved here and restored before
    // the test ends.
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    mkdir(t.path("tmp").c_str(), 0755);
    ASSERT_EQ(chdir(t.c_str()), 0);
    tmp_dir other;
    vfs_mnt *m = vfs_mount(other.c_str(), NULL);
    // "tmp" exists under t, the current directory, and not under the mounted root, so success
    // shows which of the two the name was joined to.
    EXPECT_EQ(vfs_chdir(m, "tmp"), 0);
    char now[4096];
    EXPECT_EQ(vfs_getcwd(m, now, sizeof(now)), 0);
    EXPECT_EQ(std::string(now), t.path("tmp"));
    ASSERT_EQ(chdir(old), 0);
    vfs_umount(m);
}

TEST_F(Vfs, FileCommands)
{
    vfs_mnt *m = vfs_mount(t.c_str(), NULL);
    vfs_fh *f = vfs_open(m, "doc", OS_FILE_WRONLY | OS_FILE_CREATE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vfs_fchmod(f, 0600), 0);
    // Uses the process's own ids, so the call needs no special privilege.
    EXPECT_EQ(vfs_fchown(f, getuid(), getgid()), 0);
    EXPECT_EQ(vfs_fioctl7(f, 1, 1), -1);
    EXPECT_EQ(vfs_errno(f), -37);
    EXPECT_EQ(vfs_set_delete_on_close(f, 1), 0);
    struct stat st;
    ASSERT_EQ(stat(t.path("doc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(vfs_close(f), 0);
    // The file was still there for the stat before the close; delete-on-close takes effect only
    // when the handle is closed.
    EXPECT_NE(stat(t.path("doc").c_str(), &st), 0);
    vfs_umount(m);
}

TEST_F(Vfs, CommandsOnTheWrongKindOfHandleAreRefused)
{
    t.write("doc", "text");
    vfs_mnt *m = vfs_mount(t.c_str(), NULL);
    vfs_fh *f = vfs_open(m, "doc", OS_FILE_RDWR);
    ASSERT_NE(f, nullptr);
    /* file commands on the mount, path commands on a file */
    vfs_io_fmode fmode = {0, 0600};
    vfs_io_fowner fowner = {0, getuid(), getgid()};
    uint8_t flag = 1;
    os_file_infos inf = {};
    vfs_io_stat st = {"doc", &inf};
    vfs_io_mode mode = {"doc", 0600};
    struct {
        // Which handle runs the command: the file when true, the mount when false. Each row pairs
        // a command with the kind it does not belong to, apart from 99, which is unknown.
        bool on_file;
        uint32_t cmd;
        void *block;
        // Size of the block for the structures and the flag; -1 goes with the plain string passed
        // to VFS_IOCTL_REMOVE.
        int64_t len;
    } cases[] = {
        {false, VFS_IOCTL_F_CHMOD, &fmode, sizeof(fmode)},
        {false, VFS_IOCTL_F_CHOWN, &fowner, sizeof(fowner)},
        {false, VFS_IOCTL_F_DELETE, &flag, 1},
        {true, VFS_IOCTL_STAT, &st, sizeof(st)},
        {true, VFS_IOCTL_CHMOD, &mode, sizeof(mode)},
        {true, VFS_IOCTL_REMOVE, (void *)"doc", -1},
        {true, 99, &st, sizeof(st)},
    };
    for (auto &c : cases) {
        int64_t r = c.on_file ? vfs_fioctl(f, c.cmd, c.block, c.len)
                              : vfs_ioctl(m, c.cmd, c.block, c.len);
        EXPECT_EQ(r, -1) << c.cmd;
        // Read from the mount in both cases, so a refusal on the file handle must be recorded
        // there too, with the same -2 as an unknown command.
        EXPECT_EQ(vfs_errno(m), -2) << c.cmd;
    }
    /* both still work for what they are */
    EXPECT_EQ(vfs_fchmod(f, 0640), 0);
    EXPECT_EQ(vfs_stat(m, "doc", &inf), 0);
    // 0640 differs from the 0600 in the refused blocks, so the mode can only have come from the
    // vfs_fchmod call.
    EXPECT_EQ(inf.mode & 0777, 0640u);
    EXPECT_EQ(vfs_close(f), 0);
    // Neither the refused remove nor the refused delete flag took effect, so the file survives the
    // close.
    EXPECT_EQ(t.read("doc"), "text");
    vfs_umount(m);
}

/* ---- the stream layer's default backend ---- */

TEST_F(Vfs, DefaultBackendFollowsTheCurrentMount)
{
    rfile_init();
    tmp_dir a, b;
    a.write("f.txt", "from a");
    b.write("f.txt", "from b");
    vfs_mnt *ma = vfs_mount(a.c_str(), NULL);
    vfs_mnt *mb = vfs_mount(b.c_str(), NULL);
    auto read_f = [] {
        rfile *f = rfile_fopen("f.txt", "r");
        if (!f)
            return std::string("<none>");
        char buf[32] = {};
        rfile_fgets(buf, sizeof(buf), f);
        rfile_fclose(f);
        return std::string(buf);
    };
    ASSERT_EQ(vfs_set_vfile_default(ma), 0);
    EXPECT_EQ(read_f(), "from a");
    ASSERT_EQ(vfs_set_vfile_default(mb), 0);
    EXPECT_EQ(read_f(), "from b");
    // Installing mb clears the mark on ma, so the unmount of ma below leaves the default backend
    // in place.
    EXPECT_EQ(ma->installed, 0);
    /* unmounting a mount that is no longer installed keeps the default */
    vfs_umount(ma);
    EXPECT_EQ(read_f(), "from b");
    /* written through the mount as well */
    rfile *w = rfile_fopen("new.txt", "w");
    ASSERT_NE(w, nullptr);
    rfile_fputs("hello", w);
    // The close must come before the check, since text put into the stream may still be buffered,
    // and b.read looks at the directory directly.
    EXPECT_EQ(rfile_fclose(w), 0);
    EXPECT_EQ(b.read("new.txt"), "hello");
    vfs_umount(mb);
    // Unmounting the installed mount clears the backend's context, so the stream layer keeps no
    // pointer to a mount that is gone.
    EXPECT_EQ(rfile_drv_get()->ctx, nullptr);
}
