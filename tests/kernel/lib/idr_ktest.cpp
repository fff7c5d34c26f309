// ID allocators and the radix tree on the 32-bit target, before any
// allocator exists: every node or layer allocation fails, so what runs here
// is what needs none (an item at index 0 lives in the radix root itself)
// and the out-of-memory paths, which must leave each structure as it was
// and the preemption count balanced.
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

void idr_without_memory(ktest *t)
{
    idr_init_cache();
    struct idr idr;
    idr_init(&idr);

    KT_EXPECT_EQ(t, idr_alloc(&idr, ITEM, 0, 0, GFP_KERNEL), -ENOMEM);
    KT_EXPECT_EQ(t, idr_alloc_cyclic(&idr, ITEM, 10, 20, GFP_KERNEL), -ENOMEM);
    KT_EXPECT(t, idr.top == nullptr);
    KT_EXPECT_EQ(t, idr.layers, 0);
    KT_EXPECT_EQ(t, idr.cur, 0);

    // Answers that need no memory.
    KT_EXPECT_EQ(t, idr_alloc(&idr, ITEM, 7, 7, GFP_KERNEL), -ENOSPC);
    KT_EXPECT_EQ(t, idr_alloc(&idr, ITEM, -1, 0, GFP_KERNEL), -EINVAL);
    KT_EXPECT(t, idr_find(&idr, 0) == nullptr);
    KT_EXPECT(t, idr_find(&idr, 0x7fffffff) == nullptr);
    KT_EXPECT(t, idr_replace(&idr, ITEM, 3) == ERR_PTR(-ENOENT));
    KT_EXPECT(t, idr_replace(&idr, ITEM, -3) == ERR_PTR(-EINVAL));
    int next = 0;
    KT_EXPECT(t, idr_get_next(&idr, &next) == nullptr);
    int n = 0;
    KT_EXPECT_EQ(t, idr_for_each(&idr, count_entry, &n), 0);
    KT_EXPECT_EQ(t, n, 0);
    KT_EXPECT(t, idr_is_empty(&idr));

    expect_warning(t, [&] { idr_remove(&idr, 5); }, "idr_remove called for id=5 which is not allocated.\n",
                   "] idr_remove");

    idr_destroy(&idr);
    KT_EXPECT(t, idr.top == nullptr);
}

void idr_preload_keeps_preemption_balanced(ktest *t)
{
    int before = preempt_count();
    idr_preload(GFP_KERNEL);
    // Nothing could be reserved, yet the caller's section has begun.
    KT_EXPECT_EQ(t, preempt_count(), before + 1);
    struct idr idr;
    idr_init(&idr);
    KT_EXPECT_EQ(t, idr_alloc(&idr, ITEM, 0, 0, GFP_NOWAIT), -ENOMEM);
    idr_preload_end();
    KT_EXPECT_EQ(t, preempt_count(), before);
}

void ida_without_memory(ktest *t)
{
    struct ida ida;
    ida_init(&ida);
    KT_EXPECT_EQ(t, ida_pre_get(&ida, GFP_KERNEL), 0);
    int id = -1;
    // With nothing preloaded the caller is told to preload again.
    KT_EXPECT_EQ(t, ida_get_new_above(&ida, 0, &id), -EAGAIN);
    KT_EXPECT_EQ(t, id, -1);
    KT_EXPECT_EQ(t, ida_simple_get(&ida, 0, 0, GFP_KERNEL), -ENOMEM);
    KT_EXPECT_EQ(t, ida_simple_get(&ida, 5, 10, GFP_KERNEL), -ENOMEM);
    KT_EXPECT(t, ida.idr.top == nullptr);

    expect_warning(t, [&] { ida_simple_remove(&ida, 992); }, "ida_remove called for id=992 which is not allocated.\n",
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

KTEST_SUITE(idr, KTEST_CASE(idr_without_memory), KTEST_CASE(idr_preload_keeps_preemption_balanced),
            KTEST_CASE(ida_without_memory), KTEST_CASE(idr_geometry));

// ---- Radix tree

void radix_index_zero_needs_no_node(ktest *t)
{
    radix_tree_init();
    RADIX_TREE(root, GFP_KERNEL);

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
    KT_EXPECT_EQ(t, root.gfp_mask, GFP_KERNEL | (1u << 27));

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
    KT_EXPECT_EQ(t, root.gfp_mask, GFP_KERNEL); // every root flag gone
}

void radix_failed_insert_leaves_tree_unchanged(ktest *t)
{
    RADIX_TREE(root, GFP_KERNEL);
    // From empty: the height raised for the top index is taken back.
    KT_EXPECT_EQ(t, radix_tree_insert(&root, 0xffffffffu, ITEM), -ENOMEM);
    KT_EXPECT_EQ(t, root.height, 0u);
    KT_EXPECT(t, root.rnode == nullptr);

    KT_EXPECT_EQ(t, radix_tree_insert(&root, 0, ITEM), 0);
    KT_EXPECT_EQ(t, radix_tree_insert(&root, 64, ITEM), -ENOMEM);
    KT_EXPECT_EQ(t, root.height, 0u);
    KT_EXPECT(t, radix_tree_lookup(&root, 0) == ITEM);
    KT_EXPECT(t, radix_tree_delete(&root, 0) == ITEM);
}

void radix_preload_without_memory(ktest *t)
{
    int before = preempt_count();
    KT_EXPECT_EQ(t, radix_tree_preload(GFP_KERNEL), -ENOMEM);
    KT_EXPECT_EQ(t, preempt_count(), before); // failure returns preemptible
    KT_EXPECT_EQ(t, radix_tree_maybe_preload(GFP_KERNEL), -ENOMEM);
    KT_EXPECT_EQ(t, preempt_count(), before);
    // A mask that cannot sleep asks for no reserve.
    KT_EXPECT_EQ(t, radix_tree_maybe_preload(GFP_ATOMIC), 0);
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

KTEST_SUITE(radix_tree, KTEST_CASE(radix_index_zero_needs_no_node),
            KTEST_CASE(radix_failed_insert_leaves_tree_unchanged), KTEST_CASE(radix_preload_without_memory),
            KTEST_CASE(radix_geometry));

} // namespace
