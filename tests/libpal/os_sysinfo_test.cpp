/* Tests of the system, file-system and device information calls. The
 * device sources are read from a fixture tree (os_dev_info_set_root) and
 * the volume label from a fake "blkid" put first on PATH. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libpal/env/malloc.h"
#include "libpal/os/posix/os_dev_info.h"
#include "libpal/os/posix/os_fs_type.h"
#include "libpal/os/posix/os_info.h"

namespace {

/* Log capture with the level raised to verb. */
struct verb_capture : log_capture {
    // The base constructor has finished by the time this body runs, so it cannot undo the level
    // set here.
    verb_capture() { log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0); }
};

/* A fixture tree below a temporary root, set as the device module's root. */
struct os_dev_info : ::testing::Test {
    // As a member, the directory exists before SetUp and is removed after TearDown, so the module
    // root never points at a deleted tree while a test runs.
    tmp_dir t;
    void SetUp() override { os_dev_info_set_root(t.c_str()); }
    void TearDown() override { os_dev_info_set_root(NULL); }
    // The ASSERT returns from this helper only; the calling test records the failure but carries
    // on.
    void put(const std::string &rel, const std::string &text)
    {
        std::string dir = t.path(rel);
        // Cuts the file name off the full path: "proc/mtd" leaves the "proc" directory below the
        // root, and a plain "f" leaves the root itself.
        dir.erase(dir.rfind('/'));
        mkdir_p(dir);
        ASSERT_TRUE(t.write(rel, text)) << rel;
    }
    // Creates each level in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the leading
    // slash, and running up to size() includes the last level. Results of mkdir are ignored
    // because upper levels usually exist already; a real failure shows when put() writes the file.
    static void mkdir_p(const std::string &dir)
    {
        for (size_t i = 1; i <= dir.size(); i++)
            if (i == dir.size() || dir[i] == '/')
                mkdir(dir.substr(0, i).c_str(), 0755);
    }
    std::string model(const char *path, int fd = -1)
    {
        // The "junk" start value tells an empty result from a buffer that was never written. The
        // call must return 0 even when no model is found.
        char buf[128] = "junk";
        EXPECT_EQ(os_dev_get_model(fd, buf, sizeof(buf), path), 0);
        return buf;
    }
};

/* Puts a directory holding a fake "blkid" (printing out) first on PATH. */
struct fake_blkid {
    std::string saved;
    // An empty out means that no blkid can be found. PATH belongs to the whole process, so two
    // objects must not overlap unless they are strictly nested.
    fake_blkid(const tmp_dir &t, const std::string &out)
    {
        const char *p = getenv("PATH");
        saved = p ? p : "";
        std::string bin = t.path("bin");
        mkdir(bin.c_str(), 0755);
        if (!out.empty()) {
            // The quoted 'EOF' stops the shell from expanding anything in out. The text must end
            // with a newline, otherwise the closing EOF would join its last line and not end the
            // here-document.
            std::string script = "#!/bin/sh\ncat <<'EOF'\n" + out + "EOF\n";
            t.write("bin/blkid", script);
            chmod((bin + "/blkid").c_str(), 0755);
            // The old PATH stays behind the new directory because the script itself needs cat.
            setenv("PATH", (bin + ":" + saved).c_str(), 1);
        } else {
            // This branch does not remove a script left in bin by an earlier object on the same
            // tmp_dir, so the empty variant has to come first.
            setenv("PATH", bin.c_str(), 1); /* no blkid at all */
        }
    }
    ~fake_blkid() { setenv("PATH", saved.c_str(), 1); }
};

} // namespace

