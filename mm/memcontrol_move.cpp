// Charges that follow a task into a memory cgroup that asks for them
// ("move_charge_at_immigrate"): before the move the pages (and, with
// swap accounting, swap slots) of the task's address space charged to
// its old group are counted and as many pages charged to the new group
// in advance; after the move each one's charge is handed over and the
// old group's counters are settled at the end.  Best effort: a page
// that cannot be isolated, or whose charge changed meanwhile, stays.
//
// The control-group framework serialises attaches, so one move runs at
// a time (`mc`).  The moving task never waits for the mm's mmap_sem:
// tasks of the two groups that hit their limit wait for the move to end,
// and one of them may hold it.
#include <tovix/errno.h>
#include <tovix/hugetlb.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/pagewalk.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/shmem_fs.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>

#include "memcontrol_internal.h"

extern "C" {

constinit struct move_charge_struct mc = {
    .lock = __SPIN_LOCK_UNLOCKED(mc.lock),
    .from = nullptr,
    .to = nullptr,
    .immigrate_flags = 0,
    .precharge = 0,
    .moved_charge = 0,
    .moved_swap = 0,
    .moving_task = nullptr,
    .waitq = __WAIT_QUEUE_HEAD_INITIALIZER(mc.waitq),
};
}

namespace {

bool move_anon() { return mc.immigrate_flags & (1UL << MOVE_CHARGE_TYPE_ANON); }
bool move_file() { return mc.immigrate_flags & (1UL << MOVE_CHARGE_TYPE_FILE); }

bool get_page_unless_zero(struct page *page) { return atomic_inc_not_zero(&page->_count); }

bool exceptional(const void *entry) { return (unsigned long)entry & SWP_RADIX_EXCEPTIONAL; }

// The page at offset of a cache that never holds exceptional entries
// (the swap cache), or of a file's, whose shadows count as no page.
struct page *cached_page(struct address_space *mapping, pgoff_t offset)
{
    void *entry = find_get_entry(mapping, offset);
    return entry && !exceptional(entry) ? static_cast<struct page *>(entry) : nullptr;
}

// Charges count pages to mc.to in advance: 0, -EINTR or the charge's error.
int mem_cgroup_do_precharge(unsigned long count)
{
    if (mem_cgroup_is_root(mc.to)) {
        mc.precharge += count;
        return 0;
    }
    // All at once when the counters allow it, else a page at a time
    // through reclaim.
    if (count > 1) {
        struct res_counter *fail;
        if (!res_counter_charge(&mc.to->res, (u64)PAGE_SIZE * count, &fail)) {
            if (!do_swap_account || !res_counter_charge(&mc.to->memsw, (u64)PAGE_SIZE * count, &fail)) {
                mc.precharge += count;
                return 0;
            }
            res_counter_uncharge(&mc.to->res, (u64)PAGE_SIZE * count);
        }
    }
    int batch_count = PRECHARGE_COUNT_AT_ONCE;
    while (count--) {
        if (signal_pending(current))
            return -EINTR;
        if (!batch_count--) {
            batch_count = PRECHARGE_COUNT_AT_ONCE;
            cond_resched();
        }
        int ret = mem_cgroup_try_charge(mc.to, GFP_KERNEL_CTX, 1, false);
        if (ret)
            return ret; // the pages precharged so far go back in mem_cgroup_clear_mc
        mc.precharge++;
    }
    return 0;
}

struct page *mc_handle_present_pte(struct vm_area_struct *vma, unsigned long addr, pte_t ptent)
{
    struct page *page = vm_normal_page(vma, addr, ptent);
    if (!page || !page_mapped(page))
        return nullptr;
    if (PageAnon(page) ? !move_anon() : !move_file())
        return nullptr;
    if (!get_page_unless_zero(page))
        return nullptr;
    return page;
}

struct page *mc_handle_swap_pte(pte_t ptent, swp_entry_t *entry)
{
    swp_entry_t ent = pte_to_swp_entry(ptent);
    if (!move_anon() || non_swap_entry(ent))
        return nullptr;
    // The page may still sit in the swap cache, charged like any other.
    struct page *page = cached_page(swap_address_space(ent), ent.val);
    if (do_swap_account)
        *entry = ent;
    return page;
}

struct page *mc_handle_file_pte(struct vm_area_struct *vma, unsigned long addr, swp_entry_t *entry)
{
    if (!vma->vm_file || !move_file())
        return nullptr;
    struct address_space *mapping = vma->vm_file->f_mapping;
    pgoff_t pgoff = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
    // tmpfs keeps a swapped-out page's slot in its tree.
    void *found = find_get_entry(mapping, pgoff);
    if (!found || !exceptional(found))
        return static_cast<struct page *>(found);
    if (!shmem_mapping(mapping))
        return nullptr; // a shadow of an evicted page
    swp_entry_t swp = radix_to_swp_entry(found);
    if (do_swap_account)
        *entry = swp;
    return cached_page(swap_address_space(swp), swp.val);
}

// What an entry holds for the move: a page charged to mc.from (handed
// over with a reference when target is given), a swap slot recorded for
// it, or nothing.
enum mc_target_type get_mctgt_type(struct vm_area_struct *vma, unsigned long addr, pte_t ptent,
                                   union mc_target *target)
{
    struct page *page = nullptr;
    swp_entry_t ent = {0};
    if (pte_present(ptent))
        page = mc_handle_present_pte(vma, addr, ptent);
    else if (is_swap_pte(ptent))
        page = mc_handle_swap_pte(ptent, &ent);
    else if (pte_none(ptent))
        page = mc_handle_file_pte(vma, addr, &ent);
    if (!page && !ent.val)
        return MC_TARGET_NONE;

