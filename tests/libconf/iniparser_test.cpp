/* The ini reader and writer and their dictionary: the reader's line rules
 * (sections, the four key forms, comments, continuation, the line limit,
 * the byte order mark), slot order with removals and growth, the getters,
 * and the writer's exact text with its quoting. */
#include <stdarg.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libconf/ini/dictionary.h"
#include "libconf/ini/iniparser.h"
#include "libpal/env/malloc.h"

namespace {

/* Every entry in slot order: "name=value", or "name" for a null value;
 * TABs shown as '|'. */
std::vector<std::string> entries(const dictionary *d)
{
    std::vector<std::string> r;
    for (int32_t i = 0; i < d->size; i++) {
        if (!d->key[i])
            continue;
        std::string e = d->key[i];
        if (d->val[i])
            e += std::string("=") + d->val[i];
        for (char &c : e)
            if (c == '\t')
                c = '|';
        r.push_back(e);
    }
    return r;
}

/* The comment block of the entry name ("" when none, "?" when absent). */
std::string comment_of(const dictionary *d, const char *name)
{
    int32_t i = dictionary_find(d, name);
    if (i < 0)
        return "?";
    return d->comment[i] ? d->comment[i] : "";
}

/* The writer's text of d. */
std::string written(const dictionary *d)
{
    char *buf = NULL;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    iniparser_dump_ini(d, f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

struct dict_ptr {
    explicit dict_ptr(dictionary *d) : d(d) {}
    ~dict_ptr() { dictionary_del(d); }
    dictionary *d;
};

TEST(IniparserRead, LineRules)
{
    struct {
        const char *text;
        std::vector<std::string> want;
    } cases[] = {
        /* names keep their case */
        {"[Net]\nPort=1\n[net]\nport=2\n", {"Net", "Net|Port=1", "net", "net|port=2"}},
        /* the four key forms and their order */
        {"[s]\na = \"x ; y\"\n", {"s", "s|a=x ; y"}},
        {"[s]\na = x ; y\n", {"s", "s|a=x"}},
        {"[s]\na = x # y\n", {"s", "s|a=x"}},
        {"[s]\na = 'p # q'\n", {"s", "s|a=p # q"}},
        {"[s]\na = \"  sp  \"\n", {"s", "s|a=  sp  "}},
        {"[s]\na = \"x\" rest\n", {"s", "s|a=x"}},
        {"[s]\na = \"open\n", {"s", "s|a=open"}},
        {"[s]\na =\n", {"s", "s|a="}},
        {"[s]\na = ;c\n", {"s", "s|a="}},
        {"[s]\na = #c\n", {"s", "s|a="}},
        {"[s]\na = \"\"\n", {"s", "s|a="}},
        {"[s]\na = ''\n", {"s", "s|a="}},
        {"[s]\na = \"\" x\n", {"s", "s|a=\"\" x"}},
        {"[s]\nk==v\n", {"s", "s|k==v"}},
        {"[s]\n  key  =  v w  \n", {"s", "s|key=v w"}},
        {"[s]\nk=a=b\n", {"s", "s|k=a=b"}},
        /* continuation keeps the blanks on both sides of the join */
        {"[s]\nb = 1 \\\n  2\n", {"s", "s|b=1   2"}},
        /* a continuation at the end of the file is dropped */
        {"[s]\nb = 1 \\\n", {"s"}},
        /* section names */
        {"[ s ]\nk=v\n", {"s", "s|k=v"}},
        {"[a]b]\nk=v\n", {"a", "a|k=v"}},
        {"[]\nk=v\n", {"", "|k=v"}},
        {"[s]\n[]\nk=v\n", {"s", "s|k=v"}},
        /* keys before the first header belong to the empty section */
        {"x=1\n[s]\n", {"|x=1", "s"}},
        /* syntax errors are dropped, the load goes on */
        {"[s]\ngarbage\n=v\nk=v\n", {"s", "s|k=v"}},
        /* a repeated key keeps its first place and takes the last value */
        {"[s]\na=1\nb=2\na=3\n", {"s", "s|a=3", "s|b=2"}},
        /* byte order mark and CR LF line ends */
        {"\xEF\xBB\xBF[s]\r\nk=v\r\n", {"s", "s|k=v"}},
        {"", {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        dict_ptr d(iniparser_load_string(c.text));
        ASSERT_NE(d.d, nullptr);
        EXPECT_EQ(entries(d.d), c.want);
    }
}

TEST(IniparserRead, CommentsStayWithTheNextEntry)
{
    dict_ptr d(iniparser_load_string("# top\n\n[s]\n  ; about k  \nk=v\n\nj=w\n# end\n"));
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(comment_of(d.d, "s"), "# top\n\n");
    EXPECT_EQ(comment_of(d.d, "s\tk"), "  ; about k\n");
    EXPECT_EQ(comment_of(d.d, "s\tj"), "\n");
    EXPECT_EQ(std::string(d.d->pending_comment), "# end\n");

    /* A repeated key keeps the first comment; the lines before the
     * repetition are lost. */
    dict_ptr r(iniparser_load_string("[s]\n# one\na=1\n# two\na=2\n"));
    EXPECT_EQ(comment_of(r.d, "s\ta"), "# one\n");
    EXPECT_EQ(std::string(iniparser_getstring(r.d, "s\ta", "")), "2");
    EXPECT_EQ(r.d->pending_comment, nullptr);
}

TEST(IniparserRead, LineLimit)
{
    log_capture cap;
    std::string fits(1022, 'k'), over(1023, 'k');
    fits[0] = 'a';
    fits[1] = '=';
    over[0] = 'a';
    over[1] = '=';
    struct {
        std::string text;
        int bad_line; /* 0: loads */
    } cases[] = {
        {"[s]\n" + fits + "\n", 0},
        {"[s]\n" + over + "\n", 2},
        {"[s]\n" + over, 0}, /* the last line, without newline */
        {"[s]\n" + over + "\nk=v\n", 2},
        {"[s]\nb = x \\\n" + std::string(1020, 'y') + "\n", 3}, /* joined line too long */
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text.size());
        bool loads = c.bad_line == 0;
        cap.clear();
        dict_ptr d(iniparser_load_string(c.text.c_str()));
        EXPECT_EQ(d.d != nullptr, loads);
        std::string msg = "input line too long in (" + std::to_string(c.bad_line) + "): \n";
        EXPECT_EQ(cap.has(msg), !loads) << cap.text();
        if (loads) {
            size_t value_len = c.text.size() - 6 - (c.text.back() == '\n');
            EXPECT_EQ(strlen(iniparser_getstring(d.d, "s\ta", "")), value_len);
        }
    }
}

std::string g_err_text;

int record_error(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    g_err_text = buf;
    return n;
}

TEST(IniparserRead, MissingFileReportsThroughTheCallback)
{
    iniparser_set_error_callback(record_error);
    EXPECT_EQ(iniparser_load("/nonexistent/dir/x.ini"), nullptr);
    iniparser_set_error_callback(NULL);
    EXPECT_EQ(g_err_text, "iniparser: cannot open /nonexistent/dir/x.ini\n");
}

TEST(IniparserDictionary, HashAndSlotOrder)
{
    EXPECT_EQ(dictionary_hash("a"), 0xca2e9442u);
    EXPECT_EQ(dictionary_hash("The quick brown fox jumps over the lazy dog"), 0x519e91f5u);
    EXPECT_EQ(dictionary_hash(""), 0u);

    dict_ptr d(dictionary_new(0));
    ASSERT_EQ(d.d->size, DICT_MIN_SIZE);
    for (const char *n : {"a", "b", "c"})
        ASSERT_EQ(dictionary_set(d.d, n, n, NULL), 0);
    /* Removing two of three: the next entry goes to the first free slot at
     * or after index 1 (the entry count), ahead of "c". */
    EXPECT_EQ(dictionary_unset(d.d, "a"), 0);
    EXPECT_EQ(dictionary_unset(d.d, "b"), 0);
    EXPECT_EQ(dictionary_unset(d.d, "b"), -1);
    ASSERT_EQ(dictionary_set(d.d, "d", "d", NULL), 0);
    EXPECT_EQ(entries(d.d), (std::vector<std::string>{"d=d", "c=c"}));
    EXPECT_EQ(d.d->n, 2);

    /* Full slots wrap to slot 0; a full dictionary doubles in order. */
    dict_ptr f(dictionary_new(0));
    for (int i = 0; i < DICT_MIN_SIZE; i++)
        ASSERT_EQ(dictionary_set(f.d, std::to_string(i).c_str(), "", NULL), 0);
    ASSERT_EQ(dictionary_unset(f.d, "0"), 0);
    ASSERT_EQ(dictionary_set(f.d, "new", "", NULL), 0);
    EXPECT_EQ(std::string(f.d->key[0]), "new");
    ASSERT_EQ(dictionary_set(f.d, "grow", "", NULL), 0);
    EXPECT_EQ(f.d->size, 2 * DICT_MIN_SIZE);
    EXPECT_EQ(std::string(f.d->key[DICT_MIN_SIZE]), "grow");
    EXPECT_EQ(std::string(f.d->key[1]), "1");
    EXPECT_EQ(dictionary_find(f.d, "127"), 127);
}

TEST(IniparserDictionary, LongNamesAreCut)
{
    dict_ptr d(dictionary_new(0));
    std::string a(DICT_NAME_MAX, 'n'), b = a + "x", c = a + "y";
    ASSERT_EQ(dictionary_set(d.d, b.c_str(), "1", NULL), 0);
    EXPECT_EQ(std::string(dictionary_get(d.d, c.c_str(), "none")), "1");
    EXPECT_EQ(std::string(d.d->key[0]), a);
    EXPECT_EQ(dictionary_unset(d.d, a.c_str()), 0);
}

TEST(IniparserDictionary, SectionsRemovedAndRenamed)
{
    log_capture cap;
    dict_ptr d(iniparser_load_string("[a]\nk=1\n[ab]\nk=2\n[b]\nk=3\n"));
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(iniparser_rename_section(d.d, "a", "b"), -1);
    EXPECT_TRUE(cap.has("nsec=b exist error\n"));
    EXPECT_EQ(iniparser_rename_section(d.d, "zz", "c"), -2);
    EXPECT_EQ(iniparser_rename_section(d.d, "a", "c"), 0);
    EXPECT_EQ(entries(d.d),
              (std::vector<std::string>{"c", "c|k=1", "ab", "ab|k=2", "b", "b|k=3"}));
    EXPECT_EQ(iniparser_unset_section(d.d, "ab"), 0);
    EXPECT_EQ(iniparser_unset_section(d.d, "ab"), -2);
    EXPECT_EQ(entries(d.d), (std::vector<std::string>{"c", "c|k=1", "b", "b|k=3"}));
}

TEST(IniparserGet, TypedReaders)
{
    dict_ptr d(iniparser_load_string("[s]\nhex=0x10\noct=010\nneg=-7\nf=2.5\n"
                                     "t=Yes\nz=0\nq=maybe\n[e]\n"));
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(iniparser_getlongint(d.d, "s\thex", -1), 16);
    EXPECT_EQ(iniparser_getint(d.d, "s\toct", -1), 8);
    EXPECT_EQ(iniparser_getint(d.d, "s\tneg", 0), -7);
    EXPECT_EQ(iniparser_getint(d.d, "s\tnone", 42), 42);
    EXPECT_EQ(iniparser_getint(d.d, "e", 42), 42); /* a section entry has no value */
    EXPECT_DOUBLE_EQ(iniparser_getdouble(d.d, "s\tf", 0), 2.5);
    EXPECT_EQ(iniparser_getboolean(d.d, "s\tt", -1), 1);
    EXPECT_EQ(iniparser_getboolean(d.d, "s\tz", -1), 0);
    EXPECT_EQ(iniparser_getboolean(d.d, "s\tq", -1), -1);
    EXPECT_EQ(iniparser_getboolean(d.d, "s\tnone", -1), -1);
    EXPECT_EQ(iniparser_getstring(d.d, "e", "def"), nullptr);
    EXPECT_STREQ(iniparser_getstring(NULL, "x", "def"), "def");
    EXPECT_EQ(iniparser_find_entry(d.d, "e"), 1);
    EXPECT_EQ(iniparser_find_entry(d.d, "S\thex"), 0);

    EXPECT_EQ(iniparser_getnsec(d.d), 2);
    EXPECT_EQ(iniparser_getnsec(NULL), -1);
    EXPECT_STREQ(iniparser_getsecname(d.d, 1), "e");
    EXPECT_EQ(iniparser_getsecname(d.d, 2), nullptr);
    EXPECT_EQ(iniparser_getsecnkeys(d.d, "s"), 7);
    EXPECT_EQ(iniparser_getsecnkeys(d.d, "x"), 0);
    const char *keys[7];
    ASSERT_EQ(iniparser_getseckeys(d.d, "s", keys), keys);
    EXPECT_STREQ(keys[0], "hex");
    EXPECT_STREQ(keys[6], "q");
    EXPECT_EQ(iniparser_getseckeys(d.d, "x", keys), nullptr);
}

/* Texts already in the writer's own form come back byte for byte. */
TEST(IniparserWrite, OwnFormRoundTrip)
{
    const char *texts[] = {
        "# top\n\n[s]\n; about k\nk=v\n# end\n",
        "[a]\nx=1\n\n[b]\ny=2\n\n",
        "[a]\n  # indented\nk=\"x ; y\"\nl=say \"hi\"\nm='\"q\"'\nn=\n# tail\n\n",
        "top=1\n[s]\nk=v\n\n",
        "; about top\ntop=1\n\n; about s\n[s]\nk=v\n\n",
        "[]\nk=1\n\n[s]\nj=2\n\n",
        "\tx = 1\n",
        "# c\n\tx = 1\n\ty = 2\n# end\n",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        dict_ptr d(iniparser_load_string(t));
        ASSERT_NE(d.d, nullptr);
        EXPECT_EQ(written(d.d), t);
    }
}

TEST(IniparserWrite, NormalisedOnce)
{
    struct {
        const char *text, *want;
    } cases[] = {
        {"x=1\n", "\tx = 1\n"},
        {"[s]\nk = v\n", "[s]\nk=v\n\n"},
        {"[a]\n[b]\n", "[a]\n\n[b]\n\n"},
        {"[s]\nk = \"plain\"\n", "[s]\nk=plain\n\n"},
        {"[s]\n[s]\nk=v\n", "[s]\nk=v\n\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        dict_ptr d(iniparser_load_string(c.text));
        ASSERT_NE(d.d, nullptr);
        std::string once = written(d.d);
        EXPECT_EQ(once, c.want);
        dict_ptr again(iniparser_load_string(once.c_str()));
        EXPECT_EQ(written(again.d), once);
    }
}

/* Values that would not read back as they are get quotes; what no line can
 * carry is refused by the form check. */
TEST(IniparserWrite, ValuesReadBackUnchanged)
{
    struct {
        const char *value;
        int form;
    } cases[] = {
        {"plain", INI_FORM_PLAIN},
        {"", INI_FORM_PLAIN},
        {"a=b", INI_FORM_PLAIN},
        {"say \"hi\"", INI_FORM_PLAIN},
        {"x ; y", INI_FORM_DQUOTE},
        {"x#y", INI_FORM_DQUOTE},
        {" lead", INI_FORM_DQUOTE},
        {"trail ", INI_FORM_DQUOTE},
        {"ends\\", INI_FORM_DQUOTE},
        {"\"q\"", INI_FORM_SQUOTE},
        {"\"\"", INI_FORM_SQUOTE},
        {"'q'", INI_FORM_DQUOTE},
        {";\"'", -1},
        {"a\nb", -1},
        {"a\rb", -1},
        {"ok]", INI_FORM_PLAIN},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(iniparser_value_form("k", "=", c.value), c.form);
        if (c.form < 0)
            continue;
        dict_ptr d(dictionary_new(0));
        dictionary_set(d.d, "s", NULL, NULL);
        dictionary_set(d.d, "s\tk", c.value, NULL);
        std::string text = written(d.d);
        dict_ptr back(iniparser_load_string(text.c_str()));
        ASSERT_NE(back.d, nullptr);
        EXPECT_STREQ(iniparser_getstring(back.d, "s\tk", "absent"), c.value) << text;
    }
    /* Keys that do not read back, and a line over the limit. */
    EXPECT_EQ(iniparser_value_form("a=b", "=", "v"), -1);
    EXPECT_EQ(iniparser_value_form("#k", "=", "v"), -1);
    EXPECT_EQ(iniparser_value_form("[k", "=", "v]"), INI_FORM_DQUOTE);
    EXPECT_EQ(iniparser_value_form("k", "=", std::string(1020, 'v').c_str()), INI_FORM_PLAIN);
    EXPECT_EQ(iniparser_value_form("k", "=", std::string(1021, 'v').c_str()), -1);
    /* Section names. */
    for (const char *ok : {"s", "", "a b", "[x"})
        EXPECT_EQ(iniparser_section_name_ok(ok), 1) << ok;
    for (const char *bad : {"a]b", " s", "s ", "a\tb", "a\nb"})
        EXPECT_EQ(iniparser_section_name_ok(bad), 0) << bad;
}

/* A key of a file without sections whose "\tkey = value" line would be too
 * long for the reader is written as "key=value", which still fits. */
TEST(IniparserWrite, LongSectionlessKeyStillReadsBack)
{
    std::string line = "k=" + std::string(1020, 'v');
    dict_ptr d(iniparser_load_string((line + "\n").c_str()));
    ASSERT_NE(d.d, nullptr);
    std::string text = written(d.d);
    EXPECT_EQ(text, line + "\n");
    dict_ptr back(iniparser_load_string(text.c_str()));
    ASSERT_NE(back.d, nullptr);
    EXPECT_EQ(entries(back.d), entries(d.d));
}

/* What the reader takes in but no ini text carries back is refused by the
 * writer, which then writes nothing; the rest reads back unchanged. The
 * first text is the smallest of the fuzzer's findings: its header holds a
 * TAB, so the "section" is a key of a section that does not exist. */
TEST(IniparserWrite, WhatCannotReadBackIsRefused)
{
    const char *refused[] = {
        "\n\n\n[[=et\tp(os]\na=et\t\xb0p(os]\na/\x15p(o\t\xb0p",
        "[x\tk]\n",
        "[s]\n[x\tk]\n",
    };
    for (const char *t : refused) {
        SCOPED_TRACE(t);
        dict_ptr d(iniparser_load_string(t));
        ASSERT_NE(d.d, nullptr);
        log_capture cap;
        EXPECT_EQ(iniparser_check_ini(d.d), -1);
        EXPECT_TRUE(cap.has("no ini line reads back as it"));
        char *buf = NULL;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        EXPECT_EQ(iniparser_dump_ini(d.d, f), -1);
        fclose(f);
        EXPECT_EQ(len, 0u);
        free(buf);
    }
    /* Entries only the setters make. */
    for (auto [name, value] : {std::pair<const char *, const char *>{"s", "v"}, {" s", NULL},
                               {"a]b", NULL}, {"s\tk=j", "v"}}) {
        dict_ptr d(iniparser_load_string("[s]\n"));
        dictionary_set(d.d, name, value, NULL);
        log_capture cap;
        EXPECT_EQ(iniparser_check_ini(d.d), -1) << name;
    }
    /* Taken in and written back: a CR inside a value or a name, a TAB in
     * a key, a header under an existing section that names one of its keys
     * (no value: written, and read back, empty). */
    struct {
        const char *text, *want;
    } kept[] = {
        {"[s]\nk=\"a\r\"\n", "[s]\nk=\"a\r\"\n\n"},
        {"[a\rb]\nk\rj=x\ry\n", "[a\rb]\nk\rj=x\ry\n\n"},
        {"[s]\nk\tj=1\n", "[s]\nk\tj=1\n\n"},
        {"[a]\n[a\tb]\n", "[a]\nb=\n\n"},
        /* a key whose name begins with a byte order mark, first in the text */
        {"x=1\n\xEF\xBB\xBF[k=v]\n[s]\n", "x=1\n\xEF\xBB\xBF[k=v]\n[s]\n\n"},
        {"junk\n\xEF\xBB\xBF[k=v]\n[s]\n", "\n\xEF\xBB\xBF[k=v]\n[s]\n\n"},
    };
    for (auto &c : kept) {
        SCOPED_TRACE(c.text);
        dict_ptr d(iniparser_load_string(c.text));
        ASSERT_NE(d.d, nullptr);
        EXPECT_EQ(iniparser_check_ini(d.d), 0);
        std::string once = written(d.d);
        EXPECT_EQ(once, c.want);
        dict_ptr back(iniparser_load_string(once.c_str()));
        EXPECT_EQ(written(back.d), once);
    }
}

TEST(IniparserWrite, DebugLists)
{
    dict_ptr d(iniparser_load_string("[s]\nk=v\n"));
    char *buf = NULL;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    iniparser_dump(d.d, f);
    dictionary_dump(d.d, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, len), "[s]=UNDEF\n[s\tk]=[v]\n" + std::string(19, ' ') +
                                         "s\t[UNDEF]\n" + std::string(17, ' ') + "s\tk\t[v]\n");
    free(buf);
}

} // namespace