TEST(os_fs_type, table_and_unknown_magic)
{
    struct {
        uint32_t magic;
        const char *name;
    } rows[] = {
        {0x5A3C69F0, "AAFS"}, {0xADF5, "ADFS"}, {0xADFF, "AFFS"}, {0x5346414F, "AFS"},
        {0x6B414653, "AFS"}, {0x9041934, "ANON"}, {0x187, "AUTOFS"}, {0x13661366, "BALLOON"},
        {0x62646576, "BDEVFS"}, {0x42494E4D, "BINFMTFS"}, {0xCAFE4A11, "BPF"},
        {0x9123683E, "BTRFS"}, {0x73727279, "BTRFS"}, {0x27E0EB, "CGROUP"},
        {0x63677270, "CGROUP2"}, {0x73757245, "CODA"}, {0x28CD3D45, "CRAMFS"},
        {0x453DCD28, "CRAMFS"}, {0x64646178, "DAXFS"}, {0x64626720, "DEBUGFS"},
        {0x1CD1, "DEVPTS"}, {0xF15F, "ECRYPTFS"}, {0xDE5E81E4, "EFIVARFS"}, {0x414A53, "EFS"},
        {0xEF53, "EXT4"}, {0xF2F52010, "F2FS"}, {0xBAD1DEA, "FUTEXFS"}, {0xC0FFEE, "HOSTFS"},
        {0xF995E849, "HPFS"}, {0x958458F6, "HUGETLBFS"}, {0x9660, "ISOFS"}, {0x72B6, "JFFS2"},
        {0x137F, "MINIX"}, {0x138F, "MINIX"}, {0x2468, "MINIX2"}, {0x2478, "MINIX2"},
        {0x4D5A, "MINIX3"}, {0x4D44, "MSDOS"}, {0x11307854, "MTD"}, {0x564C, "NCP"},
        {0x6969, "NFS"}, {0x3434, "NILFS"}, {0x6E736673, "NSFS"}, {0x7461636F, "OCFS2"},
        {0x9FA1, "OPENPROM"}, {0x794C7630, "OVERLAYFS"}, {0x50495045, "PIPEFS"},
        {0x9FA0, "PROC"}, {0x6165676C, "PSTOREFS"}, {0x2F, "QNX4"}, {0x68191122, "QNX6"},
        {0x858458F6, "RAMFS"}, {0x7655821, "RDTGROUP"}, {0x52654973, "REISERFS"},
        {0x73636673, "SECURITYFS"}, {0xF97CFF8C, "SELINUX"}, {0x43415D53, "SMACK"},
        {0x517B, "SMB"}, {0x534F434B, "SOCKFS"}, {0x73717368, "SQUASHFS"},
        {0x57AC6E9D, "STACK"}, {0x62656572, "SYSFS"}, {0x1021994, "TMPFS"},
        {0x74726163, "TRACEFS"}, {0x15013346, "UDF"}, {0x9FA2, "USBDEVICE"},
        {0x1021997, "V9FS"}, {0x65735546, "VMHGFS-FUSE"}, {0xABBA1974, "XENFS"},
        {0x58295829, "ZSMALLOC"},
    };
    std::set<std::string> names;
    verb_capture cap;
    for (const auto &r : rows) {
        EXPECT_STREQ(os_fs_type(r.magic), r.name) << std::hex << r.magic;
        names.insert(r.name);
    }
    EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), 70u);
    // AFS, BTRFS, CRAMFS, MINIX and MINIX2 each have two magic numbers, so 70 rows give 65
    // distinct names.
    EXPECT_EQ(names.size(), 65u);
    // Known numbers must stay silent even at verb level. This is checked before the unknown lookup
    // below, which adds exactly one line.
    EXPECT_EQ(cap.size(), 0u);

    EXPECT_STREQ(os_fs_type(0x58465342), "UNKOWN"); /* XFS is not in the table */
    EXPECT_EQ(cap.size(), 1u);
    EXPECT_TRUE(cap.has("unkown fs_type=0x58465342")) << cap.text();
}

