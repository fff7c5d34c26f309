// Trees in the 32-bit freestanding build: a few thousand nodes from static
// arrays (nothing here allocates), with the invariants walked after the
// operations.
#include <tovix/interval_tree.h>
#include <tovix/ktest.h>
#include <tovix/rbtree.h>
#include <tovix/timerqueue.h>

namespace {

constexpr int NITEMS = 3000;

struct item {
    u32 key;
    rb_node rb;
    bool in;
};

item items[NITEMS];
u32 rng_state;

u32 next_rand()
{
    // xorshift32: enough spread for shuffling keys.
    u32 x = rng_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return rng_state = x;
}

item *item_of(rb_node *n) { return rb_entry(n, item, rb); }

struct walk_state {
    u32 count;
    const item *prev;
    const char *fault;
};

// Black height of the subtree, or -1 with `fault` set.
int check_subtree(rb_node *n, rb_node *parent, walk_state &w)
{
    if (!n)
        return 0;
    if (w.count > NITEMS) {
        w.fault = "more nodes than exist";
        return -1;
    }
    bool black = n->__rb_parent_color & 1;
    if (n->__rb_parent_color & 2)
        w.fault = "bit 1 of the parent word set";
    else if (rb_parent(n) != parent)
        w.fault = "parent pointer inconsistent";
    else if (!black && parent && !(parent->__rb_parent_color & 1))
        w.fault = "red node with a red parent";
    if (w.fault)
        return -1;
    int lh = check_subtree(n->rb_left, n, w);
    if (lh < 0)
        return -1;
    item *it = item_of(n);
    if (!it->in) {
        w.fault = "node in the tree that was erased";
        return -1;
    }
    if (w.prev && w.prev->key > it->key) {
        w.fault = "keys out of order";
        return -1;
    }
    w.prev = it;
    w.count++;
    int rh = check_subtree(n->rb_right, n, w);
    if (rh < 0)
        return -1;
    if (lh != rh) {
        w.fault = "black heights differ";
        return -1;
    }
    return lh + (black ? 1 : 0);
}

// Full check of the item tree, which must hold `expect` nodes.
void check_items(ktest *t, rb_root *root, u32 expect)
{
    walk_state w = {0, nullptr, nullptr};
    if (root->rb_node && !(root->rb_node->__rb_parent_color & 1))
        w.fault = "red root";
    int height = w.fault ? -1 : check_subtree(root->rb_node, nullptr, w);
    if (height < 0) {
        ktest_fail(t, __FILE__, __LINE__, "tree broken: %s", w.fault);
        return;
    }
    KT_EXPECT_EQ(t, w.count, expect);
    u32 forward = 0, backward = 0;
    for (rb_node *n = rb_first(root); n && forward <= NITEMS; n = rb_next(n))
        forward++;
    for (rb_node *n = rb_last(root); n && backward <= NITEMS; n = rb_prev(n))
        backward++;
    KT_EXPECT_EQ(t, forward, expect);
    KT_EXPECT_EQ(t, backward, expect);
}

void insert_item(rb_root *root, item *it)
{
    rb_node **link = &root->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = it->key < item_of(parent)->key ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&it->rb, parent, link);
    rb_insert_color(&it->rb, root);
    it->in = true;
}

void erase_item(rb_root *root, item *it)
{
    rb_erase(&it->rb, root);
    it->in = false;
}

void random_insert_erase(ktest *t)
{
    rb_root root = RB_ROOT;
    u32 count = 0;
    rng_state = 0x2545f491;

    for (int i = 0; i < NITEMS; i++) {
        items[i].key = next_rand() % 5000; // some equal keys
        insert_item(&root, &items[i]);
        count++;
        if (i % 97 == 0)
            check_items(t, &root, count);
    }
    check_items(t, &root, count);

    for (int step = 0; step < 2 * NITEMS; step++) {
        item *it = &items[next_rand() % NITEMS];
        if (it->in) {
            erase_item(&root, it);
            count--;
        } else {
            it->key = next_rand();
            insert_item(&root, it);
            count++;
        }
        if (step % 61 == 0)
            check_items(t, &root, count);
    }
    check_items(t, &root, count);

    for (int i = 0; i < NITEMS; i++) {
        if (items[i].in) {
            erase_item(&root, &items[i]);
            count--;
        }
        if (i % 89 == 0)
            check_items(t, &root, count);
    }
    KT_EXPECT(t, RB_EMPTY_ROOT(&root));
    KT_EXPECT_EQ(t, count, 0);
}

int depth(rb_node *n)
{
    if (!n)
        return 0;
    int l = depth(n->rb_left), r = depth(n->rb_right);
    return 1 + (l > r ? l : r);
}

