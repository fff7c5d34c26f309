// User page tables: demand faults, the fork copy, teardown with batched
// TLB flushes, and the allocation of table pages.
//
// Walks hold mmap_sem (read for faults, write for fork and unmapping).
// Every install re-reads the entry under its page table's own lock and
// compares all 64 bits with what the fault saw: another thread may have
// resolved the same fault meanwhile.  Page locks come before page-table
// locks; nothing here sleeps with a page-table lock held, and a page
// table is only ever mapped (kmap_atomic) between a lock and its unlock
// or for a short read.  Pages unmapped from user space are freed only
// after the TLBs that may still reach them are flushed (the gather).
#include <climits>

#include <tovix/dcache.h>
#include <tovix/debugfs.h>
#include <tovix/delayacct.h>
#include <tovix/err.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/hugetlb.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/jiffies.h>
#include <tovix/memcontrol.h>
#include <tovix/migrate.h>
#include <tovix/ksm.h>
#include <tovix/mm.h>
#include <tovix/mmu_notifier.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/preempt.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/tlb.h>
#include <tovix/uaccess.h>
#include <tovix/vmstat.h>
#include <tovix/x86/pat.h>
#include <tovix/x86/tlbflush.h>

extern "C" {

unsigned long zero_pfn;
unsigned long fault_around_bytes = 65536;

} // extern "C"

namespace {

int init_zero_pfn(void)
{
    zero_pfn = (unsigned long)(__pa(empty_zero_page) >> PAGE_SHIFT);
    return 0;
}

constexpr unsigned long PUD_MASK = ~(PGDIR_SIZE - 1);

// ---- Resident counters

void inc_mm_counter_fast(struct mm_struct *mm, int member) { add_mm_counter_fast(mm, member, 1); }
void dec_mm_counter_fast(struct mm_struct *mm, int member) { add_mm_counter_fast(mm, member, -1); }

// Deltas gathered over one page table, published at once.
void add_mm_rss_vec(struct mm_struct *mm, const int *rss)
{
    if (current->mm == mm)
        sync_mm_rss(mm);
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        if (rss[i])
            add_mm_counter(mm, i, rss[i]);
}

// Every fault counts an event; past 64 the task's deltas are folded in.
void check_sync_rss_stat(struct task_struct *task)
{
    if (task->rss_stat.events++ > 64)
        sync_mm_rss(task->mm);
}

void update_hiwater_rss(struct mm_struct *mm)
{
    unsigned long rss = get_mm_rss(mm);
    if (mm->hiwater_rss < rss)
        mm->hiwater_rss = rss;
}

// ---- Walk helpers of the folded three-level layout

// The top entry doubles as the upper level: it is checked (and cleared
// when corrupt) once, as the upper level.
bool pgd_none_or_clear_bad(pgd_t *pgd)
{
    if (pgd_none(*pgd))
        return true;
    if (pgd_bad(*pgd)) {
        pud_clear_bad(pgd);
        return true;
    }
    return false;
}

bool pmd_none_or_clear_bad(pmd_t *pmd)
{
    if (pmd_none(*pmd))
        return true;
    if (pmd_bad(*pmd)) {
        pmd_clear_bad(pmd);
        return true;
    }
    return false;
}

unsigned long linear_page_index(struct vm_area_struct *vma, unsigned long address)
{
    return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

pte_t maybe_mkwrite(pte_t pte, struct vm_area_struct *vma)
{
    if (vma->vm_flags & VMA_WRITE)
        pte = pte_mkwrite(pte);
    return pte;
}

// A no-access entry while a batched protection change is pending may
// still sit in a TLB.
bool pte_accessible(struct mm_struct *mm, pte_t pte)
{
    if (pte.pte & _PAGE_PRESENT)
        return true;
    return (pte.pte & _PAGE_PROTNONE) && mm->tlb_flush_pending;
}

// ---- The TLB gather

bool tlb_next_batch(struct mmu_gather *tlb)
{
    struct mmu_gather_batch *batch = tlb->active;
    if (batch->next) {
        tlb->active = batch->next;
        return true;
    }
    if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
        return false;
    batch = (struct mmu_gather_batch *)__get_free_pages(GFP_NOWAIT_CTX | GFP_QUIET, 0);
    if (!batch)
        return false;
    tlb->batch_count++;
    batch->next = nullptr;
    batch->nr = 0;
    batch->max = MAX_GATHER_BATCH;
    tlb->active->next = batch;
    tlb->active = batch;
    return true;
}

// ---- Fork copy

// Copies one entry.  A swap entry takes one more reference on its slot;
// when that needs a continuation page that an atomic allocation could
// not give, nothing is copied and the entry is returned for the caller
// to add one with the locks dropped (0 otherwise).
unsigned long copy_one_pte(struct mm_struct *dst_mm, struct mm_struct *src_mm, pte_t *dst_pte, pte_t *src_pte,
                           struct vm_area_struct *vma, unsigned long addr, int *rss)
{
    unsigned long vm_flags = vma->vm_flags;
    pte_t pte = *src_pte;
    if (!pte_present(pte)) {
        if (!pte_file(pte)) {
            swp_entry_t entry = pte_to_swp_entry(pte);
            if (swap_duplicate(entry) < 0)
                return entry.val;
            // The child may now hold entries: swapoff must find it.
            if (unlikely(list_empty(&dst_mm->mmlist))) {
                spin_lock(&mmlist_lock);
                if (list_empty(&dst_mm->mmlist))
                    list_add(&dst_mm->mmlist, &src_mm->mmlist);
                spin_unlock(&mmlist_lock);
            }
            if (likely(!non_swap_entry(entry))) {
                rss[MM_SWAPENTS]++;
            } else if (is_migration_entry(entry)) {
                struct page *page = migration_entry_to_page(entry);
                rss[PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES]++;
                // A writable migration entry of a private area becomes
                // read-only on both sides, so the first write copies.
                if (is_write_migration_entry(entry) && is_cow_mapping(vm_flags)) {
                    make_migration_entry_read(&entry);
                    pte = swp_entry_to_pte(entry);
                    set_pte_at(src_mm, addr, src_pte, pte);
                }
            }
        }
        set_pte_at(dst_mm, addr, dst_pte, pte);
        return 0;
    }
    // Both sides lose write access: the first write of either copies.
    if (is_cow_mapping(vm_flags)) {
        ptep_set_wrprotect(src_mm, addr, src_pte);
        pte = pte_wrprotect(pte);
    }
    if (vm_flags & VMA_SHARED)
        pte = pte_mkclean(pte);
    pte = pte_mkold(pte);
    struct page *page = vm_normal_page(vma, addr, pte);
    if (page) {
        get_page(page);
        page_dup_rmap(page);
        rss[PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES]++;
    }
    set_pte_at(dst_mm, addr, dst_pte, pte);
    return 0;
}

void cow_user_page(struct page *dst, struct page *src, unsigned long va);

// In a space pinned for the co-kernel a present entry of a locked private
// area is not shared with the child but copied: the parent keeps its
// writable entry and never faults to break the sharing.
bool oflux_copies_entry(struct mm_struct *src_mm, struct vm_area_struct *vma, pte_t pte)
{
    return pte_present(pte) && is_cow_mapping(vma->vm_flags) && (src_mm->flags & (1ul << ASPACE_OFLUX_PINNED)) &&
           ((vma->vm_flags | src_mm->def_flags) & VMA_LOCKED);
}

// A page for such a copy at addr, charged to the child; null without
// memory.  A raw-frame area is copied without an anon_vma of its own:
// the child's area gets one here, where sleeping is allowed.
struct page *oflux_alloc_copy(struct mm_struct *dst_mm, unsigned long addr)
{
    if (anon_vma_prepare(find_vma(dst_mm, addr)))
        return nullptr;
    struct page *page = alloc_page(GFP_HIGHUSER_CTX);
    if (page && mem_cgroup_charge_anon(page, dst_mm, GFP_KERNEL_CTX)) {
        put_page(page);
        page = nullptr;
    }
    return page;
}

// The child's entry is the area's protection (read-only in a private
// area): its first write finds the page its own and reuses it.
void oflux_copy_one_pte(struct mm_struct *dst_mm, pte_t *dst_pte, pte_t *src_pte, struct vm_area_struct *vma,
                        unsigned long addr, struct page *copy, int *rss)
{
    cow_user_page(copy, vm_normal_page(vma, addr, *src_pte), addr);
    __SetPageUptodate(copy);
    page_add_new_anon_rmap(copy, find_vma(dst_mm, addr), addr);
    rss[MM_ANONPAGES]++;
    set_pte_at(dst_mm, addr, dst_pte, pte_mkold(mk_pte(copy, vma->vm_page_prot)));
}

int copy_pte_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, pmd_t *dst_pmd, pmd_t *src_pmd,
                   struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
    struct page *oflux_copy = nullptr;
    int ret = 0;
    do {
        int rss[NR_MM_COUNTERS] = {};
        swp_entry_t entry{0};
        bool oflux_needs_page = false;
        spinlock_t *dst_ptl;
        pte_t *dst_pte = pte_alloc_map_lock(dst_mm, dst_pmd, addr, &dst_ptl);
        if (!dst_pte) {
            ret = -ENOMEM;
            break;
        }
        pte_t *src_pte = pte_offset_map(src_pmd, addr);
        spinlock_t *src_ptl = pte_lockptr(src_mm, src_pmd);
        spin_lock(src_ptl);
        pte_t *orig_src_pte = src_pte;
        pte_t *orig_dst_pte = dst_pte;
        int progress = 0;
        do {
            // Bound the lock hold time: break out now and then.
            if (progress >= 32) {
                progress = 0;
                if (need_resched() || spin_is_contended(src_ptl) || spin_is_contended(dst_ptl))
                    break;
            }
            if (pte_none(*src_pte)) {
                progress++;
                continue;
            }
            if (unlikely(oflux_copies_entry(src_mm, vma, *src_pte))) {
                // The copy's page is allocated with the locks dropped,
                // then the span goes on at this entry.
                oflux_needs_page = !oflux_copy;
                if (oflux_needs_page)
                    break;
                oflux_copy_one_pte(dst_mm, dst_pte, src_pte, vma, addr, oflux_copy, rss);
                oflux_copy = nullptr;
                progress += 8;
                continue;
            }
            entry.val = copy_one_pte(dst_mm, src_mm, dst_pte, src_pte, vma, addr, rss);
            if (entry.val)
                break;
            progress += 8;
        } while (dst_pte++, src_pte++, addr += PAGE_SIZE, addr != end);
        spin_unlock(src_ptl);
        pte_unmap(orig_src_pte);
        add_mm_rss_vec(dst_mm, rss);
        pte_unmap_unlock(orig_dst_pte, dst_ptl);
        cond_resched();
        // A slot's count needs another page: get it sleeping, then go
        // on at the same entry.
        if (entry.val && add_swap_count_continuation(entry, GFP_KERNEL_CTX) < 0)
            ret = -ENOMEM;
        else if (oflux_needs_page && !(oflux_copy = oflux_alloc_copy(dst_mm, addr)))
            ret = -ENOMEM;
    } while (!ret && addr != end);
    // Taken for an entry that changed while the locks were dropped.
    if (oflux_copy) {
        mem_cgroup_uncharge_page(oflux_copy);
        put_page(oflux_copy);
    }
    return ret;
}

int copy_pmd_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, pud_t *dst_pud, pud_t *src_pud,
                   struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
    pmd_t *dst_pmd = pmd_alloc(dst_mm, dst_pud, addr);
    if (!dst_pmd)
        return -ENOMEM;
    pmd_t *src_pmd = pmd_offset(src_pud, addr);
    do {
        unsigned long next = pmd_addr_end(addr, end);
        if (pmd_none_or_clear_bad(src_pmd))
            continue;
        if (copy_pte_range(dst_mm, src_mm, dst_pmd, src_pmd, vma, addr, next))
            return -ENOMEM;
    } while (dst_pmd++, src_pmd++, addr = pmd_addr_end(addr, end), addr != end);
    return 0;
}

