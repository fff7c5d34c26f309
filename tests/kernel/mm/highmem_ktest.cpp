// Mapping pages that may lie in high memory: this CPU's atomic slots as a
// stack, and the shared pkmap window.
#include <tovix/bootmem.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/e820.h>
#include <tovix/preempt.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/sched.h>

#include "../sched/ktask.h"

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

// ---- With the page allocator: high pages exist only with more memory
// than low memory can hold (kernel.mm.highmem boots with 1536 MiB).

struct zone *highmem_zone() { return &NODE_DATA(0)->node_zones[ZONE_HIGHMEM]; }
// From the memory map, not from the counts under test.
bool have_highmem() { return max_pfn > max_low_pfn; }

// A page of the high zone.  With the zones' allocation batches set, the
// fair policy spreads requests that may take high memory over the lower
// zones too: lower pages are set aside (and freed) until a high one comes.
struct page *alloc_high_page(gfp_t extra = 0)
{
    LIST_HEAD(spare);
    struct page *page = nullptr;
    for (int tries = 0; tries < 65536; tries++) {
        page = alloc_page(GFP_KERNEL_CTX | GFP_ZONE_HIGHMEM | extra);
        if (!page || PageHighMem(page))
            break;
        list_add(&page->lru, &spare);
        page = nullptr;
    }
    struct page *p, *n;
    list_for_each_entry_safe(p, n, &spare, lru)
    {
        list_del(&p->lru);
        __free_page(p);
    }
    return page;
}

bool in_pkmap_window(const void *addr)
{
    unsigned long a = (unsigned long)addr;
    return a >= PKMAP_ADDR(0) && a < PKMAP_ADDR(LAST_PKMAP);
}

// The hand-over counts every high frame once: the zone's managed pages,
// the high total and the RAM above low memory agree.
void high_memory_counted_once(ktest *t)
{
    if (!have_highmem())
        return;
    unsigned long high = 0;
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry &e = e820.map[i];
        if (e.type != E820_RAM)
            continue;
        unsigned long s = PFN_UP(e.addr), end = PFN_DOWN(e.addr + e.size);
        if (s < max_low_pfn)
            s = max_low_pfn;
        if (end > max_pfn)
            end = max_pfn;
        if (end > s)
            high += end - s;
    }
    KT_EXPECT(t, high > 0);
    KT_EXPECT_EQ(t, totalhigh_pages, high);
    KT_EXPECT_EQ(t, highmem_zone()->managed_pages, totalhigh_pages);
    unsigned long free = nr_free_highpages();
    KT_EXPECT(t, free > 0 && free <= totalhigh_pages);
}

void high_page_through_kmap(ktest *t)
{
    if (!have_highmem())
        return;
    struct page *page = alloc_high_page();
    KT_EXPECT(t, page != nullptr);
    if (!page)
        return;
    KT_EXPECT(t, PageHighMem(page));
    // A page freed after its last kunmap keeps its released slot (and so
    // its address) until the next flush, whoever allocates it next: the
    // slot still maps that very frame.  Start from a flushed window.
    kmap_flush_unused();
    KT_EXPECT(t, page_address(page) == nullptr);

    u8 *a = (u8 *)kmap(page);
    KT_EXPECT(t, in_pkmap_window(a));
    KT_EXPECT(t, page_address(page) == a);
    KT_EXPECT(t, kmap_to_page(a) == page);
    memset(a, 0x5a, PAGE_SIZE);
    // The same page twice: the same slot, two users.
    KT_EXPECT(t, kmap(page) == a);
    kunmap(page);
    KT_EXPECT(t, page_address(page) == a);
    kunmap(page);
    // Released, but still mapped and findable until the next flush.
    KT_EXPECT(t, page_address(page) == a);
    KT_EXPECT(t, !pte_none(pkmap_page_table[PKMAP_NR((unsigned long)a)]));
    KT_EXPECT(t, kmap(page) == a);
    kunmap(page);
    // A released slot is never handed to another page before the flush
    // that clears it (and the TLB): the stale entry never shows a frame
    // other than its own page's.
    struct page *other = alloc_high_page();
    KT_EXPECT(t, other != nullptr);
    if (other) {
        u8 *o = (u8 *)kmap(other);
        KT_EXPECT(t, o != a || page_address(page) == nullptr);
        o[0] = 0xa5;
        kunmap(other);
        __free_page(other);
    }
    kmap_flush_unused();
    KT_EXPECT(t, page_address(page) == nullptr);
    KT_EXPECT(t, pte_none(pkmap_page_table[PKMAP_NR((unsigned long)a)]));

    // The atomic view of the same frame.
    u8 *c = (u8 *)kmap_atomic(page);
    KT_EXPECT(t, !in_pkmap_window(c));
    KT_EXPECT(t, kmap_atomic_to_page(c) == page);
    KT_EXPECT_EQ(t, c[0], 0x5a);
    KT_EXPECT_EQ(t, c[PAGE_SIZE - 1], 0x5a);
    kunmap_atomic(c);
    __free_page(page);
}

