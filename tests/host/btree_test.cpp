// B+trees: every typed front end against std::map under random operations,
// with the node structure checked after every step, plus the edge cases
// callers trip on (splits, shrinking, get_prev at the bottom, merging,
// visitors, running out of memory, duplicate keys).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <array>
#include <utility>
#include <vector>

#include "host_support.h"

#include <tovix/btree.h>
#include <tovix/errno.h>
#include <tovix/slab.h>

namespace btree_testing {

namespace {

// A key's words in comparison order, zero-padded to the widest key.
using words = std::array<unsigned long, 4>;

const unsigned long *node_key(const btree_geo *geo, const unsigned long *node, int i)
{
    return node + i * geo->keylen;
}

void *node_val(const btree_geo *geo, const unsigned long *node, int i)
{
    return reinterpret_cast<void *>(node[geo->no_longs + i]);
}

words key_words(const btree_geo *geo, const unsigned long *k)
{
    words w{};
    for (int i = 0; i < geo->keylen; i++)
        w[i] = k[i];
    return w;
}

// Walks one subtree checking its nodes; appends its leaf entries (largest
// key first) to out.  Returns false with a reason on the first fault.
bool check_node(const btree_geo *geo, const unsigned long *node, int height, bool is_root,
                std::vector<std::pair<words, void *>> &out, std::string &why)
{
    int fill = 0;
    while (fill < geo->no_pairs && node_val(geo, node, fill))
        fill++;
    for (int i = fill; i < geo->no_pairs; i++) {
        if (node_val(geo, node, i)) {
            why = "a used pair after an unused one";
            return false;
        }
        for (int w = 0; w < geo->keylen; w++)
            if (node_key(geo, node, i)[w]) {
                why = "an unused pair with a key";
                return false;
            }
    }
    if (fill == 0 && !is_root) {
        why = "an empty node below the root";
        return false;
    }
    if (is_root && height > 1 && fill < 2) {
        why = "an inner root with a single child";
        return false;
    }
    for (int i = 1; i < fill; i++)
        if (!(key_words(geo, node_key(geo, node, i)) < key_words(geo, node_key(geo, node, i - 1)))) {
            why = "keys of a node not strictly descending";
            return false;
        }
    if (height == 1) {
        for (int i = 0; i < fill; i++)
            out.emplace_back(key_words(geo, node_key(geo, node, i)), node_val(geo, node, i));
        return true;
    }
    for (int i = 0; i < fill; i++) {
        size_t first = out.size();
        if (!check_node(geo, static_cast<const unsigned long *>(node_val(geo, node, i)), height - 1,
                        false, out, why))
            return false;
        // Child i holds the keys from key i up to, not including, key i-1.
        words lo = key_words(geo, node_key(geo, node, i));
        for (size_t e = first; e < out.size(); e++) {
            if (out[e].first < lo) {
                why = "a key below its inner node's key";
                return false;
            }
            if (i > 0 && !(out[e].first < key_words(geo, node_key(geo, node, i - 1)))) {
                why = "a key at or above the previous inner key";
                return false;
            }
        }
    }
    return true;
}

// Checks the whole tree; returns its entries, largest key first.
::testing::AssertionResult check_tree(const btree_head *head, const btree_geo *geo,
                                      std::vector<std::pair<words, void *>> &entries)
{
    entries.clear();
    if ((head->height == 0) != (head->node == nullptr))
        return ::testing::AssertionFailure() << "height " << head->height << " with root " << head->node;
    if (!head->node)
        return ::testing::AssertionSuccess();
    std::string why;
    if (!check_node(geo, head->node, head->height, true, entries, why))
        return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess();
}

void *val_of(uint64_t n) { return reinterpret_cast<void *>(static_cast<uintptr_t>(n * 8 + 8)); }

// One typed front end: the key type, its words in comparison order and the
// typed calls.
struct front32 {
    using key = uint32_t;
    using head = btree_head32;
    static constexpr const btree_geo *geo = &btree_geo32;
    static words to_words(key k) { return {k}; }
    static key random_key(std::mt19937_64 &rng, uint64_t span) { return static_cast<key>(rng() % span); }
    static int insert(head *h, key k, void *v) { return btree_insert32(h, k, v, GFP_KERNEL_CTX); }
    static void *lookup(head *h, key k) { return btree_lookup32(h, k); }
    static int update(head *h, key k, void *v) { return btree_update32(h, k, v); }
    static void *remove(head *h, key k) { return btree_remove32(h, k); }
    static void *last(head *h, key *k) { return btree_last32(h, k); }
    static void *get_prev(head *h, key *k) { return btree_get_prev32(h, k); }
};

struct frontl {
    using key = unsigned long;
    using head = btree_headl;
    static constexpr const btree_geo *geo = &btree_geo32;
    static words to_words(key k) { return {k}; }
    // Spread over the whole word so the top bit is exercised.
    static key random_key(std::mt19937_64 &rng, uint64_t span)
    {
        key k = static_cast<key>(rng() % span);
        return (rng() & 1) ? ~k : k;
    }
    static int insert(head *h, key k, void *v) { return btree_insertl(h, k, v, GFP_KERNEL_CTX); }
    static void *lookup(head *h, key k) { return btree_lookupl(h, k); }
    static int update(head *h, key k, void *v) { return btree_updatel(h, k, v); }
    static void *remove(head *h, key k) { return btree_removel(h, k); }
    static void *last(head *h, key *k) { return btree_lastl(h, k); }
    static void *get_prev(head *h, key *k) { return btree_get_prevl(h, k); }
};

struct front64 {
    using key = uint64_t;
    using head = btree_head64;
    static constexpr const btree_geo *geo = &btree_geo64;
    static words to_words(key k) { return {static_cast<unsigned long>(k >> 32), static_cast<unsigned long>(k & 0xffffffffu)}; }
    // Both halves vary, so an order that looked at the low half first
    // would show.
    static key random_key(std::mt19937_64 &rng, uint64_t span)
    {
        uint64_t hi = rng() % 4;
        uint64_t lo = rng() % span;
        if (rng() & 1)
            lo = 0xffffffffu - lo;
        return hi << 32 | lo;
    }
    static int insert(head *h, key k, void *v) { return btree_insert64(h, k, v, GFP_KERNEL_CTX); }
    static void *lookup(head *h, key k) { return btree_lookup64(h, k); }
    static int update(head *h, key k, void *v) { return btree_update64(h, k, v); }
    static void *remove(head *h, key k) { return btree_remove64(h, k); }
    static void *last(head *h, key *k) { return btree_last64(h, k); }
    static void *get_prev(head *h, key *k) { return btree_get_prev64(h, k); }
};

struct front128 {
    using key = std::pair<uint64_t, uint64_t>;
    using head = btree_head128;
    static constexpr const btree_geo *geo = &btree_geo128;
    static words to_words(key k)
    {
        words hi = front64::to_words(k.first);
        words lo = front64::to_words(k.second);
        return {hi[0], hi[1], lo[0], lo[1]};
    }
    static key random_key(std::mt19937_64 &rng, uint64_t span)
    {
        return {front64::random_key(rng, 3), front64::random_key(rng, span)};
    }
    static int insert(head *h, key k, void *v) { return btree_insert128(h, k.first, k.second, v, GFP_KERNEL_CTX); }
    static void *lookup(head *h, key k) { return btree_lookup128(h, k.first, k.second); }
    static int update(head *h, key k, void *v) { return btree_update128(h, k.first, k.second, v); }
    static void *remove(head *h, key k) { return btree_remove128(h, k.first, k.second); }
    static void *last(head *h, key *k) { return btree_last128(h, &k->first, &k->second); }
    static void *get_prev(head *h, key *k) { return btree_get_prev128(h, &k->first, &k->second); }
};

template <typename F>
class BtreeFront : public ::testing::Test {};

using Fronts = ::testing::Types<front32, frontl, front64, front128>;
TYPED_TEST_SUITE(BtreeFront, Fronts);

// The tree's entries must be the map's, in descending order.
template <typename F>
::testing::AssertionResult same_entries(typename F::head *h, const std::map<typename F::key, void *> &ref)
{
    std::vector<std::pair<words, void *>> entries;
    auto sound = check_tree(&h->h, F::geo, entries);
    if (!sound)
        return sound;
    if (entries.size() != ref.size())
        return ::testing::AssertionFailure() << entries.size() << " entries, expected " << ref.size();
    size_t i = 0;
    for (auto it = ref.rbegin(); it != ref.rend(); ++it, ++i)
        if (entries[i].first != F::to_words(it->first) || entries[i].second != it->second)
            return ::testing::AssertionFailure() << "entry " << i << " differs";
    return ::testing::AssertionSuccess();
}

TYPED_TEST(BtreeFront, RandomOperationsMatchStdMap)
{
    using F = TypeParam;
    using key = typename F::key;
    // Small spans give many hits on present keys and deep, often merged
    // trees; the large one a sparse tree.
    for (uint64_t span : {64u, 700u, 100000u}) {
        std::mt19937_64 rng(span * 7919 + F::geo->keylen);
        typename F::head h;
        ASSERT_EQ(0, btree_init(&h.h));
        std::map<key, void *> ref;
        uint64_t serial = 0;

        for (int step = 0; step < 4000; step++) {
            key k = F::random_key(rng, span);
            int op = static_cast<int>(rng() % 10);
            // Grow for the first half, shrink during the second.
            bool grow = step < 2000;
            if (op < (grow ? 5 : 2)) {
                if (ref.count(k)) {
                    EXPECT_EQ(ref[k], F::lookup(&h, k));
                } else {
                    void *v = val_of(++serial);
                    ASSERT_EQ(0, F::insert(&h, k, v));
                    ref[k] = v;
                }
            } else if (op < 7) {
                auto it = ref.find(k);
                void *got = F::remove(&h, k);
                if (it == ref.end()) {
                    EXPECT_EQ(nullptr, got);
                } else {
                    EXPECT_EQ(it->second, got);
                    ref.erase(it);
                }
            } else if (op < 8) {
                void *v = val_of(++serial);
                int err = F::update(&h, k, v);
                if (ref.count(k)) {
                    EXPECT_EQ(0, err);
                    ref[k] = v;
                } else {
                    EXPECT_EQ(-ENOENT, err);
                }
            } else if (op < 9) {
                key probe = k;
                void *got = F::get_prev(&h, &probe);
                auto it = ref.lower_bound(k);
                if (it == ref.begin()) {
                    EXPECT_EQ(nullptr, got) << "step " << step;
                } else {
                    --it;
                    EXPECT_EQ(it->second, got) << "step " << step;
                    EXPECT_EQ(it->first, probe);
                }
            } else {
                key largest{};
                void *got = F::last(&h, &largest);
                if (ref.empty()) {
                    EXPECT_EQ(nullptr, got);
                } else {
                    EXPECT_EQ(ref.rbegin()->second, got);
                    EXPECT_EQ(ref.rbegin()->first, largest);
                }
            }
            ASSERT_TRUE(same_entries<F>(&h, ref)) << "after step " << step << " (span " << span << ")";
        }

        // Walking down with get_prev from above the largest key visits every
        // entry in order.
        if (!ref.empty()) {
            key cur{};
            void *v = F::last(&h, &cur);
            auto it = ref.rbegin();
            size_t seen = 0;
            while (v) {
                ASSERT_NE(it, ref.rend());
                EXPECT_EQ(it->first, cur);
                EXPECT_EQ(it->second, v);
                ++it;
                ++seen;
                v = F::get_prev(&h, &cur);
            }
            EXPECT_EQ(ref.size(), seen);
        }

        for (auto &[k, v] : ref)
            ASSERT_EQ(v, F::remove(&h, k));
        // What may remain is an empty root leaf, which destroy frees.
        EXPECT_LE(h.h.height, 1);
        EXPECT_EQ(0u, btree_visitor(&h.h, F::geo, 0, visitorl, nullptr));
        btree_destroy(&h.h);
    }
}

TYPED_TEST(BtreeFront, MergeMovesEveryEntry)
{
    using F = TypeParam;
    using key = typename F::key;
    std::mt19937_64 rng(42);
    typename F::head a, b;
    btree_init(&a.h);
    btree_init(&b.h);
    std::map<key, void *> ref;
    for (int i = 0; i < 300; i++) {
        key k = F::random_key(rng, 5000);
        if (ref.count(k))
            continue;
        ref[k] = val_of(i);
        ASSERT_EQ(0, F::insert(i % 3 ? &a : &b, k, ref[k]));
    }
    ASSERT_EQ(0, btree_merge(&a.h, &b.h, F::geo, GFP_KERNEL_CTX));
    EXPECT_TRUE(same_entries<F>(&a, ref));
    EXPECT_EQ(0u, btree_visitor(&b.h, F::geo, 0, visitorl, nullptr));
    EXPECT_LE(b.h.height, 1);
    EXPECT_EQ(ref.size(), btree_grim_visitor(&a.h, F::geo, 0, nullptr, nullptr));
    EXPECT_EQ(nullptr, a.h.node);
    btree_destroy(&a.h);
    btree_destroy(&b.h);
}

// ---- Edge cases on 32-bit keys.

class Btree32 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, btree_init32(&head)); }
    void TearDown() override
    {
        host_fail_allocs_after(-1);
        btree_grim_visitor32(&head, 0, nullptr);
        btree_destroy32(&head);
    }
    ::testing::AssertionResult sound()
    {
        std::vector<std::pair<words, void *>> entries;
        return check_tree(&head.h, &btree_geo32, entries);
    }
    void fill(uint32_t from, uint32_t to)
    {
        for (uint32_t k = from; k <= to; k++)
            ASSERT_EQ(0, btree_insert32(&head, k, val_of(k), GFP_KERNEL_CTX));
    }
    btree_head32 head;
};

