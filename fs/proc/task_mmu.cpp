// The memory-map files of a process or thread directory: "maps" lists the
// memory areas one line each; "smaps", "pagemap" and "clear_refs" walk the
// page tables of those areas.
//
// A listing holds the address space's mmap_sem for reading from the start
// to the stop of each read call, never across calls: the seq file's
// version remembers the start of the last area shown, so the next call
// resumes after it even if areas changed in between.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kdev_t.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/ptrace.h>
#include <tovix/rwsem.h>
#include <tovix/sched_task.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>

#include "internal.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct proc_maps_private {
    struct pid *pid;
    struct task_struct *task;      // pinned during one read call
    struct vm_area_struct *tail_vma; // an area shown after the list: there is no gate area here
};

constexpr unsigned long listing_done = ~0ul;

// Ends a pass: the lock and the address space go, if the pass held them.
void vma_stop(struct proc_maps_private *priv, struct vm_area_struct *vma)
{
    if (vma && vma != priv->tail_vma) {
        struct mm_struct *mm = vma->vm_mm;
        up_read(&mm->mmap_sem);
        mmput(mm);
    }
}

void *m_start(struct seq_file *m, loff_t *pos)
{
    auto *priv = static_cast<proc_maps_private *>(m->private_data);
    unsigned long last_addr = static_cast<unsigned long>(m->version);
    loff_t l = *pos;

    if (last_addr == listing_done)
        return nullptr;
    priv->task = get_pid_task(priv->pid, PIDTYPE_PID);
    if (!priv->task)
        return ERR_PTR(-ESRCH);
    struct mm_struct *mm = mm_access(priv->task, PTRACE_MODE_READ);
    if (!mm || IS_ERR(mm))
        return mm;
    down_read(&mm->mmap_sem);
    priv->tail_vma = nullptr;

    struct vm_area_struct *vma = nullptr;
    if (last_addr) {
        vma = find_vma(mm, last_addr);
        if (vma) {
            vma = vma->vm_next;
            if (vma)
                return vma;
            goto done;
        }
    }
    if (l < mm->map_count) {
        vma = mm->mmap;
        while (l-- && vma)
            vma = vma->vm_next;
        if (vma)
            return vma;
    }
done:
    m->version = listing_done;
    up_read(&mm->mmap_sem);
    mmput(mm);
    return nullptr;
}

void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
    auto *priv = static_cast<proc_maps_private *>(m->private_data);
    auto *vma = static_cast<struct vm_area_struct *>(v);
    (*pos)++;
    struct vm_area_struct *next = vma->vm_next;
    if (next)
        return next;
    m->version = listing_done;
    vma_stop(priv, vma);
    return nullptr;
}

void m_stop(struct seq_file *m, void *v)
{
    auto *priv = static_cast<proc_maps_private *>(m->private_data);
    auto *vma = static_cast<struct vm_area_struct *>(v);
    if (!IS_ERR_OR_NULL(vma))
        vma_stop(priv, vma);
    if (priv->task) {
        put_task_struct(priv->task);
        priv->task = nullptr;
    }
}

int do_maps_open(struct inode *inode, struct file *file, const struct seq_operations *ops)
{
    auto *priv = static_cast<proc_maps_private *>(__seq_open_private(file, ops, sizeof(proc_maps_private)));
    if (!priv)
        return -ENOMEM;
    priv->pid = proc_pid(inode);
    return 0;
}

// The lowest page of a grows-down area is its guard unless a grows-down
// area continues right below it; the guard is not shown.
bool hides_guard_page(struct vm_area_struct *vma)
{
    if (!(vma->vm_flags & VMA_GROWS_DOWN))
        return false;
    struct vm_area_struct *prev = vma->vm_prev;
    return !(prev && (prev->vm_flags & VMA_GROWS_DOWN) && prev->vm_end == vma->vm_start);
}

