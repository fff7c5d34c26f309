// The per-file interval tree of areas: every stabbing query matches a scan
// of all areas, in start order, after random inserts (plain, and fork's
// insert_after, which must place the copy right after its original) and
// removals; every node's summary is the largest last offset below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <tovix/mm.h>

namespace rbtree_testing {
::testing::AssertionResult check_tree(const rb_root *root, size_t max_nodes, std::vector<rb_node *> *inorder);
}

namespace {

vm_area_struct *node_vma(rb_node *rb) { return rb_entry(rb, vm_area_struct, shared.linear.rb); }
unsigned long first_of(const vm_area_struct *v) { return v->vm_pgoff; }
unsigned long last_of(const vm_area_struct *v) { return v->vm_pgoff + vma_pages(v) - 1; }

unsigned long subtree_last(rb_node *rb)
{
    if (!rb)
        return 0;
    return std::max({last_of(node_vma(rb)), subtree_last(rb->rb_left), subtree_last(rb->rb_right)});
}

struct file_index {
    rb_root root = RB_ROOT;
    std::vector<std::unique_ptr<vm_area_struct>> areas;

    vm_area_struct *make(unsigned long pgoff, unsigned long pages)
    {
        auto v = std::make_unique<vm_area_struct>();
        v->vm_start = 0x10000000;
        v->vm_end = v->vm_start + pages * PAGE_SIZE;
        v->vm_pgoff = pgoff;
        areas.push_back(std::move(v));
        return areas.back().get();
    }

    ::testing::AssertionResult check(std::vector<vm_area_struct *> *order)
    {
        std::vector<rb_node *> nodes;
        auto ok = rbtree_testing::check_tree(&root, areas.size() + 1, &nodes);
        if (!ok)
            return ok;
        if (nodes.size() != areas.size())
            return ::testing::AssertionFailure() << nodes.size() << " nodes, " << areas.size() << " areas";
        for (size_t i = 0; i < nodes.size(); i++) {
            vm_area_struct *v = node_vma(nodes[i]);
            if (v->shared.linear.rb_subtree_last != subtree_last(nodes[i]))
                return ::testing::AssertionFailure() << "summary of node " << i;
            if (i && first_of(node_vma(nodes[i - 1])) > first_of(v))
                return ::testing::AssertionFailure() << "start order broken at node " << i;
            order->push_back(v);
        }
        return ::testing::AssertionSuccess();
    }
};

TEST(MmapIntervalTree, QueriesMatchAScanAndForkCopiesFollowTheirOriginal)
{
    std::mt19937 rng(16);
    for (int round = 0; round < 30; round++) {
        file_index ix;
        for (int i = 0; i < 120; i++) {
            vm_area_struct *v;
            if (!ix.areas.empty() && rng() % 3 == 0) {
                // A fork copy: same range, right after its original.
                vm_area_struct *orig = ix.areas[rng() % ix.areas.size()].get();
                v = ix.make(orig->vm_pgoff, vma_pages(orig));
                vma_interval_tree_insert_after(v, orig, &ix.root);
                std::vector<vm_area_struct *> order;
                ASSERT_TRUE(ix.check(&order));
                auto it = std::find(order.begin(), order.end(), orig);
                ASSERT_NE(it + 1, order.end());
                EXPECT_EQ(*(it + 1), v) << "round " << round << " insert " << i;
            } else {
                v = ix.make(rng() % 512, 1 + rng() % 32);
                vma_interval_tree_insert(v, &ix.root);
            }
            if (rng() % 5 == 0) {
                size_t k = rng() % ix.areas.size();
                vma_interval_tree_remove(ix.areas[k].get(), &ix.root);
                ix.areas.erase(ix.areas.begin() + k);
            }
        }
        std::vector<vm_area_struct *> order;
        ASSERT_TRUE(ix.check(&order));

        for (int q = 0; q < 200; q++) {
            unsigned long a = rng() % 560, b = a + rng() % 40;
            std::vector<vm_area_struct *> want, got;
            for (vm_area_struct *v : order) // in-order = start order, ties as placed
                if (first_of(v) <= b && a <= last_of(v))
                    want.push_back(v);
            for (vm_area_struct *v = vma_interval_tree_iter_first(&ix.root, a, b); v;
                 v = vma_interval_tree_iter_next(v, a, b))
                got.push_back(v);
            ASSERT_EQ(got, want) << "query [" << a << ", " << b << "]";
        }
    }
}

} // namespace