TEST_F(Btree32, EmptyTree)
{
    uint32_t k = 5;
    EXPECT_EQ(nullptr, btree_lookup32(&head, 5));
    EXPECT_EQ(-ENOENT, btree_update32(&head, 5, val_of(1)));
    EXPECT_EQ(nullptr, btree_remove32(&head, 5));
    EXPECT_EQ(nullptr, btree_last32(&head, &k));
    EXPECT_EQ(nullptr, btree_get_prev32(&head, &k));
    EXPECT_EQ(5u, k);
    EXPECT_EQ(0u, btree_visitor32(&head, 0, nullptr));
}

TEST_F(Btree32, SeventeenthKeySplitsTheRootLeaf)
{
    fill(1, 16);
    EXPECT_EQ(1, head.h.height);
    fill(17, 17);
    EXPECT_EQ(2, head.h.height);
    EXPECT_TRUE(sound());
    for (uint32_t k = 1; k <= 17; k++)
        EXPECT_EQ(val_of(k), btree_lookup32(&head, k));
}

TEST_F(Btree32, EmptiedLeavesLeaveTheirParentAndTheRootShrinks)
{
    fill(1, 200);
    int tall = head.h.height;
    EXPECT_GE(tall, 2);
    // Removing from the top end empties leaves one after another.
    for (uint32_t k = 200; k > 1; k--) {
        ASSERT_EQ(val_of(k), btree_remove32(&head, k));
        ASSERT_TRUE(sound()) << "after removing " << k;
    }
    EXPECT_EQ(1, head.h.height);
    EXPECT_EQ(val_of(1), btree_remove32(&head, 1));
    // An emptied root leaf stays until btree_destroy.
    EXPECT_EQ(1, head.h.height);
    EXPECT_EQ(nullptr, btree_lookup32(&head, 1));
    uint32_t k = 0;
    EXPECT_EQ(nullptr, btree_last32(&head, &k));
    EXPECT_TRUE(sound());
}

