// The memory controller's core: charging and uncharging pages against a
// group's counters with a per-CPU stock of pre-charged pages, the
// page-to-group records, the per-group LRU vectors, the statistics, the
// hierarchy walk reclaim uses, and the group lifecycle with reparenting.
// Booted without "cgroup_enable=memory" every entry takes its first,
// disabled, answer and the VM runs on the zones' own lists.
#include <tovix/atomic.h>
#include <tovix/cgroup.h>
#include <tovix/cpu.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/memcontrol.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/swap.h>
#include <tovix/vmstat.h>
#include <tovix/workqueue.h>

#include "memcontrol_internal.h"

extern "C" {

struct mem_cgroup *root_mem_cgroup;
int do_swap_account;
atomic_t memcg_moving;
DEFINE_MUTEX(memcg_create_mutex);
DEFINE_MUTEX(percpu_charge_mutex);

} // extern "C"

namespace {

// "swapaccount=": asked for at boot, honoured only with the controller on.
int really_do_swap_account;

DEFINE_PER_CPU(struct memcg_stock_pcp, memcg_stock);

inline u64 pages_bytes(unsigned long nr_pages) { return (u64)nr_pages << PAGE_SHIFT; }

// ---- statistics

void mem_cgroup_stat_add(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx, long val)
{
    preempt_disable();
    this_cpu_ptr(memcg->stat)->count[idx] += val;
    preempt_enable();
}

// Statistic updaters take the owner's move_lock only while a charge move
// out of it is in flight.
void move_lock_mem_cgroup(struct mem_cgroup *memcg, unsigned long *flags)
{
    spin_lock_irqsave(&memcg->move_lock, *flags);
}

void move_unlock_mem_cgroup(struct mem_cgroup *memcg, unsigned long *flags)
{
    spin_unlock_irqrestore(&memcg->move_lock, *flags);
}

// ---- charge stock

bool consume_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
    if (nr_pages > CHARGE_BATCH)
        return false;
    preempt_disable();
    struct memcg_stock_pcp *stock = this_cpu_ptr(&memcg_stock);
    bool ret = false;
    if (memcg == stock->cached && stock->nr_pages >= nr_pages) {
        stock->nr_pages -= nr_pages;
        ret = true;
    }
    preempt_enable();
    return ret;
}

// Gives the stock's pre-charged pages back (preemption off, this CPU's or
// a dead CPU's stock).
void drain_stock(struct memcg_stock_pcp *stock)
{
    struct mem_cgroup *old = stock->cached;
    if (stock->nr_pages) {
        u64 bytes = pages_bytes(stock->nr_pages);
        res_counter_uncharge(&old->res, (unsigned long)bytes);
        if (do_swap_account)
            res_counter_uncharge(&old->memsw, (unsigned long)bytes);
        stock->nr_pages = 0;
    }
    stock->cached = nullptr;
}

void drain_local_stock(struct work_struct *)
{
    preempt_disable();
    struct memcg_stock_pcp *stock = this_cpu_ptr(&memcg_stock);
    drain_stock(stock);
    clear_bit(FLUSHING_CACHED_CHARGE, &stock->flags);
    preempt_enable();
}

void refill_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
    preempt_disable();
    struct memcg_stock_pcp *stock = this_cpu_ptr(&memcg_stock);
    if (stock->cached != memcg) {
        drain_stock(stock);
        stock->cached = memcg;
    }
    stock->nr_pages += nr_pages;
    preempt_enable();
}

void drain_all_stock(struct mem_cgroup *root_memcg, bool sync)
{
    get_online_cpus();
    preempt_disable();
    int curcpu = raw_smp_processor_id();
    int cpu;
    for_each_online_cpu (cpu) {
        struct memcg_stock_pcp *stock = per_cpu_ptr(&memcg_stock, (unsigned)cpu);
        struct mem_cgroup *memcg = READ_ONCE(stock->cached);
        if (!memcg || !stock->nr_pages)
            continue;
        if (!__mem_cgroup_same_or_subtree(root_memcg, memcg))
            continue;
        if (!test_and_set_bit(FLUSHING_CACHED_CHARGE, &stock->flags)) {
            if (cpu == curcpu)
                drain_local_stock(&stock->work);
            else
                schedule_work_on(cpu, &stock->work);
        }
    }
    preempt_enable();
    if (sync) {
        for_each_online_cpu (cpu) {
            struct memcg_stock_pcp *stock = per_cpu_ptr(&memcg_stock, (unsigned)cpu);
            if (test_bit(FLUSHING_CACHED_CHARGE, &stock->flags))
                flush_work(&stock->work);
        }
    }
    put_online_cpus();
}

// ---- charging

unsigned long long margin_of(struct res_counter *c) { return res_counter_margin(c) >> PAGE_SHIFT; }

int mem_cgroup_do_charge(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages, unsigned int min_pages,
                         bool invoke_oom)
{
    unsigned long csize = (unsigned long)pages_bytes(nr_pages);
    struct res_counter *fail_res;
    struct mem_cgroup *over;
    unsigned long flags = 0;

    if (!res_counter_charge(&memcg->res, csize, &fail_res)) {
        if (!do_swap_account)
            return CHARGE_OK;
        if (!res_counter_charge(&memcg->memsw, csize, &fail_res))
            return CHARGE_OK;
        res_counter_uncharge(&memcg->res, csize);
        over = container_of(fail_res, struct mem_cgroup, memsw);
        flags |= MEM_CGROUP_RECLAIM_NOSWAP;
    } else {
        over = container_of(fail_res, struct mem_cgroup, res);
    }
    // Reclaim is for a single page: a batch retries with one first.
    if (nr_pages > min_pages)
        return CHARGE_RETRY;
    if (!(gfp_mask & GFP_MAY_WAIT))
        return CHARGE_WOULDBLOCK;
    if (gfp_mask & GFP_FAIL_FAST)
        return CHARGE_NOMEM;
    unsigned long reclaimed = mem_cgroup_reclaim(over, gfp_mask, flags);
    if (mem_cgroup_margin(over) >= nr_pages || reclaimed)
        return CHARGE_RETRY;
    if (mem_cgroup_wait_acct_move(over))
        return CHARGE_RETRY;
    if (invoke_oom)
        mem_cgroup_oom(over, gfp_mask, 0);
    return CHARGE_NOMEM;
}

// The group of mm charged nr_pages; the root group when the charge was
// bypassed (a dying task), null when it failed.
struct mem_cgroup *mem_cgroup_try_charge_mm(struct mm_struct *mm, gfp_t gfp_mask, unsigned int nr_pages, bool oom)
{
    struct mem_cgroup *memcg = get_mem_cgroup_from_mm(mm);
    int ret = mem_cgroup_try_charge(memcg, gfp_mask, nr_pages, oom);
    css_put(&memcg->css);
    if (ret == -EINTR)
        return root_mem_cgroup;
    if (ret)
        return nullptr;
    return memcg;
}