// ---- Teardown

// Every range takes the table's lock, even one that looks empty: an
// entry the reverse-map walk is cleaning is empty for a moment (cleared,
// flushed, set again under this lock), and a range taken for empty then
// would leave that mapping behind.
unsigned long zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr,
                            unsigned long end, struct zap_details *details)
{
    struct mm_struct *mm = tlb->mm;
    for (;;) {
        bool force_flush = false;
        int rss[NR_MM_COUNTERS] = {};
        pte_t *start_pte = pte_offset_map(pmd, addr);
        spinlock_t *ptl = pte_lockptr(mm, pmd);
        spin_lock(ptl);
        pte_t *pte = start_pte;
        do {
            pte_t ptent = *pte;
            if (pte_none(ptent))
                continue;
            if (pte_present(ptent)) {
                struct page *page = vm_normal_page(vma, addr, ptent);
                if (details && page) {
                    // A truncation removes only its file's pages: private
                    // copies stay.
                    if (details->check_mapping && details->check_mapping != page->mapping)
                        continue;
                    if (details->nonlinear_vma &&
                        (page->index < details->first_index || page->index > details->last_index))
                        continue;
                }
                ptent = ptep_get_and_clear_full(mm, addr, pte, tlb->fullmm);
                tlb_remove_tlb_entry(tlb, pte, addr);
                if (!page)
                    continue;
                if (details && details->nonlinear_vma && linear_page_index(details->nonlinear_vma, addr) != page->index)
                    set_pte_at(mm, addr, pte, pgoff_to_pte(page->index));
                if (PageAnon(page)) {
                    rss[MM_ANONPAGES]--;
                } else {
                    if (pte_dirty(ptent)) {
                        // No writer may dirty the page after its dirty
                        // state moved to the page: flush before unlocking.
                        force_flush = true;
                        set_page_dirty(page);
                    }
                    if (pte_young(ptent) && !(vma->vm_flags & VMA_SEQ_HINT))
                        mark_page_accessed(page);
                    rss[MM_FILEPAGES]--;
                }
                page_remove_rmap(page);
                if (page_mapcount(page) < 0)
                    print_bad_pte(vma, addr, ptent, page);
                if (!__tlb_remove_page(tlb, page)) {
                    force_flush = true;
                    addr += PAGE_SIZE;
                    break;
                }
                continue;
            }
            // Teardowns restricted to a file leave other entries alone.
            if (details)
                continue;
            if (pte_file(ptent)) {
                if (!(vma->vm_flags & VMA_NONLINEAR))
                    print_bad_pte(vma, addr, ptent, nullptr);
            } else {
                swp_entry_t entry = pte_to_swp_entry(ptent);
                if (!non_swap_entry(entry)) {
                    rss[MM_SWAPENTS]--;
                } else if (is_migration_entry(entry)) {
                    struct page *page = migration_entry_to_page(entry);
                    rss[PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES]--;
                }
                if (unlikely(!free_swap_and_cache(entry)))
                    print_bad_pte(vma, addr, ptent, nullptr);
            }
            pte_clear_at(mm, addr, pte);
        } while (pte++, addr += PAGE_SIZE, addr != end);

        // A range that held no page moved no counter: nothing to publish.
        if (rss[MM_FILEPAGES] | rss[MM_ANONPAGES] | rss[MM_SWAPENTS])
            add_mm_rss_vec(mm, rss);
        if (force_flush) {
            // Flush what was cleared so far while the lock still holds
            // off new writers; the rest of the range stays pending.
            unsigned long old_end = tlb->end;
            tlb->end = addr;
            tlb_flush_mmu_tlbonly(tlb);
            tlb->start = addr;
            tlb->end = old_end;
        }
        pte_unmap_unlock(start_pte, ptl);
        if (!force_flush)
            return addr;
        tlb_flush_mmu_free(tlb);
        if (addr == end)
            return addr;
    }
}

void zap_pmd_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pud_t *pud, unsigned long addr,
                   unsigned long end, struct zap_details *details)
{
    pmd_t *pmd = pmd_offset(pud, addr);
    do {
        unsigned long next = pmd_addr_end(addr, end);
        if (!pmd_none_or_clear_bad(pmd))
            next = zap_pte_range(tlb, vma, pmd, addr, next, details);
        cond_resched();
        addr = next;
    } while (pmd++, addr != end);
}

void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr, unsigned long end,
                      struct zap_details *details)
{
    if (details && !details->check_mapping && !details->nonlinear_vma)
        details = nullptr;
    mem_cgroup_uncharge_start();
    pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
    do {
        unsigned long next = pgd_addr_end(addr, end);
        if (!pgd_none_or_clear_bad(pgd))
            zap_pmd_range(tlb, vma, pud_offset(pgd, addr), addr, next, details);
        addr = next;
    } while (pgd++, addr != end);
    mem_cgroup_uncharge_end();
}

