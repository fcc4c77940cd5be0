/* The configuration library over the ini backend: opening by name and
 * text, section:key paths, the integer and size readers, listings, lists
 * and maps, saving (byte for byte, refusals, a failed save that keeps the
 * old file) and the whole-file helpers. Files live in a temporary
 * directory. */
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fork_child.h"
#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libconf/ini/ini_conf.h"
#include "libconf/libconf.h"

namespace {

// Leads the expected text of files written by conf_save. A file that already starts with these
// bytes must not gain a second set: the second SaveRoundTrip case loads text that begins with them
// and expects them once.
const std::string kBom = "\xEF\xBB\xBF";

// Takes over the list: the strings are copied out before the list is freed, so a caller must not
// use v afterwards. A null list comes back as an empty vector, so a comparison with {} accepts
// both a null and an empty list.
std::vector<std::string> items(str_vector *v)
{
    std::vector<std::string> r;
    for (uint64_t i = 0; v && i < v->count; i++)
        r.push_back(v->items[i]);
    str_vector_free(v);
    return r;
}

/* A configuration over text, closed with the object. */
struct conf_text {
    // The load may give null, which is why tests assert c before using it and the destructor
    // checks it before closing.
    explicit conf_text(const char *text) : c(conf_load_str(text, CONF_TYPE_INI)) {}
    ~conf_text()
    {
        if (c)
            conf_close(c);
    }
    conf_t *c;
};

// GoogleTest builds a new fixture object for each test, so each one gets its own tmp_dir and file
// names can be reused between tests.
class LibconfFile : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to build paths
    // from an empty directory name.
    void SetUp() override { ASSERT_FALSE(dir.str().empty()); }
    /* Writes text to name and opens it. */
    conf_t *open(const std::string &name, const std::string &text)
    {
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not
        // compile in a function that returns a pointer.
        EXPECT_TRUE(dir.write(name, text));
        return conf_load(dir.path(name).c_str());
    }
    tmp_dir dir;
};

