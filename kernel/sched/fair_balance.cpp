// The fair class across CPUs: the load balancer (periodic from the
// scheduler soft interrupt, when a CPU goes idle, on behalf of tickless
// idle CPUs, and through the busy CPU's stopper when only its running task
// could move) and the choice of CPU for a waking, forked or exec'ing task.
//
// Domains are read under rcu_read_lock.  Two run queues are locked in
// address order with the root stage stalled; the balancer drops them every
// sched_nr_migrate_break scanned tasks.  Loads, running counts and idle
// states of other CPUs are read without their locks: they are hints, and a
// wrong one only costs a later balance.
#include "sched.h"

#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/interrupt.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/math64.h>
#include <tovix/notifier.h>
#include <tovix/rcupdate.h>
#include <tovix/sched_clock.h>
#include <tovix/smp.h>
#include <tovix/time.h>
#include <tovix/x86/smp.h>

extern "C" void update_cpu_load_nohz_locked(struct rq *this_rq);

namespace {

enum cpu_idle_type { CPU_IDLE, CPU_NOT_IDLE, CPU_NEWLY_IDLE };

#define LBF_ALL_PINNED 0x01
#define LBF_NEED_BREAK 0x02
#define LBF_DST_PINNED 0x04
#define LBF_SOME_PINNED 0x08

// run-queue nohz_flags bits
constexpr unsigned NOHZ_TICK_STOPPED = 0;
constexpr unsigned NOHZ_BALANCE_KICK = 1;

constexpr unsigned int sched_nr_migrate_break = 32;

unsigned long max_load_balance_interval = HZ / 10;

struct {
    struct cpumask idle_cpus_mask;
    atomic_t nr_cpus;
    unsigned long next_balance;
} nohz;

DEFINE_RAW_SPINLOCK(balancing);

inline volatile bitmap_word *nohz_flags(int cpu) { return (volatile bitmap_word *)&cpu_rq(cpu)->nohz_flags; }
inline int cpu_of(struct rq *rq) { return rq->cpu; }
inline const struct cpumask *tsk_cpus_allowed(struct task_struct *p) { return &p->cpus_allowed; }
inline struct cfs_rq *cfs_rq_of(struct sched_entity *se) { return se->cfs_rq; }
inline struct cfs_rq *group_cfs_rq(struct sched_entity *se) { return se->my_q; }
inline unsigned int group_first_cpu(struct sched_group *sg) { return cpumask_first(sched_group_cpus(sg)); }
inline bool on_null_domain(struct rq *rq) { return !rcu_dereference(rq->sd); }
inline u64 sched_avg_period() { return (u64)sysctl_sched_time_avg * NSEC_PER_MSEC / 2; }

unsigned long clamp_interval(unsigned long interval)
{
    if (interval < 1)
        return 1;
    return interval > max_load_balance_interval ? max_load_balance_interval : interval;
}

struct lb_env {
    struct sched_domain *sd;
    struct rq *src_rq;
    int src_cpu;
    int dst_cpu;
    struct rq *dst_rq;
    struct cpumask *dst_grpmask;
    int new_dst_cpu;
    enum cpu_idle_type idle;
    long imbalance;
    struct cpumask *cpus;
    unsigned int flags;
    unsigned int loop;
    unsigned int loop_break;
    unsigned int loop_max;
};

// ---- hierarchical load: a task's share of its CPU's root load

void update_cfs_rq_h_load(struct cfs_rq *cfs_rq)
{
    struct rq *rq = cfs_rq->rq;
    struct sched_entity *se = cfs_rq->tg->se[cpu_of(rq)];
    unsigned long now = jiffies;
    if (cfs_rq->last_h_load_update == now)
        return;
    cfs_rq->h_load_next = nullptr;
    for (; se; se = se->parent) {
        cfs_rq = cfs_rq_of(se);
        cfs_rq->h_load_next = se;
        if (cfs_rq->last_h_load_update == now)
            break;
    }
    if (!se) {
        cfs_rq->h_load = cfs_rq->runnable_load_avg;
        cfs_rq->last_h_load_update = now;
    }
    while ((se = cfs_rq->h_load_next) != nullptr) {
        u64 load = (u64)cfs_rq->h_load * se->avg.load_avg_contrib;
        load = div64_u64(load, (u64)cfs_rq->runnable_load_avg + 1);
        cfs_rq = group_cfs_rq(se);
        cfs_rq->h_load = (unsigned long)load;
        cfs_rq->last_h_load_update = now;
    }
}

unsigned long task_h_load(struct task_struct *p)
{
    struct cfs_rq *cfs_rq = cfs_rq_of(&p->se);
    update_cfs_rq_h_load(cfs_rq);
    return (unsigned long)div64_u64((u64)p->se.avg.load_avg_contrib * cfs_rq->h_load,
                                    (u64)cfs_rq->runnable_load_avg + 1);
}

// ---- which tasks may move

int task_hot(struct task_struct *p, struct lb_env *env)
{
    if (p->sched_class != &fair_sched_class)
        return 0;
    if (unlikely(p->policy == SCHED_IDLE))
        return 0;
    struct cfs_rq *cfs_rq = cfs_rq_of(&p->se);
    if (sched_feat(CACHE_HOT_BUDDY) && this_rq()->nr_running && (&p->se == cfs_rq->next || &p->se == cfs_rq->last))
        return 1;
    if (sysctl_sched_migration_cost == (unsigned int)-1)
        return 1;
    if (sysctl_sched_migration_cost == 0)
        return 0;
    s64 delta = (s64)(env->src_rq->clock_task - p->se.exec_start);
    return delta < (s64)sysctl_sched_migration_cost;
}

int can_migrate_task(struct task_struct *p, struct lb_env *env)
{
    if (!cpumask_test_cpu((unsigned)env->dst_cpu, tsk_cpus_allowed(p))) {
        env->flags |= LBF_SOME_PINNED;
        // Another CPU of the local group may take it instead.
        if (!env->dst_grpmask || (env->flags & LBF_DST_PINNED))
            return 0;
        unsigned int cpu;
        for_each_cpu_and(cpu, env->dst_grpmask, env->cpus) {
            if (cpumask_test_cpu(cpu, tsk_cpus_allowed(p))) {
                env->flags |= LBF_DST_PINNED;
                env->new_dst_cpu = (int)cpu;
                break;
            }
        }
        return 0;
    }
    env->flags &= ~LBF_ALL_PINNED;
    if (task_running(env->src_rq, p))
        return 0;
    if (!task_hot(p, env) || env->sd->nr_balance_failed > env->sd->cache_nice_tries)
        return 1;
    return 0;
}

// Both run queues locked.
void move_task(struct task_struct *p, struct lb_env *env)
{
    deactivate_task(env->src_rq, p, 0);
    set_task_cpu(p, (unsigned)env->dst_cpu);
    activate_task(env->dst_rq, p, 0);
    check_preempt_curr(env->dst_rq, p, 0);
}

int move_one_task(struct lb_env *env)
{
    struct task_struct *p, *n;
    list_for_each_entry_safe(p, n, &env->src_rq->cfs_tasks, se.group_node) {
        if (!can_migrate_task(p, env))
            continue;
        move_task(p, env);
        return 1;
    }
    return 0;
}

int move_tasks(struct lb_env *env)
{
    struct list_head *tasks = &env->src_rq->cfs_tasks;
    int pulled = 0;
    if (env->imbalance <= 0)
        return 0;
    while (!list_empty(tasks)) {
        struct task_struct *p = list_first_entry(tasks, struct task_struct, se.group_node);
        env->loop++;
        if (env->loop > env->loop_max)
            break;
        if (env->loop > env->loop_break) {
            env->loop_break += sched_nr_migrate_break;
            env->flags |= LBF_NEED_BREAK;
            break;
        }
        if (!can_migrate_task(p, env))
            goto next;
        {
            unsigned long load = task_h_load(p);
            if (sched_feat(LB_MIN) && load < 16 && !env->sd->nr_balance_failed)
                goto next;
            if ((long)(load / 2) > env->imbalance)
                goto next;
            move_task(p, env);
            pulled++;
            env->imbalance -= (long)load;
        }
        // One task is enough to end the idleness; it keeps the latency of
        // this preemptible kernel bounded.
        if (env->idle == CPU_NEWLY_IDLE)
            break;
        if (env->imbalance <= 0)
            break;
        continue;
    next:
        list_move_tail(&p->se.group_node, tasks);
    }
    return pulled;
}

// ---- capacity

unsigned long scale_rt_capacity(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    u64 age_stamp = READ_ONCE(rq->age_stamp);
    u64 avg = READ_ONCE(rq->rt_avg);
    s64 delta = (s64)(rq->clock - age_stamp);
    if (delta < 0)
        delta = 0;
    u64 total = sched_avg_period() + (u64)delta;
    u64 available = total < avg ? 0 : total - avg;
    if (total < SCHED_CAPACITY_SCALE)
        total = SCHED_CAPACITY_SCALE;
    total >>= SCHED_CAPACITY_SHIFT;
    return (unsigned long)div64_u64(available, total);
}

void update_cpu_capacity(struct sched_domain *sd, int cpu)
{
    unsigned long weight = sd->span_weight;
    unsigned long capacity = SCHED_CAPACITY_SCALE;
    struct sched_group *sdg = sd->groups;
    if ((sd->flags & SD_SHARE_CPUCAPACITY) && weight > 1) {
        capacity *= sd->smt_gain / weight;
        capacity >>= SCHED_CAPACITY_SHIFT;
    }
    sdg->sgc->capacity_orig = (unsigned)capacity;
    capacity *= SCHED_CAPACITY_SCALE; // frequency scale: always full
    capacity >>= SCHED_CAPACITY_SHIFT;
    capacity *= scale_rt_capacity(cpu);
    capacity >>= SCHED_CAPACITY_SHIFT;
    if (!capacity)
        capacity = 1;
    cpu_rq(cpu)->cpu_capacity = capacity;
    sdg->sgc->capacity = (unsigned)capacity;
}

// A group of hardware threads whose capacity fell below one CPU still
// counts as one CPU while most of its capacity remains.
unsigned int fix_small_capacity(struct sched_domain *sd, struct sched_group *group)
{
    if (!(sd->flags & SD_SHARE_CPUCAPACITY))
        return 0;
    return (unsigned long)group->sgc->capacity * 32 > (unsigned long)group->sgc->capacity_orig * 29;
}

unsigned int sg_capacity_factor(struct lb_env *env, struct sched_group *group)
{
    unsigned int cpus = group->group_weight;
    unsigned int capacity = group->sgc->capacity, capacity_orig = group->sgc->capacity_orig;
    unsigned int smt = capacity_orig ? DIV_ROUND_UP((unsigned)SCHED_CAPACITY_SCALE * cpus, capacity_orig) : 1;
    unsigned int factor = smt ? cpus / smt : cpus;
    unsigned int rounded = (capacity + SCHED_CAPACITY_SCALE / 2) / SCHED_CAPACITY_SCALE;
    if (rounded < factor)
        factor = rounded;
    if (!factor)
        factor = fix_small_capacity(env->sd, group);
    return factor;
}

// ---- statistics

struct sg_lb_stats {
    unsigned long avg_load;
    unsigned long group_load;
    unsigned long sum_weighted_load;
    unsigned long load_per_task;
    unsigned long group_capacity;
    unsigned int sum_nr_running;
    unsigned int group_capacity_factor;
    unsigned int idle_cpus;
    unsigned int group_weight;
    int group_imb;
    int group_has_free_capacity;
};

struct sd_lb_stats {
    struct sched_group *busiest;
    struct sched_group *local;
    unsigned long total_load;
    unsigned long total_capacity;
    unsigned long avg_load;
    struct sg_lb_stats busiest_stat;
    struct sg_lb_stats local_stat;
};

int get_sd_load_idx(struct sched_domain *sd, enum cpu_idle_type idle)
{
    switch (idle) {
    case CPU_NOT_IDLE:
        return (int)sd->busy_idx;
    case CPU_NEWLY_IDLE:
        return (int)sd->newidle_idx;
    default:
        return (int)sd->idle_idx;
    }
}

void update_sg_lb_stats(struct lb_env *env, struct sched_group *group, int load_idx, int local_group,
                        struct sg_lb_stats *sgs)
{
    *sgs = {};
    unsigned int i;
    for_each_cpu_and(i, sched_group_cpus(group), env->cpus) {
        struct rq *rq = cpu_rq(i);
        unsigned long load = local_group ? target_load((int)i, load_idx) : source_load((int)i, load_idx);
        sgs->group_load += load;
        sgs->sum_nr_running += READ_ONCE(rq->nr_running);
        sgs->sum_weighted_load += weighted_cpuload((int)i);
        if (idle_cpu((int)i))
            sgs->idle_cpus++;
    }
    sgs->group_capacity = group->sgc->capacity;
    sgs->avg_load = sgs->group_load * SCHED_CAPACITY_SCALE / sgs->group_capacity;
    if (sgs->sum_nr_running)
        sgs->load_per_task = sgs->sum_weighted_load / sgs->sum_nr_running;
    sgs->group_weight = group->group_weight;
    sgs->group_imb = group->sgc->imbalance;
    sgs->group_capacity_factor = sg_capacity_factor(env, group);
    if (sgs->group_capacity_factor > sgs->sum_nr_running)
        sgs->group_has_free_capacity = 1;
}

bool update_sd_pick_busiest(struct lb_env *env, struct sd_lb_stats *sds, struct sched_group *sg,
                            struct sg_lb_stats *sgs)
{
    if (sgs->avg_load <= sds->busiest_stat.avg_load)
        return false;
    if (sgs->sum_nr_running > sgs->group_capacity_factor)
        return true;
    if (sgs->group_imb)
        return true;
    // Asymmetric packing: higher-numbered CPUs hand their work down.
    if ((env->sd->flags & SD_ASYM_PACKING) && sgs->sum_nr_running &&
        (unsigned)env->dst_cpu < group_first_cpu(sg)) {
        if (!sds->busiest)
            return true;
        if (group_first_cpu(sds->busiest) > group_first_cpu(sg))
            return true;
    }
    return false;
}

void update_sd_lb_stats(struct lb_env *env, struct sd_lb_stats *sds)
{
    struct sched_domain *child = env->sd->child;
    struct sched_group *sg = env->sd->groups;
    struct sg_lb_stats tmp_sgs;
    int load_idx = get_sd_load_idx(env->sd, env->idle);
    bool prefer_sibling = child && (child->flags & SD_PREFER_SIBLING);

    do {
        struct sg_lb_stats *sgs = &tmp_sgs;
        int local_group = cpumask_test_cpu((unsigned)env->dst_cpu, sched_group_cpus(sg));
        if (local_group) {
            sds->local = sg;
            sgs = &sds->local_stat;
            if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, sg->sgc->next_update))
                update_group_capacity(env->sd, env->dst_cpu);
        }
        update_sg_lb_stats(env, sg, load_idx, local_group, sgs);
        if (!local_group) {
            // Spread to the sibling group first: a busy group with room
            // here counts as full at one task.
            if (prefer_sibling && sds->local && sds->local_stat.group_has_free_capacity &&
                sgs->group_capacity_factor > 1)
                sgs->group_capacity_factor = 1;
            if (update_sd_pick_busiest(env, sds, sg, sgs)) {
                sds->busiest = sg;
                sds->busiest_stat = *sgs;
            }
        }
        sds->total_load += sgs->group_load;
        sds->total_capacity += sgs->group_capacity;
        sg = sg->next;
    } while (sg != env->sd->groups);
}

