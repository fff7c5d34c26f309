// Memory failure handling and soft offlining.
//
// The poison bit is set and tested atomically outside the page lock and
// checked again under it, which is how a failure and an unpoison race
// safely.  Collecting the processes to signal holds the task list's read
// lock inside the anon_vma or i_mmap lock.  The per-CPU queue takes its
// lock with interrupts disabled, so a failure can be queued from any
// context.
#include <tovix/bug.h>
#include <tovix/compaction.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/hugetlb.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/ksm.h>
#include <tovix/memory-failure.h>
#include <tovix/migrate.h>
#include <tovix/mm.h>
#include <tovix/vmscan.h>
#include <tovix/not_built.h>
#include <tovix/page-isolation.h>
#include <tovix/pagemap.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/swap.h>
#include <tovix/sysctl.h>
#include <tovix/workqueue.h>

#include "internal.h"

extern "C" {
atomic_long_t num_poisoned_pages;
int sysctl_memory_failure_early_kill;
int sysctl_memory_failure_recovery = 1;
u32 hwpoison_filter_enable;
u32 hwpoison_filter_dev_major = ~0U;
u32 hwpoison_filter_dev_minor = ~0U;
u64 hwpoison_filter_flags_mask;
u64 hwpoison_filter_flags_value;
u64 hwpoison_filter_memcg;
}

namespace {

// Task flags a process sets to choose its own machine-check policy, and
// to ask for early signals.
constexpr unsigned int TSK_MCE_PROCESS = 0x00000080;
constexpr unsigned int TSK_MCE_EARLY = 0x08000000;

constexpr int SIGBUS_CODE_ACTION_REQUIRED = 4;
constexpr int SIGBUS_CODE_ACTION_OPTIONAL = 5;

const char *const action_name[] = {"Ignored", "Failed", "Delayed", "Recovered"};

inline void num_poisoned_add(long nr) { atomic_long_add(nr, &num_poisoned_pages); }
inline void num_poisoned_sub(long nr) { atomic_long_sub(nr, &num_poisoned_pages); }

inline bool page_has_private(const struct page *page) { return PagePrivate(page) || PagePrivate2(page); }

inline bool page_is_huge(struct page *page) { return PageHuge(page) != 0; }

void action_result(unsigned long pfn, const char *msg, int result)
{
    pr_err("MCE %#lx: %s page recovery: %s\n", pfn, msg, action_name[result]);
}

// ---- Processes to signal

struct to_kill {
    struct list_head nd;
    struct task_struct *tsk;
    unsigned long addr;
    bool addr_valid;
};

// The SIGBUS that tells a process its page is gone.
int kill_proc(struct task_struct *t, unsigned long addr, int trapno, unsigned long pfn, struct page *page,
              int flags)
{
    (void)trapno;
    pr_err("MCE %#lx: Killing %s:%d due to hardware memory corruption\n", pfn, t->comm, t->pid);
    struct siginfo si = {};
    si.si_signo = SIGBUS;
    si.si_errno = 0;
    si.si_addr = (void __user *)addr;
    si.si_addr_lsb = (short)(compound_order(compound_head(page)) + PAGE_SHIFT);
    int ret;
    if ((flags & MF_ACTION_REQUIRED) && t->mm == current->mm) {
        si.si_code = SIGBUS_CODE_ACTION_REQUIRED;
        ret = force_sig_info(SIGBUS, &si, current);
    } else {
        // An optional signal may be blocked: the process asked for it.
        si.si_code = SIGBUS_CODE_ACTION_OPTIONAL;
        ret = send_sig_info(SIGBUS, &si, t);
    }
    if (ret < 0)
        pr_info("MCE: Error sending signal to %s:%d: %d\n", t->comm, t->pid, ret);
    return ret;
}

void add_to_kill(struct task_struct *tsk, struct page *p, struct vm_area_struct *vma, struct list_head *to_kill,
                 struct to_kill **tkc)
{
    struct to_kill *tk;
    if (*tkc) {
        tk = *tkc;
        *tkc = nullptr;
    } else {
        tk = (struct to_kill *)kmalloc(sizeof(*tk), GFP_ATOMIC_CTX);
        if (!tk) {
            pr_err("MCE: Out of memory while machine check handling\n");
            return;
        }
    }
    tk->addr = page_address_in_vma(p, vma);
    tk->addr_valid = true;
    if (tk->addr == (unsigned long)-EFAULT) {
        pr_info("MCE: Unable to find user space address %lx in %s\n", page_to_pfn(p), tsk->comm);
        tk->addr_valid = false;
    }
    get_task_struct(tsk);
    tk->tsk = tsk;
    list_add_tail(&tk->nd, to_kill);
}

// The task of tsk's process that wants early signals (itself, a thread
// that chose early kill, or nobody).
struct task_struct *task_early_kill(struct task_struct *tsk, int force_early)
{
    if (!tsk->mm)
        return nullptr;
    if (force_early)
        return tsk;
    struct task_struct *t;
    for_each_thread(tsk->signal, t)
    {
        if ((t->flags & TSK_MCE_PROCESS) && (t->flags & TSK_MCE_EARLY))
            return t;
    }
    if (sysctl_memory_failure_early_kill)
        return tsk;
    return nullptr;
}

void collect_procs_anon(struct page *page, struct list_head *to_kill, struct to_kill **tkc, int force_early)
{
    struct anon_vma *av = page_lock_anon_vma_read(page);
    if (!av)
        return;
    pgoff_t pgoff = page->index;
    read_lock(&tasklist_lock);
    struct task_struct *tsk;
    for_each_process(tsk)
    {
        struct task_struct *t = task_early_kill(tsk, force_early);
        if (!t)
            continue;
        for (struct anon_vma_chain *vmac = anon_vma_interval_tree_iter_first(&av->rb_root, pgoff, pgoff); vmac;
             vmac = anon_vma_interval_tree_iter_next(vmac, pgoff, pgoff)) {
            struct vm_area_struct *vma = vmac->vma;
            if (!page_mapped_in_vma(page, vma))
                continue;
            if (vma->vm_mm == t->mm)
                add_to_kill(t, page, vma, to_kill, tkc);
        }
    }
    read_unlock(&tasklist_lock);
    page_unlock_anon_vma_read(av);
}

void collect_procs_file(struct page *page, struct list_head *to_kill, struct to_kill **tkc, int force_early)
{
    struct address_space *mapping = page->mapping;
    mutex_lock(&mapping->i_mmap_mutex);
    read_lock(&tasklist_lock);
    pgoff_t pgoff = page->index;
    struct task_struct *tsk;
    for_each_process(tsk)
    {
        struct task_struct *t = task_early_kill(tsk, force_early);
        if (!t)
            continue;
        // Every area of the file over the page, mapped there or not:
        // the process may fault it in at any time.
        for (struct vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, pgoff); vma;
             vma = vma_interval_tree_iter_next(vma, pgoff, pgoff)) {
            if (vma->vm_mm == t->mm)
                add_to_kill(t, page, vma, to_kill, tkc);
        }
    }
    read_unlock(&tasklist_lock);
    mutex_unlock(&mapping->i_mmap_mutex);
}

