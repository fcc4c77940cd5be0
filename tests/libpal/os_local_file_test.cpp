/* Tests of the local-file table: opening, I/O, sizes and the control
 * requests, on temporary trees. */
#include <errno.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "common/log_capture.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/os/posix/os_file2.h"
#include "os_file_fixture.h"

using os_local_file = tmp_tree;

TEST_F(os_local_file, create_makes_parents_with_0644)
{
    std::string path = p("d1/d2/f");
    errno = 0;
    // Without the create bit (0x8) a missing parent is an error, and the directories are not made
    // on the way to it.
    EXPECT_EQ(os_file_open(path.c_str(), 0x2), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(exists(p("d1")));

    os_file *f = os_file_open(path.c_str(), 0x2 | 0x8);
    ASSERT_NE(f, nullptr);
    // The process umask still applies to the requested mode: 022 leaves 0644, while 077 would
    // leave 0600.
    EXPECT_EQ(perm(path), 0644 & ~current_umask());
    // The descriptor is non-blocking although the caller passed no flag for it.
    EXPECT_NE(fcntl(os_file_fd(f), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(os_file_fd(f), F_GETFL) & O_ACCMODE, O_WRONLY);
    EXPECT_EQ(os_file_close(f), 1);
}

TEST_F(os_local_file, access_flags)
{
    put(p("f"), "0123456789");
    // The narrower access wins: 0x1 or 0x2 together with 0x4 drops the read-write request, and no
    // access bit at all means read-only. Bit 0x100 leaves the access unchanged.
    struct { uint32_t flags; int acc; } cases[] = {
        {0x1, O_RDONLY}, {0x2, O_WRONLY}, {0x4, O_RDWR}, {0x0, O_RDONLY},
        {0x1 | 0x4, O_RDONLY}, {0x2 | 0x4, O_WRONLY}, {0x100 | 0x4, O_RDWR},
    };
    for (const auto &c : cases) {
        os_file *f = os_file_open(p("f").c_str(), c.flags);
        ASSERT_NE(f, nullptr) << c.flags;
        // Access modes are a small number inside the flags, so O_ACCMODE has to mask them out
        // before comparing.
        EXPECT_EQ(fcntl(os_file_fd(f), F_GETFL) & O_ACCMODE, c.acc) << c.flags;
        os_file_close(f);
    }

    /* append and truncate */
    os_file *f = os_file_open(p("f").c_str(), 0x2 | 0x10);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "ab", 2), 2);
    os_file_close(f);
    EXPECT_EQ(get(p("f")), "0123456789ab");
    f = os_file_open(p("f").c_str(), 0x2 | 0x20);
    ASSERT_NE(f, nullptr);
    // Nothing is written here; opening with 0x20 alone empties the file.
    os_file_close(f);
    EXPECT_EQ(get(p("f")), "");
}

TEST_F(os_local_file, read_write_seek_truncate)
{
    os_file *f = os_file_open(p("io").c_str(), 0x4 | 0x8);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "hello world", 11), 11);
    EXPECT_EQ(os_file_offset(f), 11);
    // The offset is followed step by step: the write leaves it at 11, this seek moves it to 6, and
    // reading "world" brings it back to 11. Five back from the end at 11 is then 6 again.
    EXPECT_EQ(os_file_seek(f, 6, SEEK_SET), 6);
    char buf[16] = {0};
    EXPECT_EQ(os_file_read(f, buf, 5), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(os_file_seek(f, -5, SEEK_END), 6);
    EXPECT_EQ(os_file_pwrit(f, "HELLO", 5, 0), 5);
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(os_file_pread(f, buf, 11, 0), 11);
    EXPECT_STREQ(buf, "HELLO world");
    // The positioned write and read above both worked at 0, yet the offset is still 6.
    EXPECT_EQ(os_file_offset(f), 6);
    EXPECT_EQ(os_file_fsync(f), 1);
    EXPECT_EQ(os_file_ftruncate(f, 5), 1);
    EXPECT_EQ(os_file_size(f), 5);
    // A seek to a negative position is refused with -1.
    EXPECT_EQ(os_file_seek(f, -100, SEEK_SET), -1);
    os_file_close(f);
    EXPECT_EQ(get(p("io")), "HELLO");
}