int check_asym_packing(struct lb_env *env, struct sd_lb_stats *sds)
{
    if (!(env->sd->flags & SD_ASYM_PACKING))
        return 0;
    if (!sds->busiest)
        return 0;
    if ((unsigned)env->dst_cpu > group_first_cpu(sds->busiest))
        return 0;
    env->imbalance = (long)((sds->busiest_stat.avg_load * sds->busiest_stat.group_capacity +
                             SCHED_CAPACITY_SCALE / 2) / SCHED_CAPACITY_SCALE);
    return 1;
}

void fix_small_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
    unsigned long tmp, capa_now = 0, capa_move = 0;
    unsigned int imbn = 2;
    struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;

    if (!local->sum_nr_running) {
        struct rq *dst = cpu_rq(env->dst_cpu);
        unsigned long nr = READ_ONCE(dst->cfs.h_nr_running);
        local->load_per_task = nr ? weighted_cpuload(env->dst_cpu) / nr : 0;
    } else if (busiest->load_per_task > local->load_per_task) {
        imbn = 1;
    }

    unsigned long scaled_busy_load_per_task = busiest->load_per_task * SCHED_CAPACITY_SCALE / busiest->group_capacity;
    if (busiest->avg_load + scaled_busy_load_per_task >= local->avg_load + scaled_busy_load_per_task * imbn) {
        env->imbalance = (long)busiest->load_per_task;
        return;
    }

    // Move one task only if that raises the capacity in use.
    capa_now += busiest->group_capacity * (busiest->load_per_task < busiest->avg_load ? busiest->load_per_task
                                                                                      : busiest->avg_load);
    capa_now += local->group_capacity *
                (local->load_per_task < local->avg_load ? local->load_per_task : local->avg_load);
    capa_now /= SCHED_CAPACITY_SCALE;

    if (busiest->avg_load > scaled_busy_load_per_task) {
        unsigned long left = busiest->avg_load - scaled_busy_load_per_task;
        capa_move += busiest->group_capacity * (busiest->load_per_task < left ? busiest->load_per_task : left);
    }
    if (busiest->avg_load * busiest->group_capacity < busiest->load_per_task * SCHED_CAPACITY_SCALE)
        tmp = busiest->avg_load * busiest->group_capacity / local->group_capacity;
    else
        tmp = busiest->load_per_task * SCHED_CAPACITY_SCALE / local->group_capacity;
    unsigned long local_after = local->avg_load + tmp;
    capa_move += local->group_capacity * (local->load_per_task < local_after ? local->load_per_task : local_after);
    capa_move /= SCHED_CAPACITY_SCALE;

    if (capa_move > capa_now)
        env->imbalance = (long)busiest->load_per_task;
}

