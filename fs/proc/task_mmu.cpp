// The memory-map files of a process or thread directory: "maps" lists the
// memory areas one line each; "smaps", "pagemap" and "clear_refs" walk the
// page tables of those areas (walk_page_range).
//
// A listing holds the address space's mmap_sem for reading from the start
// to the stop of each read call, never across calls: the seq file's
// version remembers the start of the last area shown, so the next call
// resumes after it even if areas changed in between.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kdev_t.h>
#include <tovix/mm.h>
#include <tovix/mmu_notifier.h>
#include <tovix/kstrtox.h>
#include <tovix/pagewalk.h>
#include <tovix/printk.h>
#include <tovix/ptrace.h>
#include <tovix/rwsem.h>
#include <tovix/sched_task.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/swapops.h>
#include <tovix/uaccess.h>
#include <tovix/x86/tlbflush.h>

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

// ---- smaps: the maps line, then what the area's page tables hold.

struct mem_size_stats {
    struct vm_area_struct *vma;
    unsigned long resident;
    unsigned long shared_clean;
    unsigned long shared_dirty;
    unsigned long private_clean;
    unsigned long private_dirty;
    unsigned long referenced;
    unsigned long anonymous;
    unsigned long anonymous_thp;
    unsigned long swap;
    unsigned long nonlinear;
    u64 pss; // bytes << 12: a shared page adds its share exactly
};

constexpr unsigned long pss_shift = 12;

unsigned long pte_linear_index(struct vm_area_struct *vma, unsigned long addr)
{
    return vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
}

void smaps_pte_entry(pte_t ptent, unsigned long addr, struct mem_size_stats *mss)
{
    struct vm_area_struct *vma = mss->vma;
    struct page *page = nullptr;
    if (pte_present(ptent)) {
        page = vm_normal_page(vma, addr, ptent);
    } else if (pte_file(ptent)) {
        if (pte_to_pgoff(ptent) != pte_linear_index(vma, addr))
            mss->nonlinear += PAGE_SIZE;
    } else if (!pte_none(ptent)) {
        swp_entry_t entry = pte_to_swp_entry(ptent);
        if (!non_swap_entry(entry))
            mss->swap += PAGE_SIZE;
        else if (is_migration_entry(entry))
            page = migration_entry_to_page(entry);
    }
    if (!page)
        return;
    if (PageAnon(page))
        mss->anonymous += PAGE_SIZE;
    if (page->index != pte_linear_index(vma, addr))
        mss->nonlinear += PAGE_SIZE;
    mss->resident += PAGE_SIZE;
    if (pte_young(ptent) || PageReferenced(page))
        mss->referenced += PAGE_SIZE;
    int mapcount = page_mapcount(page);
    bool dirty = pte_dirty(ptent) || PageDirty(page);
    if (mapcount >= 2) {
        if (dirty)
            mss->shared_dirty += PAGE_SIZE;
        else
            mss->shared_clean += PAGE_SIZE;
        mss->pss += ((u64)PAGE_SIZE << pss_shift) / (unsigned)mapcount;
    } else {
        if (dirty)
            mss->private_dirty += PAGE_SIZE;
        else
            mss->private_clean += PAGE_SIZE;
        mss->pss += (u64)PAGE_SIZE << pss_shift;
    }
}

int smaps_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    auto *mss = static_cast<mem_size_stats *>(walk->private_data);
    if (pmd_large(*pmd) || pmd_bad(*pmd))
        return 0;
    spinlock_t *ptl;
    pte_t *orig = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
    pte_t *pte = orig;
    for (; addr != end; pte++, addr += PAGE_SIZE)
        smaps_pte_entry(*pte, addr, mss);
    pte_unmap_unlock(orig, ptl);
    cond_resched();
    return 0;
}

