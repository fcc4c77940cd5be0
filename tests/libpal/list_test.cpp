/*
 * Checks the circular doubly linked list whose links sit inside the caller's own structs, so
 * nothing is allocated and the items only need to outlive the list. The cases build small rings,
 * then compare their order through values() or damage one prev link and expect list_check to
 * notice: it returns NULL without a tag and aborts with one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "libpal/basic/list.h"

namespace {

struct item {
    int v;
    list_head node;
};

// Follows next links only, so a damaged prev goes unseen here. An empty ring gives an empty vector
// because its head points to itself.
std::vector<int> values(list_head *head)
{
    std::vector<int> out;
    for (list_head *n = head->next; n != head; n = n->next)
        out.push_back(list_entry(n, item, node)->v);
    return out;
}

} // namespace

TEST(list_ring, add_del_splice)
{
    list_head a, b;
    list_init(&a);
    list_init(&b);
    EXPECT_TRUE(list_empty(&a));
    EXPECT_EQ(list_check(&a, LIST_TAG), &a);

    item it[6];
    for (int i = 0; i < 6; i++) {
        it[i].v = i;
        list_add_tail(i < 3 ? &a : &b, &it[i].node, LIST_TAG);
    }
    EXPECT_EQ(values(&a), (std::vector<int>{0, 1, 2}));

    /* list_del leaves the node's own links; list_del_init empties them. */
    list_del(&it[1].node, LIST_TAG);
    EXPECT_EQ(values(&a), (std::vector<int>{0, 2}));
    EXPECT_EQ(it[1].node.next, &it[2].node);
    EXPECT_EQ(it[1].node.prev, &it[0].node);
    list_del_init(&it[2].node);
    EXPECT_EQ(it[2].node.next, &it[2].node);
    EXPECT_EQ(values(&a), (std::vector<int>{0}));

    /* Splicing onto a list head puts the nodes at its front. */
    list_splice(&a, &b);
    EXPECT_TRUE(list_empty(&b));
    EXPECT_EQ(values(&a), (std::vector<int>{3, 4, 5, 0}));
    EXPECT_EQ(list_check(&a, LIST_TAG), &a);
    EXPECT_EQ(list_check_head(&a, LIST_TAG), &a);

    /* Splicing after a node, and splicing an empty list. */
    list_add_tail(&b, &it[1].node, LIST_TAG);
    // Node 1 still had stale links from list_del, but adding it to b overwrote both. The splice
    // then places it right after node 4: 3, 4, 1, 5, 0.
    list_splice(&it[4].node, &b);
    EXPECT_EQ(values(&a), (std::vector<int>{3, 4, 1, 5, 0}));
    list_splice(&a, &b);
    EXPECT_EQ(values(&a), (std::vector<int>{3, 4, 1, 5, 0}));
    EXPECT_EQ(list_check(&a, NULL), &a);
}

TEST(list_ring, check_finds_broken_prev)
{
    list_head h;
    item it[3];
    list_init(&h);
    for (auto &i : it)
        list_add_tail(&h, &i.node, LIST_TAG);

    it[1].node.prev = &h;
    EXPECT_EQ(list_check(&h, NULL), nullptr);
    EXPECT_EQ(list_check_head(&h, NULL), nullptr);
    it[1].node.prev = &it[0].node;
    // The node was repaired first, so the head's own prev is now the single fault.
    h.prev = &it[1].node;
    EXPECT_EQ(list_check(&h, NULL), nullptr);
    h.prev = &it[2].node;
    EXPECT_EQ(list_check(&h, NULL), &h);
}

TEST(list_ringDeathTest, check_with_tag_aborts)
{
    list_head h;
    item it[3];
    list_init(&h);
    for (auto &i : it)
        list_add_tail(&h, &i.node, LIST_TAG);
    it[1].node.prev = &it[2].node;
    // The number in brackets is the position in the ring with the head as 0, so it[1] is reported
    // as 2. The abort happens in a child process, leaving this ring intact for the next case.
    EXPECT_DEATH(list_check(&h, "walker"), "walker: prev corrupt in node 0x[0-9a-f]+ \\(2\\) of 0x[0-9a-f]+");
    it[1].node.prev = &it[0].node;
    h.prev = &it[0].node;
    EXPECT_DEATH(list_check(&h, "tail"), "tail: prev corrupt in node 0x[0-9a-f]+ \\(0\\) of 0x[0-9a-f]+");
}
