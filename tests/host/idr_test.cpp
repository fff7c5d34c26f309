// ID allocators, checked against std::map / std::set under random
// operations with the layer tree verified after every step: layer numbers
// and prefixes, counts, the full bits of every inner layer, the leaf
// bitmaps, the lookup hint and the private free list.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/idr.h>
#include <tovix/panic.h>
#include <tovix/preempt.h>
#include <tovix/slab.h>

namespace {

void *ptr_for(int id) { return (void *)(((uintptr_t)(unsigned)id << 3) + 8); }

int popcount(const u32 *words, unsigned n)
{
    int c = 0;
    for (unsigned i = 0; i < n; i++)
        c += __builtin_popcount(words[i]);
    return c;
}

bool all_ones(const u32 *words, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (words[i] != ~0u)
            return false;
    return true;
}

bool bit(const u32 *words, unsigned n) { return (words[n / 32] >> (n % 32)) & 1; }

struct Walk {
    bool ida = false;
    std::map<int, void *> entries; // idr: allocated ID -> pointer
    std::set<int> ids;             // ida: allocated IDs
    std::set<const idr_layer *> leaves;
    std::string why;

    bool fail(const std::string &s)
    {
        why = s;
        return false;
    }
};

// Whether the subtree below p has every slot in use.
bool subtree_full(const idr_layer *p) { return all_ones(p->bitmap, IDR_SIZE / 32); }

bool check_layer(const idr_layer *p, int layer, s64 base, Walk &w)
{
    if (p->layer != layer)
        return w.fail("layer number " + std::to_string(p->layer) + ", expected " + std::to_string(layer));
    if (p->prefix != base)
        return w.fail("prefix " + std::to_string(p->prefix) + ", expected " + std::to_string(base));
    int used = 0;
    s64 span = (s64)1 << (IDR_BITS * layer);
    for (int i = 0; i < IDR_SIZE; i++) {
        s64 id = base + i * span;
        idr_layer *child = p->ary[i];
        if (layer == 0 && !w.ida) {
            if (bit(p->bitmap, i)) {
                used++;
                if (id > INT_MAX)
                    return w.fail("ID above 0x7fffffff allocated");
                w.entries[(int)id] = child;
            } else if (child) {
                return w.fail("pointer in a free slot " + std::to_string(id));
            }
            continue;
        }
        if (!child) {
            if (bit(p->bitmap, i))
                return w.fail("full bit on an empty slot");
            continue;
        }
        used++;
        if (id > INT_MAX)
            return w.fail("slot beyond 0x7fffffff in use");
        if (layer == 0) {
            // An ida leaf: slot i is the bitmap of IDs 992 id .. 992 id + 991.
            auto *b = reinterpret_cast<const ida_bitmap *>(child);
            int busy = popcount(b->bitmap, IDA_BITMAP_LONGS);
            if (b->nr_busy != busy)
                return w.fail("nr_busy " + std::to_string(b->nr_busy) + " but " + std::to_string(busy) + " bits");
            if (bit(p->bitmap, i) != (busy == IDA_BITMAP_BITS))
                return w.fail("leaf full bit wrong for chunk " + std::to_string(id));
            for (int j = 0; j < IDA_BITMAP_BITS; j++)
                if (bit(b->bitmap, j)) {
                    s64 v = id * IDA_BITMAP_BITS + j;
                    if (v > INT_MAX)
                        return w.fail("ida ID above 0x7fffffff");
                    w.ids.insert((int)v);
                }
            continue;
        }
        if (bit(p->bitmap, i) != subtree_full(child))
            return w.fail("full bit of layer " + std::to_string(layer) + " slot " + std::to_string(i) +
                          " does not match its child");
        if (!check_layer(child, layer - 1, id, w))
            return false;
    }
    if (layer == 0)
        w.leaves.insert(p);
    if (p->count != used)
        return w.fail("count " + std::to_string(p->count) + " but " + std::to_string(used) + " in use");
    return true;
}

::testing::AssertionResult check_idr_tree(const idr *idp, Walk &w)
{
    if (!idp->top != !idp->layers)
        return ::testing::AssertionFailure() << "top and layers disagree";
    if (idp->layers < 0 || idp->layers > MAX_IDR_LEVEL)
        return ::testing::AssertionFailure() << "layers " << idp->layers;
    if (idp->top && !check_layer(idp->top, idp->layers - 1, 0, w))
        return ::testing::AssertionFailure() << w.why;
    if (idp->hint && !w.leaves.count(idp->hint))
        return ::testing::AssertionFailure() << "hint is not a leaf of the tree";
    int n = 0;
    for (idr_layer *p = idp->id_free; p; p = p->ary[0])
        n++;
    if (n != idp->id_free_cnt)
        return ::testing::AssertionFailure() << "free list holds " << n << ", count says " << idp->id_free_cnt;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult check_idr(const idr *idp, const std::map<int, void *> &model)
{
    Walk w;
    auto r = check_idr_tree(idp, w);
    if (!r)
        return r;
    if (w.entries != model)
        return ::testing::AssertionFailure() << "tree holds " << w.entries.size() << " IDs, model " << model.size();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult check_ida(const ida *ida, const std::set<int> &model)
{
    Walk w;
    w.ida = true;
    auto r = check_idr_tree(&ida->idr, w);
    if (!r)
        return r;
    if (w.ids != model)
        return ::testing::AssertionFailure() << "ida holds " << w.ids.size() << " IDs, model " << model.size();
    return ::testing::AssertionSuccess();
}

// Lowest ID >= start and <= max that the model does not use, or -1.
int lowest_free(const std::map<int, void *> &m, s64 start, s64 max)
{
    for (s64 id = start; id <= max; id++)
        if (!m.count((int)id))
            return (int)id;
    return -1;
}

int lowest_free(const std::set<int> &m, s64 start, s64 max)
{
    for (s64 id = start; id <= max; id++)
        if (!m.count((int)id))
            return (int)id;
    return -1;
}

size_t count_of(const std::string &log, const std::string &what)
{
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        n++;
    return n;
}

// True when log is exactly one warning report per message, in order, each
// carrying its message and then a stack dump.
bool warned_with_stack(const std::string &log, const std::vector<std::string> &messages)
{
    size_t at = 0;
    for (const auto &m : messages) {
        size_t head = log.find("WARNING: ", at);
        size_t text = log.find(m, head);
        size_t stack = log.find("<stack trace>\n", text);
        size_t end = log.find("---[ end trace ", stack);
        if (head == std::string::npos || text == std::string::npos || stack == std::string::npos ||
            end == std::string::npos || log.find("WARNING: ", head + 1) < end)
            return false;
        at = end;
    }
    return count_of(log, "WARNING: ") == messages.size();
}

// Clears the taint mask for a test and puts it back afterwards: misuse
// reports taint.
struct TaintScope {
    unsigned long saved = tainted_mask;
    TaintScope() { tainted_mask = 0; }
    ~TaintScope() { tainted_mask = saved; }
};

// Empties this CPU's idr_preload reserve, which outlives every test.
void drain_preload_reserve()
{
    struct idr scratch;
    idr_init(&scratch);
    host_fail_allocs_after(0);
    // Each new leaf takes one layer from the reserve until it has none.
    for (int i = 0; idr_alloc(&scratch, ptr_for(i), i << IDR_BITS, 0, GFP_NOWAIT_CTX) >= 0; i++) {
    }
    host_fail_allocs_after(-1);
    idr_destroy(&scratch);
}

class Idr : public ::testing::Test {
protected:
    void SetUp() override
    {
        idr_init_cache();
        drain_preload_reserve();
        host_fail_allocs_after(-1);
        host_printk_log().clear();
        idr_init(&idr);
        preempt_at_start = preempt_count();
    }
    void TearDown() override
    {
        host_fail_allocs_after(-1);
        idr_destroy(&idr);
        EXPECT_EQ(idr.top, nullptr);
        EXPECT_EQ(idr.layers, 0);
        EXPECT_EQ(idr.id_free_cnt, 0);
        EXPECT_EQ(preempt_count(), preempt_at_start);
    }

    int alloc(int start, int end = 0)
    {
        int id = idr_alloc(&idr, ptr_for(start), start, end, GFP_KERNEL_CTX);
        if (id >= 0)
            model[id] = ptr_for(start);
        return id;
    }

    struct idr idr;
    std::map<int, void *> model;
    int preempt_at_start = 0;
    TaintScope taint;
};

TEST_F(Idr, AllocatesTheLowestFreeIdInTheRange)
{
    EXPECT_EQ(alloc(0), 0);
    EXPECT_EQ(alloc(0), 1);
    EXPECT_EQ(alloc(10, 12), 10);
    EXPECT_EQ(alloc(10, 12), 11);
    EXPECT_EQ(alloc(10, 12), -ENOSPC);
    EXPECT_EQ(alloc(5, 5), -ENOSPC); // empty range
    EXPECT_EQ(alloc(0, 3), 2);
    EXPECT_TRUE(check_idr(&idr, model));
    for (auto &[id, p] : model)
        EXPECT_EQ(idr_find(&idr, id), p);
    EXPECT_EQ(idr_find(&idr, 3), nullptr);
    EXPECT_EQ(idr_find(&idr, -1), nullptr);
    EXPECT_EQ(idr_find(&idr, INT_MAX), nullptr);
}

TEST_F(Idr, EmptyRangeAllocatesNothing)
{
    host_fail_allocs_after(0);
    EXPECT_EQ(idr_alloc(&idr, ptr_for(1), 7, 7, GFP_KERNEL_CTX), -ENOSPC);
    EXPECT_EQ(idr_alloc(&idr, ptr_for(1), 8, 7, GFP_KERNEL_CTX), -ENOSPC);
    EXPECT_EQ(idr.top, nullptr);
}

TEST_F(Idr, EndAtOrBelowZeroMeansUpTo0x7fffffff)
{
    EXPECT_EQ(alloc(INT_MAX - 1, 0), INT_MAX - 1);
    EXPECT_EQ(alloc(INT_MAX - 1, -5), INT_MAX);
    EXPECT_EQ(alloc(INT_MAX - 1, INT_MIN), -ENOSPC);
    EXPECT_EQ(idr.layers, 4);
    EXPECT_TRUE(check_idr(&idr, model));
    EXPECT_EQ(idr_find(&idr, INT_MAX), model[INT_MAX]);
}

TEST_F(Idr, NegativeStartIsRefusedWithOneWarning)
{
    EXPECT_EQ(idr_alloc(&idr, ptr_for(1), -1, 0, GFP_KERNEL_CTX), -EINVAL);
    EXPECT_EQ(idr_alloc(&idr, ptr_for(1), -7, 0, GFP_KERNEL_CTX), -EINVAL);
    EXPECT_LE(count_of(host_printk_log(), "idr_alloc"), 1u);
    EXPECT_EQ(idr.top, nullptr);
}

TEST_F(Idr, Id256GrowsASecondLayerThatShrinksOnlyFromSlotZero)
{
    EXPECT_EQ(alloc(0), 0);
    EXPECT_EQ(idr.layers, 1);
    EXPECT_EQ(alloc(256), 256);
    EXPECT_EQ(idr.layers, 2);
    EXPECT_TRUE(check_idr(&idr, model));

    idr_remove(&idr, 256);
    model.erase(256);
    EXPECT_EQ(idr.layers, 1); // the top's one child sat in slot 0
    EXPECT_TRUE(check_idr(&idr, model));

    EXPECT_EQ(alloc(256), 256);
    idr_remove(&idr, 0);
    model.erase(0);
    EXPECT_EQ(idr.layers, 2); // the remaining child sits in slot 1
    EXPECT_TRUE(check_idr(&idr, model));

    idr_remove(&idr, 256);
    model.erase(256);
    EXPECT_EQ(idr.layers, 0);
    EXPECT_EQ(idr.top, nullptr);
    EXPECT_EQ(idr.hint, nullptr);
}

TEST_F(Idr, CyclicAllocationWrapsToStart)
{
    auto cyclic = [&](int start, int end) {
        int id = idr_alloc_cyclic(&idr, ptr_for(start), start, end, GFP_KERNEL_CTX);
        if (id >= 0)
            model[id] = ptr_for(start);
        return id;
    };
    EXPECT_EQ(cyclic(10, 13), 10);
    EXPECT_EQ(cyclic(10, 13), 11);
    idr_remove(&idr, 10);
    model.erase(10);
    EXPECT_EQ(cyclic(10, 13), 12);
    EXPECT_EQ(idr.cur, 13);
    EXPECT_EQ(cyclic(10, 13), 10); // past the end: from start again
    EXPECT_EQ(idr.cur, 11);
    EXPECT_EQ(cyclic(10, 13), -ENOSPC);
    EXPECT_EQ(idr.cur, 11);
    EXPECT_TRUE(check_idr(&idr, model));

    // After the very last ID the next round starts from the bottom.
    EXPECT_EQ(cyclic(INT_MAX, 0), INT_MAX);
    EXPECT_EQ(cyclic(0, 0), 0);
    EXPECT_TRUE(check_idr(&idr, model));
}

TEST_F(Idr, ReplaceAndRemoveOfAbsentIdsChangeNothing)
{
    EXPECT_EQ(alloc(0), 0);
    EXPECT_EQ(alloc(0), 1);
    EXPECT_EQ(idr_replace(&idr, ptr_for(99), 1), ptr_for(0));
    model[1] = ptr_for(99);
    EXPECT_EQ(idr_find(&idr, 1), ptr_for(99));

    idr_remove(&idr, 1);
    model.erase(1);
    EXPECT_EQ(idr_replace(&idr, ptr_for(5), 1), ERR_PTR(-ENOENT));
    EXPECT_EQ(idr_replace(&idr, ptr_for(5), 1000), ERR_PTR(-ENOENT));
    EXPECT_EQ(idr_replace(&idr, ptr_for(5), -3), ERR_PTR(-EINVAL));
    EXPECT_EQ(idr_find(&idr, 1), nullptr);

    // A misuse is a caller's bug: a full warning with its stack, and the
    // taint that says one happened.
    host_printk_log().clear();
    idr_remove(&idr, 1);
    idr_remove(&idr, 70000);
    idr_remove(&idr, -4); // negative: silently nothing
    EXPECT_TRUE(warned_with_stack(host_printk_log(), {"idr_remove called for id=1 which is not allocated.\n",
                                                      "idr_remove called for id=70000 which is not allocated.\n"}))
        << host_printk_log();
    EXPECT_TRUE(test_taint(TAINT_WARN));
    EXPECT_TRUE(check_idr(&idr, model));

    struct idr empty;
    idr_init(&empty);
    EXPECT_EQ(idr_replace(&empty, ptr_for(5), 0), ERR_PTR(-ENOENT));
}

TEST_F(Idr, NullPointersOccupyTheirIdButAreNotEntries)
{
    EXPECT_EQ(idr_alloc(&idr, nullptr, 0, 0, GFP_KERNEL_CTX), 0);
    model[0] = nullptr;
    EXPECT_EQ(alloc(0), 1);
    EXPECT_TRUE(check_idr(&idr, model));
    int next = 0;
    EXPECT_EQ(idr_get_next(&idr, &next), ptr_for(0));
    EXPECT_EQ(next, 1);
    EXPECT_EQ(idr_replace(&idr, ptr_for(7), 0), nullptr);
    model[0] = ptr_for(7);
    idr_remove(&idr, 1);
    model.erase(1);
    EXPECT_FALSE(idr_is_empty(&idr));
    EXPECT_TRUE(check_idr(&idr, model));
}

int collect(int id, void *p, void *data)
{
    auto *seen = static_cast<std::vector<std::pair<int, void *>> *>(data);
    seen->push_back({id, p});
    return id == 70000 ? 42 : 0;
}

TEST_F(Idr, ForEachAndGetNextWalkInIdOrder)
{
    std::vector<std::pair<int, void *>> seen;
    EXPECT_TRUE(idr_is_empty(&idr));
    EXPECT_EQ(idr_for_each(&idr, collect, &seen), 0);
    for (int start : {5, 300, 70000, 1 << 24, INT_MAX})
        EXPECT_EQ(alloc(start), start);
    EXPECT_FALSE(idr_is_empty(&idr));

    // Stops at the first nonzero answer and passes it on.
    EXPECT_EQ(idr_for_each(&idr, collect, &seen), 42);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].first, 70000);
    EXPECT_EQ(seen[2].second, ptr_for(70000));

    const struct {
        int from, id;
    } next[] = {{0, 5}, {5, 5}, {6, 300}, {301, 70000}, {70001, 1 << 24}, {(1 << 24) + 1, INT_MAX}};
    for (auto c : next) {
        int id = c.from;
        EXPECT_EQ(idr_get_next(&idr, &id), ptr_for(c.id)) << c.from;
        EXPECT_EQ(id, c.id);
    }
    int id = -1;
    EXPECT_EQ(idr_get_next(&idr, &id), nullptr);
    idr_remove(&idr, INT_MAX);
    model.erase(INT_MAX);
    id = (1 << 24) + 1;
    EXPECT_EQ(idr_get_next(&idr, &id), nullptr);
}

// Every ID of two layers in turn: full leaves and full inner subtrees are
// skipped, and the holes left by removal are found again.
TEST_F(Idr, DenseAllocationMarksFullSubtrees)
{
    const int n = 65536 + 300;
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(idr_alloc(&idr, ptr_for(i), 0, 0, GFP_KERNEL_CTX), i);
        model[i] = ptr_for(i);
        if (i == 255 || i == 65535 || i == 65536)
            ASSERT_TRUE(check_idr(&idr, model)) << i;
    }
    EXPECT_EQ(idr.layers, 3);
    EXPECT_TRUE(idr.top->bitmap[0] & 1); // IDs 0 .. 65535 are all in use
    for (int hole : {300, 65535, 70})
        idr_remove(&idr, hole);
    EXPECT_EQ(idr.top->bitmap[0] & 1, 0u);
    EXPECT_EQ(idr_alloc(&idr, ptr_for(70), 0, 0, GFP_KERNEL_CTX), 70);
    EXPECT_EQ(idr_alloc(&idr, ptr_for(300), 0, 0, GFP_KERNEL_CTX), 300);
    EXPECT_EQ(idr_alloc(&idr, ptr_for(65535), 0, 0, GFP_KERNEL_CTX), 65535);
    EXPECT_EQ(idr_alloc(&idr, ptr_for(n), 0, 0, GFP_KERNEL_CTX), n);
    model[n] = ptr_for(n);
    EXPECT_TRUE(check_idr(&idr, model));
}

