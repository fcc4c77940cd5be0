/*
 * Runs the AVL map and the counting set built beside it through fixed small cases and long seeded
 * random runs. The random tests apply each operation to a std::map as well, so return values,
 * counts and iteration order are checked against a simple reference. Structure is checked through
 * avl_verify and avl_set_verify, and ownership through the allocator's block count, compared
 * before and after. Small integers cast to pointers serve as keys where no text is needed. The
 * block counts are process-wide, so a snapshot has to be taken at the right point among a test's
 * own allocations.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string.h>
#include <string>
#include <vector>

#include "libpal/basic/avl.h"
#include "libpal/basic/avl_set.h"
#include "libpal/env/malloc.h"

// Number of blocks the allocator reports. Tests use only the difference between two readings,
// since other allocations may be live as well.
static uint64_t blocks_in_use(void)
{
    os_malloc_stat st;
    os_malloc_stat_get(&st);
    return st.malloc_count;
}

// Puts an integer in a pointer-sized key or value. The result is never dereferenced, so it must
// not go to a map in a text or freeing mode.
static void *K(uintptr_t n)
{
    return (void *)n;
}

// Walks the whole map and returns its keys as numbers. Direction 0 gives comparator order and 1
// the reverse; the walk ends when it.cur is null, not when a key is null.
static std::vector<uintptr_t> keys_of(avl *m, uint32_t direction)
{
    std::vector<uintptr_t> v;
    avl_iter it;
    for (avl_iter_init(&it, m, direction); it.cur; avl_iter_next(&it))
        v.push_back((uintptr_t)it.key);
    // An iterator that has run off the end must also clear key and value, leaving no stale
    // pointers behind.
    EXPECT_EQ(it.key, nullptr);
    EXPECT_EQ(it.value, nullptr);
    return v;
}

TEST(avl_map, ascending_inserts_stay_balanced)
{
    avl *m = avl_new(NULL);
    ASSERT_NE(m, nullptr);
    // Sorted input would turn an unbalanced tree into a chain of 1000 nodes, so this order forces
    // rotations throughout.
    for (uintptr_t i = 1; i <= 1000; i++)
        ASSERT_EQ(avl_insert(m, K(i), K(i * 10)), 1);
    EXPECT_EQ(avl_verify(m), 1);
    EXPECT_EQ(m->count, 1000u);
    EXPECT_EQ(avl_get(m, K(500)), K(5000));
    EXPECT_EQ(avl_get(m, K(1001)), nullptr);
    auto up = keys_of(m, 0), down = keys_of(m, 1);
    ASSERT_EQ(up.size(), 1000u);
    for (size_t i = 0; i < 1000; i++) {
        EXPECT_EQ(up[i], i + 1);
        EXPECT_EQ(down[i], 1000 - i);
    }
    avl_free(m);
}

/* A long random run of inserts and deletes against a reference map: the
 * tree stays verified, holds what the reference holds, and every block it
 * took is returned when it is freed. */
