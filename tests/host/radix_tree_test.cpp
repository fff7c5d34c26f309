// The radix tree, checked against a std::map under random operations with
// the whole structure verified after every step: node counts, parent links,
// heights and slot numbers, tag maps summing up their subtrees, root flags,
// and the tree growing and shrinking to the height its largest index needs.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/preempt.h>
#include <tovix/radix-tree.h>
#include <tovix/slab.h>

// Deferred grace periods (tests/host/support/rcu_host.cpp).
void host_rcu_defer(bool on);
void host_rcu_run_pending();

namespace {

constexpr gfp_t kMask = GFP_KERNEL_CTX;
constexpr unsigned kTagShift = 25;

// Distinct fake items with bit 0 clear; the tree never dereferences them.
void *item(u32 index) { return (void *)(((uintptr_t)index << 2) + 4); }

u32 maxindex(unsigned height)
{
    unsigned bits = height * RADIX_TREE_MAP_SHIFT;
    return bits >= 32 ? 0xffffffffu : (1u << bits) - 1;
}

unsigned height_for(u32 index)
{
    unsigned h = 0;
    while (index > maxindex(h))
        h++;
    return h;
}

bool root_flag(const radix_tree_root *root, unsigned tag) { return root->gfp_mask & (1u << (kTagShift + tag)); }

bool node_tag(const radix_tree_node *n, unsigned tag, unsigned slot)
{
    return (n->tags[tag][slot / 32] >> (slot % 32)) & 1;
}

bool node_any_tag(const radix_tree_node *n, unsigned tag)
{
    return n->tags[tag][0] || n->tags[tag][1];
}

// What the tree should hold: index -> item, and index -> tag bits.
struct Model {
    std::map<u32, void *> items;
    std::map<u32, unsigned> tags;

    bool has_tag(u32 index, unsigned tag) const
    {
        auto it = tags.find(index);
        return it != tags.end() && (it->second >> tag) & 1;
    }
};

struct Walk {
    std::map<u32, void *> items;
    std::string why;
};

bool check_node(const radix_tree_node *n, const radix_tree_node *parent, unsigned height, unsigned slot,
                u64 base, const Model &m, Walk &w)
{
    if ((n->path & RADIX_TREE_HEIGHT_MASK) != height || (n->path >> RADIX_TREE_HEIGHT_SHIFT) != slot) {
        w.why = "path field does not match the node's place";
        return false;
    }
    if (n->parent != parent) {
        w.why = "parent link does not match the tree";
        return false;
    }
    if (n->private_list.next != &n->private_list || n->private_list.prev != &n->private_list) {
        w.why = "private_list is not an empty list";
        return false;
    }
    unsigned present = 0;
    unsigned shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
        void *s = n->slots[i];
        u64 index = base + ((u64)i << shift);
        if (!s) {
            for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
                if (node_tag(n, t, i)) {
                    w.why = "tag set on an empty slot";
                    return false;
                }
            continue;
        }
        present++;
        if (index > 0xffffffffull) {
            w.why = "slot beyond the index space";
            return false;
        }
        if ((uintptr_t)s & 1) {
            w.why = "slot carries the node mark";
            return false;
        }
        if (height == 1) {
            w.items[(u32)index] = s;
            for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
                if (node_tag(n, t, i) != m.has_tag((u32)index, t)) {
                    w.why = "leaf tag " + std::to_string(t) + " wrong at index " + std::to_string(index);
                    return false;
                }
            continue;
        }
        auto *child = static_cast<const radix_tree_node *>(s);
        for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
            if (node_tag(n, t, i) != node_any_tag(child, t)) {
                w.why = "inner tag " + std::to_string(t) + " does not sum up its child";
                return false;
            }
        if (!check_node(child, n, height - 1, i, index, m, w))
            return false;
    }
    if (n->count != present) {
        w.why = "count " + std::to_string(n->count) + " but " + std::to_string(present) + " slots in use";
        return false;
    }
    if (!present) {
        w.why = "empty node left in the tree";
        return false;
    }
    return true;
}