TEST_F(Idr, PreloadServesAnAllocationThatCannotAllocate)
{
    idr_preload(GFP_KERNEL_CTX);
    EXPECT_EQ(preempt_count(), preempt_at_start + 1);
    host_fail_allocs_after(0);
    // Four layers from nothing: all from this CPU's reserve.
    EXPECT_EQ(idr_alloc(&idr, ptr_for(1), 1 << 24, 0, GFP_NOWAIT_CTX), 1 << 24);
    model[1 << 24] = ptr_for(1);
    EXPECT_EQ(idr_alloc(&idr, ptr_for(2), 0, 0, GFP_NOWAIT_CTX), 0);
    model[0] = ptr_for(2);
    idr_preload_end();
    EXPECT_EQ(preempt_count(), preempt_at_start);
    EXPECT_TRUE(check_idr(&idr, model));

    // Reserve used up, nothing to allocate from.
    EXPECT_EQ(idr_alloc(&idr, ptr_for(3), 1 << 25, 0, GFP_NOWAIT_CTX), -ENOMEM);
    host_fail_allocs_after(-1);
    EXPECT_TRUE(check_idr(&idr, model));

    // A failing preload still returns with preemption disabled.
    host_fail_allocs_after(1);
    idr_preload(GFP_KERNEL_CTX);
    EXPECT_EQ(preempt_count(), preempt_at_start + 1);
    idr_preload_end();
}

