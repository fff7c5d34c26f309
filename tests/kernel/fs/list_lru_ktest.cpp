// Item LRU lists: add and delete report whether they changed anything and
// keep the count and the active-node mask exact; a walk obeys each status
// its callback answers and spends one unit of its budget per visit, a
// retried visit too.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/list.h>
#include <tovix/list_lru.h>
#include <tovix/spinlock.h>

namespace {

struct item {
    struct list_head lru;
    int id;
    enum lru_status answer; // what the walk's callback says for it
    int visits;
    bool retried; // a retry answer turns into `after_retry` next time
    enum lru_status after_retry;
};

bool node0_active(struct list_lru *lru) { return test_bit(0, lru->active_nodes.bits); }

// The ids on the list, head first, as a decimal number (ids are 1..9).
long order(struct list_lru *lru)
{
    long v = 0;
    struct list_head *p;
    spin_lock(&lru->node[0].lock);
    list_for_each(p, &lru->node[0].list) v = v * 10 + list_entry(p, struct item, lru)->id;
    spin_unlock(&lru->node[0].lock);
    return v;
}

enum lru_status isolate(struct list_head *entry, spinlock_t *lock, void *arg)
{
    struct item *it = list_entry(entry, struct item, lru);
    struct list_head *dispose = static_cast<struct list_head *>(arg);
    it->visits++;
    enum lru_status s = it->answer;
    if (s == LRU_RETRY || s == LRU_REMOVED_RETRY) {
        // A callback that drops the lock says so with a retry status.
        spin_unlock(lock);
        spin_lock(lock);
        it->answer = it->after_retry;
    }
    if (s == LRU_REMOVED || s == LRU_REMOVED_RETRY)
        list_move_tail(entry, dispose);
    return s;
}

void init_items(struct item *items, int n)
{
    for (int i = 0; i < n; i++) {
        INIT_LIST_HEAD(&items[i].lru);
        items[i].id = i + 1;
        items[i].answer = LRU_SKIP;
        items[i].visits = 0;
        items[i].after_retry = LRU_SKIP;
    }
}

void add_and_delete_are_exact(ktest *t)
{
    struct list_lru lru;
    KT_EXPECT_EQ(t, list_lru_init(&lru), 0);
    struct item items[2];
    init_items(items, 2);

    KT_EXPECT_EQ(t, list_lru_count(&lru), 0);
    KT_EXPECT(t, !node0_active(&lru));
    KT_EXPECT(t, list_lru_add(&lru, &items[0].lru));
    KT_EXPECT(t, node0_active(&lru));
    // Already listed: no change.
    KT_EXPECT(t, !list_lru_add(&lru, &items[0].lru));
    KT_EXPECT_EQ(t, list_lru_count_node(&lru, 0), 1);
    KT_EXPECT(t, list_lru_add(&lru, &items[1].lru));
    KT_EXPECT_EQ(t, order(&lru), 12); // added at the tail

    KT_EXPECT(t, list_lru_del(&lru, &items[0].lru));
    KT_EXPECT(t, list_empty(&items[0].lru)); // re-initialised: may be added again
    KT_EXPECT(t, !list_lru_del(&lru, &items[0].lru));
    KT_EXPECT_EQ(t, list_lru_count(&lru), 1);
    KT_EXPECT(t, node0_active(&lru));
    KT_EXPECT(t, list_lru_del(&lru, &items[1].lru));
    KT_EXPECT_EQ(t, list_lru_count(&lru), 0);
    KT_EXPECT(t, !node0_active(&lru));
    list_lru_destroy(&lru);
}

struct walk_case {
    const char *what;
    enum lru_status answers[4]; // for items 1..4
    enum lru_status after_retry[4];
    unsigned long budget;
    unsigned long removed;      // what the walk returns
    unsigned long budget_left;
    long order_after;           // ids left on the list, head first
    int visits[4];
};

const walk_case walk_cases[] = {
    {"nothing to walk with a zero budget",
     {LRU_REMOVED, LRU_REMOVED, LRU_REMOVED, LRU_REMOVED}, {}, 0, 0, 0, 1234, {0, 0, 0, 0}},
    {"removals counted, skips stay",
     {LRU_REMOVED, LRU_SKIP, LRU_REMOVED, LRU_SKIP}, {}, 10, 2, 6, 24, {1, 1, 1, 1}},
    {"rotation moves to the tail",
     {LRU_ROTATE, LRU_SKIP, LRU_SKIP, LRU_SKIP}, {}, 4, 0, 0, 2341, {1, 1, 1, 1}},
    {"budget ends the walk",
     {LRU_REMOVED, LRU_REMOVED, LRU_REMOVED, LRU_REMOVED}, {}, 3, 3, 0, 4, {1, 1, 1, 0}},
    // A retry restarts at the head; the revisit costs budget too.
    {"retry restarts from the head",
     {LRU_SKIP, LRU_RETRY, LRU_SKIP, LRU_SKIP}, {LRU_SKIP, LRU_SKIP, LRU_SKIP, LRU_SKIP}, 5, 0, 0, 1234,
     {2, 2, 1, 0}},
    {"removed with retry counts and restarts",
     {LRU_SKIP, LRU_REMOVED_RETRY, LRU_REMOVED, LRU_SKIP}, {}, 10, 2, 5, 14, {2, 1, 1, 1}},
};

void walk_follows_the_answers(ktest *t)
{
    for (const walk_case &c : walk_cases) {
        struct list_lru lru;
        if (list_lru_init(&lru)) {
            ktest_fail(t, __FILE__, __LINE__, "no memory");
            return;
        }
        struct item items[4];
        init_items(items, 4);
        for (int i = 0; i < 4; i++) {
            items[i].answer = c.answers[i];
            items[i].after_retry = c.after_retry[i];
            list_lru_add(&lru, &items[i].lru);
        }
        LIST_HEAD(dispose);
        unsigned long budget = c.budget;
        unsigned long removed = list_lru_walk_node(&lru, 0, isolate, &dispose, &budget);
        if (removed != c.removed || budget != c.budget_left || order(&lru) != c.order_after)
            ktest_fail(t, __FILE__, __LINE__, "%s: removed %lu budget %lu order %ld", c.what, removed, budget,
                       order(&lru));
        for (int i = 0; i < 4; i++)
            if (items[i].visits != c.visits[i])
                ktest_fail(t, __FILE__, __LINE__, "%s: item %d visited %d times", c.what, i + 1,
                           items[i].visits);
        // The count follows the removals exactly.
        KT_EXPECT_EQ(t, list_lru_count(&lru), 4 - c.removed);
        KT_EXPECT_EQ(t, node0_active(&lru), c.removed < 4);
        struct list_head *p, *n;
        list_for_each_safe(p, n, &dispose) list_del_init(p);
        for (int i = 0; i < 4; i++)
            list_lru_del(&lru, &items[i].lru);
        list_lru_destroy(&lru);
    }
}

} // namespace

KTEST_SUITE(list_lru, KTEST_CASE(add_and_delete_are_exact), KTEST_CASE(walk_follows_the_answers));
