/* Tests of opening and closing streams: the mode parser, local paths,
 * memory strings, temporary files, command output, the byte-order mark,
 * paths into archives through a fake archive driver, swapping the default
 * driver, the standard streams and the stream lock's refusals. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/fork_child.h"
#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libpal/os/os_file2.h"
#include "libpal/vfile/fopen.h"
#include "libpal/vfile/rfile.h"
#include "rfile_fake.h"

namespace {

// The item size is 1, so the count returned is a byte count and NUL bytes are kept by the sized
// append. Reading starts at the current position, which lets tests seek first and check the tail.
// A return of 0 ends the loop for end of file and for an error alike, so callers that care ask
// rfile_feof or rfile_ferror afterwards.
std::string read_all(rfile *f)
{
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = rfile_fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    return s;
}

} // namespace

TEST(fopen_mode, flags_table)
{
    const uint32_t R = OS_FILE_RDONLY, W = OS_FILE_WRONLY, RW = OS_FILE_RDWR;
    const uint32_t C = OS_FILE_CREATE, A = OS_FILE_APPEND, T = OS_FILE_TRUNC;
    // ok is the return value wanted, of the open flags and sf the stream flags; the last two are
    // compared when ok is 0. Share 16 adds no bits, so those rows isolate the mode letters. Shares
    // 32, 48 and 64 add 0x500, 0x600 and 0x700 to "r", while 128 adds 0x100 to "r" and "r+" but
    // nothing to "w". Shares 0 and 33 are refused even with a good mode.
    struct {
        const char *mode;
        int share;
        int ok;
        uint32_t of, sf;
    } cases[] = {
        {"r", 16, 0, R, RFILE_F_NOWR},
        {"w", 16, 0, W | C | T, RFILE_F_NORD},
        {"a", 16, 0, W | C | A, RFILE_F_NORD | RFILE_F_APP},
        {"r+", 16, 0, RW, 0},
        {"w+", 16, 0, RW | C | T, 0},
        {"a+", 16, 0, RW | C | A, RFILE_F_APP},
        {"rb", 16, 0, R, RFILE_F_NOWR | RFILE_F_BIN},
        {"wb", 16, 0, W | C | T, RFILE_F_NORD | RFILE_F_BIN},
        {"rb+", 16, 0, RW, RFILE_F_BIN},
        {"r+b", 16, 0, RW, RFILE_F_BIN},
        {"rt", 16, 0, R, RFILE_F_NOWR},
        {"rbt+", 16, 0, R, RFILE_F_NOWR | RFILE_F_BIN}, /* t after b stops */
        {"rbb+", 16, 0, R, RFILE_F_NOWR | RFILE_F_BIN}, /* a second b stops */
        {"r++b", 16, 0, RW, 0},                         /* a second + stops */
        {"rw", 16, 0, R, RFILE_F_NOWR},                 /* w stops: read-only */
        {"r", 32, 0, R | 0x500, RFILE_F_NOWR},
        {"r", 48, 0, R | 0x600, RFILE_F_NOWR},
        {"r", 64, 0, R | 0x700, RFILE_F_NOWR},
        {"r", 128, 0, R | 0x100, RFILE_F_NOWR},
        {"r+", 128, 0, RW | 0x100, 0},
        {"w", 128, 0, W | C | T, RFILE_F_NORD},
        {"x", 48, -1, 0, 0},
        {"", 48, -1, 0, 0},
        {"r", 0, -1, 0, 0},
        {"r", 33, -1, 0, 0},
    };
    for (const auto &c : cases) {
        // Set afresh for each row, so a result left over from the row before cannot pass for an
        // output the parser forgot to write.
        uint32_t of = 0xDEAD, sf = 0xDEAD;
        EXPECT_EQ(rfile_fmodeflags(c.mode, c.share, &of, &sf), c.ok) << c.mode << " " << c.share;
        if (c.ok == 0) {
            EXPECT_EQ(of, c.of) << c.mode << " " << c.share;
            EXPECT_EQ(sf, c.sf) << c.mode << " " << c.share;
        }
    }
    // Share 48 is accepted with "r" above, so the refusal here comes from the null pointers, which
    // must not be written through.
    EXPECT_EQ(rfile_fmodeflags(nullptr, 48, nullptr, nullptr), -1);
}