// Two letters per area flag bit, lowest first; "??" marks bits without a
// name.
void show_smap_vma_flags(struct seq_file *m, struct vm_area_struct *vma)
{
    static const char mnemonics[32][2] = {
        {'r', 'd'}, {'w', 'r'}, {'e', 'x'}, {'s', 'h'}, {'m', 'r'}, {'m', 'w'}, {'m', 'e'}, {'m', 's'},
        {'g', 'd'}, {'?', '?'}, {'p', 'f'}, {'d', 'w'}, {'?', '?'}, {'l', 'o'}, {'i', 'o'}, {'s', 'r'},
        {'r', 'r'}, {'d', 'c'}, {'d', 'e'}, {'?', '?'}, {'a', 'c'}, {'n', 'r'}, {'h', 't'}, {'n', 'l'},
        {'a', 'r'}, {'?', '?'}, {'d', 'd'}, {'?', '?'}, {'m', 'm'}, {'h', 'g'}, {'n', 'h'}, {'m', 'g'},
    };
    seq_puts(m, "VmFlags: ");
    for (unsigned i = 0; i < 32; i++)
        if (vma->vm_flags & (1ul << i))
            seq_printf(m, "%c%c ", mnemonics[i][0], mnemonics[i][1]);
    seq_putc(m, '\n');
}

// The page size of an area: a huge-page area maps 2 MiB pages.
unsigned long area_page_size(struct vm_area_struct *vma)
{
    return (vma->vm_flags & VMA_HUGE_POOL) ? PMD_SIZE : PAGE_SIZE;
}

int show_smap(struct seq_file *m, void *v, int is_pid)
{
    auto *priv = static_cast<proc_maps_private *>(m->private_data);
    auto *vma = static_cast<struct vm_area_struct *>(v);
    mem_size_stats mss = {};
    mss.vma = vma;
    if (vma->vm_mm && !(vma->vm_flags & VMA_HUGE_POOL)) {
        struct mm_walk walk = {};
        walk.pmd_entry = smaps_pte_range;
        walk.mm = vma->vm_mm;
        walk.private_data = &mss;
        walk_page_range(vma->vm_start, vma->vm_end, &walk);
    }
    show_map_vma(m, vma, is_pid);
    unsigned long pss_kb = (unsigned long)(mss.pss >> (10 + pss_shift));
    seq_printf(m,
               "Size:           %8lu kB\n"
               "Rss:            %8lu kB\n"
               "Pss:            %8lu kB\n"
               "Shared_Clean:   %8lu kB\n"
               "Shared_Dirty:   %8lu kB\n"
               "Private_Clean:  %8lu kB\n"
               "Private_Dirty:  %8lu kB\n"
               "Referenced:     %8lu kB\n"
               "Anonymous:      %8lu kB\n"
               "AnonHugePages:  %8lu kB\n"
               "Swap:           %8lu kB\n"
               "KernelPageSize: %8lu kB\n"
               "MMUPageSize:    %8lu kB\n"
               "Locked:         %8lu kB\n",
               (vma->vm_end - vma->vm_start) >> 10, mss.resident >> 10, pss_kb, mss.shared_clean >> 10,
               mss.shared_dirty >> 10, mss.private_clean >> 10, mss.private_dirty >> 10, mss.referenced >> 10,
               mss.anonymous >> 10, mss.anonymous_thp >> 10, mss.swap >> 10, area_page_size(vma) >> 10,
               area_page_size(vma) >> 10, (vma->vm_flags & VMA_LOCKED) ? pss_kb : 0ul);
    if (vma->vm_flags & VMA_NONLINEAR)
        seq_printf(m, "Nonlinear:      %8lu kB\n", mss.nonlinear >> 10);
    show_smap_vma_flags(m, vma);
    if (!seq_has_overflowed(m))
        m->version = vma != priv->tail_vma ? vma->vm_start : 0;
    return 0;
}

int show_pid_smap(struct seq_file *m, void *v) { return show_smap(m, v, 1); }
int show_tid_smap(struct seq_file *m, void *v) { return show_smap(m, v, 0); }

