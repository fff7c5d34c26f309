// Nonlinear file mappings: remap_file_pages binds the pages of a shared
// file area to arbitrary file offsets.  The area is flagged VMA_NONLINEAR
// and moves from the file's interval tree to its nonlinear list; each
// page's offset lives in a non-present file entry until a fault maps it.
//
// A file whose dirty pages are accounted gets the effect emulated with an
// ordinary mapping at the requested offset instead, so the dirty
// accounting never meets a nonlinear area.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mmu_notifier.h>
#include <tovix/mutex.h>
#include <tovix/pagemap.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <uapi/tovix/mman.h>

namespace {

bool warned_once;

// Maps [addr, addr + size) of vma's file again, at pgoff: the emulation
// for files with dirty accounting.  mmap_sem held for writing.
unsigned long emulate_nonlinear(struct vm_area_struct *vma, unsigned long addr, unsigned long size,
                                unsigned long pgoff)
{
    struct file *file = vma->vm_file;
    struct file *prfile = vma->vm_prfile;
    // The area may go away (and with it its file) inside mmap_region.
    get_file(file);
    if (prfile)
        get_file(prfile);
    unsigned long ret = mmap_region(file, addr, size, vma->vm_flags, pgoff);
    if (!IS_ERR_VALUE(ret) && prfile) {
        struct vm_area_struct *nv = find_vma(current->mm, addr);
        // The new area shows the old one's display file with a reference
        // of its own; the same area keeps the one it has.
        if (nv && nv != vma && !nv->vm_prfile) {
            nv->vm_prfile = prfile;
            prfile = nullptr;
        }
    }
    if (prfile)
        fput(prfile);
    fput(file);
    return ret;
}

} // namespace

extern "C" long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
                                     unsigned long pgoff, unsigned long flags)
{
    struct mm_struct *mm = current->mm;
    if (!__atomic_exchange_n(&warned_once, true, __ATOMIC_RELAXED))
        pr_warn("%s (%d) uses deprecated remap_file_pages() syscall. See Documentation/vm/remap_file_pages.txt.\n",
                current->comm, task_pid_vnr(current));
    if (prot)
        return -EINVAL;
    start &= PAGE_MASK;
    size &= PAGE_MASK;
    if (start + size <= start)
        return -EINVAL;
    if (pgoff + (size >> PAGE_SHIFT) < pgoff)
        return -EINVAL;

    long err = -EINVAL;
    bool has_write_lock = false;
    bool locked = false;
    struct vm_area_struct *vma;
    down_read(&mm->mmap_sem);
retry:
    vma = find_vma(mm, start);
    if (!vma || !(vma->vm_flags & VMA_SHARED))
        goto out;
    if (!vma->vm_ops || !vma->vm_ops->remap_pages)
        goto out;
    if (start < vma->vm_start || start + size > vma->vm_end)
        goto out;

    if (!(vma->vm_flags & VMA_NONLINEAR)) {
        // Drivers keep their own state in vm_private_data: leave them be.
        if (vma->vm_private_data)
            goto out;
        // Already where asked.
        if (pgoff == vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT)) {
            err = 0;
            goto out;
        }
        if (!has_write_lock) {
        get_write_lock:
            up_read(&mm->mmap_sem);
            down_write(&mm->mmap_sem);
            has_write_lock = true;
            goto retry;
        }
        struct address_space *mapping = vma->vm_file->f_mapping;
        if (mapping_cap_account_dirty(mapping)) {
            locked = (vma->vm_flags & VMA_LOCKED) != 0;
            unsigned long addr = emulate_nonlinear(vma, start, size, pgoff);
            err = IS_ERR_VALUE(addr) ? (long)addr : 0;
            goto out_freed;
        }
        mutex_lock(&mapping->i_mmap_mutex);
        vma_interval_tree_remove(vma, &mapping->i_mmap);
        vma->vm_flags |= VMA_NONLINEAR;
        list_add_tail(&vma->shared.nonlinear, &mapping->i_mmap_nonlinear);
        mutex_unlock(&mapping->i_mmap_mutex);
    }

    if (vma->vm_flags & VMA_LOCKED) {
        // The pages leaving the range are no longer locked by this area;
        // those coming in are faulted in (and locked) below.
        if (!has_write_lock)
            goto get_write_lock;
        unsigned long saved_flags = vma->vm_flags;
        munlock_vma_pages_range(vma, start, start + size);
        vma->vm_flags = saved_flags;
    }

    // Secondary translations of the range go before its entries change.
    mmu_notifier_invalidate_range_start(mm, start, start + size);
    err = vma->vm_ops->remap_pages(vma, start, size, pgoff);
    mmu_notifier_invalidate_range_end(mm, start, start + size);
    if (!err && ((vma->vm_flags & VMA_LOCKED) || !(flags & MAP_NONBLOCK))) {
        if (has_write_lock)
            up_write(&mm->mmap_sem);
        else
            up_read(&mm->mmap_sem);
        mm_populate(start, size);
        return 0;
    }
out:
    if (has_write_lock)
        up_write(&mm->mmap_sem);
    else
        up_read(&mm->mmap_sem);
    return err;
out_freed:
    up_write(&mm->mmap_sem);
    // The emulated mapping is an ordinary one: fault it in like mmap does.
    if (!err && (locked || !(flags & MAP_NONBLOCK)))
        mm_populate(start, size);
    return err;
}