TEST(fopen_path, open_create_and_close)
{
    tmp_dir t;
    EXPECT_EQ(rfile_fopen(t.path("a.txt").c_str(), "x"), nullptr);
    EXPECT_EQ(rfile_fopen(t.path("missing.txt").c_str(), "r"), nullptr);
    // Path and mode are good here, so the share value 7 alone causes the refusal.
    EXPECT_EQ(rfile_fopen2(t.path("a.txt").c_str(), "w", 7), nullptr);
    EXPECT_EQ(rfile_fopen(nullptr, "r"), nullptr);

    /* "w" makes missing parent directories; close writes pending bytes */
    rfile *f = rfile_fopen(t.path("x/y/z.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rfile_fputs("hello", f), 0);
    // Nothing has reached the file yet: the five bytes wait in the stream's buffer until the
    // close.
    EXPECT_EQ(t.read("x/y/z.txt"), "");
    EXPECT_EQ(rfile_fclose(f), 0);
    EXPECT_EQ(t.read("x/y/z.txt"), "hello");

    /* "w" truncates, "a" appends, "r+" overwrites in place */
    f = rfile_fopen(t.path("x/y/z.txt").c_str(), "a");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rfile_fputs(" world", f), 0);
    // rfile_pclose also closes an ordinary file stream, writing its pending bytes as rfile_fclose
    // does.
    EXPECT_EQ(rfile_pclose(f), 0);
    EXPECT_EQ(t.read("x/y/z.txt"), "hello world");
    f = rfile_fopen(t.path("x/y/z.txt").c_str(), "r+");
    ASSERT_NE(f, nullptr);
    // One byte goes over the "h" at position 0 and the other ten stay, because "r+" neither
    // truncates nor moves to the end.
    EXPECT_EQ(rfile_fputs("J", f), 0);
    EXPECT_EQ(rfile_fclose(f), 0);
    EXPECT_EQ(t.read("x/y/z.txt"), "Jello world");
    // Closed again without a write, so the empty file below proves that the open itself truncates.
    f = rfile_fopen(t.path("x/y/z.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rfile_fclose(f), 0);
    EXPECT_EQ(t.read("x/y/z.txt"), "");

    EXPECT_EQ(rfile_fclose(nullptr), -1);
}

TEST(fopen_str, memory_stream)
{
    const char *text = "abc";
    rfile *f = rfile_open_str(text);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "abc");
    EXPECT_EQ(rfile_feof(f), 1);
    // The third argument counts as in fseek: 0 from the start, 1 from the current position, 2 from
    // the end. The seek comes after end of file was reached, and reading must work again
    // afterwards.
    EXPECT_EQ(rfile_seek(f, 1, 0), 0);
    EXPECT_EQ(read_all(f), "bc");
    // One back from the end of a three-byte text is position 2, the "c".
    EXPECT_EQ(rfile_seek(f, -1, 2), 0);
    EXPECT_EQ(rfile_fgetc(f), 'c');
    EXPECT_EQ(rfile_seek(f, 10, 0), 0);       /* past the end: nothing to read */
    EXPECT_EQ(rfile_fgetc(f), -1);
    EXPECT_EQ(rfile_ftell(f), 10);
    EXPECT_EQ(rfile_seek(f, -1, 0), -1);      /* below 0: refused, position kept */
    EXPECT_EQ(rfile_ftell(f), 10);
    // The write is refused at once with 0 items and the error flag set, yet the close below still
    // returns 0.
    EXPECT_EQ(rfile_fwrite("x", 1, 1, f), 0u);
    EXPECT_EQ(rfile_ferror(f), 1);
    EXPECT_EQ(rfile_fclose(f), 0);
    EXPECT_STREQ(text, "abc");

    // An empty text is a valid stream that is at its end on the first read; a null text gives no
    // stream at all.
    f = rfile_open_str("");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rfile_fgetc(f), -1);
    EXPECT_EQ(rfile_feof(f), 1);
    EXPECT_EQ(rfile_fclose(f), 0);
    EXPECT_EQ(rfile_open_str(nullptr), nullptr);
    // These two calls separate the causes: first a kind that has no driver with a good mode, then
    // a good kind with a mode letter the parser refuses.
    EXPECT_EQ(rfile_open_kind(99, "abc", "r", 32), nullptr);
    EXPECT_EQ(rfile_open_kind(RFILE_KIND_STR, "abc", "q", 32), nullptr);
}

/* A string stream's buffer is no larger than its text; texts shorter and
 * longer than the largest buffer read back whole, by lines and in one
 * piece. */
TEST(fopen_str, buffer_sized_for_the_text)
{
    rfile *f = rfile_open_str("ab\ncd\n");
    ASSERT_NE(f, nullptr);
    // Six characters plus one more byte.
    EXPECT_EQ(f->buf_size, 7u);
    char line[16];
    ASSERT_NE(rfile_fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "ab\n");
    ASSERT_NE(rfile_fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "cd\n");
    EXPECT_EQ(rfile_fgets(line, sizeof(line), f), nullptr);
    EXPECT_EQ(rfile_fclose(f), 0);

    // Longer than the largest buffer by 1000 bytes, so one fill cannot deliver it all. The loop
    // below puts a newline at index 0 and then at each 97th byte, which makes a shifted or
    // repeated block show up in the comparison.
    std::string big(RFILE_BUF_SIZE + 1000, 'x');
    for (size_t i = 0; i < big.size(); i += 97)
        big[i] = '\n';
    f = rfile_open_str(big.c_str());
    ASSERT_NE(f, nullptr);
    // The size stops growing with the text at RFILE_BUF_SIZE.
    EXPECT_EQ(f->buf_size, (uint64_t)RFILE_BUF_SIZE);
    EXPECT_EQ(read_all(f), big);
    EXPECT_EQ(rfile_fclose(f), 0);
}

TEST(fopen_tmp, temporary_file_reads_and_writes)
{
    rfile *f = rfile_tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rfile_fwrite("hello", 1, 5, f), 5u);
    EXPECT_EQ(rfile_ftell(f), 5);
    EXPECT_EQ(rfile_seek(f, 0, 0), 0);
    EXPECT_EQ(read_all(f), "hello");
    // Position 1 holds "e", and reading it leaves the position at 2. The stream may have read
    // ahead further than that, so the next seek has to settle the real position before the stream
    // turns to writing. "LLO!" then covers 2 to 5, ending at 6, and turns "hello" into "heLLO!".
    EXPECT_EQ(rfile_seek(f, 1, 0), 0);
    EXPECT_EQ(rfile_fgetc(f), 'e');
    EXPECT_EQ(rfile_seek(f, 0, 1), 0);        /* switch to writing at 2 */
    EXPECT_EQ(rfile_fputs("LLO!", f), 0);
    EXPECT_EQ(rfile_ftell(f), 6);
    // The four bytes just written may still be buffered; they must be visible to the read that
    // follows.
    rfile_rewind(f);
    EXPECT_EQ(read_all(f), "heLLO!");
    EXPECT_EQ(rfile_fclose(f), 0);
}

