// Red-black trees, the augmented form and timer queues, checked against
// standard containers with the tree's invariants verified after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/rbtree.h>
#include <tovix/rbtree_augmented.h>
#include <tovix/timerqueue.h>

namespace rbtree_testing {

namespace {

bool is_black(const rb_node *n) { return n->__rb_parent_color & 1; }

// Checks one subtree; returns its black height (NULL leaves count 0) or -1.
int check_subtree(const rb_node *n, const rb_node *parent, size_t budget, std::vector<rb_node *> &out,
                   std::string &why)
{
    if (!n)
        return 0;
    if (out.size() >= budget) {
        why = "more nodes than expected (a cycle?)";
        return -1;
    }
    if (n->__rb_parent_color & 2) {
        why = "bit 1 of a parent word is set";
        return -1;
    }
    if (rb_parent(n) != parent) {
        why = "parent pointer does not match the tree";
        return -1;
    }
    if (!is_black(n) && parent && !is_black(parent)) {
        why = "red node with a red parent";
        return -1;
    }
    int lh = check_subtree(n->rb_left, n, budget, out, why);
    if (lh < 0)
        return -1;
    out.push_back(const_cast<rb_node *>(n));
    int rh = check_subtree(n->rb_right, n, budget, out, why);
    if (rh < 0)
        return -1;
    if (lh != rh) {
        why = "black heights differ";
        return -1;
    }
    return lh + (is_black(n) ? 1 : 0);
}

} // namespace

// Verifies the red-black invariants and that the walks agree with the
// structure; fills `inorder` with the nodes in order.  Also used by the
// interval tree tests.
::testing::AssertionResult check_tree(const rb_root *root, size_t max_nodes, std::vector<rb_node *> *inorder)
{
    std::vector<rb_node *> nodes;
    std::string why;
    const rb_node *top = root->rb_node;
    if (top && !is_black(top))
        return ::testing::AssertionFailure() << "red root";
    if (check_subtree(top, nullptr, max_nodes, nodes, why) < 0)
        return ::testing::AssertionFailure() << why;

    if (rb_first(root) != (nodes.empty() ? nullptr : nodes.front()))
        return ::testing::AssertionFailure() << "rb_first is not the leftmost node";
    if (rb_last(root) != (nodes.empty() ? nullptr : nodes.back()))
        return ::testing::AssertionFailure() << "rb_last is not the rightmost node";
    for (size_t i = 0; i < nodes.size(); i++) {
        rb_node *want_next = i + 1 < nodes.size() ? nodes[i + 1] : nullptr;
        rb_node *want_prev = i > 0 ? nodes[i - 1] : nullptr;
        if (rb_next(nodes[i]) != want_next)
            return ::testing::AssertionFailure() << "rb_next wrong at position " << i;
        if (rb_prev(nodes[i]) != want_prev)
            return ::testing::AssertionFailure() << "rb_prev wrong at position " << i;
    }
    if (inorder)
        *inorder = std::move(nodes);
    return ::testing::AssertionSuccess();
}

} // namespace rbtree_testing

namespace {

using rbtree_testing::check_tree;

// The node sits after a field so that a wrong container_of shows.
struct Item {
    int key;
    rb_node rb;
    int id;
};

Item *item_of(rb_node *n) { return rb_entry(n, Item, rb); }

// Equal keys go to the right, behind the ones already there.
void insert(rb_root *root, Item *it)
{
    rb_node **link = &root->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = it->key < item_of(parent)->key ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&it->rb, parent, link);
    rb_insert_color(&it->rb, root);
}

// A multimap keeps equal keys in insertion order, as the tree must.
struct Reference {
    std::multimap<int, Item *> map;
    void add(Item *it) { map.emplace(it->key, it); }
    void remove(Item *it)
    {
        auto [b, e] = map.equal_range(it->key);
        for (auto i = b; i != e; ++i)
            if (i->second == it) {
                map.erase(i);
                return;
            }
        FAIL() << "reference lost an item";
    }
    ::testing::AssertionResult matches(const rb_root *root) const
    {
        std::vector<rb_node *> nodes;
        auto ok = check_tree(root, map.size() + 1, &nodes);
        if (!ok)
            return ok;
        if (nodes.size() != map.size())
            return ::testing::AssertionFailure() << nodes.size() << " nodes, reference has " << map.size();
        size_t i = 0;
        for (const auto &kv : map) {
            if (item_of(nodes[i]) != kv.second)
                return ::testing::AssertionFailure()
                       << "position " << i << ": key " << item_of(nodes[i])->key << " id "
                       << item_of(nodes[i])->id << ", reference key " << kv.first << " id " << kv.second->id;
            i++;
        }
        return ::testing::AssertionSuccess();
    }
};

