// Writing mapped file ranges back to their files.  Dirty bits of shared
// mappings reach the page cache through write-protect faults, so MS_SYNC
// only has to write the file range back and wait; MS_ASYNC and
// MS_INVALIDATE ask for nothing more.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>

namespace {
constexpr int MS_ASYNC = 1;
constexpr int MS_INVALIDATE = 2;
constexpr int MS_SYNC = 4;
} // namespace

extern "C" long sys_msync(unsigned long start, size_t len, int flags)
{
    struct mm_struct *mm = current->mm;
    if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if ((flags & MS_ASYNC) && (flags & MS_SYNC))
        return -EINVAL;
    len = (len + ~PAGE_MASK) & PAGE_MASK;
    unsigned long end = start + len;
    if (end < start)
        return -ENOMEM;
    if (end == start)
        return 0;

    int error = -ENOMEM;
    int unmapped_error = 0;
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, start);
    for (;;) {
        // Here start < end.
        error = -ENOMEM;
        if (!vma)
            goto out_unlock;
        if (start < vma->vm_start) {
            start = vma->vm_start;
            if (start >= end)
                goto out_unlock;
            unmapped_error = -ENOMEM;
        }
        if ((flags & MS_INVALIDATE) && (vma->vm_flags & VMA_LOCKED)) {
            error = -EBUSY;
            goto out_unlock;
        }
        struct file *file = vma->vm_file;
        unsigned long area_end = vma->vm_end;
        if ((flags & MS_SYNC) && file && (vma->vm_flags & VMA_SHARED)) {
            loff_t fstart = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
            unsigned long stop = end < area_end ? end : area_end;
            loff_t fend = fstart + (loff_t)(stop - start) - 1;
            bool nonlinear = (vma->vm_flags & VMA_NONLINEAR) != 0;
            // The file outlives the area while the semaphore is away.
            get_file(file);
            up_read(&mm->mmap_sem);
            error = nonlinear ? vfs_fsync(file, 1) : vfs_fsync_range(file, fstart, fend, 1);
            fput(file);
            if (error || area_end >= end)
                goto out;
            start = area_end;
            down_read(&mm->mmap_sem);
            vma = find_vma(mm, start);
        } else {
            start = area_end;
            if (start >= end) {
                error = 0;
                goto out_unlock;
            }
            vma = vma->vm_next;
        }
    }
out_unlock:
    up_read(&mm->mmap_sem);
out:
    return error ? error : unmapped_error;
}
