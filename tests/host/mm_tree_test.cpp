// The area tree's gap summaries and the two free-range searches, checked
// against a plain model of the same area set: after every link and unlink
// each node's summary must equal the largest gap below an area of its
// subtree, and every search must answer what a scan of the gaps answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "../../mm/mmap_tree.h"
#include <tovix/errno.h>

namespace rbtree_testing {
::testing::AssertionResult check_tree(const rb_root *root, size_t max_nodes, std::vector<rb_node *> *inorder);
}

namespace {

constexpr unsigned long PG = 4096;
constexpr unsigned long TOP = 0xC0000000ul;
constexpr unsigned long NOMEM = (unsigned long)-ENOMEM;

// An address space of bare areas, linked the way mmap.cpp links them:
// list first, then the tree; unlinked tree first, then the list, then the
// successor's gap.
struct test_space {
    mm_struct mm{};
    std::vector<std::unique_ptr<vm_area_struct>> owned;

    bool add(unsigned long start, unsigned long end)
    {
        vm_area_struct *prev;
        rb_node **link, *parent;
        if (find_vma_links(&mm, start, end, &prev, &link, &parent))
            return false;
        auto v = std::make_unique<vm_area_struct>();
        v->vm_start = start;
        v->vm_end = end;
        v->vm_mm = &mm;
        // The list link __vma_link_list makes.
        v->vm_prev = prev;
        vm_area_struct *next = prev ? prev->vm_next : mm.mmap;
        if (prev)
            prev->vm_next = v.get();
        else
            mm.mmap = v.get();
        v->vm_next = next;
        if (next)
            next->vm_prev = v.get();
        __vma_link_rb(&mm, v.get(), link, parent);
        owned.push_back(std::move(v));
        return true;
    }