void unmap_single_vma(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
                      unsigned long end_addr, struct zap_details *details)
{
    unsigned long start = start_addr > vma->vm_start ? start_addr : vma->vm_start;
    if (start >= vma->vm_end)
        return;
    unsigned long end = end_addr < vma->vm_end ? end_addr : vma->vm_end;
    if (end <= vma->vm_start)
        return;
    if (vma->vm_flags & VMA_RAW_FRAMES)
        untrack_pfn(vma, 0, 0);
    if (start == end)
        return;
    if (vma->vm_flags & VMA_HUGE_POOL) {
        // A file whose mapping never got its inode (a failed mmap) has no
        // entries to tear down.
        if (vma->vm_file) {
            mutex_lock(&vma->vm_file->f_mapping->i_mmap_mutex);
            __unmap_hugepage_range_final(tlb, vma, start, end, nullptr);
            mutex_unlock(&vma->vm_file->f_mapping->i_mmap_mutex);
        }
        return;
    }
    unmap_page_range(tlb, vma, start, end, details);
}

// ---- Freeing page tables

void free_pte_range(struct mmu_gather *tlb, pmd_t *pmd, unsigned long)
{
    struct page *token = pmd_page(*pmd);
    pmd_clear(pmd);
    ___pte_free_tlb(tlb, token);
    atomic_long_dec(&tlb->mm->nr_ptes);
}

void free_pmd_range(struct mmu_gather *tlb, pud_t *pud, unsigned long addr, unsigned long end,
                    unsigned long floor, unsigned long ceiling)
{
    unsigned long start = addr;
    pmd_t *pmd = pmd_offset(pud, addr);
    do {
        unsigned long next = pmd_addr_end(addr, end);
        if (!pmd_none_or_clear_bad(pmd))
            free_pte_range(tlb, pmd, addr);
        addr = next;
    } while (pmd++, addr != end);

    // The middle-level table goes only when its whole 1 GiB is free.
    start &= PUD_MASK;
    if (start < floor)
        return;
    if (ceiling) {
        ceiling &= PUD_MASK;
        if (!ceiling)
            return;
    }
    if (end - 1 > ceiling - 1)
        return;
    pmd = pmd_offset(pud, start);
    pgd_clear(pud);
    ___pmd_free_tlb(tlb, pmd);
}

// ---- Faults

// The first page of a stack area: a stack directly above another area
// gets no guard and fails; otherwise try to keep one free page below.
int check_stack_guard_page(struct vm_area_struct *vma, unsigned long address)
{
    address &= PAGE_MASK;
    if ((vma->vm_flags & VMA_GROWS_DOWN) && address == vma->vm_start) {
        struct vm_area_struct *prev = vma->vm_prev;
        if (prev && prev->vm_end == address)
            return (prev->vm_flags & VMA_GROWS_DOWN) ? 0 : -ENOMEM;
        expand_downwards(vma, address - PAGE_SIZE);
    }
    return 0;
}

__attribute__((always_inline)) inline int do_anonymous_page(struct mm_struct *mm, struct vm_area_struct *vma,
                                                           unsigned long address, pte_t *page_table, pmd_t *pmd,
                                                           unsigned int flags)
{
    pte_unmap(page_table);
    if (unlikely(vma->vm_flags & VMA_GROWS_DOWN) && check_stack_guard_page(vma, address) < 0)
        return FAULT_RES_SIGBUS;

    spinlock_t *ptl;
    pte_t entry;
    struct page *page = nullptr;
    if (!(flags & FLT_WRITE)) {
        // Reads share the zero page: no page record, reference or count.
        entry = pte_mkspecial(pfn_pte(zero_pfn, vma->vm_page_prot));
        page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
        if (pte_none(*page_table))
            set_pte_at(mm, address, page_table, entry);
        pte_unmap_unlock(page_table, ptl);
        return 0;
    }

    // Only an area's first anonymous page builds its anon_vma.
    if (unlikely(!vma->anon_vma) && anon_vma_prepare(vma))
        return FAULT_RES_OOM;
    page = alloc_page(GFP_HIGHUSER_MOVABLE_CTX | GFP_ZEROED);
    if (!page)
        return FAULT_RES_OOM;
    __SetPageUptodate(page);
    if (mem_cgroup_charge_anon(page, mm, GFP_KERNEL_CTX)) {
        put_page(page);
        return FAULT_RES_OOM;
    }
    page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
    if (!pte_none(*page_table)) {
        pte_unmap_unlock(page_table, ptl);
        mem_cgroup_uncharge_page(page);
        put_page(page);
        return 0;
    }
    inc_mm_counter_fast(mm, MM_ANONPAGES);
    page_add_new_anon_rmap(page, vma, address);
    entry = mk_pte(page, vma->vm_page_prot);
    if (vma->vm_flags & VMA_WRITE)
        entry = pte_mkwrite(pte_mkdirty(entry));
    set_pte_at(mm, address, page_table, entry);
    pte_unmap_unlock(page_table, ptl);
    return 0;
}

// Asks the area for the page at pgoff; on success it comes back locked
// with a reference.
int __do_fault(struct vm_area_struct *vma, unsigned long address, unsigned long pgoff, unsigned int flags,
               struct page **page)
{
    struct vm_fault vmf = {};
    vmf.virtual_address = (void *)(address & PAGE_MASK);
    vmf.pgoff = pgoff;
    vmf.flags = flags;
    vmf.page = nullptr;
    int ret = vma->vm_ops->fault(vma, &vmf);
    if (ret & FAULT_RES_STOP)
        return ret;
    if (PageHWPoison(vmf.page)) {
        if (ret & FAULT_RES_LOCKED)
            unlock_page(vmf.page);
        put_page(vmf.page);
        return FAULT_RES_POISON;
    }
    if (!(ret & FAULT_RES_LOCKED))
        lock_page(vmf.page);
    *page = vmf.page;
    return ret;
}

unsigned long fault_around_pages(void) { return READ_ONCE(fault_around_bytes) >> PAGE_SHIFT; }

// Maps the area's already cached pages around a read fault, within one
// page table, without blocking.  Called with the page-table lock held.
void do_fault_around(struct vm_area_struct *vma, unsigned long address, pte_t *pte, unsigned long pgoff,
                     unsigned int flags)
{
    unsigned long nr_pages = fault_around_pages();
    unsigned long mask = ~(nr_pages * PAGE_SIZE - 1) & PAGE_MASK;
    unsigned long start_addr = address & mask;
    if (start_addr < vma->vm_start)
        start_addr = vma->vm_start;

    unsigned long off = ((address - start_addr) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
    pte -= off;
    pgoff -= off;
    // The last offset: the end of this page table, of the area, of the window.
    unsigned long max_pgoff = pgoff - ((start_addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)) + PTRS_PER_PTE - 1;
    unsigned long area_last = vma_pages(vma) + vma->vm_pgoff - 1;
    if (area_last < max_pgoff)
        max_pgoff = area_last;
    if (pgoff + nr_pages - 1 < max_pgoff)
        max_pgoff = pgoff + nr_pages - 1;

    while (!pte_none(*pte)) {
        if (++pgoff > max_pgoff)
            return;
        start_addr += PAGE_SIZE;
        if (start_addr >= vma->vm_end)
            return;
        pte++;
    }
    struct vm_fault vmf = {};
    vmf.virtual_address = (void *)start_addr;
    vmf.pte = pte;
    vmf.pgoff = pgoff;
    vmf.max_pgoff = max_pgoff;
    vmf.flags = flags;
    vma->vm_ops->map_pages(vma, &vmf);
}

// The fault's page goes in only if the entry is still what the fault
// read: then the table comes back mapped with *ptlp held.  Else the lock
// is dropped, fault_page (locked, with a reference) is unlocked and
// released, and the answer is null.
pte_t *lock_same_pte_or_release(struct mm_struct *mm, pmd_t *pmd, unsigned long address, pte_t orig_pte,
                                struct page *fault_page, spinlock_t **ptlp)
{
    pte_t *pte = pte_offset_map_lock(mm, pmd, address, ptlp);
    if (pte_same(*pte, orig_pte))
        return pte;
    pte_unmap_unlock(pte, *ptlp);
    unlock_page(fault_page);
    put_page(fault_page);
    return nullptr;
}

int do_read_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
                  unsigned long pgoff, unsigned int flags, pte_t orig_pte)
{
    spinlock_t *ptl;
    pte_t *pte;
    if (vma->vm_ops->map_pages && !(flags & FLT_NONLINEAR) && fault_around_pages() > 1) {
        pte = pte_offset_map_lock(mm, pmd, address, &ptl);
        do_fault_around(vma, address, pte, pgoff, flags);
        bool done = !pte_same(*pte, orig_pte);
        pte_unmap_unlock(pte, ptl);
        if (done)
            return 0;
    }

    struct page *fault_page;
    int ret = __do_fault(vma, address, pgoff, flags, &fault_page);
    if (ret & FAULT_RES_STOP)
        return ret;

    pte = lock_same_pte_or_release(mm, pmd, address, orig_pte, fault_page, &ptl);
    if (!pte)
        return ret;
    do_set_pte(vma, address, fault_page, pte, false, false);
    pte_unmap_unlock(pte, ptl);
    unlock_page(fault_page);
    return ret;
}