void calculate_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
    unsigned long max_pull, load_above_capacity = ~0UL;
    struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;

    if (busiest->group_imb) {
        if (sds->avg_load < busiest->load_per_task)
            busiest->load_per_task = sds->avg_load;
    }
    if (busiest->avg_load <= sds->avg_load || local->avg_load >= sds->avg_load) {
        env->imbalance = 0;
        fix_small_imbalance(env, sds);
        return;
    }
    if (!busiest->group_imb) {
        unsigned long over = busiest->sum_nr_running > busiest->group_capacity_factor
                                 ? busiest->sum_nr_running - busiest->group_capacity_factor
                                 : 0;
        load_above_capacity = over * SCHED_CAPACITY_SCALE * SCHED_CAPACITY_SCALE / busiest->group_capacity;
    }
    max_pull = busiest->avg_load - sds->avg_load;
    if (load_above_capacity < max_pull)
        max_pull = load_above_capacity;
    unsigned long a = max_pull * busiest->group_capacity;
    unsigned long b = (sds->avg_load - local->avg_load) * local->group_capacity;
    env->imbalance = (long)((a < b ? a : b) / SCHED_CAPACITY_SCALE);

    if ((unsigned long)env->imbalance < busiest->load_per_task)
        fix_small_imbalance(env, sds);
}