const struct seq_operations proc_pid_smaps_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = show_pid_smap,
};
const struct seq_operations proc_tid_smaps_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = show_tid_smap,
};

int pid_smaps_open(struct inode *inode, struct file *file) { return do_maps_open(inode, file, &proc_pid_smaps_op); }
int tid_smaps_open(struct inode *inode, struct file *file) { return do_maps_open(inode, file, &proc_tid_smaps_op); }

// ---- pagemap: one 64-bit entry per virtual page.

constexpr unsigned PM_ENTRY_BYTES = 8;
constexpr unsigned PM_BUFFER_ENTRIES = PAGE_SIZE / PM_ENTRY_BYTES;
constexpr u64 PM_PFRAME_MASK = (1ull << 55) - 1;
constexpr unsigned PM_STATUS_SHIFT = 55;
constexpr u64 PM_FILE = 1ull << 61;
constexpr u64 PM_SWAP = 1ull << 62;
constexpr u64 PM_PRESENT = 1ull << 63;

// Set by the first clear_refs write of 4 and never cleared: from then on
// bits 55-60 carry status bits (none of which this system sets) instead
// of the page shift.
bool soft_dirty_cleared;

struct pagemapread {
    unsigned pos, len;
    u64 *buffer;
    bool v2;
};

u64 pm_status_bits(const pagemapread *pm) { return pm->v2 ? 0 : (u64)PAGE_SHIFT << PM_STATUS_SHIFT; }
u64 pm_not_present(const pagemapread *pm) { return pm_status_bits(pm); }

// A full buffer ends the walk early: the caller copies it and goes on.
int add_to_pagemap(u64 entry, pagemapread *pm)
{
    pm->buffer[pm->pos++] = entry;
    return pm->pos >= pm->len ? PM_BUFFER_ENTRIES : 0;
}

int pagemap_pte_hole(unsigned long start, unsigned long end, struct mm_walk *walk)
{
    auto *pm = static_cast<pagemapread *>(walk->private_data);
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        int err = add_to_pagemap(pm_not_present(pm), pm);
        if (err)
            return err;
    }
    return 0;
}

u64 pte_to_pagemap_entry(const pagemapread *pm, struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
    if (pte_present(pte)) {
        u64 e = ((u64)pte_pfn(pte) & PM_PFRAME_MASK) | pm_status_bits(pm) | PM_PRESENT;
        struct page *page = vm_normal_page(vma, addr, pte);
        if (page && !PageAnon(page))
            e |= PM_FILE;
        return e;
    }
    if (pte_none(pte) || pte_file(pte))
        return pm_not_present(pm);
    swp_entry_t entry = pte_to_swp_entry(pte);
    u64 e = (((u64)swp_type(entry) | ((u64)swp_offset(entry) << 5)) & PM_PFRAME_MASK) | pm_status_bits(pm) |
            PM_SWAP;
    if (is_migration_entry(entry) && !PageAnon(migration_entry_to_page(entry)))
        e |= PM_FILE;
    return e;
}

int pagemap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    auto *pm = static_cast<pagemapread *>(walk->private_data);
    struct vm_area_struct *vma = find_vma(walk->mm, addr);
    int err = 0;
    if (pmd_large(*pmd) || pmd_bad(*pmd))
        return pagemap_pte_hole(addr, end, walk);
    for (; addr != end; addr += PAGE_SIZE) {
        u64 e = pm_not_present(pm);
        // Pages between areas, or before an area starts, are absent.
        if (vma && addr >= vma->vm_end)
            vma = find_vma(walk->mm, addr);
        if (vma && addr >= vma->vm_start && !(vma->vm_flags & VMA_HUGE_POOL)) {
            pte_t *pte = pte_offset_map(pmd, addr);
            e = pte_to_pagemap_entry(pm, vma, addr, *pte);
            pte_unmap(pte);
        }
        err = add_to_pagemap(e, pm);
        if (err)
            return err;
    }
    cond_resched();
    return err;
}