void cow_user_page(struct page *dst, struct page *src, unsigned long va)
{
    if (src) {
        copy_highpage(dst, src);
        return;
    }
    // A raw frame without a page record: copy it through the user
    // address; if that faults, the copy is zeros.
    void *kaddr = kmap_atomic(dst);
    if (__copy_from_user_inatomic(kaddr, (const void *)(va & PAGE_MASK), PAGE_SIZE))
        memset(kaddr, 0, PAGE_SIZE);
    kunmap_atomic(kaddr);
}

int do_cow_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
                 unsigned long pgoff, unsigned int flags, pte_t orig_pte)
{
    if (anon_vma_prepare(vma))
        return FAULT_RES_OOM;
    struct page *new_page = alloc_page(GFP_HIGHUSER_MOVABLE_CTX);
    if (!new_page)
        return FAULT_RES_OOM;
    if (mem_cgroup_charge_anon(new_page, mm, GFP_KERNEL_CTX)) {
        put_page(new_page);
        return FAULT_RES_OOM;
    }

    struct page *fault_page;
    int ret = __do_fault(vma, address, pgoff, flags, &fault_page);
    if (ret & FAULT_RES_STOP)
        goto uncharge_out;
    copy_highpage(new_page, fault_page);
    __SetPageUptodate(new_page);

    {
        spinlock_t *ptl;
        pte_t *pte = lock_same_pte_or_release(mm, pmd, address, orig_pte, fault_page, &ptl);
        if (!pte)
            goto uncharge_out;
        do_set_pte(vma, address, new_page, pte, true, true);
        pte_unmap_unlock(pte, ptl);
    }
    unlock_page(fault_page);
    put_page(fault_page);
    return ret;

uncharge_out:
    mem_cgroup_uncharge_page(new_page);
    put_page(new_page);
    return ret;
}

int do_shared_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
                    unsigned long pgoff, unsigned int flags, pte_t orig_pte)
{
    struct page *fault_page;
    int ret = __do_fault(vma, address, pgoff, flags, &fault_page);
    if (ret & FAULT_RES_STOP)
        return ret;

    // The file is told before the page becomes writable.
    if (vma->vm_ops->page_mkwrite) {
        unlock_page(fault_page);
        int tmp = do_page_mkwrite(vma, fault_page, address);
        if (!tmp || (tmp & (FAULT_RES_ERROR | FAULT_RES_NOPAGE))) {
            put_page(fault_page);
            return tmp;
        }
    }

    spinlock_t *ptl;
    pte_t *pte = lock_same_pte_or_release(mm, pmd, address, orig_pte, fault_page, &ptl);
    if (!pte)
        return ret;
    do_set_pte(vma, address, fault_page, pte, true, false);
    pte_unmap_unlock(pte, ptl);

    bool dirtied = set_page_dirty(fault_page) != 0;
    struct address_space *mapping = fault_page->mapping;
    unlock_page(fault_page);
    if ((dirtied || vma->vm_ops->page_mkwrite) && mapping)
        balance_dirty_pages_ratelimited(mapping);
    if (vma->vm_file && !vma->vm_ops->page_mkwrite)
        file_update_time(vma->vm_file);
    return ret;
}

noinline int do_linear_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *page_table,
                    pmd_t *pmd, unsigned int flags, pte_t orig_pte)
{
    unsigned long pgoff = linear_page_index(vma, address & PAGE_MASK);
    pte_unmap(page_table);
    if (!(flags & FLT_WRITE))
        return do_read_fault(mm, vma, address, pmd, pgoff, flags, orig_pte);
    if (!(vma->vm_flags & VMA_SHARED))
        return do_cow_fault(mm, vma, address, pmd, pgoff, flags, orig_pte);
    return do_shared_fault(mm, vma, address, pmd, pgoff, flags, orig_pte);
}

// Whether the entry is still what the fault read (both words, under
// the lock); the table is unmapped either way.
bool pte_unmap_same(struct mm_struct *mm, pmd_t *pmd, pte_t *page_table, pte_t orig_pte)
{
    spinlock_t *ptl = pte_lockptr(mm, pmd);
    spin_lock(ptl);
    bool same = pte_same(*page_table, orig_pte);
    spin_unlock(ptl);
    pte_unmap(page_table);
    return same;
}

noinline int do_nonlinear_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                       pte_t *page_table, pmd_t *pmd, unsigned int flags, pte_t orig_pte)
{
    flags |= FLT_NONLINEAR;
    if (!pte_unmap_same(mm, pmd, page_table, orig_pte))
        return 0;
    if (!(vma->vm_flags & VMA_NONLINEAR)) {
        print_bad_pte(vma, address, orig_pte, nullptr);
        return FAULT_RES_SIGBUS;
    }
    unsigned long pgoff = pte_to_pgoff(orig_pte);
    if (!(flags & FLT_WRITE))
        return do_read_fault(mm, vma, address, pmd, pgoff, flags, orig_pte);
    if (!(vma->vm_flags & VMA_SHARED))
        return do_cow_fault(mm, vma, address, pmd, pgoff, flags, orig_pte);
    return do_shared_fault(mm, vma, address, pmd, pgoff, flags, orig_pte);
}

noinline int do_wp_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *page_table,
                        pmd_t *pmd, spinlock_t *ptl, pte_t orig_pte);

// A swap entry: the page comes from the swap cache or is read in (with
// readahead); migration entries wait, poisoned ones report it.
noinline int do_swap_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                          pte_t *page_table, pmd_t *pmd, unsigned int flags, pte_t orig_pte)
{
    spinlock_t *ptl;
    struct page *page, *swapcache = nullptr;
    struct mem_cgroup *ptr;
    swp_entry_t entry;
    pte_t pte;
    int locked;
    int exclusive = 0;
    int ret = 0;

    if (!pte_unmap_same(mm, pmd, page_table, orig_pte))
        goto out;

    entry = pte_to_swp_entry(orig_pte);
    if (unlikely(non_swap_entry(entry))) {
        if (is_migration_entry(entry)) {
            migration_entry_wait(mm, pmd, address);
        } else if (is_hwpoison_entry(entry)) {
            ret = FAULT_RES_POISON;
        } else {
            print_bad_pte(vma, address, orig_pte, nullptr);
            ret = FAULT_RES_SIGBUS;
        }
        goto out;
    }
    // Waits for the page from here to its lock count as swap-in.
    delayacct_set_flag(DELAYACCT_PF_SWAPIN);
    page = lookup_swap_cache(entry);
    if (!page) {
        page = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE_CTX, vma, address);
        if (!page) {
            delayacct_clear_flag(DELAYACCT_PF_SWAPIN);
            // The entry may have been handled meanwhile by another fault.
            page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
            if (likely(pte_same(*page_table, orig_pte)))
                ret = FAULT_RES_OOM;
            pte_unmap_unlock(page_table, ptl);
            goto out;
        }
        ret = FAULT_RES_MAJOR;
        count_vm_event(PGMAJFAULT);
        mem_cgroup_count_vm_event(mm, PGMAJFAULT);
    } else if (PageHWPoison(page)) {
        ret = FAULT_RES_POISON;
        delayacct_clear_flag(DELAYACCT_PF_SWAPIN);
        goto out_release;
    }

    locked = lock_page_or_retry(page, mm, flags);
    delayacct_clear_flag(DELAYACCT_PF_SWAPIN);
    if (!locked) {
        ret |= FAULT_RES_RETRY;
        goto out_release;
    }

    // The page may have left the swap cache, or been reused for another
    // entry, while we slept on its lock.
    if (unlikely(!PageSwapCache(page) || page_private(page) != entry.val))
        goto out_page;

    // A page another space brought in (a merged page's, or a fork's that
    // the pair no longer shares) is copied for this one.
    swapcache = page;
    page = ksm_might_need_to_copy(page, vma, address);
    if (unlikely(!page)) {
        ret = FAULT_RES_OOM;
        page = swapcache;
        goto out_page;
    }

    if (mem_cgroup_try_charge_swapin(mm, page, GFP_KERNEL_CTX, &ptr)) {
        ret = FAULT_RES_OOM;
        goto out_page;
    }

    page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
    if (unlikely(!pte_same(*page_table, orig_pte)))
        goto out_nomap;
    if (unlikely(!PageUptodate(page))) {
        ret = FAULT_RES_SIGBUS;
        goto out_nomap;
    }

    inc_mm_counter_fast(mm, MM_ANONPAGES);
    dec_mm_counter_fast(mm, MM_SWAPENTS);
    pte = mk_pte(page, vma->vm_page_prot);
    if ((flags & FLT_WRITE) && reuse_swap_page(page)) {
        pte = maybe_mkwrite(pte_mkdirty(pte), vma);
        flags &= ~FLT_WRITE;
        ret |= FAULT_RES_WRITE;
        exclusive = 1;
    }
    set_pte_at(mm, address, page_table, pte);
    if (page == swapcache)
        do_page_add_anon_rmap(page, vma, address, exclusive);
    else
        page_add_new_anon_rmap(page, vma, address);
    mem_cgroup_commit_charge_swapin(page, ptr);

    swap_free(entry);
    // Keep the slot only while it is worth it.
    if (vm_swap_full() || (vma->vm_flags & VMA_LOCKED) || PageMlocked(page))
        try_to_free_swap(page);
    unlock_page(page);
    if (page != swapcache) {
        unlock_page(swapcache);
        put_page(swapcache);
    }

    if (flags & FLT_WRITE) {
        int wp = do_wp_page(mm, vma, address, page_table, pmd, ptl, pte);
        if (wp & FAULT_RES_ERROR)
            ret = wp & FAULT_RES_ERROR;
        else
            ret |= wp;
        goto out;
    }
    pte_unmap_unlock(page_table, ptl);
