/* Tests of whole files and the path calls, on temporary trees. */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/log_capture.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file3.h"
#include "libpal/os/posix/os_file2.h"
#include "os_file_fixture.h"

namespace {

/* Runs fn in a child process whose files may not grow past limit bytes;
 * returns fn's result. */
int with_file_limit(rlim_t limit, const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        // By default SIGXFSZ kills a process that writes past the limit. Ignored, it lets the
        // write fail with an error, which is what the tests want to see handled.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        // An exit status has just 8 bits and no sign. Adding 10 carries -1 over as 9 and 0 as 10,
        // and the parent takes the 10 off again.
        _exit(fn() + 10);
    }
    int status = 0;
    // A failed fork or wait, or a child ended by a signal, gives -100, which none of the tests
    // expects.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -100;
    return WEXITSTATUS(status) - 10;
}

// Whole seconds, so the file times taken after it are compared with "not before" and never for
// equality.
time_t now() { return time(nullptr); }

}  // namespace

using os_file3 = tmp_tree;

TEST_F(os_file3, load)
{
    // Starts at a value that no case here expects, so the 0 below must have been written by the
    // call.
    size_t len = 99;
    put(p("empty"), "");
    EXPECT_EQ(os_file_load(p("empty").c_str(), &len, 0), nullptr);
    EXPECT_EQ(len, 0u);

    // With 1 as the last argument a NUL is added and counted in len. An empty file then gives a
    // buffer of one byte, where 0 gave none at all.
    char *b = (char *)os_file_load(p("empty").c_str(), &len, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(b[0], '\0');
    os_free(b);

    put(p("abc"), "abc");
    b = (char *)os_file_load(p("abc").c_str(), &len, 1);
    ASSERT_NE(b, nullptr);
    // Three bytes of contents and the added NUL make 4, and the memcmp over 4 bytes covers the NUL
    // too. The buffer belongs to the caller and goes back through os_free.
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(memcmp(b, "abc", 4), 0);
    os_free(b);

    // Since 7 is odd, i * 7 runs through all 256 byte values, NUL among them. The comparison
    // therefore uses the length and not string functions.
    std::string big;
    for (int i = 0; i < 10000; i++)
        big.push_back((char)(i * 7));
    put(p("big"), big);
    b = (char *)os_file_load0(p("big").c_str(), &len);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b, len), big);
    os_free(b);
    // The length may be left out by passing null.
    b = (char *)os_file_load0(p("big").c_str(), nullptr);
    EXPECT_NE(b, nullptr);
    os_free(b);

    EXPECT_EQ(os_file_load(p("missing").c_str(), &len, 1), nullptr);
    /* a directory opens as a stream but cannot be read: no result */
    EXPECT_EQ(os_file_load(dir_.c_str(), &len, 1), nullptr);
    // len is set back to 0 on this failure as well, so no size from an earlier load survives.
    EXPECT_EQ(len, 0u);
}

TEST_F(os_file3, cat)
{
    put(p("t"), "line1\nline2\n");
    char *t = os_cat(p("t").c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "line1\nline2\n");
    os_free(t);

    /* bytes behind a NUL in a piece are dropped; the next piece goes on */
    std::string s = std::string("ab\0cd", 5) + std::string(4096 - 5, 'x') + "tail";
    // "ab", NUL and "cd" are 5 bytes and the 4091 x fill the first piece of 4096. Of that piece
    // "ab" is kept, and "tail" opens the second one.
    put(p("nul"), s);
    t = os_cat(p("nul").c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "abtail");
    os_free(t);

    // 9000 bytes take more than two pieces of 4096, so the text has to be joined across them
    // without a gap.
    std::string big(9000, 'q');
    put(p("big"), big);
    t = os_cat(p("big").c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t), big);
    os_free(t);

    put(p("empty"), "");
    // An empty file gives null just like a missing one, so callers cannot tell the two apart by
    // the result.
    EXPECT_EQ(os_cat(p("empty").c_str()), nullptr);
    EXPECT_EQ(os_cat(p("missing").c_str()), nullptr);
}