void mem_cgroup_do_uncharge(struct mem_cgroup *memcg, unsigned int nr_pages, enum charge_type ctype)
{
    struct memcg_batch_info *batch = &current->memcg_batch;
    bool uncharge_memsw = do_swap_account && ctype != MEM_CGROUP_CHARGE_TYPE_SWAPOUT;

    if (batch->do_batch && !test_tsk_thread_flag(current, TIF_MEMDIE)) {
        if (!batch->memcg)
            batch->memcg = memcg;
        if (batch->memcg == memcg) {
            batch->nr_pages++;
            if (uncharge_memsw)
                batch->memsw_nr_pages++;
            return;
        }
    }
    res_counter_uncharge(&memcg->res, (unsigned long)pages_bytes(nr_pages));
    if (uncharge_memsw)
        res_counter_uncharge(&memcg->memsw, (unsigned long)pages_bytes(nr_pages));
    if (unlikely(batch->memcg != memcg))
        memcg_oom_recover(memcg);
}

struct mem_cgroup *__mem_cgroup_uncharge_common(struct page *page, enum charge_type ctype, bool end_migration)
{
    if (mem_cgroup_disabled())
        return nullptr;
    struct page_cgroup *pc = lookup_page_cgroup(page);
    if (!pc || likely(!PageCgroupUsed(pc)))
        return nullptr;
    bool anon = PageAnon(page);
    lock_page_cgroup(pc);
    struct mem_cgroup *memcg = pc->mem_cgroup;
    if (!PageCgroupUsed(pc))
        goto unlock_out;
    switch (ctype) {
    case MEM_CGROUP_CHARGE_TYPE_ANON:
        anon = true;
        [[fallthrough]];
    case MEM_CGROUP_CHARGE_TYPE_DROP:
        if (page_mapped(page))
            goto unlock_out;
        if (!end_migration && PageCgroupMigration(pc))
            goto unlock_out;
        break;
    case MEM_CGROUP_CHARGE_TYPE_SWAPOUT:
        if (!PageAnon(page)) {
            if (page->mapping && !page_is_file_cache(page))
                goto unlock_out;
        } else if (page_mapped(page)) {
            goto unlock_out;
        }
        break;
    default:
        break;
    }
    mem_cgroup_charge_statistics(memcg, page, anon, -1);
    ClearPageCgroupUsed(pc);
    unlock_page_cgroup(pc);
    memcg_check_events(memcg, page);
    if (do_swap_account && ctype == MEM_CGROUP_CHARGE_TYPE_SWAPOUT) {
        mem_cgroup_swap_statistics(memcg, true);
        css_get(&memcg->css); // held by the slot's record
    }
    if (!end_migration && !mem_cgroup_is_root(memcg))
        mem_cgroup_do_uncharge(memcg, 1, ctype);
    return memcg;
unlock_out:
    unlock_page_cgroup(pc);
    return nullptr;
}

// ---- reparenting

int mem_cgroup_move_parent(struct page *page, struct page_cgroup *pc, struct mem_cgroup *child)
{
    if (mem_cgroup_is_root(child))
        return -EINVAL;
    if (!atomic_inc_not_zero(&page->_count))
        return -EBUSY;
    int ret = -EBUSY;
    if (isolate_lru_page(page))
        goto put;
    {
        struct mem_cgroup *parent = parent_mem_cgroup(child);
        if (!parent)
            parent = root_mem_cgroup;
        ret = mem_cgroup_move_account(page, 1, pc, child, parent);
        if (!ret) {
            // The ancestors keep the charge: only the child's own counters drop.
            unsigned long bytes = PAGE_SIZE;
            res_counter_uncharge_until(&child->res, child->res.parent, bytes);
            if (do_swap_account)
                res_counter_uncharge_until(&child->memsw, child->memsw.parent, bytes);
        }
        putback_lru_page(page);
    }
put:
    put_page(page);
    return ret;
}

void mem_cgroup_force_empty_list(struct mem_cgroup *memcg, int node, int zid, enum lru_list lru)
{
    struct zone *zone = &NODE_DATA(node)->node_zones[zid];
    struct mem_cgroup_per_zone *mz = mem_cgroup_zoneinfo(memcg, node, zid);
    struct list_head *list = &mz->lruvec.lists[lru];
    struct page *busy = nullptr;
    unsigned long flags;
    for (;;) {
        spin_lock_irqsave(&zone->lru_lock, flags);
        if (list_empty(list)) {
            spin_unlock_irqrestore(&zone->lru_lock, flags);
            break;
        }
        struct page *page = list_entry(list->prev, struct page, lru);
        if (busy == page) {
            list_move(&page->lru, list);
            busy = nullptr;
            spin_unlock_irqrestore(&zone->lru_lock, flags);
            continue;
        }
        spin_unlock_irqrestore(&zone->lru_lock, flags);
        struct page_cgroup *pc = lookup_page_cgroup(page);
        if (mem_cgroup_move_parent(page, pc, memcg)) {
            busy = page;
            cond_resched();
        } else {
            busy = nullptr;
        }
    }
}

int memcg_cpu_hotplug_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(unsigned long)hcpu;
    if (action != CPU_DEAD && action != CPU_DEAD_FROZEN)
        return NOTIFY_OK;
    if (mem_cgroup_disabled() || !root_mem_cgroup)
        return NOTIFY_OK;
    struct mem_cgroup *iter;
    for_each_mem_cgroup (iter) {
        struct mem_cgroup_stat_cpu *s = per_cpu_ptr(iter->stat, (unsigned)cpu);
        spin_lock(&iter->pcp_counter_lock);
        for (int i = 0; i < MEM_CGROUP_STAT_NSTATS; i++) {
            iter->nocpu_base.count[i] += s->count[i];
            s->count[i] = 0;
        }
        for (int i = 0; i < MEM_CGROUP_EVENTS_NSTATS; i++) {
            iter->nocpu_base.events[i] += s->events[i];
            s->events[i] = 0;
        }
        spin_unlock(&iter->pcp_counter_lock);
    }
    struct memcg_stock_pcp *stock = per_cpu_ptr(&memcg_stock, (unsigned)cpu);
    drain_stock(stock);
    return NOTIFY_OK;
}

struct notifier_block memcg_cpu_notifier = {memcg_cpu_hotplug_callback, nullptr, 0};

// ---- group lifecycle

