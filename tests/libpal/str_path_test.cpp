// Path normal form, parts and path tests.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "common/log_capture.h"
#include "libpal/string/str_path.h"

// Runs the path helpers on literal inputs and compares the text, pointer or number they give back.
// The helpers that edit a path get a writable buffer filled with strcpy, so a case must fit that
// buffer together with its terminator. norm does this for path_normalize and checks two rules on
// each case besides the text: the returned pointer is the buffer itself, and the result never
// grows. Cases that make a helper log open a log_capture first.
static std::string norm(const std::string &in)
{
    char buf[PATH_BUF_SIZE];
    strcpy(buf, in.c_str());
    EXPECT_EQ(path_normalize(buf), buf);
    EXPECT_LE(strlen(buf), in.size()) << in; // never longer than its input
    return buf;
}

TEST(StrPath, Normalize)
{
    // The first case shows the layers together: outer blanks go, then the quotes, backslashes turn
    // into slashes, and runs of slashes shrink to one. A trailing slash stays.
    struct {
        const char *in, *out;
    } cases[] = {
        {"  \"D:\\data\\\\logs\\\"  ", "D:/data/logs/"},
        {"file:///var//log", "/var/log"},
        {"file://host/x", "host/x"},
        {"//server/share", "/server/share"},
        {"FILE://x", "FILE:/x"}, // the prefix is matched exactly
        {" 'a/b' ", "a/b"},
        {"a/./b/../c", "a/./b/../c"}, // nothing is resolved
        {"/", "/"},
        {"", ""},
        {"\\\\", "/"},
        {"file://", ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(norm(c.in), c.out) << c.in;

    char out[8];
    EXPECT_STREQ(path_normalize_copy("a//b", out, sizeof out), "a/b");
    log_capture cap;
    // The path has 17 characters, so with its terminator it needs 18 bytes. A copy that does not
    // fit leaves an empty string, not a cut path.
    EXPECT_STREQ(path_normalize_copy("/a/very/long/path", out, sizeof out), "");
    EXPECT_TRUE(cap.has("need_size=18 buf_size=8")) << cap.text();
}

TEST(StrPath, Separators)
{
    char b[64];
    strcpy(b, "a\\\\b//c");
    EXPECT_STREQ(path_fix(b), "a/b/c");
    strcpy(b, "a//b\\c\\\\");
    EXPECT_STREQ(path_fix_sep(b, '\\'), "a\\b\\c\\");
    uint32_t w[] = {'a', '/', '/', 'b', '\\', 'c', 0};
    path_fix_wide(w);
    uint32_t want[] = {'a', '\\', 'b', '\\', 'c', 0};
    // Folding "//" shortens the seven units to six, terminator included. Only those six are
    // compared; what lies behind the new terminator is not checked.
    EXPECT_EQ(memcmp(w, want, sizeof want), 0);
    EXPECT_EQ(path_depth("a\\b/c"), 2);
    EXPECT_EQ(path_depth("a"), 0);
    // Each separator counts, even in a run, so unfolded input gives a higher depth.
    EXPECT_EQ(path_depth("//"), 2);
}

TEST(StrPath, Parts)
{
    char b[64];
    const char *p = "a/b/c.txt";
    EXPECT_STREQ(path_basename_ptr(p), "c.txt");
    EXPECT_EQ(path_basename_ptr(p), p + 4);
    const char *q = "c.txt";
    EXPECT_EQ(path_basename_ptr(q), q);
    EXPECT_STREQ(path_basename_ptr("a\\b"), "b");
    EXPECT_STREQ(path_basename_ptr("dir/"), "");
    strcpy(b, "a/b/c.txt");
    EXPECT_STREQ(path_dirname(b), "a/b/");
    strcpy(b, "c.txt");
    // Without a separator the name stays whole instead of becoming empty. The "x" and "y" case of
    // path_is_same_dir rests on this.
    EXPECT_STREQ(path_dirname(b), "c.txt");
    strcpy(b, "x\\y");
    EXPECT_STREQ(path_dirname(b), "x\\");
}

TEST(StrPath, Quote)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"", "\"\""},
        {"/a b/c", "\"/a b/c\""},
        {"a\tb", "\"a\tb\""},
        {"a;b", "\"a;b\""},
        {"\"a b\"", "\"a b\""},
        {"/plain", "/plain"},
    };
    for (auto &c : cases) {
        char b[PATH_BUF_SIZE];
        strcpy(b, c.in);
        EXPECT_STREQ(path_quote(b), c.out) << c.in;
    }
    // A path that its quotes would cut stays whole.
    log_capture cap;
    // With its terminator this path takes PATH_BUF_SIZE - 1 bytes, and two quotes would make that
    // one byte too many. The blank set below is what makes it ask for quotes at all.
    std::string longp(PATH_BUF_SIZE - 2, 'x');
    longp[10] = ' ';
    char b[PATH_BUF_SIZE];
    strcpy(b, longp.c_str());
    path_quote(b);
    EXPECT_EQ(std::string(b), longp);
}

TEST(StrPath, Tests)
{
    struct {
        const char *p;
        int abs;
    } abs_cases[] = {
        {"~/x", 1}, {"/x", 1},  {"\\x", 1},         {"d:x", 1},  {"D:\\x", 1},
        {"http://h", 1}, {"ab:\\\\", 1}, {"x/y", 0}, {"", 0},     {"1:x", 0},
        {"ab:/", 0},
    };
    for (auto &c : abs_cases)
        EXPECT_EQ(path_is_absolute(c.p), c.abs) << c.p;
    log_capture cap;
    EXPECT_EQ(path_is_absolute(nullptr), 0);
    EXPECT_TRUE(cap.has("expr[path]: assert failed\n")) << cap.text();

    // Slashes are not folded before this test: "///" is a root and "////" is not, "//./" is one
    // and "//." is not.
    struct {
        const char *p;
        int root;
    } root_cases[] = {
        {"/", 1},     {"\\", 1},    {"//", 1},   {"\\\\", 1}, {"///", 1},     {"//./", 1},
        {"\\\\?\\", 1}, {"/tmp", 0}, {"/var", 0}, {"", 0},     {"////", 0},    {"//.", 0},
        {"C:\\", 0},
    };
    for (auto &c : root_cases)
        EXPECT_EQ(path_is_root(c.p), c.root) << c.p;

    // Both sides reduce to a/b before they are compared. A trailing slash and letter case still
    // count.
    EXPECT_EQ(path_is_equal("a//b", " \"a\\b\" "), 1);
    EXPECT_EQ(path_is_equal("a/b", "a/b/"), 0);
    EXPECT_EQ(path_is_equal("A/b", "a/b"), 0);
    EXPECT_EQ(path_is_same_dir("a//b/x", "a/b/y"), 1);
    EXPECT_EQ(path_is_same_dir("a/b/x", "a/c/x"), 0);
    EXPECT_EQ(path_is_same_dir("x", "y"), 0); // no directory part: the names themselves compare
}

TEST(StrPath, OverlongPathsAreEqualToNothing)
{
    log_capture cap;
    // The two strings differ only past PATH_BUF_SIZE, so comparing cut copies would call them
    // equal. Even a path compared with itself gives 0 here.
    std::string a(PATH_BUF_SIZE + 10, 'a'), b = a;
    b[PATH_BUF_SIZE + 5] = 'b';
    EXPECT_EQ(path_is_equal(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(path_is_equal(a.c_str(), a.c_str()), 0);
    EXPECT_EQ(path_is_same_dir((a + "/x").c_str(), (b + "/x").c_str()), 0);
}