TEST(os_info, identification_text)
{
    char buf[1024];
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    ASSERT_EQ(os_get_info(buf, sizeof(buf)), 0);
    // Every field is followed by a blank, the last one too, so the expected text ends in a space.
    std::string want = std::string(u.sysname) + " " + u.nodename + " " + u.release + " " +
                       u.version + " " + u.machine + " ";
    EXPECT_EQ(buf, want);

    char small[6];
    // A short buffer is not an error: six bytes take the first five characters and the terminator,
    // and the call still returns 0.
    ASSERT_EQ(os_get_info(small, sizeof(small)), 0);
    EXPECT_EQ(std::string(small), want.substr(0, 5));
}

TEST(os_info, disk_info_with_label_from_blkid)
{
    tmp_dir t;
    std::string dir = t.str();
    // The second line starts with the wanted path plus an "x" and comes before the right one, so a
    // prefix match would return "wrong".
    fake_blkid fb(t, "/dev/sda1: LABEL=\"boot\"\n" + dir + "x: LABEL=\"wrong\"\n" + dir +
                         ": LABEL=\"my data\"\n");
    os_disk_info info;
    memset(&info, 0, sizeof(info));
    strcpy(info.label, "stale");
    /* The path is normalised before matching ("//" and a quote go). */
    std::string messy = "\"" + dir.substr(0, 4) + "/" + dir.substr(4) + "\"";
    // For a directory "/tmp/abc" the argument is "/tmp//abc" inside double quotes. It has to be
    // reduced to the plain path, or no blkid line matches.
    ASSERT_EQ(os_get_disk_info(messy.c_str(), &info), 0);
    // Only the filled bit is tested here; in the case without a label the whole flag must equal
    // it.
    EXPECT_EQ(info.flag & OS_DISK_INFO_FILLED, (uint32_t)OS_DISK_INFO_FILLED);
    EXPECT_STREQ(info.label, "my data");

    struct statvfs sv;
    ASSERT_EQ(statvfs(dir.c_str(), &sv), 0);
    EXPECT_GT(info.total, 0u);
    EXPECT_GE(info.total, info.free);
    // Free space may include blocks reserved for privileged users, which avail leaves out; the two
    // are equal when nothing is reserved.
    EXPECT_GE(info.free, info.avail);
    // A file system that reports no name limit is expected to give 255.
    EXPECT_EQ(info.name_max, sv.f_namemax ? sv.f_namemax : 255u);
    EXPECT_GT(strlen(info.fs_type), 0u);
}

TEST(os_info, disk_info_without_label)
{
    tmp_dir t;
    os_disk_info info;
    {
        fake_blkid none(t, "");
        memset(&info, 0, sizeof(info));
        strcpy(info.label, "stale");
        // A missing blkid does not fail the call; it only clears the stale label, and the size
        // data is still filled in.
        EXPECT_EQ(os_get_disk_info(t.c_str(), &info), 0);
        EXPECT_STREQ(info.label, "");
        EXPECT_EQ(info.flag, (uint32_t)OS_DISK_INFO_FILLED);
    }
    {
        /* Lines for other paths only; "/x" is not "/". */
        fake_blkid other(t, "/dev/vda1: LABEL=\"root\"\n/x: LABEL=\"x\"\n/:\n");
        EXPECT_EQ(os_get_disk_info("/", &info), 0);
        EXPECT_STREQ(info.label, "");
    }

    // Filling with 0x5a makes the four-byte flag 0x5a5a5a5a, so a write to it on the failure path
    // would be seen.
    memset(&info, 0x5a, sizeof(info));
    EXPECT_EQ(os_get_disk_info(t.path("missing/dir").c_str(), &info), -1);
    EXPECT_EQ(info.flag, 0x5a5a5a5au); /* untouched */
}

