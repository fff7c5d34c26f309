// Interval trees: structure and summaries checked after every step, every
// query compared with a scan of all intervals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

// Defined before the kernel headers, which rename `sort` for the host build.
template <typename T>
void sort_vector(std::vector<T> &v)
{
    std::sort(v.begin(), v.end());
}

#include <tovix/interval_tree.h>

namespace rbtree_testing {
// In rbtree_test.cpp: red-black invariants and walk consistency.
::testing::AssertionResult check_tree(const rb_root *root, size_t max_nodes, std::vector<rb_node *> *inorder);
}

namespace {

using rbtree_testing::check_tree;

interval_tree_node *itn(rb_node *rb) { return rb_entry(rb, interval_tree_node, rb); }

bool overlaps(const interval_tree_node *n, u32 a, u32 b) { return n->start <= b && a <= n->last; }

// Structure, ordering by start and every __subtree_last.
::testing::AssertionResult check_itree(rb_root *root, size_t max_nodes, std::vector<interval_tree_node *> *inorder)
{
    std::vector<rb_node *> nodes;
    auto ok = check_tree(root, max_nodes, &nodes);
    if (!ok)
        return ok;
    inorder->clear();
    for (size_t i = 0; i < nodes.size(); i++) {
        interval_tree_node *n = itn(nodes[i]);
        if (i && itn(nodes[i - 1])->start > n->start)
            return ::testing::AssertionFailure() << "starts out of order at position " << i;
        u32 want = n->last;
        if (n->rb.rb_left)
            want = std::max(want, itn(n->rb.rb_left)->__subtree_last);
        if (n->rb.rb_right)
            want = std::max(want, itn(n->rb.rb_right)->__subtree_last);
        if (n->__subtree_last != want)
            return ::testing::AssertionFailure() << "[" << n->start << ", " << n->last << "] has __subtree_last "
                                                 << n->__subtree_last << ", want " << want;
        inorder->push_back(n);
    }
    return ::testing::AssertionSuccess();
}

std::vector<interval_tree_node *> query(rb_root *root, u32 a, u32 b)
{
    std::vector<interval_tree_node *> got;
    for (interval_tree_node *n = interval_tree_iter_first(root, a, b); n; n = interval_tree_iter_next(n, a, b)) {
        got.push_back(n);
        if (got.size() > 100000)
            break;
    }
    return got;
}

// The query must return exactly the overlapping nodes, in tree order.
::testing::AssertionResult query_matches(rb_root *root, const std::vector<interval_tree_node *> &inorder,
                                         const std::vector<interval_tree_node *> &members, u32 a, u32 b)
{
    std::vector<interval_tree_node *> want;
    for (interval_tree_node *n : inorder)
        if (overlaps(n, a, b))
            want.push_back(n);
    std::vector<interval_tree_node *> got = query(root, a, b);
    if (got != want)
        return ::testing::AssertionFailure() << "query [" << a << ", " << b << "]: " << got.size()
                                             << " nodes, want " << want.size();
    // Independently of the tree walk: the same set as a scan of the members.
    std::vector<interval_tree_node *> brute;
    for (interval_tree_node *n : members)
        if (overlaps(n, a, b))
            brute.push_back(n);
    sort_vector(got);
    sort_vector(brute);
    if (got != brute)
        return ::testing::AssertionFailure() << "query [" << a << ", " << b << "] differs from a scan";
    return ::testing::AssertionSuccess();
}

struct Shape {
    const char *name;
    u32 base;      // where intervals begin
    u32 spread;    // starts fall in [base, base + spread)
    u32 max_len;   // lengths (last - start) up to this
};

TEST(IntervalTree, RandomOperationsMatchScan)
{
    const Shape shapes[] = {
        {"dense", 0, 100, 20},
        {"sparse", 0, 1000000, 5000},
        {"points", 0, 64, 0},
        {"top of the range", 0xffffff00u, 0xff, 0xffffffff},
        {"wide", 0, 0xffffffff, 0xffffffff},
    };
    for (const Shape &sh : shapes) {
        SCOPED_TRACE(sh.name);
        std::mt19937 rng(1234);
        auto pick = [&](u32 lo, u32 span) { return span ? lo + (u32)(rng() % ((uint64_t)span + 1)) : lo; };
        auto clamp_last = [](u32 start, u32 len) {
            return (uint64_t)start + len > 0xffffffffull ? 0xffffffffu : start + len;
        };
        const size_t n = 400;
        std::vector<interval_tree_node> pool(n);
        std::vector<bool> in(n, false);
        rb_root root = RB_ROOT;
        std::vector<interval_tree_node *> inorder;
        for (int step = 0; step < 5000; step++) {
            size_t i = rng() % n;
            bool shrink = (step / 1000) % 2;
            if (in[i] && rng() % 100 < (shrink ? 75u : 30u)) {
                interval_tree_remove(&pool[i], &root);
                in[i] = false;
            } else if (!in[i]) {
                pool[i].start = pick(sh.base, sh.spread - 1);
                pool[i].last = clamp_last(pool[i].start, pick(0, sh.max_len));
                interval_tree_insert(&pool[i], &root);
                in[i] = true;
            } else {
                continue;
            }
            ASSERT_TRUE(check_itree(&root, n, &inorder)) << "step " << step;
            std::vector<interval_tree_node *> members;
            for (size_t j = 0; j < n; j++)
                if (in[j])
                    members.push_back(&pool[j]);
            ASSERT_EQ(inorder.size(), members.size());
            for (int q = 0; q < 3; q++) {
                u32 a = pick(sh.base, sh.spread - 1);
                u32 b = clamp_last(a, pick(0, sh.max_len));
                ASSERT_TRUE(query_matches(&root, inorder, members, a, b)) << "step " << step;
            }
            // Queries built from a member's own ends touch it exactly.
            if (!members.empty()) {
                interval_tree_node *m = members[rng() % members.size()];
                ASSERT_TRUE(query_matches(&root, inorder, members, m->last, m->last));
                ASSERT_TRUE(query_matches(&root, inorder, members, m->start, m->start));
                if (m->start > 0) {
                    ASSERT_TRUE(query_matches(&root, inorder, members, m->start - 1, m->start - 1));
                }
                if (m->last < 0xffffffffu) {
                    ASSERT_TRUE(query_matches(&root, inorder, members, m->last + 1, m->last + 1));
                }
            }
        }
    }
}

TEST(IntervalTree, ClosedBounds)
{
    rb_root root = RB_ROOT;
    EXPECT_EQ(interval_tree_iter_first(&root, 0, 0xffffffffu), nullptr);

    interval_tree_node mid{{}, 10, 20, 0};
    interval_tree_node low{{}, 0, 0, 0};
    interval_tree_node high{{}, 0xfffffff0u, 0xffffffffu, 0};
    interval_tree_insert(&mid, &root);
    interval_tree_insert(&low, &root);
    interval_tree_insert(&high, &root);

    struct Case {
        u32 a, b;
        std::vector<interval_tree_node *> want;
    };
    const Case cases[] = {
        {20, 30, {&mid}},           // touches the end
        {0, 10, {&low, &mid}},      // touches the start
        {21, 30, {}},
        {1, 9, {}},
        {15, 15, {&mid}},
        {12, 18, {&mid}},           // inside
        {5, 25, {&mid}},            // around
        {0, 0, {&low}},
        {0xffffffffu, 0xffffffffu, {&high}},
        {0xffffffefu, 0xffffffefu, {}},
        {0, 0xffffffffu, {&low, &mid, &high}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(query(&root, c.a, c.b), c.want) << "[" << c.a << ", " << c.b << "]";

    // A query that starts past every interval's end is refused at the root.
    interval_tree_remove(&high, &root);
    EXPECT_EQ(interval_tree_iter_first(&root, 21, 0xffffffffu), nullptr);
    interval_tree_remove(&mid, &root);
    interval_tree_remove(&low, &root);
    EXPECT_TRUE(RB_EMPTY_ROOT(&root));
}

// A long interval early in the order must be found from queries that only
// later, shorter nodes near the query also match; equal intervals all come
// back.
TEST(IntervalTree, NestedAndDuplicateIntervals)
{
    rb_root root = RB_ROOT;
    std::vector<interval_tree_node> points(200), same(10);
    interval_tree_node cover{{}, 0, 1000, 0};
    interval_tree_insert(&cover, &root);
    for (u32 i = 0; i < points.size(); i++) {
        points[i].start = points[i].last = i * 5;
        interval_tree_insert(&points[i], &root);
    }
    for (auto &s : same) {
        s.start = 300;
        s.last = 400;
        interval_tree_insert(&s, &root);
    }
    std::vector<interval_tree_node *> inorder;
    ASSERT_TRUE(check_itree(&root, 211, &inorder));

    auto got = query(&root, 500, 500);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], &cover);
    EXPECT_EQ(got[1], &points[100]);

    got = query(&root, 351, 352);
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(got[0], &cover);
    std::set<interval_tree_node *> dup(got.begin() + 1, got.end());
    EXPECT_EQ(dup.size(), 10u);
    for (auto &s : same)
        EXPECT_TRUE(dup.count(&s));

    // Past the covering interval only the far points remain.
    got = query(&root, 1001, 0xffffffffu);
    ASSERT_EQ(got.size(), 0u); // points end at 995
    got = query(&root, 990, 0xffffffffu);
    EXPECT_EQ(got, (std::vector<interval_tree_node *>{&cover, &points[198], &points[199]}));
}

} // namespace