struct sched_group *find_busiest_group(struct lb_env *env)
{
    struct sd_lb_stats sds = {};
    update_sd_lb_stats(env, &sds);
    struct sg_lb_stats *local = &sds.local_stat, *busiest = &sds.busiest_stat;

    if ((env->idle == CPU_IDLE || env->idle == CPU_NEWLY_IDLE) && check_asym_packing(env, &sds))
        return sds.busiest;
    if (!sds.busiest || busiest->sum_nr_running == 0)
        goto out_balanced;
    sds.avg_load = SCHED_CAPACITY_SCALE * sds.total_load / sds.total_capacity;

    if (busiest->group_imb)
        goto force_balance;
    if (env->idle == CPU_NEWLY_IDLE && local->group_has_free_capacity && !busiest->group_has_free_capacity)
        goto force_balance;
    if (local->avg_load >= busiest->avg_load)
        goto out_balanced;
    if (local->avg_load >= sds.avg_load)
        goto out_balanced;
    if (env->idle == CPU_IDLE) {
        if (local->idle_cpus < busiest->idle_cpus && busiest->sum_nr_running <= busiest->group_weight)
            goto out_balanced;
    } else {
        if (100 * busiest->avg_load <= env->sd->imbalance_pct * local->avg_load)
            goto out_balanced;
    }

force_balance:
    calculate_imbalance(env, &sds);
    return sds.busiest;

out_balanced:
    env->imbalance = 0;
    return nullptr;
}

struct rq *find_busiest_queue(struct lb_env *env, struct sched_group *group)
{
    struct rq *busiest = nullptr;
    unsigned long busiest_load = 0, busiest_capacity = 1;
    unsigned int i;
    for_each_cpu_and(i, sched_group_cpus(group), env->cpus) {
        struct rq *rq = cpu_rq(i);
        unsigned long capacity = capacity_of((int)i);
        unsigned long capacity_factor = (capacity + SCHED_CAPACITY_SCALE / 2) / SCHED_CAPACITY_SCALE;
        if (!capacity_factor)
            capacity_factor = fix_small_capacity(env->sd, group);
        unsigned long wl = weighted_cpuload((int)i);
        // A lone task heavier than the imbalance would only move the
        // imbalance elsewhere.
        if (capacity_factor && READ_ONCE(rq->nr_running) == 1 && wl > (unsigned long)env->imbalance)
            continue;
        if ((u64)wl * busiest_capacity > (u64)busiest_load * capacity) {
            busiest_load = wl;
            busiest_capacity = capacity;
            busiest = rq;
        }
    }
    return busiest;
}

int should_we_balance(struct lb_env *env)
{
    if (env->idle == CPU_NEWLY_IDLE)
        return 1;
    struct sched_group *sg = env->sd->groups;
    int balance_cpu = -1;
    unsigned int cpu;
    for_each_cpu_and(cpu, sched_group_cpus(sg), env->cpus) {
        if (!cpumask_test_cpu(cpu, sched_group_mask(sg)) || !idle_cpu((int)cpu))
            continue;
        balance_cpu = (int)cpu;
        break;
    }
    if (balance_cpu == -1)
        balance_cpu = (int)group_balance_cpu(sg);
    return balance_cpu == env->dst_cpu;
}

int need_active_balance(struct lb_env *env)
{
    struct sched_domain *sd = env->sd;
    if (env->idle == CPU_NEWLY_IDLE && (sd->flags & SD_ASYM_PACKING) && env->src_cpu > env->dst_cpu)
        return 1;
    return sd->nr_balance_failed > sd->cache_nice_tries + 2;
}

int active_load_balance_cpu_stop(void *data);

DEFINE_PER_CPU(struct cpumask, load_balance_mask);

