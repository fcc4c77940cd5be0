/* Tests of file objects: flag conversions, table choice, devices, the
 * forwarding calls and the control-request wrappers. */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/os/os_file_vdev.h"
#include "libpal/os/posix/os_file2.h"
#include "os_file_fixture.h"

/* ---- flag conversions ---- */

TEST(os_file_flag, pflag2oflag)
{
    // The low two bits are a number, not two flags: 3 is not 1 and 2 together but falls back to
    // read-only. The higher bits each add one system flag, so 0x1016 gives O_RDWR with create,
    // truncate and close-on-exec.
    struct { uint32_t in; int out; } cases[] = {
        {0, O_RDONLY},
        {1, O_WRONLY},
        {2, O_RDWR},
        {3, O_RDONLY},
        {0x2 | 0x4 | 0x10 | 0x1000, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC},
        {0x8 | 0x20 | 0x40 | 0x80, O_APPEND | O_DIRECT | O_EXCL | O_NOFOLLOW},
        {0x100 | 0x200 | 0x800 | 0x80000, O_NONBLOCK | O_SYNC | O_DIRECTORY | O_LARGEFILE},
        {0x400 | 0x2000 | 0x40000, O_RDONLY},   /* other bits are ignored */
    };
    for (const auto &c : cases)
        EXPECT_EQ(os_pflag2oflag(c.in), c.out) << std::hex << c.in;
}

TEST(os_file_flag, to_mode_and_from_disp)
{
    // The access number in the low two bits turns into one bit (0 to 0x1, 1 to 0x2, 2 to 0x4) and
    // 3 yields none, while each option bit moves up one place. For 0x22 the 2 becomes 0x4 and 0x20
    // becomes 0x40, together 0x44.
    struct { uint32_t in, out; } modes[] = {
        {0, 0x1}, {1, 0x2}, {2, 0x4}, {3, 0},
        {0x8, 0x1 | 0x10},
        {0x4, 0x1 | 0x8},
        {0x10, 0x1 | 0x20},
        {0x4 | 0x10, 0x1 | 0x8 | 0x20},
        {0x20 | 2, 0x4 | 0x40},
    };
    for (const auto &c : modes)
        EXPECT_EQ(os_file_flag_to_mode(c.in), c.out) << std::hex << c.in;

    // The access word gives the access bit: 0x80000000 or 0x20000000 alone is 0x1, 0x40000000
    // alone is 0x2, and either reading bit with the writing one is 0x4. The disposition adds
    // create (0x8) for 1, 2 and 4 and truncate (0x20) for 2 and 5; 3 and the unknown 9 add
    // nothing. So 0xC0000000 with 2 ends as 0x2C.
    struct { uint32_t access, disp, out; } disps[] = {
        {0x80000000u, 3, 0x1},
        {0x20000000u, 3, 0x1},
        {0x40000000u, 3, 0x2},
        {0xC0000000u, 2, 0x4 | 0x8 | 0x20},
        {0x60000000u, 1, 0x4 | 0x8},
        {0x80000000u, 4, 0x1 | 0x8},
        {0x40000000u, 5, 0x2 | 0x20},
        {0x40000000u, 9, 0x2},
        {0, 3, 0},
    };
    for (const auto &c : disps)
        EXPECT_EQ(os_file_flag_from_disp(c.access, c.disp), c.out) << std::hex << c.access << " " << c.disp;
}

TEST(os_file_flag, sflag2pf_words)
{
    log_capture cap;
    // The level goes to verbose before the first conversion, so that a missing message later means
    // none was logged, not that it was filtered out.
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    EXPECT_EQ(os_sflag2pf("readonly,direct"), 0x41u);
    EXPECT_EQ(os_sflag2pf("rw-sync"), 0x4u);
    // Case is ignored, and a later access word replaces the earlier one instead of being added, so
    // the result is 0x1 and not 0x5.
    EXPECT_EQ(os_sflag2pf("RW.ReadOnly"), 0x1u);     /* the last one wins */
    // Replacement touches the access bits only: rw turns 0x1 into 0x4, and vss then adds 0x10000.
    EXPECT_EQ(os_sflag2pf("readonly.rw,vss"), 0x10004u);
    EXPECT_EQ(os_sflag2pf(""), 0u);
    EXPECT_EQ(os_sflag2pf(nullptr), 0u);
    // This covers all the conversions above and has to stay ahead of the foo case, which does log.
    EXPECT_FALSE(cap.has("not support"));
    // An unknown word is reported and skipped; the words after it still count.
    EXPECT_EQ(os_sflag2pf("foo.rw"), 0x4u);
    EXPECT_TRUE(cap.has("flags=[foo] not support\n"));
}