TEST(avl_map, random_operations_match_reference)
{
    uint64_t before = blocks_in_use();
    avl_cfg cfg = {};
    // Both buffers below are on the stack and rewritten each round, so the map has to hold its own
    // copies of key and value.
    cfg.mode = AVL_KEY_STR_DUP | AVL_VAL_STR_DUP;
    avl *m = avl_new(&cfg);
    std::map<std::string, std::string> ref;
    std::mt19937 rng(12345);
    for (int op = 0; op < 100000; op++) {
        char key[16], val[24];
        // Only 2000 distinct keys for 100000 operations, so inserts often replace and deletes
        // often hit.
        snprintf(key, sizeof(key), "k%u", (unsigned)(rng() % 2000));
        if (rng() % 3 != 0) {
            snprintf(val, sizeof(val), "v%d", op);
            int added = avl_insert(m, key, val);
            // ref.count must be read before the assignment below adds the key. A new key gives 1,
            // a replaced value 0.
            EXPECT_EQ(added, ref.count(key) ? 0 : 1);
            ref[key] = val;
        } else {
            EXPECT_EQ(avl_del(m, key), (int)ref.erase(key));
        }
        // Checks at op 0, 5000 and so on up to 95000 narrow down where damage began; the check
        // after the loop covers the tail.
        if (op % 5000 == 0) {
            ASSERT_EQ(avl_verify(m), 1) << op;
        }
    }
    ASSERT_EQ(avl_verify(m), 1);
    ASSERT_EQ(m->count, ref.size());
    avl_iter it;
    auto r = ref.begin();
    for (avl_iter_init(&it, m, 0); it.cur; avl_iter_next(&it), ++r) {
        // Stops before r is dereferenced at the end, should the map hold more entries than the
        // reference.
        ASSERT_NE(r, ref.end());
        EXPECT_EQ(r->first, (const char *)it.key);
        EXPECT_EQ(r->second, (const char *)it.value);
    }
    EXPECT_EQ(r, ref.end());
    avl_free(m);
    EXPECT_EQ(blocks_in_use(), before);
}

TEST(avl_map, replace_releases_old_value)
{
    avl_cfg cfg = {};
    cfg.mode = AVL_VAL_FREE;
    avl *m = avl_new(&cfg);
    char *a = os_strdup("a"), *b = os_strdup("b");
    // Taken after both strings and the map exist, so the later differences count only the node and
    // the strings released.
    uint64_t before = blocks_in_use();
    EXPECT_EQ(avl_insert(m, K(7), a), 1);
    EXPECT_EQ(avl_insert(m, K(7), b), 0); /* a is freed */
    EXPECT_EQ(m->count, 1u);
    EXPECT_EQ(avl_get(m, K(7)), b);
    EXPECT_EQ(avl_insert(m, K(7), b), 0); /* the same value is kept, not freed */
    EXPECT_STREQ((char *)avl_get(m, K(7)), "b");
    EXPECT_EQ(blocks_in_use(), before); /* node +1, a -1 */
    EXPECT_EQ(avl_del(m, K(7)), 1);     /* b is freed */
    EXPECT_EQ(avl_del(m, K(7)), 0);
    // The snapshot held a and b but no node. Now the node and both strings are gone, which makes
    // two fewer.
    EXPECT_EQ(blocks_in_use(), before - 2);
    avl_free(m);
}

static int g_freed;
static void count_free(void *v)
{
    g_freed++;
    os_free(v);
}

TEST(avl_map, free_value_callback)
{
    avl_cfg cfg = {};
    cfg.mode = AVL_KEY_STR_DUP | AVL_VAL_FREE_CB;
    cfg.free_value = count_free;
    avl *m = avl_new(&cfg);
    // The counter is global and has to start from zero for the exact counts below.
    g_freed = 0;
    char key[] = "key";
    avl_insert(m, key, os_strdup("1"));
    EXPECT_NE(m->root->key, (void *)key); /* copied */
    avl_insert(m, key, os_strdup("2"));
    EXPECT_EQ(g_freed, 1);
    avl_insert(m, (char *)"other", os_strdup("3"));
    EXPECT_EQ(avl_del(m, "key"), 1);
    EXPECT_EQ(g_freed, 2);
    /* avl_free leaves owned values to the owner. */
    avl_iter it;
    // Only "3" is left. It is freed with os_free directly, past the callback, which is why g_freed
    // is still 2 at the end.
    for (avl_iter_init(&it, m, 0); it.cur; avl_iter_next(&it))
        os_free(it.value);
    avl_free(m);
    EXPECT_EQ(g_freed, 2);
}