void collect_procs(struct page *page, struct list_head *tokill, int force_early)
{
    if (!page->mapping)
        return;
    struct to_kill *tk = (struct to_kill *)kmalloc(sizeof(*tk), GFP_NOIO_CTX);
    if (!tk)
        return;
    if (PageAnon(page))
        collect_procs_anon(page, tokill, &tk, force_early);
    else
        collect_procs_file(page, tokill, &tk, force_early);
    kfree(tk);
}

void kill_procs(struct list_head *to_kill, int forcekill, int trapno, int fail, struct page *page,
                unsigned long pfn, int flags)
{
    struct to_kill *tk, *next;
    list_for_each_entry_safe(tk, next, to_kill, nd)
    {
        if (forcekill) {
            if (fail || !tk->addr_valid) {
                pr_err("MCE %#lx: forcibly killing %s:%d because of failure to unmap corrupted page\n", pfn,
                       tk->tsk->comm, tk->tsk->pid);
                force_sig(SIGKILL, tk->tsk);
            } else if (kill_proc(tk->tsk, tk->addr, trapno, pfn, page, flags) < 0) {
                pr_err("MCE %#lx: Cannot send advisory machine check signal to %s:%d\n", pfn, tk->tsk->comm,
                       tk->tsk->pid);
            }
        }
        put_task_struct(tk->tsk);
        kfree(tk);
    }
}

// ---- Handlers