// `compact`: no failed allocation happened, so the tree is exactly as tall
// as its largest index needs.
::testing::AssertionResult check_tree(const radix_tree_root *root, const Model &m, bool compact = true)
{
    if ((root->gfp_mask & ((1u << kTagShift) - 1)) != kMask)
        return ::testing::AssertionFailure() << "allocation mask changed";
    if (root->gfp_mask >> (kTagShift + RADIX_TREE_MAX_TAGS))
        return ::testing::AssertionFailure() << "stray bits above the root flags";

    Walk w;
    void *top = root->rnode;
    bool flags[RADIX_TREE_MAX_TAGS] = {};
    if (!top) {
        if (root->height)
            return ::testing::AssertionFailure() << "empty tree with height " << root->height;
    } else if (!((uintptr_t)top & 1)) {
        if (root->height)
            return ::testing::AssertionFailure() << "direct item with height " << root->height;
        w.items[0] = top;
        for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
            flags[t] = m.has_tag(0, t);
    } else {
        auto *node = (const radix_tree_node *)((uintptr_t)top & ~(uintptr_t)1);
        if (!root->height)
            return ::testing::AssertionFailure() << "node root with height 0";
        if (!check_node(node, nullptr, root->height, 0, 0, m, w))
            return ::testing::AssertionFailure() << w.why;
        for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
            flags[t] = node_any_tag(node, t);
        if (compact && node->count == 1 && node->slots[0])
            return ::testing::AssertionFailure() << "top holds only slot 0: not shrunk";
    }
    for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
        if (root_flag(root, t) != flags[t])
            return ::testing::AssertionFailure() << "root flag " << t << " does not sum up the top";
    if (w.items != m.items)
        return ::testing::AssertionFailure() << "tree holds " << w.items.size() << " items, model "
                                             << m.items.size();
    if (compact) {
        unsigned want = m.items.empty() ? 0 : height_for(m.items.rbegin()->first);
        if (root->height != want)
            return ::testing::AssertionFailure() << "height " << root->height << ", needs " << want;
    }
    return ::testing::AssertionSuccess();
}

class RadixTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        radix_tree_init();
        host_fail_allocs_after(-1);
        host_printk_log().clear();
        INIT_RADIX_TREE(&root, kMask);
        preempt_at_start = preempt_count();
    }
    void TearDown() override
    {
        host_fail_allocs_after(-1);
        for (auto &[index, p] : m.items)
            EXPECT_EQ(radix_tree_delete(&root, index), p);
        EXPECT_EQ(root.rnode, nullptr);
        EXPECT_EQ(root.height, 0u);
        EXPECT_EQ(preempt_count(), preempt_at_start);
    }

    void insert(u32 index)
    {
        ASSERT_EQ(radix_tree_insert(&root, index, item(index)), 0) << index;
        m.items[index] = item(index);
    }
    void tag(u32 index, unsigned t)
    {
        ASSERT_EQ(radix_tree_tag_set(&root, index, t), item(index));
        m.tags[index] |= 1u << t;
    }
    void erase(u32 index)
    {
        ASSERT_EQ(radix_tree_delete(&root, index), item(index));
        m.items.erase(index);
        m.tags.erase(index);
    }

    radix_tree_root root;
    Model m;
    int preempt_at_start = 0;
};

TEST_F(RadixTree, IndexZeroLivesInTheRootUntilAnotherIndexArrives)
{
    insert(0);
    EXPECT_EQ(root.height, 0u);
    EXPECT_EQ(root.rnode, item(0)); // the item itself, no node
    EXPECT_TRUE(check_tree(&root, m));

    insert(64);
    EXPECT_EQ(root.height, 2u);
    radix_tree_node *leaf;
    void **slot;
    EXPECT_EQ(__radix_tree_lookup(&root, 0, &leaf, &slot), item(0));
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->path & RADIX_TREE_HEIGHT_MASK, 1u);
    EXPECT_EQ(slot, &leaf->slots[0]);
    EXPECT_TRUE(check_tree(&root, m));

    // Deleting 64 shrinks back to the item in the root.
    erase(64);
    EXPECT_EQ(root.height, 0u);
    EXPECT_EQ(root.rnode, item(0));
    EXPECT_TRUE(check_tree(&root, m));

    erase(0);
    EXPECT_EQ(root.rnode, nullptr);
    EXPECT_EQ(root.gfp_mask, kMask);
}

TEST_F(RadixTree, OccupiedIndexGivesEexistAndChangesNothing)
{
    for (u32 index : {0u, 5u, 64u, 0xffffffffu}) {
        insert(index);
        EXPECT_EQ(radix_tree_insert(&root, index, item(index + 1)), -EEXIST) << index;
        EXPECT_EQ(radix_tree_lookup(&root, index), item(index));
        EXPECT_TRUE(check_tree(&root, m));
    }
}

