// Weak stand-ins for the memory controller's out-of-memory handling, event
// notification, pressure events and charge moving, which live in their own
// files (mm/memcontrol_oom.cpp, mm/memcontrol_move.cpp, mm/vmpressure.cpp)
// and replace every definition below.  Until then the controller behaves as
// a group with nothing configured: no events, no charges move with tasks,
// and a charge that fails after reclaim just fails -- a fault retries it
// (the task stays killable) and no task is killed for the group.
#include <tovix/cgroup.h>
#include <tovix/errno.h>
#include <tovix/memcontrol.h>
#include <tovix/mm_types.h>
#include <tovix/oom.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/vmpressure.h>

#include "memcontrol_internal.h"

#define MEMCG_WEAK __attribute__((weak))

extern "C" {

// ---------------------------------------------------------------- weak block begins
MEMCG_WEAK struct move_charge_struct mc = {
    __SPIN_LOCK_UNLOCKED(mc.lock), nullptr, nullptr, 0, 0, 0, 0, nullptr, __WAIT_QUEUE_HEAD_INITIALIZER(mc.waitq),
};

// The charge records the group so that the fault does not end in the
// global OOM killer (the group's limit, not the machine, is short).
MEMCG_WEAK void mem_cgroup_oom(struct mem_cgroup *memcg, gfp_t mask, int order)
{
    if (!current->memcg_oom.may_oom || current->memcg_oom.memcg)
        return;
    css_get(&memcg->css);
    current->memcg_oom.memcg = memcg;
    current->memcg_oom.gfp_mask = mask;
    current->memcg_oom.order = order;
}

MEMCG_WEAK void mem_cgroup_oom_enable(void)
{
    if (mem_cgroup_disabled())
        return;
    current->memcg_oom.may_oom = 1;
}

MEMCG_WEAK void mem_cgroup_oom_disable(void)
{
    if (mem_cgroup_disabled())
        return;
    current->memcg_oom.may_oom = 0;
}

// Nothing handles a group's OOM: drop the record and let the access retry.
MEMCG_WEAK bool mem_cgroup_oom_synchronize(bool handle)
{
    struct mem_cgroup *memcg = current->memcg_oom.memcg;
    if (!memcg)
        return false;
    current->memcg_oom.memcg = nullptr;
    css_put(&memcg->css);
    if (handle)
        cond_resched();
    return true;
}

MEMCG_WEAK void mem_cgroup_print_oom_info(struct mem_cgroup *, struct task_struct *) {}
MEMCG_WEAK void memcg_wakeup_oom(struct mem_cgroup *) {}
MEMCG_WEAK void mem_cgroup_mark_under_oom(struct mem_cgroup *) {}
MEMCG_WEAK void mem_cgroup_unmark_under_oom(struct mem_cgroup *) {}
MEMCG_WEAK void mem_cgroup_out_of_memory(struct mem_cgroup *, gfp_t, int) {}
MEMCG_WEAK u64 mem_cgroup_get_limit(struct mem_cgroup *memcg) { return res_counter_read_u64(&memcg->res, RES_LIMIT); }

MEMCG_WEAK bool task_in_mem_cgroup(struct task_struct *task, const struct mem_cgroup *memcg)
{
    if (mem_cgroup_disabled())
        return true;
    struct mem_cgroup *curr = nullptr;
    struct task_struct *p = find_lock_task_mm(task);
    if (p) {
        curr = get_mem_cgroup_from_mm(p->mm);
        task_unlock(p);
    } else {
        rcu_read_lock();
        curr = mem_cgroup_from_task(task);
        if (curr)
            css_get(&curr->css);
        rcu_read_unlock();
    }
    if (!curr)
        return false;
    bool ret = __mem_cgroup_same_or_subtree(memcg, curr);
    css_put(&curr->css);
    return ret;
}

MEMCG_WEAK void __mem_cgroup_threshold(struct mem_cgroup *, bool) {}
MEMCG_WEAK void mem_cgroup_threshold(struct mem_cgroup *) {}
MEMCG_WEAK void memcg_offline_events(struct mem_cgroup *) {}
MEMCG_WEAK ssize_t memcg_write_event_control(struct kernfs_open_file *, char *, size_t, loff_t) { return -EINVAL; }
MEMCG_WEAK int mem_cgroup_usage_register_event(struct mem_cgroup *, struct eventfd_ctx *, const char *)
{
    return -EINVAL;
}
MEMCG_WEAK int memsw_cgroup_usage_register_event(struct mem_cgroup *, struct eventfd_ctx *, const char *)
{
    return -EINVAL;
}
MEMCG_WEAK void mem_cgroup_usage_unregister_event(struct mem_cgroup *, struct eventfd_ctx *) {}
MEMCG_WEAK void memsw_cgroup_usage_unregister_event(struct mem_cgroup *, struct eventfd_ctx *) {}
MEMCG_WEAK int mem_cgroup_oom_register_event(struct mem_cgroup *, struct eventfd_ctx *, const char *)
{
    return -EINVAL;
}
MEMCG_WEAK void mem_cgroup_oom_unregister_event(struct mem_cgroup *, struct eventfd_ctx *) {}

MEMCG_WEAK int mem_cgroup_oom_control_read(struct seq_file *sf, void *)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(static_cast<struct kernfs_open_file *>(sf->private_data)));
    seq_printf(sf, "oom_kill_disable %d\n", memcg->oom_kill_disable);
    seq_printf(sf, "under_oom %d\n", atomic_read(&memcg->under_oom) ? 1 : 0);
    return 0;
}