TEST_F(LibconfFile, BackendByName)
{
    // The last extension decides, in either case: "a.INI" opens, while "a.ini.bak" and the bare
    // "ini" without a dot do not.
    struct {
        const char *name;
        bool opens;
    } cases[] = {
        {"a.ini", true}, {"a.INI", true}, {"a.kri", true}, {"a.Inf", true},
        {"a.cfg", true}, {"a.txt", false}, {"ini", false}, {"a.ini.bak", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same valid text goes into each file, so a refusal can come from the name alone.
        conf_t *conf = open(c.name, "[s]\nk=v\n");
        EXPECT_EQ(conf != nullptr, c.opens);
        if (conf) {
            EXPECT_STREQ(conf_get_string(conf, "s", "k", NULL), "v");
            conf_close(conf);
        }
    }
    EXPECT_EQ(conf_load(dir.path("missing.ini").c_str()), nullptr);
    EXPECT_EQ(conf_load(NULL), nullptr);

    /* conf_create_load makes a missing file, empty. */
    conf_t *created = conf_create_load(dir.path("new.ini").c_str());
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(dir.read("new.ini"), "");
    EXPECT_EQ(items(conf_get_sections(created)), std::vector<std::string>{});
    conf_close(created);
}

TEST(Libconf, TextConfigurations)
{
    // The text is valid and only the type differs from CONF_TYPE_INI, so the null result comes
    // from the type check.
    EXPECT_EQ(conf_load_str("[s]\nk=v\n", 1), nullptr);
    conf_text t("[s]\nk=v\n");
    ASSERT_NE(t.c, nullptr);
    EXPECT_STREQ(conf_get_string(t.c, "s", "k", NULL), "v");
    EXPECT_EQ(conf_set_string(t.c, "s", "k", "w"), 0);
    EXPECT_STREQ(conf_get_string(t.c, "s", "k", NULL), "w");
    // A configuration made from text has no file to go to: sets work in memory, but a save reports
    // -1.
    EXPECT_EQ(conf_save(t.c), -1);
}

/* The lines the reader drops (neither a key nor a section) are listed
 * with their line numbers, in file order; the load goes on and reads the
 * rest as before. */
TEST(Libconf, DroppedLinesAreListed)
{
    struct {
        const char *text;
        std::vector<std::string> dropped;
        const char *section; /* where the key k=v went */
    } cases[] = {
        {"[s]\nk=v\n; comment\n\n[t]\n", {}, "s"},
        {"[s]\nudp_dbglog_port 7777\nk=v\n", {"2\tudp_dbglog_port 7777"}, "s"},
        {"[s]\n= bar\nk=v\n", {"2\t= bar"}, "s"},
        {"[s\nk=v\n", {"1\t[s"}, ""},
        {"[s]\ngarbage\n=v\nk=v\n  spaced out  \n", {"2\tgarbage", "3\t=v", "5\t  spaced out"},
         "s"},
        /* a joined line counts at its last part */
        {"[s]\nno \\\nkey\nk=v\n", {"3\tno key"}, "s"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        conf_text t(c.text);
        ASSERT_NE(t.c, nullptr);
        EXPECT_EQ(items(conf_get_dropped(t.c)), c.dropped);
        EXPECT_STREQ(conf_get_string(t.c, c.section, "k", NULL), "v");
    }
}

TEST(Libconf, PathsAndNumbers)
{
    // The key "b:c" holds a colon itself, to show where a path is split. The n values cover
    // trailing text, no digits, the word NOT_FOUND, a leading blank and a number beyond 32 bits.
    conf_text t("[a]\nb:c=tab\n[zlxd]\nx=1\nn1=12abc\nn2=abc\nn3=NOT_FOUND\nn4= -5\n"
                "n5=4294967297\nsz=2m\nsz2=512k\nsz3=junk\n");
    ASSERT_NE(t.c, nullptr);
    // A path splits at its first separator, colon or TAB, so "a:b:c" is section "a" and key "b:c".
    // A path without a separator names no key and yields the default, and section names are
    // matched with their case.
    struct {
        const char *path;
        const char *want;
    } texts[] = {
        {"zlxd", "def"},     {"zlxd:x", "1"},    {"zlxd\tx", "1"},
        {"a\tb:c", "tab"},   {"a:b:c", "tab"},   {"zlxd:none", "def"},
        {"ZLXD:x", "def"},   {":x", "def"},
    };
    for (auto &c : texts)
        EXPECT_STREQ(conf_path_get_string(t.c, c.path, "def"), c.want) << c.path;

    // Digits are read up to the first other character, so "12abc" gives 12 and "abc" gives 0, not
    // the default. The default is for a missing key and for the value NOT_FOUND. 4294967297 is
    // 2^32 + 1, and its low 32 bits give 1.
    struct {
        const char *path;
        int32_t want;
    } ints[] = {
        {"zlxd:x", 1},  {"zlxd:n1", 12}, {"zlxd:n2", 0},    {"zlxd:n3", 77},
        {"zlxd:n4", -5}, {"zlxd:n5", 1}, {"zlxd:none", 77}, {"zlxd", 77},
    };
    for (auto &c : ints)
        EXPECT_EQ(conf_path_get_int(t.c, c.path, 77), c.want) << c.path;
    EXPECT_EQ(conf_get_int(t.c, "zlxd", "n1", 0), 12);

    // The suffixes are powers of 1024: 2m is 2 * 1024 * 1024 = 2097152 and 512k is 512 * 1024 =
    // 524288. As with integers, text without digits gives 0, while a missing key or NOT_FOUND
    // gives the default.
    EXPECT_EQ(conf_path_get_size(t.c, "zlxd:sz", 1), 2097152u);
    EXPECT_EQ(conf_path_get_size(t.c, "zlxd:sz2", 1), 524288u);
    EXPECT_EQ(conf_path_get_size(t.c, "zlxd:sz3", 1), 0u);
    EXPECT_EQ(conf_path_get_size(t.c, "zlxd:none", 9), 9u);
    EXPECT_EQ(conf_path_get_size(t.c, "zlxd:n3", 9), 9u);

    // Without a separator there is no key to set, so the call fails. The next calls show that a
    // set creates the missing section and that TAB separates here too.
    EXPECT_EQ(conf_path_set_string(t.c, "zlxd", "v"), -1);
    EXPECT_EQ(conf_path_set_string(t.c, "new:k", "v"), 0);
    EXPECT_EQ(conf_path_set_int(t.c, "new\tn", -3), 0);
    EXPECT_EQ(conf_set_int(t.c, "new", "m", 2147483647), 0);
    EXPECT_STREQ(conf_get_string(t.c, "new", "k", NULL), "v");
    EXPECT_STREQ(conf_get_string(t.c, "new", "n", NULL), "-3");
    EXPECT_STREQ(conf_get_string(t.c, "new", "m", NULL), "2147483647");
}

TEST(Libconf, SectionsAndKeys)
{
    conf_text t("[conf]\n[x]\nk=1\nK=2\n[session/a]\n[y]\n[session/b]\n[Session/c]\n");
    ASSERT_NE(t.c, nullptr);
    EXPECT_EQ(items(conf_get_sections(t.c)),
              (std::vector<std::string>{"conf", "x", "session/a", "y", "session/b", "Session/c"}));
    // Matching respects case, so "Session/c" is left out.
    EXPECT_EQ(items(conf_get_sections_match(t.c, "session/*")),
              (std::vector<std::string>{"session/a", "session/b"}));
    // The result follows the order of the file, not of the alternatives: "conf" comes first
    // although the pattern names "y" first.
    EXPECT_EQ(items(conf_get_sections_match(t.c, "y|conf")), (std::vector<std::string>{"conf", "y"}));
    EXPECT_EQ(items(conf_get_keys(t.c, "x")), (std::vector<std::string>{"k", "K"}));
    EXPECT_EQ(items(conf_get_keys(t.c, "nope")), std::vector<std::string>{});
    EXPECT_EQ(conf_has_section(t.c, "x"), 1);
    EXPECT_EQ(conf_has_section(t.c, "X"), 0);
    EXPECT_EQ(conf_has_key(t.c, "x", "K"), 1);
    EXPECT_EQ(conf_has_key(t.c, "x", "q"), 0);

    EXPECT_EQ(conf_del_key(t.c, "x", "k"), 0);
    EXPECT_EQ(conf_del_key(t.c, "x", "k"), -1);
    // The key "K" is still present at this point, so the later conf_has_key check shows that a
    // section takes its keys with it. A second removal gives -2 here, but -1 for a key.
    EXPECT_EQ(conf_del_section(t.c, "x"), 0);
    EXPECT_EQ(conf_del_section(t.c, "x"), -2);
    EXPECT_EQ(conf_has_key(t.c, "x", "K"), 0);
    // A rename onto an existing section is refused, so two sections are never merged by it.
    EXPECT_EQ(conf_rename_section(t.c, "y", "conf"), -1);
    EXPECT_EQ(conf_rename_section(t.c, "y", "z"), 0);
    EXPECT_EQ(conf_has_section(t.c, "z"), 1);
    {
        log_capture cap;
        EXPECT_EQ(conf_rename_key(t.c, "z", "a", "b"), 0);
        EXPECT_TRUE(cap.has("noimpl\n"));
    }
}

TEST(Libconf, ListsAndMaps)
{
    conf_text t("[l]\n0=a\n1=b\nx=c\n2=a\n3=\n");
    ASSERT_NE(t.c, nullptr);
    // The list is built from the numbered keys: "x" is not an index, the second "a" is a repeat
    // and the empty value of "3" is skipped.
    EXPECT_EQ(items(conf_get_list(t.c, "l")), (std::vector<std::string>{"a", "b"}));

    /* Removing a value also drops the stale key that held it twice. */
    EXPECT_EQ(conf_list_del(t.c, "l", "a"), 0);
    // What remains is renumbered from 0, so "b" moves from key "1" to "0" and the old keys "1",
    // "2" and "3" disappear. The key "x" is no part of the list and stays.
    EXPECT_EQ(items(conf_get_keys(t.c, "l")), (std::vector<std::string>{"0", "x"}));
    EXPECT_STREQ(conf_get_string(t.c, "l", "0", NULL), "b");
    EXPECT_EQ(conf_list_del(t.c, "l", "zz"), 0);

    conf_text u("[l]\n0=a\n1=b\n2=c\n");
    // Removing the first of three shifts the others down, "b" to 0 and "c" to 1, and the freed
    // last key "2" must go, or "c" would be stored twice.
    EXPECT_EQ(conf_list_del(u.c, "l", "a"), 0);
    EXPECT_STREQ(conf_get_string(u.c, "l", "0", NULL), "b");
    EXPECT_STREQ(conf_get_string(u.c, "l", "1", NULL), "c");
    EXPECT_EQ(conf_get_string(u.c, "l", "2", NULL), nullptr);

    // Adding a value already present, or an empty one, still returns 0, so the result does not
    // tell whether the list grew.
    EXPECT_EQ(conf_list_add(u.c, "l", "b"), 0);
    EXPECT_EQ(conf_list_add(u.c, "l", ""), 0);
    EXPECT_EQ(conf_list_add(u.c, "l", "d"), 0);
    EXPECT_EQ(items(conf_get_list(u.c, "l")), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(conf_list_add(u.c, "new", "first"), 0);
    EXPECT_EQ(items(conf_get_list(u.c, "new")), std::vector<std::string>{"first"});

    EXPECT_EQ(conf_list_clear(t.c, "l"), 0);
    // Clearing removes the numbered keys and leaves the others, so the section lives on with "x",
    // which the map below then holds.
    EXPECT_EQ(items(conf_get_keys(t.c, "l")), std::vector<std::string>{"x"});

    str_map *m = conf_get_map(t.c, "l");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->count, 1u);
    EXPECT_STREQ(str_map_key(m, 0), "x");
    EXPECT_STREQ((const char *)str_map_val(m, 0), "c");
    // The caller owns the map. The key and value pointers read above are not to be used after
    // this.
    str_map_free(m);
}

/* A file in the writer's own form is saved as the byte order mark and the
 * same bytes; others are normalised once and then stay. */
TEST_F(LibconfFile, SaveRoundTrip)
{
    // A key in a file without sections is written as "\tx = 1". As soon as the file has a section,
    // keys ahead of it take the plain "top=1" form.
    struct {
        std::string text, saved;
    } cases[] = {
        {"# top\n\n[s]\n; about k\nk=v\n# end\n", kBom + "# top\n\n[s]\n; about k\nk=v\n# end\n"},
        {kBom + "[s]\nk=v\n\n", kBom + "[s]\nk=v\n\n"},
        {"[s]\nk=v\n", kBom + "[s]\nk=v\n\n"},
        {"x=1\n", kBom + "\tx = 1\n"},
        {"top=1\n[s]\nk=v\n", kBom + "top=1\n[s]\nk=v\n\n"},
        {"[s]\nk = \"x ; y\"\n", kBom + "[s]\nk=\"x ; y\"\n\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        conf_t *conf = open("r.ini", c.text);
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(conf_save(conf), 0);
        conf_close(conf);
        EXPECT_EQ(dir.read("r.ini"), c.saved);
        // Loading the saved file and saving it again must give the same bytes, so repeated saves
        // neither add blank lines nor change quotes.
        conf = conf_load(dir.path("r.ini").c_str());
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(conf_save(conf), 0);
        conf_close(conf);
        EXPECT_EQ(dir.read("r.ini"), c.saved);
    }
}

TEST_F(LibconfFile, SetAndSave)
{
    conf_t *conf = open("s.ini", "; first\n[a]\nk=1\n");
    ASSERT_NE(conf, nullptr);
    // Section "b" is made before "q" and "nul" are added to "a", yet the saved text groups those
    // two under [a], ahead of [b].
    EXPECT_EQ(conf_set_string(conf, "b", "x", "1"), 0);
    EXPECT_EQ(conf_set_string(conf, "a", "k", "2"), 0);
    EXPECT_EQ(conf_set_string(conf, "a", "q", " padded ; value"), 0);
    EXPECT_EQ(conf_set_string(conf, "a", "nul", NULL), 0);
    /* What the file could not carry back is refused. */
    {
        log_capture cap;
        // Written as it is, this value would end its line and start a section named "evil" on the
        // next load.
        EXPECT_EQ(conf_set_string(conf, "a", "k", "x\n[evil]"), -1);
        EXPECT_EQ(conf_set_string(conf, "a", "k", "x\ry"), -1);
        EXPECT_EQ(conf_set_string(conf, "a", "k\n[evil]", "x"), -1);
        EXPECT_EQ(conf_set_string(conf, "bad]", "k", "x"), -1);
        EXPECT_EQ(conf_set_string(conf, "a", "k=j", "x"), -1);
        // The trailing blank calls for quotes, but the value contains both quote characters, so
        // neither form can enclose it.
        EXPECT_EQ(conf_set_string(conf, "a", "k", "\"both' "), -1);
    }
    // The refusal has to come before the section is created, or a failed set would leave an empty
    // "bad]" behind.
    EXPECT_EQ(conf_has_section(conf, "bad]"), 0);
    EXPECT_STREQ(conf_get_string(conf, "a", "k", NULL), "2");
    EXPECT_EQ(conf_save(conf), 0);
    conf_close(conf);
    EXPECT_EQ(dir.read("s.ini"),
              kBom + "; first\n[a]\nk=2\nq=\" padded ; value\"\nnul=\n\n[b]\nx=1\n\n");
    conf = conf_load(dir.path("s.ini").c_str());
    ASSERT_NE(conf, nullptr);
    EXPECT_STREQ(conf_get_string(conf, "a", "q", NULL), " padded ; value");
    conf_close(conf);
}

/* Saving follows a symbolic link and keeps the file's mode. */
TEST_F(LibconfFile, SaveThroughLink)
{
    ASSERT_TRUE(dir.write("real.ini", "[s]\nk=v\n"));
    ASSERT_EQ(chmod(dir.path("real.ini").c_str(), 0640), 0);
    // The link's target is relative, so it resolves against the directory that holds the link, not
    // the working directory.
    ASSERT_EQ(symlink("real.ini", dir.path("link.ini").c_str()), 0);
    conf_t *conf = conf_load(dir.path("link.ini").c_str());
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf_set_string(conf, "s", "k", "w"), 0);
    EXPECT_EQ(conf_save(conf), 0);
    conf_close(conf);
    struct stat st;
    // lstat looks at the link itself and stat at the file behind it. Both are needed: a save that
    // replaced the link with a plain file would still show the right text through it.
    ASSERT_EQ(lstat(dir.path("link.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(dir.path("real.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.read("real.ini"), kBom + "[s]\nk=w\n\n");
}

/* A save that cannot be written whole reports -1 and leaves the old file
 * as it was: here the file size limit stops the writes. */
TEST_F(LibconfFile, FailedSaveKeepsTheOldFile)
{
    std::string old = "[s]\nk=v\n";
    conf_t *conf = open("f.ini", old);
    ASSERT_NE(conf, nullptr);
    std::string big(900, 'x');
    // Forty values of 900 bytes make at least 36000 bytes, far above the 4096 allowed in the
    // child, while each line stays within the reader's line limit.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(conf_set_string(conf, "s", ("k" + std::to_string(i)).c_str(), big.c_str()), 0);
    // The limit is set in a child process, so it cannot affect the files that later tests write.
    // The exit status tells the results apart: 0 for the expected -1, 1 for any other result of
    // the save, 2 when the limit could not be set.
    int st = fork_child([&] {
        struct rlimit rl = {4096, 4096};
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with an error that conf_save can report.
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            return 2;
        log_capture cap;
        return conf_save(conf) == -1 ? 0 : 1;
    });
    conf_close(conf);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(dir.read("f.ini"), old);
    /* no temporary file is left behind */
    int files = 0;
    // The child works in the same directory, so a temporary file it left there would raise the
    // count above 1.
    for (auto &e : std::filesystem::directory_iterator(dir.str()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

/* A file whose names the ini form cannot write back (a TAB in a section
 * header) is not saved: -1, and the file stays as it was. */
TEST_F(LibconfFile, UnwritableNamesKeepTheFile)
{
    std::string old = "[s]\nk=v\n[t\tx]\ny=1\n";
    conf_t *conf = open("u.ini", old);
    ASSERT_NE(conf, nullptr);
    // This change is valid by itself, but one name that cannot be written stops the whole save, so
    // it does not reach the file either.
    EXPECT_EQ(conf_set_string(conf, "s", "k", "w"), 0);
    {
        log_capture cap;
        EXPECT_EQ(conf_save(conf), -1);
        EXPECT_TRUE(cap.has("cannot write [t] x"));
    }
    conf_close(conf);
    EXPECT_EQ(dir.read("u.ini"), old);
}

TEST_F(LibconfFile, WholeFileHelpers)
{
    ASSERT_TRUE(dir.write("t.ini", "# keep\n[a]\nx=1\ny=2\n[b]\nz=3\n"));
    ASSERT_TRUE(dir.write("s.ini", "[a]\ny=20\nnew=9\n[c]\nw=1\n"));
    char out[8];
    EXPECT_STREQ(conf_file_path_get_string(dir.path("t.ini").c_str(), "a:y", "d", out, sizeof(out)), "2");
    EXPECT_STREQ(conf_file_path_get_string(dir.path("t.ini").c_str(), "a:q", "d", out, sizeof(out)), "d");
    EXPECT_STREQ(conf_file_path_get_string(dir.path("no.ini").c_str(), "a:y", "d", out, sizeof(out)), "d");

    EXPECT_EQ(conf_file_update(dir.path("t.ini").c_str(), dir.path("s.ini").c_str()), 0);
    // The update overwrites keys the target already has and adds none: "y" becomes 20, while "new"
    // and section [c] of the source are left out. The comment and the other keys stay.
    EXPECT_EQ(dir.read("t.ini"), kBom + "# keep\n[a]\nx=1\ny=20\n\n[b]\nz=3\n\n");
    EXPECT_EQ(conf_file_update(dir.path("t.ini").c_str(), dir.path("no.ini").c_str()), -1);
    EXPECT_EQ(conf_file_update(dir.path("no.ini").c_str(), dir.path("s.ini").c_str()), -1);

    /* Nothing in common: the target is not written. */
    ASSERT_TRUE(dir.write("u.ini", "[q]\nq=1\n"));
    EXPECT_EQ(conf_file_update(dir.path("u.ini").c_str(), dir.path("s.ini").c_str()), 0);
    // The text has no byte order mark and no blank line at its end, both of which a save would
    // have added.
    EXPECT_EQ(dir.read("u.ini"), "[q]\nq=1\n");
}

} // namespace