int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
                 int *continue_balancing)
{
    int ld_moved = 0, cur_ld_moved, active_balance = 0;
    struct sched_domain *sd_parent = sd->parent;
    struct sched_group *group;
    struct rq *busiest;
    unsigned long flags;
    struct cpumask *cpus = this_cpu_ptr(&load_balance_mask);

    struct lb_env env = {};
    env.sd = sd;
    env.dst_cpu = this_cpu;
    env.dst_rq = this_rq;
    env.dst_grpmask = idle == CPU_NEWLY_IDLE ? nullptr : sched_group_cpus(sd->groups);
    env.idle = idle;
    env.loop_break = sched_nr_migrate_break;
    env.cpus = cpus;
    cpumask_copy(cpus, cpu_active_mask);

redo:
    if (!should_we_balance(&env)) {
        *continue_balancing = 0;
        goto out_balanced;
    }
    group = find_busiest_group(&env);
    if (!group)
        goto out_balanced;
    busiest = find_busiest_queue(&env, group);
    if (!busiest)
        goto out_balanced;
    BUG_ON(busiest == env.dst_rq);

    env.src_cpu = busiest->cpu;
    env.src_rq = busiest;
    ld_moved = 0;
    if (READ_ONCE(busiest->nr_running) > 1) {
        env.flags |= LBF_ALL_PINNED;
        env.loop_max = sysctl_sched_nr_migrate < busiest->nr_running ? sysctl_sched_nr_migrate : busiest->nr_running;
    more_balance:
        local_irq_save(flags);
        double_lock_rqs(env.dst_rq, busiest);
        cur_ld_moved = move_tasks(&env);
        ld_moved += cur_ld_moved;
        raw_spin_unlock(&env.dst_rq->lock);
        raw_spin_unlock(&busiest->lock);
        local_irq_restore(flags);
        if (cur_ld_moved && env.dst_cpu != raw_smp_processor_id())
            resched_cpu(env.dst_cpu);

        if (env.flags & LBF_NEED_BREAK) {
            env.flags &= ~LBF_NEED_BREAK;
            goto more_balance;
        }
        // The tasks that could not come here may go to another CPU of the
        // local group.
        if ((env.flags & LBF_DST_PINNED) && env.imbalance > 0) {
            cpumask_clear_cpu((unsigned)env.dst_cpu, env.cpus);
            env.dst_rq = cpu_rq(env.new_dst_cpu);
            env.dst_cpu = env.new_dst_cpu;
            env.flags &= ~LBF_DST_PINNED;
            env.loop = 0;
            env.loop_break = sched_nr_migrate_break;
            goto more_balance;
        }
        if (sd_parent) {
            int *group_imbalance = &sd_parent->groups->sgc->imbalance;
            if ((env.flags & LBF_SOME_PINNED) && env.imbalance > 0)
                *group_imbalance = 1;
            else if (*group_imbalance)
                *group_imbalance = 0;
        }
        if (unlikely(env.flags & LBF_ALL_PINNED)) {
            cpumask_clear_cpu((unsigned)cpu_of(busiest), cpus);
            if (!cpumask_empty(cpus)) {
                env.loop = 0;
                env.loop_break = sched_nr_migrate_break;
                goto redo;
            }
            goto out_balanced;
        }
    }

    if (!ld_moved) {
        if (idle != CPU_NEWLY_IDLE)
            sd->nr_balance_failed++;
        if (need_active_balance(&env)) {
            raw_spin_lock_irqsave(&busiest->lock, flags);
            if (!cpumask_test_cpu((unsigned)this_cpu, tsk_cpus_allowed(busiest->curr))) {
                raw_spin_unlock_irqrestore(&busiest->lock, flags);
                env.flags |= LBF_ALL_PINNED;
                goto out_one_pinned;
            }
            if (!busiest->active_balance) {
                busiest->active_balance = 1;
                busiest->push_cpu = this_cpu;
                active_balance = 1;
            }
            raw_spin_unlock_irqrestore(&busiest->lock, flags);
            // Queued after the unlock: waking the stopper takes that lock.
            if (active_balance)
                stop_one_cpu_nowait((unsigned)cpu_of(busiest), active_load_balance_cpu_stop, busiest,
                                    &busiest->active_balance_work);
            sd->nr_balance_failed = sd->cache_nice_tries + 1;
        }
    } else {
        sd->nr_balance_failed = 0;
    }

    if (likely(!active_balance)) {
        sd->balance_interval = (unsigned)sd->min_interval;
    } else if (sd->balance_interval < sd->max_interval) {
        sd->balance_interval *= 2;
    }
    return ld_moved;

out_balanced:
    sd->nr_balance_failed = 0;
out_one_pinned:
    if (((env.flags & LBF_ALL_PINNED) && sd->balance_interval < 512) || sd->balance_interval < sd->max_interval)
        sd->balance_interval *= 2;
    return 0;
}

// In the busy CPU's stopper, which has preempted the task the balancer
// could not take while it ran: move the first task that may go to push_cpu.
int active_load_balance_cpu_stop(void *data)
{
    struct rq *busiest_rq = (struct rq *)data;
    int busiest_cpu = cpu_of(busiest_rq);
    int target_cpu = busiest_rq->push_cpu;
    struct rq *target_rq = cpu_rq(target_cpu);
    struct sched_domain *sd;

    raw_spin_lock_irq(&busiest_rq->lock);
    if (unlikely(busiest_cpu != raw_smp_processor_id() || !busiest_rq->active_balance))
        goto out_unlock;
    if (busiest_rq->nr_running <= 1)
        goto out_unlock;
    BUG_ON(busiest_rq == target_rq);

    double_lock_balance(busiest_rq, target_rq);
    rcu_read_lock();
    for_each_domain(target_cpu, sd) {
        if ((sd->flags & SD_LOAD_BALANCE) && cpumask_test_cpu((unsigned)busiest_cpu, sched_domain_span(sd)))
            break;
    }
    if (likely(sd)) {
        struct lb_env env = {};
        env.sd = sd;
        env.dst_cpu = target_cpu;
        env.dst_rq = target_rq;
        env.src_cpu = busiest_cpu;
        env.src_rq = busiest_rq;
        env.idle = CPU_IDLE;
        env.cpus = this_cpu_ptr(&load_balance_mask);
        cpumask_copy(env.cpus, cpu_active_mask);
        move_one_task(&env);
    }
    rcu_read_unlock();
    double_unlock_balance(busiest_rq, target_rq);
out_unlock:
    busiest_rq->active_balance = 0;
    raw_spin_unlock_irq(&busiest_rq->lock);
    return 0;
}

// ---- periodic balancing

void rebalance_domains(struct rq *rq, enum cpu_idle_type idle)
{
    int continue_balancing = 1;
    int cpu = rq->cpu;
    unsigned long interval;
    struct sched_domain *sd;
    unsigned long next_balance = jiffies + 60 * HZ;
    int update_next_balance = 0;
    int need_serialize, need_decay = 0;
    u64 max_cost = 0;

    update_blocked_averages(cpu);

    rcu_read_lock();
    for_each_domain(cpu, sd) {
        if (time_after(jiffies, sd->next_decay_max_lb_cost)) {
            sd->max_newidle_lb_cost = (sd->max_newidle_lb_cost * 253) / 256;
            sd->next_decay_max_lb_cost = jiffies + HZ;
            need_decay = 1;
        }
        max_cost += sd->max_newidle_lb_cost;
        if (!(sd->flags & SD_LOAD_BALANCE))
            continue;
        // A lower level asked to stop: go on only for the decay.
        if (!continue_balancing) {
            if (need_decay)
                continue;
            break;
        }
        interval = sd->balance_interval;
        if (idle != CPU_IDLE)
            interval *= sd->busy_factor;
        interval = clamp_interval(msecs_to_jiffies((unsigned)interval));

        need_serialize = sd->flags & SD_SERIALIZE;
        if (need_serialize) {
            if (!raw_spin_trylock(&balancing))
                goto out;
        }
        if (time_after_eq(jiffies, sd->last_balance + interval)) {
            if (load_balance(cpu, rq, sd, idle, &continue_balancing)) {
                // The CPU has work now, or had it taken: look again.
                idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
            }
            sd->last_balance = jiffies;
            interval = sd->balance_interval;
            if (idle != CPU_IDLE)
                interval *= sd->busy_factor;
            interval = clamp_interval(msecs_to_jiffies((unsigned)interval));
        }
        if (need_serialize)
            raw_spin_unlock(&balancing);
    out:
        if (time_after(next_balance, sd->last_balance + interval)) {
            next_balance = sd->last_balance + interval;
            update_next_balance = 1;
        }
    }
    if (need_decay) {
        rq->max_idle_balance_cost = max_cost > sysctl_sched_migration_cost ? max_cost : sysctl_sched_migration_cost;
    }
    rcu_read_unlock();

    if (likely(update_next_balance))
        rq->next_balance = next_balance;
}

