// Growing, shrinking and moving mappings.  A move never copies pages: the
// page-table entries themselves move to the new range (at most one page
// table's span and 64 pages at a time, rescheduling between extents), and
// the old range is then unmapped.  mmap_sem is held for writing until the
// work is done; only populating a grown locked area happens after it.
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ksm.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mmu_notifier.h>
#include <tovix/mutex.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/x86/tlbflush.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/resource.h>

namespace {

// Entries moved between two chances to reschedule.
constexpr unsigned long kLatencyLimit = 64 * PAGE_SIZE;

bool is_error(unsigned long ret) { return (ret & ~PAGE_MASK) != 0; }

pmd_t *get_old_pmd(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (pgd_none(*pgd))
        return nullptr;
    pmd_t *pmd = pmd_offset(pgd, addr);
    if (pmd_none(*pmd))
        return nullptr;
    return pmd;
}

pmd_t *alloc_new_pmd(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (pgd_none(*pgd) && __pmd_alloc(mm, pgd, addr))
        return nullptr;
    return pmd_offset(pgd, addr);
}

// Moves the entries of [old_addr, old_end), all in one page table on each
// side.  With need_rmap_locks a reverse-map walk sees each page at either
// its old or its new address, never at neither.
void move_ptes(struct vm_area_struct *vma, pmd_t *old_pmd, unsigned long old_addr, unsigned long old_end,
               struct vm_area_struct *new_vma, pmd_t *new_pmd, unsigned long new_addr, bool need_rmap_locks)
{
    struct mm_struct *mm = vma->vm_mm;
    struct address_space *mapping = nullptr;
    struct anon_vma *anon_vma = nullptr;
    if (need_rmap_locks) {
        if (vma->vm_file) {
            mapping = vma->vm_file->f_mapping;
            mutex_lock(&mapping->i_mmap_mutex);
        }
        if (vma->anon_vma) {
            anon_vma = vma->anon_vma;
            anon_vma_lock_write(anon_vma);
        }
    }
    spinlock_t *old_ptl = pte_lockptr(mm, old_pmd);
    pte_t *old_map = pte_offset_map(old_pmd, old_addr);
    spin_lock(old_ptl);
    pte_t *new_map = pte_offset_map(new_pmd, new_addr);
    spinlock_t *new_ptl = pte_lockptr(mm, new_pmd);
    if (new_ptl != old_ptl)
        spin_lock(new_ptl);
    (void)new_vma;
    const unsigned long flush_start = old_addr;
    bool moved_present = false;
    pte_t *old_pte = old_map, *new_pte = new_map;
    for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE, new_pte++, new_addr += PAGE_SIZE) {
        if (pte_none(*old_pte))
            continue;
        pte_t pte = ptep_get_and_clear(mm, old_addr, old_pte);
        moved_present |= pte_present(pte);
        set_pte_at(mm, new_addr, new_pte, pte);
    }
    // Other CPUs may still reach these pages through the old addresses.
    // Once either lock goes, a hole punch, truncation or reclaim can unmap
    // a page at its new address, flush only that, and free the page while
    // a stale old translation still writes into it: the old ones go first.
    if (moved_present)
        flush_tlb_mm_range(mm, flush_start, old_end, vma->vm_flags);
    if (new_ptl != old_ptl)
        spin_unlock(new_ptl);
    pte_unmap(new_map);
    spin_unlock(old_ptl);
    pte_unmap(old_map);
    if (anon_vma)
        anon_vma_unlock_write(anon_vma);
    if (mapping)
        mutex_unlock(&mapping->i_mmap_mutex);
}

// Whether the area can grow by delta bytes where it is.
bool vma_expandable(struct vm_area_struct *vma, unsigned long delta)
{
    unsigned long end = vma->vm_end + delta;
    if (end < vma->vm_end)
        return false;
    if (vma->vm_next && vma->vm_next->vm_start < end)
        return false;
    if (is_error(get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED)))
        return false;
    return true;
}

struct vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
                                     unsigned long *p)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (!vma || vma->vm_start > addr)
        return static_cast<vm_area_struct *>(ERR_PTR(-EFAULT));
    if (vma->vm_flags & VMA_HUGE_POOL)
        return static_cast<vm_area_struct *>(ERR_PTR(-EINVAL));
    if (old_len > vma->vm_end - addr)
        return static_cast<vm_area_struct *>(ERR_PTR(-EFAULT));
    if (new_len > old_len) {
        if (vma->vm_flags & (VMA_NO_EXPAND | VMA_RAW_FRAMES))
            return static_cast<vm_area_struct *>(ERR_PTR(-EFAULT));
        unsigned long pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
        if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
            return static_cast<vm_area_struct *>(ERR_PTR(-EINVAL));
    }
    if (vma->vm_flags & VMA_LOCKED) {
        unsigned long locked = (mm->locked_vm << PAGE_SHIFT) + new_len - old_len;
        if (locked > rlimit(RLIMIT_MEMLOCK) && !capable(CAP_IPC_LOCK))
            return static_cast<vm_area_struct *>(ERR_PTR(-EAGAIN));
    }
    if (!may_expand_vm(mm, (new_len - old_len) >> PAGE_SHIFT))
        return static_cast<vm_area_struct *>(ERR_PTR(-ENOMEM));
    if (vma->vm_flags & VMA_CHARGED) {
        unsigned long charged = (new_len - old_len) >> PAGE_SHIFT;
        if (security_vm_enough_memory_mm(mm, (long)charged))
            return static_cast<vm_area_struct *>(ERR_PTR(-EFAULT));
        *p = charged;
    }
    return vma;
}