// One index alone: the tree is as tall as that index needs, and the
// deletion takes it back to empty.
TEST_F(RadixTree, HeightFollowsTheLargestIndex)
{
    const struct {
        u32 index;
        unsigned height;
    } cases[] = {
        {0, 0},           {1, 1},           {63, 1},          {64, 2},         {4095, 2},
        {4096, 3},        {262143, 3},      {262144, 4},      {16777215, 4},   {16777216, 5},
        {1073741823, 5},  {1073741824, 6},  {0xffffffc0u, 6}, {0xffffffffu, 6},
    };
    for (auto c : cases) {
        insert(c.index);
        EXPECT_EQ(root.height, c.height) << c.index;
        EXPECT_EQ(radix_tree_lookup(&root, c.index), item(c.index));
        EXPECT_EQ(radix_tree_lookup(&root, c.index ^ 1), nullptr);
        EXPECT_TRUE(check_tree(&root, m)) << c.index;
        erase(c.index);
        EXPECT_EQ(root.height, 0u);
        EXPECT_EQ(root.rnode, nullptr);
    }
}

TEST_F(RadixTree, TagsSumUpTheSubtreeAndClearOnlyWhenNoSiblingKeepsThem)
{
    for (u32 index : {1u, 2u, 100u, 5000u})
        insert(index);
    tag(1, 0);
    tag(2, 0);
    tag(5000, 2);
    EXPECT_TRUE(check_tree(&root, m));
    EXPECT_TRUE(radix_tree_tagged(&root, 0));
    EXPECT_FALSE(radix_tree_tagged(&root, 1));
    EXPECT_TRUE(radix_tree_tagged(&root, 2));

    // 2 still carries tag 0: the path and root keep it.
    EXPECT_EQ(radix_tree_tag_clear(&root, 1, 0), item(1));
    m.tags[1] = 0;
    EXPECT_TRUE(radix_tree_tagged(&root, 0));
    EXPECT_EQ(radix_tree_tag_get(&root, 1, 0), 0);
    EXPECT_EQ(radix_tree_tag_get(&root, 2, 0), 1);
    EXPECT_TRUE(check_tree(&root, m));

    EXPECT_EQ(radix_tree_tag_clear(&root, 2, 0), item(2));
    m.tags[2] = 0;
    EXPECT_FALSE(radix_tree_tagged(&root, 0));
    EXPECT_TRUE(check_tree(&root, m));

    // Clearing at an empty index or beyond the tree finds nothing.
    EXPECT_EQ(radix_tree_tag_clear(&root, 3, 2), nullptr);
    EXPECT_EQ(radix_tree_tag_clear(&root, 0xffffffffu, 2), nullptr);
    EXPECT_TRUE(radix_tree_tagged(&root, 2));

    // Deleting a tagged item takes its tags along.
    erase(5000);
    EXPECT_FALSE(radix_tree_tagged(&root, 2));
    EXPECT_TRUE(check_tree(&root, m));
}

TEST_F(RadixTree, DirectRootItemTagIsTheRootFlag)
{
    insert(0);
    EXPECT_EQ(radix_tree_tag_get(&root, 0, 1), 0);
    tag(0, 1);
    EXPECT_TRUE(radix_tree_tagged(&root, 1));
    EXPECT_EQ(radix_tree_tag_get(&root, 0, 1), 1);
    EXPECT_EQ(radix_tree_tag_get(&root, 1, 1), 0);
    EXPECT_EQ(radix_tree_tag_get(&root, 0, 0), 0);
    EXPECT_TRUE(check_tree(&root, m));

    // Growing keeps the tag on the item, now in a leaf.
    insert(70);
    EXPECT_EQ(radix_tree_tag_get(&root, 0, 1), 1);
    EXPECT_TRUE(check_tree(&root, m));
    erase(70);
    EXPECT_EQ(radix_tree_tag_get(&root, 0, 1), 1);
    EXPECT_TRUE(check_tree(&root, m));

    erase(0);
    EXPECT_EQ(root.gfp_mask, kMask); // every root flag gone with the item
}

TEST_F(RadixTree, DeleteItemRemovesOnlyThatItem)
{
    insert(0);
    insert(300);
    EXPECT_EQ(radix_tree_delete_item(&root, 300, item(0)), nullptr);
    EXPECT_EQ(radix_tree_delete_item(&root, 0, item(300)), nullptr);
    EXPECT_EQ(radix_tree_delete_item(&root, 301, nullptr), nullptr);
    EXPECT_TRUE(check_tree(&root, m));
    EXPECT_EQ(radix_tree_delete_item(&root, 300, item(300)), item(300));
    m.items.erase(300);
    EXPECT_TRUE(check_tree(&root, m));
}

