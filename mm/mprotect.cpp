// Changing the access rights of a range: the areas are split or merged to
// the range's bounds, take their new flags and protection, and every
// present entry is rewritten in place (frame, accessed, dirty and cache
// bits kept).  mmap_sem is held for writing throughout.
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/hugetlb.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mmu_notifier.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/spinlock.h>
#include <tovix/x86/tlbflush.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/personality.h>

namespace {

constexpr unsigned long kAccessBits = VMA_READ | VMA_WRITE | VMA_EXEC;
static_assert(PROT_READ == VMA_READ && PROT_WRITE == VMA_WRITE && PROT_EXEC == VMA_EXEC);

unsigned long change_pte_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, unsigned long end,
                               pgprot_t newprot, int dirty_accountable)
{
    struct mm_struct *mm = vma->vm_mm;
    spinlock_t *ptl = pte_lockptr(mm, pmd);
    pte_t *map = pte_offset_map(pmd, addr);
    pte_t *pte = map;
    unsigned long pages = 0;
    spin_lock(ptl);
    do {
        pte_t oldpte = *pte;
        if (!pte_present(oldpte))
            // Swap and migration entries cannot exist yet: nothing else
            // but empty or file entries is ever not present.
            continue;
        // The co-kernel may walk this table with the root stage stalled:
        // the read-modify-write is done with the hardware masked.
        unsigned long flags = hard_local_irq_save();
        pte_t ptent = ptep_get_and_clear(mm, addr, pte);
        ptent = pte_modify(ptent, newprot);
        // A dirty page of a write-notified area needs no second notice.
        if (dirty_accountable && pte_dirty(ptent))
            ptent = pte_mkwrite(ptent);
        set_pte_at(mm, addr, pte, ptent);
        hard_local_irq_restore(flags);
        pages++;
    } while (pte++, addr += PAGE_SIZE, addr != end);
    spin_unlock(ptl);
    pte_unmap(map);
    return pages;
}

unsigned long change_pmd_range(struct vm_area_struct *vma, pgd_t *pgd, unsigned long addr, unsigned long end,
                               pgprot_t newprot, int dirty_accountable)
{
    pmd_t *pmd = pmd_offset(pgd, addr);
    unsigned long pages = 0;
    // MMU notifiers: none can be registered (mmu_notifier_mm is null).
    do {
        unsigned long next = pmd_addr_end(addr, end);
        if (pmd_none(*pmd))
            continue;
        if (unlikely(pmd_bad(*pmd))) {
            pmd_clear_bad(pmd);
            continue;
        }
        pages += change_pte_range(vma, pmd, addr, next, newprot, dirty_accountable);
    } while (pmd++, addr = pmd_addr_end(addr, end), addr != end);
    return pages;
}

unsigned long change_protection_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end,
                                      pgprot_t newprot, int dirty_accountable)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long start = addr;
    unsigned long pages = 0;
    pgd_t *pgd = pgd_offset(mm, addr);
    mm->tlb_flush_pending = true;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    do {
        unsigned long next = pgd_addr_end(addr, end);
        if (pgd_none(*pgd))
            continue;
        if (unlikely(pgd_bad(*pgd))) {
            pgd_clear_bad(pgd);
            continue;
        }
        pages += change_pmd_range(vma, pgd, addr, next, newprot, dirty_accountable);
    } while (pgd++, addr = pgd_addr_end(addr, end), addr != end);
    if (pages)
        flush_tlb_mm_range(mm, start, end, vma->vm_flags);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    mm->tlb_flush_pending = false;
    return pages;
}

} // namespace

extern "C" {

unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                                pgprot_t newprot, int dirty_accountable, int prot_numa)
{
    // Access sampling has no caller: prot_numa is always 0.
    (void)prot_numa;
    struct mm_struct *mm = vma->vm_mm;
    mmu_notifier_invalidate_range_start(mm, start, end);
    unsigned long pages = is_vm_hugetlb_page(vma) ? hugetlb_change_protection(vma, start, end, newprot)
                                                  : change_protection_range(vma, start, end, newprot, dirty_accountable);
    mmu_notifier_invalidate_range_end(mm, start, end);
    if ((mm->flags & (1ul << ASPACE_OFLUX_PINNED)) && ((vma->vm_flags | mm->def_flags) & VMA_LOCKED) &&
        (vma->vm_flags & kAccessBits))
        // Pages the new protection left read-only are faulted in again;
        // a failure is not the mprotect caller's.
        (void)__oflux_pin_vma(mm, vma);
    return pages;
}