TEST_F(Btree32, GetPrevAtTheBottom)
{
    fill(10, 40);
    uint32_t k = 10;
    EXPECT_EQ(nullptr, btree_get_prev32(&head, &k));
    k = 0;
    EXPECT_EQ(nullptr, btree_get_prev32(&head, &k));
    k = 11;
    EXPECT_EQ(val_of(10), btree_get_prev32(&head, &k));
    EXPECT_EQ(10u, k);
    k = 0xffffffffu;
    EXPECT_EQ(val_of(40), btree_get_prev32(&head, &k));
    EXPECT_EQ(40u, k);
}

TEST_F(Btree32, GetPrevBelowARemovedZeroKeyFindsNothing)
{
    // The last inner key stays 0 after key 0 goes; retrying below it must
    // not wrap around to the largest key.
    fill(0, 40);
    ASSERT_GE(head.h.height, 2);
    ASSERT_EQ(val_of(0), btree_remove32(&head, 0));
    uint32_t k = 1;
    EXPECT_EQ(nullptr, btree_get_prev32(&head, &k));
    EXPECT_EQ(1u, k);
    k = 2;
    EXPECT_EQ(val_of(1), btree_get_prev32(&head, &k));
}

TEST_F(Btree32, UpdateNeverCreatesAnEntry)
{
    fill(5, 7);
    // Unused pairs hold key 0: an update of an absent 0 must not claim one.
    EXPECT_EQ(-ENOENT, btree_update32(&head, 0, val_of(99)));
    EXPECT_EQ(nullptr, btree_lookup32(&head, 0));
    EXPECT_EQ(0, btree_update32(&head, 6, val_of(99)));
    EXPECT_EQ(val_of(99), btree_lookup32(&head, 6));
    EXPECT_TRUE(sound());
}