TEST_F(os_local_file, vectored_io_keeps_the_offset)
{
    os_file *f = os_file_open(p("v").c_str(), 0x4 | 0x8);
    ASSERT_NE(f, nullptr);
    char a[] = "abc", b[] = "defg";
    // The buffers are used in order and the result is their sum, 3 + 4 = 7.
    struct iovec w[2] = {{a, 3}, {b, 4}};
    EXPECT_EQ(os_file_writv(f, w, 2), 7);
    EXPECT_EQ(os_file_seek(f, 5, SEEK_SET), 5);

    // Writing at 100 in a 7-byte file leaves a gap and moves the end to 107, the size checked
    // further down. The offset stays at the 5 set just before.
    EXPECT_EQ(os_file_pwritv(f, w, 2, 100), 7);
    EXPECT_EQ(os_file_offset(f), 5);
    char x[3] = {0}, y[4] = {0};
    struct iovec r[2] = {{x, 3}, {y, 4}};
    EXPECT_EQ(os_file_preadv(f, r, 2, 100), 7);
    EXPECT_EQ(memcmp(x, "abc", 3), 0);
    EXPECT_EQ(memcmp(y, "defg", 4), 0);
    EXPECT_EQ(os_file_offset(f), 5);

    EXPECT_EQ(os_file_seek(f, 0, SEEK_SET), 0);
    // The buffers still hold the same text from the positioned read, so they are cleared to make
    // the next comparison depend on readv.
    memset(x, 0, 3);
    memset(y, 0, 4);
    EXPECT_EQ(os_file_readv(f, r, 2), 7);
    EXPECT_EQ(memcmp(y, "defg", 4), 0);
    EXPECT_EQ(os_file_size(f), 107);

    log_capture cap;
    EXPECT_EQ(os_file_readv(f, nullptr, 2), -1);
    // The text names the parameters of the local table's own check, so the null list got through
    // the forwarding call and was stopped there.
    EXPECT_TRUE(cap.has("expr[file && list && size]: assert failed\n"));
    EXPECT_EQ(os_file_read(f, nullptr, 2), -1);
    EXPECT_TRUE(cap.has("expr[file && data]: assert failed\n"));
    os_file_close(f);
}