// Off its LRU list for good (the list's reference dropped): 0, or -EIO
// when it was on none.
int delete_from_lru_cache(struct page *p)
{
    if (!isolate_lru_page(p)) {
        ClearPageActive(p);
        ClearPageUnevictable(p);
        put_page(p);
        return 0;
    }
    return -EIO;
}

int me_kernel(struct page *, unsigned long) { return IGNORED; }

int me_unknown(struct page *, unsigned long pfn)
{
    pr_err("MCE %#lx: Unknown page state\n", pfn);
    return FAILED;
}

int me_pagecache_clean(struct page *p, unsigned long pfn)
{
    delete_from_lru_cache(p);
    if (PageAnon(p))
        return RECOVERED;
    struct address_space *mapping = page_mapping(p);
    if (!mapping)
        return FAILED;
    if (mapping->a_ops->error_remove_page) {
        int err = mapping->a_ops->error_remove_page(mapping, p);
        if (err != 0) {
            pr_info("MCE %#lx: Failed to punch page: %d\n", pfn, err);
            return FAILED;
        }
        if (page_has_private(p) && !try_to_release_page(p, GFP_NOIO_CTX)) {
            pr_info("MCE %#lx: failed to release buffers\n", pfn);
            return FAILED;
        }
        return RECOVERED;
    }
    if (invalidate_inode_page(p))
        return RECOVERED;
    pr_info("MCE %#lx: Failed to invalidate\n", pfn);
    return FAILED;
}

// The data is lost: the next fsync or write-back of the file reports it.
int me_pagecache_dirty(struct page *p, unsigned long pfn)
{
    struct address_space *mapping = page_mapping(p);
    SetPageError(p);
    if (mapping)
        mapping_set_error(mapping, -EIO);
    return me_pagecache_clean(p, pfn);
}

// The owner sees an I/O error when it swaps the page in.
int me_swapcache_dirty(struct page *p, unsigned long)
{
    ClearPageDirty(p);
    ClearPageUptodate(p);
    if (!delete_from_lru_cache(p))
        return DELAYED;
    return FAILED;
}

int me_swapcache_clean(struct page *p, unsigned long)
{
    delete_from_swap_cache(p);
    if (!delete_from_lru_cache(p))
        return RECOVERED;
    return FAILED;
}

// A huge page nobody uses goes off its pool's free list; one in use is
// dealt with when its users fault on it.
int me_huge_page(struct page *p, unsigned long)
{
    struct page *hpage = compound_head(p);
    if (!(page_mapping(hpage) || PageAnon(hpage))) {
        if (!dequeue_hwpoisoned_huge_page(hpage))
            return RECOVERED;
    }
    return DELAYED;
}

constexpr unsigned long bit(int b) { return 1UL << b; }

struct page_state {
    unsigned long mask;
    unsigned long res;
    const char *msg;
    int (*action)(struct page *p, unsigned long pfn);
};

const struct page_state error_states[] = {
    {bit(PG_reserved), bit(PG_reserved), "reserved kernel", me_kernel},
    {bit(PG_slab), bit(PG_slab), "kernel slab", me_kernel},
    {bit(PG_head), bit(PG_head), "huge", me_huge_page},
    {bit(PG_tail), bit(PG_tail), "huge", me_huge_page},
    {bit(PG_dirty) | bit(PG_swapcache), bit(PG_dirty) | bit(PG_swapcache), "dirty swapcache", me_swapcache_dirty},
    {bit(PG_dirty) | bit(PG_swapcache), bit(PG_swapcache), "clean swapcache", me_swapcache_clean},
    {bit(PG_dirty) | bit(PG_mlocked), bit(PG_dirty) | bit(PG_mlocked), "dirty mlocked LRU", me_pagecache_dirty},
    {bit(PG_dirty) | bit(PG_mlocked), bit(PG_mlocked), "clean mlocked LRU", me_pagecache_clean},
    {bit(PG_dirty) | bit(PG_unevictable), bit(PG_dirty) | bit(PG_unevictable), "dirty unevictable LRU",
     me_pagecache_dirty},
    {bit(PG_dirty) | bit(PG_unevictable), bit(PG_unevictable), "clean unevictable LRU", me_pagecache_clean},
    {bit(PG_dirty) | bit(PG_lru), bit(PG_dirty) | bit(PG_lru), "dirty LRU", me_pagecache_dirty},
    {bit(PG_dirty) | bit(PG_lru), bit(PG_lru), "clean LRU", me_pagecache_clean},
    {0, 0, "unknown page state", me_unknown},
};
constexpr int nr_error_states = sizeof(error_states) / sizeof(error_states[0]);