struct cgroup_subsys_state *mem_cgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
    auto *memcg = static_cast<struct mem_cgroup *>(kzalloc(sizeof(struct mem_cgroup), GFP_KERNEL_CTX));
    if (!memcg)
        return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
    memcg->stat = alloc_percpu(struct mem_cgroup_stat_cpu);
    if (!memcg->stat)
        goto free_out;
    for (int node = 0; node < MAX_NUMNODES; node++) {
        auto *pn = static_cast<struct mem_cgroup_per_node *>(kzalloc(sizeof(struct mem_cgroup_per_node), GFP_KERNEL_CTX));
        if (!pn)
            goto free_out;
        for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
            struct mem_cgroup_per_zone *mz = &pn->zoneinfo[zid];
            lruvec_init(&mz->lruvec);
            mz->lruvec.zone = &NODE_DATA(node)->node_zones[zid];
            mz->usage_in_excess = 0;
            mz->on_tree = false;
            mz->memcg = memcg;
        }
        memcg->nodeinfo[node] = pn;
    }
    spin_lock_init(&memcg->pcp_counter_lock);
    if (!parent_css) {
        root_mem_cgroup = memcg;
        res_counter_init(&memcg->res, nullptr);
        res_counter_init(&memcg->memsw, nullptr);
        res_counter_init(&memcg->kmem, nullptr);
    }
    memcg->last_scanned_node = MAX_NUMNODES;
    INIT_LIST_HEAD(&memcg->oom_notify);
    memcg->move_charge_at_immigrate = 0;
    mutex_init(&memcg->thresholds_lock);
    spin_lock_init(&memcg->move_lock);
    vmpressure_init(&memcg->vmpressure);
    INIT_LIST_HEAD(&memcg->event_list);
    spin_lock_init(&memcg->event_list_lock);
    return &memcg->css;

free_out:
    for (int node = 0; node < MAX_NUMNODES; node++)
        kfree(memcg->nodeinfo[node]);
    if (memcg->stat)
        free_percpu(memcg->stat);
    kfree(memcg);
    return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
}

int mem_cgroup_css_online(struct cgroup_subsys_state *css)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    struct mem_cgroup *parent = mem_cgroup_from_css(css->parent);
    if (css->id > MEM_CGROUP_ID_MAX)
        return -ENOSPC;
    if (!parent) {
        __atomic_store_n(&memcg->initialized, 1, __ATOMIC_RELEASE);
        return 0;
    }
    mutex_lock(&memcg_create_mutex);
    memcg->use_hierarchy = parent->use_hierarchy;
    memcg->oom_kill_disable = parent->oom_kill_disable;
    memcg->swappiness = mem_cgroup_swappiness(parent);
    if (parent->use_hierarchy) {
        res_counter_init(&memcg->res, &parent->res);
        res_counter_init(&memcg->memsw, &parent->memsw);
        res_counter_init(&memcg->kmem, &parent->kmem);
    } else {
        res_counter_init(&memcg->res, nullptr);
        res_counter_init(&memcg->memsw, nullptr);
        res_counter_init(&memcg->kmem, nullptr);
        // A flat child of a real group: its parent's limits do not cover it.
        if (parent != root_mem_cgroup)
            memory_cgrp_subsys.broken_hierarchy = true;
    }
    __atomic_store_n(&memcg->initialized, 1, __ATOMIC_RELEASE);
    mutex_unlock(&memcg_create_mutex);
    return 0;
}

void mem_cgroup_invalidate_reclaim_iterators(struct mem_cgroup *memcg)
{
    // Saved walk positions of every walk that could pass through memcg.
    struct mem_cgroup *parent = memcg;
    while ((parent = parent_mem_cgroup(parent)))
        atomic_inc(&parent->dead_count);
    if (!root_mem_cgroup->use_hierarchy)
        atomic_inc(&root_mem_cgroup->dead_count);
}

void mem_cgroup_css_offline(struct cgroup_subsys_state *css)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    memcg_offline_events(memcg);
    mem_cgroup_invalidate_reclaim_iterators(memcg);
    // Descendants first, so each page climbs once.
    struct cgroup_subsys_state *iter = nullptr;
    rcu_read_lock();
    while ((iter = css_next_descendant_post(iter, css))) {
        struct mem_cgroup *m = mem_cgroup_from_css(iter);
        if (!css_tryget(iter))
            continue;
        rcu_read_unlock();
        mem_cgroup_reparent_charges(m);
        rcu_read_lock();
        css_put(iter);
    }
    rcu_read_unlock();
    vmpressure_cleanup(&memcg->vmpressure);
}

void mem_cgroup_css_free(struct cgroup_subsys_state *css)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    // A swap-in of a page recorded for the group can charge it after offline.
    mem_cgroup_reparent_charges(memcg);
    mem_cgroup_remove_from_trees(memcg);
    for (int node = 0; node < MAX_NUMNODES; node++)
        kfree(memcg->nodeinfo[node]);
    free_percpu(memcg->stat);
    if (memcg == root_mem_cgroup)
        root_mem_cgroup = nullptr;
    kfree(memcg);
}

void mem_cgroup_bind(struct cgroup_subsys_state *)
{
    // Every hierarchy of this build has the traditional behaviour: the root's
    // use_hierarchy is left to its file.
}

} // namespace

extern "C" {

constinit struct cgroup_subsys memory_cgrp_subsys = [] {
    struct cgroup_subsys ss = {};
    ss.css_alloc = mem_cgroup_css_alloc;
    ss.css_online = mem_cgroup_css_online;
    ss.css_offline = mem_cgroup_css_offline;
    ss.css_free = mem_cgroup_css_free;
    ss.can_attach = mem_cgroup_can_attach;
    ss.cancel_attach = mem_cgroup_cancel_attach;
    ss.attach = mem_cgroup_move_task;
    ss.bind = mem_cgroup_bind;
    ss.base_cftypes = mem_cgroup_files;
    ss.disabled = 1; // "cgroup_enable=memory" clears it
    ss.early_init = 0;
    return ss;
}();

bool mem_cgroup_disabled(void) { return memory_cgrp_subsys.disabled != 0; }

// ---- groups of tasks and pages

struct mem_cgroup *mem_cgroup_from_id(unsigned short id)
{
    if (!id)
        return nullptr;
    return mem_cgroup_from_css(css_from_id(id, &memory_cgrp_subsys));
}

struct mem_cgroup *mem_cgroup_from_task(struct task_struct *p)
{
    if (unlikely(!p))
        return nullptr;
    return mem_cgroup_from_css(task_css(p, memory_cgrp_id));
}

struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm)
{
    struct mem_cgroup *memcg = nullptr;
    rcu_read_lock();
    do {
        // Page faults of kernel threads (no mm) and a lost owner: the root.
        if (unlikely(!mm)) {
            memcg = root_mem_cgroup;
        } else {
            memcg = mem_cgroup_from_task(rcu_dereference(mm->owner));
            if (unlikely(!memcg))
                memcg = root_mem_cgroup;
        }
    } while (!css_tryget(&memcg->css));
    rcu_read_unlock();
    return memcg;
}

bool css_tryget_memcg(struct mem_cgroup *memcg) { return css_tryget(&memcg->css); }
void css_put_memcg(struct mem_cgroup *memcg) { css_put(&memcg->css); }
void mem_cgroup_put(struct mem_cgroup *memcg)
{
    if (memcg)
        css_put(&memcg->css);
}

struct mem_cgroup *try_get_mem_cgroup_from_page(struct page *page)
{
    if (mem_cgroup_disabled())
        return nullptr;
    struct mem_cgroup *memcg = nullptr;
    struct page_cgroup *pc = lookup_page_cgroup(page);
    if (!pc)
        return nullptr;
    lock_page_cgroup(pc);
    if (PageCgroupUsed(pc)) {
        memcg = pc->mem_cgroup;
        if (memcg && !css_tryget(&memcg->css))
            memcg = nullptr;
    } else if (PageSwapCache(page)) {
        swp_entry_t ent = {page_private(page)};
        unsigned short id = lookup_swap_cgroup_id(ent);
        rcu_read_lock();
        memcg = mem_cgroup_from_id(id);
        if (memcg && !css_tryget(&memcg->css))
            memcg = nullptr;
        rcu_read_unlock();
    }
    unlock_page_cgroup(pc);
    return memcg;
}

struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg)
{
    if (!memcg->res.parent)
        return nullptr;
    return container_of(memcg->res.parent, struct mem_cgroup, res);
}

bool __mem_cgroup_same_or_subtree(const struct mem_cgroup *root_memcg, struct mem_cgroup *memcg)
{
    if (root_memcg == memcg)
        return true;
    if (!root_memcg->use_hierarchy || !memcg)
        return false;
    return cgroup_is_descendant(memcg->css.cgroup, root_memcg->css.cgroup);
}

int mem_cgroup_count_children(struct mem_cgroup *memcg)
{
    int num = 0;
    struct mem_cgroup *iter;
    for_each_mem_cgroup_tree (iter, memcg)
        num++;
    return num;
}

// ---- statistics

long mem_cgroup_read_stat(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx)
{
    long val = 0;
    int cpu;
    get_online_cpus();
    for_each_online_cpu (cpu)
        val += per_cpu_ptr(memcg->stat, (unsigned)cpu)->count[idx];
    spin_lock(&memcg->pcp_counter_lock);
    val += memcg->nocpu_base.count[idx];
    spin_unlock(&memcg->pcp_counter_lock);
    put_online_cpus();
    return val;
}

unsigned long mem_cgroup_read_events(struct mem_cgroup *memcg, enum mem_cgroup_events_index idx)
{
    unsigned long val = 0;
    int cpu;
    get_online_cpus();
    for_each_online_cpu (cpu)
        val += per_cpu_ptr(memcg->stat, (unsigned)cpu)->events[idx];
    spin_lock(&memcg->pcp_counter_lock);
    val += memcg->nocpu_base.events[idx];
    spin_unlock(&memcg->pcp_counter_lock);
    put_online_cpus();
    return val;
}

void mem_cgroup_swap_statistics(struct mem_cgroup *memcg, bool charge)
{
    mem_cgroup_stat_add(memcg, MEM_CGROUP_STAT_SWAP, charge ? 1 : -1);
}

void mem_cgroup_charge_statistics(struct mem_cgroup *memcg, struct page *, bool anon, int nr_pages)
{
    preempt_disable();
    struct mem_cgroup_stat_cpu *s = this_cpu_ptr(memcg->stat);
    s->count[anon ? MEM_CGROUP_STAT_RSS : MEM_CGROUP_STAT_CACHE] += nr_pages;
    if (nr_pages > 0) {
        s->events[MEM_CGROUP_EVENTS_PGPGIN]++;
    } else {
        s->events[MEM_CGROUP_EVENTS_PGPGOUT]++;
        nr_pages = -nr_pages;
    }
    s->nr_page_events += (unsigned long)nr_pages;
    preempt_enable();
}

void memcg_check_events(struct mem_cgroup *memcg, struct page *page)
{
    bool thresh = false, soft = false;
    preempt_disable();
    struct mem_cgroup_stat_cpu *s = this_cpu_ptr(memcg->stat);
    unsigned long val = s->nr_page_events;
    if ((long)(val - s->targets[MEM_CGROUP_TARGET_THRESH]) >= 0) {
        s->targets[MEM_CGROUP_TARGET_THRESH] = val + THRESHOLDS_EVENTS_TARGET;
        thresh = true;
        if ((long)(val - s->targets[MEM_CGROUP_TARGET_SOFTLIMIT]) >= 0) {
            s->targets[MEM_CGROUP_TARGET_SOFTLIMIT] = val + SOFTLIMIT_EVENTS_TARGET;
            soft = true;
        }
    }
    preempt_enable();
    if (thresh) {
        mem_cgroup_threshold(memcg);
        if (soft)
            mem_cgroup_update_tree(memcg, page);
    }
}

void __mem_cgroup_count_vm_event(struct mm_struct *mm, int idx)
{
    rcu_read_lock();
    struct task_struct *owner = rcu_dereference(mm->owner);
    struct mem_cgroup *memcg = owner ? mem_cgroup_from_task(owner) : nullptr;
    if (memcg) {
        preempt_disable();
        struct mem_cgroup_stat_cpu *s = this_cpu_ptr(memcg->stat);
        if (idx == PGFAULT)
            s->events[MEM_CGROUP_EVENTS_PGFAULT]++;
        else if (idx == PGMAJFAULT)
            s->events[MEM_CGROUP_EVENTS_PGMAJFAULT]++;
        else
            BUG();
        preempt_enable();
    }
    rcu_read_unlock();
}

void mem_cgroup_count_vm_event(struct mm_struct *mm, int idx)
{
    if (mem_cgroup_disabled() || !mm)
        return;
    __mem_cgroup_count_vm_event(mm, idx);
}

void mem_cgroup_begin_update_page_stat(struct page *page, bool *locked, unsigned long *flags)
{
    *locked = false;
    if (mem_cgroup_disabled())
        return;
    rcu_read_lock();
    if (atomic_read(&memcg_moving) <= 0)
        return;
    struct page_cgroup *pc = lookup_page_cgroup(page);
    for (;;) {
        struct mem_cgroup *memcg = READ_ONCE(pc->mem_cgroup);
        if (unlikely(!memcg || !PageCgroupUsed(pc)))
            return;
        if (atomic_read(&memcg->moving_account) <= 0)
            return;
        move_lock_mem_cgroup(memcg, flags);
        if (memcg != pc->mem_cgroup || !PageCgroupUsed(pc)) {
            move_unlock_mem_cgroup(memcg, flags);
            continue;
        }
        *locked = true;
        return;
    }
}

void mem_cgroup_end_update_page_stat(struct page *page, bool *locked, unsigned long *flags)
{
    if (mem_cgroup_disabled())
        return;
    if (unlikely(*locked)) {
        struct page_cgroup *pc = lookup_page_cgroup(page);
        move_unlock_mem_cgroup(pc->mem_cgroup, flags);
    }
    rcu_read_unlock();
}

void mem_cgroup_update_page_stat(struct page *page, enum mem_cgroup_stat_index idx, int val)
{
    if (mem_cgroup_disabled())
        return;
    struct page_cgroup *pc = lookup_page_cgroup(page);
    if (!pc)
        return;
    struct mem_cgroup *memcg = READ_ONCE(pc->mem_cgroup);
    if (unlikely(!memcg || !PageCgroupUsed(pc)))
        return;
    mem_cgroup_stat_add(memcg, idx, val);
}

void mem_cgroup_start_move(struct mem_cgroup *memcg)
{
    atomic_inc(&memcg_moving);
    atomic_inc(&memcg->moving_account);
    synchronize_rcu();
}

void mem_cgroup_end_move(struct mem_cgroup *memcg)
{
    if (memcg) {
        atomic_dec(&memcg_moving);
        atomic_dec(&memcg->moving_account);
    }
}