TEST(RbTree, RandomInsertEraseMatchesReference)
{
    struct Param {
        unsigned seed;
        int key_range; // small ranges make many equal keys
        size_t pool;
        int steps;
    };
    const Param params[] = {
        {1, 1 << 30, 600, 8000},
        {2, 8, 400, 6000},
        {3, 1, 200, 3000},
        {4, 1000, 1500, 6000},
    };
    for (const Param &p : params) {
        SCOPED_TRACE("seed " + std::to_string(p.seed));
        std::mt19937 rng(p.seed);
        std::vector<Item> pool(p.pool);
        std::vector<bool> in(p.pool, false);
        for (size_t i = 0; i < p.pool; i++)
            pool[i].id = (int)i;
        rb_root root = RB_ROOT;
        Reference ref;
        for (int step = 0; step < p.steps; step++) {
            // Alternate growing and shrinking phases so that both large
            // trees and emptying trees get exercised.
            bool grow = (step / 1000) % 2 == 0;
            size_t i = rng() % p.pool;
            if (in[i] && (rng() % 100) < (grow ? 30u : 85u)) {
                rb_erase(&pool[i].rb, &root);
                ref.remove(&pool[i]);
                in[i] = false;
            } else if (!in[i]) {
                pool[i].key = (int)(rng() % (unsigned)p.key_range);
                insert(&root, &pool[i]);
                ref.add(&pool[i]);
                in[i] = true;
            } else {
                continue;
            }
            ASSERT_TRUE(ref.matches(&root)) << "after step " << step;
        }
        // Drain completely.
        for (size_t i = 0; i < p.pool; i++)
            if (in[i]) {
                rb_erase(&pool[i].rb, &root);
                ref.remove(&pool[i]);
                ASSERT_TRUE(ref.matches(&root));
            }
        EXPECT_TRUE(RB_EMPTY_ROOT(&root));
    }
}

// Sorted runs drive the same rebalancing case over and over.
TEST(RbTree, SequentialPatterns)
{
    const int n = 1000;
    enum Order { Ascending, Descending, Outside_in, Inside_out };
    auto order = [&](Order o) {
        std::vector<int> v(n);
        for (int i = 0; i < n; i++)
            v[i] = i;
        if (o == Descending)
            std::reverse(v.begin(), v.end());
        if (o == Outside_in || o == Inside_out) {
            std::vector<int> w;
            for (int lo = 0, hi = n - 1; lo <= hi; lo++, hi--) {
                w.push_back(lo);
                if (hi != lo)
                    w.push_back(hi);
            }
            if (o == Inside_out)
                std::reverse(w.begin(), w.end());
            v = w;
        }
        return v;
    };
    const Order orders[] = {Ascending, Descending, Outside_in, Inside_out};
    for (Order ins : orders)
        for (Order del : orders) {
            SCOPED_TRACE("insert order " + std::to_string(ins) + ", erase order " + std::to_string(del));
            std::vector<Item> items(n);
            rb_root root = RB_ROOT;
            Reference ref;
            for (int k : order(ins)) {
                items[k].key = k;
                items[k].id = k;
                insert(&root, &items[k]);
                ref.add(&items[k]);
                ASSERT_TRUE(ref.matches(&root));
            }
            for (int k : order(del)) {
                rb_erase(&items[k].rb, &root);
                ref.remove(&items[k]);
                ASSERT_TRUE(ref.matches(&root));
            }
            EXPECT_TRUE(RB_EMPTY_ROOT(&root));
        }
}