/* ---- a recording table, reached through a provider ---- */

namespace {

// One record shared by the whole process. Nothing resets it between tests, so its fields are
// meaningful only right after the call that sets them.
struct fake_calls {
    std::string init_path;
    uint32_t init_flags = 0;
    uint32_t ioctl_code = 0;
    uint32_t ioctl_u32 = 0;
    int exits = 0;
};
fake_calls g_fake;

uint64_t fake_init(const char *path, uint32_t flags)
{
    g_fake.init_path = path;
    g_fake.init_flags = flags;
    // Zero is the failure answer of an init, so a path containing "fail" drives the failed-open
    // case; 42 is an arbitrary nonzero handle.
    return strstr(path, "fail") ? 0 : 42;
}
int fake_exit(uint64_t h)
{
    g_fake.exits++;
    return -1;   /* taken as a signed 8-bit value */
}
int fake_ioctl(uint64_t h, uint32_t code, void *buf, size_t size)
{
    g_fake.ioctl_code = code;
    // Only a four-byte argument is recorded, which is the size the timeout wrappers pass.
    if (buf && size == 4)
        g_fake.ioctl_u32 = *(uint32_t *)buf;
    return 0x101;   /* signed 8-bit: 1 */
}

// The initialiser is positional and must follow the member order of os_file_ops. Everything but
// init, exit and ioctl is null: the two nulls after init make the other open calls fall back to
// init, and the rest feed the missing-slot checks.
const os_file_ops fake_ops = {
    "fake", fake_init, nullptr, nullptr, fake_exit,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, fake_ioctl,
};
// Here exit and ioctl are null as well, which lets a test see a close that has nothing to call.
const os_file_ops fake_noexit_ops = {
    "noexit", fake_init, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// A null answer passes the path on, so built-in devices and local files keep working while this
// provider is registered.
const os_file_ops *fake_provider(const char *path)
{
    if (strncmp(path, "fake:", 5) == 0)
        return &fake_ops;
    if (strncmp(path, "noexit:", 7) == 0)
        return &fake_noexit_ops;
    return nullptr;
}
const os_file_ops *null_provider(const char *) { return nullptr; }

/* Registers the recording provider once per process; fills the other
 * three slots with providers that pass. */
void register_fake()
{
    // Registration lasts for the process and there are four slots, so a second round would be
    // refused. The flag lets each test call this first, whatever order or filter the tests run
    // with.
    static bool done = false;
    if (done)
        return;
    done = true;
    ASSERT_EQ(os_file_ops_register(fake_provider), 0);
    ASSERT_EQ(os_file_ops_register(null_provider), 0);
    ASSERT_EQ(os_file_ops_register(null_provider), 0);
    ASSERT_EQ(os_file_ops_register(null_provider), 0);
    EXPECT_EQ(os_file_ops_register(null_provider), -1);
}

}  // namespace

TEST(os_file_ops, table_choice)
{
    register_fake();
    // A device is chosen only when the whole name after /dev/ matches, so /dev/nullx is an
    // ordinary file. Backslashes count as slashes, and the relative dev/null is no device.
    struct { const char *path; const char *table; } cases[] = {
        {"/dev/null", "null"},     {"/dev/zero", "zero"},     {"/dev/random", "random"},
        {"/dev/stdin", "stdin"},   {"/dev/stdout", "stdout"}, {"/dev/stderr", "stderr"},
        {"\\dev\\null", "null"},   {"/dev/sda", "file"},      {"/dev/file", "file"},
        {"/dev/nosuch", "file"},   {"/dev/", "file"},         {"/dev/nullx", "file"},
        {"/tmp/x", "file"},        {"dev/null", "file"},      {"fake:x", "fake"},
    };
    // The result is used without a null check because a path that no provider or device claims
    // still gets the "file" table.
    for (const auto &c : cases)
        EXPECT_STREQ(os_file_ops_find(c.path)->name, c.table) << c.path;
    EXPECT_TRUE(os_file_ops_is_vdev(&os_vdev_null_ops));
    EXPECT_FALSE(os_file_ops_is_vdev(&os_local_file_ops));
}

TEST(os_file_ops, open_fixes_path_and_converts_flags)
{
    register_fake();
    /* The table sees the fixed path; the object keeps the caller's. */
    os_file *f = os_file_open("  fake:a\\\\b//c  ", 0x4 | 0x8);
    ASSERT_NE(f, nullptr);
    // Outer blanks are trimmed, backslashes become slashes and doubled separators collapse. This
    // happens before the table is chosen; otherwise the leading blanks would keep the provider
    // from seeing its "fake:" prefix.
    EXPECT_EQ(g_fake.init_path, "fake:a/b/c");
    EXPECT_EQ(g_fake.init_flags, 0x4u | 0x8u);
    EXPECT_STREQ(f->path, "  fake:a\\\\b//c  ");
    EXPECT_EQ(f->handle, 42u);
    // The descriptor is the handle minus one, so 42 gives 41. The shift lets descriptor 0 be a
    // valid handle while handle 0 still means failure.
    EXPECT_EQ(os_file_fd(f), 41);
    EXPECT_EQ(os_file_close(f), -1);

    /* Tables without open_ex / open_os get converted file flags. */
    f = os_file_open_ex("fake:x", 0xC0000000u, 0, nullptr, 2, 0);
    ASSERT_NE(f, nullptr);
    // Access 0xC0000000 is read-write (0x4), and disposition 2 adds create and truncate.
    EXPECT_EQ(g_fake.init_flags, 0x4u | 0x8u | 0x20u);
    os_file_close(f);
    f = os_file_open_mode("fake:x", 0x4 | 0x10, 0600);
    ASSERT_NE(f, nullptr);
    // The same number means different things in the two calls: 0x4 is create here but read-write
    // in os_file_open. So 0x14 has access number 0 (0x1), create (0x8) and truncate (0x20).
    EXPECT_EQ(g_fake.init_flags, 0x1u | 0x8u | 0x20u);
    os_file_close(f);

    /* An init that gives 0 is a failed open. */
    EXPECT_EQ(os_file_open("fake:fail", 1), nullptr);
}

TEST(os_file_ops, missing_slots_assert_and_fail)
{
    register_fake();
    log_capture cap;
    os_file *f = os_file_open("fake:slots", 1);
    ASSERT_NE(f, nullptr);
    char buf[8];
    struct iovec iov = {buf, sizeof(buf)};
    // All the calls run while this array is being filled, so the log already holds every message
    // when the loop starts, and each row looks for its own slot name. Sync and truncate answer 0
    // for failure, the others -1.
    struct { const char *slot; int64_t got, want; } cases[] = {
        {"ctx->ops->read", os_file_read(f, buf, 8), -1},
        {"ctx->ops->writ", os_file_write(f, buf, 8), -1},
        {"ctx->ops->pread", os_file_pread(f, buf, 8, 0), -1},
        {"ctx->ops->pwrit", os_file_pwrit(f, buf, 8, 0), -1},
        {"ctx->ops->readv", os_file_readv(f, &iov, 1), -1},
        {"ctx->ops->writv", os_file_writv(f, &iov, 1), -1},
        {"ctx->ops->preadv", os_file_preadv(f, &iov, 1, 0), -1},
        {"ctx->ops->pwritv", os_file_pwritv(f, &iov, 1, 0), -1},
        {"ctx->ops->sync", os_file_fsync(f), 0},
        {"ctx->ops->truncate", os_file_ftruncate(f, 0), 0},
        {"ctx->ops->seek", os_file_seek(f, 0, 0), -1},
        {"ctx->ops->offset", os_file_offset(f), -1},
        {"ctx->ops->size", os_file_size(f), -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.slot;
        EXPECT_TRUE(cap.has(std::string("expr[") + c.slot + "]: assert failed\n")) << c.slot;
    }
    os_file_close(f);

    /* A table without exit leaves the object open and answers 0. */
    f = os_file_open("noexit:x", 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_ioctl(f, 1, buf, 8), 0);
    EXPECT_TRUE(cap.has("expr[ctx->ops->ioctl]: assert failed\n"));
    EXPECT_EQ(os_file_close(f), 0);
    EXPECT_TRUE(cap.has("expr[ctx->ops->exit]: assert failed\n"));
    // The close above released nothing, so the test frees the object itself, and the path first
    // because it is reached through f.
    os_free(f->path);
    os_free(f);

    EXPECT_EQ(os_file_ioctl(nullptr, 0, buf, 8), 0);
    EXPECT_EQ(os_file_close(nullptr), 0);
}

TEST(os_file_ops, ioctl_result_is_signed_byte_and_timeouts_clamp)
{
    register_fake();
    log_capture cap;
    os_file *f = os_file_open("fake:t", 1);
    ASSERT_NE(f, nullptr);

    // Timeouts are in milliseconds and are raised to at least 1000. The message prints whole
    // seconds, so 500 shows as 0s.
    EXPECT_EQ(os_file_read_timeout(f, 500), 1);
    EXPECT_EQ(g_fake.ioctl_code, 5u);
    EXPECT_EQ(g_fake.ioctl_u32, 1000u);
    EXPECT_TRUE(cap.has("timeout=0s fix=1s error: too short\n"));

    // The upper limit is 600000, ten minutes; a longer value is cut to it and still sent.
    EXPECT_EQ(os_file_write_timeout(f, 700000), 1);
    EXPECT_EQ(g_fake.ioctl_code, 6u);
    EXPECT_EQ(g_fake.ioctl_u32, 600000u);
    EXPECT_TRUE(cap.has("timeout=700s fix=600s error: too long\n"));

    // Emptying the log first lets the zero size below prove that a value within the limits logs
    // nothing.
    cap.clear();
    EXPECT_EQ(os_file_read_timeout(f, 30000), 1);
    EXPECT_EQ(g_fake.ioctl_u32, 30000u);
    EXPECT_EQ(cap.size(), 0u);

    os_file_ioctl7(f, 7, 1);
    EXPECT_EQ(g_fake.ioctl_code, 7u);
    os_file_close(f);
}

/* ---- devices ---- */

TEST(os_file_vdev, null_device)
{
    log_capture cap;
    os_file *f = os_file_open("/dev/null", 0x4);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "null");
    EXPECT_EQ(f->handle, 1u);
    char buf[100] = {0};
    // The device reports the full length as written, and the positioned write below does the same
    // whatever its offset.
    EXPECT_EQ(os_file_write(f, buf, 100), 100);
    EXPECT_EQ(os_file_pwrit(f, buf, 100, 12345), 100);
    EXPECT_EQ(os_file_read(f, buf, 10), -1);
    EXPECT_TRUE(cap.has("expr[ctx->ops->read]: assert failed\n"));
    EXPECT_EQ(os_file_fsync(f), 1);
    EXPECT_EQ(os_file_ftruncate(f, 10), 1);
    EXPECT_EQ(os_file_seek(f, 100, SEEK_SET), 0);
    EXPECT_EQ(os_file_offset(f), 0);
    EXPECT_EQ(os_file_size(f), 0);
    // The 99 shows that the request really stores a status.
    uint64_t status = 99;
    EXPECT_EQ(os_file_ioctl(f, 1, &status, sizeof(status)), 1);
    EXPECT_EQ(status, 0u);
    os_file_infos infos;
    // Unlike on a local file, the stat call gives 0 on this device.
    EXPECT_EQ(os_file_stat(f, &infos), 0);
    EXPECT_EQ(os_file_write(f, nullptr, 4), -1);   /* null buffer */
    EXPECT_EQ(os_file_close(f), 1);
}

TEST(os_file_vdev, zero_and_random_devices)
{
    log_capture cap;
    unsigned char buf[16];
    os_file *z = os_file_open("/dev/zero", 1);
    ASSERT_NE(z, nullptr);
    // The buffer is filled with a nonzero pattern before each read, so zeros found afterwards must
    // come from the device.
    memset(buf, 0xAA, sizeof(buf));
    EXPECT_EQ(os_file_read(z, buf, 16), 16);
    for (unsigned char c : buf)
        EXPECT_EQ(c, 0);
    memset(buf, 0xAA, sizeof(buf));
    EXPECT_EQ(os_file_pread(z, buf, 16, 4096), 16);
    EXPECT_EQ(buf[15], 0);
    EXPECT_EQ(os_file_write(z, buf, 16), -1);
    EXPECT_EQ(os_file_fsync(z), 0);   /* no sync slot */
    EXPECT_EQ(os_file_close(z), 1);

    os_file *r = os_file_open("/dev/random", 1);
    ASSERT_NE(r, nullptr);
    unsigned char a[32] = {0}, b[32] = {0}, zero[32] = {0};
    EXPECT_EQ(os_file_read(r, a, sizeof(a)), 32);
    EXPECT_EQ(os_file_pread(r, b, sizeof(b), 0), 32);
    // Two 32-byte random reads agree by chance about once in 2^256, so equality would mean
    // repeated output. The comparison with zeros catches a read that reports 32 but leaves the
    // buffer alone.
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    EXPECT_NE(memcmp(a, zero, sizeof(a)), 0);
    EXPECT_EQ(os_file_read(r, nullptr, 4), -1);
    os_file_close(r);
}

TEST(os_file_vdev, standard_streams)
{
    os_file *in = os_file_open("/dev/stdin", 1);
    os_file *out = os_file_open("/dev/stdout", 2);
    os_file *err = os_file_open("/dev/stderr", 2);
    ASSERT_TRUE(in && out && err);
    // The stream devices hand out the process's own descriptors 0, 1 and 2 through the same
    // minus-one rule as other objects.
    EXPECT_EQ(os_file_fd(in), 0);
    EXPECT_EQ(os_file_fd(out), 1);
    EXPECT_EQ(os_file_fd(err), 2);
    log_capture cap;
    EXPECT_EQ(os_file_write(in, "x", 1), -1);
    EXPECT_EQ(os_file_read(out, nullptr, 0), -1);
    EXPECT_EQ(os_file_ftruncate(in, 0), 1);
    EXPECT_EQ(os_file_size(err), 0);
    /* closing a device closes no descriptor */
    EXPECT_EQ(os_file_close(in), 1);
    EXPECT_EQ(os_file_close(out), 1);
    EXPECT_EQ(os_file_close(err), 1);
    // F_GETFD fails with -1 on a closed descriptor, so these calls show that the three streams
    // outlive their objects.
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    EXPECT_NE(fcntl(1, F_GETFD), -1);
    EXPECT_NE(fcntl(2, F_GETFD), -1);
}

TEST(os_file_vdev, info_of_devices)
{
    os_file_info_ex info;
    // Prefilling with 0x55 makes a field that was never written show up as a wrong value, not as a
    // lucky zero.
    memset(&info, 0x55, sizeof(info));
    EXPECT_EQ(os_file_info("/dev/null", &info), 1);
    EXPECT_EQ(info.type, 3u);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(info.offset, 0u);
    EXPECT_EQ(info.block_size, 512u);
    EXPECT_STREQ(info.model, "");

    memset(&info, 0x55, sizeof(info));
    EXPECT_EQ(os_file_info("\\dev\\zero", &info), 1);
    EXPECT_EQ(info.type, 3u);
    EXPECT_STREQ(info.model, "");
}

/* ---- objects over local files ---- */

using os_file_obj = tmp_tree;

TEST_F(os_file_obj, delete_on_close_and_open_errors)
{
    std::string path = p("gone.txt");
    os_file *f = os_file_open(path.c_str(), 0x2 | 0x8);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "file");
    // The mark takes effect at close: the file can still be written and seen until then.
    EXPECT_EQ(os_file_set_delete(f, 1), 1);
    EXPECT_EQ(os_file_write(f, "abc", 3), 3);
    EXPECT_TRUE(exists(path));
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_FALSE(exists(path));

    // Calls that succeed need not clear errno, so it is reset to tie ENOENT to this open.
    errno = 0;
    EXPECT_EQ(os_file_open(p("missing/x").c_str(), 0x1), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(os_file_info(p("missing").c_str(), nullptr), 0);

    /* "file://" spellings and doubled separators reach the same file */
    put(p("a.txt"), "hello");
    f = os_file_open(("file://" + dir_ + "//a.txt").c_str(), 0x1);
    ASSERT_NE(f, nullptr);
    char buf[8] = {0};
    // Eight bytes are asked for and five come back, and the zeroed buffer supplies the terminator
    // for the string comparison.
    EXPECT_EQ(os_file_read(f, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "hello");
    os_file_close(f);
}