bool mem_cgroup_under_move(struct mem_cgroup *memcg)
{
    spin_lock(&mc.lock);
    struct mem_cgroup *from = mc.from, *to = mc.to;
    bool ret = false;
    if (from && (__mem_cgroup_same_or_subtree(memcg, from) || (to && __mem_cgroup_same_or_subtree(memcg, to))))
        ret = true;
    spin_unlock(&mc.lock);
    return ret;
}

bool mem_cgroup_wait_acct_move(struct mem_cgroup *memcg)
{
    if (mc.moving_task && current != mc.moving_task) {
        if (mem_cgroup_under_move(memcg)) {
            wait_queue_t wait;
            wait.flags = 0;
            wait.private_ = current;
            wait.func = autoremove_wake_function;
            INIT_LIST_HEAD(&wait.task_list);
            prepare_to_wait(&mc.waitq, &wait, TASK_INTERRUPTIBLE);
            if (mc.moving_task)
                schedule();
            finish_wait(&mc.waitq, &wait);
            return true;
        }
    }
    return false;
}

// ---- charge and uncharge

int mem_cgroup_try_charge(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages, bool oom)
{
    unsigned int batch = nr_pages > CHARGE_BATCH ? nr_pages : CHARGE_BATCH;
    int nr_oom_retries = MEM_CGROUP_RECLAIM_RETRIES;
    int ret;

    if (mem_cgroup_is_root(memcg))
        return 0;
    // A dying task frees memory soon: let it through (to the root).
    if (unlikely(test_tsk_thread_flag(current, TIF_MEMDIE) || fatal_signal_pending(current) || (current->flags & PF_EXITING)))
        return -EINTR;
    if (unlikely(current->memcg_oom.memcg))
        goto nomem;
    if (gfp_mask & GFP_MUST_SUCCEED)
        oom = false;
again:
    if (consume_stock(memcg, nr_pages))
        return 0;
    do {
        if (fatal_signal_pending(current))
            return -EINTR;
        bool invoke_oom = oom && !nr_oom_retries;
        ret = mem_cgroup_do_charge(memcg, gfp_mask, batch, nr_pages, invoke_oom);
        switch (ret) {
        case CHARGE_OK:
            break;
        case CHARGE_RETRY:
            batch = nr_pages;
            goto again;
        case CHARGE_WOULDBLOCK:
            goto nomem;
        case CHARGE_NOMEM:
            if (!oom || invoke_oom)
                goto nomem;
            nr_oom_retries--;
            break;
        }
    } while (ret != CHARGE_OK);
    if (batch > nr_pages)
        refill_stock(memcg, batch - nr_pages);
    return 0;
nomem:
    if (gfp_mask & GFP_MUST_SUCCEED)
        return -EINTR;
    return -ENOMEM;
}

void __mem_cgroup_cancel_charge(struct mem_cgroup *memcg, unsigned int nr_pages)
{
    if (mem_cgroup_is_root(memcg))
        return;
    unsigned long bytes = (unsigned long)pages_bytes(nr_pages);
    res_counter_uncharge(&memcg->res, bytes);
    if (do_swap_account)
        res_counter_uncharge(&memcg->memsw, bytes);
}

void __mem_cgroup_commit_charge(struct mem_cgroup *memcg, struct page *page, unsigned int nr_pages,
                                enum charge_type ctype, bool lrucare)
{
    struct page_cgroup *pc = lookup_page_cgroup(page);
    struct zone *zone = page_zone(page);
    bool was_on_lru = false;

    lock_page_cgroup(pc);
    // Charged twice (a racing swap-in committed first): give this one back.
    if (unlikely(PageCgroupUsed(pc))) {
        unlock_page_cgroup(pc);
        __mem_cgroup_cancel_charge(memcg, nr_pages);
        return;
    }
    if (lrucare) {
        spin_lock_irq(&zone->lru_lock);
        if (PageLRU(page)) {
            struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
            ClearPageLRU(page);
            del_page_from_lru_list(page, lruvec, page_lru(page));
            was_on_lru = true;
        }
    }
    pc->mem_cgroup = memcg;
    barrier(); // the owner is seen before the used bit
    SetPageCgroupUsed(pc);
    if (lrucare) {
        if (was_on_lru) {
            struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
            SetPageLRU(page);
            add_page_to_lru_list(page, lruvec, page_lru(page));
        }
        spin_unlock_irq(&zone->lru_lock);
    }
    mem_cgroup_charge_statistics(memcg, page, ctype == MEM_CGROUP_CHARGE_TYPE_ANON, (int)nr_pages);
    unlock_page_cgroup(pc);
    memcg_check_events(memcg, page);
}

unsigned long mem_cgroup_margin(struct mem_cgroup *memcg)
{
    unsigned long long margin = margin_of(&memcg->res);
    if (do_swap_account) {
        unsigned long long m2 = margin_of(&memcg->memsw);
        if (m2 < margin)
            margin = m2;
    }
    return (unsigned long)margin;
}

unsigned long mem_cgroup_reclaim(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned long flags)
{
    unsigned long total = 0;
    bool noswap = false;
    if (flags & MEM_CGROUP_RECLAIM_NOSWAP)
        noswap = true;
    if (!(flags & MEM_CGROUP_RECLAIM_SHRINK) && memcg->memsw_is_minimum)
        noswap = true;
    for (int loop = 0; loop < MEM_CGROUP_MAX_RECLAIM_LOOPS; loop++) {
        if (loop)
            drain_all_stock_async(memcg);
        total += try_to_free_mem_cgroup_pages(memcg, gfp_mask, noswap);
        if (total && (flags & MEM_CGROUP_RECLAIM_SHRINK))
            break;
        if (mem_cgroup_margin(memcg))
            break;
        if (loop && !total)
            break;
    }
    return total;
}

void drain_all_stock_async(struct mem_cgroup *root_memcg)
{
    // Somebody is draining already: this one's pages will follow.
    if (!mutex_trylock(&percpu_charge_mutex))
        return;
    drain_all_stock(root_memcg, false);
    mutex_unlock(&percpu_charge_mutex);
}

void drain_all_stock_sync(struct mem_cgroup *root_memcg)
{
    mutex_lock(&percpu_charge_mutex);
    drain_all_stock(root_memcg, true);
    mutex_unlock(&percpu_charge_mutex);
}