unsigned long move_vma(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
                       unsigned long new_len, unsigned long new_addr, bool *locked)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long vm_flags = vma->vm_flags;
    unsigned long excess = 0;
    bool split = false;
    bool need_rmap_locks;

    // Room for the splits of the unmap that follows.
    if (mm->map_count >= sysctl_max_map_count - 3)
        return (unsigned long)-ENOMEM;
    // Merged pages get their own copies before their entries move; the
    // area keeps its flags (the copy stays mergeable).
    {
        unsigned long flags = vm_flags;
        int err = ksm_madvise(vma, old_addr, old_addr + old_len, KSM_MADV_UNMERGEABLE, &flags);
        if (err)
            return (unsigned long)err;
    }

    unsigned long new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
    struct vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
    if (!new_vma)
        return (unsigned long)-ENOMEM;

    unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
    if (moved_len < old_len) {
        // Out of page tables: put back what moved and unmap the new area
        // instead of the old one.
        move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
        vma = new_vma;
        old_len = new_len;
        old_addr = new_addr;
        new_addr = (unsigned long)-ENOMEM;
    }

    // The unmap must not return the charge of what stays mapped.
    if (vm_flags & VMA_CHARGED) {
        vma->vm_flags &= ~VMA_CHARGED;
        excess = vma->vm_end - vma->vm_start - old_len;
        if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
            split = true;
    }

    // The move itself is no new peak.
    unsigned long hiwater_vm = mm->hiwater_vm;
    vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)(new_len >> PAGE_SHIFT));
    if (do_munmap(mm, old_addr, old_len) < 0) {
        // The old range stays, charged: give back what the area held.
        vm_unacct_memory((long)(excess >> PAGE_SHIFT));
        excess = 0;
    }
    mm->hiwater_vm = hiwater_vm;

    if (excess) {
        vma->vm_flags |= VMA_CHARGED;
        if (split)
            vma->vm_next->vm_flags |= VMA_CHARGED;
    }
    if (vm_flags & VMA_LOCKED) {
        mm->locked_vm += new_len >> PAGE_SHIFT;
        *locked = true;
    }
    return new_addr;
}

unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr, unsigned long new_len,
                        bool *locked)
{
    struct mm_struct *mm = current->mm;
    unsigned long charged = 0;
    unsigned long ret = (unsigned long)-EINVAL;

    if (new_addr & ~PAGE_MASK)
        return ret;
    if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
        return ret;
    // Overlapping old and new ranges.
    if (new_addr <= addr && new_addr + new_len > addr)
        return ret;
    if (addr <= new_addr && addr + old_len > new_addr)
        return ret;

    ret = (unsigned long)(long)do_munmap(mm, new_addr, new_len);
    if (ret)
        return ret;
    if (old_len >= new_len) {
        ret = (unsigned long)(long)do_munmap(mm, addr + new_len, old_len - new_len);
        if (ret && old_len != new_len)
            return ret;
        old_len = new_len;
    }

    struct vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, &charged);
    if (IS_ERR(vma))
        return (unsigned long)PTR_ERR(vma);

    unsigned long map_flags = MAP_FIXED;
    if (vma->vm_flags & VMA_MAY_SHARE)
        map_flags |= MAP_SHARED;
    ret = get_unmapped_area(vma->vm_file, new_addr, new_len,
                            vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
    if (!is_error(ret)) {
        ret = move_vma(vma, addr, old_len, new_len, new_addr, locked);
        if (!is_error(ret))
            return ret;
    }
    vm_unacct_memory((long)charged);
    return ret;
}

} // namespace

