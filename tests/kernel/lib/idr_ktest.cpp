// ID allocators and the radix tree on the 32-bit target, with their
// layers and nodes from their slab caches: IDs and indices across the
// whole range (the tree at full height), the preload reserves, the
// answers that need no memory, and the reports for removing what is not
// there.  Freed layers and nodes wait for an RCU grace period, which does
// not exist yet: they are leaked (one report).  The out-of-memory paths
// are the host tests', which can make any allocation fail.
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/idr.h>
#include <tovix/ktest.h>
#include <tovix/panic.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/radix-tree.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

void *const ITEM = (void *)0xc0ffee00;

// Runs remove() and checks that it reported msg as a warning: inside a
// report from lib/idr.cpp, followed by a call trace through fn (a symbol
// prefix: the compiler may move the report into a .cold part), and leaving
// the W taint (cleared first, since earlier suites may warn).
template <typename F>
void expect_warning(ktest *t, F remove, const char *msg, const char *fn)
{
    unsigned long taint_before = tainted_mask;
    tainted_mask &= ~(1ul << TAINT_WARN);
    ktest_capture_begin();
    remove();
    const char *log = ktest_capture_end();
    bool warned = test_taint(TAINT_WARN);
    tainted_mask |= taint_before;

    const char *head = strstr(log, "WARNING: ");
    const char *text = strstr(log, msg);
    const char *trace = strstr(log, "Call Trace:\n");
    const char *end = strstr(log, "---[ end trace ");
    KT_EXPECT(t, head && text && trace && end && head < text && text < trace && trace < end);
    const char *where = head ? strstr(head, "lib/idr.cpp:") : nullptr;
    KT_EXPECT(t, where && where < text);
    KT_EXPECT(t, trace && strstr(trace, fn) != nullptr);
    KT_EXPECT(t, warned);
    if (t->failures)
        printk(KERN_ERR "ktest: captured:\n%s", log);
}

int count_entry(int, void *, void *data)
{
    ++*static_cast<int *>(data);
    return 0;
}

void idr_with_memory(ktest *t)
{
    struct idr idr;
    idr_init(&idr);
    void *const other = (void *)0xc0ffee10;

    for (int i = 0; i < 300; i++)
        KT_EXPECT_EQ(t, idr_alloc(&idr, ITEM, 0, 0, GFP_KERNEL_CTX), i);
    KT_EXPECT_EQ(t, idr.layers, 2);
    // The top of the range needs every layer.
    KT_EXPECT_EQ(t, idr_alloc(&idr, other, 0x7ffffff0, 0, GFP_KERNEL_CTX), 0x7ffffff0);
    KT_EXPECT_EQ(t, idr.layers, MAX_IDR_LEVEL);
    KT_EXPECT(t, idr_find(&idr, 0x7ffffff0) == other);
    KT_EXPECT(t, idr_find(&idr, 299) == ITEM);
    KT_EXPECT(t, idr_find(&idr, 300) == nullptr);
    KT_EXPECT_EQ(t, idr_alloc_cyclic(&idr, other, 10, 400, GFP_KERNEL_CTX), 300);
    KT_EXPECT_EQ(t, idr_alloc_cyclic(&idr, other, 10, 400, GFP_KERNEL_CTX), 301);
    int n = 0;
    KT_EXPECT_EQ(t, idr_for_each(&idr, count_entry, &n), 0);
    KT_EXPECT_EQ(t, n, 303);

    // Answers that need no memory.
    KT_EXPECT_EQ(t, idr_alloc(&idr, ITEM, 7, 8, GFP_KERNEL_CTX), -ENOSPC);
    KT_EXPECT_EQ(t, idr_alloc(&idr, ITEM, -1, 0, GFP_KERNEL_CTX), -EINVAL);
    KT_EXPECT(t, idr_replace(&idr, ITEM, 5000) == ERR_PTR(-ENOENT));
    KT_EXPECT(t, idr_replace(&idr, ITEM, -3) == ERR_PTR(-EINVAL));
    KT_EXPECT(t, idr_replace(&idr, other, 5) == ITEM);

    expect_warning(t, [&] { idr_remove(&idr, 5000); }, "idr_remove called for id=5000 which is not allocated.\n",
                   "] idr_remove");

    idr_destroy(&idr);
    KT_EXPECT(t, idr.top == nullptr);
    KT_EXPECT(t, idr_is_empty(&idr));
}