TEST_F(os_local_file, open_ex_dispositions)
{
    put(p("e"), "data");
    errno = 0;
    // Disposition 1 means create new, so an existing name fails with EEXIST. The directory case
    // below fails the same way, even though only reading is asked for.
    EXPECT_EQ(os_file_open_ex(p("e").c_str(), 0xC0000000u, 0, nullptr, 1, 0), nullptr);
    EXPECT_EQ(errno, EEXIST);
    mkdir(p("dir").c_str(), 0755);
    errno = 0;
    EXPECT_EQ(os_file_open_ex(p("dir").c_str(), 0x80000000u, 0, nullptr, 1, 0), nullptr);
    EXPECT_EQ(errno, EEXIST);

    // Disposition 2 replaces: the existing file opens and its contents are gone.
    os_file *f = os_file_open_ex(p("e").c_str(), 0xC0000000u, 0, nullptr, 2, 0);
    ASSERT_NE(f, nullptr);
    os_file_close(f);
    EXPECT_EQ(get(p("e")), "");

    errno = 0;
    // Disposition 3 opens only what already exists.
    EXPECT_EQ(os_file_open_ex(p("none").c_str(), 0x80000000u, 0, nullptr, 3, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Creating through this call makes the missing parent directory too, as os_file_open does with
    // its create bit.
    f = os_file_open_ex(p("sub/new").c_str(), 0x40000000u, 0, nullptr, 1, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "x", 1), 1);
    os_file_close(f);
    EXPECT_EQ(get(p("sub/new")), "x");

    put(p("t"), "abc");
    // Disposition 5 truncates an existing file, here with write access alone.
    f = os_file_open_ex(p("t").c_str(), 0x40000000u, 0, nullptr, 5, 0);
    ASSERT_NE(f, nullptr);
    os_file_close(f);
    EXPECT_EQ(get(p("t")), "");
}

TEST_F(os_local_file, open_mode_uses_system_flags)
{
    // The flags are the OS_O_ set, not the bits of os_file_open, and the last argument replaces
    // the default 0644. The exclusive flag makes the second, identical call fail.
    os_file *f = os_file_open_mode(p("m").c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_EXCL, 0600);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(perm(p("m")), 0600 & ~current_umask());
    os_file_close(f);
    errno = 0;
    EXPECT_EQ(os_file_open_mode(p("m").c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_EXCL, 0600), nullptr);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(os_local_file, size_and_info)
{
    put(p("empty"), "");
    put(p("small"), "abc");
    put(p("big"), std::string(5000, 'x'));
    mkdir(p("dir").c_str(), 0755);

    os_file *f = os_file_open(p("empty").c_str(), 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_size(f), 0);
    os_file_close(f);

    f = os_file_open(p("big").c_str(), 1);
    ASSERT_NE(f, nullptr);
    // A nonzero offset is set first, because finding the size or filling the info must not move
    // it; it is checked again after both.
    EXPECT_EQ(os_file_seek(f, 10, SEEK_SET), 10);
    EXPECT_EQ(os_file_size(f), 5000);
    EXPECT_EQ(os_file_offset(f), 10);
    os_file_info_ex info;
    memset(&info, 0x55, sizeof(info));
    // Request 0 fills the info structure from the open object, so it reports the current offset,
    // 10. Type 2 is a regular file.
    EXPECT_EQ(os_file_ioctl(f, 0, &info, sizeof(info)), 1);
    EXPECT_EQ(info.type, 2u);
    EXPECT_EQ(info.size, 5000u);
    EXPECT_EQ(info.offset, 10u);
    EXPECT_EQ(info.block_size, 512u);
    EXPECT_STREQ(info.model, "");
    EXPECT_EQ(os_file_offset(f), 10);
    os_file_close(f);

    struct { const char *name; uint32_t type; uint64_t size; } cases[] = {
        {"small", 2, 3}, {"empty", 2, 0},
    };
    for (const auto &c : cases) {
        memset(&info, 0x55, sizeof(info));
        EXPECT_EQ(os_file_info(p(c.name).c_str(), &info), 1) << c.name;
        EXPECT_EQ(info.type, c.type) << c.name;
        EXPECT_EQ(info.size, c.size) << c.name;
        EXPECT_EQ(info.block_size, 512u) << c.name;
        // Asked by path, the info has no earlier position to report, so the offset is 0.
        EXPECT_EQ(info.offset, 0u) << c.name;
    }
    memset(&info, 0x55, sizeof(info));
    EXPECT_EQ(os_file_info(p("dir").c_str(), &info), 1);
    // Type 1 is a directory. Its size is left unchecked because that depends on the file system.
    EXPECT_EQ(info.type, 1u);
    EXPECT_EQ(info.block_size, 512u);
}

TEST_F(os_local_file, status_stat_and_refused_requests)
{
    put(p("s"), "12345");
    os_file *f = os_file_open(p("s").c_str(), 0x4);
    ASSERT_NE(f, nullptr);

    struct { int err; uint64_t status; } st_cases[] = {{0, 0}, {EIO, 1}, {ENXIO, 2}, {EINVAL, 3}};
    for (const auto &c : st_cases) {
        uint64_t v = 99;
        // Request 1 translates the errno value present when it is called: 0, EIO, ENXIO and EINVAL
        // give 0, 1, 2 and 3. No other call may come between this assignment and the request, or
        // the status could describe that call instead.
        errno = c.err;
        EXPECT_EQ(os_file_ioctl(f, 1, &v, sizeof(v)), 1);
        EXPECT_EQ(v, c.status) << c.err;
    }

    os_file_infos infos;
    EXPECT_EQ(os_file_stat(f, &infos), 1);
    struct stat st;
    // The expected values come from the system's stat on the path, so a match also shows that the
    // object refers to the same inode.
    ASSERT_EQ(stat(p("s").c_str(), &st), 0);
    EXPECT_EQ(infos.type, 2u);
    EXPECT_EQ(infos.size, 5u);
    EXPECT_EQ(infos.ino, (uint64_t)st.st_ino);
    EXPECT_EQ(infos.mode, (uint32_t)st.st_mode);
    EXPECT_EQ(infos.nlink, 1u);
    EXPECT_EQ(infos.mtime, (uint64_t)st.st_mtim.tv_sec);
    EXPECT_EQ(infos.mtime_ns, (uint32_t)st.st_mtim.tv_nsec);

    uint32_t ms = 1;
    // The timeout requests are accepted when sent directly, without the wrappers that raise a
    // value to 1000.
    EXPECT_EQ(os_file_ioctl(f, 5, &ms, sizeof(ms)), 1);
    EXPECT_EQ(os_file_ioctl(f, 6, &ms, sizeof(ms)), 1);
    // These codes are refused with 0 and EPERM. Resetting errno in each round keeps one refusal
    // from vouching for the next.
    for (uint32_t code : {7u, 8u, 11u, 200u}) {
        errno = 0;
        uint64_t v = 0;
        EXPECT_EQ(os_file_ioctl(f, code, &v, sizeof(v)), 0) << code;
        EXPECT_EQ(errno, EPERM) << code;
    }
    EXPECT_EQ(os_file_ioctl7(f, 1, 1), 0);

    EXPECT_EQ(os_file_chmod(f, 0600), 1);
    // chmod is not subject to the umask, so the mode is compared exactly, unlike after a create.
    EXPECT_EQ(perm(p("s")), 0600u);
    // Passing the process's own ids lets the call succeed without extra privileges.
    EXPECT_EQ(os_file_chown(f, getuid(), getgid()), 1);

    log_capture cap;
    EXPECT_EQ(os_file_stat(f, nullptr), 0);
    EXPECT_TRUE(cap.has("expr[file && data]: assert failed\n"));
    os_file_close(f);
}

TEST_F(os_local_file, set_times_honours_omit)
{
    put(p("t"), "x");
    os_file *f = os_file_open(p("t").c_str(), 1);
    ASSERT_NE(f, nullptr);

    // In order: access seconds and nanoseconds, modification seconds and nanoseconds, then the
    // flag that enables the access time.
    os_file_times both = {1000000000, 123, 1100000000, 456, 1, 0};
    EXPECT_EQ(os_file_set_times(f, &both), 1);
    os_file_infos in;
    ASSERT_EQ(os_file_stat(f, &in), 1);
    EXPECT_EQ(in.atime, 1000000000u);
    EXPECT_EQ(in.atime_ns, 123u);
    EXPECT_EQ(in.mtime, 1100000000u);
    EXPECT_EQ(in.mtime_ns, 456u);

    /* no access flag: the access time stays */
    os_file_times mt_only = {5, 5, 1200000000, 0, 0, 0};
    // The access fields hold 5, so ignoring the flag would show up as an access time of 5 seconds.
    EXPECT_EQ(os_file_set_times(f, &mt_only), 1);
    ASSERT_EQ(os_file_stat(f, &in), 1);
    EXPECT_EQ(in.atime, 1000000000u);
    EXPECT_EQ(in.mtime, 1200000000u);

    /* modification seconds 0: the modification time stays */
    os_file_times at_only = {1300000000, 0, 0, 999, 1, 0};
    // The seconds decide: 999 nanoseconds beside zero seconds do not count as a time to set.
    EXPECT_EQ(os_file_set_times(f, &at_only), 1);
    ASSERT_EQ(os_file_stat(f, &in), 1);
    EXPECT_EQ(in.atime, 1300000000u);
    EXPECT_EQ(in.mtime, 1200000000u);
    os_file_close(f);
}

/* A child holds an exclusive lock on bytes 0-9 until told to let go. */
TEST_F(os_local_file, record_lock_held_by_child)
{
    put(p("lock"), std::string(100, 'l'));
    // Three pipes order the two processes: the child reports its lock, the parent tells it to let
    // go, and the child leaves a mark just before it does. They are made before the fork so that
    // both sides share them.
    int locked[2], go[2], released[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(released), 0);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int ok = 0;
        // The child opens its own object, so the range is contested between two processes.
        os_file *c = os_file_open(p("lock").c_str(), 0x4);
        if (c)
            ok = os_file_lock(c, OS_FILE_LOCK_EXCL, 0, 10);
        char b = ok ? 'L' : 'E';
        if (write(locked[1], &b, 1) != 1 || read(go[0], &b, 1) != 1)
            _exit(2);
        // The 50 ms pause gives the parent time to reach its waiting lock while the range is still
        // held.
        struct timespec d = {0, 50 * 1000000};
        nanosleep(&d, nullptr);
        b = 'U';
        // The mark must be written before the unlock. The other way round, the parent could get
        // the lock and look for the byte before it was there.
        if (write(released[1], &b, 1) != 1)
            _exit(3);
        os_file_lock(c, OS_FILE_LOCK_UNLOCK, 0, 10);
        // _exit ends the child without running the fixture's teardown, which would delete the
        // directory the parent still uses.
        _exit(0);
    }
    char b = 0;
    // This blocks until the child has reported, so the conflict checks cannot run before the lock
    // is in place.
    ASSERT_EQ(read(locked[0], &b, 1), 1);
    ASSERT_EQ(b, 'L');

    os_file *f = os_file_open(p("lock").c_str(), 0x4);
    ASSERT_NE(f, nullptr);
    /* outside the held range, and a conflicting one without waiting */
    EXPECT_EQ(os_file_lock(f, OS_FILE_LOCK_EXCL | OS_FILE_LOCK_NOWAIT, 10, 10), 1);
    // The child holds bytes 0 to 9: the range from 10 was free, while this one overlaps and fails
    // at once. Even a shared lock on the single byte 5 is refused.
    EXPECT_EQ(os_file_lock(f, OS_FILE_LOCK_EXCL | OS_FILE_LOCK_NOWAIT, 0, 10), 0);
    EXPECT_EQ(os_file_lock(f, OS_FILE_LOCK_SHARED | OS_FILE_LOCK_NOWAIT, 5, 1), 0);

    /* a waiting lock is granted only after the child let go */
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(os_file_lock(f, OS_FILE_LOCK_EXCL, 0, 10), 1);
    // The parent also holds the writing end, so a blocking read would never see end of file.
    // Without blocking, a lock granted too early fails the check instead of hanging the test.
    fcntl(released[0], F_SETFL, O_NONBLOCK);
    EXPECT_EQ(read(released[0], &b, 1), 1);
    EXPECT_EQ(b, 'U');
    EXPECT_EQ(os_file_lock(f, OS_FILE_LOCK_UNLOCK, 0, 10), 1);

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child exits with 2 or 3 when a pipe transfer fails, so 0 means that it went through the
    // whole sequence.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    os_file_close(f);
    for (int fd : {locked[0], locked[1], go[0], go[1], released[0], released[1]})
        close(fd);
}

/* An unlock sent with the no-wait bit still unlocks, so a second process
 * can take the range at once. */
TEST_F(os_local_file, unlock_with_nowait_bit_unlocks)
{
    put(p("lock2"), std::string(10, 'l'));
    os_file *f = os_file_open(p("lock2").c_str(), 0x4);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(os_file_lock(f, OS_FILE_LOCK_EXCL, 0, 10), 1);
    EXPECT_EQ(os_file_lock(f, OS_FILE_LOCK_UNLOCK | OS_FILE_LOCK_NOWAIT, 0, 10), 1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        os_file *c = os_file_open(p("lock2").c_str(), 0x4);
        // The child asks without waiting, so a range still locked gives exit code 1 and not a
        // hang. The parent keeps its file open until the child is done, so only the unlock can
        // have freed the range.
        _exit(c && os_file_lock(c, OS_FILE_LOCK_EXCL | OS_FILE_LOCK_NOWAIT, 0, 10) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    os_file_close(f);
}

/* The read probe finds the end of the last whole 4096-byte block. */
TEST_F(os_local_file, size_probe_by_reading)
{
    // The result is the length rounded down to a multiple of 4096: 5000 gives 4096, and 100000
    // gives 24 * 4096 = 98304. A tail shorter than a block is not counted, so 4095 gives 0.
    struct { size_t len; int64_t want; } cases[] = {
        {0, 0}, {4095, 0}, {4096, 4096}, {5000, 4096}, {8192, 8192},
        {20480, 20480}, {100000, 98304}, {131072, 131072}, {131073, 131072},
    };
    for (const auto &c : cases) {
        put(p("probe"), std::string(c.len, 'p'));
        // The probe works on a bare descriptor, so the file is opened directly and not as an
        // object.
        int fd = open(p("probe").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // Starting at 7, which is neither zero nor on a block boundary, shows that the probe puts
        // the old position back.
        ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
        EXPECT_EQ(os_local_file_probe_size(fd), c.want) << c.len;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
        close(fd);
    }
}

/* Only with a block device named by the tester (read-only use). */
TEST(os_local_file_dev, block_device_size)
{
    const char *dev = getenv("ZLX_TEST_BLOCK_DEV");
    // An unset or empty variable skips the test, so machines without such a device do not report a
    // failure.
    if (!dev || !*dev)
        GTEST_SKIP() << "set ZLX_TEST_BLOCK_DEV to a readable block device";
    os_file *f = os_file_open(dev, 0x1);
    ASSERT_NE(f, nullptr);
    uint64_t bytes = 0;
    // The kernel's byte count is the reference for both the size call and the info request.
    ASSERT_EQ(ioctl(os_file_fd(f), BLKGETSIZE64, &bytes), 0);
    EXPECT_EQ(os_file_size(f), (int64_t)bytes);
    os_file_info_ex info;
    EXPECT_EQ(os_file_ioctl(f, 0, &info, sizeof(info)), 1);
    // Type 5 is a block device, whose size comes from the device itself.
    EXPECT_EQ(info.type, 5u);
    EXPECT_EQ(info.size, bytes);
    os_file_close(f);
}
