// Reaching pages of a user address space from the kernel: looking them
// up and faulting them in (get_user_pages and its callers: core dumps,
// futexes, ptrace-style access to another space).  Callers hold mmap_sem
// for reading; only a caller that passes `nonblocking` lets a fault drop
// it.
//
// A forced write into a private area without VMA_WRITE is satisfied by
// the copy-on-write copy the fault makes.  The lookup after that fault
// still asks for write access, and accepts the non-writable entry only
// when it is dirty and anonymous, i.e. the copy itself: if the copy was
// zapped meanwhile, the next fault breaks copy-on-write again instead of
// handing out the file's page for writing.
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/hugetlb.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/swap.h>

#ifdef CONFIG_KTEST
void (*gup_after_fault_hook)(struct vm_area_struct *vma, unsigned long address);
#endif

namespace {

struct page *no_page_table(struct vm_area_struct *vma, unsigned int flags)
{
    // A core dump leaves a hole for untouched anonymous memory instead of
    // allocating page tables for it.
    if ((flags & GUP_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault))
        return (struct page *)ERR_PTR(-EFAULT);
    return nullptr;
}

// Stack growth leaves the lowest page of a grows-down area as its guard:
// locking the area must not fault it in.
bool stack_guard_page(struct vm_area_struct *vma, unsigned long addr)
{
    if (!(vma->vm_flags & VMA_GROWS_DOWN) || addr != vma->vm_start)
        return false;
    struct vm_area_struct *prev = vma->vm_prev;
    return !(prev && prev->vm_end == addr && (prev->vm_flags & VMA_GROWS_DOWN));
}

int check_vma_flags(struct vm_area_struct *vma, unsigned int gup_flags)
{
    unsigned long vm_flags = vma->vm_flags;
    if (vm_flags & (VMA_DEVICE_IO | VMA_RAW_FRAMES))
        return -EFAULT;
    if (gup_flags & GUP_WRITE) {
        if (!(vm_flags & VMA_WRITE)) {
            if (!(gup_flags & GUP_FORCE))
                return -EFAULT;
            // Forcing a write into a shared mapping would change the file
            // behind the area's back; only a private copy may be made.
            if (!is_cow_mapping(vm_flags)) {
                WARN_ON_ONCE(vm_flags & VMA_MAY_WRITE);
                return -EFAULT;
            }
        }
    } else if (!(vm_flags & VMA_READ)) {
        if (!(gup_flags & GUP_FORCE))
            return -EFAULT;
        if (!(vm_flags & VMA_MAY_READ))
            return -EFAULT;
    }
    return 0;
}

// What handle_mm_fault's answer means to a caller that touches user
// memory for a task: the error (-EHWPOISON for poison only where
// hwpoison asks for it, else -EFAULT), or 0 with the fault counted on
// tsk, if any, as major or minor.
int fault_result(struct task_struct *tsk, int ret, bool hwpoison)
{
    if (ret & FAULT_RES_ERROR) {
        if (ret & FAULT_RES_OOM)
            return -ENOMEM;
        if (ret & (FAULT_RES_POISON | FAULT_RES_POISON_HUGE))
            return hwpoison ? -EHWPOISON : -EFAULT;
        if (ret & FAULT_RES_SIGBUS)
            return -EFAULT;
        BUG();
    }
    if (tsk) {
        if (ret & FAULT_RES_MAJOR)
            tsk->maj_flt++;
        else
            tsk->min_flt++;
    }
    return 0;
}

// 0 when the page should now be there; -EBUSY when mmap_sem was dropped
// (retry); else the error.
int faultin_page(struct task_struct *tsk, struct vm_area_struct *vma, unsigned long address, unsigned int *flags,
                 int *nonblocking)
{
    unsigned int fault_flags = 0;
    if (*flags & GUP_WRITE)
        fault_flags |= FLT_WRITE;
    if (nonblocking)
        fault_flags |= FLT_ALLOW_RETRY;
    if (*flags & GUP_NOWAIT)
        fault_flags |= FLT_ALLOW_RETRY | FLT_RETRY_NOWAIT;
    int ret = handle_mm_fault(vma->vm_mm, vma, address, fault_flags);
    int err = fault_result(tsk, ret, *flags & GUP_POISON);
    if (err)
        return err;
    if (ret & FAULT_RES_RETRY) {
        if (nonblocking)
            *nonblocking = 0;
        return -EBUSY;
    }
    if ((ret & FAULT_RES_WRITE) && !(vma->vm_flags & VMA_WRITE))
        *flags |= GUP_COW;
    return 0;
}

// A write through a non-writable entry is allowed only into the private
// copy a forced write's fault just made: dirty and anonymous.
bool can_follow_write(pte_t pte, struct page *page, unsigned int flags)
{
    if (pte_write(pte))
        return true;
    return (flags & GUP_FORCE) && (flags & GUP_COW) && pte_dirty(pte) && page && PageAnon(page);
}

void set_page_dirty_lock(struct page *page)
{
    lock_page(page);
    set_page_dirty(page);
    unlock_page(page);
}

} // namespace