// A low page has its permanent address: no slot, no window.
void low_page_needs_no_slot(ktest *t)
{
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, page != nullptr);
    if (!page)
        return;
    KT_EXPECT(t, !PageHighMem(page));
    int depth = this_cpu_read(__kmap_atomic_idx);
    int count = preempt_count();
    void *a = kmap_atomic(page);
    KT_EXPECT(t, a == lowmem_page_address(page));
    KT_EXPECT_EQ(t, this_cpu_read(__kmap_atomic_idx), depth);
    KT_EXPECT_EQ(t, preempt_count(), count + 1);
    KT_EXPECT(t, kmap_atomic_to_page(a) == page);
    kunmap_atomic(a);
    KT_EXPECT_EQ(t, preempt_count(), count);
    KT_EXPECT(t, kmap(page) == lowmem_page_address(page));
    kunmap(page);
    __free_page(page);
}

// A page table is read where it lies: a low one at its permanent address
// with nothing held, a high one through the next atomic slot, released by
// pte_unmap (both ends must agree, or the slot stack drifts).
void page_table_maps_by_zone(ktest *t)
{
    struct page *pages[2] = {alloc_page(GFP_KERNEL_CTX), have_highmem() ? alloc_high_page() : nullptr};
    KT_EXPECT(t, pages[0] != nullptr);
    for (int i = 0; i < 2; i++) {
        struct page *page = pages[i];
        if (!page)
            continue;
        bool high = PageHighMem(page);
        KT_EXPECT_EQ(t, high, i == 1);
        pte_t *table = (pte_t *)kmap_atomic(page);
        memset(table, 0, PAGE_SIZE);
        table[37] = pfn_pte(0x1234 + i, PAGE_KERNEL);
        kunmap_atomic(table);

        pmd_t pmd = __pmd((pmdval_t)page_to_phys(page) | _PAGE_TABLE);
        int depth = this_cpu_read(__kmap_atomic_idx);
        int count = preempt_count();
        pte_t *pte = pte_offset_map(&pmd, 37ul << PAGE_SHIFT);
        KT_EXPECT_EQ(t, pte_pfn(*pte), 0x1234ul + i);
        if (high) {
            KT_EXPECT_EQ(t, (unsigned long)pte & PAGE_MASK, slot_addr(depth));
            KT_EXPECT_EQ(t, this_cpu_read(__kmap_atomic_idx), depth + 1);
            KT_EXPECT_EQ(t, preempt_count(), count + 1);
        } else {
            KT_EXPECT(t, pte == (pte_t *)lowmem_page_address(page) + 37);
            KT_EXPECT_EQ(t, this_cpu_read(__kmap_atomic_idx), depth);
        }
        pte_unmap(pte);
        KT_EXPECT_EQ(t, this_cpu_read(__kmap_atomic_idx), depth);
        KT_EXPECT_EQ(t, preempt_count(), count);
        if (high)
            KT_EXPECT(t, pte_none(*slot_pte(depth)));
        __free_page(page);
    }
}