    void remove(vm_area_struct *v)
    {
        vma_rb_erase(v, &mm.mm_rb);
        vm_area_struct *prev = v->vm_prev, *next = v->vm_next;
        if (prev)
            prev->vm_next = next;
        else
            mm.mmap = next;
        if (next) {
            next->vm_prev = prev;
            vma_gap_update(next);
        } else {
            mm.highest_vm_end = prev ? prev->vm_end : 0;
        }
        for (auto it = owned.begin(); it != owned.end(); ++it)
            if (it->get() == v) {
                owned.erase(it);
                break;
            }
    }
};

vm_area_struct *node_vma(rb_node *rb) { return rb_entry(rb, vm_area_struct, vm_rb); }

unsigned long model_gap_below(const vm_area_struct *v)
{
    return v->vm_prev ? v->vm_start - v->vm_prev->vm_end : v->vm_start;
}

unsigned long model_subtree_gap(rb_node *rb)
{
    if (!rb)
        return 0;
    unsigned long g = model_gap_below(node_vma(rb));
    g = std::max(g, model_subtree_gap(rb->rb_left));
    return std::max(g, model_subtree_gap(rb->rb_right));
}

// Tree shape, list order = tree order, highest_vm_end and every summary.
::testing::AssertionResult check_space(test_space &s)
{
    std::vector<rb_node *> nodes;
    auto ok = rbtree_testing::check_tree(&s.mm.mm_rb, s.owned.size() + 1, &nodes);
    if (!ok)
        return ok;
    if (nodes.size() != s.owned.size())
        return ::testing::AssertionFailure() << nodes.size() << " nodes for " << s.owned.size() << " areas";
    vm_area_struct *v = s.mm.mmap, *last = nullptr;
    for (rb_node *rb : nodes) {
        if (node_vma(rb) != v)
            return ::testing::AssertionFailure() << "list and tree order differ";
        if (v->rb_subtree_gap != model_subtree_gap(rb))
            return ::testing::AssertionFailure() << "gap of [" << std::hex << v->vm_start << ", " << v->vm_end
                                                 << ") is " << v->rb_subtree_gap << ", want "
                                                 << model_subtree_gap(rb);
        last = v;
        v = v->vm_next;
    }
    unsigned long want = last ? last->vm_end : 0;
    if (s.mm.highest_vm_end != want)
        return ::testing::AssertionFailure() << "highest_vm_end " << std::hex << s.mm.highest_vm_end << " want "
                                             << want;
    return ::testing::AssertionSuccess();
}

// The free gaps of the set, below the first area, between areas and above
// the last (unbounded).
std::vector<std::pair<unsigned long, unsigned long>> model_gaps(test_space &s)
{
    std::vector<std::pair<unsigned long, unsigned long>> gaps;
    unsigned long at = 0;
    for (vm_area_struct *v = s.mm.mmap; v; v = v->vm_next) {
        gaps.push_back({at, v->vm_start});
        at = v->vm_end;
    }
    gaps.push_back({at, ~0ul});
    return gaps;
}

// A gap serves when it holds length plus the alignment slack within the
// limits: the searches promise an aligned fit for such a gap and consider
// no other (an exactly fitting aligned gap narrower than that may be
// passed over).
unsigned long model_search(test_space &s, const vm_unmapped_area_info &info)
{
    unsigned long L = info.length + info.align_mask;
    if (L < info.length || info.high_limit < L || info.low_limit > info.high_limit - L)
        return -ENOMEM;
    auto gaps = model_gaps(s);
    bool topdown = info.flags & VM_UNMAPPED_AREA_TOPDOWN;
    unsigned long best = -ENOMEM;
    for (auto [gs, ge] : gaps) {
        unsigned long lo = std::max(gs, info.low_limit), hi = std::min(ge, info.high_limit);
        if (lo > hi || hi - lo < L)
            continue;
        if (topdown) {
            unsigned long a = hi - info.length;
            a -= (a - info.align_offset) & info.align_mask;
            best = a; // later gaps are higher
        } else {
            unsigned long a = lo + ((info.align_offset - lo) & info.align_mask);
            return a;
        }
    }
    return best;
}

unsigned long search(test_space &s, const vm_unmapped_area_info &info)
{
    return (info.flags & VM_UNMAPPED_AREA_TOPDOWN) ? mm_unmapped_area_topdown(&s.mm, &info)
                                                    : mm_unmapped_area(&s.mm, &info);
}

// Random page-aligned areas: many small, some large, clustered so that
// gaps of every size occur.
void fill_random(test_space &s, std::mt19937 &rng, int count, bool check_each)
{
    std::uniform_int_distribution<unsigned long> page(1, TOP / PG - 64);
    std::uniform_int_distribution<int> shape(0, 9);
    for (int i = 0; i < count; i++) {
        unsigned long start = page(rng) * PG;
        unsigned long pages = shape(rng) < 7 ? 1 + rng() % 16 : 1 + rng() % 4096;
        unsigned long end = std::min(start + pages * PG, TOP);
        s.add(start, end); // overlaps are refused by find_vma_links
        if (check_each) {
            ASSERT_TRUE(check_space(s));
        }
    }
}

TEST(MmapTree, GapSummariesFollowLinksAndUnlinks)
{
    std::mt19937 rng(20261214);
    for (int round = 0; round < 20; round++) {
        test_space s;
        fill_random(s, rng, 150, true);
        while (!s.owned.empty()) {
            s.remove(s.owned[rng() % s.owned.size()].get());
            ASSERT_TRUE(check_space(s)) << "round " << round;
        }
        EXPECT_EQ(s.mm.mm_rb.rb_node, nullptr);
    }
}

TEST(MmapTree, FindVmaLinksRefusesEveryOverlap)
{
    test_space s;
    ASSERT_TRUE(s.add(0x10000, 0x20000));
    ASSERT_TRUE(s.add(0x30000, 0x40000));
    struct {
        unsigned long start, end;
        bool free;
    } cases[] = {
        {0x0f000, 0x10000, true},  {0x0f000, 0x11000, false}, {0x1f000, 0x21000, false},
        {0x20000, 0x30000, true},  {0x20000, 0x31000, false}, {0x00000, 0x50000, false},
        {0x40000, 0x41000, true},  {0x3f000, 0x40000, false},
    };
    for (auto &c : cases) {
        vm_area_struct *prev;
        rb_node **link, *parent;
        EXPECT_EQ(find_vma_links(&s.mm, c.start, c.end, &prev, &link, &parent) == 0, c.free)
            << std::hex << c.start << "-" << c.end;
    }
    // The predecessor of a free range is the last area below it.
    vm_area_struct *prev;
    rb_node **link, *parent;
    ASSERT_EQ(find_vma_links(&s.mm, 0x20000, 0x30000, &prev, &link, &parent), 0);
    EXPECT_EQ(prev, s.mm.mmap);
    ASSERT_EQ(find_vma_links(&s.mm, 0x1000, 0x2000, &prev, &link, &parent), 0);
    EXPECT_EQ(prev, nullptr);
}

TEST(MmapTree, SearchesMatchTheModelOnRandomSets)
{
    std::mt19937 rng(77);
    // Masks as callers pass them: page bits clear (64 KiB and 4 MiB colours).
    const unsigned long masks[] = {0, 0, 0xf000, 0x3ff000};
    int found = 0, refused = 0;
    for (int round = 0; round < 60; round++) {
        test_space s;
        fill_random(s, rng, round % 3 == 0 ? 3 : 80, false);
        ASSERT_TRUE(check_space(s));
        for (int q = 0; q < 300; q++) {
            vm_unmapped_area_info info{};
            info.flags = rng() & 1 ? VM_UNMAPPED_AREA_TOPDOWN : 0;
            int shape = rng() % 4;
            info.length = (shape == 0 ? 1 + rng() % 4 : shape == 1 ? 1 + rng() % 64 : 1 + rng() % 65536) * PG;
            unsigned long a = (rng() % (TOP / PG)) * PG, b = (rng() % (TOP / PG)) * PG;
            info.low_limit = std::min(a, b);
            info.high_limit = rng() % 4 == 0 ? TOP : std::max(a, b);
            info.align_mask = masks[rng() % 4];
            info.align_offset = info.align_mask ? (rng() % 1024) * PG : 0;
            unsigned long want = model_search(s, info);
            unsigned long got = search(s, info);
            ASSERT_EQ(got, want) << std::hex << "len " << info.length << " [" << info.low_limit << ", "
                                 << info.high_limit << ") mask " << info.align_mask << " off "
                                 << info.align_offset << (info.flags ? " top-down" : " bottom-up");
            if (got == (unsigned long)-ENOMEM)
                refused++;
            else
                found++;
        }
    }
    // Both outcomes occurred often enough to mean something.
    EXPECT_GT(found, 1000);
    EXPECT_GT(refused, 100);
}

// Hand-made sets where the answer is plain.
TEST(MmapTree, SearchCases)
{
    test_space s;
    ASSERT_TRUE(s.add(0x10000, 0x20000));
    ASSERT_TRUE(s.add(0x22000, 0x30000)); // a two-page hole at 0x20000
    ASSERT_TRUE(s.add(0x40000, 0x50000)); // sixteen pages free at 0x30000
    struct {
        unsigned long flags, length, low, high, mask, off, want;
    } cases[] = {
        // bottom-up: the lowest hole that fits
        {0, 0x1000, 0x10000, TOP, 0, 0, 0x20000},
        {0, 0x2000, 0x10000, TOP, 0, 0, 0x20000},
        {0, 0x3000, 0x10000, TOP, 0, 0, 0x30000},
        {0, 0x1000, 0x21000, TOP, 0, 0, 0x21000},   // the low limit cuts into a hole
        {0, 0x11000, 0x10000, TOP, 0, 0, 0x50000},  // above the highest area
        {0, 0x1000, 0x10000, 0x20000, 0, 0, NOMEM},
        {0, 0x1000, 0x10000, 0x22000, 0, 0, 0x20000},
        {0, 0x1000, 0x10000, TOP, 0x3000, 0x1000, 0x31000}, // aligned within the big hole
        {0, 0x2000, 0x10000, TOP, 0xf000, 0x8000, 0x58000}, // slack too big for the hole: above the last area
        // top-down: the highest hole that fits below high_limit
        {1, 0x1000, 0x10000, 0x40000, 0, 0, 0x3f000},
        {1, 0x10000, 0x10000, 0x40000, 0, 0, 0x30000}, // fits exactly
        {1, 0x2000, 0x10000, 0x30000, 0, 0, 0x20000},
        {1, 0x3000, 0x1000, 0x30000, 0, 0, 0xd000},
        {1, 0x1000, 0x10000, TOP, 0, 0, TOP - 0x1000},
        {1, 0x1000, 0x10000, 0x40000, 0x3000, 0x1000, 0x3d000},
    };
    for (auto &c : cases) {
        vm_unmapped_area_info info{c.flags, c.length, c.low, c.high, c.mask, c.off};
        EXPECT_EQ(search(s, info), c.want) << std::hex << c.flags << " " << c.length << " " << c.low << " "
                                         << c.high;
        EXPECT_EQ(search(s, info), model_search(s, info));
    }
}

} // namespace