out:
    return ret;
out_nomap:
    mem_cgroup_cancel_charge_swapin(ptr);
    pte_unmap_unlock(page_table, ptl);
out_page:
    unlock_page(page);
out_release:
    put_page(page);
    if (swapcache && page != swapcache) {
        unlock_page(swapcache);
        put_page(swapcache);
    }
    return ret;
}

// A write to a present, write-protected entry: reuse the page when this
// mapping is its only user (or the area is shared), else copy it.
// Entered with the page-table lock held and the table mapped.
noinline int do_wp_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *page_table,
               pmd_t *pmd, spinlock_t *ptl, pte_t orig_pte)
{
    struct page *old_page = vm_normal_page(vma, address, orig_pte);
    struct page *new_page = nullptr;
    struct page *dirty_page = nullptr;
    bool page_mkwrite = false;
    int ret = 0;
    pte_t entry;
    bool shared_writable = (vma->vm_flags & (VMA_WRITE | VMA_SHARED)) == (VMA_WRITE | VMA_SHARED);

    if (!old_page) {
        if (shared_writable)
            goto reuse;
        goto gotten;
    }

    if (PageAnon(old_page) && !((unsigned long)old_page->mapping & PAGE_MAPPING_KSM)) {
        if (!trylock_page(old_page)) {
            get_page(old_page);
            pte_unmap_unlock(page_table, ptl);
            lock_page(old_page);
            page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
            if (!pte_same(*page_table, orig_pte)) {
                unlock_page(old_page);
                goto unlock;
            }
            put_page(old_page);
        }
        if (reuse_swap_page(old_page)) {
            page_move_anon_rmap(old_page, vma, address);
            unlock_page(old_page);
            goto reuse;
        }
        unlock_page(old_page);
    } else if (shared_writable) {
        if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
            get_page(old_page);
            pte_unmap_unlock(page_table, ptl);
            int tmp = do_page_mkwrite(vma, old_page, address);
            if (!tmp || (tmp & (FAULT_RES_ERROR | FAULT_RES_NOPAGE))) {
                put_page(old_page);
                return tmp;
            }
            page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
            if (!pte_same(*page_table, orig_pte)) {
                unlock_page(old_page);
                goto unlock;
            }
            page_mkwrite = true;
        }
        dirty_page = old_page;
        get_page(dirty_page);
        goto reuse;
    }

    get_page(old_page);
    goto gotten;

reuse:
    entry = pte_mkyoung(orig_pte);
    entry = maybe_mkwrite(pte_mkdirty(entry), vma);
    ptep_set_access_flags(vma, address, page_table, entry, 1);
    pte_unmap_unlock(page_table, ptl);
    ret |= FAULT_RES_WRITE;
    if (!dirty_page)
        return ret;
    if (!page_mkwrite) {
        wait_on_page_locked(dirty_page);
        if (set_page_dirty(dirty_page) && dirty_page->mapping)
            balance_dirty_pages_ratelimited(dirty_page->mapping);
        if (vma->vm_file)
            vma_file_update_time(vma);
        put_page(dirty_page);
    } else {
        struct address_space *mapping = dirty_page->mapping;
        put_page(dirty_page);
        set_page_dirty(dirty_page);
        unlock_page(dirty_page);
        put_page(dirty_page);
        if (mapping)
            balance_dirty_pages_ratelimited(mapping);
    }
    return ret;

gotten:
    pte_unmap_unlock(page_table, ptl);
    if (anon_vma_prepare(vma))
        goto oom;
    if (is_zero_pfn(pte_pfn(orig_pte))) {
        new_page = alloc_page(GFP_HIGHUSER_MOVABLE_CTX | GFP_ZEROED);
        if (!new_page)
            goto oom;
    } else {
        new_page = alloc_page(GFP_HIGHUSER_MOVABLE_CTX);
        if (!new_page)
            goto oom;
        cow_user_page(new_page, old_page, address);
    }
    __SetPageUptodate(new_page);
    if (mem_cgroup_charge_anon(new_page, mm, GFP_KERNEL_CTX))
        goto oom_free_new;

    mmu_notifier_invalidate_range_start(mm, address & PAGE_MASK, (address & PAGE_MASK) + PAGE_SIZE);
    page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
    if (pte_same(*page_table, orig_pte)) {
        if (old_page) {
            if (!PageAnon(old_page)) {
                dec_mm_counter_fast(mm, MM_FILEPAGES);
                inc_mm_counter_fast(mm, MM_ANONPAGES);
            }
        } else {
            inc_mm_counter_fast(mm, MM_ANONPAGES);
        }
        entry = mk_pte(new_page, vma->vm_page_prot);
        entry = maybe_mkwrite(pte_mkdirty(entry), vma);
        // The old translation leaves every TLB before the new one is set:
        // no CPU may write the old page after the copy was taken.
        ptep_clear_flush(vma, address, page_table);
        page_add_new_anon_rmap(new_page, vma, address);
        set_pte_at(mm, address, page_table, entry);
        mmu_notifier_change_pte(mm, address, entry);
        if (old_page)
            page_remove_rmap(old_page);
        // The mapping's reference on the old page goes below.
        new_page = old_page;
        ret |= FAULT_RES_WRITE;
    } else {
        mem_cgroup_uncharge_page(new_page);
    }
    if (new_page)
        put_page(new_page);
    pte_unmap_unlock(page_table, ptl);
    mmu_notifier_invalidate_range_end(mm, address & PAGE_MASK, (address & PAGE_MASK) + PAGE_SIZE);
    goto unlocked;
unlock:
    pte_unmap_unlock(page_table, ptl);
unlocked:
    if (old_page) {
        if ((ret & FAULT_RES_WRITE) && (vma->vm_flags & VMA_LOCKED)) {
            lock_page(old_page);
            munlock_vma_page(old_page);
            unlock_page(old_page);
        }
        put_page(old_page);
    }
    return ret;

oom_free_new:
    put_page(new_page);
oom:
    if (old_page)
        put_page(old_page);
    return FAULT_RES_OOM;
}

// The fault's last level, inline in handle_mm_fault: the common cases are
// short and the rarer kinds are calls of their own.
__attribute__((always_inline)) inline int pte_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                                                  pte_t *pte, pmd_t *pmd, unsigned int flags)
{
    // Both words as one value: compared again, under the lock, at install.
    pte_t entry = *pte;
    __asm__ __volatile__("" ::: "memory");
    if (!pte_present(entry)) {
        if (pte_none(entry)) {
            if (vma->vm_ops && vma->vm_ops->fault)
                return do_linear_fault(mm, vma, address, pte, pmd, flags, entry);
            return do_anonymous_page(mm, vma, address, pte, pmd, flags);
        }
        if (pte_file(entry))
            return do_nonlinear_fault(mm, vma, address, pte, pmd, flags, entry);
        return do_swap_page(mm, vma, address, pte, pmd, flags, entry);
    }

    spinlock_t *ptl = pte_lockptr(mm, pmd);
    spin_lock(ptl);
    if (pte_same(*pte, entry)) {
        if (flags & FLT_WRITE) {
            if (!pte_write(entry))
                return do_wp_page(mm, vma, address, pte, pmd, ptl, entry);
            entry = pte_mkdirty(entry);
        }
        entry = pte_mkyoung(entry);
        ptep_set_access_flags(vma, address, pte, entry, flags & FLT_WRITE);
    }
    pte_unmap_unlock(pte, ptl);
    return 0;
}