const struct page_state *find_state(unsigned long flags)
{
    for (const struct page_state *ps = error_states;; ps++)
        if ((flags & ps->mask) == ps->res)
            return ps;
}

int page_action(const struct page_state *ps, struct page *p, unsigned long pfn)
{
    int result = ps->action(p, pfn);
    action_result(pfn, ps->msg, result);
    int count = page_count(p) - 1;
    if (ps->action == me_swapcache_dirty && result == DELAYED)
        count--;
    if (count != 0) {
        pr_err("MCE %#lx: %s page still referenced by %d users\n", pfn, ps->msg, count);
        result = FAILED;
    }
    return (result == RECOVERED || result == DELAYED) ? 0 : -EBUSY;
}

// Unmaps a poisoned page from user space and signals those that used it.
bool hwpoison_user_mappings(struct page *p, unsigned long pfn, int trapno, int flags, struct page **hpagep)
{
    struct page *hpage = *hpagep;
    int ttu = TTU_UNMAP | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS;
    int kill = 1;
    LIST_HEAD(tokill);

    if (PageReserved(p) || PageSlab(p))
        return true;
    if (!(PageLRU(hpage) || page_is_huge(p)))
        return true;
    // Not mapped: nobody to signal (swap-cache pages are never early-killed).
    if (!page_mapped(hpage))
        return true;
    if (PageKsm(p)) {
        pr_err("MCE %#lx: can't handle KSM pages.\n", pfn);
        return false;
    }
    if (PageSwapCache(p)) {
        pr_err("MCE %#lx: keeping poisoned page in swap cache\n", pfn);
        ttu |= TTU_IGNORE_HWPOISON;
    }
    // A clean copy with a backing store is simply dropped.
    struct address_space *mapping = page_mapping(hpage);
    if (!(flags & MF_MUST_KILL) && !PageDirty(hpage) && mapping && mapping->backing_dev_info &&
        mapping_cap_writeback_dirty(mapping)) {
        if (page_mkclean(hpage)) {
            SetPageDirty(hpage);
        } else {
            kill = 0;
            ttu |= TTU_IGNORE_HWPOISON;
            pr_info("MCE %#lx: corrupted page was clean: dropped without side effects\n", pfn);
        }
    }
    if (kill)
        collect_procs(hpage, &tokill, flags & MF_ACTION_REQUIRED);

    int ret = try_to_unmap(hpage, (enum ttu_flags)ttu);
    if (ret != RMAP_WALK_DONE)
        pr_err("MCE %#lx: failed to unmap page (mapcount=%d)\n", pfn, page_mapcount(hpage));

    // Dirty data is lost for good: kill those that used it.  A clean page
    // is re-read from its backing store on the next fault.
    int forcekill = PageDirty(hpage) || (flags & MF_MUST_KILL);
    kill_procs(&tokill, forcekill, trapno, ret != RMAP_WALK_DONE, p, pfn, flags);
    return ret == RMAP_WALK_DONE;
}

} // namespace