void nohz_idle_balance(struct rq *this_rq, enum cpu_idle_type idle)
{
    int this_cpu = this_rq->cpu;
    unsigned int balance_cpu;

    if (idle != CPU_IDLE || !test_bit(NOHZ_BALANCE_KICK, nohz_flags(this_cpu)))
        goto end;
    for_each_cpu(balance_cpu, &nohz.idle_cpus_mask) {
        if ((int)balance_cpu == this_cpu || !idle_cpu((int)balance_cpu))
            continue;
        // Work arrived here: another idle CPU will be kicked.
        if (need_resched())
            break;
        struct rq *rq = cpu_rq(balance_cpu);
        if (time_after_eq(jiffies, rq->next_balance)) {
            raw_spin_lock_irq(&rq->lock);
            update_rq_clock(rq);
            if (!rq->cfs.runnable_load_avg)
                update_cpu_load_nohz_locked(rq);
            raw_spin_unlock_irq(&rq->lock);
            rebalance_domains(rq, CPU_IDLE);
        }
        if (time_after(this_rq->next_balance, rq->next_balance))
            this_rq->next_balance = rq->next_balance;
    }
    nohz.next_balance = this_rq->next_balance;
end:
    clear_bit(NOHZ_BALANCE_KICK, nohz_flags(this_cpu));
}

void run_rebalance_domains(struct softirq_action *)
{
    struct rq *this_rq = this_rq();
    enum cpu_idle_type idle = this_rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE;
    rebalance_domains(this_rq, idle);
    // Balancing for the tickless idle CPUs comes after our own, so that a
    // pull of ours does not hand them work we would take anyway.
    nohz_idle_balance(this_rq, idle);
}

// ---- tickless idle CPUs

void nohz_balance_exit_idle(int cpu)
{
    if (unlikely(test_bit(NOHZ_TICK_STOPPED, nohz_flags(cpu)))) {
        if (cpumask_test_cpu((unsigned)cpu, &nohz.idle_cpus_mask)) {
            cpumask_clear_cpu((unsigned)cpu, &nohz.idle_cpus_mask);
            atomic_dec(&nohz.nr_cpus);
        }
        clear_bit(NOHZ_TICK_STOPPED, nohz_flags(cpu));
    }
}

void set_cpu_sd_state_busy()
{
    int cpu = raw_smp_processor_id();
    rcu_read_lock();
    struct sched_domain *sd = rcu_dereference(per_cpu(sd_busy, cpu));
    if (sd && sd->nohz_idle) {
        sd->nohz_idle = 0;
        atomic_inc(&sd->groups->sgc->nr_busy_cpus);
    }
    rcu_read_unlock();
}

int find_new_ilb()
{
    // A CPU a panic stopped stays in the idle mask (it left no idle state)
    // but is offline: it can take no kick.
    unsigned int ilb = cpumask_first_and(&nohz.idle_cpus_mask, cpu_online_mask);
    if (ilb < nr_cpu_ids && idle_cpu((int)ilb))
        return (int)ilb;
    return (int)nr_cpu_ids;
}

void nohz_balancer_kick()
{
    nohz.next_balance++;
    int ilb_cpu = find_new_ilb();
    if (ilb_cpu >= (int)nr_cpu_ids)
        return;
    if (test_and_set_bit(NOHZ_BALANCE_KICK, nohz_flags(ilb_cpu)))
        return;
    // The reschedule interrupt runs the scheduler soft interrupt on its
    // way out, and that balances for every tickless idle CPU.
    smp_ops.smp_send_reschedule(ilb_cpu);
}

bool nohz_kick_needed(struct rq *rq)
{
    unsigned long now = jiffies;
    int cpu = rq->cpu;
    struct sched_domain *sd;
    bool kick = false;

    if (unlikely(rq->idle_balance))
        return false;
    set_cpu_sd_state_busy();
    nohz_balance_exit_idle(cpu);
    if (likely(!atomic_read(&nohz.nr_cpus)))
        return false;
    if (time_before(now, nohz.next_balance))
        return false;
    if (rq->nr_running >= 2)
        return true;

    rcu_read_lock();
    sd = rcu_dereference(per_cpu(sd_busy, cpu));
    if (sd && atomic_read(&sd->groups->sgc->nr_busy_cpus) > 1)
        kick = true;
    sd = rcu_dereference(per_cpu(sd_asym, cpu));
    if (!kick && sd && cpumask_first_and(&nohz.idle_cpus_mask, sched_domain_span(sd)) < (unsigned)cpu)
        kick = true;
    rcu_read_unlock();
    return kick;
}

