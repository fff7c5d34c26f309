// The routing tables' LC-trie, checked against a brute-force longest-prefix
// table: every lookup after every insert or delete agrees, and the
// structure keeps its invariants (exact child counters, parent links, no
// node with a single child, keys under the slot that indexes them).  A
// flush drops the aliases marked dead and the prefixes and leaves they
// leave empty, and the table agrees again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "host_support.h"

#include <tovix/fib_trie.h>
#include <tovix/slab.h>

int host_synchronize_rcu_calls();

namespace {

// The leaf check a table makes, without routes: the longest prefix length
// present at the leaf that covers the key.
int check_any(struct trie *, struct leaf *l, t_key key, void *arg)
{
    for (struct hlist_node *p = l->list.first; p; p = p->next) {
        auto *li = container_of(p, struct leaf_info, hlist);
        if (l->key != (key & li->mask_plen))
            continue;
        *static_cast<std::pair<t_key, int> *>(arg) = {l->key, li->plen};
        return 0;
    }
    return 1;
}

// A route alias as the trie sees it: an entry on its prefix's list.
struct test_alias {
    struct list_head list;
    t_key key;
    int plen;
    bool dead;
    bool dropped;
};

// The flush's per-prefix step: unlinks the aliases marked dead.
int drop_dead(struct leaf_info *li, void *)
{
    int n = 0;
    struct list_head *q = li->falh.next;
    while (q != &li->falh) {
        struct list_head *next = q->next;
        auto *a = container_of(q, struct test_alias, list);
        if (a->dead) {
            list_del(q);
            a->dropped = true;
            n++;
        }
        q = next;
    }
    return n;
}

u32 ip(int a, int b, int c, int d) { return (u32)a << 24 | (u32)b << 16 | (u32)c << 8 | (u32)d; }

// Random keys that cluster so that prefixes nest and share skipped bits.
t_key clustered_key(std::mt19937 &rng)
{
    static const t_key bases[] = {ip(10, 0, 0, 0), ip(10, 1, 0, 0), ip(192, 168, 1, 0), ip(172, 16, 0, 0), 0};
    return bases[rng() % 5] ^ (rng() & (rng() % 2 ? 0xffff : 0xff));
}

class FibTrie : public ::testing::Test {
protected:
    struct trie t = {};
    std::set<std::pair<t_key, int>> ref; // (prefix, length)
    std::deque<test_alias> aliases;       // stable addresses

    ~FibTrie() override
    {
        for (auto [k, p] : std::vector<std::pair<t_key, int>>(ref.begin(), ref.end()))
            del(k, p);
        tnode_free_flush();
    }

    void add(t_key key, int plen)
    {
        key &= inet_make_mask_host(plen);
        if (ref.count({key, plen}))
            return;
        struct leaf *l = fib_find_node(&t, key);
        ASSERT_TRUE(!l || !find_leaf_info(l, plen));
        ASSERT_NE(fib_insert_node(&t, key, plen), nullptr);
        ref.insert({key, plen});
    }

    void del(t_key key, int plen)
    {
        struct leaf *l = fib_find_node(&t, key);
        ASSERT_NE(l, nullptr);
        struct leaf_info *li = find_leaf_info(l, plen);
        ASSERT_NE(li, nullptr);
        trie_remove_leaf_info(l, li);
        if (!l->list.first)
            trie_leaf_remove(&t, l);
        ref.erase({key, plen});
    }

    // The prefix (added when new) gets `live` live and `dead` dead aliases.
    void add_aliases(t_key key, int plen, int live, int dead)
    {
        add(key, plen);
        key &= inet_make_mask_host(plen);
        struct leaf *l = fib_find_node(&t, key);
        ASSERT_NE(l, nullptr);
        struct leaf_info *li = find_leaf_info(l, plen);
        ASSERT_NE(li, nullptr);
        for (int i = 0; i < live + dead; i++) {
            aliases.push_back({{}, key, plen, i >= live, false});
            list_add_tail(&aliases.back().list, &li->falh);
        }
    }