extern "C" {

int hwpoison_filter(struct page *p)
{
    if (!hwpoison_filter_enable)
        return 0;
    if (hwpoison_filter_dev_major != ~0U || hwpoison_filter_dev_minor != ~0U) {
        if (PageSlab(p))
            return -EINVAL;
        struct address_space *mapping = page_mapping(p);
        if (!mapping || !mapping->host || !mapping->host->i_sb)
            return -EINVAL;
        dev_t dev = mapping->host->i_sb->s_dev;
        if (hwpoison_filter_dev_major != ~0U && hwpoison_filter_dev_major != MAJOR(dev))
            return -EINVAL;
        if (hwpoison_filter_dev_minor != ~0U && hwpoison_filter_dev_minor != MINOR(dev))
            return -EINVAL;
    }
    if (hwpoison_filter_flags_mask &&
        ((u64)(p->flags & PAGE_FLAGS_MASK) & hwpoison_filter_flags_mask) != hwpoison_filter_flags_value)
        return -EINVAL;
    // No page belongs to a memory cgroup in this build.
    if (hwpoison_filter_memcg)
        return -EINVAL;
    return 0;
}

void shake_page(struct page *p, int access)
{
    if (!PageSlab(p)) {
        lru_add_drain_all();
        if (PageLRU(p))
            return;
        drain_all_pages();
        if (PageLRU(p) || is_free_buddy_page(p))
            return;
    }
    // Freeing slab objects may free the page itself: shrink until it is
    // ours alone or a round frees next to nothing.
    if (access) {
        unsigned long freed;
        do {
            struct shrink_control shrink = {};
            shrink.gfp_mask = GFP_KERNEL_CTX;
            shrink.nodes_to_scan.bits[0] = 1; // the one node
            freed = shrink_slab(&shrink, 1000, 1000);
        } while (page_count(p) != 1 && freed > 10);
    }
}

int memory_failure(unsigned long pfn, int trapno, int flags)
{
    if (!sysctl_memory_failure_recovery)
        panic("Memory failure from trap %d on page %lx", trapno, pfn);
    if (!pfn_valid(pfn)) {
        pr_err("MCE %#lx: memory outside kernel control\n", pfn);
        return -ENXIO;
    }
    struct page *p = pfn_to_page(pfn);
    struct page *hpage = compound_head(p);
    if (TestSetPageHWPoison(p)) {
        pr_err("MCE %#lx: already hardware poisoned\n", pfn);
        // Two injections of one page can race past the injector's own
        // check: the reference the loser took is still this call's to drop.
        if (flags & MF_COUNT_INCREASED)
            put_page(p);
        return 0;
    }
    num_poisoned_add(1);

    // A free page stays out of the allocator from now on; a compound page
    // with no reference is part of a larger kernel allocation.
    if (!(flags & MF_COUNT_INCREASED) && !atomic_inc_not_zero(&hpage->_count)) {
        if (is_free_buddy_page(p)) {
            action_result(pfn, "free buddy", DELAYED);
            return 0;
        }
        action_result(pfn, "high order kernel", IGNORED);
        return -EBUSY;
    }

    if (!PageHead(hpage) && !PageLRU(p)) {
        shake_page(p, 0);
        if (!PageLRU(p) && is_free_buddy_page(p)) {
            // Freed meanwhile: the allocator will never hand it out.
            put_page(p);
            if (flags & MF_COUNT_INCREASED)
                action_result(pfn, "free buddy, 2nd try", DELAYED);
            else
                action_result(pfn, "free buddy", DELAYED);
            return 0;
        }
    }

    lock_page(hpage);
    int res;
    unsigned long page_flags = p->flags;
    if (!PageHWPoison(p)) {
        pr_err("MCE %#lx: just unpoisoned\n", pfn);
        num_poisoned_sub(1);
        unlock_page(hpage);
        put_page(hpage);
        return 0;
    }
    if (hwpoison_filter(p)) {
        if (TestClearPageHWPoison(p))
            num_poisoned_sub(1);
        unlock_page(hpage);
        put_page(hpage);
        return 0;
    }

    if (PageLRU(p) || page_is_huge(p))
        wait_on_page_writeback(p);

    if (!hwpoison_user_mappings(p, pfn, trapno, flags, &hpage)) {
        action_result(pfn, "unmapping failed", IGNORED);
        res = -EBUSY;
        goto out;
    }
    if (PageLRU(p) && !PageSwapCache(p) && p->mapping == nullptr) {
        action_result(pfn, "already truncated LRU", IGNORED);
        res = -EBUSY;
        goto out;
    }

    {
        const struct page_state *ps = find_state(p->flags);
        if (ps == &error_states[nr_error_states - 1])
            ps = find_state(page_flags | (p->flags & (1UL << PG_dirty)));
        res = page_action(ps, p, pfn);
    }
out:
    unlock_page(hpage);
    return res;
}

} // extern "C"

// ---- The per-CPU queue