extern "C" {

struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                              unsigned int *page_mask)
{
    struct mm_struct *mm = vma->vm_mm;
    *page_mask = 0;
    pgd_t *pgd = pgd_offset(mm, address);
    if (pgd_none(*pgd) || !pgd_present(*pgd))
        return no_page_table(vma, flags);
    pmd_t *pmd = pmd_offset(pud_offset(pgd, address), address);
    if (pmd_none(*pmd))
        return no_page_table(vma, flags);
    if (pmd_large(*pmd)) {
        if (!is_vm_hugetlb_page(vma))
            return no_page_table(vma, flags);
        struct page *page = follow_huge_pmd(mm, address, pmd, flags & GUP_WRITE);
        if (flags & GUP_GET)
            get_page(compound_head(page));
        return page;
    }
    if (pmd_bad(*pmd))
        return no_page_table(vma, flags);

    spinlock_t *ptl;
    pte_t *ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
    pte_t pte = *ptep;
    struct page *page;
    if (!pte_present(pte)) {
        // No swap or migration entry can exist: a non-empty entry is a
        // nonlinear file entry, which a fault resolves.
        pte_unmap_unlock(ptep, ptl);
        return pte_none(pte) ? no_page_table(vma, flags) : nullptr;
    }
    page = vm_normal_page(vma, address, pte);
    if (!page) {
        if ((flags & GUP_DUMP) || !is_zero_pfn(pte_pfn(pte)))
            goto bad_page;
        page = pte_page(pte);
    }
    if ((flags & GUP_WRITE) && !can_follow_write(pte, page, flags)) {
        pte_unmap_unlock(ptep, ptl);
        return nullptr;
    }
    if (flags & GUP_GET)
        get_page(compound_head(page));
    if (flags & GUP_TOUCH) {
        if ((flags & GUP_WRITE) && !pte_dirty(pte) && !PageDirty(page))
            set_page_dirty(page);
        mark_page_accessed(page);
    }
    if ((flags & GUP_MLOCK) && (vma->vm_flags & VMA_LOCKED)) {
        // The page lock keeps truncation away while it is marked; a
        // page still in a per-CPU add batch must reach its list first.
        if (page->mapping && trylock_page(page)) {
            lru_add_drain();
            mlock_vma_page(page);
            unlock_page(page);
        }
    }
    pte_unmap_unlock(ptep, ptl);
    return page;
bad_page:
    pte_unmap_unlock(ptep, ptl);
    return (struct page *)ERR_PTR(-EFAULT);
}