// The reserve lets an allocation that may not sleep find its layers.
void idr_preload_serves_nowait(ktest *t)
{
    int before = preempt_count();
    struct idr idr;
    idr_init(&idr);
    idr_preload(GFP_KERNEL_CTX);
    KT_EXPECT_EQ(t, preempt_count(), before + 1);
    KT_EXPECT_EQ(t, idr_alloc(&idr, ITEM, 0x40000000, 0, GFP_NOWAIT_CTX), 0x40000000);
    idr_preload_end();
    KT_EXPECT_EQ(t, preempt_count(), before);
    KT_EXPECT(t, idr_find(&idr, 0x40000000) == ITEM);
    idr_destroy(&idr);
}

void ida_with_memory(ktest *t)
{
    struct ida ida;
    ida_init(&ida);
    for (int i = 0; i < 1000; i++)
        KT_EXPECT_EQ(t, ida_simple_get(&ida, 0, 0, GFP_KERNEL_CTX), i);
    KT_EXPECT_EQ(t, ida_simple_get(&ida, 5, 10, GFP_KERNEL_CTX), -ENOSPC);
    ida_simple_remove(&ida, 7);
    KT_EXPECT_EQ(t, ida_simple_get(&ida, 5, 10, GFP_KERNEL_CTX), 7);
    KT_EXPECT_EQ(t, ida_simple_get(&ida, 100000, 0, GFP_KERNEL_CTX), 100000);

    expect_warning(t, [&] { ida_simple_remove(&ida, 5000); }, "ida_remove called for id=5000 which is not allocated.\n",
                   "] ida_remove");
    ida_destroy(&ida);
}

void idr_geometry(ktest *t)
{
    // The leaf bitmap of an ida is 128 bytes of 32-bit words: 992 IDs.
    KT_EXPECT_EQ(t, sizeof(ida_bitmap), 128u);
    KT_EXPECT_EQ(t, IDA_BITMAP_BITS, 992);
    KT_EXPECT_EQ(t, MAX_IDR_LEVEL, 4);
    KT_EXPECT_EQ(t, MAX_IDR_FREE, 8);
    KT_EXPECT_EQ(t, sizeof(((idr_layer *)nullptr)->bitmap), 32u);
}

KTEST_SUITE(idr, KTEST_CASE(idr_with_memory), KTEST_CASE(idr_preload_serves_nowait), KTEST_CASE(ida_with_memory),
            KTEST_CASE(idr_geometry));

// ---- Radix tree

void radix_index_zero_needs_no_node(ktest *t)
{
    RADIX_TREE(root, GFP_KERNEL_CTX);

    KT_EXPECT_EQ(t, radix_tree_insert(&root, 0, ITEM), 0);
    KT_EXPECT_EQ(t, root.height, 0u);
    KT_EXPECT(t, root.rnode == (radix_tree_node *)ITEM);
    KT_EXPECT(t, radix_tree_lookup(&root, 0) == ITEM);
    KT_EXPECT(t, radix_tree_lookup(&root, 1) == nullptr);
    KT_EXPECT(t, radix_tree_lookup(&root, 0xffffffffu) == nullptr);
    KT_EXPECT(t, radix_tree_lookup_slot(&root, 0) == (void **)&root.rnode);
    KT_EXPECT_EQ(t, radix_tree_insert(&root, 0, ITEM), -EEXIST);

    radix_tree_tag_set(&root, 0, 2);
    KT_EXPECT_EQ(t, radix_tree_tag_get(&root, 0, 2), 1);
    KT_EXPECT_EQ(t, radix_tree_tag_get(&root, 0, 1), 0);
    KT_EXPECT(t, radix_tree_tagged(&root, 2));
    KT_EXPECT_EQ(t, root.gfp_mask, GFP_KERNEL_CTX | (1u << 27));

    void *results[4];
    KT_EXPECT_EQ(t, radix_tree_gang_lookup(&root, results, 0, 4), 1u);
    KT_EXPECT(t, results[0] == ITEM);
    KT_EXPECT_EQ(t, radix_tree_gang_lookup(&root, results, 1, 4), 0u);
    KT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, results, 0, 4, 2), 1u);
    KT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, results, 0, 4, 0), 0u);
    KT_EXPECT_EQ(t, radix_tree_locate_item(&root, ITEM), 0u);
    KT_EXPECT_EQ(t, radix_tree_locate_item(&root, results), 0xffffffffu);

    u32 first = 0;
    KT_EXPECT_EQ(t, radix_tree_range_tag_if_tagged(&root, &first, 0xffffffffu, 8, 2, 0), 1ul);
    KT_EXPECT_EQ(t, first, 1u);
    KT_EXPECT_EQ(t, radix_tree_tag_get(&root, 0, 0), 1);

    KT_EXPECT(t, radix_tree_tag_clear(&root, 0, 2) == ITEM);
    KT_EXPECT(t, !radix_tree_tagged(&root, 2));
    KT_EXPECT(t, radix_tree_delete_item(&root, 0, results) == nullptr);
    KT_EXPECT(t, radix_tree_delete(&root, 0) == ITEM);
    KT_EXPECT(t, root.rnode == nullptr);
    KT_EXPECT_EQ(t, root.gfp_mask, GFP_KERNEL_CTX); // every root flag gone
}