namespace {

constexpr unsigned int MEMORY_FAILURE_FIFO_SIZE = 16;

struct memory_failure_entry {
    unsigned long pfn;
    int trapno;
    int flags;
};

struct memory_failure_cpu {
    struct memory_failure_entry fifo[MEMORY_FAILURE_FIFO_SIZE];
    unsigned int head, count;
    spinlock_t lock;
    struct work_struct work;
};

// Allocated at start-up for every possible CPU (dynamic per-CPU memory:
// the static per-CPU area stays as the rest of the kernel laid it out).
struct memory_failure_cpu *memory_failure_cpu;

void memory_failure_work_func(struct work_struct *)
{
    struct memory_failure_cpu *mf_cpu = this_cpu_ptr(memory_failure_cpu);
    for (;;) {
        struct memory_failure_entry entry;
        unsigned long proc_flags;
        spin_lock_irqsave(&mf_cpu->lock, proc_flags);
        bool got = mf_cpu->count != 0;
        if (got) {
            entry = mf_cpu->fifo[mf_cpu->head];
            mf_cpu->head = (mf_cpu->head + 1) % MEMORY_FAILURE_FIFO_SIZE;
            mf_cpu->count--;
        }
        spin_unlock_irqrestore(&mf_cpu->lock, proc_flags);
        if (!got)
            break;
        if (entry.flags & MF_SOFT_OFFLINE)
            soft_offline_page(pfn_to_page(entry.pfn), entry.flags);
        else
            memory_failure(entry.pfn, entry.trapno, entry.flags);
    }
}

} // namespace

extern "C" {

void memory_failure_queue(unsigned long pfn, int trapno, int flags)
{
    unsigned long proc_flags;
    local_irq_save(proc_flags);
    int cpu = raw_smp_processor_id();
    struct memory_failure_cpu *mf_cpu = this_cpu_ptr(memory_failure_cpu);
    spin_lock(&mf_cpu->lock);
    if (mf_cpu->count < MEMORY_FAILURE_FIFO_SIZE) {
        unsigned int tail = (mf_cpu->head + mf_cpu->count) % MEMORY_FAILURE_FIFO_SIZE;
        mf_cpu->fifo[tail] = {pfn, trapno, flags};
        mf_cpu->count++;
        schedule_work_on(cpu, &mf_cpu->work);
    } else {
        pr_err("Memory failure: buffer overflow when queuing memory failure at %#lx\n", pfn);
    }
    spin_unlock(&mf_cpu->lock);
    local_irq_restore(proc_flags);
}

} // extern "C"

namespace {

int memory_failure_init(void)
{
    memory_failure_cpu = alloc_percpu(struct memory_failure_cpu);
    if (!memory_failure_cpu)
        return -ENOMEM;
    int cpu;
    for_each_possible_cpu(cpu)
    {
        struct memory_failure_cpu *mf_cpu = per_cpu_ptr(memory_failure_cpu, cpu);
        spin_lock_init(&mf_cpu->lock);
        mf_cpu->head = mf_cpu->count = 0;
        INIT_WORK(&mf_cpu->work, memory_failure_work_func);
    }
    return 0;
}

} // namespace

core_initcall(memory_failure_init);

// ---- Unpoisoning

extern "C" int unpoison_memory(unsigned long pfn)
{
    if (!pfn_valid(pfn))
        return -ENXIO;
    struct page *p = pfn_to_page(pfn);
    struct page *page = compound_head(p);
    if (!PageHWPoison(p)) {
        pr_info("MCE: Page was already unpoisoned %#lx\n", pfn);
        return 0;
    }
    if (!atomic_inc_not_zero(&page->_count)) {
        if (TestClearPageHWPoison(p))
            num_poisoned_sub(1);
        pr_info("MCE: Software-unpoisoned free page %#lx\n", pfn);
        return 0;
    }
    lock_page(page);
    int freeit = 0;
    if (TestClearPageHWPoison(page)) {
        pr_info("MCE: Software-unpoisoned page %#lx\n", pfn);
        num_poisoned_sub(1);
        freeit = 1;
    }
    unlock_page(page);
    put_page(page);
    // The reference memory_failure left behind.
    if (freeit && !(pfn == zero_pfn && page_count(p) == 1))
        put_page(page);
    return 0;
}

// ---- Soft offlining

