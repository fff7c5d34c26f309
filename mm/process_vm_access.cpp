// Copies between the caller's buffers and another process's memory
// (process_vm_readv / process_vm_writev).  The remote pages are pinned
// with get_user_pages under the target's mmap_sem, a bounded batch at a
// time, and copied through the local iterator outside that lock; a fault
// on the local side ends the copy with what was done so far.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/pid.h>
#include <tovix/ptrace.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/uio.h>
#include <uapi/tovix/uio.h>

namespace {

// Local vectors up to this many segments stay on the stack.
constexpr unsigned long UIO_FASTIOV = 8;
// rw_copy_check_uvector's "lengths only" mode: the remote vector is
// never touched from here.
constexpr int CHECK_IOVEC_ONLY = -1;
// Page pointers on the stack; above that a kernel allocation of at most
// this many bytes, which also bounds the pages pinned at a time.
constexpr unsigned long PVM_MAX_PP_ARRAY_COUNT = 16;
constexpr unsigned long PVM_MAX_KMALLOC_BYTES = 2 * PAGE_SIZE;

long process_vm_rw_pages(struct page **pages, unsigned long offset, size_t len, struct iov_iter *iter,
                         int vm_write)
{
    while (len && iov_iter_count(iter)) {
        struct page *page = *pages++;
        size_t copy = PAGE_SIZE - offset;
        if (copy > len)
            copy = len;
        size_t copied;
        if (vm_write) {
            copied = copy_page_from_iter(page, offset, copy, iter);
            lock_page(page);
            set_page_dirty(page);
            unlock_page(page);
        } else {
            copied = copy_page_to_iter(page, offset, copy, iter);
        }
        len -= copied;
        if (copied < copy && iov_iter_count(iter))
            return -EFAULT;
        offset = 0;
    }
    return 0;
}

long process_vm_rw_single_vec(unsigned long addr, unsigned long len, struct iov_iter *iter,
                              struct page **process_pages, struct mm_struct *mm, struct task_struct *task,
                              int vm_write)
{
    unsigned long pa = addr & PAGE_MASK;
    unsigned long start_offset = addr - pa;
    unsigned long max_pages_per_loop = PVM_MAX_KMALLOC_BYTES / sizeof(struct page *);
    long rc = 0;
    if (len == 0)
        return 0;
    unsigned long nr_pages = (addr + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1;
    while (!rc && nr_pages && iov_iter_count(iter)) {
        long pages = (long)(nr_pages < max_pages_per_loop ? nr_pages : max_pages_per_loop);
        down_read(&mm->mmap_sem);
        pages = get_user_pages(task, mm, pa, (unsigned long)pages, vm_write, 0, process_pages, nullptr);
        up_read(&mm->mmap_sem);
        if (pages <= 0)
            return -EFAULT;
        size_t bytes = (size_t)pages * PAGE_SIZE - start_offset;
        if (bytes > len)
            bytes = len;
        rc = process_vm_rw_pages(process_pages, start_offset, bytes, iter, vm_write);
        len -= bytes;
        start_offset = 0;
        nr_pages -= (unsigned long)pages;
        pa += (unsigned long)pages * PAGE_SIZE;
        while (pages)
            put_page(process_pages[--pages]);
    }
    return rc;
}

long process_vm_rw_core(int pid, struct iov_iter *iter, const struct iovec *rvec, unsigned long riovcnt,
                        int vm_write)
{
    struct page *pp_stack[PVM_MAX_PP_ARRAY_COUNT];
    struct page **process_pages = pp_stack;
    size_t total_len = iov_iter_count(iter);
    unsigned long nr_pages = 0;
    long rc = 0;

    // The largest remote span sizes the page array; empty entries count
    // for nothing.
    for (unsigned long i = 0; i < riovcnt; i++) {
        if (rvec[i].iov_len > 0) {
            unsigned long base = (unsigned long)rvec[i].iov_base;
            unsigned long span = (base + rvec[i].iov_len) / PAGE_SIZE - base / PAGE_SIZE + 1;
            if (span > nr_pages)
                nr_pages = span;
        }
    }
    if (nr_pages == 0)
        return 0;
    if (nr_pages > PVM_MAX_PP_ARRAY_COUNT) {
        size_t bytes = sizeof(struct page *) * nr_pages;
        if (bytes > PVM_MAX_KMALLOC_BYTES)
            bytes = PVM_MAX_KMALLOC_BYTES;
        process_pages = (struct page **)kmalloc(bytes, GFP_KERNEL_CTX);
        if (!process_pages)
            return -ENOMEM;
    }

    rcu_read_lock();
    struct task_struct *task = find_task_by_vpid(pid);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (!task) {
        rc = -ESRCH;
        goto free_proc_pages;
    }
    {
        struct mm_struct *mm = mm_access(task, PTRACE_MODE_ATTACH);
        if (!mm || IS_ERR(mm)) {
            rc = IS_ERR(mm) ? PTR_ERR(mm) : -ESRCH;
            // The ptrace check's refusal is a permission error here.
            if (rc == -EACCES)
                rc = -EPERM;
            goto put_task;
        }
        for (unsigned long i = 0; i < riovcnt && iov_iter_count(iter) && !rc; i++)
            rc = process_vm_rw_single_vec((unsigned long)rvec[i].iov_base, rvec[i].iov_len, iter,
                                          process_pages, mm, task, vm_write);
        // Bytes copied win over a later error.
        total_len -= iov_iter_count(iter);
        if (total_len)
            rc = (long)total_len;
        mmput(mm);
    }
put_task:
    put_task_struct(task);
free_proc_pages:
    if (process_pages != pp_stack)
        kfree(process_pages);
    return rc;
}

} // namespace

extern "C" {

long process_vm_rw(int pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                   unsigned long riovcnt, unsigned long flags, int vm_write)
{
    struct iovec iovstack_l[UIO_FASTIOV];
    struct iovec iovstack_r[UIO_FASTIOV];
    struct iovec *iov_l = iovstack_l;
    struct iovec *iov_r = iovstack_r;
    struct iov_iter iter;
    long rc;

    if (flags != 0)
        return -EINVAL;
    rc = rw_copy_check_uvector(vm_write ? WRITE : READ, lvec, liovcnt, UIO_FASTIOV, iovstack_l, &iov_l);
    if (rc <= 0)
        goto free_iovecs;
    iov_iter_init(&iter, vm_write ? WRITE : READ, iov_l, liovcnt, (size_t)rc);
    rc = rw_copy_check_uvector(CHECK_IOVEC_ONLY, rvec, riovcnt, UIO_FASTIOV, iovstack_r, &iov_r);
    if (rc <= 0)
        goto free_iovecs;
    rc = process_vm_rw_core(pid, &iter, iov_r, riovcnt, vm_write);
free_iovecs:
    if (iov_r != iovstack_r)
        kfree(iov_r);
    if (iov_l != iovstack_l)
        kfree(iov_l);
    return rc;
}

long sys_process_vm_readv(int pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                          unsigned long riovcnt, unsigned long flags)
{
    return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 0);
}

long sys_process_vm_writev(int pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                           unsigned long riovcnt, unsigned long flags)
{
    return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 1);
}

} // extern "C"