    // Flushes, then checks that exactly the dead aliases went, that each
    // prefix kept its live ones and went when it had none left, and that
    // the trie agrees with the brute-force table brought along.
    void flush_and_check(const std::vector<t_key> &probes)
    {
        int dead = 0;
        std::map<std::pair<t_key, int>, int> live;
        for (const auto &a : aliases) {
            if (a.dropped)
                continue;
            if (a.dead)
                dead++;
            else
                live[{a.key, a.plen}]++;
        }
        EXPECT_EQ(trie_flush(&t, drop_dead, nullptr), dead);
        for (const auto &a : aliases)
            ASSERT_EQ(a.dropped, a.dead) << std::hex << a.key << "/" << std::dec << a.plen;
        for (auto it = ref.begin(); it != ref.end();)
            it = live.count(*it) ? std::next(it) : ref.erase(it);
        ASSERT_EQ(ref.size(), live.size());
        for (auto [prefix, n] : live) {
            struct leaf *l = fib_find_node(&t, prefix.first);
            ASSERT_NE(l, nullptr) << std::hex << prefix.first;
            struct leaf_info *li = find_leaf_info(l, prefix.second);
            ASSERT_NE(li, nullptr) << std::hex << prefix.first << "/" << std::dec << prefix.second;
            int on_list = 0;
            for (struct list_head *q = li->falh.next; q != &li->falh; q = q->next)
                on_list++;
            EXPECT_EQ(on_list, n);
        }
        check_all(probes);
    }

    // The brute-force answer: the longest prefix covering the key.
    std::pair<t_key, int> expect(t_key key) const
    {
        std::pair<t_key, int> best = {0, -1};
        for (auto [k, p] : ref)
            if ((key & inet_make_mask_host(p)) == k && p > best.second)
                best = {k, p};
        return best;
    }

    std::pair<t_key, int> lookup(t_key key)
    {
        std::pair<t_key, int> got = {0, -1};
        int ret = trie_lookup(&t, key, check_any, &got);
        EXPECT_GE(ret, 0);
        if (ret == 1)
            got = {0, -1};
        return got;
    }

    // Structure invariants; returns the leaf count.
    unsigned check_node(struct rt_trie_node *n, struct tnode *parent, int minpos)
    {
        EXPECT_EQ(node_parent(n), parent);
        if (IS_LEAF(n)) {
            auto *l = reinterpret_cast<struct leaf *>(n);
            EXPECT_NE(l->list.first, nullptr) << "empty leaf " << std::hex << l->key;
            int last = 33;
            for (struct hlist_node *p = l->list.first; p; p = p->next) {
                int plen = container_of(p, struct leaf_info, hlist)->plen;
                EXPECT_LT(plen, last) << "leaf_info order";
                last = plen;
            }
            return 1;
        }
        auto *tn = reinterpret_cast<struct tnode *>(n);
        EXPECT_GE(tn->pos, minpos);
        EXPECT_LE(tn->pos + tn->bits, KEYLENGTH);
        unsigned empty = 0, full = 0, leaves = 0, used = 0;
        for (unsigned i = 0; i < tnode_child_length(tn); i++) {
            struct rt_trie_node *c = tn->child[i];
            if (!c) {
                empty++;
                continue;
            }
            used++;
            EXPECT_EQ(tkey_extract_bits(c->key, tn->pos, tn->bits), i) << "child under the wrong slot";
            EXPECT_EQ(mask_pfx(c->key ^ tn->key, tn->pos), 0u) << "child outside the node's prefix";
            if (IS_TNODE(c) && reinterpret_cast<struct tnode *>(c)->pos == tn->pos + tn->bits)
                full++;
            leaves += check_node(c, tn, tn->pos + tn->bits);
        }
        EXPECT_EQ(tn->empty_children, empty);
        EXPECT_EQ(tn->full_children, full);
        EXPECT_GE(used, 2u) << "a node with one child survived a rebalance";
        return leaves;
    }