TEST(RbTree, SingleNode)
{
    rb_root root = RB_ROOT;
    Item it{7, {}, 0};
    EXPECT_EQ(rb_first(&root), nullptr);
    EXPECT_EQ(rb_last(&root), nullptr);

    // Linked as the root, insertion only paints it black.
    insert(&root, &it);
    EXPECT_EQ(root.rb_node, &it.rb);
    EXPECT_EQ(it.rb.__rb_parent_color, 1UL);
    EXPECT_EQ(it.rb.rb_left, nullptr);
    EXPECT_EQ(it.rb.rb_right, nullptr);
    EXPECT_EQ(rb_first(&root), &it.rb);
    EXPECT_EQ(rb_last(&root), &it.rb);
    EXPECT_EQ(rb_next(&it.rb), nullptr);
    EXPECT_EQ(rb_prev(&it.rb), nullptr);

    rb_erase(&it.rb, &root);
    EXPECT_TRUE(RB_EMPTY_ROOT(&root));
}

TEST(RbTree, WalkEndsAndClearedNodes)
{
    std::vector<Item> items(50);
    rb_root root = RB_ROOT;
    for (int i = 0; i < 50; i++) {
        items[i] = Item{i * 3, {}, i};
        insert(&root, &items[i]);
    }
    EXPECT_EQ(rb_first(&root), &items[0].rb);
    EXPECT_EQ(rb_last(&root), &items[49].rb);
    EXPECT_EQ(rb_prev(rb_first(&root)), nullptr);
    EXPECT_EQ(rb_next(rb_last(&root)), nullptr);

    // A cleared node walks nowhere, whatever its other fields hold.
    Item loose{5, {}, 99};
    RB_CLEAR_NODE(&loose.rb);
    loose.rb.rb_left = &items[3].rb;
    loose.rb.rb_right = &items[4].rb;
    EXPECT_TRUE(RB_EMPTY_NODE(&loose.rb));
    EXPECT_EQ(rb_next(&loose.rb), nullptr);
    EXPECT_EQ(rb_prev(&loose.rb), nullptr);

    // An erased node may be cleared and reported as in no tree.
    rb_erase(&items[10].rb, &root);
    EXPECT_FALSE(RB_EMPTY_NODE(&items[10].rb));
    RB_CLEAR_NODE(&items[10].rb);
    EXPECT_TRUE(RB_EMPTY_NODE(&items[10].rb));
    EXPECT_EQ(rb_next(&items[10].rb), nullptr);
    EXPECT_TRUE(check_tree(&root, 50, nullptr));
}

// Snapshot of every node's three words.
std::map<const rb_node *, rb_node> snapshot(const rb_root *root)
{
    std::map<const rb_node *, rb_node> s;
    for (rb_node *n = rb_first(root); n; n = rb_next(n))
        s[n] = *n;
    return s;
}

TEST(RbTree, ErasingRedLeafLeavesColoursAlone)
{
    std::mt19937 rng(11);
    std::vector<Item> items(400);
    rb_root root = RB_ROOT;
    for (int i = 0; i < 400; i++) {
        items[i] = Item{(int)(rng() % 100000), {}, i};
        insert(&root, &items[i]);
    }
    int red_leaves = 0;
    for (int round = 0; round < 400; round++) {
        rb_node *leaf = nullptr;
        for (rb_node *n = rb_first(&root); n; n = rb_next(n))
            if (!(n->__rb_parent_color & 1) && !n->rb_left && !n->rb_right) {
                leaf = n;
                break;
            }
        if (!leaf)
            break;
        red_leaves++;
        rb_node *parent = rb_parent(leaf);
        auto before = snapshot(&root);
        rb_erase(leaf, &root);
        auto after = snapshot(&root);
        ASSERT_EQ(after.size() + 1, before.size());
        for (auto &[n, was] : after) {
            rb_node want = before[n];
            if (n == parent) {
                if (want.rb_left == leaf)
                    want.rb_left = nullptr;
                else
                    want.rb_right = nullptr;
            }
            EXPECT_EQ(n->__rb_parent_color, want.__rb_parent_color);
            EXPECT_EQ(n->rb_left, want.rb_left);
            EXPECT_EQ(n->rb_right, want.rb_right);
        }
        ASSERT_TRUE(check_tree(&root, 400, nullptr));
    }
    EXPECT_GT(red_leaves, 10);
}