TEST_F(Idr, InterruptContextLeavesTheReserveAlone)
{
    idr_preload(GFP_KERNEL_CTX);
    host_fail_allocs_after(0);
    preempt_count_add((int)HARDIRQ_OFFSET);
    EXPECT_EQ(idr_alloc(&idr, ptr_for(1), 0, 0, GFP_NOWAIT_CTX), -ENOMEM);
    preempt_count_sub((int)HARDIRQ_OFFSET);
    EXPECT_EQ(alloc(0), 0);
    host_fail_allocs_after(-1);
    idr_preload_end();
    EXPECT_TRUE(check_idr(&idr, model));
}

DEFINE_IDR(static_idr);
DEFINE_IDA(static_ida);

TEST_F(Idr, StaticallyDefinedAllocatorsNeedNoInit)
{
    EXPECT_EQ(idr_alloc(&static_idr, ptr_for(3), 3, 0, GFP_KERNEL_CTX), 3);
    EXPECT_EQ(idr_find(&static_idr, 3), ptr_for(3));
    idr_destroy(&static_idr);
    EXPECT_EQ(ida_simple_get(&static_ida, 7, 0, GFP_KERNEL_CTX), 7);
    ida_simple_remove(&static_ida, 7);
    ida_destroy(&static_ida);
}

