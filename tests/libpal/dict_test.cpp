// Tests of the hash dictionary: hash values, growth, ownership, deleted
// slots and the churn that must not exhaust the never-used slots.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/hash/dict.h"

namespace {

// Reads the allocator's block count. Equal readings before and after a stretch of code mean that
// it freed as many blocks as it took.
uint64_t blocks()
{
    os_malloc_stat st;
    os_malloc_stat_get(&st);
    return st.malloc_count;
}

// Frees the dictionary at the end of the scope, also when a failed ASSERT leaves the test early.
// Tests that compare block counts put it in an inner block, so that it is gone before the second
// reading.
struct DictPtr {
    dict *d;
    explicit DictPtr(uint32_t flags) : d(dict_new(flags)) {}
    ~DictPtr() { dict_free(d); }
};

TEST(dict, HashValues)
{
    // The hash picks a key's slot, so a change to these values would also change the order in
    // which dict_next visits keys.
    EXPECT_EQ(dict_hash("abc", 3), 0xada9691cu);
    EXPECT_EQ(dict_hash("abcd", 4), 0xc40eadafu);
    EXPECT_EQ(dict_hash("", 0), 0u);
}

TEST(dict, GrowsAtTheSixthInsertion)
{
    DictPtr t(0);
    const char *keys[] = {"k1", "k2", "k3", "k4", "k5", "k6"};
    // Eight slots take five keys; the sixth insertion enlarges the table to 32. With flags 0 the
    // table does not free values, so small integers can be stored as pointers.
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(dict_set(t.d, keys[i], (void *)(intptr_t)(i + 1)), 0);
        EXPECT_EQ(t.d->size, 8u);
    }
    ASSERT_EQ(dict_set(t.d, keys[5], (void *)6), 0);
    EXPECT_EQ(t.d->size, 32u);
    EXPECT_EQ(t.d->used, 6u);
    EXPECT_EQ(t.d->filled, 6u);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(dict_get(t.d, keys[i], NULL), (void *)(intptr_t)(i + 1));
}

TEST(dict, NullArgumentsAndDefaults)
{
    DictPtr t(0);
    // The address of a local serves as default, since it cannot be mistaken for a stored value.
    int def = 0;
    EXPECT_EQ(dict_set(NULL, "a", NULL), -1);
    EXPECT_EQ(dict_set(t.d, NULL, NULL), -1);
    EXPECT_EQ(dict_get(t.d, "absent", &def), &def);
    EXPECT_EQ(dict_get(NULL, "a", &def), &def);
    EXPECT_EQ(dict_get(t.d, NULL, &def), &def);
    EXPECT_EQ(dict_del(t.d, "absent"), -1);
    EXPECT_EQ(dict_del(NULL, "a"), -1);
    EXPECT_EQ(dict_count(NULL), 0u);
    dict_free(NULL);
}

TEST(dict, OwnedTextValuesAreCopiedAndFreed)
{
    uint64_t before = blocks();
    {
        DictPtr t(DICT_F_KEY_COPY | DICT_F_VAL_TEXT);
        char key[] = "name";
        char val[] = "one";
        ASSERT_EQ(dict_set(t.d, key, val), 0);
        // Changing the caller's arrays after the insertion shows that the table kept its own
        // copies of both key and value.
        key[0] = 'X';
        val[0] = 'X';
        EXPECT_STREQ((const char *)dict_get(t.d, "name", NULL), "one");
        uint64_t mid = blocks();
        ASSERT_EQ(dict_set(t.d, "name", (void *)"two"), 0);
        EXPECT_EQ(dict_count(t.d), 1u);
        EXPECT_EQ(blocks(), mid);  // old key and value freed
        EXPECT_STREQ((const char *)dict_get(t.d, "name", NULL), "two");
        ASSERT_EQ(dict_set(t.d, "null", NULL), 0);
        // A stored NULL differs from an absent key: the lookup returns the NULL and not the
        // default.
        EXPECT_EQ(dict_get(t.d, "null", (void *)"def"), nullptr);
    }
    EXPECT_EQ(blocks(), before);
}

TEST(dict, ReplaceWithTheStoredPointersIsSafe)
{
    // Passing back what the table holds must not use freed memory.
    uint64_t before = blocks();
    {
        DictPtr t(DICT_F_KEY_COPY | DICT_F_VAL_TEXT);
        ASSERT_EQ(dict_set(t.d, "k", (void *)"v"), 0);
        const char *k;
        void *v;
        // dict_next hands out the stored pointers themselves. The dict_set below thus gets the
        // very key and value it replaces, and must copy them before it frees the old ones.
        ASSERT_GT(dict_next(t.d, 0, &k, &v), 0);
        ASSERT_EQ(dict_set(t.d, k, v), 0);
        EXPECT_STREQ((const char *)dict_get(t.d, "k", NULL), "v");
        EXPECT_EQ(dict_count(t.d), 1u);
    }
    {
        DictPtr t(DICT_F_VAL_OWN);
        char *p = os_strdup("owned");
        // With DICT_F_VAL_OWN the table takes over the block without copying it, so the test must
        // not free p.
        ASSERT_EQ(dict_set(t.d, "k", p), 0);
        ASSERT_EQ(dict_set(t.d, "k", p), 0);  // same block again: kept
        EXPECT_STREQ((const char *)dict_get(t.d, "k", NULL), "owned");
        ASSERT_EQ(dict_set(t.d, "k", os_strdup("new")), 0);  // old one freed
        EXPECT_STREQ((const char *)dict_get(t.d, "k", NULL), "new");
    }
    EXPECT_EQ(blocks(), before);
}