TEST_F(Btree32, MergeIntoAnEmptyTargetTakesTheNodes)
{
    btree_head32 victim;
    btree_init32(&victim);
    for (uint32_t k = 0; k < 100; k++)
        ASSERT_EQ(0, btree_insert32(&victim, k, val_of(k), GFP_KERNEL_CTX));
    unsigned long *root = victim.h.node;
    int height = victim.h.height;
    ASSERT_EQ(0, btree_merge32(&head, &victim, GFP_KERNEL_CTX));
    EXPECT_EQ(root, head.h.node);
    EXPECT_EQ(height, head.h.height);
    EXPECT_EQ(nullptr, victim.h.node);
    EXPECT_EQ(0, victim.h.height);
    EXPECT_EQ(val_of(42), btree_lookup32(&head, 42));
    btree_destroy32(&victim);
}

TEST_F(Btree32, MergeWithItselfIsRefused)
{
    fill(1, 3);
    host_printk_log().clear();
    EXPECT_EQ(-EINVAL, btree_merge32(&head, &head, GFP_KERNEL_CTX));
    EXPECT_NE(std::string::npos, host_printk_log().find("btree"));
    EXPECT_EQ(val_of(2), btree_lookup32(&head, 2));
}

struct visit_log {
    std::vector<std::pair<uint64_t, size_t>> seen;
    std::vector<void *> vals;
};