TEST(fopen_cmd, command_output)
{
    rfile *f = rfile_popen("printf hello", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "hello");
    // Output that was already read can be read again, unlike data from a bare pipe: a seek to 1
    // gives "ello".
    EXPECT_EQ(rfile_seek(f, 1, 0), 0);
    EXPECT_EQ(read_all(f), "ello");
    EXPECT_EQ(rfile_fwrite("x", 1, 1, f), 0u);
    EXPECT_EQ(rfile_ferror(f), 1);
    EXPECT_EQ(rfile_pclose(f), 0);

    /* no output: end of file at once */
    f = rfile_popen("true", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rfile_fgetc(f), -1);
    EXPECT_EQ(rfile_feof(f), 1);
    EXPECT_EQ(rfile_pclose(f), 0);

    /* NUL bytes in the output are kept */
    f = rfile_popen("printf 'a\\000b'", "rb");
    ASSERT_NE(f, nullptr);
    // The explicit length 3 is needed, since a std::string built from the bare literal would stop
    // at the NUL and hold just "a".
    EXPECT_EQ(read_all(f), std::string("a\0b", 3));
    EXPECT_EQ(rfile_pclose(f), 0);

    /* more than a stream buffer, line by line */
    f = rfile_popen("seq 1 100000", "r");
    ASSERT_NE(f, nullptr);
    // The longest line, "100000" with its newline and NUL, takes 8 bytes, so no line is split
    // between two calls.
    char line[32];
    int n = 0;
    while (rfile_fgets(line, sizeof(line), f)) {
        n++;
        // Comparing with the running count stops at the first line that is lost, repeated or cut
        // where one buffer meets the next.
        ASSERT_EQ(atoi(line), n);
    }
    EXPECT_EQ(n, 100000);
    EXPECT_EQ(rfile_pclose(f), 0);

    /* a mode without reading: neither readable nor writable */
    f = rfile_popen("printf hello", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rfile_fgetc(f), -1);
    EXPECT_EQ(rfile_ferror(f), 1);
    // Clears the error left by the failed read, so that the write starts from a clean state and
    // the close result belongs to the write.
    rfile_clearerr(f);
    EXPECT_EQ(rfile_fputs("x", f), 0);        /* buffered ... */
    EXPECT_NE(rfile_pclose(f), 0);            /* ... and refused by the driver */
    EXPECT_EQ(rfile_popen(nullptr, "r"), nullptr);
}

