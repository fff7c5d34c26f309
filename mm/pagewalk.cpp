// Walks of a user range's page tables with a callback per level, a
// callback on every entry of a range (tables made on the way), and the
// insertion of single kernel pages and raw frames into user areas.
//
// A walk relies on the caller's mmap_sem: tables are neither freed nor
// replaced under it, so they are mapped for the walk but not locked.
// Raw-frame areas are skipped whole (their entries have no page records)
// and reported as holes; huge-page areas go to hugetlb_entry, their
// missing huge pages to pte_hole.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/pagewalk.h>
#include <tovix/printk.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/x86/pat.h>

namespace {

int walk_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    pte_t *orig = pte_offset_map(pmd, addr);
    pte_t *pte = orig;
    int err = 0;
    for (;;) {
        err = walk->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
        if (err)
            break;
        addr += PAGE_SIZE;
        if (addr == end)
            break;
        pte++;
    }
    pte_unmap(orig);
    return err;
}

int walk_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    pmd_t *pmd = pmd_offset(pud, addr);
    int err = 0;
    do {
        unsigned long next = pmd_addr_end(addr, end);
        if (pmd_none(*pmd)) {
            if (walk->pte_hole)
                err = walk->pte_hole(addr, next, walk);
            if (err)
                break;
            continue;
        }
        // The middle-level callback may look at a huge entry itself.
        if (walk->pmd_entry)
            err = walk->pmd_entry(pmd, addr, next, walk);
        if (err)
            break;
        if (!walk->pte_entry)
            continue;
        // A huge entry has no table below it; a corrupt one is reported,
        // cleared and then taken for an empty one.
        if (pmd_large(*pmd))
            continue;
        if (pmd_bad(*pmd)) {
            pmd_clear_bad(pmd);
            if (walk->pte_hole)
                err = walk->pte_hole(addr, next, walk);
            if (err)
                break;
            continue;
        }
        err = walk_pte_range(pmd, addr, next, walk);
        if (err)
            break;
    } while (pmd++, addr = pmd_addr_end(addr, end), addr != end);
    return err;
}

// The huge pages of [addr, end) inside a huge-page area: one 2 MiB entry
// each at the middle level, reported where it exists.  Where none does
// the span goes to pte_hole, so a walker that counts pages (pagemap)
// stays in step with the addresses.
int walk_hugetlb_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    int err = 0;
    while (addr < end) {
        unsigned long next = pmd_addr_end(addr, end);
        pgd_t *pgd = pgd_offset(walk->mm, addr);
        pmd_t *pmd = pgd_present(*pgd) ? pmd_offset(pgd, addr) : nullptr;
        if (pmd && !pmd_none(*pmd))
            err = walk->hugetlb_entry(reinterpret_cast<pte_t *>(pmd), PMD_MASK, addr, next, walk);
        else if (walk->pte_hole)
            err = walk->pte_hole(addr, next, walk);
        if (err)
            break;
        addr = next;
    }
    return err;
}

} // namespace

extern "C" {

int walk_page_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    if (addr >= end)
        return 0;
    if (!walk->mm)
        return -EINVAL;

    struct vm_area_struct *vma = nullptr;
    int err = 0;
    pgd_t *pgd = pgd_offset(walk->mm, addr);
    do {
        unsigned long next = pgd_addr_end(addr, end);
        // Areas the table walk must not look into: raw frames are skipped,
        // huge pages go to their own callback.
        vma = find_vma(walk->mm, addr);
        if (vma && vma->vm_start <= addr) {
            if (vma->vm_flags & VMA_RAW_FRAMES) {
                // Raw frames have no page records to report: the range is
                // a hole to the walker, which keeps page-counting walkers
                // (pagemap) in step.
                next = vma->vm_end < end ? vma->vm_end : end;
                if (walk->pte_hole)
                    err = walk->pte_hole(addr, next, walk);
                if (err)
                    break;
                pgd = pgd_offset(walk->mm, next);
                addr = next;
                continue;
            }
            if ((vma->vm_flags & VMA_HUGE_POOL) && walk->hugetlb_entry) {
                next = vma->vm_end < end ? vma->vm_end : end;
                err = walk_hugetlb_range(addr, next, walk);
                if (err)
                    break;
                pgd = pgd_offset(walk->mm, next);
                addr = next;
                continue;
            }
        }
        // A special area may end inside this span: stop the span there so
        // the area after it is looked at too.
        if (vma && vma->vm_start > addr && vma->vm_start < next &&
            (vma->vm_flags & (VMA_RAW_FRAMES | VMA_HUGE_POOL)))
            next = vma->vm_start;

        if (walk->pgd_entry)
            err = walk->pgd_entry(pgd, addr, next, walk);
        if (err)
            break;
        if (walk->pud_entry || walk->pmd_entry || walk->pte_entry) {
            if (pgd_none(*pgd) || pgd_bad(*pgd)) {
                if (!pgd_none(*pgd))
                    pgd_clear_bad(pgd);
                if (walk->pte_hole)
                    err = walk->pte_hole(addr, next, walk);
            } else {
                pud_t *pud = pud_offset(pgd, addr);
                if (walk->pud_entry)
                    err = walk->pud_entry(pud, addr, next, walk);
                if (!err && (walk->pmd_entry || walk->pte_entry))
                    err = walk_pmd_range(pud, addr, next, walk);
            }
            if (err)
                break;
        }
        addr = next;
        pgd = pgd_offset(walk->mm, addr);
        cond_resched();
    } while (addr < end && addr != 0);
    return err;
}

pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    pud_t *pud = pud_offset(pgd, addr);
    pmd_t *pmd = pmd_alloc(mm, pud, addr);
    if (!pmd)
        return nullptr;
    return pte_alloc_map_lock(mm, pmd, addr, ptl);
}

int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    if (!page_count(page))
        return -EINVAL;
    if (!(vma->vm_flags & VMA_MIXED_FRAMES)) {
        BUG_ON(vma->vm_flags & VMA_RAW_FRAMES);
        vma->vm_flags |= VMA_MIXED_FRAMES;
    }
    if (PageAnon(page))
        return -EINVAL;

    struct mm_struct *mm = vma->vm_mm;
    spinlock_t *ptl;
    pte_t *pte = __get_locked_pte(mm, addr & PAGE_MASK, &ptl);
    if (!pte)
        return -ENOMEM;
    int ret = -EBUSY;
    if (pte_none(*pte)) {
        get_page(page);
        add_mm_counter_fast(mm, MM_FILEPAGES, 1);
        page_add_file_rmap(page);
        set_pte_at(mm, addr, pte, mk_pte(page, vma->vm_page_prot));
        ret = 0;
    }
    pte_unmap_unlock(pte, ptl);
    return ret;
}


namespace {

// One raw frame with the special bit: no page record is counted for it.
int insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t prot)
{
    struct mm_struct *mm = vma->vm_mm;
    spinlock_t *ptl;
    pte_t *pte = __get_locked_pte(mm, addr, &ptl);
    if (!pte)
        return -ENOMEM;
    int ret = -EBUSY;
    if (pte_none(*pte)) {
        set_pte_at(mm, addr, pte, pte_mkspecial(pfn_pte(pfn, prot)));
        ret = 0;
    }
    pte_unmap_unlock(pte, ptl);
    return ret;
}

int apply_to_pte_range(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, unsigned long end, pte_fn_t fn,
                       void *data)
{
    // The kernel's tables are changed without a lock: their users
    // serialise among themselves (vmalloc's ranges are private).
    spinlock_t *ptl = nullptr;
    pte_t *first;
    if (mm == &init_mm) {
        if (pmd_none(*pmd) && __pte_alloc_kernel(pmd, addr))
            return -ENOMEM;
        first = pte_offset_kernel(pmd, addr);
    } else {
        first = pte_alloc_map_lock(mm, pmd, addr, &ptl);
        if (!first)
            return -ENOMEM;
    }
    BUG_ON(pmd_large(*pmd));
    struct page *token = pmd_page(*pmd);
    int err = 0;
    pte_t *pte = first;
    do {
        err = fn(pte, token, addr, data);
    } while (!err && (pte++, addr += PAGE_SIZE, addr != end));
    if (ptl)
        pte_unmap_unlock(first, ptl);
    return err;
}

} // namespace

int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    const unsigned long kinds = vma->vm_flags & (VMA_RAW_FRAMES | VMA_MIXED_FRAMES);
    // The callers' contract: a raw-frame area that is not copy-on-write
    // (vm_normal_page could not tell its frames from copies), or a
    // mixed area given a frame without a page record.
    if (WARN_ON_ONCE(kinds != VMA_RAW_FRAMES && kinds != VMA_MIXED_FRAMES) ||
        WARN_ON_ONCE(kinds == VMA_RAW_FRAMES && is_cow_mapping(vma->vm_flags)) ||
        WARN_ON_ONCE(kinds == VMA_MIXED_FRAMES && pfn_valid(pfn)))
        return -EINVAL;
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    pgprot_t prot = vma->vm_page_prot;
    if (track_pfn_insert(vma, &prot, pfn))
        return -EINVAL;
    return insert_pfn(vma, addr & PAGE_MASK, pfn, prot);
}

int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    if (WARN_ON_ONCE(!(vma->vm_flags & VMA_MIXED_FRAMES)))
        return -EINVAL;
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    return insert_pfn(vma, addr & PAGE_MASK, pfn, vma->vm_page_prot);
}

int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
    if (start + len < start)
        return -EINVAL;
    // The range as whole pages from the one start lies in, counted wide:
    // a length near 4 GiB plus the offset must not wrap to a few pages.
    u64 pfn = start >> PAGE_SHIFT;
    u64 pages = ((u64)len + (start & ~(phys_addr_t)PAGE_MASK) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // Frame numbers are an unsigned long past this point.
    if (pfn + pages > (u64)(~0ul) + 1)
        return -EINVAL;
    if (vma->vm_pgoff > pages)
        return -EINVAL;
    pfn += vma->vm_pgoff;
    pages -= vma->vm_pgoff;
    unsigned long vm_len = vma->vm_end - vma->vm_start;
    if ((vm_len >> PAGE_SHIFT) > pages)
        return -EINVAL;
    return remap_pfn_range(vma, vma->vm_start, (unsigned long)pfn, vm_len, vma->vm_page_prot);
}

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
    BUG_ON(!size);
    unsigned long end = addr + size;
    BUG_ON(addr >= end);
    pgd_t *pgd = pgd_offset(mm, addr);
    int err = 0;
    do {
        unsigned long next = pgd_addr_end(addr, end);
        pud_t *pud = pud_offset(pgd, addr);
        do {
            unsigned long pmd_next = pmd_addr_end(addr, next);
            pmd_t *pmd = pmd_alloc(mm, pud, addr);
            err = pmd ? apply_to_pte_range(mm, pmd, addr, pmd_next, fn, data) : -ENOMEM;
            addr = pmd_next;
        } while (!err && addr != next);
    } while (!err && (pgd++, addr != end));
    return err;
}

} // extern "C"