TEST_F(Idr, FailedGrowthKeepsThePublishedTree)
{
    EXPECT_EQ(alloc(0), 0);
    // 1 << 24 needs three new tops; the second cannot be made.
    host_fail_allocs_after(1);
    EXPECT_EQ(idr_alloc(&idr, ptr_for(1), 1 << 24, 0, GFP_KERNEL_CTX), -ENOMEM);
    host_fail_allocs_after(-1);
    EXPECT_EQ(idr.layers, 1);
    EXPECT_EQ(idr.id_free_cnt, 1); // the made top, emptied, kept privately
    EXPECT_TRUE(check_idr(&idr, model));
    EXPECT_EQ(alloc(1 << 24), 1 << 24);
    EXPECT_TRUE(check_idr(&idr, model));
}

// ---- ida

class Ida : public ::testing::Test {
protected:
    void SetUp() override
    {
        idr_init_cache();
        host_fail_allocs_after(-1);
        host_printk_log().clear();
        ida_init(&ida);
    }
    void TearDown() override
    {
        host_fail_allocs_after(-1);
        ida_destroy(&ida); // with IDs still allocated: their bitmaps go too
        EXPECT_EQ(ida.idr.top, nullptr);
        EXPECT_EQ(ida.free_bitmap, nullptr);
    }