TEST(RbTree, ReplaceNode)
{
    std::mt19937 rng(5);
    const int n = 200;
    std::vector<Item> items(n);
    std::vector<Item> spares(n);
    rb_root root = RB_ROOT;
    for (int i = 0; i < n; i++) {
        items[i] = Item{(int)(rng() % 1000), {}, i};
        insert(&root, &items[i]);
    }
    // Root, a node with two children, a leaf, and a run of random ones.
    std::vector<rb_node *> victims;
    victims.push_back(root.rb_node);
    for (rb_node *v = rb_first(&root); v; v = rb_next(v))
        if (v->rb_left && v->rb_right && rb_parent(v)) {
            victims.push_back(v);
            break;
        }
    victims.push_back(rb_first(&root));
    // Nodes with a red child on either side: the child's colour must stay.
    for (int side = 0; side < 2; side++)
        for (rb_node *v = rb_first(&root); v; v = rb_next(v)) {
            rb_node *c = side ? v->rb_right : v->rb_left;
            if (c && !(c->__rb_parent_color & 1)) {
                victims.push_back(v);
                break;
            }
        }
    ASSERT_EQ(victims.size(), 5u);
    for (int i = 0; i < 40; i++)
        victims.push_back(&items[rng() % n].rb);

    int spare = 0;
    for (rb_node *victim : victims) {
        if (RB_EMPTY_NODE(victim))
            continue; // replaced already
        Item *old = item_of(victim);
        Item *repl = &spares[spare++];
        repl->key = old->key;
        repl->id = 1000 + old->id;
        std::vector<rb_node *> before;
        ASSERT_TRUE(check_tree(&root, n, &before));
        const rb_node was = *victim;
        const unsigned long left_pc = was.rb_left ? was.rb_left->__rb_parent_color : 0;
        const unsigned long right_pc = was.rb_right ? was.rb_right->__rb_parent_color : 0;

        rb_replace_node(victim, &repl->rb, &root);
        RB_CLEAR_NODE(victim);

        EXPECT_EQ(repl->rb.__rb_parent_color, was.__rb_parent_color);
        EXPECT_EQ(repl->rb.rb_left, was.rb_left);
        EXPECT_EQ(repl->rb.rb_right, was.rb_right);
        // Children now point at the replacement and keep their colours.
        if (was.rb_left) {
            EXPECT_EQ(was.rb_left->__rb_parent_color, (unsigned long)&repl->rb | (left_pc & 1));
        }
        if (was.rb_right) {
            EXPECT_EQ(was.rb_right->__rb_parent_color, (unsigned long)&repl->rb | (right_pc & 1));
        }
        std::vector<rb_node *> after;
        ASSERT_TRUE(check_tree(&root, n, &after));
        std::replace(before.begin(), before.end(), victim, &repl->rb);
        EXPECT_EQ(after, before);
    }
    EXPECT_GE(item_of(rb_first(&root))->id, 1000); // the first node was replaced
}

TEST(RbTree, PostorderVisitsChildrenFirstAndRootLast)
{
    rb_root root = RB_ROOT;
    EXPECT_EQ(rb_first_postorder(&root), nullptr);
    EXPECT_EQ(rb_next_postorder(nullptr), nullptr);

    for (int n : {1, 2, 3, 7, 500}) {
        SCOPED_TRACE(n);
        std::mt19937 rng(n);
        std::vector<Item> items(n);
        root = RB_ROOT;
        for (int i = 0; i < n; i++) {
            items[i] = Item{(int)(rng() % 1000), {}, i};
            insert(&root, &items[i]);
        }
        std::map<rb_node *, int> pos;
        int k = 0;
        for (rb_node *v = rb_first_postorder(&root); v; v = rb_next_postorder(v)) {
            ASSERT_LE(k, n);
            EXPECT_TRUE(pos.emplace(v, k++).second) << "visited twice";
        }
        EXPECT_EQ(k, n);
        EXPECT_EQ(pos[root.rb_node], n - 1);
        for (auto &[v, at] : pos) {
            if (v->rb_left) {
                EXPECT_LT(pos.at(v->rb_left), at);
            }
            if (v->rb_right) {
                EXPECT_LT(pos.at(v->rb_right), at);
            }
        }
    }
}