int sched_ilb_notifier(struct notifier_block *, unsigned long action, void *)
{
    switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
    case CPU_DYING:
        nohz_balance_exit_idle(raw_smp_processor_id());
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

struct notifier_block sched_ilb_nb = {.notifier_call = sched_ilb_notifier, .next = nullptr, .priority = 0};

// ---- CPU choice on wake-up, fork and exec

inline bool share_cache(int a, int b) { return per_cpu(sd_llc_id, a) == per_cpu(sd_llc_id, b); }

struct task_group *task_group_of(struct task_struct *p)
{
    return p->sched_task_group ? p->sched_task_group : &root_task_group;
}

long calc_tg_weight(struct task_group *tg, struct cfs_rq *cfs_rq)
{
    long tg_weight = atomic_long_read(&tg->load_avg);
    tg_weight -= cfs_rq->tg_load_contrib;
    tg_weight += (long)cfs_rq->load.weight;
    return tg_weight;
}

// The change of the root load on cpu when a weight change of wl (wg for
// the group's total) happens in tg.
long effective_load(struct task_group *tg, int cpu, long wl, long wg)
{
    if (!tg->parent)
        return wl;
    for (struct sched_entity *se = tg->se[cpu]; se; se = se->parent) {
        struct task_group *g = se->my_q->tg;
        s64 W = wg + calc_tg_weight(g, se->my_q);
        s64 w = (s64)se->my_q->load.weight + wl;
        s64 nwl;
        if (W > 0 && w < W)
            nwl = div64_s64(w * (s64)g->shares, W);
        else
            nwl = (s64)g->shares;
        if (nwl < (s64)MIN_SHARES)
            nwl = MIN_SHARES;
        wl = (long)(nwl - (s64)se->load.weight);
        wg = 0;
    }
    return wl;
}

int wake_wide(struct task_struct *p)
{
    int factor = this_cpu_read(sd_llc_size);
    if (p->wakee_flips > (unsigned long)factor) {
        if (current->wakee_flips > (unsigned long)factor * p->wakee_flips)
            return 1;
    }
    return 0;
}

int wake_affine(struct sched_domain *sd, struct task_struct *p, int sync)
{
    if (wake_wide(p))
        return 0;
    int idx = (int)sd->wake_idx;
    int this_cpu = raw_smp_processor_id();
    int prev_cpu = (int)task_cpu(p);
    s64 load = (s64)source_load(prev_cpu, idx);
    s64 this_load = (s64)target_load(this_cpu, idx);

    if (sync) {
        struct task_group *tg = task_group_of(current);
        long weight = (long)current->se.load.weight;
        this_load += effective_load(tg, this_cpu, -weight, -weight);
        load += effective_load(tg, prev_cpu, 0, -weight);
    }
    if (this_load <= 0)
        return 1;
    struct task_group *tg = task_group_of(p);
    long weight = (long)p->se.load.weight;
    s64 this_eff_load = 100 * (s64)capacity_of(prev_cpu) * (this_load + effective_load(tg, this_cpu, weight, weight));
    s64 prev_eff_load = (100 + (sd->imbalance_pct - 100) / 2) * (s64)capacity_of(this_cpu) *
                        (load + effective_load(tg, prev_cpu, 0, weight));
    return this_eff_load <= prev_eff_load;
}

struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p, int this_cpu, int sd_flag)
{
    struct sched_group *idlest = nullptr, *group = sd->groups;
    unsigned long min_load = ~0UL, this_load = 0;
    int load_idx = (int)(sd_flag == SD_BALANCE_WAKE ? sd->wake_idx : sd->forkexec_idx);
    unsigned long imbalance = 100 + (sd->imbalance_pct - 100) / 2;

    do {
        if (!cpumask_intersects(sched_group_cpus(group), tsk_cpus_allowed(p)))
            goto next;
        {
            int local_group = cpumask_test_cpu((unsigned)this_cpu, sched_group_cpus(group));
            unsigned long avg_load = 0;
            unsigned int i;
            for_each_cpu(i, sched_group_cpus(group)) {
                avg_load += local_group ? source_load((int)i, load_idx) : target_load((int)i, load_idx);
            }
            avg_load = avg_load * SCHED_CAPACITY_SCALE / group->sgc->capacity;
            if (local_group) {
                this_load = avg_load;
            } else if (avg_load < min_load) {
                min_load = avg_load;
                idlest = group;
            }
        }
    next:
        group = group->next;
    } while (group != sd->groups);

    if (!idlest || 100 * this_load < imbalance * min_load)
        return nullptr;
    return idlest;
}

int find_idlest_cpu(struct sched_group *group, struct task_struct *p, int this_cpu)
{
    unsigned long min_load = ~0UL;
    int idlest = -1;
    unsigned int i;
    for_each_cpu_and(i, sched_group_cpus(group), tsk_cpus_allowed(p)) {
        unsigned long load = weighted_cpuload((int)i);
        if (load < min_load || (load == min_load && (int)i == this_cpu)) {
            min_load = load;
            idlest = (int)i;
        }
    }
    return idlest;
}

int select_idle_sibling(struct task_struct *p, int target)
{
    int i = (int)task_cpu(p);
    if (idle_cpu(target))
        return target;
    if (i != target && share_cache(i, target) && idle_cpu(i))
        return i;
    struct sched_domain *sd = rcu_dereference(per_cpu(sd_llc, target));
    for (; sd; sd = sd->child) {
        struct sched_group *sg = sd->groups;
        do {
            if (!cpumask_intersects(sched_group_cpus(sg), tsk_cpus_allowed(p)))
                goto next;
            {
                unsigned int c;
                for_each_cpu(c, sched_group_cpus(sg)) {
                    if ((int)c == target || !idle_cpu((int)c))
                        goto next;
                }
            }
            return (int)cpumask_first_and(sched_group_cpus(sg), tsk_cpus_allowed(p));
        next:
            sg = sg->next;
        } while (sg != sd->groups);
    }
    return target;
}

} // namespace

extern "C" {

int _double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
    if (unlikely(!irqs_disabled())) {
        raw_spin_unlock(&this_rq->lock);
        BUG();
    }
    raw_spin_unlock(&this_rq->lock);
    double_lock_rqs(this_rq, busiest);
    return 1;
}

void update_group_capacity(struct sched_domain *sd, int cpu)
{
    struct sched_domain *child = sd->child;
    struct sched_group *group, *sdg = sd->groups;
    unsigned long capacity = 0, capacity_orig = 0;
    unsigned long interval = clamp_interval(msecs_to_jiffies(sd->balance_interval));
    sdg->sgc->next_update = jiffies + interval;

    if (!child) {
        update_cpu_capacity(sd, cpu);
        return;
    }
    if (child->flags & SD_OVERLAP) {
        unsigned int c;
        for_each_cpu(c, sched_group_cpus(sdg)) {
            struct rq *rq = cpu_rq(c);
            struct sched_domain *csd = rcu_dereference(rq->sd);
            if (unlikely(!csd)) {
                capacity_orig += capacity_of((int)c);
                capacity += capacity_of((int)c);
                continue;
            }
            struct sched_group_capacity *sgc = csd->groups->sgc;
            capacity_orig += sgc->capacity_orig;
            capacity += sgc->capacity;
        }
    } else {
        group = child->groups;
        do {
            capacity_orig += group->sgc->capacity_orig;
            capacity += group->sgc->capacity;
            group = group->next;
        } while (group != child->groups);
    }
    sdg->sgc->capacity_orig = (unsigned)capacity_orig;
    sdg->sgc->capacity = (unsigned)capacity;
}

