// Reclaim of mapped pages while another CPU runs their address space.
// The other CPU first reads every page; reclaim then unmaps and frees
// them, putting its flushes off for the whole run.  The run must reach
// that CPU as exactly one flush request (none leaves it stale, one per
// page is what the batch saves), and afterwards its next read of each
// page must fault and map the page again (the entry is present after it:
// a read through a stale translation would leave it empty and read a
// freed page).  A CPU may drop cached translations any time, so that last
// check can pass without the flush; the request count cannot.
//
// With "ktest.tlb_sizes" the short run's request names its pages and the
// long one's flushes everything; without it, every request is a full
// flush.
#include <tovix/cpumask.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mmu_context.h>
#include <tovix/mmzone.h>
#include <tovix/percpu-alloc.h>
#include <tovix/pagemap.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/swap.h>
#include <tovix/uaccess.h>
#include <tovix/vmscan.h>
#include <tovix/vmstat.h>
#include <tovix/x86/tlbflush.h>
#include <uapi/tovix/mman.h>

#include "../mm/pagecache_fixture.h"
#include "../mm/vm_fixture.h"
#include "smp_util.h"

namespace {

using namespace smp_ktest;

constexpr unsigned long MAX_PAGES = 24;

struct reader {
    struct mm_struct *mm;
    unsigned long addr;
    unsigned long pages;
    int loaded, go, done;
    int before[MAX_PAGES], after[MAX_PAGES];
};

int read_page(unsigned long addr)
{
    unsigned char c;
    return copy_from_user(&c, (const void *)addr, 1) ? -1 : c;
}

// On its own CPU: reads every page, waits (touching no user page), reads
// every page again.
int read_space(void *arg)
{
    auto *r = (reader *)arg;
    use_mm(r->mm);
    for (unsigned long i = 0; i < r->pages; i++)
        r->before[i] = read_page(r->addr + i * PAGE_SIZE);
    __atomic_store_n(&r->loaded, 1, __ATOMIC_SEQ_CST);
    while (!__atomic_load_n(&r->go, __ATOMIC_SEQ_CST))
        cpu_relax();
    for (unsigned long i = 0; i < r->pages; i++)
        r->after[i] = read_page(r->addr + i * PAGE_SIZE);
    unuse_mm(r->mm);
    __atomic_store_n(&r->done, 1, __ATOMIC_SEQ_CST);
    while (!kthread_should_stop())
        schedule_timeout_uninterruptible(1);
    return 0;
}

// Reclaims the cached pages of f as a reclaimer with a reclaim record
// does (its unmapping flushes batched): pages freed.
unsigned long reclaim_file(pc_file *f, unsigned long pages)
{
    lru_add_drain_all();
    LIST_HEAD(list);
    struct zone *zone = nullptr;
    unsigned long isolated = 0;
    for (unsigned long i = 0; i < pages; i++) {
        struct page *page = find_get_page(f->mapping, i);
        if (!page)
            continue;
        if (isolate_lru_page(page) == 0) {
            list_add_tail(&page->lru, &list);
            zone = page_zone(page);
            mod_zone_page_state(zone, NR_ISOLATED_FILE, 1);
            isolated++;
        }
        put_page(page);
    }
    if (!isolated)
        return 0;
    struct reclaim_state rs = {};
    current->reclaim_state = &rs;
    unsigned long freed = reclaim_clean_pages_from_list(zone, &list);
    current->reclaim_state = nullptr;
    while (!list_empty(&list)) {
        struct page *page = list_entry(list.next, struct page, lru);
        list_del(&page->lru);
        mod_zone_page_state(page_zone(page), NR_ISOLATED_FILE, -1);
        putback_lru_page(page);
    }
    return freed;
}

void reclaim_run(ktest *t, int cpu, unsigned long pages)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    pc_file *f = pc_file_new(t, 0, (loff_t)pages * PAGE_SIZE);
    unsigned long addr = f ? vm_mmap(&f->file, 0, pages * PAGE_SIZE, PROT_READ, MAP_SHARED, 0) : -ENOMEM;
    KT_EXPECT(t, f && !IS_ERR_VALUE(addr));
    if (!f || IS_ERR_VALUE(addr)) {
        vm_space_end(&s);
        if (f)
            pc_file_free(f);
        return;
    }
    for (unsigned long i = 0; i < pages; i++)
        KT_EXPECT_EQ(t, read_page(addr + i * PAGE_SIZE), (int)pc_byte(i, 0));
    // Only the reader's CPU runs the space from here on.
    unuse_mm(s.mm);

    static reader r;
    r = reader{s.mm, addr, pages, 0, 0, 0, {}, {}};
    struct task_struct *k = kthread_create(read_space, &r, "reclaim_reader/%d", cpu);
    KT_EXPECT(t, !IS_ERR(k));
    if (!IS_ERR(k)) {
        kthread_bind(k, (unsigned)cpu);
        wake_up_process(k);
        KT_EXPECT(t, wait_until([] { return __atomic_load_n(&r.loaded, __ATOMIC_SEQ_CST) != 0; }));
        for (unsigned long i = 0; i < pages; i++)
            KT_EXPECT_EQ(t, r.before[i], (int)pc_byte(i, 0));

        unsigned int requests = per_cpu(irq_tlb_count, cpu);
        KT_EXPECT_EQ(t, reclaim_file(f, pages), pages);
        // One request for the whole run.
        unsigned int received = per_cpu(irq_tlb_count, cpu) - requests;
        KT_EXPECT_EQ(t, received, 1u);
        for (unsigned long i = 0; i < pages; i++)
            KT_EXPECT(t, pte_none(vm_entry_of(s.mm, addr + i * PAGE_SIZE)));

        __atomic_store_n(&r.go, 1, __ATOMIC_SEQ_CST);
        KT_EXPECT(t, wait_until([] { return __atomic_load_n(&r.done, __ATOMIC_SEQ_CST) != 0; }));
        for (unsigned long i = 0; i < pages; i++) {
            KT_EXPECT_EQ(t, r.after[i], (int)pc_byte(i, 0));
            // Faulted in again: no stale translation served the read.
            KT_EXPECT(t, pte_present(vm_entry_of(s.mm, addr + i * PAGE_SIZE)));
        }
        kthread_stop(k);
    }
    use_mm(s.mm);
    vm_space_end(&s);
    pc_file_free(f);
}

// A run short enough for a request naming its pages (with the TLB sizes
// given), and one that flushes everything.
void reclaimed_pages_leave_no_translation_on_other_cpus(ktest *t)
{
    struct cpumask saved;
    cpumask_copy(&saved, &current->cpus_allowed);
    preempt_disable();
    unsigned int self = (unsigned)raw_smp_processor_id();
    preempt_enable();
    set_cpus_allowed_ptr(current, cpumask_of(self));
    int cpu = other_online_cpu(0);
    for (unsigned long pages : {4ul, MAX_PAGES})
        if (cpu >= 0)
            reclaim_run(t, cpu, pages);
    set_cpus_allowed_ptr(current, &saved);
}

} // namespace

KTEST_SUITE(smp_reclaim_tlb, KTEST_CASE(reclaimed_pages_leave_no_translation_on_other_cpus));