// The walk's purpose: free every node on the way (the sanitizer watches).
TEST(RbTree, PostorderAllowsFreeingWhileWalking)
{
    rb_root root = RB_ROOT;
    std::mt19937 rng(3);
    const int n = 300;
    for (int i = 0; i < n; i++)
        insert(&root, new Item{(int)(rng() % 50), {}, i});
    int freed = 0;
    rb_node *v = rb_first_postorder(&root);
    while (v) {
        rb_node *next = rb_next_postorder(v);
        delete item_of(v);
        freed++;
        v = next;
    }
    EXPECT_EQ(freed, n);
}

// ---------------------------------------------------------------- augmented

// Each node counts the nodes of its subtree.
struct Counted {
    int key;
    rb_node rb;
    unsigned size;
};

Counted *counted_of(rb_node *n) { return rb_entry(n, Counted, rb); }

unsigned size_of(rb_node *n) { return n ? counted_of(n)->size : 0; }

int g_bad_rotations;

struct size_traits {
    using node_type = Counted;
    static Counted *entry(rb_node *rb) { return counted_of(rb); }
    static unsigned &summary(Counted *c) { return c->size; }
    static unsigned compute(Counted *c) { return 1 + size_of(c->rb.rb_left) + size_of(c->rb.rb_right); }
};

using size_ops = rb_augment_ops<size_traits>;

// The table the C interface takes, wrapping the typed callbacks so that the
// rotation contract can be watched: `new_node` now stands above `old`.
void checked_rotate(rb_node *old, rb_node *new_node)
{
    if (new_node->rb_left != old && new_node->rb_right != old)
        g_bad_rotations++;
    size_ops::rotate(old, new_node);
}
const rb_augment_callbacks size_callbacks = {size_ops::propagate, size_ops::copy, checked_rotate};

void counted_insert(rb_root *root, Counted *c)
{
    rb_node **link = &root->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        counted_of(parent)->size++;
        link = c->key < counted_of(parent)->key ? &parent->rb_left : &parent->rb_right;
    }
    c->size = 1;
    rb_link_node(&c->rb, parent, link);
    rb_insert_augmented(&c->rb, root, &size_callbacks);
}

::testing::AssertionResult sizes_correct(rb_node *n)
{
    if (!n)
        return ::testing::AssertionSuccess();
    auto l = sizes_correct(n->rb_left);
    if (!l)
        return l;
    auto r = sizes_correct(n->rb_right);
    if (!r)
        return r;
    if (counted_of(n)->size != size_traits::compute(counted_of(n)))
        return ::testing::AssertionFailure() << "size of key " << counted_of(n)->key << " is "
                                             << counted_of(n)->size << ", subtree holds "
                                             << size_traits::compute(counted_of(n));
    return ::testing::AssertionSuccess();
}

TEST(RbTreeAugmented, SubtreeSizesSurviveRandomOperations)
{
    for (unsigned seed : {21u, 22u}) {
        std::mt19937 rng(seed);
        const size_t n = 700;
        std::vector<Counted> pool(n);
        std::vector<bool> in(n, false);
        std::multiset<int> ref;
        rb_root root = RB_ROOT;
        g_bad_rotations = 0;
        for (int step = 0; step < 8000; step++) {
            size_t i = rng() % n;
            bool erase_bias = (step / 1500) % 2;
            if (in[i] && rng() % 100 < (erase_bias ? 80u : 30u)) {
                // Both forms of the erase: the C table and the inlined ops.
                if (step % 2)
                    rb_erase_augmented(&pool[i].rb, &root, &size_callbacks);
                else
                    rb_erase_augmented(&pool[i].rb, &root, size_ops{});
                ref.erase(ref.find(pool[i].key));
                in[i] = false;
            } else if (!in[i]) {
                pool[i].key = (int)(rng() % 500);
                counted_insert(&root, &pool[i]);
                ref.insert(pool[i].key);
                in[i] = true;
            } else {
                continue;
            }
            std::vector<rb_node *> nodes;
            ASSERT_TRUE(check_tree(&root, n, &nodes)) << "step " << step;
            ASSERT_TRUE(sizes_correct(root.rb_node)) << "step " << step;
            ASSERT_EQ(size_of(root.rb_node), ref.size());
            std::vector<int> keys;
            for (rb_node *v : nodes)
                keys.push_back(counted_of(v)->key);
            ASSERT_TRUE(std::equal(keys.begin(), keys.end(), ref.begin(), ref.end())) << "step " << step;
        }
        EXPECT_EQ(g_bad_rotations, 0);
    }
}

