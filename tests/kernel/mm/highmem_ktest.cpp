// Mapping pages that may lie in high memory: this CPU's atomic slots as a
// stack, and the shared pkmap window.
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/preempt.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

#include "x86_tables.h"

namespace {

__aligned(PAGE_SIZE) u8 frames[2][PAGE_SIZE];

unsigned long pfn_of(int i) { return __pa(frames[i]) >> PAGE_SHIFT; }

// The slot of this CPU's nesting level n.
unsigned long slot_addr(int n) { return fix_to_virt((enum fixed_addresses)(FIX_KMAP_BEGIN + n + KM_TYPE_NR * raw_smp_processor_id())); }
pte_t *slot_pte(int n) { return kmap_pte - (n + KM_TYPE_NR * raw_smp_processor_id()); }

void atomic_slots_nest(ktest *t)
{
    if (!ktest_kernel_tables(t))
        return;
    frames[0][10] = 'a';
    frames[1][10] = 'b';
    int depth = this_cpu_read(__kmap_atomic_idx);
    int count = preempt_count();

    u8 *outer = (u8 *)kmap_atomic_pfn(pfn_of(0));
    u8 *inner = (u8 *)kmap_atomic_pfn(pfn_of(1));
    // Consecutive slots, the inner one a page lower; each entry kmap_pte
    // less its slot number.
    KT_EXPECT_EQ(t, (unsigned long)outer, slot_addr(depth));
    KT_EXPECT_EQ(t, (unsigned long)outer - (unsigned long)inner, PAGE_SIZE);
    KT_EXPECT_EQ(t, pte_pfn(*slot_pte(depth)), pfn_of(0));
    KT_EXPECT_EQ(t, pte_pfn(*slot_pte(depth + 1)), pfn_of(1));
    KT_EXPECT_EQ(t, outer[10], 'a');
    KT_EXPECT_EQ(t, inner[10], 'b');
    // Page faults (and preemption) stay off while any slot is held.
    KT_EXPECT_EQ(t, preempt_count(), count + 2);
    KT_EXPECT_EQ(t, this_cpu_read(__kmap_atomic_idx), depth + 2);

    __kunmap_atomic(inner);
    KT_EXPECT(t, pte_none(*slot_pte(depth + 1)));
    KT_EXPECT(t, !pte_none(*slot_pte(depth)));
    KT_EXPECT_EQ(t, outer[10], 'a');
    __kunmap_atomic(outer);
    KT_EXPECT(t, pte_none(*slot_pte(depth)));
    KT_EXPECT_EQ(t, preempt_count(), count);
    KT_EXPECT_EQ(t, this_cpu_read(__kmap_atomic_idx), depth);

    // The slot is reused, and no stale translation shows the old frame.
    u8 *again = (u8 *)kmap_atomic_pfn(pfn_of(1));
    KT_EXPECT_EQ(t, (unsigned long)again, slot_addr(depth));
    KT_EXPECT_EQ(t, again[10], 'b');
    __kunmap_atomic(again);
}

// Unmapping always releases this CPU's most recent slot, whatever address
// is passed; an address outside the slots releases none but still ends
// the page-fault-disabled section.
void unmap_takes_the_top_slot(ktest *t)
{
    if (!ktest_kernel_tables(t))
        return;
    int depth = this_cpu_read(__kmap_atomic_idx);
    int count = preempt_count();

    void *outer = kmap_atomic_pfn(pfn_of(0));
    kmap_atomic_pfn(pfn_of(1));
    __kunmap_atomic(outer);
    KT_EXPECT(t, pte_none(*slot_pte(depth + 1)));
    KT_EXPECT(t, !pte_none(*slot_pte(depth)));
    __kunmap_atomic(outer);
    KT_EXPECT(t, pte_none(*slot_pte(depth)));
    KT_EXPECT_EQ(t, this_cpu_read(__kmap_atomic_idx), depth);

    pagefault_disable();
    __kunmap_atomic(frames[0]);
    KT_EXPECT_EQ(t, this_cpu_read(__kmap_atomic_idx), depth);
    KT_EXPECT_EQ(t, preempt_count(), count);
}

} // namespace

KTEST_SUITE(highmem, KTEST_CASE(atomic_slots_nest), KTEST_CASE(unmap_takes_the_top_slot));
