/* Directory listings, and making, testing and removing directories. */
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "libpal/os/os_dir.h"

/* readdir of this program: the C library's, except that while
 * hide_entry_types is set every entry comes without its type, as on file
 * systems that record none. A static program has no dlsym: there the C
 * library's own name for its readdir is called. */
static bool hide_entry_types = false;

#if defined(ZLX_STATIC)
// The C library's headers do not declare this name, so it is declared here, with C linkage to
// match the library's symbol.
extern "C" struct dirent *__readdir(DIR *dirp);
#endif

// C linkage gives this definition the plain symbol name, so calls from elsewhere in the program,
// raw_names included, land here and not in the C library. The real reading is passed on to next.
extern "C" struct dirent *readdir(DIR *dirp)
{
    using readdir_fn = struct dirent *(*)(DIR *);
#if defined(ZLX_STATIC)
    static readdir_fn next = __readdir;
#else
    // RTLD_NEXT starts the search behind this object. An ordinary lookup by name could find this
    // very function, which would then call itself without end. As a static, the pointer is looked
    // up once, on the first call.
    static readdir_fn next = (readdir_fn)dlsym(RTLD_NEXT, "readdir");
#endif
    struct dirent *de = next(dirp);
    // next returns null at the end of the directory and on an error, so de is tested before its
    // type is overwritten.
    if (de && hide_entry_types)
        de->d_type = DT_UNKNOWN;
    return de;
}