    void check_all(const std::vector<t_key> &probes)
    {
        std::set<t_key> keys;
        for (auto [k, p] : ref)
            keys.insert(k);
        if (t.trie)
            ASSERT_EQ(check_node(t.trie, nullptr, 0), keys.size());
        else
            ASSERT_TRUE(keys.empty());
        // Leaves come out in ascending key order, one per key.
        std::vector<t_key> walked;
        for (struct leaf *l = trie_firstleaf(&t); l; l = trie_nextleaf(l))
            walked.push_back(l->key);
        ASSERT_EQ(walked, std::vector<t_key>(keys.begin(), keys.end()));
        for (t_key k : probes)
            ASSERT_EQ(lookup(k), expect(k)) << std::hex << "key " << k;
    }
};

TEST_F(FibTrie, EmptyTrieMatchesNothing)
{
    EXPECT_EQ(lookup(ip(10, 0, 0, 1)).second, -1);
    EXPECT_EQ(trie_firstleaf(&t), nullptr);
}

TEST_F(FibTrie, BacktracksOutOfASubtreeWhoseSkippedBitsDiffer)
{
    add(ip(10, 0, 0, 0), 8);
    add(ip(10, 1, 0, 0), 16);
    add(ip(10, 1, 2, 0), 24);
    add(ip(10, 1, 2, 128), 25);
    add(ip(0, 0, 0, 0), 0);
    EXPECT_EQ(lookup(ip(10, 1, 2, 3)), std::make_pair(ip(10, 1, 2, 0), 24));
    EXPECT_EQ(lookup(ip(10, 1, 2, 200)), std::make_pair(ip(10, 1, 2, 128), 25));
    EXPECT_EQ(lookup(ip(10, 1, 9, 3)), std::make_pair(ip(10, 1, 0, 0), 16));
    EXPECT_EQ(lookup(ip(10, 2, 3, 4)), std::make_pair(ip(10, 0, 0, 0), 8));
    EXPECT_EQ(lookup(ip(11, 0, 0, 1)), std::make_pair(0u, 0));
    check_all({});
    del(ip(0, 0, 0, 0), 0);
    EXPECT_EQ(lookup(ip(11, 0, 0, 1)).second, -1);
    check_all({ip(10, 1, 2, 3), ip(10, 9, 9, 9), ip(12, 0, 0, 0)});
}

TEST_F(FibTrie, SeveralLengthsAtOneKeyShareALeaf)
{
    add(ip(10, 0, 0, 0), 8);
    add(ip(10, 0, 0, 0), 24);
    add(ip(10, 0, 0, 0), 16);
    add(ip(10, 0, 0, 0), 32);
    struct leaf *l = fib_find_node(&t, ip(10, 0, 0, 0));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(t.trie, reinterpret_cast<struct rt_trie_node *>(l));
    EXPECT_EQ(lookup(ip(10, 0, 0, 0)).second, 32);
    EXPECT_EQ(lookup(ip(10, 0, 0, 1)).second, 24);
    EXPECT_EQ(lookup(ip(10, 0, 1, 0)).second, 16);
    EXPECT_EQ(lookup(ip(10, 1, 0, 0)).second, 8);
    check_all({});
}

// Dense keys inflate the root into a wide node; removing them halves and
// collapses it again down to a single leaf.
TEST_F(FibTrie, DenseKeysInflateAndDeletionsHalveBack)
{
    for (int i = 0; i < 256; i++)
        add(ip(10, 0, i, 0), 24);
    check_all({ip(10, 0, 7, 9), ip(10, 1, 0, 0)});
    struct trie_stat s;
    trie_collect_stats(&t, &s);
    EXPECT_EQ(s.leaves, 256u);
    EXPECT_EQ(s.prefixes, 256u);
    EXPECT_LE(s.maxdepth, 2u) << "256 dense keys should sit under a node or two of 8+ bits";
    auto *root = reinterpret_cast<struct tnode *>(t.trie);
    ASSERT_TRUE(IS_TNODE(t.trie));
    EXPECT_GE(root->bits, 4);
    for (int i = 0; i < 255; i++)
        del(ip(10, 0, i, 0), 24);
    check_all({ip(10, 0, 255, 1)});
    EXPECT_TRUE(IS_LEAF(t.trie));
}

// Below the root a node halves while fewer than a quarter of its slots are
// used: sixteen /32 keys under 10.0.0.0/28 make a 4-bit node; with only
// 10.0.0.0 and 10.0.0.15 left, 2 of 16 (200 < 400) halves it to 3 bits,
// where 2 of 8 (200 < 200) stops.
TEST_F(FibTrie, ASparseNodeHalvesUntilAQuarterIsUsed)
{
    add(ip(192, 168, 0, 0), 16);
    for (int i = 0; i < 16; i++)
        add(ip(10, 0, 0, i), 32);
    check_all({ip(10, 0, 0, 5)});
    struct trie_stat s;
    trie_collect_stats(&t, &s);
    EXPECT_EQ(s.nodesizes[4], 1u);
    for (int i = 1; i < 15; i++)
        del(ip(10, 0, 0, i), 32);
    check_all({ip(10, 0, 0, 0), ip(10, 0, 0, 15), ip(10, 0, 0, 7)});
    trie_collect_stats(&t, &s);
    EXPECT_EQ(s.nodesizes[4], 0u);
    EXPECT_EQ(s.nodesizes[3], 1u);
    EXPECT_EQ(s.nodesizes[2], 0u);
    EXPECT_EQ(s.nodesizes[1], 1u); // the root between 10/8 and 192.168/16
    // One more key under the node: 3 of 8 is not sparse either.
    add(ip(10, 0, 0, 4), 32);
    check_all({ip(10, 0, 0, 4)});
    trie_collect_stats(&t, &s);
    EXPECT_EQ(s.nodesizes[3], 1u);
}

TEST_F(FibTrie, RandomInsertsAndDeletesAgreeWithBruteForce)
{
    std::mt19937 rng(4901);
    std::vector<std::pair<t_key, int>> live;
    auto random_key = [&] { return clustered_key(rng); };
    for (int step = 0; step < 3000; step++) {
        if (live.empty() || rng() % 3) {
            int plen = (int)(rng() % 33);
            t_key key = random_key() & inet_make_mask_host(plen);
            if (!ref.count({key, plen})) {
                add(key, plen);
                live.push_back({key, plen});
            }
        } else {
            size_t i = rng() % live.size();
            del(live[i].first, live[i].second);
            live.erase(live.begin() + (long)i);
        }
        if (step % 50 == 0) {
            std::vector<t_key> probes;
            for (int j = 0; j < 64; j++)
                probes.push_back(random_key());
            check_all(probes);
            if (HasFatalFailure())
                return;
        }
    }
    check_all({});
}

// Prefixes sharing a leaf, the default route, host routes and the last
// leaf of the walk: the flush takes a prefix whose aliases are all dead
// and keeps its leaf while another length lives there; a second flush
// finds nothing.
TEST_F(FibTrie, FlushDropsDeadAliasesAndThePrefixesLeftEmpty)
{
    const struct {
        t_key key;
        int plen, live, dead;
    } routes[] = {
        {ip(0, 0, 0, 0), 0, 0, 1},      {ip(10, 0, 0, 0), 8, 1, 2},     {ip(10, 0, 0, 0), 16, 0, 2},
        {ip(10, 0, 0, 0), 24, 1, 0},    {ip(10, 1, 0, 0), 16, 0, 1},    {ip(10, 1, 2, 0), 24, 0, 3},
        {ip(10, 1, 2, 128), 25, 2, 0},  {ip(192, 168, 1, 7), 32, 0, 1}, {ip(192, 168, 1, 9), 32, 1, 1},
        {ip(192, 168, 0, 0), 16, 0, 1}, {ip(172, 16, 0, 0), 12, 1, 0},   {ip(200, 0, 0, 0), 8, 0, 1},
    };
    for (const auto &r : routes)
        add_aliases(r.key, r.plen, r.live, r.dead);
    const std::vector<t_key> probes = {ip(10, 0, 0, 1),     ip(10, 0, 1, 1),   ip(10, 1, 2, 3),
                                       ip(10, 1, 2, 200),   ip(10, 1, 9, 9),   ip(192, 168, 1, 7),
                                       ip(192, 168, 1, 9),  ip(192, 168, 2, 2), ip(172, 20, 1, 1),
                                       ip(11, 0, 0, 1),     ip(200, 1, 1, 1)};
    check_all(probes);
    flush_and_check(probes);
    EXPECT_EQ(lookup(ip(11, 0, 0, 1)).second, -1) << "the dead default route still matches";
    EXPECT_EQ(lookup(ip(10, 1, 2, 3)), std::make_pair(ip(10, 0, 0, 0), 8));
    EXPECT_NE(fib_find_node(&t, ip(10, 0, 0, 0)), nullptr);
    EXPECT_EQ(fib_find_node(&t, ip(192, 168, 1, 7)), nullptr);
    EXPECT_EQ(trie_flush(&t, drop_dead, nullptr), 0);
    check_all(probes);
}

// Leaves go while the flush walks on: a dense node loses most of its
// leaves and halves under the walk, which must still reach every leaf
// after it; rounds of new deaths among random clustered prefixes follow,
// down to an empty trie.
TEST_F(FibTrie, FlushWalksOnWhileItsLeavesGoAndTheTrieShrinks)
{
    for (int i = 0; i < 256; i++)
        add_aliases(ip(10, 0, i, 0), 24, i % 37 == 0 ? 1 : 0, 1);
    flush_and_check({ip(10, 0, 0, 1), ip(10, 0, 37, 1), ip(10, 0, 38, 1), ip(10, 0, 255, 1)});
    EXPECT_EQ(ref.size(), 7u);

    std::mt19937 rng(4902);
    auto random_key = [&] { return clustered_key(rng); };
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < 300; i++) {
            int plen = (int)(rng() % 33);
            add_aliases(random_key(), plen, (int)(rng() % 2), (int)(rng() % 3 == 0));
            if (HasFatalFailure())
                return;
        }
        // Some routes that lived die now.
        for (auto &a : aliases)
            if (!a.dropped && rng() % 4 == 0)
                a.dead = true;
        std::vector<t_key> probes;
        for (int j = 0; j < 128; j++)
            probes.push_back(random_key());
        flush_and_check(probes);
        if (HasFatalFailure())
            return;
    }
    for (auto &a : aliases)
        a.dead = true;
    flush_and_check({ip(10, 0, 0, 1)});
    EXPECT_EQ(t.trie, nullptr);
}

// Replaced nodes are not handed back while a bulk rebuild is running: a
// grace period is forced only after 128 pages of them.
TEST_F(FibTrie, BulkRebuildForcesAGracePeriodOnlyAfter128Pages)
{
    int before = host_synchronize_rcu_calls();
    for (int i = 0; i < 64; i++)
        add(ip(10, 0, i, 0), 24);
    EXPECT_EQ(host_synchronize_rcu_calls(), before);
    for (int i = 0; i < 65536; i += 1)
        add(ip(10, 1, 0, 0) + (u32)i * 256u, 24);
    EXPECT_GT(host_synchronize_rcu_calls(), before);
    check_all({ip(10, 1, 2, 3), ip(10, 0, 63, 1), ip(10, 0, 64, 1)});
}

} // namespace