TEST_F(os_file3, save)
{
    // The directories a and a/b do not exist yet and are made on the way. The data has a NUL
    // inside, so its length is given and not measured.
    EXPECT_EQ(os_file_save(p("a/b/c.bin").c_str(), "\x01\x02\x00\x03", 4), 0);
    EXPECT_EQ(get(p("a/b/c.bin")), std::string("\x01\x02\x00\x03", 4));
    // Saving nothing returns -1, yet the file is still emptied: the old four bytes are gone
    // afterwards. The same goes for the empty string below.
    EXPECT_EQ(os_file_save(p("a/b/c.bin").c_str(), "z", 0), -1);
    EXPECT_TRUE(exists(p("a/b/c.bin")));
    EXPECT_EQ(get(p("a/b/c.bin")), "");

    EXPECT_EQ(os_file_save_str(p("x/s.txt").c_str(), "text\n"), 0);
    EXPECT_EQ(get(p("x/s.txt")), "text\n");
    EXPECT_EQ(os_file_save_str(p("x/s.txt").c_str(), ""), -1);
    EXPECT_EQ(get(p("x/s.txt")), "");

    mkdir(p("d").c_str(), 0755);
    EXPECT_EQ(os_file_save(p("d").c_str(), "x", 1), -1);

    /* a write that the file system refuses is a failure */
    std::string data(10000, 'w');
    // 10000 bytes meet a limit of 1000, so part of the data may be written before the failure. The
    // result must still be -1.
    EXPECT_EQ(with_file_limit(1000, [&] { return os_file_save(p("lim").c_str(), data.data(), data.size()); }), -1);
}

