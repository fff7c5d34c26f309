// Pinning a task's mappings for the co-kernel: a task running over the
// head domain must never take an on-demand fault (no minor fault, no
// copy-on-write break), so its private writable areas are faulted in
// ahead, copy-on-write broken, and the space is marked pinned.  Fork
// (copy_pte_range) and mprotect (change_protection) keep a pinned space
// that way afterwards.
#include <tovix/bitops.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>

extern "C" {

int __oflux_pin_vma(struct mm_struct *mm, struct vm_area_struct *vma)
{
    // Raw frames are always present: nothing can fault there.
    if (vma->vm_flags & (VMA_DEVICE_IO | VMA_RAW_FRAMES))
        return 0;
    if (!(vma->vm_flags & (VMA_NO_EXPAND | VMA_HUGE_POOL))) {
        long ret = __mlock_vma_pages_range(vma, vma->vm_start, vma->vm_end, nullptr);
        return ret < 0 ? (int)ret : 0;
    }
    // Mixed-frame and huge-page areas: the lock fault-in leaves them, a
    // plain lookup faults them in.
    unsigned long nr = (PAGE_ALIGN(vma->vm_end) - vma->vm_start) >> PAGE_SHIFT;
    int write = (vma->vm_flags & (VMA_WRITE | VMA_SHARED)) == VMA_WRITE;
    long ret = get_user_pages(current, mm, vma->vm_start, nr, write, 0, nullptr, nullptr);
    if (ret < 0)
        return (int)ret;
    return (unsigned long)ret == nr ? 0 : -EFAULT;
}

int __oflux_disable_ondemand_mappings(struct task_struct *tsk)
{
    struct mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return -EPERM;
    int ret = 0;
    down_write(&mm->mmap_sem);
    if (!(READ_ONCE(mm->flags) & (1ul << ASPACE_OFLUX_PINNED))) {
        for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
            if (!is_cow_mapping(vma->vm_flags) || !(vma->vm_flags & VMA_WRITE))
                continue;
            ret = __oflux_pin_vma(mm, vma);
            if (ret < 0)
                break;
        }
        if (!ret)
            set_bit(ASPACE_OFLUX_PINNED, (volatile bitmap_word *)&mm->flags);
    }
    up_write(&mm->mmap_sem);
    mmput(mm);
    return ret;
}
EXPORT_SYMBOL_GPL(__oflux_disable_ondemand_mappings);

} // extern "C"