// A huge page: the frame of each small page inside it.
int pagemap_hugetlb_range(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long end,
                          struct mm_walk *walk)
{
    auto *pm = static_cast<pagemapread *>(walk->private_data);
    auto *pmd = reinterpret_cast<pmd_t *>(pte);
    pmd_t v = *pmd;
    for (; addr != end; addr += PAGE_SIZE) {
        u64 e = pm_not_present(pm);
        if (pmd_present(v)) {
            unsigned long offset = (addr & ~hmask) >> PAGE_SHIFT;
            e = ((u64)(pmd_pfn(v) + offset) & PM_PFRAME_MASK) | pm_status_bits(pm) | PM_PRESENT;
        }
        int err = add_to_pagemap(e, pm);
        if (err)
            return err;
    }
    return 0;
}

ssize_t pagemap_read(struct file *file, char *ubuf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    ssize_t ret = -EINVAL;
    if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES)) {
        put_task_struct(task);
        return ret;
    }
    if (!count) {
        put_task_struct(task);
        return 0;
    }
    pagemapread pm = {};
    // One look at the format per read call.
    pm.v2 = __atomic_load_n(&soft_dirty_cleared, __ATOMIC_RELAXED);
    pm.len = PM_BUFFER_ENTRIES;
    pm.buffer = static_cast<u64 *>(kmalloc(pm.len * PM_ENTRY_BYTES, GFP_KERNEL_CTX));
    ret = -ENOMEM;
    if (!pm.buffer) {
        put_task_struct(task);
        return ret;
    }
    struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ);
    ret = mm && IS_ERR(mm) ? PTR_ERR(mm) : 0;
    if (!mm || IS_ERR(mm))
        goto out_free;

    {
        struct mm_walk walk = {};
        walk.pmd_entry = pagemap_pte_range;
        walk.pte_hole = pagemap_pte_hole;
        walk.hugetlb_entry = pagemap_hugetlb_range;
        walk.mm = mm;
        walk.private_data = &pm;

        unsigned long svpfn = (unsigned long)(*ppos / PM_ENTRY_BYTES);
        unsigned long start_vaddr = svpfn << PAGE_SHIFT;
        const unsigned long end_vaddr = TASK_SIZE;
        // Past the user address space (or an offset that wraps): nothing.
        if (svpfn > TASK_SIZE >> PAGE_SHIFT)
            start_vaddr = end_vaddr;
        ret = 0;
        while (count && start_vaddr < end_vaddr) {
            pm.pos = 0;
            unsigned long end = (start_vaddr + PMD_SIZE) & PMD_MASK;
            if (end < start_vaddr || end > end_vaddr)
                end = end_vaddr;
            down_read(&mm->mmap_sem);
            int err = walk_page_range(start_vaddr, end, &walk);
            up_read(&mm->mmap_sem);
            start_vaddr = end;
            size_t len = pm.pos * PM_ENTRY_BYTES < count ? pm.pos * PM_ENTRY_BYTES : count;
            if (_copy_to_user(ubuf, pm.buffer, len)) {
                ret = -EFAULT;
                break;
            }
            ret += (ssize_t)len;
            ubuf += len;
            count -= len;
            // A walk cut short by a full buffer resumes after what it gave.
            if (err == (int)PM_BUFFER_ENTRIES)
                start_vaddr = (unsigned long)((*ppos + ret) / PM_ENTRY_BYTES) << PAGE_SHIFT;
        }
        *ppos += ret > 0 ? ret : 0;
    }
    mmput(mm);
out_free:
    kfree(pm.buffer);
    put_task_struct(task);
    return ret;
}

int pagemap_open(struct inode *, struct file *)
{
    static bool warned;
    if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
        pr_warn("Bits 55-60 of /proc/PID/pagemap entries are about to stop being page-shift some time soon. "
                "See the tovix/Documentation/vm/pagemap.txt for details.\n");
    return 0;
}