int __handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
    if (vma->vm_flags & VMA_HUGE_POOL)
        return hugetlb_fault(mm, vma, address, flags);
    pgd_t *pgd = pgd_offset(mm, address);
    pmd_t *pmd = pmd_alloc(mm, pud_offset(pgd, address), address);
    if (!pmd)
        return FAULT_RES_OOM;
    if (pmd_none(*pmd) && __pte_alloc(mm, vma, pmd, address))
        return FAULT_RES_OOM;
    pte_t *pte = pte_offset_map(pmd, address);
    return pte_fault(mm, vma, address, pte, pmd, flags);
}

// ---- print_bad_pte's own rate limit: 60 reports, then silence until a
// minute after the first of the burst.
unsigned long bad_pte_resume;
unsigned long bad_pte_shown;
unsigned long bad_pte_unshown;

bool bad_pte_report_allowed(void)
{
    if (bad_pte_shown == 60) {
        if (time_before(jiffies, bad_pte_resume)) {
            bad_pte_unshown++;
            return false;
        }
        if (bad_pte_unshown) {
            pr_alert("BUG: Bad page map: %lu messages suppressed\n", bad_pte_unshown);
            bad_pte_unshown = 0;
        }
        bad_pte_shown = 0;
    }
    if (bad_pte_shown++ == 0)
        bad_pte_resume = jiffies + 60 * HZ;
    return true;
}

} // namespace

core_initcall(init_zero_pfn);

extern "C" {

// ---- Resident counters

void sync_mm_rss(struct mm_struct *mm)
{
    struct task_struct *task = current;
    for (int i = 0; i < NR_MM_COUNTERS; i++) {
        if (task->rss_stat.count[i]) {
            add_mm_counter(mm, i, task->rss_stat.count[i]);
            task->rss_stat.count[i] = 0;
        }
    }
    task->rss_stat.events = 0;
}

void add_mm_counter_fast(struct mm_struct *mm, int member, int value)
{
    struct task_struct *task = current;
    if (task->mm == mm)
        task->rss_stat.count[member] += value;
    else
        add_mm_counter(mm, member, value);
}

// ---- Corrupt entries

void pgd_clear_bad(pgd_t *pgd)
{
    pr_err("%s:%d: bad pgd %p(%016llx)\n", __FILE__, __LINE__, pgd, (unsigned long long)pgd->pgd);
}

void pud_clear_bad(pud_t *pud)
{
    pr_err("%s:%d: bad pgd %p(%016llx)\n", __FILE__, __LINE__, pud, (unsigned long long)pud->pgd);
    pgd_clear(pud);
}

void pmd_clear_bad(pmd_t *pmd)
{
    pr_err("%s:%d: bad pmd %p(%016llx)\n", __FILE__, __LINE__, pmd, (unsigned long long)pmd->pmd);
    pmd_clear(pmd);
}

void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page)
{
    if (!bad_pte_report_allowed())
        return;
    pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
    pmd_t *pmd = pmd_offset(pud_offset(pgd, addr), addr);
    struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
    unsigned long index = linear_page_index(vma, addr);
    pr_alert("BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
             (unsigned long long)pte.pte, (unsigned long long)pmd->pmd);
    pr_alert("addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", (void *)addr, vma->vm_flags,
             vma->anon_vma, mapping, index);
    if (vma->vm_ops)
        pr_alert("vma->vm_ops->fault: %pSR\n", (void *)vma->vm_ops->fault);
    if (vma->vm_file)
        pr_alert("vma->vm_file->f_op->mmap: %pSR\n", (void *)vma->vm_file->f_op->mmap);
    if (page)
        dump_page(page, "bad pte");
    dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
    unsigned long pfn = pte_pfn(pte);
    if (pte_special(pte)) {
        if (vma->vm_flags & (VMA_RAW_FRAMES | VMA_MIXED_FRAMES))
            return nullptr;
        if (!is_zero_pfn(pfn))
            print_bad_pte(vma, addr, pte, nullptr);
        return nullptr;
    }
    if (pfn >= max_mapnr) {
        print_bad_pte(vma, addr, pte, nullptr);
        return nullptr;
    }
    return pfn_to_page(pfn);
}

pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
    struct mm_struct *mm = vma->vm_mm;
    pte_t pte = ptep_get_and_clear(mm, address, ptep);
    if (pte_accessible(mm, pte))
        flush_tlb_mm_range(mm, address, address + PAGE_SIZE, vma->vm_flags);
    return pte;
}

pte_t ptep_clear_batched(struct vm_area_struct *vma, unsigned long address, pte_t *ptep, struct tlb_batch *batch)
{
    pte_t pte = ptep_get_and_clear(vma->vm_mm, address, ptep);
    if (pte_accessible(vma->vm_mm, pte))
        tlb_batch_add(batch, vma, address, pte_dirty(pte));
    return pte;
}

// ---- Table allocation

int __pte_alloc(struct mm_struct *mm, struct vm_area_struct *, pmd_t *pmd, unsigned long address)
{
    struct page *pte = pte_alloc_one(mm, address);
    if (!pte)
        return -ENOMEM;
    // The zeroed table is visible before the entry that names it.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    spinlock_t *ptl = &virt_to_page(pmd)->ptl;
    spin_lock(ptl);
    if (pmd_none(*pmd)) {
        atomic_long_inc(&mm->nr_ptes);
        pmd_populate(mm, pmd, pte);
        pte = nullptr;
    }
    spin_unlock(ptl);
    if (pte)
        pte_free(mm, pte);
    return 0;
}

int __pte_alloc_kernel(pmd_t *pmd, unsigned long address)
{
    pte_t *pte = pte_alloc_one_kernel(&init_mm, address);
    if (!pte)
        return -ENOMEM;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    spin_lock(&init_mm.page_table_lock);
    if (pmd_none(*pmd)) {
        pmd_populate_kernel(&init_mm, pmd, pte);
        pte = nullptr;
    }
    spin_unlock(&init_mm.page_table_lock);
    if (pte)
        pte_free_kernel(&init_mm, pte);
    return 0;
}

int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long)
{
    pmd_t *pmd = (pmd_t *)__get_free_page(GFP_KERNEL_CTX | GFP_RETRY_HARD | GFP_ZEROED);
    if (!pmd)
        return -ENOMEM;
    ptlock_init(virt_to_page(pmd));
    __atomic_thread_fence(__ATOMIC_RELEASE);
    spin_lock(&mm->page_table_lock);
    if (pgd_present(*pud)) {
        spin_unlock(&mm->page_table_lock);
        free_page((unsigned long)pmd);
        return 0;
    }
    pud_populate(mm, pud, pmd);
    spin_unlock(&mm->page_table_lock);
    return 0;
}

pmd_t *pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address)
{
    if (pgd_none(*pud) && __pmd_alloc(mm, pud, address))
        return nullptr;
    return pmd_offset(pud, address);
}

pte_t *pte_alloc_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long address, spinlock_t **ptlp)
{
    if (pmd_none(*pmd) && __pte_alloc(mm, nullptr, pmd, address))
        return nullptr;
    return pte_offset_map_lock(mm, pmd, address, ptlp);
}

// ---- The gather

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end)
{
    tlb->mm = mm;
    // Everything from 0 to the top: the whole space goes.
    tlb->fullmm = !(start | (end + 1));
    tlb->need_flush_all = 0;
    tlb->need_flush = 0;
    tlb->start = start;
    tlb->end = end;
    tlb->local.next = nullptr;
    tlb->local.nr = 0;
    tlb->local.max = MMU_GATHER_BUNDLE;
    tlb->active = &tlb->local;
    tlb->batch_count = 0;
}

void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb)
{
    tlb->need_flush = 0;
    if (tlb->fullmm || tlb->need_flush_all)
        flush_tlb_mm_range(tlb->mm, 0, TLB_FLUSH_ALL, 0);
    else if (tlb->end > tlb->start)
        flush_tlb_mm_range(tlb->mm, tlb->start, tlb->end, 0);
}

void tlb_flush_mmu_free(struct mmu_gather *tlb)
{
    for (struct mmu_gather_batch *batch = &tlb->local; batch && batch->nr; batch = batch->next) {
        free_pages_and_swap_cache(batch->pages, (int)batch->nr);
        batch->nr = 0;
    }
    tlb->active = &tlb->local;
}

void tlb_flush_mmu(struct mmu_gather *tlb)
{
    if (!tlb->need_flush)
        return;
    tlb_flush_mmu_tlbonly(tlb);
    tlb_flush_mmu_free(tlb);
}

void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long, unsigned long)
{
    tlb_flush_mmu(tlb);
    struct mmu_gather_batch *next;
    for (struct mmu_gather_batch *batch = tlb->local.next; batch; batch = next) {
        next = batch->next;
        free_page((unsigned long)batch);
    }
    tlb->local.next = nullptr;
}