TEST(avl_map, key_order_by_mode)
{
    avl *num = avl_new(NULL);
    avl_insert(num, K(10), NULL);
    avl_insert(num, K(2), NULL);
    EXPECT_EQ(keys_of(num, 0), (std::vector<uintptr_t>{2, 10}));
    avl_free(num);

    avl_cfg cfg = {};
    cfg.mode = AVL_KEY_STR_DUP;
    avl *str = avl_new(&cfg);
    avl_insert(str, (char *)"2", NULL);
    avl_insert(str, (char *)"10", NULL);
    avl_iter it;
    avl_iter_init(&it, str, 0);
    // Text order compares characters, so "10" comes before "2" because '1' is below '2'. The
    // numeric map above gives 2, then 10.
    EXPECT_STREQ((char *)it.key, "10");
    avl_iter_next(&it);
    EXPECT_STREQ((char *)it.key, "2");
    avl_iter_next(&it);
    EXPECT_EQ(it.cur, nullptr);
    EXPECT_EQ(avl_insert(str, NULL, NULL), 0); /* text maps refuse NULL keys */
    EXPECT_EQ(avl_get(str, NULL), nullptr);
    avl_free(str);

    cfg.mode = 0;
    // Reversed order: the smaller number compares as greater, so a forward walk yields 5 down to
    // 1.
    cfg.cmp = [](const void *a, const void *b) -> int {
        return (uintptr_t)a < (uintptr_t)b ? 1 : (uintptr_t)a > (uintptr_t)b ? -1 : 0;
    };
    avl *rev = avl_new(&cfg);
    for (uintptr_t i = 1; i <= 5; i++)
        avl_insert(rev, K(i), NULL);
    EXPECT_EQ(keys_of(rev, 0), (std::vector<uintptr_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(avl_verify(rev), 1);
    avl_free(rev);
}

TEST(avl_map, empty_and_two_child_delete)
{
    avl *m = avl_new(NULL);
    avl_iter it;
    avl_iter_init(&it, m, 0);
    EXPECT_EQ(it.cur, nullptr);
    avl_iter_init(&it, m, 1);
    EXPECT_EQ(it.cur, nullptr);
    EXPECT_EQ(avl_verify(m), 1);

    /* Root 2 with children 1 and 3 (balance 0): its in-order predecessor
     * takes its place. */
    avl_insert(m, K(2), NULL);
    avl_insert(m, K(1), NULL);
    avl_insert(m, K(3), NULL);
    ASSERT_EQ(m->root->key, K(2));
    ASSERT_EQ(m->root->balance, 0);
    EXPECT_EQ(avl_del(m, K(2)), 1);
    EXPECT_EQ(m->root->key, K(1));
    EXPECT_EQ(m->root->right->key, K(3));
    EXPECT_EQ(avl_verify(m), 1);

    /* Right-leaning node: its in-order successor takes its place. */
    avl_insert(m, K(4), NULL); /* 1 -> (_, 3 -> (_, 4)) rebalances to 3 */
    // The root is 3 with children 1 and 4. Adding 5 and 6 rotates the right side to 5 -> (4, 6),
    // so the right subtree is one level deeper and the root's balance is 1.
    avl_insert(m, K(5), NULL);
    avl_insert(m, K(6), NULL);
    EXPECT_EQ(avl_verify(m), 1);
    avl_node *r = m->root;
    ASSERT_EQ(r->balance, 1);
    // Saved now because r must not be read once its key is deleted. Here it is 3, and the
    // successor 4 becomes the root.
    uintptr_t old_root = (uintptr_t)r->key;
    EXPECT_EQ(avl_del(m, r->key), 1);
    EXPECT_EQ((uintptr_t)m->root->key, old_root + 1);
    EXPECT_EQ(avl_verify(m), 1);
    avl_free(m);
    avl_free(NULL);
}

TEST(avl_map, verify_catches_damage)
{
    avl *m = avl_new(NULL);
    // Keys 1 to 7 in order form a full tree with root 4 and balance 0, so setting the balance to 1
    // is certain to be wrong.
    for (uintptr_t i = 1; i <= 7; i++)
        avl_insert(m, K(i), NULL);
    ASSERT_EQ(avl_verify(m), 1);
    m->root->balance = 1;
    EXPECT_EQ(avl_verify(m), 0);
    m->root->balance = 0;
    // Each kind of damage is undone before the next, so each failed check has a single cause.
    m->count++;
    EXPECT_EQ(avl_verify(m), 0);
    m->count--;
    // Swaps 2 and 6: count and balances stay right and only the key order is broken.
    std::swap(m->root->left->key, m->root->right->key);
    EXPECT_EQ(avl_verify(m), 0);
    avl_free(m);
}

TEST(avl_set, counts_holds)
{
    avl_cfg cfg = {};
    cfg.mode = AVL_KEY_STR_DUP;
    uint64_t before = blocks_in_use();
    avl_set *s = avl_set_new(&cfg);
    char key[] = "x";
    void *stored = avl_set_add(s, key);
    EXPECT_NE(stored, (void *)key);
    EXPECT_STREQ((char *)stored, "x");
    // Adding a key already held returns the first stored copy and raises its count instead of
    // storing another.
    EXPECT_EQ(avl_set_add(s, key), stored);
    EXPECT_EQ(avl_set_add(s, key), stored);
    EXPECT_EQ(avl_set_find(s, "x")->count, 3u);
    EXPECT_EQ(s->keys, 1u);
    EXPECT_EQ(s->adds, 3u);
    EXPECT_EQ(avl_set_get(s, "x"), stored);
    EXPECT_EQ(avl_set_add(s, NULL), nullptr);
    EXPECT_EQ(s->adds, 3u);
    // Three adds need three deletes. The key disappears with the last one, so a fourth delete
    // returns 0.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(avl_set_del(s, "x"), 1);
    EXPECT_EQ(avl_set_del(s, "x"), 0);
    EXPECT_EQ(avl_set_del(s, NULL), 0);
    EXPECT_EQ(avl_set_count(s), 0u);
    // adds is a running total of accepted adds; deletes don't lower it and a refused NULL doesn't
    // raise it.
    EXPECT_EQ(s->adds, 3u);
    EXPECT_EQ(avl_set_get(s, "x"), nullptr);
    avl_set_free(s);
    EXPECT_EQ(blocks_in_use(), before);
}

TEST(avl_set, random_holds_match_reference)
{
    uint64_t before = blocks_in_use();
    avl_set *s = avl_set_new(NULL);
    std::map<uintptr_t, unsigned> ref;
    std::mt19937 rng(7);
    uint64_t adds = 0;
    for (int op = 0; op < 50000; op++) {
        // Starts at 1 because key 0 would be a null pointer, which avl_set_add also returns for a
        // refused key.
        uintptr_t k = 1 + rng() % 500;
        if (rng() % 2) {
            EXPECT_EQ(avl_set_add(s, K(k)), K(k));
            ref[k]++;
            adds++;
        } else {
            auto it = ref.find(k);
            EXPECT_EQ(avl_set_del(s, K(k)), it != ref.end() ? 1 : 0);
            // The reference drops a key only when its last hold goes, so its size matches the
            // set's count of distinct keys.
            if (it != ref.end() && --it->second == 0)
                ref.erase(it);
        }
    }
    ASSERT_EQ(avl_set_verify(s), 1);
    EXPECT_EQ(avl_set_count(s), ref.size());
    EXPECT_EQ(s->adds, adds);
    avl_set_iter it;
    // Direction 1 walks from the largest key down, so the reference is read in reverse too.
    auto r = ref.rbegin();
    for (avl_set_iter_init(&it, s, 1); it.cur; avl_set_iter_next(&it), ++r) {
        ASSERT_NE(r, ref.rend());
        EXPECT_EQ((uintptr_t)it.key, r->first);
        EXPECT_EQ(it.cur->count, r->second);
    }
    EXPECT_EQ(r, ref.rend());
    EXPECT_EQ(it.key, nullptr);
    avl_set_free(s);
    EXPECT_EQ(blocks_in_use(), before);
}
