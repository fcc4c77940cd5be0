/* The archive driver: zip and 7z fixtures made in a temporary directory
 * with the zip and 7z tools, their acceptance by extension, mount points
 * that are never reused, reads through handles and through stream paths
 * ("x.zip/inner"), the errors of the operations an archive lacks, and an
 * unmount that really removes the archive. Builds without PhysicsFS check
 * the clear refusal instead. */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libpal/vfile/fopen.h"
#include "libvfs/libvfs.h"
#include "libvfs/physfs.h"

#if ZLX_HAVE_PHYSFS
#include <physfs.h>
#endif

/* PhysicsFS 3.0.2 loses a few bytes of every 7z archive it closes; that is
 * the library's own leak, not ours, so the leak checker of sanitizer
 * builds is told to pass over blocks that it allocated. */
extern "C" const char *__lsan_default_suppressions(void)
{
    return "leak:libphysfs.so\n";
}

namespace {

/* Runs a command quietly; true when it succeeded. */
[[maybe_unused]] bool run(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

/* The 7-Zip command of this machine, or "". */
[[maybe_unused]] std::string seven_zip()
{
    for (const char *c : {"7z", "7zz", "7za"})
        if (run(std::string("command -v ") + c))
            return c;
    return "";
}

/* A directory "src" with conf/a.ini and lua/x.lua, packed as pack.zip (and
 * copies under other names) in a fresh temporary directory. */
class Archive : public ::testing::Test {
protected:
    void SetUp() override
    {
        libvfs_exit();
        libvfs_init();
        mkdir(t.path("src").c_str(), 0755);
        mkdir(t.path("src/conf").c_str(), 0755);
        mkdir(t.path("src/lua").c_str(), 0755);
        ASSERT_TRUE(t.write("src/conf/a.ini", "[s]\nk=v\n"));
        ASSERT_TRUE(t.write("src/lua/x.lua", "return 42\n"));
        if (!run("command -v zip"))
            GTEST_SKIP() << "zip is not installed";
        ASSERT_TRUE(run("cd " + t.path("src") + " && zip -qr ../pack.zip conf lua"));
    }
    void TearDown() override { libvfs_exit(); }

    std::string copy(const std::string &name)
    {
        EXPECT_TRUE(run("cp " + t.path("pack.zip") + " " + t.path(name)));
        return t.path(name);
    }

    tmp_dir t;
};

[[maybe_unused]] std::string read_all(vfs_fh *f)
{
    std::string s;
    char buf[7];
    for (int64_t n, off = 0; (n = vfs_read(f, buf, sizeof(buf), off)) > 0; off += n)
        s.append(buf, n);
    return s;
}

} // namespace

#if ZLX_HAVE_PHYSFS

TEST_F(Archive, AcceptsArchiveExtensionsOnly)
{
    const vfs_drv *drv = vfs_phy_drv_get();
    EXPECT_EQ(drv->accept("/opt/app/lua.zip"), 0);
    EXPECT_EQ(drv->accept("/opt/app/LUA.ZIP?connect_timeout=6"), 0);
    EXPECT_EQ(drv->accept("/opt/app/a.7z"), 0);
    EXPECT_EQ(drv->accept("/opt/app/lua.zip.bak"), -1);
    EXPECT_EQ(drv->accept("/opt/app/dir"), -1);

    vfs_mnt *m = vfs_mount(copy("lua.zip.bak").c_str(), NULL);
    ASSERT_NE(m, nullptr); /* the local driver takes it (as a directory root) */
    EXPECT_STREQ(m->drv->name, "file");
    vfs_umount(m);
}

TEST_F(Archive, MountPointsAreNeverReusedAndUnmountRemoves)
{
    std::string a = copy("a.zip"), b = copy("b.zip"), c = copy("c.ZIP");
    vfs_mnt *ma = vfs_mount(a.c_str(), NULL);
    vfs_mnt *mb = vfs_mount(b.c_str(), NULL);
    ASSERT_NE(ma, nullptr);
    ASSERT_NE(mb, nullptr);
    EXPECT_STREQ(ma->drv->name, "physfs");
    uint32_t kind = 0;
    EXPECT_EQ(vfs_get_kind(ma, &kind), 0);
    EXPECT_EQ(kind, 1u);
    const char *pa = PHYSFS_getMountPoint(a.c_str());
    ASSERT_NE(pa, nullptr);
    int na = atoi(pa);
    EXPECT_EQ(std::string(pa), std::to_string(na) + "/");
    EXPECT_EQ(std::string(PHYSFS_getMountPoint(b.c_str())), std::to_string(na + 1) + "/");

    EXPECT_EQ(vfs_umount(ma), 0);
    EXPECT_EQ(PHYSFS_getMountPoint(a.c_str()), nullptr); /* really gone */
    vfs_mnt *mc = vfs_mount(c.c_str(), NULL);
    ASSERT_NE(mc, nullptr);
    EXPECT_EQ(std::string(PHYSFS_getMountPoint(c.c_str())), std::to_string(na + 2) + "/");
    /* the same archive mounted again is refused rather than given a mount
     * point that PhysicsFS never made */
    verr_info err;
    EXPECT_EQ(vfs_mount(c.c_str(), &err), nullptr);
    EXPECT_NE(strstr(err.text, "already mounted"), nullptr);
    vfs_umount(mb);
    vfs_umount(mc);
    EXPECT_EQ(PHYSFS_getMountPoint(c.c_str()), nullptr);
}

TEST_F(Archive, ReadsThroughHandles)
{
    vfs_mnt *m = vfs_mount(t.path("pack.zip").c_str(), NULL);
    ASSERT_NE(m, nullptr);
    vfs_fh *f = vfs_open(m, "conf/a.ini", OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "[s]\nk=v\n");
    char buf[8] = {};
    EXPECT_EQ(vfs_lseek(f, 4, 0), 4);
    EXPECT_EQ(vfs_raw_read(f, buf, 3), 3);
    EXPECT_STREQ(buf, "k=v");

    EXPECT_EQ(vfs_lseek(f, 0, 1), -1);
    EXPECT_STREQ(vfs_strerror(f), "ony support whence==0");
    os_file_infos inf;
    EXPECT_EQ(vfs_fstat(f, &inf), -1);
    EXPECT_EQ(vfs_errno(f), -37);
    EXPECT_STREQ(vfs_strerror(f), "Not supported.");
    EXPECT_EQ(vfs_write(f, "x", 1, 0), -1);
    EXPECT_EQ(vfs_errno(f), -1);
    EXPECT_STRNE(vfs_strerror(f), "");
    EXPECT_STRNE(vfs_strerror(f), "Not supported.");
    EXPECT_EQ(vfs_fsync(f), -1);
    EXPECT_EQ(vfs_opendir(m, "conf"), nullptr);
    EXPECT_EQ(vfs_stat(m, "conf/a.ini", &inf), -1);

    EXPECT_EQ(vfs_open(m, "conf/missing.ini", OS_FILE_RDONLY), nullptr);
    EXPECT_EQ(vfs_errno(m), -1);
    EXPECT_STRNE(vfs_strerror(m), "");
    /* unmounting with a file open closes it and still removes the archive */
    EXPECT_EQ(vfs_umount(m), 0);
    EXPECT_EQ(PHYSFS_getMountPoint(t.path("pack.zip").c_str()), nullptr);
}

TEST_F(Archive, SevenZipArchives)
{
    std::string sz = seven_zip();
    if (sz.empty())
        GTEST_SKIP() << "7z is not installed";
    ASSERT_TRUE(run("cd " + t.path("src") + " && " + sz + " a ../pack.7z conf lua"));
    vfs_mnt *m = vfs_mount(t.path("pack.7z").c_str(), NULL);
    ASSERT_NE(m, nullptr);
    vfs_fh *f = vfs_open(m, "lua/x.lua", OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "return 42\n");
    vfs_close(f);
    vfs_umount(m);
}

TEST_F(Archive, StreamPathsRunThroughArchives)
{
    rfile_init();
    rfile_set_loc_vfs(vfs_rfile_drv());
    mkdir(t.path("dir").c_str(), 0755);
    ASSERT_TRUE(run("cp " + t.path("pack.zip") + " " + t.path("dir/pack.ZIP")));
    std::string arc = t.path("dir/pack.ZIP");

    rfile *f = rfile_fopen((arc + "/conf/a.ini").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64] = {};
    ASSERT_NE(rfile_fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "[s]\n");
    ASSERT_NE(rfile_fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "k=v\n");
    EXPECT_EQ(rfile_fgets(line, sizeof(line), f), nullptr);
    EXPECT_NE(PHYSFS_getMountPoint(arc.c_str()), nullptr);
    EXPECT_EQ(rfile_fclose(f), 0);
    EXPECT_EQ(PHYSFS_getMountPoint(arc.c_str()), nullptr); /* unmounted with the stream */

    /* one after the other, the same archive opens again */
    f = rfile_fopen((arc + "\\lua\\x.lua").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[32] = {};
    EXPECT_EQ(rfile_fread(buf, 1, sizeof(buf), f), 10u);
    EXPECT_STREQ(buf, "return 42\n");
    rfile_fclose(f);

    EXPECT_EQ(rfile_fopen((arc + "/conf/none.ini").c_str(), "r"), nullptr);
    EXPECT_EQ(PHYSFS_getMountPoint(arc.c_str()), nullptr);

    /* "pack.zipx/a" is a local path */
    mkdir(t.path("dir/pack.zipx").c_str(), 0755);
    t.write("dir/pack.zipx/a", "plain");
    f = rfile_fopen(t.path("dir/pack.zipx/a").c_str(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(rfile_fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "plain");
    rfile_fclose(f);
}

#else

TEST_F(Archive, BuildWithoutPhysfsRefusesArchiveMounts)
{
    verr_info err;
    EXPECT_EQ(vfs_mount(t.path("pack.zip").c_str(), &err), nullptr);
    EXPECT_EQ(err.code, -37);
    EXPECT_NE(strstr(err.text, "not supported by this build"), nullptr);
    vfs_mnt *m = vfs_mount(t.c_str(), NULL);
    ASSERT_NE(m, nullptr);
    vfs_umount(m);
}

#endif