// Sorted input is the worst case for an unbalanced tree; here the height
// must stay within 2 log2(n + 1).
void sorted_input_stays_balanced(ktest *t)
{
    rb_root root = RB_ROOT;
    for (int i = 0; i < NITEMS; i++) {
        items[i].key = (u32)i;
        insert_item(&root, &items[i]);
    }
    check_items(t, &root, NITEMS);
    KT_EXPECT(t, depth(root.rb_node) <= 23);
    for (int i = 0; i < NITEMS; i += 2)
        erase_item(&root, &items[i]);
    check_items(t, &root, NITEMS / 2);
    KT_EXPECT(t, depth(root.rb_node) <= 22);

    // The post-order walk visits every node once and ends at the root.
    u32 visits = 0;
    rb_node *last = nullptr;
    for (rb_node *n = rb_first_postorder(&root); n && visits <= NITEMS; n = rb_next_postorder(n)) {
        visits++;
        last = n;
    }
    KT_EXPECT_EQ(t, visits, NITEMS / 2);
    KT_EXPECT(t, last == root.rb_node);

    for (int i = 1; i < NITEMS; i += 2)
        erase_item(&root, &items[i]);
    KT_EXPECT(t, RB_EMPTY_ROOT(&root));
}

constexpr int NINTERVALS = 512;
interval_tree_node intervals[NINTERVALS];
bool interval_in[NINTERVALS];

// Endpoints at the top of the 32-bit range, where a wider type would hide
// a wrap.
void interval_tree_top_of_range(ktest *t)
{
    rb_root root = RB_ROOT;
    rng_state = 0x9e3779b9;
    for (int i = 0; i < NINTERVALS; i++) {
        u32 start = 0xffffffffu - next_rand() % 4096;
        u32 len = next_rand() % 64;
        intervals[i].start = start;
        intervals[i].last = 0xffffffffu - start < len ? 0xffffffffu : start + len;
        interval_tree_insert(&intervals[i], &root);
        interval_in[i] = true;
    }
    for (int step = 0; step < 1500; step++) {
        int i = (int)(next_rand() % NINTERVALS);
        if (interval_in[i]) {
            interval_tree_remove(&intervals[i], &root);
            interval_in[i] = false;
        } else {
            interval_tree_insert(&intervals[i], &root);
            interval_in[i] = true;
        }
        if (step % 10)
            continue;
        u32 a = 0xffffffffu - next_rand() % 4200;
        u32 b = 0xffffffffu - a < 50 ? 0xffffffffu : a + next_rand() % 50;
        int want = 0, got = 0, stray = 0;
        u32 prev_start = 0;
        for (int j = 0; j < NINTERVALS; j++)
            if (interval_in[j] && intervals[j].start <= b && a <= intervals[j].last)
                want++;
        for (interval_tree_node *n = interval_tree_iter_first(&root, a, b); n && got <= NINTERVALS;
             n = interval_tree_iter_next(n, a, b)) {
            got++;
            if (!(n->start <= b && a <= n->last) || n->start < prev_start)
                stray++;
            prev_start = n->start;
        }
        KT_EXPECT_EQ(t, got, want);
        KT_EXPECT_EQ(t, stray, 0);
    }
    // The whole range finds everything that is in.
    int in = 0, found = 0;
    for (int j = 0; j < NINTERVALS; j++)
        in += interval_in[j];
    for (interval_tree_node *n = interval_tree_iter_first(&root, 0, 0xffffffffu); n && found <= NINTERVALS;
         n = interval_tree_iter_next(n, 0, 0xffffffffu))
        found++;
    KT_EXPECT_EQ(t, found, in);
    for (int j = 0; j < NINTERVALS; j++)
        if (interval_in[j])
            interval_tree_remove(&intervals[j], &root);
    KT_EXPECT(t, RB_EMPTY_ROOT(&root));
}

constexpr int NTIMERS = 1000;
timerqueue_node timers[NTIMERS];

// 64-bit expiries compared as signed values on a 32-bit processor.
void timerqueue_drains_in_order(ktest *t)
{
    timerqueue_head head;
    timerqueue_init_head(&head);
    rng_state = 12345;
    for (int i = 0; i < NTIMERS; i++) {
        timerqueue_init(&timers[i]);
        timers[i].expires = (ktime_t)(((u64)next_rand() << 32) | next_rand());
        timerqueue_add(&head, &timers[i]);
    }
    int drained = 0, disorder = 0;
    ktime_t prev = 0;
    while (timerqueue_node *n = timerqueue_getnext(&head)) {
        if (drained && n->expires < prev)
            disorder++;
        prev = n->expires;
        timerqueue_del(&head, n);
        if (!RB_EMPTY_NODE(&n->node))
            disorder++;
        if (++drained > NTIMERS)
            break;
    }
    KT_EXPECT_EQ(t, drained, NTIMERS);
    KT_EXPECT_EQ(t, disorder, 0);
    KT_EXPECT(t, RB_EMPTY_ROOT(&head.head));
}

} // namespace

KTEST_SUITE(rbtree, KTEST_CASE(random_insert_erase), KTEST_CASE(sorted_input_stays_balanced),
            KTEST_CASE(interval_tree_top_of_range), KTEST_CASE(timerqueue_drains_in_order));