int mem_cgroup_move_account(struct page *page, unsigned int nr_pages, struct page_cgroup *pc, struct mem_cgroup *from,
                            struct mem_cgroup *to)
{
    bool anon = PageAnon(page);
    int ret = -EINVAL;
    unsigned long flags;
    lock_page_cgroup(pc);
    if (!PageCgroupUsed(pc) || pc->mem_cgroup != from)
        goto unlock;
    move_lock_mem_cgroup(from, &flags);
    if (!anon && page_mapped(page)) {
        mem_cgroup_stat_add(from, MEM_CGROUP_STAT_FILE_MAPPED, -(long)nr_pages);
        mem_cgroup_stat_add(to, MEM_CGROUP_STAT_FILE_MAPPED, (long)nr_pages);
    }
    if (PageWriteback(page)) {
        mem_cgroup_stat_add(from, MEM_CGROUP_STAT_WRITEBACK, -(long)nr_pages);
        mem_cgroup_stat_add(to, MEM_CGROUP_STAT_WRITEBACK, (long)nr_pages);
    }
    mem_cgroup_charge_statistics(from, page, anon, -(int)nr_pages);
    pc->mem_cgroup = to;
    mem_cgroup_charge_statistics(to, page, anon, (int)nr_pages);
    move_unlock_mem_cgroup(from, &flags);
    ret = 0;
unlock:
    unlock_page_cgroup(pc);
    memcg_check_events(to, page);
    memcg_check_events(from, page);
    return ret;
}

void mem_cgroup_reparent_charges(struct mem_cgroup *memcg)
{
    u64 usage;
    do {
        lru_add_drain_all();
        drain_all_stock_sync(memcg);
        mem_cgroup_start_move(memcg);
        for (int node = 0; node < MAX_NUMNODES; node++)
            for (int zid = 0; zid < MAX_NR_ZONES; zid++)
                for (int lru = 0; lru < NR_LRU_LISTS; lru++)
                    mem_cgroup_force_empty_list(memcg, node, zid, (enum lru_list)lru);
        mem_cgroup_end_move(memcg);
        memcg_oom_recover(memcg);
        cond_resched();
        usage = res_counter_read_u64(&memcg->res, RES_USAGE) - res_counter_read_u64(&memcg->kmem, RES_USAGE);
    } while (usage > 0);
}

void memcg_oom_recover(struct mem_cgroup *memcg)
{
    if (memcg && atomic_read(&memcg->under_oom))
        memcg_wakeup_oom(memcg);
}

int mem_cgroup_charge_anon(struct page *page, struct mm_struct *mm, gfp_t gfp_mask)
{
    if (mem_cgroup_disabled() || unlikely(!root_mem_cgroup))
        return 0;
    if (PageCompound(page))
        return 0;
    struct mem_cgroup *memcg = mem_cgroup_try_charge_mm(mm, gfp_mask, 1, true);
    if (!memcg)
        return -ENOMEM;
    __mem_cgroup_commit_charge(memcg, page, 1, MEM_CGROUP_CHARGE_TYPE_ANON, false);
    return 0;
}

int __mem_cgroup_try_charge_swapin(struct mm_struct *mm, struct page *page, gfp_t mask, struct mem_cgroup **memcgp)
{
    *memcgp = nullptr;
    struct page_cgroup *pc = lookup_page_cgroup(page);
    if (PageCgroupUsed(pc))
        return 0;
    if (do_swap_account) {
        struct mem_cgroup *memcg = try_get_mem_cgroup_from_page(page);
        if (memcg) {
            int ret = mem_cgroup_try_charge(memcg, mask, 1, true);
            css_put(&memcg->css);
            if (ret == -EINTR) {
                memcg = root_mem_cgroup;
                ret = 0;
            }
            if (ret)
                return ret;
            *memcgp = memcg;
            return 0;
        }
    }
    struct mem_cgroup *memcg = mem_cgroup_try_charge_mm(mm, mask, 1, true);
    if (!memcg)
        return -ENOMEM;
    *memcgp = memcg;
    return 0;
}

int mem_cgroup_try_charge_swapin(struct mm_struct *mm, struct page *page, gfp_t mask, struct mem_cgroup **memcgp)
{
    *memcgp = nullptr;
    if (mem_cgroup_disabled() || unlikely(!root_mem_cgroup))
        return 0;
    // A page that is not in the swap cache any more (a racing fault took
    // it out) is charged as a new page of mm.
    if (!PageSwapCache(page)) {
        struct mem_cgroup *memcg = mem_cgroup_try_charge_mm(mm, mask, 1, true);
        if (!memcg)
            return -ENOMEM;
        *memcgp = memcg;
        return 0;
    }
    return __mem_cgroup_try_charge_swapin(mm, page, mask, memcgp);
}

void __mem_cgroup_commit_charge_swapin(struct page *page, struct mem_cgroup *memcg, enum charge_type ctype)
{
    if (mem_cgroup_disabled() || !memcg)
        return;
    __mem_cgroup_commit_charge(memcg, page, 1, ctype, true);
    // The memory+swap charge moves from the slot to the page.
    if (do_swap_account && PageSwapCache(page)) {
        swp_entry_t ent = {page_private(page)};
        mem_cgroup_uncharge_swap(ent);
    }
}

void mem_cgroup_commit_charge_swapin(struct page *page, struct mem_cgroup *memcg)
{
    __mem_cgroup_commit_charge_swapin(page, memcg, MEM_CGROUP_CHARGE_TYPE_ANON);
}

void mem_cgroup_cancel_charge_swapin(struct mem_cgroup *memcg)
{
    if (mem_cgroup_disabled() || !memcg)
        return;
    __mem_cgroup_cancel_charge(memcg, 1);
}

int mem_cgroup_charge_file(struct page *page, struct mm_struct *mm, gfp_t gfp_mask)
{
    if (mem_cgroup_disabled() || unlikely(!root_mem_cgroup))
        return 0;
    if (PageCompound(page))
        return 0;
    if (PageSwapCache(page)) {
        // tmpfs brings a swapped page back into its file.
        struct mem_cgroup *memcg;
        int ret = __mem_cgroup_try_charge_swapin(mm, page, gfp_mask, &memcg);
        if (!ret)
            __mem_cgroup_commit_charge_swapin(page, memcg, MEM_CGROUP_CHARGE_TYPE_CACHE);
        return ret;
    }
    struct mem_cgroup *memcg = mm ? mem_cgroup_try_charge_mm(mm, gfp_mask, 1, true) : root_mem_cgroup;
    if (!memcg)
        return -ENOMEM;
    __mem_cgroup_commit_charge(memcg, page, 1, MEM_CGROUP_CHARGE_TYPE_CACHE, false);
    return 0;
}

void mem_cgroup_uncharge_page(struct page *page)
{
    if (page_mapped(page))
        return;
    // The swap cache holds it: the swap-cache uncharge decides.
    if (PageSwapCache(page))
        return;
    __mem_cgroup_uncharge_common(page, MEM_CGROUP_CHARGE_TYPE_ANON, false);
}

void mem_cgroup_uncharge_cache_page(struct page *page)
{
    __mem_cgroup_uncharge_common(page, MEM_CGROUP_CHARGE_TYPE_CACHE, false);
}

void mem_cgroup_uncharge_start(void)
{
    if (mem_cgroup_disabled())
        return;
    current->memcg_batch.do_batch++;
    if (current->memcg_batch.do_batch == 1) {
        current->memcg_batch.memcg = nullptr;
        current->memcg_batch.nr_pages = 0;
        current->memcg_batch.memsw_nr_pages = 0;
    }
}