// ---- clear_refs: the accessed state of pages starts over.

enum clear_refs_types {
    CLEAR_REFS_ALL = 1,
    CLEAR_REFS_ANON,
    CLEAR_REFS_MAPPED,
    CLEAR_REFS_SOFT_DIRTY,
    CLEAR_REFS_LAST,
};

struct clear_refs_private {
    struct vm_area_struct *vma;
    enum clear_refs_types type;
};

int clear_refs_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    auto *cp = static_cast<clear_refs_private *>(walk->private_data);
    struct vm_area_struct *vma = cp->vma;
    if (pmd_large(*pmd) || pmd_bad(*pmd))
        return 0;
    // No soft-dirty tracking here: type 4 changes no entry.
    if (cp->type == CLEAR_REFS_SOFT_DIRTY)
        return 0;
    spinlock_t *ptl;
    pte_t *orig = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    pte_t *pte = orig;
    for (; addr != end; pte++, addr += PAGE_SIZE) {
        pte_t ptent = *pte;
        if (!pte_present(ptent))
            continue;
        struct page *page = vm_normal_page(vma, addr, ptent);
        if (!page)
            continue;
        ptep_test_and_clear_young(vma, addr, pte);
        ClearPageReferenced(page);
    }
    pte_unmap_unlock(orig, ptl);
    cond_resched();
    return 0;
}

ssize_t clear_refs_write(struct file *file, const char *ubuf, size_t count, loff_t *)
{
    char buffer[13] = {};
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (_copy_from_user(buffer, ubuf, count))
        return -EFAULT;
    int itype;
    int rv = kstrtoint(strim(buffer), 10, &itype);
    if (rv < 0)
        return rv;
    auto type = static_cast<clear_refs_types>(itype);
    if (type < CLEAR_REFS_ALL || type >= CLEAR_REFS_LAST)
        return -EINVAL;
    if (type == CLEAR_REFS_SOFT_DIRTY) {
        static bool warned;
        __atomic_store_n(&soft_dirty_cleared, true, __ATOMIC_RELAXED);
        if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
            pr_warn("The pagemap bits 55-60 has changed their meaning! "
                    "See the tovix/Documentation/vm/pagemap.txt for details.\n");
    }
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    struct mm_struct *mm = get_task_mm(task);
    if (mm) {
        clear_refs_private cp = {nullptr, type};
        struct mm_walk walk = {};
        walk.pmd_entry = clear_refs_pte_range;
        walk.mm = mm;
        walk.private_data = &cp;
        down_read(&mm->mmap_sem);
        if (type == CLEAR_REFS_SOFT_DIRTY)
            mmu_notifier_invalidate_range_start(mm, 0, ~0ul);
        for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
            cp.vma = vma;
            if (vma->vm_flags & VMA_HUGE_POOL)
                continue;
            // Anonymous only, or file-mapped only.
            if (type == CLEAR_REFS_ANON && vma->vm_file)
                continue;
            if (type == CLEAR_REFS_MAPPED && !vma->vm_file)
                continue;
            walk_page_range(vma->vm_start, vma->vm_end, &walk);
        }
        if (type == CLEAR_REFS_SOFT_DIRTY)
            mmu_notifier_invalidate_range_end(mm, 0, ~0ul);
        flush_tlb_mm_range(mm, 0, TASK_SIZE, 0);
        up_read(&mm->mmap_sem);
        mmput(mm);
    }
    put_task_struct(task);
    return (ssize_t)count;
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
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pid_smaps_open,
    .release = seq_release_private,
};

const struct file_operations proc_tid_smaps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tid_smaps_open,
    .release = seq_release_private,
};

const struct file_operations proc_pagemap_operations = {
    .llseek = mem_lseek,
    .read = pagemap_read,
    .open = pagemap_open,
};

const struct file_operations proc_clear_refs_operations = {
    .llseek = noop_llseek,
    .write = clear_refs_write,
};

} // extern "C"
