/* Tests of reading a whole row at once (vlist_get_row): the texts equal
 * the column-by-column ones in visible order, a bad index hands nothing,
 * the callback can end the row. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libvlist/vlist_fixture.h"

namespace {

// Checks that reading a whole row agrees with reading its columns one at a time. The fixture loads
// five rows into a list; each test passes a cells record through vlist_get_row to collect, which
// appends what it is handed, so every call needs a fresh record.
struct cells {
    std::vector<int> cols;
    std::vector<std::string> texts;
    // Columns count from 0, so -1 matches none and the row runs to its end.
    int stop_at = -1; /* column whose callback answers 9 */
};

int collect(void *arg, int col, const char *text)
{
    cells *c = (cells *)arg;
    c->cols.push_back(col);
    // Copies the text, so it outlasts the next use of the caller's buffer.
    c->texts.push_back(text);
    return col == c->stop_at ? 9 : 0;
}

class VlistRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(db_.ok());
        add_drv(vlist_region_file().c_str());
        db_.add_rows(0, 5);
        verr_info err = {};
        l_ = vlist_open(db_.path().c_str(), &err);
        ASSERT_NE(l_, nullptr) << verr_msg(&err);
        vlist_work w = {};
        vlist_load(l_, &w);
        ASSERT_EQ(vlist_get_item_count(l_), 5);
    }
    void TearDown() override { vlist_close(l_); }

    vlist_db db_;
    // NULL until opened: TearDown also runs when SetUp stops at an earlier assertion.
    vlist *l_ = NULL;
};

TEST_F(VlistRead, RowTextsEqualTheColumnTextsInVisibleOrder)
{
    char buf[8192];
    // NULL goes first because chosen names stay set on the list; the check after the loop relies
    // on them.
    for (const char *names : {(const char *)NULL, "msg|index|tag"}) {
        SCOPED_TRACE(names ? names : "all columns");
        if (names) {
            ASSERT_EQ(vlist_set_col_names(l_, names), 0);
        }
        int ncol = (int)vlist_get_col_count(l_);
        for (int64_t i = 0; i < 5; i++) {
            cells c;
            ASSERT_EQ(vlist_get_row(l_, i, buf, sizeof(buf), collect, &c), 0);
            ASSERT_EQ((int)c.texts.size(), ncol);
            for (int k = 0; k < ncol; k++) {
                // Columns are numbered by visible position: with the names set, 0 is msg.
                EXPECT_EQ(c.cols[k], k);
                EXPECT_EQ(c.texts[k], vlist_text(l_, i, k)) << "row " << i << " column " << k;
            }
        }
    }
    /* The chosen order: msg, index, tag. */
    cells c;
    ASSERT_EQ(vlist_get_row(l_, 3, buf, sizeof(buf), collect, &c), 0);
    EXPECT_EQ(c.texts, std::vector<std::string>({"message 3", "3", "t3"}));
}

TEST_F(VlistRead, BadIndexHandsNothingAndTheCallbackEndsTheRow)
{
    char buf[8192];
    // Valid indexes are 0 to 4. 1 << 40 cut to 32 bits would be 0, a valid row.
    for (int64_t idx : {(int64_t)-1, (int64_t)5, (int64_t)1 << 40}) {
        cells c;
        EXPECT_EQ(vlist_get_row(l_, idx, buf, sizeof(buf), collect, &c), -1) << idx;
        EXPECT_TRUE(c.texts.empty()) << idx;
    }
    cells none;
    EXPECT_EQ(vlist_get_row(l_, 0, NULL, 0, collect, &none), -1);
    EXPECT_EQ(vlist_get_row(l_, 0, buf, sizeof(buf), NULL, NULL), -1);

    cells c;
    c.stop_at = 2;
    // collect records column 2 before answering 9, so it is still among the columns seen.
    EXPECT_EQ(vlist_get_row(l_, 1, buf, sizeof(buf), collect, &c), 9);
    EXPECT_EQ(c.cols, std::vector<int>({0, 1, 2}));
}

} // namespace