void mem_cgroup_uncharge_end(void)
{
    if (mem_cgroup_disabled())
        return;
    struct memcg_batch_info *batch = &current->memcg_batch;
    if (!batch->do_batch)
        return;
    if (--batch->do_batch)
        return;
    if (!batch->memcg)
        return;
    if (batch->nr_pages)
        res_counter_uncharge(&batch->memcg->res, (unsigned long)pages_bytes(batch->nr_pages));
    if (batch->memsw_nr_pages)
        res_counter_uncharge(&batch->memcg->memsw, (unsigned long)pages_bytes(batch->memsw_nr_pages));
    memcg_oom_recover(batch->memcg);
    batch->memcg = nullptr;
}

void mem_cgroup_uncharge_swapcache(struct page *page, swp_entry_t ent, bool swapout)
{
    if (mem_cgroup_disabled())
        return;
    struct mem_cgroup *memcg = __mem_cgroup_uncharge_common(
        page, swapout ? MEM_CGROUP_CHARGE_TYPE_SWAPOUT : MEM_CGROUP_CHARGE_TYPE_DROP, false);
    if (do_swap_account && swapout && memcg)
        swap_cgroup_record(ent, mem_cgroup_id(memcg));
}

void mem_cgroup_uncharge_swap(swp_entry_t ent)
{
    if (!do_swap_account)
        return;
    unsigned short id = swap_cgroup_record(ent, 0);
    rcu_read_lock();
    struct mem_cgroup *memcg = mem_cgroup_from_id(id);
    if (memcg) {
        if (!mem_cgroup_is_root(memcg))
            res_counter_uncharge(&memcg->memsw, PAGE_SIZE);
        mem_cgroup_swap_statistics(memcg, false);
        css_put(&memcg->css);
    }
    rcu_read_unlock();
}

void mem_cgroup_prepare_migration(struct page *page, struct page *newpage, struct mem_cgroup **memcgp)
{
    *memcgp = nullptr;
    if (mem_cgroup_disabled() || unlikely(!root_mem_cgroup))
        return;
    struct mem_cgroup *memcg = nullptr;
    bool anon = PageAnon(page);
    struct page_cgroup *pc = lookup_page_cgroup(page);
    lock_page_cgroup(pc);
    if (PageCgroupUsed(pc)) {
        memcg = pc->mem_cgroup;
        css_get(&memcg->css);
        // Not uncharged while unmapped for the move.
        if (anon)
            SetPageCgroupMigration(pc);
    }
    unlock_page_cgroup(pc);
    if (!memcg)
        return;
    *memcgp = memcg;
    // The new page takes the charge the old one holds: no second charge.
    __mem_cgroup_commit_charge(memcg, newpage, 1, anon ? MEM_CGROUP_CHARGE_TYPE_ANON : MEM_CGROUP_CHARGE_TYPE_CACHE,
                               false);
}

void mem_cgroup_end_migration(struct mem_cgroup *memcg, struct page *oldpage, struct page *newpage,
                              bool migration_ok)
{
    if (!memcg)
        return;
    struct page *used, *unused;
    if (migration_ok) {
        used = newpage;
        unused = oldpage;
    } else {
        used = oldpage;
        unused = newpage;
    }
    bool anon = PageAnon(used);
    __mem_cgroup_uncharge_common(unused, anon ? MEM_CGROUP_CHARGE_TYPE_ANON : MEM_CGROUP_CHARGE_TYPE_CACHE, true);
    css_put(&memcg->css);
    struct page_cgroup *pc = lookup_page_cgroup(oldpage);
    lock_page_cgroup(pc);
    ClearPageCgroupMigration(pc);
    unlock_page_cgroup(pc);
    // The survivor lost its last mapping during the move.
    if (anon)
        mem_cgroup_uncharge_page(used);
}

void mem_cgroup_replace_page_cache(struct page *oldpage, struct page *newpage)
{
    if (mem_cgroup_disabled())
        return;
    struct page_cgroup *pc = lookup_page_cgroup(oldpage);
    lock_page_cgroup(pc);
    struct mem_cgroup *memcg = nullptr;
    if (PageCgroupUsed(pc)) {
        memcg = pc->mem_cgroup;
        mem_cgroup_charge_statistics(memcg, oldpage, false, -1);
        ClearPageCgroupUsed(pc);
    }
    unlock_page_cgroup(pc);
    if (!memcg)
        return;
    __mem_cgroup_commit_charge(memcg, newpage, 1, MEM_CGROUP_CHARGE_TYPE_CACHE, true);
}

// ---- LRU vectors

struct mem_cgroup_per_zone *mem_cgroup_zoneinfo(struct mem_cgroup *memcg, int nid, int zid)
{
    return &memcg->nodeinfo[nid]->zoneinfo[zid];
}

struct mem_cgroup_per_zone *page_cgroup_zoneinfo(struct mem_cgroup *memcg, struct page *page)
{
    return mem_cgroup_zoneinfo(memcg, 0, (int)page_zonenum(page));
}

struct lruvec *mem_cgroup_zone_lruvec(struct zone *zone, struct mem_cgroup *memcg)
{
    if (mem_cgroup_disabled() || unlikely(!root_mem_cgroup))
        return &zone->lruvec;
    if (!memcg)
        memcg = root_mem_cgroup;
    struct mem_cgroup_per_zone *mz = mem_cgroup_zoneinfo(memcg, 0, (int)zone_idx(zone));
    struct lruvec *lruvec = &mz->lruvec;
    if (unlikely(lruvec->zone != zone))
        lruvec->zone = zone;
    return lruvec;
}

struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct zone *zone)
{
    if (mem_cgroup_disabled() || unlikely(!root_mem_cgroup))
        return &zone->lruvec;
    struct page_cgroup *pc = lookup_page_cgroup(page);
    struct mem_cgroup *memcg = pc->mem_cgroup;
    // An uncharged page going onto a list belongs to the root: its old
    // owner may be gone.
    if (!PageLRU(page) && !PageCgroupUsed(pc) && memcg != root_mem_cgroup)
        pc->mem_cgroup = memcg = root_mem_cgroup;
    if (unlikely(!memcg))
        memcg = root_mem_cgroup;
    struct mem_cgroup_per_zone *mz = page_cgroup_zoneinfo(memcg, page);
    struct lruvec *lruvec = &mz->lruvec;
    if (unlikely(lruvec->zone != zone))
        lruvec->zone = zone;
    return lruvec;
}

void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int nr_pages)
{
    if (mem_cgroup_disabled())
        return;
    // The zone's own vector (pages listed before the root group existed).
    if (unlikely(lruvec == &lruvec->zone->lruvec))
        return;
    struct mem_cgroup_per_zone *mz = container_of(lruvec, struct mem_cgroup_per_zone, lruvec);
    mz->lru_size[lru] += (unsigned long)(long)nr_pages;
}

unsigned long mem_cgroup_get_lru_size(struct lruvec *lruvec, enum lru_list lru)
{
    if (unlikely(lruvec == &lruvec->zone->lruvec))
        return zone_page_state(lruvec->zone, (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru));
    struct mem_cgroup_per_zone *mz = container_of(lruvec, struct mem_cgroup_per_zone, lruvec);
    return mz->lru_size[lru];
}