    int get(unsigned start, unsigned end = 0)
    {
        int id = ida_simple_get(&ida, start, end, GFP_KERNEL_CTX);
        if (id >= 0)
            model.insert(id);
        return id;
    }

    struct ida ida;
    std::set<int> model;
    TaintScope taint;
};

TEST_F(Ida, GetNewAbove992UsesLeafSlotOne)
{
    ASSERT_EQ(ida_pre_get(&ida, GFP_KERNEL_CTX), 1);
    int id = -1;
    ASSERT_EQ(ida_get_new_above(&ida, 992, &id), 0);
    EXPECT_EQ(id, 992);
    model.insert(992);
    ASSERT_NE(ida.idr.top, nullptr);
    EXPECT_EQ(ida.idr.top->ary[0], nullptr);
    EXPECT_NE(ida.idr.top->ary[1], nullptr);
    EXPECT_TRUE(check_ida(&ida, model));

    // Without a spare bitmap a new chunk cannot start.
    ASSERT_EQ(ida_pre_get(&ida, GFP_KERNEL_CTX), 1);
    kfree(ida.free_bitmap);
    ida.free_bitmap = nullptr;
    EXPECT_EQ(ida_get_new_above(&ida, 5000, &id), -EAGAIN);
    EXPECT_EQ(ida_get_new_above(&ida, 993, &id), 0);
    EXPECT_EQ(id, 993);
    model.insert(993);
    EXPECT_TRUE(check_ida(&ida, model));
}

