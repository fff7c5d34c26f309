// Small services on top of kmalloc: copies of user memory, resizing,
// clearing before freeing, and freeing memory of either allocator.  The
// string and buffer copies of kernel memory (kstrdup, kmemdup) are in
// lib/string.cpp.  Also the mapping entry point the mmap-like calls share,
// and the small questions about areas and pages that /proc and the commit
// charge ask.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/ptrace.h>

namespace {

// The object itself when its usable size covers new_size, else a new one
// holding the old contents (the old one left alone).
void *do_krealloc(const void *p, size_t new_size, gfp_t flags)
{
    size_t ks = p ? ksize(p) : 0;
    if (ks >= new_size)
        return (void *)p;
    void *ret = kmalloc(new_size, flags);
    if (ret && p)
        memcpy(ret, p, ks);
    return ret;
}

} // namespace

extern "C" {

// The length comes from user space: a request beyond the largest class is
// the caller's to refuse (-ENOMEM), not a kernel fault to report.
void *memdup_user(const void *src, size_t len)
{
    void *p = kmalloc(len, GFP_KERNEL_CTX | GFP_QUIET);
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (_copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}

char *strndup_user(const char *s, long n)
{
    long length = strnlen_user(s, n);
    if (!length)
        return (char *)ERR_PTR(-EFAULT);
    if (length > n)
        return (char *)ERR_PTR(-EINVAL);
    auto *p = (char *)memdup_user(s, length);
    if (IS_ERR(p))
        return p;
    p[length - 1] = '\0';
    return p;
}

void *__krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (unlikely(!new_size))
        return ZERO_SIZE_PTR;
    return do_krealloc(p, new_size, flags);
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (unlikely(!new_size)) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    void *ret = do_krealloc(p, new_size, flags);
    if (ret && p != ret)
        kfree(p);
    return ret;
}

void kzfree(const void *p)
{
    if (unlikely(ZERO_OR_NULL_PTR(p)))
        return;
    memset((void *)p, 0, ksize(p));
    kfree(p);
}

void kvfree(const void *addr)
{
    if (is_vmalloc_addr(addr))
        vfree(addr);
    else
        kfree(addr);
}

// ---- Mappings

void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                     struct rb_node *rb_parent)
{
    struct vm_area_struct *next;
    vma->vm_prev = prev;
    if (prev) {
        next = prev->vm_next;
        prev->vm_next = vma;
    } else {
        mm->mmap = vma;
        next = rb_parent ? rb_entry(rb_parent, struct vm_area_struct, vm_rb) : nullptr;
    }
    vma->vm_next = next;
    if (next)
        next->vm_prev = vma;
}

unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff)
{
    struct mm_struct *mm = current->mm;
    unsigned long populate = 0;
    long ret = security_mmap_file(file, prot, flag);
    if (ret)
        return (unsigned long)ret;
    down_write(&mm->mmap_sem);
    unsigned long r = do_mmap_pgoff(file, addr, len, prot, flag, pgoff, &populate);
    up_write(&mm->mmap_sem);
    if (populate)
        mm_populate(r, populate);
    return r;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flag, unsigned long offset)
{
    if (unlikely(offset + PAGE_ALIGN(len) < offset))
        return (unsigned long)-EINVAL;
    if (unlikely(offset & ~PAGE_MASK))
        return (unsigned long)-EINVAL;
    return vm_mmap_pgoff(file, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

// ---- Questions about areas and tasks

} // extern "C"

namespace {

// The user stack pointer saved at the top of the task's kernel stack.
unsigned long user_stack_pointer(struct task_struct *t)
{
    return (reinterpret_cast<const pt_regs *>(t->thread.sp0) - 1)->sp;
}

bool in_stack(struct task_struct *t, struct vm_area_struct *vma)
{
    unsigned long sp = user_stack_pointer(t);
    return sp >= vma->vm_start && sp <= vma->vm_end;
}

} // namespace

extern "C" {

int vm_is_stack(struct task_struct *task, struct vm_area_struct *vma, int in_group)
{
    if (in_stack(task, vma))
        return task->pid;
    if (in_group) {
        rcu_read_lock();
        struct task_struct *t;
        for_each_thread(task->signal, t) {
            if (in_stack(t, vma)) {
                int pid = t->pid;
                rcu_read_unlock();
                return pid;
            }
        }
        rcu_read_unlock();
    }
    return 0;
}

int get_cmdline(struct task_struct *task, char *buffer, int buflen)
{
    struct mm_struct *mm = get_task_mm(task);
    if (!mm)
        return 0;
    int res = 0;
    if (mm->arg_end) {
        unsigned long len = mm->arg_end - mm->arg_start;
        if (len > (unsigned long)buflen)
            len = (unsigned long)buflen;
        res = access_process_vm(task, mm->arg_start, buffer, (int)len, 0);
        // A process that rewrote its arguments may have run them into its
        // environment: the text then ends at the first terminator.
        if (res > 0 && buffer[res - 1] != '\0' && len < (unsigned long)buflen) {
            int found = (int)strnlen(buffer, (size_t)res);
            if (found < res) {
                res = found;
            } else {
                len = mm->env_end - mm->env_start;
                if (len > (unsigned long)(buflen - res))
                    len = (unsigned long)(buflen - res);
                res += access_process_vm(task, mm->env_start, buffer + res, (int)len, 0);
                res = (int)strnlen(buffer, (size_t)res);
            }
        }
    }
    mmput(mm);
    return res;
}

struct address_space *page_mapping(struct page *page)
{
    // A slab page's mapping word is the slab's own.
    if (unlikely(PageSlab(page)))
        return nullptr;
    // A swap-cache page belongs to the swap cache of its entry's type.
    if (unlikely(PageSwapCache(page)))
        return swap_address_space(swp_entry_t{page_private(page)});
    auto mapping = (unsigned long)page->mapping;
    if (mapping & PAGE_MAPPING_FLAGS)
        return nullptr;
    return page->mapping;
}

// Pages that may be committed in the strict overcommit mode.
unsigned long vm_commit_limit(void)
{
    unsigned long allowed;
    if (sysctl_overcommit_kbytes)
        allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
    else
        // No huge-page pool exists to subtract.
        allowed = totalram_pages * (unsigned long)sysctl_overcommit_ratio / 100;
    allowed += (unsigned long)total_swap_pages;
    return allowed;
}

} // extern "C"