TEST(dict, DeletedKeyComesBackInItsOldSlot)
{
    DictPtr t(DICT_F_KEY_COPY);
    ASSERT_EQ(dict_set(t.d, "alpha", (void *)1), 0);
    uint32_t h = dict_hash("alpha", 5);
    // The size is a power of two, so the mask keeps the low bits of the hash: with 8 slots, h & 7.
    // The table is otherwise empty, so the key sits in the first slot tried.
    dict_slot *home = &t.d->slots[h & (t.d->size - 1)];
    ASSERT_STREQ(home->key, "alpha");
    ASSERT_EQ(dict_del(t.d, "alpha"), 0);
    // A deleted slot gets a marker and not NULL, because NULL would end the search for keys that
    // were placed past this slot.
    EXPECT_EQ(home->key, DICT_KEY_DELETED);
    EXPECT_EQ(dict_count(t.d), 0u);
    EXPECT_EQ(dict_get(t.d, "alpha", (void *)9), (void *)9);
    ASSERT_EQ(dict_set(t.d, "alpha", (void *)2), 0);
    EXPECT_STREQ(home->key, "alpha");
    EXPECT_EQ(home->value, (void *)2);
}

TEST(dict, NextVisitsEveryLiveKeyInSlotOrder)
{
    DictPtr t(DICT_F_KEY_COPY);
    std::set<std::string> want;
    for (int i = 0; i < 40; i++) {
        std::string k = "key" + std::to_string(i);
        ASSERT_EQ(dict_set(t.d, k.c_str(), NULL), 0);
        want.insert(k);
    }
    ASSERT_EQ(dict_del(t.d, "key7"), 0);
    want.erase("key7");
    std::set<std::string> seen;
    const char *k;
    void *v;
    int last = -1;
    // A positive result is the position to pass to the next call, starting from 0; the walk ends
    // when the result is no longer positive.
    for (int i = dict_next(t.d, 0, &k, &v); i > 0; i = dict_next(t.d, i, &k, &v)) {
        EXPECT_GT(i, last);
        last = i;
        EXPECT_TRUE(seen.insert(k).second);
    }
    // The call that ends the walk also sets both outputs to NULL.
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(dict_next(t.d, -1, &k, &v), -1);
    EXPECT_EQ(dict_next(t.d, 0, NULL, &v), -1);
}

TEST(dict, ChurnOfDistinctKeysKeepsLookupsEnding)
{
    // Distinct keys come and go while few stay live (as client addresses in
    // a login lockout).  Deleted slots must not take every never-used slot.
    uint64_t before = blocks();
    {
        DictPtr t(DICT_F_KEY_COPY | DICT_F_VAL_OWN);
        char key[32];
        for (int i = 0; i < 100000; i++) {
            // Only distinct texts matter here: i / 256 reaches 390, which is no valid address
            // part.
            snprintf(key, sizeof key, "127.0.%d.%d", i / 256, i % 256);
            ASSERT_EQ(dict_get(t.d, key, NULL), nullptr);
            ASSERT_EQ(dict_set(t.d, key, os_strdup("x")), 0);
            // Every tenth key stays, which leaves 10000 of the 100000 live.
            if (i % 10 != 0) {
                ASSERT_EQ(dict_del(t.d, key), 0);
            }
        }
        EXPECT_EQ(dict_count(t.d), 10000u);
        EXPECT_EQ(dict_get(t.d, "absent", (void *)5), (void *)5);
        uint32_t never_used = 0;
        // A search for an absent key stops at a slot whose key is NULL, so at least one must
        // survive the deletions.
        for (uint32_t i = 0; i < t.d->size; i++)
            never_used += t.d->slots[i].key == NULL;
        EXPECT_GT(never_used, 0u);
        EXPECT_STREQ((const char *)dict_get(t.d, "127.0.0.10", NULL), "x");
    }
    {
        DictPtr t(DICT_F_KEY_COPY);
        char key[32];
        // At most one key is live at a time, so the 5000 deletions alone press on the eight slots;
        // the lookup in each round would not return if they filled up.
        for (int i = 0; i < 5000; i++) {
            snprintf(key, sizeof key, "k%d", i);
            ASSERT_EQ(dict_set(t.d, key, NULL), 0);
            ASSERT_EQ(dict_del(t.d, key), 0);
            ASSERT_EQ(dict_get(t.d, "absent", (void *)1), (void *)1);
        }
        EXPECT_EQ(t.d->size, 8u);  // never grew, only rebuilt in place
    }
    EXPECT_EQ(blocks(), before);
}

}  // namespace