// Indices across the whole range: the top one needs the tree at full
// height, and deleting everything takes it back to empty.
void radix_full_range(ktest *t)
{
    RADIX_TREE(root, GFP_KERNEL_CTX);
    const u32 idx[] = {1, 63, 64, 4095, 4096, 0x12345678u, 0xffffffffu};
    for (u32 i : idx)
        KT_EXPECT_EQ(t, radix_tree_insert(&root, i, (void *)(0x1000ul + i * 4)), 0);
    KT_EXPECT_EQ(t, root.height, (unsigned int)RADIX_TREE_MAX_PATH);
    for (u32 i : idx)
        KT_EXPECT(t, radix_tree_lookup(&root, i) == (void *)(0x1000ul + i * 4));
    KT_EXPECT(t, radix_tree_lookup(&root, 65) == nullptr);
    radix_tree_tag_set(&root, 0xffffffffu, 1);
    void *results[8];
    KT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, results, 0, 8, 1), 1u);
    KT_EXPECT_EQ(t, radix_tree_gang_lookup(&root, results, 4000, 8), 4u);
    for (u32 i : idx)
        KT_EXPECT(t, radix_tree_delete(&root, i) == (void *)(0x1000ul + i * 4));
    KT_EXPECT(t, root.rnode == nullptr);
    KT_EXPECT_EQ(t, root.height, 0u);
}

// A filled reserve serves insertions that may not allocate on their own.
void radix_preload_serves_nowait(ktest *t)
{
    int before = preempt_count();
    KT_EXPECT_EQ(t, radix_tree_preload(GFP_KERNEL_CTX), 0);
    KT_EXPECT_EQ(t, preempt_count(), before + 1);
    RADIX_TREE(root, GFP_NOWAIT_CTX);
    KT_EXPECT_EQ(t, radix_tree_insert(&root, 0x80000000u, ITEM), 0);
    radix_tree_preload_end();
    KT_EXPECT_EQ(t, preempt_count(), before);
    KT_EXPECT(t, radix_tree_lookup(&root, 0x80000000u) == ITEM);
    KT_EXPECT(t, radix_tree_delete(&root, 0x80000000u) == ITEM);

    // A mask that cannot sleep asks for no reserve.
    KT_EXPECT_EQ(t, radix_tree_maybe_preload(GFP_ATOMIC_CTX), 0);
    KT_EXPECT_EQ(t, preempt_count(), before + 1);
    radix_tree_preload_end();
    KT_EXPECT_EQ(t, radix_tree_maybe_preload(GFP_KERNEL_CTX), 0);
    KT_EXPECT_EQ(t, preempt_count(), before + 1);
    radix_tree_preload_end();
    KT_EXPECT_EQ(t, preempt_count(), before);
}

void radix_geometry(ktest *t)
{
    KT_EXPECT_EQ(t, sizeof(radix_tree_node), 304u);
    KT_EXPECT_EQ(t, RADIX_TREE_MAX_PATH, 6);
    KT_EXPECT_EQ(t, RADIX_TREE_PRELOAD_SIZE, 11);
    KT_EXPECT_EQ(t, sizeof(((radix_tree_node *)nullptr)->tags), 24u);
}

KTEST_SUITE(radix_tree, KTEST_CASE(radix_index_zero_needs_no_node), KTEST_CASE(radix_full_range),
            KTEST_CASE(radix_preload_serves_nowait), KTEST_CASE(radix_geometry));

} // namespace