MEMCG_WEAK int mem_cgroup_oom_control_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    if (!css->parent || !(val == 0 || val == 1))
        return -EINVAL;
    memcg->oom_kill_disable = (int)val;
    return 0;
}

MEMCG_WEAK int mem_cgroup_can_attach(struct cgroup_subsys_state *, struct cgroup_taskset *) { return 0; }
MEMCG_WEAK void mem_cgroup_cancel_attach(struct cgroup_subsys_state *, struct cgroup_taskset *) {}
MEMCG_WEAK void mem_cgroup_move_task(struct cgroup_subsys_state *, struct cgroup_taskset *) {}
MEMCG_WEAK void mem_cgroup_clear_mc(void) {}

MEMCG_WEAK u64 mem_cgroup_move_charge_read(struct cgroup_subsys_state *css, struct cftype *)
{
    return mem_cgroup_from_css(css)->move_charge_at_immigrate;
}

MEMCG_WEAK int mem_cgroup_move_charge_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
    if (val > 3)
        return -EINVAL;
    mem_cgroup_from_css(css)->move_charge_at_immigrate = (unsigned long)val;
    return 0;
}

MEMCG_WEAK void vmpressure(gfp_t, struct mem_cgroup *, unsigned long, unsigned long) {}
MEMCG_WEAK void vmpressure_prio(gfp_t, struct mem_cgroup *, int) {}
MEMCG_WEAK void vmpressure_init(struct vmpressure *vmpr)
{
    spin_lock_init(&vmpr->sr_lock);
    mutex_init(&vmpr->events_lock);
    INIT_LIST_HEAD(&vmpr->events);
}
MEMCG_WEAK void vmpressure_cleanup(struct vmpressure *) {}
MEMCG_WEAK struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg)
{
    if (!memcg)
        memcg = root_mem_cgroup;
    return &memcg->vmpressure;
}
MEMCG_WEAK struct cgroup_subsys_state *vmpressure_to_css(struct vmpressure *vmpr)
{
    return &container_of(vmpr, struct mem_cgroup, vmpressure)->css;
}
MEMCG_WEAK int vmpressure_register_event(struct mem_cgroup *, struct eventfd_ctx *, const char *) { return -EINVAL; }
MEMCG_WEAK void vmpressure_unregister_event(struct mem_cgroup *, struct eventfd_ctx *) {}
// ---------------------------------------------------------------- weak block ends

} // extern "C"