long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                      unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                      struct vm_area_struct **vmas, int *nonblocking)
{
    if (!nr_pages)
        return 0;
    if (!(gup_flags & GUP_FORCE))
        gup_flags |= GUP_NUMA;
    long i = 0;
    struct vm_area_struct *vma = nullptr;
    do {
        if (!vma || start >= vma->vm_end) {
            vma = find_extend_vma(mm, start);
            if (!vma || check_vma_flags(vma, gup_flags))
                return i ? i : -EFAULT;
            if (vma->vm_flags & VMA_HUGE_POOL) {
                i = follow_hugetlb_page(mm, vma, pages, vmas, &start, &nr_pages, i, gup_flags);
                if (i < 0)
                    return i;
                continue;
            }
        }
        unsigned int foll_flags = gup_flags;
        unsigned int page_mask;
        struct page *page;
    retry:
        if (fatal_signal_pending(current))
            return i ? i : -ERESTARTSYS;
        cond_resched();
        page = follow_page_mask(vma, start, foll_flags, &page_mask);
        if (!page) {
            if ((foll_flags & GUP_MLOCK) && stack_guard_page(vma, start))
                goto next_page;
            int ret = faultin_page(tsk, vma, start, &foll_flags, nonblocking);
            switch (ret) {
            case 0:
#ifdef CONFIG_KTEST
                if (gup_after_fault_hook)
                    gup_after_fault_hook(vma, start);
#endif
                goto retry;
            case -EBUSY:
                return i;
            default:
                return i ? i : ret;
            }
        } else if (IS_ERR(page)) {
            return i ? i : PTR_ERR(page);
        }
        if (pages)
            pages[i] = page;
    next_page:
        if (vmas)
            vmas[i] = vma;
        i++;
        start += PAGE_SIZE;
        nr_pages--;
    } while (nr_pages);
    return i;
}

long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
                    int write, int force, struct page **pages, struct vm_area_struct **vmas)
{
    unsigned int flags = GUP_TOUCH;
    if (pages)
        flags |= GUP_GET;
    if (write)
        flags |= GUP_WRITE;
    if (force)
        flags |= GUP_FORCE;
    return __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas, nullptr);
}

int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
                     unsigned int fault_flags)
{
    struct vm_area_struct *vma = find_extend_vma(mm, address);
    if (!vma || address < vma->vm_start)
        return -EFAULT;
    unsigned long vm_flags = (fault_flags & FLT_WRITE) ? VMA_WRITE : VMA_READ;
    if (!(vm_flags & vma->vm_flags))
        return -EFAULT;
    int ret = handle_mm_fault(mm, vma, address, fault_flags);
    return fault_result(tsk, ret, true);
}

struct page *get_dump_page(unsigned long addr)
{
    struct page *page;
    struct vm_area_struct *vma;
    if (__get_user_pages(current, current->mm, addr, 1, GUP_FORCE | GUP_DUMP | GUP_GET, &page, &vma, nullptr) < 1)
        return nullptr;
    return page;
}

int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr, void *buf, int len,
                       int write)
{
    char *p = (char *)buf;
    down_read(&mm->mmap_sem);
    while (len > 0) {
        struct page *page;
        struct vm_area_struct *vma;
        int bytes;
        long ret = get_user_pages(tsk, mm, addr, 1, write, 1, &page, &vma);
        if (ret <= 0) {
            // No page to reach: a device mapping may still transfer
            // through its own access operation.
            vma = find_vma(mm, addr);
            if (!vma || vma->vm_start > addr)
                break;
            if (vma->vm_ops && vma->vm_ops->access)
                ret = vma->vm_ops->access(vma, addr, p, len, write);
            if (ret <= 0)
                break;
            bytes = (int)ret;
        } else {
            unsigned long offset = addr & (PAGE_SIZE - 1);
            bytes = len;
            if ((unsigned long)bytes > PAGE_SIZE - offset)
                bytes = (int)(PAGE_SIZE - offset);
            char *maddr = (char *)kmap(page);
            if (write) {
                memcpy(maddr + offset, p, (size_t)bytes);
                set_page_dirty_lock(page);
            } else {
                memcpy(p, maddr + offset, (size_t)bytes);
            }
            kunmap(page);
            put_page(page);
        }
        len -= bytes;
        p += bytes;
        addr += (unsigned long)bytes;
    }
    up_read(&mm->mmap_sem);
    return (int)(p - (char *)buf);
}

int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, int write)
{
    return __access_remote_vm(nullptr, mm, addr, buf, len, write);
}

int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write)
{
    struct mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    int ret = __access_remote_vm(tsk, mm, addr, buf, len, write);
    mmput(mm);
    return ret;
}

} // extern "C"