namespace {

/* Every name in dir, in the order readdir gives them. */
std::vector<std::string> raw_names(const std::string &dir)
{
    std::vector<std::string> v;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives an empty list and no failure of its own, so callers
    // notice it by the count or by the names they miss.
    if (!d)
        return v;
    while (struct dirent *de = readdir(d))
        v.push_back(de->d_name);
    closedir(d);
    return v;
}

/* A tree with files, a directory and links of each kind. */
struct os_dir_tree : ::testing::Test {
    tmp_dir t;
    // Runs before each test of the fixture. A failed ASSERT here keeps the test body from running
    // on half a tree. The link texts are relative and so resolve inside t, and symlink does not
    // mind that "missing" does not exist.
    void SetUp() override
    {
        ASSERT_TRUE(t.write("a.ini", "12345"));
        ASSERT_TRUE(t.write("b.conf", ""));
        ASSERT_TRUE(t.write("c.txt", ""));
        ASSERT_TRUE(t.write("d.ini.bak", ""));
        ASSERT_EQ(mkdir(t.path("sub").c_str(), 0755), 0);
        ASSERT_EQ(symlink("sub", t.path("lsub").c_str()), 0);
        ASSERT_EQ(symlink("a.ini", t.path("lfile").c_str()), 0);
        ASSERT_EQ(symlink("missing", t.path("ldangling").c_str()), 0);
    }
};

TEST_F(os_dir_tree, PatternListsMatchesAndTellCountsEveryEntry)
{
    // The bar separates two alternatives. A pattern has to cover the whole name: "d.ini.bak"
    // contains ".ini" but does not end with it, so it is left out.
    os_dir *d = os_dir_open(t.c_str(), "*.ini|*.conf");
    ASSERT_NE(d, nullptr);
    std::set<std::string> got;
    // Null ends the loop both at the end and on an error, and only errno tells the two apart. It
    // is therefore checked straight after the loop, before other calls can change it.
    while (os_dir_entry *e = os_dir_read(d))
        got.insert(e->name);
    EXPECT_EQ(errno, 0); /* the end, not an error */
    EXPECT_EQ(got, (std::set<std::string>{"a.ini", "b.conf"}));
    /* ".", "..", 4 files, 1 directory, 3 links */
    EXPECT_EQ(os_dir_tell(d), raw_names(t.str()).size());
    // Two names were returned, yet the position is 2 + 4 + 1 + 3 = 10, because entries the pattern
    // rejects are counted too. The fixed number also catches the case where raw_names failed and
    // gave 0.
    EXPECT_EQ(os_dir_tell(d), 10u);
    EXPECT_EQ(os_dir_close(d), 0);
}

TEST_F(os_dir_tree, EntryRecords)
{
    os_dir *d = os_dir_open0(t.c_str());
    ASSERT_NE(d, nullptr);
    std::map<std::string, os_dir_entry> got;
    // The records are copied into the map by value, as the checks below run after the listing is
    // closed.
    while (os_dir_entry *e = os_dir_read(d))
        got[e->name] = *e;
    os_dir_close(d);

    // A link carries the link bit together with the kind of what it points to: "lsub" leads to a
    // directory, so it is DIR | LINK. A link whose target is missing counts as a file.
    struct {
        const char *name;
        uint32_t type;
        const char *link;
    } cases[] = {
        {"a.ini", OS_FILE_TYPE_FILE, ""},
        {"sub", OS_FILE_TYPE_DIR, ""},
        {".", OS_FILE_TYPE_DIR, ""},
        {"lsub", OS_FILE_TYPE_DIR | OS_FILE_TYPE_LINK, "sub"},
        {"lfile", OS_FILE_TYPE_FILE | OS_FILE_TYPE_LINK, "a.ini"},
        {"ldangling", OS_FILE_TYPE_FILE | OS_FILE_TYPE_LINK, "missing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The count comes first because got[...] would quietly insert an empty record for a name
        // that was never listed.
        ASSERT_EQ(got.count(c.name), 1u);
        EXPECT_EQ(got[c.name].infos.type, c.type);
        EXPECT_STREQ(got[c.name].link, c.link);
    }
    /* the other fields come from lstat of the entry itself */
    struct stat st;
    ASSERT_EQ(lstat(t.path("a.ini").c_str(), &st), 0);
    EXPECT_EQ(got["a.ini"].infos.size, 5u);
    EXPECT_EQ(got["a.ini"].infos.ino, st.st_ino);
    EXPECT_EQ(got["a.ini"].infos.mode, st.st_mode);
    ASSERT_EQ(lstat(t.path("lfile").c_str(), &st), 0);
    // The inode is what proves that the link itself was examined. The size cannot: the text
    // "a.ini" and the contents "12345" are both 5 bytes long.
    EXPECT_EQ(got["lfile"].infos.ino, st.st_ino);
    EXPECT_EQ(got["lfile"].infos.size, 5u); /* the link's own length: "a.ini" */
}

TEST_F(os_dir_tree, TypesWhereTheFileSystemRecordsNone)
{
    os_dir *d = os_dir_open0(t.c_str());
    ASSERT_NE(d, nullptr);
    std::map<std::string, os_dir_entry> got;
    // The flag is global and readdir looks at it on each call, so it is set just for the reading
    // loop. It is cleared before the first ASSERT below, since a failed ASSERT leaves the function
    // and would carry the flag into later tests.
    hide_entry_types = true;
    while (os_dir_entry *e = os_dir_read(d))
        got[e->name] = *e;
    hide_entry_types = false;
    os_dir_close(d);

    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got["sub"].infos.type, (uint32_t)OS_FILE_TYPE_DIR);
    EXPECT_EQ(got[".."].infos.type, (uint32_t)OS_FILE_TYPE_DIR);
    EXPECT_EQ(got["a.ini"].infos.type, (uint32_t)OS_FILE_TYPE_FILE);
    // With DT_UNKNOWN in the entry, both the link bit and the kind of the target have to be found
    // by asking the file system. The results must equal those of EntryRecords.
    EXPECT_EQ(got["lsub"].infos.type, (uint32_t)(OS_FILE_TYPE_DIR | OS_FILE_TYPE_LINK));
    EXPECT_STREQ(got["lsub"].link, "sub");
    EXPECT_EQ(got["ldangling"].infos.type, (uint32_t)(OS_FILE_TYPE_FILE | OS_FILE_TYPE_LINK));
    EXPECT_STREQ(got["ldangling"].link, "missing");
}

TEST_F(os_dir_tree, SeekForwardAndBackward)
{
    // This gives the reference order. It holds for the listing below because nothing in the tree
    // changes between the two readings.
    std::vector<std::string> names = raw_names(t.str());
    os_dir *d = os_dir_open0(t.c_str());
    ASSERT_NE(d, nullptr);
    // The listing has no pattern, and "." and ".." count like other entries, so four reads lead to
    // position 4.
    for (int i = 0; i < 4; i++)
        ASSERT_NE(os_dir_read(d), nullptr);
    EXPECT_EQ(os_dir_tell(d), 4u);

    EXPECT_EQ(os_dir_seek(d, 1), 0); /* backward: reopen and skip one */
    EXPECT_EQ(os_dir_tell(d), 1u);
    os_dir_entry *e = os_dir_read(d);
    ASSERT_NE(e, nullptr);
    // Positions count from zero and name the entry read next: after a seek to 1, the read gives
    // names[1] and moves the position to 2.
    EXPECT_EQ(e->name, names[1]);

    // The position is 2 here, so reaching 5 means skipping three entries without reopening.
    EXPECT_EQ(os_dir_seek(d, 5), 0); /* forward */
    e = os_dir_read(d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, names[5]);

    // The tree has 10 entries. A target of 1000 is still a success, with the position left at 10
    // and nothing more to read.
    EXPECT_EQ(os_dir_seek(d, 1000), 0); /* past the end stops there */
    EXPECT_EQ(os_dir_tell(d), names.size());
    EXPECT_EQ(os_dir_read(d), nullptr);
    os_dir_close(d);
}

TEST_F(os_dir_tree, SeekBackwardFailsCleanlyWhenTheDirectoryIsGone)
{
    tmp_dir t2;
    std::string sub = t2.path("gone");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    os_dir *d = os_dir_open0(sub.c_str());
    ASSERT_NE(d, nullptr);
    // One entry is read first so that the later seek to 0 is a backward one. From position 0 there
    // would be nothing to go back over.
    ASSERT_NE(os_dir_read(d), nullptr);
    // An open directory may be removed, and the stream stays valid. The backward seek has to open
    // the path again, though, and that is what fails.
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    EXPECT_EQ(os_dir_seek(d, 0), -1);
    EXPECT_EQ(os_dir_tell(d), 1u); /* the listing stays where it was */
    os_dir_close(d);
}

TEST(os_dir_open, RefusesWhatIsNotADirectory)
{
    tmp_dir t;
    ASSERT_TRUE(t.write("f", "x"));
    EXPECT_EQ(os_dir_open0(t.path("f").c_str()), nullptr);
    EXPECT_EQ(os_dir_open0(t.path("missing").c_str()), nullptr);
    // An empty path is refused and not taken as the working directory.
    EXPECT_EQ(os_dir_open0(""), nullptr);
    /* paths are normalised first */
    os_dir *d = os_dir_open0((" file://" + t.str() + "//").c_str());
    ASSERT_NE(d, nullptr);
    os_dir_close(d);
}

TEST(os_dir_path_is_dir, Results)
{
    tmp_dir t;
    ASSERT_TRUE(t.write("f", "x"));
    // The result has three values: 1 for a directory, 0 for something else that exists, -1 when
    // the path cannot be examined. A bare truth test would take -1 for yes.
    EXPECT_EQ(os_path_is_dir(t.c_str()), 1);
    EXPECT_EQ(os_path_is_dir(t.path("f").c_str()), 0);
    EXPECT_EQ(os_path_is_dir(t.path("missing").c_str()), -1);
    // In the source each pair of backslashes is one character, so the path ends in two
    // backslashes, which count as trailing separators.
    EXPECT_EQ(os_path_is_dir((t.str() + "\\\\").c_str()), 1);
}

TEST(os_dir_mkdir, ExistingAndNew)
{
    tmp_dir t;
    ASSERT_TRUE(t.write("f", "x"));
    // A directory that already exists is a success, so callers need not test for it first.
    EXPECT_EQ(os_mkdir(t.c_str(), 0700), 0);
    // errno is cleared so that the value checked below must come from this call.
    errno = 0;
    EXPECT_EQ(os_mkdir(t.path("f").c_str(), 0755), -1);
    // The system's own mkdir reports EEXIST for a name that is taken. Here a name held by
    // something other than a directory gives EACCES.
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(os_mkdir0(t.path("new").c_str()), 0);
    EXPECT_EQ(os_path_is_dir(t.path("new").c_str()), 1);
    // Just the last part of a path is made here. A missing parent is an error, in contrast to
    // os_mkdirs.
    EXPECT_EQ(os_mkdir0(t.path("no/parent").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(os_dir_mkdirs, MakesEveryMissingPart)
{
    tmp_dir t;
    ASSERT_EQ(mkdir(t.path("a").c_str(), 0755), 0);
    // "a" is already there, so the walk has to pass over an existing part and then make both "b"
    // and "c".
    EXPECT_EQ(os_mkdirs(t.path("a/b/c").c_str()), 0);
    EXPECT_EQ(os_path_is_dir(t.path("a/b").c_str()), 1);
    EXPECT_EQ(os_path_is_dir(t.path("a/b/c").c_str()), 1);
    /* repeated, backslashes, doubled and trailing separators */
    EXPECT_EQ(os_mkdirs(t.path("a/b/c").c_str()), 0);
    // The characters after the directory are \x\\y/z/, which come down to x/y/z.
    EXPECT_EQ(os_mkdirs((t.str() + "\\x\\\\y/z/").c_str()), 0);
    EXPECT_EQ(os_path_is_dir(t.path("x/y/z").c_str()), 1);
}

TEST(os_dir_mkdirs, ThroughARegularFileFailsWithEacces)
{
    tmp_dir t;
    ASSERT_TRUE(t.write("f", "x"));
    errno = 0;
    // The file stands in the middle of the path here, and at its end in the second call below.
    // Both give EACCES, where the system's mkdir would say ENOTDIR and EEXIST.
    EXPECT_EQ(os_mkdirs(t.path("f/b/c").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(os_mkdirs(t.path("f").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
}

TEST(os_dir_mkdirs, RelativePath)
{
    tmp_dir t;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory belongs to the whole process. Both results are kept in variables and
    // judged after the way back, so that no failed check can leave later tests in the temporary
    // directory.
    ASSERT_EQ(chdir(t.c_str()), 0);
    int r = os_mkdirs("r1/r2");
    int is_dir = os_path_is_dir("r1/r2");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(is_dir, 1);
}

TEST(os_dir_mkdir_parent, MakesTheDirectoryPart)
{
    tmp_dir t;
    EXPECT_EQ(os_mkdir_parent(t.path("p/q/file.txt").c_str()), 0);
    EXPECT_EQ(os_path_is_dir(t.path("p/q").c_str()), 1);
    // Everything before the last separator is made. The last part is taken for a file name and
    // left alone, hence -1 for not found.
    EXPECT_EQ(os_path_is_dir(t.path("p/q/file.txt").c_str()), -1);
    // A bare name has no directory part, which is a failure and not an empty success. The root in
    // the next call exists already, so nothing has to be made there.
    EXPECT_EQ(os_mkdir_parent("file.txt"), -1);
    EXPECT_EQ(os_mkdir_parent("/file.txt"), 0); /* the root */
}

TEST(os_dir_remove, DirectoryFileAndMissing)
{
    tmp_dir t;
    ASSERT_TRUE(t.write("f", "x"));
    ASSERT_EQ(mkdir(t.path("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(t.path("full").c_str(), 0755), 0);
    ASSERT_TRUE(t.write("full/x", "x"));
    EXPECT_EQ(os_remove(t.path("d").c_str()), 0);
    EXPECT_EQ(os_remove(t.path("f").c_str()), 0);
    EXPECT_EQ(os_path_is_dir(t.path("d").c_str()), -1);
    EXPECT_EQ(os_path_is_dir(t.path("f").c_str()), -1);
    // Removal does not descend: a directory with something in it is refused with ENOTEMPTY and
    // stays. "d" above could go because it was empty.
    EXPECT_EQ(os_remove(t.path("full").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(os_remove(t.path("missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