TEST_F(RadixTree, SlotLookupAllowsReplacingInPlace)
{
    insert(0);
    insert(4097);
    for (u32 index : {0u, 4097u}) {
        void **slot = radix_tree_lookup_slot(&root, index);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(*slot, item(index));
        void *other = (void *)((uintptr_t)item(index) | 2);
        rcu_assign_pointer(*slot, other);
        m.items[index] = other;
        EXPECT_EQ(radix_tree_lookup(&root, index), other);
    }
    EXPECT_EQ(radix_tree_lookup_slot(&root, 1), nullptr);
    EXPECT_TRUE(check_tree(&root, m));
    for (auto &[index, p] : m.items)
        EXPECT_EQ(radix_tree_delete(&root, index), p);
    m.items.clear();
}

TEST_F(RadixTree, GangLookupsWalkInIndexOrderAcrossLeavesAndTheTop)
{
    std::vector<u32> indices = {0, 1, 63, 64, 200, 4096, 70000, 0x7fffffff, 0xfffffffeu, 0xffffffffu};
    for (u32 index : indices)
        insert(index);
    for (u32 index : {1u, 64u, 70000u, 0xffffffffu})
        tag(index, 2);

    void *results[16];
    EXPECT_EQ(radix_tree_gang_lookup(&root, results, 0, 0), 0u);
    ASSERT_EQ(radix_tree_gang_lookup(&root, results, 0, 16), indices.size());
    for (size_t i = 0; i < indices.size(); i++)
        EXPECT_EQ(results[i], item(indices[i]));
    ASSERT_EQ(radix_tree_gang_lookup(&root, results, 65, 3), 3u);
    EXPECT_EQ(results[0], item(200));
    EXPECT_EQ(results[2], item(70000));
    ASSERT_EQ(radix_tree_gang_lookup(&root, results, 0xffffffffu, 16), 1u);
    EXPECT_EQ(results[0], item(0xffffffffu));

    ASSERT_EQ(radix_tree_gang_lookup_tag(&root, results, 2, 16, 2), 3u);
    EXPECT_EQ(results[0], item(64));
    EXPECT_EQ(results[2], item(0xffffffffu));
    EXPECT_EQ(radix_tree_gang_lookup_tag(&root, results, 0, 16, 0), 0u);

    void **slots[16];
    u32 found[16];
    ASSERT_EQ(radix_tree_gang_lookup_slot(&root, slots, found, 4000, 16), 5u);
    EXPECT_EQ(found[0], 4096u);
    EXPECT_EQ(found[4], 0xffffffffu);
    EXPECT_EQ(*slots[1], item(70000));
    ASSERT_EQ(radix_tree_gang_lookup_tag_slot(&root, slots, 0, 2, 2), 2u);
    EXPECT_EQ(*slots[0], item(1));
    EXPECT_EQ(*slots[1], item(64));
}

// A leaf's tag map is two 32-bit words; tagged walks take one word per
// chunk and must not lose the slots of the second.
TEST_F(RadixTree, TaggedWalkCrossesTheTagWordsOfALeaf)
{
    for (u32 index = 64; index < 128; index++)
        insert(index);
    for (u32 index : {64u + 5, 64u + 31, 64u + 32, 64u + 40, 64u + 63})
        tag(index, 1);
    std::vector<u32> seen;
    radix_tree_iter iter;
    void **slot;
    radix_tree_for_each_tagged(slot, &root, &iter, 70, 1) {
        EXPECT_EQ(*slot, item(iter.index));
        seen.push_back(iter.index);
    }
    EXPECT_EQ(seen, (std::vector<u32>{95, 96, 104, 127}));
}

TEST_F(RadixTree, ContiguousWalkStopsAtTheFirstHole)
{
    for (u32 index : {10u, 11u, 12u, 14u, 0xfffffffeu, 0xffffffffu})
        insert(index);
    std::vector<u32> seen;
    radix_tree_iter iter;
    void **slot;
    radix_tree_for_each_contig(slot, &root, &iter, 10) seen.push_back(iter.index);
    EXPECT_EQ(seen, (std::vector<u32>{10, 11, 12}));

    // Up to the very last index and no further.
    seen.clear();
    radix_tree_for_each_contig(slot, &root, &iter, 0xfffffffeu) seen.push_back(iter.index);
    EXPECT_EQ(seen, (std::vector<u32>{0xfffffffeu, 0xffffffffu}));

    seen.clear();
    radix_tree_for_each_contig(slot, &root, &iter, 13) seen.push_back(iter.index);
    EXPECT_TRUE(seen.empty());
}