TEST_F(Ida, SimpleGetRespectsTheEnd)
{
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(get(0), i);
    EXPECT_EQ(get(0, 5), -ENOSPC); // the first free ID, 5, is the end itself
    EXPECT_EQ(get(0, 6), 5);
    EXPECT_EQ(get(3, 3), -ENOSPC);
    EXPECT_EQ(get(100, 101), 100);
    EXPECT_TRUE(check_ida(&ida, model));

    ida_simple_remove(&ida, 2);
    model.erase(2);
    EXPECT_EQ(get(0, 0), 2);

    host_printk_log().clear();
    ida_simple_remove(&ida, 50);
    ida_remove(&ida, 100000);
    EXPECT_TRUE(warned_with_stack(host_printk_log(), {"ida_remove called for id=50 which is not allocated.\n",
                                                      "ida_remove called for id=100000 which is not allocated.\n"}))
        << host_printk_log();
    EXPECT_TRUE(test_taint(TAINT_WARN));
    EXPECT_TRUE(check_ida(&ida, model));
}

TEST_F(Ida, FullChunksAreSkippedAndRefilled)
{
    const int n = 2 * IDA_BITMAP_BITS + 10;
    for (int i = 0; i < n; i++)
        ASSERT_EQ(get(0), i);
    EXPECT_TRUE(check_ida(&ida, model));
    EXPECT_EQ(ida.idr.top->bitmap[0] & 3, 3u); // chunks 0 and 1 full
    // Past full chunks the search starts at the next chunk's first bit.
    EXPECT_EQ(get(500), n);
    for (int hole : {991, 5, 1500}) {
        ida_simple_remove(&ida, hole);
        model.erase(hole);
    }
    EXPECT_EQ(ida.idr.top->bitmap[0] & 3, 0u);
    EXPECT_TRUE(check_ida(&ida, model));
    EXPECT_EQ(get(0), 5);
    EXPECT_EQ(get(0), 991);
    EXPECT_EQ(get(992), 1500);
    EXPECT_EQ(get(0), n + 1);
    EXPECT_TRUE(check_ida(&ida, model));

    // Emptying a chunk removes it from the tree.
    for (int i = 992; i < 2 * 992; i++) {
        ida_simple_remove(&ida, i);
        model.erase(i);
    }
    EXPECT_EQ(ida.idr.top->ary[1], nullptr);
    EXPECT_TRUE(check_ida(&ida, model));
}

TEST_F(Ida, TopOfTheIdSpace)
{
    EXPECT_EQ(get(INT_MAX - 1), INT_MAX - 1);
    EXPECT_EQ(get(INT_MAX - 1), INT_MAX);
    EXPECT_EQ(get(INT_MAX - 1), -ENOSPC);
    EXPECT_EQ(get(INT_MAX), -ENOSPC);
    EXPECT_TRUE(check_ida(&ida, model));
}

TEST_F(Ida, OutOfMemory)
{
    host_fail_allocs_after(0);
    EXPECT_EQ(get(0), -ENOMEM);
    EXPECT_EQ(ida_pre_get(&ida, GFP_KERNEL_CTX), 0);
    host_fail_allocs_after(MAX_IDR_FREE); // layers, but no bitmap
    EXPECT_EQ(get(0), -ENOMEM);
    host_fail_allocs_after(-1);
    EXPECT_EQ(get(0), 0);
    EXPECT_TRUE(check_ida(&ida, model));
}

