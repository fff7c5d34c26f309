// Array heapsort, binary search and the stable list merge sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

// Reference orderings from the C++ library, taken before the kernel headers
// rename `sort`.
template <typename T>
static std::vector<T> reference_sorted(std::vector<T> v)
{
    std::stable_sort(v.begin(), v.end());
    return v;
}

#include "host_support.h"

#include <tovix/bsearch.h>
#include <tovix/list_sort.h>
#include <tovix/sort.h>
#include <tovix/string.h>

namespace {

int cmp_u32(const void *a, const void *b)
{
    u32 x = *(const u32 *)a, y = *(const u32 *)b;
    return x < y ? -1 : x > y;
}

// A 3-byte record (odd size: the byte-wise swap) keyed big-endian.
struct rec3 {
    u8 b[3];
};
int cmp_rec3(const void *a, const void *b) { return memcmp(a, b, 3); }

struct rec12 {
    u32 key, tag[2];
    bool operator<(const rec12 &o) const { return key < o.key; }
};
int cmp_rec12(const void *a, const void *b) { return cmp_u32(a, b); }

int swaps;
void counting_swap(void *a, void *b, int size)
{
    swaps++;
    char t[64];
    memcpy(t, a, size);
    memcpy(a, b, size);
    memcpy(b, t, size);
}

TEST(Sort, RandomArraysOfEverySwapKind)
{
    std::mt19937 rng(5);
    for (size_t n : {0u, 1u, 2u, 3u, 7u, 64u, 513u, 4000u}) {
        // 4-byte elements: the built-in word swap.
        std::vector<u32> v(n);
        for (auto &x : v)
            x = rng() % (n + 1);  // plenty of duplicates
        auto want = reference_sorted(v);
        sort(v.data(), v.size(), sizeof(u32), cmp_u32, nullptr);
        EXPECT_EQ(v, want) << "n=" << n;

        // Odd-sized elements: the byte-wise swap.
        std::vector<rec3> r(n);
        for (auto &x : r)
            for (auto &c : x.b)
                c = rng() & 3;
        sort(r.data(), r.size(), sizeof(rec3), cmp_rec3, nullptr);
        for (size_t i = 1; i < n; i++)
            EXPECT_LE(cmp_rec3(&r[i - 1], &r[i]), 0) << "n=" << n << " i=" << i;

        // Wider records with a caller's swap: the payload moves with the key.
        std::vector<rec12> w(n);
        for (size_t i = 0; i < n; i++)
            w[i] = {(u32)(rng() % 50), {(u32)i, ~(u32)i}};
        swaps = 0;
        sort(w.data(), w.size(), sizeof(rec12), cmp_rec12, counting_swap);
        for (size_t i = 0; i < n; i++) {
            if (i) {
                EXPECT_LE(w[i - 1].key, w[i].key);
            }
            EXPECT_EQ(w[i].tag[1], ~w[i].tag[0]);
        }
        if (n < 2) {
            EXPECT_EQ(swaps, 0);
        }
    }
}

TEST(Sort, AlreadySortedReversedAndConstant)
{
    for (int kind = 0; kind < 3; kind++) {
        std::vector<u32> v(1000);
        for (u32 i = 0; i < v.size(); i++)
            v[i] = kind == 0 ? i : kind == 1 ? 1000 - i : 42;
        auto want = reference_sorted(v);
        sort(v.data(), v.size(), sizeof(u32), cmp_u32, nullptr);
        EXPECT_EQ(v, want) << "kind " << kind;
    }
}

// Keys read byte-wise, so that only the sort's own accesses can be
// misaligned.
int cmp_unaligned_u32(const void *a, const void *b)
{
    u32 x, y;
    memcpy(&x, a, sizeof(x));
    memcpy(&y, b, sizeof(y));
    return x < y ? -1 : x > y;
}

TEST(Sort, FourByteElementsAtAnyAlignment)
{
    // A packed table of 4-byte keys may start at any address; without a
    // swap of the caller's the sort must not load them as words there
    // (the sanitizer stops the program at a misaligned load).
    std::mt19937 rng(11);
    constexpr size_t n = 100;
    for (size_t offset = 0; offset < sizeof(u32); offset++) {
        std::vector<u32> keys(n);
        for (auto &k : keys)
            k = rng() % 60;
        alignas(u32) unsigned char buf[n * sizeof(u32) + sizeof(u32)];
        unsigned char *base = buf + offset;
        memcpy(base, keys.data(), n * sizeof(u32));
        sort(base, n, sizeof(u32), cmp_unaligned_u32, nullptr);
        std::vector<u32> got(n);
        memcpy(got.data(), base, n * sizeof(u32));
        EXPECT_EQ(got, reference_sorted(keys)) << "offset " << offset;
    }
}

int ncmp;
int counting_cmp(const void *a, const void *b)
{
    ncmp++;
    return cmp_u32(a, b);
}

TEST(Sort, ComparisonsStayNLogN)
{
    // A heapsort never degrades: at most about 2 n log2 n comparisons on
    // any input, including the ones that hurt a naive quicksort.
    std::mt19937 rng(9);
    constexpr size_t n = 1 << 14;
    for (int kind = 0; kind < 3; kind++) {
        std::vector<u32> v(n);
        for (u32 i = 0; i < n; i++)
            v[i] = kind == 0 ? i : kind == 1 ? n - i : rng();
        ncmp = 0;
        sort(v.data(), n, sizeof(u32), counting_cmp, nullptr);
        EXPECT_LT(ncmp, 2 * 14 * (int)n + 2 * (int)n) << "kind " << kind;
    }
}

TEST(Bsearch, FindsEveryElementAndNothingElse)
{
    for (u32 n : {0u, 1u, 2u, 5u, 100u, 1001u}) {
        std::vector<u32> v(n);
        for (u32 i = 0; i < n; i++)
            v[i] = 2 * i + 1;  // odd keys: the even ones fall in the gaps
        for (u32 k = 0; k <= 2 * n + 1; k++) {
            auto *hit = (u32 *)bsearch(&k, v.data(), n, sizeof(u32), cmp_u32);
            if (k % 2 && k < 2 * n) {
                ASSERT_NE(hit, nullptr) << "n=" << n << " k=" << k;
                EXPECT_EQ(hit - v.data(), (long)(k / 2));
            } else {
                EXPECT_EQ(hit, nullptr) << "n=" << n << " k=" << k;
            }
        }
    }
    u32 k = 1;
    EXPECT_EQ(bsearch(&k, nullptr, 0, sizeof(u32), cmp_u32), nullptr);
}

// ---------------------------------------------------------------- list_sort

struct elem {
    u32 key, seq;
    list_head node;
};

int self_compares;
int cmp_elem(void *priv, list_head *a, list_head *b)
{
    EXPECT_EQ(priv, (void *)&self_compares);
    if (a == b)
        self_compares++;
    u32 x = list_entry(a, elem, node)->key, y = list_entry(b, elem, node)->key;
    return x < y ? -1 : x > y;
}

// Checks the links both ways and returns (key, seq) in list order.
std::vector<std::pair<u32, u32>> walk(list_head *head)
{
    std::vector<std::pair<u32, u32>> out;
    for (list_head *p = head->next; p != head; p = p->next) {
        EXPECT_EQ(p->next->prev, p);
        elem *e = list_entry(p, elem, node);
        out.push_back({e->key, e->seq});
    }
    EXPECT_EQ(head->prev->next, head);
    return out;
}

TEST(ListSort, StableOverRandomLengths)
{
    std::mt19937 rng(17);
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 31u, 32u, 33u, 1000u, 4097u}) {
        std::vector<elem> e(n);
        LIST_HEAD(head);
        for (size_t i = 0; i < n; i++) {
            e[i].key = rng() % 8;  // many equal keys to show stability
            e[i].seq = i;
            list_add_tail(&e[i].node, &head);
        }
        auto want = reference_sorted(walk(&head));  // (key, seq): stable order
        list_sort(&self_compares, &head, cmp_elem);
        EXPECT_EQ(walk(&head), want) << "n=" << n;
    }
}