int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags)
{
    struct sched_domain *tmp, *affine_sd = nullptr, *sd = nullptr;
    int cpu = raw_smp_processor_id();
    int new_cpu = cpu;
    int want_affine = 0;
    int sync = wake_flags & WF_SYNC;

    if (p->nr_cpus_allowed == 1)
        return prev_cpu;
    if (sd_flag & SD_BALANCE_WAKE) {
        if (cpumask_test_cpu((unsigned)cpu, tsk_cpus_allowed(p)))
            want_affine = 1;
        new_cpu = prev_cpu;
    }

    rcu_read_lock();
    for_each_domain(cpu, tmp) {
        if (!(tmp->flags & SD_LOAD_BALANCE))
            continue;
        if (want_affine && (tmp->flags & SD_WAKE_AFFINE) &&
            cpumask_test_cpu((unsigned)prev_cpu, sched_domain_span(tmp))) {
            affine_sd = tmp;
            break;
        }
        if (tmp->flags & sd_flag)
            sd = tmp;
    }

    if (affine_sd) {
        if (cpu != prev_cpu && wake_affine(affine_sd, p, sync))
            prev_cpu = cpu;
        new_cpu = select_idle_sibling(p, prev_cpu);
        goto unlock;
    }

    while (sd) {
        if (!(sd->flags & sd_flag)) {
            sd = sd->child;
            continue;
        }
        struct sched_group *group = find_idlest_group(sd, p, cpu, sd_flag);
        if (!group) {
            sd = sd->child;
            continue;
        }
        new_cpu = find_idlest_cpu(group, p, cpu);
        if (new_cpu == -1 || new_cpu == cpu) {
            sd = sd->child;
            continue;
        }
        // Descend again from the new CPU's own domains, below this level.
        cpu = new_cpu;
        unsigned int weight = sd->span_weight;
        sd = nullptr;
        for_each_domain(cpu, tmp) {
            if (weight <= tmp->span_weight)
                break;
            if (tmp->flags & sd_flag)
                sd = tmp;
        }
    }
unlock:
    rcu_read_unlock();
    if (new_cpu < 0)
        new_cpu = prev_cpu;
    return new_cpu;
}

void init_sched_fair_class(void)
{
    open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
    nohz.next_balance = jiffies;
    cpumask_clear(&nohz.idle_cpus_mask);
    atomic_set(&nohz.nr_cpus, 0);
    register_cpu_notifier(&sched_ilb_nb);
}

void update_max_interval(void) { max_load_balance_interval = HZ * num_online_cpus() / 10; }

void trigger_load_balance(struct rq *rq)
{
    rcu_read_lock();
    bool null_domain = on_null_domain(rq);
    rcu_read_unlock();
    if (unlikely(null_domain))
        return;
    if (time_after_eq(jiffies, rq->next_balance))
        raise_softirq(SCHED_SOFTIRQ);
    if (nohz_kick_needed(rq))
        nohz_balancer_kick();
}

void nohz_balance_enter_idle(int cpu)
{
    if (!cpu_active((unsigned)cpu))
        return;
    if (test_bit(NOHZ_TICK_STOPPED, nohz_flags(cpu)))
        return;
    rcu_read_lock();
    bool null_domain = on_null_domain(cpu_rq(cpu));
    rcu_read_unlock();
    if (null_domain)
        return;
    cpumask_set_cpu((unsigned)cpu, &nohz.idle_cpus_mask);
    atomic_inc(&nohz.nr_cpus);
    set_bit(NOHZ_TICK_STOPPED, nohz_flags(cpu));
}

void set_cpu_sd_state_idle(void)
{
    int cpu = raw_smp_processor_id();
    rcu_read_lock();
    struct sched_domain *sd = rcu_dereference(per_cpu(sd_busy, cpu));
    if (sd && !sd->nohz_idle) {
        sd->nohz_idle = 1;
        atomic_dec(&sd->groups->sgc->nr_busy_cpus);
    }
    rcu_read_unlock();
}

// Called by pick_next_task_fair with this_rq's lock held and root stalled;
// the lock is dropped while other CPUs are looked at.  -1: a task of a
// higher class arrived meanwhile; 1: something was pulled.
int idle_balance(struct rq *this_rq)
{
    unsigned long next_balance = jiffies + HZ;
    int this_cpu = this_rq->cpu;
    struct sched_domain *sd;
    int pulled_task = 0;
    u64 curr_cost = 0;

    idle_enter_fair(this_rq);
    this_rq->idle_stamp = this_rq->clock;

    if (this_rq->avg_idle < sysctl_sched_migration_cost) {
        rcu_read_lock();
        sd = rcu_dereference(this_rq->sd);
        if (sd) {
            unsigned long next = sd->last_balance + clamp_interval(msecs_to_jiffies(sd->balance_interval));
            if (time_after(next_balance, next))
                next_balance = next;
        }
        rcu_read_unlock();
        goto out;
    }

    raw_spin_unlock(&this_rq->lock);
    update_blocked_averages(this_cpu);
    rcu_read_lock();
    for_each_domain(this_cpu, sd) {
        int continue_balancing = 1;
        if (!(sd->flags & SD_LOAD_BALANCE))
            continue;
        unsigned long next = sd->last_balance + clamp_interval(msecs_to_jiffies(sd->balance_interval));
        if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost) {
            if (time_after(next_balance, next))
                next_balance = next;
            break;
        }
        if (sd->flags & SD_BALANCE_NEWIDLE) {
            u64 t0 = sched_clock_cpu(this_cpu);
            pulled_task = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
            u64 domain_cost = sched_clock_cpu(this_cpu) - t0;
            if (domain_cost > sd->max_newidle_lb_cost)
                sd->max_newidle_lb_cost = domain_cost;
            curr_cost += domain_cost;
        }
        if (time_after(next_balance, next))
            next_balance = next;
        if (pulled_task || READ_ONCE(this_rq->nr_running) > 0)
            break;
    }
    rcu_read_unlock();
    raw_spin_lock(&this_rq->lock);

    if (curr_cost > this_rq->max_idle_balance_cost)
        this_rq->max_idle_balance_cost = curr_cost;
    // A task woke up here while the lock was dropped.
    if (this_rq->cfs.h_nr_running && !pulled_task)
        pulled_task = 1;

out:
    if (time_after(this_rq->next_balance, next_balance))
        this_rq->next_balance = next_balance;
    if (this_rq->nr_running != this_rq->cfs.h_nr_running)
        pulled_task = -1;
    if (pulled_task) {
        idle_exit_fair(this_rq);
        this_rq->idle_stamp = 0;
    }
    return pulled_task;
}

} // extern "C"