TEST_F(RadixTree, RangeTaggingStopsAtWrapAroundAndAtTheCount)
{
    for (u32 index : {5u, 6u, 7u, 300u, 0xfffffff0u, 0xffffffffu}) {
        insert(index);
        tag(index, 0);
    }
    // The whole space: tags everything, ends by wrapping to 0.
    u32 first = 0;
    EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, 0xffffffffu, 100, 0, 1), 6ul);
    EXPECT_EQ(first, 0u);
    for (auto &[index, p] : m.items)
        m.tags[index] |= 2;
    EXPECT_TRUE(check_tree(&root, m));

    // A batch of two, resumed where it stopped.
    first = 0;
    EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, 0xffffffffu, 2, 0, 2), 2ul);
    EXPECT_EQ(first, 7u);
    m.tags[5] |= 4;
    m.tags[6] |= 4;
    EXPECT_TRUE(check_tree(&root, m));
    EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, 299, 10, 0, 2), 1ul);
    EXPECT_GT(first, 299u);
    m.tags[7] |= 4;
    EXPECT_TRUE(check_tree(&root, m));

    // Nothing to do: an empty range, a zero count, an absent tag.
    first = 10;
    EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, 9, 10, 0, 2), 0ul);
    EXPECT_EQ(first, 10u);
    EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, 400, 0, 0, 2), 0ul);
    EXPECT_EQ(first, 10u);
    radix_tree_root other;
    INIT_RADIX_TREE(&other, kMask);
    first = 0;
    EXPECT_EQ(radix_tree_range_tag_if_tagged(&other, &first, 400, 10, 0, 2), 0ul);
    EXPECT_EQ(first, 1u); // last is clamped to the empty tree's 0
}

TEST_F(RadixTree, RangeTaggingOfTheDirectRootItemSetsTheRootFlag)
{
    insert(0);
    tag(0, 0);
    u32 first = 0;
    EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, 1000, 10, 0, 2), 1ul);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(radix_tree_tag_get(&root, 0, 2), 1);
}

TEST_F(RadixTree, LocateItemFindsTheIndexOrAllOnes)
{
    EXPECT_EQ(radix_tree_locate_item(&root, item(0)), 0xffffffffu);
    insert(0);
    EXPECT_EQ(radix_tree_locate_item(&root, item(0)), 0u);
    EXPECT_EQ(radix_tree_locate_item(&root, item(1)), 0xffffffffu);
    for (u32 index : {1u, 64u, 4096u + 7, 1u << 30, 0xffffffc1u, 0xffffffffu})
        insert(index);
    for (auto &[index, p] : m.items)
        EXPECT_EQ(radix_tree_locate_item(&root, p), index);
    EXPECT_EQ(radix_tree_locate_item(&root, item(2)), 0xffffffffu);
}