TEST(ListSort, EmptyAndSingleUntouched)
{
    LIST_HEAD(head);
    list_sort(&self_compares, &head, cmp_elem);
    EXPECT_TRUE(list_empty(&head));

    elem one{7, 0, {}};
    list_add(&one.node, &head);
    self_compares = 0;
    list_sort(&self_compares, &head, cmp_elem);
    EXPECT_EQ(head.next, &one.node);
    EXPECT_EQ(head.prev, &one.node);
    EXPECT_EQ(one.node.next, &head);
    EXPECT_EQ(one.node.prev, &head);
}

TEST(ListSort, LeftoverTailCallsCompareOncePerEntry)
{
    // Six entries leave runs of four (keys 10..13) and two (keys 0, 1) for
    // the final merge: it takes the two, then relinks the four leftovers
    // with a self-compare each.
    std::vector<elem> e(6);
    LIST_HEAD(head);
    u32 keys[6] = {10, 11, 12, 13, 0, 1};
    for (int i = 0; i < 6; i++) {
        e[i].key = keys[i];
        e[i].seq = i;
        list_add_tail(&e[i].node, &head);
    }
    self_compares = 0;
    list_sort(&self_compares, &head, cmp_elem);
    EXPECT_EQ(self_compares, 4);
    std::vector<std::pair<u32, u32>> want = {{0, 4}, {1, 5}, {10, 0}, {11, 1}, {12, 2}, {13, 3}};
    EXPECT_EQ(walk(&head), want);
}

TEST(ListSort, OverLongListWarnsOnceAndStillSorts)
{
    // 2^20 + 1 entries reach the top slot; the sort warns at debug level
    // once and carries on correctly.
    constexpr size_t n = (1u << 20) + 1;
    std::vector<elem> e(n);
    LIST_HEAD(head);
    for (size_t i = 0; i < n; i++) {
        e[i].key = (u32)((i * 2654435761u) % 1000);
        e[i].seq = i;
        list_add_tail(&e[i].node, &head);
    }
    host_printk_log().clear();
    list_sort(&self_compares, &head, cmp_elem);
    const char *msg = "\0017list passed to list_sort() too long for efficiency\n";
    EXPECT_EQ(host_printk_log(), msg);

    u32 prev_key = 0, prev_seq = 0;
    size_t count = 0;
    for (list_head *p = head.next; p != &head; p = p->next, count++) {
        elem *x = list_entry(p, elem, node);
        ASSERT_EQ(p->next->prev, p);
        ASSERT_TRUE(x->key > prev_key || (x->key == prev_key && (count == 0 || x->seq > prev_seq)));
        prev_key = x->key;
        prev_seq = x->seq;
    }
    EXPECT_EQ(count, n);

    // Once per boot: a second long sort stays quiet.
    host_printk_log().clear();
    list_sort(&self_compares, &head, cmp_elem);
    EXPECT_EQ(host_printk_log(), "");
}

} // namespace
