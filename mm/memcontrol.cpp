// The memory controller as the VM sees it: the controller holds slot 3 of
// the control-group table with a bare css (allocated and freed, nothing
// counted) and `memory_cgrp_subsys.disabled` stays set ("cgroup_enable="
// refuses to clear it), so every entry takes its disabled answer (charges
// succeed uncounted, nothing is uncharged, a page's lruvec is its zone's
// own, a fault never ends in a group's out-of-memory).  The enabled
// branches are holes, one marker each.
#include <tovix/cgroup.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/memcontrol.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/slab.h>
#include <tovix/swap.h>

#include "memcontrol_internal.h"


namespace {

struct cgroup_subsys_state *mem_cgroup_css_alloc(struct cgroup_subsys_state *)
{
    auto *memcg = static_cast<struct mem_cgroup *>(kzalloc(sizeof(struct mem_cgroup), GFP_KERNEL_CTX));
    if (!memcg)
        return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
    return &memcg->css;
}

void mem_cgroup_css_free(struct cgroup_subsys_state *css) { kfree(container_of(css, struct mem_cgroup, css)); }

} // namespace

extern "C" {

constinit struct cgroup_subsys memory_cgrp_subsys = [] {
    struct cgroup_subsys ss = {};
    ss.css_alloc = mem_cgroup_css_alloc;
    ss.css_free = mem_cgroup_css_free;
    ss.disabled = 1;
    return ss;
}();

bool mem_cgroup_disabled(void) { return memory_cgrp_subsys.disabled != 0; }

int mem_cgroup_charge_anon(struct page *, struct mm_struct *, gfp_t)
{
    if (mem_cgroup_disabled())
        return 0;
    NOT_BUILT("mem_cgroup_charge_anon (memory control groups)");
    return 0;
}

int mem_cgroup_charge_file(struct page *, struct mm_struct *, gfp_t)
{
    if (mem_cgroup_disabled())
        return 0;
    NOT_BUILT("mem_cgroup_charge_file (memory control groups)");
    return 0;
}

int mem_cgroup_try_charge_swapin(struct mm_struct *, struct page *, gfp_t, struct mem_cgroup **memcgp)
{
    *memcgp = nullptr;
    if (mem_cgroup_disabled())
        return 0;
    NOT_BUILT("mem_cgroup_try_charge_swapin (memory control groups)");
    return 0;
}

void mem_cgroup_commit_charge_swapin(struct page *, struct mem_cgroup *memcg)
{
    if (mem_cgroup_disabled() || !memcg)
        return;
    NOT_BUILT("mem_cgroup_commit_charge_swapin (memory control groups)");
}

void mem_cgroup_cancel_charge_swapin(struct mem_cgroup *memcg)
{
    if (mem_cgroup_disabled() || !memcg)
        return;
    NOT_BUILT("mem_cgroup_cancel_charge_swapin (memory control groups)");
}

void mem_cgroup_uncharge_page(struct page *)
{
    if (mem_cgroup_disabled())
        return;
    NOT_BUILT("mem_cgroup_uncharge_page (memory control groups)");
}

void mem_cgroup_uncharge_cache_page(struct page *)
{
    if (mem_cgroup_disabled())
        return;
    NOT_BUILT("mem_cgroup_uncharge_cache_page (memory control groups)");
}

void mem_cgroup_uncharge_start(void)
{
    if (mem_cgroup_disabled())
        return;
    NOT_BUILT("mem_cgroup_uncharge_start (memory control groups)");
}

void mem_cgroup_uncharge_end(void)
{
    if (mem_cgroup_disabled())
        return;
    NOT_BUILT("mem_cgroup_uncharge_end (memory control groups)");
}

struct lruvec *mem_cgroup_zone_lruvec(struct zone *zone, struct mem_cgroup *)
{
    if (!mem_cgroup_disabled())
        NOT_BUILT("mem_cgroup_zone_lruvec (memory control groups)");
    return &zone->lruvec;
}

struct lruvec *mem_cgroup_page_lruvec(struct page *, struct zone *zone)
{
    if (!mem_cgroup_disabled())
        NOT_BUILT("mem_cgroup_page_lruvec (memory control groups)");
    return &zone->lruvec;
}

void mem_cgroup_update_lru_size(struct lruvec *, enum lru_list, int)
{
    if (mem_cgroup_disabled())
        return;
    NOT_BUILT("mem_cgroup_update_lru_size (memory control groups)");
}

int mem_cgroup_swappiness(struct mem_cgroup *)
{
    if (!mem_cgroup_disabled())
        NOT_BUILT("mem_cgroup_swappiness (memory control groups)");
    return vm_swappiness;
}

void mem_cgroup_begin_update_page_stat(struct page *, bool *locked, unsigned long *)
{
    *locked = false;
    if (mem_cgroup_disabled())
        return;
    NOT_BUILT("mem_cgroup_begin_update_page_stat (memory control groups)");
}

void mem_cgroup_end_update_page_stat(struct page *, bool *, unsigned long *)
{
    if (mem_cgroup_disabled())
        return;
    NOT_BUILT("mem_cgroup_end_update_page_stat (memory control groups)");
}

void mem_cgroup_update_page_stat(struct page *, enum mem_cgroup_stat_index, int)
{
    if (mem_cgroup_disabled())
        return;
    NOT_BUILT("mem_cgroup_update_page_stat (memory control groups)");
}

void mem_cgroup_count_vm_event(struct mm_struct *, int)
{
    if (mem_cgroup_disabled())
        return;
    NOT_BUILT("mem_cgroup_count_vm_event (memory control groups)");
}

void mem_cgroup_oom_enable(void)
{
    if (mem_cgroup_disabled())
        return;
    NOT_BUILT("mem_cgroup_oom_enable (memory control groups)");
}

void mem_cgroup_oom_disable(void)
{
    if (mem_cgroup_disabled())
        return;
    NOT_BUILT("mem_cgroup_oom_disable (memory control groups)");
}

bool mem_cgroup_oom_synchronize(bool)
{
    if (mem_cgroup_disabled())
        return false;
    NOT_BUILT("mem_cgroup_oom_synchronize (memory control groups)");
    return false;
}

struct mem_cgroup *try_get_mem_cgroup_from_page(struct page *)
{
    if (mem_cgroup_disabled())
        return nullptr;
    NOT_BUILT("try_get_mem_cgroup_from_page (memory control groups)");
    return nullptr;
}

bool task_in_mem_cgroup(struct task_struct *, const struct mem_cgroup *)
{
    // With no groups every task is in the (only, root) group.
    if (mem_cgroup_disabled())
        return true;
    NOT_BUILT("task_in_mem_cgroup (memory control groups)");
    return true;
}

} // extern "C"