void show_map_vma(struct seq_file *m, struct vm_area_struct *vma, int is_pid)
{
    struct mm_struct *mm = vma->vm_mm;
    struct file *file = vma_pr_or_file(vma);
    unsigned long flags = vma->vm_flags;
    unsigned long long pgoff = 0;
    unsigned long ino = 0;
    dev_t dev = 0;
    if (file) {
        struct inode *inode = file_inode(file);
        dev = inode->i_sb->s_dev;
        ino = inode->i_ino;
        pgoff = static_cast<unsigned long long>(vma->vm_pgoff) << PAGE_SHIFT;
    }
    unsigned long start = vma->vm_start;
    if (hides_guard_page(vma))
        start += PAGE_SIZE;
    unsigned long end = vma->vm_end;

    // The name, if any, starts in column 49 on this 32-bit system.
    seq_setwidth(m, 25 + sizeof(void *) * 6 - 1);
    seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", start, end, flags & VMA_READ ? 'r' : '-',
               flags & VMA_WRITE ? 'w' : '-', flags & VMA_EXEC ? 'x' : '-', flags & VMA_MAY_SHARE ? 's' : 'p',
               pgoff, MAJOR(dev), MINOR(dev), ino);

    if (file) {
        seq_pad(m, ' ');
        seq_path(m, &file->f_path, "\n");
        seq_putc(m, '\n');
        return;
    }
    const char *name = vma->vm_ops && vma->vm_ops->name ? vma->vm_ops->name(vma) : nullptr;
    if (!name) {
        if (!mm) {
            name = "[vdso]";
        } else if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk) {
            name = "[heap]";
        } else {
            auto *priv = static_cast<proc_maps_private *>(m->private_data);
            struct task_struct *task = priv->task;
            int tid = vm_is_stack(task, vma, is_pid);
            if (tid != 0) {
                // The process form names the main stack [stack] and a
                // thread's stack [stack:TID]; the thread form only looks
                // at its own thread.
                if (!is_pid || (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)) {
                    name = "[stack]";
                } else {
                    seq_pad(m, ' ');
                    seq_printf(m, "[stack:%d]", tid);
                }
            }
        }
    }
    if (name) {
        seq_pad(m, ' ');
        seq_puts(m, name);
    }
    seq_putc(m, '\n');
}

int show_map(struct seq_file *m, void *v, int is_pid)
{
    auto *vma = static_cast<struct vm_area_struct *>(v);
    auto *priv = static_cast<proc_maps_private *>(m->private_data);
    show_map_vma(m, vma, is_pid);
    // A line that fitted is done: the next read call resumes after it.
    if (!seq_has_overflowed(m))
        m->version = vma != priv->tail_vma ? vma->vm_start : 0;
    return 0;
}

int show_pid_map(struct seq_file *m, void *v) { return show_map(m, v, 1); }
int show_tid_map(struct seq_file *m, void *v) { return show_map(m, v, 0); }

const struct seq_operations proc_pid_maps_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = show_pid_map,
};
const struct seq_operations proc_tid_maps_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = show_tid_map,
};

int pid_maps_open(struct inode *inode, struct file *file) { return do_maps_open(inode, file, &proc_pid_maps_op); }
int tid_maps_open(struct inode *inode, struct file *file) { return do_maps_open(inode, file, &proc_tid_maps_op); }

// ---- smaps, pagemap, clear_refs: each needs the page-table walker
// (walk_page_range), which is not built.  Their files exist and open; a
// read or a write answers -ENOSYS.

ssize_t smaps_read(struct file *, char *, size_t, loff_t *)
{
    NOT_BUILT("walk_page_range (/proc/PID/smaps)");
    return -ENOSYS;
}

ssize_t pagemap_read(struct file *, char *, size_t, loff_t *)
{
    NOT_BUILT("walk_page_range (/proc/PID/pagemap)");
    return -ENOSYS;
}

ssize_t clear_refs_write(struct file *, const char *, size_t, loff_t *)
{
    NOT_BUILT("walk_page_range (/proc/PID/clear_refs)");
    return -ENOSYS;
}

} // namespace

extern "C" {

const struct file_operations proc_pid_maps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pid_maps_open,
    .release = seq_release_private,
};

const struct file_operations proc_tid_maps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tid_maps_open,
    .release = seq_release_private,
};

const struct file_operations proc_pid_smaps_operations = {
    .llseek = noop_llseek,
    .read = smaps_read,
};

const struct file_operations proc_tid_smaps_operations = {
    .llseek = noop_llseek,
    .read = smaps_read,
};

const struct file_operations proc_pagemap_operations = {
    .llseek = mem_lseek,
    .read = pagemap_read,
};

const struct file_operations proc_clear_refs_operations = {
    .llseek = noop_llseek,
    .write = clear_refs_write,
};

} // extern "C"