int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
                   unsigned long end, unsigned long newflags)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long oldflags = vma->vm_flags;
    long nrpages = (long)((end - start) >> PAGE_SHIFT);
    unsigned long charged = 0;
    int error;

    if (newflags == oldflags) {
        *pprev = vma;
        return 0;
    }
    // A private writable range is charged once, when it first becomes
    // writable; making it read-only again keeps the charge.
    if (newflags & VMA_WRITE) {
        if (!(oldflags & (VMA_CHARGED | VMA_WRITE | VMA_HUGE_POOL | VMA_SHARED | VMA_NO_CHARGE))) {
            charged = (unsigned long)nrpages;
            if (security_vm_enough_memory_mm(mm, (long)charged))
                return -ENOMEM;
            newflags |= VMA_CHARGED;
        }
    }

    unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
    *pprev = vma_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff, nullptr);
    if (*pprev) {
        vma = *pprev;
    } else {
        *pprev = vma;
        if (start != vma->vm_start) {
            error = split_vma(mm, vma, start, 1);
            if (error)
                goto fail;
        }
        if (end != vma->vm_end) {
            error = split_vma(mm, vma, end, 0);
            if (error)
                goto fail;
        }
    }

    {
        vma->vm_flags = newflags;
        int dirty_accountable = 0;
        vma->vm_page_prot = pgprot_modify(vma->vm_page_prot, vm_get_page_prot(newflags));
        if (vma_wants_writenotify(vma)) {
            // Shared writable pages start read-only so the first write is
            // seen; pages already dirty may stay writable.
            vma->vm_page_prot = pgprot_modify(vma->vm_page_prot, vm_get_page_prot(newflags & ~VMA_SHARED));
            dirty_accountable = 1;
        }
        change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable, 0);
        vm_stat_account(mm, oldflags, vma->vm_file, -nrpages);
        vm_stat_account(mm, newflags, vma->vm_file, nrpages);
        // Performance events: no mapping events before perf exists.
        return 0;
    }

fail:
    vm_unacct_memory((long)charged);
    return error;
}

long sys_mprotect(unsigned long start, size_t len, unsigned long prot)
{
    const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
    prot &= ~grows;
    if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!len)
        return 0;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    if (end <= start)
        return -ENOMEM;
    if (prot & ~(unsigned long)(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
        return -EINVAL;

    const unsigned long reqprot = prot;
    if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
        prot |= PROT_EXEC;
    const unsigned long vm_flags = prot & kAccessBits;

    struct mm_struct *mm = current->mm;
    down_write(&mm->mmap_sem);
    long error = -ENOMEM;
    struct vm_area_struct *vma = find_vma(mm, start);
    struct vm_area_struct *prev;
    if (!vma)
        goto out;
    prev = vma->vm_prev;
    if (grows & PROT_GROWSDOWN) {
        if (vma->vm_start >= end)
            goto out;
        start = vma->vm_start;
        error = -EINVAL;
        if (!(vma->vm_flags & VMA_GROWS_DOWN))
            goto out;
    } else {
        if (vma->vm_start > start)
            goto out;
        // No area grows up on this architecture.
        if (grows & PROT_GROWSUP) {
            error = -EINVAL;
            goto out;
        }
    }
    if (start > vma->vm_start)
        prev = vma;

    for (unsigned long nstart = start;;) {
        unsigned long newflags = vm_flags | (vma->vm_flags & ~kAccessBits);
        // Each right asked for needs its may-bit (four bits higher).
        if ((newflags & ~(newflags >> 4)) & kAccessBits) {
            error = -EACCES;
            goto out;
        }
        error = security_file_mprotect(vma, reqprot, prot);
        if (error)
            goto out;
        unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
        error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
        if (error)
            goto out;
        nstart = tmp;
        if (nstart < prev->vm_end)
            nstart = prev->vm_end;
        if (nstart >= end)
            goto out;
        vma = prev->vm_next;
        if (!vma || vma->vm_start != nstart) {
            error = -ENOMEM;
            goto out;
        }
    }
out:
    up_write(&mm->mmap_sem);
    return error;
}

} // extern "C"