/* A command that writes 1 MiB to its standard error (more than any pipe
 * holds) before its standard output must not hang the open. */
TEST(fopen_cmd, chatty_standard_error_is_drained)
{
    // The zeros become "e" characters on standard error, and "ok" is printed after that pipeline
    // ends. If nobody emptied the error pipe, the command would block before printing. The result
    // must be "ok" alone, so error output does not mix into the stream.
    rfile *f = rfile_popen("head -c 1048576 /dev/zero | tr '\\0' e >&2; printf ok", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "ok");
    EXPECT_EQ(rfile_pclose(f), 0);
}

TEST(fopen_bom, skip_bom)
{
    // The mark is the three bytes EF BB BF. The literals are split before "a" because a hex escape
    // takes in all hex digits that follow, and "a" is one. pos is the position after the skip and
    // next the first character read there, -1 at the end.
    struct {
        std::string text;
        int64_t pos;
        int next;
    } cases[] = {
        {"\xEF\xBB\xBF" "a", 3, 'a'},
        {"\xEF\xBB\xBF", 3, -1},
        {"abc", 0, 'a'},
        {"\xEF\xBB" "a", 0, 0xEF},
        {"\xEF", 0, 0xEF},
        {"", 0, -1},
    };
    for (const auto &c : cases) {
        rfile *f = rfile_open_str(c.text.c_str());
        ASSERT_NE(f, nullptr);
        // Returns 0 with or without a mark. An incomplete mark must be left unread: EF BB followed
        // by "a" stays at position 0, and the next character is 0xEF as a positive value, not a
        // negative char.
        EXPECT_EQ(rfile_skip_bom(f), 0) << c.text;
        EXPECT_EQ(rfile_ftell(f), c.pos) << c.text;
        EXPECT_EQ(rfile_fgetc(f), c.next) << c.text;
        EXPECT_EQ(rfile_fclose(f), 0);
    }
}

/* ---- archives through a fake archive driver ---- */