using IdaDeathTest = Ida;

TEST_F(IdaDeathTest, BadSimpleRangesAreFatal)
{
    EXPECT_DEATH(ida_simple_get(&ida, 0x80000000u, 0, GFP_KERNEL_CTX), "");
    EXPECT_DEATH(ida_simple_get(&ida, 0, 0x80000000u, GFP_KERNEL_CTX), "");
    EXPECT_DEATH(ida_simple_get(&ida, 10, 5, GFP_KERNEL_CTX), "");
}

// ---- Random operations against the models.

// IDs up to `scale`, biased towards layer edges, the top of the range and
// the IDs already in use.
int pick_id(std::mt19937 &rng, const std::vector<int> &existing, int scale)
{
    auto below = [&](s64 n) { return (int)(rng() % std::min<s64>(n, (s64)scale + 1)); };
    auto clamp = [&](s64 v) { return (int)std::max<s64>(0, std::min<s64>(v, scale)); };
    switch (rng() % 8) {
    case 0:
        return below(600);
    case 1:
        return clamp(250 + (int)(rng() % 12));
    case 2:
        return clamp(65530 + (int)(rng() % 12));
    case 3:
        return clamp((1 << 24) - 4 + (int)(rng() % 8));
    case 4:
        return scale - below(400);
    case 5:
        return below((s64)1 << 31);
    default:
        return existing.empty() ? below(600) : existing[rng() % existing.size()];
    }
}

// The random runs alternate growing at one scale with draining, so that
// the trees climb to every height and come back down.
struct Phase {
    int scale;
    bool draining;
};

Phase phase_of(int step)
{
    static const int scales[] = {255, 65535, (1 << 24) - 1, INT_MAX, 300000};
    return {scales[(step / 400) % (sizeof(scales) / sizeof(scales[0]))], step % 400 >= 300};
}

class IdrRandom : public Idr, public ::testing::WithParamInterface<bool> {};

TEST_P(IdrRandom, AgreesWithAMapAfterEveryStep)
{
    const bool inject = GetParam();
    std::mt19937 rng(inject ? 99 : 7);
    const int steps = inject ? 2500 : 4000;
    for (int step = 0; step < steps; step++) {
        std::vector<int> existing;
        for (auto &kv : model)
            existing.push_back(kv.first);
        Phase phase = phase_of(step);
        unsigned op = rng() % 100;
        int id = pick_id(rng, existing, phase.scale);
        if (phase.draining) {
            if (op < 40)
                op += 40; // no allocations
            if (!existing.empty() && rng() % 100 < 95) {
                id = existing[rng() % existing.size()];
                op = 50; // remove
            }
        }
        bool present = model.count(id);
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " id " + std::to_string(id));

        if (op < 40 && model.size() < 200) {
            bool cyclic = rng() % 4 == 0;
            int end;
            switch (rng() % 4) {
            case 0: end = 0; break;
            case 1: end = -1; break;
            case 2: end = id == INT_MAX ? 0 : id + 1; break;
            default: end = id > INT_MAX - 1000 ? 0 : id + 1 + (int)(rng() % 1000); break;
            }
            s64 max = end > 0 ? end - 1 : INT_MAX;
            bool failing = inject && rng() % 3 == 0;
            if (failing)
                host_fail_allocs_after((int)(rng() % 4));
            int cur = idr.cur;
            int got = cyclic ? idr_alloc_cyclic(&idr, ptr_for(id), id, end, GFP_KERNEL_CTX)
                             : idr_alloc(&idr, ptr_for(id), id, end, GFP_KERNEL_CTX);
            host_fail_allocs_after(-1);
            int want;
            if (cyclic) {
                want = lowest_free(model, std::max(id, cur), max);
                if (want < 0)
                    want = lowest_free(model, id, max);
            } else {
                want = lowest_free(model, id, max);
            }
            if (!(got == -ENOMEM && failing)) { // else nothing was allocated
                ASSERT_EQ(got, want < 0 ? -ENOSPC : want);
                if (got >= 0)
                    model[got] = ptr_for(id);
                if (cyclic && got >= 0)
                    ASSERT_EQ(idr.cur, got == INT_MAX ? 0 : got + 1);
            }
        } else if (op < 65) {
            host_printk_log().clear();
            idr_remove(&idr, id);
            ASSERT_EQ(host_printk_log().empty(), present);
            model.erase(id);
        } else if (op < 72) {
            void *old = idr_replace(&idr, ptr_for(id ^ 1), id);
            if (present) {
                ASSERT_EQ(old, model[id]);
                model[id] = ptr_for(id ^ 1);
            } else {
                ASSERT_EQ(old, ERR_PTR(-ENOENT));
            }
        } else if (op < 85) {
            ASSERT_EQ(idr_find(&idr, id), present ? model[id] : nullptr);
            ASSERT_EQ(idr_find(&idr, id - 1), model.count(id - 1) ? model[id - 1] : nullptr);
        } else if (op < 95) {
            int next = id;
            void *p = idr_get_next(&idr, &next);
            auto it = model.lower_bound(id);
            if (it == model.end()) {
                ASSERT_EQ(p, nullptr);
            } else {
                ASSERT_EQ(p, it->second);
                ASSERT_EQ(next, it->first);
            }
        } else {
            std::vector<std::pair<int, void *>> seen;
            ASSERT_EQ(idr_for_each(&idr, [](int i, void *p, void *d) {
                static_cast<std::vector<std::pair<int, void *>> *>(d)->push_back({i, p});
                return 0;
            }, &seen), 0);
            std::vector<std::pair<int, void *>> want(model.begin(), model.end());
            ASSERT_EQ(seen, want);
            ASSERT_EQ(idr_is_empty(&idr), model.empty());
        }
        ASSERT_TRUE(check_idr(&idr, model));
    }
}