extern "C" {

struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
                                unsigned long pgoff, bool *need_rmap_locks)
{
    struct vm_area_struct *vma = *vmap;
    unsigned long vma_start = vma->vm_start;
    struct mm_struct *mm = vma->vm_mm;
    struct vm_area_struct *prev;
    struct rb_node **rb_link, *rb_parent;

    // An anonymous area that never had a page has no offset to keep:
    // taking the new place's makes a merge there possible.
    if (unlikely(!vma->vm_file && !vma->anon_vma))
        pgoff = addr >> PAGE_SHIFT;
    if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
        return nullptr;
    struct vm_area_struct *new_vma =
        vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff, nullptr);
    if (new_vma) {
        // Only a never-faulted area can be merged into its own new place.
        if (unlikely(vma_start >= new_vma->vm_start && vma_start < new_vma->vm_end))
            *vmap = vma = new_vma;
        *need_rmap_locks = new_vma->vm_pgoff <= vma->vm_pgoff;
        return new_vma;
    }
    new_vma = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL_CTX));
    if (!new_vma)
        return nullptr;
    *new_vma = *vma;
    new_vma->vm_start = addr;
    new_vma->vm_end = addr + len;
    new_vma->vm_pgoff = pgoff;
    INIT_LIST_HEAD(&new_vma->anon_vma_chain);
    if (anon_vma_clone(new_vma, vma)) {
        kmem_cache_free(vm_area_cachep, new_vma);
        return nullptr;
    }
    if (new_vma->vm_file)
        vma_get_file(new_vma);
    if (new_vma->vm_ops && new_vma->vm_ops->open)
        new_vma->vm_ops->open(new_vma);
    vma_link(mm, new_vma, prev, rb_link, rb_parent);
    *need_rmap_locks = false;
    return new_vma;
}

unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
                               struct vm_area_struct *new_vma, unsigned long new_addr, unsigned long len,
                               bool need_rmap_locks)
{
    unsigned long old_end = old_addr + len;
    unsigned long extent;
    const unsigned long mmun_start = old_addr;
    mmu_notifier_invalidate_range_start(vma->vm_mm, mmun_start, old_end);
    for (; old_addr < old_end; old_addr += extent, new_addr += extent) {
        cond_resched();
        unsigned long next = (old_addr + PMD_SIZE) & PMD_MASK;
        extent = next - old_addr;
        if (extent > old_end - old_addr)
            extent = old_end - old_addr;
        pmd_t *old_pmd = get_old_pmd(vma->vm_mm, old_addr);
        if (!old_pmd)
            continue;
        pmd_t *new_pmd = alloc_new_pmd(vma->vm_mm, new_addr);
        if (!new_pmd)
            break;
        if (pmd_none(*new_pmd) && __pte_alloc(new_vma->vm_mm, new_vma, new_pmd, new_addr))
            break;
        next = (new_addr + PMD_SIZE) & PMD_MASK;
        if (extent > next - new_addr)
            extent = next - new_addr;
        if (extent > kLatencyLimit)
            extent = kLatencyLimit;
        // Each extent flushes the old translations it moved.
        move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr, need_rmap_locks);
    }
    mmu_notifier_invalidate_range_end(vma->vm_mm, mmun_start, old_end);
    return len + old_addr - old_end;
}

unsigned long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                         unsigned long new_addr)
{
    struct mm_struct *mm = current->mm;
    unsigned long ret = (unsigned long)-EINVAL;
    unsigned long charged = 0;
    bool locked = false;

    if (flags & ~(unsigned long)(MREMAP_FIXED | MREMAP_MAYMOVE))
        return ret;
    if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
        return ret;
    if (addr & ~PAGE_MASK)
        return ret;
    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    if (!new_len)
        return ret;

    down_write(&mm->mmap_sem);
    struct vm_area_struct *vma;

    if (flags & MREMAP_FIXED) {
        ret = mremap_to(addr, old_len, new_addr, new_len, &locked);
        goto out;
    }

    // Shrinking in place: unmap the tail.
    if (old_len >= new_len) {
        ret = (unsigned long)(long)do_munmap(mm, addr + new_len, old_len - new_len);
        if (ret && old_len != new_len)
            goto out;
        ret = addr;
        goto out;
    }

    vma = vma_to_resize(addr, old_len, new_len, &charged);
    if (IS_ERR(vma)) {
        ret = (unsigned long)PTR_ERR(vma);
        goto out;
    }

    // Growing in place when the range ends the area and room follows.
    if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
        long pages = (long)((new_len - old_len) >> PAGE_SHIFT);
        if (vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr)) {
            ret = (unsigned long)-ENOMEM;
            goto out;
        }
        vm_stat_account(mm, vma->vm_flags, vma->vm_file, pages);
        if (vma->vm_flags & VMA_LOCKED) {
            mm->locked_vm += (unsigned long)pages;
            locked = true;
            new_addr = addr;
        }
        ret = addr;
        goto out;
    }

    ret = (unsigned long)-ENOMEM;
    if (flags & MREMAP_MAYMOVE) {
        unsigned long map_flags = 0;
        if (vma->vm_flags & VMA_MAY_SHARE)
            map_flags |= MAP_SHARED;
        new_addr = get_unmapped_area(vma->vm_file, 0, new_len,
                                     vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
        if (is_error(new_addr)) {
            ret = new_addr;
            goto out;
        }
        ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked);
    }
out:
    if (is_error(ret))
        vm_unacct_memory((long)charged);
    up_write(&mm->mmap_sem);
    if (locked && new_len > old_len)
        mm_populate(new_addr + old_len, new_len - old_len);
    return ret;
}

} // extern "C"