int __tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
    struct mmu_gather_batch *batch = tlb->active;
    batch->pages[batch->nr++] = page;
    if (batch->nr == batch->max) {
        if (!tlb_next_batch(tlb))
            return 0;
        batch = tlb->active;
    }
    return (int)(batch->max - batch->nr);
}

// ---- Fork copy

int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma)
{
    unsigned long addr = vma->vm_start;
    unsigned long end = vma->vm_end;
    // Areas that only ever held file pages fault them in again in the
    // child: nothing to copy.
    if (!(vma->vm_flags & (VMA_HUGE_POOL | VMA_NONLINEAR | VMA_RAW_FRAMES | VMA_MIXED_FRAMES)) && !vma->anon_vma)
        return 0;
    if (vma->vm_flags & VMA_HUGE_POOL)
        return copy_hugetlb_page_range(dst_mm, src_mm, vma);
    if (vma->vm_flags & VMA_RAW_FRAMES) {
        // The child's copy holds a reservation of its own.
        int ret = track_pfn_copy(vma);
        if (ret)
            return ret;
    }
    // Copy-on-write areas lose write access in the parent: its
    // secondary translators must drop their writable copies.
    const bool is_cow = (vma->vm_flags & (VMA_SHARED | VMA_MAY_WRITE)) == VMA_MAY_WRITE;
    if (is_cow)
        mmu_notifier_invalidate_range_start(src_mm, addr, end);
    int ret = 0;
    pgd_t *dst_pgd = pgd_offset(dst_mm, addr);
    pgd_t *src_pgd = pgd_offset(src_mm, addr);
    do {
        unsigned long next = pgd_addr_end(addr, end);
        if (!pgd_none_or_clear_bad(src_pgd) &&
            copy_pmd_range(dst_mm, src_mm, pud_offset(dst_pgd, addr), pud_offset(src_pgd, addr), vma, addr, next)) {
            ret = -ENOMEM;
            break;
        }
        addr = next;
    } while (dst_pgd++, src_pgd++, addr != end);
    if (is_cow)
        mmu_notifier_invalidate_range_end(src_mm, vma->vm_start, end);
    return ret;
}

// ---- Teardown

void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
                unsigned long end_addr)
{
    struct mm_struct *mm = vma ? vma->vm_mm : nullptr;
    if (mm)
        mmu_notifier_invalidate_range_start(mm, start_addr, end_addr);
    for (; vma && vma->vm_start < end_addr; vma = vma->vm_next)
        unmap_single_vma(tlb, vma, start_addr, end_addr, nullptr);
    if (mm)
        mmu_notifier_invalidate_range_end(mm, start_addr, end_addr);
}

void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
                    struct zap_details *details)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long end = start + size;
    struct mmu_gather tlb;
    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, start, end);
    update_hiwater_rss(mm);
    mmu_notifier_invalidate_range_start(mm, start, end);
    for (; vma && vma->vm_start < end; vma = vma->vm_next)
        unmap_single_vma(&tlb, vma, start, end, details);
    mmu_notifier_invalidate_range_end(mm, start, end);
    tlb_finish_mmu(&tlb, start, end);
}

void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
                           struct zap_details *details)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long end = address + size;
    struct mmu_gather tlb;
    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, address, end);
    update_hiwater_rss(mm);
    mmu_notifier_invalidate_range_start(mm, address, end);
    unmap_single_vma(&tlb, vma, address, end, details);
    mmu_notifier_invalidate_range_end(mm, address, end);
    tlb_finish_mmu(&tlb, address, end);
}

// ---- Raw frames in user areas

namespace {

int remap_pte_range(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, unsigned long end, unsigned long pfn,
                    pgprot_t prot)
{
    spinlock_t *ptl;
    pte_t *pte = pte_alloc_map_lock(mm, pmd, addr, &ptl);
    if (!pte)
        return -ENOMEM;
    pte_t *first = pte;
    do {
        // The caller's contract: nothing is mapped there yet.
        BUG_ON(!pte_none(*pte));
        set_pte_at(mm, addr, pte, pte_mkspecial(pfn_pte(pfn, prot)));
        pfn++;
    } while (pte++, addr += PAGE_SIZE, addr != end);
    pte_unmap_unlock(first, ptl);
    return 0;
}

// The entry mapping address in a raw-frame area, with its lock held.
int follow_pte(struct mm_struct *mm, unsigned long address, pte_t **ptepp, spinlock_t **ptlp)
{
    pgd_t *pgd = pgd_offset(mm, address);
    if (pgd_none(*pgd) || pgd_bad(*pgd))
        return -EINVAL;
    pmd_t *pmd = pmd_offset(pud_offset(pgd, address), address);
    if (pmd_none(*pmd) || pmd_large(*pmd) || pmd_bad(*pmd))
        return -EINVAL;
    pte_t *ptep = pte_offset_map_lock(mm, pmd, address, ptlp);
    if (!pte_present(*ptep)) {
        pte_unmap_unlock(ptep, *ptlp);
        return -EINVAL;
    }
    *ptepp = ptep;
    return 0;
}

} // namespace

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    pgprot_t prot)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long end = addr + PAGE_ALIGN(size);
    // A copy-on-write area can keep raw frames only when they fill it:
    // vm_pgoff then names the first frame, and vm_normal_page tells them
    // from copied pages.
    if (is_cow_mapping(vma->vm_flags)) {
        if (addr != vma->vm_start || end != vma->vm_end)
            return -EINVAL;
        vma->vm_pgoff = pfn;
    }
    if (track_pfn_remap(vma, &prot, pfn, addr, PAGE_ALIGN(size)))
        return -EINVAL;
    vma->vm_flags |= VMA_DEVICE_IO | VMA_RAW_FRAMES | VMA_NO_EXPAND | VMA_NO_DUMP;

    BUG_ON(addr >= end);
    unsigned long first = addr;
    pfn -= addr >> PAGE_SHIFT;
    pgd_t *pgd = pgd_offset(mm, addr);
    do {
        unsigned long next = pgd_addr_end(addr, end);
        int err = pmd_alloc(mm, pud_offset(pgd, addr), addr) ? 0 : -ENOMEM;
        while (!err && addr != next) {
            unsigned long pmd_next = pmd_addr_end(addr, next);
            err = remap_pte_range(mm, pmd_offset(pud_offset(pgd, addr), addr), addr, pmd_next,
                                  pfn + (addr >> PAGE_SHIFT), prot);
            addr = pmd_next;
        }
        if (err) {
            untrack_pfn(vma, pfn + (first >> PAGE_SHIFT), PAGE_ALIGN(size));
            return err;
        }
    } while (pgd++, addr != end);
    return 0;
}

int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn)
{
    if (!(vma->vm_flags & (VMA_DEVICE_IO | VMA_RAW_FRAMES)))
        return -EINVAL;
    pte_t *ptep;
    spinlock_t *ptl;
    int ret = follow_pte(vma->vm_mm, address, &ptep, &ptl);
    if (ret)
        return ret;
    *pfn = pte_pfn(*ptep);
    pte_unmap_unlock(ptep, ptl);
    return 0;
}

int follow_phys(struct vm_area_struct *vma, unsigned long address, unsigned int flags, unsigned long *prot,
                resource_size_t *phys)
{
    if (!(vma->vm_flags & (VMA_DEVICE_IO | VMA_RAW_FRAMES)))
        return -EINVAL;
    pte_t *ptep;
    spinlock_t *ptl;
    if (follow_pte(vma->vm_mm, address, &ptep, &ptl))
        return -EINVAL;
    pte_t pte = *ptep;
    int ret = 0;
    if ((flags & GUP_WRITE) && !pte_write(pte))
        ret = -EINVAL;
    else {
        *prot = (unsigned long)(pte_val(pte) & PTE_FLAGS_MASK);
        *phys = (resource_size_t)pte_pfn(pte) << PAGE_SHIFT;
    }
    pte_unmap_unlock(ptep, ptl);
    return ret;
}

int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
    unsigned long prot = 0;
    resource_size_t phys_addr = 0;
    if (follow_phys(vma, addr, write ? GUP_WRITE : 0, &prot, &phys_addr))
        return -EINVAL;
    int offset = (int)(addr & (PAGE_SIZE - 1));
    // Only the one page behind addr is known to be this area's: the copy
    // stops at its end, and the caller's loop goes on with the next page.
    if (len > (int)PAGE_SIZE - offset)
        len = (int)PAGE_SIZE - offset;
    void __iomem *maddr = ioremap_prot(phys_addr, PAGE_SIZE, prot);
    if (!maddr)
        return -EINVAL;
    if (write)
        memcpy_toio((char *)maddr + offset, buf, (size_t)len);
    else
        memcpy_fromio(buf, (char *)maddr + offset, (size_t)len);
    iounmap(maddr);
    return len;
}