void record32(void *elem, unsigned long opaque, u32 key, size_t index)
{
    auto *log = reinterpret_cast<visit_log *>(opaque);
    log->seen.emplace_back(key, index);
    log->vals.push_back(elem);
}

TEST_F(Btree32, VisitorsGoLargestKeyFirstWithARunningIndex)
{
    fill(1, 50);
    visit_log log;
    EXPECT_EQ(50u, btree_visitor32(&head, reinterpret_cast<unsigned long>(&log), record32));
    ASSERT_EQ(50u, log.seen.size());
    for (size_t i = 0; i < 50; i++) {
        EXPECT_EQ(50 - i, log.seen[i].first);
        EXPECT_EQ(i, log.seen[i].second);
        EXPECT_EQ(val_of(50 - i), log.vals[i]);
    }
    // Without a typed visitor nothing is called, but entries are counted.
    EXPECT_EQ(50u, btree_visitor(&head.h, &btree_geo32, 0, visitor32, nullptr));

    visit_log grim;
    EXPECT_EQ(50u, btree_grim_visitor32(&head, reinterpret_cast<unsigned long>(&grim), record32));
    EXPECT_EQ(log.seen, grim.seen);
    EXPECT_EQ(nullptr, head.h.node);
    EXPECT_EQ(0, head.h.height);
}

void record64(void *, unsigned long opaque, u64 key, size_t index)
{
    reinterpret_cast<visit_log *>(opaque)->seen.emplace_back(key, index);
}

std::vector<std::pair<uint64_t, uint64_t>> *g_seen128;
void record128(void *, unsigned long, u64 k1, u64 k2, size_t) { g_seen128->emplace_back(k1, k2); }