struct mem_cgroup *mem_cgroup_from_lruvec(struct lruvec *lruvec)
{
    if (mem_cgroup_disabled() || !root_mem_cgroup || lruvec == &lruvec->zone->lruvec)
        return nullptr;
    return container_of(lruvec, struct mem_cgroup_per_zone, lruvec)->memcg;
}

unsigned long mem_cgroup_zone_nr_lru_pages(struct mem_cgroup *memcg, int nid, int zid, unsigned int lru_mask)
{
    struct mem_cgroup_per_zone *mz = mem_cgroup_zoneinfo(memcg, nid, zid);
    unsigned long ret = 0;
    for (int l = 0; l < NR_LRU_LISTS; l++)
        if (lru_mask & (1u << l))
            ret += mz->lru_size[l];
    return ret;
}

unsigned long mem_cgroup_nr_lru_pages(struct mem_cgroup *memcg, unsigned int lru_mask)
{
    unsigned long nr = 0;
    for (int nid = 0; nid < MAX_NUMNODES; nid++)
        for (int zid = 0; zid < MAX_NR_ZONES; zid++)
            nr += mem_cgroup_zone_nr_lru_pages(memcg, nid, zid, lru_mask);
    return nr;
}

int mem_cgroup_inactive_anon_is_low(struct lruvec *lruvec)
{
    return mem_cgroup_inactive_anon_ratio_low(mem_cgroup_get_lru_size(lruvec, LRU_INACTIVE_ANON),
                                              mem_cgroup_get_lru_size(lruvec, LRU_ACTIVE_ANON));
}

int mem_cgroup_swappiness(struct mem_cgroup *memcg)
{
    if (mem_cgroup_disabled() || !memcg || !memcg->css.parent)
        return vm_swappiness;
    return memcg->swappiness;
}

int mem_cgroup_select_victim_node(struct mem_cgroup *) { return 0; }

bool mem_cgroup_reclaimable(struct mem_cgroup *memcg, bool noswap)
{
    constexpr unsigned int file = (1u << LRU_INACTIVE_FILE) | (1u << LRU_ACTIVE_FILE);
    constexpr unsigned int anon = (1u << LRU_INACTIVE_ANON) | (1u << LRU_ACTIVE_ANON);
    if (mem_cgroup_nr_lru_pages(memcg, file))
        return true;
    if (noswap || !total_swap_pages)
        return false;
    return mem_cgroup_nr_lru_pages(memcg, anon) != 0;
}

// ---- the hierarchy walk

struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
                                   struct mem_cgroup_reclaim_cookie *reclaim)
{
    if (mem_cgroup_disabled())
        return nullptr;
    if (!root)
        root = root_mem_cgroup;
    if (!root)
        return nullptr;
    if (!root->use_hierarchy && root != root_mem_cgroup) {
        if (prev)
            goto out_prev;
        return root;
    }
    {
        struct mem_cgroup *memcg = nullptr;
        struct mem_cgroup *last_visited = nullptr;
        rcu_read_lock();
        while (!memcg) {
            struct mem_cgroup_reclaim_iter *iter = nullptr;
            int seq = 0;
            if (reclaim) {
                struct mem_cgroup_per_zone *mz =
                    mem_cgroup_zoneinfo(root, 0, (int)zone_idx(reclaim->zone));
                iter = &mz->reclaim_iter[reclaim->priority];
                if (prev && reclaim->generation != iter->generation) {
                    iter->last_visited = nullptr;
                    goto out_unlock;
                }
                // Load the shared position: stale once a group below went away.
                last_visited = iter->last_visited;
                seq = atomic_read(&root->dead_count);
                if (last_visited && last_visited != root) {
                    barrier();
                    if (iter->last_dead_count != seq || !css_tryget(&last_visited->css))
                        last_visited = nullptr;
                }
            } else {
                last_visited = prev;
            }

            // Next online group in pre-order that a reference can be taken on.
            {
                struct cgroup_subsys_state *pos = last_visited ? &last_visited->css : nullptr;
                for (;;) {
                    pos = css_next_descendant_pre(pos, &root->css);
                    if (!pos)
                        break;
                    struct mem_cgroup *m = mem_cgroup_from_css(pos);
                    if (pos == &root->css) {
                        memcg = m;
                        break;
                    }
                    if (css_tryget(pos)) {
                        if (__atomic_load_n(&m->initialized, __ATOMIC_ACQUIRE)) {
                            memcg = m;
                            break;
                        }
                        css_put(pos);
                    }
                }
            }

            if (reclaim) {
                // Store the new position: the walk holds no reference on it.
                struct mem_cgroup *old = iter->last_visited;
                iter->last_visited = memcg;
                iter->last_dead_count = seq;
                (void)old;
                if (last_visited && last_visited != root)
                    css_put(&last_visited->css);
                if (!memcg)
                    iter->generation++;
                else if (!prev)
                    reclaim->generation = iter->generation;
            }
            if (prev && !memcg)
                goto out_unlock;
        }
    out_unlock:
        rcu_read_unlock();
        if (prev && prev != root)
            css_put(&prev->css);
        return memcg;
    }
out_prev:
    if (prev && prev != root)
        css_put(&prev->css);
    return nullptr;
}

void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev)
{
    if (!root)
        root = root_mem_cgroup;
    if (prev && prev != root)
        css_put(&prev->css);
}

unsigned long long mem_cgroup_usage(struct mem_cgroup *memcg, bool swap)
{
    if (!mem_cgroup_is_root(memcg))
        return res_counter_read_u64(swap ? &memcg->memsw : &memcg->res, RES_USAGE);
    // The root is never charged: its usage is what its hierarchy holds.
    long long val = 0;
    struct mem_cgroup *iter;
    for_each_mem_cgroup_tree (iter, memcg) {
        val += mem_cgroup_read_stat(iter, MEM_CGROUP_STAT_CACHE);
        val += mem_cgroup_read_stat(iter, MEM_CGROUP_STAT_RSS);
        if (swap)
            val += mem_cgroup_read_stat(iter, MEM_CGROUP_STAT_SWAP);
    }
    return val > 0 ? (unsigned long long)val << PAGE_SHIFT : 0;
}

} // extern "C"

// ---- start-up

namespace {

int __init enable_swap_account(char *s)
{
    if (!strcmp(s, "1"))
        really_do_swap_account = 1;
    else if (!strcmp(s, "0"))
        really_do_swap_account = 0;
    return 1;
}
__setup("swapaccount=", enable_swap_account);

int __init mem_cgroup_init(void)
{
    register_cpu_notifier(&memcg_cpu_notifier);
    if (!mem_cgroup_disabled() && really_do_swap_account) {
        do_swap_account = 1;
        memcg_add_memsw_files();
    }
    memcg_soft_limit_tree_init();
    int cpu;
    for_each_possible_cpu (cpu)
        INIT_WORK(&per_cpu_ptr(&memcg_stock, (unsigned)cpu)->work, drain_local_stock);
    return 0;
}
subsys_initcall(mem_cgroup_init);

} // namespace
