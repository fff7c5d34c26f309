// Task groups (the root group, the groups of the "cpu" controller's
// control groups and the groups autogroups make) and CPU affinity of a task.
//
// The root group's per-CPU fair queues are the CPUs' own `cfs`, and it has
// no entities; every other group has one queue and one entity per CPU.
#include "sched.h"

#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/mutex.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched_signal.h>
#include <tovix/slab.h>

extern "C" {

// sched_init gives it its per-CPU arrays and puts it on task_groups.
struct task_group root_task_group = {
    .css = {},
    .se = nullptr,
    .cfs_rq = nullptr,
    .shares = NICE_0_LOAD,
    .load_avg = {},
    .runnable_avg = {},
    .list = {},
    .parent = nullptr,
    .siblings = {},
    .children = {},
    .autogroup = nullptr,
    .rcu = {},
};
LIST_HEAD(task_groups);

// Caller holds p's pi_lock and run-queue lock.
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
    if (p->sched_class && p->sched_class->set_cpus_allowed)
        p->sched_class->set_cpus_allowed(p, new_mask);
    cpumask_copy(&p->cpus_allowed, new_mask);
    p->nr_cpus_allowed = (int)cpumask_weight(new_mask);
}

// ---- groups

namespace {
DEFINE_RAW_SPINLOCK(task_group_lock);
DEFINE_MUTEX(shares_mutex);

// Out of use: free its per-CPU state and itself.
void free_sched_group(struct task_group *tg)
{
    free_fair_sched_group(tg);
    kfree(tg);
}

void free_sched_group_rcu(struct rcu_head *rhp) { free_sched_group(container_of(rhp, struct task_group, rcu)); }
} // namespace

int alloc_fair_sched_group(struct task_group *tg, struct task_group *parent)
{
    tg->cfs_rq = (struct cfs_rq **)kzalloc(sizeof(struct cfs_rq *) * nr_cpu_ids, GFP_KERNEL_CTX);
    if (!tg->cfs_rq)
        return 0;
    tg->se = (struct sched_entity **)kzalloc(sizeof(struct sched_entity *) * nr_cpu_ids, GFP_KERNEL_CTX);
    if (!tg->se)
        return 0;
    tg->shares = NICE_0_LOAD;
    unsigned int i;
    for_each_possible_cpu(i) {
        auto *cfs_rq = (struct cfs_rq *)kzalloc(sizeof(struct cfs_rq), GFP_KERNEL_CTX);
        if (!cfs_rq)
            return 0;
        auto *se = (struct sched_entity *)kzalloc(sizeof(struct sched_entity), GFP_KERNEL_CTX);
        if (!se) {
            kfree(cfs_rq);
            return 0;
        }
        init_cfs_rq(cfs_rq);
        init_tg_cfs_entry(tg, cfs_rq, se, (int)i, parent->se[i]);
    }
    return 1;
}

void free_fair_sched_group(struct task_group *tg)
{
    unsigned int i;
    for_each_possible_cpu(i) {
        if (tg->cfs_rq)
            kfree(tg->cfs_rq[i]);
        if (tg->se)
            kfree(tg->se[i]);
    }
    kfree(tg->cfs_rq);
    kfree(tg->se);
}

int sched_group_set_shares(struct task_group *tg, unsigned long shares)
{
    // The root group's weight is the CPU's: nothing to set.
    if (!tg->se[0])
        return -EINVAL;
    if (shares < MIN_SHARES)
        shares = MIN_SHARES;
    if (shares > MAX_SHARES)
        shares = MAX_SHARES;
    mutex_lock(&shares_mutex);
    if (tg->shares != shares) {
        tg->shares = shares;
        unsigned int i;
        for_each_possible_cpu(i) {
            struct rq *rq = cpu_rq(i);
            unsigned long flags;
            raw_spin_lock_irqsave(&rq->lock, flags);
            update_rq_clock(rq);
            for (struct sched_entity *se = tg->se[i]; se; se = se->parent)
                sched_update_cfs_shares(se->cfs_rq);
            raw_spin_unlock_irqrestore(&rq->lock, flags);
        }
    }
    mutex_unlock(&shares_mutex);
    return 0;
}

struct task_group *sched_create_group(struct task_group *parent)
{
    auto *tg = (struct task_group *)kzalloc(sizeof(struct task_group), GFP_KERNEL_CTX);
    if (!tg)
        return (struct task_group *)ERR_PTR(-ENOMEM);
    if (!alloc_fair_sched_group(tg, parent)) {
        free_sched_group(tg);
        return (struct task_group *)ERR_PTR(-ENOMEM);
    }
    return tg;
}

void sched_online_group(struct task_group *tg, struct task_group *parent)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&task_group_lock, flags);
    list_add_rcu(&tg->list, &task_groups);
    WARN_ON(!parent);
    tg->parent = parent;
    INIT_LIST_HEAD(&tg->children);
    list_add_rcu(&tg->siblings, &parent->children);
    raw_spin_unlock_irqrestore(&task_group_lock, flags);
}

void sched_offline_group(struct task_group *tg)
{
    unsigned int i;
    for_each_possible_cpu(i)
        unregister_fair_sched_group(tg, (int)i);
    unsigned long flags;
    raw_spin_lock_irqsave(&task_group_lock, flags);
    list_del_rcu(&tg->list);
    list_del_rcu(&tg->siblings);
    raw_spin_unlock_irqrestore(&task_group_lock, flags);
}

void sched_destroy_group(struct task_group *tg)
{
    autogroup_free(tg);
    call_rcu(&tg->rcu, free_sched_group_rcu);
}

void sched_move_task(struct task_struct *tsk)
{
    unsigned long flags;
    struct rq *rq = task_rq_lock(tsk, &flags);
    int running = task_current(rq, tsk);
    int on_rq = tsk->on_rq;
    if (on_rq)
        dequeue_task(rq, tsk, 0);
    if (unlikely(running))
        tsk->sched_class->put_prev_task(rq, tsk);
    // The group of the task's "cpu" control group, or, when that is the
    // root group, possibly its autogroup.  The css is pinned by the task's
    // css_set, which only changes under cgroup_mutex with the mover calling
    // here afterwards.
    rcu_read_lock();
    struct css_set *cset = task_css_set(tsk);
    struct task_group *tg = cset ? css_tg(cset->subsys[cpu_cgrp_id]) : nullptr;
    rcu_read_unlock();
    tg = autogroup_task_group(tsk, tg ? tg : &root_task_group);
    tsk->sched_task_group = tg;
    if (tsk->sched_class->task_move_group) {
        tsk->sched_class->task_move_group(tsk, on_rq);
    } else {
        unsigned int cpu = task_cpu(tsk);
        tsk->se.cfs_rq = tg->cfs_rq[cpu];
        tsk->se.parent = tg->se[cpu];
    }
    if (unlikely(running))
        tsk->sched_class->set_curr_task(rq);
    if (on_rq)
        enqueue_task(rq, tsk, 0);
    task_rq_unlock(rq, tsk, &flags);
}

} // extern "C"