TEST(BtreeWideKeys, VisitorsRebuildTheTypedKeyAndOrderByTheHighHalf)
{
    btree_head64 h64;
    btree_init64(&h64);
    // Low halves in the opposite order of the high halves.
    const uint64_t keys[] = {0x00000001ffffffffull, 0x0000000200000000ull, 0x0000000100000001ull,
                             0xffffffff00000000ull, 0x00000000fffffffeull};
    for (size_t i = 0; i < 5; i++)
        ASSERT_EQ(0, btree_insert64(&h64, keys[i], val_of(i), GFP_KERNEL_CTX));
    visit_log log;
    btree_visitor64(&h64, reinterpret_cast<unsigned long>(&log), record64);
    std::vector<uint64_t> order;
    for (auto &s : log.seen)
        order.push_back(s.first);
    EXPECT_EQ((std::vector<uint64_t>{0xffffffff00000000ull, 0x0000000200000000ull, 0x00000001ffffffffull,
                                     0x0000000100000001ull, 0x00000000fffffffeull}),
              order);
    uint64_t k = 0x0000000200000000ull;
    EXPECT_EQ(val_of(0), btree_get_prev64(&h64, &k));
    EXPECT_EQ(0x00000001ffffffffull, k);
    btree_grim_visitor64(&h64, 0, nullptr);
    btree_destroy64(&h64);

    btree_head128 h128;
    btree_init128(&h128);
    ASSERT_EQ(0, btree_insert128(&h128, 1, 0, val_of(1), GFP_KERNEL_CTX));
    ASSERT_EQ(0, btree_insert128(&h128, 0, ~0ull, val_of(2), GFP_KERNEL_CTX));
    ASSERT_EQ(0, btree_insert128(&h128, 0x100000000ull, 5, val_of(3), GFP_KERNEL_CTX));
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    g_seen128 = &seen;
    EXPECT_EQ(3u, btree_visitor128(&h128, 0, record128));
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{0x100000000ull, 5}, {1, 0}, {0, ~0ull}}), seen);
    uint64_t k1 = 1, k2 = 0;
    EXPECT_EQ(val_of(2), btree_get_prev128(&h128, &k1, &k2));
    EXPECT_EQ(0u, k1);
    EXPECT_EQ(~0ull, k2);
    btree_grim_visitor128(&h128, 0, nullptr);
    btree_destroy128(&h128);
}

TEST_F(Btree32, FailedAllocationsLeaveTheTreeIntact)
{
    // A full root leaf: the next insert needs a new leaf and a new root.
    fill(1, 16);
    for (int allow = 0; allow < 2; allow++) {
        host_fail_allocs_after(allow);
        EXPECT_EQ(-ENOMEM, btree_insert32(&head, 100, val_of(100), GFP_KERNEL_CTX));
        host_fail_allocs_after(-1);
        ASSERT_TRUE(sound());
        for (uint32_t k = 1; k <= 16; k++)
            EXPECT_EQ(val_of(k), btree_lookup32(&head, k));
        EXPECT_EQ(nullptr, btree_lookup32(&head, 100));
    }
    EXPECT_EQ(0, btree_insert32(&head, 100, val_of(100), GFP_KERNEL_CTX));
    EXPECT_TRUE(sound());
}

TEST(BtreeRandomFailures, StayConsistentWithTheReference)
{
    std::mt19937_64 rng(7);
    btree_head32 h;
    btree_init32(&h);
    std::map<uint32_t, void *> ref;
    for (int step = 0; step < 3000; step++) {
        uint32_t k = static_cast<uint32_t>(rng() % 2000);
        if (rng() % 3) {
            if (ref.count(k))
                continue;
            host_fail_allocs_after(rng() % 4 == 0 ? static_cast<int>(rng() % 3) : -1);
            int err = btree_insert32(&h, k, val_of(k), GFP_KERNEL_CTX);
            host_fail_allocs_after(-1);
            if (err == 0) {
                ref[k] = val_of(k);
            } else {
                ASSERT_EQ(-ENOMEM, err);
            }
        } else {
            void *expect = ref.count(k) ? ref[k] : nullptr;
            ASSERT_EQ(expect, btree_remove32(&h, k));
            ref.erase(k);
        }
        std::vector<std::pair<words, void *>> entries;
        ASSERT_TRUE(check_tree(&h.h, &btree_geo32, entries)) << "step " << step;
        ASSERT_EQ(ref.size(), entries.size()) << "step " << step;
        size_t i = 0;
        for (auto it = ref.rbegin(); it != ref.rend(); ++it, ++i)
            ASSERT_EQ(front32::to_words(it->first), entries[i].first);
        for (auto &[rk, rv] : ref) {
            if (rng() % 64 == 0) {
                ASSERT_EQ(rv, btree_lookup32(&h, rk));
            }
        }
    }
    btree_grim_visitor32(&h, 0, nullptr);
    btree_destroy32(&h);
}

using Btree32DeathTest = Btree32;

TEST_F(Btree32DeathTest, InsertingAKeyTwiceIsFatal)
{
    fill(1, 40);
    EXPECT_DEATH(btree_insert32(&head, 17, val_of(1), GFP_KERNEL_CTX), "");
    EXPECT_DEATH(btree_insert32(&head, 1, nullptr, GFP_KERNEL_CTX), "");
}

} // namespace

} // namespace btree_testing