// Every one of the LAST_PKMAP slots serves a page at once.
void every_pkmap_slot(ktest *t)
{
    if (!have_highmem())
        return;
    static struct page *pages[LAST_PKMAP];
    static bool slot_seen[LAST_PKMAP];
    unsigned int got = 0, distinct = 0;
    for (auto &p : pages) {
        p = alloc_high_page();
        if (!p)
            break;
        got++;
    }
    KT_EXPECT_EQ(t, got, LAST_PKMAP);
    memset(slot_seen, 0, sizeof(slot_seen));
    for (unsigned int i = 0; i < got; i++) {
        void *a = kmap(pages[i]);
        KT_EXPECT(t, in_pkmap_window(a));
        unsigned long nr = PKMAP_NR((unsigned long)a);
        if (nr < LAST_PKMAP && !slot_seen[nr]) {
            slot_seen[nr] = true;
            distinct++;
        }
        *(u32 *)a = i;
    }
    KT_EXPECT_EQ(t, distinct, got);
    for (unsigned int i = 0; i < got; i++) {
        KT_EXPECT_EQ(t, *(u32 *)page_address(pages[i]), i);
        kunmap(pages[i]);
    }
    kmap_flush_unused();
    for (unsigned int i = 0; i < got; i++) {
        KT_EXPECT(t, page_address(pages[i]) == nullptr);
        __free_page(pages[i]);
    }
}

struct pkmap_waiter {
    struct page *page;
    void *addr;
};

int kmap_one(void *arg)
{
    auto *w = static_cast<pkmap_waiter *>(arg);
    w->addr = kmap(w->page);
    kunmap(w->page);
    return 0;
}

// With every slot held, another kmap sleeps until one is released, then
// gets a slot of the window.
void full_window_waits_for_a_slot(ktest *t)
{
    if (!have_highmem())
        return;
    static struct page *pages[LAST_PKMAP];
    unsigned int got = 0;
    for (auto &p : pages) {
        p = alloc_high_page();
        if (!p)
            break;
        got++;
    }
    KT_EXPECT_EQ(t, got, LAST_PKMAP);
    for (unsigned int i = 0; i < got; i++)
        kmap(pages[i]);
    pkmap_waiter w = {alloc_high_page(), nullptr};
    KT_EXPECT(t, w.page != nullptr);
    task_struct *p = ktask_start(kmap_one, &w, "kt-kmap");
    // Give the CPU away until the task sleeps in the full window.
    for (int i = 0; i < 100000 && !(p->state == TASK_UNINTERRUPTIBLE && !READ_ONCE(p->on_cpu)); i++) {
        set_tsk_need_resched(current);
        schedule();
    }
    KT_EXPECT_EQ(t, p->state, TASK_UNINTERRUPTIBLE);
    KT_EXPECT(t, w.addr == nullptr);
    kunmap(pages[0]);
    ktask_wait_dead(p);
    KT_EXPECT(t, in_pkmap_window(w.addr));
    for (unsigned int i = 1; i < got; i++)
        kunmap(pages[i]);
    kmap_flush_unused();
    for (unsigned int i = 0; i < got; i++)
        __free_page(pages[i]);
    __free_page(w.page);
}

// A zeroed allocation of a high page comes back zeroed through a slot.
void zeroed_high_pages(ktest *t)
{
    if (!have_highmem())
        return;
    for (int round = 0; round < 4; round++) {
        struct page *dirty = alloc_high_page();
        KT_EXPECT(t, dirty != nullptr);
        if (!dirty)
            return;
        u8 *d = (u8 *)kmap_atomic(dirty);
        memset(d, 0xff, PAGE_SIZE);
        kunmap_atomic(d);
        __free_page(dirty);

        struct page *page = alloc_high_page(GFP_ZEROED);
        KT_EXPECT(t, page != nullptr);
        if (!page)
            return;
        u8 *z = (u8 *)kmap_atomic(page);
        unsigned int nonzero = 0;
        for (unsigned int i = 0; i < PAGE_SIZE; i++)
            nonzero += z[i] != 0;
        kunmap_atomic(z);
        KT_EXPECT_EQ(t, nonzero, 0);
        __free_page(page);
    }
}

} // namespace

KTEST_SUITE(highmem, KTEST_CASE(atomic_slots_nest), KTEST_CASE(unmap_takes_the_top_slot),
            KTEST_CASE(high_memory_counted_once), KTEST_CASE(high_page_through_kmap),
            KTEST_CASE(low_page_needs_no_slot), KTEST_CASE(page_table_maps_by_zone), KTEST_CASE(every_pkmap_slot), KTEST_CASE(full_window_waits_for_a_slot), KTEST_CASE(zeroed_high_pages));