// Erase rebalancing called on its own, with rotations reported.
TEST(RbTreeAugmented, EraseColorReportsEveryRotation)
{
    const int n = 256;
    std::vector<Counted> pool(n);
    rb_root root = RB_ROOT;
    for (int i = 0; i < n; i++) {
        pool[i].key = i;
        counted_insert(&root, &pool[i]);
    }
    g_bad_rotations = 0;
    // Erasing ascending keeps taking black leaves from the left edge, which
    // needs the rotating cases of the erase rebalancing.
    for (int i = 0; i < n; i++) {
        rb_node *rebalance = __rb_erase_augmented(&pool[i].rb, &root, size_callbacks);
        if (rebalance)
            __rb_erase_color(rebalance, &root, checked_rotate);
        ASSERT_TRUE(check_tree(&root, n, nullptr));
        ASSERT_TRUE(sizes_correct(root.rb_node));
    }
    EXPECT_EQ(g_bad_rotations, 0);
}

// ---------------------------------------------------------------- timer queue

struct Timer {
    timerqueue_node node;
    int id;
};

Timer *timer_of(timerqueue_node *n) { return container_of(n, Timer, node); }

std::vector<int> queue_ids(timerqueue_head *head)
{
    std::vector<int> ids;
    for (timerqueue_node *n = timerqueue_getnext(head); n; n = timerqueue_iterate_next(n))
        ids.push_back(timer_of(n)->id);
    return ids;
}

TEST(TimerQueue, OrderAndEarliest)
{
    timerqueue_head head;
    timerqueue_init_head(&head);
    EXPECT_EQ(timerqueue_getnext(&head), nullptr);
    EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);

    // Signed comparison: negative times come first.
    const ktime_t times[] = {5, INT64_MAX, -1, 0, INT64_MIN, 1000000000LL, -5, 5};
    const int want[] = {4, 6, 2, 3, 0, 7, 5, 1};
    std::vector<Timer> t(8);
    for (int i = 0; i < 8; i++) {
        t[i].id = i;
        t[i].node.expires = times[i];
        timerqueue_init(&t[i].node);
        timerqueue_add(&head, &t[i].node);
        EXPECT_EQ(timerqueue_getnext(&head), rb_entry(rb_first(&head.head), timerqueue_node, node));
    }
    EXPECT_EQ(queue_ids(&head), std::vector<int>(std::begin(want), std::end(want)));
    EXPECT_EQ(timerqueue_getnext(&head), &t[4].node);

    // Deleting the earliest moves `next` to the following one.
    timerqueue_del(&head, &t[4].node);
    EXPECT_EQ(timerqueue_getnext(&head), &t[6].node);
    EXPECT_TRUE(RB_EMPTY_NODE(&t[4].node.node));
    // Deleting another leaves it.
    timerqueue_del(&head, &t[1].node);
    EXPECT_EQ(timerqueue_getnext(&head), &t[6].node);
    // A deleted node can go straight back in.
    t[4].node.expires = 7;
    timerqueue_add(&head, &t[4].node);
    EXPECT_EQ(queue_ids(&head), (std::vector<int>{6, 2, 3, 0, 7, 4, 5}));

    for (int id : {6, 2, 3, 0, 7, 4, 5})
        timerqueue_del(&head, &t[id].node);
    EXPECT_EQ(timerqueue_getnext(&head), nullptr);
    EXPECT_TRUE(RB_EMPTY_ROOT(&head.head));
}

TEST(TimerQueue, EqualExpiriesKeepInsertionOrder)
{
    timerqueue_head head;
    timerqueue_init_head(&head);
    std::vector<Timer> t(20);
    for (int i = 0; i < 20; i++) {
        t[i].id = i;
        t[i].node.expires = i % 2 ? 100 : 50; // evens at 50, odds at 100
        timerqueue_init(&t[i].node);
        timerqueue_add(&head, &t[i].node);
        EXPECT_EQ(timerqueue_getnext(&head), &t[0].node);
    }
    std::vector<int> want;
    for (int i = 0; i < 20; i += 2)
        want.push_back(i);
    for (int i = 1; i < 20; i += 2)
        want.push_back(i);
    EXPECT_EQ(queue_ids(&head), want);
    timerqueue_del(&head, &t[0].node);
    EXPECT_EQ(timerqueue_getnext(&head), &t[2].node);
}