INSTANTIATE_TEST_SUITE_P(Plain, IdrRandom, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(FailingAllocations, IdrRandom, ::testing::Values(true));

class IdaRandom : public Ida, public ::testing::WithParamInterface<bool> {};

TEST_P(IdaRandom, AgreesWithASetAfterEveryStep)
{
    const bool inject = GetParam();
    std::mt19937 rng(inject ? 5 : 3);
    const int steps = inject ? 2500 : 4000;
    for (int step = 0; step < steps; step++) {
        std::vector<int> existing(model.begin(), model.end());
        // The layers index chunks of 992 IDs: pick a chunk as the idr test
        // picks an ID, then a bit in it, often at its edges.
        Phase phase = phase_of(step);
        unsigned op = rng() % 100;
        int id;
        if (!existing.empty() && rng() % 3 == 0) {
            id = existing[rng() % existing.size()];
        } else {
            s64 chunk = pick_id(rng, {}, std::min(phase.scale, INT_MAX / IDA_BITMAP_BITS));
            int offset = rng() % 2 ? (int)(rng() % IDA_BITMAP_BITS)
                                   : (rng() % 2 ? (int)(rng() % 3) : IDA_BITMAP_BITS - 1 - (int)(rng() % 3));
            id = (int)std::min<s64>(chunk * IDA_BITMAP_BITS + offset, INT_MAX);
        }
        if (phase.draining) {
            if (op < 35)
                op += 35; // no allocations
            if (!existing.empty() && rng() % 100 < 95) {
                id = existing[rng() % existing.size()];
                op = 60; // remove
            }
        }
        bool present = model.count(id);
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " id " + std::to_string(id));

        if (op < 35 && model.size() < 300) {
            unsigned end = rng() % 3 ? 0 : (unsigned)id + (unsigned)(rng() % 40);
            if ((int)end < 0)
                end = 0;
            s64 max = end ? (s64)end - 1 : INT_MAX;
            bool failing = inject && rng() % 3 == 0;
            if (failing)
                host_fail_allocs_after((int)(rng() % 10));
            int got = ida_simple_get(&ida, (unsigned)id, end, GFP_KERNEL_CTX);
            host_fail_allocs_after(-1);
            if (got == -ENOMEM && failing) {
                ASSERT_TRUE(check_ida(&ida, model));
                continue;
            }
            int want = lowest_free(model, id, max);
            ASSERT_EQ(got, want < 0 ? -ENOSPC : want);
            if (got >= 0)
                model.insert(got);
        } else if (op < 90) {
            host_printk_log().clear();
            ida_simple_remove(&ida, (unsigned)id);
            ASSERT_EQ(host_printk_log().empty(), present);
            model.erase(id);
        } else {
            // The unlocked trio, as a caller with its own lock uses it.
            if (!ida_pre_get(&ida, GFP_KERNEL_CTX))
                continue;
            int got = -1;
            int err = ida_get_new_above(&ida, id, &got);
            int want = lowest_free(model, id, INT_MAX);
            if (want < 0) {
                ASSERT_EQ(err, -ENOSPC);
            } else {
                ASSERT_EQ(err, 0);
                ASSERT_EQ(got, want);
                model.insert(got);
            }
        }
        ASSERT_TRUE(check_ida(&ida, model));
    }
}

INSTANTIATE_TEST_SUITE_P(Plain, IdaRandom, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(FailingAllocations, IdaRandom, ::testing::Values(true));

} // namespace