TEST_F(os_file3, copy)
{
    std::string data;
    for (int i = 0; i < 10000; i++)
        data.push_back((char)(i * 13));
    put(p("src"), data);
    // The target's missing directories are made, as with os_file_save.
    EXPECT_EQ(os_file_copy(p("src").c_str(), p("n/e/w").c_str()), 0);
    EXPECT_EQ(get(p("n/e/w")), data);

    put(p("dst"), "old old old old");
    EXPECT_EQ(os_file_copy(p("src").c_str(), p("dst").c_str()), 0);
    EXPECT_EQ(get(p("dst")), data);

    put(p("empty"), "");
    // The target held 10000 bytes before. Copying an empty file over it must leave none of them
    // and still count as a success.
    EXPECT_EQ(os_file_copy(p("empty").c_str(), p("dst").c_str()), 0);
    EXPECT_EQ(get(p("dst")), "");

    EXPECT_EQ(os_file_copy(p("missing").c_str(), p("dst2").c_str()), -1);
    // A missing source must not leave an empty target behind.
    EXPECT_FALSE(exists(p("dst2")));
    mkdir(p("dir").c_str(), 0755);
    EXPECT_EQ(os_file_copy(p("src").c_str(), p("dir").c_str()), -1);

    /* copying a file onto itself would truncate it first */
    errno = 0;
    // The two arguments name one file in different spellings, so comparing them as given would not
    // notice it. The source must come through with its contents whole.
    EXPECT_EQ(os_file_copy(p("src").c_str(), (dir_ + "//src").c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(get(p("src")), data);

    /* a failed write is a failed copy */
    EXPECT_EQ(with_file_limit(4096, [&] { return os_file_copy(p("src").c_str(), p("lim").c_str()); }), -1);
}

TEST_F(os_file3, save_space_check)
{
    EXPECT_EQ(os_file_save_space_check(p("space").c_str(), 1 << 20), 0);
    EXPECT_TRUE(exists(p("space")));
    // The space is tested but not kept: a new file is left behind with length 0.
    EXPECT_EQ(get(p("space")), "");
    // The mode is 0644 less the bits of the umask, so 0644 under a umask of 022 and 0600 under
    // 077.
    EXPECT_EQ(perm(p("space")), 0644 & ~current_umask());

    put(p("full"), "0123456789");
    // A file that already exists keeps its contents, even when the size asked for is smaller than
    // the file.
    EXPECT_EQ(os_file_save_space_check(p("full").c_str(), 4), 0);
    EXPECT_EQ(get(p("full")), "0123456789");

    // Missing parent directories are not made here, in contrast to os_file_save.
    EXPECT_EQ(os_file_save_space_check(p("no/dir/x").c_str(), 10), -1);
    EXPECT_EQ(with_file_limit(1000, [&] { return os_file_save_space_check(p("lim").c_str(), 5000); }), -1);
}

TEST_F(os_file3, byte_order_mark)
{
    FILE *f = fopen(p("bom").c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write_bom(f), 1);
    fputs("abc", f);
    // C requires a repositioning between writing and reading on the same stream, and the mark has
    // to be looked for at the start anyway.
    rewind(f);
    EXPECT_EQ(os_file_skip_bom(f), 0);
    EXPECT_EQ(ftell(f), 3);
    fclose(f);
    // The literal is split on purpose: a, b and c are hex digits, and written together they would
    // be taken into the last escape.
    EXPECT_EQ(get(p("bom")), "\xEF\xBB\xBF" "abc");

    // Other text, a mark cut off after two bytes, and an empty file. In all three the bytes looked
    // at must be given back, so the position is 0 again.
    for (const char *text : {"abcdef", "\xEF\xBB", ""}) {
        put(p("nobom"), text);
        f = fopen(p("nobom").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // The result is 0 with and without a mark, so the position is what shows whether one was
        // skipped.
        EXPECT_EQ(os_file_skip_bom(f), 0);
        EXPECT_EQ(ftell(f), 0);
        fclose(f);
    }
}

/* ---- path calls ---- */

TEST_F(os_file3, is_file_and_ensure_file)
{
    put(p("f"), "x");
    mkdir(p("d").c_str(), 0755);
    ASSERT_EQ(symlink(p("nowhere").c_str(), p("dangling").c_str()), 0);
    EXPECT_EQ(os_path_is_file(p("f").c_str()), 1);
    EXPECT_EQ(os_path_is_file(p("d").c_str()), 0);
    EXPECT_EQ(os_path_is_file(p("missing").c_str()), -1);
    // The check follows links, so a link to nowhere is reported like a missing path.
    EXPECT_EQ(os_path_is_file(p("dangling").c_str()), -1);

    // An existing file is a success and keeps its contents. A directory of that name is an error
    // with EACCES.
    EXPECT_EQ(os_path_ensure_file(p("f").c_str()), 0);
    EXPECT_EQ(get(p("f")), "x");
    errno = 0;
    EXPECT_EQ(os_path_ensure_file(p("d").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(os_path_ensure_file(p("p/q/r").c_str()), 0);
    EXPECT_EQ(os_path_is_file(p("p/q/r").c_str()), 1);
    // A file made this way starts from 0755, unlike the 0644 of os_file_save_space_check.
    EXPECT_EQ(perm(p("p/q/r")), 0755 & ~current_umask());
    EXPECT_EQ(get(p("p/q/r")), "");
}

TEST_F(os_file3, info_of_files_dirs_and_links)
{
    put(p("f"), "12345");
    mkdir(p("d").c_str(), 0755);
    ASSERT_EQ(symlink(p("nowhere").c_str(), p("dangling").c_str()), 0);
    ASSERT_EQ(symlink(p("f").c_str(), p("lf").c_str()), 0);
    ASSERT_EQ(symlink(p("d").c_str(), p("ld").c_str()), 0);

    // os_path_info follows a link and reports its target, falling back to the link itself when the
    // target is missing. os_path_info2 reports the link itself, and gives 0x102 even for "ld",
    // which points to a directory.
    struct { const char *name; int info, info2; uint32_t type, type2; } cases[] = {
        {"f", 0, 0, 2, 2},
        {"d", 0, 0, 1, 1},
        {"dangling", 0, 0, 0x102, 0x102},
        {"lf", 0, 0, 2, 0x102},
        {"ld", 0, 0, 1, 0x102},
        {"missing", -1, -1, 0, 0},
    };
    for (const auto &c : cases) {
        os_file_infos a, b;
        memset(&a, 0, sizeof(a));
        memset(&b, 0, sizeof(b));
        EXPECT_EQ(os_path_info(p(c.name).c_str(), &a), c.info) << c.name;
        EXPECT_EQ(os_path_info2(p(c.name).c_str(), &b), c.info2) << c.name;
        // On a failure the types are not compared, just the two results.
        if (c.info == 0) {
            EXPECT_EQ(a.type, c.type) << c.name;
            EXPECT_EQ(b.type, c.type2) << c.name;
        }
    }
    os_file_infos in;
    ASSERT_EQ(os_path_info(p("lf").c_str(), &in), 0);
    // The 5 bytes are those of "12345" in f, so the link was followed. The link's own size would
    // be the length of its path text.
    EXPECT_EQ(in.size, 5u);
    EXPECT_EQ(in.uid, (uint32_t)getuid());
}

TEST_F(os_file3, rename)
{
    put(p("a"), "A");
    put(p("b"), "B");
    mkdir(p("dir").c_str(), 0755);

    errno = 0;
    // The last argument 0 forbids replacing. The refusal must leave both files as they were, and a
    // directory in the way is refused with the same error.
    EXPECT_EQ(os_path_rename(p("a").c_str(), p("b").c_str(), 0), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(get(p("a")), "A");
    EXPECT_EQ(get(p("b")), "B");
    errno = 0;
    EXPECT_EQ(os_path_rename(p("a").c_str(), p("dir").c_str(), 0), -1);
    EXPECT_EQ(errno, EEXIST);

    /* with replace the target goes, and its times become the rename's */
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Both times are put far into the past. A plain rename keeps a file's modification time, so a
    // current time afterwards shows that the call set it.
    ASSERT_EQ(utimensat(AT_FDCWD, p("a").c_str(), old_times, 0), 0);
    time_t before = now();
    EXPECT_EQ(os_path_rename(p("a").c_str(), p("b").c_str(), 1), 0);
    EXPECT_FALSE(exists(p("a")));
    EXPECT_EQ(get(p("b")), "A");
    os_file_infos in;
    ASSERT_EQ(os_path_info(p("b").c_str(), &in), 0);
    EXPECT_GE((time_t)in.mtime, before);
    EXPECT_GE((time_t)in.atime, before);

    /* to a free name, and onto a dangling link (which counts as missing) */
    EXPECT_EQ(os_path_rename(p("b").c_str(), p("c").c_str(), 0), 0);
    EXPECT_EQ(get(p("c")), "A");
    ASSERT_EQ(symlink(p("nowhere").c_str(), p("dl").c_str()), 0);
    // The check for a taken name follows the link and finds nothing, so the rename goes ahead. It
    // replaces the link itself, and nothing is created at "nowhere".
    EXPECT_EQ(os_path_rename(p("c").c_str(), p("dl").c_str(), 0), 0);
    EXPECT_EQ(os_path_is_file(p("dl").c_str()), 1);
    EXPECT_EQ(get(p("dl")), "A");

    errno = 0;
    EXPECT_EQ(os_path_rename(p("missing").c_str(), p("x").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(os_file3, times)
{
    put(p("f"), "x");
    // The order is access seconds and nanoseconds, then modification seconds and nanoseconds, as
    // the four checks below confirm.
    os_path_times t = {1000000000, 5, 1100000000, 7};
    EXPECT_EQ(os_path_utimes(p("f").c_str(), &t), 0);
    os_file_infos in;
    ASSERT_EQ(os_path_info(p("f").c_str(), &in), 0);
    EXPECT_EQ(in.atime, 1000000000u);
    EXPECT_EQ(in.atime_ns, 5u);
    EXPECT_EQ(in.mtime, 1100000000u);
    EXPECT_EQ(in.mtime_ns, 7u);

    time_t before = now();
    // Null in place of the times means the present time.
    EXPECT_EQ(os_path_utimes(p("f").c_str(), nullptr), 0);
    ASSERT_EQ(os_path_info(p("f").c_str(), &in), 0);
    EXPECT_GE((time_t)in.mtime, before);

    /* a relative path acts under the working directory */
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory is changed for the whole process. The call in between is checked with
    // EXPECT, which does not leave the function, so the way back is taken even if it fails.
    ASSERT_EQ(os_chdir(dir_.c_str()), 0);
    EXPECT_EQ(os_path_utimes("f", &t), 0);
    ASSERT_EQ(os_chdir(cwd), 0);
    ASSERT_EQ(os_path_info(p("f").c_str(), &in), 0);
    EXPECT_EQ(in.mtime, 1100000000u);

    /* lutimes sets the link's own times */
    ASSERT_EQ(symlink(p("f").c_str(), p("l").c_str()), 0);
    os_path_times t2 = {1200000000, 0, 1300000000, 0};
    EXPECT_EQ(os_path_lutimes(p("l").c_str(), &t2), 0);
    ASSERT_EQ(os_path_info2(p("l").c_str(), &in), 0);
    EXPECT_EQ(in.mtime, 1300000000u);
    // The link now has 1300000000 while the file behind it keeps 1100000000 from above.
    // os_path_info2 reads the first and os_path_info the second.
    ASSERT_EQ(os_path_info(p("l").c_str(), &in), 0);
    EXPECT_EQ(in.mtime, 1100000000u);

    before = now();
    EXPECT_EQ(os_path_touch(p("f").c_str()), 0);
    ASSERT_EQ(os_path_info(p("f").c_str(), &in), 0);
    EXPECT_GE((time_t)in.mtime, before);
    EXPECT_GE((time_t)in.atime, before);
    // A touch does not create a missing file, unlike the shell command of that name.
    EXPECT_EQ(os_path_touch(p("missing").c_str()), -1);
    EXPECT_EQ(os_path_utimes(p("missing").c_str(), nullptr), -1);
}

TEST_F(os_file3, links_nodes_modes_and_owners)
{
    put(p("f"), "data");
    EXPECT_EQ(os_path_truncate(p("f").c_str(), 2), 0);
    EXPECT_EQ(get(p("f")), "da");

    EXPECT_EQ(os_path_link(p("f").c_str(), p("hard").c_str()), 0);
    os_file_infos in;
    ASSERT_EQ(os_path_info(p("f").c_str(), &in), 0);
    // Two names for one inode: the original and the hard link.
    EXPECT_EQ(in.nlink, 2u);

    /* the link text is normalised too */
    EXPECT_EQ(os_path_symlink((dir_ + "//f").c_str(), p("sym").c_str()), 0);
    // readlink adds no NUL, so the zeroed buffer, with its last byte held back, supplies one.
    char target[4096] = {0};
    ASSERT_GT(readlink(p("sym").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target), p("f"));
    errno = 0;
    EXPECT_EQ(os_path_symlink(p("f").c_str(), p("sym").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);

    EXPECT_EQ(os_path_mkfifo(p("fifo").c_str(), 0600), 0);
    ASSERT_EQ(os_path_info(p("fifo").c_str(), &in), 0);
    EXPECT_TRUE(S_ISFIFO(in.mode));
    // A node of the regular file type needs no privilege, so this also runs as an ordinary user.
    EXPECT_EQ(os_path_mknod(p("node").c_str(), S_IFREG | 0600, 0), 0);
    EXPECT_EQ(os_path_is_file(p("node").c_str()), 1);

    EXPECT_EQ(os_path_chmod(p("f").c_str(), 0640), 0);
    EXPECT_EQ(perm(p("f")), 0640u);
    EXPECT_EQ(os_path_lchmod(p("f").c_str(), 0600), 0);
    EXPECT_EQ(perm(p("f")), 0600u);
    // The owner and group are the caller's own, a change that an unprivileged process may make.
    EXPECT_EQ(os_path_chown(p("f").c_str(), getuid(), getgid()), 0);
    EXPECT_EQ(os_path_lchown(p("sym").c_str(), getuid(), getgid()), 0);

    char out[4096];
    // The result is the caller's buffer itself, so there is nothing to free.
    EXPECT_EQ(os_path_realpath(p("sym").c_str(), out), out);
    char real[4096];
    // The expected value comes from realpath and not from p("f"), since the temporary directory
    // may itself lie behind a link.
    ASSERT_NE(realpath(p("f").c_str(), real), nullptr);
    EXPECT_STREQ(out, real);
    // For a missing path the result is an empty string and not the null of the C library's
    // realpath.
    EXPECT_STREQ(os_path_realpath(p("missing").c_str(), out), "");

    EXPECT_EQ(os_path_unlink(p("hard").c_str()), 0);
    EXPECT_FALSE(exists(p("hard")));
    mkdir(p("d").c_str(), 0755);
    put(p("d/x"), "");
    // A directory with something in it is refused. Once d/x is gone the same call removes the
    // directory, which the system's unlink would not do.
    EXPECT_EQ(os_path_unlink(p("d").c_str()), -1);
    EXPECT_EQ(os_path_unlink(p("d/x").c_str()), 0);
    EXPECT_EQ(os_path_unlink(p("d").c_str()), 0);
    EXPECT_EQ(os_path_stub(p("f").c_str(), 1), 0);
}

TEST_F(os_file3, path_spellings)
{
    mkdir(p("sub").c_str(), 0755);
    put(p("sub/f"), "same");
    std::string back = dir_ + "\\sub\\f";
    std::string spellings[] = {
        "file://" + dir_ + "/sub/f",
        dir_ + "//sub///f",
        back,
        "  \"" + dir_ + "/sub/f\"  ",
    };
    // Several calls are tried with each spelling, because each of them has to normalise its own
    // argument.
    for (const auto &s : spellings) {
        EXPECT_EQ(os_path_is_file(s.c_str()), 1) << s;
        EXPECT_EQ(os_access(s.c_str(), R_OK), 0) << s;
        FILE *f = os_fopen(s.c_str(), "r");
        ASSERT_NE(f, nullptr) << s;
        fclose(f);
        char *t = os_cat(s.c_str());
        ASSERT_NE(t, nullptr) << s;
        EXPECT_STREQ(t, "same");
        os_free(t);
    }
    FILE *f2 = os_fopen2(back.c_str(), "r");
    EXPECT_NE(f2, nullptr);
    if (f2)
        fclose(f2);

    /* a path of 4096 characters becomes empty and fails */
    log_capture cap;
    // The name alone has 4096 characters, so with the directory in front the path is well past the
    // limit.
    std::string longp = dir_ + "/" + std::string(4096, 'a');
    errno = 0;
    EXPECT_EQ(os_path_is_file(longp.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // Opened for writing, a path that was merely cut short could create a file under a wrong name.
    // The call must fail instead.
    EXPECT_EQ(os_fopen(longp.c_str(), "w"), nullptr);
}

TEST_F(os_file3, umask_and_chdir)
{
    uint32_t old = os_umask(077);
    // The call returns the mask it replaces. It therefore proves that 077 was in force and at the
    // same time puts the old mask back for later tests.
    EXPECT_EQ(os_umask(old), 077u);
    EXPECT_EQ(os_chdir(p("missing").c_str()), -1);
    EXPECT_EQ(os_access(p("missing").c_str(), F_OK), -1);
}