namespace {

// Record shared by the driver functions below and the test: calls holds mounts, unmounts, opens
// and closes in order, and exts the extension list of the latest mount. Entries in files outlive a
// test, so tests clear calls before the step they check.
struct fake_arc {
    std::vector<std::string> calls;
    std::map<std::string, std::string> files; /* "archive|inner" -> bytes */
    std::vector<std::string> exts;
};
fake_arc arc;

// Created by arc_mount and deleted by arc_umount; its path forms the first half of the key into
// arc.files.
struct arc_mnt {
    std::string path;
};
// Holds its own copy of the bytes, made by arc_open and deleted by arc_close, so it does not
// depend on the map or the mount.
struct arc_fh {
    std::string data;
    size_t pos;
};

// The call is recorded before the refusal, so failed mounts appear in arc.calls too. exts is a
// list ended by a null pointer and may itself be null. A path containing "missing" plays an
// archive that cannot be mounted.
void *arc_mount(const char *path, const char *const *exts)
{
    arc.calls.push_back(std::string("mount ") + path);
    arc.exts.clear();
    for (int i = 0; exts && exts[i]; i++)
        arc.exts.push_back(exts[i]);
    if (strstr(path, "missing"))
        return nullptr;
    return new arc_mnt{path};
}
int arc_umount(void *m)
{
    arc.calls.push_back("umount " + ((arc_mnt *)m)->path);
    delete (arc_mnt *)m;
    return 0;
}
// Looks up "mount path|inner path" exactly, with case and separators as they were passed in. A
// miss is recorded and returns null without creating a handle, so no close is due for it.
void *arc_open(void *ctx, const char *inner, uint32_t flags)
{
    (void)flags;
    arc_mnt *m = (arc_mnt *)ctx;
    arc.calls.push_back(std::string("open ") + inner);
    auto it = arc.files.find(m->path + "|" + inner);
    if (it == arc.files.end())
        return nullptr;
    return new arc_fh{it->second, 0};
}
int arc_close(void *h)
{
    arc.calls.push_back("close");
    delete (arc_fh *)h;
    return 0;
}
int64_t arc_read(void *h, void *buf, size_t len)
{
    arc_fh *fh = (arc_fh *)h;
    // The inner min keeps the subtraction from dropping below zero, which in size_t would wrap to
    // a huge count. With 5 bytes, position 4 and len 4096, n is 1.
    size_t n = std::min(len, fh->data.size() - std::min(fh->pos, fh->data.size()));
    memcpy(buf, fh->data.data() + fh->pos, n);
    fh->pos += n;
    return (int64_t)n;
}
int64_t arc_seek(void *h, int64_t off, int whence)
{
    arc_fh *fh = (arc_fh *)h;
    // 0 counts from the start, 1 from the current position and other values from the end. A result
    // below 0 is refused with the position unchanged.
    int64_t p = whence == 0 ? off : whence == 1 ? (int64_t)fh->pos + off : (int64_t)fh->data.size() + off;
    if (p < 0)
        return -1;
    fh->pos = (size_t)p;
    return p;
}

/* Stays installed for the rest of the test program: only paths running
 * through ".zip/" or ".7z/" reach it. */
const rfile_drv arc_drv = {arc_mount, arc_umount, arc_open, arc_close, arc_read,
                           nullptr,   arc_seek,   nullptr,  nullptr};

} // namespace