TEST_F(RadixTree, CreateBuildsThePathAndDeleteNodeTakesItBack)
{
    radix_tree_node *node;
    void **slot;
    ASSERT_EQ(__radix_tree_create(&root, 5000, &node, &slot), 0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(slot, &node->slots[5000 & RADIX_TREE_MAP_MASK]);
    EXPECT_EQ(*slot, nullptr);
    EXPECT_EQ(node->count, 0u);
    EXPECT_EQ(root.height, 3u);
    EXPECT_TRUE(__radix_tree_delete_node(&root, node));
    EXPECT_EQ(root.rnode, nullptr);
    EXPECT_EQ(root.height, 0u);

    // A node that still holds something is kept; the shrink may still run.
    insert(3);
    insert(100);
    ASSERT_NE(__radix_tree_lookup(&root, 3, &node, &slot), nullptr);
    EXPECT_FALSE(__radix_tree_delete_node(&root, node));
    EXPECT_TRUE(check_tree(&root, m));
}

// A reader that still holds the slot a shrink moved up finds the node
// mark on it and knows to look again.
TEST_F(RadixTree, ShrinkMarksTheMovedSlotForReadersStillInside)
{
    insert(0);
    insert(64);
    void **old_slot = radix_tree_lookup_slot(&root, 0);
    ASSERT_NE(old_slot, (void **)&root.rnode);

    host_rcu_defer(true);
    erase(64);
    EXPECT_EQ(root.rnode, item(0));
    EXPECT_TRUE((uintptr_t)*old_slot & RADIX_TREE_INDIRECT_PTR); // retired, not yet freed
    host_rcu_run_pending();
    host_rcu_defer(false);
    EXPECT_TRUE(check_tree(&root, m));
}

TEST_F(RadixTree, FailedInsertLeavesNoEmptyNodeBehind)
{
    // Empty tree: the first node is made, the second cannot be.
    host_fail_allocs_after(1);
    EXPECT_EQ(radix_tree_insert(&root, 5000, item(5000)), -ENOMEM);
    host_fail_allocs_after(-1);
    EXPECT_EQ(root.rnode, nullptr);
    EXPECT_EQ(root.height, 0u);

    // Growing above an existing item: the levels already added hold it.
    insert(0);
    host_fail_allocs_after(1);
    EXPECT_EQ(radix_tree_insert(&root, 300000, item(300000)), -ENOMEM);
    host_fail_allocs_after(-1);
    EXPECT_TRUE(check_tree(&root, m, false));
    EXPECT_EQ(radix_tree_lookup(&root, 0), item(0));

    // The path below an existing top, failing halfway down.
    insert(70000);
    host_fail_allocs_after(1);
    EXPECT_EQ(radix_tree_insert(&root, 200000, item(200000)), -ENOMEM);
    host_fail_allocs_after(-1);
    EXPECT_TRUE(check_tree(&root, m, false));
}

TEST_F(RadixTree, PreloadReservesNodesForAnInsertThatCannotAllocate)
{
    radix_tree_root atomic_root;
    INIT_RADIX_TREE(&atomic_root, GFP_ATOMIC_CTX);

    ASSERT_EQ(radix_tree_preload(GFP_KERNEL_CTX), 0);
    EXPECT_EQ(preempt_count(), preempt_at_start + 1);
    host_fail_allocs_after(0);
    // A full-height path from nothing: every node from the reserve.
    EXPECT_EQ(radix_tree_insert(&atomic_root, 0xffffffffu, item(1)), 0);
    EXPECT_EQ(radix_tree_insert(&atomic_root, 7, item(2)), 0);
    host_fail_allocs_after(-1);
    radix_tree_preload_end();
    EXPECT_EQ(preempt_count(), preempt_at_start);
    EXPECT_EQ(radix_tree_lookup(&atomic_root, 0xffffffffu), item(1));
    EXPECT_EQ(radix_tree_delete(&atomic_root, 0xffffffffu), item(1));
    EXPECT_EQ(radix_tree_delete(&atomic_root, 7), item(2));
    EXPECT_EQ(atomic_root.rnode, nullptr);

    // A tree that may sleep allocates for itself, not from the reserve.
    ASSERT_EQ(radix_tree_preload(GFP_KERNEL_CTX), 0);
    host_fail_allocs_after(0);
    EXPECT_EQ(radix_tree_insert(&root, 5, item(5)), -ENOMEM);
    host_fail_allocs_after(-1);
    radix_tree_preload_end();
}

// An interrupt handler has no claim on the reserve of the task it
// interrupted.
TEST_F(RadixTree, InterruptContextLeavesTheReserveAlone)
{
    radix_tree_root atomic_root;
    INIT_RADIX_TREE(&atomic_root, GFP_ATOMIC_CTX);
    ASSERT_EQ(radix_tree_preload(GFP_KERNEL_CTX), 0);
    host_fail_allocs_after(0);
    preempt_count_add((int)HARDIRQ_OFFSET);
    EXPECT_EQ(radix_tree_insert(&atomic_root, 9, item(9)), -ENOMEM);
    preempt_count_sub((int)HARDIRQ_OFFSET);
    EXPECT_EQ(radix_tree_insert(&atomic_root, 9, item(9)), 0);
    host_fail_allocs_after(-1);
    radix_tree_preload_end();
    EXPECT_EQ(radix_tree_delete(&atomic_root, 9), item(9));
}

TEST_F(RadixTree, PreloadFailureReturnsWithPreemptionEnabled)
{
    // Drain the reserve through an atomic tree, then refuse to refill it.
    radix_tree_root atomic_root;
    INIT_RADIX_TREE(&atomic_root, GFP_ATOMIC_CTX);
    ASSERT_EQ(radix_tree_preload(GFP_KERNEL_CTX), 0);
    for (u32 i = 0; i < RADIX_TREE_PRELOAD_SIZE; i++)
        EXPECT_EQ(radix_tree_insert(&atomic_root, i << 26 | 1, item(i)), 0);
    radix_tree_preload_end();

    host_fail_allocs_after(2);
    EXPECT_EQ(radix_tree_preload(GFP_KERNEL_CTX), -ENOMEM);
    EXPECT_EQ(preempt_count(), preempt_at_start);
    host_fail_allocs_after(-1);
    for (u32 i = 0; i < RADIX_TREE_PRELOAD_SIZE; i++)
        EXPECT_EQ(radix_tree_delete(&atomic_root, i << 26 | 1), item(i));
}

TEST_F(RadixTree, PreloadWithoutSleepingMaskWarnsOnce)
{
    ASSERT_EQ(radix_tree_preload(GFP_ATOMIC_CTX), 0);
    radix_tree_preload_end();
    ASSERT_EQ(radix_tree_preload(GFP_ATOMIC_CTX), 0);
    radix_tree_preload_end();
    const std::string &log = host_printk_log();
    size_t first = log.find("radix_tree_preload");
    // Once per boot: an earlier test may already have used it up.
    EXPECT_EQ(log.find("radix_tree_preload", first == std::string::npos ? 0 : first + 1), std::string::npos);

    // maybe_preload with such a mask only disables preemption.
    host_fail_allocs_after(0);
    EXPECT_EQ(radix_tree_maybe_preload(GFP_ATOMIC_CTX), 0);
    EXPECT_EQ(preempt_count(), preempt_at_start + 1);
    radix_tree_preload_end();
    host_fail_allocs_after(-1);
    EXPECT_EQ(radix_tree_maybe_preload(GFP_KERNEL_CTX), 0);
    EXPECT_EQ(preempt_count(), preempt_at_start + 1);
    radix_tree_preload_end();
}

using RadixTreeDeathTest = RadixTree;

TEST_F(RadixTreeDeathTest, MarkedItemsAndMissingTagTargetsAreFatal)
{
    EXPECT_DEATH(radix_tree_insert(&root, 3, (void *)0x1001), "");
    insert(64);
    EXPECT_DEATH(radix_tree_tag_set(&root, 65, 0), "");
    EXPECT_DEATH(radix_tree_tag_set(&root, 1u << 20, 0), "");
}

// ---- Random operations against the model.

// Indices up to `scale`, biased towards the edges of the levels, the top of
// the range and the items already there.
u32 pick_index(std::mt19937 &rng, const Model &m, u32 scale)
{
    static const u32 edges[] = {0,         1,          63,         64,         65,         4095,
                                4096,      262143,     262144,     16777215,   16777216,   1073741823,
                                1073741824, 0xffffffc0u, 0xfffffffeu, 0xffffffffu};
    auto existing = [&]() -> u32 {
        auto it = m.items.begin();
        std::advance(it, rng() % m.items.size());
        return it->first;
    };
    auto below = [&](u64 n) { return (u32)(rng() % std::min<u64>(n, (u64)scale + 1)); };
    switch (rng() % 7) {
    case 0:
        return below(200);
    case 1:
        return below(1ull << 32);
    case 2:
        return scale - below(300);
    case 3: {
        u32 e;
        do
            e = edges[rng() % (sizeof(edges) / sizeof(edges[0]))];
        while (e > scale);
        return e;
    }
    case 4:
        return m.items.empty() ? below(64) : existing();
    default:
        return m.items.empty() ? below(64) : std::min(scale, existing() + (u32)(rng() % 5) - 2);
    }
}

class RadixTreeRandom : public RadixTree, public ::testing::WithParamInterface<bool> {};

TEST_P(RadixTreeRandom, AgreesWithAMapAfterEveryStep)
{
    const bool inject = GetParam();
    std::mt19937 rng(inject ? 4242 : 1717);
    const int steps = inject ? 3200 : 6400;

    // Phases of growing and draining at each scale, so that the tree climbs
    // to every height and shrinks back down again.
    const u32 scales[] = {63, 4095, 262143, 16777215, 1073741823, 0xffffffffu, 300000};
    for (int step = 0; step < steps; step++) {
        u32 scale = scales[(step / 400) % (sizeof(scales) / sizeof(scales[0]))];
        bool draining = step % 400 >= 300;
        unsigned op = rng() % 100;
        u32 index = pick_index(rng, m, scale);
        if (draining) {
            if (op < 35)
                op += 35; // no insertions
            if (!m.items.empty() && rng() % 100 < 95) {
                auto it = m.items.begin();
                std::advance(it, rng() % m.items.size());
                index = it->first;
                op = 40; // delete
            }
        }
        bool present = m.items.count(index);
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " index " +
                     std::to_string(index));

        if (op < 35 && m.items.size() < 200) {
            bool failing = inject && rng() % 3 == 0;
            if (failing)
                host_fail_allocs_after((int)(rng() % 4));
            int err = radix_tree_insert(&root, index, item(index));
            host_fail_allocs_after(-1);
            if (present) {
                ASSERT_EQ(err, -EEXIST);
            } else if (err == -ENOMEM && failing) {
                // nothing stored
            } else {
                ASSERT_EQ(err, 0);
                m.items[index] = item(index);
            }
        } else if (op < 55) {
            ASSERT_EQ(radix_tree_delete(&root, index), present ? item(index) : nullptr);
            m.items.erase(index);
            m.tags.erase(index);
        } else if (op < 58) {
            ASSERT_EQ(radix_tree_delete_item(&root, index, item(index + 1)), nullptr);
        } else if (op < 63) {
            ASSERT_EQ(radix_tree_lookup(&root, index), present ? item(index) : nullptr);
        } else if (op < 71) {
            if (present) {
                unsigned t = rng() % RADIX_TREE_MAX_TAGS;
                ASSERT_EQ(radix_tree_tag_set(&root, index, t), item(index));
                m.tags[index] |= 1u << t;
            }
        } else if (op < 78) {
            unsigned t = rng() % RADIX_TREE_MAX_TAGS;
            ASSERT_EQ(radix_tree_tag_clear(&root, index, t), present ? item(index) : nullptr);
            if (present)
                m.tags[index] &= ~(1u << t);
        } else if (op < 82) {
            unsigned t = rng() % RADIX_TREE_MAX_TAGS;
            ASSERT_EQ(radix_tree_tag_get(&root, index, t), present && m.has_tag(index, t) ? 1 : 0);
        } else if (op < 87) {
            unsigned max = rng() % 20;
            std::vector<void *> got(max + 1);
            unsigned n = radix_tree_gang_lookup(&root, got.data(), index, max);
            std::vector<void *> want;
            for (auto it = m.items.lower_bound(index); it != m.items.end() && want.size() < max; ++it)
                want.push_back(it->second);
            got.resize(n);
            ASSERT_EQ(got, want);
        } else if (op < 91) {
            unsigned t = rng() % RADIX_TREE_MAX_TAGS;
            unsigned max = 1 + rng() % 20;
            std::vector<void *> got(max);
            std::vector<void **> slots(max);
            std::vector<void *> want;
            for (auto it = m.items.lower_bound(index); it != m.items.end() && want.size() < max; ++it)
                if (m.has_tag(it->first, t))
                    want.push_back(it->second);
            got.resize(radix_tree_gang_lookup_tag(&root, got.data(), index, max, t));
            ASSERT_EQ(got, want);
            unsigned n = radix_tree_gang_lookup_tag_slot(&root, slots.data(), index, max, t);
            ASSERT_EQ(n, want.size());
            for (unsigned i = 0; i < n; i++)
                ASSERT_EQ(*slots[i], want[i]);
        } else if (op < 93) {
            unsigned max = 1 + rng() % 20;
            std::vector<void **> slots(max);
            std::vector<u32> indices(max);
            unsigned n = radix_tree_gang_lookup_slot(&root, slots.data(), indices.data(), index, max);
            auto it = m.items.lower_bound(index);
            for (unsigned i = 0; i < n; i++, ++it) {
                ASSERT_NE(it, m.items.end());
                ASSERT_EQ(indices[i], it->first);
                ASSERT_EQ(*slots[i], it->second);
            }
            ASSERT_TRUE(n == max || it == m.items.end());
        } else if (op < 98) {
            // Tag with settag whatever carries iftag in [first, last].
            unsigned iftag = rng() % RADIX_TREE_MAX_TAGS, settag = rng() % RADIX_TREE_MAX_TAGS;
            u32 first = index, last = rng() % 2 ? 0xffffffffu : index + rng() % 100000;
            unsigned long nr = 1 + rng() % 6;
            u32 clamped = std::min(last, maxindex(root.height));
            unsigned long tagged = radix_tree_range_tag_if_tagged(&root, &first, last, nr, iftag, settag);
            unsigned long want = 0;
            u32 last_tagged = 0;
            if (index <= clamped) {
                for (auto it = m.items.lower_bound(index); it != m.items.end() && it->first <= clamped; ++it) {
                    if (want == nr)
                        break;
                    if (m.has_tag(it->first, iftag)) {
                        m.tags[it->first] |= 1u << settag;
                        last_tagged = it->first;
                        want++;
                    }
                }
                ASSERT_EQ(tagged, want);
                if (want == nr)
                    ASSERT_EQ(first, last_tagged + 1); // resumes right after it
                else
                    ASSERT_TRUE(first > clamped || first == 0) << first;
            } else {
                ASSERT_EQ(tagged, 0ul);
                ASSERT_EQ(first, index);
            }
        } else {
            if (present)
                ASSERT_EQ(radix_tree_locate_item(&root, item(index)), index);
            else
                ASSERT_EQ(radix_tree_locate_item(&root, item(index)), 0xffffffffu);
        }
        ASSERT_TRUE(check_tree(&root, m, !inject));
    }
}

INSTANTIATE_TEST_SUITE_P(Plain, RadixTreeRandom, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(FailingAllocations, RadixTreeRandom, ::testing::Values(true));

} // namespace