    enum mc_target_type ret = MC_TARGET_NONE;
    if (page) {
        struct page_cgroup *pc = lookup_page_cgroup(page);
        // Not under the page's lock: mem_cgroup_move_account checks again.
        if (PageCgroupUsed(pc) && pc->mem_cgroup == mc.from) {
            ret = MC_TARGET_PAGE;
            if (target)
                target->page = page;
        }
        if (!ret || !target)
            put_page(page);
    }
    if (ent.val && !ret && lookup_swap_cgroup_id(ent) == mem_cgroup_id(mc.from)) {
        ret = MC_TARGET_SWAP;
        if (target)
            target->ent = ent;
    }
    return ret;
}

// A table the walk may look into: not absent, not a huge or bad entry.
bool pmd_has_table(pmd_t *pmd) { return !pmd_none(*pmd) && !pmd_large(*pmd) && !pmd_bad(*pmd); }

int mem_cgroup_count_precharge_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    auto *vma = static_cast<struct vm_area_struct *>(walk->private_data);
    if (!pmd_has_table(pmd))
        return 0;
    spinlock_t *ptl;
    pte_t *pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    for (pte_t *p = pte; addr != end; p++, addr += PAGE_SIZE)
        if (get_mctgt_type(vma, addr, *p, nullptr))
            mc.precharge++;
    pte_unmap_unlock(pte, ptl);
    cond_resched();
    return 0;
}

// Walks every area of mm but huge-page ones with the table callback;
// stops at the first error.  The caller holds mmap_sem.
int walk_movable_areas(struct mm_struct *mm,
                       int (*pmd_entry)(pmd_t *, unsigned long, unsigned long, struct mm_walk *))
{
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        if (is_vm_hugetlb_page(vma))
            continue;
        struct mm_walk walk = {};
        walk.pmd_entry = pmd_entry;
        walk.mm = mm;
        walk.private_data = vma;
        int ret = walk_page_range(vma->vm_start, vma->vm_end, &walk);
        if (ret)
            return ret;
    }
    return 0;
}

unsigned long mem_cgroup_count_precharge(struct mm_struct *mm)
{
    down_read(&mm->mmap_sem);
    walk_movable_areas(mm, mem_cgroup_count_precharge_pte_range);
    up_read(&mm->mmap_sem);
    unsigned long precharge = mc.precharge;
    mc.precharge = 0;
    return precharge;
}

int mem_cgroup_precharge_mc(struct mm_struct *mm)
{
    unsigned long precharge = mem_cgroup_count_precharge(mm);
    mc.moving_task = current;
    return mem_cgroup_do_precharge(precharge);
}

// A swap slot's record handed from one group to another: 0, or -EINVAL
// when the record names another group by now.
int mem_cgroup_move_swap_account(swp_entry_t entry, struct mem_cgroup *from, struct mem_cgroup *to)
{
    unsigned short old_id = mem_cgroup_id(from), new_id = mem_cgroup_id(to);
    if (swap_cgroup_cmpxchg(entry, old_id, new_id) != old_id)
        return -EINVAL;
    mem_cgroup_swap_statistics(from, false);
    mem_cgroup_swap_statistics(to, true);
    // The record's reference on from is dropped at settlement.
    css_get(&to->css);
    return 0;
}

int mem_cgroup_move_charge_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    auto *vma = static_cast<struct vm_area_struct *>(walk->private_data);
    if (!pmd_has_table(pmd))
        return 0;
    int ret = 0;
