// Text tables and their tab-separated text form.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "common/log_capture.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_table.h"

// Exercises tables made of named sections, whose rows hold text cells, both when filled by
// str_table_add_cells and when parsed by _str_stable_get. The first row fixes the width of its
// section, and a later row of another width is refused. Rows and columns count from 0, and a
// lookup that misses gives NULL, 0, -1 or the caller's default, depending on the call. A table is
// released with str_table_free, and the row copies and the column map have release calls of their
// own.
TEST(StrTable, WidthRuleAndLookups)
{
    str_table *t = str_table_new("sqlite_tab");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, "sqlite_tab");
    EXPECT_EQ(str_table_rows(t, "tab1"), -1);
    EXPECT_EQ(str_table_cols(t, "tab1"), -1);
    const char *r0[] = {"id", "42"};
    const char *r1[] = {"a", "b", "c"};
    EXPECT_EQ(str_table_add_cells(t, "tab1", 2, r0), 0);
    // Three cells do not match the width of 2 set by the first row. The call gives -2 and the row
    // count stays at 1.
    EXPECT_EQ(str_table_add_cells(t, "tab1", 3, r1), -2);
    EXPECT_EQ(str_table_rows(t, "tab1"), 1);
    EXPECT_EQ(str_table_cols(t, "tab1"), 2);
    const char *r2[] = {"count", nullptr}; // a NULL cell is an empty one
    EXPECT_EQ(str_table_add_cells(t, "tab1", 2, r2), 0);
    const char *r3[] = {"0x10", "-7"};
    EXPECT_EQ(str_table_add_cells(t, "tab1", 2, r3), 0); // the row array doubles
    EXPECT_EQ(str_table_rows(t, "tab1"), 3);
    // A refused row does not create its section.
    EXPECT_EQ(str_table_add_cells(t, "other", 3, r1), 0);
    EXPECT_EQ(str_table_add_cells(t, "third", 1, r1), 0); // the section array doubles
    EXPECT_EQ(t->section_count, 3);
    EXPECT_EQ(str_table_cols(t, "other"), 3);

    EXPECT_STREQ(str_table_get(t, "tab1", 0, 1), "42");
    EXPECT_STREQ(str_table_get(t, "tab1", 1, 1), "");
    // The section has rows 0 to 2 and columns 0 and 1, so 3 and 2 are the first indexes past the
    // end.
    for (auto rc : {std::pair{-1, 0}, {3, 0}, {0, -1}, {0, 2}, {99, 99}})
        EXPECT_EQ(str_table_get(t, "tab1", rc.first, rc.second), nullptr) << rc.first << "," << rc.second;
    EXPECT_EQ(str_table_get(t, "nope", 0, 0), nullptr);
    EXPECT_STREQ(str_table_get_def(t, "tab1", 5, 0, "dflt"), "dflt");
    EXPECT_EQ(str_table_get_int(t, "tab1", 0, 1, -1), 42);
    EXPECT_EQ(str_table_get_int(t, "tab1", 2, 1, 0), -7);
    EXPECT_EQ(str_table_get_int(t, "tab1", 9, 1, 5), 5);
    EXPECT_EQ(str_table_get_int(t, "tab1", 2, 0, 5), 0); // atol is decimal only
    // Unlike str_table_get_int, this reader accepts the 0x prefix: 0x10 is 16. It takes no
    // default, so a missing cell looks the same as a stored 0.
    EXPECT_EQ(str_table_get_u64(t, "tab1", 2, 0), 16u);
    EXPECT_EQ(str_table_get_u64(t, "tab1", 9, 0), 0u);

    char **head = str_table_get_head(t, "tab1", 0);
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head[0], "id");
    EXPECT_EQ(str_table_get_head(t, "tab1", 3), nullptr);
    str_table_free(t);
    str_table_free(nullptr);
}

TEST(StrTable, RowCopiesAndColumnMap)
{
    str_table *t = str_table_new("t");
    const char *r0[] = {"alpha", "10", "x"};
    const char *r1[] = {"beta", "20", "yes"};
    str_table_add_cells(t, "s", 3, r0);
    str_table_add_cells(t, "s", 3, r1);

    str_array *strs = str_table_row_strs(t, "s", 1);
    ASSERT_NE(strs, nullptr);
    ASSERT_EQ(strs->count, 3u);
    EXPECT_STREQ(strs->items[2], "yes");
    // This compares addresses, not text: the copy has its own strings and its own free.
    EXPECT_NE(strs->items[0], str_table_get(t, "s", 1, 0)); // copies
    str_array_free(strs);

    array_i32 *ints = str_table_row_ints(t, "s", 0);
    ASSERT_NE(ints, nullptr);
    ASSERT_EQ(ints->n, 3u);
    EXPECT_EQ(ints->p[1], 10);
    // "alpha" is no number and reads as 0, without failing the row.
    EXPECT_EQ(ints->p[0], 0);
    array_i32_free(ints);

    array_u8 *bytes = str_table_row_bytes(t, "s", 1);
    ASSERT_NE(bytes, nullptr);
    // Each cell gives its first character: b from beta, 2 from 20, y from yes. The length is
    // passed along because the bytes need not end in a zero.
    EXPECT_EQ(std::string((const char *)bytes->p, bytes->n), "b2y");
    array_u8_free(bytes);
    EXPECT_EQ(str_table_row_strs(t, "s", 2), nullptr);
    EXPECT_EQ(str_table_row_ints(t, "x", 0), nullptr);

    // Column 0 gives the key and column 1 the number; the third column is not used.
    str_table_kv *map = str_table_col_map(t, "s");
    ASSERT_NE(map, nullptr);
    EXPECT_STREQ(map[0].key, "alpha");
    EXPECT_EQ(map[0].val, 10u);
    EXPECT_STREQ(map[1].key, "beta");
    EXPECT_EQ(map[1].val, 20u);
    EXPECT_EQ(map[2].key, nullptr); // ended by a zeroed pair
    EXPECT_EQ(map[2].val, 0u);
    // The count covers the two real pairs, without the zeroed one at the end.
    str_table_free_cells(map, 2);
    EXPECT_EQ(str_table_col_map(t, "none"), nullptr);
    str_table_free(t);
}

