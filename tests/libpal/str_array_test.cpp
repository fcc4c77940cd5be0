// argv-form vectors and counted string arrays.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/string/str_array.h"

// Exercises null-terminated argv vectors and the counted str_array through their public calls.
// argv_items copies the strings up to the closing null, so a whole vector can be compared at once;
// it reads through its argument and therefore needs a non-null vector. The array tests inspect
// count, capacity, flags and items directly, and sort before searching because a binary search
// needs ordered items.
static std::vector<std::string> argv_items(char **argv)
{
    std::vector<std::string> v;
    for (char **p = argv; *p != nullptr; p++)
        v.push_back(*p);
    return v;
}

TEST(StrArgv, NewSplitFind)
{
    char **a = str_argv_new(3, 16);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[3], nullptr);
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(a[i], nullptr);
        EXPECT_STREQ(a[i], "");
    }
    str_argv_free(a);
    // With a size of 0 the first slot is already null, so a walk over the vector ends at once.
    a = str_argv_new(2, 0);
    EXPECT_EQ(a[0], nullptr);
    str_argv_free(a);

    // Separators are not merged: the doubled comma yields the empty string at index 1, the final
    // semicolon the one at index 3.
    a = str_argv_split("a,,b;", ",;");
    EXPECT_EQ(argv_items(a), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(str_argv_find(a, "b"), 2);
    EXPECT_EQ(str_argv_find(a, ""), 1);
    EXPECT_EQ(str_argv_find(a, "c"), -1);
    // The count bounds the search: 2 covers indexes 0 and 1 and misses "b" at 2.
    EXPECT_EQ(str_argv_findn(a, 2, "b"), -1);
    EXPECT_EQ(str_argv_findn(a, 3, "b"), 2);
    str_argv_free(a);
    a = str_argv_split("", ",");
    EXPECT_EQ(argv_items(a), (std::vector<std::string>{""}));
    str_argv_free(a);
    str_argv_free(nullptr);
}

TEST(StrArray, OwningGrowSortSearch)
{
    str_array *a = str_array_new(0, STR_ARRAY_OWN);
    ASSERT_NE(a, nullptr);
    // A requested capacity of 0 is raised to 1.
    EXPECT_EQ(a->capacity, 1u);
    EXPECT_EQ(a->flags, STR_ARRAY_OWN); // a sort kind is given
    char word[8];
    for (const char *w : {"pear", "apple", "fig", "kiwi", "date"}) {
        strcpy(word, w);
        ASSERT_EQ(str_array_add(a, word), 0);
        strcpy(word, "XXXX"); // the array holds its own copy
    }
    EXPECT_EQ(a->count, 5u);
    // Five items from capacity 1 fit doubling: 1, 2, 4, 8.
    EXPECT_EQ(a->capacity, 8u);
    ASSERT_EQ(str_array_sort(a), 0);
    std::vector<std::string> got(a->items, a->items + a->count);
    EXPECT_EQ(got, (std::vector<std::string>{"apple", "date", "fig", "kiwi", "pear"}));
    EXPECT_EQ(str_ptr_bsearch(a->items, a->count, "kiwi"), 3);
    EXPECT_EQ(str_ptr_bsearch(a->items, a->count, "lime"), -1);
    str_array_truncate(a, 2);
    EXPECT_EQ(a->count, 2u);
    EXPECT_EQ(a->items[2], nullptr);
    // Truncating beyond the count changes nothing.
    str_array_truncate(a, 9);
    EXPECT_EQ(a->count, 2u);
    str_array_free(a);
}

TEST(StrArray, NonOwningAndSplit)
{
    str_array *a = str_array_new(4, 0);
    EXPECT_EQ(a->flags, 4u); // pointer-value sort kind
    static char x[] = "x", y[] = "y";
    str_array_add(a, y);
    str_array_add(a, x);
    // Without the owning flag the caller's pointer itself is stored.
    EXPECT_EQ(a->items[0], y);
    EXPECT_EQ(str_array_add(a, nullptr), -1);
    ASSERT_EQ(str_array_sort(a), 0); // by pointer value
    EXPECT_LT((uintptr_t)a->items[0], (uintptr_t)a->items[1]);
    str_array_free(a);

    a = str_array_new(0, 0);
    EXPECT_EQ(str_array_sort(a), 0); // empty: left alone
    str_array_free(a);

    a = str_array_split("b,,a,", ",");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->capacity, 16u);
    EXPECT_EQ(std::vector<std::string>(a->items, a->items + a->count),
              (std::vector<std::string>{"b", "", "a", ""}));
    str_array_free(a);

    // The search receives no member offset, so the key pointer has to be the record's first
    // member.
    struct rec { const char *name; int v; } r1{"a", 1}, r2{"m", 2}, r3{"z", 3};
    const rec *recs[] = {&r1, &r2, &r3};
    EXPECT_EQ(str_pptr_bsearch(recs, 3, "m"), 1);
    EXPECT_EQ(str_pptr_bsearch(recs, 3, "b"), -1);
}