namespace {

struct page *new_page(struct page *, unsigned long, int **)
{
    return alloc_page(GFP_HIGHUSER_MOVABLE_CTX);
}

// A reference on the page, 0 when it is free (1 when a reference is
// held), or a negative error.
int __get_any_page(struct page *p, unsigned long pfn, int flags)
{
    if (flags & MF_COUNT_INCREASED)
        return 1;
    if (!atomic_inc_not_zero(&compound_head(p)->_count)) {
        if (is_free_buddy_page(p)) {
            pr_info("%s: %#lx free buddy page\n", "__get_any_page", pfn);
            return 0;
        }
        pr_info("%s: %#lx: unknown zero refcount page type %lx\n", "__get_any_page", pfn, p->flags);
        return -EIO;
    }
    return 1;
}

int get_any_page(struct page *page, unsigned long pfn, int flags)
{
    int ret = __get_any_page(page, pfn, flags);
    if (ret == 1 && !PageHead(page) && !PageLRU(page)) {
        // Perhaps on a per-CPU list: try once more after shaking it.
        put_page(page);
        shake_page(page, 1);
        ret = __get_any_page(page, pfn, 0);
        if (ret == 1 && !PageLRU(page)) {
            put_page(page);
            pr_info("soft_offline: %#lx: unknown non LRU page type %lx\n", pfn, page->flags);
            return -EIO;
        }
    }
    return ret;
}

int __soft_offline_page(struct page *page)
{
    unsigned long pfn = page_to_pfn(page);
    lock_page(page);
    wait_on_page_writeback(page);
    if (PageHWPoison(page)) {
        unlock_page(page);
        put_page(page);
        pr_info("soft offline: %#lx page already poisoned\n", pfn);
        return -EBUSY;
    }
    // A clean cache page is simply dropped.
    int ret = invalidate_inode_page(page);
    unlock_page(page);
    if (ret == 1) {
        put_page(page);
        pr_info("soft_offline: %#lx: invalidated\n", pfn);
        SetPageHWPoison(page);
        num_poisoned_add(1);
        return 0;
    }

    ret = isolate_lru_page(page);
    // Isolation holds its own reference.
    put_page(page);
    if (ret) {
        pr_info("soft offline: %#lx: isolation failed: %d, page count %d, type %lx\n", pfn, ret, page_count(page),
                page->flags);
        return ret;
    }
    LIST_HEAD(pagelist);
    inc_zone_page_state(page, (enum zone_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(page)));
    list_add(&page->lru, &pagelist);
    ret = migrate_pages(&pagelist, new_page, nullptr, 0, MIGRATE_SYNC, MR_MEMORY_FAILURE);
    if (ret) {
        if (!list_empty(&pagelist))
            putback_movable_pages(&pagelist);
        pr_info("soft offline: %#lx: migration failed %d, type %lx\n", pfn, ret, page->flags);
        if (ret > 0)
            ret = -EIO;
        return ret;
    }
    // The old page must reach the free lists before it is marked.
    if (!is_free_buddy_page(page))
        lru_add_drain_all();
    if (!is_free_buddy_page(page))
        drain_all_pages();
    SetPageHWPoison(page);
    if (!is_free_buddy_page(page))
        pr_info("soft offline: %#lx: page leaked\n", pfn);
    num_poisoned_add(1);
    return 0;
}

} // namespace

extern "C" int soft_offline_page(struct page *page, int flags)
{
    unsigned long pfn = page_to_pfn(page);
    if (PageHWPoison(page)) {
        pr_info("soft offline: %#lx page already poisoned\n", pfn);
        return -EBUSY;
    }
    // While it is examined, a free page of the block cannot be handed out.
    if (get_pageblock_migratetype(page) != MIGRATE_ISOLATE)
        set_migratetype_isolate(page, true);

    int ret = get_any_page(page, pfn, flags);
    if (ret > 0) {
        if (PageHead(page)) {
            // No huge page of the pool exists in this build.
            put_page(page);
            ret = -EIO;
        } else {
            ret = __soft_offline_page(page);
        }
    } else if (ret == 0) {
        // Free: just keep it out of the allocator.
        if (!TestSetPageHWPoison(page))
            num_poisoned_add(1);
    }
    unset_migratetype_isolate(page, MIGRATE_MOVABLE);
    return ret;
}

// ---- Sysctls

namespace {

int zero = 0;
int one = 1;

struct ctl_table memory_failure_table[] = {
    {.procname = "memory_failure_early_kill", .data = &sysctl_memory_failure_early_kill, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
    {.procname = "memory_failure_recovery", .data = &sysctl_memory_failure_recovery, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
    {},
};

int memory_failure_sysctl_init(void)
{
    return register_sysctl("vm", memory_failure_table) ? 0 : -ENOMEM;
}

} // namespace

fs_initcall(memory_failure_sysctl_init);
