// The IPv6 routing tree against a brute-force longest-prefix table: random
// insertions and deletions with source subtrees, checked after every step
// for lookups, exact location, the tree's shape and its key references;
// the intermediate node the two /48s below one /32 need; walkers that
// continue across deletions; and the multipath choice.
#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <tovix/errno.h>
#include <tovix/ip6_fib_tree.h>

// The tree knows routes only as keys and tree references: this stand-in
// has just those, plus the list link the route layer would keep.
struct rt6_info {
    struct rt6key rt6i_dst;
    struct rt6key rt6i_src;
    int ref;
    struct rt6_info *next;
    struct fib6_node *node;
};

extern "C" {
const size_t fib6_key_dst_off = offsetof(struct rt6_info, rt6i_dst);
const size_t fib6_key_src_off = offsetof(struct rt6_info, rt6i_src);
void fib6_leaf_hold(struct rt6_info *rt) { rt->ref++; }
void fib6_leaf_release(struct rt6_info *rt)
{
    rt->ref--;
    ASSERT_GE(rt->ref, 0);
}
}

namespace {

struct in6_addr addr_of(std::initializer_list<unsigned> groups)
{
    struct in6_addr a{};
    int i = 0;
    for (unsigned g : groups) {
        a.s6_addr[2 * i] = (unsigned char)(g >> 8);
        a.s6_addr[2 * i + 1] = (unsigned char)g;
        i++;
    }
    return a;
}

struct in6_addr masked(struct in6_addr a, int plen)
{
    for (int b = plen; b < 128; b++)
        a.s6_addr[b / 8] &= (unsigned char)~(0x80 >> (b % 8));
    return a;
}

bool same(const struct in6_addr &a, const struct in6_addr &b)
{
    for (int i = 0; i < 16; i++)
        if (a.s6_addr[i] != b.s6_addr[i])
            return false;
    return true;
}

// One table: its tree, the route layer's part of insertion and deletion
// (done the way the kernel's route layer calls the engine), and checks.
struct Tree {
    struct rt6_statistics stats{};
    struct rt6_info null_entry{};
    struct fib6_tree_env env{&null_entry, &stats};
    struct fib6_node root{};

    Tree()
    {
        EXPECT_EQ(fib6_node_cache_init(), 0);
        null_entry.ref = 1;
        root.leaf = &null_entry;
        root.fn_flags = RTN_TL_ROOT | RTN_ROOT | RTN_RTINFO;
    }

    int add(struct rt6_info *rt)
    {
        struct fib6_node *dn;
        int err;
        struct fib6_node *sn = fib6_add_nodes(&env, &root, rt, true, false, &dn, &err);
        if (!sn)
            return err;
        if (sn->fn_flags & RTN_RTINFO)
            for (struct rt6_info *r = sn->leaf; r; r = r->next)
                if (r != &null_entry && same(r->rt6i_dst.addr, rt->rt6i_dst.addr) &&
                    same(r->rt6i_src.addr, rt->rt6i_src.addr)) {
                    fib6_add_failed(&env, dn, sn, rt);
                    return -EEXIST;
                }
        rt->next = (sn->fn_flags & RTN_RTINFO) ? sn->leaf : nullptr;
        sn->leaf = rt;
        if (!(sn->fn_flags & RTN_RTINFO)) {
            sn->fn_flags |= RTN_RTINFO;
            stats.fib_route_nodes++;
        }
        rt->node = sn;
        rt->ref++;
        stats.fib_rt_entries++;
        return 0;
    }

    void del(struct rt6_info *rt)
    {
        struct fib6_node *fn = rt->node;
        struct rt6_info **pp = &fn->leaf;
        while (*pp != rt)
            pp = &(*pp)->next;
        struct rt6_info *next = rt->next;
        *pp = next;
        rt->node = nullptr;
        stats.fib_rt_entries--;
        fib6_walkers_route_gone(rt, next);
        if (!fn->leaf)
            fn = fib6_node_emptied(&env, fn);
        if (rt->ref != 1)
            fib6_unborrow(&env, fn, rt);
        ASSERT_EQ(rt->ref, 1) << "a node still borrows a deleted route";
        rt->ref = 0;
    }