retry:
    spinlock_t *ptl;
    pte_t *pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    for (pte_t *p = pte; addr != end && mc.precharge; p++, addr += PAGE_SIZE) {
        union mc_target target;
        switch (get_mctgt_type(vma, addr, *p, &target)) {
        case MC_TARGET_PAGE: {
            struct page *page = target.page;
            if (!isolate_lru_page(page)) {
                struct page_cgroup *pc = lookup_page_cgroup(page);
                if (!mem_cgroup_move_account(page, 1, pc, mc.from, mc.to)) {
                    mc.precharge--;
                    mc.moved_charge++;
                }
                putback_lru_page(page);
            }
            put_page(page);
            break;
        }
        case MC_TARGET_SWAP:
            if (!mem_cgroup_move_swap_account(target.ent, mc.from, mc.to)) {
                mc.precharge--;
                mc.moved_swap++;
            }
            break;
        default:
            break;
        }
    }
    pte_unmap_unlock(pte, ptl);
    cond_resched();
    if (addr != end) {
        // The precharge ran out (pages appeared since the count): one
        // more page, and on through the table.
        ret = mem_cgroup_do_precharge(1);
        if (!ret)
            goto retry;
    }
    return ret;
}

// Settles the counters of what moved so far and wakes the tasks that
// wait for the move.
void __mem_cgroup_clear_mc(void)
{
    struct mem_cgroup *from = mc.from, *to = mc.to;
    if (mc.precharge) {
        __mem_cgroup_cancel_charge(to, (unsigned int)mc.precharge);
        mc.precharge = 0;
    }
    // The pages moved still sit in from's counters.
    if (mc.moved_charge) {
        __mem_cgroup_cancel_charge(from, (unsigned int)mc.moved_charge);
        mc.moved_charge = 0;
    }
    if (mc.moved_swap) {
        u64 bytes = (u64)PAGE_SIZE * mc.moved_swap;
        if (!mem_cgroup_is_root(from))
            res_counter_uncharge(&from->memsw, bytes);
        for (unsigned long i = 0; i < mc.moved_swap; i++)
            css_put(&from->css);
        // The precharge charged res and memsw of to; a slot holds only
        // memsw.
        if (!mem_cgroup_is_root(to))
            res_counter_uncharge(&to->res, bytes);
        mc.moved_swap = 0;
    }
    memcg_oom_recover(from);
    memcg_oom_recover(to);
    wake_up_all(&mc.waitq);
}

void mem_cgroup_move_charge(struct mm_struct *mm)
{
    lru_add_drain_all();
    // A task of either group may hold mmap_sem for writing while it
    // waits for this move to end: let it go on, then try again.
    while (!down_read_trylock(&mm->mmap_sem)) {
        __mem_cgroup_clear_mc();
        cond_resched();
    }
    walk_movable_areas(mm, mem_cgroup_move_charge_pte_range);
    up_read(&mm->mmap_sem);
}

} // namespace

extern "C" {

void mem_cgroup_clear_mc(void)
{
    struct mem_cgroup *from = mc.from;
    mc.moving_task = nullptr;
    __mem_cgroup_clear_mc();
    spin_lock(&mc.lock);
    mc.from = nullptr;
    mc.to = nullptr;
    spin_unlock(&mc.lock);
    mem_cgroup_end_move(from);
}

int mem_cgroup_can_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    struct task_struct *p = cgroup_taskset_first(tset);
    unsigned long move_flags = READ_ONCE(memcg->move_charge_at_immigrate);
    if (!move_flags)
        return 0;
    rcu_read_lock();
    struct mem_cgroup *from = mem_cgroup_from_task(p);
    rcu_read_unlock();
    if (!from || from == memcg)
        return 0;
    struct mm_struct *mm = get_task_mm(p);
    if (!mm)
        return 0;
    int ret = 0;
    // Another thread sharing the memory owns its charges.
    if (mm->owner == p) {
        mem_cgroup_start_move(from);
        spin_lock(&mc.lock);
        mc.from = from;
        mc.to = memcg;
        mc.immigrate_flags = move_flags;
        spin_unlock(&mc.lock);
        ret = mem_cgroup_precharge_mc(mm);
        if (ret)
            mem_cgroup_clear_mc();
    }
    mmput(mm);
    return ret;
}

void mem_cgroup_cancel_attach(struct cgroup_subsys_state *, struct cgroup_taskset *)
{
    if (mc.to)
        mem_cgroup_clear_mc();
}

void mem_cgroup_move_task(struct cgroup_subsys_state *, struct cgroup_taskset *tset)
{
    struct task_struct *p = cgroup_taskset_first(tset);
    struct mm_struct *mm = get_task_mm(p);
    if (mm) {
        if (mc.to)
            mem_cgroup_move_charge(mm);
        mmput(mm);
    }
    if (mc.to)
        mem_cgroup_clear_mc();
}

u64 mem_cgroup_move_charge_read(struct cgroup_subsys_state *css, struct cftype *)
{
    return mem_cgroup_from_css(css)->move_charge_at_immigrate;
}

int mem_cgroup_move_charge_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
    // Bit 0 anonymous pages, bit 1 file pages.
    if (val > 3)
        return -EINVAL;
    mem_cgroup_from_css(css)->move_charge_at_immigrate = (unsigned long)val;
    return 0;
}

} // extern "C"