int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size)
{
    if (address < vma->vm_start || address + size > vma->vm_end || !(vma->vm_flags & VMA_RAW_FRAMES))
        return -1;
    zap_page_range_single(vma, address, size, nullptr);
    return 0;
}

void unmap_mapping_range(struct address_space *mapping, long long holebegin, long long holelen, int even_cows)
{
    unsigned long hba = (unsigned long)(holebegin >> PAGE_SHIFT);
    unsigned long hlen = (unsigned long)((holelen + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // A hole that runs past the last index reaches to the end.
    long long holeend = (holebegin + holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (holeend & ~(long long)ULONG_MAX)
        hlen = ULONG_MAX - hba + 1;

    struct zap_details details = {};
    details.check_mapping = even_cows ? nullptr : mapping;
    details.nonlinear_vma = nullptr;
    details.first_index = hba;
    details.last_index = hba + hlen - 1;
    if (details.last_index < details.first_index)
        details.last_index = ULONG_MAX;

    mutex_lock(&mapping->i_mmap_mutex);
    for (struct vm_area_struct *vma =
             vma_interval_tree_iter_first(&mapping->i_mmap, details.first_index, details.last_index);
         vma; vma = vma_interval_tree_iter_next(vma, details.first_index, details.last_index)) {
        unsigned long vba = vma->vm_pgoff;
        unsigned long vea = vba + vma_pages(vma) - 1;
        unsigned long zba = details.first_index > vba ? details.first_index : vba;
        unsigned long zea = details.last_index < vea ? details.last_index : vea;
        unsigned long start = ((zba - vba) << PAGE_SHIFT) + vma->vm_start;
        unsigned long end = ((zea - vba + 1) << PAGE_SHIFT) + vma->vm_start;
        zap_page_range_single(vma, start, end - start, &details);
    }
    struct vm_area_struct *vma;
    list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.nonlinear) {
        // Each entry of a nonlinear area is checked by its own index.
        details.nonlinear_vma = vma;
        zap_page_range_single(vma, vma->vm_start, vma->vm_end - vma->vm_start, &details);
    }
    mutex_unlock(&mapping->i_mmap_mutex);
}

void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling)
{
    addr &= PMD_MASK;
    if (addr < floor) {
        addr += PMD_SIZE;
        if (!addr)
            return;
    }
    if (ceiling) {
        ceiling &= PMD_MASK;
        if (!ceiling)
            return;
    }
    if (end - 1 > ceiling - 1)
        end -= PMD_SIZE;
    if (addr > end - 1)
        return;
    pgd_t *pgd = pgd_offset(tlb->mm, addr);
    do {
        unsigned long next = pgd_addr_end(addr, end);
        if (!pgd_none_or_clear_bad(pgd))
            free_pmd_range(tlb, pud_offset(pgd, addr), addr, next, floor, ceiling);
        addr = next;
    } while (pgd++, addr != end);
}

} // extern "C"

namespace {

// Hides an area from the reverse maps before its tables go; one that never
// had an anonymous page or a file is in none of them.
void unlink_vma_from_rmaps(struct vm_area_struct *vma)
{
    if (!list_empty(&vma->anon_vma_chain))
        unlink_anon_vmas(vma);
    if (vma->vm_file)
        unlink_file_vma(vma);
}

} // namespace

extern "C" {

void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor, unsigned long ceiling)
{
    while (vma) {
        struct vm_area_struct *next = vma->vm_next;
        unsigned long addr = vma->vm_start;
        unlink_vma_from_rmaps(vma);
        // Neighbours within 2 MiB share tables: free them as one run.
        while (next && next->vm_start <= vma->vm_end + PMD_SIZE && !(next->vm_flags & VMA_HUGE_POOL)) {
            vma = next;
            next = vma->vm_next;
            unlink_vma_from_rmaps(vma);
        }
        free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
        vma = next;
    }
}

// ---- Faults

int do_page_mkwrite(struct vm_area_struct *vma, struct page *page, unsigned long address)
{
    struct vm_fault vmf = {};
    vmf.virtual_address = (void *)(address & PAGE_MASK);
    vmf.pgoff = page->index;
    vmf.flags = FLT_WRITE | FLT_MKWRITE;
    vmf.page = page;
    int ret = vma->vm_ops->page_mkwrite(vma, &vmf);
    if (ret & (FAULT_RES_ERROR | FAULT_RES_NOPAGE))
        return ret;
    if (!(ret & FAULT_RES_LOCKED)) {
        lock_page(page);
        if (!page->mapping) {
            // Truncated meanwhile: the caller retries the fault.
            unlock_page(page);
            return 0;
        }
        ret |= FAULT_RES_LOCKED;
    }
    return ret;
}

void do_set_pte(struct vm_area_struct *vma, unsigned long address, struct page *page, pte_t *pte, bool write,
                bool anon)
{
    pte_t entry = mk_pte(page, vma->vm_page_prot);
    if (write)
        entry = maybe_mkwrite(pte_mkdirty(entry), vma);
    if (anon) {
        inc_mm_counter_fast(vma->vm_mm, MM_ANONPAGES);
        page_add_new_anon_rmap(page, vma, address);
    } else {
        inc_mm_counter_fast(vma->vm_mm, MM_FILEPAGES);
        page_add_file_rmap(page);
    }
    set_pte_at(vma->vm_mm, address, pte, entry);
}

int handle_pte_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *pte,
                     pmd_t *pmd, unsigned int flags)
{
    return pte_fault(mm, vma, address, pte, pmd, flags);
}

int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
    __set_current_state(TASK_RUNNING);
    count_vm_event(PGFAULT);
    mem_cgroup_count_vm_event(mm, PGFAULT);
    check_sync_rss_stat(current);
    if (flags & FLT_USER)
        mem_cgroup_oom_enable();
    int ret = __handle_mm_fault(mm, vma, address, flags);
    if (flags & FLT_USER) {
        mem_cgroup_oom_disable();
        // A group out-of-memory recorded on the way, but the fault got
        // its page after all: the record is dropped, nobody is killed.
        if (!(ret & FAULT_RES_OOM))
            mem_cgroup_oom_synchronize(false);
    }
    return ret;
}

void print_vma_addr(const char *prefix, unsigned long ip)
{
    // Taking mmap_sem may sleep.
    if (preempt_count())
        return;
    struct mm_struct *mm = current->mm;
    if (!mm)
        return;
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, ip);
    if (vma && vma->vm_start <= ip && vma->vm_file) {
        char *buf = (char *)__get_free_page(GFP_KERNEL_CTX);
        if (buf) {
            // A file made without a lookup has no path to name.
            const struct path *path = &vma->vm_file->f_path;
            const char *p = path->dentry ? d_path(path, buf, PAGE_SIZE) : (const char *)ERR_PTR(-ENOENT);
            if (IS_ERR(p))
                p = "?";
            // Only the last component: the line names the program or library.
            const char *slash = strrchr(p, '/');
            printk("%s%s[%lx+%lx]", prefix, slash ? slash + 1 : p, vma->vm_start, vma->vm_end - vma->vm_start);
            free_page((unsigned long)buf);
        }
    }
    up_read(&mm->mmap_sem);
}

int fault_around_bytes_set(unsigned long long val)
{
    if (val / PAGE_SIZE > PTRS_PER_PTE)
        return -EINVAL;
    if (val > PAGE_SIZE)
        fault_around_bytes = 1UL << (63 - __builtin_clzll(val));
    else
        fault_around_bytes = PAGE_SIZE;
    return 0;
}

} // extern "C"

namespace {

int fault_around_bytes_get(void *, u64 *val)
{
    *val = READ_ONCE(fault_around_bytes);
    return 0;
}

int fault_around_bytes_store(void *, u64 val) { return fault_around_bytes_set(val); }

int fault_around_bytes_open(struct inode *inode, struct file *file)
{
    return simple_attr_open(inode, file, fault_around_bytes_get, fault_around_bytes_store, "%llu\n");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct file_operations fault_around_bytes_fops = {
    .llseek = generic_file_llseek,
    .read = simple_attr_read,
    .write = simple_attr_write,
    .open = fault_around_bytes_open,
    .release = simple_attr_release,
};
#pragma GCC diagnostic pop

int fault_around_debugfs(void)
{
    if (!debugfs_create_file("fault_around_bytes", 0644, nullptr, nullptr, &fault_around_bytes_fops))
        pr_warn("Failed to create fault_around_bytes in debugfs");
    return 0;
}

} // namespace

late_initcall(fault_around_debugfs);