    // Shape and references; answers the nodes counted.
    unsigned check(struct fib6_node *fn, size_t off, std::map<struct rt6_info *, int> &borrows)
    {
        unsigned nodes = 0;
        EXPECT_NE(fn->leaf, nullptr);
        if (!fn->leaf)
            return 0;
        const struct rt6key *key = fib6_rt_key(fn->leaf, off);
        if (fn->fn_flags & RTN_RTINFO)
            EXPECT_EQ(key->plen, fn->fn_bit);
        else
            borrows[fn->leaf]++;
        bool is_root = fn->fn_flags & RTN_ROOT;
        int children = (fn->left != nullptr) + (fn->right != nullptr);
        if (!is_root && !(fn->fn_flags & RTN_RTINFO)) {
            EXPECT_TRUE(children == 2 || fn->subtree) << "a node without routes that joins nothing";
        }
        if (is_root && !(fn->fn_flags & RTN_TL_ROOT)) {
            EXPECT_TRUE(children >= 1) << "an empty subtree root";
        }
        for (int side = 0; side < 2; side++) {
            struct fib6_node *c = side ? fn->right : fn->left;
            if (!c)
                continue;
            nodes++;
            EXPECT_EQ(c->parent, fn);
            EXPECT_GT(c->fn_bit, fn->fn_bit);
            const struct rt6key *ck = fib6_rt_key(c->leaf, off);
            EXPECT_TRUE(fib6_prefix_equal(&ck->addr, &key->addr, fn->fn_bit));
            EXPECT_EQ(fib6_addr_bit(&ck->addr, fn->fn_bit), side);
            nodes += check(c, off, borrows);
        }
        if (fn->subtree) {
            EXPECT_EQ(off, fib6_key_dst_off) << "a subtree inside a subtree";
            EXPECT_EQ(fn->subtree->parent, fn);
            EXPECT_TRUE(fn->subtree->fn_flags & RTN_ROOT);
            nodes += 1 + check(fn->subtree, fib6_key_src_off, borrows);
        }
        return nodes;
    }