TEST(TimerQueue, RandomOperationsMatchReference)
{
    std::mt19937 rng(77);
    const int n = 500;
    std::vector<Timer> t(n);
    std::vector<bool> in(n, false);
    // (expiry, insertion sequence) is the order the queue must keep.
    std::set<std::pair<ktime_t, long>> ref;
    std::vector<long> seq(n);
    long counter = 0;
    timerqueue_head head;
    timerqueue_init_head(&head);
    for (int i = 0; i < n; i++) {
        t[i].id = i;
        timerqueue_init(&t[i].node);
    }
    for (int step = 0; step < 6000; step++) {
        int i = (int)(rng() % n);
        if (in[i]) {
            timerqueue_del(&head, &t[i].node);
            ref.erase({t[i].node.expires, seq[i]});
            in[i] = false;
            ASSERT_TRUE(RB_EMPTY_NODE(&t[i].node.node));
        } else {
            t[i].node.expires = (ktime_t)(rng() % 200) - 100;
            seq[i] = counter++;
            timerqueue_add(&head, &t[i].node);
            ref.insert({t[i].node.expires, seq[i]});
            in[i] = true;
        }
        ASSERT_TRUE(check_tree(&head.head, n, nullptr));
        if (ref.empty()) {
            ASSERT_EQ(timerqueue_getnext(&head), nullptr);
            continue;
        }
        ASSERT_EQ(timerqueue_getnext(&head), rb_entry(rb_first(&head.head), timerqueue_node, node));
        std::vector<std::pair<ktime_t, long>> got;
        for (timerqueue_node *q = timerqueue_getnext(&head); q; q = timerqueue_iterate_next(q))
            got.push_back({q->expires, seq[timer_of(q)->id]});
        ASSERT_TRUE(std::equal(got.begin(), got.end(), ref.begin(), ref.end())) << "step " << step;
    }
}

// Misuse is reported once and never stops the system; deleting a node that
// is in no queue leaves the queue alone.
TEST(TimerQueue, MisuseWarnsOnce)
{
    timerqueue_head head;
    timerqueue_init_head(&head);
    Timer a{}, b{}, c{};
    a.node.expires = 10;
    timerqueue_init(&a.node);
    timerqueue_add(&head, &a.node);

    host_printk_log().clear();
    timerqueue_init(&b.node);
    timerqueue_del(&head, &b.node);
    timerqueue_del(&head, &b.node);
    EXPECT_EQ(timerqueue_getnext(&head), &a.node);
    EXPECT_TRUE(check_tree(&head.head, 1, nullptr));
    const std::string &log = host_printk_log();
    size_t first = log.find("timerqueue_del of a node that is not queued");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("timerqueue_del", first + 1), std::string::npos) << "warned twice: " << log;
    EXPECT_NE(log.find("[ cut here ]"), std::string::npos) << "a warning with its stack dump: " << log;
    EXPECT_EQ(log.find("[ cut here ]"), log.rfind("[ cut here ]")) << "warned twice: " << log;

    // A node never cleared (c: zeroed memory) is taken all the same.
    host_printk_log().clear();
    b.node.expires = 5;
    c.node.expires = 20;
    timerqueue_add(&head, &b.node);
    timerqueue_add(&head, &c.node);
    first = log.find("timerqueue_add of a node that is not cleared");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("timerqueue_add", first + 1), std::string::npos) << "warned twice: " << log;
    EXPECT_NE(log.find("[ cut here ]"), std::string::npos) << "a warning with its stack dump: " << log;
    EXPECT_EQ(log.find("[ cut here ]"), log.rfind("[ cut here ]")) << "warned twice: " << log;
    EXPECT_EQ(queue_ids(&head).size(), 3u);
    EXPECT_EQ(timerqueue_getnext(&head), &b.node);
    EXPECT_TRUE(check_tree(&head.head, 3, nullptr));
}

} // namespace
