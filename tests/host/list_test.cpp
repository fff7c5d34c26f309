// Intrusive lists and hash lists, checked against std::deque models.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "host_support.h"

#include <tovix/kref.h>
#include <tovix/list.h>
#include <tovix/llist.h>
#include <tovix/plist.h>

namespace {

struct item {
    int id;
    list_head node;
    hlist_node hnode;
};

// Walks head both ways, checking every link pair, and returns the ids.
std::vector<int> contents(list_head *head)
{
    std::vector<int> fwd, back;
    for (list_head *p = head->next; p != head; p = p->next) {
        EXPECT_EQ(p->next->prev, p);
        EXPECT_EQ(p->prev->next, p);
        fwd.push_back(list_entry(p, item, node)->id);
        if (fwd.size() > 10000)
            break;
    }
    for (list_head *p = head->prev; p != head; p = p->prev) {
        back.push_back(list_entry(p, item, node)->id);
        if (back.size() > 10000)
            break;
    }
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(fwd, back);
    EXPECT_EQ(list_empty(head), fwd.empty());
    EXPECT_EQ(list_is_singular(head), fwd.size() == 1);
    return fwd;
}

std::vector<int> ids(const std::deque<int> &d) { return {d.begin(), d.end()}; }

TEST(List, EmptyAndSelfLinked)
{
    LIST_HEAD(head);
    EXPECT_TRUE(list_empty(&head));
    EXPECT_TRUE(list_empty_careful(&head));
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    EXPECT_EQ(list_first_entry_or_null(&head, item, node), nullptr);

    item a{1, {}, {}};
    list_add_tail(&a.node, &head);
    EXPECT_TRUE(list_is_last(&a.node, &head));
    EXPECT_EQ(list_first_entry_or_null(&head, item, node), &a);
    list_del_init(&a.node);
    EXPECT_TRUE(list_empty(&head));
    EXPECT_TRUE(list_empty(&a.node)) << "list_del_init leaves the node self-linked";

    list_add(&a.node, &head);
    list_del(&a.node);
    EXPECT_EQ(a.node.next, LIST_POISON1);
    EXPECT_EQ(a.node.prev, LIST_POISON2);
    EXPECT_TRUE(list_empty(&head));
}

TEST(List, AddHeadIsStackAddTailIsQueue)
{
    item it[4];
    LIST_HEAD(stack);
    LIST_HEAD(queue);
    for (int i = 0; i < 4; i++) {
        it[i].id = i;
        list_add(&it[i].node, &stack);
    }
    EXPECT_EQ(contents(&stack), (std::vector<int>{3, 2, 1, 0}));
    for (int i = 0; i < 4; i++)
        list_move_tail(&it[i].node, &queue);
    EXPECT_TRUE(list_empty(&stack));
    EXPECT_EQ(contents(&queue), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(list_first_entry(&queue, item, node)->id, 0);
    EXPECT_EQ(list_last_entry(&queue, item, node)->id, 3);
    EXPECT_EQ(list_next_entry(&it[1], node)->id, 2);
    EXPECT_EQ(list_prev_entry(&it[1], node)->id, 0);
}

TEST(List, CutPosition)
{
    item it[5];
    LIST_HEAD(head);
    LIST_HEAD(cut);
    for (int i = 0; i < 5; i++) {
        it[i].id = i;
        list_add_tail(&it[i].node, &head);
    }
    list_cut_position(&cut, &head, &it[1].node);
    EXPECT_EQ(contents(&cut), (std::vector<int>{0, 1}));
    EXPECT_EQ(contents(&head), (std::vector<int>{2, 3, 4}));

    // Cutting at the head itself takes nothing and (re)initialises the target.
    list_cut_position(&cut, &head, &head);
    EXPECT_TRUE(list_empty(&cut));
    EXPECT_EQ(contents(&head), (std::vector<int>{2, 3, 4}));

    list_cut_position(&cut, &head, head.prev);
    EXPECT_TRUE(list_empty(&head));
    EXPECT_EQ(contents(&cut), (std::vector<int>{2, 3, 4}));
}

// Thousands of random operations over three lists, each checked against a
// deque after every step.
TEST(List, RandomOperationsMatchModel)
{
    constexpr int kItems = 64, kLists = 3;
    item it[kItems];
    list_head heads[kLists];
    std::deque<int> model[kLists];
    int where[kItems];  // list index, or -1 when detached (self-linked)
    for (auto &h : heads)
        INIT_LIST_HEAD(&h);
    for (int i = 0; i < kItems; i++) {
        it[i].id = i;
        INIT_LIST_HEAD(&it[i].node);
        where[i] = -1;
    }

    std::mt19937 rng(1234);
    auto pick = [&](int n) { return (int)(rng() % n); };
    auto erase = [&](int id) {
        auto &m = model[where[id]];
        m.erase(std::find(m.begin(), m.end(), id));
    };

    for (int step = 0; step < 20000; step++) {
        int op = pick(9), id = pick(kItems), l = pick(kLists), l2 = pick(kLists);
        switch (op) {
        case 0:  // list_add of a detached node
        case 1:  // list_add_tail of a detached node
            if (where[id] != -1)
                break;
            if (op == 0) {
                list_add(&it[id].node, &heads[l]);
                model[l].push_front(id);
            } else {
                list_add_tail(&it[id].node, &heads[l]);
                model[l].push_back(id);
            }
            where[id] = l;
            break;
        case 2:
            if (where[id] == -1)
                break;
            erase(id);
            list_del_init(&it[id].node);
            where[id] = -1;
            break;
        case 3:
        case 4:
            if (where[id] == -1)
                break;
            erase(id);
            if (op == 3) {
                list_move(&it[id].node, &heads[l]);
                model[l].push_front(id);
            } else {
                list_move_tail(&it[id].node, &heads[l]);
                model[l].push_back(id);
            }
            where[id] = l;
            break;
        case 5:  // splice all of l2 into l, at the front or the back
            if (l == l2)
                break;
            if (rng() & 1) {
                list_splice_init(&heads[l2], &heads[l]);
                model[l].insert(model[l].begin(), model[l2].begin(), model[l2].end());
            } else {
                list_splice_tail_init(&heads[l2], &heads[l]);
                model[l].insert(model[l].end(), model[l2].begin(), model[l2].end());
            }
            for (int x : model[l2])
                where[x] = l;
            model[l2].clear();
            break;
        case 6:
            list_rotate_left(&heads[l]);
            if (!model[l].empty()) {
                model[l].push_back(model[l].front());
                model[l].pop_front();
            }
            break;
        case 7:  // replace a linked node by a detached one
        {
            int other = pick(kItems);
            if (where[id] == -1 || where[other] != -1)
                break;
            auto &m = model[where[id]];
            *std::find(m.begin(), m.end(), id) = other;
            list_replace_init(&it[id].node, &it[other].node);
            where[other] = where[id];
            where[id] = -1;
            break;
        }
        case 8:  // cut a prefix of l2 off into an empty l, then splice it back
        {
            if (l == l2 || !model[l].empty() || model[l2].empty())
                break;
            size_t n = pick((int)model[l2].size());
            list_head *at = &heads[l2];
            for (size_t i = 0; i <= n; i++)
                at = at->next;
            list_cut_position(&heads[l], &heads[l2], at);
            for (size_t i = 0; i <= n; i++) {
                model[l].push_back(model[l2].front());
                where[model[l2].front()] = l;
                model[l2].pop_front();
            }
            break;
        }
        }
        for (int i = 0; i < kLists; i++)
            ASSERT_EQ(contents(&heads[i]), ids(model[i])) << "step " << step << " op " << op;
    }
}

TEST(List, IterationForms)
{
    item it[6];
    LIST_HEAD(head);
    for (int i = 0; i < 6; i++) {
        it[i].id = i;
        list_add_tail(&it[i].node, &head);
    }

    std::vector<int> seen;
    item *pos, *n;
    list_for_each_entry_reverse(pos, &head, node)
        seen.push_back(pos->id);
    EXPECT_EQ(seen, (std::vector<int>{5, 4, 3, 2, 1, 0}));

    seen.clear();
    pos = &it[2];
    list_for_each_entry_continue(pos, &head, node)
        seen.push_back(pos->id);
    EXPECT_EQ(seen, (std::vector<int>{3, 4, 5}));

    // A NULL cursor prepared against the head restarts from the beginning.
    seen.clear();
    pos = nullptr;
    pos = list_prepare_entry(pos, &head, node);
    list_for_each_entry_continue(pos, &head, node)
        seen.push_back(pos->id);
    EXPECT_EQ(seen.size(), 6u);

    seen.clear();
    pos = &it[4];
    list_for_each_entry_from(pos, &head, node)
        seen.push_back(pos->id);
    EXPECT_EQ(seen, (std::vector<int>{4, 5}));

    // The safe walks survive removal of the entry in hand.
    list_for_each_entry_safe(pos, n, &head, node)
        if (pos->id % 2)
            list_del(&pos->node);
    EXPECT_EQ(contents(&head), (std::vector<int>{0, 2, 4}));
    list_for_each_entry_safe_reverse(pos, n, &head, node)
        if (pos->id == 2)
            list_del(&pos->node);
    EXPECT_EQ(contents(&head), (std::vector<int>{0, 4}));

    list_head *p, *q;
    int count = 0;
    list_for_each_safe(p, q, &head) {
        list_del(p);
        count++;
    }
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(list_empty(&head));
}

TEST(List, RangeAdaptorAllowsRemoval)
{
    item it[5];
    LIST_HEAD(head);
    for (int i = 0; i < 5; i++) {
        it[i].id = i;
        list_add_tail(&it[i].node, &head);
    }
    std::vector<int> seen;
    for (item &x : list_entries(&head, item, node)) {
        seen.push_back(x.id);
        if (x.id != 3)
            list_del(&x.node);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(contents(&head), (std::vector<int>{3}));

    list_del_init(&it[3].node);
    int visits = 0;
    for ([[maybe_unused]] item &x : list_entries(&head, item, node))
        visits++;
    EXPECT_EQ(visits, 0);
}

// ---------------------------------------------------------------- hlist

std::vector<int> hcontents(hlist_head *h)
{
    std::vector<int> out;
    hlist_node **pprev = &h->first;
    for (hlist_node *n = h->first; n; n = n->next) {
        EXPECT_EQ(n->pprev, pprev) << "pprev must name the pointer to the node";
        pprev = &n->next;
        out.push_back(hlist_entry(n, item, hnode)->id);
    }
    EXPECT_EQ(hlist_empty(h), out.empty());
    return out;
}

TEST(HList, RandomOperationsMatchModel)
{
    constexpr int kItems = 32, kBuckets = 4;
    item it[kItems];
    hlist_head b[kBuckets];
    std::deque<int> model[kBuckets];
    int where[kItems];
    for (auto &h : b)
        INIT_HLIST_HEAD(&h);
    for (int i = 0; i < kItems; i++) {
        it[i].id = i;
        INIT_HLIST_NODE(&it[i].hnode);
        where[i] = -1;
    }
    std::mt19937 rng(77);
    for (int step = 0; step < 10000; step++) {
        int id = rng() % kItems, k = rng() % kBuckets, op = rng() % 5;
        EXPECT_EQ(hlist_unhashed(&it[id].hnode), where[id] == -1);
        if (where[id] == -1) {
            int other = rng() % kItems;
            if (op == 0 || where[other] == -1) {
                hlist_add_head(&it[id].hnode, &b[k]);
                model[k].push_front(id);
                where[id] = k;
            } else {
                auto &m = model[where[other]];
                auto at = std::find(m.begin(), m.end(), other);
                if (op & 1) {
                    hlist_add_before(&it[id].hnode, &it[other].hnode);
                    m.insert(at, id);
                } else {
                    hlist_add_behind(&it[id].hnode, &it[other].hnode);
                    m.insert(at + 1, id);
                }
                where[id] = where[other];
            }
        } else if (op < 4) {
            auto &m = model[where[id]];
            m.erase(std::find(m.begin(), m.end(), id));
            hlist_del_init(&it[id].hnode);
            where[id] = -1;
        } else if (where[id] != k) {
            // Move a whole bucket into an empty one.
            int from = where[id];
            if (!model[k].empty())
                continue;
            hlist_move_list(&b[from], &b[k]);
            model[k].swap(model[from]);
            for (int x : model[k])
                where[x] = k;
        }
        for (int i = 0; i < kBuckets; i++)
            ASSERT_EQ(hcontents(&b[i]), ids(model[i])) << "step " << step;
    }
}

TEST(HList, IterationAndFakeHashing)
{
    item it[4];
    HLIST_HEAD(h);
    for (int i = 0; i < 4; i++) {
        it[i].id = i;
        hlist_add_head(&it[i].hnode, &h);
    }
    std::vector<int> seen;
    item *pos;
    hlist_for_each_entry(pos, &h, hnode)
        seen.push_back(pos->id);
    EXPECT_EQ(seen, (std::vector<int>{3, 2, 1, 0}));

    seen.clear();
    pos = &it[2];
    hlist_for_each_entry_continue(pos, hnode)
        seen.push_back(pos->id);
    EXPECT_EQ(seen, (std::vector<int>{1, 0}));

    hlist_node *tmp;
    hlist_for_each_entry_safe(pos, tmp, &h, hnode)
        hlist_del(&pos->hnode);
    EXPECT_TRUE(hlist_empty(&h));
    EXPECT_EQ(it[0].hnode.next, HLIST_POISON1);

    // A fake-hashed node reads as hashed and deletes harmlessly.
    INIT_HLIST_NODE(&it[0].hnode);
    hlist_add_fake(&it[0].hnode);
    EXPECT_FALSE(hlist_unhashed(&it[0].hnode));
    hlist_del_init(&it[0].hnode);
    EXPECT_TRUE(hlist_unhashed(&it[0].hnode));
}

// ---------------------------------------------------------------- plist

struct pitem {
    int id;
    plist_node pn;
};

// Checks the plist invariants and returns (prio, id) in node order.
std::vector<std::pair<int, int>> pcontents(plist_head *h)
{
    std::vector<std::pair<int, int>> out;
    std::vector<plist_node *> reps;
    pitem *pos;
    plist_for_each_entry(pos, h, pn) {
        bool first_of_prio = out.empty() || out.back().first != pos->pn.prio;
        if (!out.empty()) {
            EXPECT_LE(out.back().first, pos->pn.prio) << "node_list out of order";
        }
        // Only the first node of each priority is on prio_list (checked
        // below; a lone representative is a circle of one, self-linked).
        if (first_of_prio)
            reps.push_back(&pos->pn);
        else
            EXPECT_TRUE(list_empty(&pos->pn.prio_list)) << "id " << pos->id;
        out.push_back({pos->pn.prio, pos->id});
    }
    // prio_list links the representatives, in ascending order, in a circle.
    for (size_t i = 0; i < reps.size(); i++)
        EXPECT_EQ(reps[i]->prio_list.next,
                  &reps[(i + 1) % reps.size()]->prio_list);
    return out;
}

TEST(Plist, EqualPrioritiesKeepOrderAndOneRepresentative)
{
    PLIST_HEAD(h);
    pitem it[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    const int prio[4] = {5, 3, 5, 1};
    for (int i = 0; i < 4; i++) {
        plist_node_init(&it[i].pn, prio[i]);
        plist_add(&it[i].pn, &h);
    }
    using v = std::vector<std::pair<int, int>>;
    EXPECT_EQ(pcontents(&h), (v{{1, 3}, {3, 1}, {5, 0}, {5, 2}}));
    EXPECT_EQ(plist_first(&h), &it[3].pn);
    EXPECT_EQ(plist_last(&h), &it[2].pn);

    // Deleting the first 5 hands representation to the second.
    plist_del(&it[0].pn, &h);
    EXPECT_TRUE(plist_node_empty(&it[0].pn));
    EXPECT_TRUE(list_empty(&it[0].pn.prio_list));
    EXPECT_FALSE(list_empty(&it[2].pn.prio_list));
    EXPECT_EQ(pcontents(&h), (v{{1, 3}, {3, 1}, {5, 2}}));

    // Requeue of the only node of its priority changes nothing.
    plist_requeue(&it[1].pn, &h);
    EXPECT_EQ(pcontents(&h), (v{{1, 3}, {3, 1}, {5, 2}}));
    plist_requeue(&it[2].pn, &h);  // the last node
    EXPECT_EQ(pcontents(&h), (v{{1, 3}, {3, 1}, {5, 2}}));

    // With a second 3, requeue moves the first 3 behind it.
    plist_node_init(&it[0].pn, 3);
    plist_add(&it[0].pn, &h);
    EXPECT_EQ(pcontents(&h), (v{{1, 3}, {3, 1}, {3, 0}, {5, 2}}));
    plist_requeue(&it[1].pn, &h);
    EXPECT_EQ(pcontents(&h), (v{{1, 3}, {3, 0}, {3, 1}, {5, 2}}));
}

TEST(Plist, RandomOperationsMatchStableOrder)
{
    constexpr int kItems = 40;
    pitem it[kItems];
    PLIST_HEAD(h);
    std::vector<std::pair<int, int>> model;  // (prio, id) in list order
    std::mt19937 rng(4);
    for (int i = 0; i < kItems; i++) {
        it[i].id = i;
        plist_node_init(&it[i].pn, 0);
    }
    for (int step = 0; step < 8000; step++) {
        int id = rng() % kItems;
        auto at = std::find_if(model.begin(), model.end(), [id](auto &p) { return p.second == id; });
        bool on = at != model.end();
        int op = rng() % 3;
        if (!on) {
            int prio = (int)(rng() % 7) - 3;  // negative priorities too
            plist_node_init(&it[id].pn, prio);
            plist_add(&it[id].pn, &h);
            auto pos = std::upper_bound(model.begin(), model.end(), prio,
                                        [](int p, auto &e) { return p < e.first; });
            model.insert(pos, {prio, id});
        } else if (op == 0) {
            plist_requeue(&it[id].pn, &h);
            int prio = at->first;
            model.erase(at);
            auto pos = std::upper_bound(model.begin(), model.end(), prio,
                                        [](int p, auto &e) { return p < e.first; });
            model.insert(pos, {prio, id});
        } else {
            plist_del(&it[id].pn, &h);
            model.erase(at);
        }
        ASSERT_EQ(pcontents(&h), model) << "step " << step;
        ASSERT_EQ(plist_head_empty(&h), model.empty());
    }
}

TEST(Plist, AddOfLinkedNodeWarnsRequeueOnEmptyIsFatal)
{
    PLIST_HEAD(h);
    PLIST_HEAD(other);
    pitem a{1, {}};
    plist_node_init(&a.pn, 2);
    plist_add(&a.pn, &h);
    host_printk_log().clear();
    PLIST_HEAD(scratch);
    pitem copy = a;  // a stale copy still looks linked
    plist_add(&copy.pn, &scratch);
    EXPECT_NE(host_printk_log().find("already on a list"), std::string::npos);
    EXPECT_NE(host_printk_log().find("[ cut here ]"), std::string::npos) << "a warning with its stack dump";

    pitem b{2, {}};
    plist_node_init(&b.pn, 1);
    EXPECT_DEATH(plist_requeue(&b.pn, &other), "");
    EXPECT_DEATH(plist_requeue(&b.pn, &h), "") << "node on no list";
}

// ---------------------------------------------------------------- llist

struct litem {
    int id;
    llist_node ln;
};

TEST(Llist, BatchAddDelFirstAndReverse)
{
    LLIST_HEAD(h);
    EXPECT_TRUE(llist_empty(&h));
    EXPECT_EQ(llist_del_first(&h), nullptr);

    litem it[5];
    for (int i = 0; i < 5; i++)
        it[i].id = i;
    // A pre-chained batch 0 -> 1 -> 2.
    it[0].ln.next = &it[1].ln;
    it[1].ln.next = &it[2].ln;
    EXPECT_TRUE(llist_add_batch(&it[0].ln, &it[2].ln, &h)) << "list was empty";
    EXPECT_FALSE(llist_add(&it[3].ln, &h));
    EXPECT_FALSE(llist_add(&it[4].ln, &h));

    std::vector<int> seen;
    litem *pos;
    llist_for_each_entry(pos, h.first, ln)
        seen.push_back(pos->id);
    EXPECT_EQ(seen, (std::vector<int>{4, 3, 0, 1, 2}));

    EXPECT_EQ(llist_del_first(&h), &it[4].ln);
    llist_node *all = llist_del_all(&h);
    EXPECT_TRUE(llist_empty(&h));
    all = llist_reverse_order(all);
    seen.clear();
    litem *n;
    llist_for_each_entry_safe(pos, n, all, ln) {
        seen.push_back(pos->id);
        pos->ln.next = nullptr;  // as if freed
    }
    EXPECT_EQ(seen, (std::vector<int>{2, 1, 0, 3}));
    EXPECT_EQ(n, nullptr) << "n is NULL after the last entry";
    EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
}

TEST(Llist, ConcurrentAddersOneRemover)
{
    constexpr int kAdders = 4, kPer = 20000;
    std::vector<litem> items(kAdders * kPer);
    LLIST_HEAD(h);
    std::atomic<int> done{0};
    std::vector<std::thread> adders;
    for (int t = 0; t < kAdders; t++)
        adders.emplace_back([&, t] {
            for (int i = 0; i < kPer; i++) {
                litem &x = items[t * kPer + i];
                x.id = t * kPer + i;
                llist_add(&x.ln, &h);
            }
            done++;
        });
    std::vector<char> got(items.size(), 0);
    size_t count = 0;
    bool ok = true;
    for (;;) {
        bool finished = done.load() == kAdders;
        llist_node *n = llist_del_first(&h);
        if (!n) {
            if (finished)
                break;
            continue;
        }
        int id = llist_entry(n, litem, ln)->id;
        ok &= !got[id];
        got[id] = 1;
        count++;
    }
    for (auto &th : adders)
        th.join();
    EXPECT_TRUE(ok) << "a node came out twice";
    EXPECT_EQ(count, items.size());
}

// ---------------------------------------------------------------- kref

struct counted {
    kref ref;
    int released = 0;
};

void release_counted(kref *k)
{
    container_of(k, counted, ref)->released++;
}

TEST(Kref, LastPutReleasesOnce)
{
    counted c;
    kref_init(&c.ref);
    kref_get(&c.ref);
    EXPECT_EQ(kref_put(&c.ref, release_counted), 0);
    EXPECT_EQ(c.released, 0);
    EXPECT_EQ(kref_put(&c.ref, release_counted), 1);
    EXPECT_EQ(c.released, 1);
    EXPECT_FALSE(kref_get_unless_zero(&c.ref)) << "no resurrection from zero";

    kref_init(&c.ref);
    EXPECT_TRUE(kref_get_unless_zero(&c.ref));
    kref_get(&c.ref);
    EXPECT_EQ(kref_sub(&c.ref, 3, release_counted), 1);
    EXPECT_EQ(c.released, 2);
}

} // namespace