    void check_all(const std::vector<struct rt6_info *> &in_tree)
    {
        std::map<struct rt6_info *, int> borrows;
        unsigned nodes = check(&root, fib6_key_dst_off, borrows);
        EXPECT_EQ(nodes, stats.fib_nodes);
        for (struct rt6_info *rt : in_tree)
            EXPECT_EQ(rt->ref, 1 + borrows[rt]);
    }
};

// The brute-force answer: the longest destination prefix that matches;
// where source routes exist for it, the longest matching source prefix,
// else on to shorter destinations.  nullptr: nothing (the root).
struct rt6_info *model_lookup(const std::vector<struct rt6_info *> &routes, const struct in6_addr &d,
                              const struct in6_addr &s)
{
    for (int plen = 128; plen >= 0; plen--) {
        std::vector<struct rt6_info *> at;
        for (struct rt6_info *rt : routes)
            if (rt->rt6i_dst.plen == plen && fib6_prefix_equal(&rt->rt6i_dst.addr, &d, plen))
                at.push_back(rt);
        if (at.empty())
            continue;
        bool subtree = false;
        struct rt6_info *best = nullptr;
        for (struct rt6_info *rt : at) {
            if (!rt->rt6i_src.plen)
                continue;
            subtree = true;
            if (fib6_prefix_equal(&rt->rt6i_src.addr, &s, rt->rt6i_src.plen) &&
                (!best || rt->rt6i_src.plen > best->rt6i_src.plen))
                best = rt;
        }
        if (subtree) {
            if (best)
                return best;
            continue;
        }
        return plen ? at[0] : nullptr;
    }
    return nullptr;
}

// Keys with long shared runs, so that intermediate nodes and subtrees
// appear often.
struct in6_addr random_addr(std::mt19937 &rng)
{
    static const unsigned firsts[] = {0x2001, 0x2001, 0x2002, 0xfe80};
    struct in6_addr a = addr_of({firsts[rng() % 4], 0x0db8, (unsigned)(rng() % 4), (unsigned)(rng() % 3)});
    a.s6_addr[15] = (unsigned char)(rng() % 4);
    a.s6_addr[8] = (unsigned char)(rng() % 2 ? 0x80 : 0);
    return a;
}

TEST(Fib6Tree, RandomChangesAgreeWithBruteForce)
{
    static const int plens[] = {0, 16, 32, 33, 46, 47, 48, 63, 64, 65, 127, 128};
    for (unsigned seed = 1; seed <= 8; seed++) {
        std::mt19937 rng(seed);
        Tree t;
        std::vector<std::unique_ptr<rt6_info>> pool;
        std::vector<struct rt6_info *> in;
        for (int step = 0; step < 300; step++) {
            if (in.empty() || rng() % 3) {
                auto rt = std::make_unique<rt6_info>();
                int dplen = plens[rng() % 12];
                rt->rt6i_dst = {masked(random_addr(rng), dplen), dplen};
                if (rng() % 4 == 0) {
                    int splen = plens[1 + rng() % 11];
                    rt->rt6i_src = {masked(random_addr(rng), splen), splen};
                }
                bool dup = false;
                for (struct rt6_info *o : in)
                    dup |= o->rt6i_dst.plen == rt->rt6i_dst.plen && o->rt6i_src.plen == rt->rt6i_src.plen &&
                           same(o->rt6i_dst.addr, rt->rt6i_dst.addr) && same(o->rt6i_src.addr, rt->rt6i_src.addr);
                int err = t.add(rt.get());
                ASSERT_EQ(err, dup ? -EEXIST : 0) << "seed " << seed << " step " << step;
                // A refused route is freed by its caller: no node may keep it.
                if (err)
                    ASSERT_EQ(rt->ref, 0) << "seed " << seed << " step " << step;
                if (!err)
                    in.push_back(rt.get());
                pool.push_back(std::move(rt));
            } else {
                size_t i = rng() % in.size();
                t.del(in[i]);
                in.erase(in.begin() + (long)i);
            }
            t.check_all(in);
            ASSERT_FALSE(HasFailure()) << "seed " << seed << " step " << step;

            for (int q = 0; q < 8; q++) {
                struct in6_addr d = random_addr(rng), s = random_addr(rng);
                struct rt6_info *want = model_lookup(in, d, s);
                struct fib6_node *fn = fib6_lookup(&t.root, &d, &s);
                if (!want) {
                    EXPECT_EQ(fn, &t.root);
                } else {
                    ASSERT_TRUE(fn->fn_flags & RTN_RTINFO);
                    EXPECT_TRUE(same(fn->leaf->rt6i_dst.addr, want->rt6i_dst.addr) &&
                                fn->leaf->rt6i_dst.plen == want->rt6i_dst.plen &&
                                fn->leaf->rt6i_src.plen == want->rt6i_src.plen &&
                                same(fn->leaf->rt6i_src.addr, want->rt6i_src.addr))
                        << "seed " << seed << " step " << step;
                }
            }
            for (struct rt6_info *rt : in)
                EXPECT_EQ(fib6_locate(&t.root, &rt->rt6i_dst.addr, rt->rt6i_dst.plen, &rt->rt6i_src.addr,
                                      rt->rt6i_src.plen),
                          rt->node);
            ASSERT_FALSE(HasFailure()) << "seed " << seed << " step " << step;
        }
        while (!in.empty()) {
            t.del(in.back());
            in.pop_back();
            t.check_all(in);
        }
        EXPECT_EQ(t.stats.fib_nodes, 0u);
        EXPECT_EQ(t.stats.fib_route_nodes, 0u);
        EXPECT_EQ(t.root.left, nullptr);
        EXPECT_EQ(t.root.right, nullptr);
        EXPECT_EQ(t.root.subtree, nullptr);
        EXPECT_EQ(t.null_entry.ref, 1);
    }
}

TEST(Fib6Tree, TwoSlash48sBelowOneSlash32MeetAtBit46)
{
    Tree t;
    rt6_info r32{}, r48a{}, r48b{}, r48c{};
    r32.rt6i_dst = {addr_of({0x2001, 0xdb8}), 32};
    r48a.rt6i_dst = {addr_of({0x2001, 0xdb8, 1}), 48};
    r48b.rt6i_dst = {addr_of({0x2001, 0xdb8, 2}), 48};
    r48c.rt6i_dst = {addr_of({0x2001, 0xdb8, 0}), 48};
    ASSERT_EQ(t.add(&r32), 0);
    ASSERT_EQ(t.add(&r48a), 0);
    EXPECT_EQ(r48a.node->parent, r32.node) << "one /48 hangs directly below the /32";
    ASSERT_EQ(t.add(&r48b), 0);
    struct fib6_node *in = r48a.node->parent;
    EXPECT_EQ(in, r48b.node->parent);
    EXPECT_EQ(in->fn_bit, 46);
    EXPECT_FALSE(in->fn_flags & RTN_RTINFO);
    EXPECT_EQ(in->parent, r32.node);
    t.check_all({&r32, &r48a, &r48b});

    t.del(&r48a);
    EXPECT_EQ(r48b.node->parent, r32.node) << "the intermediate node goes with one /48";
    EXPECT_EQ(t.stats.fib_nodes, 2u);
    t.check_all({&r32, &r48b});
    struct in6_addr any{};
    struct in6_addr a = addr_of({0x2001, 0xdb8, 1, 5}), b = addr_of({0x2001, 0xdb8, 2, 5});
    EXPECT_EQ(fib6_lookup(&t.root, &a, &any), r32.node);
    EXPECT_EQ(fib6_lookup(&t.root, &b, &any), r48b.node);

    // 2001:db8::/48 parts from 2001:db8:2::/48 at bit 46 as well.
    ASSERT_EQ(t.add(&r48c), 0);
    EXPECT_EQ(r48c.node->parent->fn_bit, 46);
    EXPECT_EQ(r48c.node->parent->parent, r32.node);
    t.check_all({&r32, &r48b, &r48c});
    t.del(&r32);
    t.check_all({&r48b, &r48c});
    EXPECT_EQ(fib6_lookup(&t.root, &a, &any), &t.root) << "nothing covers 2001:db8:1::5 any more";
    t.del(&r48b);
    t.del(&r48c);
    EXPECT_EQ(t.stats.fib_nodes, 0u);
}

// A walker that yields at every route visits every route that stays in the
// tree exactly once, whatever is deleted around and under it.
TEST(Fib6Tree, WalkersMovedByDeletions)
{
    for (unsigned seed = 1; seed <= 20; seed++) {
        std::mt19937 rng(seed);
        Tree t;
        std::vector<std::unique_ptr<rt6_info>> pool;
        std::vector<struct rt6_info *> in;
        static const int plens[] = {16, 32, 46, 48, 64, 128};
        for (int i = 0; i < 60; i++) {
            auto rt = std::make_unique<rt6_info>();
            int dplen = plens[rng() % 6];
            rt->rt6i_dst = {masked(random_addr(rng), dplen), dplen};
            if (rng() % 4 == 0) {
                rt->rt6i_src = {masked(random_addr(rng), 48), 48};
            }
            if (t.add(rt.get()) == 0)
                in.push_back(rt.get());
            pool.push_back(std::move(rt));
        }

        std::multiset<struct rt6_info *> seen;
        struct fib6_walker_t w{};
        w.root = &t.root;
        w.args = &seen;
        w.func = [](struct fib6_walker_t *w) {
            auto *seen = (std::multiset<struct rt6_info *> *)w->args;
            seen->insert(w->leaf);
            w->leaf = w->leaf->next;
            return 1;
        };
        std::set<struct rt6_info *> survivors(in.begin(), in.end());
        int res = fib6_walk(&w);
        while (res > 0) {
            // Delete now and then, often the route the walker stands on.
            if (!in.empty() && rng() % 3 == 0) {
                size_t i = rng() % in.size();
                if (rng() % 2 && w.state == FWS_C && w.leaf && w.leaf != &t.null_entry) {
                    for (size_t j = 0; j < in.size(); j++)
                        if (in[j] == w.leaf)
                            i = j;
                }
                survivors.erase(in[i]);
                t.del(in[i]);
                in.erase(in.begin() + (long)i);
                t.check_all(in);
            }
            res = fib6_walk_continue(&w);
        }
        if (res == 0 && w.node)
            fib6_walker_unlink(&w);
        EXPECT_EQ(res, 0);
        for (struct rt6_info *rt : survivors)
            EXPECT_EQ(seen.count(rt), 1u) << "seed " << seed;
        for (struct rt6_info *rt : in)
            EXPECT_LE(seen.count(rt), 1u);
        EXPECT_EQ(seen.count(&t.null_entry), 1u);
        while (!in.empty()) {
            t.del(in.back());
            in.pop_back();
        }
    }
}

TEST(Fib6Multipath, SameFlowSameChoiceAndFlowsSpread)
{
    struct in6_addr d = addr_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), s = addr_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2});
    fib6_mp_key k{&d, &s, 6, 1000, 80, 0, 0, 0};
    unsigned first = fib6_multipath_choice(&k, 2);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(fib6_multipath_choice(&k, 2), first);

    // The hash by hand for one flow: only the words that differ survive
    // the XOR of the two addresses.
    u32 h = 6 ^ (d.s6_addr32[3] ^ s.s6_addr32[3]) ^ 1000 ^ 80;
    h = h ^ (h >> 7) ^ (h >> 12);
    EXPECT_EQ(first, h % 3);

    std::set<unsigned> by_port, by_label, by_icmp;
    for (unsigned i = 0; i < 64; i++) {
        fib6_mp_key p{&d, &s, 17, (u16)(40000 + i), 53, 0, 0, 0};
        by_port.insert(fib6_multipath_choice(&p, 2));
        fib6_mp_key l{&d, &s, 50, 0, 0, 0, 0, i << 9};
        by_label.insert(fib6_multipath_choice(&l, 2));
        fib6_mp_key c{&d, &s, 58, 0, 0, (u8)(128 + (i & 1)), (u8)(i >> 1), 0};
        by_icmp.insert(fib6_multipath_choice(&c, 2));
    }
    EXPECT_EQ(by_port.size(), 3u) << "source ports spread over all three";
    EXPECT_EQ(by_label.size(), 3u) << "flow labels spread over all three";
    EXPECT_EQ(by_icmp.size(), 3u) << "ICMPv6 type and code spread over all three";

    // Ports of other protocols do not count.
    fib6_mp_key a{&d, &s, 50, 1, 2, 0, 0, 0}, b{&d, &s, 50, 3, 4, 0, 0, 0};
    EXPECT_EQ(fib6_multipath_choice(&a, 5), fib6_multipath_choice(&b, 5));
    EXPECT_EQ(fib6_multipath_choice(&a, 0), 0u);
}

} // namespace