TEST(fopen_archive, paths_through_archives)
{
    tmp_dir t;
    rfile_set_loc_vfs(&arc_drv);
    // The upper-case extension shows that the search ignores case while the mount still receives
    // the path as written.
    arc.files["data/pack.ZIP|conf/a.ini"] = "[s]\nk=v\n";
    arc.files["b.7z|x\\y.txt"] = "seven";

    arc.calls.clear();
    rfile *f = rfile_fopen("data/pack.ZIP/conf/a.ini", "r");
    ASSERT_NE(f, nullptr);
    // The path is split at the separator after the extension, and that separator belongs to
    // neither half.
    EXPECT_EQ(arc.calls, (std::vector<std::string>{"mount data/pack.ZIP", "open conf/a.ini"}));
    EXPECT_EQ(arc.exts, (std::vector<std::string>{".zip", ".7z"}));
    EXPECT_EQ(read_all(f), "[s]\nk=v\n");
    EXPECT_EQ(rfile_fclose(f), 0);
    EXPECT_EQ(arc.calls.back(), "umount data/pack.ZIP");
    // Mount, open, close and unmount; reads and seeks are not recorded. The file must be closed
    // before its archive is unmounted.
    EXPECT_EQ(arc.calls.size(), 4u);

    /* a backslash separates too; ".7z" is tried after ".zip" */
    arc.calls.clear();
    f = rfile_fopen("b.7z\\x\\y.txt", "rb");
    ASSERT_NE(f, nullptr);
    // The backslash after ".7z" splits the path, but the one inside the inner name is passed on
    // unchanged.
    EXPECT_EQ(arc.calls, (std::vector<std::string>{"mount b.7z", "open x\\y.txt"}));
    EXPECT_EQ(read_all(f), "seven");
    EXPECT_EQ(rfile_fclose(f), 0);

    /* not archive paths: the first ".zip" decides, and it must be followed
     * by a separator */
    ASSERT_EQ(mkdir(t.path("data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(t.path("data/pack.zipx").c_str(), 0755), 0);
    ASSERT_TRUE(t.write("data/pack.zipx/a", "local"));
    ASSERT_EQ(mkdir(t.path("a.zipx").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(t.path("a.zipx/b.zip").c_str(), 0755), 0);
    ASSERT_TRUE(t.write("a.zipx/b.zip/c", "also local"));
    ASSERT_TRUE(t.write("plain.zip", "zip file itself"));
    arc.calls.clear();
    // "pack.zipx/" and "a.zipx/" have an "x" where the separator should be. In "a.zipx/b.zip/c"
    // the later "b.zip/" does not count, as the first match has already decided. "plain.zip" has
    // nothing after it and is opened as a file.
    for (auto rel : {"data/pack.zipx/a", "a.zipx/b.zip/c", "plain.zip"}) {
        f = rfile_fopen(t.path(rel).c_str(), "r");
        ASSERT_NE(f, nullptr) << rel;
        EXPECT_EQ(read_all(f), t.read(rel));
        EXPECT_EQ(rfile_fclose(f), 0);
    }
    EXPECT_TRUE(arc.calls.empty());

    /* a failed mount fails the open; a failed inner open unmounts */
    arc.calls.clear();
    EXPECT_EQ(rfile_fopen("missing.zip/a", "r"), nullptr);
    // No unmount is expected, since the failed mount gave nothing to release.
    EXPECT_EQ(arc.calls, (std::vector<std::string>{"mount missing.zip"}));
    arc.calls.clear();
    EXPECT_EQ(rfile_fopen("data/pack.zip/none", "r"), nullptr);
    // The unmount without a close is right here: the mount exists, but the inner open returned no
    // handle.
    EXPECT_EQ(arc.calls, (std::vector<std::string>{"mount data/pack.zip", "open none", "umount data/pack.zip"}));

    /* a driver without mount or umount, or none at all, is refused and the
     * installed one stays */
    log_capture cap;
    // Copies of the working driver with one entry removed, so the missing entry is the sole reason
    // for each refusal.
    rfile_drv no_mount = arc_drv;
    no_mount.mount = nullptr;
    rfile_drv no_umount = arc_drv;
    no_umount.umount = nullptr;
    rfile_set_loc_vfs(nullptr);
    rfile_set_loc_vfs(&no_mount);
    rfile_set_loc_vfs(&no_umount);
    EXPECT_TRUE(cap.has("expr[drv != NULL]: assert failed"));
    EXPECT_TRUE(cap.has("expr[drv->mount != NULL]: assert failed"));
    EXPECT_TRUE(cap.has("expr[drv->umount != NULL]: assert failed"));
    arc.calls.clear();
    f = rfile_fopen("data/pack.ZIP/conf/a.ini", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(arc.calls.at(0), "mount data/pack.ZIP");
    EXPECT_EQ(rfile_fclose(f), 0);
}

/* ---- swapping the default driver ---- */

TEST(fopen_drv, set_swaps_entries_for_new_streams)
{
    tmp_dir t;
    EXPECT_EQ(rfile_drv_get_kind(RFILE_KIND_FILE), rfile_drv_get());
    EXPECT_NE(rfile_drv_get_kind(RFILE_KIND_STR), nullptr);
    EXPECT_NE(rfile_drv_get_kind(RFILE_KIND_TMP), nullptr);
    EXPECT_NE(rfile_drv_get_kind(RFILE_KIND_CMD), nullptr);
    EXPECT_EQ(rfile_drv_get_kind(4), nullptr);
    EXPECT_EQ(rfile_drv_get_kind(-1), nullptr);

    // Opened while local files are still the default, to be written and closed after the fake has
    // taken over.
    rfile *loc = rfile_fopen(t.path("loc.txt").c_str(), "w");
    ASSERT_NE(loc, nullptr);
    rfile *fk_stream;
    {
        // Constructing the fake installs it as the default driver, as the next two checks show.
        // ctx points at this local object, so streams opened through it must be closed before the
        // block ends.
        rfile_fake fk;
        EXPECT_EQ(rfile_drv_get()->open, fk.drv.open);
        EXPECT_EQ(rfile_drv_get()->ctx, &fk);
        fk.data = "from the fake";
        fk_stream = rfile_fopen("some/name", "r");
        ASSERT_NE(fk_stream, nullptr);
        // The 0x600 part is what share 48 gives a reading mode in flags_table.
        EXPECT_EQ(fk.events.at(0), "open some/name 0x601");
        EXPECT_EQ(read_all(fk_stream), "from the fake");

        /* a stream opened before keeps its local entries */
        EXPECT_EQ(rfile_fputs("still local", loc), 0);
        EXPECT_EQ(rfile_fclose(loc), 0);
        EXPECT_EQ(t.read("loc.txt"), "still local");

        /* back to local files: the fake's stream keeps the fake's close */
        rfile_drv_set(nullptr);
        EXPECT_EQ(rfile_fclose(fk_stream), 0);
        EXPECT_EQ(fk.events.back(), "close");
    }
    rfile *f = rfile_fopen(t.path("loc.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "still local");
    EXPECT_EQ(rfile_fclose(f), 0);
}

/* ---- the standard streams and the stream lock ---- */

TEST(fopen_std, init_opens_and_exit_flushes_standard_streams)
{
    tmp_dir t;
    std::string out = t.path("out.txt");
    // Runs in a child because it redirects descriptor 1 and uses process-wide streams. Each
    // failing step returns its own code from 10 to 16, so the exit code tells where it stopped.
    int st = fork_child([&] {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0)
            return 10;
        // The streams must be null before the first init. Descriptor 1 already points at the file
        // by now, so what goes to rfile_stdout lands there.
        if (rfile_stdout || rfile_init() != 0)
            return 11;
        rfile *o = rfile_stdout;
        if (!rfile_stdin || !o || !rfile_stderr)
            return 12;
        // A second init succeeds and keeps the existing stream instead of opening another.
        if (rfile_init() != 0 || rfile_stdout != o)
            return 13;
        if (o->buf_size != RFILE_BUF_SIZE || o->lbf != -1)
            return 14;
        // Left unflushed on purpose, so the text the parent finds in the file checks that
        // rfile_exit writes pending output.
        if (rfile_fputs("to stdout\n", o) != 0)
            return 15;
        rfile_exit();
        if (rfile_stdin || rfile_stdout || rfile_stderr)
            return 16;
        return 0;
    });
    EXPECT_EQ(child_exit_code(st), 0);
    EXPECT_EQ(t.read("out.txt"), "to stdout\n");
}

TEST(fopen_lock, refuses_null_and_bad_streams)
{
    log_capture cap;
    EXPECT_EQ(rfile_fgetc(nullptr), -1);
    EXPECT_TRUE(cap.has("expr[f!=NULL]: assert failed"));

    rfile bad;
    // A zeroed stream has magic 0, which the lock must notice before using other fields. Each call
    // then returns its own failure value, 0 items for rfile_fwrite and -1 for the others. The
    // close must not free this object, which lives on the stack.
    memset(&bad, 0, sizeof(bad));
    EXPECT_EQ(rfile_fputc('a', &bad), -1);
    EXPECT_EQ(rfile_fwrite("a", 1, 1, &bad), 0u);
    EXPECT_EQ(rfile_ftell(&bad), -1);
    EXPECT_EQ(rfile_fclose(&bad), -1);
    EXPECT_TRUE(cap.has("expr[f->magic==VFILE_MAGIC]: assert failed"));
}