TEST(os_info, statvfs_values)
{
    tmp_dir t;
    uint64_t v[OS_STATVFS_COUNT];
    struct statvfs sv;
    ASSERT_EQ(statvfs(t.c_str(), &sv), 0);
    // The free counts are not compared, since other processes can change them between the two
    // calls.
    ASSERT_EQ(os_statvfs(t.c_str(), v), 0);
    EXPECT_EQ(v[OS_STATVFS_BSIZE], sv.f_bsize);
    EXPECT_EQ(v[OS_STATVFS_FRSIZE], sv.f_frsize);
    EXPECT_EQ(v[OS_STATVFS_BLOCKS], sv.f_blocks);
    EXPECT_EQ(v[OS_STATVFS_FILES], sv.f_files);
    EXPECT_EQ(v[OS_STATVFS_FSID], sv.f_fsid);
    EXPECT_EQ(v[OS_STATVFS_FLAG], sv.f_flag);
    EXPECT_EQ(v[OS_STATVFS_NAMEMAX], sv.f_namemax);
    EXPECT_EQ(os_statvfs(t.path("nope").c_str(), v), -1);
}

TEST_F(os_dev_info, model_from_fixture_sources)
{
    // The lookup key includes the colon, as in "mtd2:", so a short number cannot match a longer
    // one that begins with the same digits.
    put("proc/mtd", "dev:    size   erasesize  name\n"
                    "mtd0: 00040000 00020000 \"u-boot\"\n"
                    "mtd2: 00100000 00020000 \"rootfs\"\n"
                    "mtd3: 00020000 00020000 \"u-boot env\"\n"
                    "mtd12: 00020000 00020000 \"data\"\n");
    // The partition number minus one indexes this list: mmcblk1p3 gives index 2, "rootfs", and
    // bml2 gives index 1, "kernel". Partition 4 gives index 3, beyond the three entries, and
    // partition 0 gives -1; both yield an empty name.
    put("proc/cmdline", "console=ttyS0 mtdparts=spi:1M(boot),2M(kernel),8M(rootfs) quiet\n");
    // The padding blanks on both sides and the newline must be gone from the result.
    put("sys/block/sda/device/model", "  QEMU HARDDISK   \n");

    struct {
        const char *path, *want;
    } rows[] = {
        {"/dev/mtdblock2", "rootfs"},
        {"/dev/mtdblock12", "data"},
        {"/dev/mtdblock3", "u-boot env"}, /* a name with a blank stays whole */
        {"/dev/mtdblock7", ""},
        {"/dev/mmcblk1p3", "rootfs"},
        {"/dev/mmcblk1p1", "boot"},
        {"/dev/bml2", "kernel"},
        {"/dev/mmcblk1p4", ""}, /* past the list */
        {"/dev/mmcblk1p0", ""}, /* index -1 */
        {"/dev/sda", "QEMU HARDDISK"},
        {"/dev/sdb", ""},
        {"/dev/pmem", "PhysicalMemory"},
        {"/dev/mem", "PhysicalMemory"},
        {"/dev/ram", "PhysicalMemory"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(model(r.path), r.want) << r.path;
}

TEST_F(os_dev_info, model_chain_logs_and_survives_missing_sources)
{
    verb_capture cap;
    // The fixture root is still empty, so the sources cannot be opened. The log shows which ones
    // were tried, while the result is just an empty name.
    EXPECT_EQ(model("/dev/mtdblock2"), "");
    EXPECT_TRUE(cap.has("fd=-1 name=/dev/mtdblock2")) << cap.text();
    EXPECT_TRUE(cap.has("read_device_sysfs_file ==>"));
    EXPECT_TRUE(cap.has("/dev/mtd dev_name=[mtd2:]"));
    EXPECT_TRUE(cap.has("open /proc/mtd failed"));
    EXPECT_FALSE(cap.has("HDIO_GET_IDENTITY")); /* no descriptor: no device queries */

    // Clearing between steps keeps a later has() from matching a message of an earlier call.
    log_capture::clear();
    EXPECT_EQ(model("/dev/mmcblk1p3"), "");
    EXPECT_TRUE(cap.has("/proc/cmdline idx=[2]")) << cap.text();
    EXPECT_TRUE(cap.has("open /proc/cmdline failed"));

    /* The memory devices are named without any query. */
    log_capture::clear();
    // Passing descriptor 0 instead of -1 would allow device queries, so the empty log proves that
    // the name is decided before any of them.
    EXPECT_EQ(model("/dev/pmem", 0), "PhysicalMemory");
    EXPECT_EQ(cap.size(), 0u);

    /* Device queries on a regular file and on /dev/null fail cleanly. */
    put("f", "data");
    // With a real descriptor the ioctl queries are attempted. A regular file is not a disk, so
    // they return -1 and the model stays empty.
    int fd = open(t.path("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    log_capture::clear();
    EXPECT_EQ(model(t.path("f").c_str(), fd), "");
    EXPECT_TRUE(cap.has("HDIO_GET_IDENTITY ret=-1")) << cap.text();
    EXPECT_TRUE(cap.has("SG_GET_VERSION_NUM ret=-1"));
    close(fd);
    fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(model("/dev/null", fd), "");
    close(fd);
}

TEST_F(os_dev_info, sysblock_read)
{
    // Only the first line counts, and its trailing blanks are dropped, leaving "ATA".
    put("sys/block/sda/device/vendor", "ATA     \nsecond line\n");
    put("sys/block/sda/device/empty", "  \n");
    put("sys/block/sdc/device/long", std::string(300, 'x') + "\n");

    // Both a full device path and a bare name such as "sdc" are accepted. The returned string
    // belongs to the caller, who releases it with os_free.
    char *v = os_sysblock_read("/dev/sda", "vendor");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "ATA");
    os_free(v);
    v = os_sysblock_read("sdc", "long");
    ASSERT_NE(v, nullptr);
    // The 300 characters are cut to 254 without an error.
    EXPECT_EQ(strlen(v), 254u);
    os_free(v);
    // Null covers three cases: a file with nothing but blanks, a missing attribute and a missing
    // device. Callers cannot tell them apart.
    EXPECT_EQ(os_sysblock_read("/dev/sda", "empty"), nullptr);
    EXPECT_EQ(os_sysblock_read("/dev/sda", "missing"), nullptr);
    EXPECT_EQ(os_sysblock_read("/dev/sdz", "vendor"), nullptr);
}

TEST_F(os_dev_info, mount_lookup)
{
    char out[64];
    verb_capture cap;
    // Neither mount table exists in the fixture yet, so the lookup fails on opening one.
    EXPECT_EQ(os_dev_get_mount("proc", "mnt_dir", out, sizeof(out)), -1);
    EXPECT_TRUE(cap.has("setmntent failed")) << cap.text();

    // Without etc/mtab the lookup falls back to this table.
    put("proc/mounts", "proc /proc proc rw 0 0\n/dev/vda1 / ext4 rw 0 0\n");
    EXPECT_EQ(os_dev_get_mount("proc", "mnt_dir", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/proc");

    /* /etc/mtab is preferred when it exists. */
    put("etc/mtab", "/dev/vda1 /mnt/root ext4 rw 0 0\n/dev/vda1 /again xfs rw 0 0\n"
                    "/dev/sdb1 /media/my\\040disk vfat rw 0 0\n");
    EXPECT_EQ(os_dev_get_mount("/dev/vda1", "mnt_dir", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/mnt/root");
    EXPECT_EQ(os_dev_get_mount("/dev/vda1", "mnt_type", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "ext4");
    EXPECT_EQ(os_dev_get_mount("/dev/sdb1", "mnt_dir", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/media/my disk");
    // A field name other than the two used above is refused, although the entry itself exists.
    EXPECT_EQ(os_dev_get_mount("/dev/vda1", "mnt_opts", out, sizeof(out)), -1);
    // The entry is still in proc/mounts, where it was found before. Once etc/mtab exists it
    // replaces that table completely; the two are not merged.
    EXPECT_EQ(os_dev_get_mount("proc", "mnt_dir", out, sizeof(out)), -1);
    char tiny[4];
    // "/mnt/root" needs ten bytes with its terminator. A buffer of four gives -1, unlike
    // os_get_info, which truncates and succeeds.
    EXPECT_EQ(os_dev_get_mount("/dev/vda1", "mnt_dir", tiny, sizeof(tiny)), -1);
}