TEST(StrTable, ParseTextForm)
{
    // The first line is the table name, the second is skipped, and then comes a section name with
    // its rows. A section is kept only once an empty line closes it; here the final newline leaves
    // an empty last line that does so.
    str_table *t = _str_stable_get("T\n-\nS\na\tb\nc\td\n");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, "T");
    EXPECT_EQ(str_table_rows(t, "S"), 2);
    EXPECT_EQ(str_table_cols(t, "S"), 2);
    EXPECT_STREQ(str_table_get(t, "S", 1, 1), "d");
    str_table_free(t);

    t = _str_stable_get("T\n-\nS\na\tb"); // cut off: the section is dropped
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->section_count, 0);
    EXPECT_EQ(str_table_rows(t, "S"), -1);
    str_table_free(t);

    // The second line may hold any text, and an extra empty line between sections does no harm. S3
    // breaks off after y, so two sections remain.
    t = _str_stable_get("T\nignored\nS1\n1\t\t3\n\n\nS2\nx\n\nS3\ny");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(str_table_cols(t, "S1"), 3); // empty cells count
    EXPECT_STREQ(str_table_get(t, "S1", 0, 1), "");
    EXPECT_EQ(str_table_rows(t, "S2"), 1);
    EXPECT_EQ(str_table_rows(t, "S3"), -1); // no empty line after it
    EXPECT_EQ(t->section_count, 2);
    str_table_free(t);

    // A section closed right after its name exists with 0 rows, which differs from the -1 of an
    // unknown one.
    t = _str_stable_get("T\n-\nE\n\n");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(str_table_rows(t, "E"), 0);
    str_table_free(t);

    EXPECT_EQ(_str_stable_get("T\n-"), nullptr);
    EXPECT_EQ(_str_stable_get(""), nullptr);
    EXPECT_EQ(_str_stable_get(nullptr), nullptr);

    log_capture cap;
    // The parse error is logged at the verbose level, so the level has to be raised before the
    // capture can see it.
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    // A row of the wrong width fails the whole parse, while a section cut off at the end is merely
    // dropped.
    EXPECT_EQ(_str_stable_get("T\n-\nS\na\tb\nc\n"), nullptr);
    EXPECT_TRUE(cap.has("val=[c] error\n")) << cap.text();
    EXPECT_EQ(log_capture::entries().back().level, LOG2_VERB);
}

TEST(StrTable, OneShotReaders)
{
    const char *text = "T\n-\nS\nname\t7\n\n";
    EXPECT_EQ(str_stable_get_int(text, "S", 0, 1, -1), 7);
    EXPECT_EQ(str_stable_get_int(text, "S", 1, 1, -1), -1);
    // Text that does not parse as a table gives the default, just like a missing cell.
    EXPECT_EQ(str_stable_get_int("bad", "S", 0, 1, -3), -3);
    char *s = str_stable_get_dup(text, "S", 0, 0, "d");
    EXPECT_STREQ(s, "name");
    os_free(s);
    // The default is duplicated too, so the caller frees the result in either case. A NULL default
    // stays NULL.
    s = str_stable_get_dup(text, "S", 0, 5, "d");
    EXPECT_STREQ(s, "d");
    os_free(s);
    EXPECT_EQ(str_stable_get_dup("bad", "S", 0, 0, nullptr), nullptr);
    char out[8];
    EXPECT_STREQ(str_stable_get_buf(text, "S", 0, 0, "d", out, sizeof out), "name");
    EXPECT_STREQ(str_stable_get_buf(text, "X", 0, 0, "dflt", out, sizeof out), "dflt");
    log_capture cap;
    // The default goes through the same size check: 13 characters and a terminator do not fit 8
    // bytes, so the output is empty rather than cut.
    EXPECT_STREQ(str_stable_get_buf(text, "X", 0, 0, "much too long", out, sizeof out), "");
}
